/*
 * Turns a tool name and its JSON input into a handler call. dispatch finds the tool's definition,
 * reshapes the input to the properties listed there, fills in a default, and passes the result as
 * a ToolCall to a function from one shared table. That table is filled before its first lookup,
 * and install_tool_handler can replace entries in it. Unknown names and missing handlers come back
 * as JSON with an error key. A separate audit gathers text findings on the canvas.
 */
#include "tools.h"

#include <cmath>
#include <map>
#include <set>

#include "literal_text.h"
#include "patch_transport.h"
#include "patch_documents.h"
#include "patch_files.h"
#include "patch_snapshots.h"
#include "patch_scripts.h"
#include "patch_sequencer.h"
#include "patch_writer.h"
#include "patch_tags.h"
#include "patch_themes.h"
#include "patch_validator.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"

namespace duderev::claude {

const Json& tool_definitions();

namespace {

// Tools whose handlers get the real schema map. A handler that reads call.schema must be named
// here, or it sees an empty map.
const std::set<std::string>& schema_handlers() {
    static const std::set<std::string> names = {"read_patch",     "get_node_detail", "get_module_spec",
                                                "list_modules",   "set_param",       "expose_param",
                                                "unexpose_param", "create_snapshot", "create_automation_snapshot"};
    return names;
}

const std::map<std::string, std::pair<const char*, Json>>& input_defaults() {
    static const std::map<std::string, std::pair<const char*, Json>> defaults = {
        {"list_modules", {"order", "alpha"}},
        {"capture_canvas", {"skip_if_exists", false}},
        {"read_log", {"lines", 30}},
        {"write_theme", {"activate", false}},
    };
    return defaults;
}

std::map<std::string, ToolHandler>& handlers() {
    static std::map<std::string, ToolHandler> table;
    return table;
}

const Json* definition_of(const std::string& name) {
    for (const Json& d : tool_definitions())
        if (d["name"] == name) return &d;
    return nullptr;
}

void install_reader_handlers() {
    static bool done = false;
    if (done) return;
    // Set before the work below, so a family installer that calls install_tool_handler returns
    // from here at once instead of recursing.
    done = true;
    auto& t = handlers();
    t["read_patch"] = [](const ToolCall& c) { return read_patch(c.canvas, c.schema); };
    t["get_selection"] = [](const ToolCall& c) { return get_selection(c.canvas); };
    t["get_node_detail"] = [](const ToolCall& c) {
        return get_node_detail(c.canvas, c["node_id"].get<long long>(), c.schema);
    };
    t["list_modules"] = [](const ToolCall& c) { return list_modules(c.schema, c["order"]); };
    t["get_module_spec"] = [](const ToolCall& c) { return get_module_spec(c.schema, c["name"]); };
    install_patch_writer_handlers();
    install_patch_transport_handlers();
    for (auto& [name, handler] : patch_files::handlers()) t[name] = std::move(handler);
    for (auto& [name, handler] : patch_docs::handlers()) t[name] = std::move(handler);
    for (auto& [name, handler] : patch_tags::handlers()) t[name] = std::move(handler);
    for (auto& [name, handler] : patch_snapshots::handlers()) t[name] = std::move(handler);
    install_theme_tool_handlers();
    install_script_tool_handlers();
    install_sequencer_tool_handlers();
}

}  // namespace

// The shared null lives for the whole program, so the returned reference stays valid for an absent
// key too.
const Json& ToolCall::operator[](const char* key) const {
    static const Json none;
    auto it = inputs.find(key);
    return it == inputs.end() ? none : *it;
}

void install_tool_handler(const std::string& name, ToolHandler handler) {
    if (!definition_of(name)) return;
    // The built-in handlers go in first; otherwise a later first dispatch could overwrite the one
    // installed here.
    install_reader_handlers();
    handlers()[name] = std::move(handler);
}

bool has_tool_handler(const std::string& name) {
    install_reader_handlers();
    return handlers().count(name) > 0;
}

Json dispatch(const std::string& name, const Json& tool_input, canvas::DuderevCanvas* canvas,
              const SchemaMap& schema_by_type) {
    install_reader_handlers();
    const Json* def = definition_of(name);
    if (!def) return Json{{"error", "unknown tool " + quoted_text(name)}};
    const Json given = tool_input.is_object() ? tool_input : Json::object();
    Json inputs = Json::object();
    // Keys the definition does not list are dropped here, and each listed one exists afterwards,
    // null if it was not given.
    for (auto it = (*def)["input_schema"]["properties"].begin(); it != (*def)["input_schema"]["properties"].end();
         ++it)
        inputs[it.key()] = given.contains(it.key()) ? given[it.key()] : Json(nullptr);
    // Only an absent key gets the default: list_modules with no input sees order as alpha, but
    // with order given as null it sees null.
    if (auto d = input_defaults().find(name); d != input_defaults().end() && !given.contains(d->second.first))
        inputs[d->second.first] = d->second.second;
    if (name == "get_node_detail") {
        const auto id = node_id_integer(inputs["node_id"]);
        if (!id)
            return Json{{"error", "get_node_detail needs an integer node_id, got " + literal_text(inputs["node_id"])}};
        // Stored back as an integer, so the handler's conversion to long long works on a number.
        inputs["node_id"] = *id;
    }
    auto handler = handlers().find(name);
    if (handler == handlers().end())
        return Json{{"error", "internal: " + name + " isn't available in this build"}};
    static const SchemaMap no_schema;
    // The call refers to inputs, a local of this function, so a handler must not keep it for work
    // that runs after it returns.
    const ToolCall call{canvas, inputs, schema_handlers().count(name) ? schema_by_type : no_schema};
    return handler->second(call);
}

QStringList audit_finished_patch(canvas::DuderevCanvas* canvas) {
    QStringList findings;
    if (!canvas) return findings;
    // One serialization serves the three audits, so they judge the same state.
    const Json state = canvas->get_state();
    for (auto audit : {audit_silent_patch, audit_voice_source, audit_output_channels})
        for (const std::string& f : audit(state)) findings << QString::fromStdString(f);
    findings << audit_tags_minimum(canvas);
    return findings;
}

}  // namespace duderev::claude
