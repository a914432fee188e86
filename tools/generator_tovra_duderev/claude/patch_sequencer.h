// The assistant's sequencer tools: the patterns of the Piano Roll, Pattern
// Sequencer and Tracker as one note list, the Automation Lane's curve nodes,
// and the loop, mode, edit pattern and Follow Actions of all four. They work
// through the module's editor once it was built, else through its headless
// model followed by the node's sequence push; they never build an editor.
// Patterns and repeats are counted from 1 here. UI thread only.
#pragma once

#include <nlohmann/json.hpp>

namespace duderev::canvas {
class DuderevCanvas;
}

namespace duderev::claude {

using Json = nlohmann::ordered_json;

inline constexpr int PIANO_ROLL_TYPE = 350;
inline constexpr int PATTERN_SEQUENCER_TYPE = 356;
inline constexpr int TRACKER_TYPE = 357;
inline constexpr int AUTOMATION_LANE_TYPE = 359;

Json read_sequence(canvas::DuderevCanvas* canvas, const Json& node_id);
Json set_sequence(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& notes, const Json& channels);
Json set_loop_length(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& length);
Json set_sequencer_mode(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& mode);
Json select_pattern(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& pattern);
Json set_follow_actions(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& args);
Json read_automation_curve(canvas::DuderevCanvas* canvas, const Json& node_id);
Json set_automation_curve(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& nodes,
                          const Json& loop_length, const Json& polarity);

// Puts the eight handlers into the dispatch table.
void install_sequencer_tool_handlers();

}  // namespace duderev::claude
