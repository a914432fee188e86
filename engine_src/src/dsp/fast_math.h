// Fast numerical helpers of the oscillators: exp2, sine, polyBLEP and the
// pitch convention. All polynomial steps are fused multiply-adds.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/sanitize.h"

namespace tovra {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 6.2831855f;

// Nearest integer, ties to even (the default rounding mode), without a libm call.
inline float round_even(float x) {
    if (std::fabs(x) < 4194304.0f) {
        const float m = 12582912.0f;  // 1.5 x 2^23; kept apart without -ffast-math
        return (x + m) - m;
    }
    return std::nearbyint(x);
}

// floor(x) without a libm call; exact for every float.
inline float floor_fast(float x) {
    if (!(std::fabs(x) < 2147483648.0f)) return std::floor(x);
    const float t = static_cast<float>(static_cast<int32_t>(x));
    return t > x ? t - 1.0f : t;
}

// 2^n (1 + r (ln 2 + r (...))): the fifth-order polynomial for 2^r times the
// power of two of the integer n, |n| <= 32.
inline float exp2_split(float n, float r) {
    float p = std::fma(r, 0.0013333558f, 0.009618129f);
    p = std::fma(r, p, 0.05550411f);
    p = std::fma(r, p, 0.2402265f);
    p = std::fma(r, p, 0.6931472f);
    p = std::fma(r, p, 1.0f);
    const uint32_t bits = 0x3F800000u + (static_cast<uint32_t>(static_cast<int32_t>(n)) << 23);
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// 2^x for |x| <= 32 (callers clamp first), n rounded to the nearest integer.
inline float fast_exp2(float x) {
    const float n = round_even(x);
    return exp2_split(n, x - n);
}

// 2^x for |x| <= 32 with n truncated toward zero (r = x - n in (-1, 1)).
inline float fast_exp2_trunc(float x) {
    const float n = static_cast<float>(static_cast<int32_t>(x));
    return exp2_split(n, x - n);
}

// tanh as u P(u^2) / Q(u^2), a 13/6 odd rational fit on |u| <= 7.9053 (beyond
// it the float tanh is 1), u itself below 4e-4. Within 2.6e-7 of the double
// tanh, relative (about two float ulp), at a fraction of a library call.
inline float rational_tanh(float u) {
    const float x = std::fmax(-7.90531110763549805f, std::fmin(7.90531110763549805f, u));
    if (std::fabs(u) < 0.0004f) return u;
    const float x2 = x * x;
    float p = std::fma(x2, -2.76076847742355e-16f, 2.00018790482477e-13f);
    p = std::fma(x2, p, -8.60467152213735e-11f);
    p = std::fma(x2, p, 5.12229709037114e-08f);
    p = std::fma(x2, p, 1.48572235717979e-05f);
    p = std::fma(x2, p, 6.37261928875436e-04f);
    p = std::fma(x2, p, 4.89352455891786e-03f);
    p *= x;
    float q = std::fma(x2, 1.19825839466702e-06f, 1.18534705686654e-04f);
    q = std::fma(x2, q, 2.26843463243900e-03f);
    q = std::fma(x2, q, 4.89352518554385e-03f);
    return p / q;
}

// Approximation of sin(2 pi p), p in turns.
inline float fast_sin(float p) {
    float r = p - round_even(p);
    if (std::fabs(r) > 0.25f) r = std::copysign(0.5f, r) - r;
    const float y = kTwoPi * r;
    const float y2 = y * y;
    float q = std::fma(y2, -0.00019515296f, 0.008332161f);
    q = std::fma(y2, q, -0.16666655f);
    return std::fma(y * y2, q, y);
}

// Two-sample correction for the unit downward jump of a naive saw at t = 0.
inline float poly_blep(float t, float dt) {
    if (t < dt) {
        const float u = t / dt;
        return 2.0f * u - u * u - 1.0f;
    }
    if (t > 1.0f - dt) {
        const float u = (t - 1.0f) / dt;
        return u * u + 2.0f * u + 1.0f;
    }
    return 0.0f;
}

inline float frac_floor(float x) { return x - floor_fast(x); }

// The oscillators' pitch convention: x octaves around 440 Hz, linear pitch
// modulation, clamped to [0.001, 0.49 sr].
// NaN arguments end at the lower clamps, so the result is always finite.
inline float pitch_to_frequency(float x, float pitch_mod, float pitch_depth, float sr) {
    if (!(x >= -32.0f)) x = -32.0f;
    if (x > 32.0f) x = 32.0f;
    float f = 440.0f * fast_exp2(x) * (1.0f + pitch_mod * pitch_depth * 15.0f);
    const float top = 0.49f * sr;
    if (!(f >= 0.001f)) f = 0.001f;
    else if (f > top) f = top;
    return f;
}

// fmod(phase + turns, 1); an advance that is not finite (an absurd pitch or
// sleep time) leaves the phase where it was.
inline float advance_turns(float phase, double turns) {
    const double p = std::fmod(static_cast<double>(phase) + turns, 1.0);
    return std::isfinite(p) ? static_cast<float>(p) : phase;
}

// 440 x 2^(Octave - 3 + Tune / 12 + Fine / 1200) with the exact exponential.
inline double base_frequency_exact(float octave, float tune, float fine) {
    return 440.0 * std::exp2(static_cast<double>(octave) - 3.0 + tune / 12.0 + fine / 1200.0);
}

// Phase advance of a voice that slept ms milliseconds at its base pitch.
inline float wake_catch_up(float phase, float ms, float octave, float tune, float fine_target) {
    return advance_turns(phase, (ms / 1000.0) * base_frequency_exact(octave, tune, fine_target));
}

}  // namespace tovra
