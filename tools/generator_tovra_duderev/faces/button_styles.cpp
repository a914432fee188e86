/*
 * Paints on/off buttons in a choice of named styles. The registry is built once by joining each
 * family's drawing function with its accents or colours into a Painter, and paint_for_style finds
 * a name's position in it and calls that painter. Default styles read a shared palette filled from
 * the theme, so rebuild_palette must run after a theme change; the other families carry their
 * colours inside the painter. The painters built here ignore the hovered and disabled flags, and
 * they change the QPainter's pen and brush without restoring them.
 */
#include "button_styles.h"

#include <QHash>
#include <QPen>
#include <QRadialGradient>
#include <QSet>

#include "style_registry_util.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces::button {

namespace nc = node_constants;
using Accent = std::optional<QColor>;
using style_util::with_alpha;

namespace {

// Theme colours of the Default styles. They are read at each paint, so refreshing them also
// changes painters that are already built.
struct Palette {
    QColor on, off;
    QPen border;
    QBrush handle;
};

Palette& palette() {
    static Palette p;
    return p;
}

// The colours of one TLZ style. The table further down fills them by position, so the order of the
// fields matters.
struct TlPalette {
    QColor led_on, led_off, glow, accent_ring;
};

const QColor kTlOuterBezel(91, 91, 91, 255);
const QColor kTlBezelHalf(91, 91, 91, 128);
const QColor kTlInnerBg(42, 42, 42, 255);

const QColor kIlvaneGreen(0, 255, 102);
const QColor kIlvaneOffFill(0, 0, 0, 20);
const QColor kIlvaneBorder(255, 255, 255, 40);
const QColor kIlvaneBall(255, 255, 255, 255);
const QColor kIlvaneSoftShadow(0, 0, 0, 35);
const QColor kIlvaneCoreShadow(0, 0, 0, 75);

const QColor kBasicGreen(11, 255, 109);
const QColor kBasicFaintOff(255, 255, 255, 20);
const QColor kBasicBaseFill(255, 255, 255, 30);
const QColor kBasicWhiteStroke(255, 255, 255, 55);

QColor _basic_half(const QColor& accent) { return with_alpha(accent, 130); }
// The first colour is the fainter, outer halo and the second the stronger, inner one, in the order
// paint_ilvane_1 takes them.
std::pair<QColor, QColor> _ilvane_glow(const QColor& accent) {
    return {with_alpha(accent, 50), with_alpha(accent, 90)};
}

// The size is a diameter, not a radius.
QRectF centred(const QPointF& c, double d) { return QRectF(c.x() - d / 2, c.y() - d / 2, d, d); }

struct Pill {
    QRectF pill, handle;
    double radius;
};

// Lays out a pill of half the height of r, centred vertically, with a handle 2 units in from its
// edges. For 40 x 20 the pill is 10 high from y = 5, the handle is 6 wide, and the travel is 40 -
// 6 - 4 = 30, so it starts at x = 2 when off and x = 32 when on. The handle only has a positive
// size if r is more than 8 high.
Pill pill_geometry(const QRectF& r, bool on) {
    const double ph = r.height() / 2;
    const QRectF pill(r.left(), r.top() + (r.height() - ph) / 2, r.width(), ph);
    const double d = ph - 4;
    const double travel = pill.width() - d - 4;
    const QRectF handle(pill.left() + 2 + (on ? travel : 0.0), pill.top() + 2, d, d);
    return {pill, handle, ph / 2};
}

void paint_default(QPainter& p, const QRectF& r, bool on, const Accent& accent) {
    const Palette& pal = palette();
    const Pill g = pill_geometry(r, on);
    p.setPen(pal.border);
    // An accent of its own wins over the theme's selection colour; the off colour always comes
    // from the theme.
    p.setBrush(on ? accent.value_or(pal.on) : pal.off);
    p.drawRoundedRect(g.pill, g.radius, g.radius);
    p.setPen(Qt::NoPen);
    p.setBrush(pal.handle);
    p.drawEllipse(g.handle);
}

void paint_ilvane_1(QPainter& p, const QRectF& r, bool on, const QColor& accent, const QColor& halo1,
                    const QColor& halo2) {
    p.setRenderHint(QPainter::Antialiasing);
    const Pill g = pill_geometry(r, on);
    if (on) {
        p.setBrush(Qt::NoBrush);
        // Each halo grows the pill and its corner radius by the same amount, so the outlines stay
        // parallel. The pill spans the full width of r, so the halos reach more than 2 units past
        // its left and right edges.
        for (const auto& [grow, colour] : {std::pair<double, QColor>{2.5, halo1}, {1.2, halo2}}) {
            p.setPen(QPen(colour, 1));
            p.drawRoundedRect(g.pill.adjusted(-grow, -grow, grow, grow), g.radius + grow, g.radius + grow);
        }
    }
    p.setPen(QPen(kIlvaneBorder, 1));
    p.setBrush(on ? accent : kIlvaneOffFill);
    p.drawRoundedRect(g.pill, g.radius, g.radius);
    p.setPen(Qt::NoPen);
    p.setBrush(kIlvaneSoftShadow);
    // The shadows are shifted down and slightly widened copies of the handle. They come before the
    // ball, which covers all but their lower rim.
    p.drawEllipse(g.handle.adjusted(-0.8, 1.2, 0.8, 2.4));
    p.setBrush(kIlvaneCoreShadow);
    p.drawEllipse(g.handle.adjusted(-0.2, 0.6, 0.2, 1.4));
    p.setBrush(kIlvaneBall);
    p.drawEllipse(g.handle);
}

void _paint_tl_classic_impl(QPainter& p, const QRectF& r, bool on, const TlPalette& pal) {
    const QPointF c = r.center();
    const double s = r.width() / 64.0;
    p.setPen(Qt::NoPen);
    p.setBrush(kTlOuterBezel);
    p.drawEllipse(centred(c, 47 * s));
    p.setBrush(kTlBezelHalf);
    p.drawEllipse(centred(c, 45 * s));
    p.setBrush(kTlInnerBg);
    p.drawEllipse(centred(c, 35 * s));
    p.setBrush(Qt::NoBrush);
    // A stroke of 4 on a diameter of 28 covers the radii 12 to 16. The LED disc drawn next has
    // radius 15, so only the outermost unit of the ring stays clear of it; a translucent LED
    // colour lets the rest show through.
    p.setPen(QPen(pal.accent_ring, 4 * s, Qt::SolidLine, Qt::RoundCap));
    p.drawEllipse(centred(c, 28 * s));
    p.setPen(Qt::NoPen);
    p.setBrush(on ? pal.led_on : pal.led_off);
    p.drawEllipse(centred(c, 30 * s));
    if (on) {
        // The gradient's radius of 20 equals that of the 40 unit disc it fills, so the glow
        // reaches zero alpha exactly at the edge. A glow alpha of 200 drops to 80 halfway out.
        QRadialGradient glow(c, 20 * s);
        glow.setColorAt(0.0, pal.glow);
        glow.setColorAt(0.5, with_alpha(pal.glow, int(0.4 * pal.glow.alpha())));
        glow.setColorAt(1.0, with_alpha(pal.glow, 0));
        p.setBrush(glow);
        p.drawEllipse(centred(c, 40 * s));
    }
}

using Shape = void (*)(QPainter&, const QRectF&, bool, const QColor&, const QColor&);

void paint_basic_1(QPainter& p, const QRectF& r, bool on, const QColor& accent, const QColor& half) {
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = r.center();
    const double s = r.width() / 64.0;
    p.setPen(Qt::NoPen);
    p.setBrush(on ? half : kBasicFaintOff);
    p.drawEllipse(centred(c, 56 * s));
    p.setBrush(Qt::NoBrush);
    // The stroke of 6 on a diameter of 50 ends at 56, flush with the disc behind it.
    p.setPen(QPen(on ? accent : kBasicWhiteStroke, 6 * s));
    p.drawEllipse(centred(c, 50 * s));
}

// The base of Basic 2, 3 and 4; returns the ring square.
QRectF basic_base(QPainter& p, const QRectF& r, bool on, const QColor& accent) {
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = r.center();
    const double s = r.width() / 64.0;
    p.setPen(Qt::NoPen);
    p.setBrush(kBasicBaseFill);
    p.drawEllipse(centred(c, 36 * s));
    if (on) {
        p.setBrush(accent);
        p.drawEllipse(centred(c, 30 * s));
    }
    p.setBrush(Qt::NoBrush);
    return centred(c, 52 * s);
}

void basic_ring(QPainter& p, const QRectF& r, const QColor& colour) {
    p.setPen(QPen(colour, 6 * r.width() / 64.0, Qt::SolidLine, Qt::RoundCap));
}

void basic_dot(QPainter& p, const QRectF& r, const QColor& colour) {
    const double s = r.width() / 64.0;
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // 26 is half of the 52 unit ring square, which puts the dot on the top of the ring. Its radius
    // of 3 matches half the ring's stroke of 6.
    p.drawEllipse(QPointF(r.center().x(), r.center().y() - 26 * s), 3 * s, 3 * s);
}

void paint_basic_2(QPainter& p, const QRectF& r, bool on, const QColor& accent, const QColor&) {
    const QRectF ring = basic_base(p, r, on, accent);
    basic_ring(p, r, kBasicWhiteStroke);
    // Qt counts arcs in sixteenths of a degree, from three o'clock and counter-clockwise. Starting
    // at 225, the lower left, and going 270 clockwise ends at -45, the lower right, with a gap of
    // 90 degrees at the bottom.
    p.drawArc(ring, 225 * 16, -270 * 16);
    if (on) basic_dot(p, r, accent);
}

void paint_basic_3(QPainter& p, const QRectF& r, bool on, const QColor& accent, const QColor&) {
    const QRectF ring = basic_base(p, r, on, accent);
    basic_ring(p, r, kBasicWhiteStroke);
    // The two arcs climb from the lower left to 225 - 109 = 116 degrees and from the lower right
    // to -45 + 109 = 64. That leaves 52 degrees open around the top, where the dot sits.
    p.drawArc(ring, 225 * 16, -109 * 16);
    p.drawArc(ring, -45 * 16, 109 * 16);
    basic_dot(p, r, on ? accent : kBasicWhiteStroke);
}

void paint_basic_4(QPainter& p, const QRectF& r, bool on, const QColor& accent, const QColor&) {
    const QRectF ring = basic_base(p, r, on, accent);
    // Here the state recolours the whole ring, and no dot is drawn.
    basic_ring(p, r, on ? accent : kBasicWhiteStroke);
    p.drawArc(ring, 225 * 16, -270 * 16);
}

// Keeps the accent as an optional, so an empty one is resolved from the palette at each paint and
// follows the theme.
Painter _make_default_variant(Accent accent) {
    return [accent](QPainter& p, const QRectF& r, bool on, bool, bool) { paint_default(p, r, on, accent); };
}

Painter _make_ilvane_variant(Accent accent) {
    const QColor a = accent.value_or(kIlvaneGreen);
    const auto [h1, h2] = _ilvane_glow(a);
    // The bindings are copied into new captures because C++17 does not let a lambda capture a
    // structured binding directly.
    return [a, h1 = h1, h2 = h2](QPainter& p, const QRectF& r, bool on, bool, bool) {
        paint_ilvane_1(p, r, on, a, h1, h2);
    };
}

// The accent and its half-transparent form are fixed when the registry is built. The shapes share
// one signature so that one lambda serves them all, although only paint_basic_1 uses the half
// colour.
Painter _make_basic_variant(Shape shape, Accent accent) {
    const QColor a = accent.value_or(kBasicGreen);
    const QColor half = _basic_half(a);
    return [shape, a, half](QPainter& p, const QRectF& r, bool on, bool, bool) { shape(p, r, on, a, half); };
}

Painter _make_tl_variant(TlPalette pal) {
    return [pal](QPainter& p, const QRectF& r, bool on, bool, bool) { _paint_tl_classic_impl(p, r, on, pal); };
}

const std::vector<std::pair<QString, Shape>>& _BASIC_SHAPES() {
    static const std::vector<std::pair<QString, Shape>> shapes = {
        {"Basic 1", paint_basic_1}, {"Basic 2", paint_basic_2}, {"Basic 3", paint_basic_3}, {"Basic 4", paint_basic_4}};
    return shapes;
}

const std::vector<std::pair<QString, TlPalette>>& tl_palettes() {
    static const std::vector<std::pair<QString, TlPalette>> table = {
        {"Black", {QColor(50, 50, 50, 255), QColor(15, 15, 15, 255), QColor(255, 255, 255, 180), QColor(70, 70, 70, 200)}},
        {"Blue", {QColor(40, 130, 255, 255), QColor(15, 50, 110, 255), QColor(60, 150, 255, 200), QColor(40, 100, 180, 200)}},
        {"Green", {QColor(39, 112, 2, 255), QColor(39, 112, 2, 100), QColor(85, 255, 0, 200), QColor(85, 170, 0, 200)}},
        {"Red", {QColor(255, 0, 0, 255), QColor(136, 0, 0, 255), QColor(255, 0, 0, 200), QColor(158, 0, 0, 200)}},
        {"White", {QColor(193, 193, 193, 255), QColor(90, 90, 90, 255), QColor(255, 255, 255, 180), QColor(145, 145, 145, 200)}},
        {"Yellow", {QColor(255, 255, 0, 255), QColor(128, 128, 0, 255), QColor(255, 255, 0, 200), QColor(158, 158, 0, 200)}},
        {"Orange", {QColor(255, 128, 0, 255), QColor(128, 64, 0, 255), QColor(255, 128, 0, 200), QColor(158, 79, 0, 200)}},
        {"Pink", {QColor(255, 0, 127, 255), QColor(128, 0, 64, 255), QColor(255, 0, 127, 200), QColor(158, 0, 79, 200)}},
        {"Purple", {QColor(170, 0, 255, 255), QColor(85, 0, 128, 255), QColor(170, 0, 255, 200), QColor(105, 0, 158, 200)}},
    };
    return table;
}

// A name is the family prefix followed by the accent or colour word, such as "TLZ Black" or "Basic
// 1 " and an accent. The order of insertion is the order of style_names() and the position that
// paint_for_style uses.
std::vector<std::pair<QString, Painter>> build_registry() {
    std::vector<std::pair<QString, Painter>> reg;
    for (const auto& [word, colour] : _DEFAULT_ACCENTS()) reg.emplace_back("Default " + word, _make_default_variant(colour));
    for (const auto& [word, colour] : _ILVANE_ACCENTS()) reg.emplace_back("Ilvane 1 " + word, _make_ilvane_variant(colour));
    for (const auto& [prefix, shape] : _BASIC_SHAPES())
        for (const auto& [word, colour] : _BASIC_ACCENTS())
            reg.emplace_back(prefix + ' ' + word, _make_basic_variant(shape, colour));
    for (const auto& [word, pal] : tl_palettes()) reg.emplace_back("TLZ " + word, _make_tl_variant(pal));
    return reg;
}

QSet<QString>& _warned_missing() {
    static QSet<QString> warned;
    return warned;
}

void ensure_palette() {
    // The static initialiser runs rebuild_palette() once, on the first paint; the comma expression
    // only supplies a value to store. Later refreshes need a direct call.
    static const bool loaded = (rebuild_palette(), true);
    (void)loaded;
}

}  // namespace

const std::vector<std::pair<QString, Accent>>& _DEFAULT_ACCENTS() {
    // No fallback colour is passed here, unlike in the two tables below; an entry without an
    // accent is painted in the theme's selection colour.
    static const auto table = style_util::accent_table(std::nullopt);
    return table;
}
const std::vector<std::pair<QString, Accent>>& _ILVANE_ACCENTS() {
    static const auto table = style_util::accent_table(kIlvaneGreen);
    return table;
}
const std::vector<std::pair<QString, Accent>>& _BASIC_ACCENTS() {
    static const auto table = style_util::accent_table(kBasicGreen);
    return table;
}

const std::vector<std::pair<QString, Painter>>& BUTTON_STYLES() {
    // Built on the first call and not changed afterwards, so references to it and positions in it
    // stay valid.
    static const auto registry = build_registry();
    return registry;
}

QStringList style_names() { return style_util::names_of(BUTTON_STYLES()); }

// Fills the palette in place. It takes effect at the next paint; nothing here asks a widget to
// repaint.
void rebuild_palette() {
    Palette& p = palette();
    p.on = nc::color("COLOR_SELECTION");
    p.off = nc::color("COLOR_UI_DARK");
    p.border = QPen(nc::color("COLOR_BORDER_IDLE"), 1);
    p.handle = QBrush(nc::color("COLOR_TEXT_BRIGHT"));
}

void paint_for_style(const QString& style_name, QPainter& painter, const QRectF& rect, bool on, bool hovered,
                     bool disabled) {
    ensure_palette();
    // The index is made once from the same registry that is subscripted below, so its positions
    // fit.
    static const QHash<QString, int> index = style_util::index_of(BUTTON_STYLES());
    const auto& reg = BUTTON_STYLES();
    const int pos = style_util::lookup(index, _warned_missing(), "button", "BUTTON_STYLE", style_name, reg);
    // The position is used without a range check, so the lookup has to give a valid one for an
    // unknown name as well.
    reg[pos].second(painter, rect, on, hovered, disabled);
}

}  // namespace duderev::faces::button
