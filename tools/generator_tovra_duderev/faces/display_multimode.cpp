/*
 * Holds up to five visualizers as child items and forwards the wrapper's tick to the one that
 * matches the module's mode. Each tick reads the mode again, so a changed control swaps visibility
 * first and then ticks the new child in the same pass. The bounding rectangle follows the active
 * child, which ties every mode change to a geometry notice.
 */
#include "tools/generator_tovra_duderev/faces/display_multimode.h"

#include <cmath>

#include "tools/generator_tovra_duderev/faces/analyzers.h"
#include "tools/generator_tovra_duderev/faces/envelope.h"
#include "tools/generator_tovra_duderev/faces/fft.h"
#include "tools/generator_tovra_duderev/faces/viz_common.h"
#include "tools/generator_tovra_duderev/faces/waveform_display.h"
#include "tools/generator_tovra_duderev/faces/wavetable_scope.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace nc = duderev::node_constants;

namespace duderev::faces {

namespace {
// A mode outside 0 to 4 falls back to 0, so 5 and -1 both show the strip chart.
int valid_mode(int mode) { return mode < 0 || mode > 4 ? 0 : mode; }

void copy_id(QGraphicsItem* item, int id) {
    if (auto* s = dynamic_cast<StripchartUIItem*>(item)) s->node_id = id;
    else if (auto* e = dynamic_cast<EnvelopeDisplayUIItem*>(item)) e->node_id = id;
    else if (auto* g = dynamic_cast<SpectrogramUIItem*>(item)) g->node_id = id;
    else if (auto* w = dynamic_cast<WaveformDisplayUIItem*>(item)) w->node_id = id;
    else if (auto* t = dynamic_cast<WavetableScopeUIItem*>(item)) t->node_id = id;
}
}  // namespace

std::map<int, DisplayMultimodeUIItem::ChildBuilder>& DisplayMultimodeUIItem::extra_children() {
    static std::map<int, ChildBuilder> builders;
    return builders;
}

DisplayMultimodeUIItem::DisplayMultimodeUIItem(int id, int size, QGraphicsItem* parent)
    : QGraphicsItem(parent), size_opt(size), node_id_(id) {
    // The children do the drawing, so Qt need not call paint for the wrapper.
    setFlag(ItemHasNoContents, true);
    if (const auto* module = dynamic_cast<const nodes::ModuleNode*>(parent); module && module->blueprint) {
        const int cols = module->blueprint->extra_width_cols;
        if (cols > 0) {
            const double unit = nc::real("KNOB_WIDTH") + 1;
            left_inset = cols * (module->blueprint->wide_module ? unit * nc::real("WIDE_MODULE_SCALE") : unit);
        }
    }
    const QSizeF dims = strip_dims(size_opt);
    children_by_mode[0] = new StripchartUIItem(id, size_opt, this);
    children_by_mode[1] = new EnvelopeDisplayUIItem(id, size_opt, this);
    // A mode with no builder, or whose builder returns null, gets no map entry; child() then
    // returns null and the tick has nothing to forward.
    for (int mode : {2, 3})
        if (auto it = extra_children().find(mode); it != extra_children().end() && it->second)
            if (QGraphicsItem* c = it->second(id, size_opt, this)) children_by_mode[mode] = c;
    children_by_mode[4] = new SpectrogramUIItem(id, false, size_opt, this, int(dims.width()), int(dims.height()));
    for (auto& [mode, c] : children_by_mode) c->setPos(left_inset, 0);
    // The base constructor has already set the parent, so the mode can be read here and the right
    // child is visible before the first tick.
    active_mode = valid_mode(_read_mode());
    for (auto& [mode, c] : children_by_mode) c->setVisible(mode == active_mode);
}

QGraphicsItem* DisplayMultimodeUIItem::child(int mode) const {
    auto it = children_by_mode.find(mode);
    return it == children_by_mode.end() ? nullptr : it->second;
}

void DisplayMultimodeUIItem::set_node_id(int id) {
    node_id_ = id;
    // Each child keeps its own copy of the id, so all of them are updated, including the hidden
    // ones.
    for (auto& [mode, c] : children_by_mode) copy_id(c, id);
}

QRectF DisplayMultimodeUIItem::boundingRect() const {
    if (QGraphicsItem* c = child(active_mode)) {
        const QRectF r = c->boundingRect();
        return QRectF(0, 0, r.width() + left_inset, r.height());
    }
    const QSizeF dims = strip_dims(size_opt);
    return QRectF(0, 0, dims.width() + left_inset, dims.height());
}

int DisplayMultimodeUIItem::_read_mode() const {
    const auto* module = dynamic_cast<const nodes::ModuleNode*>(parentItem());
    if (!module || module->knobs.size() < 2) return 0;
    const double v = module_value_at(module, 1, 0.0);
    return int(std::nearbyint(v));
}

void DisplayMultimodeUIItem::tl_viz_tick() {
    const int mode = valid_mode(_read_mode());
    if (mode != active_mode) {
        // This must come before active_mode changes, because boundingRect() depends on it and Qt
        // needs to hear of the change while the old rectangle still holds.
        prepareGeometryChange();
        for (auto& [m, c] : children_by_mode) c->setVisible(m == mode);
        active_mode = mode;
        slow_tick_phase = 0;
    }
    auto* api = dynamic_cast<UiTickFaceApi*>(child(active_mode));
    if (!api || api->_TL_VIZ_RATE() == VizRate::None) return;
    if (api->_TL_VIZ_RATE() == VizRate::Slow) {
        // The phase alternates between 1 and 0, and the child runs on 0. After a switch resets it,
        // the first tick moves it to 1 and returns, and the second brings it back to 0 and ticks
        // the child.
        slow_tick_phase = (slow_tick_phase + 1) % 2;
        if (slow_tick_phase != 0) return;
    }
    api->tl_viz_tick();
}

}  // namespace duderev::faces
