// The 25 per-sample shapers of the Vidad Adidavovo oscillator, on the fast
// exp2, log2 and tanh approximations.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/fast_math.h"

namespace tovra {

namespace dsp_simd {

// log2(x) for x > 0: the exponent plus an odd series in (m - 1) / (m + 1),
// with the mantissa m reduced to [1/sqrt 2, sqrt 2).
inline float fast_log2(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    int e = static_cast<int>((bits >> 23) & 0xFF) - 127;
    bits = (bits & 0x007FFFFFu) | 0x3F800000u;
    float m;
    std::memcpy(&m, &bits, sizeof m);
    if (m >= 1.4142135f) {
        m = m / 2.0f;
        e += 1;
    }
    const float t = (m - 1.0f) / (m + 1.0f);
    const float s = t * t;
    const float p = 1.0f + s * (0.33333334f + s * (0.2f + s * (0.14285715f + s * 0.11111111f)));
    return static_cast<float>(e) + 2.88539f * t * p;
}

}  // namespace dsp_simd

namespace zuvir {

constexpr int kShaperCount = 25;

// 2^y; arguments are held where the exponent field stays finite.
inline float fast2(float y) { return fast_exp2(std::clamp(y, -126.0f, 126.0f)); }

inline float fast_tanh(float z) {
    const float a = std::min(std::fabs(z), 12.0f);
    const float e = fast2(-2.88539f * a);
    return std::copysign((1.0f - e) / (1.0f + e), z);
}

inline float quantize(float x, float k) { return std::round(k * x) / k; }

// Shaper `index` of x; 0 and indices outside 1..24 give x.
inline float apply_shaper_scalar(float x, int index) {
    const float a = std::fabs(x);
    const float s = x > 0.0f ? 1.0f : -1.0f;
    switch (index) {
        case 1: return s * dsp_simd::fast_log2(1.0f + 3.0f * a) / 2.0f;
        case 2: return s * (fast2(3.6067376f * a) - 1.0f) * 0.08942549f;
        case 3: return s * a * std::sqrt(a);
        case 4: return s * std::sqrt(a);
        case 5: return a <= 1e-20f ? 0.0f : s * fast2(0.7f * dsp_simd::fast_log2(a));
        case 6: return a <= 1e-20f ? 0.0f : s * fast2(1.3f * dsp_simd::fast_log2(a));
        case 7: return s * a * a * std::sqrt(a);
        case 8: return 2.0f * a - 1.0f;
        case 9: return std::clamp(x, -0.7f, 0.7f);
        case 10: return std::clamp(x, -0.5f, 0.5f);
        case 11: return std::clamp(x, -0.25f, 0.25f);
        case 12: return fast_tanh(2.0f * x);
        case 13: return fast_tanh(5.0f * x);
        case 14: return fast_tanh(8.0f * x);
        case 15: return quantize(x, 5.0f);
        case 16: return quantize(x, 3.0f);
        case 17: return quantize(x, 2.0f);
        case 18: return quantize(x, 1.5f);
        case 19: return floor_fast(4.0f * (x + 1.0f)) / 4.0f - 1.0f;
        case 20: return x + 0.1f * std::sin(3.0f * kPi * x) + 0.1f * std::sin(5.0f * kPi * x);
        case 21: return x + 0.25f * std::sin(3.0f * kPi * x) + 0.25f * std::sin(5.0f * kPi * x);
        case 22: return x + 0.8f * std::sin(3.0f * kPi * x) + 0.8f * std::sin(5.0f * kPi * x);
        case 23: return std::sin(0.1f * kPi * a);
        case 24: return std::sin(3.75f * std::asin(std::clamp(x, -1.0f, 1.0f)));
        default: return x;
    }
}

// x moved towards shaper `index` of x by depth d.
inline float shape_mix(float x, int index, float d) { return x + d * (apply_shaper_scalar(x, index) - x); }

}  // namespace zuvir
}  // namespace tovra
