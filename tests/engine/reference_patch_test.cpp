// The reference patch that render_reference and its benchmark play: built
// through the C interface, it sounds, stays finite and below clipping, holds
// its level from one re-strike to the next, and each voice's LFO runs at
// 0.3 Hz + 0.05 Hz x voice.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "reference_patch.h"
#include "render_harness.h"

namespace tovra {
namespace {

using namespace reference;

TEST(ReferencePatch, VelocitiesGiveTheVoiceLfoRates) {
    for (int v = 0; v < 16; ++v) {
        SCOPED_TRACE(v);
        const int vel = lfo_velocity(v);
        ASSERT_GE(vel, 1);
        ASSERT_LE(vel, 127);
        const double rate = kLfoBaseRate * std::exp2(6.0 * kLfoRateDepth * vel / 127.0);
        EXPECT_NEAR(rate / (0.3 + 0.05 * v), 1.0, 0.01);
    }
}

struct PatchCase {
    FilterKind filter;
    int voices;
};

class ReferencePatchRender : public testing::TestWithParam<PatchCase> {};

TEST_P(ReferencePatchRender, SoundsAndHoldsItsLevel) {
    test::RenderHarness h;  // resets the engine before and after
    Options o;
    o.voices = GetParam().voices;
    o.filter = GetParam().filter;
    build(o);
    ChordPlayer player(o.voices, o.block, o.rate);
    const int second = static_cast<int>(o.rate / o.block);
    std::vector<float> out(static_cast<size_t>(o.block) * 2);
    double energy[4] = {};
    float peak = 0.0f;
    for (int b = 0; b < 4 * second; ++b) {
        player.before_block();
        process_audio(out.data(), 2, o.block, o.rate);
        for (float x : out) {
            ASSERT_TRUE(std::isfinite(x));
            peak = std::max(peak, std::fabs(x));
            energy[b / second] += static_cast<double>(x) * x;
        }
    }
    EXPECT_GT(peak, 0.01f);
    EXPECT_LT(peak, 0.9f);
    // The delay and the reverb fill during the first second; from then on
    // every second holds two re-strikes and the level stays within 3 dB.
    for (int s = 2; s < 4; ++s) EXPECT_NEAR(10.0 * std::log10(energy[s] / energy[1]), 0.0, 3.0) << s;
    clear();
}

INSTANTIATE_TEST_SUITE_P(Variants, ReferencePatchRender,
                         testing::Values(PatchCase{FilterKind::Svf, 1}, PatchCase{FilterKind::Svf, 16},
                                         PatchCase{FilterKind::Ladder, 4}));

}  // namespace
}  // namespace tovra
