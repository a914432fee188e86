// The headless models of the sequencer types, built with their nodes.
#pragma once

#include <memory>

#include "tools/generator_tovra_duderev/nodes/node_services.h"

namespace duderev::helpers {

// The model of a Piano Roll (350), Pattern Small (353), Pattern Sequencer
// (356), Tracker (357) or Automation Lane (359); none for other types.
std::unique_ptr<nodes::SequencerModel> build_sequencer_model(int type);

// Makes the node model build these models (the tool does it at start-up).
void install_sequencer_models();

}  // namespace duderev::helpers
