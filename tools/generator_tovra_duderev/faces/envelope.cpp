/*
 * Draws the shape of the envelope wired into the hosting module. Each tick follows the wire to its
 * source, packs that module's control values into a signature, and computes new points only when
 * the source or the signature has changed. Points and breakpoints are fractions of the display,
 * time from 0 to 1 and level normally from 0 to 1, and paint() scales them to pixels. The four
 * shape builders share one sampler, which walks a list of stages that together span the full
 * width.
 */
#include "tools/generator_tovra_duderev/faces/envelope.h"

#include <QGraphicsScene>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <map>

#include "engine_src/src/module_types.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/faces/viz_common.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace nc = duderev::node_constants;

namespace duderev::faces {

namespace {
enum class Kind { Linear, Analog, Curved };
enum class Stage { Attack, Decay, Sustain, Release, Hold, Last };

// All three kinds rise from 0 over phase u, which runs from 0 to 1. Only the curved kind uses c.
double attack_level(double u, Kind k, double c) {
    if (k == Kind::Linear) return u;
    // The exponential aims at 1.2, so it nears 1 while still rising: u = 0.5 gives about 0.71 and
    // u = 1 about 0.9996. The minimum caps anything higher.
    if (k == Kind::Analog) return std::min(1.0, 1.2 * (1.0 - std::exp(-1.79 * u)));
    return EnvelopeDisplayUIItem::_shape_curve_digital(u, c);
}
// A fall from `from` to `to` over phase u.
double fall_level(double u, Kind k, double c, double from, double to) {
    if (k == Kind::Linear) return from - (from - to) * u;
    // At u = 1 about 1% of the fall is left, so a fall from 1 to 0 ends near 0.01.
    if (k == Kind::Analog) return to + (from - to) * std::exp(-4.605 * u);
    return from - (from - to) * EnvelopeDisplayUIItem::_shape_curve_digital(u, c);
}

// Start and width are fractions of the whole display, and stages are listed in time order. The
// curve matters only to the curved kind.
struct StageSpec {
    Stage stage;
    double start, width;
    double curve;
};

// Takes n evenly spaced times with both ends included: n = 5 gives 0, 0.25, 0.5, 0.75 and 1. One
// sample sits at 0, and n of zero or less gives an empty list.
EnvPoints sample(const std::vector<StageSpec>& stages, Kind kind, double sustain, int n) {
    EnvPoints pts;
    pts.reserve(size_t(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        const double t = n == 1 ? 0.0 : double(i) / (n - 1);
        // A time exactly on a boundary belongs to the earlier stage, so an attack ending at 0.5
        // reaches its full phase at t = 0.5. The last stage takes any time that rounding puts past
        // its end.
        size_t s = 0;
        while (s + 1 < stages.size() && t > stages[s].start + stages[s].width) ++s;
        const StageSpec& st = stages[s];
        // A stage of zero width stays at phase 0, which avoids a division by zero.
        const double u = st.width > 0 ? (t - st.start) / st.width : 0.0;
        double level = 0.0;
        switch (st.stage) {
            case Stage::Attack: level = attack_level(u, kind, st.curve); break;
            case Stage::Decay: level = fall_level(u, kind, st.curve, 1.0, sustain); break;
            case Stage::Sustain: level = sustain; break;
            case Stage::Release: level = fall_level(u, kind, st.curve, sustain, 0.0); break;
            case Stage::Hold: level = 1.0; break;
            case Stage::Last: level = fall_level(u, kind, st.curve, 1.0, 0.0); break;
        }
        pts.emplace_back(t, level);
    }
    return pts;
}

// Keeps the sums used as divisors positive: attack and decay both at 0 count as 1 each and split
// the width in half.
double at_least_1(double v) { return v < 1.0 ? 1.0 : v; }
// Lets the final stage end at 1, and keeps its width from going negative if rounding pushes the
// start past 1.
double last_width(double start) { return start >= 1.0 ? 0.0 : 1.0 - start; }

// Attack 100 and decay 300 give aw = 0.25, so the peak dot sits a quarter of the way across. The
// sustain argument of 0 goes unused, as no stage here reads it.
EnvShape ad(double a, double d, Kind k, double ac, double dc, int n) {
    a = at_least_1(a);
    d = at_least_1(d);
    const double aw = a / (a + d);
    return {sample({{Stage::Attack, 0, aw, ac}, {Stage::Last, aw, last_width(aw), dc}}, k, 0, n),
            {{0, 0}, {aw, 1}, {1, 0}}};
}
EnvShape ar(double a, double r, Kind k, double ac, double rc, int n) {
    a = at_least_1(a);
    r = at_least_1(r);
    // The hold has no time of its own, so it gets a share of the timed part. With fraction F it
    // fills F / (1 + F) of the width, whatever the attack and release are.
    const double timed = a + r, sw = timed * EnvelopeDisplayUIItem::_SUSTAIN_DISPLAY_FRAC, total = timed + sw;
    const double aw = a / total, s_w = sw / total;
    return {sample({{Stage::Attack, 0, aw, ac}, {Stage::Hold, aw, s_w, 0}, {Stage::Last, aw + s_w, last_width(aw + s_w), rc}},
                   k, 0, n),
            {{0, 0}, {aw, 1}, {aw + s_w, 1}, {1, 0}}};
}
EnvShape ahd(double a, double h, double d, Kind k, double ac, double dc, int n) {
    a = at_least_1(a);
    d = at_least_1(d);
    h = std::max(0.0, h);
    const double total = a + h + d;
    // A short hold is widened to a minimum so that its plateau stays visible, which can push the
    // sum of widths above 1. Dividing by r restores it: with equal attack and decay, no hold and
    // minimum M, the widths become 0.5, M and 0.5, each over 1 + M.
    double aw = a / total, hw = std::max(h / total, EnvelopeDisplayUIItem::_AHD_HOLD_MIN_FRAC);
    const double r = aw + hw + d / total;
    aw /= r;
    hw /= r;
    const double dw = d / total / r;
    return {sample({{Stage::Attack, 0, aw, ac}, {Stage::Hold, aw, hw, 0}, {Stage::Last, aw + hw, dw, dc}}, k, 0, n),
            {{0, 0}, {aw, 1}, {aw + hw, 1}, {1, 0}}};
}
EnvShape adsr(double a, double d, double s, double r, Kind k, double ac, double dc, double rc, int n) {
    a = at_least_1(a);
    d = at_least_1(d);
    r = at_least_1(r);
    // Sustain is a level, not a time, so its width comes from the same share of the timed stages
    // as in ar(). The level s is used unclamped here; paint() limits it when drawing.
    const double timed = a + d + r, sw = timed * EnvelopeDisplayUIItem::_SUSTAIN_DISPLAY_FRAC, total = timed + sw;
    const double aw = a / total, dw = d / total, s_w = sw / total, rw = r / total;
    return {sample({{Stage::Attack, 0, aw, ac},
                    {Stage::Decay, aw, dw, dc},
                    {Stage::Sustain, aw + dw, s_w, 0},
                    {Stage::Release, aw + dw + s_w, rw, rc}},
                   k, s, n),
            {{0, 0}, {aw, 1}, {aw + dw, s}, {aw + dw + s_w, s}, {1, 0}}};
}
}  // namespace

// Bends a phase from 0 to 1 while leaving both ends fixed. Positive c starts slowly and negative c
// starts fast: at u = 0.5, c = 0.5 gives exponent 3 and 0.125, while c = -0.5 gives exponent 1/3
// and about 0.79. The negative branch always divides by more than 1.
double EnvelopeDisplayUIItem::_shape_curve_digital(double u, double c) {
    if (c == 0) return u;
    if (c > 0) return std::pow(u, 1.0 + 4.0 * c);
    return std::pow(u, 1.0 / (1.0 - 4.0 * c));
}

EnvShape EnvelopeDisplayUIItem::_ad_linear(double a, double d, int n) { return ad(a, d, Kind::Linear, 0, 0, n); }
EnvShape EnvelopeDisplayUIItem::_ad_analog(double a, double d, int n) { return ad(a, d, Kind::Analog, 0, 0, n); }
EnvShape EnvelopeDisplayUIItem::_ad_curved(double a, double d, double ac, double dc, int n) {
    return ad(a, d, Kind::Curved, ac, dc, n);
}
EnvShape EnvelopeDisplayUIItem::_ar_linear(double a, double r, int n) { return ar(a, r, Kind::Linear, 0, 0, n); }
EnvShape EnvelopeDisplayUIItem::_ar_analog(double a, double r, int n) { return ar(a, r, Kind::Analog, 0, 0, n); }
EnvShape EnvelopeDisplayUIItem::_ar_curved(double a, double r, double ac, double rc, int n) {
    return ar(a, r, Kind::Curved, ac, rc, n);
}
EnvShape EnvelopeDisplayUIItem::_ahd_linear(double a, double h, double d, int n) {
    return ahd(a, h, d, Kind::Linear, 0, 0, n);
}
EnvShape EnvelopeDisplayUIItem::_ahd_analog(double a, double h, double d, int n) {
    return ahd(a, h, d, Kind::Analog, 0, 0, n);
}
EnvShape EnvelopeDisplayUIItem::_ahd_curved(double a, double h, double d, double ac, double dc, int n) {
    return ahd(a, h, d, Kind::Curved, ac, dc, n);
}
EnvShape EnvelopeDisplayUIItem::_adsr_linear(double a, double d, double s, double r, int n) {
    return adsr(a, d, s, r, Kind::Linear, 0, 0, 0, n);
}
EnvShape EnvelopeDisplayUIItem::_adsr_analog(double a, double d, double s, double r, int n) {
    return adsr(a, d, s, r, Kind::Analog, 0, 0, 0, n);
}
EnvShape EnvelopeDisplayUIItem::_adsr_curved(double a, double d, double s, double r, double ac, double dc, double rc,
                                             int n) {
    return adsr(a, d, s, r, Kind::Curved, ac, dc, rc, n);
}

namespace type_ids = tovra::module_type;

bool EnvelopeDisplayUIItem::known_type(int type) {
    return type == type_ids::MultimodeEnvelope || type == type_ids::MultimodeVCA ||
           type == type_ids::MultimodeEnvelopeMod || type == type_ids::MultimodeVCAMod;
}

// Here v is indexed by engine control index. The mode picks which group of time and curve controls
// is read, and the kind picks the formula. An unknown type, too few values or a mode outside 0 to
// 3 gives no shape.
std::optional<EnvShape> EnvelopeDisplayUIItem::_render_for_type(int type, const std::vector<double>& v, int n) {
    if (!known_type(type)) return std::nullopt;
    const bool vca = type == type_ids::MultimodeVCA || type == type_ids::MultimodeVCAMod;
    // The highest index read is c(21), which is 21 for the envelope types and 23 with the VCA
    // offset, hence at least 22 and 24 values.
    if (int(v.size()) < (vca ? 24 : 22)) return std::nullopt;
    const int mode = int(std::nearbyint(v[0]));
    if (mode < 0 || mode > 3) return std::nullopt;
    const int o = vca ? 2 : 0;  // the VCA types' curve controls sit two slots later
    const bool shaped = type == type_ids::MultimodeEnvelopeMod || type == type_ids::MultimodeVCAMod;
    // The two Mod types are always curved and do not read a kind control. For the others, 2 is
    // curved, 1 is analog and any other value draws as linear.
    const int kind = shaped ? 2 : int(std::nearbyint(v[size_t(vca ? 14 : 12)]));
    const auto c = [&](int i) { return v[size_t(i + o)]; };
    switch (mode) {
        case 0:
            if (kind == 2) return _ad_curved(v[1], v[5], c(13), c(17), n);
            return kind == 1 ? _ad_analog(v[1], v[5], n) : _ad_linear(v[1], v[5], n);
        case 1:
            if (kind == 2) return _ar_curved(v[2], v[6], c(14), c(18), n);
            return kind == 1 ? _ar_analog(v[2], v[6], n) : _ar_linear(v[2], v[6], n);
        case 2:
            if (kind == 2) return _ahd_curved(v[3], v[7], v[9], c(15), c(19), n);
            return kind == 1 ? _ahd_analog(v[3], v[7], v[9], n) : _ahd_linear(v[3], v[7], v[9], n);
        default:
            if (kind == 2) return _adsr_curved(v[4], v[8], v[10], v[11], c(16), c(20), c(21), n);
            return kind == 1 ? _adsr_analog(v[4], v[8], v[10], v[11], n) : _adsr_linear(v[4], v[8], v[10], v[11], n);
    }
}

EnvelopeDisplayUIItem::EnvelopeDisplayUIItem(int id, int size, QGraphicsItem* parent)
    : QGraphicsItem(parent), node_id(id), size_opt(size) {
    const auto [w, h] = nc::display_dims("ENV_DISPLAY_DIMS", size_opt);
    width = w;
    height = h;
    _n_samples = nc::integer(size_opt == nc::SIZE_BIG ? "ENV_DISPLAY_SAMPLES_BIG" : "ENV_DISPLAY_SAMPLES");
    _rebuild_palette();
}

QRectF EnvelopeDisplayUIItem::boundingRect() const { return QRectF(0, 0, width, height); }

void EnvelopeDisplayUIItem::_rebuild_palette() {
    const bool big = size_opt == nc::SIZE_BIG;
    bg_ = QBrush(nc::color("COLOR_BG_DEEP"));
    border_ = QPen(nc::color("COLOR_CONTROL"), 2);
    hint_ = QPen(nc::color("COLOR_TEXT_DIM"));
    hint_font_ = QFont(nc::font_app());
    hint_font_.setPointSize(big ? 13 : 11);
    QColor c = nc::color("COLOR_CONTROL");
    QColor curve = c;
    curve.setAlpha(nc::integer("ENV_DISPLAY_CURVE_ALPHA"));
    curve_ = QPen(curve, big ? 2.0 : 1.5);
    QColor fill = c;
    fill.setAlpha(nc::integer("ENV_DISPLAY_FILL_ALPHA"));
    fill_ = QBrush(fill);
    dot_ = QBrush(c);
    dot_radius_ = nc::real(big ? "ENV_DISPLAY_DOT_RADIUS_BIG" : "ENV_DISPLAY_DOT_RADIUS");
    update();
}

// Follows the wire on the second inlet back to its module. An inlet with no wire or with several
// has no single source, so it gives null, as does a module of another type.
nodes::ModuleNode* EnvelopeDisplayUIItem::_find_source_envelope() const {
    const nodes::ModuleNode* module = hosting_module(this);
    if (!module || module->inlet_ports.size() < 2) return nullptr;
    const nodes::PortItem* env = module->inlet_ports[1];
    if (!env || env->wires.size() != 1) return nullptr;
    const nodes::WireItem* wire = env->wires.first();
    if (!wire) return nullptr;
    const nodes::PortItem* out = nullptr;
    // Either end of a wire may be the output, so both are tried.
    if (wire->start_port && wire->start_port->is_output) out = wire->start_port;
    else if (wire->end_port && wire->end_port->is_output) out = wire->end_port;
    if (!out) return nullptr;
    auto* source = dynamic_cast<nodes::ModuleNode*>(out->parentItem());
    return source && known_type(source->cpp_type) ? source : nullptr;
}

// The type goes in slot 0 and the value of control i in slot i + 1, with gaps left at 0. Controls
// 0, 1 and 5 give seven slots, of which 3 to 5 are zero. One value that is not a number voids the
// whole signature.
std::optional<std::vector<double>> EnvelopeDisplayUIItem::_compute_signature(const nodes::ModuleNode* source) {
    if (!source || source->knobs.isEmpty()) return std::nullopt;
    std::map<int, double> by_index;
    for (const FaceControl* c : source->knobs) {
        if (!c || c->engine_idx < 0) continue;
        bool ok = false;
        const double v = c->current_value().toDouble(&ok);
        if (!ok) return std::nullopt;
        by_index[c->engine_idx] = v;
    }
    if (by_index.empty()) return std::nullopt;
    std::vector<double> sig(size_t(by_index.rbegin()->first) + 2, 0.0);
    sig[0] = source->cpp_type;
    for (const auto& [i, v] : by_index) sig[size_t(i) + 1] = v;
    return sig;
}

void EnvelopeDisplayUIItem::clear_cache() {
    _has_source = false;
    _cached_source_id.reset();
    _cached_signature.reset();
    _cached_points.reset();
    _cached_breakpoints.reset();
}

void EnvelopeDisplayUIItem::tl_viz_tick() {
    if (!isVisible() || !scene()) return;
    const nodes::ModuleNode* module = hosting_module(this);
    // Without a module or controls there is no power switch to obey, so the display counts as
    // powered.
    const bool powered = !module || module->knobs.isEmpty() || module_value_at(module, 0, 0.0) >= 0.5;
    const bool fill = module && module->knobs.size() > 3 && module_value_at(module, 3, 0.0) >= 0.5;
    // Tells whether there is still something to drop, so losing power or the source repaints once
    // and not on every tick.
    const bool anything = _has_source || _cached_source_id || _cached_signature || _cached_points;
    if (!powered) {
        if (anything) {
            clear_cache();
            update();
        }
        return;
    }
    const bool fill_changed = fill != _fill_enabled;
    _fill_enabled = fill;
    if (!visible_in_view(this)) return;
    const nodes::ModuleNode* source = _find_source_envelope();
    if (!source) {
        if (anything) {
            clear_cache();
            update();
        } else if (fill_changed) {
            update();
        }
        return;
    }
    const auto sig = _compute_signature(source);
    // With no usable signature this tick, the last picture stays up.
    if (!sig) return;
    // The fill setting is not part of the signature, so switching it repaints the stored points
    // without computing them again.
    if (_has_source && _cached_source_id == source->node_id && _cached_signature == sig) {
        if (fill_changed) update();
        return;
    }
    ++renders;
    // Slot 0 holds the type, so leaving it out makes each position equal its control index again.
    const auto shape = _render_for_type(source->cpp_type, std::vector<double>(sig->begin() + 1, sig->end()), _n_samples);
    if (!shape) {
        if (_has_source) {
            // With this flag false the cache test above cannot match, so the next tick tries to
            // render again.
            _has_source = false;
            _cached_points.reset();
            _cached_breakpoints.reset();
            update();
        }
        return;
    }
    _cached_points = shape->points;
    _cached_breakpoints = shape->breakpoints;
    _cached_source_id = source->node_id;
    _cached_signature = sig;
    _has_source = true;
    update();
}

void EnvelopeDisplayUIItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    draw_panel(p, width, height, 4, bg_, border_);
    if (!_has_source || !_cached_points) {
        p->setPen(hint_);
        p->setFont(hint_font_);
        p->drawText(boundingRect(), Qt::AlignCenter, QStringLiteral("Connect an envelope"));
        return;
    }
    const double pad = nc::real("ENV_DISPLAY_PADDING");
    const double W = width - 2 * pad, H = height - 2 * pad;
    if (W <= 0 || H <= 0 || _cached_points->empty()) return;
    auto map = [&](const std::pair<double, double>& pt) {
        // Screen y grows downward, so level 0 lies on the bottom padding line and level 1 on the
        // top one. With height 100 and padding 10, level 0.25 lands at 90 - 20 = 70.
        return QPointF(pad + pt.first * W, (height - pad) - std::clamp(pt.second, 0.0, 1.0) * H);
    };
    QPainterPath curve(map(_cached_points->front()));
    for (const auto& pt : *_cached_points) curve.lineTo(map(pt));
    if (_fill_enabled) {
        // The area is the curve extended down to the baseline at both ends. It is painted first so
        // that the line and the dots stay on top of it.
        QPainterPath area = curve;
        area.lineTo(map(_cached_points->back()).x(), height - pad);
        area.lineTo(map(_cached_points->front()).x(), height - pad);
        area.closeSubpath();
        p->setPen(Qt::NoPen);
        p->setBrush(fill_);
        p->drawPath(area);
    }
    p->setBrush(Qt::NoBrush);
    p->setPen(curve_);
    p->drawPath(curve);
    p->setPen(Qt::NoPen);
    p->setBrush(dot_);
    if (_cached_breakpoints)
        for (const auto& bp : *_cached_breakpoints) p->drawEllipse(map(bp), dot_radius_, dot_radius_);
}

}  // namespace duderev::faces
