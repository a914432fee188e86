// Port outlines and palette, wire curves, pens, depth and level animation.
#include <QGraphicsScene>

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
    EXPECT_EQ(path.elementCount(), 4);
    return {QPointF(path.elementAt(1)), QPointF(path.elementAt(2))};
}

TEST_F(NodesWireTest, CurveHandlesLeaveOutletsRightAndEnterInletsLeft) {
    struct Case {
        const char* what;
        QPointF start, end;
        std::optional<bool> start_out, end_out;
        double h1x, h2x;
    };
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
    EXPECT_EQ(wire->pen(), wire->idle_pen());
    wire->update_level(0.051);
    EXPECT_EQ(wire->pen(), wire->active_pen());
    wire->setSelected(true);
    EXPECT_EQ(wire->pen(), wire->selected_pen());
    EXPECT_EQ(wire->zValue(), 0);
    wire->update_level(0.0);
    EXPECT_EQ(wire->pen(), wire->selected_pen());
    wire->setSelected(false);
    EXPECT_EQ(wire->pen(), wire->idle_pen());
    EXPECT_EQ(wire->zValue(), -1);
}

TEST_F(NodesWireTest, LevelAnimationDecaysOncePerWire) {
    PortItem port(true, "audio", "Out", nullptr);
    WireItem a(&port), b(&port), loose(&port), high(&port);
    a.dst_node_id = 5;
    b.dst_node_id = 5;
    high.dst_node_id = nodes::kWireLevelSlots;  // out of range
    std::vector<float> levels(nodes::kWireLevelSlots, 0.0f);
    levels[5] = 1.0f;
    std::vector<WireItem*> wires = {&a, &b, &loose, &high};
    nodes::animate_wire_levels(wires, levels.data());
    EXPECT_FLOAT_EQ(float(a.current_level), 1.0f);
    EXPECT_FLOAT_EQ(float(b.current_level), 0.8f);
    EXPECT_FLOAT_EQ(levels[5], 0.64f);
    EXPECT_EQ(loose.current_level, 0.0);
    EXPECT_EQ(high.current_level, 0.0);
}

TEST_F(NodesWireTest, PortOutlineAndPalette) {
    PortItem midi(false, "midi", "MIDI", nullptr);
    PortItem audio(false, "audio", "In", nullptr);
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
    a->outlet_ports[0]->wires.push_back(wire);
    b->inlet_ports[0]->wires.push_back(wire);
    wire->update_path();
    b->setPos(700, 50);
    EXPECT_EQ(wire->end_pos, b->inlet_ports[0]->scenePos());
    EXPECT_EQ(wire->end_pos, QPointF(700, 95));
}

}  // namespace
}  // namespace duderev::test
