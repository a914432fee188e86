// Every catalogue entry builds a module node with the catalogue's ports,
// one control of the right kind per parameter, and the right indexes.
#include <QSet>

#include "nodes_test_support.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/faces/node_led.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

namespace duderev::test {
namespace {

using catalogue::WidgetKind;

// Builds nodes from the blueprint catalogue and compares each result with the blueprint it came
// from: ports, controls, parameter mappings and saved keys. The first test sweeps the whole
// catalogue; the later ones pin single cases by module name, such as icon-only modules, icon
// colours and the split between saved and default values. Two indexes run through the checks: the
// slot in knobs and param_mappings, which counts icons, and the parameter position, which skips
// them. Node ids come from a counter shared between nodes, so the id test sets it before building.
class NodesCatalogueTest : public QtFixture {};

// The order of these tests is the precedence. An explicit Combo or File ignores the flags, is_bool
// beats Button and Trigger, and Button beats is_trig. A Knob spec with both is_bool and is_trig
// set therefore resolves to Switch.
WidgetKind expected_kind(const catalogue::ParamSpec& p) {
    if (p.widget == WidgetKind::Combo || p.widget == WidgetKind::File) return p.widget;
    if (p.widget == WidgetKind::Switch || p.is_bool) return WidgetKind::Switch;
    if (p.widget == WidgetKind::Button) return WidgetKind::Button;
    if (p.widget == WidgetKind::Trigger || p.is_trig) return WidgetKind::Trigger;
    return p.widget;
}

TEST_F(NodesCatalogueTest, EveryEntryBuildsItsPortsControlsAndIndexes) {
    const auto& all = catalogue::all_blueprints();
    ASSERT_EQ(all.size(), 147u);
    for (const catalogue::Blueprint* bp : all) {
        SCOPED_TRACE(bp->name.toStdString());
        auto node = make_node(*bp);
        EXPECT_EQ(node->cpp_type, bp->type);
        EXPECT_EQ(node->is_capsule, bp->type == nodes::CAPSULE_TYPE);
        EXPECT_EQ(node->base_name, bp->name);
        EXPECT_EQ(node->module_description, bp->description);

        // A capsule must start with no ports. The saved inlet count at the end of the loop is
        // compared for capsules too, so their blueprints must list no inlets either.
        if (bp->type != nodes::CAPSULE_TYPE) {
            // The sizes are asserted before any port is indexed. A failed ASSERT returns from the
            // test body, so a mismatch ends the sweep instead of moving on to the next blueprint.
            ASSERT_EQ(node->inlet_ports.size(), int(bp->inlets.size()));
            ASSERT_EQ(node->outlet_ports.size(), int(bp->outlets.size()));
            for (int side = 0; side < 2; ++side) {
                const auto& specs = side ? bp->outlets : bp->inlets;
                const auto& ports = side ? node->outlet_ports : node->inlet_ports;
                for (size_t i = 0; i < specs.size(); ++i) {
                    EXPECT_EQ(ports[int(i)]->is_output, side == 1);
                    EXPECT_EQ(ports[int(i)]->port_type, catalogue::port_type_name(specs[i].type));
                    // A bare port shows no name even when its spec carries one.
                    EXPECT_EQ(ports[int(i)]->port_name, specs[i].bare ? QString() : specs[i].name);
                }
            }
        } else {
            EXPECT_TRUE(node->inlet_ports.isEmpty());
            EXPECT_TRUE(node->outlet_ports.isEmpty());
        }

        ASSERT_EQ(node->knobs.size(), int(bp->params.size()));
        ASSERT_EQ(node->param_mappings.size(), bp->params.size());
        // Counts only the parameters that are not icons. With an icon followed by A and B, the
        // slots are 0, 1 and 2, while A is expected at p_idx 0 and B at 1.
        int position = 0;
        QSet<int> engine_indexes;
        for (size_t i = 0; i < bp->params.size(); ++i) {
            const catalogue::ParamSpec& spec = bp->params[i];
            faces::FaceControl* c = node->knobs[int(i)];
            const nodes::ParamMapping& m = node->param_mappings[i];
            // An icon contributes an empty name but the separating space stays, so the icon of
            // Audio Output gets "Audio Output " with a trailing space.
            EXPECT_EQ(m.auto_name, bp->name + " " + (spec.is_icon() ? QString() : spec.name));
            EXPECT_EQ(m.auto_id, -1);
            EXPECT_FALSE(m.auto_expose);
            if (spec.is_icon()) {
                EXPECT_TRUE(c->is_icon());
                EXPECT_EQ(m.base_name, QString());
                // Skipping the rest also skips the increment of position, which is why an icon
                // uses up no parameter index.
                continue;
            }
            EXPECT_EQ(c->kind(), expected_kind(spec)) << spec.name.toStdString();
            EXPECT_EQ(c->name, spec.name);
            EXPECT_EQ(c->p_idx, position);
            // A negative engine_idx in the spec means the position is used. The third real
            // parameter with -1 is expected at 2, and one with an explicit 7 at 7.
            EXPECT_EQ(c->engine_idx, spec.engine_idx >= 0 ? spec.engine_idx : position);
            // Explicit and derived indexes go into the same set, so an explicit 1 on the first
            // parameter clashes with a derived 1 on the second.
            EXPECT_FALSE(engine_indexes.contains(c->engine_idx)) << "duplicate engine index";
            engine_indexes.insert(c->engine_idx);
            if (spec.widget == WidgetKind::Knob) {
                auto* k = qobject_cast<faces::NodeKnob*>(c);
                ASSERT_NE(k, nullptr);
                EXPECT_EQ(k->min_val, spec.min);
                EXPECT_EQ(k->max_val, spec.max);
                EXPECT_EQ(k->is_log, spec.log);
                EXPECT_EQ(k->is_int, spec.is_int);
                EXPECT_DOUBLE_EQ(k->value, spec.val.toDouble());
            }
            if (spec.widget == WidgetKind::Combo) {
                auto* combo = qobject_cast<faces::NodeCombo*>(c);
                ASSERT_NE(combo, nullptr);
                EXPECT_EQ(combo->options, spec.options);
            }
            ++position;
        }

        EXPECT_GE(node->width, 385.0);
        EXPECT_GE(node->height, 90.0);
        const auto saved = node->serialize();
        std::vector<std::string> keys;
        for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
        std::vector<std::string> expected = {"base_name", "name", "cpp_type", "inlets", "outlets",
                                             "params", "mappings", "is_flipped", "is_masked"};
        // The keys are compared as a sequence, so their order counts as well as their presence,
        // and an additional key fails too.
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(saved["inlets"].size(), bp->inlets.size());
    }
}

TEST_F(NodesCatalogueTest, IconOnlyModulesTakeNoParameterIndex) {
    for (const char* name : {"Audio Output", "Audio Input", "Capsule In", "Capsule MIDI Out"}) {
        SCOPED_TRACE(name);
        auto node = make_node(name);
        ASSERT_EQ(node->knobs.size(), 1);
        EXPECT_TRUE(node->knobs[0]->is_icon());
        // The icon still fills a slot in both lists, which keeps knobs and param_mappings
        // parallel; its empty base_name tells it apart from a real parameter.
        EXPECT_EQ(node->param_mappings.size(), 1u);
        EXPECT_TRUE(node->param_mappings[0].base_name.isEmpty());
    }
}

TEST_F(NodesCatalogueTest, IconColourFollowsThePortTypes) {
    struct Case {
        const char* module;
        const char* colour;
    };
    const Case cases[] = {
        {"Audio Output", "COLOR_MONO_AUDIO"},
        {"Capsule MIDI In", "COLOR_MIDI"},
    };
    for (const Case& c : cases) {
        auto node = make_node(c.module);
        auto* icon = qobject_cast<faces::NodeIcon*>(node->knobs[0]);
        ASSERT_NE(icon, nullptr) << c.module;
        EXPECT_EQ(icon->icon_color, node_constants::color(c.colour)) << c.module;
    }
}

TEST_F(NodesCatalogueTest, BareInletBuildsAnUnnamedMidiPort) {
    auto node = make_node("MIDI Channel Filter");
    ASSERT_EQ(node->inlet_ports.size(), 1);
    EXPECT_EQ(node->inlet_ports[0]->port_type, "midi");
    EXPECT_TRUE(node->inlet_ports[0]->port_name.isEmpty());
    // For a bare inlet the saved entry is the type string by itself.
    EXPECT_EQ(node->serialize()["inlets"][0], "midi");
}

TEST_F(NodesCatalogueTest, NodeIdsRiseFromTheSharedCounter) {
    // The counter holds the last id given out, so 0 makes the next node 1 and 40 makes it 41.
    nodes::ModuleNode::set_node_counter(0);
    auto a = make_node("VCA");
    auto b = make_node("VCA");
    EXPECT_EQ(a->node_id, 1);
    EXPECT_EQ(b->node_id, 2);
    nodes::ModuleNode::set_node_counter(40);
    EXPECT_EQ(make_node("VCA")->node_id, 41);
}

TEST_F(NodesCatalogueTest, SavedValuesStartTheNodeButTheBaselineIsTheCatalogue) {
    const auto& bp = blueprint_named("VCA");
    // A negative position means the name was not found, and slot 1 is used instead. The same
    // number then indexes the entries, the knobs and the blueprint's params.
    const int pos = bp.param_position("Bias") >= 0 ? bp.param_position("Bias") : 1;
    // The callback edits the entries given to the node and leaves the blueprint alone, so bp still
    // holds the catalogue value to compare against.
    auto node = make_node(bp, [&](std::vector<nodes::ParamEntry>& p) { p[size_t(pos)].val = 0.75; });
    auto* knob = qobject_cast<faces::NodeKnob*>(node->knobs[pos]);
    ASSERT_NE(knob, nullptr);
    EXPECT_DOUBLE_EQ(knob->value, 0.75);
    EXPECT_DOUBLE_EQ(knob->default_val.toDouble(), bp.params[size_t(pos)].val.toDouble());
    // Reset goes back to default_val, so the knob must leave 0.75 for the catalogue value.
    node->reset_parameters();
    EXPECT_DOUBLE_EQ(knob->value, bp.params[size_t(pos)].val.toDouble());
}

}  // namespace
}  // namespace duderev::test
