/*
 * Plugs the data faces into the two places that create them: a table of child builders keyed by
 * display mode, and the hook the node model calls with a kind name. Installation has to precede
 * the construction of a Display Multimode, whose constructor reads the table once. A theme refresh
 * finds the concrete class by casting and rebuilds that item's palette in place.
 */
#include "tools/generator_tovra_duderev/faces/data_faces.h"

#include "tools/generator_tovra_duderev/faces/display_multimode.h"
#include "tools/generator_tovra_duderev/faces/market_ui.h"
#include "tools/generator_tovra_duderev/faces/osc_monitor_face.h"
#include "tools/generator_tovra_duderev/faces/waveform_display.h"
#include "tools/generator_tovra_duderev/faces/wavetable_scope.h"
#include "tools/generator_tovra_duderev/faces/world_clock_face.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::faces {

QGraphicsItem* build_data_face(nodes::ModuleNode& node, const nodes::FaceItemRequest& r) {
    if (r.kind == "OscMonitorUIItem") return new OscMonitorUIItem(&node);
    if (r.kind == "WorldClockDisplayUIItem") return new WorldClockDisplayUIItem(&node);
    if (r.kind == "MarketDisplayUIItem") return new MarketDisplayUIItem(&node);
    return nullptr;
}

bool rebuild_data_face_palette(QGraphicsItem* item) {
    if (auto* w = dynamic_cast<WaveformDisplayUIItem*>(item)) w->_rebuild_palette();
    else if (auto* t = dynamic_cast<WavetableScopeUIItem*>(item)) t->_rebuild_palette();
    else if (auto* o = dynamic_cast<OscMonitorUIItem*>(item)) o->_rebuild_palette();
    else if (auto* c = dynamic_cast<WorldClockDisplayUIItem*>(item)) c->_rebuild_palette();
    else if (auto* m = dynamic_cast<MarketDisplayUIItem*>(item)) m->_rebuild_palette();
    else return false;
    return true;
}

void install_data_faces() {
    static bool installed = false;
    // A second pass would put another layer around the hook, so the flag is set before any work.
    if (installed) return;
    installed = true;
    auto& children = DisplayMultimodeUIItem::extra_children();
    children[2] = [](int id, int size, QGraphicsItem* parent) -> QGraphicsItem* {
        return new WaveformDisplayUIItem(id, size, parent);
    };
    children[3] = [](int id, int size, QGraphicsItem* parent) -> QGraphicsItem* {
        return new WavetableScopeUIItem(id, size, parent);
    };
    // The reference makes the assignment below replace the shared hook, while `previous` is a copy
    // taken first. Capturing the reference instead would make the new builder call itself for a
    // kind it does not know.
    auto& hook = nodes::node_services().build_face_item;
    auto previous = hook;
    hook = [previous](nodes::ModuleNode& node, const nodes::FaceItemRequest& r) -> QGraphicsItem* {
        if (QGraphicsItem* item = build_data_face(node, r)) return item;
        return previous ? previous(node, r) : nullptr;
    };
}

}  // namespace duderev::faces
