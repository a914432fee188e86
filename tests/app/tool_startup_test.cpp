// Start-up without an engine and with a broken one, the engine log bridge,
// the tooltip filter, worker parking, the unload questions and shut-down.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/navigation.h"

using namespace duderev;
using namespace duderev::test;

namespace {

// Takes the tool through its start and its end, mostly by calling `on_load` and `on_unload`
// directly. The engine is either missing, a file that cannot be loaded, or a fake that records its
// calls, and the log kept by the bundle is the main evidence of what the tool did. The same
// fixture serves the smaller parts around the start: the bridge for engine messages, the tooltip
// filter, the list of parked threads and the question before unloading. Construction alone starts
// no timers, so each test decides how far the start goes.
class ToolStartupTest : public QtFixture {
protected:
    void SetUp() override {
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
    }
    void TearDown() override {
        // The tool uses the bundle's context, so it is destroyed while that context still exists.
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    // Counts the engine's log lines, which lets a test show that a missing engine is mentioned
    // once and that unloading adds nothing.
    int engine_lines() const {
        int n = 0;
        for (const QString& line : bundle->lines())
            if (line.contains("Engine Core")) ++n;
        return n;
    }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(ToolStartupTest, ConstructionMakesTheUserFoldersAndShowsEightVoicesWithoutSignalling) {
    for (const char* folder : {"Modules", "Tovras", "Snapshots", "Screenshots"})
        EXPECT_TRUE(QDir(home.app_dir()).exists(folder)) << folder;
    ASSERT_TRUE(tool->toolbar && tool->toolbar->voices_combo);
    EXPECT_EQ(tool->toolbar->voices_combo->currentText(), "8");
    EXPECT_EQ(tool->_last_tovra_load_dir, tool->tovras_dir);
    EXPECT_EQ(tool->_last_module_save_dir, tool->modules_dir);
    // Both timers stay idle after construction.
    EXPECT_FALSE(tool->watchdog_timer->isActive());
    EXPECT_FALSE(tool->_ui_timer->isActive());
}

TEST_F(ToolStartupTest, WithoutTheLibraryFileTheEditorRunsWithoutAnEngineAndSaysSoOnce) {
    // The path points into a folder that does not exist, which is the case of a missing library
    // and not of a damaged one: it leads to one warning and no error.
    tool->_engine_library_file = home.path() + "/nowhere/libtovra_engine.so";
    tool->on_load();
    EXPECT_EQ(tool->engine_lib, nullptr);
    EXPECT_FALSE(tool->watchdog_timer->isActive());
    EXPECT_FALSE(tool->_has_get_cpu);
    EXPECT_EQ(bundle->count_containing("running without the audio engine", "WARN"), 1);
    EXPECT_EQ(engine_lines(), 1);
    EXPECT_TRUE(bundle->lines("ERROR").isEmpty());
    // The history component may be absent. Where it exists, its first state is recorded after
    // `on_load` has returned, hence the wait.
    if (tool->history) {
        EXPECT_TRUE(wait_until([&] { return !tool->_history.empty(); }, 3000));
        EXPECT_EQ(tool->_history.size(), 1u);
    }
    // Every engine operation is skipped.
    tool->_sync_cpp_graph(Json::array({node_record(1, 10, Json::array({param(0.5, 0)}))}), Json::array(), {1});
    tool->_sync_cpp_param(1, 0, 0.5);
    EXPECT_TRUE(tool->_active_cpp_nodes.empty());
    EXPECT_FALSE(tool->_sync_cpp_file(1, "/x.wav"));

    tool->on_unload();
    // Still the one line from the start: shutting down must not complain again about the missing
    // engine.
    EXPECT_EQ(engine_lines(), 1);
    const QStringList lines = bundle->lines();
    ASSERT_FALSE(lines.isEmpty());
    // The closing message has to be the very last line, so nothing may log after it.
    EXPECT_TRUE(lines.last().contains("Shutdown: on_unload completed"));
    EXPECT_EQ(bundle->count_containing("Shutdown:", "WARN"), 0);
}

TEST_F(ToolStartupTest, ALibraryThatFailsToLoadIsReportedAndStartUpGoesOn) {
    const QString path = home.path() + "/libtovra_engine.so";
    QFile broken(path);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // The file exists but holds plain text, so the load itself fails. That is logged as an error,
    // unlike the missing file, which is only a warning.
    broken.write("this is not a shared library");
    broken.close();
    tool->_engine_library_file = path;
    tool->on_load();
    EXPECT_EQ(tool->engine_lib, nullptr);
    const QStringList errors = bundle->lines("ERROR");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("Engine Core failure: ")) << errors[0].toStdString();
    // The loading flag has to come down after a failed load too, and the first history state must
    // still be recorded.
    EXPECT_FALSE(tool->_is_loading);
    if (tool->history) EXPECT_TRUE(wait_until([&] { return !tool->_history.empty(); }, 3000));
}

TEST_F(ToolStartupTest, EngineLinesCrossThreadsAndOnlyWarningsAndErrorsReachTheLog) {
    struct Case {
        int level;
        QString expected_level;  // empty: dropped
    };
    // Levels 0 and 1 are dropped, 2 is a warning, and 3 and above are errors; 7 stands for a level
    // beyond the known ones.
    const std::vector<Case> cases = {{0, ""}, {1, ""}, {2, "WARN"}, {3, "ERROR"}, {7, "ERROR"}};
    for (const Case& c : cases) {
        bundle->logs->clear();
        // The byte 0xff is never valid in UTF-8. It must arrive as the replacement character
        // U+FFFD without spoiling the rest of the line.
        const std::string text = "line at level " + std::to_string(c.level) + " \xff";
        // The handler is called on a thread of its own, as an engine would do. The join comes
        // before the check and keeps `text` alive for the whole call.
        std::thread engine_thread([&] { tool->_cpp_log_handler(text.c_str(), c.level); });
        engine_thread.join();
        // The line may reach the log only after the call has returned. Dropped levels have nothing
        // to wait for, so 50 ms is given for a stray line to appear.
        wait_until([&] { return !bundle->lines().isEmpty(); }, c.expected_level.isEmpty() ? 50 : 2000);
        const QStringList lines = bundle->lines();
        if (c.expected_level.isEmpty()) {
            EXPECT_TRUE(lines.isEmpty()) << "level " << c.level;
            continue;
        }
        ASSERT_EQ(lines.size(), 1) << "level " << c.level;
        EXPECT_TRUE(lines[0].contains(c.expected_level)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("[Engine Core] line at level %1 \uFFFD").arg(c.level)))
            << lines[0].toStdString();
    }
    // A null text must be tolerated, even at a level that is reported.
    EXPECT_NO_THROW(tool->_cpp_log_handler(nullptr, 3));
}

TEST_F(ToolStartupTest, TooltipsAreSwallowedOnlyWhileTheSettingIsOff) {
    _TooltipBlocker* blocker = tool->_tooltip_blocker;
    ASSERT_TRUE(blocker);
    QWidget* target = tool->toolbar;
    struct Case {
        nlohmann::ordered_json setting;
        bool swallowed;
    };
    for (const Case& c : {Case{false, true}, Case{true, false}}) {
        // The blocker stays the same object for both cases, so it has to follow a changed setting
        // without being built again.
        bundle->context->set_setting("tooltips_enabled", c.setting);
        QHelpEvent tip(QEvent::ToolTip, QPoint(1, 1), QPoint(1, 1));
        // The filter is called directly; true means that the event stops here and the widget never
        // sees it.
        EXPECT_EQ(blocker->eventFilter(target, &tip), c.swallowed) << c.setting.dump();
        QEvent other(QEvent::Enter);
        // Events that are not tooltips pass under either setting.
        EXPECT_FALSE(blocker->eventFilter(target, &other));
    }
}

TEST_F(ToolStartupTest, ParkedWorkersAreCountedAndKeptForTheRun) {
    std::vector<std::unique_ptr<QThread>> threads;
    // The list is shared by the whole process and may hold entries from earlier tests, so the
    // numbers are counted from its present size. If it holds 2, the three warnings report 3, 4 and
    // 5.
    const size_t before = _ABANDONED_WORKER_THREADS().size();
    for (int i = 0; i < 3; ++i) {
        threads.push_back(std::make_unique<QThread>());
        tool->_abandon_worker_thread(nullptr, threads.back().get(), QStringLiteral("feed %1").arg(i),
                                     [this](const QString& m, const QString& l) { bundle->context->log(m, l); });
    }
    const QStringList warns = bundle->lines("WARN");
    ASSERT_EQ(warns.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(warns[i].contains(QStringLiteral("Abandoned worker thread (feed %1); it will self-reclaim when its "
                                                     "in-flight operation returns (%2 abandoned this session)")
                                          .arg(i)
                                          .arg(before + 1 + i)))
            << warns[i].toStdString();
    EXPECT_EQ(_ABANDONED_WORKER_THREADS().size(), before + 3);
    // The threads never ran; release them before the list outlives them.
    for (auto& t : threads) t->disconnect();
    _ABANDONED_WORKER_THREADS().resize(before);
}

TEST_F(ToolStartupTest, ShutDownJoinsTheBridgeBeforeReleasingItAndSilencesTheEngineLog) {
    tool->engine_lib = FakeEngine::make();
    // Clears the record after the fake is made, so that only calls from the shutdown are compared.
    FakeEngine::reset();
    // `on_load` is never called here, so the flag is set by hand to let the shutdown detach the
    // logger.
    tool->_cpp_log_null_set = true;
    tool->on_unload();
    // The order matters: the server has to stop before its shared memory is released, or it could
    // still touch memory that is gone. The logger is set to null last among these calls.
    EXPECT_EQ(FakeEngine::only({"stop_ipc_server", "shutdown_ipc_memory", "close_midi_input", "close_midi_output",
                                "set_logger"}),
              (std::vector<std::string>{"stop_ipc_server()", "shutdown_ipc_memory()", "close_midi_input()",
                                        "close_midi_output()", "set_logger(null)"}));
    // With the engine's logger detached, the object that carried its lines to the log is gone as
    // well.
    EXPECT_EQ(tool->cpp_log_emitter, nullptr);
    EXPECT_FALSE(tool->_ui_timer->isActive());
    EXPECT_TRUE(bundle->lines().last().contains("Shutdown: on_unload completed"));
    tool->engine_lib.reset();
}

TEST_F(ToolStartupTest, AnyParameterChangeLeavesThePatchUnsavedUntilItIsSaved) {
    if (!tool->documents) GTEST_SKIP() << "no document component in this build";
    EXPECT_TRUE(tool->can_unload());
    // The signal is emitted directly, without moving a control, which tests the connection from
    // the canvas to the unsaved mark.
    emit tool->canvas->parameter_changed(1, 0, 0.5);
    EXPECT_FALSE(tool->can_unload());
    bool ok = false, cancelled = false;
    // Clearing the flag stands in for a save. A clean patch needs no question, so the first
    // callback has run by the time `confirm_unload` returns.
    tool->_is_dirty = false;
    tool->confirm_unload([&] { ok = true; }, [&] { cancelled = true; });
    EXPECT_TRUE(ok);
    EXPECT_FALSE(cancelled);
}

}  // namespace
