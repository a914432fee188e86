#include "style_registries.h"

#include "button_styles.h"
#include "face_styles.h"
#include "knob_styles.h"
#include "led_styles.h"
#include "settings/theme_editor.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;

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
        // The trigger registry is not installed here: offer the current and
        // default names of its key.
        QStringList names;
        if (type_tag == "trigger_style") {
            names << nc::text("TRIGGER_STYLE");
            const auto def = nc::default_value("TRIGGER_STYLE");
            if (def.is_string()) names << QString::fromStdString(def.get<std::string>());
            names.removeAll(QString());
        }
        return names;
    });
}

void rebuild_style_palettes() {
    knob::rebuild_palette();
    button::rebuild_palette();
    led::rebuild_palette();
}

}  // namespace duderev::faces
