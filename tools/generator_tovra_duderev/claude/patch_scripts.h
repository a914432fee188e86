// The assistant's script tools: the authoring guide of each script language
// with the factory example scripts, and the compile of a script node's new
// source with the node's verdict read from the canvas log. UI thread only.
#pragma once

#include <QString>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace duderev::canvas {
class DuderevCanvas;
}
namespace duderev::nodes {
class ModuleNode;
}

namespace duderev::claude {

using Json = nlohmann::ordered_json;

// The longest the compile waits for the node's verdict line.
inline constexpr int COMPILE_WAIT_MS = 2000;

// The fixed guide of a kind ("dsp" or "midi"); empty for any other.
const std::string& script_guide_text(const std::string& kind);

// Display name -> file of every factory example of a kind, in walk order;
// the first file of a lower-cased name wins.
std::vector<std::pair<QString, QString>> factory_examples(const QString& kind);

Json get_script_guide(const Json& kind, const Json& example);

// The memory lint: one error per @memory line that declares more than one
// var/array.
std::vector<std::string> lint_dsp_memory(const QString& source);

// Compiles `code` on `node` (resolved from `node_id` by the caller; null
// when the id names no node) and answers the verdict.
Json compile_script_on(canvas::DuderevCanvas* canvas, long long node_id, nodes::ModuleNode* node, const Json& code);

// Puts the guide handler into the dispatch table.
void install_script_tool_handlers();

}  // namespace duderev::claude
