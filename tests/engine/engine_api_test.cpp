/*
 * Checks the engine's global controls, its log path and its seed generator through their public
 * calls. The setter test writes a value, reads it back and compares it exactly with the clamped
 * one. The log tests share one line buffer and the process-wide logger, so each clears the buffer
 * first and unregisters its callback last. Lines pushed to the real-time ring reach the callback
 * only when the ring is drained.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_globals.h"
#include "engine_log.h"
#include "render_harness.h"

using namespace tovra;

namespace {

TEST(EngineApi, SettersClampTheirValues) {
    tovra::test::RenderHarness h;
    struct Case {
        void (*set)(float);
        float (*get)();
        float in, want;
    };
    auto bpm = [] { return engine_get_bpm(); };
    auto vol = [] { return master_volume.load(); };
    auto pan = [] { return master_pan.load(); };
    // Pairs just outside and inside each range: tempo keeps to 20..300, volume and pan to 0..1, so
    // 500 BPM reads back as 300 and pan -1 as 0.
    const Case cases[] = {
        {engine_set_bpm, bpm, 10.0f, 20.0f},           {engine_set_bpm, bpm, 500.0f, 300.0f},
        {engine_set_bpm, bpm, 133.0f, 133.0f},         {engine_set_master_volume, vol, 1.5f, 1.0f},
        {engine_set_master_volume, vol, -0.2f, 0.0f},  {engine_set_master_pan, pan, 2.0f, 1.0f},
        {engine_set_master_pan, pan, -1.0f, 0.0f},     {engine_set_master_pan, pan, 0.25f, 0.25f},
    };
    for (const Case& c : cases) {
        c.set(c.in);
        EXPECT_EQ(c.get(), c.want) << c.in;
    }
    struct PolyCase {
        int in, want;
    };
    // Polyphony is held to 1..16: 0 and -4 both become 1, so at least one voice remains.
    for (PolyCase c : {PolyCase{17, 16}, PolyCase{0, 1}, PolyCase{-4, 1}, PolyCase{5, 5}}) {
        engine_set_max_polyphony(c.in);
        EXPECT_EQ(current_polyphony.load(), c.want) << c.in;
    }
    EXPECT_EQ(engine_get_max_voices(), 16);
    // A non-zero argument means play and reads back as 1, not as the 3 passed in.
    engine_transport_play(3);
    EXPECT_EQ(engine_get_transport_playing(), 1);
    engine_transport_play(0);
    EXPECT_EQ(engine_get_transport_playing(), 0);
    g_midi_activity.store(true);
    // Reading the flag also clears it, so one stored event is reported once and the second call
    // gives 0.
    EXPECT_EQ(engine_check_midi_activity(), 1);
    EXPECT_EQ(engine_check_midi_activity(), 0);
}

std::vector<std::pair<std::string, int>> g_lines;
void collect(const char* text, int level) { g_lines.emplace_back(text, level); }

void push_warnings(int n) {
    char line[kRtLogTextBytes] = {};
    for (int i = 0; i < n; ++i) {
        std::memset(line, 0, sizeof line);
        std::snprintf(line, sizeof line, "RtAudio Warning: Stream underflow/overflow detected. %d", i);
        rt_log_push(line, 2);
    }
}

TEST(EngineLog, RealTimeRingKeepsAtMost64LinesInOrder) {
    g_lines.clear();
    engine_set_logger(collect);
    engine_drain_rt_log();
    EXPECT_TRUE(g_lines.empty()) << "an empty ring calls nothing";
    push_warnings(70);
    engine_drain_rt_log();
    ASSERT_EQ(g_lines.size(), 64u);
    EXPECT_EQ(g_lines.front().first, "RtAudio Warning: Stream underflow/overflow detected. 0");
    EXPECT_EQ(g_lines.back().first, "RtAudio Warning: Stream underflow/overflow detected. 63");
    EXPECT_EQ(g_lines.back().second, 2);
    engine_set_logger(nullptr);
}

TEST(EngineLog, WithoutCallbackLinesAreDroppedNotKept) {
    g_lines.clear();
    engine_set_logger(nullptr);
    engine_log("before any callback", 1);
    push_warnings(3);
    // Draining with no logger still empties the ring, which is why the second drain has nothing to
    // hand to the new callback.
    engine_drain_rt_log();
    engine_set_logger(collect);
    engine_drain_rt_log();
    EXPECT_TRUE(g_lines.empty());
    // Unlike ring lines, this one arrives without a drain.
    engine_log("now", 3);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].second, 3);
    engine_set_logger(nullptr);
}

TEST(EngineSeeds, DistinctWithinAProcess) {
    std::vector<uint32_t> seeds;
    for (int i = 0; i < 1000; ++i) seeds.push_back(next_engine_seed());
    // Sorting puts equal seeds side by side, so adjacent_find reaches the end only if all 1000
    // differ.
    std::sort(seeds.begin(), seeds.end());
    EXPECT_EQ(std::adjacent_find(seeds.begin(), seeds.end()), seeds.end());
}

}  // namespace
