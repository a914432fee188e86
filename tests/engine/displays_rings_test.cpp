// Vector Scope and Display Multimode: complete rings in every publication,
// Freeze, Power and Mode, through the real render and the C interface.
#include <gtest/gtest.h>

#include <vector>

#include "displays_test_rig.h"
#include "modules/displays/ring_displays.h"
#include "render_harness.h"
#include "tovra_api.h"

namespace tovra {
namespace {

// Feeds a ramp whose value is its own frame number into two ring displays and checks the rings
// read back through the C interface. Since a sample names the frame it came from, a gap, repeat or
// stale stretch shows as a wrong value. A fetch returns the ring with a position, the slot after
// the newest entry, and the checks walk back from there. The last test uses a constant signal
// instead, to check level scaling.
constexpr int kRing = 8192;

// The ramp is never negative, so a -7 left in a buffer or in pos means the query did not write it.
struct Fetched {
    std::vector<float> x = std::vector<float>(kRing, -7.0f);
    std::vector<float> y = std::vector<float>(kRing, -7.0f);
    int pos = -7;
};

Fetched gonio(int node) {
    Fetched f;
    engine_get_goniometer(node, f.x.data(), f.y.data(), &f.pos);
    return f;
}

Fetched strip(int node) {
    Fetched f;
    engine_get_stripchart(node, f.x.data(), &f.pos);
    return f;
}

// Entry (pos + k) is the k-th oldest; a ring fed with a ramp of step `step`
// reads as one continuous ramp ending at `newest`. Values below `first` were
// recorded as 0 (the display wakes after the first block) or not yet written.
::testing::AssertionResult continuous(const std::vector<float>& ring, int pos, float newest, float step,
                                      float first) {
    // Adding kRing keeps the index from going negative: with pos 0 the newest entry is slot 8191
    // and the oldest, k = 8191, is slot 0. The exact compare holds because frame numbers this
    // small are whole numbers a float stores without rounding.
    for (int k = 0; k < kRing; ++k) {
        const float v = ring[(pos + kRing - 1 - k) % kRing];
        const float want = newest - step * static_cast<float>(k);
        if (want < first) {
            if (v != 0.0f) return ::testing::AssertionFailure() << "unwritten entry " << k << " reads " << v;
        } else if (v != want) {
            return ::testing::AssertionFailure() << "entry " << k << " back reads " << v << ", want " << want;
        }
    }
    return ::testing::AssertionSuccess();
}

class RingDisplays : public ::testing::Test {
protected:
    void SetUp() override {
        // With one voice the level scaling is 1, so the rings hold the ramp's own values.
        engine_set_max_polyphony(1);
        source = new test::SignalSource([](int64_t f) { return static_cast<float>(f); });
        h.add_module(1, source);
        h.add(2, 415);
        h.add(3, 416);
        h.wire(1, 0, 2, 0);
        h.wire(1, 0, 2, 1);
        h.wire(1, 0, 3, 0);
        h.publish({1, 2, 3});
    }
    test::RenderHarness h;
    test::SignalSource* source = nullptr;
};

TEST_F(RingDisplays, EveryPublicationIsACompleteRing) {
    // Block sizes that do not divide the ring, across several wraps.
    const int sizes[] = {256, 1000, 77, 4096, 513};
    for (int b = 0; b < 60; ++b) {
        h.render(b == 0 ? 256 : sizes[b % 5]);
        const Fetched g = gonio(2);
        const float newest = static_cast<float>(source->now - 1);
        ASSERT_EQ(g.pos, static_cast<int>(source->now % kRing)) << b;
        ASSERT_TRUE(continuous(g.x, g.pos, newest, 1.0f, 256.0f)) << "block " << b;
        ASSERT_TRUE(continuous(g.y, g.pos, newest, 1.0f, 256.0f)) << "block " << b;
        const Fetched s = strip(3);
        // One point per 16 frames, with the remainder carried into the next block. After 256 +
        // 1000 = 1256 frames there are 78 points, the newest reads 78 * 16 - 1 = 1247, and 8
        // frames wait for the next block.
        const int64_t points = source->now / 16;
        ASSERT_EQ(s.pos, static_cast<int>(points % kRing));
        if (points > 0) ASSERT_TRUE(continuous(s.x, s.pos, static_cast<float>(points * 16 - 1), 16.0f, 256.0f)) << b;
    }
}

TEST_F(RingDisplays, StripChartAdvancesSixteenPointsPerBlock) {
    int last = 0;
    for (int b = 0; b < 10; ++b) {
        h.render(256);
        const Fetched s = strip(3);
        // Adding kRing before the modulo keeps the difference positive if the position wraps.
        // Starting from 0, this also requires the first block to advance, although it records
        // zeros.
        EXPECT_EQ((s.pos - last + kRing) % kRing, 16);
        last = s.pos;
    }
}

TEST_F(RingDisplays, FreezeHoldsAndPowerOffClears) {
    for (int b = 0; b < 10; ++b) h.render(256);
    h.param(2, 1, 1.0f);  // Freeze
    const Fetched a = gonio(2);
    for (int b = 0; b < 5; ++b) h.render(256);
    const Fetched b2 = gonio(2);
    EXPECT_EQ(a.x, b2.x);
    EXPECT_EQ(a.y, b2.y);
    EXPECT_EQ(a.pos, b2.pos);
    h.param(2, 1, 0.0f);

    h.param(2, 0, 0.0f);
    h.param(3, 0, 0.0f);
    // A block must render while Power is off, or the render would only ever see it on.
    h.render(256);
    h.param(2, 0, 1.0f);
    h.param(3, 0, 1.0f);
    // Nothing has rendered since Power came back, so these zeros are the cleared rings themselves.
    // Only x is compared because strip() leaves y at -7.
    for (const Fetched& f : {gonio(2), strip(3)}) {
        EXPECT_EQ(f.pos, 0);
        for (int i = 0; i < kRing; ++i) ASSERT_EQ(f.x[i], 0.0f);
    }
    h.render(256);
    EXPECT_EQ(gonio(2).pos, 256);
}

TEST_F(RingDisplays, OnlyModulationModeRecords) {
    h.render(256);
    auto* display = dynamic_cast<DisplayMultimode*>(h.module(3));
    ASSERT_NE(display, nullptr);
    // Taken after a first block so that the test relies on the increase per block and not on the
    // starting value.
    const uint32_t seq = display->sequence();
    h.render(256);
    EXPECT_EQ(display->sequence(), seq + 1);
    h.param(3, 1, 2.0f);  // Waveform
    for (int b = 0; b < 4; ++b) h.render(256);
    EXPECT_EQ(display->sequence(), seq + 1);
}

TEST_F(RingDisplays, PositionOnlyFetchAndMissingBuffers) {
    for (int b = 0; b < 3; ++b) h.render(256);
    int pos = -1;
    engine_get_goniometer(2, nullptr, nullptr, &pos);
    // Three blocks of 256 frames give 768, and 768 / 16 = 48 points on the strip chart below.
    EXPECT_EQ(pos, 768);
    Fetched f;
    engine_get_goniometer(2, nullptr, f.y.data(), nullptr);
    EXPECT_EQ(f.y[767], 767.0f);
    EXPECT_EQ(f.y[255], 0.0f);  // the first block, before the display woke
    engine_get_stripchart(3, nullptr, &pos);
    EXPECT_EQ(pos, 48);
    engine_get_stripchart(2, f.x.data(), &pos);  // not a strip chart
    EXPECT_EQ(f.x[0], -7.0f);
}

TEST(RingDisplaysPoly, ScalingFollowsThePolyphony) {
    test::RenderHarness h;
    engine_set_max_polyphony(4);
    auto* src = new test::SignalSource([](int64_t) { return 0.8f; }, true, 1);
    h.add_module(1, src);
    h.add(2, 415);
    h.add(3, 416);
    h.wire(1, 0, 2, 0);
    h.wire(1, 0, 3, 0);
    h.publish({1, 2, 3});
    for (int b = 0; b < 4; ++b) h.render(256);
    const Fetched g = gonio(2);
    // At polyphony 4 the goniometer halves the level, 0.8 / sqrt(4) = 0.4, while the strip chart
    // divides by the full count, 0.8 / 4 = 0.2. The second goniometer input is not wired, so y
    // reads 0.
    EXPECT_FLOAT_EQ(g.x[(g.pos + kRing - 1) % kRing], 0.4f);
    EXPECT_FLOAT_EQ(g.y[(g.pos + kRing - 1) % kRing], 0.0f);
    const Fetched s = strip(3);
    EXPECT_FLOAT_EQ(s.x[(s.pos + kRing - 1) % kRing], 0.2f);
}

}  // namespace
}  // namespace tovra
