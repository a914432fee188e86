// Guards for values that come from patches: non-finite samples read as 0,
// and counts taken from times or signals saturate instead of overflowing.
#pragma once

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>

namespace tovra {

// x when finite, else 0. Branch-free, so loops over it vectorise.
inline float finite_or_zero(float x) { return std::fabs(x) <= FLT_MAX ? x : 0.0f; }

// An audio sample as recursive filters take it: non-finite reads as 0 and the
// magnitude is held within +-1e6, so gains and resonance cannot overflow the
// state (a full-scale signal is 1).
inline float bounded_sample(float x) {
    const float y = finite_or_zero(x);
    return y > 1e6f ? 1e6f : (y < -1e6f ? -1e6f : y);
}

// Truncation toward zero into [lo, hi]; NaN gives lo.
inline int saturate_int(double v, int lo = 0, int hi = INT_MAX) {
    if (!(v >= static_cast<double>(lo))) return lo;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<int>(v);
}

// Frames in ms milliseconds at rate sr, rounded half up, saturated.
inline int frames_for_ms(float sr, float ms) {
    return saturate_int(static_cast<double>(sr) * static_cast<double>(ms) * 0.001 + 0.5);
}

// Nearest integer with halves away from zero, in floating point (any float).
inline float round_half_away(float x) {
    if (!(std::fabs(x) < 8388608.0f)) return x;  // already integral, or not finite
    float t = static_cast<float>(static_cast<int32_t>(x));
    const float d = x - t;
    t = d >= 0.5f ? t + 1.0f : t;
    return d <= -0.5f ? t - 1.0f : t;
}

}  // namespace tovra
