// The lock-step lane framework of the filter modules. Smoothed parameters are
// laid out as per-frame rows first; then every lane (one channel of one awake
// voice) runs the same recurrence. Full groups of lanes run together in one
// vector register with the approximations of filter_math.h, the remaining
// lanes one at a time with the library functions (or with the same
// approximations, for a kernel that sets kSameMathAlone).
//
// A kernel supplies:
//   using Real = float or double;  static constexpr int kOuts (1..4);
//   template <class V> struct Local;            the group's state in registers
//   template <class V> void load(Local<V>&, int first_lane);
//   template <class V> void store(const Local<V>&, int first_lane);
//   template <class V> void clear(Local<V>&);     the per-frame Power bypass
//   void clear_lane(int lane);                    every member the bypass clears
//   template <class M, class V> void tick(Local<V>&, V x, V m_fm, V m_kbt, V res, int frame, V* y);
//   optionally static constexpr bool kSameMathAlone (see KernelMath).
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "dsp/float8.h"
#include "modules/filters/filter_math.h"
#include "module.h"

namespace tovra::filt {

constexpr int kMaxLanes = 2 * kMaxVoices;
constexpr float kPowerFloor = 0.001f;

// One lane's rows for the block: its input, its outputs and its voice's
// modulation inputs (shared by both channels in stereo).
struct LaneIO {
    const float* in;
    float* out[4];
    const float* fm1;
    const float* fm2;
    const float* kbt;
    const float* res;
};

// The per-frame rows every kernel reads: Power and the three depths.
struct FrameRows {
    const float* p;
    const float* m1;
    const float* m2;
    const float* k;
};

// Scratch shared by every filter instance (one module renders at a time on
// the render thread). Touched once at construction of the first filter.
struct FilterScratch {
    static constexpr int kRows = 14;
    float row[kRows][kMaxFrames];
    float sink[kMaxFrames];  // receives the outputs of rows a module does not have
    float zeros[kMaxFrames];  // never written: the input rows of a lane that only fills a group
    FilterScratch();
};
FilterScratch& filter_scratch();

// A non-finite input reads as 0; the Power bypass copies this.
inline void copy_finite(const float* in, float* out, int frames) {
    if (!out) return;
    for (int i = 0; i < frames; ++i) out[i] = finite_or_zero(in[i]);
}

// The exponents of the exponential FM and keyboard multipliers of one lane
// and frame, and the multipliers themselves (exp2_cutoff).
inline float fm_exponent(const LaneIO& io, int f, float d1, float d2) {
    return 5.0f * (finite_or_zero(io.fm1[f]) * d1 + finite_or_zero(io.fm2[f]) * d2);
}
inline float kbt_exponent(const LaneIO& io, int f, float dk) {
    return (finite_or_zero(io.kbt[f]) - 48.0f) * dk / 12.0f;
}
inline float fm_multiplier(const LaneIO& io, int f, float d1, float d2) {
    return exp2_cutoff(fm_exponent(io, f, d1, d2));
}
inline float kbt_multiplier(const LaneIO& io, int f, float dk) { return exp2_cutoff(kbt_exponent(io, f, dk)); }

// 2^t in place for the first `count` floats of `t` (32-byte aligned, whole
// groups of eight are converted, the floats past `count` included).
inline void exp2_cutoff_rows(float* t, int count) {
    for (int i = 0; i < count; i += 8) {
        vf8 v;
        std::memcpy(&v, t + i, sizeof v);
        v = exp2_cutoff(v);
        std::memcpy(t + i, &v, sizeof v);
    }
}

// G floats side by side: the lanes of one frame as the block loop keeps them.
template <int G>
struct FrameLanes;
template <>
struct FrameLanes<1> {
    using type = float;
};
template <>
struct FrameLanes<4> {
    typedef float type __attribute__((vector_size(16)));
};
template <>
struct FrameLanes<8> {
    typedef float type __attribute__((vector_size(32)));
};

// The G floats at p as a lane value of precision E (exact: float to float or double).
template <class V, int G>
inline V lanes_from(const float* p) {
    if constexpr (G == 1) {
        return static_cast<V>(p[0]);
    } else {
        static_assert(Lanes<V>::kWidth == G, "one lane value per group");
        typename FrameLanes<G>::type f;
        std::memcpy(&f, p, sizeof f);
        if constexpr (std::is_same_v<typename Lanes<V>::Elem, float>) {
            return f;
        } else if constexpr (std::is_same_v<V, vd4x2>) {
            typedef float vf4 __attribute__((vector_size(16)));
            vf4 lo, hi;
            std::memcpy(&lo, p, sizeof lo);
            std::memcpy(&hi, p + 4, sizeof hi);
            return vd4x2{{__builtin_convertvector(lo, vd4), __builtin_convertvector(hi, vd4)}};
        } else {
            return __builtin_convertvector(f, V);
        }
    }
}

// Eight frames of eight lanes (src[i][j]: frame i, lane j) into output o of
// each lane's row from frame f: lane j's eight frames go out in one store.
inline void store_transposed8(const float (*src)[8], const LaneIO* io, int o, int f) {
    alignas(32) float t[8][8];
    transpose8x8(src, t);
    for (int j = 0; j < 8; ++j) std::memcpy(io[j].out[o] + f, t[j], sizeof t[j]);
}

// The per-frame lane values of eight frames from f of a group of eight lanes,
// each lane's rows read eight frames at a time: what the frame-by-frame
// gather computes (bounded input, finite Res Mod, the multipliers' exponents).
inline void gather_frames8(const LaneIO* io, const FrameRows& rows, int f, bool fm, bool kbt, float (*xs)[8],
                           float (*rs)[8], float (*fms)[8], float (*kbts)[8]) {
    auto load = [](const float* p) {
        vf8 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const vf8 zero = {};
    const vf8 big = splat<vf8>(1e6f);
    auto finite = [&](vf8 x) { return vabs(x) <= splat<vf8>(FLT_MAX) ? x : zero; };
    const vf8 d1 = load(rows.m1 + f), d2 = load(rows.m2 + f), dk = load(rows.k + f);
    alignas(32) float lx[8][8], lr[8][8], lf[8][8], lk[8][8];
    for (int j = 0; j < 8; ++j) {
        const vf8 x = finite(load(io[j].in + f));
        const vf8 bx = x > big ? big : (x < -big ? -big : x);
        std::memcpy(lx[j], &bx, sizeof bx);
        const vf8 r = finite(load(io[j].res + f));
        std::memcpy(lr[j], &r, sizeof r);
        const vf8 e = fm ? 5.0f * (finite(load(io[j].fm1 + f)) * d1 + finite(load(io[j].fm2 + f)) * d2) : zero;
        std::memcpy(lf[j], &e, sizeof e);
        const vf8 k = kbt ? (finite(load(io[j].kbt + f)) - 48.0f) * dk / 12.0f : zero;
        std::memcpy(lk[j], &k, sizeof k);
    }
    transpose8x8(lx, xs);
    transpose8x8(lr, rs);
    transpose8x8(lf, fms);
    transpose8x8(lk, kbts);
}

// The approximations for a group; for a lane alone the library functions,
// unless the kernel sets kSameMathAlone (then its lanes alone take the
// group's approximations too, lane for lane the same results).
template <class Kernel, class = void>
struct SameMathAlone : std::false_type {};
template <class Kernel>
struct SameMathAlone<Kernel, std::void_t<decltype(Kernel::kSameMathAlone)>>
    : std::integral_constant<bool, Kernel::kSameMathAlone> {};
template <int G, class Kernel>
using KernelMath = typename std::conditional<G == 1 && !SameMathAlone<Kernel>::value, LibMath, ApproxMath>::type;

// The outputs a kernel's caller wants written (bit o: output o): its
// out_mask when it has one, else all. The others are still computed (their
// state runs on), only not mixed and stored.
template <class Kernel, class = void>
struct HasOutMask : std::false_type {};
template <class Kernel>
struct HasOutMask<Kernel, std::void_t<decltype(Kernel::out_mask)>> : std::true_type {};
template <class Kernel>
inline unsigned kernel_out_mask(const Kernel& k) {
    if constexpr (HasOutMask<Kernel>::value) return k.out_mask;
    else return ~0u;
}

// A kernel may split tick in two (then run_lanes calls these instead):
//   template <class V> struct Tuning;   what a frame's recurrence step needs
//   template <class M, class V> Tuning<V> tune(V x, V m_fm, V m_kbt, V res, int frame);
//   template <class M, class V> void advance(Local<V>&, const Tuning<V>&, V* y);
// tune does not depend on the state: the tunings of a chunk of frames are
// worked out first, side by side, and the state then steps through them, so
// that the step's chain of waits is not lengthened by the tuning's.
template <class Kernel, class = void>
struct TunesAhead : std::false_type {};
template <class Kernel>
struct TunesAhead<Kernel, std::void_t<typename Kernel::template Tuning<float>>> : std::true_type {};
template <class Kernel, class V, int N>
struct TuningsOf {
    typename Kernel::template Tuning<V> t[N];
};
struct NoTunings {};

// G lanes starting at io[0] (kernel lane index first) for one block. Frames
// go in chunks: each lane's rows are read and written contiguously (the port
// rows of different voices are 16 KB apart and would otherwise compete for
// the same cache sets), while the recurrence steps frame by frame. Within a
// chunk the values are kept frame by frame, the G lanes of a frame side by
// side, so that a frame's lane values load and store whole.
template <int G, class Kernel>
void run_lanes(Kernel& kern, const LaneIO* io, int first, int frames, const FrameRows& rows) {
    using E = typename Kernel::Real;
    using V = typename LaneType<E, G>::type;
    using F = typename FrameLanes<G>::type;
    using M = KernelMath<G, Kernel>;
    constexpr int K = Kernel::kOuts;
    constexpr int kChunk = 16;
    typename Kernel::template Local<V> st;
    kern.load(st, first);
    const unsigned wanted = kernel_out_mask(kern);
    bool bypassed = false;
    alignas(32) float xs[kChunk][G], rs[kChunk][G], ys[K][kChunk][G];
    // The multipliers' exponents, then the multipliers (the floats past a
    // short last chunk are converted too, so they start out as 0).
    alignas(32) float fms[kChunk][G] = {}, kbts[kChunk][G] = {};
    static_assert(kChunk * G % 8 == 0, "the multipliers convert in groups of eight");
    for (int f0 = 0; f0 < frames; f0 += kChunk) {
        const int n = frames - f0 < kChunk ? frames - f0 : kChunk;
        // At zero depth the multipliers are exactly 1 (2^0); skip the conversion.
        bool fm = false, kbt = false;
        for (int i = 0; i < n; ++i) {
            fm = fm || rows.m1[f0 + i] != 0.0f || rows.m2[f0 + i] != 0.0f;
            kbt = kbt || rows.k[f0 + i] != 0.0f;
        }
        int i0 = 0;
        if constexpr (G == 8)
            for (; i0 + 8 <= n; i0 += 8)
                gather_frames8(io, rows, f0 + i0, fm, kbt, xs + i0, rs + i0, fms + i0, kbts + i0);
        for (int j = 0; j < G; ++j) {
            for (int i = i0; i < n; ++i) {
                const int f = f0 + i;
                xs[i][j] = bounded_sample(io[j].in[f]);
                rs[i][j] = finite_or_zero(io[j].res[f]);
                fms[i][j] = fm ? fm_exponent(io[j], f, rows.m1[f], rows.m2[f]) : 0.0f;
                kbts[i][j] = kbt ? kbt_exponent(io[j], f, rows.k[f]) : 0.0f;
            }
        }
        const int converted = (n * G + 7) / 8 * 8;
        if (fm) exp2_cutoff_rows(&fms[0][0], converted);
        else std::fill_n(&fms[0][0], converted, 1.0f);
        if (kbt) exp2_cutoff_rows(&kbts[0][0], converted);
        else std::fill_n(&kbts[0][0], converted, 1.0f);
        [[maybe_unused]] typename std::conditional<TunesAhead<Kernel>::value, TuningsOf<Kernel, V, kChunk>,
                                                   NoTunings>::type tunings;
        if constexpr (TunesAhead<Kernel>::value)
            for (int i = 0; i < n; ++i)
                tunings.t[i] = kern.template tune<M>(lanes_from<V, G>(xs[i]), lanes_from<V, G>(fms[i]),
                                                     lanes_from<V, G>(kbts[i]), lanes_from<V, G>(rs[i]), f0 + i);
        for (int i = 0; i < n; ++i) {
            const float p = rows.p[f0 + i];
            if (p < kPowerFloor) {
                kern.clear(st);
                bypassed = true;
                for (int o = 0; o < K; ++o) std::memcpy(ys[o][i], xs[i], sizeof xs[i]);
                continue;
            }
            V y[K];
            if constexpr (TunesAhead<Kernel>::value) {
                kern.template advance<M>(st, tunings.t[i], y);
            } else {
                const V x = lanes_from<V, G>(xs[i]);
                const V mfm = lanes_from<V, G>(fms[i]);
                const V mkbt = lanes_from<V, G>(kbts[i]);
                const V res = lanes_from<V, G>(rs[i]);
                kern.template tick<M>(st, x, mfm, mkbt, res, f0 + i, y);
            }
            // (1 - p) x + p y, in single precision.
            const float dry = 1.0f - p;
            F xf;
            std::memcpy(&xf, xs[i], sizeof xf);
            for (int o = 0; o < K; ++o) {
                if (!((wanted >> o) & 1u)) continue;
                F yf;
                if constexpr (G == 1 || std::is_same_v<E, float>) {
                    yf = static_cast<F>(y[o]);
                } else if constexpr (std::is_same_v<V, vd4x2>) {
                    typedef float vf4 __attribute__((vector_size(16)));
                    const vf4 lo = __builtin_convertvector(y[o].h[0], vf4), hi = __builtin_convertvector(y[o].h[1], vf4);
                    std::memcpy(&yf, &lo, sizeof lo);
                    std::memcpy(reinterpret_cast<char*>(&yf) + sizeof lo, &hi, sizeof hi);
                } else {
                    yf = __builtin_convertvector(y[o], F);
                }
                const F out = dry * xf + p * yf;
                std::memcpy(ys[o][i], &out, sizeof out);
            }
        }
        for (int o = 0; o < K; ++o) {
            if (!((wanted >> o) & 1u)) continue;
            int i0 = 0;
            if constexpr (G == 8)
                for (; i0 + 8 <= n; i0 += 8) store_transposed8(ys[o] + i0, io, o, f0 + i0);
            for (int j = 0; j < G; ++j)
                for (int i = i0; i < n; ++i) io[j].out[o][f0 + i] = ys[o][i][j];
        }
    }
    if (bypassed)
        for (int j = 0; j < G; ++j) kern.clear_lane(first + j);
    kern.store(st, first);
}

// Every lane of the block: groups of G in lane order, then the rest alone.
template <int G, class Kernel>
void run_lockstep(Kernel& kern, const LaneIO* io, int lanes, int frames, const FrameRows& rows) {
    int l = 0;
    for (; l + G <= lanes; l += G) run_lanes<G>(kern, io + l, l, frames, rows);
    for (; l < lanes; ++l) run_lanes<1>(kern, io + l, l, frames, rows);
}

// As run_lockstep, with W lanes (a multiple of G) run side by side while W
// remain: every lane computes what it computes in its group of G, but the
// groups' recurrences overlap in time. Then groups of G, then lanes alone.
template <int G, int W, class Kernel>
void run_lockstep_wide(Kernel& kern, const LaneIO* io, int lanes, int frames, const FrameRows& rows) {
    static_assert(W % G == 0, "whole groups side by side");
    int l = 0;
    for (; l + W <= lanes; l += W) run_lanes<W>(kern, io + l, l, frames, rows);
    for (; l + G <= lanes; l += G) run_lanes<G>(kern, io + l, l, frames, rows);
    for (; l < lanes; ++l) run_lanes<1>(kern, io + l, l, frames, rows);
}

// Fills a row with a smoother's per-frame values (coefficient installed first).
template <class Smoother>
inline void fill_row(Smoother& s, float sr, float coef, float* row, int frames) {
    s.prepare(sr, coef);
    // At its target every step gives the target.
    const float t = s.get_target();
    if (frames > 0 && s.current == t) {
        s.current = t;
        const vf8 v = splat<vf8>(t);
        int i = 0;
        for (; i + 8 <= frames; i += 8) std::memcpy(row + i, &v, sizeof v);
        for (; i < frames; ++i) row[i] = t;
        return;
    }
    for (int i = 0; i < frames; ++i) row[i] = s.advance();
}

}  // namespace tovra::filt
