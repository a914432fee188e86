// Port outlines and palette, wire curves, pens, depth and level animation.
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QPainterPathStroker>
#include <QStyleOptionGraphicsItem>

#include <cstdlib>

#include "nodes_test_support.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::test {
namespace {

using nodes::PortItem;
using nodes::WireItem;

class NodesWireTest : public QtFixture {};

// The two handles of a wire's single cubic segment.
std::pair<QPointF, QPointF> handles(const QPainterPath& path) {
    // A moveTo and one cubicTo make four elements: the start, the two handles and the end. Any
    // other count would make elements 1 and 2 something else than handles.
    EXPECT_EQ(path.elementCount(), 4);
    return {QPointF(path.elementAt(1)), QPointF(path.elementAt(2))};
}

TEST_F(NodesWireTest, CurveHandlesLeaveOutletsRightAndEnterInletsLeft) {
    struct Case {
        const char* what;
        QPointF start, end;
        // An empty optional means that there is no port at that end, as while a cable is being
        // dragged.
        std::optional<bool> start_out, end_out;
        double h1x, h2x;
    };
    // Each handle reaches out by half the horizontal distance but at least 40. 200 across gives
    // 100; 10 across would give 5, so 40 is used and the second handle lies at 10 - 40 = -30.
    // Outlets push their handle right, inlets left. A missing end counts as an inlet and a missing
    // start as an outlet.
    const Case cases[] = {
        {"outlet to inlet", {0, 0}, {200, 50}, true, false, 100, 100},
        {"inlet to outlet", {0, 0}, {200, 50}, false, true, -100, 300},
        {"inlet to inlet chain", {0, 0}, {200, 50}, false, false, -100, 100},
        {"short cable keeps 40", {0, 0}, {10, 0}, true, false, 40, -30},
        {"loose end while dragging", {0, 0}, {300, 0}, true, std::nullopt, 150, 150},
        {"no start port", {0, 0}, {300, 0}, std::nullopt, false, 150, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [h1, h2] = handles(nodes::wire_curve(c.start, c.end, c.start_out, c.end_out));
        EXPECT_DOUBLE_EQ(h1.x(), c.h1x);
        // Each handle is level with its own end, so the wire leaves and arrives horizontally.
        EXPECT_DOUBLE_EQ(h1.y(), c.start.y());
        EXPECT_DOUBLE_EQ(h2.x(), c.h2x);
        EXPECT_DOUBLE_EQ(h2.y(), c.end.y());
    }
}

TEST_F(NodesWireTest, ColourFollowsStartPortTypeAndMonoFlag) {
    struct Case {
        const char* type;
        bool mono;
        const char* colour;
    };
    // The mono flag changes the colour only for audio and control. The midi colour ignores it, and
    // wt, smp and spectrum share the data colour.
    const Case cases[] = {
        {"midi", false, "COLOR_MIDI"},      {"midi", true, "COLOR_MIDI"},
        {"wt", false, "COLOR_DATA"},        {"smp", true, "COLOR_DATA"},
        {"spectrum", false, "COLOR_DATA"},  {"audio", false, "COLOR_AUDIO"},
        {"audio", true, "COLOR_MONO_AUDIO"}, {"control", false, "COLOR_CONTROL"},
        {"control", true, "COLOR_MONO_CTRL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.mono ? " mono" : " poly"));
        PortItem port(true, c.type, "Out", nullptr);
        WireItem wire(&port);
        wire.is_mono = c.mono;
        // The colours are kept from the last build, so setting is_mono directly needs a rebuild
        // before it shows.
        wire._rebuild_palette();
        EXPECT_EQ(wire.wire_color, node_constants::color(c.colour));
        EXPECT_EQ(wire.idle_pen().widthF(), 4.0);
        EXPECT_EQ(wire.active_pen().color(), wire.wire_color.lighter(125));
        EXPECT_EQ(wire.active_pen().widthF(), 5.0);
        EXPECT_EQ(wire.selected_pen().widthF(), 6.0);
    }
    // Link ports themselves are drawn in the control colour.
    PortItem link(true, "smp", "SMP", nullptr);
    EXPECT_EQ(link.base_color(), node_constants::color("COLOR_CONTROL"));
}

TEST_F(NodesWireTest, PenFollowsLevelAndSelection) {
    QGraphicsScene scene;
    PortItem* port = new PortItem(true, "audio", "Out", nullptr);
    scene.addItem(port);
    auto* wire = new WireItem(port);
    scene.addItem(wire);
    EXPECT_EQ(wire->zValue(), -1);
    wire->update_level(0.05);
    // The threshold is exclusive: 0.05 still counts as idle and 0.051 is active.
    EXPECT_EQ(wire->pen(), wire->idle_pen());
    wire->update_level(0.051);
    EXPECT_EQ(wire->pen(), wire->active_pen());
    wire->setSelected(true);
    EXPECT_EQ(wire->pen(), wire->selected_pen());
    // Selecting lifts the wire from -1 to 0, above other wires; deselecting must put it back.
    EXPECT_EQ(wire->zValue(), 0);
    wire->update_level(0.0);
    // Selection outranks the level, so this change doesn't show yet. It is remembered, though:
    // after deselecting, the pen is idle and not the active one from before.
    EXPECT_EQ(wire->pen(), wire->selected_pen());
    wire->setSelected(false);
    EXPECT_EQ(wire->pen(), wire->idle_pen());
    EXPECT_EQ(wire->zValue(), -1);
}

// The wire painted into an image at `scale`, and a plain stroke of its path
// under its pen, as the path item paints it.
std::pair<QImage, QImage> wire_and_stroke(WireItem& wire, double scale) {
    QImage a(240, 160, QImage::Format_ARGB32_Premultiplied), b = a;
    // The two images share their pixels after the copy; fill() detaches them, so each painter
    // draws on its own.
    for (QImage* img : {&a, &b}) img->fill(Qt::transparent);
    QStyleOptionGraphicsItem option;
    {
        // The inner block ends this painter before the second one starts. It gets no antialiasing
        // hint, unlike pb, so the wire's own paint() has to see to smooth edges.
        QPainter pa(&a);
        pa.scale(scale, scale);
        wire.paint(&pa, &option, nullptr);
    }
    QPainter pb(&b);
    pb.setRenderHint(QPainter::Antialiasing);
    pb.scale(scale, scale);
    pb.setPen(wire.pen());
    pb.drawPath(wire.path());
    return {a, b};
}

// Counts a pixel once when alpha or red differs by more than the tolerance; a difference equal to
// it passes. The bounds come from the first image, so both must have the same size.
int differing_pixels(const QImage& a, const QImage& b, int tolerance) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            if (std::abs(p.alpha() - q.alpha()) > tolerance || std::abs(p.red() - q.red()) > tolerance) ++n;
        }
    return n;
}

TEST_F(NodesWireTest, AWirePaintsAndHitsAsItsStrokeAfterEveryRouteAndPenChange) {
    PortItem out(true, "audio", "Out", nullptr);
    PortItem in(false, "audio", "In", nullptr);
    out.setPos(10, 20);
    in.setPos(180, 110);
    WireItem wire(&out);
    wire.end_port = &in;
    // end_port was assigned directly, which doesn't route the wire, so the path has to be rebuilt
    // by hand.
    wire.update_path();
    auto same = [&](const char* what) {
        SCOPED_TRACE(what);
        for (double scale : {0.5, 1.0, 1.2}) {
            const auto [painted, stroked] = wire_and_stroke(wire, scale);
            int inked = 0;
            for (int y = 0; y < stroked.height(); ++y)
                for (int x = 0; x < stroked.width(); ++x) inked += stroked.pixelColor(x, y).alpha() > 0;
            // Two blank images would agree perfectly, so the stroke must first be shown to have
            // left some ink.
            ASSERT_GT(inked, 100);
            // Up to 2 % of the inked pixels may differ: 1000 inked pixels allow 20.
            EXPECT_LE(differing_pixels(painted, stroked, 24), inked / 50) << "scale " << scale;
        }
        // The hit shape is the path item's own: the stroke plus the path.
        QPainterPathStroker stroker;
        stroker.setWidth(wire.pen().widthF());
        stroker.setCapStyle(wire.pen().capStyle());
        stroker.setJoinStyle(wire.pen().joinStyle());
        QPainterPath expected = stroker.createStroke(wire.path());
        expected.addPath(wire.path());
        // Both ends, the midpoint of the first route and three points away from it. They are
        // compared with the expected shape and not with fixed answers, so they still serve after
        // the wire has moved.
        for (const QPointF& p : {QPointF(10, 20), QPointF(95, 65), QPointF(180, 110), QPointF(100, 20),
                                 QPointF(30, 100), QPointF(175, 30)})
            EXPECT_EQ(wire.shape().contains(p), expected.contains(p)) << p.x() << "," << p.y();
    };
    same("first route");
    in.setPos(60, 150);
    wire.update_path();
    same("moved end");
    // From here the route stays the same and only the pen changes. A picture or hit shape kept
    // from the thinner pen would now disagree with the stroke.
    wire.update_level(1.0);
    same("active pen");
    wire.setSelected(true);
    same("selected pen");
}

TEST_F(NodesWireTest, LevelAnimationDecaysOncePerWire) {
    PortItem port(true, "audio", "Out", nullptr);
    WireItem a(&port), b(&port), loose(&port), high(&port);
    a.dst_node_id = 5;
    b.dst_node_id = 5;
    // The slot count itself is one past the last valid index, so using it would read beyond the
    // levels array.
    high.dst_node_id = nodes::kWireLevelSlots;  // out of range
    std::vector<float> levels(nodes::kWireLevelSlots, 0.0f);
    levels[5] = 1.0f;
    std::vector<WireItem*> wires = {&a, &b, &loose, &high};
    nodes::animate_wire_levels(wires, levels.data());
    EXPECT_FLOAT_EQ(float(a.current_level), 1.0f);
    // Each wire takes the slot's level and then multiplies the slot by 0.8. Wires a and b share
    // slot 5, so a reads 1.0, b reads 0.8, and 0.64 is left for the next pass.
    EXPECT_FLOAT_EQ(float(b.current_level), 0.8f);
    EXPECT_FLOAT_EQ(levels[5], 0.64f);
    // A wire without a destination node and one whose id is out of range are both skipped and keep
    // level 0.
    EXPECT_EQ(loose.current_level, 0.0);
    EXPECT_EQ(high.current_level, 0.0);
}

TEST_F(NodesWireTest, PortOutlineAndPalette) {
    PortItem midi(false, "midi", "MIDI", nullptr);
    PortItem audio(false, "audio", "In", nullptr);
    // The MIDI outline is 15 units across against 12 for audio, both centred on the port's origin,
    // which is the point wires attach to.
    EXPECT_EQ(midi.path().boundingRect(), QRectF(-7.5, -7.5, 15, 15));
    EXPECT_EQ(audio.path().boundingRect(), QRectF(-6, -6, 12, 12));
    EXPECT_EQ(midi.base_color(), node_constants::color("COLOR_MIDI"));
    EXPECT_EQ(audio.base_color(), node_constants::color("COLOR_AUDIO"));
    EXPECT_EQ(audio.rim_pen().widthF(), 1.5);
    EXPECT_EQ(audio.hover_pen().color().alpha(), 120);
    const auto stops = audio.fill_gradient().stops();
    ASSERT_EQ(stops.size(), 3);
    EXPECT_EQ(stops[0].second, audio.base_color().darker(140));
    EXPECT_DOUBLE_EQ(stops[1].first, 0.65);
    EXPECT_EQ(stops[2].second, audio.base_color().lighter(115));
    // A theme change rebuilds the colours.
    node_constants::set("COLOR_AUDIO", "#112233");
    // A port holds on to its colours just as a wire does, so the new palette entry shows only
    // after this call.
    audio._rebuild_palette();
    EXPECT_EQ(audio.base_color(), QColor("#112233"));
}

TEST_F(NodesWireTest, MovingANodeDragsItsWires) {
    QGraphicsScene scene;
    auto a = make_node("VCA").release();
    auto b = make_node("VCA").release();
    scene.addItem(a);
    scene.addItem(b);
    b->setPos(600, 0);
    auto* wire = new WireItem(a->outlet_ports[0]);
    wire->end_port = b->inlet_ports[0];
    wire->dst_node_id = b->node_id;
    scene.addItem(wire);
    // Both ports must list the wire, since a moving node finds the wires to drag through its
    // ports.
    a->outlet_ports[0]->wires.push_back(wire);
    b->inlet_ports[0]->wires.push_back(wire);
    wire->update_path();
    // update_path() is not called after this move, so the new end point must come from the node's
    // own position change.
    b->setPos(700, 50);
    EXPECT_EQ(wire->end_pos, b->inlet_ports[0]->scenePos());
    // The node is at (700, 50) and its first inlet 45 below the top on the left edge, hence y 95.
    EXPECT_EQ(wire->end_pos, QPointF(700, 95));
}

}  // namespace
}  // namespace duderev::test
