// Polyphony propagation from the catalogue flags along the wiring, through
// capsules and chains, stopped by absorbers, and the wire colours that follow.
#include <functional>

#include "patch_test_support.h"
#include "tools/generator_tovra_duderev/canvas/graph_publication.h"
#include "tools/generator_tovra_duderev/canvas/polyphony.h"

namespace duderev::test {
namespace {

using nodes::ModuleNode;
using nodes::WireItem;

// Builds small patches, lets the canvas work out polyphony over them and compares the is_poly flag
// of nodes and the colours of wires with hand-written expectations. The table and the wire order
// test go through propagate(), while the publication test lets GraphPublisher::publish do the
// work, twice on one patch with a wire removed in between. Results are written into the nodes and
// wires themselves, so a patch is built first, then the pass runs, then the kept pointers are read
// while the patch is still alive. The last test asks the absorber predicate directly, without
// wiring.
class PolyphonyTest : public QtFixture {};

// Items for which as_module gives null stay in the list and are left out of the index. Node ids
// have to be unique within the patch, as QHash::insert replaces an earlier node with the same key.
void propagate(Patch& p) {
    const QList<QGraphicsItem*> items = canvas::_get_all_items(&p.root);
    QHash<int, ModuleNode*> index;
    for (QGraphicsItem* item : items)
        if (ModuleNode* m = canvas::as_module(item)) index.insert(m->node_id, m);
    canvas::_update_polyphony(items, index);
}

QColor colour(const char* name) { return node_constants::color(name); }

// The pointers are borrowed from the Patch that built them and go stale with it. Nodes and wires
// that a case leaves out are not checked.
struct Expected {
    std::vector<std::pair<ModuleNode*, bool>> poly;
    // A null name is compared with red, the colour the orphan chain case sets before the pass
    // runs.
    std::vector<std::pair<WireItem*, const char*>> colours;  // null: colours kept
};

// Replaces the outlets and the flag of the synthetic blueprint. With force_poly set, the module is
// polyphonic without a wire feeding it.
catalogue::Blueprint source_of(std::vector<catalogue::PortSpec> outlets, bool force_poly) {
    catalogue::Blueprint bp = synthetic({});
    bp.outlets = std::move(outlets);
    bp.force_poly = force_poly;
    return bp;
}

TEST_F(PolyphonyTest, PolyphonyFlowsFromVoiceSourcesUntilAnAbsorber) {
    qt_app();
    // This is the mono counterpart of poly_cv: same outlet, other flag. The two control cases thus
    // show that the flag decides between COLOR_MONO_CTRL and COLOR_CONTROL.
    const catalogue::Blueprint cv_source = source_of({catalogue::control("CV")}, false);
    const catalogue::Blueprint poly_cv = source_of({catalogue::control("CV")}, true);
    const catalogue::Blueprint data_source =
        source_of({catalogue::wt("WT"), catalogue::smp("SMP"), catalogue::spectrum("RF")}, true);
    catalogue::Blueprint data_sink = synthetic({});
    // The inlets mirror the outlets of data_source by index, so wiring i to i joins ports of one
    // kind.
    data_sink.inlets = {catalogue::wt("WT"), catalogue::smp("SMP"), catalogue::spectrum("RF")};

    struct Case {
        const char* what;
        // Fills the empty patch it is given and returns what to expect. It must not run the pass
        // itself, since the loop below does that once the patch is complete.
        std::function<Expected(Patch&)> build;
    };
    const Case cases[] = {
        {"voice into a strict-mono reverb into the output",
         [](Patch& p) {
             ModuleNode* keys = p.add("Virtual Keyboard");
             ModuleNode* voice = p.add("VCA");
             // The reverb is an absorber: it is fed by a polyphonic voice yet stays mono. The wire
             // into it is coloured by the voice and the wire out of it by the reverb.
             ModuleNode* reverb = p.add("Big Reverb");
             ModuleNode* out = p.add("Audio Output");
             WireItem* midi = p.connect(keys, 0, voice, 0);
             WireItem* wet = p.connect(voice, 0, reverb, 0);
             WireItem* dry = p.connect(reverb, 0, out, 0);
             return Expected{{{keys, true}, {voice, true}, {reverb, false}, {out, false}},
                             {{midi, "COLOR_MIDI"}, {wet, "COLOR_AUDIO"}, {dry, "COLOR_MONO_AUDIO"}}};
         }},
        {"a patch without voice sources is mono",
         [&](Patch& p) {
             ModuleNode* lfo = p.add_shaped(cv_source, std::nullopt, std::nullopt);
             ModuleNode* a = p.add("VCA");
             ModuleNode* b = p.add("VCA");
             WireItem* audio = p.connect(a, 0, b, 0);
             // Inlet 1 of the VCA takes the control wire and inlet 0 the audio wire, so one mono
             // patch shows both mono colours.
             WireItem* cv = p.connect(lfo, 0, b, 1);
             return Expected{{{lfo, false}, {a, false}, {b, false}},
                             {{audio, "COLOR_MONO_AUDIO"}, {cv, "COLOR_MONO_CTRL"}}};
         }},
        {"control wires of a polyphonic source take the control colour",
         [&](Patch& p) {
             ModuleNode* env = p.add_shaped(poly_cv, std::nullopt, std::nullopt);
             ModuleNode* vca = p.add("VCA");
             WireItem* cv = p.connect(env, 0, vca, 1);
             return Expected{{{vca, true}}, {{cv, "COLOR_CONTROL"}}};
         }},
        {"data wires take the data colour whatever the polyphony",
         [&](Patch& p) {
             ModuleNode* src = p.add_shaped(data_source, std::nullopt, std::nullopt);
             ModuleNode* sink = p.add_shaped(data_sink, std::nullopt, std::nullopt);
             WireItem* wt = p.connect(src, 0, sink, 0);
             WireItem* smp = p.connect(src, 1, sink, 1);
             WireItem* rf = p.connect(src, 2, sink, 2);
             // The sink has no force_poly, so it turns polyphonic through these wires: data wires
             // carry the flag like audio ones, and just their colour ignores it.
             return Expected{{{sink, true}}, {{wt, "COLOR_DATA"}, {smp, "COLOR_DATA"}, {rf, "COLOR_DATA"}}};
         }},
        {"a polyphonic source into a capsule reaches its interior and beyond",
         [](Patch& p) {
             ModuleNode* keys = p.add("Virtual Keyboard");
             nodes::CapsuleNode* capsule = p.add_capsule();
             ModuleNode* in = p.add_io(capsule, "Capsule In", 0);
             ModuleNode* out = p.add_io(capsule, "Capsule Out", 100);
             // The inner VCA lives on the capsule's own scene and no wire crosses the border. The
             // flag has to pass from the capsule to its Capsule In, and from the Capsule Out to
             // what the capsule feeds.
             ModuleNode* inner = p.add("VCA", capsule->inner_scene);
             ModuleNode* after = p.add("VCA");
             p.connect(keys, 0, capsule, 0);
             WireItem* w_in = p.connect(in, 0, inner, 0);
             p.connect(inner, 0, out, 0);
             WireItem* w_out = p.connect(capsule, 0, after, 0);
             return Expected{{{capsule, true}, {in, true}, {inner, true}, {out, true}, {after, true}},
                             {{w_in, "COLOR_AUDIO"}, {w_out, "COLOR_AUDIO"}}};
         }},
        {"a polyphonic Capsule Out marks its capsule and what it feeds",
         [](Patch& p) {
             nodes::CapsuleNode* capsule = p.add_capsule();
             ModuleNode* out = p.add_io(capsule, "Capsule Out", 100);
             // With the source inside and nothing wired to the capsule from outside, the capsule
             // can get its flag from its Capsule Out alone.
             ModuleNode* keys = p.add("Virtual Keyboard", capsule->inner_scene);
             ModuleNode* after = p.add("VCA");
             p.connect(keys, 0, out, 0);
             WireItem* w_out = p.connect(capsule, 0, after, 0);
             return Expected{{{out, true}, {capsule, true}, {after, true}}, {{w_out, "COLOR_AUDIO"}}};
         }},
        {"Poly To Mono inside a capsule keeps the rest mono, the capsule polyphonic",
         [](Patch& p) {
             ModuleNode* keys = p.add("Virtual Keyboard");
             nodes::CapsuleNode* capsule = p.add_capsule();
             ModuleNode* in = p.add_io(capsule, "Capsule In", 0);
             ModuleNode* out = p.add_io(capsule, "Capsule Out", 100);
             // The capsule is polyphonic because keys feeds it, but what leaves it follows the
             // Capsule Out, which the fold keeps mono. That is why w_out is mono although the
             // capsule it starts from has is_poly set.
             ModuleNode* fold = p.add("Poly To Mono", capsule->inner_scene);
             ModuleNode* after = p.add("VCA");
             p.connect(keys, 0, capsule, 0);
             p.connect(in, 0, fold, 0);
             WireItem* folded = p.connect(fold, 0, out, 0);
             WireItem* w_out = p.connect(capsule, 0, after, 0);
             return Expected{
                 {{capsule, true}, {in, true}, {fold, false}, {out, false}, {after, false}},
                 {{folded, "COLOR_MONO_AUDIO"}, {w_out, "COLOR_MONO_AUDIO"}}};
         }},
        {"a script declared monophonic stays mono and stops propagation",
         [](Patch& p) {
             ModuleNode* keys = p.add("Virtual Keyboard");
             ModuleNode* script = p.add("DSP Script");
             script->setProperty(canvas::SCRIPT_POLY_OVERRIDE_PROPERTY, false);
             ModuleNode* after = p.add("VCA");
             p.connect(keys, 0, script, 0);
             WireItem* w = p.connect(script, 0, after, 0);
             return Expected{{{script, false}, {after, false}}, {{w, "COLOR_MONO_AUDIO"}}};
         }},
        {"a script without the override passes polyphony on",
         [](Patch& p) {
             ModuleNode* keys = p.add("Virtual Keyboard");
             ModuleNode* script = p.add("DSP Script");
             // The property is present here with the value true. A value of false is what turns a
             // script into an absorber, so this one passes the flag on.
             script->setProperty(canvas::SCRIPT_POLY_OVERRIDE_PROPERTY, true);
             ModuleNode* after = p.add("VCA");
             p.connect(keys, 0, script, 0);
             p.connect(script, 0, after, 0);
             return Expected{{{script, true}, {after, true}}, {}};
         }},
        {"the override beats force_poly",
         [](Patch& p) {
             ModuleNode* script = p.add("MIDI Script");
             // Neither script is wired. This one is polyphonic by its catalogue entry alone, which
             // shows that the property is what silences the other.
             ModuleNode* plain = p.add("MIDI Script");
             script->setProperty(canvas::SCRIPT_POLY_OVERRIDE_PROPERTY, false);
             return Expected{{{script, false}, {plain, true}}, {}};
         }},
        {"propagation reaches through a chain; the chain takes its first source's colour",
         [](Patch& p) {
             ModuleNode* keys = p.add("Virtual Keyboard");
             ModuleNode* voice = p.add("VCA");
             ModuleNode* x = p.add("VCA");
             ModuleNode* y = p.add("VCA");
             p.connect(keys, 0, voice, 0);
             p.connect(voice, 0, x, 0);
             // This wire joins two inlets, not an outlet and an inlet: y is fed by whatever feeds
             // inlet 0 of x. Its flag and colour therefore come from voice, not from the output of
             // x.
             WireItem* chain = p.wire(x->inlet_ports[0], y->inlet_ports[0]);
             return Expected{{{x, true}, {y, true}}, {{chain, "COLOR_AUDIO"}}};
         }},
        {"an orphan chain keeps its colours",
         [](Patch& p) {
             ModuleNode* x = p.add("VCA");
             ModuleNode* y = p.add("VCA");
             WireItem* chain = p.wire(x->inlet_ports[0], y->inlet_ports[0]);
             // Nothing feeds inlet 0 of x, so the chain has no source to take a colour from.
             // Setting red beforehand makes a repaint by the pass visible.
             chain->set_wire_colour(Qt::red);
             return Expected{{{y, false}}, {{chain, nullptr}}};
         }},
        {"wireless links carry no polyphony",
         [](Patch& p) {
             const catalogue::Blueprint& radio = blueprint_named("Wireless");
             ModuleNode* keys = p.add("Virtual Keyboard");
             ModuleNode* tx = p.add_shaped(radio, nodes::PortList{catalogue::audio("1")}, nodes::PortList{});
             tx->control_named("Type")->update_value_external(1.0);
             nodes::CapsuleNode* capsule = p.add_capsule();
             // The receiver has no wire from the sender, and its capsule is not fed either, so a
             // true flag here could come through the wireless link alone.
             ModuleNode* rx = p.add("Wireless", capsule->inner_scene);
             ModuleNode* after = p.add("VCA", capsule->inner_scene);
             p.connect(keys, 0, tx, 0);
             p.connect(rx, 0, after, 0);
             return Expected{{{tx, true}, {rx, false}, {after, false}}, {}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new patch per case keeps the cases apart, and it lives until the end of the loop body
        // because the expectations point into it.
        Patch patch;
        const Expected want = c.build(patch);
        propagate(patch);
        for (const auto& [node, poly] : want.poly) {
            SCOPED_TRACE(node->name.toStdString());
            EXPECT_EQ(node->is_poly, poly);
        }
        for (const auto& [wire, name] : want.colours) {
            const QColor expected = name ? colour(name) : QColor(Qt::red);
            EXPECT_EQ(wire->wire_color, expected) << (name ? name : "kept");
            // A new colour must reach the pens too. The wire is drawn with its idle pen, 4 wide in
            // the plain colour, while the active pen is 5 wide and 25 percent brighter.
            EXPECT_EQ(wire->pen(), wire->idle_pen());
            EXPECT_EQ(wire->idle_pen(), QPen(expected, 4));
            EXPECT_EQ(wire->active_pen(), QPen(expected.lighter(125), 5));
            // The mono flag is checked where the colour name settles it: mono for the two MONO
            // colours, not mono for COLOR_AUDIO. MIDI, control and data wires are left open.
            if (name && QString(name).contains("MONO")) EXPECT_TRUE(wire->is_mono);
            if (name && QString(name) == "COLOR_AUDIO") EXPECT_FALSE(wire->is_mono);
        }
    }
}

// A walk that visited each wire once in placing order would, in the reversed run, carry the flag
// from module 0 to module 1 and no further.
TEST_F(PolyphonyTest, ResultDoesNotDependOnWireOrder) {
    qt_app();
    // A long chain placed back to front, with a fold in the middle: the walk
    // meets every wire before the one that feeds it.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "placed back to front" : "placed front to back");
        Patch p;
        constexpr int kLength = 40;
        std::vector<ModuleNode*> chain(kLength);
        for (int k = 0; k < kLength; ++k) {
            // The place i in the chain, not the step k, picks the module. Reversed, k = 0 creates
            // chain[39] and k = 39 creates chain[0], so both runs build the same chain.
            const int i = reversed ? kLength - 1 - k : k;
            chain[i] = p.add(i == 0 ? "Virtual Keyboard" : i == kLength / 2 ? "Poly To Mono" : "VCA");
        }
        for (int k = 0; k + 1 < kLength; ++k) {
            // There are 39 wires for 40 modules. Reversed, k = 0 joins 38 to 39 and k = 38 joins 0
            // to 1.
            const int i = reversed ? kLength - 2 - k : k;
            p.connect(chain[i], 0, chain[i + 1], 0);
        }
        propagate(p);
        for (int i = 0; i < kLength; ++i) {
            SCOPED_TRACE(i);
            // The fold at index 20 is mono itself, so 0 to 19 are polyphonic and 20 to 39 are not.
            EXPECT_EQ(chain[i]->is_poly, i < kLength / 2);
        }
    }
}

// A flag left over from the first publication must not survive into the second. Once the feed is
// removed, voice and out fall back to mono, while keys stays polyphonic through its own catalogue
// flag.
TEST_F(PolyphonyTest, EveryPublicationStartsFromTheFlagsAgain) {
    Patch p;
    ModuleNode* keys = p.add("Virtual Keyboard");
    ModuleNode* voice = p.add("VCA");
    ModuleNode* out = p.add("Audio Output");
    WireItem* feed = p.connect(keys, 0, voice, 0);
    WireItem* audio = p.connect(voice, 0, out, 0);
    canvas::GraphPublisher publisher;
    auto record_of = [](const canvas::GraphPublication& pub, int id) {
        for (const auto& n : pub.nodes)
            if (n.at("id") == id) return n;
        // An unknown id gives a null JSON value, on which at() throws, so a node absent from the
        // publication fails the test and cannot pass as mono.
        return nlohmann::ordered_json();
    };
    canvas::GraphPublication pub = publisher.publish(&p.root);
    EXPECT_EQ(record_of(pub, voice->node_id).at("is_poly"), true);
    EXPECT_EQ(record_of(pub, out->node_id).at("is_poly"), true);
    EXPECT_EQ(audio->wire_color, colour("COLOR_AUDIO"));

    p.unwire(feed);
    pub = publisher.publish(&p.root);
    EXPECT_EQ(record_of(pub, keys->node_id).at("is_poly"), true);
    EXPECT_EQ(record_of(pub, voice->node_id).at("is_poly"), false);
    EXPECT_EQ(record_of(pub, out->node_id).at("is_poly"), false);
    EXPECT_EQ(audio->wire_color, colour("COLOR_MONO_AUDIO"));
    EXPECT_TRUE(audio->is_mono);
}

TEST_F(PolyphonyTest, AbsorbersAreTheFlaggedCatalogueEntries) {
    struct Case {
        const char* module;
        bool absorber;
    };
    const Case cases[] = {{"Poly To Mono", true}, {"Big Reverb", true}, {"VCA", false},
                          {"Virtual Keyboard", false}, {"Capsule", false}};
    Patch p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        EXPECT_EQ(canvas::_is_poly_absorber(p.add(c.module)), c.absorber);
    }
    ModuleNode* script = p.add("DSP Script");
    EXPECT_FALSE(canvas::_is_poly_absorber(script));
    // The same node answers differently once the property is set, so the predicate must read it at
    // the time of the call.
    script->setProperty(canvas::SCRIPT_POLY_OVERRIDE_PROPERTY, false);
    EXPECT_TRUE(canvas::_is_poly_absorber(script));
    EXPECT_FALSE(canvas::_is_poly_absorber(nullptr));
}

}  // namespace
}  // namespace duderev::test
