#include "node_toggles.h"

#include <QGraphicsSceneMouseEvent>
#include <QPainter>

#include "face_styles.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;
using catalogue::WidgetKind;

PaintedToggle::PaintedToggle(WidgetKind kind, const QString& control_name, double v,
                             int position_index, const QString& tooltip, QGraphicsItem* parent)
    : FaceControl(kind, control_name, position_index, parent), value(v) {
    default_val = v;
    resize(nc::real("KNOB_WIDTH"), nc::real("KNOB_HEIGHT"));
    setZValue(nc::integer("Z_CONTROL"));
    setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    if (!tooltip.isEmpty()) setToolTip(tooltip);
    _rebuild_palette();
}

void PaintedToggle::_rebuild_palette() {
    title_font_ = nc::font_app_px(8, true);
    state_font_ = nc::font_app_px(7, true);
    title_pen_ = QPen(nc::color("COLOR_TEXT_DIM"));
    state_pen_ = QPen(nc::color("COLOR_TEXT_BRIGHT"));
    update();
}

void PaintedToggle::update_value_external(const QVariant& v) {
    value = _as_float(v, value);
    update();
}

QString PaintedToggle::state_text() const {
    return value > 0.5 ? QStringLiteral("ON") : QStringLiteral("OFF");
}

void PaintedToggle::set_and_emit(double v) {
    value = v;
    update();
    emit valueChanged(p_idx, value);
}

void PaintedToggle::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(title_pen_);
    painter->setFont(title_font_);
    painter->drawText(QRectF(0, 0, 64, 15), Qt::AlignCenter, name);
    const QRectF square((size().width() - 32) / 2, 16, 32, 32);
    if (kind() == WidgetKind::Switch)
        paint_switch_for_style(*painter, nc::text("BUTTON_STYLE"), square, value > 0.5, false, false);
    else if (kind() == WidgetKind::Button)
        paint_switch_for_style(*painter, nc::text("TOGGLE_STYLE"), square, value > 0.5, false, false);
    else
        paint_led_for_style(*painter, nc::text("TOGGLE_STYLE"), square, value > 0.5, false, false);
    painter->setPen(state_pen_);
    painter->setFont(state_font_);
    painter->drawText(QRectF(0, 50, 64, 15), Qt::AlignCenter, state_text());
}

NodeSwitch::NodeSwitch(const QString& n, double v, int p, const QString& tip, QGraphicsItem* parent)
    : PaintedToggle(WidgetKind::Switch, n, v, p, tip, parent) {}

void NodeSwitch::update_value_external(const QVariant& v) {
    value = _as_float(v) > 0.5 ? 1.0 : 0.0;
    update();
    refresh_host_slots();
}

void NodeSwitch::toggle() {
    set_and_emit(value > 0.5 ? 0.0 : 1.0);
    refresh_host_slots();
}

void NodeSwitch::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return event->ignore();
    toggle();
    event->accept();
}

void NodeSwitch::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) {
    set_and_emit(_as_float(default_val));
    refresh_host_slots();
    event->accept();
}

NodeButton::NodeButton(const QString& n, double v, int p, const QString& tip, QGraphicsItem* parent)
    : PaintedToggle(WidgetKind::Button, n, v, p, tip, parent) {}

void NodeButton::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return event->ignore();
    set_and_emit(value > 0.5 ? 0.0 : 1.0);
    event->accept();
}

void NodeButton::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) {
    set_and_emit(_as_float(default_val));
    event->accept();
}

NodeTrigger::NodeTrigger(const QString& n, int p, const QString& tip, QGraphicsItem* parent)
    : PaintedToggle(WidgetKind::Trigger, n, 0.0, p, tip, parent) {}

QString NodeTrigger::state_text() const { return QString(); }

void NodeTrigger::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return event->ignore();
    set_and_emit(1.0);
    event->accept();
}

void NodeTrigger::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::LeftButton) set_and_emit(0.0);
}

}  // namespace duderev::faces
