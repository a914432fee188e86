// The tool's shut-down: without an engine it still ends with its last line;
// feed workers are all told to stop before the first wait, a worker that
// overruns its budget is parked with two warnings and the later steps still
// run in their order; removing a feed node never waits on the UI thread.
#include <QPointer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

#include "tool_test_support.h"

using namespace duderev;
using namespace duderev::test;

namespace {

// A feed worker whose loop ends only when `release` is set.
struct StuckWorker {
    explicit StuckWorker(std::atomic<bool>& release) {
        thread = QThread::create([&release] {
            while (!release.load()) QThread::msleep(5);
        });
        worker = new QObject();
        thread->start();
    }
    FeedWorkerRecord record(std::function<void()> stop = {}) const {
        FeedWorkerRecord r;
        r.worker = worker;
        r.thread = thread;
        r.stop = std::move(stop);
        return r;
    }
    QThread* thread = nullptr;
    QObject* worker = nullptr;
};

class ShutdownTest : public QtFixture {
protected:
    void SetUp() override {
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        process_events();
    }
    void TearDown() override {
        release_all.store(true);
        for (QPointer<QThread> t : threads)
            if (t) t->wait(2000);
        process_events();
        tool->engine_lib.reset();
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    StuckWorker stuck(std::atomic<bool>& release) {
        StuckWorker w(release);
        threads.push_back(w.thread);
        return w;
    }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    std::atomic<bool> release_all{false};
    std::vector<QPointer<QThread>> threads;
};

TEST_F(ShutdownTest, WithoutAnEngineItEndsWithItsLastLine) {
    tool->on_unload();
    const QStringList lines = bundle->lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().contains("Shutdown: on_unload completed")) << lines.last().toStdString();
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains("engine", Qt::CaseInsensitive)) << line.toStdString();
        EXPECT_FALSE(line.contains("WARN")) << line.toStdString();
    }
    EXPECT_EQ(tool->hid_backend, nullptr);
}

TEST_F(ShutdownTest, StopFlagsGoFirstAndAnOverrunningWorkerIsParked) {
    tool->engine_lib = FakeEngine::make();
    FakeEngine::reset();
    tool->_market_ticker_join_ms = 300;
    tool->_world_clock_join_ms = 400;
    // The market worker ends only once the clock's stop flag is set: it
    // finishes in time only when every flag is set before the first wait.
    std::atomic<bool> clock_stopped{false};
    StuckWorker market = stuck(clock_stopped);
    StuckWorker clock = stuck(release_all);
    tool->_market_ticker_state[3] = market.record();
    tool->_world_clock_state[4] = clock.record([&] {
        FakeEngine::rec("clock_stop_flag");
        clock_stopped.store(true);
    });
    const size_t parked_before = _ABANDONED_WORKER_THREADS().size();

    tool->on_unload();

    EXPECT_TRUE(tool->_market_ticker_state.empty());
    EXPECT_TRUE(tool->_world_clock_state.empty());
    EXPECT_EQ(bundle->count_containing("market ticker 3 worker did not exit"), 0);
    EXPECT_EQ(bundle->count_containing("Shutdown: world clock 4 worker did not exit within 400ms join budget", "WARN"),
              1);
    EXPECT_EQ(bundle->count_containing("Abandoned worker thread (world-clock 4 (shutdown))", "WARN"), 1);
    ASSERT_EQ(_ABANDONED_WORKER_THREADS().size(), parked_before + 1);
    EXPECT_EQ(_ABANDONED_WORKER_THREADS().back().thread, clock.thread);
    // The later steps ran, in their order, after the feeds.
    EXPECT_EQ(FakeEngine::only({"clock_stop_flag", "stop_ipc_server", "shutdown_ipc_memory", "close_midi_input",
                                "close_midi_output"}),
              (std::vector<std::string>{"clock_stop_flag()", "stop_ipc_server()", "shutdown_ipc_memory()",
                                        "close_midi_input()", "close_midi_output()"}));
    EXPECT_TRUE(bundle->lines().last().contains("Shutdown: on_unload completed"));
}

TEST_F(ShutdownTest, RemovalParksAWorkerOnATimerWithoutWaiting) {
    tool->engine_lib = FakeEngine::make();
    tool->_world_clock_join_ms = 200;
    std::atomic<bool> release{false};
    StuckWorker clock = stuck(release);
    bool stop_called = false;
    tool->_world_clock_state[5] = clock.record([&] { stop_called = true; });
    tool->_active_cpp_nodes.insert(5);
    tool->_active_cpp_node_types[5] = 903;

    tool->_sync_cpp_graph(Json::array(), Json::array(), {});
    EXPECT_TRUE(stop_called);
    EXPECT_TRUE(tool->_world_clock_state.empty());
    EXPECT_TRUE(clock.thread->isRunning());  // the sync did not wait for it
    EXPECT_EQ(bundle->count_containing("on removal"), 0);

    ASSERT_TRUE(wait_until(
        [&] { return bundle->count_containing("World clock 5 worker did not exit within 200ms on removal", "WARN") == 1; },
        5000));
    EXPECT_EQ(bundle->count_containing("Abandoned worker thread (world-clock 5 (removal))", "WARN"), 1);
    // Once it ends, the parked thread goes.
    QPointer<QThread> thread(clock.thread);
    release.store(true);
    ASSERT_TRUE(wait_until([&] { return thread.isNull(); }, 5000));
}

}  // namespace
