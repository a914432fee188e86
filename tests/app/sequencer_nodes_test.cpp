// Sequencer nodes whose editors were never opened: the tool builds their
// models at start-up, a patch stores each array under "sequence_data" and
// reloads it, and a model change pushed with sync_sequence reaches the
// engine exactly once.
#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/pattern_seq/pattern_seq_model.h"
#include "tools/generator_tovra_duderev/piano_roll/piano_roll_model.h"
#include "tools/generator_tovra_duderev/tracker/tracker_model.h"

using namespace duderev;
using namespace duderev::test;

namespace {

// Adds nodes to the tool's canvas and reads saved state back in the form the models use, so that
// arrays compare directly.
class SequencerNodesTest : public FakeEngineToolFixture {
protected:
    // Masked nodes keep their editors unbuilt (every sequencer builds one when shown).
    nodes::ModuleNode* add(const QString& name, double x, bool masked = false) {
        // The override object is passed only for a masked node; any other gets a null pointer. It
        // is a local, so the pointer holds only while add_node runs.
        const Json overrides = {{"is_masked", masked}};
        nodes::ModuleNode* n = tool->canvas->add_node(name, x, 10000, masked ? &overrides : nullptr, true);
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a method
        // that returns a pointer.
        EXPECT_NE(n, nullptr) << name.toStdString();
        return n;
    }
    // Searches the saved nodes by id. With no match it returns a null Json, whose "sequence_data"
    // then reads as an empty list, so a node lost from the state shows up as a mismatch of arrays.
    static Json saved_node(const Json& state, int id) {
        for (const Json& n : state["nodes"])
            if (n["id"] == id) return n;
        return Json();
    }
    // get<double> takes whole and fractional JSON numbers alike, so a value saved as 1 still
    // equals 1.0 in the model.
    static nodes::Sequence numbers(const Json& list) {
        nodes::Sequence out;
        for (const Json& v : list) out.push_back(v.get<double>());
        return out;
    }

};

TEST_F(SequencerNodesTest, UnrevealedSequencersSaveTheirArraysAndReloadThem) {
    nodes::ModuleNode* roll = add("Piano Roll", 9000, true);
    nodes::ModuleNode* seq = add("Pattern Sequencer", 10000, true);
    nodes::ModuleNode* small = add("Pattern Small", 11000, true);
    nodes::ModuleNode* tracker = add("Tracker", 12000, true);
    for (nodes::ModuleNode* n : {roll, seq, small, tracker}) {
        ASSERT_NE(n->sequencer_model, nullptr);
        EXPECT_EQ(n->custom_ui_item, nullptr);
    }
    EXPECT_EQ(roll->sequencer_model->get_data().size(), 58u);
    // Edits made through the models, as the assistant makes them.
    roll->sequencer_model->apply_notes({{1.0, 0.5, 60, 0.8, 0}}, std::nullopt);
    seq->sequencer_model->select_pattern(3);
    seq->sequencer_model->apply_notes({{0.5, 0.25, 40, 0.6, 0}}, std::nullopt);
    small->sequencer_model->set_follow(true);
    tracker->sequencer_model->apply_notes({{0.0, 1.0, 64, 0.5, 0}}, std::nullopt);

    // Copied and keyed by id before set_state, so the checks after the reload need none of the
    // node pointers taken above.
    const std::map<int, nodes::Sequence> arrays{{roll->node_id, roll->sequencer_model->get_data()},
                                                {seq->node_id, seq->sequencer_model->get_data()},
                                                {small->node_id, small->sequencer_model->get_data()},
                                                {tracker->node_id, tracker->sequencer_model->get_data()}};
    const Json state = tool->canvas->get_state();
    for (const auto& [id, data] : arrays) EXPECT_EQ(numbers(saved_node(state, id)["sequence_data"]), data) << id;

    ASSERT_TRUE(tool->canvas->set_state(state));
    process_events();
    int found = 0;
    for (const auto& [id, data] : arrays) {
        auto it = tool->canvas->active_node_index.find(id);
        // Must stop the test here: the next line dereferences the iterator.
        ASSERT_NE(it, tool->canvas->active_node_index.end());
        auto* node = dynamic_cast<nodes::ModuleNode*>(it->second);
        ASSERT_NE(node, nullptr);
        ASSERT_NE(node->sequencer_model, nullptr);
        EXPECT_EQ(node->sequencer_model->get_data(), data) << id;
        ++found;
    }
    // Two nodes with the same id would fall together in the map and the loop would still pass; the
    // count of four rules that out.
    EXPECT_EQ(found, 4);
}

TEST_F(SequencerNodesTest, AModelChangeFollowedBySyncReachesTheEngineOnce) {
    nodes::ModuleNode* tracker = add("Tracker", 9000);
    process_events();
    // Sync first, reset second: whatever the new node still owed the engine is sent before the log
    // is cleared, so it is not counted below.
    tracker->sync_sequence();
    FakeEngine::reset();
    tracker->sequencer_model->apply_notes({{0.0, 1.0, 64, 0.5, 0}}, std::nullopt);
    tracker->sync_sequence();
    const auto calls = FakeEngine::only({"update_sequence"});
    ASSERT_EQ(calls.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. For node 5 the
    // call must begin "update_sequence(5,-7 1 0"; the rest of the array is not compared.
    EXPECT_EQ(calls[0].rfind("update_sequence(" + std::to_string(tracker->node_id) + ",-7 1 0", 0), 0u) << calls[0];
    // The same array again costs no call.
    tracker->sync_sequence();
    // The log was not reset since the first sync, so 1 is the total for both.
    EXPECT_EQ(FakeEngine::only({"update_sequence"}).size(), 1u);
}

}  // namespace
