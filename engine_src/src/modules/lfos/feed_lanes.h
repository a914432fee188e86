// The feed-driven modulators' four slots (World Clock cities, Market Ticker
// coins) as the lanes of one vector of doubles, with the phase helpers of
// lfo_common.h lane by lane (the same operations, so a lane gives exactly
// the scalar result).
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "dsp/lfo_math.h"
#include "dsp/wide_math.h"

namespace tovra::feed {

using f64x4 = double __attribute__((vector_size(32)));
using i64x4 = int64_t __attribute__((vector_size(32)));

inline f64x4 floor4(f64x4 x) {
#if defined(__AVX__)
    return reinterpret_cast<f64x4>(_mm256_round_pd(reinterpret_cast<__m256d>(x), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
#else
    for (int l = 0; l < 4; ++l) x[l] = std::floor(x[l]);
    return x;
#endif
}
// frac01 and circular_distance lane by lane.
inline f64x4 frac01_4(f64x4 x) {
    const f64x4 f = x - floor4(x);
    return f < 1.0 ? f : f64x4{};
}
inline f64x4 circular_distance4(f64x4 a, f64x4 b) {
    const f64x4 d = b - a;
    return d - floor4(d + 0.5);
}
using wide::widen;
inline f32x4 narrow4(f64x4 x) { return __builtin_convertvector(x, f32x4); }
// wave_triangle lane by lane.
inline f32x4 triangle4(f32x4 p) { return 2.0f * (f32x4)((i32x4)(2.0f * p - 1.0f) & INT32_MAX) - 1.0f; }

}  // namespace tovra::feed
