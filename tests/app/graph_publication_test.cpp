// The published graph: node and wire records, capsule flattening, chain
// wires, wireless links, the execution order and the feedback-loop messages.
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <tuple>

#include "patch_test_support.h"
#include "tools/generator_tovra_duderev/canvas/graph_publication.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"

namespace duderev::test {
namespace {

using canvas::GraphPublication;
using canvas::GraphPublisher;
using nodes::ModuleNode;
using Wire = std::tuple<int, int, int, int, int>;  // src, src_port, dst, dst_port, kind

// Expected ids are literals. A Patch numbers what is placed in it from 1 upwards, capsules and
// text labels included, so adding a module in the middle of a test shifts the ids after it.
class GraphPublicationTest : public QtFixture {};

// Keeps the order of the published array, so a comparison checks the walk order as well as the set
// of ids. A record without "id" throws instead of passing as 0.
std::vector<int> node_ids(const GraphPublication& pub) {
    std::vector<int> ids;
    for (const auto& n : pub.nodes) ids.push_back(n.at("id").get<int>());
    return ids;
}

// Flattens each record into a tuple so that whole wire lists compare with ==. The order is kept,
// so a test fails if the same wires are published in another sequence.
std::vector<Wire> wires_of(const GraphPublication& pub) {
    std::vector<Wire> out;
    for (const auto& w : pub.wires)
        out.emplace_back(w.at("src").get<int>(), w.at("src_port").get<int>(), w.at("dst").get<int>(),
                         w.at("dst_port").get<int>(), w.at("kind").get<int>());
    return out;
}

// Collects what a publisher logs as (message, level) pairs.
struct LogLines {
    std::vector<std::pair<QString, QString>> lines;
    canvas::LogFn sink() {
        // The returned function holds a pointer to this object, so the LogLines must stay in place
        // and outlive every publish call that is given the sink.
        return [this](const QString& m, const QString& l) { lines.push_back({m, l}); };
    }
};

// A missing control fails the test, but the ASSERT leaves only this helper: the calling test runs
// on with the value unset.
void set_value(ModuleNode* node, const QString& control, double value) {
    faces::FaceControl* c = node->control_named(control);
    ASSERT_NE(c, nullptr) << control.toStdString();
    c->update_value_external(value);
}

// A missing control reads as -1.0, which matches neither the lit (1.0) nor the dark (0.0) Status
// the tests expect, so it cannot pass for either.
double value_of(ModuleNode* node, const QString& control) {
    faces::FaceControl* c = node->control_named(control);
    return c ? faces::_as_float(c->current_value()) : -1.0;
}

// Labels count from 1 while port indexes count from 0: audio_ports(2) gives "1" at index 0 and "2"
// at index 1.
nodes::PortList audio_ports(int count) {
    nodes::PortList ports;
    for (int i = 0; i < count; ++i) ports.push_back(catalogue::audio(QString::number(i + 1)));
    return ports;
}

// A Wireless module with `channels` ports on its sending or receiving side.
ModuleNode* add_radio(Patch& p, const QString& name, bool tx, bool down, int channels, QGraphicsScene* scene,
                      const QString& family = "Wireless") {
    const catalogue::Blueprint& bp = blueprint_named(family);
    // A transmitter has inlets only and a receiver outlets only. A link's wire record therefore
    // carries the channel index on both ends, although its source port is an inlet of the
    // transmitter.
    ModuleNode* node = tx ? p.add_shaped(bp, audio_ports(channels), nodes::PortList{}, scene)
                          : p.add_shaped(bp, nodes::PortList{}, audio_ports(channels), scene);
    // The name is what pairs a transmitter with its receivers, so both ends must be given the same
    // one.
    node->name = name;
    // Type 1 sends and 0 receives; Mode 0 links downwards into nested capsules and 1 upwards to
    // enclosing scenes.
    set_value(node, "Type", tx ? 1.0 : 0.0);
    set_value(node, "Mode", down ? 0.0 : 1.0);
    return node;
}

// What one publication must hold: node ids in walk order, wire tuples in published order, and the
// execution order. The three are compared separately, since a patch can list its nodes one way and
// run them another.
struct Expected {
    std::vector<int> nodes;
    std::vector<Wire> wires;
    std::vector<int> order;
};

// Scenes without an item index list their items in the order they were
// added, so the walk follows placement, each capsule's interior right behind it.
TEST_F(GraphPublicationTest, PayloadsAndOrderFollowThePatch) {
    struct Case {
        const char* what;
        // Builds the patch and returns its expectation together, so the literal ids stand beside
        // the calls that hand them out.
        std::function<Expected(Patch&)> build;
    };
    const Case cases[] = {
        {"oscillator into filter into output",
         [](Patch& p) {
             ModuleNode* osc = p.add("VCA");
             ModuleNode* rev = p.add("Big Reverb");
             ModuleNode* out = p.add("Audio Output");
             p.connect(osc, 0, rev, 0);
             p.connect(rev, 0, out, 0);
             p.connect(rev, 1, out, 1);
             return Expected{{1, 2, 3}, {{1, 0, 2, 0, 0}, {2, 0, 3, 0, 0}, {2, 1, 3, 1, 0}}, {1, 2, 3}};
         }},
        {"two independent chains interleave by the walk",
         [](Patch& p) {
             ModuleNode* a1 = p.add("VCA");
             ModuleNode* a2 = p.add("VCA");
             ModuleNode* b1 = p.add("VCA");
             ModuleNode* b2 = p.add("VCA");
             p.connect(a1, 0, a2, 0);
             p.connect(b1, 0, b2, 0);
             // Modules with no inputs come first in walk order (1, 3), followed by the ones they
             // release (2, 4). Following each chain to its end would give 1, 2, 3, 4 instead.
             return Expected{{1, 2, 3, 4}, {{1, 0, 2, 0, 0}, {3, 0, 4, 0, 0}}, {1, 3, 2, 4}};
         }},
        {"a wire drawn backwards from the input still flows output to input",
         [](Patch& p) {
             ModuleNode* a = p.add("VCA");
             ModuleNode* b = p.add("VCA");
             // The wire starts at the inlet, yet its record must read 1:0 to 2:1, because the
             // direction comes from the port sides and not from which end was drawn first.
             p.wire(b->inlet_ports[1], a->outlet_ports[0]);
             return Expected{{1, 2}, {{1, 0, 2, 1, 0}}, {1, 2}};
         }},
        {"a chain from input X to input Y feeds Y from X's source",
         [](Patch& p) {
             ModuleNode* src = p.add("VCA");
             ModuleNode* x = p.add("VCA");
             ModuleNode* y = p.add("VCA");
             p.connect(src, 0, x, 0);
             // An inlet-to-inlet wire has no outlet of its own. It is resolved to whatever feeds
             // x, so the record names module 1 as the source and not module 2.
             p.wire(x->inlet_ports[0], y->inlet_ports[1]);
             return Expected{{1, 2, 3}, {{1, 0, 2, 0, 0}, {1, 0, 3, 1, 0}}, {1, 2, 3}};
         }},
        {"a chained input with two sources gives two wires",
         [](Patch& p) {
             ModuleNode* s1 = p.add("VCA");
             ModuleNode* s2 = p.add("VCA");
             ModuleNode* x = p.add("VCA");
             ModuleNode* y = p.add("VCA");
             p.connect(s1, 0, x, 0);
             p.connect(s2, 0, x, 0);
             // y inherits each source of x. The two direct wires come first, then the chain wire
             // expands in its own place into 1 to 4 and 2 to 4.
             p.wire(x->inlet_ports[0], y->inlet_ports[0]);
             return Expected{{1, 2, 3, 4},
                             {{1, 0, 3, 0, 0}, {2, 0, 3, 0, 0}, {1, 0, 4, 0, 0}, {2, 0, 4, 0, 0}},
                             {1, 2, 3, 4}};
         }},
        {"a chain of two links reaches the first source",
         [](Patch& p) {
             ModuleNode* src = p.add("VCA");
             ModuleNode* x = p.add("VCA");
             ModuleNode* y = p.add("VCA");
             ModuleNode* z = p.add("VCA");
             p.connect(src, 0, x, 0);
             p.wire(x->inlet_ports[0], y->inlet_ports[0]);
             // Resolving z goes back through y, then x, to src. Stopping after one link would find
             // only another inlet and lose the wire.
             p.wire(y->inlet_ports[0], z->inlet_ports[0]);
             return Expected{{1, 2, 3, 4}, {{1, 0, 2, 0, 0}, {1, 0, 3, 0, 0}, {1, 0, 4, 0, 0}}, {1, 2, 3, 4}};
         }},
        {"an orphan chain publishes nothing",
         [](Patch& p) {
             ModuleNode* x = p.add("VCA");
             ModuleNode* y = p.add("VCA");
             // Neither inlet has an outlet behind it, so the wire leaves no record, while both
             // modules are still published and ordered.
             p.wire(x->inlet_ports[0], y->inlet_ports[0]);
             return Expected{{1, 2}, {}, {1, 2}};
         }},
        {"a capsule two levels deep vanishes into its Capsule In and Out modules",
         [](Patch& p) {
             ModuleNode* src = p.add("VCA");                      // 1
             // The capsules take ids 2 and 5, but these appear nowhere in the result: only the
             // modules inside are published.
             nodes::CapsuleNode* outer = p.add_capsule();         // 2
             ModuleNode* in1 = p.add_io(outer, "Capsule In", 0);  // 3
             ModuleNode* out1 = p.add_io(outer, "Capsule Out", 100);            // 4
             nodes::CapsuleNode* inner = p.add_capsule(outer->inner_scene);      // 5
             ModuleNode* in2 = p.add_io(inner, "Capsule In", 0);                 // 6
             ModuleNode* out2 = p.add_io(inner, "Capsule Out", 100);             // 7
             ModuleNode* vca = p.add("VCA", inner->inner_scene);                 // 8
             ModuleNode* speaker = p.add("Audio Output");                        // 9
             // A wire on a capsule's port is published against the module standing behind that
             // port. This one becomes 1 to 3 (Capsule In), and the wires leaving the outer capsule
             // start at 4 (Capsule Out).
             p.connect(src, 0, outer, 0);
             p.connect(in1, 0, inner, 0);
             p.connect(in2, 0, vca, 0);
             p.connect(vca, 0, out2, 0);
             p.connect(inner, 0, out1, 0);
             p.connect(outer, 0, speaker, 0);
             p.connect(outer, 0, speaker, 1);
             // Nodes are listed from the outside in, but wires from the innermost scene out: first
             // the two inside the inner capsule, then the two in the outer one, then the three at
             // the root. The order follows the signal through both levels: 1, 3, 6, 8, 7, 4, 9.
             return Expected{{1, 3, 4, 6, 7, 8, 9},
                             {{6, 0, 8, 0, 0},
                              {8, 0, 7, 0, 0},
                              {3, 0, 6, 0, 0},
                              {7, 0, 4, 0, 0},
                              {1, 0, 3, 0, 0},
                              {4, 0, 9, 0, 0},
                              {4, 0, 9, 1, 0}},
                             {1, 3, 6, 8, 7, 4, 9}};
         }},
        {"a 4-channel transmitter and a 2-channel receiver link with 2 wires",
         [](Patch& p) {
             // The smaller channel count decides: min(4, 2) gives two wires, and the transmitter's
             // channels 2 and 3 stay unlinked.
             add_radio(p, "Bus", true, true, 4, &p.root);       // 1
             nodes::CapsuleNode* capsule = p.add_capsule();     // 2
             add_radio(p, "Bus", false, true, 2, capsule->inner_scene);  // 3
             return Expected{{1, 3}, {{1, 0, 3, 0, 0}, {1, 1, 3, 1, 0}}, {1, 3}};
         }},
        {"text labels stay out, text books are published",
         [](Patch& p) {
             // The label is skipped but still uses up id 1, which is why the book is published as
             // 2.
             p.add("Text Label");
             p.add("Text Book");
             return Expected{{2}, {}, {2}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Patch restarts the ids at 1 for each case, and a fresh publisher remembers no
        // error set from the case before.
        Patch patch;
        const Expected want = c.build(patch);
        GraphPublisher publisher;
        const GraphPublication pub = publisher.publish(&patch.root);
        EXPECT_EQ(node_ids(pub), want.nodes);
        EXPECT_EQ(wires_of(pub), want.wires);
        EXPECT_EQ(pub.order, want.order);
        EXPECT_TRUE(pub.error_nodes.empty());
    }
}

TEST_F(GraphPublicationTest, NodeRecordsCarryParametersPortsAndMask) {
    qt_app();
    GraphPublisher publisher;
    {
        // A VCA reshaped to Stereo: live ports L, R, Mod; the mask stays the catalogue's (In, Mod).
        Patch p;
        const catalogue::Blueprint& vca = blueprint_named("VCA");
        // Reshaping changes the live port counts, and these are what max_in (3) and max_out (2)
        // report while no port hook is set.
        ModuleNode* node = p.add_shaped(vca,
                                        nodes::PortList{catalogue::audio("L"), catalogue::audio("R"),
                                                        catalogue::control("Mod")},
                                        nodes::PortList{catalogue::audio("L"), catalogue::audio("R")});
        set_value(node, "Mode", 1.0);
        set_value(node, "Bias", 0.25);
        // The mask 2 is bit 1, Mod's place in the catalogue's (In, Mod); counted on the live ports
        // (L, R, Mod) it would be 4. Parameters follow the order of the controls, not their engine
        // index: 2, 1, 0. Comparing the dump also pins key order and number format.
        EXPECT_EQ(publisher.publish(&p.root).nodes.dump(),
                  R"([{"id":1,"type":9,"params":[{"val":1.0,"engine_idx":2,"widget":""},)"
                  R"({"val":0.0,"engine_idx":1,"widget":""},{"val":0.25,"engine_idx":0,"widget":""}],)"
                  R"("is_poly":false,"max_in":3,"max_out":2,"non_signal_in_mask":2}])");
        // The hook's pair replaces both live counts: 16 and 14 are published in place of 3 and 2.
        publisher.set_max_ports([](const ModuleNode&) { return std::pair{16, 14}; });
        const auto rec = publisher.publish(&p.root).nodes.at(0);
        EXPECT_EQ(rec.at("max_in"), 16);
        EXPECT_EQ(rec.at("max_out"), 14);
        // An empty function removes the hook, because the blocks below reuse this publisher.
        publisher.set_max_ports({});
    }
    {
        // An icon-only module publishes its icon as a zero at its position.
        Patch p;
        p.add("Audio Output");
        // The icon's value is an integer, dumped as 0 and not as 0.0 like the knob values above.
        EXPECT_EQ(publisher.publish(&p.root).nodes.at(0).at("params").dump(),
                  R"([{"val":0,"engine_idx":0,"widget":""}])");
    }
    {
        // Controls sharing an engine index publish the first visible one; text
        // and file controls say so, a picker adds its sample root.
        const catalogue::Blueprint bp = synthetic({
            catalogue::knob("Fine", 5, 0.25, 0, 1),
            catalogue::knob("Coarse", 5, 0.75, 0, 1),
            catalogue::file_picker("Sample", 6, "kick.wav"),
            catalogue::line_edit("Host", 7, "example.org"),
            catalogue::text("Code", 8, "x = 1"),
            catalogue::knob("Hidden A", 9, 0.1, 0, 1),
            catalogue::knob("Hidden B", 9, 0.2, 0, 1),
        });
        Patch p;
        ModuleNode* node = p.add_shaped(bp, std::nullopt, std::nullopt);
        // knobs and visibility share the order of the blueprint's controls, so index 2 is the file
        // picker. Inserting a control before it would shift this cast and the visibility indexes
        // below.
        qobject_cast<faces::NodeFilePicker*>(node->knobs[2])->sample_root = "/samples";
        // With Fine hidden, Coarse is the first visible control on index 5, so 0.75 is published.
        node->visibility[0] = false;
        // Hiding both controls of index 9 leaves no visible candidate, and the index gets no
        // record at all.
        node->visibility[5] = false;
        node->visibility[6] = false;
        EXPECT_EQ(publisher.publish(&p.root).nodes.at(0).at("params").dump(),
                  R"([{"val":0.75,"engine_idx":5,"widget":""},)"
                  R"({"val":"kick.wav","engine_idx":6,"widget":"file","sample_root":"/samples"},)"
                  R"({"val":"example.org","engine_idx":7,"widget":"text"},)"
                  R"({"val":"x = 1","engine_idx":8,"widget":"text"}])");
        // A hidden single control is still sent: visibility never changes data.
        node->visibility[0] = true;
        // The pair on index 5 is now swapped: Fine is visible and Coarse hidden, so the value
        // changes from 0.75 to 0.25.
        node->visibility[1] = false;
        // Sample has index 6 to itself, so hiding it changes nothing in the record.
        node->visibility[2] = false;
        const auto params = publisher.publish(&p.root).nodes.at(0).at("params");
        EXPECT_EQ(params.at(0).at("val"), 0.25);
        EXPECT_EQ(params.at(1).at("val"), "kick.wav");
    }
}

TEST_F(GraphPublicationTest, WireKindFollowsTheSourcePortType) {
    qt_app();
    // The position in this list is the port index and also the mask bit. Audio stands at index 3,
    // so the expected mask 0b110111 has just bit 3 clear.
    const char* types[] = {"wt", "smp", "spectrum", "audio", "control", "midi"};
    // Runs parallel to types and must keep its order. Audio, control and midi share kind 0; the
    // other three each have their own.
    const int kinds[] = {1, 2, 3, 0, 0, 0};
    catalogue::Blueprint bp = synthetic({});
    for (const char* t : types) {
        // The lookup returns an optional that is dereferenced unchecked, so each name in the list
        // must be a known port type.
        const catalogue::PortSpec port{t, *catalogue::port_type_from_name(t)};
        bp.inlets.push_back(port);
        bp.outlets.push_back(port);
    }
    Patch p;
    // Without port overrides the module takes the six inlets and outlets of the blueprint.
    ModuleNode* a = p.add_shaped(bp, std::nullopt, std::nullopt);
    ModuleNode* b = p.add_shaped(bp, std::nullopt, std::nullopt);
    for (int i = 0; i < 6; ++i) p.connect(a, i, b, i);
    GraphPublisher publisher;
    const auto wires = wires_of(publisher.publish(&p.root));
    ASSERT_EQ(wires.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(types[i]);
        EXPECT_EQ(wires[i], Wire(1, i, 2, i, kinds[i]));
    }
    // A link module's mask has a bit for every inlet that is not audio.
    EXPECT_EQ(canvas::_non_signal_in_mask(&bp), 0b110111u);
    EXPECT_EQ(canvas::_non_signal_in_mask(nullptr), 0u);
}

TEST_F(GraphPublicationTest, WirelessLinksFollowDirectionNamesAndFamilies) {
    // The values index the scenes array built in the loop below, so both must keep the same order.
    enum Where { Root, InA, InAB, InC };
    struct Case {
        const char* what;
        Where tx, rx;
        // Sets the Mode of the transmitter only.
        bool down;
        const char* rx_name;
        const char* rx_family;
        bool links;
    };
    const Case cases[] = {
        {"down into a capsule", Root, InA, true, "Bus", "Wireless", true},
        {"down two levels", Root, InAB, true, "Bus", "Wireless", true},
        {"down from a capsule into its own nested capsule", InA, InAB, true, "Bus", "Wireless", true},
        {"down does not go up", InA, Root, true, "Bus", "Wireless", false},
        {"up to the enclosing layer", InA, Root, false, "Bus", "Wireless", true},
        {"up two levels", InAB, Root, false, "Bus", "Wireless", true},
        {"up does not go down", Root, InA, false, "Bus", "Wireless", false},
        {"same scene never links", Root, Root, true, "Bus", "Wireless", false},
        {"unrelated capsules never link", InA, InC, true, "Bus", "Wireless", false},
        {"names must be equal", Root, InA, true, "bus", "Wireless", false},
        {"families must be equal", Root, InA, true, "Bus", "MIDI Wireless", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Patch p;
        nodes::CapsuleNode* a = p.add_capsule();
        // This capsule sits inside a, while cc is a sibling of a. That gives the cases an
        // ancestor, a descendant and an unrelated scene to choose from.
        nodes::CapsuleNode* ab = p.add_capsule(a->inner_scene);
        nodes::CapsuleNode* cc = p.add_capsule();
        QGraphicsScene* scenes[] = {&p.root, a->inner_scene, ab->inner_scene, cc->inner_scene};
        ModuleNode* tx = add_radio(p, "Bus", true, c.down, 3, scenes[c.tx]);
        // The receiver's Mode stays on down even in the upward cases, which still link: the
        // direction is taken from the transmitter alone.
        ModuleNode* rx = add_radio(p, c.rx_name, false, true, 3, scenes[c.rx], c.rx_family);
        GraphPublisher publisher;
        const GraphPublication pub = publisher.publish(&p.root);
        // Three channels on both sides give three wires, each from a channel to the same channel.
        // The ids are read from the modules, because the capsules placed first have already used
        // up some.
        const std::vector<Wire> linked = {{tx->node_id, 0, rx->node_id, 0, 0},
                                          {tx->node_id, 1, rx->node_id, 1, 0},
                                          {tx->node_id, 2, rx->node_id, 2, 0}};
        EXPECT_EQ(wires_of(pub), c.links ? linked : std::vector<Wire>{});
        // Publishing also writes the result back into the modules: Status must agree on both ends,
        // and a transmitter without a partner goes dark as well.
        EXPECT_EQ(value_of(tx, "Status"), c.links ? 1.0 : 0.0);
        EXPECT_EQ(value_of(rx, "Status"), c.links ? 1.0 : 0.0);
    }
}

TEST_F(GraphPublicationTest, RenamingAWirelessModuleDarkensBothLeds) {
    Patch p;
    nodes::CapsuleNode* capsule = p.add_capsule();
    ModuleNode* tx = add_radio(p, "Bus", true, true, 2, &p.root);
    ModuleNode* rx1 = add_radio(p, "Bus", false, true, 2, capsule->inner_scene);
    // With one channel against the transmitter's two, this receiver gets only the wire for channel
    // 0.
    ModuleNode* rx2 = add_radio(p, "Bus", false, true, 1, capsule->inner_scene);
    GraphPublisher publisher;
    // One transmitter feeds both receivers, each up to its own channel count.
    EXPECT_EQ(wires_of(publisher.publish(&p.root)),
              (std::vector<Wire>{{tx->node_id, 0, rx1->node_id, 0, 0},
                                 {tx->node_id, 1, rx1->node_id, 1, 0},
                                 {tx->node_id, 0, rx2->node_id, 0, 0}}));
    // The modules and the publisher stay the same and only the names change, so the next
    // publication must match names afresh and reset the Status left by the first one.
    rx1->name = "Other";
    rx2->name = "Other";
    EXPECT_TRUE(wires_of(publisher.publish(&p.root)).empty());
    EXPECT_EQ(value_of(tx, "Status"), 0.0);
    EXPECT_EQ(value_of(rx1, "Status"), 0.0);
    EXPECT_EQ(value_of(rx2, "Status"), 0.0);
}

TEST_F(GraphPublicationTest, FeedbackLoopIsFlaggedLoggedOnceAndResolved) {
    Patch p;
    ModuleNode* a = p.add("VCA");             // 1
    ModuleNode* b = p.add("VCA");             // 2
    ModuleNode* lone = p.add("Big Reverb");   // 3
    p.connect(a, 0, b, 0);
    // Closes the loop 1 to 2 to 1; the pointer is kept so that the wire can be removed later.
    nodes::WireItem* back = p.connect(b, 0, a, 0);
    // The log must show the name given to the module, with the id beside it to tell equal names
    // apart.
    b->name = "Amp";
    LogLines log;
    GraphPublisher publisher;

    GraphPublication pub = publisher.publish(&p.root, log.sink());
    // The lone module depends on nothing and comes first. The loop's members can never be
    // released, so they are appended in walk order instead of being dropped.
    EXPECT_EQ(pub.order, (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(pub.error_nodes, (std::vector<int>{1, 2}));
    EXPECT_TRUE(a->has_error);
    EXPECT_TRUE(b->has_error);
    EXPECT_FALSE(lone->has_error);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first,
              "Invalid patch: feedback loop without a CV Tools (Feedback Buffer) seam — VCA (id 1), Amp (id 2)");
    EXPECT_EQ(log.lines[0].second, "ERROR");

    // Unchanged: flagged again, logged no more.
    pub = publisher.publish(&p.root, log.sink());
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(a->has_error);

    // A module fed by the loop is flagged too; the changed set is logged again.
    ModuleNode* fed = p.add("VCA");  // 4
    // A module without a name is listed in the message by its id alone: "id 4".
    fed->name.clear();
    p.connect(b, 0, fed, 0);
    pub = publisher.publish(&p.root, log.sink());
    EXPECT_EQ(pub.order, (std::vector<int>{3, 1, 2, 4}));
    // Module 4 is not in the loop, but it waits for module 2, which never becomes ready. The error
    // set grows from {1, 2} to {1, 2, 4}, and that change is what brings a second log line.
    EXPECT_TRUE(fed->has_error);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1].first,
              "Invalid patch: feedback loop without a CV Tools (Feedback Buffer) seam — VCA (id 1), Amp (id 2), id 4");
    EXPECT_EQ(publisher.last_error_nodes(), (QSet<int>{1, 2, 4}));

    // Breaking the loop clears the flags and reports the fix once.
    // (Once an item has left it, the scene lists its items by address: the
    // lone module may come anywhere, the chain keeps its order.)
    p.unwire(back);
    pub = publisher.publish(&p.root, log.sink());
    std::vector<int> chain = pub.order;
    // Takes the lone module out before comparing, since its place is not fixed here; the size
    // check below still proves that it was published.
    chain.erase(std::remove(chain.begin(), chain.end(), 3), chain.end());
    EXPECT_EQ(chain, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(pub.order.size(), 4u);
    EXPECT_TRUE(pub.error_nodes.empty());
    EXPECT_FALSE(a->has_error || b->has_error || fed->has_error);
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[2], std::pair(QString("Patch error resolved: feedback loop fixed."), QString("INFO")));
    // Publishing a healthy patch again must stay silent: the message marks the change from broken
    // to fixed, not the healthy state.
    publisher.publish(&p.root, log.sink());
    EXPECT_EQ(log.lines.size(), 3u);
}

TEST_F(GraphPublicationTest, FeedbackBufferSeamMakesTheLoopLegal) {
    Patch p;
    ModuleNode* amp = p.add("VCA");            // 1
    ModuleNode* seam = p.add("CV Tools");      // 2
    ModuleNode* speaker = p.add("Audio Output");  // 3
    ModuleNode* x = p.add("VCA");              // 4
    ModuleNode* y = p.add("VCA");              // 5
    p.connect(amp, 0, seam, 0);
    p.connect(seam, 0, amp, 0);
    p.connect(amp, 0, speaker, 0);
    p.connect(x, 0, y, 0);
    // Operation 1 is the feedback buffer, the setting that lets a loop pass through this module.
    set_value(seam, "Operation", 1.0);
    LogLines log;
    GraphPublisher publisher;

    // The seam is placed after everything that does not depend on the loop.
    GraphPublication pub = publisher.publish(&p.root, log.sink());
    // 4 and 5 run first although they were placed last. The seam (2) is then let through without
    // waiting for the amp, which releases the amp (1) and after it the speaker (3).
    EXPECT_EQ(pub.order, (std::vector<int>{4, 5, 2, 1, 3}));
    EXPECT_TRUE(pub.error_nodes.empty());
    EXPECT_TRUE(log.lines.empty());

    // Another operation closes the loop illegally: the loop and what it feeds are flagged.
    set_value(seam, "Operation", 0.0);
    pub = publisher.publish(&p.root, log.sink());
    // Without a seam nothing in the loop is released, so 1, 2 and 3 follow in walk order; compare
    // 2, 1, 3 above.
    EXPECT_EQ(pub.order, (std::vector<int>{4, 5, 1, 2, 3}));
    EXPECT_TRUE(seam->has_error && amp->has_error && speaker->has_error);
    EXPECT_FALSE(x->has_error || y->has_error);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first,
              "Invalid patch: feedback loop without a CV Tools (Feedback Buffer) seam — "
              "VCA (id 1), CV Tools (id 2), Audio Output (id 3)");

    set_value(seam, "Operation", 1.0);
    pub = publisher.publish(&p.root, log.sink());
    EXPECT_EQ(pub.order, (std::vector<int>{4, 5, 2, 1, 3}));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1].second, "INFO");
}

TEST_F(GraphPublicationTest, FeedbackSeamNeedsCvToolsOnFeedbackBuffer) {
    qt_app();
    // Operation as a free knob, so that values between the options can be tried.
    catalogue::Blueprint numeric = synthetic({catalogue::knob("Operation", 0, 0, 0, 6)});
    numeric.type = nodes::CV_TOOLS_TYPE;
    // The text "1" does not count as operation 1, even on a module of the right type.
    catalogue::Blueprint textual = synthetic({catalogue::line_edit("Operation", 0, "1")});
    textual.type = nodes::CV_TOOLS_TYPE;
    // This one has the right value, 1, but not the CV Tools type, so it must be refused as well.
    catalogue::Blueprint other = synthetic({catalogue::knob("Operation", 0, 1, 0, 6)});
    struct Case {
        double operation;
        bool seam;
    };
    // Values that round to 1 count as the feedback buffer. The halves are the edge: 0.5 and 1.5
    // both fall outside, as when halves round to the even number (0 and 2). Rounding halves away
    // from zero would turn 0.5 into 1 and break its case.
    const Case cases[] = {{1.0, true}, {1.4, true}, {0.6, true}, {0.5, false},
                          {1.5, false}, {0.0, false}, {2.0, false}};
    Patch p;
    ModuleNode* node = p.add_shaped(numeric, std::nullopt, std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        node->knobs[0]->update_value_external(c.operation);
        EXPECT_EQ(canvas::_is_feedback_seam_node(node), c.seam);
    }
    EXPECT_FALSE(canvas::_is_feedback_seam_node(p.add_shaped(textual, std::nullopt, std::nullopt)));
    EXPECT_FALSE(canvas::_is_feedback_seam_node(p.add_shaped(other, std::nullopt, std::nullopt)));
    ModuleNode* cv_tools = p.add("CV Tools");
    // A newly placed CV Tools module is not a seam until its Operation is set.
    EXPECT_FALSE(canvas::_is_feedback_seam_node(cv_tools));
    set_value(cv_tools, "Operation", 1.0);
    EXPECT_TRUE(canvas::_is_feedback_seam_node(cv_tools));
    EXPECT_FALSE(canvas::_is_feedback_seam_node(nullptr));
}

TEST_F(GraphPublicationTest, DamagedPatchesStillPublish) {
    qt_app();
    {
        // Chain wires forming a loop end; the one real source is found once per path.
        Patch p;
        ModuleNode* src = p.add("VCA");
        ModuleNode* x = p.add("VCA");
        ModuleNode* y = p.add("VCA");
        p.connect(src, 0, x, 0);
        p.wire(x->inlet_ports[0], y->inlet_ports[0]);
        // x and y now feed each other, so following the chain has to stop at an inlet it has
        // already visited. Going from x through y and back reaches src a second time, hence the
        // repeated 1 to 2 record at the end.
        p.wire(y->inlet_ports[0], x->inlet_ports[0]);
        GraphPublisher publisher;
        const GraphPublication pub = publisher.publish(&p.root);
        EXPECT_EQ(wires_of(pub), (std::vector<Wire>{{1, 0, 2, 0, 0}, {1, 0, 3, 0, 0}, {1, 0, 2, 0, 0}}));
        EXPECT_EQ(pub.order.size(), 3u);
    }
    {
        // A capsule port that stands for nothing keeps its wire out of the order;
        // a loose wire is listed but publishes nothing.
        Patch p;
        ModuleNode* src = p.add("VCA");
        nodes::CapsuleNode* capsule = p.add_capsule();
        // This inlet is added by hand, with no Capsule In module behind it to take the wire.
        auto* stray = new nodes::PortItem(false, "audio", "In", capsule);
        capsule->inlet_ports.push_back(stray);
        p.wire(src->outlet_ports[0], stray);
        // Has a start port but no end, like a wire still being dragged; the scene takes ownership
        // of it when it is added.
        auto* loose = new nodes::WireItem(src->outlet_ports[0]);
        p.root.addItem(loose);
        // A stale flag from earlier: publishing must clear it on a module that is in no loop.
        src->has_error = true;
        GraphPublisher publisher;
        const GraphPublication pub = publisher.publish(&p.root);
        // With no module behind the port, the record falls back to the capsule's own id, 2. That
        // id is not among the published nodes, so the wire must not bring it into the order.
        EXPECT_EQ(wires_of(pub), (std::vector<Wire>{{1, 0, 2, 0, 0}}));
        EXPECT_EQ(pub.order, (std::vector<int>{1}));
        EXPECT_FALSE(src->has_error);
        EXPECT_EQ(pub.node_index.value(2), capsule);
        // The item lists are wider than the published records: the capsule counts as a node item
        // and the loose wire as a wire item.
        EXPECT_EQ(pub.hardware_nodes.size(), 2);
        EXPECT_EQ(pub.wire_items.size(), 2);
    }
    {
        // A log sink that fails does not stop the publication.
        Patch p;
        ModuleNode* a = p.add("VCA");
        ModuleNode* b = p.add("VCA");
        p.connect(a, 0, b, 0);
        p.connect(b, 0, a, 0);
        GraphPublisher publisher;
        // The exception is thrown while the loop is being reported. The order and the remembered
        // error set must come out as they would with a working sink.
        const GraphPublication pub = publisher.publish(
            &p.root, [](const QString&, const QString&) { throw std::runtime_error("sink down"); });
        EXPECT_EQ(pub.order, (std::vector<int>{1, 2}));
        EXPECT_EQ(publisher.last_error_nodes(), (QSet<int>{1, 2}));
    }
    GraphPublisher publisher;
    // A null scene gives an empty publication instead of a crash.
    const GraphPublication empty = publisher.publish(nullptr);
    EXPECT_TRUE(empty.nodes.empty() && empty.wires.empty() && empty.order.empty());
    // A default JSON value is null, which also counts as empty and would pass the line above; the
    // dump makes sure that nodes is a real array.
    EXPECT_EQ(empty.nodes.dump(), "[]");
}

}  // namespace
}  // namespace duderev::test
