/*
 * Paints a status LED in one of nine named colours. The table of colours fixes the order, and the
 * registry and the cached brushes both follow it, so one number finds a style's painter and its
 * brushes. paint_for_style() loads the brushes on first use, looks up the name and calls the
 * painter. A theme change needs rebuild_palette(), after which the same painters use the new
 * brushes.
 */
#include "led_styles.h"

#include <QBrush>
#include <QHash>
#include <QPen>
#include <QSet>

#include <optional>

#include "style_registry_util.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces::led {

namespace nc = node_constants;

const QColor _TL_STANDARD_BLUE(0, 243, 255);
const QColor _TL_STANDARD_PINK(255, 0, 127);
const QColor _TL_STANDARD_RED(255, 0, 0);
const QColor _TL_STANDARD_BLACK(0, 0, 0);
const QColor _TL_STANDARD_WHITE(255, 255, 255);
const QColor _TL_STANDARD_PURPLE(170, 0, 255);
const QColor _TL_STANDARD_YELLOW(255, 255, 0);
const QColor _TL_STANDARD_ORANGE(255, 128, 0);

namespace {

// One style's lit colour; none follows the theme's selection colour.
struct StyleColour {
    const char* name;
    std::optional<QColor> lit;
};

const std::vector<StyleColour>& style_colours() {
    // A new colour belongs here alone, since the painters and brushes are both made by walking
    // this table.
    static const std::vector<StyleColour> table = {
        {"Default Green", std::nullopt},        {"Default Blue", _TL_STANDARD_BLUE},
        {"Default Pink", _TL_STANDARD_PINK},    {"Default Red", _TL_STANDARD_RED},
        {"Default Black", _TL_STANDARD_BLACK},  {"Default White", _TL_STANDARD_WHITE},
        {"Default Purple", _TL_STANDARD_PURPLE}, {"Default Yellow", _TL_STANDARD_YELLOW},
        {"Default Orange", _TL_STANDARD_ORANGE}};
    return table;
}

struct Palette {
    std::vector<QBrush> lit, halo;  // per style, registry order
    QBrush dark;
    QPen lit_border, dark_border;
};

Palette& _palette() {
    static Palette p;
    return p;
}

void _paint_impl(QPainter& p, const QRectF& r, bool lit, int key) {
    // An unlit LED looks the same in each style, so key matters only when lit.
    const Palette& pal = _palette();
    p.setBrush(lit ? pal.lit[key] : pal.dark);
    p.setPen(lit ? pal.lit_border : pal.dark_border);
    p.drawEllipse(r);
    if (lit) {
        p.setPen(Qt::NoPen);
        p.setBrush(pal.halo[key]);
        // The halo is painted over the disc and reaches 4 units past r on each side: a disc 10
        // wide gets a halo 18 wide. The owner's bounds have to leave room for it.
        p.drawEllipse(QRectF(r.left() - 4, r.top() - 4, r.width() + 8, r.height() + 8));
    }
}

std::vector<std::pair<QString, Painter>> build_registry() {
    std::vector<std::pair<QString, Painter>> reg;
    const auto& colours = style_colours();
    // The painter captures the position and not the colour, so it picks up brushes rebuilt later.
    for (int i = 0; i < int(colours.size()); ++i)
        reg.emplace_back(QString::fromLatin1(colours[i].name),
                         [i](QPainter& p, const QRectF& r, bool lit, bool, bool) { _paint_impl(p, r, lit, i); });
    return reg;
}

QSet<QString>& _warned_missing() {
    static QSet<QString> warned;
    return warned;
}

void ensure_palette() {
    static const bool loaded = (rebuild_palette(), true);
    (void)loaded;
}

}  // namespace

const std::vector<std::pair<QString, Painter>>& LED_STYLES() {
    static const auto registry = build_registry();
    return registry;
}

QStringList style_names() { return style_util::names_of(LED_STYLES()); }

void rebuild_palette() {
    Palette& p = _palette();
    const QColor selection = nc::color("COLOR_SELECTION");
    // Emptied first, because the loop appends and entry i must stay the brush of style i.
    p.lit.clear();
    p.halo.clear();
    for (const auto& sc : style_colours()) {
        // Only "Default Green" has no colour of its own, so it takes the theme's selection colour
        // here.
        const QColor lit = sc.lit.value_or(selection);
        p.lit.emplace_back(lit);
        p.halo.emplace_back(style_util::with_alpha(lit, 50));
    }
    p.dark = QBrush(nc::color("COLOR_BG_DARK"));
    p.lit_border = QPen(nc::color("COLOR_TEXT_BRIGHT"), 1);
    p.dark_border = QPen(nc::color("COLOR_BORDER_IDLE"), 1);
}

void paint_for_style(const QString& style_name, QPainter& painter, const QRectF& rect, bool lit, bool hovered,
                     bool disabled) {
    // Must precede the painter call, which indexes the brush lists without a check and would find
    // them empty.
    ensure_palette();
    static const QHash<QString, int> index = style_util::index_of(LED_STYLES());
    const auto& reg = LED_STYLES();
    const int pos = style_util::lookup(index, _warned_missing(), "led", "LED_STYLE", style_name, reg);
    reg[pos].second(painter, rect, lit, hovered, disabled);
}

}  // namespace duderev::faces::led
