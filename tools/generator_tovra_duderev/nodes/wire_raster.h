// Filling wire outlines fast. UI thread only.
//
// A wire is its stroke outline filled with the pen's colour. The raster
// engine turns the outline's curves into lines and fills them with exact
// area coverage; its filler is slow on long thin slanted shapes (the cost
// grows with the square of the length), which is what wires are. Here:
//  - `flatten_outline` turns the curves into lines exactly as the raster
//    engine does, so a fill of the lines is a fill of the outline;
//  - `clip_polygon` cuts lines to a pixel rectangle, so only what is exposed
//    is filled;
//  - `WireRaster` fills polygons with exact area coverage into an image of
//    its own, at a cost that grows with the length; many wires fill one
//    image, which the view then draws once.
#pragma once

#include <QImage>
#include <QList>
#include <QPainterPath>
#include <QPolygonF>
#include <QRect>
#include <QTransform>

#include <vector>

namespace duderev::nodes {

// The canvas fills the wires at the wire depth together into one image per
// painted band (on by default); off, every wire paints itself, as a plain
// path item would. Kept for comparing the two.
inline bool use_wire_layer = true;

// The outline's subpaths as polygons in its own coordinates, its curves
// split as the raster engine splits them when it fills the outline under a
// transform of this uniform `scale`.
QList<QPolygonF> flatten_outline(const QPainterPath& outline, double scale);

// The part of the closed polygon `in` inside `rect` (pixel edges: left to
// right + 1, top to bottom + 1), into `out`. Winding numbers inside the
// rectangle stay as they were, so the fill there is the same.
void clip_polygon(const QPolygonF& in, const QRect& rect, QPolygonF& out);

// The view transform is a uniform scale and a translation (no rotation,
// no shear, no mirror): the one kind of transform the fast paths handle.
bool is_uniform_scale(const QTransform& t);

// Fills polygons into an image of its own with the raster engine's own
// coverage: its filler's fixed-point walk over the same lines, the pixels
// (cells) kept in rows instead of lists. The coverage of every pixel is the
// raster engine's; only the work differs (it grows with the length of the
// lines inside the area, not with their square).
class WireRaster {
public:
    // Starts an area of device pixels: the image's top-left area of that
    // size stands for it, cleared to transparent.
    void begin(const QRect& area);
    // Fills the polygons (device coordinates, non-zero rule) with `colour`
    // (premultiplied) over what the area holds, inside the area only.
    void fill(const QList<QPolygonF>& polygons, QRgb premultiplied);
    // The image the fills went into: its rectangle (0, 0, area size) holds
    // the area.
    const QImage& image() const { return image_; }
    const QRect& area() const { return area_; }

private:
    using Pos = long long;  // 1/256 pixel
    void move_to(Pos x, Pos y);
    void line_to(Pos x, Pos y);
    void scanline(int ey, Pos x1, Pos y1, Pos x2, Pos y2);
    void set_cell(Pos ex, Pos ey);
    void add(Pos area, Pos cover);
    void resolve(QRgb colour);

    QImage image_;
    QRect area_;
    // Per cell, row by row: the cover and area sums. A row has width + 2
    // cells: the first stands for everything left of the area, the last for
    // everything right of it. Per row the cells touched; the rows touched.
    std::vector<int> cover_, area_sum_;
    std::vector<int> row_min_, row_max_;
    // Per image row the pixels fills touched since the last clear.
    std::vector<int> dirty_lo_, dirty_hi_;
    int stride_ = 0;
    int top_ = 0, bottom_ = -1;
    // The walk: the pen position, the row it entered last and the cell it
    // is in (-1 outside the area's rows).
    Pos x_ = 0, y_ = 0, last_ey_ = 0;
    int cell_ = -1;
};

}  // namespace duderev::nodes
