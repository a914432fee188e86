#include "port_item.h"

#include <QPainter>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::nodes {

namespace nc = node_constants;

PortItem::PortItem(bool output, const QString& type, const QString& label, QGraphicsItem* parent_node)
    : QGraphicsPathItem(parent_node), is_output(output), port_type(type), port_name(label) {
    QPainterPath outline;
    if (port_type == QLatin1String("midi")) {
        const double s = nc::real("PORT_MIDI_SIZE");
        outline.moveTo(0, -s);
        outline.lineTo(s, 0);
        outline.lineTo(0, s);
        outline.lineTo(-s, 0);
        outline.closeSubpath();
    } else {
        const double r = nc::real("PORT_RADIUS");
        outline.addEllipse(QPointF(0, 0), r, r);
    }
    setPath(outline);
    setAcceptHoverEvents(true);
    setCacheMode(QGraphicsItem::ItemCoordinateCache);
    _rebuild_palette();
}

void PortItem::_rebuild_palette() {
    if (port_type == QLatin1String("midi")) base_color_ = nc::color("COLOR_MIDI");
    else if (port_type == QLatin1String("audio")) base_color_ = nc::color("COLOR_AUDIO");
    else base_color_ = nc::color("COLOR_CONTROL");
    const double r = nc::real("PORT_RADIUS");
    gradient_ = QRadialGradient(QPointF(0, 0), r);
    gradient_.setColorAt(0.0, base_color_.darker(140));
    gradient_.setColorAt(0.65, base_color_);
    gradient_.setColorAt(1.0, base_color_.lighter(115));
    rim_pen_ = QPen(nc::color("COLOR_UI_LIGHT"), 1.5);
    QColor hover = nc::color("COLOR_UI_LIGHT");
    hover.setAlpha(120);
    hover_pen_ = QPen(hover, 2.5);
    setBrush(base_color_);
    setPen(rim_pen_);
    update();
}

QPainterPath PortItem::hover_outline() const {
    QPainterPath p;
    if (port_type == QLatin1String("midi")) {
        const double s = nc::real("PORT_MIDI_SIZE") * 1.6;
        p.moveTo(0, -s);
        p.lineTo(s, 0);
        p.lineTo(0, s);
        p.lineTo(-s, 0);
        p.closeSubpath();
    } else {
        const double r = nc::real("PORT_RADIUS") + 4;
        p.addEllipse(QPointF(0, 0), r, r);
    }
    return p;
}

QRectF PortItem::boundingRect() const {
    // Wide enough for the hover outline, so it is never clipped.
    const double m = 14.0;
    return QRectF(-m, -m, 2 * m, 2 * m);
}

void PortItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(gradient_);
    painter->setPen(rim_pen_);
    painter->drawPath(path());
    if (is_hovered) {
        painter->setBrush(Qt::NoBrush);
        painter->setPen(hover_pen_);
        painter->drawPath(hover_outline());
    }
}

void PortItem::hoverEnterEvent(QGraphicsSceneHoverEvent* event) {
    is_hovered = true;
    update();
    QGraphicsPathItem::hoverEnterEvent(event);
}

void PortItem::hoverLeaveEvent(QGraphicsSceneHoverEvent* event) {
    is_hovered = false;
    update();
    QGraphicsPathItem::hoverLeaveEvent(event);
}

}  // namespace duderev::nodes
