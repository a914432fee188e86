// Finding a module's face controls by parameter index or engine index, as
// the tool's sync and radio handlers do. UI thread only.
#pragma once

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::face_lookup {

inline nodes::ModuleNode* live_node(const canvas::DuderevCanvas* view, int node_id) {
    if (!view) return nullptr;
    auto it = view->active_node_index.find(node_id);
    return it != view->active_node_index.end() ? it->second : nullptr;
}

// The face control whose parameter index is `p_idx` (icons have none).
inline faces::FaceControl* control_at(const nodes::ModuleNode* node, int p_idx) {
    if (!node) return nullptr;
    for (faces::FaceControl* control : node->knobs)
        if (control && !control->is_icon() && control->p_idx == p_idx) return control;
    return nullptr;
}

inline int engine_index_of(const faces::FaceControl* control, int position) {
    return control && control->engine_idx >= 0 ? control->engine_idx : position;
}

// The first face control that stands for `engine_idx`.
inline faces::FaceControl* control_for_engine_index(const nodes::ModuleNode* node, int engine_idx) {
    if (!node) return nullptr;
    for (faces::FaceControl* control : node->knobs)
        if (control && !control->is_icon() && engine_index_of(control, control->p_idx) == engine_idx) return control;
    return nullptr;
}

}  // namespace duderev::face_lookup
