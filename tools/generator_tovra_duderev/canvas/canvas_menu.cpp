// The canvas's right-click menu on empty canvas: the selection tools while
// something is selected, then the catalogue's Add Module menu, whose entries
// place their module at the point of the click.
#include <QContextMenuEvent>
#include <QGraphicsScene>
#include <QMenu>

#include "duderev_canvas.h"
#include "graph_publication.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::canvas {

namespace nc = node_constants;
using nodes::WireItem;

namespace {

QString menu_style() {
    return QStringLiteral(
               "QMenu { background-color: %1; color: %2; border: 1px solid %3; }"
               "QMenu::item { padding: 4px 20px 4px 12px; background: transparent; }"
               "QMenu::item:selected { background-color: %4; }"
               "QMenu::item:disabled { color: %5; }"
               "QMenu::separator { height: 1px; background: %3; margin: 4px 0px; }")
        .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_TEXT_BRIGHT"), nc::text("COLOR_BORDER_IDLE"),
             nc::text("COLOR_AUDIO"), nc::text("COLOR_TEXT_DISABLED"));
}

}  // namespace

QMenu* DuderevCanvas::_build_canvas_menu() {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(menu_style());

    QGraphicsScene* scene = current_scene();
    if (scene && !scene->selectedItems().isEmpty()) {
        connect(menu->addAction(QStringLiteral("Group to Capsule")), &QAction::triggered, this,
                [this] { group_to_capsule(); });
        connect(menu->addAction(QStringLiteral("Break Connections")), &QAction::triggered, this,
                [this] { break_selected_connections(); });
        if (_selected_module_nodes().size() == 2)
            connect(menu->addAction(QStringLiteral("Swap Connections")), &QAction::triggered, this,
                    [this] { swap_selected_connections(); });
        menu->addSeparator();
    }
    QMenu* add = menu->addMenu(QStringLiteral("Add Module"));
    _populate_menu(add);
    return menu;
}

void DuderevCanvas::contextMenuEvent(QContextMenuEvent* event) {
    QGraphicsItem* under = itemAt(event->pos());
    // An editor with a menu of its own answers a right click over its module first.
    if (nodes::ModuleNode* module = owning_module(under)) {
        if (auto* editor = dynamic_cast<helpers::SequencerProxy*>(module->custom_ui_item);
            editor && editor->offers_context_menu()) {
            try {
                if (editor->show_context_menu(mapToScene(event->pos()), event->globalPos())) {
                    event->accept();
                    return;
                }
            } catch (const std::exception&) {
                // The module's own menu shows instead.
            }
        }
    }
    if (owning_module(under) || dynamic_cast<WireItem*>(under)) {
        // Modules and wires answer for themselves.
        QGraphicsView::contextMenuEvent(event);
        return;
    }
    _last_click_pos = mapToScene(event->pos());
    if (context_menu_) context_menu_->close();
    context_menu_ = _build_canvas_menu();
    context_menu_->popup(event->globalPos());
    event->accept();
}

}  // namespace duderev::canvas
