#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/physical/beer_bottle.h"
#include "physical_test_rig.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr int kBottle = 368;
constexpr int kBottleGate = 1;

std::vector<float> blow(Module& m, double hz, int total, int gate, float sr = 48000.0f, int v = 0) {
    fill_input(m, 0, v, volts_for(hz));
    return render_voice(m, v, kBottleGate, total, gate, sr);
}

TEST(BeerBottle, BlowsAtTheNote) {
    PolyScope poly(1);
    for (float noise : {0.0f, 0.3f})
        for (double hz : {220.0, 440.0})
            for (float sr : {48000.0f, 96000.0f}) {
                auto m = make_model(kBottle, {{3, noise}});
                const std::vector<float> x = blow(*m, hz, 9600 + 65536, 200000, sr);
                EXPECT_NEAR(cents(peak_near(slice(x, 9600, 65536), sr, hz), hz), 0.0, 50.0)
                    << hz << " Hz, noise " << noise << " at " << sr;
            }
}

// Thump 0 high-passes at half the note; Thump 1 keeps the DC-blocked signal
// with its low onset pop. Breath 1 adds the mouth-noise path.
TEST(BeerBottle, ThumpAndBreathPaths) {
    PolyScope poly(1);
    auto onset_low = [](float thump) {
        auto m = make_model(kBottle, {{7, thump}, {3, 0.0f}, {8, 0.0f}});
        const std::vector<float> x = blow(*m, 880.0, 4096, 4096);
        const std::vector<double> p = power_spectrum(x);
        double low = 0.0;
        for (size_t k = 1; k < static_cast<size_t>(200.0 * 4096 / 48000.0); ++k) low += p[k];
        return low;
    };
    EXPECT_GT(onset_low(1.0f), 10.0 * onset_low(0.0f));
    auto level = [](float breath) {
        auto m = make_model(kBottle, {{8, breath}, {3, 0.0f}});
        return rms(blow(*m, 220.0, 24000, 24000), 12000);
    };
    EXPECT_GT(level(1.0f), level(0.0f));
}

TEST(BeerBottle, PanicReplaysAndInstancesDiffer) {
    PolyScope poly(2);
    auto a = make_model(kBottle);
    auto b = make_model(kBottle);
    expect_replay(*a, *b, notes(kBottleGate, 330.0, 8192, 5000));
}

// Held: awake. Released: the envelope falls at the attack rate
// (0.8 / (0.02 kr) frames at full strength), then the 50 ms follower to 1e-4.
TEST(BeerBottle, RingsOutThroughTheBlockRender) {
    ModelChain c(kBottle, kBottleGate);
    c.gate->gate[0] = 1.0f;
    c.blocks(40);
    ASSERT_TRUE(c.model->awake(0));
    EXPECT_GT(std::fabs(c.model->out(0, 0)[100]) + std::fabs(c.model->out(0, 0)[200]), 0.0f);
    c.gate->gate[0] = 0.0f;
    c.blocks(1);
    ASSERT_TRUE(c.model->awake(0)) << "releasing";
    const int slept = c.blocks_until_asleep(500);
    ASSERT_GT(slept, 0);
    EXPECT_GT(slept, 3);
    EXPECT_FALSE(c.model->is_voice_internally_active(0));
}

// A voice whose state turns non-finite restarts from silence (idle, with its
// gate still high, so it stays silent until the next rise); the other voices
// play on untouched.
TEST(BeerBottle, NonFiniteVoiceResetsAloneWhileOthersPlayOn) {
    PolyScope poly(3);
    auto m = make_model(kBottle);
    auto* bottle = static_cast<BeerBottle*>(m.get());
    const FaultRuns r = run_with_fault(*m, kBottleGate, [bottle] { bottle->inject_fault(1); });
    EXPECT_EQ(bottle->guard_resets(), 1);
    EXPECT_EQ(r.faulty[1][1536], 0.0f) << "the faulted frame reads 0";
    for (size_t i = 1536; i < r.faulty[1].size(); ++i) ASSERT_LT(std::fabs(r.faulty[1][i]), 1e-3f) << i;
}

TEST(BeerBottle, NoiseOnEveryInputStaysFinite) {
    PolyScope poly(16);
    for (float sr : {44100.0f, 96000.0f}) EXPECT_TRUE(soak_finite(kBottle, sr, 3.0, 9, 9u));
}

}  // namespace
