// Eight floats in one vector (GCC vector extensions; one AVX register where
// the build has AVX), for the frame loops that run eight frames at a time
// with the operations of the one-frame form, so both give the same samples.
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>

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

}  // namespace tovra
