/*
 * Paints the disc of a trigger in one of nine styles that differ only in their pressed colour. A
 * style name is turned into a position, and that position picks both the registry's painter and
 * the ready-made brush and pen in a shared cache. The cache fills itself before the first paint
 * and afterwards changes only when the palette is rebuilt, so new theme constants stay unseen
 * until then. Everything is kept in unlocked function statics.
 */
#include "trigger_styles.h"

#include <QBrush>
#include <QHash>
#include <QPen>
#include <QSet>

#include "led_styles.h"
#include "style_registry_util.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces::trigger {

namespace nc = node_constants;

// The trigger accents are the LED registry's standard colours.
const QColor& _TL_STANDARD_BLUE = led::_TL_STANDARD_BLUE;
const QColor& _TL_STANDARD_PINK = led::_TL_STANDARD_PINK;
const QColor& _TL_STANDARD_RED = led::_TL_STANDARD_RED;
const QColor& _TL_STANDARD_BLACK = led::_TL_STANDARD_BLACK;
const QColor& _TL_STANDARD_WHITE = led::_TL_STANDARD_WHITE;
const QColor& _TL_STANDARD_PURPLE = led::_TL_STANDARD_PURPLE;
const QColor& _TL_STANDARD_YELLOW = led::_TL_STANDARD_YELLOW;
const QColor& _TL_STANDARD_ORANGE = led::_TL_STANDARD_ORANGE;

namespace {

// Style name and the colour word of its cache keys; "" is the theme's
// selection colour.
struct StyleEntry {
    const char* name;
    const char* colour;
};

// Row order is the style number used by the registry and the pressed vectors alike: "Default Red"
// is 3 in each. The first row must stay "Default Green", because the lookup answers 0 for an
// unknown name.
const std::vector<StyleEntry>& entries() {
    static const std::vector<StyleEntry> table = {
        {"Default Green", ""},         {"Default Blue", "blue"},     {"Default Pink", "pink"},
        {"Default Red", "red"},        {"Default Black", "black"},   {"Default White", "white"},
        {"Default Purple", "purple"},  {"Default Yellow", "yellow"}, {"Default Orange", "orange"}};
    return table;
}

// The word must be one of these eight: the looked-up pointer is dereferenced unchecked, and any
// other word, the empty one included, gives null. A new colour in the style table therefore needs
// a row here too.
QColor accent(const QString& colour) {
    static const QHash<QString, const QColor*> by_word = {
        {"blue", &led::_TL_STANDARD_BLUE},     {"pink", &led::_TL_STANDARD_PINK},
        {"red", &led::_TL_STANDARD_RED},       {"black", &led::_TL_STANDARD_BLACK},
        {"white", &led::_TL_STANDARD_WHITE},   {"purple", &led::_TL_STANDARD_PURPLE},
        {"yellow", &led::_TL_STANDARD_YELLOW}, {"orange", &led::_TL_STANDARD_ORANGE}};
    return *by_word.value(colour);
}

// The shared brushes and pens, keyed by role.
struct ColourCache {
    QHash<QString, QBrush> brushes;
    QHash<QString, QPen> pens;
    // Per style in registry order, looked up once per rebuild.
    std::vector<QBrush> pressed_brush;
    std::vector<QPen> pressed_pen;
};

ColourCache& _cache() {
    static ColourCache c;
    return c;
}

// The static's initialiser runs the rebuild exactly once, on the first paint; later calls cost
// only a check. An explicit rebuild before that is simply repeated.
void ensure_palette() {
    static const bool loaded = (rebuild_palette(), true);
    (void)loaded;
}

// The style number matters only while pressed; at rest all styles share one look. It indexes the
// vectors unchecked, so the palette must have been built first.
void _paint_disc(QPainter& p, const QRectF& r, bool pressed, int style) {
    const ColourCache& c = _cache();
    if (pressed) {
        p.setBrush(c.pressed_brush[style]);
        p.setPen(c.pressed_pen[style]);
    } else {
        p.setBrush(c.brushes.value(QStringLiteral("brush_idle")));
        p.setPen(c.pens.value(QStringLiteral("pen_border_idle")));
    }
    // The 2-wide pen is centred on the outline, so the border reaches 1 unit outside the
    // rectangle.
    p.drawEllipse(r);
}

// Each painter captures its row number by value, as the loop variable is gone by the time it runs.
// The hover and disabled flags are accepted but change nothing in the drawing.
std::vector<std::pair<QString, Painter>> build_registry() {
    std::vector<std::pair<QString, Painter>> reg;
    for (int i = 0; i < int(entries().size()); ++i)
        reg.emplace_back(QString::fromLatin1(entries()[i].name),
                         [i](QPainter& p, const QRectF& r, bool pressed, bool, bool) {
                             ensure_palette();
                             _paint_disc(p, r, pressed, i);
                         });
    return reg;
}

QSet<QString>& _warned_missing() {
    static QSet<QString> warned;
    return warned;
}

}  // namespace

const std::vector<std::pair<QString, Painter>>& TRIGGER_STYLES() {
    static const auto registry = build_registry();
    return registry;
}

QStringList style_names() { return style_util::names_of(TRIGGER_STYLES()); }

void rebuild_palette() {
    ColourCache& c = _cache();
    const int alpha = nc::integer("NODE_TRIGGER_PRESSED_ALPHA");
    const QColor selection = nc::color("COLOR_SELECTION");
    c.brushes.clear();
    c.pens.clear();
    c.brushes.insert(QStringLiteral("brush_pressed"), QBrush(style_util::with_alpha(selection, alpha)));
    c.pens.insert(QStringLiteral("pen_border_pressed"), QPen(selection, 2));
    for (const StyleEntry& e : entries()) {
        // The empty word stands for the selection colour, already stored above under the keys
        // without a suffix.
        if (!*e.colour) continue;
        const QString word = QString::fromLatin1(e.colour);
        const QColor a = accent(word);
        c.brushes.insert(QStringLiteral("brush_pressed_") + word, QBrush(style_util::with_alpha(a, alpha)));
        c.pens.insert(QStringLiteral("pen_border_pressed_") + word, QPen(a, 2));
    }
    c.brushes.insert(QStringLiteral("brush_idle"), QBrush(nc::color("COLOR_UI_DARK")));
    c.pens.insert(QStringLiteral("pen_border_idle"), QPen(nc::color("COLOR_BORDER_IDLE"), 2));
    c.pressed_brush.clear();
    c.pressed_pen.clear();
    // Resolves the string keys once so that a pressed paint needs only an index. For "Default Red"
    // the suffix is "_red", which finds "brush_pressed_red"; "Default Green" has none and finds
    // "brush_pressed". This must follow the inserts, since a missing key would silently yield a
    // default brush or pen.
    for (const StyleEntry& e : entries()) {
        const QString suffix = *e.colour ? QStringLiteral("_") + QLatin1String(e.colour) : QString();
        c.pressed_brush.push_back(c.brushes.value(QStringLiteral("brush_pressed") + suffix));
        c.pressed_pen.push_back(c.pens.value(QStringLiteral("pen_border_pressed") + suffix));
    }
}

void paint_for_style(const QString& style_name, QPainter& painter, const QRectF& rect, bool is_pressed,
                     bool is_hovered, bool is_disabled) {
    static const QHash<QString, int> index = style_util::index_of(TRIGGER_STYLES());
    const auto& reg = TRIGGER_STYLES();
    const int pos = style_util::lookup(index, _warned_missing(), "trigger", "TRIGGER_STYLE", style_name, reg);
    reg[pos].second(painter, rect, is_pressed, is_hovered, is_disabled);
}

}  // namespace duderev::faces::trigger
