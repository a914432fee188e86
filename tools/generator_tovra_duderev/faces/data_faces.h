// Installs the faces that show sample, wavetable and outside data: the
// Waveform and Wavetable children of the Display Multimode, and the OSC
// Monitor and World Clock faces in the node model's build_face_item hook
// (kinds it does not build go to the builder installed before it).
#pragma once

#include <QGraphicsItem>

#include "tools/generator_tovra_duderev/nodes/node_services.h"

namespace duderev::faces {

QGraphicsItem* build_data_face(nodes::ModuleNode& node, const nodes::FaceItemRequest& request);

// Idempotent.
void install_data_faces();

// The theme refresh of one of these faces: rebuilds its palette and returns
// true; false for any other item.
bool rebuild_data_face_palette(QGraphicsItem* item);

}  // namespace duderev::faces
