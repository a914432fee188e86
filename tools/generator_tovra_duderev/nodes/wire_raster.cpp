/*
 * Turns outline curves into lines, cuts polygons to a pixel rectangle and fills polygons by exact
 * area coverage. WireRaster needs begin for an area first, then takes any number of fills. A fill
 * walks the polygon edges in fixed point and adds signed sums to the cells they cross; resolve
 * then sweeps the touched rows, blends the colour and leaves the cells zero for the next fill.
 * Ranges of touched cells and pixels, kept per row, limit the sweep and the next clearing to what
 * was used.
 */
#include "wire_raster.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace duderev::nodes {

namespace {

struct Cubic {
    double x1, y1, x2, y2, x3, y3, x4, y4;

    // The two halves at t = 0.5 (de Casteljau), `first` and `second` may be this one.
    void split(Cubic* first, Cubic* second) const {
        // The copy is needed because add_cubic writes the second half over this curve. As an
        // example, x values 0, 0, 8, 8 give the halves 0, 0, 2, 4 and 4, 6, 8, 8.
        const Cubic b = *this;
        double c = (b.x2 + b.x3) * .5;
        first->x1 = b.x1;
        first->x2 = (b.x1 + b.x2) * .5;
        second->x4 = b.x4;
        second->x3 = (b.x3 + b.x4) * .5;
        first->x3 = (first->x2 + c) * .5;
        second->x2 = (second->x3 + c) * .5;
        first->x4 = second->x1 = (first->x3 + second->x2) * .5;
        c = (b.y2 + b.y3) * .5;
        first->y1 = b.y1;
        first->y2 = (b.y1 + b.y2) * .5;
        second->y4 = b.y4;
        second->y3 = (b.y3 + b.y4) * .5;
        first->y3 = (first->y2 + c) * .5;
        second->y2 = (second->y3 + c) * .5;
        first->y4 = second->y1 = (first->y3 + second->y2) * .5;
    }
};

// Appends the end points of the curve's pieces: halves are split off until a
// piece is flat within `threshold` (relative to its chord) or nine splits deep.
void add_cubic(const Cubic& curve, QPolygonF& out, double threshold) {
    // Ten entries are enough: the first curve may be split nine times, each split lowers the level
    // by one and pushes one entry, and a piece at level 0 is not split. One curve gives at most
    // 512 pieces.
    Cubic stack[10];
    int levels[10];
    stack[0] = curve;
    levels[0] = 9;
    int top = 0;
    while (top >= 0) {
        Cubic* b = &stack[top];
        const double y4y1 = b->y4 - b->y1;
        const double x4x1 = b->x4 - b->x1;
        double l = std::fabs(x4x1) + std::fabs(y4y1);
        double d;
        // For a longer chord, d is the control points' distances from it times its length, hence
        // the threshold times l below. Points (0,0), (30,10), (70,10), (100,0) give d = 2000 and l
        // = 100; at threshold 0.25 the limit is 25, so the curve is split.
        if (l > 1.) {
            d = std::fabs(x4x1 * (b->y1 - b->y2) - y4y1 * (b->x1 - b->x2)) +
                std::fabs(x4x1 * (b->y1 - b->y3) - y4y1 * (b->x1 - b->x3));
        } else {
            // A chord this short gives no usable direction, as when a curve returns to its start,
            // so the control points' distance from the start point is measured instead.
            d = std::fabs(b->x1 - b->x2) + std::fabs(b->y1 - b->y2) + std::fabs(b->x1 - b->x3) +
                std::fabs(b->y1 - b->y3);
            l = 1.;
        }
        if (d < threshold * l || levels[top] == 0) {
            // Only the end point is added, since the piece's start is already the last point in
            // `out`.
            out << QPointF(b->x4, b->y4);
            --top;
        } else {
            // The first half goes on top of the stack and is handled first, which keeps the points
            // in order along the curve.
            b->split(b + 1, b);
            levels[top + 1] = --levels[top];
            ++top;
        }
    }
}

// One axis-aligned half plane: keeps coordinate `axis` (0 x, 1 y) >= v, or <= v.
void clip_half(const QPolygonF& in, QPolygonF& out, int axis, double v, bool keep_greater) {
    // `out` must not be the same polygon as `in`, since it is emptied before `in` is read.
    out.clear();
    const qsizetype n = in.size();
    if (n == 0) return;
    auto coord = [axis](const QPointF& p) { return axis ? p.y() : p.x(); };
    auto inside = [&](const QPointF& p) { return keep_greater ? coord(p) >= v : coord(p) <= v; };
    // Starting from the last point makes the closing edge the first one tested.
    QPointF prev = in[n - 1];
    bool prev_in = inside(prev);
    for (qsizetype i = 0; i < n; ++i) {
        const QPointF cur = in[i];
        const bool cur_in = inside(cur);
        if (cur_in != prev_in) {
            // The two ends lie on different sides of v, so the divisor is not zero. From x 2 to x
            // 10 with v = 4, t is 0.25.
            const double t = (v - coord(prev)) / (coord(cur) - coord(prev));
            QPointF cut = prev + t * (cur - prev);
            // Sets the coordinate to exactly v, free of the rounding in the interpolation, so the
            // cut lies on the pixel edge.
            if (axis) cut.setY(v);
            else cut.setX(v);
            out << cut;
        }
        if (cur_in) out << cur;
        prev = cur;
        prev_in = cur_in;
    }
}

// Premultiplied ARGB times an alpha of 0..255, rounded as the raster engine rounds.
inline uint byte_mul(uint x, uint a) {
    // Two channels are multiplied at once, each with eight spare bits above it. Adding the
    // product's own high byte and a half stands in for a division by 255: 200 times 128 is 25600,
    // plus 100 plus 128, shifted by 8, gives 100.
    uint t = (x & 0xff00ff) * a;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = (x + ((x >> 8) & 0xff00ff) + 0x800080);
    x &= 0xff00ff00;
    return x | t;
}

// The filler's fixed point: 1/256 pixel (from the raster engine's 1/64).
constexpr int kPixelBits = 8;
constexpr long long kOnePixel = 1 << kPixelBits;
// The shift rounds down for negative values too, so the offset within a pixel stays 0..255 left of
// and above the area.
inline long long trunc_px(long long v) { return v >> kPixelBits; }
inline long long subpixels(long long v) { return v * kOnePixel; }
// Rounds to the nearest 1/64 pixel, halves away from zero, and then scales to 1/256: 1.3 becomes
// 83/64 and is returned as 332.
inline long long to_fixed(double v) {
    const double s = v * 64.0;
    return (long long)(s >= 0.0 ? s + 0.5 : s - 0.5) * 4;
}

// Floor division and its remainder (the filler's division with a
// non-negative remainder); `d` is positive. In 32 bits when both fit: the
// common case, and a much cheaper division.
inline void floor_div(long long p, long long d, long long& q, long long& r) {
    if (p >= INT32_MIN && p <= INT32_MAX && d <= INT32_MAX) {
        const int pi = int(p), di = int(d);
        int qi = pi / di, ri = pi % di;
        if (ri < 0) {
            --qi;
            ri += di;
        }
        q = qi;
        r = ri;
        return;
    }
    q = p / d;
    r = p % d;
    if (r < 0) {
        --q;
        r += d;
    }
}

}  // namespace

QList<QPolygonF> flatten_outline(const QPainterPath& outline, double scale) {
    // The tolerance shrinks as the zoom grows, 0.0625 units at scale 4, so it stays the same in
    // device pixels. The test for 0 avoids a division by zero.
    const double threshold = scale == 0 ? 0.25 : 0.25 / scale;
    QList<QPolygonF> polygons;
    QPolygonF current;
    const int n = outline.elementCount();
    for (int i = 0; i < n; ++i) {
        const QPainterPath::Element e = outline.elementAt(i);
        if (e.isMoveTo()) {
            // A subpath of a single point has no line to fill and is dropped.
            if (current.size() > 1) polygons << current;
            current.clear();
            current << QPointF(e.x, e.y);
        } else if (e.isLineTo()) {
            current << QPointF(e.x, e.y);
        } else if (e.isCurveTo() && i + 2 < n) {
            const QPainterPath::Element c2 = outline.elementAt(i + 1);
            const QPainterPath::Element end = outline.elementAt(i + 2);
            const QPointF from = current.isEmpty() ? QPointF() : current.last();
            add_cubic(Cubic{from.x(), from.y(), e.x, e.y, c2.x, c2.y, end.x, end.y}, current, threshold);
            // A curve takes three path elements, two control points and the end; the last two are
            // skipped here as already used.
            i += 2;
        }
    }
    if (current.size() > 1) polygons << current;
    return polygons;
}

// Cuts by one edge after another, with `a` and `out` taking turns as source and target so that the
// result ends in `out`. QRect::right() is the last pixel, not the edge: left 10 and width 5 give
// right 14 and the edge 15.
void clip_polygon(const QPolygonF& in, const QRect& rect, QPolygonF& out) {
    QPolygonF a;
    clip_half(in, a, 0, rect.left(), true);
    clip_half(a, out, 0, rect.right() + 1, false);
    clip_half(out, a, 1, rect.top(), true);
    clip_half(a, out, 1, rect.bottom() + 1, false);
}

bool is_uniform_scale(const QTransform& t) {
    // The type alone would still let through unequal scales and mirrors, so the factors are
    // compared and must be positive.
    return t.type() <= QTransform::TxScale && t.m11() == t.m22() && t.m11() > 0;
}

void WireRaster::begin(const QRect& area) {
    area_ = area;
    const int w = area_.width(), h = area_.height();
    if (w <= 0 || h <= 0) return;
    if (image_.width() < w || image_.height() < h) {
        // The image only grows, in each direction on its own, so areas of varying size soon stop
        // allocating. New pixels are undefined until filled.
        image_ = QImage(QSize(w, h).expandedTo(image_.size()), QImage::Format_ARGB32_Premultiplied);
        image_.fill(Qt::transparent);
        dirty_lo_.assign(size_t(image_.height()), INT_MAX);
        dirty_hi_.assign(size_t(image_.height()), -1);
    }
    // Only what earlier fills touched needs clearing.
    uchar* const bits = image_.bits();
    // Rows below this area keep their ranges, so a later, taller area still clears them.
    for (int y = 0; y < h; ++y) {
        int& lo = dirty_lo_[size_t(y)];
        int& hi = dirty_hi_[size_t(y)];
        if (hi < lo) continue;
        std::memset(bits + y * image_.bytesPerLine() + size_t(lo) * 4, 0, size_t(hi - lo + 1) * 4);
        lo = INT_MAX;
        hi = -1;
    }
    // The stride may change from area to area without clearing the cells, because resolve leaves
    // each cell it was given at zero.
    stride_ = w + 2;
    const size_t cells = size_t(stride_) * size_t(h);
    if (cover_.size() < cells) {
        cover_.assign(cells, 0);
        area_sum_.assign(cells, 0);
    }
    if (int(row_min_.size()) < h) {
        row_min_.assign(size_t(h), INT_MAX);
        row_max_.assign(size_t(h), -1);
    }
    top_ = h;
    bottom_ = -1;
}

// The cell the walk is in. A row's first cell stands for everything left of
// the area and its last for everything right of it; rows outside the area
// have none.
inline void WireRaster::set_cell(Pos ex, Pos ey) {
    if (ey < 0 || ey >= area_.height()) {
        cell_ = -1;
        return;
    }
    const int w = area_.width();
    // With a width of 100, pixel -3 maps to cell 0, pixel 0 to cell 1, pixel 99 to cell 100, and
    // pixel 100 or beyond to cell 101.
    const int x = ex < 0 ? 0 : (ex >= w ? w + 1 : int(ex) + 1);
    const int y = int(ey);
    cell_ = y * stride_ + x;
    if (x < row_min_[size_t(y)]) row_min_[size_t(y)] = x;
    if (x > row_max_[size_t(y)]) row_max_[size_t(y)] = x;
    if (y < top_) top_ = y;
    if (y > bottom_) bottom_ = y;
}

// `cover` is the signed height a line crosses in the cell, and `area` twice the area between the
// line and the cell's left side. A line through the whole height adds a cover of 256 and an area
// of up to 131072.
inline void WireRaster::add(Pos area, Pos cover) {
    if (cell_ < 0) return;
    cover_[size_t(cell_)] += int(cover);
    area_sum_[size_t(cell_)] += int(area);
}

void WireRaster::move_to(Pos x, Pos y) {
    set_cell(trunc_px(x), trunc_px(y));
    x_ = x;
    y_ = y;
    last_ey_ = subpixels(trunc_px(y));
}

// One row of a line: (x1, y1) to (x2, y2), the y within the row.
void WireRaster::scanline(int ey, Pos x1, Pos y1, Pos x2, Pos y2) {
    Pos ex1 = trunc_px(x1), ex2 = trunc_px(x2);
    const Pos fx1 = x1 - subpixels(ex1), fx2 = x2 - subpixels(ex2);
    // A level line crosses no height, so it adds nothing and only moves the walk.
    if (y1 == y2) {
        set_cell(ex2, ey);
        return;
    }
    if (ex1 == ex2) {
        const Pos delta = y2 - y1;
        add((fx1 + fx2) * delta, delta);
        return;
    }
    Pos dx = x2 - x1;
    // Divided by dx, this is the height gained on the way to the first cell border. From x 128 to
    // 640 over a height of 256, the three cells get 64, 128 and 64.
    Pos p = (kOnePixel - fx1) * (y2 - y1);
    Pos first = kOnePixel;
    Pos incr = 1;
    if (dx < 0) {
        p = fx1 * (y2 - y1);
        first = 0;
        incr = -1;
        dx = -dx;
    }
    Pos delta, mod;
    floor_div(p, dx, delta, mod);
    add((fx1 + first) * delta, delta);
    ex1 += incr;
    set_cell(ex1, ey);
    y1 += delta;
    if (ex1 != ex2) {
        Pos lift, rem;
        // y1 has already moved on by delta, so adding it back gives the line's full height in this
        // row.
        floor_div(kOnePixel * (y2 - y1 + delta), dx, lift, rem);
        // Shifts the remainder to below zero, so that reaching 0 is the sign to add one more unit.
        // The carry spreads the rounding along the line.
        mod -= dx;
        while (ex1 != ex2) {
            delta = lift;
            mod += rem;
            if (mod >= 0) {
                mod -= dx;
                ++delta;
            }
            add(kOnePixel * delta, delta);
            y1 += delta;
            ex1 += incr;
            set_cell(ex1, ey);
        }
    }
    // The last cell takes what is left, so the covers of the row add up to exactly y2 - y1.
    delta = y2 - y1;
    add((fx2 + kOnePixel - first) * delta, delta);
}

void WireRaster::line_to(Pos to_x, Pos to_y) {
    Pos ey1 = trunc_px(last_ey_);
    const Pos ey2 = trunc_px(to_y);
    const Pos fy1 = y_ - last_ey_;
    const Pos fy2 = to_y - subpixels(ey2);
    const Pos dx = to_x - x_;
    Pos dy = to_y - y_;
    const Pos w = area_.width();
    const Pos lo_y = std::min(ey1, ey2), hi_y = std::max(ey1, ey2);
    // Both ends are off the same side here, so the walk is already in cell -1 and needs no move.
    if (lo_y >= area_.height() || hi_y < 0) {
        // Above or below the area: nothing of it counts.
    } else if (std::min(x_, to_x) >= subpixels(w)) {
        // Right of the area: its cells are all the one cell past the right edge.
        set_cell(trunc_px(to_x), ey2);
    } else if (std::max(x_, to_x) < 0) {
        // Left of the area: only its cover counts, row by row its height in the row.
        const Pos ya = std::min(y_, to_y), yb = std::max(y_, to_y);
        const int sign = dy > 0 ? 1 : -1;
        for (Pos row = std::max<Pos>(lo_y, 0); row <= std::min<Pos>(hi_y, area_.height() - 1); ++row) {
            // The height of the line inside this row: from y 128 to 640, rows 0, 1 and 2 get 128,
            // 256 and 128.
            const Pos part = std::min(yb, subpixels(row + 1)) - std::max(ya, subpixels(row));
            if (part <= 0) continue;
            set_cell(-1, row);
            add(0, sign * part);
        }
        // Puts the walk where the line ends, as the next line adds to the current cell first.
        set_cell(-1, ey2);
    } else if (ey1 == ey2) {
        scanline(int(ey1), x_, fy1, to_x, fy2);
    } else if (dx == 0) {
        // Vertical: one column.
        const Pos ex = trunc_px(x_);
        const Pos two_fx = (x_ - subpixels(ex)) << 1;
        Pos first = kOnePixel, incr = 1;
        if (dy < 0) {
            first = 0;
            incr = -1;
        }
        // The height left in the first row: starting at 64 it is 192 going down and -64 going up.
        Pos delta = first - fy1;
        add(two_fx * delta, delta);
        ey1 += incr;
        set_cell(ex, ey1);
        delta = first + first - kOnePixel;
        const Pos area = two_fx * delta;
        while (ey1 != ey2) {
            add(area, delta);
            ey1 += incr;
            set_cell(ex, ey1);
        }
        delta = fy2 - kOnePixel + first;
        add(two_fx * delta, delta);
    } else {
        // Several rows.
        Pos p = (kOnePixel - fy1) * dx;
        Pos first = kOnePixel, incr = 1;
        if (dy < 0) {
            p = fy1 * dx;
            first = 0;
            incr = -1;
            dy = -dy;
        }
        Pos delta, mod;
        floor_div(p, dy, delta, mod);
        Pos x = x_ + delta;
        scanline(int(ey1), x_, fy1, x, first);
        ey1 += incr;
        // The next scanline call starts by adding to the current cell, so the walk must enter the
        // new row before it.
        set_cell(trunc_px(x), ey1);
        if (ey1 != ey2) {
            Pos lift, rem;
            floor_div(kOnePixel * dx, dy, lift, rem);
            mod -= dy;
            while (ey1 != ey2) {
                delta = lift;
                mod += rem;
                if (mod >= 0) {
                    mod -= dy;
                    ++delta;
                }
                const Pos x2 = x + delta;
                scanline(int(ey1), x, kOnePixel - first, x2, first);
                x = x2;
                ey1 += incr;
                set_cell(trunc_px(x), ey1);
            }
        }
        scanline(int(ey1), x, kOnePixel - first, to_x, fy2);
    }
    x_ = to_x;
    y_ = to_y;
    last_ey_ = subpixels(ey2);
}

// The sweep: along each row the running cover and the cell's area give the
// pixel's coverage (0..255, non-zero rule); the colour goes over the pixel by
// it, as the raster engine blends a span; the cells are cleared.
void WireRaster::resolve(QRgb colour) {
    const int w = area_.width();
    const uint alpha = qAlpha(colour);
    uchar* const bits = image_.bits();
    const qsizetype line = image_.bytesPerLine();
    auto coverage = [](long long sum) {
        // Full cover is 256 * 512 = 131072, and the shift by 9 makes it 256, capped at 255. The
        // sign only tells the polygon's direction, and a winding of 2 is capped as well, which
        // gives the non-zero rule.
        int c = int(sum >> (kPixelBits * 2 + 1 - 8));
        if (c < 0) c = -c;
        return c >= 256 ? 255 : c;
    };
    auto put = [colour, alpha](QRgb& pixel, int c) {
        if (c == 255 && alpha == 255) {
            pixel = colour;
        } else {
            const uint s = byte_mul(colour, uint(c));
            // Source-over for premultiplied colours: the pixel keeps the share that the source's
            // alpha leaves.
            pixel = s + byte_mul(pixel, 255 - qAlpha(s));
        }
    };
    for (int y = std::max(top_, 0); y <= bottom_; ++y) {
        int& lo = row_min_[size_t(y)];
        int& hi = row_max_[size_t(y)];
        if (hi < 0) continue;
        int* cover = cover_.data() + size_t(y) * size_t(stride_);
        int* area = area_sum_.data() + size_t(y) * size_t(stride_);
        // Pixel x is cell x + 1.
        QRgb* dst = reinterpret_cast<QRgb*>(bits + y * line) - 1;
        long long running = 0;
        int x = lo;
        // Edges left of the area have no pixel of their own, but their cover starts the running
        // sum for the whole row.
        if (x == 0) {
            running = cover[0];
            cover[0] = 0;
            area[0] = 0;
            x = 1;
        }
        const int first = x;
        const int last = std::min(hi, w);
        for (; x <= last; ++x) {
            running += cover[x];
            // The running cover counts the cell as filled from its left side; the area takes off
            // the part before the line. A line down the middle gives 131072 - 65536, which is 128
            // of 255.
            const int c = coverage(running * (kOnePixel * 2) - area[x]);
            cover[x] = 0;
            area[x] = 0;
            if (c) put(dst[x], c);
        }
        // Past the last cell the cover runs on to the right edge, when the
        // shape does.
        if (running != 0 && x <= w) {
            const int c = coverage(running * (kOnePixel * 2));
            if (c)
                for (; x <= w; ++x) put(dst[x], c);
            else
                x = w + 1;
        }
        // The cell past the right edge.
        cover[w + 1] = 0;
        area[w + 1] = 0;
        lo = INT_MAX;
        hi = -1;
        if (x > first) {
            // The cells first to x - 1 are the pixels first - 1 to x - 2: cells 3 to 7 mark pixels
            // 2 to 6.
            dirty_lo_[size_t(y)] = std::min(dirty_lo_[size_t(y)], first - 1);
            dirty_hi_[size_t(y)] = std::max(dirty_hi_[size_t(y)], x - 2);
        }
    }
    top_ = area_.height();
    bottom_ = -1;
}

// The polygons of one call share the cells and are blended once, so overlaps among them do not
// darken; separate calls blend over each other.
void WireRaster::fill(const QList<QPolygonF>& polygons, QRgb premultiplied) {
    if (area_.isEmpty()) return;
    // Points are rounded in device coordinates and then moved by whole pixels, so the same shape
    // gets the same coverage whatever area it is drawn in.
    const Pos ox = subpixels(area_.left()), oy = subpixels(area_.top());
    for (const QPolygonF& polygon : polygons) {
        if (polygon.size() < 2) continue;
        const Pos sx = to_fixed(polygon[0].x()) - ox, sy = to_fixed(polygon[0].y()) - oy;
        move_to(sx, sy);
        for (qsizetype i = 1; i < polygon.size(); ++i)
            line_to(to_fixed(polygon[i].x()) - ox, to_fixed(polygon[i].y()) - oy);
        // Closes the polygon. Without this edge the covers of a row would not cancel and the
        // colour would run on to the right edge. If the polygon is closed already, the line has no
        // length and adds nothing.
        line_to(sx, sy);
    }
    resolve(premultiplied);
}

}  // namespace duderev::nodes
