/*
 * Builds the meter, scope, tuner, monitor and spectrum items that a node asks for by kind, and
 * links that builder into the node services. Installing wraps whatever builder the hook already
 * holds: a request is tried here first, and a null answer passes it on to the earlier one.
 */
#include "tools/generator_tovra_duderev/faces/visualizer_faces.h"

#include "tools/generator_tovra_duderev/faces/analyzers.h"
#include "tools/generator_tovra_duderev/faces/display_multimode.h"
#include "tools/generator_tovra_duderev/faces/envelope.h"
#include "tools/generator_tovra_duderev/faces/fft.h"
#include "tools/generator_tovra_duderev/faces/goniometer.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::faces {

QGraphicsItem* build_visualizer_face(nodes::ModuleNode& node, const nodes::FaceItemRequest& r) {
    const QString& k = r.kind;
    if (k == "VUMeterItem") return new VUMeterItem(r.node_id, r.stereo, r.size_opt, r.flipped, &node);
    if (k == "ScopeItem") return new ScopeItem(r.node_id, r.stereo, r.size_opt, &node);
    if (k == "TunerUIItem") return new TunerUIItem(r.node_id, r.stereo, r.size_opt, &node);
    if (k == "DebugItem") return new DebugItem(&node);
    if (k == "MidiMonitorUIItem") return new MidiMonitorUIItem(&node);
    if (k == "VectorScopeUIItem") return new VectorScopeUIItem(r.node_id, r.size_opt, r.xy, r.correlation, &node);
    if (k == "DisplayMultimodeUIItem") return new DisplayMultimodeUIItem(r.node_id, r.size_opt, &node);
    if (k == "SpectrumUIItem") return new SpectrumUIItem(r.node_id, r.stereo, r.size_opt, &node);
    if (k == "SpectrogramUIItem") return new SpectrogramUIItem(r.node_id, r.stereo, r.size_opt, &node);
    return nullptr;
}

void install_visualizer_faces() {
    static bool installed = false;
    if (installed) return;
    // Without this guard a second call would wrap the hook around itself, and unknown kinds would
    // be tried here twice.
    installed = true;
    auto& hook = nodes::node_services().build_face_item;
    // Has to be a copy: the hook is a reference to the slot overwritten next, so calling through
    // it would recurse endlessly.
    auto previous = hook;
    hook = [previous](nodes::ModuleNode& node, const nodes::FaceItemRequest& r) -> QGraphicsItem* {
        if (QGraphicsItem* item = build_visualizer_face(node, r)) return item;
        return previous ? previous(node, r) : nullptr;
    };
}

}  // namespace duderev::faces
