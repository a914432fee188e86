#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/random.h"
#include "modules/physical/ks_pluck_plus.h"
#include "physical_test_rig.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr int kKs = 109;
constexpr int kKsGate = 2;

std::vector<float> pluck(Module& m, double hz, float sr, int total, int gate = 2000) {
    fill_input(m, 0, 0, volts_for(hz));
    return render_voice(m, 0, kKsGate, total, gate, sr);
}

// The loop length is corrected for the damping filter and the DC blocker, so
// the fundamental stays on the note at any damping.
TEST(KSPluckPlus, PitchStaysOnTheNoteAtAnyDamping) {
    PolyScope poly(1);
    struct Case {
        double hz;
        float damping;
        float sr;
    };
    const Case cases[] = {{110, 0.0f, 48000}, {110, 0.5f, 48000}, {110, 0.9f, 48000}, {440, 0.0f, 48000},
                          {440, 0.5f, 48000}, {440, 0.9f, 48000}, {1760, 0.0f, 48000}, {1760, 0.5f, 48000},
                          {440, 0.5f, 96000}, {110, 0.5f, 44100}};
    for (const Case& c : cases) {
        auto m = make_model(kKs, {{4, c.damping}, {3, 0.999f}});
        const std::vector<float> x = pluck(*m, c.hz, c.sr, 256 + 65536);
        // The longest window over which the note is still well above its decay floor.
        size_t n = 4096;
        for (size_t cand : {8192u, 16384u, 32768u, 65536u})
            if (rms(x, 256 + cand * 3 / 4, cand / 4) > 0.05 * rms(x, 256, cand / 4)) n = cand;
        const double f = peak_near(slice(x, 256, n), c.sr, c.hz);
        EXPECT_NEAR(cents(f, c.hz), 0.0, 3.0) << c.hz << " Hz, damping " << c.damping << " at " << c.sr;
    }
}

// A block at a new sample rate recomputes every cached value: the same
// instance plays in tune at 48 kHz and then at 96 kHz.
TEST(KSPluckPlus, SampleRateChangeRetunes) {
    PolyScope poly(1);
    auto m = make_model(kKs, {{3, 0.999f}});
    pluck(*m, 220, 48000.0f, 8192);
    fill_input(*m, 2, 0, 0.0f);
    m->process(256, 48000.0f);
    const std::vector<float> x = pluck(*m, 220, 96000.0f, 4096 + 65536);
    EXPECT_NEAR(cents(peak_near(slice(x, 4096, 65536), 96000.0, 220.0), 220.0), 0.0, 3.0);
}

// Decay 0 leaves only the pluck: the burst minus its comb copy. With Color 1
// (raw noise) and the shortest comb (one sample) the output is exactly
// 0.15 (u[n] - u[n-1]) over the burst, from the voice's own noise stream, and
// silence once the burst and its copy have passed.
TEST(KSPluckPlus, DecayZeroSoundsOnlyTheBurstMinusItsCombCopy) {
    PolyScope poly(1);
    auto m = make_model(kKs, {{3, 0.0f}, {5, 1.0f}, {6, 0.01f}});
    const uint64_t seed = static_cast<KSPluckPlus*>(m.get())->seed();
    const std::vector<float> x = pluck(*m, 1760, 48000.0f, 1024);
    Xoshiro128Plus g;
    seed_voice_stream(g, seed, 0);
    // Loop length at 1760 Hz, damping 0.5: between 26 and 28 samples.
    int burst = 0;
    float prev = 0.0f;
    for (int i = 0; i < 60; ++i) {
        Xoshiro128Plus peek = g;
        const float u = rand_bipolar_mantissa(peek.next());
        if (std::fabs(x[i] - 0.15f * (u - prev)) > 1e-6f) break;
        g = peek;
        prev = u;
        ++burst;
    }
    EXPECT_GE(burst, 26);
    EXPECT_LE(burst, 28);
    EXPECT_NEAR(x[burst], -0.15f * prev, 1e-6f) << "the comb copy of the last burst sample";
    for (size_t i = burst + 1; i < x.size(); ++i) ASSERT_EQ(x[i], 0.0f) << i;
}

// Vel scales the burst: at Decay 0 the whole output is linear in it, so
// Vel 0.5 gives 10^(-0.9) of the full-strength output sample for sample; an
// unpatched Vel (0) and Vel 1 are both full strength.
TEST(KSPluckPlus, VelocityScalesThePluck) {
    PolyScope poly(1);
    auto m = make_model(kKs, {{3, 0.0f}});
    std::vector<float> by_vel[3];
    const float vels[3] = {0.0f, 1.0f, 0.5f};
    for (int k = 0; k < 3; ++k) {
        m->panic();
        fill_input(*m, 7, 0, vels[k]);
        by_vel[k] = pluck(*m, 440, 48000.0f, 512);
    }
    const float gain = std::pow(10.0f, -0.9f);
    double energy = 0.0;
    for (size_t i = 0; i < 512; ++i) {
        EXPECT_EQ(by_vel[0][i], by_vel[1][i]);
        EXPECT_NEAR(by_vel[2][i], gain * by_vel[1][i], 1e-6f);
        energy += by_vel[1][i] * by_vel[1][i];
    }
    EXPECT_GT(energy, 0.01);
}

// After panic the same gate pattern replays sample for sample (noise, lines
// and filters all restart); a second instance has its own noise.
TEST(KSPluckPlus, PanicReplaysAndInstancesDiffer) {
    PolyScope poly(2);
    auto a = make_model(kKs);
    auto b = make_model(kKs);
    // Two voices with their own gate rhythms; a rise after a fall plucks on top of the ring.
    expect_replay(*a, *b, [](Module& m) {
        std::vector<float> out;
        for (int blk = 0; blk < 40; ++blk) {
            for (int v = 0; v < 2; ++v)
                for (int i = 0; i < 256; ++i) m.in(kKsGate, v)[i] = ((blk * 256 + i) / (1500 + 700 * v)) % 2 == 0;
            m.process(256, 48000.0f);
            for (int v = 0; v < 2; ++v) out.insert(out.end(), m.out(0, v), m.out(0, v) + 256);
        }
        return out;
    });
}

// Through the block render: the voice wakes with its gate, stays awake while
// the gate is held even after the string is silent (Decay 0), rings on after
// the fall and sleeps once its follower has died to -63.5 dB.
TEST(KSPluckPlus, RingsOutThroughTheBlockRender) {
    {
        ModelChain c(kKs, kKsGate, {{3, 0.0f}});
        c.blocks(2);
        EXPECT_FALSE(c.model->awake[0]);
        c.gate->gate[0] = 1.0f;
        c.blocks(40);
        EXPECT_TRUE(c.model->awake[0]) << "held gate, silent string";
        EXPECT_EQ(c.model->out(0, 0)[255], 0.0f);
        c.gate->gate[0] = 0.0f;
        EXPECT_LE(c.blocks_until_asleep(50), 10) << "a silent string sleeps soon after the fall";
    }
    {
        ModelChain c(kKs, kKsGate, {{3, 0.9f}});
        c.gate->gate[0] = 1.0f;
        c.blocks(2);
        c.gate->gate[0] = 0.0f;
        c.blocks(10);
        ASSERT_TRUE(c.model->awake[0]) << "rings after the fall";
        EXPECT_GT(std::fabs(c.model->out(0, 0)[200]) + std::fabs(c.model->out(0, 0)[100]), 0.0f);
        const int slept = c.blocks_until_asleep(2000);
        ASSERT_GT(slept, 0) << "sleeps once rung out";
        EXPECT_FALSE(c.model->is_voice_internally_active(0));
    }
}

TEST(KSPluckPlus, NoiseOnEveryInputStaysFinite) {
    PolyScope poly(16);
    for (float sr : {44100.0f, 96000.0f}) EXPECT_TRUE(soak_finite(kKs, sr, 3.0, 12, 0x1234u + static_cast<uint32_t>(sr)));
    // NaN and infinities on the inputs read as 0.
    auto m = make_model(kKs);
    for (int p = 0; p < 8; ++p) fill_input(*m, p, 0, p % 2 ? NAN : INFINITY);
    m->process(256, 48000.0f);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(std::isfinite(m->out(0, 0)[i]));
}

}  // namespace
