// Debug Box through the real render and its three C-interface queries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "displays_test_rig.h"
#include "render_harness.h"
#include "tovra_api.h"

namespace tovra {
namespace {

// Drives a Debug Box at node 2 from a scripted signal at node 1 and checks what its probe, range
// and pulse queries report. A test sets the source function and the mode, renders blocks, then
// reads the results through the C interface. Readings build up inside the module from block to
// block, so the order of source changes, renders and queries matters.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class DebugBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_set_max_polyphony(4);
        source = new test::SignalSource([](int64_t) { return 0.0f; });
        h.add_module(1, source);
        h.add(2, 197);
        h.wire(1, 0, 2, 0);
        h.publish({1, 2});
    }
    void mode(int m) { h.param(2, 1, static_cast<float>(m)); }
    void run(int blocks, int frames = 256) {
        for (int b = 0; b < blocks; ++b) h.render(frames);
    }
    // Starts at 5 so that a query which writes nothing can be told from one that reports 0 or the
    // empty range.
    struct Range {
        float lo = 5, hi = 5, dc = 5;
        int err = 5;
    };
    Range range(int index = 0) {
        Range r;
        engine_get_range_analyzer(2, index, &r.lo, &r.hi, &r.dc, &r.err);
        return r;
    }
    test::RenderHarness h;
    test::SignalSource* source = nullptr;
};

TEST_F(DebugBoxTest, ProbeShowsTheLastSampleAndTheBlockPeak) {
    source->set([](int64_t f) { return (f % 256) == 100 ? -0.9f : 0.3f; });
    run(4);
    float current = 0, peak = 0;
    engine_get_probe_values(2, 0, &current, &peak);
    EXPECT_FLOAT_EQ(current, 0.3f);
    EXPECT_FLOAT_EQ(peak, 0.9f);
    source->set([](int64_t) { return 0.1f; });
    run(1);
    engine_get_probe_values(2, 0, &current, &peak);
    EXPECT_FLOAT_EQ(peak, 0.1f);  // the peak starts again every block
}

TEST_F(DebugBoxTest, RangeStartsEmptyKeepsNonFiniteOutAndAveragesEachSecond) {
    mode(1);
    Range r = range();
    EXPECT_EQ(r.lo, 1e9f);
    EXPECT_EQ(r.hi, -1e9f);
    run(1);  // one silent block
    r = range();
    EXPECT_EQ(r.lo, 0.0f);
    EXPECT_EQ(r.hi, 0.0f);
    EXPECT_EQ(r.err, 0);

    // One silent block has already run, so frames 2000 and 3000 both fall inside the next 200
    // blocks. Its 256 zeros pull the first second's mean to about 0.249, which the 0.01 tolerance
    // allows.
    source->set([](int64_t f) { return f == 2000 ? kNaN : (f == 3000 ? -0.4f : 0.25f); });
    run(200);  // a bit over a second
    r = range();
    EXPECT_EQ(r.err, 1);
    EXPECT_FLOAT_EQ(r.lo, -0.4f);
    EXPECT_FLOAT_EQ(r.hi, 0.25f);
    EXPECT_NEAR(r.dc, 0.25f, 0.01f);
    source->set([](int64_t) { return 0.1f; });
    // 400 blocks are 102400 frames, over two seconds at 48 kHz. The second that mixes 0.25 and 0.1
    // ends and a full second of 0.1 follows, hence the tight tolerance.
    run(400);
    r = range();
    EXPECT_NEAR(r.dc, 0.1f, 1e-4f);
    EXPECT_EQ(r.err, 1);  // only a reset clears it
}

TEST_F(DebugBoxTest, PulseCountsEdgesAndMeasuresTheHighStretch) {
    mode(2);
    run(2);
    // High for 580 - 100 = 480 frames, 10 ms at 48 kHz. The stretch begins in the first of the
    // four blocks and ends in the third, so the width must carry across block borders.
    source->set([start = source->now](int64_t f) { return f >= start + 100 && f < start + 580 ? 1.0f : 0.0f; });
    run(4);
    int count = -1;
    float width = -1;
    engine_get_pulse_sniffer(2, 0, &count, &width);
    EXPECT_EQ(count, 1);
    EXPECT_NEAR(width, 10.0f, 1e-3f);
    // Mode changes keep every reading; Power off and on clears them all.
    mode(0);
    run(1);
    engine_get_pulse_sniffer(2, 0, &count, &width);
    EXPECT_EQ(count, 1);
    h.param(2, 0, 0.0f);
    run(1);
    h.param(2, 0, 1.0f);
    run(1);
    engine_get_pulse_sniffer(2, 0, &count, &width);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(width, 0.0f);
    mode(1);
    EXPECT_EQ(range().lo, 1e9f);
}

TEST_F(DebugBoxTest, EntriesFollowThePolyphony) {
    source->set([](int64_t) { return 0.5f; });
    run(3);
    float current = 7, peak = 7;
    engine_get_probe_values(2, 1, &current, &peak);  // entry 1 keeps its initial values
    EXPECT_EQ(current, 0.0f);
    EXPECT_EQ(peak, 0.0f);
    // The call above wrote zeros; back to 7 so that a write by the next three calls would show.
    current = peak = 7;
    engine_get_probe_values(2, 4, &current, &peak);  // polyphony 4: nothing written
    engine_get_probe_values(2, -1, &current, &peak);
    engine_get_probe_values(1, 0, &current, &peak);  // not a Debug Box
    EXPECT_EQ(current, 7.0f);
    EXPECT_EQ(peak, 7.0f);
    Range r = range(4);
    EXPECT_EQ(r.lo, 5.0f);
    EXPECT_EQ(r.err, 5);
    engine_get_probe_values(2, 0, nullptr, nullptr);
}

}  // namespace
}  // namespace tovra
