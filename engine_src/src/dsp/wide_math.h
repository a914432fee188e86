// exp2, cos and sin of floats worked out in double precision and rounded
// once, one value or eight lanes with the same operations (so a voice alone
// and a voice in a vector lane get the same bits). Each result is the float
// nearest the true value but for rare ties of the rounding: it differs from
// the C library's (within 0.51 ulp there) by one ulp at most, in well under
// 2 % of arguments.
#pragma once

#include <cstdint>
#include <cstring>

#include "dsp/float8.h"

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace tovra::wide {

typedef double D4 __attribute__((vector_size(32)));
typedef int64_t L4 __attribute__((vector_size(32)));
typedef float F4 __attribute__((vector_size(16)));

// Four floats widened to doubles in one instruction (GCC's generic
// conversion is split into halves for this target).
inline D4 widen(F4 x) {
#if defined(__AVX__)
    return reinterpret_cast<D4>(_mm256_cvtps_pd(reinterpret_cast<__m128>(x)));
#else
    return __builtin_convertvector(x, D4);
#endif
}

namespace detail {

// ln2^k / k!, k = 0..10: the remainder past them is below 3e-13 on [-0.5, 0.5].
struct Exp2Terms {
    double c[11];
    constexpr Exp2Terms() : c{} {
        double t = 1.0;
        for (int k = 0; k < 11; ++k) {
            c[k] = t;
            t = t * 0.69314718055994530942 / (k + 1);
        }
    }
};
inline constexpr Exp2Terms kExp2;

// (-1)^k / (2k + 1)!, k = 0..8: sin to z^17, the remainder below 5e-14 on
// [-pi/2, pi/2].
struct SinTerms {
    double c[9];
    constexpr SinTerms() : c{} {
        double t = 1.0;
        for (int k = 0; k < 9; ++k) {
            c[k] = t;
            t = -t / ((2 * k + 2) * (2 * k + 3));
        }
    }
};
inline constexpr SinTerms kSin;

inline constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to a whole number
inline constexpr double kHalfPiHi = 1.5707963267948966;
inline constexpr double kHalfPiLo = 6.123233995736766e-17;

inline double below(double a, double b, double x, double y) { return a < b ? x : y; }
inline D4 below(D4 a, double b, D4 x, D4 y) { return a < b ? x : y; }
inline double above(double a, double b, double x, double y) { return a > b ? x : y; }
inline D4 above(D4 a, double b, D4 x, D4 y) { return a > b ? x : y; }
inline double magnitude(double a) { return a < 0.0 ? -a : a; }
inline D4 magnitude(D4 a) { return a < 0.0 ? -a : a; }

// 2^n from t = n + kRound (n whole, |n| <= 200).
inline double power_of_two(double t) {
    int64_t a, b;
    const double round = kRound;
    std::memcpy(&a, &t, sizeof a);
    std::memcpy(&b, &round, sizeof b);
    // Shifted as unsigned: the exponent field of a value out of range wraps
    // rather than overflowing a signed shift.
    const uint64_t e = static_cast<uint64_t>(a - b + 1023) << 52;
    double r;
    std::memcpy(&r, &e, sizeof r);
    return r;
}
inline D4 power_of_two(D4 t) {
    const L4 e = ((reinterpret_cast<L4>(t) - reinterpret_cast<L4>(D4{} + kRound)) + 1023) << 52;
    return reinterpret_cast<D4>(e);
}

// The polynomials in Estrin's order: pairs, then pairs of pairs, so the
// steps of one value overlap.
template <class D>
inline D exp2(D x) {
    x = below(x, -200.0, D{} - 200.0, x);  // as small or as large as a float result can be
    x = above(x, 200.0, D{} + 200.0, x);
    const D t = x + kRound;
    const D r = x - (t - kRound);  // exact, within [-0.5, 0.5]
    const double* c = kExp2.c;
    const D r2 = r * r;
    const D r4 = r2 * r2;
    const D low = ((c[0] + c[1] * r) + r2 * (c[2] + c[3] * r)) + r4 * ((c[4] + c[5] * r) + r2 * (c[6] + c[7] * r));
    const D high = (c[8] + c[9] * r) + r2 * c[10];
    return (low + (r4 * r4) * high) * power_of_two(t);
}

template <class D>
inline D sin(D z) {  // |z| <= pi/2 and a little
    const double* c = kSin.c;
    const D w = z * z;
    const D w2 = w * w;
    const D w4 = w2 * w2;
    const D p = ((c[0] + c[1] * w) + w2 * (c[2] + c[3] * w)) + w4 * (((c[4] + c[5] * w) + w2 * (c[6] + c[7] * w)) + w4 * c[8]);
    return p * z;
}

// cos a = sin(pi/2 - |a|), pi/2 carried in two parts.
template <class D>
inline D cos(D a) {  // |a| <= pi and a little
    return sin((kHalfPiHi - magnitude(a)) + kHalfPiLo);
}

template <class F>
inline F8 eight(F8 x, F f) {
    const D4 lo = f(widen(__builtin_shufflevector(x, x, 0, 1, 2, 3)));
    const D4 hi = f(widen(__builtin_shufflevector(x, x, 4, 5, 6, 7)));
    const F4 a = __builtin_convertvector(lo, F4), b = __builtin_convertvector(hi, F4);
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
}

}  // namespace detail

// 2^x (any float: beyond the float range 0 or infinity, NaN stays NaN).
inline float exp2(float x) { return static_cast<float>(detail::exp2(static_cast<double>(x))); }
inline F8 exp2(F8 x) {
    return detail::eight(x, [](D4 d) { return detail::exp2(d); });
}
// cos a for |a| <= pi (a few ulp past it too).
inline float cos(float a) { return static_cast<float>(detail::cos(static_cast<double>(a))); }
inline F8 cos(F8 a) {
    return detail::eight(a, [](D4 d) { return detail::cos(d); });
}
// sin a for |a| <= pi / 2 (a few ulp past it too).
inline float sin(float a) { return static_cast<float>(detail::sin(static_cast<double>(a))); }
inline F8 sin(F8 a) {
    return detail::eight(a, [](D4 d) { return detail::sin(d); });
}

}  // namespace tovra::wide
