/*
 * Plots the left and right samples of a stereo signal against each other, or shows how alike the
 * two channels are as a bar with a number. On a tick, update_scope lets the engine refill both
 * sample rings and the write position, and in correlation mode also updates the smoothed value.
 * paint draws the panel and then either the trace or the bar from that state, reading the samples
 * through last_index.
 */
#include "tools/generator_tovra_duderev/faces/goniometer.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/faces/viz_common.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace nc = duderev::node_constants;

namespace duderev::faces {

// The mode flags and size_opt must be set before _rebuild_palette runs, since it picks the trace
// colour and font size from them.
VectorScopeUIItem::VectorScopeUIItem(int id, int size, bool xy, bool corr, QGraphicsItem* parent)
    : QGraphicsItem(parent), node_id(id), size_opt(size), is_xy(xy), is_correlation(corr),
      ring_l(RING, 0.0f), ring_r(RING, 0.0f) {
    const QSizeF s = strip_dims(size_opt);
    width = s.width();
    height = s.height();
    _rebuild_palette();
}

QRectF VectorScopeUIItem::boundingRect() const { return QRectF(0, 0, width, height); }

void VectorScopeUIItem::_rebuild_palette() {
    bg_ = QBrush(nc::color("COLOR_BG_DARK"));
    border_ = QPen(nc::color("COLOR_BORDER_IDLE"), 2);
    cross_ = QPen(nc::color("COLOR_VIZ_GRID"), 1, Qt::DashLine);
    QColor trace = nc::color(is_xy && !is_correlation ? "COLOR_CONTROL" : "COLOR_AUDIO");
    trace.setAlpha(nc::integer("VIZ_TRACE_ALPHA"));
    trace_ = QPen(trace, 1.5);
    positive_ = nc::color("COLOR_SELECTION");
    negative_ = nc::color("COLOR_ERROR");
    centre_ = QPen(nc::color("COLOR_VIZ_INDICATOR"), 2);
    tick_ = QPen(nc::color("COLOR_VIZ_GRID"), 1);
    label_ = nc::color("COLOR_TEXT_DIM");
    font_ = QFont();
    font_.setPixelSize(size_opt == nc::SIZE_BIG ? 12 : 10);
    update();
}

void VectorScopeUIItem::update_scope() {
    if (!visible_in_view(this)) return;
    CanvasHost* host = viz_host(this);
    EngineLibrary* lib = host ? host->engine_lib() : nullptr;
    if (!lib || !host->_has_get_goniometer() || !lib->engine_get_goniometer) return;
    // Polling needs the module as the direct parent item; under any other parent the display keeps
    // its last data.
    nodes::ModuleNode* module = dynamic_cast<nodes::ModuleNode*>(parentItem());
    if (!module) return;
    lib->engine_get_goniometer(module->node_id, ring_l.data(), ring_r.data(), &write_pos);
    ++polls;
    if (is_correlation) _compute_correlation();
    update();
}

// Divides the summed products by the root of both energies, so loudness cancels out: sums ll 4, rr
// 1 and lr -2 give -2 / 2 = -1. Silence in either channel gives 0 instead of a division by zero.
void VectorScopeUIItem::_compute_correlation() {
    double ll = 0, rr = 0, lr = 0;
    for (int i = 0; i < N; ++i) {
        const int k = last_index(i);
        const double l = ring_l[k], r = ring_r[k];
        ll += l * l;
        rr += r * r;
        lr += l * r;
    }
    const double den = std::sqrt(ll * rr);
    double raw = den > 1e-6 ? lr / den : 0.0;
    // A NaN let through here would stay in the smoothed value for good, as each new value builds
    // on the old one.
    if (!std::isfinite(raw)) raw = 0.0;
    raw = std::clamp(raw, -1.0, 1.0);
    // Moves a fixed share of the way to the new value on each poll, so the settling time depends
    // on the tick rate.
    correlation = correlation + SMOOTHING * (raw - correlation);
}

// In XY mode right goes across and left goes up. Otherwise the axes are turned by 45 degrees: L =
// R = 0.5 lands straight above the centre by half of r, and L = 0.5 with R = -0.5 lands the same
// distance to the left.
QPointF VectorScopeUIItem::plot_point(double left, double right, double factor, double cx, double cy,
                                      double r) const {
    const double L = limited_sample(left * factor), R = limited_sample(right * factor);
    if (is_xy) return QPointF(cx + R * r, cy - L * r);
    return QPointF(cx + (R - L) * 0.5 * r, cy - (L + R) * 0.5 * r);
}

void VectorScopeUIItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    draw_panel(p, width, height, 4, bg_, border_);
    if (is_correlation) {
        _paint_correlation(p);
        return;
    }
    const double side = std::min(width, height), cx = width / 2, cy = height / 2, r = side / 2;
    p->setPen(cross_);
    p->drawLine(int(cx - r), int(cy), int(cx + r), int(cy));
    p->drawLine(int(cx), int(cy - r), int(cx), int(cy + r));
    const nodes::ModuleNode* module = hosting_module(this);
    // The gain is read by position, so the third knob must stay the gain; with fewer knobs it is
    // 0.
    const double gain = module && module->knobs.size() > 2 ? module_value_at(module, 2, 0.0) : 0.0;
    const double factor = db_factor(gain);
    QPainterPath path;
    for (int i = 0; i < N; ++i) {
        const int k = last_index(i);
        const QPointF pt = plot_point(ring_l[k], ring_r[k], factor, cx, cy, r);
        if (i == 0) path.moveTo(pt);
        else path.lineTo(pt);
    }
    p->setBrush(Qt::NoBrush);
    p->setPen(trace_);
    p->drawPath(path);
}

void VectorScopeUIItem::_paint_correlation(QPainter* p) {
    const double w = width, h = height;
    // A width of 200 gives a margin of 16, a centre of 100 and a half length of 84, so a value of
    // 0.5 draws a bar 42 pixels long.
    const double margin = w * 0.08, x0 = margin, x1 = w - margin;
    const double cx = (x0 + x1) / 2, half = (x1 - x0) / 2;
    const double band_h = std::max(20.0, h * 0.18), band_top = h / 2 - band_h / 2;
    const double band_bottom = band_top + band_h;
    const double v = correlation;
    p->setPen(Qt::NoPen);
    if (v >= 0) p->fillRect(QRectF(cx, band_top, v * half, band_h), positive_);
    else p->fillRect(QRectF(cx + v * half, band_top, -v * half, band_h), negative_);
    static const double fractions[5] = {-1, -0.5, 0, 0.5, 1};
    static const char* labels[5] = {"-1", "-.5", "0", "+.5", "+1"};
    p->setFont(font_);
    for (int i = 0; i < 5; ++i) {
        const double x = cx + fractions[i] * half;
        p->setPen(tick_);
        p->drawLine(int(x), int(band_bottom + 2), int(x), int(band_bottom + 8));
        p->setPen(label_);
        p->drawText(QRectF(x - 20, band_bottom + 9, 40, 16), Qt::AlignHCenter | Qt::AlignTop, labels[i]);
    }
    // Drawn after the bar so the zero mark stays visible on top of it.
    p->setPen(centre_);
    p->drawLine(QPointF(cx, band_top - 6), QPointF(cx, band_bottom + 2));
    p->setPen(label_);
    p->drawText(QRectF(x0, band_top - 24, x1 - x0, 18), Qt::AlignCenter,
                QStringLiteral("Correlation: ") + QString::asprintf("%+.2f", v));
}

}  // namespace duderev::faces
