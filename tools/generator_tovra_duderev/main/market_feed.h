// The tool's Market Ticker feed: one MarketDataWorker per Market Ticker node
// on a thread of its own, configured from the node's Connect, Symbol,
// Interval, Window and Bipolar controls; its prices become trend,
// volatility and pulse per slot in the engine (only values that changed)
// and rows and a status line on the node's face. UI thread only. The
// stopping of the workers is the tool's (tool_feeds.cpp).
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace duderev {

class GeneratorTovraDuderevTool;

// Graph sync and parameter sync call this for every Market Ticker node with
// the node's parameter records ("val", "engine_idx"). The first call makes
// the node's worker; every call applies what changed.
void sync_market_ticker(GeneratorTovraDuderevTool& tool, int node_id, const nlohmann::ordered_json& params);

// The status kind of a text: "error", "polling", "live" or "idle".
QString market_status_kind(const QString& text);

}  // namespace duderev
