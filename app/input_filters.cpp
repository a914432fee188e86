/*
 * Two event filters and a proxy style change how tooltips and the Tab key behave. A filter that
 * returns true ends the event there; what it does not claim goes on to the base class. The style
 * answers one hint itself and forwards the others.
 */
#include "app/input_filters.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStyleFactory>
#include <QTextEdit>

#include "settings/settings.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev {

TooltipBlocker::TooltipBlocker(GetSetting get_setting, QObject* parent)
    : QObject(parent), get_setting_(std::move(get_setting)) {}

bool TooltipBlocker::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ToolTip && get_setting_) {
        try {
            if (!json_truthy(get_setting_("tooltips_enabled", true))) return true;
        } catch (...) {
            // A failed read lets the tooltip through.
        }
    }
    return QObject::eventFilter(watched, event);
}

TabFocusArbiter::TabFocusArbiter(QObject* parent) : QObject(parent) {}

bool TabFocusArbiter::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends ShortcutOverride before it matches shortcuts; once it is accepted, the key arrives
    // as an ordinary key press.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            // An editable combo box keeps the focus itself and feeds its inner line edit.
            QWidget* focus = QApplication::focusWidget();
            const auto* combo = qobject_cast<QComboBox*>(focus);
            // A combo box that is not editable falls through, so the Tab shortcut still works
            // while it has the focus.
            if ((combo && combo->isEditable()) || qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) ||
                qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus)) {
                event->accept();
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

TooltipDelayStyle::TooltipDelayStyle(QStyle* base) : QProxyStyle(base) {}

int TooltipDelayStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                 QStyleHintReturn* return_data) const {
    if (hint == QStyle::SH_ToolTip_WakeUpDelay) return node_constants::integer("TOOLTIP_DELAY_TIME");
    return QProxyStyle::styleHint(hint, option, widget, return_data);
}

void install_tooltip_delay_style(const QString& base_style_key) {
    // QStyleFactory::create returns null for an unknown key, so such a key also ends in the
    // default style.
    QStyle* base = base_style_key.isEmpty() ? nullptr : QStyleFactory::create(base_style_key);
    // The application takes ownership of the new style.
    QApplication::setStyle(new TooltipDelayStyle(base));
}

}  // namespace duderev
