// Per-sample math of the modulators: a polynomial sine of a phase in turns,
// a polynomial power of two, and the xorshift32 noise source.
//
// The sine and the power of two are written once for plain floats and for
// four- and eight-lane vectors (GCC vector extensions), with the same unfused operations in the same
// order, so a vector lane gives exactly the scalar result. The power of two
// is the polynomial of fast_exp2 without the fused steps, which the baseline
// target has no vector instruction for.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/random.h"

namespace tovra {

using f32x4 = float __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));
using u32x4 = uint32_t __attribute__((vector_size(16)));
using f32x8 = float __attribute__((vector_size(32)));
using i32x8 = int32_t __attribute__((vector_size(32)));

// The arguments fast_pow2 folds into the float exponent range.
constexpr float kPow2MaxExponent = 126.0f;

namespace lane {

inline f32x4 splat(float x) { return f32x4{x, x, x, x}; }
inline f32x8 splat8(float x) { return f32x8{x, x, x, x, x, x, x, x}; }

// Round to nearest, ties to even.
inline float round_even(float x) { return std::nearbyint(x); }
// Same, for lanes below 2^22 in magnitude (phases, clamped exponents).
inline f32x4 round_even(f32x4 x) {
    const f32x4 magic = splat(12582912.0f);  // 1.5 * 2^23
    return (x + magic) - magic;
}
inline f32x8 round_even(f32x8 x) {
    const f32x8 magic = splat8(12582912.0f);
    return (x + magic) - magic;
}

// |r| > 0.25 reflects r about +-0.5 (the sine is symmetric there).
inline float fold_quarter(float r) {
    return std::fabs(r) > 0.25f ? std::copysign(0.5f, r) - r : r;
}
inline f32x4 fold_quarter(f32x4 r) {
    const i32x4 bits = (i32x4)r;  // vector casts keep the bits
    const i32x4 sign = bits & INT32_MIN;
    const f32x4 mag = (f32x4)(bits & INT32_MAX);
    const f32x4 half = (f32x4)(sign | 0x3F000000);
    return mag > splat(0.25f) ? half - r : r;
}
inline f32x8 fold_quarter(f32x8 r) {
    const i32x8 bits = (i32x8)r;
    const i32x8 sign = bits & INT32_MIN;
    const f32x8 mag = (f32x8)(bits & INT32_MAX);
    const f32x8 half = (f32x8)(sign | 0x3F000000);
    return mag > splat8(0.25f) ? half - r : r;
}

// 2^n for integral n in [-126, 127].
inline float exp2_int(float n) {
    const uint32_t bits = 0x3F800000u + (static_cast<uint32_t>(static_cast<int32_t>(n)) << 23);
    float s;
    std::memcpy(&s, &bits, sizeof s);
    return s;
}
inline f32x4 exp2_int(f32x4 n) {
    const u32x4 e = (u32x4)__builtin_convertvector(n, i32x4);
    return (f32x4)(0x3F800000u + (e << 23));
}

inline f32x8 exp2_int(f32x8 n) {
    typedef uint32_t U8 __attribute__((vector_size(32)));
    const U8 e = (U8)__builtin_convertvector(n, i32x8);
    return (f32x8)(0x3F800000u + (e << 23));
}

inline float clamp_exponent(float x) {
    return x < -kPow2MaxExponent ? -kPow2MaxExponent : (x > kPow2MaxExponent ? kPow2MaxExponent : x);
}
inline f32x4 clamp_exponent(f32x4 x) {
    x = x < splat(-kPow2MaxExponent) ? splat(-kPow2MaxExponent) : x;
    return x > splat(kPow2MaxExponent) ? splat(kPow2MaxExponent) : x;
}
inline f32x8 clamp_exponent(f32x8 x) {
    x = x < splat8(-kPow2MaxExponent) ? splat8(-kPow2MaxExponent) : x;
    return x > splat8(kPow2MaxExponent) ? splat8(kPow2MaxExponent) : x;
}

template <class T>
inline T sine_turns(T p) {
    const T r = fold_quarter(p - round_even(p));
    const T q = r * r;
    return r * (6.2831855f + q * (-41.341682f + q * (81.60248f + q * (-76.58128f + q * 39.7607f))));
}

// x within [-126, 126].
template <class T>
inline T pow2_poly(T x) {
    const T n = round_even(x);
    const T f = x - n;
    return exp2_int(n) * (1.0f + f * (0.6931472f + f * (0.2402265f + f * (0.05550411f + f * (0.009618129f + f * 0.0013333558f)))));
}

}  // namespace lane

// sin(2 pi p) for a phase p in turns, to about single precision.
inline float fast_sine(float p) { return lane::sine_turns(p); }
// Four phases at once, each below 2^22 in magnitude.
inline f32x4 fast_sine(f32x4 p) { return lane::sine_turns(p); }
// Eight phases at once, likewise.
inline f32x8 fast_sine(f32x8 p) { return lane::sine_turns(p); }

// 2^x with x clamped to [-126, 126], so any finite argument (however large a
// modulation is) keeps the result a finite float. NaN stays NaN.
inline float fast_pow2(float x) {
    if (x != x) return x;
    return lane::pow2_poly(lane::clamp_exponent(x));
}
inline f32x4 fast_pow2(f32x4 x) {
    const i32x4 nan = x != x;
    const f32x4 y = lane::pow2_poly(lane::clamp_exponent(nan ? lane::splat(0.0f) : x));
    return nan ? x : y;
}
// Eight arguments at once, likewise.
inline f32x8 fast_pow2(f32x8 x) {
    const i32x8 nan = x != x;
    const f32x8 y = lane::pow2_poly(lane::clamp_exponent(nan ? lane::splat8(0.0f) : x));
    return nan ? x : y;
}

// The per-voice noise source of the modulators is dsp/random.h's
// xorshift32_next; a state draws xorshift_bipolar31 of it, in [-1, 1].

// An instance's own seed: the two halves of its address folded together.
inline uint32_t address_seed(const void* p) {
    const uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    return static_cast<uint32_t>(a) ^ static_cast<uint32_t>(a >> 32);
}

}  // namespace tovra
