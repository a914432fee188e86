/*
 * Gives a panel its window flags and makes closing depend on its mode.
 */
#include "tools/dock_panel.h"

#include <QCloseEvent>

namespace duderev {

DockPanel::DockPanel(bool pinned, QWidget* parent)
    : QWidget(parent, pinned ? Qt::WindowFlags() : Qt::WindowFlags(Qt::Window)), pinned_(pinned) {}

void DockPanel::closeEvent(QCloseEvent* event) {
    if (pinned_) {
        event->accept();
        return;
    }
    emit window_closed();
    // Ignoring the event stops Qt from closing the window, so hide() removes it from view.
    event->ignore();
    hide();
}

void DockPanel::request_pin_toggle() { emit pin_toggled(!pinned_); }

}  // namespace duderev
