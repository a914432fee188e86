// The pieces the effects of the Multi Effect Engine share: the line sizes
// (every delay fits at 192 kHz and is clamped to its line), the
// state-variable crossover of the Harmonic Tremolo and the Rotary Speaker, the
// one-pole and DC-blocking stages of the pedals, and the small caches that keep
// library calls (tan) out of the per-sample work.
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "modules/delays/delay_line.h"
#include "modules/effects/effect_common.h"

namespace tovra::mfx {

constexpr float kPi = 3.14159265f;
constexpr float kTwoPi = fx::kTwoPiF;

// Lines hold the longest delay of each effect at 192 kHz: Flanger 10 ms
// (1,920 samples), Dimension Chorus 14 ms (2,688), String Ensemble 21.5 ms
// (4,128), rotors 3 ms (576).
constexpr int kModLine = 2048;
constexpr int kDimLine = 4096;
constexpr int kEnsLine = 8192;
constexpr int kRotorLine = 4096;

// Smoothers the effects step with the ordinary 15 ms time constant.
using Smoother = SmoothedParameter;

// Crossover coefficients of a cut-off, kept until the cut-off or the rate changes.
struct CrossoverCoef {
    float freq = -1.0f;
    float sr = 0.0f;
    float g = 0.0f;
    float norm = 1.0f;

    void update(float f, float rate) {
        if (f == freq && rate == sr) return;
        freq = f;
        sr = rate;
        g = std::tan(kPi * f / rate);
        norm = 1.0f + 1.4142f * g + g * g;
    }
};

// The two-band split (state-variable form, damping 1.4142): hp and lp of x.
struct Crossover {
    float s1 = 0.0f;
    float s2 = 0.0f;

    void run(float x, const CrossoverCoef& c, float& hp, float& lp) {
        hp = (x - 1.4142f * s1 - s2) / c.norm;
        const float bp = s1 + c.g * hp;
        lp = s2 + c.g * bp;
        s1 = fx::guarded(2.0f * bp - s1);
        s2 = fx::guarded(2.0f * lp - s2);
    }
    void clear() { s1 = s2 = 0.0f; }
};

// The prewarped gain g = tan(pi fc / sr) of a one-pole stage.
inline float tan_prewarp(float fc, float sr) { return std::tan(kPi * fc / sr); }
// g of the cut-off and rate last asked for.
using TanCache = fx::KeyedCoef<tan_prewarp>;

// The one-pole low-pass in trapezoidal form; the high-pass is its complement.
struct TptPole {
    float s = 0.0f;

    void run(float u, float g, float& lp, float& hp) {
        const float v = (u - s) * g / (1.0f + g);
        lp = s + v;
        hp = u - v - s;
        s = fx::guarded(s + 2.0f * v);
    }
    float lowpass(float u, float g) {
        float lp, hp;
        run(u, g, lp, hp);
        return lp;
    }
    float highpass(float u, float g) {
        float lp, hp;
        run(u, g, lp, hp);
        return hp;
    }
};

// First-order DC blocker (pole 0.995).
struct DcBlock {
    float p = 0.0f;
    float h = 0.0f;

    float run(float u) {
        h = fx::guarded((u - p) + 0.995f * h);
        p = u;
        return h;
    }
};

// A cut-off held within [lo, 0.45 sr] (the low bound first, so a rate low
// enough to cross the bounds gives the upper one).
inline float limit_cutoff(float fc, float lo, float sr) {
    const float hi = 0.45f * sr;
    fc = fc < lo ? lo : fc;
    return fc > hi ? hi : fc;
}

// True when every smoother is at its target.
template <class... S>
inline bool all_settled(const S&... s) {
    return (s.settled() && ...);
}

}  // namespace tovra::mfx
