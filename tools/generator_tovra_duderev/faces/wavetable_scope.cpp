/*
 * Draws an oscillator's wavetable either as one frame or as a wireframe. The tick has the engine
 * fill the table and positions buffers, checks the reported size, and reduces the table to two
 * caches: _cache_2d with all frames and fewer samples, _cache_3d thinned in both directions.
 * paint() picks the view from a module knob and builds its points from these caches and the
 * positions saved with them. A refused answer empties the caches and brings back the connection
 * hint.
 */
#include "tools/generator_tovra_duderev/faces/wavetable_scope.h"

#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/faces/data_face_gate.h"
#include "tools/generator_tovra_duderev/faces/viz_common.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace nc = duderev::node_constants;

namespace duderev::faces {

namespace {
constexpr int kViewModeControl = 5;

QColor with_alpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Rows 0, row_step, ... (`rows` of them) and columns 0, col_step, ...
// (`cols` of them) of a table of `frame_size` samples per row.
void select_strided(const float* table, int frame_size, int rows, int row_step, int cols, int col_step,
                    TableCache& out) {
    // The caller must choose steps that keep the last row and column inside the table; nothing is
    // checked here. The output is packed row after row, as TableCache::at() expects.
    out.rows = rows;
    out.cols = cols;
    out.values.resize(size_t(rows) * size_t(cols));
    float* dst = out.values.data();
    for (int r = 0; r < rows; ++r) {
        const float* src = table + size_t(r) * size_t(row_step) * size_t(frame_size);
        for (int c = 0; c < cols; ++c) *dst++ = finite_or_zero(src[size_t(c) * size_t(col_step)]);
    }
}
}  // namespace

WavetableScopeUIItem::WavetableScopeUIItem(int id, int size, QGraphicsItem* parent)
    : QGraphicsItem(parent), node_id(id), size_opt(size) {
    const auto [w, h] = nc::display_dims("WT_SCOPE_DIMS", size_opt);
    width = w;
    height = h;
    const bool big = size_opt == nc::SIZE_BIG;
    single_samples = nc::integer(big ? "WT_SCOPE_SINGLE_SAMPLES_BIG" : "WT_SCOPE_SINGLE_SAMPLES");
    wire_frames = nc::integer(big ? "WT_SCOPE_WIRE_FRAMES_BIG" : "WT_SCOPE_WIRE_FRAMES");
    wire_samples = nc::integer(big ? "WT_SCOPE_WIRE_SAMPLES_BIG" : "WT_SCOPE_WIRE_SAMPLES");
    dx = nc::real("WT_SCOPE_WIRE_DX_PER_FRAME") * (big ? 1.5 : 1.0);
    dy = nc::real("WT_SCOPE_WIRE_DY_PER_FRAME") * (big ? 1.5 : 1.0);
    // The engine call takes no capacity argument, so the buffer always has room for the largest
    // table, 100 * 2048 = 204800 samples.
    table.assign(size_t(_MAX_FRAMES_PER_TABLE) * _MAX_SAMPLES_PER_FRAME, 0.0f);
    _rebuild_palette();
}

QRectF WavetableScopeUIItem::boundingRect() const { return QRectF(0, 0, width, height); }

void WavetableScopeUIItem::_rebuild_palette() {
    bg_ = QBrush(nc::color("COLOR_BG_DEEP"));
    const QColor wt = nc::color("COLOR_WT");
    border_ = QPen(wt, 2);
    no_source_ = QPen(wt);
    const QColor active = with_alpha(wt, nc::integer("WT_SCOPE_ACTIVE_ALPHA"));
    active_2d_ = QPen(active, 1.5);
    active_3d_ = QPen(active, 2.0);
    wire_ = QPen(with_alpha(wt, nc::integer("WT_SCOPE_WIRE_ALPHA")), 1.0);
    text_font_ = QFont(nc::font_app());
    text_font_.setPointSize(size_opt == nc::SIZE_BIG ? 13 : 11);
    // Pens are applied afresh on each paint and no picture is kept, so a repaint is enough to show
    // new colours.
    update();
}

void WavetableScopeUIItem::_clear_caches() {
    _cache_2d = TableCache();
    _cache_3d = TableCache();
    _last_frame_count = 0;
}

// Integer steps round down, so the last index stays in range: 100 frames thinned to 16 rows give
// step 6 and rows 0, 6 ... 90. The 2D cache keeps every frame because the position may select any
// of them. The inner max() calls avoid a division by zero when a configured count is 0.
void WavetableScopeUIItem::_build_decimation_caches(const float* src, int frames, int n) {
    const int s = std::min(single_samples, n);
    select_strided(src, n, frames, 1, s, std::max(1, n / std::max(1, s)), _cache_2d);
    const int w = std::min(wire_frames, frames);
    const int t = std::min(wire_samples, n);
    select_strided(src, n, w, std::max(1, frames / std::max(1, w)), t, std::max(1, n / std::max(1, t)), _cache_3d);
}

void WavetableScopeUIItem::tl_viz_tick() {
    EngineLibrary* lib = gated_engine(this, _has_data, [this] { _clear_caches(); });
    if (!lib || !lib->engine_get_wavetable) return;

    // The counts are zeroed first, so a call that writes nothing fails the size check below
    // instead of reusing the last answer.
    frame_count = frame_size = 0;
    ++fetches;
    lib->engine_get_wavetable(node_id, table.data(), positions.data(), &frame_count, &frame_size, &static_position,
                              &position_depth);
    // The engine's table never exceeds the buffer; a larger answer is refused.
    const bool fits = frame_count > 0 && frame_size > 0 && frame_count <= _MAX_FRAMES_PER_TABLE &&
                      frame_size <= _MAX_SAMPLES_PER_FRAME;
    if (!fits) {
        if (_has_data) {
            _has_data = false;
            _clear_caches();
        }
        update();
        return;
    }
    _last_frame_count = frame_count;
    // Positions are saved together with the table they came with, so paint() does not depend on
    // the buffers handed to the engine.
    _last_positions = positions;
    _has_data = true;
    _build_decimation_caches(table.data(), frame_count, frame_size);
    update();
}

int WavetableScopeUIItem::row_for_position(double position, int rows) {
    if (rows <= 1) return 0;
    // With 5 rows, position 0.6 gives 2.4 and row 2, and 0.625 gives 2.5, which also rounds to row
    // 2. NaN and both infinities select row 0.
    const double p = std::isfinite(position) ? std::clamp(position, 0.0, 1.0) : 0.0;
    return int(std::nearbyint(p * (rows - 1)));
}

bool WavetableScopeUIItem::view_3d() const {
    // Without a module or a numeric control the fallback 0 selects the 2D view.
    return std::nearbyint(module_value_at(hosting_module(this), kViewModeControl, 0.0)) == 1;
}

QPolygonF WavetableScopeUIItem::trace_2d() const {
    QPolygonF pts;
    if (_cache_2d.rows <= 0 || _cache_2d.cols <= 0) return pts;
    const double pad = nc::integer("WT_SCOPE_PADDING");
    const double draw_w = width - 2 * pad, draw_h = height - 2 * pad;
    const double centre = pad + draw_h / 2, amp = draw_h / 2;
    const int f = std::min(row_for_position(_last_positions[0], _cache_2d.rows), _cache_2d.rows - 1);
    const int n = _cache_2d.cols;
    pts.reserve(n);
    for (int i = 0; i < n; ++i) {
        // A single sample is centred, since dividing by n - 1 would be a division by zero.
        const double x = n == 1 ? pad + draw_w / 2 : pad + double(i) / (n - 1) * draw_w;
        // Clamping keeps the trace inside the padding even when the table exceeds full scale.
        const double v = std::clamp(double(_cache_2d.at(f, i)), -1.0, 1.0);
        pts.append(QPointF(x, centre - v * amp));
    }
    return pts;
}

// The position is applied to the thinned rows, so the ridge can differ from the 2D frame: with 100
// frames kept as 16 rows, position 0.5 gives 7.5 and row 8, which is frame 48, while trace_2d()
// shows frame 50.
int WavetableScopeUIItem::ridge_row() const { return row_for_position(_last_positions[0], _cache_3d.rows); }

QPolygonF WavetableScopeUIItem::wire_point_row(int j) const {
    QPolygonF pts;
    const int W = _cache_3d.rows, S = _cache_3d.cols;
    if (j < 0 || j >= W || S <= 0) return pts;
    const double pad = nc::integer("WT_SCOPE_PADDING");
    // Each row is shifted by dx and dy from the one before. The total shift is taken off the
    // available space first, so with a positive dx the last row ends exactly at the right padding.
    const double avail_w = width - 2 * pad - dx * (W - 1);
    const double avail_h = height - 2 * pad - std::abs(dy) * (W - 1);
    const double spacing = avail_w / std::max(1, S - 1);
    const double amp = avail_h * 0.4;
    // The baseline of row 0 lies one amplitude above the bottom padding, so a sample of -1 there
    // just reaches it. A negative dy stacks later rows upwards.
    const double y0 = height - pad - amp;
    pts.reserve(S);
    for (int i = 0; i < S; ++i)
        pts.append(QPointF(pad + i * spacing + j * dx, y0 + j * dy - double(_cache_3d.at(j, i)) * amp));
    return pts;
}

void WavetableScopeUIItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    draw_panel(p, width, height, 4, bg_, border_);
    if (!_has_data || _last_frame_count == 0) {
        p->setPen(no_source_);
        p->setFont(text_font_);
        p->drawText(boundingRect(), Qt::AlignCenter, QStringLiteral("Connect a wavetable\noscillator's WT outlet"));
        return;
    }
    p->setBrush(Qt::NoBrush);
    if (!view_3d()) {
        p->setPen(active_2d_);
        p->drawPolyline(trace_2d());
        return;
    }
    const int W = _cache_3d.rows, S = _cache_3d.cols;
    if (W <= 0 || S <= 0) return;
    // The points of all rows are computed once and shared by the row lines, the cross lines and
    // the ridge.
    std::vector<QPolygonF> rows(static_cast<size_t>(W));
    for (int j = 0; j < W; ++j) rows[size_t(j)] = wire_point_row(j);
    p->setPen(wire_);
    for (const QPolygonF& row : rows) p->drawPolyline(row);
    // Cross lines join the same sample across rows, about 16 of them: 128 samples give a line at
    // every 8th, while fewer than 32 give one at each sample.
    const int k = std::max(1, S / 16);
    QPolygonF column;
    column.reserve(W);
    for (int i = 0; i < S; i += k) {
        column.clear();
        for (const QPolygonF& row : rows) column.append(row[i]);
        p->drawPolyline(column);
    }
    // The ridge is drawn last so that the wires do not cover it. W is at least 1 here, so
    // ridge_row() is a valid index.
    p->setPen(active_3d_);
    p->drawPolyline(rows[size_t(ridge_row())]);
}

}  // namespace duderev::faces
