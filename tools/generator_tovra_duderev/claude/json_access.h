// Read access to JSON documents of unknown shape, shared by the assistant's
// readers and checks.
#pragma once

#include <nlohmann/json.hpp>

namespace duderev::claude {

// The value under `key`, or null when `obj` is not an object or lacks it.
inline const nlohmann::ordered_json& field(const nlohmann::ordered_json& obj, const char* key) {
    static const nlohmann::ordered_json none;
    if (!obj.is_object()) return none;
    auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

}  // namespace duderev::claude
