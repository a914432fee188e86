// The render's load figure against blocks of a known processor cost: a
// module spins a set processor time in every block, and the smoothed load
// settles at that time's share of the block, whatever the rendering thread
// does outside its blocks.
#include <gtest/gtest.h>

#include <thread>

#include "engine_globals.h"
#include "render_harness.h"
#include "thread_cpu.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr float kRate = 48000.0f;
constexpr int kFrames = 480;  // 10 ms
constexpr double kBlockMs = 10.0;

void spin_cpu_ms(double ms) {
    const double until = thread_cpu_seconds() + ms / 1000.0;
    while (thread_cpu_seconds() < until) {
    }
}

// Spends `ms` of processor time in each of its blocks; an anchor, so it runs.
class SpinModule : public Module {
public:
    explicit SpinModule(double ms) : ms_(ms) {
        type_id = 9020;
        is_anchor = true;
    }
    void process(int, float) override { spin_cpu_ms(ms_); }

private:
    double ms_;
};

// Renders until the smoothed figure has forgotten where it started
// (0.95^150 is below 0.05 %).
float settled_load(RenderHarness& h, double between_ms) {
    g_cpu_load.store(0.0f);
    for (int i = 0; i < 150; ++i) {
        h.render(kFrames);
        spin_cpu_ms(between_ms);
    }
    return g_cpu_load.load();
}

TEST(RenderLoad, SettlesAtTheShareOfTheBlockItsWorkTakes) {
    // The figure counts at least the spun time and little besides it: the
    // render's own work on a one-node patch is far below a percent of 10 ms.
    for (double ms : {0.5, 2.0, 5.0}) {
        RenderHarness h(kRate);
        h.add_module(1, new SpinModule(ms));
        h.publish({1});
        const double expected = ms / kBlockMs * 100.0;
        const float load = settled_load(h, 0.0);
        EXPECT_GE(load, expected * 0.99) << ms << " ms a block";
        EXPECT_LE(load, expected + 3.0) << ms << " ms a block";
    }
}

TEST(RenderLoad, WorkOfTheThreadOutsideItsBlocksDoesNotCount) {
    // 2 ms a block while the thread spends 15 ms between blocks: counted, the
    // figure would pass 150 %. Only time the block spends preempted may add.
    RenderHarness h(kRate);
    h.add_module(1, new SpinModule(2.0));
    h.publish({1});
    const float load = settled_load(h, 15.0);
    EXPECT_GE(load, 20.0 * 0.99);
    EXPECT_LT(load, 40.0);
}

TEST(RenderLoad, AThreadsFirstBlockCountsOnlyItself) {
    // A device restarted on a new thread (or the bridge taking over) that
    // worked 30 ms before its first block: that block counts its own 2 ms.
    RenderHarness h(kRate);
    h.add_module(1, new SpinModule(2.0));
    h.publish({1});
    for (int i = 0; i < 4; ++i) h.render(kFrames);
    float load = -1.0f;
    std::thread other([&] {
        spin_cpu_ms(30.0);
        g_cpu_load.store(0.0f);
        h.render(kFrames);
        load = g_cpu_load.load();
    });
    other.join();
    EXPECT_GE(load, 20.0f * 0.05f * 0.99f);
    EXPECT_LT(load, 40.0f * 0.05f);
}

}  // namespace
