/*
 * Reads and writes whole documents as JSON files on behalf of two assistant tools, without
 * touching the live patch. A read finds the file by name and returns its document with a short
 * summary. A write completes a copy of the given document, turns port names in its wires into
 * indices, validates it, keeps a backup and only then replaces the file. That order matters:
 * validation has to see the resolved ports, and the backup has to exist before the old content is
 * overwritten. Operational failures come back as an "error" object, while faults in the document
 * come back as lists the caller can correct.
 */
#include "patch_documents.h"

#include <QDir>
#include <QFileInfo>

#include "json_access.h"
#include "literal_text.h"
#include "patch_files.h"
#include "settings/version.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"

namespace duderev::claude::patch_docs {

namespace {

Json error(const std::string& text) { return Json{{"error", text}}; }

// base_name wins over name, but only when it is a string; otherwise name is tried, and the result
// is empty when neither is one.
std::string module_name_of(const Json& node) {
    for (const char* key : {"base_name", "name"}) {
        const Json& v = field(node, key);
        if (v.is_string()) return v.get<std::string>();
    }
    return {};
}

// The catalogue entry of a scene's node with that id, or null.
const SpecEntry* entry_for(const Json& nodes, const Json& ref, const SpecMap& spec, const Json** node_out) {
    if (!nodes.is_array()) return nullptr;
    for (const Json& n : nodes) {
        // Ids are compared as JSON values, so a wire's 3 matches a node's 3 or 3.0 but not the
        // string "3".
        if (!n.is_object() || !n.contains("id") || n["id"] != ref) continue;
        *node_out = &n;
        // The lookup is made in lower case, so it relies on lower-case keys in the catalogue. The
        // first node with the id settles the result: if its module isn't listed the answer is
        // null, and later nodes with the same id aren't tried.
        const QString name = QString::fromStdString(module_name_of(n)).toLower();
        auto it = spec.find(name.toStdString());
        return it == spec.end() ? nullptr : &it->second;
    }
    return nullptr;
}

// Rewrites the wires of one scene in place, then calls itself for each node that has inner_nodes.
// Errors are collected rather than stopping the walk, so one call reports every port that failed
// to resolve. The label grows with depth: a capsule with id 9 inside one with id 4 is reported
// under "root>capsule#4>capsule#9".
void resolve_scene(Json& nodes, Json* wires, const std::string& label, const SpecMap& spec,
                   std::vector<std::string>& errors) {
    if (wires && wires->is_array()) {
        for (Json& wire : *wires) {
            if (!wire.is_object()) continue;
            // Either key is enough to mark the wire as a chain. Both ends of a chain are looked up
            // with is_output false; of the four kinds of end only src is looked up among the
            // outputs.
            const bool chain = wire.contains("start_node") || wire.contains("end_node");
            struct End {
                const char* node_key;
                const char* port_key;
                bool is_output;
            };
            const std::vector<End> ends = chain ? std::vector<End>{{"start_node", "start_port", false},
                                                                   {"end_node", "end_port", false}}
                                                : std::vector<End>{{"src", "src_port", true}, {"dst", "dst_port", false}};
            for (const End& end : ends) {
                if (!wire.contains(end.node_key) || !wire.contains(end.port_key)) continue;
                const Json* node = nullptr;
                const SpecEntry* entry = entry_for(nodes, wire[end.node_key], spec, &node);
                // A wire end whose node is absent or whose module isn't in the catalogue keeps its
                // port value and adds no error here.
                if (!entry) continue;
                auto [index, reason] = resolve_port_index(*entry, wire[end.port_key], end.is_output);
                if (index)
                    wire[end.port_key] = *index;
                else
                    errors.push_back(label + " wire on node " + plain_text((*node)["id"]) + " (" + entry->name +
                                     "): " + reason);
            }
        }
    }
    // Reached even when this scene has no wires, because a capsule inside it may have its own.
    if (!nodes.is_array()) return;
    for (Json& n : nodes) {
        if (!n.is_object() || !n.contains("inner_nodes")) continue;
        // On a non-const object operator[] adds a null member for a missing key, so the contains
        // test keeps inner_wires from appearing in documents that had none.
        Json* inner_wires = n.contains("inner_wires") ? &n["inner_wires"] : nullptr;
        resolve_scene(n["inner_nodes"], inner_wires, label + ">capsule#" + plain_text(field(n, "id")), spec, errors);
    }
}

}  // namespace

// Describes the top level only: nodes inside capsules aren't counted or listed, and has_capsules
// is the sign that there are some. A canvas, nodes or wires of the wrong type gives zero counts.
Json document_summary(const Json& document) {
    const Json& canvas = field(document, "canvas");
    const Json& nodes = field(canvas, "nodes");
    const Json& wires = field(canvas, "wires");
    Json modules = Json::array();
    bool capsules = false;
    if (nodes.is_array())
        for (const Json& n : nodes) {
            if (!n.is_object()) {
                // A null keeps the place of an entry that isn't an object, so modules[i] still
                // belongs to nodes[i] and the list is as long as node_count.
                modules.push_back(nullptr);
                continue;
            }
            const std::string name = module_name_of(n);
            modules.push_back(n.contains("base_name") || n.contains("name") ? Json(name) : Json(nullptr));
            if (n.contains("inner_nodes")) capsules = true;
        }
    return Json{{"node_count", nodes.is_array() ? nodes.size() : 0},
                {"wire_count", wires.is_array() ? wires.size() : 0},
                {"modules", modules},
                {"has_capsules", capsules}};
}

// Values in the document win over the defaults: one with master_bpm 90 keeps it and gains
// poly_index 7 and master_vol 75 if it lacks them. The test is for the key, so a member that is
// present but null stays null. A value that isn't an object is returned as it is.
Json complete_envelope(const Json& document, const std::string& app_version) {
    if (!document.is_object()) return document;
    Json out = Json::object();
    if (!document.contains("app_version") && !app_version.empty()) out["app_version"] = app_version;
    for (auto it = document.begin(); it != document.end(); ++it) out[it.key()] = it.value();
    const std::pair<const char*, Json> defaults[] = {{"poly_index", 7}, {"master_vol", 75}, {"master_bpm", 120}};
    for (const auto& [key, value] : defaults)
        if (!out.contains(key)) out[key] = value;
    return out;
}

// An empty result means only that no lookup failed; a document without a usable canvas or nodes
// also gives one, so validate_tovra must still run. Ports that did resolve stay changed even when
// errors are returned.
std::vector<std::string> resolve_port_names(Json& document, const SpecMap& spec) {
    std::vector<std::string> errors;
    if (!document.is_object() || !document.contains("canvas") || !document["canvas"].is_object()) return errors;
    Json& canvas = document["canvas"];
    if (!canvas.contains("nodes")) return errors;
    Json* wires = canvas.contains("wires") ? &canvas["wires"] : nullptr;
    resolve_scene(canvas["nodes"], wires, "root", spec, errors);
    return errors;
}

Json read_tovra_file(canvas::DuderevCanvas* canvas, const Json& name_value) {
    GeneratorTovraDuderevTool* tool = patch_files::_main(canvas);
    if (!tool) return error("internal: app reference unavailable");
    const patch_files::SafeName name = patch_files::_safe_name(name_value);
    if (!name.ok()) return error(name.error);
    const patch_files::Lookup found = patch_files::find_tovra(tool, name.name, "; be more specific");
    // An empty path means no single file was settled on, and refusal then holds the answer for the
    // caller.
    if (found.path.isEmpty()) return found.refusal;
    const std::string quoted = quoted_text(name.name.toStdString());
    const Json read = duderev::patch_documents::read_json_file(found.path);
    if (read.contains("error")) return error("couldn't read " + quoted + ": " + read["error"].get<std::string>());
    // read is const, so operator[] needs the key to exist: a result without "error" must carry
    // "document".
    const Json& document = read["document"];
    if (!document.is_object() || !document.contains("canvas"))
        return error(quoted + " isn't an Tovra document (it has no 'canvas') — it may be a preset, which load_preset "
                              "handles");
    return Json{{"ok", true},
                {"name", duderev::patch_documents::file_stem(found.path).toStdString()},
                {"summary", document_summary(document)},
                {"document", document}};
}

Json write_tovra_file(canvas::DuderevCanvas* canvas, const Json& name_value, const Json& given) {
    GeneratorTovraDuderevTool* tool = patch_files::_main(canvas);
    if (!tool) return error("internal: app reference unavailable");
    const patch_files::SafeName name = patch_files::_safe_name(name_value);
    if (!name.ok()) return error(name.error);
    const SpecMap& spec = registry_spec_map();
    // With an empty catalogue entry_for would find nothing, and port names would go through
    // unresolved without an error.
    if (spec.empty()) return error("internal: module registry unavailable");

    // Works on a copy, so a refused write leaves the caller's document as it was.
    Json document = complete_envelope(given, get_app_version().toStdString());
    const std::vector<std::string> port_errors = resolve_port_names(document, spec);
    if (!port_errors.empty())
        return Json{{"ok", false},
                    {"wrote", false},
                    {"errors", port_errors},
                    {"warnings", Json::array()},
                    {"note",
                     "Not written — a wire names a port that doesn't exist on that module. Check the module's "
                     "inlets/outlets in the MODULE INDEX and fix the wire, then call write_tovra_file again."}};
    const Json verdict = validate_tovra(document, spec);
    // A verdict without "ok" counts as a failure.
    if (!verdict.value("ok", false))
        return Json{{"ok", false},
                    {"wrote", false},
                    {"errors", verdict["errors"]},
                    {"warnings", verdict["warnings"]},
                    {"note", "Not written — fix the errors and call write_tovra_file again."}};

    if (tool->tovras_dir.isEmpty()) return error("internal: Tovras folder unavailable");
    const QString target = QDir(tool->tovras_dir).filePath(name.name + ".json");
    // The name has already passed _safe_name; the joined path is tested as well, before a folder
    // is created or a file touched.
    if (!patch_files::_under(target, tool->tovras_dir)) return error("refusing to write outside the Tovras folder");
    if (!QDir().mkpath(tool->tovras_dir))
        return error("write failed: " + QStringLiteral("could not create '%1'").arg(tool->tovras_dir).toStdString());
    // keep_backup returns an empty string on success. Any reason stops the write here, so the old
    // file isn't replaced when its backup failed.
    if (const QString reason = patch_files::keep_backup(target); !reason.isEmpty())
        return error("write failed: couldn't keep a backup of the old file: " + reason.toStdString());
    // A failed write is thrown, and the catch turns it into an ordinary tool answer.
    try {
        patch_files::write_json_atomically(target, document, 2, true);
    } catch (const std::exception& e) {
        return error(std::string("write failed: ") + e.what());
    }
    return Json{{"ok", true},
                {"wrote", true},
                {"saved", name.name.toStdString()},
                {"warnings", verdict["warnings"]},
                {"note", "Written to your Tovras folder. Use load_tovra to open it (that replaces the live patch and "
                         "stops the engine)."}};
}

// Pairs each tool name with its handler. The messages above tell the caller to use
// write_tovra_file by name, so a rename has to reach them too.
std::vector<std::pair<std::string, ToolHandler>> handlers() {
    return {{"read_tovra_file", [](const ToolCall& c) { return read_tovra_file(c.canvas, c["name"]); }},
            {"write_tovra_file",
             [](const ToolCall& c) { return write_tovra_file(c.canvas, c["name"], c["document"]); }}};
}

}  // namespace duderev::claude::patch_docs
