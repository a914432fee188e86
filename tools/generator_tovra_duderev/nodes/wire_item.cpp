#include "wire_item.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <QStyleOptionGraphicsItem>

#include <algorithm>
#include <cmath>

#include "port_item.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::nodes {

namespace nc = node_constants;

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

WireItem::WireItem(PortItem* start) : start_port(start) {
    setFlag(QGraphicsItem::ItemIsSelectable, true);
    setZValue(nc::integer("Z_WIRE"));
    // No item cache: a wire's box spans much of the canvas, so a cache is a
    // viewport-sized pixmap per wire, redrawn at every zoom step; filling the
    // kept outline costs less.
    _rebuild_palette();
}

void WireItem::update_path(std::optional<QPointF> end_point) {
    if (start_port) start_pos = start_port->scenePos();
    if (end_point) end_pos = *end_point;
    else if (end_port) end_pos = end_port->scenePos();
    std::optional<bool> s, e;
    if (start_port) s = start_port->is_output;
    if (end_port) e = end_port->is_output;
    setPath(wire_curve(start_pos, end_pos, s, e));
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

void WireItem::set_wire_colour(const QColor& colour) {
    wire_color = colour;
    idle_pen_ = QPen(wire_color, 4);
    active_pen_ = QPen(wire_color.lighter(125), 5);
    setPen(idle_pen_);
}

void WireItem::refresh_pen() {
    const bool selected = isSelected();
    const QPen& want = selected ? selected_pen_ : (current_level > 0.05 ? active_pen_ : idle_pen_);
    const double z = selected ? nc::integer("Z_NODE") : nc::integer("Z_WIRE");
    if (pen() != want) setPen(want);
    if (zValue() != z) setZValue(z);
}

void WireItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    // As the path item paints, without its selection frame.
    painter->setRenderHint(QPainter::Antialiasing);
    const QPen& p = pen();
    if (p.style() == Qt::NoPen) return;
    if (p.style() != Qt::SolidLine || p.isCosmetic() || p.widthF() <= 0 || brush().style() != Qt::NoBrush) {
        painter->setPen(p);
        painter->setBrush(brush());
        painter->drawPath(path());
        return;
    }
    if (!outline_pen_ || *outline_pen_ != p) {
        QPainterPathStroker stroker(p);
        outline_ = stroker.createStroke(path());
        outline_pen_ = p;
    }
    painter->fillPath(outline_, p.brush());
}

QPainterPath WireItem::shape() const {
    // What the path item's own shape is: the stroke under the pen plus the path.
    const QPen& p = pen();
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
    return result;
}

}  // namespace duderev::nodes
