// The tick gate that the Display Multimode's engine-reading children share:
// nothing while hidden or outside a scene; with the module's Power (control
// 0) off the shown picture is dropped once through `drop` and the engine is
// left alone; then the item must be on screen and the tool must have an
// engine library. UI thread only.
#pragma once

#include <QGraphicsItem>

#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/faces/viz_common.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"

namespace duderev::faces {

// The library a tick may call, or null.
template <typename Drop>
EngineLibrary* gated_engine(QGraphicsItem* item, bool& shown, Drop&& drop) {
    if (!item->isVisible() || !item->scene()) return nullptr;
    if (module_value_at(hosting_module(item), 0, 1.0) < 0.5) {
        if (shown) {
            shown = false;
            drop();
            item->update();
        }
        return nullptr;
    }
    if (!visible_in_view(item)) return nullptr;
    CanvasHost* host = viz_host(item);
    return host ? host->engine_lib() : nullptr;
}

}  // namespace duderev::faces
