// The oversampled waveshaper stage of the Smash Box members: linear
// upsampling by N (4, 2 or 1 from the sample rate), first-order
// antiderivative anti-aliasing of a static curve, a low-pass at the raised
// rate (two Butterworth biquads or two one-poles), decimation and a
// first-order emphasis. Per-voice state is held field by field in arrays of
// 16 floats so that eight voices of one group are consecutive.
//
// Also the lane arithmetic of the members' compressors and of Chaos (log2,
// exp2 and tanh written once for one float and for eight lanes), and the
// per-block driver the stage users share.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "modules/filters/filter_math.h"
#include "modules/smash/smash_inner.h"

namespace tovra::smash {

using filt::vf8;
using filt::vi8;

struct OsBank {
    float prev_in[kLanes] = {};
    float prev_u[kLanes] = {};
    float prev_F[kLanes] = {};
    float s1a[kLanes] = {};
    float s2a[kLanes] = {};
    float s1b[kLanes] = {};
    float s2b[kLanes] = {};
    float prev_out[kLanes] = {};

    void clear() { *this = OsBank{}; }
};

struct OsCoefs {
    float b0a = 0, b1a = 0, b2a = 0, a1a = 0, a2a = 0;
    float b0b = 0, b1b = 0, b2b = 0, a1b = 0, a2b = 0;
    float emphasis = 0;
    uint8_t one_pole = 0;
};

// N: 4 below 88 kHz, 2 below 176 kHz, else 1.
inline int os_factor(float sr) { return sr < 88000.0f ? 4 : (sr < 176000.0f ? 2 : 1); }
// Two biquad low-passes at 0.475 sr measured at N sr; emphasis 0.29 / 0.06 / 0.
OsCoefs butterworth_set(float sr, int n);
// Two one-poles at 1.4 sr measured at N sr; emphasis 0.22 / 0.05 / 0.
OsCoefs one_pole_set(float sr, int n);

// ln cosh x: a^2 (0.5 - a^2 / 12) below 0.1, else a - ln 2 + ln(1 + e^-2a).
inline float ln_cosh(float x) {
    const float a = std::fabs(x);
    if (a < 0.1f) {
        const float s = a * a;
        return s * (0.5f - s / 12.0f);
    }
    return a - 0.6931472f + std::log(1.0f + std::exp(-2.0f * a));
}

inline float sign_of(float w) { return w < 0.0f ? -1.0f : 1.0f; }
inline float clip1(float w) { return w < -1.0f ? -1.0f : (w > 1.0f ? 1.0f : w); }

// Curve records: f is the curve (also the midpoint fallback), F its antiderivative.
struct SatTanh {
    float drive = 1, scale = 1;
    bool linear = true;
    // drive below 1.0001 is the identity; otherwise scale = 1 / tanh(drive).
    static SatTanh with_drive(float d) {
        SatTanh r;
        r.drive = d;
        r.linear = d < 1.0001f;
        r.scale = r.linear ? 1.0f : 1.0f / std::tanh(d);
        return r;
    }
    float f(float u) const { return linear ? u : scale * std::tanh(drive * u); }
    float F(float u) const { return linear ? 0.5f * u * u : (scale / drive) * ln_cosh(drive * u); }
};
struct HardClip {
    float drive, inv_drive;
    float f(float u) const { return clip1(drive * u); }
    float F(float u) const {
        const float a = std::fabs(drive * u);
        return inv_drive * (a <= 1.0f ? 0.5f * a * a : a - 0.5f);
    }
};
struct FuzzExp {
    float drive, inv_drive;
    float f(float u) const {
        const float w = drive * u;
        return sign_of(w) * (1.0f - std::exp(-5.0f * std::fmin(std::fabs(w), 1.0f)));
    }
    float F(float u) const {
        const float a = std::fabs(drive * u);
        return inv_drive * (a <= 1.0f ? a + 0.2f * (std::exp(-5.0f * a) - 1.0f) : 0.99326205f * (a - 1.0f) + 0.8013476f);
    }
};
struct OverdriveRat {
    float drive, inv_drive;
    float f(float u) const {
        const float w = drive * u;
        return w / (1.0f + std::fabs(w));
    }
    float F(float u) const {
        const float a = std::fabs(drive * u);
        return inv_drive * (a - std::log(1.0f + a));
    }
};
struct GermAsym {
    float drive, inv_drive;
    float f(float u) const {
        const float w = drive * u;
        return w >= 0.0f ? std::tanh(1.3f * w) : std::tanh(0.7f * w);
    }
    float F(float u) const {
        const float w = drive * u;
        return inv_drive * (w >= 0.0f ? ln_cosh(1.3f * w) * 0.7692308f : ln_cosh(0.7f * w) * 1.4285715f);
    }
};
struct TapeCubic {
    float drive, inv_drive;
    float f(float u) const {
        const float w = drive * u;
        return std::fabs(w) < 1.0f ? 1.5f * (w - w * w * w / 3.0f) : sign_of(w);
    }
    float F(float u) const {
        const float w = drive * u;
        const float a = std::fabs(w);
        const float w2 = w * w;
        return inv_drive * (a <= 1.0f ? 1.5f * (0.5f * w2 - w2 * w2 / 12.0f) : a - 1.0f + 0.625f);
    }
};
struct TubeWarm {
    float drive, inv_drive;
    float f(float u) const {
        const float t = std::tanh(drive * u);
        return (t + 0.18f * t * t) * 0.84745765f;
    }
    float F(float u) const {
        const float w = drive * u;
        const float a = std::fabs(w);
        const float e = std::exp(-2.0f * a);
        const float lc = a - 0.6931472f + std::log(1.0f + e);
        const float t = sign_of(w) * (1.0f - e) / (1.0f + e);
        return inv_drive * ((lc + 0.18f * (w - t)) * 0.84745765f);
    }
};
struct TriFold {
    float drive, inv_drive, bias;
    float f(float u) const {
        const float x = u + bias;
        const float z = drive * std::fabs(x);
        const float ph = z - std::floor(z);
        return sign_of(x) * (1.0f - std::fabs(2.0f * ph - 1.0f));
    }
    float F(float u) const {
        const float z = drive * std::fabs(u + bias);
        const float fl = std::floor(z);
        const float ph = z - fl;
        return inv_drive * (ph <= 0.5f ? 0.5f * fl + ph * ph : 0.5f * fl + 2.0f * ph - ph * ph - 0.5f);
    }
};
// Shred's sawtooth fold.
struct SawFold {
    float drive, inv_drive;
    float f(float u) const {
        const float z = drive * std::fabs(u);
        return sign_of(u) * (z - std::floor(z));
    }
    float F(float u) const {
        const float z = drive * std::fabs(u);
        const float fl = std::floor(z);
        const float ph = z - fl;
        return inv_drive * (0.5f * fl + 0.5f * ph * ph);
    }
};
// Warp's sine fold.
struct SineFold {
    float drive, inv_drive;
    float f(float u) const { return std::sin(drive * u); }
    float F(float u) const { return inv_drive * (1.0f - std::cos(drive * u)); }
};

// The antiderivative rule: a difference quotient of F, or the curve at the
// midpoint when the inputs are 1e-4 or less apart.
template <class C>
inline float adaa(const C& c, float u, float& prev_u, float& prev_F) {
    const float Fu = c.F(u);
    const float d = u - prev_u;
    const float y = std::fabs(d) > 1e-4f ? (Fu - prev_F) / d : c.f(0.5f * (u + prev_u));
    prev_u = u;
    prev_F = Fu;
    return y;
}

// The decimation filter at the raised rate.
inline float os_filter(float y, OsBank& b, int v, const OsCoefs& k) {
    if (k.one_pole) {
        b.s1a[v] += k.b0a * (y - b.s1a[v]);
        b.s1b[v] += k.b0a * (b.s1a[v] - b.s1b[v]);
        return b.s1b[v];
    }
    const float t = k.b0a * y + b.s1a[v];
    b.s1a[v] = b.s2a[v] + k.b1a * y - k.a1a * t;
    b.s2a[v] = k.b2a * y - k.a2a * t;
    const float w = k.b0b * t + b.s1b[v];
    b.s1b[v] = b.s2b[v] + k.b1b * t - k.a1b * w;
    b.s2b[v] = k.b2b * t - k.a2b * w;
    return w;
}

// One frame of voice v. With lp non-null (Shred, Warp) a one-pole at lp_coef
// sits between the curve and the decimation filter.
template <class C>
inline float os_step(float x, OsBank& b, int v, int n, const OsCoefs& k, const C& c, float* lp = nullptr,
                     float lp_coef = 0.0f) {
    if (n <= 1) {
        float y = adaa(c, x, b.prev_u[v], b.prev_F[v]);
        if (lp) y = (lp[v] += lp_coef * (y - lp[v]));
        b.prev_in[v] = x;
        b.prev_out[v] = y;
        return y;
    }
    const float inv_n = 1.0f / static_cast<float>(n);
    const float start = b.prev_in[v];
    float z = 0.0f;
    for (int j = 1; j <= n; ++j) {
        const float u = start + (x - start) * (static_cast<float>(j) * inv_n);
        float y = adaa(c, u, b.prev_u[v], b.prev_F[v]);
        if (lp) y = (lp[v] += lp_coef * (y - lp[v]));
        z = os_filter(y, b, v, k);
    }
    b.prev_in[v] = x;
    const float r = (1.0f + k.emphasis) * z - k.emphasis * b.prev_out[v];
    b.prev_out[v] = z;
    return r;
}

// The stage step with the curve record selecting the curve.
template <class C>
inline float os_drive_step(float x, OsBank& b, int v, int n, const OsCoefs& k, const C& c) {
    return os_step(x, b, v, n, k, c);
}

// masks[v] = -1 for a voice below `voices` whose flag is 1, else 0; one
// group_active flag per group of eight. Returns (voices + 7) / 8.
int make_lane_masks(int32_t masks[kLanes], bool group_active[2], const uint8_t voice_on[kLanes], int voices);

// ---- Lane arithmetic: one float, or eight lanes ------------------------------

template <class V>
using IntLanes = typename std::conditional<std::is_same<V, float>::value, int32_t, vi8>::type;

inline float lanes_to_float(int32_t i) { return static_cast<float>(i); }
inline vf8 lanes_to_float(vi8 i) { return __builtin_convertvector(i, vf8); }

// log2 r for r > 0: exponent and mantissa in [1, 2), the mantissa halved at
// sqrt 2 or above, then the odd series in t = (m - 1) / (m + 1).
template <class V>
inline V lane_log2(V r) {
    using I = IntLanes<V>;
    I bits;
    std::memcpy(&bits, &r, sizeof bits);
    const I ex = ((bits >> 23) & 0xFF) - 127;
    const I mb = (bits & 0x007FFFFF) | 0x3F800000;
    V m;
    std::memcpy(&m, &mb, sizeof m);
    const V one = filt::splat<V>(1.0f);
    const auto big = m >= filt::splat<V>(1.4142135f);
    m = big ? m * 0.5f : m;
    V e = lanes_to_float(ex);
    e = big ? e + one : e;
    const V t = (m - 1.0f) / (m + 1.0f);
    const V t2 = t * t;
    const V s = t * (1.0f + t2 * (1.0f / 3.0f + t2 * (0.2f + t2 * (1.0f / 7.0f + t2 * (1.0f / 9.0f)))));
    return e + 2.8853901f * s;
}

// 2^x: n the nearest integer (ties to even), 2^n into the exponent field
// times the fifth-order Taylor polynomial of 2^(x - n).
template <class V>
inline V lane_exp2(V x) {
    x = filt::vclamp(x, -126.0f, 126.0f);
    const V n = filt::round_nearest(x);
    const V f = x - n;
    constexpr float l1 = 0.6931472f, l2 = 0.2402265f, l3 = 0.05550411f, l4 = 0.009618129f, l5 = 0.0013333558f;
    const V p = 1.0f + f * (l1 + f * (l2 + f * (l3 + f * (l4 + f * l5))));
    return filt::scale_pow2(p, n);
}

// tanh x per lane as sign(x) (1 - E) / (1 + E), E = e^(-2 |x|), the exponent held in [-87, 87].
template <class V>
inline V lane_tanh(V x) {
    const V e = filt::ApproxMath::exp(-2.0f * filt::vabs(x));
    const V t = (1.0f - e) / (1.0f + e);
    return x < filt::splat<V>(0.0f) ? -t : t;
}

// ---- The per-block driver ----------------------------------------------------

enum class CoefSet { kButterworth, kOnePole, kNone };

struct FrameLanes {
    int n;          // oversampling factor
    OsCoefs k;      // coefficient set of the block
    int voices;     // voices below which flagged voices are processed
    int groups;     // groups of eight
    int32_t masks[kLanes];
    bool group_active[2];

    bool on(int v) const { return masks[v] != 0; }
    // Calls fn(v) for every flagged voice of every active group.
    template <class Fn>
    void each(Fn&& fn) const {
        for (int g = 0; g < groups; ++g) {
            if (!group_active[g]) continue;
            for (int v = 8 * g; v < 8 * g + 8; ++v)
                if (masks[v]) fn(v);
        }
    }
};

// Stages each frame's flagged inputs into x[channel][voice], calls
// body(a, lanes, x, y) with the Amount a of the frame and writes y back for
// the flagged voices. y is not cleared between frames.
template <int Ch, class Body>
void drive_block(SmashInner& e, int frames, float sr, CoefSet set, Body&& body) {
    FrameLanes L;
    L.n = os_factor(sr);
    if (set == CoefSet::kButterworth) L.k = butterworth_set(sr, L.n);
    else if (set == CoefSet::kOnePole) L.k = one_pole_set(sr, L.n);
    L.voices = e.voice_total();
    L.groups = make_lane_masks(L.masks, L.group_active, e.voice_on, L.voices);
    if (frames < 1) return;
    alignas(32) float x[Ch][kLanes];
    alignas(32) float y[Ch][kLanes] = {};
    e.amount.prepare(sr);
    for (int t = 0; t < frames; ++t) {
        const float a = e.amount.advance();
        for (int c = 0; c < Ch; ++c) {
            std::memset(x[c], 0, sizeof x[c]);
            for (int v = 0; v < L.voices; ++v)
                if (e.voice_on[v] == 1) x[c][v] = e.in_row(c, v)[t];
        }
        body(a, L, x, y);
        for (int c = 0; c < Ch; ++c)
            for (int v = 0; v < L.voices; ++v)
                if (e.voice_on[v] == 1) e.out_row(c, v)[t] = y[c][v];
    }
}

}  // namespace tovra::smash
