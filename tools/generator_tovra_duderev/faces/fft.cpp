/*
 * Shows frequency data polled from the engine in two ways, as a level curve and as a scrolling
 * picture made of coloured rows. On a tick, update_spectrum refills the magnitude buffers and asks
 * for a repaint; paint then draws from those buffers or, for the picture, from pixels the tick has
 * already coloured. A positive centre frequency turns the picture into a radio display, whose
 * overlay and mouse tuning rely on the centre, zoom and span stored by the last tick. The free
 * functions turn quality, zoom and span into bin windows, grid ticks and label places.
 */
#include "tools/generator_tovra_duderev/faces/fft.h"

#include <QGraphicsSceneMouseEvent>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/faces/viz_common.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace nc = duderev::node_constants;

namespace duderev::faces {

namespace {
// Length of the magnitude buffers. It equals the larger result of bin_count, so a change of
// quality needs no resize.
constexpr int BINS = 1024;

// Rounds the control to the nearest whole number, so 0.9 still counts as 1 and selects the larger
// bin count.
int quality_of(const nodes::ModuleNode* m) { return int(std::nearbyint(module_value(m, "Quality", 1.0))); }
int bin_count(int quality) { return quality == 1 ? 1024 : 256; }
// Truncates toward zero and limits the result to the 101 colour table entries: 62.9 gives 62 and
// 130 gives 100. NaN has no defined conversion to int, so callers test for it first.
int clamp_index(double v) { return std::clamp(int(std::trunc(v)), 0, 100); }

QColor with_alpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}
}  // namespace

// Quality 1 gives int(614.4) - 2 = 612 bins, 2 to 613; other qualities give 153 - 2 = 151 bins, 2
// to 152.
BinWindow spectrum_bins(int quality) { return {2, int(bin_count(quality) * 0.6) - 2}; }

// The zoom must be above zero. With 1024 bins and zoom 4, v is 256 and the window starts at (1024
// - 256) / 2 = 384, so bin 512 stays in the middle at each zoom. The upper limit n keeps the start
// from going negative.
BinWindow radio_bins(int quality, double zoom) {
    const int n = bin_count(quality);
    const int v = std::clamp(int(std::nearbyint(n / zoom)), 4, n);
    return {(n - v) / 2, v};
}

// Takes the smallest step that cuts the span into at most 9 parts. A half span of 512 has a total
// of 1024: step 100 gives 10.24 parts, step 125 gives 8.19 and is chosen. If no step fits, the
// largest one stays.
RadioGrid radio_grid(double half) {
    static const int steps[] = {1, 2, 5, 10, 20, 25, 50, 100, 125, 200, 250, 500, 1000};
    const double total = 2 * half;
    RadioGrid g;
    g.step = steps[std::size(steps) - 1];
    for (int s : steps)
        if (total / s <= 9) {
            g.step = s;
            break;
        }
    // Starting on a multiple of the step makes 0 a tick for any span: half 512 with step 125 runs
    // from -500 to 500. The extra 0.5 still admits a tick that lies a fraction past the edge.
    for (double k = -std::floor(half / g.step) * g.step; k <= half + 0.5; k += g.step) g.ticks.push_back(int(k));
    return g;
}

QString radio_label(int khz) { return std::abs(khz) < 0.5 ? QStringLiteral("0") : QString::asprintf("%+d", khz); }

std::vector<RadioLabelSpot> radio_label_spots(const RadioGrid& grid, double half, double w,
                                              const QFontMetricsF& metrics) {
    constexpr double kGap = 2.0, kMinSpace = 4.0;
    const double total = 2 * half;
    std::vector<RadioLabelSpot> all;
    for (int k : grid.ticks) {
        // The same formula places the tick lines in _paint_rtl_overlay. Change both together, or
        // labels and lines drift apart.
        const double x = std::nearbyint((k + half) / total * (w - 1));
        const QString text = radio_label(k);
        const double tw = metrics.horizontalAdvance(text);
        // With w 200, a 24 pixel text and a line at x 190, the right side would end at 216, past
        // 198, so the label starts at 190 - 2 - 24 = 164.
        double left = x + kGap + tw > w - kGap ? x - kGap - tw : x + kGap;
        // std::clamp needs its bounds in order; the inner max ensures that when the text is wider
        // than the display.
        left = std::clamp(left, kGap, std::max(kGap, w - kGap - tw));
        all.push_back({text, left});
    }
    // Spots come in tick order, so it compares each label only with the one before it.
    auto crowded = [&metrics](const std::vector<RadioLabelSpot>& spots) {
        for (size_t i = 1; i < spots.size(); ++i)
            if (spots[i - 1].left + metrics.horizontalAdvance(spots[i - 1].text) + kMinSpace > spots[i].left) return true;
        return false;
    };
    // Nine labels are tried with strides 1, 2, 4 and 8, which keep 9, 5, 3 and 2 of them. The
    // lower limit of 2 lets the loop run once for an empty or single-label list.
    for (size_t stride = 1; stride < std::max<size_t>(2, all.size()); stride *= 2) {
        std::vector<RadioLabelSpot> kept;
        for (size_t i = 0; i < all.size(); i += stride) kept.push_back(all[i]);
        if (!crowded(kept) || kept.size() <= 1) return kept;
    }
    // Even the widest stride was crowded, so a single label is left.
    return all.empty() ? all : std::vector<RadioLabelSpot>{all.front()};
}

// ---- Spectrum ----

SpectrumUIItem::SpectrumUIItem(int id, bool stereo, int size, QGraphicsItem* parent)
    : QGraphicsItem(parent), node_id(id), is_stereo(stereo), size_opt(size), mags_l(BINS, -100.0f),
      mags_r(BINS, -100.0f) {
    const QSizeF s = strip_dims(size_opt);
    width = s.width();
    height = s.height();
    _rebuild_palette();
}

QRectF SpectrumUIItem::boundingRect() const { return QRectF(0, 0, width, height); }

// Caches pens and colours for paint, so a changed colour constant shows only after this has run
// again.
void SpectrumUIItem::_rebuild_palette() {
    bg_ = QBrush(nc::color("COLOR_BG_DARK"));
    border_ = QPen(nc::color("COLOR_BORDER_IDLE"), 2);
    const QColor trace = nc::color("COLOR_CONTROL");
    line_ = QPen(trace, 1.5);
    outline_ = QPen(trace, 2.0);
    top_ = with_alpha(trace, nc::integer("SPECTRUM_FILL_ALPHA_TOP"));
    bottom_ = with_alpha(trace, nc::integer("SPECTRUM_FILL_ALPHA_BOT"));
    right_ = QPen(with_alpha(nc::color("COLOR_ERROR"), 200), 1.5);
    update();
}

void SpectrumUIItem::update_spectrum() {
    if (!visible_in_view(this)) return;
    nodes::ModuleNode* module = hosting_module(this);
    if (module_value(module, "Power", 1.0) < 0.5) {
        // The flag limits blanking and repainting to the first tick after power goes off; later
        // ticks return without work.
        if (!_powered_off_blanked) {
            std::fill(mags_l.begin(), mags_l.end(), -100.0f);
            std::fill(mags_r.begin(), mags_r.end(), -100.0f);
            _powered_off_blanked = true;
            update();
        }
        return;
    }
    _powered_off_blanked = false;
    const int quality = quality_of(module);
    CanvasHost* host = viz_host(this);
    EngineLibrary* lib = host ? host->engine_lib() : nullptr;
    if (!module || !lib || !host->_has_get_spectrum() || !lib->engine_get_spectrum) return;
    // The engine writes through these raw pointers, so both vectors must keep their full length.
    lib->engine_get_spectrum(module->node_id, quality, mags_l.data(), mags_r.data());
    update();
}

// The buffer must hold at least first + count entries of the current bin window. Points run from x
// 0 to one bin width short of the right edge.
std::vector<QPointF> SpectrumUIItem::curve(const std::vector<float>& mags) const {
    const nodes::ModuleNode* module = hosting_module(this);
    const BinWindow bins = spectrum_bins(quality_of(module));
    const double gain = module_value(module, "Disp Gain", 0.0);
    std::vector<QPointF> pts;
    pts.reserve(bins.count);
    for (int i = 0; i < bins.count; ++i) {
        const double level = mags[size_t(bins.first + i)];
        // Maps 0 dB to the top and -100 dB to the bottom after adding the gain: a level of -40
        // with gain 10 lies at 0.3 of the height.
        const double y = std::clamp(height * (1.0 - (level + gain + 100.0) / 100.0), 0.0, height);
        // std::clamp passes NaN through because its comparisons fail, so NaN is caught here and
        // drawn at the bottom.
        pts.emplace_back(i * width / bins.count, std::isnan(y) ? height : y);
    }
    return pts;
}

void SpectrumUIItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    draw_panel(p, width, height, 4, bg_, border_);
    const bool hd = quality_of(hosting_module(this)) == 1;
    // The path begins in the bottom left corner and stays open, so no line is drawn back along the
    // base.
    auto open_path = [&](const std::vector<QPointF>& pts) {
        QPainterPath path(QPointF(0, height));
        for (const QPointF& pt : pts) path.lineTo(pt);
        return path;
    };
    const std::vector<QPointF> left = curve(mags_l);
    // The 1024-bin curve is closed through both bottom corners so the gradient has an area to
    // fill.
    if (hd) {
        QPolygonF poly;
        poly << QPointF(0, height);
        for (const QPointF& pt : left) poly << pt;
        poly << QPointF(width, height);
        QLinearGradient g(0, 0, 0, height);
        g.setColorAt(0, top_);
        g.setColorAt(1, bottom_);
        p->setBrush(g);
        p->setPen(outline_);
        p->drawPolygon(poly);
    } else {
        p->setBrush(Qt::NoBrush);
        p->setPen(line_);
        p->drawPath(open_path(left));
    }
    if (is_stereo) {
        p->setBrush(Qt::NoBrush);
        p->setPen(right_);
        p->drawPath(open_path(curve(mags_r)));
    }
}

// ---- Spectrogram ----

uint32_t SpectrogramUIItem::_qcolor_to_argb32(const QColor& c) { return c.rgba(); }

// Each entry blends the two keys around it. Entry 30 lies 0.2 of the way from key 25 to key 50,
// giving red 76, green 4 and blue 90. An index on a key matches two segments, but the first match
// ends the search and both would give the same colour.
std::array<uint32_t, 101> SpectrogramUIItem::_create_lut_argb() {
    struct Key {
        int at, r, g, b;
    };
    static const Key keys[] = {{0, 0, 0, 0}, {25, 50, 0, 100}, {50, 180, 20, 50}, {75, 255, 120, 0}, {100, 255, 255, 200}};
    std::array<uint32_t, 101> lut{};
    for (int i = 0; i <= 100; ++i) {
        for (size_t k = 0; k + 1 < std::size(keys); ++k) {
            const Key& a = keys[k];
            const Key& b = keys[k + 1];
            if (a.at <= i && i <= b.at) {
                const double t = double(i - a.at) / (b.at - a.at);
                auto ch = [t](int c0, int c1) { return uint32_t(int(c0 + t * (c1 - c0))); };
                lut[size_t(i)] = 0xFF000000u | (ch(a.r, b.r) << 16) | (ch(a.g, b.g) << 8) | ch(a.b, b.b);
                break;
            }
        }
    }
    return lut;
}

SpectrogramUIItem::SpectrogramUIItem(int id, bool stereo, int size, QGraphicsItem* parent, std::optional<int> w,
                                     std::optional<int> h)
    : QGraphicsItem(parent), node_id(id), is_stereo(stereo), size_opt(size), mags_l(BINS, -100.0f),
      mags_r(BINS, -100.0f) {
    const QSizeF s = strip_dims(size_opt);
    // At least one pixel each way keeps the buffers non-empty and the image valid.
    img_w = std::max(1, w.value_or(int(s.width())));
    img_h = std::max(1, h.value_or(int(s.height())));
    _bg_argb = _qcolor_to_argb32(nc::color("COLOR_VIZ_BG"));
    _lut_argb = _create_lut_argb();
    _pixels.assign(size_t(img_w) * img_h, _bg_argb);
    _latest_row_db.assign(size_t(img_w), -100.0f);
    row_.assign(size_t(img_w), _bg_argb);
    setAcceptedMouseButtons(Qt::LeftButton);
    _rebuild_palette();
}

QRectF SpectrogramUIItem::boundingRect() const { return QRectF(0, 0, img_w, img_h); }

void SpectrogramUIItem::_rebuild_palette() {
    border_ = QPen(nc::color("COLOR_BORDER_IDLE"), 2);
    divider_ = QPen(nc::color("COLOR_VIZ_GRID"), 1, Qt::DashLine);
    centre_ = QPen(nc::color("COLOR_VIZ_INDICATOR"), 1);
    tuning_ = QPen(nc::color("COLOR_WARNING"), 2);
    pass_ = QBrush(QColor(120, 220, 255, 38));
    pass_edge_ = QPen(QColor(120, 220, 255, 120), 1);
    grid_ = QPen(nc::color("COLOR_VIZ_GRID"), 1, Qt::DashLine);
    pano_line_ = QPen(QColor(120, 220, 255, 230), 1);
    pano_fill_ = QBrush(QColor(60, 140, 200, 70));
    label_pen_ = QPen(nc::color("COLOR_VIZ_INDICATOR"));
    label_font_ = QFont();
    label_font_.setPixelSize(9);
    // A palette rebuild also ends a tuning drag; further moves do nothing until the next press.
    _tuning_active = false;
    _tuning_x = 0.0;
    update();
}

// After this call the row shown at top still holds the oldest colours, so the caller must
// overwrite it through row_at(top).
void SpectrogramUIItem::scroll_rows(int top) {
    top = std::clamp(top, 0, img_h);
    if (top != _ring_top) {
        // The scrolling band moved (radio on or off): lay the old ring out in
        // shown order once, then ring the new band.
        if (_ring_head != 0) {
            auto first = _pixels.begin() + ptrdiff_t(_ring_top) * img_w;
            std::rotate(first, first + ptrdiff_t(_ring_head) * img_w, _pixels.end());
        }
        _ring_top = top;
        _ring_head = 0;
    }
    const int rows = img_h - top;
    // With fewer than two rows there is nothing to scroll, and zero rows would make the modulo
    // below divide by zero.
    if (rows < 2) return;
    // Stepping the head back by one is the whole scroll. With img_h 100 and top 34 there are 66
    // rows: head 0 becomes 65, so shown row 34 is stored in row 99 and shown row 35 in row 34.
    _ring_head = (_ring_head + rows - 1) % rows;
}

void SpectrogramUIItem::update_spectrum() {
    if (!visible_in_view(this)) return;
    nodes::ModuleNode* module = hosting_module(this);
    const bool powered = module_value(module, "Power", 1.0) >= 0.5;
    const int quality = quality_of(module);
    const double gain = module_value(module, "Disp Gain", 0.0);
    _rtl_zoom = std::max(1.0, module_value(module, "Zoom", 1.0));
    _rtl_wf_min = module_value(module, "WF Min", -100.0);
    _rtl_wf_max = module_value(module, "WF Max", 0.0);
    // Keeps the colour range at least 1 dB wide, also when the two controls are set equal or
    // crossed.
    if (_rtl_wf_max < _rtl_wf_min + 1) _rtl_wf_max = _rtl_wf_min + 1;
    if (!powered) {
        if (!_powered_off_blanked) {
            std::fill(_pixels.begin(), _pixels.end(), _bg_argb);
            std::fill(_latest_row_db.begin(), _latest_row_db.end(), -100.0f);
            // A zero bandwidth takes the pass band out of the radio overlay.
            _rtl_bw_hz = 0;
            _powered_off_blanked = true;
            update();
        }
        return;
    }
    _powered_off_blanked = false;
    CanvasHost* host = viz_host(this);
    EngineLibrary* lib = host ? host->engine_lib() : nullptr;
    if (!module || !lib || !host->_has_get_spectrum() || !lib->engine_get_spectrum) return;
    const int id = module->node_id;
    lib->engine_get_spectrum(id, quality, mags_l.data(), mags_r.data());
    ++polls;
    double centre = 0.0;
    if (host->_has_rtl_center_freq() && lib->engine_rtl_get_center_freq) centre = lib->engine_rtl_get_center_freq(id);
    if (!std::isfinite(centre)) centre = 0.0;
    _rtl_center_hz = centre;
    // The centre frequency alone decides the mode; a non-finite value was turned into 0 above and
    // so means no radio.
    const bool radio = centre > 0.0;
    double bw = 0.0;
    if (radio && host->_has_rtl_bandwidth() && lib->engine_rtl_get_bandwidth) bw = lib->engine_rtl_get_bandwidth(id);
    _rtl_bw_hz = std::isfinite(bw) ? bw : 0.0;
    // Zoom 4 narrows the 512000 Hz half span to 128000 Hz. The overlay and _tune_to_x use this
    // value, so it must match the zoom given to radio_bins.
    _rtl_half_span_eff_hz = _rtl_half_span_hz / _rtl_zoom;

    const BinWindow bins = radio ? radio_bins(quality, _rtl_zoom) : spectrum_bins(quality);
    // Spreads the window evenly over the columns. With 256 bins from 384 and 300 columns, column
    // 150 reads bin 384 + 128 = 512.
    auto level_at = [&](const std::vector<float>& mags, int column, int columns) {
        const int bin = bins.first + int(std::floor(double(column) * bins.count / columns));
        return double(mags[size_t(std::clamp(bin, 0, BINS - 1))]) + gain;
    };
    if (!is_stereo) {
        if (radio) {
            const double span = std::max(1e-6, _rtl_wf_max - _rtl_wf_min);
            for (int x = 0; x < img_w; ++x) {
                const double level = level_at(mags_l, x, img_w);
                _latest_row_db[size_t(x)] = float(level);
                // Scales between the waterfall limits: with limits -100 and -20, a level of -60
                // gives index 50. Without a radio the scale is fixed at -100 to 0 dB.
                const double idx = (level - _rtl_wf_min) / span * 100.0;
                row_[size_t(x)] = _lut_argb[size_t(std::isnan(idx) ? 0 : clamp_index(idx))];
            }
            const int top = int(img_h * _pano_frac);
            // Scroll before asking for row_at, because the scroll changes where the shown top row
            // is stored.
            scroll_rows(top);
            if (top < img_h) std::copy(row_.begin(), row_.end(), row_at(top));
        } else {
            for (int x = 0; x < img_w; ++x) {
                const double idx = level_at(mags_l, x, img_w) + 100.0;
                row_[size_t(x)] = _lut_argb[size_t(std::isnan(idx) ? 0 : clamp_index(idx))];
            }
            scroll_rows(0);
            std::copy(row_.begin(), row_.end(), row_at(0));
        }
    } else {
        scroll_rows(0);
        const int half = img_w / 2;
        uint32_t* row = row_at(0);
        for (int x = 0; x < half; ++x) {
            const double li = level_at(mags_l, x, half) + 100.0, ri = level_at(mags_r, x, half) + 100.0;
            // The left channel is mirrored, so the lowest bins of both channels meet in the middle
            // and frequency rises outward.
            row[half - 1 - x] = _lut_argb[size_t(std::isnan(li) ? 0 : clamp_index(li))];
            row[half + x] = _lut_argb[size_t(std::isnan(ri) ? 0 : clamp_index(ri))];
        }
    }
    update();
}

void SpectrogramUIItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    // The image wraps _pixels without copying, so it is valid only while that vector is neither
    // resized nor freed.
    const QImage image(reinterpret_cast<const uchar*>(_pixels.data()), img_w, img_h, img_w * 4, QImage::Format_ARGB32);
    // The rows above the ring, the ring from its first shown row, then its wrapped start.
    const int rows = img_h - _ring_top, tail = rows - _ring_head;
    if (_ring_top > 0) p->drawImage(QPointF(0, 0), image, QRectF(0, 0, img_w, _ring_top));
    if (tail > 0) p->drawImage(QPointF(0, _ring_top), image, QRectF(0, _ring_top + _ring_head, img_w, tail));
    if (_ring_head > 0) p->drawImage(QPointF(0, _ring_top + tail), image, QRectF(0, _ring_top, img_w, _ring_head));
    if (_rtl_center_hz > 0) {
        _paint_rtl_overlay(p);
        return;
    }
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(border_);
    p->setBrush(Qt::NoBrush);
    p->drawRoundedRect(QRectF(0, 0, img_w, img_h), 4, 4);
    if (is_stereo) {
        p->setPen(divider_);
        p->drawLine(QPointF(int(img_w / 2), 0), QPointF(int(img_w / 2), img_h));
    }
}

void SpectrogramUIItem::_paint_rtl_overlay(QPainter* p) {
    const double w = img_w, h = img_h;
    // Must equal the top row computed in update_spectrum, so that the panadapter ends exactly
    // where the scrolling rows begin.
    const int band = int(h * _pano_frac);
    const double span = std::max(1e-6, _rtl_wf_max - _rtl_wf_min);
    p->fillRect(QRectF(0, 0, w, band), nc::color("COLOR_VIZ_BG"));
    if (_rtl_bw_hz > 0 && _rtl_half_span_eff_hz > 0) {
        // Half the bandwidth in pixels: 200000 Hz over a half span of 512000 Hz on a 400 pixel
        // display gives about 39 pixels each side of the centre.
        const double hw = _rtl_bw_hz * 0.5 / _rtl_half_span_eff_hz * (w * 0.5);
        const double x0 = std::max(0.0, w / 2 - hw), x1 = std::min(w, w / 2 + hw);
        if (x1 - x0 >= 1) {
            p->setPen(Qt::NoPen);
            p->setBrush(pass_);
            p->drawRect(QRectF(x0, 0, x1 - x0, h));
            p->setPen(pass_edge_);
            if (x0 > 0) p->drawLine(QPointF(std::nearbyint(x0), 0), QPointF(std::nearbyint(x0), h));
            if (x1 < w) p->drawLine(QPointF(std::nearbyint(x1), 0), QPointF(std::nearbyint(x1), h));
        }
    }
    const int n = std::min(int(_latest_row_db.size()), img_w);
    // Two points are needed because n - 1 is a divisor, and the band needs room for the one pixel
    // margin at top and bottom.
    if (n >= 2 && band >= 4) {
        QPolygonF pts;
        for (int i = 0; i < n; ++i) {
            double norm = (_latest_row_db[size_t(i)] - _rtl_wf_min) / span;
            norm = std::isnan(norm) ? 0.0 : std::clamp(norm, 0.0, 1.0);
            pts << QPointF(i * (w - 1) / (n - 1), (1 - norm) * (band - 2) + 1);
        }
        QPolygonF shape;
        // The fill is closed down to the band's lower edge, while the line is drawn separately
        // without those sides.
        shape << QPointF(pts.first().x(), band) << pts << QPointF(pts.last().x(), band);
        p->setPen(Qt::NoPen);
        p->setBrush(pano_fill_);
        p->drawPolygon(shape);
        p->setPen(pano_line_);
        p->setBrush(Qt::NoBrush);
        p->drawPolyline(pts);
    }
    p->setPen(grid_);
    p->drawLine(QPointF(0, band), QPointF(w, band));
    const double half = _rtl_half_span_eff_hz / 1000.0, total = 2 * half;
    const RadioGrid grid = radio_grid(half);
    p->setFont(label_font_);
    p->setPen(grid_);
    for (int k : grid.ticks) {
        const double x = std::nearbyint((k + half) / total * (w - 1));
        p->drawLine(QPointF(x, 0), QPointF(x, h));
    }
    p->setPen(label_pen_);
    for (const RadioLabelSpot& spot : radio_label_spots(grid, half, w, QFontMetricsF(label_font_)))
        p->drawText(QPointF(spot.left, h - 3), spot.text);
    const int cx = int(w / 2);
    if (_tuning_active) {
        p->setPen(tuning_);
        p->drawLine(QPointF(cx, 0), QPointF(cx, h));
        // The pointer can leave the item during a drag, so its line is held inside the display.
        const int tx = std::clamp(int(_tuning_x), 0, img_w - 1);
        p->drawLine(QPointF(tx, 0), QPointF(tx, h));
    } else {
        p->setPen(centre_);
        p->drawLine(QPointF(cx, 0), QPointF(cx, h));
    }
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(border_);
    p->setBrush(Qt::NoBrush);
    p->drawRoundedRect(QRectF(0, 0, w, h), 4, 4);
}

// Converts a position into a frequency around the last polled centre. At three quarters of the
// width and a half span of 512000 Hz the offset is 0.25 * 2 * 512000 = 256000 Hz. A width below 2
// would divide by zero.
void SpectrogramUIItem::_tune_to_x(double x) {
    CanvasHost* host = viz_host(this);
    if (!host || !host->offers_tune_rtl_from_display() || img_w < 2) return;
    const double frac = std::clamp(x / (img_w - 1), 0.0, 1.0);
    const double offset = (frac - 0.5) * 2 * _rtl_half_span_eff_hz;
    const long long target = std::llround(std::nearbyint(_rtl_center_hz + offset));
    // Qt does not support exceptions leaving an event handler, so a failed tune is dropped and the
    // drag goes on.
    try {
        host->tune_rtl_from_display(node_id, target);
    } catch (...) {
    }
}

void SpectrogramUIItem::mousePressEvent(QGraphicsSceneMouseEvent* e) {
    if (e->button() != Qt::LeftButton || _rtl_center_hz <= 0 || !viz_host(this)) {
        QGraphicsItem::mousePressEvent(e);
        return;
    }
    _tuning_active = true;
    _tuning_x = e->pos().x();
    _tune_to_x(_tuning_x);
    update();
    // Accepting the press makes this item the mouse grabber, which brings it the moves and the
    // release of the drag.
    e->accept();
}

void SpectrogramUIItem::mouseMoveEvent(QGraphicsSceneMouseEvent* e) {
    if (!_tuning_active) {
        QGraphicsItem::mouseMoveEvent(e);
        return;
    }
    _tuning_x = e->pos().x();
    _tune_to_x(_tuning_x);
    update();
    e->accept();
}

void SpectrogramUIItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* e) {
    if (!_tuning_active) {
        QGraphicsItem::mouseReleaseEvent(e);
        return;
    }
    // The release sends no further tune request; the last press or move has set the frequency.
    _tuning_active = false;
    update();
    e->accept();
}

}  // namespace duderev::faces
