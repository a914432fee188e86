// The canvas's right-click menus (module, wire and empty canvas), the
// selection tools they share with the keyboard and the assistant (reset,
// alignment), and what happens when files and folders are dragged onto the
// canvas.
#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <map>

#include "duderev_canvas.h"
#include "graph_publication.h"
#include "tools/generator_tovra_duderev/faces/audio_ui.h"
#include "tools/generator_tovra_duderev/faces/display_multimode.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::canvas {

namespace nc = node_constants;
using Json = nlohmann::ordered_json;
using nodes::CapsuleNode;
using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;

namespace {

// Builds the right-click menus, carries out reset and alignment, and takes dropped files and
// folders. Unless a module's own editor answers the click, its scene point is recorded first,
// because pasting and loading later use it as their position; the item under the pointer then
// decides which menu opens. The patch may change while a menu is open, so entries for one module
// or wire check that it still exists when they are triggered. A dropped JSON file leaves as a
// signal, while a folder goes to the file picker that feeds the display under the pointer.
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

// Every right click builds a new menu. Deleting it on close keeps old menus from piling up under
// the parent until the canvas itself goes.
QMenu* new_menu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(menu_style());
    return menu;
}

QString json_string(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Whether `wire` is still an item of `scene` (a menu may outlive it).
bool wire_alive(QGraphicsScene* scene, WireItem* wire) {
    // The pointer is only compared with the items of the scene and never followed, because the
    // wire may already be deleted.
    if (!scene || !wire) return false;
    const QList<QGraphicsItem*> items = scene->items();
    return std::find(items.begin(), items.end(), static_cast<QGraphicsItem*>(wire)) != items.end();
}

// The local path a drag carries when it is one the canvas takes: its first
// URL, a local ".json" file (any letter case) or a folder. Empty otherwise.
QString acceptable_drop_path(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return {};
    const QList<QUrl> urls = mime->urls();
    // Only the first URL decides: a drag of a folder followed by a JSON file counts as the folder.
    if (urls.isEmpty() || !urls.front().isLocalFile()) return {};
    const QString path = urls.front().toLocalFile();
    if (path.isEmpty()) return {};
    // The ending alone is enough for a file, whereas a folder has to exist to be recognised.
    if (path.toLower().endsWith(QLatin1String(".json")) || QFileInfo(path).isDir()) return path;
    return {};
}

}  // namespace

// Maps a display mode to the port type of the inlet that feeds it: mode 2 looks for "smp", mode 3
// for "wt". A mode without an entry takes no folder. The map is built once, so the returned
// reference stays valid.
const std::map<int, QString>& DuderevCanvas::_FOLDER_DROP_MODE_INLET() {
    static const std::map<int, QString> modes{{2, QStringLiteral("smp")}, {3, QStringLiteral("wt")}};
    return modes;
}

// ---------------------------------------------------------------- menus

void DuderevCanvas::_add_selection_tools(QMenu* menu, ModuleNode* anchor, bool with_reset) {
    // These entries act on whatever is selected when they are triggered, not on the selection at
    // the time the menu was built.
    connect(menu->addAction(QStringLiteral("Group to Capsule")), &QAction::triggered, this,
            [this] { group_to_capsule(); });
    connect(menu->addAction(QStringLiteral("Break Connections")), &QAction::triggered, this,
            [this] { break_selected_connections(); });
    // Swapping is offered for exactly two modules, counted while the menu is built.
    if (_selected_module_nodes().size() == 2)
        connect(menu->addAction(QStringLiteral("Swap Connections")), &QAction::triggered, this,
                [this] { swap_selected_connections(); });
    if (with_reset)
        connect(menu->addAction(QStringLiteral("Reset Parameters")), &QAction::triggered, this,
                [this] { reset_selected_parameters(); });
    _add_align_menu(menu, anchor);
}

void DuderevCanvas::_add_align_menu(QMenu* menu, ModuleNode* anchor) {
    const QSet<ModuleNode*> selected = _selected_module_nodes();
    // The selection may consist of wires alone; then there is nothing to align and no submenu
    // appears.
    if (selected.isEmpty()) return;
    QMenu* align = menu->addMenu(QStringLiteral("Align"));
    align->setStyleSheet(menu_style());
    QAction* grid = align->addAction(QStringLiteral("Align to Grid"));
    // The entry is greyed out without a grid, the same case in which align_nodes_to_grid does
    // nothing.
    grid->setEnabled(grid_size_ > 0);
    connect(grid, &QAction::triggered, this, [this] { align_selected_to_grid(); });
    // The canvas menu passes no anchor, so it offers the grid but no edges, which need a module to
    // align to.
    if (!anchor) return;
    align->addSeparator();
    // The guarded pointer turns null if the module is deleted while the menu is open, and the edge
    // entries then do nothing.
    QPointer<ModuleNode> held(anchor);
    // The anchor itself stays put, so at least one more module is needed for an edge to have an
    // effect.
    const bool several = selected.size() >= 2;
    const std::pair<const char*, const char*> edges[] = {
        {"Align Top", "top"}, {"Align Bottom", "bottom"}, {"Align Left", "left"}, {"Align Right", "right"}};
    for (const auto& [label, edge] : edges) {
        QAction* entry = align->addAction(QString::fromLatin1(label));
        entry->setEnabled(several);
        const QString edge_name = QString::fromLatin1(edge);
        // The edge name is captured by value because the loop variables are gone by the time the
        // entry is triggered.
        connect(entry, &QAction::triggered, this, [this, held, edge_name] {
            if (held) align_selected_to_edge(held.data(), edge_name);
        });
    }
}

QMenu* DuderevCanvas::_build_module_menu(ModuleNode* node) {
    QMenu* menu = new_menu(this);
    QPointer<ModuleNode> held(node);
    connect(menu->addAction(QStringLiteral("Duplicate")), &QAction::triggered, this, [this] { duplicate_selected(); });
    connect(menu->addAction(QStringLiteral("Cut")), &QAction::triggered, this, [this] { cut_selected(); });
    connect(menu->addAction(QStringLiteral("Copy")), &QAction::triggered, this, [this] { copy_selected(); });
    menu->addSeparator();
    // Saving concerns the clicked module alone, unlike Duplicate, Cut, Copy and Delete, which work
    // on the selection.
    connect(menu->addAction(QStringLiteral("Save Module")), &QAction::triggered, this, [this, held] {
        if (held) _emit_save_module(held.data());
    });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Delete")), &QAction::triggered, this, [this] { delete_selected(); });
    QGraphicsScene* scene = current_scene();
    if (scene && !scene->selectedItems().isEmpty()) {
        menu->addSeparator();
        _add_selection_tools(menu, node, true);
        // The swap entry appears only for a module whose blueprint names a partner; a module
        // without a blueprint has none.
        const QString partner = node->blueprint ? node->blueprint->swap_partner : QString();
        if (!partner.isEmpty())
            connect(menu->addAction(QStringLiteral("Swap to %1").arg(partner)), &QAction::triggered, this,
                    [this, held] {
                        if (held) _swap_module(held.data());
                    });
    }
    return menu;
}

QMenu* DuderevCanvas::_build_wire_menu(WireItem* wire) {
    QMenu* menu = new_menu(this);
    // The scene is remembered as it was at the click, so the wire is looked up there even if
    // another scene is shown by the time the entry is triggered.
    QPointer<QGraphicsScene> scene(current_scene());
    // Only the wire that was clicked goes: the selection stays as it is.
    connect(menu->addAction(QStringLiteral("Delete Wire")), &QAction::triggered, this, [this, scene, wire] {
        if (!wire_alive(scene.data(), wire)) return;
        // A wire drag still under way is ended first, so that none is active while the wire is
        // destroyed.
        cancel_wire_drag();
        _destroy_wire(wire, true);
    });
    return menu;
}

QMenu* DuderevCanvas::_build_canvas_menu() {
    QMenu* menu = new_menu(this);
    QGraphicsScene* scene = current_scene();
    if (scene && !scene->selectedItems().isEmpty()) {
        // Without an anchor and with reset off, this gives grouping, breaking and swapping
        // connections and grid alignment.
        _add_selection_tools(menu, nullptr, false);
        menu->addSeparator();
    }
    QMenu* add = menu->addMenu(QStringLiteral("Add Module"));
    _populate_menu(add);

    // Without a host the cache is an empty object, and the User Modules submenu is left out.
    const Json cache = main_app ? main_app->user_module_cache() : Json::object();
    // The folders are searched beforehand, so that a cache holding only empty folders does not
    // produce an empty submenu.
    bool any_user_module = false;
    if (cache.is_object())
        for (const auto& [folder, entries] : cache.items())
            if (entries.is_array() && !entries.empty()) any_user_module = true;
    if (any_user_module) {
        menu->addSeparator();
        QMenu* user = menu->addMenu(ModuleNode::header_icon(nc::text("ICON_FOLDER"), nc::color("COLOR_ICON_DIM")),
                                    QStringLiteral("User Modules"));
        user->setStyleSheet(menu_style());
        QStringList folders;
        for (const auto& [folder, entries] : cache.items()) folders << QString::fromStdString(folder);
        // The empty key of the top folder sorts first, so its modules stand above the submenus of
        // the other folders.
        std::sort(folders.begin(), folders.end());
        for (const QString& folder : folders) {
            const Json& entries = cache[folder.toStdString()];
            if (!entries.is_array() || entries.empty()) continue;
            std::vector<std::pair<QString, QString>> modules;  // name, path
            // Entries that are not objects are skipped; a missing or non-text name or path becomes
            // an empty string.
            for (const Json& e : entries)
                if (e.is_object()) modules.emplace_back(json_string(e.value("name", Json())), json_string(e.value("path", Json())));
            // The stable sort leaves modules of the same name in the order of the cache.
            std::stable_sort(modules.begin(), modules.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            QMenu* target = folder.isEmpty() ? user : user->addMenu(folder);
            if (target != user) target->setStyleSheet(menu_style());
            for (const auto& [name, path] : modules) {
                const QString file = path;
                // The position is read when the entry is triggered, while the path is a copy of
                // its own for each entry.
                connect(target->addAction(name), &QAction::triggered, this,
                        [this, file] { emit load_module_requested(_last_click_pos, file); });
            }
        }
    }
    menu->addSeparator();
    // The empty path tells this request apart from one for a listed user module.
    connect(menu->addAction(QStringLiteral("Load Module...")), &QAction::triggered, this,
            [this] { emit load_module_requested(_last_click_pos, QString()); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Paste")), &QAction::triggered, this, [this] { paste_selected(); });
    return menu;
}

void DuderevCanvas::contextMenuEvent(QContextMenuEvent* event) {
    // The item is looked up once and serves both the editor check and the choice of menu below.
    QGraphicsItem* under = itemAt(event->pos());
    // An editor with a menu of its own answers a right click over its module first.
    if (nodes::ModuleNode* module = owning_module(under)) {
        if (auto* editor = dynamic_cast<helpers::SequencerProxy*>(module->custom_ui_item);
            editor && editor->offers_context_menu()) {
            try {
                // If the editor shows its own menu, the event ends here and the last click
                // position stays as it was.
                if (editor->show_context_menu(mapToScene(event->pos()), event->globalPos())) {
                    event->accept();
                    return;
                }
            } catch (const std::exception&) {
                // The module's own menu shows instead.
            }
        }
    }
    // This has to be set before the menu opens, because Paste and the load entries take their
    // position from it.
    _last_click_pos = mapToScene(event->pos());
    ModuleNode* node = owning_module(under);
    QMenu* menu = nullptr;
    // A module is tested before a wire, so an item that belongs to a module brings up the module
    // menu. Anything that is neither counts as empty canvas.
    if (node) menu = _build_module_menu(node);
    else if (auto* wire = dynamic_cast<WireItem*>(under)) menu = _build_wire_menu(wire);
    else menu = _build_canvas_menu();
    // The previous menu is closed before its pointer is replaced, so two context menus are never
    // open together.
    if (context_menu_) context_menu_->close();
    context_menu_ = menu;
    // popup() returns at once, so the entries run after this handler has ended; that is why they
    // hold guarded pointers or copies.
    context_menu_->popup(event->globalPos());
    event->accept();
}

void DuderevCanvas::_emit_save_module(ModuleNode* node) {
    if (!node) return;
    // The record resembles one clipboard entry, but no original id or centred position is added,
    // since it stands for a single module without outer wires.
    Json record = node->serialize();
    record["base_name"] = node->base_name.toStdString();
    // A capsule carries its interior along; without an inner scene the two keys are left out.
    if (auto* capsule = dynamic_cast<CapsuleNode*>(node); capsule && capsule->inner_scene) {
        const Json inner = _get_scene_state(capsule->inner_scene);
        record["inner_nodes"] = inner.value("nodes", Json::array());
        record["inner_wires"] = inner.value("wires", Json::array());
    }
    emit save_module_requested(record);
}

// ---------------------------------------------------------------- selection tools

void DuderevCanvas::reset_selected_parameters() {
    // Capsules are skipped, and the modules inside them keep their values.
    for (ModuleNode* node : selected_modules_in_order())
        if (!dynamic_cast<CapsuleNode*>(node)) node->reset_parameters();
}

int DuderevCanvas::align_nodes_to_grid(const QList<ModuleNode*>& modules) {
    const double g = double(grid_size_);
    // Without a grid the division below would have no meaning, so nothing moves and the result is
    // 0.
    if (g <= 0 || modules.isEmpty()) return 0;
    for (ModuleNode* node : modules) {
        const QPointF p = node->pos();
        // Each axis goes to the nearest grid line by itself. With a grid of 20, x 47 gives 2.35
        // and lands on 40, while x 53 gives 2.65 and lands on 60.
        node->setPos(g * faces::round_half_even(p.x() / g), g * faces::round_half_even(p.y() / g));
    }
    broadcast_graph();
    // The count covers all modules passed in, including those already on the grid.
    return int(modules.size());
}

int DuderevCanvas::align_nodes_to_edge(ModuleNode* anchor, const QString& edge, const QList<ModuleNode*>& modules) {
    if (!anchor) return 0;
    static const QStringList edges{QStringLiteral("top"), QStringLiteral("bottom"), QStringLiteral("left"),
                                   QStringLiteral("right")};
    // Unknown edge names are turned away here, so the last branch below can only mean "right".
    if (!edges.contains(edge)) return 0;
    const QPointF a = anchor->pos();
    int moved = 0;
    for (ModuleNode* node : modules) {
        if (!node || node == anchor) continue;
        QPointF p = node->pos();
        // Only one coordinate changes. For the bottom edge the heights matter: with an anchor at y
        // 100 and 80 high, a module 50 high goes to y 130, and both end at 180. The right edge
        // does the same with the widths.
        if (edge == QLatin1String("top")) p.setY(a.y());
        else if (edge == QLatin1String("bottom")) p.setY(a.y() + anchor->height - node->height);
        else if (edge == QLatin1String("left")) p.setX(a.x());
        else p.setX(a.x() + anchor->width - node->width);
        node->setPos(p);
        ++moved;
    }
    // The graph is broadcast once after the loop, not for each module. The returned count leaves
    // out the anchor.
    broadcast_graph();
    return moved;
}

int DuderevCanvas::align_selected_to_grid() { return align_nodes_to_grid(selected_modules_in_order()); }

int DuderevCanvas::align_selected_to_edge(ModuleNode* anchor, const QString& edge) {
    return align_nodes_to_edge(anchor, edge, selected_modules_in_order());
}

// Unknown ids and null entries are skipped, so the result may be shorter than the list of ids. The
// order of the ids is kept, and a repeated id gives its module twice.
QList<ModuleNode*> DuderevCanvas::_modules_by_ids(const QList<int>& ids) const {
    QList<ModuleNode*> out;
    for (int id : ids) {
        const auto it = active_node_index.find(id);
        if (it != active_node_index.end() && it->second) out.push_back(it->second);
    }
    return out;
}

// ---------------------------------------------------------------- drag and drop

void DuderevCanvas::dragEnterEvent(QDragEnterEvent* event) {
    // Folders are accepted anywhere on the canvas at this stage; whether a display can use one is
    // only settled on the drop.
    if (!acceptable_drop_path(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    QGraphicsView::dragEnterEvent(event);
}

void DuderevCanvas::dragMoveEvent(QDragMoveEvent* event) {
    // The test must be repeated for moves. The base class passes a move on to the scene, which
    // refuses it where no item takes drops, and the drop would then never arrive.
    if (!acceptable_drop_path(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    QGraphicsView::dragMoveEvent(event);
}

void DuderevCanvas::dropEvent(QDropEvent* event) {
    const QString path = acceptable_drop_path(event->mimeData());
    // Other drags are left to the base class, which offers them to the items in the scene.
    if (path.isEmpty()) {
        QGraphicsView::dropEvent(event);
        return;
    }
    const QPointF scene_point = mapToScene(event->position().toPoint());
    // A folder whose name ends in ".json" is still treated as a folder.
    if (path.toLower().endsWith(QLatin1String(".json")) && !QFileInfo(path).isDir()) {
        emit file_dropped(path, scene_point);
        event->acceptProposedAction();
        return;
    }
    // An exception must not escape from an event handler; after one, the drop goes on to the base
    // class as if no picker had been found.
    try {
        if (faces::NodeFilePicker* picker = _folder_drop_target_picker(scene_point)) {
            picker->set_folder(path, main_app);
            event->acceptProposedAction();
            return;
        }
    } catch (...) {
    }
    QGraphicsView::dropEvent(event);
}

faces::NodeFilePicker* DuderevCanvas::_folder_drop_target_picker(const QPointF& scene_point) const {
    QGraphicsScene* scene = current_scene();
    if (!scene) return nullptr;
    // The view transform is needed to hit items that ignore scaling, whose extent in the scene
    // depends on the zoom.
    QGraphicsItem* under = scene->itemAt(scene_point, transform());
    ModuleNode* display = owning_module(under);
    if (!display) return nullptr;
    auto* face = dynamic_cast<faces::DisplayMultimodeUIItem*>(display->custom_ui_item);
    if (!face) return nullptr;
    const auto& modes = _FOLDER_DROP_MODE_INLET();
    const auto mode = modes.find(face->_read_mode());
    if (mode == modes.end()) return nullptr;
    PortItem* inlet = nullptr;
    // The first inlet of the wanted type is used, even if a later one of the same type is
    // connected.
    for (PortItem* port : display->inlet_ports)
        if (port->port_type == mode->second) {
            inlet = port;
            break;
        }
    if (!inlet || inlet->wires.isEmpty()) return nullptr;
    ModuleNode* source = nullptr;
    // The source is not always the module at the other end of the wire, so the chain is resolved.
    // The first entry with a module wins, and later wires are not looked at.
    for (WireItem* wire : inlet->wires) {
        for (const WireSource& s : _resolve_source_chain(wire))
            if (s.module) {
                source = s.module;
                break;
            }
        if (source) break;
    }
    if (!source) return nullptr;
    // In mode 3, for example, the path leads from the display's "wt" inlet over its wire to the
    // source module and its first file picker. If that module has none, the null result sends the
    // drop to the base class.
    for (faces::FaceControl* control : source->knobs)
        if (auto* picker = qobject_cast<faces::NodeFilePicker*>(control)) return picker;
    return nullptr;
}

}  // namespace duderev::canvas
