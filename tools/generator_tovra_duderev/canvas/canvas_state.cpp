// The canvas section of a patch document: saving every scene, validating and
// rebuilding it, pairing saved parameters and mappings with the current
// slots, and clearing the canvas and the engine.
#include <QCoreApplication>
#include <QEventLoop>
#include <QGraphicsScene>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "canvas_json.h"
#include "duderev_canvas.h"
#include "tools/generator_tovra_duderev/back_panel/node_back_panel.h"
#include "graph_publication.h"
#include "minimap_view.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"
#include "tools/generator_tovra_duderev/faces/script_node_base.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/placeholder_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::canvas {

using Json = nlohmann::ordered_json;
using nodes::CapsuleNode;
using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;

// The port's index within its own side, which is how saved wires refer to ports; changing the
// order of a module's ports therefore changes what its saved wires mean. A port without a module,
// or absent from the list, gives 0.
int port_position(const PortItem* port) {
    ModuleNode* node = module_of(port);
    if (!node) return 0;
    const QList<PortItem*>& list = port->is_output ? node->outlet_ports : node->inlet_ports;
    const int i = int(list.indexOf(const_cast<PortItem*>(port)));
    return i < 0 ? 0 : i;
}

// Anything other than the three named types, including no port at all, is kind 0. The number goes
// into the wire record, while rebuild_scene works from the node and port keys alone.
int kind_of(const PortItem* port) {
    if (!port) return 0;
    if (port->port_type == QLatin1String("wt")) return 1;
    if (port->port_type == QLatin1String("smp")) return 2;
    if (port->port_type == QLatin1String("spectrum")) return 3;
    return 0;
}

// Describes a wire as a saved record, or gives nothing when an end or its module is missing. The
// suffix is added to the two node keys but not to the port keys: with "_x" the record has "src_x"
// beside "src_port".
std::optional<Json> wire_record(const WireItem* wire, const std::string& id_suffix) {
    PortItem* a = wire->start_port;
    PortItem* b = wire->end_port;
    ModuleNode* ma = module_of(a);
    ModuleNode* mb = module_of(b);
    if (!a || !b || !ma || !mb) return std::nullopt;
    // Two inputs joined together make a chain record. It keeps the wire's own start and end, since
    // neither end is an output that could serve as the source.
    if (!a->is_output && !b->is_output) {
        return Json{{"chain", true},
                    {"start_node" + id_suffix, ma->node_id},
                    {"start_port", port_position(a)},
                    {"end_node" + id_suffix, mb->node_id},
                    {"end_port", port_position(b)},
                    {"kind", kind_of(a)}};
    }
    if (a->is_output && b->is_output) return std::nullopt;
    // A normal record runs from output to input whichever way round the wire was stored.
    PortItem* out = a->is_output ? a : b;
    PortItem* in = a->is_output ? b : a;
    return Json{{"src" + id_suffix, module_of(out)->node_id},
                {"src_port", port_position(out)},
                {"dst" + id_suffix, module_of(in)->node_id},
                {"dst_port", port_position(in)},
                {"kind", kind_of(out)}};
}

namespace {

constexpr int RTL_SDR_TYPE = 901;

// The contains test has to come first: reading a missing key from a const json object is undefined
// behaviour in nlohmann's library.
bool is_int_key(const Json& entry, const char* key) {
    return entry.contains(key) && json_int(entry[key]).has_value();
}

// Returns the first problem as text, or nothing when the list can be read. Only the form is
// checked; a wire naming an unknown module passes here and is dropped by rebuild_scene, so that it
// does not cost the user the whole patch.
std::optional<QString> check_wires(const Json& wires, const QString& where) {
    if (wires.is_null()) return std::nullopt;
    if (!wires.is_array()) return QStringLiteral("%1 wires are not a list").arg(where);
    for (size_t i = 0; i < wires.size(); ++i) {
        const Json& w = wires[i];
        if (!w.is_object()) return QStringLiteral("%1 wire %2 is not a record").arg(where).arg(i);
        const bool chain = w.contains("chain") && json_bool(w["chain"]);
        const char* const normal_keys[] = {"src", "src_port", "dst", "dst_port"};
        const char* const chain_keys[] = {"start_node", "start_port", "end_node", "end_port"};
        // Both key lists have four entries and so the same array type, which lets the conditional
        // yield an array the loop can walk. Lists of different lengths would not work here.
        for (const char* key : chain ? chain_keys : normal_keys) {
            if (!is_int_key(w, key))
                return QStringLiteral("%1 wire %2 lacks a whole-number '%3'").arg(where).arg(i).arg(key);
        }
    }
    return std::nullopt;
}

// Checks the fields that rebuilding relies on and descends into capsule interiors. The location
// text grows on the way down, as in "root node 2's interior: wire 0 is not a record". A null list
// counts as an absent one.
std::optional<QString> check_nodes(const Json& list, const QString& where) {
    if (list.is_null()) return std::nullopt;
    if (!list.is_array()) return QStringLiteral("%1 nodes are not a list").arg(where);
    for (size_t i = 0; i < list.size(); ++i) {
        const Json& n = list[i];
        if (!n.is_object()) return QStringLiteral("%1 node %2 is not a record").arg(where).arg(i);
        for (const char* key : {"x", "y"}) {
            if (!n.contains(key) || !n[key].is_number())
                return QStringLiteral("%1 node %2 lacks a number '%3'").arg(where).arg(i).arg(key);
        }
        if (!is_int_key(n, "id")) return QStringLiteral("%1 node %2 lacks a whole-number 'id'").arg(where).arg(i);
        // Both names may be missing or null, because rebuild_scene falls back from one to the
        // other and then to "Unknown".
        for (const char* key : {"base_name", "name"}) {
            if (n.contains(key) && !n[key].is_string() && !n[key].is_null())
                return QStringLiteral("%1 node %2 has a '%3' that is not a text").arg(where).arg(i).arg(key);
        }
        for (const char* key : {"params", "mappings", "sequence_data"}) {
            if (n.contains(key) && !n[key].is_array() && !n[key].is_null())
                return QStringLiteral("%1 node %2 has a '%3' that is not a list").arg(where).arg(i).arg(key);
        }
        const QString inner = QStringLiteral("%1 node %2's interior:").arg(where).arg(i);
        if (n.contains("inner_nodes"))
            if (auto e = check_nodes(n["inner_nodes"], inner)) return e;
        if (n.contains("inner_wires"))
            if (auto e = check_wires(n["inner_wires"], inner)) return e;
    }
    return std::nullopt;
}

// Copies the saved fields over a mapping and leaves those not mentioned as they are. A key that is
// not a mapping field is kept in extra instead of being lost.
void apply_mapping(nodes::ParamMapping& m, const Json& saved, const QStringList& strip) {
    for (auto it = saved.begin(); it != saved.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        // engine_idx serves to find the mapping and is not taken over from the file. The strip
        // list lets a rebuild with fresh ids leave out fields that belong to the original module.
        if (key == QLatin1String("engine_idx") || strip.contains(key)) continue;
        const Json& v = it.value();
        if (key == QLatin1String("base_name") && v.is_string()) m.base_name = json_text(v);
        else if (key == QLatin1String("auto_expose")) m.auto_expose = json_bool(v);
        else if (key == QLatin1String("auto_name") && v.is_string()) m.auto_name = json_text(v);
        else if (key == QLatin1String("auto_id") && json_int(v)) m.auto_id = *json_int(v);
        else if (key == QLatin1String("preset_bind")) m.preset_bind = json_bool(v);
        else if (!nodes::is_mapping_field(key)) m.extra[it.key()] = v;
    }
}

}  // namespace

// ---------------------------------------------------------------- saving

Json DuderevCanvas::_get_scene_state(QGraphicsScene* scene) const {
    // Turns one scene into its list of nodes and list of wires, calling itself for capsule
    // interiors. A null scene gives two empty lists.
    Json nodes_out = Json::array();
    Json wires_out = Json::array();
    // Modules in id order: the scene's own order of equal items is not kept
    // when child items (script controls, reshaped ports) come and go.
    std::vector<std::pair<int, QGraphicsItem*>> items;
    if (scene) {
        const QList<QGraphicsItem*> listed = scene->items();
        items.reserve(size_t(listed.size()));
        for (QGraphicsItem* item : listed) {
            // Child items and wires get the largest int as their key and so sort behind modules
            // with smaller ids; children are then skipped in the loop below. The stable sort
            // leaves items with equal keys in the order the scene listed them.
            auto* node = item->parentItem() ? nullptr : dynamic_cast<ModuleNode*>(item);
            items.emplace_back(node ? node->node_id : std::numeric_limits<int>::max(), item);
        }
    }
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, item] : items) {
        if (item->parentItem()) continue;
        if (auto* node = dynamic_cast<ModuleNode*>(item)) {
            // A placeholder writes back the record it was loaded with, given its present id and
            // position, instead of serializing a module that it only stands in for.
            if (auto* kept = nodes::is_placeholder(node) ? dynamic_cast<nodes::PlaceholderNode*>(node) : nullptr) {
                nodes_out.push_back(kept->saved_record(node->node_id, node->pos()));
                continue;
            }
            Json entry = node->serialize();
            entry["id"] = node->node_id;
            entry["x"] = node->pos().x();
            entry["y"] = node->pos().y();
            entry["base_name"] = std_text(node->base_name);
            if (auto* capsule = dynamic_cast<CapsuleNode*>(node)) {
                // The interior is built as a complete state of its own, and its two lists are then
                // moved into the capsule's entry without copying them.
                Json inner = _get_scene_state(capsule->inner_scene);
                entry["inner_nodes"] = std::move(inner["nodes"]);
                entry["inner_wires"] = std::move(inner["wires"]);
            }
            nodes_out.push_back(std::move(entry));
        } else if (auto* wire = dynamic_cast<WireItem*>(item)) {
            if (auto record = wire_record(wire, "")) wires_out.push_back(std::move(*record));
        }
    }
    // Moved in: a brace list would copy both lists whole.
    Json state = Json::object();
    state["nodes"] = std::move(nodes_out);
    state["wires"] = std::move(wires_out);
    return state;
}

// Records how deep the view is: one path entry for each scene left behind on the way in, with its
// scroll position, then the capsule on show. With capsule 7 open inside capsule 3, the path holds
// the root and 3, and the current id is 7. set_state reads it in this form.
Json DuderevCanvas::_get_current_view_state() const {
    Json path = Json::array();
    for (const SceneLevel& level : scene_stack) {
        path.push_back(Json{{"capsule_id", level.capsule ? Json(level.capsule->node_id) : Json(nullptr)},
                            {"h_scroll", level.h_scroll},
                            {"v_scroll", level.v_scroll}});
    }
    return Json{{"path", path},
                {"current_capsule_id", current_capsule ? Json(current_capsule->node_id) : Json(nullptr)},
                {"h_scroll", horizontalScrollBar()->value()},
                {"v_scroll", verticalScrollBar()->value()}};
}

// Saving starts at the root scene whatever is on show, so an open capsule does not narrow the
// document to its interior.
Json DuderevCanvas::get_state() const {
    Json state = _get_scene_state(root_scene);
    state["view_state"] = _get_current_view_state();
    return state;
}

// ---------------------------------------------------------------- pairing

std::vector<RestorePair> DuderevCanvas::_restore_pairs(const Json& saved,
                                                       const std::vector<std::optional<int>>& indexes,
                                                       const std::optional<std::vector<std::optional<QString>>>& names) {
    // Pairs saved entries with slots by the strongest key available: the engine index, then the
    // name, then plain position. One method is used for the whole list, as mixing them could give
    // one slot two entries.
    std::vector<RestorePair> pairs;
    if (!saved.is_array()) return pairs;

    // The index counts only if every slot has one and no two are alike. Slot indexes 0, 1, 1 rule
    // it out, since a saved 1 could mean either slot; so does a single slot without an index.
    bool by_index = !saved.empty();
    std::map<int, int> slot_of_index;
    for (size_t i = 0; by_index && i < indexes.size(); ++i) {
        if (!indexes[i] || slot_of_index.count(*indexes[i])) by_index = false;
        else slot_of_index[*indexes[i]] = int(i);
    }
    // One saved entry without a whole-number index is enough to give up this method for the entire
    // list.
    for (const Json& e : saved) {
        if (!by_index) break;
        if (!e.is_object() || !e.contains("engine_idx") || !json_int(e["engine_idx"])) by_index = false;
    }
    if (by_index) {
        for (const Json& e : saved) {
            // An entry whose index no longer exists is left out; moving it to another slot would
            // set the wrong parameter.
            const auto it = slot_of_index.find(*json_int(e["engine_idx"]));
            if (it != slot_of_index.end()) pairs.emplace_back(it->second, e);
        }
        return pairs;
    }

    // An empty name counts as no name, so entries of that kind do not lead to matching by name.
    auto saved_name = [](const Json& e) -> std::optional<QString> {
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) return std::nullopt;
        const QString n = json_text(e["name"]);
        return n.isEmpty() ? std::nullopt : std::optional<QString>(n);
    };
    bool any_named = false;
    for (const Json& e : saved)
        if (saved_name(e)) any_named = true;
    // Names may repeat, so the key is the name together with its occurrence. Slots "Freq", "Freq",
    // "Q" become (Freq, 0), (Freq, 1) and (Q, 0), and the second saved "Freq" finds slot 1.
    // Entries without a name are skipped here.
    if (names && any_named) {
        std::map<std::pair<QString, int>, int> slot_of_key;
        std::map<QString, int> seen;
        for (size_t i = 0; i < names->size(); ++i) {
            if (!(*names)[i]) continue;
            const QString& n = *(*names)[i];
            const int ordinal = seen[n]++;
            slot_of_key.emplace(std::make_pair(n, ordinal), int(i));
        }
        std::map<QString, int> saved_seen;
        for (const Json& e : saved) {
            const auto n = saved_name(e);
            if (!n) continue;
            const int ordinal = saved_seen[*n]++;
            const auto it = slot_of_key.find(std::make_pair(*n, ordinal));
            if (it != slot_of_key.end()) pairs.emplace_back(it->second, e);
        }
        return pairs;
    }

    // The last resort goes by position and also serves lists of bare values without a record
    // around them. Whatever is left over on the longer side is ignored.
    const size_t n = std::min(saved.size(), indexes.size());
    for (size_t i = 0; i < n; ++i) pairs.emplace_back(int(i), saved[i]);
    return pairs;
}

// Puts saved mappings back onto a module. If each one carries an engine index it is looked up
// among the knobs; otherwise the whole list goes by position.
void DuderevCanvas::_restore_mappings_by_eidx(ModuleNode* node, const Json& saved, const QStringList& strip) {
    if (!node || !saved.is_array()) return;
    bool by_index = !saved.empty();
    for (const Json& m : saved)
        if (!m.is_object() || !m.contains("engine_idx") || !json_int(m["engine_idx"])) by_index = false;
    if (by_index) {
        for (const Json& m : saved) {
            const int idx = *json_int(m["engine_idx"]);
            // The position found in knobs is then used as the index into param_mappings, so the
            // two lists must stay parallel. Icons are passed over, and the first knob with the
            // index takes the mapping.
            for (int pos = 0; pos < node->knobs.size(); ++pos) {
                faces::FaceControl* c = node->knobs[pos];
                if (c->is_icon() || c->engine_idx != idx) continue;
                if (pos < int(node->param_mappings.size())) apply_mapping(node->param_mappings[size_t(pos)], m, strip);
                break;
            }
        }
    } else {
        for (size_t i = 0; i < saved.size() && i < node->param_mappings.size(); ++i)
            if (saved[i].is_object()) apply_mapping(node->param_mappings[i], saved[i], strip);
    }
    // The back panel holds its own view of the mappings and has to be told that they changed
    // beneath it.
    if (auto* panel = dynamic_cast<back_panel::NodeBackPanel*>(node->back_panel)) panel->update_from_mappings();
}

// ---------------------------------------------------------------- rebuilding

void DuderevCanvas::restore_widget_values(ModuleNode* node, const Json& entry) {
    if (!entry.contains("params") || !entry["params"].is_array()) return;
    // A copy, because entries claimed by the paged text below are taken out before the rest is
    // paired.
    Json saved = entry["params"];

    faces::NodePagedText* paged = nullptr;
    // The assignment inside the condition is intended: the loop stops at the first paged text, and
    // paged is null if the face has none.
    for (faces::FaceControl* c : node->knobs)
        if ((paged = qobject_cast<faces::NodePagedText*>(c))) break;
    if (paged) {
        // The paged text picks its own entries out first. Left in the list, they would shift the
        // pairing by position for the other controls.
        Json rest = Json::array();
        for (const Json& e : saved) {
            const bool taken = e.is_object() && e.contains("name") && e["name"].is_string() &&
                               paged->apply_serialized_entry(json_text(e["name"]),
                                                             json_to_variant(e.value("val", Json(nullptr))));
            if (!taken) rest.push_back(e);
        }
        saved = rest;
    }

    // One element per knob, icons included, keeps a slot number equal to a position in knobs. An
    // icon has no index, so a face with an icon is paired by name or by position.
    std::vector<std::optional<int>> indexes;
    std::vector<std::optional<QString>> names;
    for (faces::FaceControl* c : node->knobs) {
        indexes.push_back(c->is_icon() ? std::nullopt : std::optional<int>(c->engine_idx));
        names.push_back(c->is_icon() || c->name.isEmpty() ? std::nullopt : std::optional<QString>(c->name));
    }
    for (const RestorePair& pair : _restore_pairs(saved, indexes, names)) {
        faces::FaceControl* c = node->knobs.value(pair.first);
        if (!c || c->is_icon()) continue;
        const Json& e = pair.second;
        // The sample root is set before the value below reaches the picker, and emptied when the
        // entry has none, so that no earlier root stays in force.
        if (auto* picker = qobject_cast<faces::NodeFilePicker*>(c); picker && e.is_object())
            picker->sample_root = e.contains("sample_root") ? json_text(e["sample_root"]) : QString();
        if (e.is_object()) {
            // A null value leaves the control as it is instead of setting it to nothing.
            if (e.contains("val") && !e["val"].is_null()) c->update_value_external(json_to_variant(e["val"]));
        } else if (!e.is_null()) {
            c->update_value_external(json_to_variant(e));
        }
    }
}

// Builds the modules first and the wires after them, because wires name modules by id. The
// returned map goes by the ids in the document, even when keep_ids is off and the new modules have
// other ids. A malformed entry throws; set_state and _rebuild_interior_fresh catch that. Modules
// made before the throw stay in the scene.
std::map<int, ModuleNode*> DuderevCanvas::rebuild_scene(QGraphicsScene* scene, const Json& node_list,
                                                        const Json& wire_list, bool keep_ids,
                                                        const QStringList& strip_keys) {
    std::map<int, ModuleNode*> by_id;
    if (!scene) return by_id;
    if (node_list.is_array()) {
        for (const Json& entry : node_list) {
            if (!entry.is_object()) throw std::runtime_error("node entry is not a record");
            if (!entry.contains("x") || !entry.contains("y") || !entry.contains("id") || !entry["x"].is_number() ||
                !entry["y"].is_number() || !json_int(entry["id"]))
                throw std::runtime_error("node entry lacks x, y or id");
            QString name = QStringLiteral("Unknown");
            if (entry.contains("base_name") && entry["base_name"].is_string()) name = json_text(entry["base_name"]);
            else if (entry.contains("name") && entry["name"].is_string()) name = json_text(entry["name"]);
            const int saved_id = *json_int(entry["id"]);
            ModuleNode* node =
                add_node(name, entry["x"].get<double>(), entry["y"].get<double>(), &entry, false, scene, true);
            // A type this build does not know stays as a placeholder, and so
            // does a module its placement rules refuse here (a second Audio
            // Output, a top-level module inside a capsule): nothing the file
            // holds is lost, and a save writes it back as it was.
            const bool unknown = !node && !_find_blueprint(name);
            // When the type is known but add_node still returned nothing, the placement was
            // refused. The two cases are listed separately in the load report.
            const bool refused = !node && !unknown;
            if (!node) node = _add_placeholder(name, entry, scene, refused);
            if (!node) continue;
            if (keep_ids) {
                // The counter follows the highest id kept: after saved ids 3, 9 and 5 it is at
                // least 9, so numbering goes on past the loaded modules.
                node->node_id = saved_id;
                if (ModuleNode::node_counter() < saved_id) ModuleNode::set_node_counter(saved_id);
            }
            // A placeholder has no controls to restore, but it is entered in the map so that wires
            // naming its id can still find it.
            if (unknown || refused) {
                by_id[saved_id] = node;
                continue;
            }
            restore_widget_values(node, entry);
            // For this module type the control at engine index 0 does not keep its saved value: it
            // is set to 0 on every rebuild, after the saved values have been applied.
            if (node->cpp_type == RTL_SDR_TYPE) {
                for (faces::FaceControl* c : node->knobs) {
                    if (!c->is_icon() && c->engine_idx == 0) {
                        c->update_value_external(0.0);
                        break;
                    }
                }
            }
            if (entry.contains("mappings") && entry["mappings"].is_array())
                _restore_mappings_by_eidx(node, entry["mappings"], strip_keys);
            // Both flags have to be set before the layout below runs, and is_masked before the
            // decision whether to build the sequencer widget.
            node->is_flipped = json_bool(entry.value("is_flipped", Json(false)));
            node->is_masked = json_bool(entry.value("is_masked", Json(false)));
            if (!node->is_masked) node->_build_lazy_sequencer_widget();
            node->_layout_node();
            if (node->has_keyboard) node->_update_keyboard();
            if (auto* capsule = dynamic_cast<CapsuleNode*>(node);
                capsule && entry.contains("inner_nodes") && entry["inner_nodes"].is_array()) {
                // The interior gets an id map of its own in the nested call, so its wires can join
                // only modules of the same interior.
                const Json inner_wires = entry.contains("inner_wires") ? entry["inner_wires"] : Json::array();
                rebuild_scene(capsule->inner_scene, entry["inner_nodes"], inner_wires, keep_ids, strip_keys);
                // The interior has to be complete before the capsule's ports are synced, and both
                // before this scene's wires are drawn, since those address the capsule's ports by
                // index.
                capsule->sync_ports();
            }
            by_id[saved_id] = node;
            // Between two modules the event loop may turn, but only during a load through
            // set_state, which sets building_.
            if (building_) _pump_build();
        }
    }
    if (wire_list.is_array()) {
        for (const Json& w : wire_list) {
            if (!w.is_object()) throw std::runtime_error("wire entry is not a record");
            const bool chain = w.contains("chain") && json_bool(w["chain"]);
            const char* k[4] = {"src", "src_port", "dst", "dst_port"};
            if (chain) {
                k[0] = "start_node";
                k[1] = "start_port";
                k[2] = "end_node";
                k[3] = "end_port";
            }
            // Whichever set of keys applies, the order is first module, first port, second module,
            // second port.
            int v[4];
            for (int i = 0; i < 4; ++i) {
                if (!w.contains(k[i]) || !json_int(w[k[i]])) throw std::runtime_error("wire entry lacks its keys");
                v[i] = *json_int(w[k[i]]);
            }
            const auto a = by_id.find(v[0]);
            const auto b = by_id.find(v[2]);
            // A wire whose module is absent is noted by its pair of ids and skipped; the rest of
            // the patch still loads.
            if (a == by_id.end() || b == by_id.end()) {
                last_load_report.dropped_wires.emplace_back(v[0], v[2]);
                continue;
            }
            // A chain starts at an inlet and a normal wire at an outlet, while the second end is
            // an inlet in both cases. Choosing the wrong list would join another port with the
            // same index.
            const QList<PortItem*>& first_list = chain ? a->second->inlet_ports : a->second->outlet_ports;
            const QList<PortItem*>& second_list = b->second->inlet_ports;
            // A module may have fewer ports now than when the wire was saved, so both indexes are
            // checked before they are used.
            if (v[1] < 0 || v[1] >= first_list.size() || v[3] < 0 || v[3] >= second_list.size()) {
                last_load_report.dropped_wires.emplace_back(v[0], v[2]);
                continue;
            }
            _connect_ports(first_list[v[1]], second_list[v[3]], scene);
            if (building_) _pump_build();
        }
    }
    return by_id;
}

// Needs an entry that has already passed the checks at the top of rebuild_scene, since the
// coordinates are read here without another test.
ModuleNode* DuderevCanvas::_add_placeholder(const QString& type_name, const Json& entry, QGraphicsScene* scene,
                                            bool refused) {
    auto* node = new nodes::PlaceholderNode(type_name, entry);
    scene->addItem(node);
    node->setPos(entry["x"].get<double>(), entry["y"].get<double>());
    (refused ? last_load_report.refused : last_load_report.placeholders) << type_name;
    return node;
}

std::map<int, ModuleNode*> DuderevCanvas::_set_scene_state(QGraphicsScene* scene, const Json& state) {
    // Being const and named, this list can share the conditional with the const lists of the
    // state, so both references bind directly and no list is copied.
    const Json empty = Json::array();
    const Json& node_list = state.is_object() && state.contains("nodes") ? state["nodes"] : empty;
    const Json& wire_list = state.is_object() && state.contains("wires") ? state["wires"] : empty;
    return rebuild_scene(scene, node_list, wire_list, true, {});
}

// Fills a capsule's interior with modules under new ids. The stripped keys keep the original
// modules' automation ids and exposure out of the new mappings. An error is logged and goes no
// further, so the caller carries on with whatever was built up to then.
void DuderevCanvas::_rebuild_interior_fresh(CapsuleNode* capsule, const Json& node_list, const Json& wire_list) {
    if (!capsule) return;
    try {
        rebuild_scene(capsule->inner_scene, node_list, wire_list, false,
                      {QStringLiteral("auto_id"), QStringLiteral("auto_expose")});
    } catch (const std::exception& e) {
        _log(QStringLiteral("Capsule interior could not be rebuilt: %1").arg(QString::fromUtf8(e.what())),
             QStringLiteral("ERROR"));
    }
}

// ---------------------------------------------------------------- validation

std::optional<QString> DuderevCanvas::validate_state(const Json& state) {
    // A null state is accepted and loads as an empty canvas. The view state is not checked here,
    // because set_state reads it with a fallback for each value it lacks.
    if (state.is_null()) return std::nullopt;
    if (!state.is_object()) return QStringLiteral("the canvas document is not a record");
    if (state.contains("nodes"))
        if (auto e = check_nodes(state["nodes"], QStringLiteral("root"))) return e;
    if (state.contains("wires"))
        if (auto e = check_wires(state["wires"], QStringLiteral("root"))) return e;
    return std::nullopt;
}

// ---------------------------------------------------------------- clear and load

void DuderevCanvas::clear_canvas() {
    // Reached while a load lets the event loop turn, clearing would pull the scene away from under
    // rebuild_scene, which still holds pointers into it. set_state calls _clear_canvas directly,
    // as it has set building_ by then.
    if (building_ || pumping_) {
        _log(QStringLiteral("The canvas was not cleared: a patch is still loading."), QStringLiteral("WARN"));
        return;
    }
    _clear_canvas();
}

// Runs the work at once when nothing is being built, otherwise keeps it for _release_after_build.
// A caller must therefore be ready for either: done on return, or done later from the event loop.
void DuderevCanvas::after_build(std::function<void()> work) {
    if (!work) return;
    if (building()) after_build_.push_back(std::move(work));
    else work();
}

void DuderevCanvas::pump_build() {
    if (building()) _pump_build();
}

void DuderevCanvas::pump_build_while_waiting() {
    // While waiting for another thread nothing is built here, so the loop turns at least every 5
    // ms: a usual interval of 40 is cut to 5, and one of 2 stays 2.
    constexpr int kWaitingTurnMs = 5;
    if (building()) _pump_build(std::min(build_pump_interval_ms, kWaitingTurnMs));
}

// Runs the work on a pool thread while this thread keeps the event loop turning, and returns once
// the work is done. Without a build, with pumping off or inside a turn of the loop, it runs here
// instead. The work must suit both cases and so may not touch widgets.
void DuderevCanvas::beside_the_build(const std::function<void()>& work) {
    if (!building() || !pump_while_building || pumping_) {
        work();
        return;
    }
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    // The references to work and returned stay valid because this function does not leave before
    // the future is ready.
    QThreadPool::globalInstance()->start([&work, &returned] {
        try {
            work();
            returned.set_value();
        } catch (...) {
            // An exception must not leave a pool thread; it is stored here and thrown again on the
            // calling thread by get().
            returned.set_exception(std::current_exception());
        }
    });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) pump_build_while_waiting();
    done.get();  // what the work threw, thrown here
}

void DuderevCanvas::_pump_build(int interval_ms) {
    // A negative interval means the usual one, and 0 forces a turn, because the elapsed time is
    // never below 0.
    if (interval_ms < 0) interval_ms = build_pump_interval_ms;
    // The pumping_ test keeps a handler run by the loop from starting a second turn inside the
    // first.
    if (!pump_while_building || pumping_ || build_clock_.elapsed() < interval_ms) return;
    // Timers stay held: the undo debounce, the watchdog and the compile
    // coalescing would otherwise act on a half-built patch.
    pumping_ = true;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::X11ExcludeTimers);
    pumping_ = false;
    // Restarted after the turn, so the interval measures building time and does not include what
    // the handlers took.
    build_clock_.restart();
}

void DuderevCanvas::_release_after_build() {
    // Called at the end of set_state and of every hold; it acts only at the last of them, when
    // nothing is building any more.
    if (building()) return;
    // Taking the flag and clearing it in one step means that the minimap is switched on again only
    // where set_state had held it back.
    if (std::exchange(minimap_held_, false) && minimap) minimap->setUpdatesEnabled(true);
    // What waited for the patch (a close request) runs once this call's caller is done.
    for (std::function<void()>& work : std::exchange(after_build_, {}))
        QTimer::singleShot(0, this, std::move(work));
}

// Marks a build that reaches beyond set_state, such as a caller's work before or after it. Holds
// may nest: the clock starts with the outermost, and each remembers the pumping setting it found.
DuderevCanvas::BuildHold::BuildHold(DuderevCanvas* canvas, bool pump) : canvas_(canvas), pump_(pump) {
    if (!canvas_) return;
    if (!canvas_->building()) canvas_->build_clock_.start();
    ++canvas_->build_holds_;
    pumped_before_ = canvas_->pump_while_building;
    if (pump_) canvas_->pump_while_building = true;
}

// Undoes the constructor. The count has to drop before _release_after_build runs, otherwise the
// canvas would still count as building and the waiting work would stay queued.
DuderevCanvas::BuildHold::~BuildHold() {
    if (!canvas_) return;
    if (pump_) canvas_->pump_while_building = pumped_before_;
    --canvas_->build_holds_;
    canvas_->_release_after_build();
}

void DuderevCanvas::_clear_canvas() {
    cancel_wire_drag();  // the dragged wire belongs to the scene that is about to go
    QGraphicsScene* old_root = root_scene;
    // The modules are picked out first: releasing a module's editors deletes
    // their proxy items, which the list of all items still holds.
    QList<ModuleNode*> modules;
    for (QGraphicsItem* item : _get_all_items(old_root))
        if (auto* node = dynamic_cast<ModuleNode*>(item)) modules << node;
    for (ModuleNode* node : modules) node->release_proxy_widgets();
    // These lists point into the old scene and have to be empty before its modules are deleted
    // below.
    active_hardware_nodes.clear();
    active_viz_nodes.clear();
    active_wires.clear();
    active_node_index.clear();

    // The new root is in place and shown before the old scene is cleared, so the view is not
    // attached to a scene that is being emptied.
    root_scene = new_root_scene();
    scene_stack.clear();
    current_capsule = nullptr;
    setScene(root_scene);
    if (old_root) {
        old_root->clear();
        old_root->deleteLater();
    }

    // Ids start over with the empty canvas. A load then raises the counter again to the ids it
    // restores.
    ModuleNode::set_node_counter(0);
    if (main_app) {
        // The engine gets an empty graph before its modules are deleted, so that the graph it was
        // last given does not name modules that are gone.
        main_app->_sync_cpp_graph(Json::array(), Json::array(), {});
        // Deleting a large patch's modules hands tens of megabytes back.
        if (EngineLibrary* lib = main_app->engine_lib(); lib && lib->engine_clear_all_nodes)
            beside_the_build([lib] {
                // A module whose compile still runs must outlive it.
                faces::wait_for_script_compiles();
                lib->engine_clear_all_nodes();
            });
    }
    emit_path();
    // During a load this returns at once, because set_state has set block_broadcast; it takes
    // effect when the canvas is cleared on its own.
    broadcast_graph();
}

// Lists up to shown pairs and counts the rest: three wires with shown at 2 read "1 → 2, 3 → 4 and
// 1 more".
QString dropped_wires_text(const std::vector<std::pair<int, int>>& wires, size_t shown) {
    QStringList pairs;
    for (size_t i = 0; i < wires.size() && i < shown; ++i)
        pairs << QStringLiteral("%1 \u2192 %2").arg(wires[i].first).arg(wires[i].second);
    QString text = pairs.join(QStringLiteral(", "));
    if (wires.size() > shown) text += QStringLiteral(" and %1 more").arg(wires.size() - shown);
    return text;
}

void DuderevCanvas::_log_dropped_wires() {
    const auto& dropped = last_load_report.dropped_wires;
    if (dropped.empty()) return;
    // Both texts go into a single arg call, which fills the two places at once and does not search
    // the inserted text for further markers.
    emit log_requested(
        QStringLiteral("Dropped %1 on load: a module or port it names is missing (%2)")
            .arg(dropped.size() == 1 ? QStringLiteral("1 wire") : QStringLiteral("%1 wires").arg(dropped.size()),
                 dropped_wires_text(dropped, 50)),
        QStringLiteral("WARN"));
}

// Replaces the whole patch. A refusal leaves the open patch untouched; a failure after that point
// leaves a cleared canvas with whatever had been built. Both return false, with the reason in
// error if given. Modules and wires are built with publication blocked, the view is put back, and
// a single publication follows at the end.
bool DuderevCanvas::set_state(const Json& state, bool preserve_view, QString* error) {
    if (building_ || pumping_) {
        // Reached from a call handled while a load lets the event loop turn.
        const QString message = QStringLiteral("Canvas load refused: another patch is still loading.");
        if (error) *error = message;
        emit log_requested(message, QStringLiteral("ERROR"));
        return false;
    }
    // The check has to come before anything is cleared; afterwards there would be no patch left to
    // keep.
    if (auto problem = validate_state(state)) {
        const QString message = QStringLiteral("Canvas load refused, the open patch is kept: %1").arg(*problem);
        if (error) *error = message;
        emit log_requested(message, QStringLiteral("ERROR"));
        return false;
    }
    // With preserve_view the present view is read before the canvas is cleared, otherwise it is
    // taken from the document. If the document has none, view stays null and the block restoring
    // it is skipped.
    Json view;
    if (preserve_view) view = _get_current_view_state();
    else if (state.is_object() && state.contains("view_state") && state["view_state"].is_object())
        view = state["view_state"];

    block_broadcast = true;
    _restoring_positions = true;
    // If a BuildHold is already open its clock goes on running; otherwise it starts here.
    if (!building()) build_clock_.start();
    building_ = true;
    // With the event loop turning, the canvas and its minimap paint nothing
    // of the half-built patch.
    const bool held = pump_while_building && updatesEnabled();
    if (held) {
        setUpdatesEnabled(false);
        painting_held_ = true;
    }
    bool ok = true;
    last_load_report = LoadReport();
    try {
        _clear_canvas();
        // Done here, in a turn of its own while a load lets the loop turn,
        // rather than in the patch's first paint.
        _pump_build(0);
        prepare_wire_layer();
        _pump_build(0);
        _set_scene_state(root_scene, state.is_object() ? state : Json::object());
        _log_dropped_wires();

        if (view.is_object()) {
            std::map<int, ModuleNode*> all;
            for (QGraphicsItem* item : _get_all_items(root_scene))
                if (auto* node = dynamic_cast<ModuleNode*>(item)) all[node->node_id] = node;
            const Json path = view.contains("path") && view["path"].is_array() ? view["path"] : Json::array();
            std::vector<int> to_enter;
            // Starts at 1 because path[0] is the root, which is not entered. A path of root and 3
            // with current capsule 7 gives 3, 7. A level without a usable id becomes -1, which
            // keeps the later entries in line with the path.
            for (size_t i = 1; i < path.size(); ++i) {
                const Json& level = path[i];
                if (level.is_object() && level.contains("capsule_id") && json_int(level["capsule_id"]))
                    to_enter.push_back(*json_int(level["capsule_id"]));
                else
                    to_enter.push_back(-1);
            }
            if (view.contains("current_capsule_id") && json_int(view["current_capsule_id"]))
                to_enter.push_back(*json_int(view["current_capsule_id"]));
            const int h_scroll = json_int(view.value("h_scroll", Json(0))).value_or(0);
            const int v_scroll = json_int(view.value("v_scroll", Json(0))).value_or(0);
            if (!preserve_view) {
                // The scroll values belong to the zoom they were saved at, which
                // the document does not hold: find it from what they framed.
                QGraphicsScene* shown = root_scene;
                // Follows the same way down without entering anything, to find the scene the final
                // scroll values belong to. The zoom has to be set before those values, because the
                // range of the scroll bars depends on it.
                for (int id : to_enter) {
                    const auto it = all.find(id);
                    auto* capsule = it == all.end() ? nullptr : dynamic_cast<CapsuleNode*>(it->second);
                    if (!capsule || !capsule->inner_scene) break;
                    shown = capsule->inner_scene;
                }
                if (const auto level = _saved_view_zoom(shown, h_scroll, v_scroll); level && *level != zoom_level) {
                    set_zoom(*level);
                    emit zoom_changed(zoom_level);
                }
            }
            for (size_t i = 0; i < to_enter.size(); ++i) {
                // path[i] is the scene being left and to_enter[i] the capsule entered from it, so
                // the outer scroll position is set before the step inward.
                if (i < path.size() && path[i].is_object()) {
                    horizontalScrollBar()->setValue(json_int(path[i].value("h_scroll", Json(0))).value_or(0));
                    verticalScrollBar()->setValue(json_int(path[i].value("v_scroll", Json(0))).value_or(0));
                }
                const auto it = all.find(to_enter[i]);
                auto* capsule = it == all.end() ? nullptr : dynamic_cast<CapsuleNode*>(it->second);
                // A capsule that no longer exists ends the descent, and the view stays at the last
                // level that could be reached.
                if (!capsule) break;
                enter_capsule(capsule);
            }
            horizontalScrollBar()->setValue(h_scroll);
            verticalScrollBar()->setValue(v_scroll);
        }
        if (!preserve_view) frame_loaded_view();
    } catch (const std::exception& e) {
        // The error is not thrown on, because the lines below must still run: they lift the block
        // on publication and let the canvas paint again.
        ok = false;
        const QString message = QStringLiteral("Canvas load failed: %1").arg(QString::fromUtf8(e.what()));
        if (error) *error = message;
        emit log_requested(message, QStringLiteral("ERROR"));
    }
    // Has to be lifted before broadcast_graph is called below, which would otherwise return
    // without publishing.
    block_broadcast = false;
    _restoring_positions = false;
    building_ = false;
    // The patch is whole: it paints at the next turn of the loop, while the
    // engine sync and what the caller does after it go on. The minimap,
    // which renders every module and wire into its picture, paints once the
    // build is over: two paints, each in a turn of its own.
    if (std::exchange(painting_held_, false)) {
        // With building_ already false, building() can only be true here because a caller's
        // BuildHold is open; the last such hold switches the minimap on again.
        if (minimap && building()) {
            minimap->setUpdatesEnabled(false);
            minimap_held_ = true;
        }
        setUpdatesEnabled(true);
    }
    emit_path();
    // Also runs after a failure, so that the engine and the listeners learn what the canvas really
    // holds now.
    broadcast_graph();
    apply_wire_mode();
    _release_after_build();
    return ok;
}

}  // namespace duderev::canvas
