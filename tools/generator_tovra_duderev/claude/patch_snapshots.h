// The assistant's module snapshot tools: save a live module's state and
// apply a snapshot into one by name, compose a snapshot for a module type
// from named values checked against the module schema (refused, never
// clamped), compose an Automation Lane's curve patterns, list and rename
// snapshot files. Files live under "Snapshots"/{module}/(Factory|User).
// UI thread only.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools.h"

namespace duderev::claude::patch_snapshots {

// New snapshot names and module names: trimmed, ".json" dropped, no "/".
std::pair<std::optional<std::string>, std::string> _safe_name(const Json& value);
// Keys of existing snapshots: backslashes read as "/", never absolute, no
// empty, "." or ".." segment.
std::pair<std::optional<std::string>, std::string> _safe_relkey(const Json& value);
// The parameter value an authored snapshot stores, or the refusal.
std::pair<std::optional<double>, std::string> _check_param_value(const Json& param, const Json& value);
// true for bipolar, false for unipolar.
std::optional<bool> _coerce_lane_polarity(const Json& value);

std::vector<std::pair<std::string, ToolHandler>> handlers();

}  // namespace duderev::claude::patch_snapshots
