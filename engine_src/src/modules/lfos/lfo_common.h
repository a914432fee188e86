// What the LFO family shares: the phase engine, the rate limits and the
// waveforms.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "dsp/lfo_math.h"
#include "dsp/param_values.h"
#include "dsp/smoothed_parameter.h"
#include "module.h"
// Port rows that tolerate shrunk port planes, and the deferred reset request.

namespace tovra {

// Frames whose smoothed controls are computed ahead of the voice loops.
constexpr int kLfoChunk = 64;

constexpr float kLfoMinRate = 0.001f;
constexpr float kLfoMaxRateRatio = 0.49f;  // of the sample rate

// The chaotic LFOs' rounding of a choice: value + 0.5 truncated toward zero.
inline int32_t param_truncate_half_up(float v) { return param_truncate(v + 0.5f); }

// A depth smoother counts as off while it sits exactly at 0.
inline bool depth_active(const SmoothedParameter& d) {
    const float t = d.get_target();
    return !(t == 0.0f && d.current == t);
}

// The rate a voice runs at: a non-finite modulated rate falls back to the
// base rate, then the result is held within [0.001 Hz, 0.49 x sample rate].
inline float limit_lfo_rate(float rate, float base, float sr) {
    if (!std::isfinite(rate)) rate = base;
    const float hi = kLfoMaxRateRatio * sr;
    if (!(rate >= kLfoMinRate)) rate = kLfoMinRate;  // NaN too
    return rate > hi ? hi : rate;
}

// base x 2^exponent, through the rate limits.
inline float modulated_lfo_rate(float base, float exponent, float sr) {
    return limit_lfo_rate(base * fast_pow2(exponent), base, sr);
}

// Phases run in double precision: a slow LFO at a high sample rate adds less
// per frame than a float phase can resolve (0.01 Hz at 192 kHz is 5.2e-8 a
// frame, below the float spacing of 6e-8 above 0.5), which bends the ramp.

// The increment of one frame at rate Hz.
inline double phase_increment(float rate, float sample_rate) {
    return static_cast<double>(rate) / static_cast<double>(sample_rate);
}

// One step of a phase in [0, 1): at most one wrap.
inline double advance_phase(double phase, double increment) {
    phase += increment;
    return phase >= 1.0 ? phase - 1.0 : phase;
}

// The phase as the float waveforms read it, kept below 1.
inline float wave_phase(double phase) {
    const float p = static_cast<float>(phase);
    return p < 1.0f ? p : 0.99999994f;
}

// Phase of a voice that slept ms milliseconds at rate Hz; a result that is
// not finite keeps the old phase.
inline double catch_up_phase(double phase, float ms, float rate) {
    const double p = std::fmod(phase + static_cast<double>(ms) / 1000.0 * rate, 1.0);
    if (!std::isfinite(p)) return phase;
    const double f = p < 0.0 ? p + 1.0 : p;
    return f >= 1.0 ? 0.0 : f;
}

// x - floor(x), kept below 1 (a tiny negative x would round up to 1).
inline double frac01(double x) {
    const double f = x - std::floor(x);
    return f < 1.0 ? f : 0.0;
}

// The shortest signed distance from a to b around the unit circle.
inline double circular_distance(double a, double b) {
    const double d = b - a;
    return d - std::floor(d + 0.5);
}

inline float wave_saw_up(float p) { return 2.0f * p - 1.0f; }
inline float wave_saw_down(float p) { return 1.0f - 2.0f * p; }
inline float wave_square(float p) { return p < 0.5f ? 1.0f : -1.0f; }
inline float wave_triangle(float p) { return 2.0f * std::fabs(2.0f * p - 1.0f) - 1.0f; }
// Half-cosine crossfade weight: 0 at p = 0, 1 as p reaches 1.
inline float cosine_glide_weight(float p) { return (1.0f - fast_sine(0.5f * p + 0.25f)) * 0.5f; }

// Frames of one chunk starting at `start` in a block of `frames`.
inline int chunk_length(int start, int frames) {
    const int n = frames - start;
    return n < kLfoChunk ? n : kLfoChunk;
}

// One slot of a feed-driven modulator (a Market Ticker coin, a World Clock
// city): a free-running phase pulled toward the fed phase, and a stepped
// noise pair for the Random and Smooth Random waves. Render thread only.
struct FeedSlot {
    double own_phase = 0.0;
    double shimmer = 0.0;  // position between the two noise values
    float noise_current = 0.0f;
    float noise_next = 0.0f;
    uint32_t noise_state = 1;

    void draw_noise_pair() {
        noise_state = xorshift32_next(noise_state);
        noise_current = xorshift_bipolar31(noise_state);
        noise_state = xorshift32_next(noise_state);
        noise_next = xorshift_bipolar31(noise_state);
    }
    void restart() {
        own_phase = 0.0;
        shimmer = 0.0;
        draw_noise_pair();
    }
    // The held value (Random) or the glide between the pair (Smooth Random).
    float noise_value(bool held) const {
        if (held) return noise_current;
        const float g = cosine_glide_weight(static_cast<float>(shimmer));
        return noise_current * (1.0f - g) + noise_next * g;
    }
};

// The per-sample pull of a free-running phase toward a fed phase: a 0.25 s
// time constant, recomputed only when the sample rate changes.
class FeedLockCoefficient {
public:
    double at(float sample_rate) {
        if (sample_rate != sr_) {
            sr_ = sample_rate;
            coef_ = 1.0 - std::exp(-1.0 / (0.25 * static_cast<double>(sample_rate)));
        }
        return coef_;
    }

private:
    double coef_ = 0.0;
    float sr_ = 0.0f;
};

}  // namespace tovra
