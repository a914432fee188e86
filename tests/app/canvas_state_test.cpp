// The canvas section of a patch: a nested round trip, parameter and mapping
// pairing, the refusal of malformed documents before anything is cleared,
// clearing, and the view restored two levels deep.
#include <algorithm>

#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"

namespace duderev::test {
namespace {

using canvas::DuderevCanvas;
using nodes::CapsuleNode;
using nodes::ModuleNode;

// Node lists sorted by id and wire lists by content, recursively: loading
// lists a scene's modules in the reverse of the saved order.
Json normalized(Json state) {
    // A document keeps its modules under "nodes" and a Capsule record under "inner_nodes", so
    // trying both keys lets one function serve each level. A record with neither key passes
    // through unchanged.
    for (const char* nodes_key : {"nodes", "inner_nodes"}) {
        if (!state.contains(nodes_key)) continue;
        Json& list = state[nodes_key];
        // The interior of each module is brought into order by the same function, which is what
        // makes deeply nested patches comparable.
        for (Json& n : list) n = normalized(n);
        std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    }
    for (const char* wires_key : {"wires", "inner_wires"}) {
        if (!state.contains(wires_key)) continue;
        Json& list = state[wires_key];
        // Wires have no id, and chain wires use other keys than plain ones, so the text of the
        // whole record serves as the sorting key. Wires with equal text can change places without
        // any effect.
        std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
    }
    return state;
}

// The name must belong to an existing control, because the result of the lookup is used without a
// check.
double value_of(ModuleNode* n, const QString& name) {
    return faces::_as_float(n->control_named(name)->current_value());
}

Json node_entry(const char* name, int id, double x, double y, Json params = nullptr) {
    Json e = Json{{"base_name", name}, {"id", id}, {"x", x}, {"y", y}};
    // Without params the key is left out altogether rather than written as null. An empty list is
    // not null and would still be written.
    if (!params.is_null()) e["params"] = params;
    return e;
}

class CanvasStateTest : public CanvasFixture {};

// The patch is saved while the view stands in the inner Capsule, loaded into a second canvas and
// saved again from there. Comparing the two documents covers modules, wires and view in one go,
// and the checks after it cover what the canvas itself reports.
TEST_F(CanvasStateTest, NestedCapsulesRoundTripWithTheViewTwoLevelsDeep) {
    ModuleNode* src = add("VCA", 9000, 9000);
    ModuleNode* tail = add("VCA", 9000, 9500);
    auto* outer = static_cast<CapsuleNode*>(add("Capsule", 9600, 9000));
    outer->name = "Outer";
    // Each of the three levels gets scroll values of its own: 3000 and 2000 here, 6000 and 7000 in
    // the outer Capsule, 8950 and 9700 in the inner one. A mix-up between levels cannot go
    // unnoticed.
    canvas->horizontalScrollBar()->setValue(3000);
    canvas->verticalScrollBar()->setValue(2000);
    canvas->enter_capsule(outer);
    ModuleNode* outer_in = add("Capsule In", 9000, 10000);
    auto* inner = static_cast<CapsuleNode*>(add("Capsule", 9600, 10000));
    inner->name = "Inner";
    ModuleNode* outer_out = add("Capsule Out", 10200, 10000);
    canvas->horizontalScrollBar()->setValue(6000);
    canvas->verticalScrollBar()->setValue(7000);
    canvas->enter_capsule(inner);
    ModuleNode* inner_in = add("Capsule In", 9000, 10000);
    // The half unit in the y position would be lost by rounding to whole numbers, either on saving
    // or on loading.
    ModuleNode* gain = add("VCA", 9500, 10013.5);
    ModuleNode* inner_out = add("Capsule Out", 10100, 10000);
    faces::FaceControl* bias = gain->control_named("Bias");
    bias->update_value_external(0.625);
    gain->param_mappings[2].auto_expose = true;
    gain->param_mappings[2].auto_id = 17;

    // The Capsule ports used below exist only because Capsule In and Capsule Out were placed
    // inside beforehand. Wiring before those placements would index empty port lists.
    wire(inner_in->outlet_ports[0], gain->inlet_ports[0]);
    wire(gain->outlet_ports[0], inner_out->inlet_ports[0]);
    wire(outer_in->outlet_ports[0], inner->inlet_ports[0]);
    wire(inner->outlet_ports[0], outer_out->inlet_ports[0]);
    wire(src->outlet_ports[0], outer->inlet_ports[0]);
    wire(src->inlet_ports[0], tail->inlet_ports[1]);  // a chain wire
    // The inner level is left looking at its modules (a view of none is framed anew on loading).
    canvas->horizontalScrollBar()->setValue(8950);
    canvas->verticalScrollBar()->setValue(9700);

    const Json saved = canvas->get_state();
    // The path holds the levels above the current one, here the root and Outer. Inner is where the
    // view stands and is saved apart as current_capsule_id.
    ASSERT_EQ(saved["view_state"]["path"].size(), 2u);
    EXPECT_EQ(saved["view_state"]["current_capsule_id"], inner->node_id);

    // The host is declared before the canvas that points to it, so it is destroyed after it.
    RecordingCanvasHost other_host;
    DuderevCanvas other(&other_host);
    // Scroll ranges depend on the size of the viewport, so the second canvas is given its size
    // before the saved positions are applied.
    other.resize(1200, 800);
    QString error;
    ASSERT_TRUE(other.set_state(saved, false, &error)) << error.toStdString();
    const Json again = other.get_state();
    // Both sides are sorted first, since the order within the lists may differ after loading. The
    // indented text makes a failure show the differing lines.
    EXPECT_EQ(normalized(again).dump(2), normalized(saved).dump(2));
    ASSERT_NE(other.current_capsule, nullptr);
    EXPECT_EQ(other.current_capsule->node_id, inner->node_id);
    // Two scenes are stacked, the root and the interior of Outer, while the path has three names
    // because it includes the current level.
    EXPECT_EQ(other.scene_stack.size(), 2u);
    EXPECT_EQ(other.current_path(), (QStringList{"Tovra", "Outer", "Inner"}));
    EXPECT_EQ(other.horizontalScrollBar()->value(), 8950);
    EXPECT_EQ(other.verticalScrollBar()->value(), 9700);
    EXPECT_EQ(other.zoom_level, 0);
    // This canvas was never scrolled by hand on its root, so 3000 and 2000 can only come from the
    // document. It shows that the levels above the current one get their positions back too.
    other.jump_to_depth(0);
    EXPECT_EQ(other.horizontalScrollBar()->value(), 3000);
    EXPECT_EQ(other.verticalScrollBar()->value(), 2000);
    // The restored module carries its value, mapping and exact position.
    ModuleNode* restored = other.active_node_index.at(gain->node_id);
    EXPECT_DOUBLE_EQ(value_of(restored, "Bias"), 0.625);
    EXPECT_EQ(restored->param_mappings[2].auto_id, 17);
    EXPECT_EQ(restored->pos(), QPointF(9500, 10013.5));
}

// The function is called without a canvas. It receives the saved list and a description of the
// slots, and returns pairs whose first member is the slot.
TEST_F(CanvasStateTest, RestorePairsFollowsTheThreeRules) {
    using Idx = std::vector<std::optional<int>>;
    using Names = std::vector<std::optional<QString>>;
    struct Case {
        const char* label;
        Json saved;
        // There is one entry per slot. An empty optional marks a slot that has no engine index.
        Idx indexes;
        // Two kinds of absence differ here: without the outer optional the caller knows no names
        // at all, while an empty inner one marks a single slot without a name.
        std::optional<Names> names;
        std::vector<int> paired;  // paired slot per result, in saved order
    };
    // In the second row slots 0 and 1 share engine index 0, so the first "Gain" takes slot 0 and
    // the second slot 1, while "Mix" goes to slot 2 by its own index: 0, 2, 1. In the third row
    // "Gone" is dropped although slot 1 is still free, giving 2, 0. In the fourth row 0.4 finds no
    // fourth slot. In the fifth row the records have neither index nor name, so position decides
    // even though slot 0 has an index.
    const Case cases[] = {
        {"by engine index; unknown index dropped",
         Json::array({Json{{"engine_idx", 2}}, Json{{"engine_idx", 0}}, Json{{"engine_idx", 9}}}),
         {0, 1, 2}, Names{QString("A"), QString("B"), QString("C")}, {2, 0}},
        {"shared engine index falls back to name and occurrence",
         Json::array({Json{{"engine_idx", 0}, {"name", "Gain"}}, Json{{"engine_idx", 1}, {"name", "Mix"}},
                      Json{{"engine_idx", 0}, {"name", "Gain"}}}),
         {0, 0, 1}, Names{QString("Gain"), QString("Gain"), QString("Mix")}, {0, 2, 1}},
        {"no saved engine index: by name, unknown name dropped, no position fallback",
         Json::array({Json{{"name", "Mix"}}, Json{{"name", "Gone"}}, Json{{"name", "Gain"}}}),
         {0, 1, 2}, Names{QString("Gain"), QString("Gain"), QString("Mix")}, {2, 0}},
        {"bare values by position, as many as there are slots",
         Json::array({0.1, 0.2, 0.3, 0.4}), {0, 1, 2}, Names{QString("A"), QString("B"), QString("C")},
         {0, 1, 2}},
        {"unnamed records without index by position", Json::array({Json{{"val", 1}}, Json{{"val", 2}}}),
         {5, std::nullopt}, Names{QString("A"), std::nullopt}, {0, 1}},
        {"no names given", Json::array({Json{{"name", "Gain"}}}), {std::nullopt}, std::nullopt, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto pairs = DuderevCanvas::_restore_pairs(c.saved, c.indexes, c.names);
        std::vector<int> got;
        // Only the slots are collected, in the order of the saved records, so the comparison
        // checks order and dropped records together.
        for (const auto& p : pairs) got.push_back(p.first);
        EXPECT_EQ(got, c.paired);
    }
}

TEST_F(CanvasStateTest, LoadingPairsSavedValuesThreeWays) {
    // VCA: Mode (engine 2), Response (1), Bias (0).
    const Json state = Json{
        {"nodes",
         Json::array({
             node_entry("VCA", 1, 0, 0,
                        Json::array({Json{{"engine_idx", 0}, {"val", 0.3}}, Json{{"engine_idx", 2}, {"val", 1}}})),
             node_entry("VCA", 2, 0, 200,
                        Json::array({Json{{"name", "Bias"}, {"val", 0.4}}, Json{{"name", "Response"}, {"val", 1}}})),
             node_entry("VCA", 3, 0, 400, Json::array({0, 1, 0.5})),
         })},
        {"wires", Json::array()}};
    // One document mixes the three forms of saving, one per module, so the form is chosen for each
    // module and not once for the whole patch. Module 1 saves Bias 0.3 and Mode 1 by engine index,
    // module 2 uses names, and module 3 the bare values 0, 1 and 0.5.
    ASSERT_TRUE(canvas->set_state(state));
    auto& index = canvas->active_node_index;
    EXPECT_DOUBLE_EQ(value_of(index.at(1), "Bias"), 0.3);
    EXPECT_DOUBLE_EQ(value_of(index.at(1), "Mode"), 1.0);
    // Module 1 saves nothing for Response, so it must keep its starting value instead of receiving
    // that of a neighbour.
    EXPECT_DOUBLE_EQ(value_of(index.at(1), "Response"), 0.0);
    EXPECT_DOUBLE_EQ(value_of(index.at(2), "Bias"), 0.4);
    EXPECT_DOUBLE_EQ(value_of(index.at(2), "Response"), 1.0);
    EXPECT_DOUBLE_EQ(value_of(index.at(3), "Mode"), 0.0);
    EXPECT_DOUBLE_EQ(value_of(index.at(3), "Response"), 1.0);
    EXPECT_DOUBLE_EQ(value_of(index.at(3), "Bias"), 0.5);
}

// The saved Power of 1.0 has both a name and an engine index, so ordinary pairing would restore
// it. The expected 0.0 therefore calls for a special case for this module on loading.
TEST_F(CanvasStateTest, RadioReceiverLoadsSwitchedOff) {
    const Json state = Json{
        {"nodes", Json::array({node_entry("RTL-SDR Radio", 5, 100, 100,
                                          Json::array({Json{{"name", "Power"}, {"val", 1.0}, {"engine_idx", 0}}}))})}};
    ASSERT_TRUE(canvas->set_state(state));
    ModuleNode* radio = canvas->active_node_index.at(5);
    EXPECT_DOUBLE_EQ(value_of(radio, "Power"), 0.0);
}

// The whole document must be checked before the old patch is cleared. With checks made during
// loading, a bad record near the end would leave the canvas empty or half filled.
TEST_F(CanvasStateTest, MalformedDocumentsAreRefusedBeforeAnythingIsCleared) {
    ModuleNode* a = add("VCA", 100, 100);
    ModuleNode* b = add("VCA", 500, 100);
    wire(a->outlet_ports[0], b->inlet_ports[0]);
    // The text of the state is the reference for each row. It contains the wire between the two
    // modules too, so losing just that would be noticed.
    const std::string before = canvas->get_state().dump();

    const Json good_node = node_entry("VCA", 1, 0, 0);
    // A null value removes the key from the copied record, and any other value replaces it. Thus
    // "no x" tests a missing key and "text x" one of the wrong type, while good_node stays intact
    // for the next call.
    auto with = [&](const char* key, const Json& node) {
        Json n = good_node;
        if (node.is_null()) n.erase(key);
        else n[key] = node;
        return Json{{"nodes", Json::array({n})}};
    };
    struct Case {
        const char* label;
        Json state;
    };
    // The Capsule record itself is complete and only the module inside it lacks an id, so this
    // document is refused only if the check goes down into the interior.
    Json capsule = node_entry("Capsule", 2, 0, 0);
    capsule["inner_nodes"] = Json::array({Json{{"base_name", "VCA"}, {"x", 0}, {"y", 0}}});
    // Values of the wrong type are refused and not converted: "7" is no id, and neither is 1.5.
    // The chain wire row has no "nodes" key, but an empty object loads without trouble, so its
    // refusal is due to the wire.
    const Case cases[] = {
        {"no x", with("x", nullptr)},
        {"no y", with("y", nullptr)},
        {"no id", with("id", nullptr)},
        {"text id", with("id", "7")},
        {"text x", with("x", "12")},
        {"fractional id", with("id", 1.5)},
        {"node not a record", Json{{"nodes", Json::array({42})}}},
        {"nodes not a list", Json{{"nodes", Json{{"a", 1}}}}},
        {"wire without dst_port",
         Json{{"nodes", Json::array({good_node})},
              {"wires", Json::array({Json{{"src", 1}, {"src_port", 0}, {"dst", 1}}})}}},
        {"chain wire without end_node",
         Json{{"wires", Json::array({Json{{"chain", true}, {"start_node", 1}, {"start_port", 0}, {"end_port", 0}}})}}},
        {"interior node without id", Json{{"nodes", Json::array({capsule})}}},
        {"document not a record", Json::array({1, 2})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The sync and publication lists keep growing over the test, so their sizes are compared
        // with those noted here. The host calls and logs are simply emptied for each row.
        const size_t syncs = host.syncs.size();
        const size_t pubs = published.size();
        host_calls().clear();
        logs.clear();
        QString error;
        EXPECT_FALSE(canvas->set_state(c.state, false, &error));
        // The caller gets the reason through the error argument, in addition to the one ERROR
        // entry in the log.
        EXPECT_FALSE(error.isEmpty());
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].second, "ERROR");
        EXPECT_EQ(canvas->get_state().dump(), before);
        // A refused document must not reach the engine either: no sync, no other host call and no
        // publication.
        EXPECT_EQ(host.syncs.size(), syncs);
        EXPECT_TRUE(host_calls().empty());
        EXPECT_EQ(published.size(), pubs);
    }
}

// A module that the catalogue lacks is kept so that saving does not lose it, but the engine never
// hears of it. Its wires stay as long as the ports they name exist.
TEST_F(CanvasStateTest, UnknownModulesStayAsSilentPlaceholdersAndBadWiresAreDroppedAndReported) {
    Json unknown = node_entry("Not In Catalogue", 2, 40, 50);
    // The record describes its own ports, one inlet as a bare type and one outlet as a record with
    // a name. These are the ports that wires to and from the placeholder can use, as the catalogue
    // cannot supply any.
    unknown["inlets"] = Json::array({"audio"});
    unknown["outlets"] = Json::array({{{"name", "Out"}, {"type", "audio"}}});
    unknown["params"] = Json::array({{{"name", "Depth"}, {"val", 0.25}, {"engine_idx", 0}}});
    // Of the six wires three hold: 1 to 2, 2 to 3, and 1 to 3 at inlet 1. The others fail because
    // VCA 1 has no outlet 5, VCA 3 has no inlet 7 and there is no module 8.
    const Json state = Json{
        {"nodes", Json::array({node_entry("VCA", 1, 0, 0), unknown, node_entry("VCA", 3, 300, 0)})},
        {"wires", Json::array({Json{{"src", 1}, {"src_port", 0}, {"dst", 2}, {"dst_port", 0}},
                               Json{{"src", 2}, {"src_port", 0}, {"dst", 3}, {"dst_port", 0}},
                               Json{{"src", 1}, {"src_port", 5}, {"dst", 3}, {"dst_port", 0}},
                               Json{{"src", 2}, {"src_port", 0}, {"dst", 3}, {"dst_port", 7}},
                               Json{{"src", 8}, {"src_port", 0}, {"dst", 3}, {"dst_port", 0}},
                               Json{{"src", 1}, {"src_port", 0}, {"dst", 3}, {"dst_port", 1}}})}};
    published.clear();
    ASSERT_TRUE(canvas->set_state(state));
    EXPECT_EQ(module_count(canvas->root_scene), 3);
    EXPECT_EQ(wire_count(canvas->root_scene), 3);
    // The dropped wires are gathered into one warning instead of one each, so two entries are
    // expected: one for the unknown module and one for the three wires.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].first, "Unknown module 'Not In Catalogue' — not in this build's registry; skipped. "
                             "(Saved with a different version?)");
    EXPECT_EQ(logs[1].first,
              "Dropped 3 wires on load: a module or port it names is missing (1 \u2192 3, 2 \u2192 3, 8 \u2192 3)");
    EXPECT_EQ(logs[1].second, "WARN");
    EXPECT_EQ(canvas->last_load_report.placeholders, QStringList{"Not In Catalogue"});
    EXPECT_EQ(canvas->last_load_report.dropped_wires.size(), 3u);

    // The engine sees neither the placeholder nor its wires.
    ASSERT_FALSE(published.empty());
    const Json& nodes = published.back().nodes;
    EXPECT_EQ(nodes.size(), 2u);
    for (const Json& n : nodes) EXPECT_NE(n["id"], 2);
    // Three wires exist on the canvas, but two of them touch the placeholder. Only the one from
    // module 1 to module 3 is published.
    EXPECT_EQ(published.back().wires.size(), 1u);

    // The saved record is the loaded one.
    const Json saved = canvas->get_state();
    ASSERT_EQ(saved["nodes"].size(), 3u);
    // The placeholder is the middle one of three records, so it is found at index 1 even if the
    // order is reversed. Its text must equal the original, ports and parameters included.
    EXPECT_EQ(saved["nodes"][1].dump(), unknown.dump());
}

TEST_F(CanvasStateTest, LoadingRaisesTheIdCounter) {
    // The larger id comes first on purpose. A counter that followed the last module read would
    // continue at 8 and could later reach 40 a second time.
    ASSERT_TRUE(canvas->set_state(Json{{"nodes", Json::array({node_entry("VCA", 40, 0, 0), node_entry("VCA", 7, 0, 0)})}}));
    EXPECT_GT(add("VCA")->node_id, 40);
}

TEST_F(CanvasStateTest, AnEmptyStateGivesAnEmptyRootAndOnePublication) {
    add("VCA");
    // The view stands inside a Capsule that the load removes, so loading has to bring it back to
    // the root scene as well as empty the canvas.
    canvas->enter_capsule(add("Capsule"));
    published.clear();
    paths.clear();
    ASSERT_TRUE(canvas->set_state(Json::object()));
    EXPECT_EQ(module_count(canvas->root_scene), 0);
    EXPECT_EQ(canvas->current_scene(), canvas->root_scene);
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), QStringList{"Tovra"});
    // Clearing the old patch and loading the new one together count as a single publication, and
    // its node, wire and order lists are empty.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(published[0].nodes.empty());
    EXPECT_TRUE(published[0].wires.empty());
    EXPECT_TRUE(published[0].order.empty());
}

TEST_F(CanvasStateTest, PositionsLoadExactlyWithTheGridOn) {
    // The nearest points of a 40 unit grid would be 1000 and 960. Loading must bypass the
    // snapping, or opening a patch would already change it.
    canvas->set_grid(40);
    ASSERT_TRUE(canvas->set_state(Json{{"nodes", Json::array({node_entry("VCA", 1, 1013.5, 977.25)})}}));
    EXPECT_EQ(canvas->active_node_index.at(1)->pos(), QPointF(1013.5, 977.25));
}

TEST_F(CanvasStateTest, AMissingCapsuleInTheViewStopsAtTheLastLevelFound) {
    // The saved view names Capsule 1 in its path and the missing id 99 as the current one. Loading
    // still succeeds and stays in Capsule 1; it neither falls back to the root nor enters Capsule
    // 2, which exists but is not named.
    Json outer = node_entry("Capsule", 1, 0, 0);
    outer["inner_nodes"] = Json::array({node_entry("Capsule", 2, 10000, 10000)});
    const Json state = Json{
        {"nodes", Json::array({outer})},
        {"view_state", Json{{"path", Json::array({Json{{"capsule_id", nullptr}, {"h_scroll", 0}, {"v_scroll", 0}},
                                                  Json{{"capsule_id", 1}, {"h_scroll", 0}, {"v_scroll", 0}}})},
                            {"current_capsule_id", 99}}}};
    ASSERT_TRUE(canvas->set_state(state));
    ASSERT_NE(canvas->current_capsule, nullptr);
    EXPECT_EQ(canvas->current_capsule->node_id, 1);
}

TEST_F(CanvasStateTest, ClearingEmptiesTheEngineThroughTheTool) {
    add("VCA");
    host_calls().clear();
    canvas->clear_canvas();
    // The comparison fixes the order too: the empty graph is synced first, and only then is the
    // engine told to clear its nodes.
    EXPECT_EQ(host_calls(), (std::vector<std::string>{"sync", "clear_all_nodes"}));
    const auto& last = host.syncs.back();
    EXPECT_TRUE(std::get<0>(last).empty());
    EXPECT_TRUE(std::get<1>(last).empty());
    EXPECT_TRUE(std::get<2>(last).empty());
    // The counter is shared by all modules and not held by one canvas, and clearing sets it back
    // to zero.
    EXPECT_EQ(ModuleNode::node_counter(), 0);
    EXPECT_TRUE(canvas->active_node_index.empty());

    // With the host unbound the empty sync still takes place, but clear_all_nodes is left out.
    host.bound = false;
    host_calls().clear();
    canvas->clear_canvas();
    EXPECT_EQ(host_calls(), (std::vector<std::string>{"sync"}));

    // Here the canvas has no host, so placing and clearing both have to work without one.
    DuderevCanvas lonely;  // no tool at all
    lonely.add_node("VCA", 0, 0);
    lonely.clear_canvas();
    EXPECT_EQ(module_count(lonely.root_scene), 0);
}

TEST_F(CanvasStateTest, MappingsPairByEngineIndexOrPosition) {
    ModuleNode* n = add("VCA");
    DuderevCanvas::_restore_mappings_by_eidx(
        n, Json::array({Json{{"engine_idx", 0}, {"auto_id", 5}, {"auto_expose", true}, {"auto_name", "Lift"}}}));
    // The record names engine index 0 but belongs to Bias, whose position among the controls is a
    // different number. The mapping list follows that position, so it is looked up instead of
    // written down.
    const int bias_pos = n->knobs.indexOf(n->control_named("Bias"));
    EXPECT_EQ(n->param_mappings[size_t(bias_pos)].auto_id, 5);
    EXPECT_EQ(n->param_mappings[size_t(bias_pos)].auto_name, "Lift");
    // This record has no engine index and therefore goes to the first slot by position. The third
    // argument names keys to leave out: auto_id stays at -1 instead of becoming 9, while
    // auto_expose is still taken over.
    DuderevCanvas::_restore_mappings_by_eidx(n, Json::array({Json{{"auto_id", 9}, {"auto_expose", true}}}),
                                             {QStringLiteral("auto_id")});
    EXPECT_EQ(n->param_mappings[0].auto_id, -1);
    EXPECT_TRUE(n->param_mappings[0].auto_expose);
}

}  // namespace
}  // namespace duderev::test
