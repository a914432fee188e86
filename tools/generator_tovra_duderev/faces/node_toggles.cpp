/*
 * Runs the two-state face cells. A shared base paints a title, the artwork and a state label,
 * while subclasses replace the artwork, its square or the label. Clicks go through set_and_emit,
 * which stores, repaints and signals; values from outside go through update_value_external, which
 * sends no signal. A switch also refreshes its host's slots once the new value is stored, and a
 * trigger holds 1 between press and release.
 */
#include "node_toggles.h"

#include <QGraphicsSceneMouseEvent>
#include <QPainter>

#include <cmath>

#include "face_styles.h"
#include "trigger_styles.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;
using catalogue::WidgetKind;

// The starting value doubles as the default that a double-click returns to. It is stored as given,
// not rounded to 0 or 1.
PaintedToggle::PaintedToggle(WidgetKind kind, const QString& control_name, double v,
                             int position_index, const QString& tooltip, QGraphicsItem* parent)
    : FaceControl(kind, control_name, position_index, parent), value(v) {
    default_val = v;
    resize(nc::real("KNOB_WIDTH"), nc::real("KNOB_HEIGHT"));
    setZValue(nc::integer("Z_CONTROL"));
    if (!tooltip.isEmpty()) setToolTip(tooltip);
    _rebuild_palette();
}

// Caches the fonts and pens that paint uses, so it has to run again when the palette changes.
void PaintedToggle::_rebuild_palette() {
    title_font_ = nc::font_app_px(8, true);
    state_font_ = nc::font_app_px(7, true);
    title_pen_ = QPen(nc::color("COLOR_TEXT_DIM"));
    on_pen_ = QPen(nc::color("COLOR_TEXT_BRIGHT"));
    off_pen_ = QPen(nc::color("COLOR_TEXT_DIM"));
    update();
}

void PaintedToggle::update_value_external(const QVariant& v) {
    value = _as_float(v) > 0.5 ? 1.0 : 0.0;
    update();
}

QString PaintedToggle::state_text() const {
    return is_on() ? QStringLiteral("ON") : QStringLiteral("OFF");
}

QRectF PaintedToggle::art_rect() const {
    // In a cell 64 wide the square starts at (64 - 32) / 2 = 16 and spans 16 to 48 both ways.
    return QRectF((size().width() - 32) / 2, 16, 32, 32);
}

void PaintedToggle::paint_art(QPainter& painter, const QRectF& square) const {
    const char* key = kind() == WidgetKind::Switch ? "BUTTON_STYLE" : "TOGGLE_STYLE";
    paint_switch_for_style(painter, nc::text(key), square, is_on(), false, false);
}

void PaintedToggle::set_and_emit(double v) {
    // The value is stored before the signal, so a slot that reads current_value sees the new
    // state.
    value = v;
    update();
    emit valueChanged(p_idx, value);
}

bool PaintedToggle::toggle_to_default() {
    const double target = _as_float(default_val);
    // The tolerance absorbs rounding error; a value already at its default causes no repaint and
    // no signal.
    if (std::fabs(value - target) <= 1e-6) return false;
    set_and_emit(target);
    return true;
}

void PaintedToggle::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    const double w = size().width();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(title_pen_);
    painter->setFont(title_font_);
    title_text_.draw(painter, QRectF(0, 0, w, 15), Qt::AlignCenter, name);
    paint_art(*painter, art_rect());
    painter->setPen(is_on() ? on_pen_ : off_pen_);
    painter->setFont(state_font_);
    state_text_.draw(painter, QRectF(0, state_label_y(), w, 15), Qt::AlignCenter, state_text());
}

NodeSwitch::NodeSwitch(const QString& n, double v, int p, const QString& tip, QGraphicsItem* parent)
    : PaintedToggle(WidgetKind::Switch, n, v, p, tip, parent) {}

void NodeSwitch::update_value_external(const QVariant& v) {
    PaintedToggle::update_value_external(v);
    refresh_host_slots();
}

void NodeSwitch::toggle() {
    set_and_emit(is_on() ? 0.0 : 1.0);
    refresh_host_slots();
}

void NodeSwitch::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return event->ignore();
    toggle();
    event->accept();
}

// Qt delivers a plain press before the double-click, so the first click has already toggled. With
// default 0, a switch at 0 goes to 1 and back to 0, while one at 1 goes to 0 and the reset finds
// nothing to do.
void NodeSwitch::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return event->ignore();
    if (toggle_to_default()) refresh_host_slots();
    event->accept();
}

NodeButton::NodeButton(const QString& n, double v, int p, const QString& tip, QGraphicsItem* parent)
    : PaintedToggle(WidgetKind::Button, n, v, p, tip, parent) {}

void NodeButton::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return event->ignore();
    set_and_emit(is_on() ? 0.0 : 1.0);
    event->accept();
}

void NodeButton::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return event->ignore();
    toggle_to_default();
    event->accept();
}

NodeTrigger::NodeTrigger(const QString& n, int p, const QString& tip, QGraphicsItem* parent)
    : PaintedToggle(WidgetKind::Trigger, n, 0.0, p, tip, parent) {
    default_val = 0.0;
}

QString NodeTrigger::state_text() const { return name.left(4).toUpper(); }

QRectF NodeTrigger::art_rect() const {
    // Smaller and lower than the base square: 20 to 44 across a 64-wide cell and 22 to 46 down,
    // clear of the label at 50.
    return QRectF((size().width() - 24) / 2, 22, 24, 24);
}

void NodeTrigger::paint_art(QPainter& painter, const QRectF& square) const {
    trigger::paint_for_style(nc::text("TRIGGER_STYLE"), painter, square, is_on(), false, false);
}

void NodeTrigger::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return event->ignore();
    set_and_emit(1.0);
    // Accepting the press makes this item the mouse grabber, so the release arrives even if the
    // cursor has left the cell. Without it the value would stay at 1.
    event->accept();
}

void NodeTrigger::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return event->ignore();
    set_and_emit(0.0);
    event->accept();
}

// The second click of a double-click is one more press: a second pulse.
void NodeTrigger::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) { mousePressEvent(event); }

}  // namespace duderev::faces
