// The assistant's tools that change the modules and wires of the patch on
// the canvas, and the node and port lookups they share with the other tool
// families. Every change goes the way of the matching editor gesture (the
// graph publication, the parameter and mapping signals), so the engine, the
// changed mark and the undo history follow on their own. UI thread only.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace duderev::canvas {
class DuderevCanvas;
}
namespace duderev::nodes {
class ModuleNode;
}

namespace duderev::claude {

using Json = nlohmann::ordered_json;

// A node id as the tools take it: an integer, a flag as 0 or 1, a real
// truncated, a text of digits (blanks and a sign allowed); else nothing.
std::optional<long long> node_id_integer(const Json& node_id);

// "no node with id {node_id} in the current patch", the id as it was passed.
std::string no_node_text(const Json& node_id);

// The module of that id in any scene of the patch (capsule interiors
// included), or the error text.
struct NodeLookup {
    nodes::ModuleNode* node = nullptr;
    std::string error;  // empty when found
    explicit operator bool() const { return node != nullptr; }
};
NodeLookup find_node(canvas::DuderevCanvas* canvas, const Json& node_id);

// The position of a port among the node's outlets (or inlets) given as a
// 0-based index or as a port name (trimmed, case ignored; a text of digits
// that names no port is an index), or the error text.
struct PortLookup {
    int index = -1;
    std::string error;  // empty when resolved
    explicit operator bool() const { return error.empty(); }
};
PortLookup resolve_live_port(const nodes::ModuleNode* node, const Json& port, bool is_output);

}  // namespace duderev::claude
