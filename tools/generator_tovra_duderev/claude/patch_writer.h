// The assistant's tools that change the modules and wires of the patch on
// the canvas, and the node and port lookups they share with the other tool
// families. Every change goes the way of the matching editor gesture (the
// graph publication, the parameter and mapping signals), so the engine, the
// changed mark and the undo history follow on their own. UI thread only.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "patch_reader.h"

namespace duderev {
class GeneratorTovraDuderevTool;
}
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

// The main tool that owns the canvas, or null (a canvas on its own).
GeneratorTovraDuderevTool* main_tool(canvas::DuderevCanvas* canvas);

// A value as a real number: numbers, flags as 1 and 0, texts that hold a
// decimal number (blanks around allowed, "nan" and "inf" included).
std::optional<double> real_number(const Json& value);
// A real number in the short general form: up to six significant digits, no
// trailing zeros, exponent form for very large or small values.
std::string general_number(double value);

// The handlers of the module, wire, parameter, automation, capsule and view
// tools, installed into the tool runner's table (repeat calls do nothing).
void install_patch_writer_handlers();

// The tools themselves, by name, for the runner and for tests.
Json add_module(canvas::DuderevCanvas* canvas, const Json& name, const Json& x, const Json& y);
Json move_module(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& x, const Json& y);
Json align_modules(canvas::DuderevCanvas* canvas, const Json& node_ids, const Json& mode, const Json& anchor_id);
Json rename_module(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& name);
Json duplicate_module(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& x, const Json& y);
Json connect_ports(canvas::DuderevCanvas* canvas, const Json& src_id, const Json& out_port, const Json& dst_id,
                   const Json& in_port);
Json disconnect_ports(canvas::DuderevCanvas* canvas, const Json& src_id, const Json& out_port, const Json& dst_id,
                      const Json& in_port);
Json delete_node(canvas::DuderevCanvas* canvas, const Json& node_id);

Json set_param(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& param_name, const Json& value,
               const Json& param_index, const SchemaMap& schema);
Json expose_param(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& param_name, const Json& name,
                  const Json& slot, const Json& param_index, const SchemaMap& schema);
Json unexpose_param(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& param_name,
                    const Json& param_index, const SchemaMap& schema);
Json add_to_capsule(canvas::DuderevCanvas* canvas, const Json& capsule_id, const Json& name, const Json& x,
                    const Json& y);
Json group_into_capsule(canvas::DuderevCanvas* canvas, const Json& node_ids);
Json enter_capsule(canvas::DuderevCanvas* canvas, const Json& capsule_id);
Json exit_capsule(canvas::DuderevCanvas* canvas);
Json highlight_module(canvas::DuderevCanvas* canvas, const Json& node_id);
Json set_wire_mode(canvas::DuderevCanvas* canvas, const Json& mode);
Json fit_view_to_content(canvas::DuderevCanvas* canvas);
Json capture_canvas(canvas::DuderevCanvas* canvas, const Json& name, const Json& skip_if_exists);
Json list_screenshots(canvas::DuderevCanvas* canvas);

}  // namespace duderev::claude
