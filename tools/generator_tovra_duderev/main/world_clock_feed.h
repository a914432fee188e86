// The tool's World Clock feed: one WorldClockWorker per World Clock node on
// a thread of its own, configured from the node's City and Cycle controls;
// its phases, sun and weather go to the engine (only values that changed)
// and, with the local times and the status, to the node's face.
// UI thread only. The stopping of the workers is graph sync's and
// shut-down's (the records' `stop`).
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace duderev {

class GeneratorTovraDuderevTool;

// Graph sync and parameter sync call this for every World Clock node with
// the node's parameter records (only "val" is read, by position). The first
// call makes and starts the node's worker; later ones hand it new cities
// and cycles when they changed.
void sync_world_clock(GeneratorTovraDuderevTool& tool, int node_id, const nlohmann::ordered_json& params);

// Sends a feed value unless it is the one last sent for this node and index
// (the tool's parameter cache); a value that is not a number is skipped.
void push_feed_value(GeneratorTovraDuderevTool& tool, int node_id, int index, double value);

// The weather text of a face row from the normalised values.
QString _format_world_clock_weather(std::optional<double> temp, std::optional<double> direction,
                                    std::optional<double> speed);

// The status kind of a worker text: "error", "running" or "idle".
QString world_clock_status_kind(const QString& text);

}  // namespace duderev
