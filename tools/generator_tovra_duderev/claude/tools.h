// The assistant's tool vocabulary: the eight category lists, the 70 client
// tool definitions sent with every model request, the two provider-run web
// tools, the dispatcher that runs one tool call against the live canvas, and
// the finished-patch audit. The lists and definitions may be read on any
// thread; `dispatch`, the handlers and the audit run on the UI thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "patch_reader.h"

namespace duderev::canvas {
class DuderevCanvas;
}

namespace duderev::claude {

using Json = nlohmann::ordered_json;

// The "anthropic-beta" header value of every model request.
inline constexpr const char* WEB_FETCH_BETA = "web-fetch-2025-09-10";

const std::vector<std::string>& READ_TOOL_NAMES();
const std::vector<std::string>& WRITE_TOOL_NAMES();
const std::vector<std::string>& VIEW_TOOL_NAMES();
const std::vector<std::string>& FILE_TOOL_NAMES();
const std::vector<std::string>& TRANSPORT_TOOL_NAMES();
const std::vector<std::string>& DOC_TOOL_NAMES();
const std::vector<std::string>& THEME_TOOL_NAMES();
const std::vector<std::string>& SNAPSHOT_TOOL_NAMES();

// The 70 client definitions in catalogue order, a new list on every call;
// with `cache` the last entry is a copy carrying the cache breakpoint.
Json tool_specs(bool cache = true);
// The web search and web fetch records, a new list on every call.
Json server_tool_specs();

// What a handler receives: the canvas, the tool's inputs keyed in the order
// of the definition's properties (an absent or null input is null, the four
// defaults filled in) and the schema map (empty for the handlers that do not
// consult the catalogue).
struct ToolCall {
    canvas::DuderevCanvas* canvas = nullptr;
    const Json& inputs;
    const SchemaMap& schema;

    // The input of that key (null when absent).
    const Json& operator[](const char* key) const;
};
using ToolHandler = std::function<Json(const ToolCall&)>;

// Installs the handler of a catalogue tool (each tool family installs its
// own); an unknown name is ignored. Replaces an earlier handler.
void install_tool_handler(const std::string& name, ToolHandler handler);
// Whether a handler is installed for that name.
bool has_tool_handler(const std::string& name);

// Runs one tool call by name; never raises for bad input. A catalogue tool
// whose handler is not installed answers that it is not available.
Json dispatch(const std::string& name, const Json& tool_input, canvas::DuderevCanvas* canvas,
              const SchemaMap& schema_by_type);

// The checks run once after a turn that wrote to the patch: the three
// validator audits on the live serialization, then the tag minimum.
QStringList audit_finished_patch(canvas::DuderevCanvas* canvas);

}  // namespace duderev::claude
