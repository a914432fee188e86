// One cable between two ports, drawn as a cubic curve. UI thread only.
#pragma once

#include <QGraphicsPathItem>
#include <QList>
#include <QPen>
#include <QPolygonF>
#include <QRect>

#include <optional>

namespace duderev::nodes {

class PortItem;

// Wire-level array entries that animate cables: node ids 0 .. kWireLevelSlots - 1.
inline constexpr int kWireLevelSlots = 8192;

class WireItem : public QGraphicsPathItem {
public:
    explicit WireItem(PortItem* start_port);
    ~WireItem() override;

    PortItem* start_port = nullptr;
    PortItem* end_port = nullptr;
    QPointF start_pos;
    QPointF end_pos;
    double current_level = 0.0;
    int dst_node_id = -1;
    bool is_mono = false;
    QColor wire_color;

    QPen idle_pen() const { return idle_pen_; }
    QPen active_pen() const { return active_pen_; }
    QPen selected_pen() const { return selected_pen_; }

    // Follows the ports; with a point, the loose end goes there (dragging).
    void update_path(std::optional<QPointF> end_point = std::nullopt);
    void update_level(double level);
    void _rebuild_palette();
    // Takes a new base colour: the idle and active pens follow and the idle pen shows.
    void set_wire_colour(const QColor& colour);
    // Picks pen and depth from selection and level; changes only what differs.
    void refresh_pen();

    // The stroke is outlined once per route and pen width and then filled,
    // and the hit shape is kept the same way: a pan or a pointer move over
    // many wires strokes nothing anew. The outline's curves are split into
    // lines once per zoom scale, and only the part of them inside what is
    // being painted is filled.
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;
    QPainterPath shape() const override;

    // The filled outline of the current route and pen as polygons mapped by
    // `map` (a uniform scale and a translation), its curves split as the
    // raster engine splits them at `flatten_scale` device pixels per unit;
    // empty without a plain pen. Valid until the next call on this wire.
    const QList<QPolygonF>& device_outline(const QTransform& map, double flatten_scale);
    // True when the pen is one the fast paths fill (solid, not cosmetic,
    // wider than nothing, no brush of the item's own).
    bool plain_stroke() const;

    // The wires of a scene in the order they joined it, which is the order
    // the scene stacks wires of equal depth in.
    static const QList<WireItem*>& wires_in(const QGraphicsScene* scene);

    // A pass of the canvas's paint in which the canvas fills the wires at the
    // wire depth itself, all in one image, before the scene paints its items
    // (`painter` is the pass's painter; `rects` the device rectangles being
    // painted). A wire the pass filled skips its own paint in that pass; the
    // wires the pass leaves (selected ones, above the modules) paint alone,
    // inside `rects`.
    static void begin_layer_pass(const QPainter* painter, const QList<QRect>& rects);
    static void end_layer_pass();
    void mark_filled_by_layer();

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

private:
    QPen idle_pen_, active_pen_, selected_pen_;
    // The outline of the current route under the pen of `outline_pen_`, and
    // the hit shape under the pen of `shape_pen_`; update_path drops both.
    mutable QPainterPath outline_, shape_;
    mutable std::optional<QPen> outline_pen_, shape_pen_;
    // The outline split into lines at the scale `flat_scale_` (item
    // coordinates), and those lines in device pixels.
    QList<QPolygonF> flat_, device_;
    double flat_scale_ = -1.0;
    quint64 layer_pass_ = 0;
    const QPainterPath& current_outline();
    void leave_scene_list();
    const QGraphicsScene* listed_in_ = nullptr;
};

// The curve from `start` to `end`: handles leave an outlet to the right and
// an inlet to the left; a missing start port counts as an outlet, a missing
// end port as an inlet.
QPainterPath wire_curve(const QPointF& start, const QPointF& end, std::optional<bool> start_is_output,
                        std::optional<bool> end_is_output);

// One step of the level animation over `wires`: each wire with a destination
// id in range takes levels[id] and that entry decays by 0.8.
template <typename Wires>
void animate_wire_levels(const Wires& wires, float* levels) {
    for (WireItem* w : wires) {
        if (!w || w->dst_node_id < 0 || w->dst_node_id >= kWireLevelSlots) continue;
        w->update_level(levels[w->dst_node_id]);
        levels[w->dst_node_id] *= 0.8f;
    }
}

}  // namespace duderev::nodes
