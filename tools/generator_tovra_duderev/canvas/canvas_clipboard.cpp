// Copy, cut, paste and duplicate through the system clipboard, as one line of
// JSON text of type "tovra_clipboard".
#include <QApplication>
#include <QClipboard>
#include <QGraphicsScene>

#include <cmath>

#include "canvas_json.h"
#include "duderev_canvas.h"
#include "graph_publication.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::canvas {

using Json = nlohmann::ordered_json;
using nodes::CapsuleNode;
using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;

namespace {

// Turns the selected modules and the wires among them into a JSON document, and rebuilds such a
// document in the scene on show. Copying stores each position relative to the centre of the group,
// together with the module's id; pasting sets the group around the last click point and maps each
// stored id to the module made for it. All modules are placed before the first wire is connected,
// because a wire finds both its ends through that map. Cut and duplicate chain these steps, so
// they replace the clipboard text as well.
std::optional<int> int_of(const Json& entry, const char* key) {
    if (!entry.is_object() || !entry.contains(key)) return std::nullopt;
    return json_int(entry[key]);
}

}  // namespace

// The positions in `occupied` must be gathered before the paste. Otherwise each placed module
// would find its own entry there and the group would move for no reason. All modules move by the
// same vector, which keeps the layout of the group.
void shift_off_existing(const QList<ModuleNode*>& placed, const QList<QPointF>& occupied, int grid) {
    // A duplicate lands at the last click, which mostly lies on the module just
    // selected; snapped to the grid it would often sit exactly on the original
    // and hide behind it. The pasted group moves down and right, one grid step
    // at a time, until no pasted module covers an existing one exactly.
    const double step = grid > 0 ? double(grid) : 20.0;
    // Both axes must agree to within half a unit: a module at (100.3, 100) covers one at (100,
    // 100), while one at (100.6, 100) does not.
    auto covers = [&] {
        for (ModuleNode* n : placed)
            for (const QPointF& p : occupied)
                if (std::abs(n->pos().x() - p.x()) < 0.5 && std::abs(n->pos().y() - p.y()) < 0.5) return true;
        return false;
    };
    // The test runs again before each step. With a grid of 20, a copy on (100, 100) goes to (120,
    // 120), and on to (140, 140) if that place is taken too. After 64 steps the group stays where
    // it is, covered or not.
    for (int attempt = 0; attempt < 64 && !placed.isEmpty() && covers(); ++attempt)
        for (ModuleNode* n : placed) n->setPos(n->pos() + QPointF(step, step));
}

void DuderevCanvas::_take_over_saved_content(ModuleNode* node, const Json& entry) {
    // Names, preset bindings and notes come along; host-automation slots stay behind.
    if (entry.contains("mappings"))
        _restore_mappings_by_eidx(node, entry["mappings"], {QStringLiteral("auto_id"), QStringLiteral("auto_expose")});
    // Widget values are restored here for the text book type alone; the mappings above and the
    // capsule interior below have their own paths.
    if (node->cpp_type == nodes::TEXT_BOOK_TYPE) restore_widget_values(node, entry);
    if (auto* capsule = dynamic_cast<CapsuleNode*>(node);
        capsule && entry.contains("inner_nodes") && entry["inner_nodes"].is_array()) {
        // A missing or malformed wire list becomes an empty one, so the inner modules are still
        // rebuilt.
        const Json inner_wires = entry.contains("inner_wires") && entry["inner_wires"].is_array()
                                     ? entry["inner_wires"]
                                     : Json::array();
        _rebuild_interior_fresh(capsule, entry["inner_nodes"], inner_wires);
        // The ports are synchronised once the interior stands and before paste_document connects
        // the outer wires, which address ports by their index in the port lists.
        capsule->sync_ports();
    }
}

Json DuderevCanvas::clipboard_document() const {
    const QList<ModuleNode*> chosen = selected_modules_in_order();
    Json nodes_out = Json::array();
    Json wires_out = Json::array();
    if (chosen.isEmpty()) return Json{{"type", "tovra_clipboard"}, {"nodes", nodes_out}, {"wires", wires_out}};
    // Positions are stored as offsets from the mean. Modules at x 100 and 300 have the mean 200
    // and are stored as -100 and 100; pasted at a click on x 500 they land at 400 and 600.
    double mean_x = 0.0, mean_y = 0.0;
    for (ModuleNode* n : chosen) {
        mean_x += n->pos().x();
        mean_y += n->pos().y();
    }
    mean_x /= chosen.size();
    mean_y /= chosen.size();
    for (ModuleNode* n : chosen) {
        Json entry = n->serialize();
        // These keys are set after serialize(), so they replace values it may have written under
        // the same names.
        entry["orig_id"] = n->node_id;
        entry["x"] = n->pos().x() - mean_x;
        entry["y"] = n->pos().y() - mean_y;
        entry["base_name"] = std_text(n->base_name);
        if (auto* capsule = dynamic_cast<CapsuleNode*>(n)) {
            const Json inner = _get_scene_state(capsule->inner_scene);
            entry["inner_nodes"] = inner["nodes"];
            entry["inner_wires"] = inner["wires"];
        }
        nodes_out.push_back(std::move(entry));
    }
    // A wire between two chosen modules can be met from either of its ports; this list keeps it
    // from being written twice.
    QList<WireItem*> seen;
    for (ModuleNode* n : chosen) {
        for (const QList<PortItem*>* list : {&n->inlet_ports, &n->outlet_ports}) {
            for (PortItem* p : *list) {
                for (WireItem* w : p->wires) {
                    if (seen.contains(w)) continue;
                    ModuleNode* ma = module_of(w->start_port);
                    ModuleNode* mb = module_of(w->end_port);
                    // A wire that leaves the selection is dropped, since its outer end would have
                    // no entry in the document.
                    if (!ma || !mb || !chosen.contains(ma) || !chosen.contains(mb)) continue;
                    seen.push_back(w);
                    // The suffix belongs to the keys that paste_document reads back, such as
                    // src_orig and dst_orig.
                    if (auto record = wire_record(w, "_orig")) wires_out.push_back(std::move(*record));
                }
            }
        }
    }
    return Json{{"type", "tovra_clipboard"}, {"nodes", nodes_out}, {"wires", wires_out}};
}

void DuderevCanvas::copy_selected() {
    if (selected_modules_in_order().isEmpty()) return;
    QApplication::clipboard()->setText(QString::fromStdString(clipboard_document().dump()));
}

void DuderevCanvas::cut_selected() {
    // With no module selected nothing is deleted either, even if other items are selected.
    if (selected_modules_in_order().isEmpty()) return;
    copy_selected();
    delete_selected();
}

void DuderevCanvas::duplicate_selected() {
    copy_selected();
    paste_selected();
}

void DuderevCanvas::paste_selected() {
    const QString text = QApplication::clipboard()->text();
    if (text.isEmpty()) return;
    // With exceptions switched off, text that is not JSON gives a discarded value, so unrelated
    // clipboard text is ignored quietly.
    const Json parsed = Json::parse(text.toStdString(), nullptr, false);
    if (parsed.is_discarded()) return;
    paste_document(parsed);
}

void DuderevCanvas::paste_document(const Json& parsed) {
    Json node_list, wire_list = Json::array();
    // A bare array is taken as a list of modules without wires. An object needs the clipboard type
    // or a "nodes" key; anything else leaves the scene and its selection untouched.
    if (parsed.is_array()) {
        node_list = parsed;
    } else if (parsed.is_object() && (parsed.value("type", Json()) == "tovra_clipboard" || parsed.contains("nodes"))) {
        node_list = parsed.value("nodes", Json::array());
        wire_list = parsed.value("wires", Json::array());
    } else {
        return;
    }
    if (!node_list.is_array()) return;
    if (!wire_list.is_array()) wire_list = Json::array();
    QGraphicsScene* scene = current_scene();
    if (!scene) return;
    scene->clearSelection();

    // Where the modules already in the scene sit: a paste that would cover one
    // of them exactly moves on below (see shift_off_existing).
    QList<QPointF> occupied;
    // Only top-level modules count, because the position of a child item is relative to its parent
    // and cannot be compared with the others.
    for (QGraphicsItem* item : scene->items())
        if (auto* n = dynamic_cast<ModuleNode*>(item); n && !item->parentItem()) occupied.push_back(n->pos());

    // The earlier state is kept and put back on both ways out, so a hold set by a caller outlasts
    // the paste.
    const bool held = main_app && main_app->block_tree_refresh();
    if (main_app) main_app->set_block_tree_refresh(true);
    std::map<int, ModuleNode*> placed;
    QList<ModuleNode*> placed_in_order;
    try {
        int i = 0;
        for (const Json& entry : node_list) {
            // The index also counts entries that are skipped; it serves only the fallback position
            // below.
            const int index = i++;
            if (!entry.is_object()) continue;
            QString name = QStringLiteral("Unknown");
            // The base name comes first because it is the key for the blueprint lookup; the
            // display name only stands in when it is missing.
            if (entry.contains("base_name") && entry["base_name"].is_string()) name = json_text(entry["base_name"]);
            else if (entry.contains("name") && entry["name"].is_string()) name = json_text(entry["name"]);
            const catalogue::Blueprint* bp = _find_blueprint(name);
            // The search covers the root scene even when the paste goes into another scene. A
            // blocked module is left out and the rest of the group is still pasted.
            if (bp && bp->singleton && root_scene) {
                bool taken = false;
                for (QGraphicsItem* item : root_scene->items())
                    if (auto* other = dynamic_cast<ModuleNode*>(item); other && other->base_name == name) taken = true;
                if (taken) {
                    emit log_requested(QStringLiteral("Pasting '%1' blocked: Only one allowed per Tovra.").arg(name),
                                       QStringLiteral("WARN"));
                    continue;
                }
            }
            // Entries without coordinates fan out diagonally: the third one, index 2, lands 40
            // units right of and below the click point.
            auto coordinate = [&](const char* key) {
                if (entry.contains(key) && entry[key].is_number()) return entry[key].get<double>();
                return index * 20.0;
            };
            const QPointF pos = _last_click_pos + QPointF(coordinate("x"), coordinate("y"));
            ModuleNode* node = add_node(name, pos.x(), pos.y(), &entry, false, scene);
            if (!node) continue;
            _take_over_saved_content(node, entry);
            node->setSelected(true);
            placed_in_order.push_back(node);
            // An entry without a whole-number id is still placed, but no wire can refer to it.
            if (const auto orig = int_of(entry, "orig_id")) placed[*orig] = node;
        }
        shift_off_existing(placed_in_order, occupied, grid_size_);
        for (const Json& w : wire_list) {
            // A chain wire runs from inlet to inlet, so it has its own key names and takes its
            // start from the inlet list.
            const bool chain = w.is_object() && w.value("chain", Json(false)) == true;
            const auto from_id = int_of(w, chain ? "start_node_orig" : "src_orig");
            const auto to_id = int_of(w, chain ? "end_node_orig" : "dst_orig");
            const auto from_port = int_of(w, chain ? "start_port" : "src_port");
            const auto to_port = int_of(w, chain ? "end_port" : "dst_port");
            if (!from_id || !to_id || !from_port || !to_port) continue;
            // This drops wires whose module was not placed, for example a blocked singleton.
            if (!placed.count(*from_id) || !placed.count(*to_id)) continue;
            ModuleNode* from = placed[*from_id];
            ModuleNode* to = placed[*to_id];
            const QList<PortItem*>& from_list = chain ? from->inlet_ports : from->outlet_ports;
            // The indices come from clipboard text and QList does not check them in release
            // builds: with two inlets, only 0 and 1 pass.
            if (*from_port < 0 || *from_port >= from_list.size()) continue;
            if (*to_port < 0 || *to_port >= to->inlet_ports.size()) continue;
            _connect_ports(from_list[*from_port], to->inlet_ports[*to_port], scene);
        }
    } catch (const std::exception&) {
        // A malformed entry ends the paste where it happened; what was placed stays.
        if (main_app) main_app->set_block_tree_refresh(held);
        return;
    }
    // The hold is put back before the broadcast, so that the sync it sets off may refresh the
    // Browser tree again.
    if (main_app) main_app->set_block_tree_refresh(held);
    broadcast_graph();
}

}  // namespace duderev::canvas
