/*
 * Draws the inlets and outlets of module nodes, a midi port as a diamond and the other types as a
 * circle. The constructor sets the outline and the palette step sets the colours; paint then looks
 * up a ready picture by type, colours, hover state and pixel ratio, and draws a new one only when
 * none matches. After a theme change a rebuilt palette is enough, since different colours give a
 * different key. The pictures sit in one static table shared by the ports, so painting has to stay
 * on the UI thread.
 */
#include "port_item.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>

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
    _rebuild_palette();
}

// Types other than midi and audio, such as wt, smp and spectrum, take the control colour.
// paint_port fills with the gradient, not with the brush set on the item.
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

// Only paint_port uses this larger outline. path() stays as it is on hover, so the item's shape
// does not grow under the mouse.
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
    return QRectF(-kReach, -kReach, 2 * kReach, 2 * kReach);
}

void PortItem::paint_port(QPainter* painter) const {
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

namespace {

// One picture per look of a port, shared by every port of that look: a patch
// holds a thousand ports in a handful of looks. Each is what a cache of the
// item in its own coordinates holds (its bounds and 2 pixels each side, at
// one pixel a unit), drawn the same way.
struct PortLook {
    QString type;
    // The gradient is not part of the key because it follows from the base colour. Anything else
    // that changes the drawing must enter operator==, or ports that look different would share a
    // picture.
    QRgb base, rim, hover;
    bool hovered;
    qreal ratio;
    bool operator==(const PortLook& o) const {
        return type == o.type && base == o.base && rim == o.rim && hover == o.hover && hovered == o.hovered &&
               ratio == o.ratio;
    }
};

size_t qHash(const PortLook& k, size_t seed = 0) {
    return qHashMulti(seed, k.type, k.base, k.rim, k.hover, k.hovered, k.ratio);
}

constexpr int kPictureMargin = 2;

}  // namespace

void PortItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    static QHash<PortLook, QPixmap> pictures;
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    const PortLook look{port_type, base_color_.rgba(), rim_pen_.color().rgba(), hover_pen_.color().rgba(),
                        is_hovered, ratio};
    auto found = pictures.constFind(look);
    if (found == pictures.constEnd()) {
        // Themes come and go; a few looks stay.
        if (pictures.size() > 64) pictures.clear();
        // With a reach of 14 the bounds are 28 units a side, 32 with the margin, so the picture is
        // 32 pixels square at ratio 1 and 64 at ratio 2.
        const QRect bounds = boundingRect().toAlignedRect().adjusted(-kPictureMargin, -kPictureMargin,
                                                                     kPictureMargin, kPictureMargin);
        QPixmap picture(bounds.size() * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QPainter p(&picture);
        p.setRenderHints(painter->renderHints());
        // The port is drawn around its centre, so it moves by 16 units each way to land in a
        // picture that starts at 0, 0.
        p.translate(-bounds.topLeft());
        paint_port(&p);
        p.end();
        // Clearing the table invalidates the earlier iterator, so found is taken again from the
        // insertion.
        found = pictures.insert(look, picture);
    }
    const QRect bounds = boundingRect().toAlignedRect();
    painter->drawPixmap(bounds.topLeft() - QPoint(kPictureMargin, kPictureMargin), *found);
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
