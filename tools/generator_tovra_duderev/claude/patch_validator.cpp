/*
 * Checks a patch document against the module registry before it is loaded, and offers helpers for
 * port lookup and id renumbering. build_spec_map() flattens the registry into a map keyed by
 * lowercased module name; validate_tovra() passes it to a Validator, which walks the scenes
 * recursively, nodes before wires, and appends messages to shared error and warning lists. Three
 * audits then look for patches that are well formed but would be silent or one-sided, and add
 * warnings. Only errors make the result not ok. Separately, collect_node_ids(), allocate_ids() and
 * remap_ids() work together to give nodes fresh ids.
 */
#include "patch_validator.h"

#include <QString>

#include <algorithm>
#include <cmath>

#include "json_access.h"
#include "literal_text.h"

namespace duderev::claude {

namespace cat = duderev::catalogue;

namespace {

std::string lower(const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); }
std::string trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

// True for signed and unsigned JSON integers but false for 3.0, so an id or port written as a real
// number is rejected.
bool is_int(const Json& v) { return v.is_number_integer(); }
bool is_number(const Json& v) { return v.is_number(); }
bool has_key(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

// The module name of a node: "base_name", else "name".
Json module_name(const Json& node) {
    // A "base_name" that is present wins even when it is not text; lookup() then finds no module
    // and the node is reported as unknown.
    if (has_key(node, "base_name")) return node["base_name"];
    return field(node, "name");
}

// Widgets whose saved value must be text. check_value() expects a number or a flag for every other
// widget.
const std::set<std::string> kTextWidgets = {"file", "text", "line_edit", "string_combo"};
// Module types that are expected to carry "sequence_data" in their node.
const std::set<int> kSequencerTypes = {350, 356, 357};
// Type numbers of the modules that give a capsule its outer ports: each of the two In types adds
// an inlet, each of the two Out types an outlet.
constexpr int kCapsuleIn = 298, kCapsuleOut = 299, kCapsuleMidiIn = 322, kCapsuleMidiOut = 323;

bool is_sink_name(const std::string& lowered) { return lowered == "audio output" || lowered == "audio to daw"; }

// What the wire checks need to know about one node of the current scene: its port counts, and
// whether the upper limit on port indices is waived because the module's settings can change them.
struct Local {
    int inlets = 0;
    int outlets = 0;
    bool dynamic = false;
};

// State that spans the root and all capsules of one document. Node ids, singleton modules and
// automation slots must be unique across the whole patch, so every scene works on the same
// instance.
struct Shared {
    std::set<long long> ids;
    std::set<std::string> singletons;
    std::set<long long> slot_ids;
};

// Walks one document and appends its findings to lists owned by the caller. It keeps references to
// the spec map and both lists, so they must outlive it. check_scene() and check_node() call each
// other to descend into capsules, and a finding rarely stops the walk, so one pass reports as many
// problems as possible.
class Validator {
public:
    Validator(const SpecMap& spec, Json& errors, Json& warnings) : spec_(spec), errors_(errors), warnings_(warnings) {}

    void check_engine_settings(const Json& doc) {
        // A missing key is an error, while a key that is present with null or an odd value passes
        // or earns a warning, because it is the key's presence that marks the document as a patch.
        if (!doc.contains("poly_index")) {
            errors_.push_back(
                "missing top-level 'poly_index' — the app won't recognize this as an Tovra without it (it'd be "
                "misread as a single-module preset). Add poly_index (0-15 = 1-16 voices) alongside 'canvas'.");
        } else {
            const Json& p = doc["poly_index"];
            if (!p.is_null() && !(is_int(p) && p.get<long long>() >= 0 && p.get<long long>() <= 15))
                warnings_.push_back("poly_index " + literal_text(p) +
                                    " is unusual (expected int 0-15 = 1-16 voices)");
        }
        // Missing and null settings are accepted silently. A value that is not a number gets the
        // same warning as one out of range.
        auto range = [&](const char* key, double lo, double hi, const char* tail) {
            if (!doc.contains(key)) return;
            const Json& v = doc[key];
            if (v.is_null()) return;
            if (is_number(v) && v.get<double>() >= lo && v.get<double>() <= hi) return;
            warnings_.push_back(std::string(key) + " " + literal_text(v) + tail);
        };
        range("master_vol", 0, 100, " is outside the usual 0-100");
        range("master_bpm", 20, 300, " is outside the usual 20-300");
    }

    // Checks one scene, either the root or the interior of a capsule. Nodes come first because
    // they fill `local`, against which the wires are then resolved.
    void check_scene(const Json& scene, const std::string& label, bool is_root, Shared& shared) {
        const Json& nodes = field(scene, "nodes");
        if (!nodes.is_null() && !nodes.is_array()) {
            errors_.push_back(label + ": 'nodes' must be a list");
            // Without a usable node list each wire would be reported as pointing nowhere, so the
            // wires are left unchecked.
            return;
        }
        // Created anew for each scene, so a wire can't refer to a node inside or outside the
        // capsule it belongs to, even though ids are unique across the patch.
        std::map<long long, Local> local;
        if (nodes.is_array()) {
            for (size_t i = 0; i < nodes.size(); ++i) check_node(nodes[i], i, label, is_root, shared, local);
        }
        check_wires(field(scene, "wires"), label, local, nodes);
    }

private:
    void error(const std::string& label, const std::string& text) { errors_.push_back(label + ": " + text); }
    void warning(const std::string& label, const std::string& text) { warnings_.push_back(label + ": " + text); }

    // Matches without regard to case because the spec map's keys are lowercased. Surrounding
    // blanks are not removed, so a padded name stays unknown. The pointer refers into the spec map
    // and is null when nothing matches.
    const SpecEntry* lookup(const Json& node) const {
        const Json name = module_name(node);
        if (!name.is_string()) return nullptr;
        auto it = spec_.find(lower(name.get<std::string>()));
        return it == spec_.end() ? nullptr : &it->second;
    }

    // Offers up to eight module names, in sorted order, that contain the unknown name or are
    // contained in it. For example, "audio out" would bring up "Audio Output" if the registry has
    // it.
    std::string suggestion_hint(const Json& name) const {
        std::vector<std::string> names;
        for (const auto& [key, entry] : spec_) names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        const std::string key = lower(trimmed(plain_text(name.is_null() ? Json("") : name)));
        std::vector<std::string> picks;
        for (const std::string& n : names) {
            if (picks.size() >= 8) break;
            const std::string l = lower(n);
            // An empty or missing name matches everything, so the hint then shows the first eight
            // names of the registry.
            if (key.empty() || l.find(key) != std::string::npos || key.find(l) != std::string::npos)
                picks.push_back(n);
        }
        if (picks.empty()) return " — use a module name exactly as shown in the MODULE INDEX";
        std::string joined;
        for (size_t i = 0; i < picks.size(); ++i) joined += (i ? ", " : "") + picks[i];
        return " — did you mean: " + joined + "?";
    }

    // Checks one node and records its ports in `local`. A node that is not an object or has no
    // integer id ends the check at once, since nothing could refer to it; later problems are
    // collected side by side.
    void check_node(const Json& node, size_t index, const std::string& scene_label, bool is_root, Shared& shared,
                    std::map<long long, Local>& local) {
        std::string label = scene_label + " node[" + std::to_string(index) + "]";
        if (!node.is_object()) {
            error(label, "must be a JSON object");
            return;
        }
        const Json& id = field(node, "id");
        if (!is_int(id)) {
            error(label, "missing or non-integer 'id' (the loader requires it)");
            return;
        }
        const long long nid = id.get<long long>();
        // From here on messages name the node by its id, which is easier to find in the document
        // than its position.
        label = scene_label + " node#" + std::to_string(nid);
        // A duplicate is reported but still checked. In `local` the emplace calls below keep the
        // ports of the first node with that id.
        if (shared.ids.count(nid))
            error(label, "duplicate node id " + std::to_string(nid) + " (ids must be unique across the patch)");
        shared.ids.insert(nid);
        if (!is_number(field(node, "x")) || !is_number(field(node, "y")))
            error(label, "missing/invalid 'x'/'y' (the loader requires numeric coords)");
        const SpecEntry* entry = lookup(node);
        if (!entry) {
            error(label, "unknown module " + literal_text(module_name(node)) + suggestion_hint(module_name(node)));
            // Recorded with no ports, so a wire to this node is reported for its port index and
            // not, misleadingly, for a node that is absent from the scene.
            local.emplace(nid, Local{});
            return;
        }
        Local ports{int(entry->inlets.size()), int(entry->outlets.size()), entry->dynamic_ports};
        // A capsule's ports are the Capsule In and Out modules of its interior.
        if (has_key(node, "inner_nodes") && node["inner_nodes"].is_array()) {
            // Only the direct interior counts, not capsules nested deeper. An interior with two
            // modules of type 298 and one of type 299 adds two inlets and one outlet.
            for (const Json& inner : node["inner_nodes"]) {
                const SpecEntry* io = inner.is_object() ? lookup(inner) : nullptr;
                if (!io) continue;
                if (io->cpp_type == kCapsuleIn || io->cpp_type == kCapsuleMidiIn) ++ports.inlets;
                if (io->cpp_type == kCapsuleOut || io->cpp_type == kCapsuleMidiOut) ++ports.outlets;
            }
        }
        local.emplace(nid, ports);
        const Json& cpp_type = field(node, "cpp_type");
        // Compared as a real number, so 350 and 350.0 both match type 350. A mismatch is only a
        // warning because the module is identified by its name.
        if (!cpp_type.is_null() && !(is_number(cpp_type) && cpp_type.get<double>() == entry->cpp_type))
            warning(label, "cpp_type " + plain_text(cpp_type) + " doesn't match the registry (" +
                               std::to_string(entry->cpp_type) + ") for " + entry->name +
                               " — the registry wins on load");
        if (entry->root_only && !is_root)
            error(label, entry->name + " is root-only and can't live in a capsule — dropped on load");
        if (entry->capsule_only && is_root)
            error(label, entry->name + " is capsule-only and can't live at the root — dropped on load");
        if (entry->singleton) {
            // The key is the registry's name and not the node's own spelling, so differences in
            // case can't hide a second copy, and the shared set also finds one in another capsule.
            const std::string key = lower(entry->name);
            if (shared.singletons.count(key))
                error(label, entry->name + " is a singleton — only one is allowed per Tovra");
            shared.singletons.insert(key);
        }
        // Paged modules store a variable number of entries, so their parameters can't be matched
        // one to one with the spec and have a check of their own.
        if (entry->pages > 0)
            check_pages(label, field(node, "params"), *entry);
        else
            check_params(label, field(node, "params"), *entry);
        check_mappings(label, field(node, "mappings"), shared);
        if (kSequencerTypes.count(entry->cpp_type)) {
            const Json& seq = field(node, "sequence_data");
            if (seq.is_null())
                warning(label, "sequencer has no 'sequence_data' (loads empty)");
            else if (!seq.is_array())
                error(label, "'sequence_data' must be a list of numbers");
        }
        if (has_key(node, "inner_nodes")) {
            // Renames the capsule's keys to those of a scene so that check_scene() can be reused.
            // Labels grow with each level, as in "root>capsule#12 node#13", and passing false for
            // is_root turns on the root-only rule and turns off the capsule-only one.
            Json inner = {{"nodes", node["inner_nodes"]}, {"wires", field(node, "inner_wires")}};
            check_scene(inner, scene_label + ">capsule#" + std::to_string(nid), false, shared);
        }
    }

    // A parameter is saved either as an object with its value under "val" or as the bare value;
    // both forms are accepted here.
    static const Json& entry_value(const Json& entry) { return entry.is_object() ? field(entry, "val") : entry; }

    // Checks one value against its parameter. A wrong kind of value is an error, while a number
    // outside the range or option list is a warning.
    void check_value(const std::string& label, const Json& value, const SpecParam& param) {
        const std::string& name = param.name;
        if (kTextWidgets.count(param.widget)) {
            if (!value.is_string()) {
                error(label, "param '" + name + "' expects text, got " + value_type_name(value));
                return;
            }
            // The file itself is not looked up here, so a non-empty name brings a reminder to
            // check it; an empty one means no file is chosen and stays quiet.
            if (param.widget == "file" && !value.get<std::string>().empty())
                warning(label, "file param '" + name + "' references " + literal_text(value) +
                                   " — verify it exists under the Tovra's Samples/ folder");
            return;
        }
        if (value.is_string()) {
            error(label, "param '" + name + "' expects a number, got text " + literal_text(value));
            return;
        }
        if (!value.is_number() && !value.is_boolean()) {
            error(label, "param '" + name + "' has a non-numeric value " + literal_text(value));
            return;
        }
        // Flags count as 1 and 0, so a switch saved as true passes the same range test as a
        // number.
        const double v = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
        // The range applies only when both limits are numbers, which build_spec_map() arranges for
        // knobs.
        if (param.min.is_number() && param.max.is_number() &&
            (v < param.min.get<double>() || v > param.max.get<double>()))
            warning(label, "param '" + name + "' = " + number_text(value) + " is outside [" +
                               number_text(param.min) + ", " + number_text(param.max) +
                               "] — fix the value; the loader applies it as-is");
        if (param.widget == "combo" && param.options.is_array() && !param.options.empty()) {
            // The fraction is cut off before the test. With three options, 2.9 counts as index 2
            // and passes, while 3 is outside 0-2. Writing the test as a negated range also reports
            // NaN.
            const double t = std::trunc(v);
            const double last = double(param.options.size()) - 1;
            if (!(t >= 0 && t <= last))
                warning(label, "combo '" + name + "' index " + number_text(value) + " out of range 0-" +
                                   std::to_string(param.options.size() - 1) +
                                   " — fix the index; the loader applies it as-is");
        }
    }

    // Matches parameters to the spec by position, not by name. A shorter list is accepted, and
    // entries past the module's own parameters are counted in a warning but not examined.
    void check_params(const std::string& label, const Json& params, const SpecEntry& entry) {
        if (params.is_null()) return;
        if (!params.is_array()) {
            error(label, "'params' must be a list");
            return;
        }
        if (params.size() > entry.params.size())
            warning(label, std::to_string(params.size()) + " params but the module has " +
                               std::to_string(entry.params.size()) + " — extras are ignored on load");
        const size_t n = std::min(params.size(), entry.params.size());
        for (size_t i = 0; i < n; ++i) {
            const SpecParam& p = entry.params[i];
            // Icon entries are skipped but keep their place, so the parameters after them still
            // line up with the spec.
            if (p.widget == "icon") continue;
            const Json& value = entry_value(params[i]);
            // Null stands for a value that was not given and is accepted for any widget.
            if (value.is_null()) continue;
            check_value(label, value, p);
        }
    }

    // A Text Book saves one text entry per page and then the active page.
    void check_pages(const std::string& label, const Json& params, const SpecEntry& entry) {
        if (params.is_null()) return;
        if (!params.is_array()) {
            error(label, "'params' must be a list");
            return;
        }
        // One entry per page plus the active page, so a module with 8 pages accepts 9 entries.
        const size_t capacity = size_t(entry.pages) + 1;
        if (params.size() > capacity)
            warning(label, std::to_string(params.size()) + " params but the module has " + std::to_string(capacity) +
                               " — extras are ignored on load");
        // The valid range of the active page depends on how many pages were saved, so they are
        // counted before any value is judged. An entry is the active page only if it is an object
        // with that name; a bare value counts as a page.
        int page_count = 0;
        for (size_t i = 0; i < params.size() && i < capacity; ++i) {
            const Json& e = params[i];
            if (!(e.is_object() && field(e, "name") == "Active Page")) ++page_count;
        }
        // A stand-alone description with the "text" widget, so check_value() applies its text rule
        // to each page. Only the name changes from page to page.
        SpecParam page{"", "text", nullptr, nullptr, nullptr};
        for (size_t i = 0; i < params.size() && i < capacity; ++i) {
            const Json& e = params[i];
            const Json& value = entry_value(e);
            const bool active = e.is_object() && field(e, "name") == "Active Page";
            if (value.is_null()) continue;
            if (!active) {
                page.name = "Page " + std::to_string(i + 1);
                check_value(label, value, page);
                continue;
            }
            if (value.is_string()) {
                error(label, "param 'Active Page' expects a number, got text " + literal_text(value));
            } else if (!value.is_number()) {
                error(label, "param 'Active Page' has a non-numeric value " + literal_text(value));
            } else {
                const double v = value.get<double>();
                // The active page is a whole number counted from 1. With three saved pages, 3
                // passes while 4 and 1.5 are reported. The lower bound of 1 on the count keeps the
                // range meaningful when no page was saved.
                if (v != std::floor(v) || v < 1 || v > std::max(page_count, 1))
                    warning(label, "param 'Active Page' = " + number_text(value) + " is outside [1, " +
                                       std::to_string(std::max(page_count, 1)) +
                                       "] — fix the value; the loader applies it as-is");
            }
        }
    }

    // Checks the automation slots of a node. Slots are recorded in the shared state, so two
    // parameters in different capsules can't claim the same one.
    void check_mappings(const std::string& label, const Json& mappings, Shared& shared) {
        if (mappings.is_null()) return;
        if (!mappings.is_array()) {
            error(label, "'mappings' must be a list");
            return;
        }
        for (const Json& m : mappings) {
            if (!m.is_object()) continue;
            const Json& aid = field(m, "auto_id");
            // Null and -1 both mean that no slot is assigned. They may repeat freely and never
            // enter the set of used slots.
            if (aid.is_null() || (aid.is_number() && aid.get<double>() == -1.0)) continue;
            if (!is_int(aid) || aid.get<long long>() < 0 || aid.get<long long>() > 511) {
                error(label, "auto_id " + literal_text(aid) + " must be -1 (unassigned) or in [0, 512)");
                continue;
            }
            const long long slot = aid.get<long long>();
            if (shared.slot_ids.count(slot))
                error(label, "auto_id " + std::to_string(slot) +
                                 " is already used by another param (automation slots must be unique)");
            else
                shared.slot_ids.insert(slot);
        }
    }

    // Dynamic ports waive only the upper limit, because the real count depends on the module's
    // settings. A negative or non-integer index is refused either way.
    static bool port_valid(const Json& port, int count, bool dynamic) {
        if (!is_int(port) || port.get<long long>() < 0) return false;
        return dynamic || port.get<long long>() < count;
    }

    // Finds the type of a port from the raw node list, as `local` keeps only counts. The result is
    // empty when the node, module or index is not covered by the spec, for instance for the ports
    // a capsule gains from its interior; callers then skip the compatibility test instead of
    // reporting an error.
    std::optional<std::string> port_type(const Json& nodes, const Json& nid, const Json& port, bool outlet) const {
        if (!nodes.is_array() || !is_int(port) || !is_int(nid)) return std::nullopt;
        for (const Json& n : nodes) {
            if (!n.is_object() || !is_int(field(n, "id")) || field(n, "id") != nid) continue;
            const SpecEntry* entry = lookup(n);
            if (!entry) return std::nullopt;
            const auto& list = outlet ? entry->outlets : entry->inlets;
            const long long p = port.get<long long>();
            if (p < 0 || p >= (long long)list.size()) return std::nullopt;
            return list[size_t(p)].type;
        }
        return std::nullopt;
    }

    // Handles two kinds of wire: a cable leads from an outlet to an inlet, while a chain links two
    // inlets. Endpoint, type and duplicate problems are reported independently for the same wire.
    void check_wires(const Json& wires, const std::string& scene_label, const std::map<long long, Local>& local,
                     const Json& nodes) {
        if (wires.is_null()) return;
        if (!wires.is_array()) {
            errors_.push_back(scene_label + ": 'wires' must be a list");
            return;
        }
        std::set<std::string> seen;
        auto find_local = [&](const Json& nid) -> const Local* {
            if (!is_int(nid)) return nullptr;
            auto it = local.find(nid.get<long long>());
            return it == local.end() ? nullptr : &it->second;
        };
        for (size_t i = 0; i < wires.size(); ++i) {
            const std::string label = scene_label + " wire[" + std::to_string(i) + "]";
            const Json& w = wires[i];
            if (!w.is_object()) {
                error(label, "must be a JSON object");
                continue;
            }
            std::string identity;
            const Json& chain = field(w, "chain");
            if (chain.is_boolean() && chain.get<bool>()) {
                // The keys have to be confirmed before they are read, because indexing a const
                // JSON object with a missing key is undefined behaviour.
                if (!w.contains("start_node") || !w.contains("start_port") || !w.contains("end_node") ||
                    !w.contains("end_port")) {
                    error(label, "chain wire missing keys (needs start_node, start_port, end_node, end_port)");
                    continue;
                }
                // Both ends of a chain are inlets, so both are tested against the inlet count.
                for (const auto& [nk, pk] : {std::pair{"start_node", "start_port"}, std::pair{"end_node", "end_port"}}) {
                    const Json& nid = w[nk];
                    const Json& port = w[pk];
                    const Local* l = find_local(nid);
                    if (!l)
                        error(label, "references node " + plain_text(nid) + " not in this scene");
                    else if (!port_valid(port, l->inlets, l->dynamic))
                        error(label, "inlet index " + plain_text(port) + " out of range on node " + plain_text(nid));
                }
                const auto ta = port_type(nodes, w["start_node"], w["start_port"], false);
                const auto tb = port_type(nodes, w["end_node"], w["end_port"], false);
                if (ta && tb && !port_types_compatible(*ta, *tb))
                    error(label, "incompatible chain link (" + *ta + " and " + *tb + ")");
                // The leading tag keeps chains and cables apart, and dumping to JSON keeps 1 and
                // "1" apart. The order of the ends matters, so the same chain written in reverse
                // has a different identity.
                identity = Json::array({"chain", w["start_node"], w["start_port"], w["end_node"], w["end_port"]}).dump();
            } else {
                if (!w.contains("src") || !w.contains("src_port") || !w.contains("dst") || !w.contains("dst_port")) {
                    error(label, "missing keys (needs src, src_port, dst, dst_port)");
                    continue;
                }
                const Json &s = w["src"], &sp = w["src_port"], &d = w["dst"], &dp = w["dst_port"];
                // The source is tested against outlets and the destination against inlets; both
                // are examined so that one pass shows errors at either end.
                if (const Local* l = find_local(s); !l)
                    error(label, "source node " + plain_text(s) + " not in this scene");
                else if (!port_valid(sp, l->outlets, l->dynamic))
                    error(label, "outlet index " + plain_text(sp) + " out of range on node " + plain_text(s));
                if (const Local* l = find_local(d); !l)
                    error(label, "destination node " + plain_text(d) + " not in this scene");
                else if (!port_valid(dp, l->inlets, l->dynamic))
                    error(label, "inlet index " + plain_text(dp) + " out of range on node " + plain_text(d));
                const auto st = port_type(nodes, s, sp, true);
                const auto dt = port_type(nodes, d, dp, false);
                if (st && dt && !port_types_compatible(*st, *dt))
                    error(label, "incompatible cable — " + *st + " outlet into " + *dt + " inlet");
                identity = Json::array({"wire", s, sp, d, dp}).dump();
            }
            // Wires lacking a required key have already been left above, so they take no part in
            // the search for duplicates.
            if (!seen.insert(identity).second) error(label, "duplicate of an earlier wire");
        }
    }

    const SpecMap& spec_;
    Json& errors_;
    Json& warnings_;
};

// ---- audits

struct SinkScan {
    struct Sink {
        long long id;
        std::string name;
        // Index 0 is the left inlet and index 1 the right one, as audit_output_channels() reads
        // them.
        bool driven[2] = {false, false};
        // Set by a wire to any integer port of the sink, even one other than left or right.
        bool any = false;
    };
    std::vector<Sink> sinks;
    // Counts the entries that are not usable sinks; audit_silent_patch() uses it to tell a patch
    // from a mere beginning.
    int others = 0;
};

// Collects the output modules of the root scene and notes which of their inlets are wired. It does
// not look into capsules. The nodes must be read before the wires, because a wire is matched
// against the sinks already found.
SinkScan scan_sinks(const Json& canvas) {
    SinkScan scan;
    const Json& nodes = field(canvas, "nodes");
    if (!nodes.is_array()) return scan;
    for (const Json& n : nodes) {
        if (!n.is_object()) continue;
        const Json name = module_name(n);
        if (is_int(field(n, "id")) && name.is_string() && is_sink_name(lower(name.get<std::string>())))
            scan.sinks.push_back({field(n, "id").get<long long>(), name.get<std::string>()});
        else
            ++scan.others;
    }
    const Json& wires = field(canvas, "wires");
    if (!wires.is_array()) return scan;
    auto drive = [&](const Json& nid, const Json& port) {
        if (!is_int(nid) || !is_int(port)) return;
        for (auto& sink : scan.sinks) {
            if (sink.id != nid.get<long long>()) continue;
            const long long p = port.get<long long>();
            sink.any = true;
            // The test also guards the two-element array against other port numbers.
            if (p == 0 || p == 1) sink.driven[p] = true;
        }
    };
    for (const Json& w : wires) {
        if (!w.is_object()) continue;
        const Json& chain = field(w, "chain");
        // Both ends of a chain are inlets, so either one may belong to a sink; for a cable only
        // the destination can.
        if (chain.is_boolean() && chain.get<bool>()) {
            drive(field(w, "start_node"), field(w, "start_port"));
            drive(field(w, "end_node"), field(w, "end_port"));
        } else {
            drive(field(w, "dst"), field(w, "dst_port"));
        }
    }
    return scan;
}

// Adds to `count` the "midi parse core" nodes whose inlet 0 has no wire, going through nested
// capsules as well. Each scene is judged by its own wires, and the total builds up over the
// recursion, so the caller must start it at zero.
void count_unfed_allocators(const Json& nodes, const Json& wires, int& count) {
    if (!nodes.is_array()) return;
    std::vector<long long> allocators;
    for (const Json& n : nodes) {
        if (!n.is_object()) continue;
        const Json name = module_name(n);
        if (is_int(field(n, "id")) && name.is_string() && lower(name.get<std::string>()) == "midi parse core")
            allocators.push_back(field(n, "id").get<long long>());
        if (n.contains("inner_nodes")) count_unfed_allocators(n["inner_nodes"], field(n, "inner_wires"), count);
    }
    std::set<long long> fed;
    if (wires.is_array()) {
        auto feed = [&](const Json& nid, const Json& port) {
            // Only inlet 0 counts as the note input, so a wire to another inlet leaves the module
            // unfed.
            if (is_int(nid) && is_int(port) && port.get<long long>() == 0) fed.insert(nid.get<long long>());
        };
        for (const Json& w : wires) {
            if (!w.is_object()) continue;
            const Json& chain = field(w, "chain");
            if (chain.is_boolean() && chain.get<bool>()) {
                feed(field(w, "start_node"), field(w, "start_port"));
                feed(field(w, "end_node"), field(w, "end_port"));
            } else {
                feed(field(w, "dst"), field(w, "dst_port"));
            }
        }
    }
    for (long long id : allocators)
        if (!fed.count(id)) ++count;
}

}  // namespace

// Port types that connect only to their own kind; port_types_compatible() lets all others mix.
const std::set<std::string>& STRICT_PORT_TYPES() {
    static const std::set<std::string> types = {"midi", "wt", "smp", "spectrum"};
    return types;
}

// One strict side is enough to demand equal types: "midi" to "midi" passes and "midi" to "wt" does
// not, while two types outside the strict set always connect.
bool port_types_compatible(const std::string& a, const std::string& b) {
    const bool strict = STRICT_PORT_TYPES().count(a) || STRICT_PORT_TYPES().count(b);
    return !strict || a == b;
}

// Turns the registry tree into a flat map from lowercased module name to the ports, parameters and
// placement rules that the Validator needs, converting Qt strings to std::string on the way.
SpecMap build_spec_map(const std::vector<cat::CatalogueItem>& registry) {
    SpecMap map;
    QStringList path;
    cat::walk_blueprints(
        registry,
        [&map](const cat::Blueprint& b, const QStringList&) {
            SpecEntry e;
            e.name = b.name.toStdString();
            e.cpp_type = b.type;
            // A bare port (its type alone) is still a port of the live module,
            // so it keeps its place in the index count.
            for (const cat::PortSpec& p : b.inlets)
                e.inlets.push_back({p.name.toStdString(), cat::port_type_name(p.type).toStdString()});
            for (const cat::PortSpec& p : b.outlets)
                e.outlets.push_back({p.name.toStdString(), cat::port_type_name(p.type).toStdString()});
            // Compared as sets below, so the order of the two options does not matter but a third
            // option prevents the match.
            QSet<QString> mono_stereo = {QStringLiteral("Mono"), QStringLiteral("Stereo")};
            for (const cat::ParamSpec& p : b.params) {
                SpecParam sp;
                sp.name = p.name.toStdString();
                sp.widget = cat::widget_name(p.widget).toStdString();
                if (p.widget == cat::WidgetKind::Knob) {
                    // Limits of an integer knob are stored as JSON integers when they have no
                    // fraction, so 0.0 and 127.0 become 0 and 127; other limits stay real.
                    const bool whole = p.is_int && p.min == std::floor(p.min) && p.max == std::floor(p.max);
                    sp.min = whole ? Json((long long)p.min) : Json(p.min);
                    sp.max = whole ? Json((long long)p.max) : Json(p.max);
                }
                if (!p.options.isEmpty()) {
                    sp.options = Json::array();
                    for (const QString& o : p.options) sp.options.push_back(o.toStdString());
                }
                if (p.widget == cat::WidgetKind::Combo) {
                    const QSet<QString> opts(p.options.begin(), p.options.end());
                    // Such a combo can change how many ports the live module has, so the counts in
                    // the registry are no longer an upper limit for wires.
                    if (opts == mono_stereo || p.name == QLatin1String("Count")) e.dynamic_ports = true;
                }
                if (p.widget == cat::WidgetKind::PagedText) e.pages = p.pages;
                e.params.push_back(std::move(sp));
            }
            e.root_only = b.root_only;
            e.singleton = b.singleton;
            e.capsule_only = b.capsule_only;
            // If two modules share a name apart from case, the later one replaces the earlier.
            map[lower(e.name)] = std::move(e);
        },
        path);
    return map;
}

// Built on the first call and kept for the life of the program, so later changes to the registry
// do not show here.
const SpecMap& registry_spec_map() {
    static const SpecMap map = build_spec_map(cat::MODULE_REGISTRY());
    return map;
}

// Returns "ok", "errors" and "warnings" in every case. A document without a canvas object returns
// early, as there is no scene to check.
Json validate_tovra(const Json& document, const SpecMap& spec) {
    Json errors = Json::array();
    Json warnings = Json::array();
    if (!document.is_object()) {
        errors.push_back("document must be a JSON object");
        return Json{{"ok", false}, {"errors", errors}, {"warnings", warnings}};
    }
    const Json& canvas = field(document, "canvas");
    if (!canvas.is_object()) {
        errors.push_back(
            "missing 'canvas' object — the loader rejects files without it (that shape is treated as a preset, "
            "not an Tovra)");
        return Json{{"ok", false}, {"errors", errors}, {"warnings", warnings}};
    }
    Validator v(spec, errors, warnings);
    v.check_engine_settings(document);
    Shared shared;
    v.check_scene(canvas, "root", true, shared);
    // The audits receive the root canvas and run even when errors were found; what they report
    // never changes "ok".
    for (auto audit : {audit_silent_patch, audit_voice_source, audit_output_channels})
        for (const std::string& w : audit(canvas)) warnings.push_back(w);
    return Json{{"ok", errors.empty()}, {"errors", errors}, {"warnings", warnings}};
}

// Turns a port given as a number or a name into an index. The first part of the pair is empty on
// failure, and the second then holds the message.
std::pair<std::optional<int>, std::string> resolve_port_index(const SpecEntry& entry, const Json& port,
                                                              bool is_output) {
    const auto& ports = is_output ? entry.outlets : entry.inlets;
    const std::string what = is_output ? "outlet" : "inlet";
    const long long last = (long long)ports.size() - 1;
    auto ranged = [&](long long index) -> std::pair<std::optional<int>, std::string> {
        if (index >= 0 && index <= last) return {int(index), ""};
        return {std::nullopt, what + " index " + std::to_string(index) + " out of range (0.." +
                                  std::to_string(last) + ")"};
    };
    if (port.is_number_integer()) return ranged(port.get<long long>());
    if (port.is_string()) {
        const QString raw = QString::fromStdString(port.get<std::string>());
        const QString text = raw.trimmed();
        // Names are tried before digits, so the text "2" selects a port called "2" if there is one
        // and index 2 otherwise. The first of several equal names wins.
        for (size_t i = 0; i < ports.size(); ++i)
            if (QString::fromStdString(ports[i].name).trimmed().compare(text, Qt::CaseInsensitive) == 0)
                return {int(i), ""};
        bool digits = !text.isEmpty();
        // Plain digits only, so "-1" is treated as an unknown name and not as an index.
        for (QChar c : text)
            if (c < '0' || c > '9') digits = false;
        if (digits) {
            bool ok = false;
            const long long n = text.toLongLong(&ok);
            if (ok) return ranged(n);
            // Reached when the digits overflow long long; such a number is out of range for any
            // module, and the message quotes the text as given.
            return {std::nullopt, what + " index " + text.toStdString() + " out of range (0.." +
                                      std::to_string(last) + ")"};
        }
        std::string names = "[";
        for (size_t i = 0; i < ports.size(); ++i) names += (i ? ", " : "") + quoted_text(ports[i].name);
        names += "]";
        return {std::nullopt, "no " + what + " named " + quoted_text(raw.toStdString()) + " on " +
                                  quoted_text(entry.name) + "; available: " + names};
    }
    return {std::nullopt, what + " must be a port index or name"};
}

std::vector<std::string> audit_silent_patch(const Json& canvas) {
    const SinkScan scan = scan_sinks(canvas);
    if (scan.sinks.empty()) {
        // A patch with fewer than three other modules is taken as barely begun and gets no warning
        // about a missing output.
        if (scan.others >= 3)
            return {"no audio output module in the patch — nothing routes sound out, so it can't be heard. Add an "
                    "Audio Output (or Audio to DAW in DAW mode) and feed the final audio into it."};
        return {};
    }
    // One wired output is enough for the patch to count as audible.
    for (const auto& sink : scan.sinks)
        if (sink.any) return {};
    const std::string label = scan.sinks.size() == 1 ? "the audio output" : "any audio output";
    return {"nothing is wired into " + label +
            " — the patch produces no sound. Route the final audio (e.g. your VCA / effects out) into the "
            "output's L/R inlets."};
}

// Warns when a voice allocator at any capsule depth gets no notes; the counting is done by
// count_unfed_allocators().
std::vector<std::string> audit_voice_source(const Json& canvas) {
    int count = 0;
    count_unfed_allocators(field(canvas, "nodes"), field(canvas, "wires"), count);
    if (count == 0) return {};
    const std::string n = count == 1 ? "a MIDI Parse Core" : std::to_string(count) + " MIDI Parse Cores";
    const std::string verb = count == 1 ? "has" : "have";
    return {n + " (the voice allocator) " + verb +
            " nothing wired into the MIDI input — no notes can reach the voices, so the patch makes no sound. "
            "Feed it from a Virtual Keyboard, a sequencer (Piano Roll / Pattern Sequencer / Tracker), MIDI In "
            "Raw, or DAW to MIDI."};
}

std::vector<std::string> audit_output_channels(const Json& canvas) {
    std::vector<std::string> out;
    for (const auto& sink : scan_sinks(canvas).sinks) {
        // Skips outputs with both sides wired and those with neither, since a patch with no wired
        // output at all is the concern of audit_silent_patch().
        if (sink.driven[0] == sink.driven[1]) continue;
        const std::string have = sink.driven[0] ? "L" : "R";
        const std::string need = sink.driven[0] ? "R" : "L";
        out.push_back("root node#" + std::to_string(sink.id) + " (" + sink.name + "): only the " + have +
                      " inlet is driven — route the final audio into " + need +
                      " too so the patch is heard on both speakers (a mono signal can feed both). Leave one side "
                      "unconnected only if a single-channel output is intended.");
    }
    return out;
}

namespace {
// Gathers ids at all capsule depths. A node without an integer id is passed over together with its
// interior, just as check_node() stops at such a node.
void collect_scene_ids(const Json& nodes, std::set<long long>& ids) {
    if (!nodes.is_array()) return;
    for (const Json& n : nodes) {
        if (!n.is_object() || !is_int(field(n, "id"))) continue;
        ids.insert(n["id"].get<long long>());
        if (n.contains("inner_nodes")) collect_scene_ids(n["inner_nodes"], ids);
    }
}

// Rewrites ids in place, in the nodes and in both ends of cables and chains, using the same
// mapping at every depth. Each id is looked up once, so a swap such as 1 to 2 and 2 to 1 works.
// Ids that are not in the mapping stay as they are.
void remap_scene(Json& scene, const std::map<long long, long long>& mapping) {
    if (!scene.is_object()) return;
    auto remap_key = [&](Json& obj, const char* key) {
        if (!obj.contains(key) || !is_int(obj[key])) return;
        auto it = mapping.find(obj[key].get<long long>());
        if (it != mapping.end()) obj[key] = it->second;
    };
    if (scene.contains("nodes") && scene["nodes"].is_array()) {
        for (Json& n : scene["nodes"]) {
            if (!n.is_object()) continue;
            remap_key(n, "id");
            if (n.contains("inner_nodes")) {
                // The interior is copied into a temporary scene so that the recursion finds the
                // usual keys, and so the results must be written back afterwards.
                Json inner = {{"nodes", n["inner_nodes"]}, {"wires", field(n, "inner_wires")}};
                remap_scene(inner, mapping);
                n["inner_nodes"] = inner["nodes"];
                // Written back only if the key was there, so a capsule without wires does not gain
                // a null entry.
                if (n.contains("inner_wires")) n["inner_wires"] = inner["wires"];
            }
        }
    }
    if (scene.contains("wires") && scene["wires"].is_array())
        for (Json& w : scene["wires"]) {
            if (!w.is_object()) continue;
            for (const char* key : {"src", "dst", "start_node", "end_node"}) remap_key(w, key);
        }
}
}  // namespace

// Returns the ids in use anywhere in the document, ready to be passed to allocate_ids(). The set
// is empty when there is no canvas object.
std::set<long long> collect_node_ids(const Json& document) {
    std::set<long long> ids;
    const Json& canvas = field(document, "canvas");
    if (canvas.is_object()) collect_scene_ids(field(canvas, "nodes"), ids);
    return ids;
}

// Picks the smallest free ids from 1 upward, in ascending order. With 1 and 3 in use, a request
// for three gives 2, 4 and 5; a count of zero or less gives an empty list.
std::vector<long long> allocate_ids(long long count, const std::set<long long>& used) {
    std::vector<long long> out;
    for (long long candidate = 1; (long long)out.size() < count; ++candidate)
        if (!used.count(candidate)) out.push_back(candidate);
    return out;
}

// Accepts a whole document or a bare scene, told apart by the "canvas" key, and changes it in
// place. Anything that is not an object is left alone.
void remap_ids(Json& document_or_scene, const std::map<long long, long long>& mapping) {
    if (!document_or_scene.is_object()) return;
    if (document_or_scene.contains("canvas"))
        remap_scene(document_or_scene["canvas"], mapping);
    else
        remap_scene(document_or_scene, mapping);
}

}  // namespace duderev::claude
