// The state-variable section shared by the State Variable Filter and the
// Filter Factory's state-variable engine: tuning (damping from resonance,
// limited cutoff, ZDF coefficients or CHM frequency) and the two section
// updates. Written for one lane or a vector of lanes (filter_math.h).
#pragma once

#include <type_traits>

#include "modules/filters/filter_math.h"

namespace tovra::filt {

constexpr float kSvfPi = 3.14159265358979323846f;
constexpr float kSqrt2 = 1.4142135f;
// 0.98 (sqrt(6) - sqrt(2)): the CHM stability limit for damping sqrt(2).
constexpr float kChmSecondLimit = 1.0145708f;
// ln 48: resonance 0..1 maps to Q = 0.5 .. 24, log-uniform.
constexpr float kLn48 = 3.871201f;

template <class V>
struct SvfOut {
    V low, band, high;
};

template <class V>
struct ZdfCoef {
    V a1, a2, a3;
};

// Trapezoidal section coefficients for tan-warped g and damping d.
template <class V>
inline ZdfCoef<V> zdf_coef(V g, V d) {
    ZdfCoef<V> c;
    c.a1 = 1.0f / (1.0f + g * (g + d));
    c.a2 = g * c.a1;
    c.a3 = g * c.a2;
    return c;
}

// Zero-delay-feedback (trapezoidal) state-variable section on integrators z1, z2.
template <class V>
inline SvfOut<V> zdf_section(V x, V& z1, V& z2, const ZdfCoef<V>& c, V d) {
    const V t = x - z2;
    const V band = c.a1 * z1 + c.a2 * t;
    const V low = z2 + c.a2 * z1 + c.a3 * t;
    z1 = 2.0f * band - z1;
    z2 = 2.0f * low - z2;
    return {low, band, x - d * band - low};
}

// The trapezoidal section of the state-variable responses in state form:
// with m = 2 (1 - a1), b = 2 a2 and c = 2 a3 the update of zdf_section is
// z1' = z1 - m z1 + b (x - z2) and z2' = z2 - c z2 + b z1 + c x, and its
// outputs are band = (z1 + z1') / 2, low = (z2 + z2') / 2.
template <class V>
struct ZdfStep {
    V m, b, c;
};
template <class V>
inline ZdfStep<V> zdf_step_of(const ZdfCoef<V>& a) {
    return {2.0f * (1.0f - a.a1), 2.0f * a.a2, 2.0f * a.a3};
}

// The state-form section with fused multiply-adds: each integrator waits on
// two dependent operations a sample. Each keeps its own weight as z - m z
// (z - c z), so that low cutoffs, m and c near 0, keep their precision.
template <class V>
inline SvfOut<V> zdf_section_fused(V x, V& z1, V& z2, const ZdfStep<V>& s, V d) {
    const V n1 = fma_step(-s.m, z1, z1) + fma_step(-s.b, z2, s.b * x);
    const V n2 = fma_step(-s.c, z2, z2) + fma_step(s.b, z1, s.c * x);
    const V band = 0.5f * (z1 + n1);
    const V low = 0.5f * (z2 + n2);
    z1 = n1;
    z2 = n2;
    return {low, band, x - d * band - low};
}

// Chamberlin section: the low integrator first, then high, then band.
template <class V>
inline SvfOut<V> chm_section(V x, V& low, V& band, V f, V d) {
    low = vclamp(low + f * band, -kFilterStateLimit, kFilterStateLimit);
    const V high = x - low - d * band;
    band = vclamp(band + f * high, -kFilterStateLimit, kFilterStateLimit);
    return {low, band, high};
}

// Q = 0.5 e^(ln48 r) with r clamped to [0, 0.99]; returns the damping 1/Q.
template <class M, class V>
inline V svf_damping(V r) {
    r = vclamp(r, 0.0f, 0.99f);
    const V q = 0.5f * M::exp(kLn48 * r);
    return 1.0f / q;
}

// The tangent of ApproxMath::tan35 as numerator w P and denominator Q.
template <class V>
struct RationalTan {
    V n, q;
};
// (The polynomials in fused steps.)
template <class V>
inline RationalTan<V> tan35_parts(V w) {
    const V s = w * w;
    auto poly = [&](float c1, float c2, float c3) {
        const V t = fma_step(s, splat<V>(c3), splat<V>(c2));
        return fma_step(s, fma_step(s, t, splat<V>(c1)), splat<V>(1.0f));
    };
    return {w * poly(-0.12836802f, 2.8153486e-3f, -7.5755524e-6f), poly(-0.46170136f, 2.3382466e-2f, -2.0980444e-4f)};
}

// The tuning of one frame: first-section damping k, ZDF coefficients of both
// sections (damping k and sqrt 2) or the CHM frequencies of both sections.
template <class V>
struct SvfTuning {
    V k;
    ZdfStep<V> c1, c2;
    V f1, f2;
};

// The damping of a block whose resonance holds still and whose lanes have no
// Res Mod input: the value of svf_damping for the lanes run alone (LibMath)
// and for the groups (ApproxMath), computed once for the block.
struct HeldDamping {
    bool held = false;
    float lib = 0.0f;
    float approx = 0.0f;

    void hold(float r) {
        held = true;
        lib = svf_damping<LibMath>(r);
        approx = svf_damping<ApproxMath>(r);
    }
    template <class M, class V>
    V get() const {
        return splat<V>(std::is_same<M, LibMath>::value ? lib : approx);
    }
};

// The state-form coefficients of a section from the rational tangent
// g = w P / Q of the approximations with a single division: with N = w P,
// D = Q^2 + N^2 + d N Q, a1 = Q^2 / D, a2 = N Q / D, a3 = N^2 / D, so
// b = 2 N Q / D, c = 2 N^2 / D and m = 2 (N^2 + d N Q) / D = c + d b.
template <class V>
inline ZdfStep<V> zdf_step_rational(V n, V q, V d) {
    const V nq = n * q, nn = n * n;
    const V two_inv = 2.0f / fma_step(d, nq, q * q + nn);
    const V b = nq * two_inv, c = nn * two_inv;
    return {fma_step(d, b, c), b, c};
}

// The tuning for damping k (svf_damping of the resonance).
template <class M, class V>
inline SvfTuning<V> svf_tune_damped(V k, V fc, float sr, bool chm, bool four) {
    SvfTuning<V> t;
    t.k = k;
    fc = limit_cutoff(fc, 20.0f, (chm ? 0.45f : 0.35f) * sr);
    if constexpr (std::is_same<M, ApproxMath>::value) {
        if (!chm) {
            // One division for the frame: the angle by the rate's
            // reciprocal, the coefficients by zdf_step_rational.
            const RationalTan<V> r = tan35_parts(fc * (kSvfPi / sr));
            t.c1 = zdf_step_rational(r.n, r.q, t.k);
            if (four) t.c2 = zdf_step_rational(r.n, r.q, splat<V>(kSqrt2));
            return t;
        }
    }
    const V w = kSvfPi * fc / sr;
    if (!chm) {
        const V g = M::tan35(w);
        t.c1 = zdf_step_of(zdf_coef(g, t.k));
        if (four) t.c2 = zdf_step_of(zdf_coef(g, splat<V>(kSqrt2)));
    } else {
        const V f = 2.0f * M::sin(w);
        t.f1 = vmin(f, 0.98f * (vsqrt(t.k * t.k + 4.0f) - t.k));
        t.f2 = vmin(t.f1, splat<V>(kChmSecondLimit));
    }
    return t;
}

template <class M, class V>
inline SvfTuning<V> svf_tune(V r, V fc, float sr, bool chm, bool four) {
    return svf_tune_damped<M>(svf_damping<M>(r), fc, sr, chm, four);
}
// As svf_tune, with the block's damping when it is held.
template <class M, class V>
inline SvfTuning<V> svf_tune(const HeldDamping& d, V r, V fc, float sr, bool chm, bool four) {
    return d.held ? svf_tune_damped<M>(d.get<M, V>(), fc, sr, chm, four) : svf_tune<M>(r, fc, sr, chm, four);
}

// First section (damping k) on one state pair: ZDF z1, z2 or CHM low, band.
template <class V>
inline SvfOut<V> svf_first(bool chm, const SvfTuning<V>& t, V x, V& a, V& b) {
    return chm ? chm_section(x, a, b, t.f1, t.k) : zdf_section_fused(x, a, b, t.c1, t.k);
}

// Second section (damping sqrt 2) of the four-pole responses.
template <class V>
inline SvfOut<V> svf_second(bool chm, const SvfTuning<V>& t, V x, V& a, V& b) {
    const V d = splat<V>(kSqrt2);
    return chm ? chm_section(x, a, b, t.f2, d) : zdf_section_fused(x, a, b, t.c2, d);
}

// Response values of a section: 0 low, 1 high, 2 band scaled by gain, 3 low + high.
template <class V>
inline V svf_pick(int response, const SvfOut<V>& o, V band_gain) {
    switch (response) {
    case 0: return o.low;
    case 1: return o.high;
    case 2: return band_gain * o.band;
    default: return o.low + o.high;
    }
}

}  // namespace tovra::filt
