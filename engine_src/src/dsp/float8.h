// Eight floats in one vector (GCC vector extensions; one AVX register where
// the build has AVX), for the frame loops that run eight frames at a time
// with the operations of the one-frame form, so both give the same samples.
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace tovra {

typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));

inline F8 splat8(float x) { return F8{x, x, x, x, x, x, x, x}; }
inline F8 load8(const float* p) {
    F8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store8(float* p, F8 v) { std::memcpy(p, &v, sizeof v); }

// True when any lane of a comparison mask is set.
inline bool any8(I8 m) {
#if defined(__AVX__)
    return !_mm256_testz_si256(reinterpret_cast<__m256i>(m), reinterpret_cast<__m256i>(m));
#else
    for (int l = 0; l < 8; ++l)
        if (m[l]) return true;
    return false;
#endif
}

// finite_or_zero (dsp/sanitize.h) in every lane.
inline F8 finite_or_zero(F8 x) {
    const F8 mag = (F8)((I8)x & INT32_MAX);
    return mag <= splat8(FLT_MAX) ? x : F8{};
}

// clamp_keep_nan (dsp/param_values.h) in every lane: NaN stays NaN.
inline F8 clamp_keep_nan(F8 x, float lo, float hi) {
    const F8 l = splat8(lo), h = splat8(hi);
    return x < l ? l : (x > h ? h : x);
}

// An 8 x 8 block from rows src[0..7] into rows dst[0..7]: dst[i][j] =
// src[j][i]. Straight-line shuffles, so the block stays in registers.
inline void transpose8x8(const float (*src)[8], float (*dst)[8]) {
    F8 r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r[i] = load8(src[i]);
    const F8 t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const F8 t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const F8 t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
    const F8 t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
    const F8 t4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 4, 12, 5, 13);
    const F8 t5 = __builtin_shufflevector(r[4], r[5], 2, 10, 3, 11, 6, 14, 7, 15);
    const F8 t6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 4, 12, 5, 13);
    const F8 t7 = __builtin_shufflevector(r[6], r[7], 2, 10, 3, 11, 6, 14, 7, 15);
    const F8 s0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    const F8 s1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    const F8 s2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    const F8 s3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    const F8 s4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
    const F8 s5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
    const F8 s6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
    const F8 s7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
    store8(dst[0], __builtin_shufflevector(s0, s4, 0, 1, 2, 3, 8, 9, 10, 11));
    store8(dst[1], __builtin_shufflevector(s1, s5, 0, 1, 2, 3, 8, 9, 10, 11));
    store8(dst[2], __builtin_shufflevector(s2, s6, 0, 1, 2, 3, 8, 9, 10, 11));
    store8(dst[3], __builtin_shufflevector(s3, s7, 0, 1, 2, 3, 8, 9, 10, 11));
    store8(dst[4], __builtin_shufflevector(s0, s4, 4, 5, 6, 7, 12, 13, 14, 15));
    store8(dst[5], __builtin_shufflevector(s1, s5, 4, 5, 6, 7, 12, 13, 14, 15));
    store8(dst[6], __builtin_shufflevector(s2, s6, 4, 5, 6, 7, 12, 13, 14, 15));
    store8(dst[7], __builtin_shufflevector(s3, s7, 4, 5, 6, 7, 12, 13, 14, 15));
}

}  // namespace tovra
