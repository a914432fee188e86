/*
 * Paints knobs, LEDs and switches through three replaceable painters, one per kind of control. A
 * setter stores a painter in a function-local static, and the matching paint function looks there
 * on every call, falling back to a built-in drawing while the slot is empty. A new painter
 * therefore takes effect at the next paint, but nothing here asks for a repaint. The slots are
 * shared by the whole process and have no locking.
 */
#include "face_styles.h"

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;

namespace {

KnobStylePainter& knob_painter() {
    static KnobStylePainter p;
    return p;
}

LedStylePainter& led_painter() {
    static LedStylePainter p;
    return p;
}

SwitchStylePainter& switch_painter() {
    static SwitchStylePainter p;
    return p;
}

void default_knob(QPainter& painter, const KnobPaintArgs& a) {
    painter.setPen(QPen(nc::color("COLOR_BORDER_IDLE"), 3));
    painter.setBrush(nc::color("COLOR_BG_DARK"));
    painter.drawEllipse(a.disc);
    // Arc from 225 degrees clockwise over 270 degrees of travel.
    const QRectF ring = a.disc.adjusted(2, 2, -2, -2);
    // A bipolar knob starts at the top, 90 degrees, which is where a unipolar arc stands at
    // position 0.5: 225 - 135.
    const int start = a.bipolar ? 90 * 16 : 225 * 16;
    const double from = a.bipolar ? 0.5 : 0.0;
    // Negative spans run clockwise. Bipolar at 0.75 gives -0.25 * 270 * 16 = -1080, or 67.5
    // degrees clockwise; at 0.25 the sign flips and the arc grows to the left.
    const int span = int(-(a.position - from) * 270.0 * 16.0);
    painter.setPen(QPen(nc::color("COLOR_CONTROL"), 3, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(ring, start, span);
}

// Style, hover and disabled are ignored, so these states look alike until a painter is set.
void default_led(QPainter& painter, const QString&, const QRectF& square, bool on, bool, bool) {
    painter.setPen(QPen(nc::color("COLOR_BORDER_IDLE"), 1));
    painter.setBrush(on ? nc::color("COLOR_CONTROL") : nc::color("COLOR_BG_DARK"));
    painter.drawEllipse(square);
}

}  // namespace

// Passing an empty painter brings the built-in drawing back.
void set_knob_style_painter(KnobStylePainter painter) { knob_painter() = std::move(painter); }
void set_led_style_painter(LedStylePainter painter) { led_painter() = std::move(painter); }
void set_switch_style_painter(SwitchStylePainter painter) { switch_painter() = std::move(painter); }

void paint_knob_for_style(QPainter& painter, const KnobPaintArgs& args) {
    if (knob_painter()) knob_painter()(painter, args);
    else default_knob(painter, args);
}

void paint_led_for_style(QPainter& painter, const QString& style, const QRectF& square, bool on,
                         bool hover, bool disabled) {
    if (led_painter()) led_painter()(painter, style, square, on, hover, disabled);
    else default_led(painter, style, square, on, hover, disabled);
}

void paint_switch_for_style(QPainter& painter, const QString& style, const QRectF& square, bool on,
                            bool hover, bool disabled) {
    // Switches have no default drawing of their own and borrow the LED's.
    if (switch_painter()) switch_painter()(painter, style, square, on, hover, disabled);
    else default_led(painter, style, square, on, hover, disabled);
}

}  // namespace duderev::faces
