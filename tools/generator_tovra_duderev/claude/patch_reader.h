// The read side of the assistant: the live patch as small JSON answers
// (read_patch, get_selection, get_node_detail), the module schema as a map by
// type, the compact module index of the system prompt and the catalogue
// answers (list_modules, get_module_spec), and the rule that picks the face
// control a parameter name addresses. Nothing here changes the patch. The
// scene readers run on the UI thread only.
#pragma once

#include <QString>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace duderev::canvas {
class DuderevCanvas;
}
namespace duderev::nodes {
class ModuleNode;
}
namespace duderev::faces {
class FaceControl;
}

namespace duderev::claude {

using Json = nlohmann::ordered_json;

// Type id to module record, in schema file order.
class SchemaMap {
public:
    void insert(int type, Json record);
    const Json* find(int type) const;
    bool empty() const { return order_.empty(); }
    size_t size() const { return order_.size(); }
    // The records in order.
    std::vector<const Json*> records() const;

private:
    std::vector<int> order_;
    std::map<int, Json> records_;
};

// A parameter's gate: the controlling parameter and its values.
struct Gate {
    std::string controller;
    std::set<int> values;
    std::vector<std::string> labels;  // labels of the values, ascending
};

// The module schema of the catalogue: {"modules": [...]}, one record per
// module with its serialized parameter positions.
Json build_module_schema();

SchemaMap index_schema(const Json& schema);
std::string compact_index(const SchemaMap& schema_by_type);

Json read_patch(canvas::DuderevCanvas* canvas, const SchemaMap& schema_by_type);
Json get_selection(canvas::DuderevCanvas* canvas);
Json get_node_detail(canvas::DuderevCanvas* canvas, long long node_id, const SchemaMap& schema_by_type);
Json list_modules(const SchemaMap& schema_by_type, const Json& order = "alpha");
Json get_module_spec(const SchemaMap& schema_by_type, const Json& name);

// The face control a parameter name addresses, or the error answer.
struct KnobResolution {
    faces::FaceControl* knob = nullptr;
    Json error;  // null on success
};
KnobResolution resolve_param_knob(nodes::ModuleNode* node, const Json& record, const QString& param_name,
                                  const Json& param_index = nullptr);

std::optional<std::pair<std::string, std::set<int>>> _decode_show_if(const Json& show_if);
std::vector<std::string> _controller_options(const Json& record, const std::string& controller);
std::string _mode_label(const std::vector<std::string>& options, int value);

// Every module node of the patch, capsule contents included, in walk order.
std::vector<nodes::ModuleNode*> all_module_nodes(canvas::DuderevCanvas* canvas);

}  // namespace duderev::claude
