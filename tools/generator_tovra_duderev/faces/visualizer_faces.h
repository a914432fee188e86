// Installs the meter and visualizer faces into the node model's
// build_face_item hook. Kinds it does not build go to the builder installed
// before it, when there is one.
#pragma once

#include <QGraphicsItem>

#include "tools/generator_tovra_duderev/nodes/node_services.h"

namespace duderev::faces {

// The visualizer face of a request, or null for a kind it does not build.
QGraphicsItem* build_visualizer_face(nodes::ModuleNode& node, const nodes::FaceItemRequest& request);

// Idempotent.
void install_visualizer_faces();

}  // namespace duderev::faces
