/*
 * Draws a lamp and an icon that take no mouse presses. Both cache their fonts and pens in
 * _rebuild_palette, which the constructors call once and which has to run again when the theme
 * changes, since paint reads the cached members. The lamp's value comes in through
 * update_value_external, which asks for a repaint, and paint then picks the lamp state, caption
 * and caption pen from is_on. The icon holds no value and is built once in its constructor.
 */
#include "node_led.h"

#include <QPainter>

#include "face_styles.h"
#include "settings/icons.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;

NodeLED::NodeLED(const QString& led_name, int position_index, const QString& tooltip,
                 QGraphicsItem* parent)
    : FaceControl(catalogue::WidgetKind::Led, led_name, position_index, parent) {
    default_val = 0.0;
    resize(nc::real("KNOB_WIDTH"), nc::real("KNOB_HEIGHT"));
    setZValue(nc::integer("Z_CONTROL"));
    // With no accepted buttons, Qt hands a press on the lamp to whatever item lies beneath it.
    setAcceptedMouseButtons(Qt::NoButton);
    if (!tooltip.isEmpty()) setToolTip(tooltip);
    _rebuild_palette();
}

void NodeLED::_rebuild_palette() {
    title_font_ = nc::font_app_px(8, true);
    state_font_ = nc::font_app_px(7, true);
    title_pen_ = QPen(nc::color("COLOR_TEXT_DIM"));
    on_pen_ = QPen(nc::color("COLOR_TEXT_BRIGHT"));
    off_pen_ = QPen(nc::color("COLOR_TEXT_DIM"));
    update();
}

void NodeLED::update_value_external(const QVariant& v) {
    value = v;
    update();
}

void NodeLED::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(title_pen_);
    painter->setFont(title_font_);
    title_text_.draw(painter, QRectF(0, 0, 64, 15), Qt::AlignCenter, name);
    const bool on = is_on();
    // The 20-pixel square starting at x 22 has its centre at 32, the middle of the 64-pixel title
    // and caption boxes.
    paint_led_for_style(*painter, nc::text("LED_STYLE"), QRectF(22, 24, 20, 20), on, false, false);
    painter->setFont(state_font_);
    painter->setPen(on ? on_pen_ : off_pen_);
    state_text_.draw(painter, QRectF(0, 50, 64, 15), Qt::AlignCenter,
                     on ? QStringLiteral("LINK") : QStringLiteral("NONE"));
}

// The base gets an empty name and index -1. An invalid colour is replaced here, before the icon is
// built from it, so a later _rebuild_palette leaves the icon's colour as it was.
NodeIcon::NodeIcon(const QString& name_of_icon, const QColor& color, const QString& tooltip,
                   QGraphicsItem* parent)
    : FaceControl(catalogue::WidgetKind::Icon, QString(), -1, parent),
      icon_name(name_of_icon),
      icon_color(color.isValid() ? color : nc::color("COLOR_TEXT_DIM")) {
    default_val = QVariant();
    resize(nc::real("KNOB_WIDTH"), nc::real("KNOB_HEIGHT"));
    setZValue(nc::integer("Z_CONTROL"));
    setAcceptedMouseButtons(Qt::NoButton);
    if (!tooltip.isEmpty()) setToolTip(tooltip);
    icon_ = duderev::icon(icon_name, icon_color);
    _rebuild_palette();
}

void NodeIcon::_rebuild_palette() {
    error_font_ = nc::font_app_px(8, true);
    error_pen_ = QPen(nc::color("COLOR_ERROR"));
    update();
}

void NodeIcon::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing);
    // A null icon shows ERR in the error colour instead of an empty face.
    if (icon_.isNull()) {
        painter->setPen(error_pen_);
        painter->setFont(error_font_);
        painter->drawText(QRectF(0, 0, 64, 70), Qt::AlignCenter, QStringLiteral("ERR"));
        return;
    }
    icon_.paint(painter, QRect(12, 10, 40, 40), Qt::AlignCenter);
}

}  // namespace duderev::faces
