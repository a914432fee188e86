/*
 * Shows a sampler's envelope, loop and moving heads. Each tick lets the engine fill the staging
 * buffers (env_min, heads and so on), copies the envelope into the underscore-named caches when
 * its version is new, and turns the heads into x positions. paint() reads only those caches: it
 * keeps the slow-changing part in layer_, redrawn when its LayerKey differs, and draws grains and
 * playheads over it. Whatever changes the static picture without changing a key field must reset
 * layer_key_, as _rebuild_palette() does.
 */
#include "tools/generator_tovra_duderev/faces/waveform_display.h"

#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <set>

#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/faces/data_face_gate.h"
#include "tools/generator_tovra_duderev/faces/viz_common.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace nc = duderev::node_constants;

namespace duderev::faces {

namespace {
// Position of the view control among the module's knobs; inserting a knob before it would make
// split_view() read the wrong one.
constexpr int kViewModeControl = 4;

// Keeps NaN and infinity out of raster_envelope(), where converting them to a pixel row would be
// undefined behaviour.
double finite_or_zero(float v) { return std::isfinite(v) ? double(v) : 0.0; }

QColor with_alpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}
}  // namespace

WaveformDisplayUIItem::WaveformDisplayUIItem(int id, int size, QGraphicsItem* parent)
    : QGraphicsItem(parent), node_id(id), size_opt(size) {
    const auto [w, h] = nc::display_dims("WF_DISPLAY_DIMS", size_opt);
    width = w;
    height = h;
    const bool big = size_opt == nc::SIZE_BIG;
    render_buckets = nc::integer(big ? "WF_DISPLAY_RENDER_BUCKETS_BIG" : "WF_DISPLAY_RENDER_BUCKETS");
    grain_radius = nc::real(big ? "WF_GRAIN_RADIUS_BIG" : "WF_GRAIN_RADIUS");
    // The staging buffers get their full size here because the tick passes their raw pointers to
    // the engine with this same capacity.
    for (auto* v : {&env_min, &env_max, &left_min, &left_max, &right_min, &right_max})
        v->assign(_MAX_ENVELOPE_SAMPLES, 0.0f);
    _rebuild_palette();
}

QRectF WaveformDisplayUIItem::boundingRect() const { return QRectF(0, 0, width, height); }

// Colours are looked up once and kept, so a theme change needs another call. raster_envelope()
// also takes its line width from env_, not only its colour.
void WaveformDisplayUIItem::_rebuild_palette() {
    bg_ = QBrush(nc::color("COLOR_BG_DEEP"));
    border_ = QPen(nc::color("COLOR_WT"), 2);
    no_source_ = QPen(nc::color("COLOR_WT"));
    centre_ = QPen(nc::color("COLOR_BORDER_IDLE"), 1, Qt::DashLine);
    dim_ = QPen(nc::color("COLOR_TEXT_DIM"));
    const QColor warning = nc::color("COLOR_WARNING");
    loop_fill_ = QBrush(with_alpha(warning, nc::integer("WF_LOOP_REGION_ALPHA")));
    loop_border_ = QPen(with_alpha(warning, nc::integer("WF_LOOP_BORDER_ALPHA")), 1.5, Qt::DashLine);
    const QColor audio = nc::color("COLOR_AUDIO");
    env_ = QPen(with_alpha(audio, nc::integer("WF_ENV_ALPHA")), 1.0);
    playhead_ = QPen(with_alpha(audio, nc::integer("WF_PLAYHEAD_ALPHA")), 2.0);
    grain_colour_ = audio;
    grain_brush_ = QBrush(grain_colour_);
    text_font_ = QFont(nc::font_app());
    text_font_.setPointSize(size_opt == nc::SIZE_BIG ? 13 : 11);
    // The default key has version -2, which differs even from the -1 of an empty cache, so the
    // next paint with an envelope redraws the layer in the new colours.
    layer_key_ = LayerKey();
    update();
}

// Leaves _has_source alone and requests no repaint; the direct calls in the tick follow it with
// update().
void WaveformDisplayUIItem::_clear_caches() {
    for (auto* v : {&_env_min, &_env_max, &_left_min, &_left_max, &_right_min, &_right_max}) v->clear();
    _cached_version = -1;  // else the engine would never send the envelope again
    layer_key_ = LayerKey();
    _channels = 1;
    _loop_start = _loop_end = -1;
    _has_loop = false;
    _total_frames = 0;
    _sampler_type = 0;
    _playheads.clear();
    _grains.clear();
}

int WaveformDisplayUIItem::grain_alpha(double amp) {
    if (!std::isfinite(amp)) return -1;
    // With a maximum of 200, for example, amplitude 0.01 gives 2 and is not drawn, 0.5 gives 100,
    // and 2.0 gives 400, which is capped at 255. The cap is tested on the double, so a huge
    // amplitude never reaches the int conversion.
    const double a = std::nearbyint(amp * nc::integer("WF_GRAIN_ALPHA_MAX"));
    if (a < 4) return -1;
    return a > 255 ? 255 : int(a);
}

// A head's pos is a fraction of the drawable width: with width 220 and padding 10, pos 0.25 lands
// at 10 + 0.25 * 200 = 60. Both lists are rebuilt from scratch on each call.
void WaveformDisplayUIItem::set_heads(const DisplayHead* list, int count) {
    _playheads.clear();
    _grains.clear();
    const double pad = nc::integer("WF_DISPLAY_PADDING");
    const double draw_w = width - 2 * pad;
    std::set<long long> taken;
    for (int i = 0; i < count; ++i) {
        const DisplayHead& h = list[i];
        if (!std::isfinite(h.pos)) continue;
        const double x = pad + double(h.pos) * draw_w;
        if (h.kind == 1) {
            const int alpha = grain_alpha(h.amp);
            // Grains are not merged by pixel column, so several at one place are all kept and
            // their alphas add up on screen.
            if (alpha >= 0) _grains.emplace_back(x, alpha);
            continue;
        }
        // The rounded x serves only to find duplicates; the exact x is stored. Heads at 59.8 and
        // 60.2 both claim column 60, so the first is kept and its reverse flag decides the marker.
        const long long px = (long long)std::nearbyint(x);
        if (!taken.insert(px).second) continue;
        _playheads.emplace_back(x, h.reverse != 0);
    }
}

void WaveformDisplayUIItem::tl_viz_tick() {
    EngineLibrary* lib = gated_engine(this, _has_source, [this] { _clear_caches(); });
    if (!lib || !lib->engine_get_sample) return;

    // The head buffer is sized on the first tick that gets this far and then kept. An engine that
    // reports no positive voice count gets the fallback of 16 voices.
    if (heads.empty()) {
        int voices = _FALLBACK_MAX_VOICES;
        if (lib->engine_get_max_voices) {
            const int n = lib->engine_get_max_voices();
            if (n > 0) voices = n;
        }
        heads.resize(size_t(voices) * size_t(nc::integer("WF_DISPLAY_MAX_HEADS_PER_VOICE")));
    }
    if (heads.empty()) return;

    int count = 0, loop_start = -1, loop_end = -1, has_loop = 0, total = 0, version = 0, type = 0, head_count = 0,
        channels = 1;
    ++engine_calls;
    // _cached_version tells the engine which envelope is already held. The two capacities, for
    // envelope samples and for heads, must match the buffers passed beside them.
    lib->engine_get_sample(node_id, _cached_version, env_min.data(), env_max.data(), _MAX_ENVELOPE_SAMPLES, &count,
                           &loop_start, &loop_end, &has_loop, &total, &version, &type, heads.data(), int(heads.size()),
                           &head_count, left_min.data(), left_max.data(), right_min.data(), right_max.data(),
                           &channels);

    const bool had_source = _has_source;
    _has_source = type != 0;
    if (!_has_source) {
        // Clearing and repainting happen only on the change from source to no source, so an
        // unconnected face does not repaint on each tick.
        if (had_source) {
            _clear_caches();
            update();
        }
        return;
    }
    // Version 0 with a source means that no sample is loaded. Once the caches are empty the test
    // below fails, and further ticks request no repaint.
    if (version == 0) {
        if (!_env_min.empty() || !_playheads.empty() || !_grains.empty() || _total_frames != 0 || _sampler_type != 0) {
            _clear_caches();
            update();
        }
        return;
    }
    _sampler_type = type;
    _total_frames = total;
    _loop_start = loop_start;
    _loop_end = loop_end;
    _has_loop = has_loop != 0;
    _channels = channels;
    if (count > 0 && version != _cached_version) {
        // The reported count is cut to the buffer size before it is used as an iterator offset.
        const int n = std::min(count, _MAX_ENVELOPE_SAMPLES);
        _env_min.assign(env_min.begin(), env_min.begin() + n);
        _env_max.assign(env_max.begin(), env_max.begin() + n);
        if (channels >= 2) {
            _left_min.assign(left_min.begin(), left_min.begin() + n);
            _left_max.assign(left_max.begin(), left_max.begin() + n);
            _right_min.assign(right_min.begin(), right_min.begin() + n);
            _right_max.assign(right_max.begin(), right_max.begin() + n);
        } else {
            // Empty side envelopes make split_view() false, so a mono sample loaded after a stereo
            // one is not drawn with the old lanes.
            for (auto* v : {&_left_min, &_left_max, &_right_min, &_right_max}) v->clear();
        }
        _cached_version = version;
        layer_key_ = LayerKey();
        ++envelope_copies;
    }
    // The head count is limited to the buffer, since set_heads() reads exactly as many entries as
    // it is told.
    set_heads(heads.data(), std::clamp(head_count, 0, int(heads.size())));
    update();
}

bool WaveformDisplayUIItem::split_view() const {
    const double v = module_value_at(hosting_module(this), kViewModeControl, 0.0);
    // The control value is rounded half to even, so 0.6 selects the split view and 0.5 does not.
    // Without data for both sides the single envelope is shown.
    return std::nearbyint(v) == 1 && !_left_min.empty() && !_right_min.empty();
}

bool WaveformDisplayUIItem::loop_valid() const {
    // The test for a positive total also protects the divisions by _total_frames in
    // paint_static(). A loop whose end equals its start counts as none.
    return _has_loop && _total_frames > 0 && _loop_start >= 0 && _loop_end > _loop_start;
}

void WaveformDisplayUIItem::raster_envelope(QImage& img, const std::vector<float>& mins,
                                            const std::vector<float>& maxs, double pad, double draw_w, double centre,
                                            double half_amp) const {
    const int n = int(std::min(mins.size(), maxs.size()));
    if (n <= 0) return;
    const int columns = std::min(render_buckets, n);
    // Columns pick every step-th bucket instead of merging neighbours: with 2048 buckets and 512
    // columns the step is 4, and column 3 shows bucket 12 alone.
    const int step = std::max(1, n / columns);
    const double spacing = draw_w / columns;
    const QColor c = env_.color();
    // The image holds premultiplied pixels, so the colour channels are multiplied by alpha once
    // here, before blending.
    const double a = c.alphaF(), sr = c.redF() * a, sg = c.greenF() * a, sb = c.blueF() * a;
    const int w = img.width(), h = img.height();
    const double half = env_.widthF() / 2;
    for (int i = 0; i < columns; ++i) {
        const int bucket = i * step;
        if (bucket >= n) break;
        const double x = pad + i * spacing;
        // Screen y grows downwards, so the maximum gives the upper end. The factor 0.95 leaves a
        // margin: a full-scale sample stops at 95% of the half height.
        double y1 = centre - finite_or_zero(maxs[size_t(bucket)]) * half_amp * 0.95;
        double y2 = centre - finite_or_zero(mins[size_t(bucket)]) * half_amp * 0.95;
        if (y1 > y2) std::swap(y1, y2);
        // Half the line width is added on all four sides, so a silent bucket with equal ends still
        // shows as a dot. At width 1, x = 10.25 covers 9.75 to 10.75: a quarter of column 9 and
        // three quarters of column 10.
        const double x0 = x - half, x1 = x + half, top = y1 - half, bottom = y2 + half;
        // Limiting columns and rows to the image keeps the direct pixel writes inside its memory,
        // even for samples beyond full scale.
        const int c0 = std::max(0, int(std::floor(x0))), c1 = std::min(w - 1, int(std::floor(x1)));
        const int r0 = std::max(0, int(std::floor(top))), r1 = std::min(h - 1, int(std::floor(bottom)));
        for (int col = c0; col <= c1; ++col) {
            const double ch = std::min(x1, col + 1.0) - std::max(x0, double(col));
            // When the right edge falls exactly on a pixel border, floor() names a column with no
            // coverage; it is skipped here.
            if (ch <= 0) continue;
            for (int row = r0; row <= r1; ++row) {
                const double cv = std::min(bottom, row + 1.0) - std::max(top, double(row));
                if (cv <= 0) continue;
                const double k = ch * cv;
                QRgb* px = reinterpret_cast<QRgb*>(img.scanLine(row)) + col;
                // Source-over blending weighted by coverage. With alpha 0.5 and coverage 0.5, keep
                // is 0.75, and an opaque pixel stays opaque: 63.75 + 191.25 = 255.
                const double keep = 1.0 - a * k;
                const auto mix = [&](int d, double s) { return int(std::lround(std::min(255.0, s * 255 * k + d * keep))); };
                *px = qRgba(mix(qRed(*px), sr), mix(qGreen(*px), sg), mix(qBlue(*px), sb), mix(qAlpha(*px), a));
            }
        }
    }
}

// Grains go first so that playheads stay on top. Each grain is drawn once per entry in grain_rows,
// which is one row for the single view and one per lane for the split view.
void WaveformDisplayUIItem::paint_marks(QPainter* p, double pad, double inner_h,
                                        const std::vector<double>& grain_rows) const {
    if (!_grains.empty()) {
        p->setPen(Qt::NoPen);
        QColor c = grain_colour_;
        for (const auto& [x, alpha] : _grains) {
            c.setAlpha(alpha);
            grain_brush_.setColor(c);
            p->setBrush(grain_brush_);
            for (double y : grain_rows) p->drawEllipse(QPointF(x, y), grain_radius, grain_radius);
        }
    }
    if (!_playheads.empty()) {
        // One path for all lines: the raster engine fills it in one pass.
        QPainterPath lines;
        for (const auto& [x, reverse] : _playheads) {
            lines.moveTo(x, pad);
            lines.lineTo(x, pad + inner_h);
        }
        p->setPen(playhead_);
        p->setBrush(Qt::NoBrush);
        p->drawPath(lines);
        p->setPen(Qt::NoPen);
        p->setBrush(playhead_.color());
        for (const auto& [x, reverse] : _playheads) {
            if (!reverse) continue;
            // The tip lies 6 pixels left of the line, so the triangle points backwards.
            const QPointF tri[3] = {QPointF(x - 6, pad + 3), QPointF(x, pad), QPointF(x, pad + 6)};
            p->drawPolygon(tri, 3);
        }
    }
}

// The order matters: panel, loop fill and centre lines lie under the envelope, and the loop
// borders go over it. The painter must be working on a QImage, otherwise the envelope is left out.
void WaveformDisplayUIItem::paint_static(QPainter* p, bool split) {
    const double pad = nc::integer("WF_DISPLAY_PADDING");
    const double draw_w = width - 2 * pad, draw_h = height - 2 * pad;
    draw_panel(p, width, height, 4, bg_, border_);
    auto loop_fill = [&] {
        if (!loop_valid()) return;
        // The cast to double comes before the division; with integers, a start below the total
        // would give 0.
        const double xs = pad + double(_loop_start) / _total_frames * draw_w;
        const double xe = pad + double(_loop_end) / _total_frames * draw_w;
        p->setPen(Qt::NoPen);
        p->setBrush(loop_fill_);
        // A very short loop stays visible: frames 1000 to 1010 of 100000 over 200 pixels are 0.02
        // wide and are widened to 1.
        p->drawRect(QRectF(xs, pad, std::max(1.0, xe - xs), draw_h));
    };
    auto loop_borders = [&] {
        if (!loop_valid()) return;
        const double xs = pad + double(_loop_start) / _total_frames * draw_w;
        const double xe = pad + double(_loop_end) / _total_frames * draw_w;
        QPainterPath borders;
        borders.moveTo(xs, pad);
        borders.lineTo(xs, pad + draw_h);
        borders.moveTo(xe, pad);
        borders.lineTo(xe, pad + draw_h);
        p->setPen(loop_border_);
        p->setBrush(Qt::NoBrush);
        p->drawPath(borders);
    };
    // The painter lets go of the image while its pixels are written.
    QImage* img = dynamic_cast<QImage*>(p->device());
    // Restarting the painter resets its pen, brush and hints, so antialiasing is set again here,
    // and what is drawn afterwards must choose its own pen and brush.
    auto raster = [&](const std::vector<float>& mins, const std::vector<float>& maxs, double centre, double half) {
        if (!img) return;
        p->end();
        raster_envelope(*img, mins, maxs, pad, draw_w, centre, half);
        p->begin(img);
        p->setRenderHint(QPainter::Antialiasing, true);
    };
    if (split) {
        const double lane = draw_h / 2;
        loop_fill();
        p->setPen(centre_);
        // Two lane centres and the divider: with padding 10 and a drawable height of 100 they lie
        // at 35, 85 and 60.
        for (double y : {pad + lane / 2, pad + 1.5 * lane, pad + lane}) p->drawLine(QLineF(pad, y, width - pad, y));
        raster(_left_min, _left_max, pad + lane / 2, lane / 2);
        raster(_right_min, _right_max, pad + 1.5 * lane, lane / 2);
    } else {
        const double centre = pad + draw_h / 2;
        p->setPen(centre_);
        p->drawLine(QLineF(pad, centre, width - pad, centre));
        loop_fill();
        raster(_env_min, _env_max, centre, draw_h / 2);
    }
    loop_borders();
}

void WaveformDisplayUIItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    const double pad = nc::integer("WF_DISPLAY_PADDING");
    const double draw_w = width - 2 * pad, draw_h = height - 2 * pad;
    // Two placeholders share this branch: without a source a hint to connect one, with a source
    // but no envelope the centre line and a note. Neither touches layer_.
    if (!_has_source || _env_min.empty()) {
        draw_panel(p, width, height, 4, bg_, border_);
        if (!_has_source) {
            p->setPen(no_source_);
            p->setFont(text_font_);
            p->drawText(boundingRect(), Qt::AlignCenter, QStringLiteral("Connect a sampler's\nSMP outlet"));
            return;
        }
        const double centre = pad + draw_h / 2;
        p->setPen(centre_);
        p->drawLine(QLineF(pad, centre, width - pad, centre));
        p->setPen(dim_);
        p->setFont(text_font_);
        p->drawText(QRectF(pad, pad, draw_w, draw_h), Qt::AlignCenter, QStringLiteral("No sample loaded"));
        return;
    }
    const bool split = split_view();
    // The key holds what paint_static() depends on besides palette and size; a new input to that
    // method must be added here and to LayerKey.
    const LayerKey key{_cached_version, _loop_start, _loop_end, _total_frames, _has_loop, split};
    if (!(key == layer_key_) || layer_.isNull()) {
        layer_ = QImage(int(width), int(height), QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents, and the rounded panel leaves its corners unpainted,
        // so the image must be cleared first.
        layer_.fill(Qt::transparent);
        QPainter lp(&layer_);
        paint_static(&lp, split);
        lp.end();
        layer_key_ = key;
    }
    p->drawImage(QPointF(0, 0), layer_);
    p->setRenderHint(QPainter::Antialiasing, true);
    // A quarter and three quarters of the height are the lane centres used in paint_static(), so
    // the grains sit on their lanes.
    if (split) paint_marks(p, pad, draw_h, {pad + draw_h / 4, pad + 0.75 * draw_h});
    else paint_marks(p, pad, draw_h, {pad + draw_h / 2});
}

}  // namespace duderev::faces
