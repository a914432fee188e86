// Showing scenes, capsule navigation with the breadcrumb path, and grouping
// the selection into a new capsule.
#include <QGraphicsScene>
#include <QScrollBar>

#include "canvas_json.h"
#include "duderev_canvas.h"
#include "minimap_view.h"
#include "graph_publication.h"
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

// Turns a port pointer into a position that can be looked up again on a rebuilt module. A port
// missing from the list counts as position 0.
int index_in(const QList<PortItem*>& list, PortItem* port) {
    const int i = int(list.indexOf(port));
    return i < 0 ? 0 : i;
}

QString capsule_name(const CapsuleNode* capsule) {
    return capsule->name.isEmpty() ? QStringLiteral("Capsule") : capsule->name;
}

}  // namespace

void DuderevCanvas::setScene(QGraphicsScene* scene) {
    // Drops the link to the scene being left. Otherwise its selection changes would still reach
    // the canvas, and each return to a scene would add one more handler call per change.
    if (shown_scene_) disconnect(shown_scene_, &QGraphicsScene::selectionChanged, this, nullptr);
    QGraphicsView::setScene(scene);
    shown_scene_ = scene;
    if (scene)
        connect(scene, &QGraphicsScene::selectionChanged, this, [this] { on_scene_selection_changed(); });
    apply_wire_mode();
    if (minimap) minimap->update_scene(scene);
}

// The root level is stored with a null capsule and is skipped, as the fixed first entry stands for
// it. Inside B within A, the stack holds root and A and current_capsule is B, which gives Tovra,
// A, B.
QStringList DuderevCanvas::current_path() const {
    QStringList path{QStringLiteral("Tovra")};
    for (const SceneLevel& level : scene_stack)
        if (level.capsule) path.push_back(capsule_name(level.capsule));
    if (current_capsule) path.push_back(capsule_name(current_capsule));
    return path;
}

void DuderevCanvas::emit_path() { emit path_changed(current_path()); }

void DuderevCanvas::enter_capsule(ModuleNode* node) {
    auto* capsule = dynamic_cast<CapsuleNode*>(node);
    if (!capsule || !capsule->inner_scene) return;
    // The level being left is saved with its scroll position before setScene replaces both. A node
    // that is not a capsule, or has no inner scene, returns above and leaves the stack alone.
    scene_stack.push_back(
        {current_scene(), current_capsule, horizontalScrollBar()->value(), verticalScrollBar()->value()});
    setScene(capsule->inner_scene);
    current_capsule = capsule;
    const double center = nc::real("CANVAS_CENTER");
    centerOn(center, center);
    viewport()->update();
    emit_path();
}

void DuderevCanvas::exit_capsule() {
    if (!scene_stack.empty()) jump_to_depth(int(scene_stack.size()) - 1);
}

// The depth is the number of saved levels to keep, which matches the position in current_path: 0
// is the root. With three levels saved, depth 1 pops two and ends in the first capsule. A depth
// equal to the stack size is the present level and is ignored.
void DuderevCanvas::jump_to_depth(int depth) {
    if (depth < 0 || depth >= int(scene_stack.size())) return;
    while (int(scene_stack.size()) > depth) {
        const SceneLevel level = scene_stack.back();
        scene_stack.pop_back();
        // The scene goes in before the scroll values, because the scroll bars' ranges depend on
        // the scene shown.
        setScene(level.scene);
        current_capsule = level.capsule;
        horizontalScrollBar()->setValue(level.h_scroll);
        verticalScrollBar()->setValue(level.v_scroll);
    }
    viewport()->update();
    emit_path();
}

QList<ModuleNode*> DuderevCanvas::selected_modules_in_order() const {
    QList<ModuleNode*> out;
    if (QGraphicsScene* scene = current_scene())
        for (QGraphicsItem* item : scene->selectedItems())
            if (auto* node = dynamic_cast<ModuleNode*>(item)) out.push_back(node);
    return out;
}

// Moves the selection into a new capsule by recording it, deleting it and building it again
// inside. All state must be captured before the first deletion, since every module and wire
// pointer in the group dies.
void DuderevCanvas::group_to_capsule() {
    QGraphicsScene* scene = current_scene();
    if (!scene) return;
    QList<ModuleNode*> group;
    bool excluded = false;
    for (ModuleNode* node : selected_modules_in_order()) {
        // Modules limited to the root are left where they are; the rest of the selection is still
        // grouped.
        if (node->blueprint && node->blueprint->root_only) excluded = true;
        else group.push_back(node);
    }
    if (excluded)
        emit log_requested(QStringLiteral("I/O and DAW Bridge modules are not allowed in Capsules. They have been "
                                          "automatically excluded from the group."),
                           QStringLiteral("WARN"));
    // Nothing is taken apart unless the new capsule can be placed.
    if (group.isEmpty() || !_find_blueprint(QStringLiteral("Capsule"))) return;

    cancel_wire_drag();
    // Holds back broadcasts while the graph is half taken apart. The earlier value is kept, so a
    // hold set by the caller survives this method.
    const bool held = block_broadcast;
    block_broadcast = true;

    // The capsule goes to the average position of the group, and the modules keep their spacing
    // around the inner canvas centre. Modules at x 100 and 300 give a capsule at 200 and inner
    // positions of centre - 100 and centre + 100.
    double cx = 0, cy = 0;
    for (ModuleNode* n : group) {
        cx += n->pos().x();
        cy += n->pos().y();
    }
    cx /= group.size();
    cy /= group.size();
    const double center = nc::real("CANVAS_CENTER");

    std::vector<Json> records;
    for (ModuleNode* n : group) {
        Json rec = n->serialize();
        rec["id"] = n->node_id;
        rec["base_name"] = std_text(n->base_name);
        rec["x"] = center + (n->pos().x() - cx);
        rec["y"] = center + (n->pos().y() - cy);
        // A nested capsule is deleted along with its inner scene, so its contents are captured in
        // the record too.
        if (auto* capsule = dynamic_cast<CapsuleNode*>(n)) {
            const Json inner = _get_scene_state(capsule->inner_scene);
            rec["inner_nodes"] = inner["nodes"];
            rec["inner_wires"] = inner["wires"];
        }
        records.push_back(std::move(rec));
    }

    QList<WireItem*> internal, external;
    for (ModuleNode* n : group) {
        for (const QList<PortItem*>* list : {&n->inlet_ports, &n->outlet_ports}) {
            for (PortItem* p : *list) {
                for (WireItem* w : p->wires) {
                    // A wire within the group is met once from each end, so it must be counted
                    // only once. One with a missing end goes to external.
                    if (internal.contains(w) || external.contains(w)) continue;
                    const bool inside = w->start_port && w->end_port && group.contains(module_of(w->start_port)) &&
                                        group.contains(module_of(w->end_port));
                    (inside ? internal : external).push_back(w);
                }
            }
        }
    }
    // Wires are kept as node ids and port positions, which stay meaningful after the modules are
    // rebuilt. The chain flag marks a wire that joins two inlets.
    struct WireRecord {
        bool chain;
        int a_id, a_port, b_id, b_port;
    };
    std::vector<WireRecord> wire_records;
    for (WireItem* w : internal) {
        PortItem* s = w->start_port;
        PortItem* e = w->end_port;
        if (!s->is_output && !e->is_output) {
            wire_records.push_back({true, module_of(s)->node_id, index_in(module_of(s)->inlet_ports, s),
                                    module_of(e)->node_id, index_in(module_of(e)->inlet_ports, e)});
        } else {
            // A wire may have been drawn from either end; it is stored with the outlet first.
            PortItem* out = s->is_output ? s : e;
            PortItem* in = s->is_output ? e : s;
            wire_records.push_back({false, module_of(out)->node_id, index_in(module_of(out)->outlet_ports, out),
                                    module_of(in)->node_id, index_in(module_of(in)->inlet_ports, in)});
        }
    }
    // Only internal wires were recorded, so wires to modules outside the group are not put back.
    for (WireItem* w : external) _destroy_wire(w, false);
    for (WireItem* w : internal) _destroy_wire(w, false);
    // Emptied before the modules go, so no entry is left pointing at a deleted module or wire.
    active_hardware_nodes.clear();
    active_viz_nodes.clear();
    active_wires.clear();
    active_node_index.clear();
    for (ModuleNode* n : group) {
        n->release_proxy_widgets();
        // removeItem hands ownership back from the scene, which makes the delete below this
        // method's job.
        scene->removeItem(n);
        delete n;
    }

    auto* capsule = dynamic_cast<CapsuleNode*>(add_node(QStringLiteral("Capsule"), cx, cy, nullptr, false));
    if (capsule) {
        std::map<int, ModuleNode*> placed;
        for (const Json& rec : records) {
            const QString name = json_text(rec["base_name"]);
            ModuleNode* node = add_node(name, rec["x"].get<double>(), rec["y"].get<double>(), &rec, false,
                                        capsule->inner_scene);
            if (!node) continue;
            const int id = rec["id"].get<int>();
            // The old id is put back because the wire records refer to modules by it.
            node->node_id = id;
            restore_widget_values(node, rec);
            if (rec.contains("mappings")) _restore_mappings_by_eidx(node, rec["mappings"]);
            if (auto* inner = dynamic_cast<CapsuleNode*>(node); inner && rec.contains("inner_nodes")) {
                // An exception while rebuilding one nested scene does not stop the remaining
                // modules and wires from being restored.
                try {
                    rebuild_scene(inner->inner_scene, rec["inner_nodes"], rec["inner_wires"], true, {});
                } catch (const std::exception&) {
                }
                inner->sync_ports();
            }
            placed[id] = node;
        }
        for (const WireRecord& r : wire_records) {
            const auto a = placed.find(r.a_id);
            const auto b = placed.find(r.b_id);
            // A wire is skipped if either module could not be placed, or if a rebuilt module has
            // fewer ports than the recorded position needs.
            if (a == placed.end() || b == placed.end()) continue;
            const QList<PortItem*>& first = r.chain ? a->second->inlet_ports : a->second->outlet_ports;
            const QList<PortItem*>& second = b->second->inlet_ports;
            if (r.a_port >= first.size() || r.b_port >= second.size()) continue;
            _connect_ports(first[r.a_port], second[r.b_port], capsule->inner_scene);
        }
        capsule->sync_ports();
    }
    // Capsule I/O modules that moved one level down no longer serve the capsule on show.
    if (current_capsule) current_capsule->sync_ports();
    scene->clearSelection();
    // The hold is lifted first, so a single broadcast covers the finished regrouping.
    block_broadcast = held;
    broadcast_graph();
}

}  // namespace duderev::canvas
