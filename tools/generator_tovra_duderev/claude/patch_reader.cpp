/*
 * Turns the live canvas and the module catalogue into JSON and text answers. Schema data flows
 * from build_module_schema through index_schema into a SchemaMap, which the later functions query
 * by type or walk in order. Canvas answers join two views of the same patch: the saved state from
 * get_state supplies nodes, params and wires, while a node-id index of live ModuleNode objects
 * supplies names and port types for the wire ends. Parameters are matched by serialized position,
 * so the positions written into the schema have to agree with those in saved nodes. Names that
 * occur more than once in a module are told apart by their show_if gate and the current value of
 * the controlling parameter, both when describing a node and when resolving a name to a control.
 */
#include "patch_reader.h"

#include <QGraphicsScene>

#include <algorithm>
#include <cmath>

#include "json_access.h"
#include "literal_text.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

namespace duderev::claude {

namespace cat = duderev::catalogue;
using nodes::ModuleNode;

namespace {

std::string s(const QString& q) { return q.toStdString(); }
std::string lower_trimmed(const std::string& t) { return QString::fromStdString(t).trimmed().toLower().toStdString(); }

// Booleans count as numbers here, so a saved true matches a default of 1.0 instead of failing on a
// type difference.
bool is_numeric(const Json& v) { return v.is_number() || v.is_boolean(); }
double numeric(const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); }

// Compares numbers with a relative tolerance of 1e-9 that never drops below an absolute 1e-9, so
// rounding from a save does not make a value look edited. For 440 and 440.0000001 the difference
// is 1e-7 and the tolerance about 4.4e-7, so they match. Values that are not both numeric must be
// equal exactly.
bool at_default(const Json& value, const Json& def) {
    if (is_numeric(value) && is_numeric(def)) {
        const double a = numeric(value), b = numeric(def);
        return std::fabs(a - b) <= std::max(1e-9 * std::max(std::fabs(a), std::fabs(b)), 1e-9);
    }
    return value == def;
}

// Gives the text under which a type is sorted and looked up. Integers use their decimal digits, so
// comparisons between keys are textual, not numeric.
std::string type_key(const Json& type) { return type.is_number_integer() ? type.dump() : plain_text(type); }

// The record's named, non-icon parameters, each with its gate.
struct GatedParam {
    // Holds a copy of the parameter record, so a list of these does not depend on the lifetime of
    // the schema it was read from.
    Json record;
    std::optional<Gate> gate;
};

// Decodes show_if and adds one label per allowed value. The values sit in a std::set, so labels[i]
// belongs to the i-th smallest value whatever order the schema listed them in. No gate comes back
// when show_if does not decode, and callers treat that parameter as unconditional.
std::optional<Gate> gate_of(const Json& record, const Json& param) {
    auto decoded = _decode_show_if(field(param, "show_if"));
    if (!decoded) return std::nullopt;
    Gate g{decoded->first, decoded->second, {}};
    const auto options = _controller_options(record, g.controller);
    for (int v : g.values) g.labels.push_back(_mode_label(options, v));
    return g;
}

// Position in the result counts only the named, non-icon parameters. get_node_detail filters saved
// params by the same two tests, which is what lets it pair the two lists by position. Change one
// filter and the other has to follow.
std::vector<GatedParam> _params_with_gate(const Json& record) {
    std::vector<GatedParam> out;
    const Json& params = field(record, "params");
    if (!params.is_array()) return out;
    for (const Json& p : params) {
        if (!p.is_object() || field(p, "widget") == "icon") continue;
        if (!field(p, "name").is_string()) continue;
        out.push_back({p, gate_of(record, p)});
    }
    return out;
}

// An ungated parameter gives an empty array rather than null, so readers of the answer can always
// iterate it.
Json labels_json(const std::optional<Gate>& g) {
    Json out = Json::array();
    if (g)
        for (const auto& l : g->labels) out.push_back(l);
    return out;
}

// The whole-number value of the first control of that name that holds a number.
std::optional<int> controller_value(const ModuleNode* node, const std::string& controller) {
    for (faces::FaceControl* c : node->knobs) {
        // A control of the right name whose value is not one of the numeric types below does not
        // end the search; the loop goes on to the next control of that name.
        if (!c || c->is_icon() || s(c->name) != controller) continue;
        const QVariant v = c->current_value();
        const int t = v.typeId();
        // The value is cut toward zero, as _decode_show_if does with the gate values, so both
        // sides of the later comparison are integers made the same way. A control at 2.9 counts as
        // mode 2.
        if (t == QMetaType::Double || t == QMetaType::Float || t == QMetaType::Int || t == QMetaType::LongLong ||
            t == QMetaType::Bool)
            return int(std::trunc(v.toDouble()));
    }
    return std::nullopt;
}

std::string where_user_is(const Json& capsule_id) {
    if (capsule_id.is_null()) return "root canvas";
    return "inside capsule (node #" + plain_text(capsule_id) + ")";
}

// Endpoint texts and types of the wire form.
struct Endpoint {
    std::string text;
    Json type;  // null when unknown
};

// Resolves one wire end to "name.port" text and the port type. It degrades in steps instead of
// failing: an id missing from the index gives "#12.port0", and a known node with a bad port number
// gives "name.port7". Both fallbacks leave the type null, which wire_form passes on or replaces.
Endpoint endpoint(const std::map<long long, ModuleNode*>& index, const Json& nid, const Json& port, bool outlet) {
    const std::string port_pos = port.is_number() ? number_text(port) : plain_text(port);
    ModuleNode* node = nid.is_number_integer() && index.count(nid.get<long long>()) ? index.at(nid.get<long long>())
                                                                                    : nullptr;
    if (!node) return {"#" + plain_text(nid) + ".port" + port_pos, nullptr};
    const auto& ports = outlet ? node->outlet_ports : node->inlet_ports;
    if (port.is_number_integer()) {
        const long long p = port.get<long long>();
        // Checks both bounds before the cast to int, so a negative or oversized saved port number
        // falls through to the text fallback instead of indexing past the list.
        if (p >= 0 && p < ports.size()) return {s(node->name) + "." + s(ports[int(p)]->port_name), s(ports[int(p)]->port_type)};
    }
    return {s(node->name) + ".port" + port_pos, nullptr};
}

// Writes a saved wire with readable ends while keeping the raw node ids beside them, since names
// need not be unique.
Json wire_form(const std::map<long long, ModuleNode*>& index, const Json& w) {
    // A chain wire joins two inlets, so both ends are looked up among inlets and neither is called
    // source or destination. The signal type comes from the start end, or from the other end when
    // the start could not be resolved.
    if (field(w, "chain") == true) {
        const Endpoint a = endpoint(index, field(w, "start_node"), field(w, "start_port"), false);
        const Endpoint b = endpoint(index, field(w, "end_node"), field(w, "end_port"), false);
        return Json{{"chain", true},
                    {"links", Json::array({a.text, b.text})},
                    {"node_ids", Json::array({field(w, "start_node"), field(w, "end_node")})},
                    {"signal", a.type.is_null() ? b.type : a.type}};
    }
    // An ordinary wire takes its signal type from the source outlet alone, so it stays null if
    // that end is unresolved, even when the destination is known.
    const Endpoint a = endpoint(index, field(w, "src"), field(w, "src_port"), true);
    const Endpoint b = endpoint(index, field(w, "dst"), field(w, "dst_port"), false);
    return Json{{"from", a.text}, {"to", b.text}, {"from_id", field(w, "src")}, {"to_id", field(w, "dst")},
                {"signal", a.type}};
}

std::map<long long, ModuleNode*> node_index(canvas::DuderevCanvas* canvas) {
    std::map<long long, ModuleNode*> index;
    // emplace keeps the first node met when an id repeats; later ones with the same id are not
    // reachable through the index.
    for (ModuleNode* n : all_module_nodes(canvas)) index.emplace(n->node_id, n);
    return index;
}

// Declared ahead because skeleton_scene and skeleton_node call each other, one level of recursion
// per nested capsule.
Json skeleton_node(const Json& n, const SchemaMap& schema, const std::map<long long, ModuleNode*>& index);

// Builds the node list as the return value and replaces out_wires with the wires of the same
// level. Either input may be something other than an array, in which case its output is an empty
// array. The index covers the whole patch, so wires inside capsules resolve through the same map.
Json skeleton_scene(const Json& nodes, const Json& wires, const SchemaMap& schema,
                    const std::map<long long, ModuleNode*>& index, Json& out_wires) {
    Json out = Json::array();
    if (nodes.is_array())
        for (const Json& n : nodes) out.push_back(skeleton_node(n, schema, index));
    out_wires = Json::array();
    if (wires.is_array())
        for (const Json& w : wires) out_wires.push_back(wire_form(index, w));
    return out;
}

// Reduces a saved node to its identity, rounded position and the parameters that differ from their
// defaults. Without a schema record there are no defaults to compare with, so every named non-icon
// parameter is kept.
Json skeleton_node(const Json& n, const SchemaMap& schema, const std::map<long long, ModuleNode*>& index) {
    const Json& type = field(n, "cpp_type");
    const Json* record = type.is_number_integer() ? schema.find(type.get<int>()) : nullptr;
    std::map<long long, Json> defaults;
    // Defaults are keyed by the serialized index rather than by name, because one module may have
    // several parameters of the same name with different defaults.
    if (record)
        for (const Json& p : field(*record, "params"))
            if (field(p, "index").is_number_integer() && p.contains("default"))
                defaults[field(p, "index").get<long long>()] = p["default"];
    Json params = Json::array();
    const Json& saved = field(n, "params");
    if (saved.is_array()) {
        // The position i counts icon entries too, since the schema indexes count them. Filtering
        // the array before this loop would shift i and compare values against the wrong defaults.
        for (size_t i = 0; i < saved.size(); ++i) {
            const Json& e = saved[i];
            if (field(e, "widget") == "icon" || !field(e, "name").is_string()) continue;
            const Json& value = field(e, "val");
            auto d = defaults.find((long long)i);
            // A parameter left out of the answer therefore means it sits at its default. One with
            // no known default is always written.
            if (d != defaults.end() && at_default(value, d->second)) continue;
            params.push_back(Json{{"name", e["name"]}, {"value", value}});
        }
    }
    Json out = {{"id", field(n, "id")}, {"type", type}, {"name", field(n, "name")}, {"params", params}};
    // Coordinates are rounded to whole numbers to keep the answer short. A missing or non-numeric
    // coordinate is omitted rather than written as 0. In the default rounding mode, halves go to
    // the even neighbour, so 2.5 becomes 2.
    for (const char* k : {"x", "y"})
        if (field(n, k).is_number()) out[k] = (long long)std::nearbyint(n[k].get<double>());
    // The presence of inner_nodes marks a capsule, even an empty one, so an empty capsule still
    // gets an "inner" entry with two empty arrays.
    if (n.contains("inner_nodes")) {
        Json inner_wires;
        Json inner_nodes = skeleton_scene(n["inner_nodes"], field(n, "inner_wires"), schema, index, inner_wires);
        out["inner"] = Json{{"nodes", inner_nodes}, {"wires", inner_wires}};
    }
    return out;
}

// Every saved wire of the patch, capsule interiors included.
void collect_wires(const Json& nodes, const Json& wires, std::vector<Json>& out) {
    if (wires.is_array())
        for (const Json& w : wires) out.push_back(w);
    if (nodes.is_array())
        for (const Json& n : nodes)
            if (n.is_object() && n.contains("inner_nodes"))
                collect_wires(n["inner_nodes"], field(n, "inner_wires"), out);
}

// Collects the selected modules of the scene now open. The ok flag separates "no scene to read"
// from "nothing selected", which both return an empty list; it is set before the early return, so
// callers can rely on it in either case.
QList<ModuleNode*> selected_in_scene(canvas::DuderevCanvas* canvas, bool* ok) {
    QList<ModuleNode*> out;
    QGraphicsScene* scene = canvas ? canvas->current_scene() : nullptr;
    *ok = scene != nullptr;
    if (!scene) return out;
    for (QGraphicsItem* item : canvas->_get_all_items(scene)) {
        auto* node = dynamic_cast<ModuleNode*>(item);
        // The scene test is needed because the item walk also reaches capsule contents, and a
        // selection left in another scene should not be reported as the current one.
        if (node && node->scene() == scene && node->isSelected()) out.push_back(node);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- schema map

void SchemaMap::insert(int type, Json record) {
    // Inserting a type again replaces its record but keeps its first place in order_, so order_
    // holds each type once and matches the keys of records_. size() and records() depend on that.
    if (!records_.count(type)) order_.push_back(type);
    records_[type] = std::move(record);
}
// The pointer refers to the record inside this map. It stays usable while the map lives, and a
// later insert of the same type changes the record it points to.
const Json* SchemaMap::find(int type) const {
    auto it = records_.find(type);
    return it == records_.end() ? nullptr : &it->second;
}
// Returns pointers into this map, not copies, so the map must outlive the list. The at() lookup
// relies on insert having stored a record for every type in order_.
std::vector<const Json*> SchemaMap::records() const {
    std::vector<const Json*> out;
    for (int t : order_) out.push_back(&records_.at(t));
    return out;
}

// Entries without an integer type are skipped. When a type occurs twice, the later record wins at
// the earlier one's position.
SchemaMap index_schema(const Json& schema) {
    SchemaMap map;
    const Json& modules = field(schema, "modules");
    if (!modules.is_array()) return map;
    for (const Json& m : modules)
        if (field(m, "type").is_number_integer()) map.insert(m["type"].get<int>(), m);
    return map;
}

// Walks the blueprint registry and writes one record per module. The position of each entry in
// params is its serialized index, so anything that takes a slot in a saved node has to take one
// here as well.
Json build_module_schema() {
    Json modules = Json::array();
    QStringList path;
    cat::walk_blueprints(
        cat::MODULE_REGISTRY(),
        [&modules](const cat::Blueprint& b, const QStringList& where) {
            auto ports = [](const std::vector<cat::PortSpec>& list) {
                Json out = Json::array();
                for (const cat::PortSpec& p : list)  // bare ports too: the live module has them
                    out.push_back(Json{{"name", s(p.name)}, {"type", s(cat::port_type_name(p.type))}});
                return out;
            };
            Json params = Json::array();
            for (const cat::ParamSpec& p : b.params) {
                // The index is the current length of the output array, not the position in
                // b.params, because one paged-text parameter expands into several entries.
                const int index = int(params.size());
                // Icons get a bare, nameless entry so that they still use up an index. Dropping
                // them would move every later parameter down by one and break the default lookup
                // in skeleton_node.
                if (p.is_icon()) {
                    params.push_back(Json{{"index", index}, {"widget", "icon"}});
                    continue;
                }
                // A paged text takes one slot per page plus one for the active page. With 4 pages
                // starting at index 3, the pages get 3 to 6, "Active Page" gets 7 and the next
                // parameter gets 8. Each index is read from the array's size at the moment of its
                // own push.
                if (p.widget == cat::WidgetKind::PagedText) {
                    for (int page = 0; page < p.pages; ++page)
                        params.push_back(Json{{"name", "Page " + std::to_string(page + 1)},
                                              {"index", int(params.size())},
                                              {"default", ""},
                                              {"widget", "text_page"},
                                              {"tooltip", s(p.tooltip)}});
                    params.push_back(Json{{"name", "Active Page"},
                                          {"index", int(params.size())},
                                          {"default", 1},
                                          {"widget", "page_index"},
                                          {"min", 1},
                                          {"max", p.pages}});
                    continue;
                }
                Json e = {{"name", s(p.name)}, {"index", index}};
                // Only text defaults stay strings; every other kind is stored as a double, which
                // at_default then compares with tolerance.
                if (p.val.typeId() == QMetaType::QString)
                    e["default"] = s(p.val.toString());
                else
                    e["default"] = p.val.toDouble();
                e["widget"] = s(cat::widget_name(p.widget));
                if (!p.options.isEmpty()) {
                    Json o = Json::array();
                    for (const QString& t : p.options) o.push_back(s(t));
                    e["options"] = o;
                }
                // Only the first condition is written, as a pair such as ["Mode", [0, 2]]. That is
                // exactly the two-element shape _decode_show_if accepts, so the two must change
                // together.
                if (!p.show_if.empty()) {
                    Json values = Json::array();
                    for (int v : p.show_if.front().allowed) values.push_back(v);
                    e["show_if"] = Json::array({s(p.show_if.front().selector), values});
                }
                // Range, unit and the log and integer markers are written for knobs only. The unit
                // and the two markers appear only when set, so their absence means no unit,
                // linear, or not restricted to integers.
                if (p.widget == cat::WidgetKind::Knob) {
                    e["min"] = p.min;
                    e["max"] = p.max;
                    if (!p.unit.isEmpty()) e["unit"] = s(p.unit);
                    if (p.log) e["log"] = true;
                    if (p.is_int) e["is_int"] = true;
                }
                if (!p.tooltip.isEmpty()) e["tooltip"] = s(p.tooltip);
                // Written only in the negative case; a record without this key stands for a
                // parameter with snapshot on.
                if (!p.snapshot) e["snapshot"] = false;
                params.push_back(e);
            }
            // Flags are written here whether true or false. compact_index lists just the true
            // ones, while get_node_detail and get_module_spec pass the whole object on.
            Json flags = {{"root_only", b.root_only},          {"capsule_only", b.capsule_only},
                          {"singleton", b.singleton},          {"has_keyboard", b.has_keyboard},
                          {"has_randomizer", b.shows_randomizer()}, {"exportable", b.exportable()},
                          {"strict_mono", b.strict_mono},      {"passive", b.passive},
                          {"poly_absorber", b.poly_absorber},  {"force_poly", b.force_poly}};
            modules.push_back(Json{{"type", b.type},
                                   {"name", s(b.name)},
                                   {"category", where.isEmpty() ? std::string() : s(where.front())},
                                   {"description", s(b.description)},
                                   {"inlets", ports(b.inlets)},
                                   {"outlets", ports(b.outlets)},
                                   {"params", params},
                                   {"flags", flags}});
        },
        path);
    return Json{{"modules", modules}};
}

// ---------------------------------------------------------------- gates

std::optional<std::pair<std::string, std::set<int>>> _decode_show_if(const Json& show_if) {
    // Anything but a two-element array of a string and an array counts as no gate. The size test
    // comes before the element accesses and guards them.
    if (!show_if.is_array() || show_if.size() != 2 || !show_if[0].is_string() || !show_if[1].is_array())
        return std::nullopt;
    // Non-numeric values are skipped and fractions cut off, and the set removes repeats and sorts:
    // [2, 0, 2.7] becomes {0, 2}. If nothing is left, the result is no gate rather than one that
    // could never match.
    std::set<int> values;
    for (const Json& v : show_if[1])
        if (v.is_number()) values.insert(int(std::trunc(v.get<double>())));
    if (values.empty()) return std::nullopt;
    return std::make_pair(show_if[0].get<std::string>(), values);
}

// Takes the options of the first parameter with the controller's name and stops there, even if
// that one has none. An empty result is normal for a numeric controller and makes _mode_label fall
// back to digits.
std::vector<std::string> _controller_options(const Json& record, const std::string& controller) {
    std::vector<std::string> out;
    for (const Json& p : field(record, "params")) {
        if (field(p, "name") != controller) continue;
        const Json& options = field(p, "options");
        if (options.is_array())
            for (const Json& o : options) out.push_back(plain_text(o));
        break;
    }
    return out;
}

// Uses the value as an index into the options, or its digits when it lies outside them. With
// options Saw and Sine, 1 gives "Sine", while 5 gives "5" and -1 gives "-1".
std::string _mode_label(const std::vector<std::string>& options, int value) {
    if (value >= 0 && value < int(options.size())) return options[size_t(value)];
    return std::to_string(value);
}

// ---------------------------------------------------------------- index text

std::string compact_index(const SchemaMap& schema_by_type) {
    std::vector<const Json*> records = schema_by_type.records();
    // The order is by text key, so type 10 comes before type 2. Records with equal keys keep their
    // schema order, which makes the output the same on every run for the same schema.
    std::stable_sort(records.begin(), records.end(), [](const Json* a, const Json* b) {
        return type_key(field(*a, "type")) < type_key(field(*b, "type"));
    });
    std::vector<std::string> lines = {
        "MODULE INDEX (compact). Every module's identity, I/O, parameter NAMES, and set flags. The description is "
        "a short summary; for a parameter's exact range, options, default, or tooltip — or a module's full "
        "description and per-port detail — call get_module_spec(name). Only set (true) flags are listed; an "
        "unlisted flag is false.",
        ""};
    const std::string pad = "    ";
    for (const Json* r : records) {
        const Json& cat_name = field(*r, "category");
        const std::string category = cat_name.is_string() && !cat_name.get<std::string>().empty()
                                         ? cat_name.get<std::string>()
                                         : "uncategorized";
        const Json& name = field(*r, "name");
        lines.push_back("[" + type_key(field(*r, "type")) + "] " + (name.is_string() ? name.get<std::string>() : "?") +
                        "  (" + category + ")");
        const Json& desc_json = field(*r, "description");
        const std::string desc = desc_json.is_string() ? desc_json.get<std::string>() : "";
        if (!desc.empty()) {
            // Looks for the first newline that leads into a port section, either directly or after
            // one blank line, and keeps what stands before it. For "Filter.\n\nInlets: in" the
            // newline at 7 is followed by another at 8 and the heading at 9, so cut is 7 and the
            // summary is "Filter.". With no heading, cut stays npos and substr keeps the whole
            // text.
            size_t cut = std::string::npos;
            for (size_t i = 0; i < desc.size() && cut == std::string::npos; ++i) {
                if (desc[i] != '\n') continue;
                for (size_t start : {i + 1, i + 2}) {
                    // The blank-line case needs a real second newline. This test also keeps start
                    // within the string, since compare throws when its position is beyond the end.
                    if (start == i + 2 && (i + 1 >= desc.size() || desc[i + 1] != '\n')) continue;
                    for (const char* head : {"Inlets:", "Inlet:", "Outlets:", "Outlet:"})
                        if (desc.compare(start, std::strlen(head), head) == 0) cut = i;
                }
            }
            std::string summary = QString::fromStdString(desc.substr(0, cut)).trimmed().toStdString();
            // A description that opens with a port section would leave an empty summary, so the
            // full text is used instead.
            if (summary.empty()) summary = desc;
            lines.push_back(pad + summary);
        }
        auto port_line = [&](const char* key, const std::string& head) {
            const Json& ports = field(*r, key);
            // A module without ports of this direction gets no line at all, not an empty one.
            if (!ports.is_array() || ports.empty()) return;
            std::string text;
            for (size_t i = 0; i < ports.size(); ++i)
                text += (i ? ", " : "") + plain_text(field(ports[i], "name")) + ":" + plain_text(field(ports[i], "type"));
            lines.push_back(pad + head + text);
        };
        port_line("inlets", "in:  ");
        port_line("outlets", "out: ");
        std::vector<std::string> names;
        // Repeated names are listed once, at their first appearance, with their count. Three
        // parameters called Rate print as "Rate (per-mode x3)", which tells the reader that the
        // name alone may be ambiguous.
        std::map<std::string, int> counts;
        for (const Json& p : field(*r, "params")) {
            if (!field(p, "name").is_string()) continue;
            const std::string n = p["name"].get<std::string>();
            if (counts[n]++ == 0) names.push_back(n);
        }
        if (!names.empty()) {
            std::string text;
            for (size_t i = 0; i < names.size(); ++i) {
                text += (i ? ", " : "") + names[i];
                if (counts[names[i]] > 1) text += " (per-mode x" + std::to_string(counts[names[i]]) + ")";
            }
            lines.push_back(pad + "params: " + text);
        }
        const Json& flags = field(*r, "flags");
        if (flags.is_object()) {
            std::string text;
            for (auto it = flags.begin(); it != flags.end(); ++it)
                if (it.value() == true) text += (text.empty() ? "" : ", ") + it.key();
            if (!text.empty()) lines.push_back(pad + "flags: " + text);
        }
        lines.push_back("");
    }
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// ---------------------------------------------------------------- scene readers

std::vector<ModuleNode*> all_module_nodes(canvas::DuderevCanvas* canvas) {
    std::vector<ModuleNode*> out;
    // A missing canvas or root scene gives an empty list, so node_index gives an empty map and
    // wire ends fall back to their "#id" text.
    if (!canvas || !canvas->root_scene) return out;
    for (QGraphicsItem* item : canvas->_get_all_items(canvas->root_scene))
        if (auto* node = dynamic_cast<ModuleNode*>(item)) out.push_back(node);
    return out;
}

// Needs a non-null canvas. State and index are both taken at the start, so saved ids are looked up
// among the nodes live at that moment. The two counts cover the top level only; modules in
// capsules appear under "inner" and are not counted.
Json read_patch(canvas::DuderevCanvas* canvas, const SchemaMap& schema_by_type) {
    const Json state = canvas->get_state();
    const auto index = node_index(canvas);
    Json wires;
    Json nodes = skeleton_scene(field(state, "nodes"), field(state, "wires"), schema_by_type, index, wires);
    bool ok = false;
    Json selected = Json::array();
    // The ok flag is ignored here: without an open scene the selection is simply reported as
    // empty. The ids can belong to nodes inside a capsule, since the selection follows the open
    // scene.
    for (ModuleNode* n : selected_in_scene(canvas, &ok)) selected.push_back(n->node_id);
    return Json{{"where_user_is", where_user_is(field(field(state, "view_state"), "current_capsule_id"))},
                {"node_count", field(state, "nodes").size()},
                {"wire_count", field(state, "wires").size()},
                {"selected", selected},
                {"nodes", nodes},
                {"wires", wires}};
}

Json get_selection(canvas::DuderevCanvas* canvas) {
    bool ok = false;
    const QList<ModuleNode*> picked = selected_in_scene(canvas, &ok);
    // Has to return before the lines below, which dereference canvas; a null canvas ends up here
    // because it yields no scene.
    if (!ok) return Json{{"error", "couldn't read the canvas selection"}};
    const std::string where =
        canvas->current_capsule ? "inside capsule (node #" + std::to_string(canvas->current_capsule->node_id) + ")"
                                : "root canvas";
    Json selected = Json::array();
    for (ModuleNode* n : picked)
        selected.push_back(Json{{"id", n->node_id},
                                {"name", s(n->name)},
                                {"type", s(n->base_name.isEmpty() ? n->name : n->base_name)},
                                {"is_capsule", n->is_capsule}});
    if (selected.empty())
        return Json{{"ok", true},
                    {"count", 0},
                    {"selected", selected},
                    {"where_user_is", where},
                    {"note", "nothing is selected — ask the user to click a module, or tell me which one by name or id"}};
    return Json{{"ok", true}, {"count", selected.size()}, {"selected", selected}, {"where_user_is", where}};
}

// Describes one node anywhere in the patch, capsule interiors included. The parameters come from a
// fresh serialize of the live node and the connections from the saved state of the whole canvas. A
// type without a schema record still gets an answer, only without modes and flags.
Json get_node_detail(canvas::DuderevCanvas* canvas, long long node_id, const SchemaMap& schema_by_type) {
    const auto index = node_index(canvas);
    auto found = index.find(node_id);
    if (found == index.end())
        return Json{{"error", "no node with id " + std::to_string(node_id) + " in the current patch"}};
    ModuleNode* node = found->second;
    const Json* record = schema_by_type.find(node->cpp_type);
    const std::vector<GatedParam> gated = record ? _params_with_gate(*record) : std::vector<GatedParam>{};
    const Json saved = node->serialize();
    // These pointers lead into saved, which must stay alive and unchanged until the params are
    // built.
    std::vector<const Json*> named;
    for (const Json& e : field(saved, "params"))
        if (field(e, "widget") != "icon" && field(e, "name").is_string()) named.push_back(&e);
    std::map<std::string, int> counts;
    for (const Json* e : named) ++counts[(*e)["name"].get<std::string>()];
    Json params = Json::array();
    for (size_t i = 0; i < named.size(); ++i) {
        const Json& e = *named[i];
        const std::string name = e["name"].get<std::string>();
        Json entry = {{"index", i}, {"name", name}, {"val", field(e, "val")}};
        // Mode details are added only for names that occur more than once. The gate at the same
        // position is used only if the schema parameter there has the same name, so lists that do
        // not line up lose the extra fields instead of showing another parameter's modes.
        if (counts[name] > 1 && i < gated.size() && field(gated[i].record, "name") == name && gated[i].gate) {
            entry["modes"] = labels_json(gated[i].gate);
            const auto current = controller_value(node, gated[i].gate->controller);
            // Active means that the controller's current value is one of the gate's values. If the
            // controller has no readable number, the parameter is reported as inactive.
            entry["active"] = current.has_value() && gated[i].gate->values.count(*current) > 0;
        }
        params.push_back(entry);
    }
    auto port_list = [](const QList<nodes::PortItem*>& ports) {
        Json out = Json::array();
        for (int i = 0; i < ports.size(); ++i)
            out.push_back(Json{{"index", i}, {"name", s(ports[i]->port_name)}, {"type", s(ports[i]->port_type)}});
        return out;
    };
    // Wires are gathered from all levels because the node may sit inside a capsule, where the
    // top-level wire list does not mention it.
    const Json state = canvas->get_state();
    std::vector<Json> wires;
    collect_wires(field(state, "nodes"), field(state, "wires"), wires);
    Json inputs = Json::array(), outputs = Json::array();
    const Json id = node_id;
    for (const Json& w : wires) {
        // A chain wire touches inlets at both ends, so it is listed under inputs whichever end
        // this node is. The continue keeps it out of the source and destination tests.
        if (field(w, "chain") == true) {
            if (field(w, "start_node") == id || field(w, "end_node") == id) inputs.push_back(wire_form(index, w));
            continue;
        }
        // Two separate tests, not an either-or: a wire from a node to itself belongs in both
        // lists.
        if (field(w, "dst") == id) inputs.push_back(wire_form(index, w));
        if (field(w, "src") == id) outputs.push_back(wire_form(index, w));
    }
    Json out = {{"id", node->node_id},
                {"type", node->cpp_type},
                {"name", s(node->name)},
                {"params", params},
                {"inlets", port_list(node->inlet_ports)},
                {"outlets", port_list(node->outlet_ports)},
                {"connections", Json{{"inputs", inputs}, {"outputs", outputs}}}};
    if (record && record->contains("flags")) out["flags"] = (*record)["flags"];
    return out;
}

Json list_modules(const SchemaMap& schema_by_type, const Json& order) {
    // Anything other than "registry", after trimming and lowercasing, falls back to "alpha". The
    // answer names the order actually used, so the caller can notice a fallback.
    std::string used = order.is_string() ? lower_trimmed(order.get<std::string>()) : "alpha";
    if (used != "registry") used = "alpha";
    std::vector<const Json*> records;
    for (const Json* r : schema_by_type.records())
        if (field(*r, "name").is_string() && !QString::fromStdString((*r)["name"].get<std::string>()).trimmed().isEmpty())
            records.push_back(r);
    // Sorts by lowercased name; names that differ only in case keep their schema order. For
    // "registry" the records simply stay in schema order.
    if (used == "alpha")
        std::stable_sort(records.begin(), records.end(), [](const Json* a, const Json* b) {
            return QString::fromStdString((*a)["name"].get<std::string>()).toLower().toStdString() <
                   QString::fromStdString((*b)["name"].get<std::string>()).toLower().toStdString();
        });
    Json modules = Json::array();
    for (const Json* r : records)
        modules.push_back(Json{{"name", (*r)["name"]}, {"type", field(*r, "type")}, {"category", field(*r, "category")}});
    return Json{{"ok", true}, {"order", used}, {"count", modules.size()}, {"modules", modules}};
}

// Finds a module by type key first and by name second, ignoring case and surrounding spaces in the
// name. A text such as "12" is therefore taken as a type before any module that happens to be
// named "12".
Json get_module_spec(const SchemaMap& schema_by_type, const Json& name) {
    const std::string text = name.is_string() ? name.get<std::string>() : (name.is_null() ? "" : plain_text(name));
    const std::string key = lower_trimmed(text);
    if (key.empty()) return Json{{"error", "get_module_spec needs a module name"}};
    const Json* found = nullptr;
    for (const Json* r : schema_by_type.records())
        if (type_key(field(*r, "type")) == key) {
            found = r;
            break;
        }
    if (!found)
        for (const Json* r : schema_by_type.records())
            if (field(*r, "name").is_string() && lower_trimmed((*r)["name"].get<std::string>()) == key) {
                found = r;
                break;
            }
    if (!found) {
        std::vector<std::string> names;
        for (const Json* r : schema_by_type.records())
            if (field(*r, "name").is_string()) names.push_back((*r)["name"].get<std::string>());
        std::sort(names.begin(), names.end());
        Json picks = Json::array();
        // Suggestions match when either text contains the other, so both "filt" and "filter 2"
        // suggest "Filter". The names are already sorted, so the five picks are the first matches
        // in that order.
        for (const std::string& n : names) {
            if (picks.size() >= 5) break;
            const std::string l = QString::fromStdString(n).toLower().toStdString();
            if (l.find(key) != std::string::npos || key.find(l) != std::string::npos) picks.push_back(n);
        }
        Json out = {{"error", "no module named " + quoted_text(text)}};
        if (!picks.empty()) out["did_you_mean"] = picks;
        return out;
    }
    std::map<std::string, int> counts;
    for (const Json& p : field(*found, "params"))
        if (field(p, "name").is_string()) ++counts[p["name"].get<std::string>()];
    bool annotated = false;
    // Annotates a copy, since found points into the shared schema map and the extra key must not
    // end up there.
    Json copy = *found;
    if (copy.contains("params") && copy["params"].is_array())
        for (Json& p : copy["params"]) {
            // A name that occurs once can be addressed without knowing its modes, so only repeated
            // names get shown_in_modes.
            if (!field(p, "name").is_string() || counts[p["name"].get<std::string>()] < 2) continue;
            if (auto g = gate_of(*found, p)) {
                p["shown_in_modes"] = labels_json(g);
                annotated = true;
            }
        }
    return annotated ? copy : *found;
}

// Resolves in stages: an explicit index decides alone, then a unique name, then the gate that
// matches the controller's current value. Exactly one of knob and error is meaningful in the
// result. Ambiguity is answered with candidates rather than a guess, so a caller never changes a
// control it did not mean. The node must not be null.
KnobResolution resolve_param_knob(ModuleNode* node, const Json& record, const QString& param_name,
                                  const Json& param_index) {
    const QList<faces::FaceControl*>& knobs = node->knobs;
    const std::string wanted = s(param_name);
    // Accepts loose forms of an index: true is 1, 2.9 is cut to 2, and the string " 3 " is trimmed
    // to 3. Other kinds become an empty QString, which fails toLongLong and gives the error.
    if (!param_index.is_null()) {
        long long idx = 0;
        if (param_index.is_boolean()) {
            idx = param_index.get<bool>() ? 1 : 0;
        } else if (param_index.is_number()) {
            idx = (long long)std::trunc(param_index.get<double>());
        } else {
            bool ok = false;
            const QString t = param_index.is_string() ? QString::fromStdString(param_index.get<std::string>()).trimmed()
                                                      : QString();
            idx = t.toLongLong(&ok);
            if (!ok) return {nullptr, Json{{"error", "param_index must be an integer, got " + literal_text(param_index)}}};
        }
        if (idx < 0 || idx >= knobs.size())
            return {nullptr, Json{{"error", "param_index " + std::to_string(idx) + " out of range (node has " +
                                                std::to_string(knobs.size()) + " params)"}}};
        faces::FaceControl* c = knobs[int(idx)];
        // The index must also agree with the name, compared exactly. This catches an index that
        // was counted wrongly or belongs to another module before the wrong control is returned.
        if (c->name == param_name) return {c, nullptr};
        return {nullptr, Json{{"error", "param_index " + std::to_string(idx) + " is " + quoted_text(s(c->name)) +
                                            ", not " + quoted_text(wanted) + " — drop param_index or fix it"}}};
    }
    const std::vector<GatedParam> gated = _params_with_gate(record);
    struct Pair {
        int position;
        const GatedParam* param;
    };
    // Pairs controls with schema parameters by position and stops at the end of the shorter list.
    // The pairs point into gated, which must not change while they are in use.
    std::vector<Pair> kept;
    for (size_t i = 0; i < gated.size() && int(i) < knobs.size(); ++i)
        if (knobs[int(i)]->name == param_name) kept.push_back({int(i), &gated[i]});
    // Without a positional match, the name is searched over all controls of the node. One hit is
    // enough; several are ambiguous, and no gate is known here to choose between them, so the
    // candidates carry names only.
    if (kept.empty()) {
        QList<faces::FaceControl*> same;
        for (faces::FaceControl* c : knobs)
            if (c->name == param_name) same.push_back(c);
        if (same.size() == 1) return {same.front(), nullptr};
        if (same.isEmpty()) return {nullptr, Json{{"error", "no_such_param"}}};
        Json candidates = Json::array();
        for (faces::FaceControl* c : same) candidates.push_back(Json{{"name", s(c->name)}});
        return {nullptr, Json{{"error", "ambiguous"}, {"candidates", candidates}}};
    }
    if (kept.size() == 1) return {knobs[kept.front().position], nullptr};
    // The controller is read once, from the first candidate's gate, and its value is tested
    // against every candidate. This assumes that parameters sharing a name are switched by the
    // same controller.
    const std::optional<Gate>& first_gate = kept.front().param->gate;
    std::optional<int> current;
    if (first_gate) {
        current = controller_value(node, first_gate->controller);
        if (current) {
            std::vector<Pair> matching;
            // Say Rate stands at position 2 for mode 0 and at 3 for modes 1 and 2: with the
            // controller at 2, only position 3 matches and is returned. If none or several match,
            // the code goes on to the ambiguous answer.
            for (const Pair& p : kept)
                if (p.param->gate && p.param->gate->values.count(*current)) matching.push_back(p);
            if (matching.size() == 1) return {knobs[matching.front().position], nullptr};
        }
    }
    // Each candidate's param_index is its position in node->knobs, the same list an explicit index
    // is checked against, so the caller can send it back unchanged to settle the choice.
    Json candidates = Json::array();
    for (const Pair& p : kept)
        candidates.push_back(Json{{"param_index", p.position}, {"name", wanted}, {"modes", labels_json(p.param->gate)}});
    // Stays null when there is no gate or no readable controller value. A controller with options
    // is given by label, one without as a plain number.
    Json current_mode = nullptr;
    if (first_gate && current) {
        const auto options = _controller_options(record, first_gate->controller);
        current_mode = options.empty() ? Json(*current) : Json(_mode_label(options, *current));
    }
    return {nullptr, Json{{"error", "ambiguous"},
                          {"candidates", candidates},
                          {"controller", first_gate ? Json(first_gate->controller) : Json(nullptr)},
                          {"current_mode", current_mode}}};
}

}  // namespace duderev::claude
