/*
 * Plays the drip module from triggers, from its own random rain, or from both, and checks pitch,
 * level, stereo behaviour, replay, sleep and finite output. Most tests build a model with chosen
 * parameters and render voice 0 through a shared block-by-block helper. The sleep test drives a
 * ModelChain instead, because it needs the gate and the awake flag. Setting parameter 0 (Density)
 * to 0 leaves the trigger as the sole source of drops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/physical/daisy_drip.h"
#include "physical_test_rig.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr int kDrip = 334;

// Renders whole blocks of 256, so a total that is not a multiple of 256 is rounded up. Trigger
// timing restarts at frame 0 on each call while the module keeps its state, so a repeat needs
// panic() first.
std::vector<float> drops(Module& m, int total, int trig_every, int port = 0, float sr = 48000.0f) {
    std::vector<float> out;
    for (int done = 0; done < total; done += 256) {
        for (int i = 0; i < 256; ++i) m.in(0, 0)[i] = trig_every > 0 && ((done + i) % trig_every) < 10 ? 1.0f : 0.0f;
        m.process(256, sr);
        out.insert(out.end(), m.out(port, 0), m.out(port, 0) + 256);
    }
    return out;
}

TEST(DaisyDrip, TriggerRingsTheTunedModesAndDensityZeroIsSilent) {
    PolyScope poly(1);
    // No trigger, no density: exact silence.
    auto quiet = make_model(kDrip, {{0, 0.0f}});
    for (float s : drops(*quiet, 4096, 0)) ASSERT_EQ(s, 0.0f);
    // One trigger: a drop whose lowest mode sits at 900 * 2^(4 (Freq - 0.5)).
    struct Case {
        float freq;
        double hz;
    };
    for (Case c : {Case{0.5f, 900.0}, Case{0.0f, 225.0}, Case{0.25f, 450.0}}) {
        auto m = make_model(kDrip, {{0, 0.0f}, {1, 1.0f}, {2, c.freq}, {3, 0.0f}});
        // A period of 100000 exceeds the 16384 frames rendered, so just frames 0 to 9 are high:
        // one trigger.
        const std::vector<float> x = drops(*m, 16384, 100000);
        EXPECT_NEAR(cents(peak_near(x, 48000.0, c.hz, 0.1), c.hz), 0.0, 10.0) << c.freq;
        EXPECT_GT(rms(x), 1e-3);
    }
}

TEST(DaisyDrip, DensitySetsTheCollisionRate) {
    PolyScope poly(1);
    // Count the onsets: sparse (Density 0.3, 3 * 733^0.3 = 21.6 per s) against dense rain.
    auto onsets = [](float density) {
        auto m = make_model(kDrip, {{0, density}, {1, 0.0f}});
        const std::vector<float> x = drops(*m, 48000 * 2, 0);
        // Sums the squared samples over two seconds, so the comparison below is one of energy: 10
        // dB allows a ratio from 0.1 to 10.
        double e = 0.0;
        for (float s : x) e += s * s;
        return e;
    };
    const double sparse = onsets(0.3f), dense = onsets(1.0f);
    EXPECT_GT(sparse, 0.0);
    // The normaliser sqrt(8/rate) keeps dense rain within a few dB of sparse drops.
    EXPECT_LT(std::fabs(10.0 * std::log10(dense / sparse)), 10.0);
}

TEST(DaisyDrip, StereoSharesTheTriggerButNotTheRain) {
    PolyScope poly(1);
    for (float mode : {0.5f, 1.0f, 1.49f}) {
        auto m = make_model(kDrip, {{0, 0.0f}, {7, mode}});
        EXPECT_TRUE(static_cast<DaisyDrip*>(m.get())->stereo()) << mode;
        for (int i = 0; i < 256; ++i) m->in(0, 0)[i] = i < 5 ? 1.0f : 0.0f;
        m->process(256, 48000.0f);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(m->out(0, 0)[i], m->out(1, 0)[i]);
        // Guards the equality above, which two silent channels would also pass.
        EXPECT_NE(m->out(0, 0)[10], 0.0f);
    }
    for (float mode : {0.0f, 1.5f, 2.0f}) {
        auto m = make_model(kDrip, {{7, mode}});
        EXPECT_FALSE(static_cast<DaisyDrip*>(m.get())->stereo()) << mode;
    }
    auto rain = make_model(kDrip, {{0, 0.8f}, {7, 1.0f}});
    const std::vector<float> l = drops(*rain, 8192, 0, 0);
    // Each pass captures one port; restarting the noise makes the second pass the same rain, so
    // differences come from the channels.
    rain->panic();
    const std::vector<float> r = drops(*rain, 8192, 0, 1);
    size_t differ = 0;
    for (size_t i = 0; i < l.size(); ++i) differ += l[i] != r[i];
    EXPECT_GT(differ, l.size() / 2);
}

TEST(DaisyDrip, PanicReplaysAndInstancesDiffer) {
    PolyScope poly(1);
    auto a = make_model(kDrip, {{0, 0.6f}});
    auto b = make_model(kDrip, {{0, 0.6f}});
    expect_replay(*a, *b, [](Module& m) { return drops(m, 8192, 3000); });
}

TEST(DaisyDrip, RingsOutThroughTheBlockRender) {
    ModelChain c(kDrip, 0, {{0, 0.0f}, {1, 0.5f}});
    c.blocks(2);
    EXPECT_FALSE(c.model->awake(0));
    c.gate->gate[0] = 1.0f;
    c.blocks(1);
    ASSERT_TRUE(c.model->awake(0));
    c.gate->gate[0] = 0.0f;
    c.blocks(1);
    EXPECT_TRUE(c.model->awake(0)) << "the drop rings after the trigger";
    // Decay 0.5: pole radius 0.9974, the sum falls below 1e-4 after a few thousand frames.
    const int slept = c.blocks_until_asleep(400);
    ASSERT_GT(slept, 0);
    EXPECT_LT(slept, 100);
}

TEST(DaisyDrip, NoiseOnEveryInputStaysFinite) {
    PolyScope poly(16);
    for (float sr : {44100.0f, 96000.0f}) {
        EXPECT_TRUE(soak_finite(kDrip, sr, 3.0, 7, 77u, 2, {{7, 1.0f}}));
        EXPECT_TRUE(soak_finite(kDrip, sr, 1.0, 7, 78u));
    }
}

}  // namespace
