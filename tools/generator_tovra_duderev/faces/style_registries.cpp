/*
 * Connects the style families to the code that draws and lists them. Installing hands over small
 * captureless functions that forward a paint call, with its style name, to the knob, LED or button
 * family, and one function that answers a type tag with a family's names. Trigger styles take part
 * in the name lists and the palette rebuild, but no painter hook is set for them here.
 */
#include "style_registries.h"

#include "button_styles.h"
#include "face_styles.h"
#include "knob_styles.h"
#include "led_styles.h"
#include "trigger_styles.h"
#include "settings/theme_editor.h"

namespace duderev::faces {

void install_style_registries() {
    set_knob_style_painter([](QPainter& p, const KnobPaintArgs& a) {
        knob::paint_for_style(a.style, p, a.disc, a.position, a.bipolar, a.value, a.min, a.max, a.hover,
                              a.disabled);
    });
    set_led_style_painter([](QPainter& p, const QString& style, const QRectF& square, bool on, bool hover,
                             bool disabled) { led::paint_for_style(style, p, square, on, hover, disabled); });
    set_switch_style_painter([](QPainter& p, const QString& style, const QRectF& square, bool on, bool hover,
                                bool disabled) { button::paint_for_style(style, p, square, on, hover, disabled); });
    set_style_names_provider([](const std::string& type_tag) -> QStringList {
        if (type_tag == "knob_style") return knob::style_names();
        if (type_tag == "button_style") return button::style_names();
        if (type_tag == "led_style") return led::style_names();
        if (type_tag == "trigger_style") return trigger::style_names();
        // A tag outside these four gives an empty list, so callers must cope with no names.
        return QStringList();
    });
}

void rebuild_style_palettes() {
    knob::rebuild_palette();
    button::rebuild_palette();
    led::rebuild_palette();
    trigger::rebuild_palette();
}

}  // namespace duderev::faces
