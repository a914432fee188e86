// Edge cases of Shaping Osc, Sine Bank and Daisy Drawbars.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/oscillators/daisy_drawbars.h"
#include "modules/oscillators/shaping_osc.h"
#include "modules/oscillators/sine_bank_osc.h"
#include "oscillator_test_rig.h"
#include "spectrum_test_util.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr float kSr = 48000.0f;

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(double(a[i]) - b[i]));
    return d;
}

std::vector<float> sine(double hz, size_t n, double amp, float sr = kSr) {
    std::vector<float> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * i / sr));
    return y;
}

std::vector<float> shaping(const Params& p, size_t frames = 2048, int block = 256) {
    PolyScope poly(1);
    OscRig rig(94, kSr, p);
    rig.hold(3, -1.0f);  // Shape Mod 1 input
    rig.hold(4, 1.0f);   // Shape Mod 2 input
    return rig.run(frames, block);
}

TEST(ShapingOsc, ModeValuesTruncateTowardZero) {
    struct Case {
        float mode;
        float like;
    };
    for (Case c : {Case{2.7f, 2.0f}, Case{-1.0f, 2.0f}, Case{9.0f, 2.0f}, Case{1.9f, 1.0f}, Case{0.6f, 0.0f}}) {
        const Params common = {{6, 0.4f}};
        Params a = common, b = common;
        a.push_back({0, c.mode});
        b.push_back({0, c.like});
        EXPECT_EQ(shaping(a), shaping(b)) << c.mode;
    }
    EXPECT_NE(shaping({{0, 1.0f}, {6, 0.4f}}), shaping({{0, 2.0f}, {6, 0.4f}}));
}

TEST(ShapingOsc, NeutralSettingsGiveAPlainSine) {
    // Fold at Shape 0, Fold whose modulation pulls the amount below 0, and PD
    // whose modulation cancels the Shape: all 0.15 x sine at 440 Hz.
    struct Case {
        const char* name;
        Params p;
    };
    const std::vector<Case> cases = {
        {"Fold Shape 0", {{0, 1.0f}, {6, 0.0f}}},
        {"Fold m below -S", {{0, 1.0f}, {6, 0.5f}, {7, 1.0f}}},
        {"PD Shape 0.5, m -0.5", {{0, 2.0f}, {6, 0.5f}, {7, 0.5f}}},
        {"PD Shape 0", {{0, 2.0f}, {6, 0.0f}}},
    };
    for (const Case& c : cases) {
        // Blocks of 5 render through the single frames, blocks of 256 through runs.
        for (int block : {5, 256}) {
            const std::vector<float> y = shaping(c.p, 24000, block);
            // Compared after the Shape smoother has landed.
            const std::vector<float> want = sine(440.0, 24000, 0.15);
            EXPECT_LT(max_diff(std::vector<float>(y.begin() + 20000, y.end()),
                               std::vector<float>(want.begin() + 20000, want.end())),
                      2e-4)
                << c.name << " block " << block;
        }
    }
    // Fold at Shape 0.5 (gain 21) folds: far from a sine.
    EXPECT_GT(max_diff(shaping({{0, 1.0f}, {6, 0.5f}}), sine(440.0, 2048, 0.15)), 0.1);
}

TEST(ShapingOsc, SyncRatioLimits) {
    // Shape Mod 1 at depth 1 with input -2 takes 10^-2 x r0 below 1: ratio 1,
    // the same plain saw as Shape 0.
    {
        PolyScope poly(1);
        OscRig mod(94, kSr, {{6, 0.5f}, {7, 1.0f}});
        OscRig flat(94, kSr, {{6, 0.0f}});
        mod.hold(3, -2.0f);
        mod.skip(20000);
        flat.skip(20000);
        EXPECT_LT(max_diff(mod.run(2048), flat.run(2048)), 1e-5);
    }
    // Shape 1 (ratio 10) above 0.049 sr: one frame from zero leaves the slave at 0.49.
    PolyScope poly(1);
    OscRig rig(94, kSr, {{6, 1.0f}});
    rig.pitch(5000.0);
    rig.skip(20000);
    rig.module().panic();
    rig.run(1, 1);
    EXPECT_NEAR(rig.as<ShapingOsc>().slave_phase(0), 0.49f, 1e-6f);
    EXPECT_NEAR(rig.as<ShapingOsc>().master_phase(0), 5000.0f / kSr, 1e-6f);
}

TEST(ShapingOsc, EachEngineKeepsItsPhasesAcrossModeChanges) {
    PolyScope poly(1);
    OscRig rig(94, kSr);
    rig.skip(300);
    ShapingOsc& s = rig.as<ShapingOsc>();
    const float master = s.master_phase(0), slave = s.slave_phase(0);
    EXPECT_EQ(s.shape_phase(0), 0.0f);
    rig.module().set_param(0, 1.0f);
    rig.skip(300);
    EXPECT_EQ(s.master_phase(0), master);
    EXPECT_EQ(s.slave_phase(0), slave);
    const float fold = s.shape_phase(0);
    EXPECT_GT(fold, 0.0f);
    rig.module().set_param(0, 0.0f);
    rig.skip(10);
    EXPECT_EQ(s.shape_phase(0), fold);
    EXPECT_NE(s.master_phase(0), master);
}

TEST(SineBankOsc, DefaultPatchIsAQuietSine) {
    PolyScope poly(1);
    OscRig rig(89, kSr);
    const std::vector<float> y = rig.run(4800);
    EXPECT_NEAR(peak_abs(y), 0.0375, 1e-4);
    EXPECT_LT(max_diff(y, sine(440.0, 4800, 0.0375)), 1e-5);
}

TEST(SineBankOsc, PartialsStopAtTwentyKilohertz) {
    // P2 Ratio 40 over 1 kHz at 44.1 kHz: min(0.49 sr, 20 kHz) = 20 kHz.
    const float sr = 44100.0f;
    PolyScope poly(1);
    OscRig rig(89, sr, {{7, 0.0f}, {9, 40.0f}, {10, 1.0f}});
    rig.pitch(1000.0);
    rig.skip(44100);
    EXPECT_NEAR(peak_frequency(rig.run(44100), sr), 20000.0, 1.0);
}

TEST(SineBankOsc, LevelsAndAmplitudeModulation) {
    struct Case {
        const char* name;
        Params p;
        float am_in;
        double want_peak;
    };
    const std::vector<Case> cases = {
        {"level 1.5 renders as 1", {{7, 1.5f}}, 0.0f, 0.0375},
        {"AM -1 at depth 1 silences level 0.5", {{7, 0.5f}, {8, 1.0f}}, -1.0f, 0.0},
        {"AM +1 at depth 0.5 lifts level 0.5 to 1", {{7, 0.5f}, {8, 0.5f}}, 1.0f, 0.0375},
        {"AM depth 0 ignores the inlet", {{7, 0.5f}}, 1.0f, 0.01875},
    };
    for (const Case& c : cases) {
        PolyScope poly(1);
        OscRig rig(89, kSr, c.p);
        for (int p = 4; p < 12; ++p) rig.hold(p, c.am_in);
        rig.skip(48000);
        EXPECT_NEAR(peak_abs(rig.run(4800)), c.want_peak, 1e-4) << c.name;
    }
}

TEST(SineBankOsc, RetrigRestartsAllPartialsOfThatVoiceOnly) {
    PolyScope poly(2);
    OscRig rig(89, kSr, {{5, 1.0f}, {10, 1.0f}, {13, 1.0f}});
    rig.skip(1000);
    for (int i = 10; i < kMaxFrames; ++i) rig.module().in(3, 0)[i] = 1.0f;
    rig.module().process(11, kSr);  // gate rises on frame 10, the block's last
    const SineBankOsc& s = rig.as<SineBankOsc>();
    for (int k = 0; k < SineBankOsc::kPartials; ++k) EXPECT_NEAR(s.phase(0, k), (k + 1) * 440.0f / kSr, 1e-6f) << k;
    EXPECT_GT(std::fabs(s.phase(1, 0) - 440.0f / kSr), 1e-3f);
}

TEST(DaisyDrawbars, RegistrationShiftsDownAtHighPitch) {
    struct Case {
        double fn;
        int shift;
    };
    // Bars 0..6 at distinct levels so that each register can be traced.
    const float bars[7] = {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f};
    for (Case c : {Case{0.05, 0}, Case{0.0624, 0}, Case{0.0626, 2}, Case{0.2, 4}, Case{0.5, 6}, Case{0.9, 6}}) {
        PolyScope poly(1);
        OscRig rig(355, kSr);
        for (int b = 0; b < 7; ++b) rig.module().set_param(5 + b, bars[b]);
        rig.pitch(c.fn * kSr);
        rig.skip(20000);
        const DaisyDrawbars& d = rig.as<DaisyDrawbars>();
        ASSERT_EQ(d.shift(0), c.shift) << c.fn;
        for (int r = 0; r < 7; ++r)
            EXPECT_FLOAT_EQ(d.registration(0)[r], r < c.shift ? 0.0f : bars[r - c.shift]) << c.fn << " " << r;
    }
}

TEST(DaisyDrawbars, SquaresAreDifferencesOfSaws) {
    PolyScope poly(1);
    OscRig rig(355, kSr, {{5, 0.0f}, {6, 1.0f}});
    rig.pitch(110.0);
    rig.skip(20000);
    const DaisyDrawbars& d = rig.as<DaisyDrawbars>();
    EXPECT_FLOAT_EQ(d.saw_gain(0, 0), 2.0f);
    EXPECT_FLOAT_EQ(d.saw_gain(0, 1), -1.0f);
    EXPECT_FLOAT_EQ(d.saw_gain(0, 2), 0.0f);
    // A square of +-1 (its edges smoothed over two samples).
    const std::vector<float> y = rig.run(4800);
    int plateau = 0;
    for (float v : y) plateau += std::fabs(std::fabs(v) - 1.0f) < 0.02f;
    EXPECT_GT(plateau, 4700);
}

TEST(DaisyDrawbars, DefaultSawIsOneFrameLateAndSpansPlusMinusOne) {
    PolyScope poly(1);
    OscRig rig(355, kSr);
    rig.pitch(110.0);
    const std::vector<float> y = rig.run(4800);
    EXPECT_EQ(y[0], 0.0f);  // the prepared sample of a fresh voice
    EXPECT_NEAR(*std::max_element(y.begin(), y.end()), 1.0, 0.01);
    EXPECT_NEAR(*std::min_element(y.begin(), y.end()), -1.0, 0.01);
    EXPECT_NEAR(cents(peak_frequency(rig.run(48000), kSr), 110.0), 0.0, 1.0);
}

TEST(DaisyDrawbars, StandstillSilenceAndRestart) {
    PolyScope poly(1);
    // Pitch Mod -1 at full depth: a negative frequency holds the output.
    {
        OscRig rig(355, kSr, {{3, 1.0f}});
        rig.pitch(110.0);
        rig.skip(1000);
        rig.hold(1, -1.0f);
        rig.skip(20000);
        const std::vector<float> y = rig.run(512);
        EXPECT_EQ(*std::min_element(y.begin(), y.end()), *std::max_element(y.begin(), y.end()));
    }
    // Gain 0 silences without stopping the phase; waking restarts at phase 0.
    OscRig rig(355, kSr, {{12, 0.0f}});
    rig.skip(20000);
    EXPECT_LT(peak_abs(rig.run(512)), 1e-9);
    const DaisyDrawbars& d = rig.as<DaisyDrawbars>();
    EXPECT_GT(d.phase(0), 0.0f);
    rig.module().on_wake(0, 3.0f);
    EXPECT_EQ(d.phase(0), 0.0f);
}

}  // namespace
