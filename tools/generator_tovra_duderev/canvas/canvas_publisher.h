// The canvas's publication state, kept behind a pointer so that the canvas
// header does not carry the publication types.
#pragma once

#include "graph_publication.h"

namespace duderev::canvas {

class GraphPublisherState {
public:
    GraphPublisher publisher;
};

}  // namespace duderev::canvas
