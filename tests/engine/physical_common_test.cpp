#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "modules/physical/physical_common.h"

using namespace tovra;

namespace {

// Impulse response of a line of length d.
template <class Line>
std::vector<float> impulse_response(Line& line, float d, int n) {
    line.clear();
    line.set_length(d);
    std::vector<float> h;
    for (int i = 0; i < n; ++i) h.push_back(line.tick(i == 0 ? 1.0f : 0.0f));
    return h;
}

// The linear line splits an impulse between the two samples around its length.
TEST(PhysicalDelayLines, LinearLineInterpolatesBetweenNeighbours) {
    auto line = std::make_unique<LinearDelay>();
    for (float d : {0.0f, 1.0f, 10.25f, 100.5f, 8190.0f}) {
        const int whole = static_cast<int>(d);
        const float frac = d - static_cast<float>(whole);
        const std::vector<float> h = impulse_response(*line, d, 8200);
        for (int i = 0; i < static_cast<int>(h.size()); ++i) {
            const float want = i == whole ? 1.0f - frac : (i == whole + 1 ? frac : 0.0f);
            ASSERT_NEAR(h[i], want, 1e-6f) << d << " at " << i;
        }
    }
    // Lengths beyond the buffer are held at 8190.
    line->set_length(20000.0f);
    EXPECT_EQ(line->length, 8190.0f);
}

// The allpass line passes all energy and delays low frequencies by its length
// (the impulse response's centre of mass).
TEST(PhysicalDelayLines, AllpassLineDelaysByItsLength) {
    auto line = std::make_unique<AllpassDelay>();
    for (float d : {0.5f, 1.3f, 3.7f, 100.5f, 1000.25f, 16382.0f}) {
        const std::vector<float> h = impulse_response(*line, d, 16384 + 200);
        double sum = 0.0, moment = 0.0, energy = 0.0;
        for (size_t i = 0; i < h.size(); ++i) {
            sum += h[i];
            moment += static_cast<double>(i) * h[i];
            energy += static_cast<double>(h[i]) * h[i];
        }
        EXPECT_NEAR(sum, 1.0, 1e-4) << d;
        EXPECT_NEAR(energy, 1.0, 1e-4) << d;
        EXPECT_NEAR(moment / sum, d, 2e-3 * std::max(1.0f, d / 100.0f)) << d;
    }
}

TEST(PhysicalVibrato, FoldedSineFollowsTheSine) {
    float worst = 0.0f;
    for (int k = 0; k <= 4000; ++k) {
        const float p = static_cast<float>(k) / 4000.0f;
        worst = std::max(worst, std::fabs(folded_sine(p) - static_cast<float>(std::sin(2.0 * M_PI * p))));
    }
    EXPECT_LT(worst, 1e-5f);
}

// A settled set fills its rows with the targets and steps nothing; once one
// smoother moves, every smoother steps once per frame.
TEST(PhysicalSmootherRows, SettledSetsSkipTheSteps) {
    SmoothedParameter a(0.25f), b(1.0f);
    SmoothedParameter* const list[2] = {&a, &b};
    static float rows[2][kMaxFrames];
    fill_smoother_rows(list, rows, 64, 48000.0f, true);
    EXPECT_EQ(a.coef, 0.0f) << "not prepared: nothing stepped";
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(rows[0][i] == 0.25f && rows[1][i] == 1.0f);

    b.set(2.0f);
    SmoothedParameter ref_b(1.0f);
    ref_b.set(2.0f);
    fill_smoother_rows(list, rows, 64, 48000.0f, true);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(rows[0][i], 0.25f);
        ASSERT_EQ(rows[1][i], ref_b.step(48000.0f)) << i;
    }
    EXPECT_GT(rows[1][63], rows[1][0]);
    EXPECT_LT(rows[1][63], 2.0f);
    EXPECT_GT(a.coef, 0.0f) << "stepped with the others";
}

// Per-voice streams from one seed are distinct, and seeding again replays them.
TEST(PhysicalSeeding, VoiceStreamsAreDistinctAndReplay) {
    const uint64_t seed = 0x0123456789ABCDEFull;
    uint32_t first[kMaxVoices];
    for (int v = 0; v < kMaxVoices; ++v) {
        Xoshiro128Plus g;
        seed_voice_stream(g, seed, v);
        first[v] = g.next();
        for (int w = 0; w < v; ++w) EXPECT_NE(first[v], first[w]) << v << " " << w;
    }
    // Voice v's words are words v + 2 .. v + 5 of the SplitMix64 stream: voice 1's
    // first three words are voice 0's last three.
    Xoshiro128Plus v0, v1;
    seed_voice_stream(v0, seed, 0);
    seed_voice_stream(v1, seed, 1);
    EXPECT_EQ(v1.s[0], v0.s[1]);
    EXPECT_EQ(v1.s[2], v0.s[3]);
    Xoshiro128Plus again;
    seed_voice_stream(again, seed, 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(v0.next(), again.next());
}

}  // namespace
