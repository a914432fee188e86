// The wire filler against the raster engine: the same outline filled by
// WireRaster (whole, in bands, many wires in one image) and by QPainter,
// and a wire's own paint (its outline cut to what is painted) against a
// plain fill of its outline.
#include <QImage>
#include <QPainter>
#include <QPainterPathStroker>
#include <QStyleOptionGraphicsItem>

#include <algorithm>
#include <cstdlib>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/paint_workers.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_raster.h"

namespace duderev::test {
namespace {

using nodes::WireRaster;

class WireRasterTest : public QtFixture {};

constexpr int kW = 900, kH = 640;

struct Route {
    const char* what;
    QPointF start, end;
    double width;
    double scale;
    QPointF offset;  // device pixels, fractions included
};

// Routes as the canvas draws them: forwards, backwards (the curve loops
// round), long and steep, at the zoom levels' scales and at fractions of a
// pixel.
const Route kRoutes[] = {
    {"short, level 0", {20, 30}, {300, 90}, 4, 1.0, {0, 0}},
    {"long diagonal, launch zoom", {10, 10}, {1400, 1000}, 4, 0.5787037, {0.37, 0.81}},
    {"steep, zoomed in", {60, 10}, {120, 240}, 5, 2.48832, {3.5, -0.25}},
    {"backwards loop, far out", {3000, 1200}, {400, 2500}, 4, 0.16150558, {0.1, 0.9}},
    {"backwards loop, level 0", {700, 100}, {150, 500}, 4, 1.0, {0.5, 0.5}},
    {"flat, selected width", {40, 300}, {860, 302}, 6, 1.0, {0, 0.3}},
    {"crossing the top-left edge", {-80, -50}, {500, 400}, 4, 1.2, {0, 0}},
};

QPainterPath outline_of(const Route& r) {
    QPainterPathStroker stroker(QPen(Qt::black, r.width));
    return stroker.createStroke(nodes::wire_curve(r.start, r.end, true, false));
}

QTransform transform_of(const Route& r) {
    return QTransform(r.scale, 0, 0, r.scale, r.offset.x(), r.offset.y());
}

QList<QPolygonF> device_polygons(const Route& r) {
    QList<QPolygonF> out;
    for (const QPolygonF& p : nodes::flatten_outline(outline_of(r), r.scale)) out << transform_of(r).map(p);
    return out;
}

QImage blank(QColor fill = Qt::transparent) {
    QImage img(kW, kH, QImage::Format_ARGB32_Premultiplied);
    img.fill(fill);
    return img;
}

// The raster engine's fill of the route's outline in `colour` over `img`.
void qt_fill(QImage& img, const Route& r, const QColor& colour) {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setTransform(transform_of(r));
    p.fillPath(outline_of(r), colour);
}

QRgb premultiplied(const QColor& c) { return c.rgba64().premultiplied().toArgb32(); }

// The largest difference of any channel, and how many pixels differ at all.
std::pair<int, int> difference(const QImage& a, const QImage& b) {
    int worst = 0, pixels = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const QRgb* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (pa[x] == pb[x]) continue;
            ++pixels;
            for (int shift : {0, 8, 16, 24})
                worst = std::max(worst, std::abs(int((pa[x] >> shift) & 0xff) - int((pb[x] >> shift) & 0xff)));
        }
    }
    return {worst, pixels};
}

int inked(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) != 0;
    return n;
}

// The filler's areas laid back into one image at their places.
QImage filled_in_areas(const QList<QRect>& areas, const QList<std::pair<const Route*, QColor>>& wires) {
    QImage out = blank();
    WireRaster raster;
    QPainter p(&out);
    for (const QRect& area : areas) {
        raster.begin(area);
        for (const auto& [route, colour] : wires) raster.fill(device_polygons(*route), premultiplied(colour));
        p.drawImage(area.topLeft(), raster.image(), QRect(QPoint(), area.size()));
    }
    return out;
}

TEST_F(WireRasterTest, OneWireFillsAsTheRasterEngineWholeAndInBands) {
    const QColor colour("#2596be");
    // Bands of rows, narrow columns, areas off the image's corner and one
    // tiny area: every pixel covered once.
    QList<QRect> rows, columns, ragged;
    for (int y = 0; y < kH; y += 64) rows << QRect(0, y, kW, std::min(64, kH - y));
    for (int x = 0; x < kW; x += 37) columns << QRect(x, 0, std::min(37, kW - x), kH);
    ragged << QRect(0, 0, 3, 3) << QRect(3, 0, kW - 3, 100) << QRect(0, 3, 3, 97) << QRect(0, 100, 450, kH - 100)
           << QRect(450, 100, kW - 450, kH - 100);
    for (const Route& r : kRoutes) {
        SCOPED_TRACE(r.what);
        QImage expected = blank();
        qt_fill(expected, r, colour);
        ASSERT_GT(inked(expected), 200);
        for (const auto& [how, areas] : {std::pair{"whole", QList<QRect>{QRect(0, 0, kW, kH)}},
                                         std::pair{"rows", rows}, std::pair{"columns", columns},
                                         std::pair{"ragged", ragged}}) {
            const auto [worst, pixels] = difference(filled_in_areas(areas, {{&r, colour}}), expected);
            EXPECT_EQ(pixels, 0) << how << ": worst channel difference " << worst;
        }
    }
}

// Many wires in one image drawn over the canvas, against each filled over
// the canvas in turn: the same within the rounding of 8-bit blending where
// antialiased edges cross.
TEST_F(WireRasterTest, ManyWiresInOneImageMatchEachFilledInTurn) {
    const QColor background("#2e2e2e");
    const QList<std::pair<const Route*, QColor>> wires = {
        {&kRoutes[0], QColor("#2596be")}, {&kRoutes[1], QColor("#8e44ad")}, {&kRoutes[2], QColor("#e67e22")},
        {&kRoutes[4], QColor("#2596be").lighter(125)}, {&kRoutes[5], QColor("#27ae60")},
        {&kRoutes[6], QColor("#f1c40f")}};
    QImage expected = blank(background);
    for (const auto& [route, colour] : wires) qt_fill(expected, *route, colour);
    QImage layered = blank(background);
    {
        QPainter p(&layered);
        p.drawImage(0, 0, filled_in_areas({QRect(0, 0, kW, kH)}, wires));
    }
    const auto [worst, pixels] = difference(layered, expected);
    EXPECT_LE(worst, 2);
    EXPECT_LE(pixels, kW * kH / 200) << "worst " << worst;
}

// The canvas fills the wire layer in strips of rows on its paint threads, a
// raster for each: laid side by side, the strips are the image one raster
// fills over the whole area, to the bit.
TEST_F(WireRasterTest, ManyWiresFilledInStripsOnThePaintThreadsMatchOneImage) {
    const QList<std::pair<const Route*, QColor>> wires = {
        {&kRoutes[0], QColor("#2596be")}, {&kRoutes[1], QColor("#8e44ad")}, {&kRoutes[2], QColor("#e67e22")},
        {&kRoutes[3], QColor("#c0392b")}, {&kRoutes[4], QColor("#2596be").lighter(125)},
        {&kRoutes[5], QColor("#27ae60")}, {&kRoutes[6], QColor("#f1c40f")}};
    const QImage whole = filled_in_areas({QRect(0, 0, kW, kH)}, wires);
    std::vector<QList<QPolygonF>> outlines;
    for (const auto& [route, colour] : wires) outlines.push_back(device_polygons(*route));
    for (const int count : {2, 3, 7}) {
        SCOPED_TRACE(count);
        std::vector<WireRaster> rasters(static_cast<size_t>(count));
        std::vector<QRect> strips;
        for (int i = 0; i < count; ++i)
            strips.push_back(QRect(0, kH * i / count, kW, kH * (i + 1) / count - kH * i / count));
        // Twice: the second time each raster clears what the first left.
        for (int round = 0; round < 2; ++round) {
            nodes::run_paint_pieces(count, [&](int i) {
                WireRaster& raster = rasters[size_t(i)];
                raster.begin(strips[size_t(i)]);
                for (size_t k = 0; k < outlines.size(); ++k) raster.fill(outlines[k], premultiplied(wires[qsizetype(k)].second));
            });
            QImage laid = blank();
            QPainter p(&laid);
            for (int i = 0; i < count; ++i)
                p.drawImage(strips[size_t(i)].topLeft(), rasters[size_t(i)].image(),
                            QRect(QPoint(), strips[size_t(i)].size()));
            p.end();
            const auto [worst, pixels] = difference(laid, whole);
            EXPECT_EQ(pixels, 0) << "round " << round << ": worst channel difference " << worst;
        }
    }
}

// A wire painting itself (its outline cut to the painter's clip) against a
// plain antialiased fill of its outline under the same clip: the same but
// for a level or two where the cut runs.
TEST_F(WireRasterTest, AWirePaintsAsAFillOfItsOutlineUnderEveryClip) {
    nodes::PortItem out(true, "audio", "Out", nullptr), in(false, "audio", "In", nullptr);
    const QRect clips[] = {QRect(0, 0, kW, kH), QRect(100, 40, 300, 200), QRect(0, 0, 1, kH),
                           QRect(417, 233, 55, 9)};
    for (const Route& r : kRoutes) {
        if (r.offset != QPointF()) continue;  // an item paints at whole pixels of its view
        SCOPED_TRACE(r.what);
        out.setPos(r.start);
        in.setPos(r.end);
        nodes::WireItem wire(&out);
        wire.end_port = &in;
        wire.update_path();
        for (const bool selected : {false, true}) {
            wire.setSelected(selected);
            for (const QRect& clip : clips) {
                SCOPED_TRACE(testing::Message() << "clip " << clip.x() << "," << clip.y() << " " << clip.width()
                                                << "x" << clip.height() << (selected ? " selected" : ""));
                QImage painted = blank(), expected = blank();
                QStyleOptionGraphicsItem option;
                {
                    QPainter p(&painted);
                    p.setClipRect(clip);
                    p.setTransform(transform_of(r));
                    wire.paint(&p, &option, nullptr);
                }
                {
                    QPainter p(&expected);
                    p.setRenderHint(QPainter::Antialiasing);
                    p.setClipRect(clip);
                    p.setTransform(transform_of(r));
                    QPainterPathStroker stroker(wire.pen());
                    p.fillPath(stroker.createStroke(wire.path()), wire.pen().brush());
                }
                // Where the outline is cut at the clip's edges, the cut's
                // points round apart by a little.
                const auto [worst, pixels] = difference(painted, expected);
                EXPECT_LE(worst, 2);
                EXPECT_LE(pixels, 40) << "worst " << worst;
            }
        }
    }
}

}  // namespace
}  // namespace duderev::test
