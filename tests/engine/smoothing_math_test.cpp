/*
 * Pins the numeric behaviour of the parameter smoother and the fast math functions. The smoother
 * tests set a target, call step once per frame and check that the value approaches it without
 * overshoot and ends exactly equal to it. The math tests sweep the approximations against the
 * standard library and check pitch conversion at its limits.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/fast_math.h"
#include "dsp/smoothed_parameter.h"

using namespace tovra;

namespace {

// Returns the 1-based count of the step after which current equals the target exactly, or -1 once
// limit steps have passed, in which case last_jump is left unwritten. The jump is the size of that
// final step alone.
int frames_to_land(SmoothedParameter& s, float sr, float* last_jump, int limit = 100000) {
    for (int i = 1; i <= limit; ++i) {
        const float before = s.current;
        s.step(sr);
        if (s.current == s.get_target()) {
            if (last_jump) *last_jump = std::fabs(s.current - before);
            return i;
        }
    }
    return -1;
}

TEST(SmoothedParameter, GlidesWithoutOvershootAndLandsExactly) {
    SmoothedParameter s(0.0f);
    s.set(1.0f);
    float prev = 0.0f;
    // 720 frames at 48 kHz are 15 ms, one time constant: the distance still to go must then be
    // exp(-1), about 0.368.
    for (int i = 0; i < 720; ++i) {
        s.step(48000.0f);
        EXPECT_GE(s.current, prev);
        EXPECT_LE(s.current, 1.0f);
        prev = s.current;
    }
    EXPECT_NEAR(1.0f - s.current, std::exp(-1.0f), 1e-3f);
    float jump = 0.0f;
    EXPECT_GT(frames_to_land(s, 48000.0f, &jump), 0);
    EXPECT_EQ(s.current, 1.0f);
}

TEST(SmoothedParameter, LandingRules) {
    struct Case {
        float from, to, sr;
        int frames_min, frames_max;
        float jump_min, jump_max;
    };
    const Case cases[] = {
        // 0 -> 1 at 44.1 kHz lands after about 7090 frames, the last step being
        // the no-progress jump of about 2e-5.
        {0.0f, 1.0f, 44100.0f, 7000, 7200, 5e-6f, 6e-5f},
        // 0 -> 40 ends with a jump of about 1.3e-3 by the same rule.
        {0.0f, 40.0f, 44100.0f, 1000, 20000, 5e-4f, 3e-3f},
        // 1 -> 0 ends by the 1e-5 rule.
        {1.0f, 0.0f, 44100.0f, 1000, 20000, 0.0f, 1e-5f},
    };
    for (const Case& c : cases) {
        SmoothedParameter s(c.from);
        s.set(c.to);
        float jump = 0.0f;
        const int n = frames_to_land(s, c.sr, &jump);
        // A glide that never lands returns -1, so it fails here too.
        EXPECT_GE(n, c.frames_min) << c.from << "->" << c.to;
        EXPECT_LE(n, c.frames_max) << c.from << "->" << c.to;
        EXPECT_GE(jump, c.jump_min) << c.from << "->" << c.to;
        EXPECT_LE(jump, c.jump_max) << c.from << "->" << c.to;
    }
}

TEST(SmoothedParameter, SnapsCloseTargetsAndIgnoresBadRates) {
    SmoothedParameter s(1.0f);
    s.set(1.000005f);
    // The gap of 5e-6 is under the 1e-5 landing threshold, so a single step must close it.
    s.step(48000.0f);
    EXPECT_EQ(s.current, 1.000005f);
    SmoothedParameter fresh(0.0f);
    fresh.set(0.7f);
    fresh.step(0.0f);  // no coefficient: no progress, so it lands at once
    EXPECT_EQ(fresh.current, 0.7f);
    EXPECT_EQ(fresh.coef, 0.0f);
    SmoothedParameter snap(0.0f);
    snap.set(3.0f);
    snap.step(48000.0f);
    snap.snap();
    EXPECT_EQ(snap.current, 3.0f);
    EXPECT_EQ(snap.last_sr, 0.0f);
}

TEST(FastMath, Exp2AndSineAccuracy) {
    EXPECT_EQ(fast_exp2(0.0f), 1.0f);
    EXPECT_EQ(fast_exp2(1.0f), 2.0f);
    float worst = 0.0f;
    for (float x = -10.0f; x <= 10.0f; x += 0.001f)
        worst = std::max(worst, std::fabs(fast_exp2(x) / std::exp2(x) - 1.0f));
    EXPECT_LT(worst, 4e-6f);
    EXPECT_EQ(fast_sin(0.0f), 0.0f);
    // Phase is in cycles, so 0.25 is the peak. The approximation falls about 9e-5 short of 1
    // there, which fits between the two bounds below.
    EXPECT_NEAR(fast_sin(0.25f), 0.99991f, 2e-5f);
    float sin_worst = 0.0f;
    for (float p = -2.0f; p <= 2.0f; p += 0.0005f)
        sin_worst = std::max(sin_worst, std::fabs(fast_sin(p) - std::sin(2.0f * 3.14159265f * p)));
    EXPECT_LT(sin_worst, 1e-4f);
    // The lower bound makes a more accurate sine fail as well, so a changed approximation is
    // noticed.
    EXPECT_GT(sin_worst, 8e-5f);
}

TEST(FastMath, PitchConventionClamps) {
    struct Case {
        float x, pitch_mod, depth, sr, want;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f, 48000.0f, 440.0f},
        {1.0f, 0.0f, 0.0f, 48000.0f, 880.0f},
        {100.0f, 0.0f, 0.0f, 48000.0f, 0.49f * 48000.0f},  // clamps to 32 octaves, then to 0.49 sr
        {0.0f, -1.0f, 1.0f, 48000.0f, 0.001f},             // factor -14 raised to 0.001 Hz
        {0.0f, 1.0f, 1.0f, 48000.0f, 440.0f * 16.0f},
    };
    // x counts octaves from 440 Hz. The modulation factor is 1 + 15 * pitch_mod * depth: 16 at +1,
    // -14 at -1.
    for (const Case& c : cases)
        EXPECT_NEAR(pitch_to_frequency(c.x, c.pitch_mod, c.depth, c.sr), c.want, c.want * 1e-5f) << c.x;
    EXPECT_EQ(poly_blep(0.5f, 0.01f), 0.0f);
    EXPECT_FLOAT_EQ(poly_blep(0.0f, 0.01f), -1.0f);
}

}  // namespace
