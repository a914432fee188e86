/*
 * Draws a cable by turning its curve into a stroke outline, splitting that outline into lines and
 * filling the part being painted. Each stage is kept and redone only when its input changes: the
 * route and pen for the outline, the zoom scale for the lines. Selection and level changes meet in
 * refresh_pen, which picks the pen the outline is keyed by. Two function-local statics are shared
 * by the wires: the list of wires per scene, kept up by itemChange and the destructor, and the
 * current layer pass, which tells paint whether a wire is already filled.
 */
#include "wire_item.h"

#include <QGraphicsScene>
#include <QHash>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPaintDevice>
#include <QStyleOptionGraphicsItem>

#include <algorithm>
#include <cmath>
#include <vector>

#include "port_item.h"
#include "wire_raster.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::nodes {

namespace nc = node_constants;

namespace {

// The serial goes up at both the start and the end of a pass, so a mark left on a wire by an
// earlier pass cannot match a later one. A new wire's mark of 0 matches none, since the first pass
// has serial 1.
struct LayerPass {
    const QPainter* painter = nullptr;
    QList<QRect> rects;
    quint64 serial = 0;
};

LayerPass& layer_pass() {
    static LayerPass pass;
    return pass;
}

QHash<const QGraphicsScene*, QList<WireItem*>>& scene_lists() {
    static QHash<const QGraphicsScene*, QList<WireItem*>> lists;
    return lists;
}

}  // namespace

// The handles are half the horizontal distance long, but at least WIRE_BEZIER_OFFSET, so ports
// close above each other still get a bend. From x 0 to x 400 both handles sit at x 200, if the
// offset is no larger than that.
QPainterPath wire_curve(const QPointF& start, const QPointF& end, std::optional<bool> start_is_output,
                        std::optional<bool> end_is_output) {
    const double dx = end.x() - start.x();
    const double d = std::max(std::fabs(dx) * 0.5, nc::real("WIRE_BEZIER_OFFSET"));
    const double h1 = start_is_output.value_or(true) ? d : -d;
    const double h2 = end_is_output.value_or(false) ? d : -d;
    QPainterPath path(start);
    path.cubicTo(QPointF(start.x() + h1, start.y()), QPointF(end.x() + h2, end.y()), end);
    return path;
}

// The palette is built here with is_mono still false, so setting it later shows only after another
// _rebuild_palette call. The curve stays empty until update_path runs.
WireItem::WireItem(PortItem* start) : start_port(start) {
    setFlag(QGraphicsItem::ItemIsSelectable, true);
    setZValue(nc::integer("Z_WIRE"));
    // No item cache: a wire's box spans much of the canvas, so a cache is a
    // viewport-sized pixmap per wire, redrawn at every zoom step; filling the
    // kept outline costs less.
    _rebuild_palette();
}

// The list must be left here: virtual calls from the base class destructors no longer reach this
// class's itemChange, and the list would keep a dangling pointer.
WireItem::~WireItem() { leave_scene_list(); }

// Looks up without inserting, so asking about a scene without wires adds no entry. The reference
// points into the table; use it only until a wire next joins or leaves a scene.
const QList<WireItem*>& WireItem::wires_in(const QGraphicsScene* scene) {
    static const QList<WireItem*> none;
    const auto it = scene_lists().constFind(scene);
    return it == scene_lists().constEnd() ? none : *it;
}

// Goes by listed_in_, not scene(), because scene() already gives the new scene when itemChange
// calls this.
void WireItem::leave_scene_list() {
    if (!listed_in_) return;
    const auto it = scene_lists().find(listed_in_);
    if (it != scene_lists().end()) {
        it->removeOne(this);
        // Dropping an empty list keeps a dead scene's address from lingering as a key.
        if (it->isEmpty()) scene_lists().erase(it);
    }
    listed_in_ = nullptr;
}

void WireItem::begin_layer_pass(const QPainter* painter, const QList<QRect>& rects) {
    LayerPass& pass = layer_pass();
    pass.painter = painter;
    pass.rects = rects;
    ++pass.serial;
}

// Clearing the painter matters because a later painter may be created at the same address and
// would be taken for this pass's.
void WireItem::end_layer_pass() {
    LayerPass& pass = layer_pass();
    pass.painter = nullptr;
    pass.rects.clear();
    ++pass.serial;
}

void WireItem::mark_filled_by_layer() { layer_pass_ = layer_pass().serial; }

void WireItem::update_path(std::optional<QPointF> end_point) {
    if (start_port) start_pos = start_port->scenePos();
    // A given point wins over a connected end port.
    if (end_point) end_pos = *end_point;
    else if (end_port) end_pos = end_port->scenePos();
    std::optional<bool> s, e;
    if (start_port) s = start_port->is_output;
    if (end_port) e = end_port->is_output;
    setPath(wire_curve(start_pos, end_pos, s, e));
    // The caches compare pens only and would not notice a new route, so both keys are dropped. The
    // split lines follow, as current_outline resets their scale when it strokes again.
    outline_pen_.reset();
    shape_pen_.reset();
}

void WireItem::update_level(double level) {
    current_level = level;
    refresh_pen();
}

void WireItem::_rebuild_palette() {
    const QString type = start_port ? start_port->port_type : QStringLiteral("control");
    if (type == QLatin1String("midi")) wire_color = nc::color("COLOR_MIDI");
    else if (type == QLatin1String("wt") || type == QLatin1String("smp") || type == QLatin1String("spectrum"))
        wire_color = nc::color("COLOR_DATA");
    else if (type == QLatin1String("audio"))
        wire_color = is_mono ? nc::color("COLOR_MONO_AUDIO") : nc::color("COLOR_AUDIO");
    else wire_color = is_mono ? nc::color("COLOR_MONO_CTRL") : nc::color("COLOR_CONTROL");
    idle_pen_ = QPen(wire_color, 4);
    active_pen_ = QPen(wire_color.lighter(125), 5);
    selected_pen_ = QPen(nc::color("COLOR_SELECTION"), 6);
    // Force the pen to be re-applied.
    setPen(QPen(Qt::NoPen));
    refresh_pen();
}

// Sets the idle pen directly, whatever the selection and level, until the next refresh_pen. The
// selected pen keeps its colour.
void WireItem::set_wire_colour(const QColor& colour) {
    wire_color = colour;
    idle_pen_ = QPen(wire_color, 4);
    active_pen_ = QPen(wire_color.lighter(125), 5);
    setPen(idle_pen_);
}

void WireItem::refresh_pen() {
    const bool selected = isSelected();
    // Selection wins over level. A level of 1.0 that decays by 0.8 a step reaches the idle pen
    // after fourteen decays: 0.8^13 is 0.055, 0.8^14 is 0.044.
    const QPen& want = selected ? selected_pen_ : (current_level > 0.05 ? active_pen_ : idle_pen_);
    const double z = selected ? nc::integer("Z_NODE") : nc::integer("Z_WIRE");
    if (pen() != want) setPen(want);
    if (zValue() != z) setZValue(z);
}

// A cosmetic pen keeps its width in device pixels, so an outline in item units would be wrong at
// other zooms; a brush would need the curve's inside filled too.
bool WireItem::plain_stroke() const {
    const QPen& p = pen();
    return p.style() == Qt::SolidLine && !p.isCosmetic() && p.widthF() > 0 && brush().style() == Qt::NoBrush;
}

const QPainterPath& WireItem::current_outline() {
    const QPen& p = pen();
    if (!outline_pen_ || *outline_pen_ != p) {
        QPainterPathStroker stroker(p);
        outline_ = stroker.createStroke(path());
        outline_pen_ = p;
        flat_scale_ = -1.0;
    }
    return outline_;
}

const QList<QPolygonF>& WireItem::device_outline(const QTransform& map, double flatten_scale) {
    device_.clear();
    if (!plain_stroke()) return device_;
    // Must come before the scale test: a new outline sets flat_scale_ to -1, which forces the
    // split below.
    const QPainterPath& outline = current_outline();
    if (flat_scale_ != flatten_scale) {
        flat_ = flatten_outline(outline, flatten_scale);
        flat_scale_ = flatten_scale;
    }
    device_.reserve(flat_.size());
    for (const QPolygonF& polygon : flat_) device_ << map.map(polygon);
    return device_;
}

void WireItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    // As the path item paints, without its selection frame.
    painter->setRenderHint(QPainter::Antialiasing);
    const QPen& p = pen();
    if (p.style() == Qt::NoPen) return;
    if (!plain_stroke()) {
        painter->setPen(p);
        painter->setBrush(brush());
        painter->drawPath(path());
        return;
    }
    const LayerPass& pass = layer_pass();
    const bool in_pass = pass.painter && painter == pass.painter;
    if (in_pass && layer_pass_ == pass.serial) return;  // the canvas filled it with the others

    // The outline's lines in the painter's untransformed coordinates, split
    // as finely as the raster engine splits them for the device (a
    // high-density screen's scale included); then only the part inside what
    // is being painted is filled.
    const QTransform world = painter->worldTransform();
    const QTransform device = painter->deviceTransform();
    if (!is_uniform_scale(world) || !is_uniform_scale(device)) {
        painter->fillPath(current_outline(), p.brush());
        return;
    }
    // The lines are mapped by the world transform but split for the device: zoom 1.5 on a screen
    // of ratio 2 maps by 1.5 and splits at 3.
    const QList<QPolygonF>& polygons = device_outline(world, device.m11());
    QRectF bounds;
    for (const QPolygonF& polygon : polygons) bounds |= polygon.boundingRect();
    QList<QRect> rects;
    if (in_pass) {
        rects = pass.rects;
    } else {
        const QPaintDevice* target = painter->device();
        QRect all = target ? QRect(0, 0, target->width(), target->height()) : bounds.toAlignedRect();
        // The clip box is in logical coordinates, so it is mapped here, before the transform is
        // reset.
        if (painter->hasClipping()) all &= world.mapRect(painter->clipBoundingRect()).toAlignedRect();
        rects << all;
    }
    painter->save();
    painter->resetTransform();
    painter->setPen(Qt::NoPen);
    painter->setBrush(p.brush());
    QPolygonF cut;
    for (const QRect& r : rects) {
        if (!bounds.intersects(QRectF(r))) continue;
        // Wholly inside: the lines as they are, so the fill is the raster
        // engine's own fill of the outline.
        const bool whole = QRectF(r).contains(bounds);
        QPainterPath part;
        // A new path fills odd-even, which would punch holes where the stroke overlaps itself.
        // device_outline has just brought outline_ up to date.
        part.setFillRule(outline_.fillRule());
        for (const QPolygonF& polygon : polygons) {
            if (whole) {
                part.addPolygon(polygon);
                continue;
            }
            clip_polygon(polygon, r, cut);
            if (cut.size() > 2) part.addPolygon(cut);
        }
        if (!part.isEmpty()) painter->drawPath(part);
    }
    painter->restore();
}

QPainterPath WireItem::shape() const {
    // What the path item's own shape is: the stroke under the pen plus the path.
    const QPen& p = pen();
    // The whole pen is the key, so the hit area widens with the active and selected pens.
    if (!shape_pen_ || *shape_pen_ != p) {
        QPainterPathStroker stroker;
        stroker.setWidth(p.widthF() <= 0 ? 0.00000001 : p.widthF());
        stroker.setCapStyle(p.capStyle());
        stroker.setJoinStyle(p.joinStyle());
        stroker.setMiterLimit(p.miterLimit());
        shape_ = stroker.createStroke(path());
        shape_.addPath(path());
        shape_pen_ = p;
    }
    return shape_;
}

QVariant WireItem::itemChange(GraphicsItemChange change, const QVariant& value) {
    const QVariant result = QGraphicsPathItem::itemChange(change, value);
    if (change == ItemSelectedHasChanged) refresh_pen();
    if (change == ItemSceneHasChanged) {
        // Leaving first keeps a wire in at most one list; with a null scene it just leaves.
        leave_scene_list();
        if (const QGraphicsScene* now = scene()) {
            scene_lists()[now].append(this);
            listed_in_ = now;
        }
    }
    return result;
}

}  // namespace duderev::nodes
