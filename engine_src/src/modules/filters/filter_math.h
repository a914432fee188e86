// Arithmetic of the filter families, written once for a single lane (float or
// double) and for a group of lanes held in one vector register (8 floats or
// 4 doubles, GCC vector extensions). Lanes run alone use the library
// functions (LibMath) unless their kernel asks for the group's; grouped lanes
// use the polynomial approximations below (ApproxMath), which are part of
// the filters' defined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "dsp/sanitize.h"

namespace tovra::filt {

typedef float vf8 __attribute__((vector_size(32)));
typedef int32_t vi8 __attribute__((vector_size(32)));
typedef double vd4 __attribute__((vector_size(32)));
typedef int64_t vl4 __attribute__((vector_size(32)));

// Element type and width of a lane value.
template <class V>
struct Lanes {
    using Elem = V;
    static constexpr int kWidth = 1;
};
template <>
struct Lanes<vf8> {
    using Elem = float;
    static constexpr int kWidth = 8;
};
template <>
struct Lanes<vd4> {
    using Elem = double;
    static constexpr int kWidth = 4;
};

// The lane value of width G in precision E: E itself for one lane.
template <class E, int G>
struct LaneType {
    using type = E;
};
template <>
struct LaneType<float, 8> {
    using type = vf8;
};
template <>
struct LaneType<double, 4> {
    using type = vd4;
};

// Two groups of four doubles side by side, each operation done on both
// halves in turn: the two groups' dependency chains overlap, lane for lane
// the same arithmetic as a group of four. (A 64-byte GCC vector would do the
// same, but GCC spills its halves to memory between operations.)
struct vd4x2 {
    vd4 h[2];
    double& operator[](int j) { return h[j >> 2][j & 3]; }
    double operator[](int j) const { return h[j >> 2][j & 3]; }
};
// The arithmetic of a pair of vectors P (elements E): each operation on both halves.
#define TOVRA_PAIR_OP(P, E, op)                                                                   \
    inline P operator op(const P& a, const P& b) { return {{a.h[0] op b.h[0], a.h[1] op b.h[1]}}; } \
    inline P operator op(const P& a, E b) { return {{a.h[0] op b, a.h[1] op b}}; }                  \
    inline P operator op(E a, const P& b) { return {{a op b.h[0], a op b.h[1]}}; }
#define TOVRA_PAIR_OPS(P, E)                                                                    \
    TOVRA_PAIR_OP(P, E, +)                                                                      \
    TOVRA_PAIR_OP(P, E, -)                                                                      \
    TOVRA_PAIR_OP(P, E, *)                                                                      \
    TOVRA_PAIR_OP(P, E, /)                                                                      \
    inline P operator-(const P& a) { return {{-a.h[0], -a.h[1]}}; }
TOVRA_PAIR_OPS(vd4x2, double)

template <>
struct Lanes<vd4x2> {
    using Elem = double;
    static constexpr int kWidth = 8;
};

// Two values of eight floats side by side in the same way (two frames of a
// group, say): two independent dependency chains in flight at once, each
// half the arithmetic of vf8.
struct vf8x2 {
    vf8 h[2];
};
TOVRA_PAIR_OPS(vf8x2, float)
// Four values of eight floats side by side, the same way.
struct vf8x4 {
    vf8 h[4];
};
#define TOVRA_QUAD_OP(op)                                                                                  \
    inline vf8x4 operator op(const vf8x4& a, const vf8x4& b) {                                             \
        return {{a.h[0] op b.h[0], a.h[1] op b.h[1], a.h[2] op b.h[2], a.h[3] op b.h[3]}};                 \
    }                                                                                                      \
    inline vf8x4 operator op(const vf8x4& a, float b) { return {{a.h[0] op b, a.h[1] op b, a.h[2] op b, a.h[3] op b}}; } \
    inline vf8x4 operator op(float a, const vf8x4& b) { return {{a op b.h[0], a op b.h[1], a op b.h[2], a op b.h[3]}}; }
TOVRA_QUAD_OP(+)
TOVRA_QUAD_OP(-)
TOVRA_QUAD_OP(*)
TOVRA_QUAD_OP(/)
#undef TOVRA_QUAD_OP
inline vf8x4 operator-(const vf8x4& a) { return {{-a.h[0], -a.h[1], -a.h[2], -a.h[3]}}; }
template <>
struct Lanes<vf8x4> {
    using Elem = float;
    static constexpr int kWidth = 32;
};
template <>
struct Lanes<vf8x2> {
    using Elem = float;
    static constexpr int kWidth = 16;
};
template <>
struct LaneType<double, 8> {
    using type = vd4x2;
};

template <class V>
inline V splat(typename Lanes<V>::Elem s) {
    if constexpr (Lanes<V>::kWidth == 1) {
        return s;
    } else {
        V v = {};
        return v + s;
    }
}

template <class V>
inline typename Lanes<V>::Elem lane(const V& v, int j) {
    if constexpr (Lanes<V>::kWidth == 1) {
        (void)j;
        return v;
    } else {
        return v[j];
    }
}
template <class V>
inline void set_lane(V& v, int j, typename Lanes<V>::Elem s) {
    if constexpr (Lanes<V>::kWidth == 1) {
        (void)j;
        v = s;
    } else {
        v[j] = s;
    }
}

// True when every lane of a comparison holds.
inline bool all_lanes(bool m) { return m; }
template <class Mask>
inline bool all_lanes(Mask m) {
    bool all = true;
    for (int j = 0; j < static_cast<int>(sizeof(Mask) / sizeof(m[0])); ++j) all = all && m[j] != 0;
    return all;
}
#if defined(__AVX__)
// The same for four doubles' comparison in one instruction.
inline bool all_lanes(vl4 m) { return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) == 0xF; }
#endif

// Elementwise selections; comparisons of vectors yield lane masks.
template <class V>
inline V vmin(V a, V b) {
    return a < b ? a : b;
}
template <class V>
inline V vmax(V a, V b) {
    return a > b ? a : b;
}
#if defined(__AVX__)
// The same selections in one instruction each (maxps and minps select
// exactly these ways, NaN included).
inline vf8 vmin(vf8 a, vf8 b) { return __builtin_ia32_minps256(a, b); }
inline vf8 vmax(vf8 a, vf8 b) { return __builtin_ia32_maxps256(a, b); }
#endif
// Clamp with NaN going to lo.
template <class V>
inline V vclamp(V x, typename Lanes<V>::Elem lo, typename Lanes<V>::Elem hi) {
    const V l = splat<V>(lo), h = splat<V>(hi);
    return x >= l ? (x > h ? h : x) : l;
}
// vclamp for bounds other than zero, as a max and a min: NaN goes to lo as
// there, and the two can differ only for a zero input equal to a zero bound
// (its sign), which these bounds rule out.
template <class V>
inline V vclamp_nonzero(V x, typename Lanes<V>::Elem lo, typename Lanes<V>::Elem hi) {
    return vmin(vmax(x, splat<V>(lo)), splat<V>(hi));
}
template <class V>
inline V vabs(V x) {
    const V z = splat<V>(0);
    return x < z ? -x : x;
}
inline vd4x2 vmin(vd4x2 a, vd4x2 b) { return {{vmin(a.h[0], b.h[0]), vmin(a.h[1], b.h[1])}}; }
inline vd4x2 vmax(vd4x2 a, vd4x2 b) { return {{vmax(a.h[0], b.h[0]), vmax(a.h[1], b.h[1])}}; }
inline vf8x2 vmin(vf8x2 a, vf8x2 b) { return {{vmin(a.h[0], b.h[0]), vmin(a.h[1], b.h[1])}}; }
inline vf8x2 vmax(vf8x2 a, vf8x2 b) { return {{vmax(a.h[0], b.h[0]), vmax(a.h[1], b.h[1])}}; }
inline vf8x4 vmin(vf8x4 a, vf8x4 b) {
    return {{vmin(a.h[0], b.h[0]), vmin(a.h[1], b.h[1]), vmin(a.h[2], b.h[2]), vmin(a.h[3], b.h[3])}};
}
inline vf8x4 vmax(vf8x4 a, vf8x4 b) {
    return {{vmax(a.h[0], b.h[0]), vmax(a.h[1], b.h[1]), vmax(a.h[2], b.h[2]), vmax(a.h[3], b.h[3])}};
}
inline vf8x4 vclamp(vf8x4 x, float lo, float hi) {
    return {{vclamp(x.h[0], lo, hi), vclamp(x.h[1], lo, hi), vclamp(x.h[2], lo, hi), vclamp(x.h[3], lo, hi)}};
}
inline vf8x2 vclamp(vf8x2 x, float lo, float hi) { return {{vclamp(x.h[0], lo, hi), vclamp(x.h[1], lo, hi)}}; }
inline vd4x2 vclamp(vd4x2 x, double lo, double hi) { return {{vclamp(x.h[0], lo, hi), vclamp(x.h[1], lo, hi)}}; }
template <class V>
inline V vsqrt(V x) {
    if constexpr (Lanes<V>::kWidth == 1) {
        return std::sqrt(x);
#if defined(__AVX__)
    } else if constexpr (std::is_same<V, vf8>::value) {
        return __builtin_ia32_sqrtps256(x);
#endif
    } else if constexpr (std::is_same<V, vf8x2>::value) {
        return vf8x2{{vsqrt(x.h[0]), vsqrt(x.h[1])}};
    } else if constexpr (std::is_same<V, vf8x4>::value) {
        return vf8x4{{vsqrt(x.h[0]), vsqrt(x.h[1]), vsqrt(x.h[2]), vsqrt(x.h[3])}};
    } else {
        V r;
        for (int j = 0; j < Lanes<V>::kWidth; ++j) r[j] = std::sqrt(x[j]);
        return r;
    }
}

// Bound of the recursive states that are not self-limiting (Chamberlin
// integrators, biquad output history). Those filters are stable at any fixed
// tuning, but a tuning that jumps every sample (audio-rate FM at high
// resonance) can pump energy into them without limit; far above any signal
// they carry, the bound keeps the state finite.
constexpr float kFilterStateLimit = 1.0e4f;

// Rounds each lane to single precision (state kept as floats between samples).
inline double round_to_float(double v) { return static_cast<double>(static_cast<float>(v)); }
inline vd4 round_to_float(vd4 v) {
    typedef float vf4 __attribute__((vector_size(16)));
    return __builtin_convertvector(__builtin_convertvector(v, vf4), vd4);
}
inline vd4x2 round_to_float(vd4x2 v) { return {{round_to_float(v.h[0]), round_to_float(v.h[1])}}; }

// Cutoff limiting shared by the families: below lo (or NaN) gives lo, above hi gives hi.
template <class V>
inline V limit_cutoff(V fc, typename Lanes<V>::Elem lo, typename Lanes<V>::Elem hi) {
    return lo != 0 && hi != 0 && lo <= hi ? vclamp_nonzero(fc, lo, hi) : vclamp(fc, lo, hi);
}

// Nearest integer, ties to even, for |x| below 2^22 (float) or 2^51 (double).
template <class V>
inline V round_nearest(V x) {
    using E = typename Lanes<V>::Elem;
    const E m = sizeof(E) == 4 ? E(12582912.0f) : E(6755399441055744.0);
    const V mv = splat<V>(m);  // 1.5 x 2^mantissa bits; kept apart without -ffast-math
    return (x + mv) - mv;
}

// p * 2^n with n an integral value in the normal exponent range: n is added
// to the exponent field (U the bit pattern, I the signed integer of F).
template <class F, class U, class I, int kShift>
inline F add_to_exponent(F p, F n) {
    U b;
    std::memcpy(&b, &p, sizeof b);
    b += static_cast<U>(static_cast<I>(n)) << kShift;
    std::memcpy(&p, &b, sizeof b);
    return p;
}
inline float scale_pow2(float p, float n) { return add_to_exponent<float, uint32_t, int32_t, 23>(p, n); }
inline double scale_pow2(double p, double n) { return add_to_exponent<double, uint64_t, int64_t, 52>(p, n); }
inline vf8 scale_pow2(vf8 p, vf8 n) {
    const vi8 e = __builtin_convertvector(n, vi8) << 23;
    return reinterpret_cast<vf8>(reinterpret_cast<vi8>(p) + e);
}
inline vf8x2 scale_pow2(vf8x2 p, vf8x2 n) { return {{scale_pow2(p.h[0], n.h[0]), scale_pow2(p.h[1], n.h[1])}}; }
inline vf8x4 scale_pow2(vf8x4 p, vf8x4 n) {
    return {{scale_pow2(p.h[0], n.h[0]), scale_pow2(p.h[1], n.h[1]), scale_pow2(p.h[2], n.h[2]),
             scale_pow2(p.h[3], n.h[3])}};
}
inline vd4 scale_pow2(vd4 p, vd4 n) {
    const vl4 e = __builtin_convertvector(n, vl4) << 52;
    return reinterpret_cast<vd4>(reinterpret_cast<vl4>(p) + e);
}
// scale_pow2 for integral n of magnitude below 2^11, the same bits: n + 1.5 x 2^52
// holds n in the low bits of its pattern (two's complement), and the shift
// keeps only those (AVX2 has no conversion of doubles to 64-bit integers).
template <class V>
inline V scale_pow2_small(V p, V n) {
    return scale_pow2(p, n);
}
inline vd4 scale_pow2_small(vd4 p, vd4 n) {
    const vl4 e = reinterpret_cast<vl4>(n + 6755399441055744.0) << 52;
    return reinterpret_cast<vd4>(reinterpret_cast<vl4>(p) + e);
}

// |x| by clearing the sign bit (a NaN stays a NaN; only -0 differs from vabs).
inline double abs_bits(double x) { return std::fabs(x); }
inline vd4 abs_bits(vd4 x) { return reinterpret_cast<vd4>(reinterpret_cast<vl4>(x) & INT64_MAX); }

// a b + c rounded once, for one lane, eight, or eight side by side.
inline float fma_step(float a, float b, float c) { return std::fma(a, b, c); }
inline vf8 fma_step(vf8 a, vf8 b, vf8 c) {
#if defined(__FMA__)
    return __builtin_ia32_vfmaddps256(a, b, c);
#else
    vf8 r;
    for (int j = 0; j < 8; ++j) r[j] = std::fma(a[j], b[j], c[j]);
    return r;
#endif
}
inline vf8x2 fma_step(const vf8x2& a, const vf8x2& b, const vf8x2& c) {
    return {{fma_step(a.h[0], b.h[0], c.h[0]), fma_step(a.h[1], b.h[1], c.h[1])}};
}
inline vf8x4 fma_step(const vf8x4& a, const vf8x4& b, const vf8x4& c) {
    return {{fma_step(a.h[0], b.h[0], c.h[0]), fma_step(a.h[1], b.h[1], c.h[1]), fma_step(a.h[2], b.h[2], c.h[2]),
             fma_step(a.h[3], b.h[3], c.h[3])}};
}

// 2^t in single precision for the cutoff multipliers, one form for a lane
// alone and for a group (so a voice's cutoff does not depend on how many
// voices play): t limited to [-125, 126], n the nearest integer, 2^(t - n)
// by its Taylor polynomial of degree 7 (|t - n| <= 0.5), n added to the
// exponent, the polynomial in fused Horner steps. Within 2 ulp of the exact
// power.
template <class V>
inline V exp2_cutoff(V t) {
    t = vclamp_nonzero(t, -125.0f, 126.0f);
    const V n = round_nearest(t);
    const V r = t - n;
    V p = fma_step(r, splat<V>(1.5252734e-5f), splat<V>(1.5403530e-4f));
    p = fma_step(p, r, splat<V>(1.3333558e-3f));
    p = fma_step(p, r, splat<V>(9.6181291e-3f));
    p = fma_step(p, r, splat<V>(5.5504109e-2f));
    p = fma_step(p, r, splat<V>(0.24022651f));
    p = fma_step(p, r, splat<V>(0.69314718f));
    p = fma_step(p, r, splat<V>(1.0f));
    return scale_pow2(p, n);
}

// Rational tangent w P(w^2) / Q(w^2) with its six coefficients.
template <class V>
inline V rational_tan(V w, float p1, float p2, float p3, float q1, float q2, float q3) {
    const V s = w * w;
    const V p = 1.0f + s * (p1 + s * (p2 + s * p3));
    const V q = 1.0f + s * (q1 + s * (q2 + s * q3));
    return w * p / q;
}
// The approximations, for lanes run in a group.
struct ApproxMath {
    // Single-precision exp: Cody-Waite reduction and a degree-5 polynomial.
    template <class V>
    static V exp(V t) {
        t = vclamp(t, -87.0f, 87.0f);
        const V n = round_nearest(t * 1.442695f);
        const V r = (t - 0.693359375f * n) + 2.1219444e-4f * n;
        V e = 1.3830563e-3f * r + 8.3747786e-3f;
        e = e * r + 4.1668341e-2f;
        e = e * r + 0.16666421f;
        e = e * r + 0.49999991f;
        e = 1.0f + r + r * r * e;
        return scale_pow2(e, n);
    }

    // Single-precision sine for |w| up to pi/2.
    template <class V>
    static V sin(V w) {
        const V s = w * w;
        V p = s * -2.4114515e-8f + 2.7536682e-6f;
        p = p * s - 1.9841062e-4f;
        p = p * s + 8.3333328e-3f;
        p = p * s - 0.16666667f;
        p = p * s + 1.0f;
        return w * p;
    }

    // Tangent for angles up to 0.35 pi.
    template <class V>
    static V tan35(V w) {
        return rational_tan(w, -0.12836802f, 2.8153486e-3f, -7.5755524e-6f, -0.46170136f, 2.3382466e-2f,
                            -2.0980444e-4f);
    }
    // Tangent for angles up to 0.45 pi.
    template <class V>
    static V tan45(V w) {
        return rational_tan(w, -0.12847014f, 2.8267696e-3f, -7.688919e-6f, -0.46180347f, 2.3427924e-2f,
                            -2.1145571e-4f);
    }

    // Double-precision exp: reduction by multiples of ln 2, Taylor polynomial of degree 12.
    template <class V>
    static V exp_d(V t) {
        t = vclamp(t, -700.0, 700.0);
        const V n = round_nearest(t * 1.4426950408889634);
        const V r = (t - n * 0.6931471803691238) - n * 1.9082149292705877e-10;
        static constexpr double kInvFact[13] = {1.0,
                                                1.0,
                                                0.5,
                                                0.16666666666666666,
                                                0.041666666666666664,
                                                0.008333333333333333,
                                                0.001388888888888889,
                                                0.0001984126984126984,
                                                2.48015873015873e-05,
                                                2.7557319223985893e-06,
                                                2.755731922398589e-07,
                                                2.505210838544172e-08,
                                                2.08767569878681e-09};
        V p = splat<V>(kInvFact[12]);
#pragma GCC unroll 12
        for (int j = 11; j >= 0; --j) p = p * r + kInvFact[j];
        return scale_pow2_small(p, n);  // |n| <= 1010
    }

    // Double-precision tanh: odd polynomial x + x s h(s), s = x^2, for |x| up
    // to 0.25; (1 - e^-2a)/(1 + e^-2a) with the sign of x above. For small x
    // the high powers of s fall far below the last bit of the result: up to
    // 2^-13 the terms of h past h2, up to 2^-7 those past h4, are below
    // 2^-76 |x| (the full form's rounding of h shifts it by less than that
    // too), so a lane that small takes only the others. Its result is the
    // full form's or, when that lay within 2^-76 |x| of a rounding boundary,
    // one ulp off; it depends on the lane's x alone. (A ladder's stages wait
    // on each other's tanh: the short forms shorten that wait.)
    template <class V>
    static inline __attribute__((always_inline)) V tanh_d(V x) {
        const V s = x * x;
        const V ax = abs_bits(x);
        const auto tiny = ax <= splat<V>(0x1p-13);
        const V h2 = s * 0.1333333332984618 - 0.3333333333333166;
        const V r2 = x + x * s * h2;
        if (all_lanes(tiny)) return r2;
        V h4 = s * 0.021868951937023685 - 0.05396824659201144;
        h4 = h4 * s + 0.1333333332984618;
        h4 = h4 * s - 0.3333333333333166;
        const V r4 = x + x * s * h4;
        const auto small = ax <= splat<V>(0x1p-7);
        if (all_lanes(small)) return tiny ? r2 : r4;
        const V full = tanh_d_full(x);
        return tiny ? r2 : (small ? r4 : full);
    }
    // The same with every term of h for |x| up to 0.25 (the former form).
    template <class V>
    static V tanh_d_full(V x) {
        const V s = x * x;
        V h = s * 0.0033361426834486447 - 0.008845940957975364;
        h = h * s + 0.021868951937023685;
        h = h * s - 0.05396824659201144;
        h = h * s + 0.1333333332984618;
        h = h * s - 0.3333333333333166;
        const V small = x + x * s * h;
        const auto near_zero = vabs(x) <= splat<V>(0.25);
        if (all_lanes(near_zero)) return small;  // the usual case: skip the exponential
        const V a = vmin(vabs(x), splat<V>(30.0));
        const V e = exp_d(-2.0 * a);
        const V big = (1.0 - e) / (1.0 + e);
        const V zero = splat<V>(0.0);
        const V signed_big = x < zero ? -big : big;
        return near_zero ? small : signed_big;
    }
    static vd4x2 exp_d(vd4x2 t) { return {{exp_d(t.h[0]), exp_d(t.h[1])}}; }
    static inline __attribute__((always_inline)) vd4x2 tanh_d(vd4x2 x) { return {{tanh_d(x.h[0]), tanh_d(x.h[1])}}; }
    static vd4x2 tanh_d_full(vd4x2 x) { return {{tanh_d_full(x.h[0]), tanh_d_full(x.h[1])}}; }
};

// The approximations with the full tanh polynomial (the vintage ladder's former groups).
struct ApproxMathFullTanh : ApproxMath {
    template <class V>
    static V tanh_d(V x) {
        return ApproxMath::tanh_d_full(x);
    }
};

// The library functions, for lanes run one at a time.
struct LibMath {
    static float exp(float t) { return std::exp(t); }
    static float sin(float w) { return std::sin(w); }
    static float tan35(float w) { return std::tan(w); }
    static float tan45(float w) { return std::tan(w); }
    static double exp_d(double t) { return std::exp(t); }
    static double tanh_d(double x) { return std::tanh(x); }
};

}  // namespace tovra::filt
