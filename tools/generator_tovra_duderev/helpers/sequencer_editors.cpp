/*
 * Ties node type numbers to the canvas editors that show them. The one function here stores a
 * factory in the node services; when a node asks for its editor, the factory picks the class by
 * the node's type number and hands it the node and the node's own model, so both work on the same
 * data. A null answer means the type has no editor here or the model is of another class.
 */
#include "sequencer_frame.h"

#include "tools/generator_tovra_duderev/automation_ui/automation_lane_widget.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/pattern_seq/pattern_seq_widget.h"
#include "tools/generator_tovra_duderev/piano_roll/piano_roll_widget.h"
#include "tools/generator_tovra_duderev/rava_ui/rava_widget.h"
#include "tools/generator_tovra_duderev/tracker/tracker_widget.h"

namespace duderev::helpers {

void install_sequencer_editors() {
    nodes::node_services().build_sequencer_editor = [](nodes::ModuleNode& node,
                                                       nodes::SequencerModel& model) -> QGraphicsItem* {
        switch (node.cpp_type) {
            case 350:
                // The cast checks that the model is the class this type number implies; a mismatch
                // gives no editor.
                if (auto* roll = dynamic_cast<piano_roll::PianoRollModel*>(&model))
                    return new piano_roll::NodePianoRoll(&node, roll);
                return nullptr;
            case 353:
            case 356:
                if (auto* steps = dynamic_cast<pattern_seq::PatternSeqModel*>(&model))
                    return new pattern_seq::NodePatternSeq(&node, steps);
                return nullptr;
            case 357:
                if (auto* rows = dynamic_cast<tracker::TrackerModel*>(&model))
                    return new tracker::NodeTracker(&node, rows);
                return nullptr;
            case 359:
                if (auto* lane = dynamic_cast<automation_ui::AutomationLaneModel*>(&model))
                    return new automation_ui::NodeAutomationLane(&node, lane);
                return nullptr;
            default: return nullptr;
        }
    };
    // The Voro Vodaz face is built with its node, not on first reveal.
    rava_ui::install_rava_face();
}

}  // namespace duderev::helpers
