// The application thread working on the engine while another thread renders
// blocks, as the audio device does: publications, parameter changes, panics,
// sample loads and evictions, recording start and stop. Each case checks the
// rendered output stays finite; under ThreadSanitizer (the tsan_handoff_tests
// program) each also proves the hand-offs between the threads race-free.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_globals.h"
#include "reaper.h"
#include "render_harness.h"
#include "samples_test_util.h"
#include "test_modules.h"
#include "tovra_api.h"

using namespace tovra;
using namespace tovra::test;

namespace {

// Renders 128-frame blocks on its own thread until stopped, as a device
// callback would (resets requested meanwhile are carried out there).
class RenderThread {
public:
    RenderThread() {
        // The running flag goes up before the thread exists, so engine calls made right after
        // construction already find audio marked as running.
        g_is_audio_running.store(true);
        thread_ = std::thread([this] {
            // Room for 128 interleaved stereo frames, allocated once before the loop and reused
            // for every block.
            std::vector<float> out(2 * 128);
            while (!stop_.load(std::memory_order_acquire)) {
                process_audio(out.data(), 2, 128, 48000.0f);
                for (float x : out)
                    if (!std::isfinite(x)) non_finite_.store(true, std::memory_order_relaxed);
                // The count rises after the block's samples have been checked, and the release
                // pairs with the acquire in wait_blocks, so a waiter that sees the new count also
                // sees what that block did.
                blocks_.fetch_add(1, std::memory_order_release);
            }
        });
    }
    // A std::thread destroyed while joinable ends the program, so leaving a case by any path has
    // to join here. The cases declare the harness before this object, so rendering ends before the
    // harness goes away.
    ~RenderThread() { stop(); }
    void stop() {
        // Makes a second call, such as the destructor's after an explicit stop, do nothing.
        if (!thread_.joinable()) return;
        stop_.store(true, std::memory_order_release);
        thread_.join();
        // Lowered only after the join, when no block can be running any more; the reaper is then
        // given time to finish what the last blocks handed over.
        g_is_audio_running.store(false);
        reaper_wait_idle();
    }
    // Waits until n more blocks have been rendered.
    void wait_blocks(long n) const {
        // The first block to end may have begun before this call, so n = 1 promises only that a
        // block has ended since, while n = 2 also covers one that began afterwards. There is no
        // timeout: with the thread stopped the loop would not end.
        const long target = blocks_.load(std::memory_order_acquire) + n;
        while (blocks_.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    long blocks() const { return blocks_.load(std::memory_order_acquire); }
    bool saw_non_finite() const { return non_finite_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> non_finite_{false};
    std::atomic<long> blocks_{0};
    std::thread thread_;
};

constexpr int kSine = 0, kOutput = 3, kVca = 9, kLoopingSampler = 122, kRecorder = 902;

TEST(RenderHandOffs, PublicationsParametersAndRemovalsWhileRendering) {
    RenderHarness h;
    for (int i = 0; i < 6; ++i) {
        h.add(10 + i, kSine, 4, 1);
        h.wire(10 + i, 0, 100, i % 2);
    }
    h.add(100, kOutput, 2, 0);
    h.publish();
    RenderThread render;
    for (int round = 0; round < 40; ++round) {
        // Ids run through 20 to 23, even ones as sines and odd ones as VCAs. Only every third
        // round removes its node, so round 4 adds id 20 again while the one from round 0 is still
        // there.
        const int id = 20 + round % 4;
        h.add(id, round % 2 ? kVca : kSine, 4, 1);
        h.wire(10 + round % 6, 0, id, 0);
        h.wire(id, 0, 100, round % 2);
        // Round 5 sets parameter 0 on node 15 and parameters 1 to 3 on nodes 10 to 12, so the
        // writes move across all six oscillators.
        for (int p = 0; p < 4; ++p) engine_set_param(10 + (round + p) % 6, p, 0.1f * (round % 9));
        h.publish();
        render.wait_blocks(1);
        if (round % 3 == 2) {
            h.remove(id);
            h.publish();
        }
        engine_announce_wire_removal(10, 0, 100, 0, 0);
    }
    render.wait_blocks(2);
    render.stop();
    EXPECT_FALSE(render.saw_non_finite());
}

TEST(RenderHandOffs, PanicsAndPolyphonyChangesWhileRendering) {
    RenderHarness h;
    auto* gate = new GateSourceModule();
    h.add_module(1, gate);
    h.add_module(2, new TailModule(true));
    h.wire(1, 0, 2, 0);
    h.add(3, kSine, 4, 1);
    h.wire(2, 0, 4, 0);
    h.wire(3, 0, 4, 1);
    h.add(4, kOutput, 2, 0);
    h.poly(3, true);
    h.publish();
    RenderThread render;
    for (int round = 0; round < 60; ++round) {
        engine_panic();
        if (round % 10 == 0) engine_render_canonicalize();
        // Rounds 0, 7, 14 and so on alternate between 8 and 4 voices, because multiples of 7
        // alternate between even and odd.
        if (round % 7 == 0) engine_set_max_polyphony(round % 2 ? 4 : 8);
        engine_set_bpm(90.0f + round);
        engine_transport_play(round % 2);
        // Without the wait all sixty rounds could pass before a single block had run.
        render.wait_blocks(1);
    }
    render.stop();
    EXPECT_FALSE(render.saw_non_finite());
}

TEST(RenderHandOffs, SampleLoadsAndEvictionsWhilePlaying) {
    smp::TempDir dir;
    const std::string a = dir / "a.wav", b = dir / "b.wav";
    smp::write_mono_wav(a, 4800, [](int i) { return 0.5f * std::sin(0.01f * i); });
    smp::write_mono_wav(b, 9600, [](int i) { return (i % 100) < 50 ? 0.25f : -0.25f; });
    RenderHarness h;
    h.add(1, kLoopingSampler);
    h.add(2, kLoopingSampler);
    h.wire(1, 0, 3, 0);
    h.wire(2, 0, 3, 1);
    h.add(3, kOutput, 2, 0);
    h.publish();
    // Loaded before rendering starts, so one sampler already has its sample when the first block
    // runs.
    ASSERT_EQ(engine_load_sample(1, a.c_str()), 1);
    RenderThread render;
    for (int round = 0; round < 30; ++round) {
        // Odd rounds load into node 1 and even ones into node 2; every third round takes b.wav, so
        // round 6 puts b into node 2.
        EXPECT_EQ(engine_load_sample(round % 2 ? 1 : 2, round % 3 ? a.c_str() : b.c_str()), 1);
        render.wait_blocks(1);
        if (round % 5 == 4) engine_evict_unused_samples();
        if (round % 8 == 7) {
            // The removal is published on its own before the same id comes back, with no block
            // awaited between. Round 7 does this first, and round 8 is the next to load into node
            // 2.
            h.remove(2);
            h.publish();
            h.add(2, kLoopingSampler);
            h.wire(2, 0, 3, 1);
            h.publish();
        }
    }
    render.stop();
    EXPECT_FALSE(render.saw_non_finite());
}

TEST(RenderHandOffs, RecordingStartsAndStopsWhileRendering) {
    smp::TempDir dir;
    RenderHarness h;
    h.add(1, kSine, 4, 1);
    h.add(2, kRecorder);
    h.wire(1, 0, 2, 0);
    h.wire(1, 0, 2, 1);
    h.wire(1, 0, 3, 0);
    h.add(3, kOutput, 2, 0);
    h.publish();
    h.param(2, 2, 1.0f);  // mode Manual: a take opens as soon as it is armed
    ASSERT_EQ(engine_recording_set_target(2, dir.path().c_str(), "take"), 0);
    RenderThread render;
    for (int round = 0; round < 12; ++round) {
        EXPECT_EQ(engine_recording_set_record(2, 1), 0);
        render.wait_blocks(4);
        (void)engine_recording_get_state(2);
        // Falls inside an open take in rounds 3, 7 and 11, before recording is switched off.
        if (round % 4 == 3) engine_panic();
        EXPECT_EQ(engine_recording_set_record(2, 0), 0);
        render.wait_blocks(1);
    }
    // Removing the armed recorder hands its writer to the reaper.
    EXPECT_EQ(engine_recording_set_record(2, 1), 0);
    render.wait_blocks(2);
    h.remove(2);
    h.publish();
    render.wait_blocks(2);
    // Stopping also waits for the reaper, so the writer handed over is dealt with before the
    // temporary directory, declared first and destroyed last, goes away.
    render.stop();
    EXPECT_FALSE(render.saw_non_finite());
}

}  // namespace
