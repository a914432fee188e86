// Wiring on the canvas: the snap state machine, which ports a drag offers,
// the connection rules, the wire modes, the selection tools, and the wire
// colours that publication gives by polyphony.
#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::test {
namespace {

using catalogue::PortSpec;
using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;

// A blueprint with the given ports only; kept for the life of the program.
const catalogue::Blueprint& typed(const QString& name, std::vector<PortSpec> in, std::vector<PortSpec> out) {
    // Nodes are handed the address of their blueprint, so each blueprint gets its own heap block:
    // the vector may move its unique_ptrs as it grows, but the blueprints stay where they are. The
    // static list outlives the tests, so no placed node is left with a dangling pointer.
    static std::vector<std::unique_ptr<catalogue::Blueprint>> keep;
    auto bp = std::make_unique<catalogue::Blueprint>();
    bp->name = name;
    // Shared by every blueprint made here, so the type number cannot tell "Src" from "Dst"; the
    // tests go by node and port pointers instead.
    bp->type = 9999;
    bp->inlets = std::move(in);
    bp->outlets = std::move(out);
    // bp is empty after this move, hence the return through keep.back().
    keep.push_back(std::move(bp));
    return *keep.back();
}

// Fixture for hand-made modules: place() puts one on a scene, the tests then drive the canvas with
// press, move, release and drag, and names() and joined() read the outcome back from the ports.
class CanvasWiringTest : public CanvasFixture {
protected:
    void SetUp() override {
        // The base goes first because the next line already uses the canvas.
        CanvasFixture::SetUp();
        // The modules of these tests stand between 8000 and 10400, so the view is centred among
        // them before pointer events are sent.
        canvas->centerOn(10000, 10000);
    }
    // Without a scene the module goes on the root. The scene owns the node once it is added, while
    // bp is passed on by address and must outlive the node. Nothing is published here, which is
    // why some tests call broadcast_graph() after placing.
    ModuleNode* place(const catalogue::Blueprint& bp, double x, double y, QGraphicsScene* scene = nullptr) {
        auto* node = new ModuleNode(bp.name, bp.inlets, bp.outlets, bp.type, nodes::param_entries_of(bp), &bp);
        (scene ? scene : canvas->root_scene)->addItem(node);
        node->setPos(x, y);
        return node;
    }
    // Keeps the order of the ports, so a comparison with the result checks order as well as
    // content.
    static QStringList names(const QList<PortItem*>& ports) {
        QStringList out;
        for (PortItem* p : ports) out << p->port_name;
        return out;
    }
    // Accepts a wire in either direction, because a drag may start at either end. It looks through
    // the wires listed at a alone, so a test that cares about the direction has to check more than
    // this.
    static bool joined(PortItem* a, PortItem* b) {
        for (WireItem* w : a->wires)
            if ((w->start_port == a && w->end_port == b) || (w->start_port == b && w->end_port == a)) return true;
        return false;
    }
};

// The steps form one continuous drag, and their order matters because the answer depends on the
// state before. At 25 the port is free and stays free; 15 takes it; 30 still holds it; 36 lets go;
// 25 does not take it back; 19 does. With a single threshold, 25 and 30 could not differ in this
// way.
TEST_F(CanvasWiringTest, SnapTakesBelowTwentyAndHoldsUntilBeyondThirtyFive) {
    const auto& src_bp = typed("Src", {}, {catalogue::audio("Out")});
    const auto& dst_bp = typed("Dst", {catalogue::audio("In")}, {});
    ModuleNode* src = place(src_bp, 9600, 9900);
    ModuleNode* dst = place(dst_bp, 10100, 9900);
    canvas->broadcast_graph();
    PortItem* out = src->outlet_ports[0];
    PortItem* in = dst->inlet_ports[0];
    const QPointF target = in->scenePos();

    press(out->scenePos());
    ASSERT_NE(canvas->active_wire, nullptr);
    struct Step {
        double dx;
        bool snapped;
    };
    const Step steps[] = {{25, false}, {15, true}, {30, true}, {36, false}, {25, false}, {19, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.dx);
        // The offset is along x only, so dx is the whole distance between pointer and port.
        move(target + QPointF(s.dx, 0));
        EXPECT_EQ(canvas->snapped_port == in, s.snapped);
        if (s.snapped) {
            EXPECT_DOUBLE_EQ(in->scale(), 1.3);
            // While snapped, the wire ends on the port and not under the pointer: at step 30 the
            // pointer is 30 away, yet the end stays at the port's x.
            EXPECT_NEAR(canvas->active_wire->end_pos.x(), target.x(), 1e-9);
        } else {
            EXPECT_DOUBLE_EQ(in->scale(), 1.0);
        }
    }
    // Counted after the moves, so the increase of one below belongs to the release alone.
    const size_t before = published.size();
    // The last step left the port snapped, so letting go 19 units away from it still makes the
    // connection.
    release(target + QPointF(19, 0));
    EXPECT_EQ(canvas->active_wire, nullptr);
    EXPECT_EQ(canvas->snapped_port, nullptr);
    EXPECT_DOUBLE_EQ(in->scale(), 1.0);
    EXPECT_TRUE(joined(out, in));
    EXPECT_EQ(published.size(), before + 1);
    EXPECT_EQ(out->wires[0]->dst_node_id, dst->node_id);
}

// A distance of 5 would snap with the magnet on, since it is below 20. With it off nothing snaps,
// but a release right on the port still connects.
TEST_F(CanvasWiringTest, WithoutTheMagnetTheLooseEndFollowsThePointer) {
    const auto& src_bp = typed("Src", {}, {catalogue::audio("Out")});
    const auto& dst_bp = typed("Dst", {catalogue::audio("In")}, {});
    ModuleNode* src = place(src_bp, 9600, 9900);
    ModuleNode* dst = place(dst_bp, 10100, 9900);
    canvas->set_magnetic_wires(false);
    press(src->outlet_ports[0]->scenePos());
    move(dst->inlet_ports[0]->scenePos() + QPointF(5, 0));
    EXPECT_EQ(canvas->snapped_port, nullptr);
    release(dst->inlet_ports[0]->scenePos());
    EXPECT_TRUE(joined(src->outlet_ports[0], dst->inlet_ports[0]));
}

// An audio outlet is offered audio and control inlets, while midi and wt go to their own kind. The
// smp inlet and the outlet "o" appear in no list, which shows that both the port type and the
// direction are filtered.
TEST_F(CanvasWiringTest, ADragOffersOnlyCompatibleInputs) {
    const auto& src_bp = typed("Src", {}, {catalogue::audio("A"), catalogue::midi("M"), catalogue::wt("W")});
    const auto& dst_bp = typed("Dst",
                               {catalogue::audio("a"), catalogue::control("c"), catalogue::midi("m"),
                                catalogue::wt("w"), catalogue::smp("s")},
                               {catalogue::audio("o")});
    ModuleNode* src = place(src_bp, 9600, 9700);
    place(dst_bp, 10100, 9700);
    canvas->broadcast_graph();
    struct Case {
        int port;
        QStringList offered;
    };
    const Case cases[] = {{0, {"a", "c"}}, {1, {"m"}}, {2, {"w"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        press(src->outlet_ports[c.port]->scenePos());
        EXPECT_EQ(names(canvas->_candidate_ports), c.offered);
        // An empty spot away from both modules: the drag ends without a wire, so the next case
        // starts clean and the final count can be zero.
        release(QPointF(9000, 9000));
        EXPECT_EQ(canvas->active_wire, nullptr);
    }
    EXPECT_EQ(wire_count(canvas->root_scene), 0);
}

// Besides outlet to inlet, an inlet can be dragged to another inlet, which forms a chain. Chains
// may not close on themselves, neither directly (A, B, A) nor through a third module (A, B, C, A).
TEST_F(CanvasWiringTest, DuplicatesAndChainLoopsAreRefusedSilently) {
    const auto& bp = typed("Box", {catalogue::audio("In")}, {catalogue::audio("Out")});
    ModuleNode* a = place(bp, 9300, 9600);
    ModuleNode* b = place(bp, 9700, 9900);
    ModuleNode* c = place(bp, 10100, 10200);
    canvas->broadcast_graph();
    auto in = [](ModuleNode* n) { return n->inlet_ports[0]; };
    auto out = [](ModuleNode* n) { return n->outlet_ports[0]; };

    drag(out(a), in(b)->scenePos());
    ASSERT_TRUE(joined(out(a), in(b)));
    // From here on nothing may be logged, so messages from the first connection are dropped.
    logs.clear();
    drag(out(a), in(b)->scenePos());  // the same again
    drag(in(b), out(a)->scenePos());  // and the reverse way
    EXPECT_EQ(out(a)->wires.size(), 1);

    drag(in(a), in(b)->scenePos());  // chain A -> B
    ASSERT_EQ(in(b)->wires.size(), 2);
    EXPECT_TRUE(canvas->_would_create_chain_cycle(in(b), in(a)));
    drag(in(b), in(a)->scenePos());  // B -> A closes a loop
    // joined() ignores direction and is already true for the chain A to B, so the size of the wire
    // list has to tell whether a second wire was added.
    EXPECT_FALSE(joined(in(b), in(a)) && in(a)->wires.size() > 1);
    EXPECT_EQ(in(a)->wires.size(), 1);

    drag(in(b), in(c)->scenePos());  // B -> C
    ASSERT_TRUE(joined(in(b), in(c)));
    drag(in(c), in(a)->scenePos());  // C -> A closes A -> B -> C -> A
    EXPECT_EQ(in(a)->wires.size(), 1);
    EXPECT_TRUE(logs.empty());
}

// Hide shows no wire and starts none. Solo shows the wires of selected modules, so with nothing
// selected it behaves like hide.
TEST_F(CanvasWiringTest, WireModesGateVisibilityAndNewWires) {
    const auto& bp = typed("Box", {catalogue::audio("In")}, {catalogue::audio("Out")});
    ModuleNode* a = place(bp, 9300, 9600);
    ModuleNode* b = place(bp, 9800, 9600);
    ModuleNode* c = place(bp, 9800, 10200);
    WireItem* ab = wire(a->outlet_ports[0], b->inlet_ports[0]);
    WireItem* bc = wire(b->outlet_ports[0], c->inlet_ports[0]);

    canvas->apply_wire_mode(QStringLiteral("hide"));
    EXPECT_FALSE(ab->isVisible());
    EXPECT_FALSE(bc->isVisible());
    press(a->outlet_ports[0]->scenePos());
    EXPECT_EQ(canvas->active_wire, nullptr);
    release(a->outlet_ports[0]->scenePos());
    // A module left selected would make its wire visible in solo and spoil the next two checks.
    canvas->root_scene->clearSelection();  // the press selected the module

    canvas->apply_wire_mode(QStringLiteral("solo"));
    EXPECT_FALSE(ab->isVisible());
    EXPECT_FALSE(bc->isVisible());
    press(a->outlet_ports[0]->scenePos());
    EXPECT_EQ(canvas->active_wire, nullptr);
    release(a->outlet_ports[0]->scenePos());

    a->setSelected(true);  // the selection signal re-applies solo
    EXPECT_TRUE(ab->isVisible());
    // This wire joins b and c and does not touch the selected module, so it stays hidden.
    EXPECT_FALSE(bc->isVisible());
    EXPECT_TRUE(canvas->_can_connect_port(a->outlet_ports[0]));
    EXPECT_FALSE(canvas->_can_connect_port(c->outlet_ports[0]));

    canvas->apply_wire_mode(QStringLiteral("show"));
    // The module a is still selected; show ignores the selection.
    EXPECT_TRUE(ab->isVisible());
    EXPECT_TRUE(bc->isVisible());
}

// A module on the root lies at coordinates close to those inside the capsule, so a search that
// mixed up the scenes would offer its ports too.
TEST_F(CanvasWiringTest, InsideACapsuleOnlyInteriorPortsAreOffered) {
    const auto& bp = typed("Box", {catalogue::audio("In")}, {catalogue::audio("Out")});
    place(bp, 9500, 9500);  // on the root
    // The cast is unchecked and relies on "Capsule" creating a CapsuleNode.
    auto* capsule = static_cast<nodes::CapsuleNode*>(add("Capsule", 9000, 9000));
    ModuleNode* x = place(bp, 9400, 9900, capsule->inner_scene);
    ModuleNode* y = place(bp, 9900, 9900, capsule->inner_scene);
    canvas->broadcast_graph();
    canvas->enter_capsule(capsule);
    canvas->centerOn(10000, 10000);
    press(x->outlet_ports[0]->scenePos());
    ASSERT_NE(canvas->active_wire, nullptr);
    for (PortItem* p : canvas->_candidate_ports) EXPECT_EQ(p->scene(), capsule->inner_scene);
    // The loop above would also pass on an empty list; the count rules that out.
    EXPECT_EQ(canvas->_candidate_ports.size(), 2);
    release(y->inlet_ports[0]->scenePos());
    EXPECT_TRUE(joined(x->outlet_ports[0], y->inlet_ports[0]));
}

// Two cases: equal modules, where the wire changes sides, and unequal ones, where the wire has
// nowhere to go.
TEST_F(CanvasWiringTest, SwapMovesPairedWiresAndDropsLoops) {
    {
        ModuleNode* a = add("VCA", 9000, 9000);
        ModuleNode* b = add("VCA", 9500, 9000);
        wire(a->outlet_ports[0], b->inlet_ports[0]);
        a->setSelected(true);
        b->setSelected(true);
        const size_t before = published.size();
        canvas->swap_selected_connections();
        EXPECT_EQ(published.size(), before + 1);
        EXPECT_TRUE(joined(b->outlet_ports[0], a->inlet_ports[0]));
        EXPECT_TRUE(a->outlet_ports[0]->wires.isEmpty());
        EXPECT_EQ(a->inlet_ports[0]->wires[0]->dst_node_id, a->node_id);
    }
    // The node pointers of the first case went out of scope with its block, so none is left
    // pointing at a deleted node.
    canvas->clear_canvas();
    {
        const auto& plain = typed("Plain", {catalogue::audio("In")}, {catalogue::audio("Out")});
        ModuleNode* a = place(plain, 9000, 9000);
        ModuleNode* b = add("VCA", 9500, 9000);
        wire(a->outlet_ports[0], b->inlet_ports[1]);  // into B's Mod
        a->setSelected(true);
        b->setSelected(true);
        canvas->swap_selected_connections();
        // Plain has a single inlet, so B's second inlet has no partner on A. With its source moved
        // to B, the wire would begin and end on B, and no wire is expected to remain.
        EXPECT_EQ(wire_count(canvas->root_scene), 0);
        EXPECT_TRUE(b->inlet_ports[1]->wires.isEmpty());
    }
}

// The first wire is reachable from both selected modules but must be removed once and published
// once. The wire from c to itself survives because c is not selected.
TEST_F(CanvasWiringTest, BreakingRemovesEachWireOnceAndPublishesOnce) {
    ModuleNode* a = add("VCA", 9000, 9000);
    ModuleNode* b = add("VCA", 9500, 9000);
    ModuleNode* c = add("VCA", 9500, 9500);
    wire(a->outlet_ports[0], b->inlet_ports[0]);
    wire(c->outlet_ports[0], c->inlet_ports[1]);
    a->setSelected(true);
    b->setSelected(true);
    const size_t before = published.size();
    canvas->break_selected_connections();
    EXPECT_EQ(published.size(), before + 1);
    EXPECT_EQ(wire_count(canvas->root_scene), 1);
    canvas->apply_wire_mode(QStringLiteral("hide"));
    c->setSelected(true);
    canvas->break_selected_connections();
    // Hidden wires are left alone: c is selected now, yet its wire is still there.
    EXPECT_EQ(wire_count(canvas->root_scene), 1);
}

// Midi makes the voice polyphonic, while the reverb stays mono although a polyphonic wire feeds
// it. So the two audio wires get different colours, depending on the module they come from.
TEST_F(CanvasWiringTest, WireColoursFollowPolyphony) {
    ModuleNode* keys = add("Virtual Keyboard", 8000, 9000);
    ModuleNode* voice = add("Ping Synth", 8800, 9000);
    ModuleNode* reverb = add("Big Reverb", 9600, 9000);
    ModuleNode* out = add("Audio Output", 10400, 9000);
    WireItem* midi = wire(keys->outlet_ports[0], voice->inlet_ports[1]);
    WireItem* poly = wire(voice->outlet_ports[0], reverb->inlet_ports[0]);
    WireItem* mono = wire(reverb->outlet_ports[0], out->inlet_ports[0]);
    EXPECT_TRUE(voice->is_poly);
    EXPECT_FALSE(reverb->is_poly);
    EXPECT_FALSE(out->is_poly);
    namespace nc = node_constants;
    EXPECT_EQ(midi->wire_color, nc::color("COLOR_MIDI"));
    EXPECT_EQ(poly->wire_color, nc::color("COLOR_AUDIO"));
    EXPECT_EQ(mono->wire_color, nc::color("COLOR_MONO_AUDIO"));
    EXPECT_EQ(mono->pen().color(), nc::color("COLOR_MONO_AUDIO"));
    EXPECT_DOUBLE_EQ(mono->pen().widthF(), 4.0);
    // Cutting the keyboard off makes the voice mono, and its wire follows.
    canvas->_destroy_wire(midi);
    // No broadcast is requested here, so removing the wire must itself bring the flags and colours
    // up to date.
    EXPECT_FALSE(voice->is_poly);
    EXPECT_EQ(poly->wire_color, nc::color("COLOR_MONO_AUDIO"));
}

TEST_F(CanvasWiringTest, DoubleClickOnAWireDeletesIt) {
    const auto& bp = typed("Box", {catalogue::audio("In")}, {catalogue::audio("Out")});
    ModuleNode* a = place(bp, 9300, 9600);
    ModuleNode* b = place(bp, 9800, 9900);
    WireItem* w = wire(a->outlet_ports[0], b->inlet_ports[0]);
    // The path point is used as a scene position, which is right as long as the wire item sits at
    // the scene origin.
    const QPointF mid = w->path().pointAtPercent(0.5);
    const size_t before = published.size();
    mouse(QEvent::MouseButtonDblClick, at_scene(mid), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(wire_count(canvas->root_scene), 0);
    EXPECT_TRUE(a->outlet_ports[0]->wires.isEmpty());
    EXPECT_EQ(published.size(), before + 1);
}

}  // namespace
}  // namespace duderev::test
