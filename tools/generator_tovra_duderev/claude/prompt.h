// What the assistant sends besides the user's words, and how the
// conversation stays small: the system prefix from the three text assets,
// the prompt-cache markers, the collapse of superseded read results, the
// compaction of old turns into a summary, and the usage lines of the log.
// Pure functions over JSON, except the prefix, which reads the assets.
#pragma once

#include <QString>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "patch_reader.h"

namespace duderev {
class ToolContext;
}

namespace duderev::claude {

using Json = nlohmann::ordered_json;

inline constexpr const char* _ASSET_DIR = "assets/files/claude";
inline constexpr double _ADAPTIVE_1H_GAP_S = 300.0;
inline constexpr long long _COMPACT_TRIGGER_TOKENS = 150000;
inline constexpr int _COMPACT_KEEP_TURNS = 4;
inline constexpr int _COMPACT_SUMMARY_MAX_CHARS = 1500;
inline constexpr double _CACHE_WRITE_MULT_5M = 1.25;
inline constexpr double _CACHE_WRITE_MULT_1H = 2.0;
inline constexpr double _CACHE_READ_MULT = 0.1;
extern const char* const _SUPERSEDED_PLACEHOLDER;

struct SystemPrefix {
    Json system_blocks = Json::array();
    SchemaMap schema_by_type;
};

// Reads the assets through the context's resource paths; never throws.
SystemPrefix build_system_prefix(ToolContext* context);

using MonoClock = std::chrono::steady_clock;
// "5m" on a worker's first turn or within 300 s of the previous turn's end, else "1h".
std::string _prefix_ttl(const std::optional<MonoClock::time_point>& previous_end, MonoClock::time_point now);
void _apply_prefix_ttl(Json& system_blocks, Json& tool_definitions, const std::string& ttl);

void _apply_tail_cache(Json& conversation);
int _prune_context(Json& conversation);
int _maybe_compact(Json& conversation, long long context_tokens);
std::string _summarize_dropped(const Json& dropped);

std::optional<double> _estimate_turn_cost(const std::string& model, const Json& usage);
QString usage_call_line(const Json& usage);
QString usage_turn_line(const Json& summary);

// JSON text as the model sees tool results: ", " and ": " between items,
// everything outside ASCII escaped.
std::string python_json(const Json& value);

}  // namespace duderev::claude
