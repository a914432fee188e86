// The assistant's offline patch documents: reading a saved patch (user or
// factory) without loading it, and writing a whole document the model
// composed into the user's patch folder once it would load exactly as
// written. Neither touches the canvas, the engine or the undo history.
// UI thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "patch_validator.h"
#include "tools.h"

namespace duderev::claude::patch_docs {

// {"node_count", "wire_count", "modules", "has_capsules"} of a document's
// root scene.
Json document_summary(const Json& document);
// The document's top level with the envelope defaults it lacks.
Json complete_envelope(const Json& document, const std::string& app_version);
// Replaces every port name of every wire, scene by scene, by its index;
// answers the errors of the ports that do not resolve.
std::vector<std::string> resolve_port_names(Json& document, const SpecMap& spec);

Json read_tovra_file(canvas::DuderevCanvas* canvas, const Json& name);
Json write_tovra_file(canvas::DuderevCanvas* canvas, const Json& name, const Json& document);

std::vector<std::pair<std::string, ToolHandler>> handlers();

}  // namespace duderev::claude::patch_docs
