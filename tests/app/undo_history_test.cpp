// The undo history: the list rules on their own, then debounced recording,
// stepping, the recording block after a step, assistant turns and the
// shortcuts on the real tool and canvas.
#include <QKeySequence>
#include <QShortcut>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/undo_history.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

using namespace duderev;
using namespace duderev::test;
namespace uh = duderev::undo_history;

namespace {

// Entries differ in this number alone, so two of them are equal exactly when their numbers are.
Json entry(int n) { return Json{{"n", n}}; }

std::vector<int> numbers(const std::vector<Json>& history) {
    std::vector<int> out;
    for (const Json& e : history) out.push_back(e["n"].get<int>());
    return out;
}

// Runs push_entry on plain lists, without tool or canvas. The function changes both the list and
// the cursor it is given, and its result tells whether it recorded.
TEST(UndoListTest, PushFollowsTheCursorDropsRedoEntriesAndKeepsTheCap) {
    struct Case {
        const char* label;
        std::vector<int> before;
        int index;
        int pushed;
        int cap;
        bool recorded;
        std::vector<int> after;
        int index_after;
    };
    // Equality is checked against the entry at the cursor alone: pushing 2 at index 1 records
    // nothing and keeps 3 for redo, while pushing 3 at index 0 first drops 2 and 3 and then
    // appends, giving 1, 3. With a cap of 3, pushing 4 makes four entries, the oldest goes, and
    // the cursor ends at 2 rather than 3. An empty list has cursor -1.
    const Case cases[] = {
        {"first entry", {}, -1, 1, 50, true, {1}, 0},
        {"append at the end", {1, 2}, 1, 3, 50, true, {1, 2, 3}, 2},
        {"equal to the current entry", {1, 2, 3}, 1, 2, 50, false, {1, 2, 3}, 1},
        {"equal to a later entry still records", {1, 2, 3}, 0, 3, 50, true, {1, 3}, 1},
        {"after undo the redo entries go", {1, 2, 3}, 0, 9, 50, true, {1, 9}, 1},
        {"the cap drops the oldest", {1, 2, 3}, 2, 4, 3, true, {2, 3, 4}, 2},
        {"an index past the end is taken as the end", {1, 2}, 7, 3, 50, true, {1, 2, 3}, 2},
    };
    for (const Case& c : cases) {
        std::vector<Json> history;
        for (int n : c.before) history.push_back(entry(n));
        // A copy, because push_entry moves the cursor and the case itself is const.
        int index = c.index;
        EXPECT_EQ(uh::push_entry(history, index, entry(c.pushed), c.cap), c.recorded) << c.label;
        EXPECT_EQ(numbers(history), c.after) << c.label;
        EXPECT_EQ(index, c.index_after) << c.label;
    }
}

TEST(UndoListTest, FiftyOneDistinctStatesKeepTheLastFifty) {
    std::vector<Json> history;
    int index = -1;
    // No cap is passed, so this runs on the default. Of the states 0 to 50 the first falls out,
    // which leaves 1 at the front and 50 at the back.
    for (int n = 0; n < 51; ++n) uh::push_entry(history, index, entry(n));
    ASSERT_EQ(history.size(), 50u);
    EXPECT_EQ(index, 49);
    EXPECT_EQ(history.front()["n"], 1);
    EXPECT_EQ(history.back()["n"], 50);
}

// The history under test debounces and blocks for these instead of 400 and
// 50 ms, so the cases wait in fractions of a second.
constexpr int kDebounce = 100;
constexpr int kUnblock = 10;

class UndoHistoryTest : public QtFixture {
protected:
    void SetUp() override {
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        ASSERT_NE(tool->history, nullptr);
        // Unless told otherwise the history waits as long as the constants say.
        ASSERT_EQ(tool->_history_timer->interval(), 400);
        ASSERT_TRUE(tool->_history_timer->isSingleShot());
        ASSERT_EQ(tool->history->unblock_ms(), 50);
        // Comes after the checks above, which must still see the default times.
        tool->history->set_debounce_ms(kDebounce);
        tool->history->set_unblock_ms(kUnblock);
    }
    void TearDown() override {
        // The tool goes first, since it was built on the bundle's context.
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    int modules() const { return int(tool->canvas->get_state()["nodes"].size()); }
    nodes::ModuleNode* add(double x = 100) { return tool->canvas->add_node("VCA", x, 100); }
    // Records the open patch now, as the debounce would.
    void record() { tool->_push_state(); }
    // A failed assertion in here leaves this helper alone; the test that called it is marked as
    // failed but runs on.
    void wait_unblocked() { ASSERT_TRUE(wait_until([this] { return !tool->_block_history; }, 2000)); }
    // Waits past the debounce, so that a trigger meanwhile would have recorded.
    static void outlast_debounce() { QTest::qWait(kDebounce * 3 / 2); }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(UndoHistoryTest, EditsInQuickSuccessionBecomeOneEntryAfterTheDebounce) {
    // Gives the history a first entry to compare with, so the edits below show up as the second.
    record();
    ASSERT_EQ(tool->_history.size(), 1u);
    // Each placement publishes the graph, which starts the debounce over: its
    // time left goes back up. The debounce is long while the edits come, so
    // that no edit, however slow, outlasts it, and to the millisecond, so that
    // its time left tells a restart.
    tool->_history_timer->setTimerType(Qt::PreciseTimer);
    tool->history->set_debounce_ms(10000);
    add(100);
    process_events();
    ASSERT_TRUE(tool->_history_timer->isActive());
    for (double x : {400.0, 700.0}) {
        // Lets the time left fall to roughly 9900 ms, so that a restart to 10000 is clearly
        // visible as a rise.
        QTest::qWait(100);
        const int left = tool->_history_timer->remainingTime();
        add(x);
        process_events();
        EXPECT_GT(tool->_history_timer->remainingTime(), left) << "the edit at " << x << " did not restart it";
    }
    EXPECT_EQ(tool->_history.size(), 1u) << "recorded before the debounce ran out";
    // Also shortens the wait already running: the entry is expected within 3 seconds, not after
    // the 10 set above.
    tool->history->set_debounce_ms(kDebounce);
    ASSERT_TRUE(wait_until([this] { return tool->_history.size() == 2; }, 3000));
    // The size is already 2 here. Waiting longer shows that the three edits do not produce another
    // entry later.
    outlast_debounce();
    EXPECT_EQ(tool->_history.size(), 2u);
    EXPECT_EQ(tool->_history.back()["canvas"]["nodes"].size(), 3u);
    // Each new entry also stores the view state.
    EXPECT_TRUE(bundle->settings->get("tool_state").contains("grid_index"));
}

TEST_F(UndoHistoryTest, UndoAndRedoStepThroughWholeStatesAndStopAtTheEnds) {
    record();
    add(100);
    record();
    add(400);
    record();
    // The placements left the debounce running; stopping it keeps a late recording out of the
    // steps below.
    tool->_history_timer->stop();
    const QString path_before = tool->_current_file_path;
    ASSERT_EQ(tool->_history_index, 2);

    // The three entries hold 0, 1 and 2 modules, so one number serves as both the module count and
    // the cursor. The repeated undo at 0 and redo at 2 check that stepping past an end changes
    // nothing.
    const std::pair<const char*, int> steps[] = {{"undo", 1}, {"undo", 0}, {"undo", 0}, {"redo", 1},
                                                 {"redo", 2}, {"redo", 2}};
    for (const auto& [step, expected] : steps) {
        if (std::string(step) == "undo") tool->undo(); else tool->redo();
        EXPECT_EQ(modules(), expected) << step;
        EXPECT_EQ(tool->_history_index, expected) << step;
        // A step blocks recording for a short while; the next one starts after the block has
        // ended.
        wait_unblocked();
    }
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_EQ(tool->_current_file_path, path_before);
    EXPECT_EQ(tool->_history.size(), 3u);
}

TEST_F(UndoHistoryTest, NothingIsRecordedForFiftyMillisecondsAfterAStep) {
    record();
    add(100);
    record();
    tool->undo();
    EXPECT_TRUE(tool->_block_history);
    // The rebuild's own signals and any trigger meanwhile record nothing.
    tool->_trigger_history();
    // Tries the direct route too: the block has to stop a recording itself, not just the start of
    // the debounce.
    record();
    EXPECT_FALSE(tool->_history_timer->isActive());
    EXPECT_EQ(tool->_history.size(), 2u);
    wait_unblocked();

    // Same state as the current entry: nothing recorded, redo still works.
    record();
    EXPECT_EQ(tool->_history.size(), 2u);
    // Proves that the recording of an unchanged state left the redo entry in place.
    tool->redo();
    EXPECT_EQ(modules(), 1);
    wait_unblocked();

    // A new edit after an undo drops the redo entries.
    tool->undo();
    wait_unblocked();
    // The cursor is at 0, so this edit replaces the entry that was ahead of it. The size stays 2,
    // and the redo that follows finds nothing further to step to.
    add(700);
    record();
    EXPECT_EQ(tool->_history.size(), 2u);
    tool->redo();
    EXPECT_EQ(modules(), 1);
    EXPECT_EQ(tool->_history_index, 1);
}

TEST_F(UndoHistoryTest, AnAssistantTurnIsOneStepAndAReadOnlyTurnIsNone) {
    record();
    tool->begin_corvi_edit();
    for (int i = 0; i < 4; ++i) add(100 + 300 * i);
    // Outside a turn each placement would have started the debounce; during one it stays idle.
    EXPECT_FALSE(tool->_history_timer->isActive());
    // Records at once instead of waiting for the debounce, so the four placements are already one
    // entry on the next line.
    tool->end_corvi_edit();
    EXPECT_EQ(tool->_history.size(), 2u);
    EXPECT_EQ(tool->_history.back()["canvas"]["nodes"].size(), 4u);
    EXPECT_FALSE(tool->_block_history);

    // Nothing changed during this turn, so its closing recording equals the current entry and is
    // not added.
    tool->begin_corvi_edit();
    tool->end_corvi_edit();
    EXPECT_EQ(tool->_history.size(), 2u);

    tool->undo();
    EXPECT_EQ(modules(), 0);
    wait_unblocked();

    // A turn that starts while recording is blocked leaves it blocked.
    tool->_block_history = true;
    // The turn must put back the block it found instead of clearing it at the end. The module
    // added meanwhile is therefore not recorded, and the size stays 2.
    tool->begin_corvi_edit();
    add(100);
    tool->end_corvi_edit();
    EXPECT_TRUE(tool->_block_history);
    EXPECT_EQ(tool->_history.size(), 2u);
}

TEST_F(UndoHistoryTest, AStateThatFailsToApplyIsLoggedAndTheHistoryGoesOn) {
    record();
    add(100);
    record();
    // A string where the list of modules belongs. The history is now the empty patch, the broken
    // entry and the patch with one module, and the cursor is moved to 2 to stay on the last of
    // them.
    tool->_history.insert(tool->_history.begin() + 1, Json{{"canvas", {{"nodes", "broken"}}}});
    tool->_history_index = 2;
    tool->undo();
    EXPECT_EQ(bundle->count_containing("Undo/Redo hydration error: ", "ERROR"), 1);
    EXPECT_EQ(modules(), 1);
    wait_unblocked();
    add(400);
    // The failed step still moved the cursor to 1. The new entry therefore replaces the one at
    // index 2, which leaves three entries and the cursor on the last.
    record();
    EXPECT_EQ(tool->_history.size(), 3u);
    EXPECT_EQ(tool->_history_index, 2);
}

TEST_F(UndoHistoryTest, UndoWhileAudioRunsPausesTheTickAndStartsItAgain) {
    record();
    add(100);
    record();
    tool->_is_playing = true;
    tool->_ui_timer->start(33);
    tool->undo();
    EXPECT_TRUE(tool->_ui_timer->isActive());
    EXPECT_EQ(tool->_ui_timer->interval(), 33);
    // Stops the tick before the tool is torn down, so it cannot fire in between.
    tool->_ui_timer->stop();
    tool->_is_playing = false;
}

TEST_F(UndoHistoryTest, AReshapeAndASwapAreEachOneStep) {
    const catalogue::Blueprint* mixer = catalogue::find_blueprint_by_type(501);
    ASSERT_NE(mixer, nullptr);
    nodes::ModuleNode* mix = tool->canvas->add_node(mixer->name, 400, 100);
    ASSERT_NE(mix, nullptr);
    const int inlets_before = int(mix->inlet_ports.size());
    record();
    const size_t entries = tool->_history.size();
    // qobject_cast gives nullptr if the control is missing or is not a combo box, and the next
    // line catches both.
    auto* count = qobject_cast<faces::NodeCombo*>(mix->control_named("Count"));
    ASSERT_NE(count, nullptr);
    count->pick(3);
    ASSERT_NE(int(mix->inlet_ports.size()), inlets_before);
    ASSERT_TRUE(wait_until([&] { return tool->_history.size() == entries + 1; }, 3000));
    outlast_debounce();
    EXPECT_EQ(tool->_history.size(), entries + 1) << "a reshape is one step";
    tool->undo();
    wait_unblocked();
    const Json state = tool->canvas->get_state();
    ASSERT_EQ(state["nodes"].size(), 1u);
    int restored_inlets = -1;
    // The undo puts back a whole state, so the old mix pointer may no longer be valid. The module
    // is looked up in the scene again.
    for (QGraphicsItem* item : tool->canvas->root_scene->items())
        if (auto* n = dynamic_cast<nodes::ModuleNode*>(item)) restored_inlets = int(n->inlet_ports.size());
    EXPECT_EQ(restored_inlets, inlets_before);

    // A swap: a VCA given a partner for the test.
    static catalogue::Blueprint vca = *catalogue::find_blueprint("VCA");
    // The partner is set on a copy, so the catalogue itself stays as it is. The copy is static
    // because the module built below is handed its address, which must stay valid for as long as
    // the module lives.
    vca.swap_partner = catalogue::find_blueprint_by_type(41)->name;
    auto* old_node = new nodes::ModuleNode("VCA", vca.inlets, vca.outlets, vca.type, nodes::param_entries_of(vca), &vca);
    tool->canvas->root_scene->addItem(old_node);
    old_node->setPos(800, 100);
    // The module went into the scene directly and not through add_node, so the graph is published
    // by hand before the state is recorded.
    tool->canvas->broadcast_graph();
    record();
    const size_t before_swap = tool->_history.size();
    ASSERT_TRUE(tool->canvas->_swap_module(old_node));
    ASSERT_TRUE(wait_until([&] { return tool->_history.size() == before_swap + 1; }, 3000));
    outlast_debounce();
    EXPECT_EQ(tool->_history.size(), before_swap + 1) << "a swap is one step";
}

TEST_F(UndoHistoryTest, UndoAndRedoAreEachBoundOnceToThePlatformKeys) {
    std::map<QString, int> bound;
    for (QShortcut* shortcut : tool->findChildren<QShortcut*>())
        for (const QKeySequence& keys : shortcut->keys()) ++bound[keys.toString()];
    // Qt does not emit activated() for a key sequence that two active shortcuts share, but
    // activatedAmbiguously(), so a second binding could leave undo without effect.
    for (const auto& [keys, count] : bound) EXPECT_EQ(count, 1) << keys.toStdString() << " is ambiguous";
    QShortcut* undo = tool->history->undo_shortcut();
    QShortcut* redo = tool->history->redo_shortcut();
    ASSERT_TRUE(undo && redo);
    // A platform may define no keys for an action; the expectations then fall back to Ctrl+Z and
    // Ctrl+Shift+Z.
    const QList<QKeySequence> platform_undo = QKeySequence::keyBindings(QKeySequence::Undo);
    const QList<QKeySequence> platform_redo = QKeySequence::keyBindings(QKeySequence::Redo);
    EXPECT_EQ(undo->keys(), platform_undo.isEmpty() ? QList<QKeySequence>{QKeySequence("Ctrl+Z")} : platform_undo);
    EXPECT_EQ(redo->keys(),
              platform_redo.isEmpty() ? QList<QKeySequence>{QKeySequence("Ctrl+Shift+Z")} : platform_redo);

    // The shortcut reaches the history, once the key's handler has returned.
    record();
    add(100);
    record();
    emit undo->activated();
    // The step is queued and not run inside the signal, so the module is still there until the
    // events are processed.
    EXPECT_EQ(modules(), 1);
    process_events();
    EXPECT_EQ(modules(), 0);
    wait_unblocked();
    emit redo->activated();
    process_events();
    EXPECT_EQ(modules(), 1);
}

}  // namespace
