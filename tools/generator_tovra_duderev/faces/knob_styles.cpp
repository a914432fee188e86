/*
 * Paints knob discs in named styles, looked up in a registry that is built once on first use.
 * paint_for_style() turns the name into a registry position and calls the painter stored there,
 * which ends in one of three drawing routines: the default one, the zelk one or the TL Standard
 * one. The default routine reads pens and colours from a shared palette taken from the theme, so
 * rebuild_palette() has to run again after a theme change. The other two use fixed colours and
 * scale a design 64 units wide to the knob's rectangle.
 */
#include "knob_styles.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QRadialGradient>
#include <QSet>

#include <cmath>

#include "still_picture.h"
#include "style_registry_util.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces::knob {

namespace nc = node_constants;
using Accent = std::optional<QColor>;

const QColor _TL_STANDARD_GREEN(0, 231, 0);
const QColor _TL_STANDARD_GREEN_2(11, 255, 109);

namespace {

constexpr double kPi = 3.14159265358979323846;
// Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so a clockwise
// sweep is negative.
constexpr int kStart = 225 * 16;   // lower left
constexpr int kSweep = -270 * 16;  // clockwise to lower right
constexpr int kTop = 90 * 16;
// Half of the full sweep, 135 degrees in sixteenths: the furthest a bipolar arc can run from the
// top to either side.
constexpr int kHalf = 2160;

struct Palette {
    QColor face_base, face_lighter, face_darker;
    QPen track_pen, arc_pen, pointer_pen;
    double face_margin = 2.0;
};

Palette& palette() {
    static Palette p;
    return p;
}

struct ZelkPalette {
    QColor arc, track, face_base, face_grad, pointer;
};
const ZelkPalette _ZELK_PALETTE_DEFAULT{QColor(0, 255, 102), QColor(46, 46, 46),
                                        QColor(255, 255, 255), QColor(11, 194, 84),
                                        QColor(255, 255, 255)};

const QColor _TL_STANDARD_ALPHA_FILL(255, 255, 255, 30);
const QColor _TL_STANDARD_TRACK_STROKE(255, 255, 255, 55);
constexpr double _TL_STANDARD_ALPHA_DISC_D = 36.0;
constexpr double _TL_STANDARD_TRACK_D = 52.0;
constexpr double _TL_STANDARD_TRACK_W = 6.0;
constexpr double _TL_STANDARD_2_VALUE_ARC_W = 6.0;
constexpr double _TL_STANDARD_POINTER_W = 6.0;
constexpr double _TL_STANDARD_POINTER_INNER_R = 5.0;
constexpr double _TL_STANDARD_POINTER_OUTER_R = 14.5;
constexpr double _TL_STANDARD_2_RIM_DOT_OFFSET = 26.0;
constexpr double _TL_STANDARD_2_RIM_DOT_R = 3.0;
constexpr double _TL_STANDARD_BI_GAP_DEG = 16.0;
constexpr double _TL_STANDARD_2_BI_GAP_DEG = 20.0;

// The bipolar position of the raw value; 0.5 for an empty range.
double raw_norm(double raw, double min_val, double max_val) {
    const double span = max_val - min_val;
    // A range of -24 to 24 with raw 12 gives 36 / 48 = 0.75. The guard keeps a range without width
    // from dividing by zero.
    return span == 0.0 ? 0.5 : (raw - min_val) / span;
}

QRectF centred_square(const QPointF& c, double d) { return QRectF(c.x() - d / 2, c.y() - d / 2, d, d); }

void _paint_default_impl(QPainter& p, const QRectF& rect, double v, bool bipolar, double raw,
                         double mn, double mx, const Accent& arc_colour) {
    const Palette& pal = palette();
    const double m = pal.face_margin;
    const QRectF face = rect.adjusted(m, m, -m, -m);
    const double cx = face.center().x(), cy = face.center().y(), r = face.width() / 2;
    // The gradient's centre sits up and to the left of the face's centre, which makes the disc
    // look lit from there.
    QRadialGradient grad(cx - 0.35 * r, cy - 0.35 * r, 1.4 * r);
    grad.setColorAt(0.0, pal.face_lighter);
    grad.setColorAt(1.0, pal.face_darker);
    p.setPen(Qt::NoPen);
    p.setBrush(grad);
    p.drawEllipse(face);

    p.setBrush(Qt::NoBrush);
    p.setPen(pal.track_pen);
    p.drawArc(rect, kStart, kSweep);

    if (arc_colour) {
        // Works on a copy, so the accent does not leak into the shared pen used by the styles
        // without one.
        QPen pen = pal.arc_pen;
        pen.setColor(*arc_colour);
        p.setPen(pen);
    } else {
        p.setPen(pal.arc_pen);
    }
    if (bipolar) {
        // The bipolar arc follows the raw value, while the pointer below follows v. With rn = 0.75
        // the span is -2160 * 0.25 * 2 = -1080, or 67.5 degrees clockwise from the top. Exactly in
        // the centre a mark of one degree is drawn, so the arc does not vanish.
        const double rn = raw_norm(raw, mn, mx);
        if (rn > 0.5) p.drawArc(rect, kTop, int(-kHalf * (rn - 0.5) * 2));
        else if (rn < 0.5) p.drawArc(rect, kTop, int(kHalf * (0.5 - rn) * 2));
        else p.drawArc(rect, kTop, 16);
    } else {
        const int span = int(kSweep * v);
        if (span != 0) p.drawArc(rect, kStart, span);
    }

    // The pointer turns from 225 degrees at v = 0 through 90 (straight up) at 0.5 to -45 at 1. The
    // sine is subtracted because y grows downwards in Qt.
    const double theta = (225.0 - v * 270.0) * kPi / 180.0;
    const double c = std::cos(theta), s = std::sin(theta);
    p.setPen(pal.pointer_pen);
    p.drawLine(QPointF(cx + 0.55 * r * c, cy - 0.55 * r * s), QPointF(cx + 0.92 * r * c, cy - 0.92 * r * s));
}

void _paint_zelk_track(QPainter& p, const ZelkPalette& pal) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(pal.track, 8, Qt::SolidLine, Qt::RoundCap));
    // With a pen 8 wide, the track covers radii 23.5 to 31.5, just inside the 32 units of the
    // design square.
    p.drawArc(QRectF(-27.5, -27.5, 55, 55), kStart, kSweep);
}

void _paint_zelk_ring(QPainter& p, const ZelkPalette& pal) {
    QRadialGradient ring(0, 0, 25);
    ring.setColorAt(0.0, pal.face_base);
    ring.setColorAt(1.0, pal.face_grad);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QBrush(ring), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawEllipse(QPointF(0, 0), 25, 25);
}

// The track and the ring move with no value: drawn from a picture every zelk
// knob shares. They overlap neither the fill nor the value arc, so drawn
// together they look as drawn apart.
bool _draw_zelk_still_parts(QPainter& p, const ZelkPalette& pal) {
    // The key holds just the colours that the still picture uses. The arc and pointer colours are
    // left out because those parts are painted live, so palettes that differ only there can share
    // a picture. A new colour used in the track or the ring must be added here, or knobs could
    // show an old picture.
    const std::size_t look = qHashMulti(0, QStringLiteral("zelk"), pal.track.rgba(), pal.face_base.rgba(),
                                        pal.face_grad.rgba());
    return draw_still_picture(p, look, QRectF(-32, -32, 64, 64), [&](QPainter& ip) {
        _paint_zelk_track(ip, pal);
        _paint_zelk_ring(ip, pal);
    });
}

void _paint_zelk_impl(QPainter& p, const QRectF& rect, double v, bool bipolar, double raw, double mn,
                      double mx, const ZelkPalette& pal) {
    p.save();
    p.translate(rect.center());
    // From here on the coordinates are design units around the knob's centre: a knob 32 wide gets
    // a scale of 0.5.
    const double k = rect.width() / 64.0;
    p.scale(k, k);

    // Fill disc, revealed through a clip.
    bool fill = false;
    QRectF clip;
    bool clipped = true;
    if (bipolar) {
        const double progress = std::fabs(v - 0.5) * 2;
        if (progress > 0) {
            // The disc has radius 20 and is uncovered from the middle outwards, to the left below
            // 0.5 and to the right above it. At v = 0.75 the progress is 0.5 and the strip is 16
            // wide. The added 6 makes a small offset visible at once, and at full travel 26 passes
            // the disc's edge.
            const double w = 20 * progress + 6;
            clip = v < 0.5 ? QRectF(-w, -26, w, 52) : QRectF(0, -26, w, 52);
            fill = true;
        }
    } else if (v >= 1.0) {
        fill = true;
        clipped = false;
    } else if (v > 0.0) {
        // The fill rises from the bottom like a liquid: the clip keeps what lies below y, which is
        // 11 at v = 0.25 and 0, the lower half, at v = 0.5. The huge width and height leave only
        // the upper edge to matter.
        const double y = 22 - 44 * v;
        clip = QRectF(-1.0e4, y, 2.0e4, 1.0e4);
        fill = true;
    }
    if (fill) {
        // An inner save and restore, so that the clip does not cut the track, ring and pointer
        // painted later.
        p.save();
        if (clipped) p.setClipRect(clip);
        p.setPen(Qt::NoPen);
        p.setBrush(pal.arc);
        p.drawEllipse(QPointF(0, 0), 20, 20);
        p.restore();
    }

    // The track has to be down before the value arc, which runs on top of it at radii 29 to 31.
    // The ring ends at 26.5 and does not touch that arc, so it may be painted before it, as in the
    // shared picture, or after it, as in the direct path below.
    const bool still_drawn = _draw_zelk_still_parts(p, pal);
    if (!still_drawn) _paint_zelk_track(p, pal);

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(pal.arc, 2, Qt::SolidLine, Qt::RoundCap));
    const QRectF arc_rect(-30, -30, 60, 60);
    if (bipolar) {
        const double rn = raw_norm(raw, mn, mx);
        int span = 0;
        if (rn > 0.5) span = int(-kHalf * (rn - 0.5) * 2);
        else if (rn < 0.5) span = int(kHalf * (0.5 - rn) * 2);
        if (span != 0) p.drawArc(arc_rect, kTop, span);
    } else {
        const int span = int(kSweep * v);
        if (span != 0) p.drawArc(arc_rect, kStart, span);
    }

    if (!still_drawn) _paint_zelk_ring(p, pal);

    // Turns the axes so that the pointer can be drawn as a plain upright line: no turn at v = 0.5
    // and 135 degrees either way at the ends. The line runs from radius 20.5 to 30. It comes last
    // because anything painted after it would be turned too.
    p.rotate(-135.0 + 270.0 * v);
    p.translate(0, -20.5);
    p.setPen(QPen(pal.pointer, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, 0), QPointF(0, -9.5));
    p.restore();
}

void _paint_tl_standard_impl(QPainter& p, const QRectF& rect, double v, bool bipolar,
                             const QColor& pointer_colour, const Accent& value_arc_colour,
                             double gap_deg = _TL_STANDARD_BI_GAP_DEG,
                             const Accent& rim_dot_colour = std::nullopt) {
    const QPointF c = rect.center();
    const double s = rect.width() / 64.0;

    p.setPen(Qt::NoPen);
    p.setBrush(_TL_STANDARD_ALPHA_FILL);
    p.drawEllipse(centred_square(c, _TL_STANDARD_ALPHA_DISC_D * s));

    const QRectF track = centred_square(c, _TL_STANDARD_TRACK_D * s);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(_TL_STANDARD_TRACK_STROKE, _TL_STANDARD_TRACK_W * s, Qt::SolidLine, Qt::RoundCap));
    if (bipolar) {
        // Two arcs run up from the lower ends and stop short of the top. A gap of 16 degrees
        // leaves 119 degrees on each side, so 32 degrees stay open around twelve o'clock.
        p.drawArc(track, kStart, int(-(135.0 - gap_deg) * 16));
        p.drawArc(track, -45 * 16, int((135.0 - gap_deg) * 16));
    } else {
        p.drawArc(track, kStart, kSweep);
    }

    // Degrees clockwise from the top, so v = 0.75 gives 67.5. Qt counts the other way, hence the
    // minus sign in the arc's span.
    const double a = -135.0 + 270.0 * v;
    if (value_arc_colour) {
        p.setPen(QPen(*value_arc_colour, _TL_STANDARD_2_VALUE_ARC_W * s, Qt::SolidLine, Qt::RoundCap));
        if (bipolar) {
            if (a != 0.0) p.drawArc(track, kTop, int(-a * 16));
        } else if (v > 0.0) {
            p.drawArc(track, kStart, int(-270.0 * v * 16));
        }
    }

    const double rad = a * kPi / 180.0;
    // A unit vector for an angle measured from the top: 0 degrees gives (0, -1), which points up.
    // The pointer and the rim dot both use it and so stay in line.
    const QPointF dir(std::sin(rad), -std::cos(rad));
    p.setPen(QPen(pointer_colour, _TL_STANDARD_POINTER_W * s, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c + dir * (_TL_STANDARD_POINTER_INNER_R * s), c + dir * (_TL_STANDARD_POINTER_OUTER_R * s));

    if (bipolar && rim_dot_colour) {
        p.setPen(Qt::NoPen);
        p.setBrush(*rim_dot_colour);
        // The dot's distance of 26 is the track's radius and its radius of 3 is half the track's
        // width, so it sits on the track and fills its thickness.
        const double rr = _TL_STANDARD_2_RIM_DOT_R * s;
        p.drawEllipse(c + dir * (_TL_STANDARD_2_RIM_DOT_OFFSET * s), rr, rr);
    }
}

// The accent is captured by value, as the painter outlives this call. Without an accent the colour
// is read from the palette at paint time, so that style follows a theme change without a new
// registry.
Painter _make_default_arc_variant(Accent arc) {
    return [arc](QPainter& p, const QRectF& r, double v, bool bi, double raw, double mn, double mx, bool,
                 bool) { _paint_default_impl(p, r, v, bi, raw, mn, mx, arc); };
}

Painter _make_tl_standard_1_variant(Accent accent) {
    // The fallback green is settled when the registry is built, so unlike the default family this
    // style does not follow the theme.
    const QColor pointer = accent.value_or(_TL_STANDARD_GREEN);
    return [pointer](QPainter& p, const QRectF& r, double v, bool bi, double, double, double, bool, bool) {
        _paint_tl_standard_impl(p, r, v, bi, pointer, std::nullopt);
    };
}

Painter _make_tl_standard_2_variant(Accent accent) {
    const QColor colour = accent.value_or(_TL_STANDARD_GREEN_2);
    return [colour](QPainter& p, const QRectF& r, double v, bool bi, double, double, double, bool, bool) {
        // One colour serves the pointer, the value arc and the rim dot, and the gap at the top is
        // widened to 20 degrees a side.
        _paint_tl_standard_impl(p, r, v, bi, colour, colour, _TL_STANDARD_2_BI_GAP_DEG, colour);
    };
}

Painter _make_tl_standard_3_variant(Accent accent) {
    const QColor pointer = accent.value_or(_TL_STANDARD_GREEN_2);
    return [pointer](QPainter& p, const QRectF& r, double v, bool bi, double, double, double, bool, bool) {
        _paint_tl_standard_impl(p, r, v, bi, pointer, std::nullopt);
    };
}

void paint_zelk(QPainter& p, const QRectF& r, double v, bool bi, double raw, double mn, double mx, bool,
                bool) {
    _paint_zelk_impl(p, r, v, bi, raw, mn, mx, _ZELK_PALETTE_DEFAULT);
}

std::vector<std::pair<QString, Painter>> build_registry() {
    std::vector<std::pair<QString, Painter>> reg;
    // The order of these insertions is the order that callers of style_names() see: the default
    // family, the single zelk style, then each TL shape with its accents. With nine accents that
    // makes 9 + 1 + 27 = 37 entries.
    for (const auto& [word, colour] : _DEFAULT_ARC_ACCENTS())
        reg.emplace_back("Default " + word, _make_default_arc_variant(colour));
    reg.emplace_back("Zelk Green", paint_zelk);
    using Factory = Painter (*)(Accent);
    const std::pair<const char*, Factory> shapes[] = {{"TL Standard 1 ", _make_tl_standard_1_variant},
                                                      {"TL Standard 2 ", _make_tl_standard_2_variant},
                                                      {"TL Standard 3 ", _make_tl_standard_3_variant}};
    for (const auto& [prefix, factory] : shapes)
        for (const auto& [word, colour] : _TL_STANDARD_ACCENTS())
            reg.emplace_back(QLatin1String(prefix) + word, factory(colour));
    return reg;
}

const QHash<QString, int>& registry_index() {
    // Positions stay valid because the registry does not change after it is built.
    static const QHash<QString, int> index = style_util::index_of(KNOB_STYLES());
    return index;
}

QSet<QString>& _warned_missing() {
    static QSet<QString> warned;
    return warned;
}

void ensure_palette() {
    // Loads the theme colours at the first paint rather than at program start. The comma
    // expression exists to run the call exactly once through the static's initialisation.
    static const bool loaded = (rebuild_palette(), true);
    (void)loaded;
}

}  // namespace

const std::vector<std::pair<QString, Accent>>& _DEFAULT_ARC_ACCENTS() {
    static const auto table = style_util::accent_table(std::nullopt);
    return table;
}

const std::vector<std::pair<QString, Accent>>& _TL_STANDARD_ACCENTS() {
    static const auto table = style_util::accent_table(std::nullopt);
    return table;
}

const std::vector<std::pair<QString, Painter>>& KNOB_STYLES() {
    static const auto registry = build_registry();
    return registry;
}

QStringList style_names() { return style_util::names_of(KNOB_STYLES()); }

// The painters read this palette on each paint, so refilling it is enough and the registry can
// stay as it is. Knobs already on screen still need a repaint from their owner.
void rebuild_palette() {
    Palette& p = palette();
    p.face_base = nc::color("COLOR_KNOB_FACE");
    p.face_lighter = p.face_base.lighter(130);
    p.face_darker = p.face_base.darker(115);
    p.track_pen = QPen(nc::color("COLOR_UI_DARK"), 4, Qt::SolidLine, Qt::RoundCap);
    p.arc_pen = QPen(nc::color("COLOR_SELECTION"), 4, Qt::SolidLine, Qt::RoundCap);
    p.pointer_pen = QPen(nc::color("COLOR_BG_DEEP"), 2, Qt::SolidLine, Qt::RoundCap);
    p.face_margin = nc::real("KNOB_FACE_MARGIN");
}

void paint_for_style(const QString& style_name, QPainter& painter, const QRectF& rect, double value_norm,
                     bool is_bipolar, double raw_value, double min_val, double max_val, bool is_hovered,
                     bool is_disabled) {
    ensure_palette();
    const auto& reg = KNOB_STYLES();
    const auto& index = registry_index();
    // The registry is passed along with the index, and the returned position is used directly,
    // also when the name was unknown and the fallback was chosen.
    const int pos = style_util::lookup(index, _warned_missing(), "knob", "KNOB_STYLE", style_name, reg);
    reg[pos].second(painter, rect, value_norm, is_bipolar, raw_value, min_val, max_val, is_hovered, is_disabled);
}

}  // namespace duderev::faces::knob
