/*
 * Maps a module type number to a newly built model owned by the caller, and hooks that factory
 * into the node services so that node code can reach it without the concrete model classes.
 */
#include "sequencer_models.h"

#include "tools/generator_tovra_duderev/automation_ui/automation_lane_model.h"
#include "tools/generator_tovra_duderev/pattern_seq/pattern_seq_model.h"
#include "tools/generator_tovra_duderev/piano_roll/piano_roll_model.h"
#include "tools/generator_tovra_duderev/tracker/tracker_model.h"

namespace duderev::helpers {

std::unique_ptr<nodes::SequencerModel> build_sequencer_model(int type) {
    switch (type) {
        case 350: return std::make_unique<piano_roll::PianoRollModel>();
        case 353: return std::make_unique<pattern_seq::PatternSeqModelSmall>();
        case 356: return std::make_unique<pattern_seq::PatternSeqModel>();
        case 357: return std::make_unique<tracker::TrackerModel>();
        case 359: return std::make_unique<automation_ui::AutomationLaneModel>();
        // Null means the type has no model, so callers must test the result.
        default: return nullptr;
    }
}

// Replaces the factory set before; repeating the call changes nothing.
void install_sequencer_models() { nodes::node_services().build_sequencer_model = build_sequencer_model; }

}  // namespace duderev::helpers
