#include "modules/filters/state_variable_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/float8.h"
#include "dsp/param_values.h"
#include "modules/filters/lockstep.h"
#include "modules/filters/svf_section.h"
#include "modules/mixers/block_access.h"
#include "render/input_rows.h"
#include "node_factory.h"

namespace tovra {

using namespace filt;

bool filter_mode_is_stereo(float value) { return param_truncate(value + 0.5f) == 1; }

namespace {

enum SvfRow { kRowP, kRowC, kRowR, kRowM1, kRowM2, kRowK };

// Whether a lane of a comparison holds.
inline bool any_lane(vi8 m) {
#if defined(__AVX__)
    return _mm256_movemask_ps(reinterpret_cast<__m256>(m)) != 0;
#else
    for (int j = 0; j < 8; ++j)
        if (m[j]) return true;
    return false;
#endif
}

// Whether one of the eight floats at p is not 0 (NaN is not 0).
inline bool any_nonzero8(const float* p) { return any_lane(load8(p) != vf8{}); }

// Whether every sample is 0 (either sign); NaN is not.
bool all_zero(const float* x, int frames) {
    // A float is 0 (either sign) when its bits but the sign are all 0.
    int i = 0;
    vi8 bits = {};
    vi8 more = {};
    for (; i + 16 <= frames; i += 16) {
        bits |= reinterpret_cast<vi8>(load8(x + i));
        more |= reinterpret_cast<vi8>(load8(x + i + 8));
    }
    for (; i + 8 <= frames; i += 8) bits |= reinterpret_cast<vi8>(load8(x + i));
    bits |= more;
    bool zero = !any_lane((bits & INT32_MAX) != vi8{});
    for (; i < frames; ++i) zero &= x[i] == 0.0f;
    return zero;
}

// Whether every sample equals the first.
bool all_equal(const float* x, int frames) {
    int i = 0;
    vi8 differ = {};
    const vf8 first = splat8(x[0]);
    for (; i + 8 <= frames; i += 8) differ |= load8(x + i) != first;
    bool equal = !any_lane(differ);
    for (; i < frames; ++i) equal &= x[i] == x[0];
    return equal;
}

// bounded_sample in every lane.
inline vf8 bounded8(vf8 x) {
    const vf8 y = finite_or_zero(x);
    return vclamp_nonzero(y, -1e6f, 1e6f);
}

// The four outputs of each lane; the state records are the module's.
struct SvfKernel {
    using Real = float;
    static constexpr int kOuts = 4;
    // A voice sounds the same however many others play.
    static constexpr bool kSameMathAlone = true;

    float* rec1[kMaxLanes];  // 4 floats: ZDF z1, z2, CHM low, band
    float* rec2[kMaxLanes];  // 4 records of 4 floats
    const float* row_c;
    const float* row_r;
    float sr;
    bool chm;
    bool four;
    unsigned out_mask;  // outputs (LP, HP, BP, Notch) to write
    HeldDamping damping;

    template <class V>
    struct Local {
        V a, b;        // first section
        V sa[4], sb[4];  // second sections of LP, HP, BP, Notch
    };

    int offset() const { return chm ? 2 : 0; }

    template <class V>
    void load(Local<V>& s, int first) {
        const int off = offset();
        for (int j = 0; j < Lanes<V>::kWidth; ++j) {
            set_lane(s.a, j, rec1[first + j][off]);
            set_lane(s.b, j, rec1[first + j][off + 1]);
            for (int o = 0; o < 4; ++o) {
                set_lane(s.sa[o], j, rec2[first + j][4 * o + off]);
                set_lane(s.sb[o], j, rec2[first + j][4 * o + off + 1]);
            }
        }
    }
    template <class V>
    void store(const Local<V>& s, int first) {
        const int off = offset();
        for (int j = 0; j < Lanes<V>::kWidth; ++j) {
            rec1[first + j][off] = lane(s.a, j);
            rec1[first + j][off + 1] = lane(s.b, j);
            for (int o = 0; o < 4; ++o) {
                rec2[first + j][4 * o + off] = lane(s.sa[o], j);
                rec2[first + j][4 * o + off + 1] = lane(s.sb[o], j);
            }
        }
    }
    // load and store of the members a run uses: without the second
    // sections (2 poles) their records stay as they are, untouched.
    template <bool kFour, class V>
    void load_used(Local<V>& s, int first) {
        if constexpr (kFour) {
            load(s, first);
        } else {
            const int off = offset();
            for (int j = 0; j < Lanes<V>::kWidth; ++j) {
                set_lane(s.a, j, rec1[first + j][off]);
                set_lane(s.b, j, rec1[first + j][off + 1]);
            }
        }
    }
    template <bool kFour, class V>
    void store_used(const Local<V>& s, int first) {
        if constexpr (kFour) {
            store(s, first);
        } else {
            const int off = offset();
            for (int j = 0; j < Lanes<V>::kWidth; ++j) {
                rec1[first + j][off] = lane(s.a, j);
                rec1[first + j][off + 1] = lane(s.b, j);
            }
        }
    }
    template <class V>
    void clear(Local<V>& s) {
        s = Local<V>{};
    }
    void clear_lane(int l) {
        std::memset(rec1[l], 0, 4 * sizeof(float));
        std::memset(rec2[l], 0, 16 * sizeof(float));
    }

    template <class M, class V>
    void tick(Local<V>& s, V x, V mfm, V mkbt, V res, int f, V* y) {
        const V fc = mkbt * (mfm * row_c[f]);
        const SvfTuning<V> t = svf_tune<M>(damping, row_r[f] + res, fc, sr, chm, four);
        if (chm) four ? step<true, true>(s, t, x, y) : step<true, false>(s, t, x, y);
        else four ? step<false, true>(s, t, x, y) : step<false, false>(s, t, x, y);
    }

    // tick for a voicing and poles known at compile time.
    template <bool kChm, bool kFour, class M, class V>
    void tick_as(Local<V>& s, V x, V mfm, V mkbt, V res, int f, V* y) {
        const V fc = mkbt * (mfm * row_c[f]);
        step<kChm, kFour>(s, svf_tune<M>(damping, row_r[f] + res, fc, sr, kChm, kFour), x, y);
    }

    // The sections of one frame with its tuning: the four outputs in y.
    template <bool kChm, bool kFour, class V>
    static inline __attribute__((always_inline)) void step(Local<V>& s, const SvfTuning<V>& t, V x, V* y) {
        const bool chm = kChm, four = kFour;
        const SvfOut<V> o = svf_first(chm, t, x, s.a, s.b);
        if (!four) {
            y[0] = o.low;
            y[1] = o.high;
            y[2] = t.k * o.band;
            y[3] = o.low + o.high;
            return;
        }
        const V notch_in = o.low + o.high;
        y[0] = svf_second(chm, t, o.low, s.sa[0], s.sb[0]).low;
        y[1] = svf_second(chm, t, o.high, s.sa[1], s.sb[1]).high;
        y[2] = t.k * kSqrt2 * svf_second(chm, t, o.band, s.sa[2], s.sb[2]).band;
        const SvfOut<V> n = svf_second(chm, t, notch_in, s.sa[3], s.sb[3]);
        y[3] = n.low + n.high;
    }
};

// Which modulation rows a stretch of frames needs: the multipliers are
// exactly 1 (2^0) where the depths are 0, and a term at depth 0 adds only a
// zero to the exponent.
struct ModUse {
    bool fm1, fm2, kbt;
    bool fm() const { return fm1 || fm2; }
};
inline ModUse mod_use8(const FrameRows& rows, int f) {
    return {any_nonzero8(rows.m1 + f), any_nonzero8(rows.m2 + f), any_nonzero8(rows.k + f)};
}
// The exponent of the FM multiplier for eight values of each row (fm_exponent).
inline vf8 fm_exponent8(const LaneIO& io, int f, vf8 d1, vf8 d2, const ModUse& u) {
    if (!u.fm2) return 5.0f * (finite_or_zero(load8(io.fm1 + f)) * d1);
    if (!u.fm1) return 5.0f * (finite_or_zero(load8(io.fm2 + f)) * d2);
    return 5.0f * (finite_or_zero(load8(io.fm1 + f)) * d1 + finite_or_zero(load8(io.fm2 + f)) * d2);
}
inline vf8 kbt_exponent8(const LaneIO& io, int f, vf8 dk) {
    return (finite_or_zero(load8(io.kbt + f)) - 48.0f) * dk / 12.0f;
}

// The members of half h of a paired tuning that the voicing and poles use.
template <bool kChm, bool kFour, int h, class W>
inline void keep_tuning(SvfTuning<vf8>& d, const SvfTuning<W>& t) {
    d.k = t.k.h[h];
    if (!kChm) {
        d.c1 = {t.c1.a1.h[h], t.c1.a2.h[h], t.c1.a3.h[h]};
        if (kFour) d.c2 = {t.c2.a1.h[h], t.c2.a2.h[h], t.c2.a3.h[h]};
    } else {
        d.f1 = t.f1.h[h];
        d.f2 = t.f2.h[h];
    }
}

// N groups of eight lanes (io[0 .. 8N-1], kernel lanes from `first`)
// through a block in which no frame's Power is below the floor. Eight frames
// at a time: each lane's rows are read eight frames at once and turned 8 x 8
// (lanes side by side); the tuning of the eight frames is worked out first,
// four frames side by side (it does not depend on the state, so the frames
// overlap), then the sections
// step frame by frame, the N groups' recurrences side by side; the outputs
// are turned back and mixed eight frames at a time. The same operations on
// every lane and frame as SvfKernel::tick.
// kLowOnly: only LP is wired (the others are not worked out or stored).
template <bool kChm, bool kFour, int N, bool kLowOnly>
__attribute__((flatten)) void run_groups(SvfKernel& k, const LaneIO* io, int first, int frames, const FrameRows& rows) {
    using V = vf8;
    SvfKernel::Local<V> st[N];
    for (int g = 0; g < N; ++g) k.load_used<kFour>(st[g], first + 8 * g);
    const unsigned wanted = k.out_mask;
    const bool held = k.damping.held;
    const V held_k = k.damping.get<ApproxMath, V>();
    int f = 0;
    for (; f + 8 <= frames; f += 8) {
        const ModUse u = mod_use8(rows, f);
        alignas(32) float lx[N][8][8], xs[N][8][8], ys[N][4][8][8];
        SvfTuning<V> tu[N][8];
        for (int g = 0; g < N; ++g) {
            const LaneIO* gio = io + 8 * g;
            alignas(32) float l[8][8], es[8][8], ks[8][8], rs[8][8];
            for (int j = 0; j < 8; ++j) store8(lx[g][j], bounded8(load8(gio[j].in + f)));
            transpose8x8(lx[g], xs[g]);
            if (u.fm()) {
                const V d1 = load8(rows.m1 + f), d2 = load8(rows.m2 + f);
                for (int j = 0; j < 8; ++j) store8(l[j], fm_exponent8(gio[j], f, d1, d2, u));
                transpose8x8(l, es);
            }
            if (u.kbt) {
                const V dk = load8(rows.k + f);
                for (int j = 0; j < 8; ++j) store8(l[j], kbt_exponent8(gio[j], f, dk));
                transpose8x8(l, ks);
            }
            if (!held) {
                for (int j = 0; j < 8; ++j) store8(l[j], finite_or_zero(load8(gio[j].res + f)));
                transpose8x8(l, rs);
            }
            // Four frames at a time, side by side.
            for (int i = 0; i < 8; i += 4) {
                const int fi = f + i;
                using W = vf8x4;
                auto rows4 = [&](const float* row) {
                    return W{{splat8(row[fi]), splat8(row[fi + 1]), splat8(row[fi + 2]), splat8(row[fi + 3])}};
                };
                auto lanes4 = [&](const float (*a)[8]) {
                    return W{{load8(a[i]), load8(a[i + 1]), load8(a[i + 2]), load8(a[i + 3])}};
                };
                W fc = rows4(k.row_c);
                if (u.fm()) fc = exp2_cutoff(lanes4(es)) * fc;
                if (u.kbt) fc = exp2_cutoff(lanes4(ks)) * fc;
                const W damp = held ? W{{held_k, held_k, held_k, held_k}}
                                    : svf_damping<ApproxMath>(rows4(k.row_r) + lanes4(rs));
                const SvfTuning<W> t = svf_tune_damped<ApproxMath>(damp, fc, k.sr, kChm, kFour);
                keep_tuning<kChm, kFour, 0>(tu[g][i], t);
                keep_tuning<kChm, kFour, 1>(tu[g][i + 1], t);
                keep_tuning<kChm, kFour, 2>(tu[g][i + 2], t);
                keep_tuning<kChm, kFour, 3>(tu[g][i + 3], t);
            }
        }
        for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 2
            for (int g = 0; g < N; ++g) {
                V y[4];
                SvfKernel::step<kChm, kFour>(st[g], tu[g][i], load8(xs[g][i]), y);
                for (int o = 0; o < (kLowOnly ? 1 : 4); ++o) store8(ys[g][o][i], y[o]);
            }
        }
        // (1 - p) x + p y, each lane's eight frames at once.
        const V p = load8(rows.p + f);
        const V dry = 1.0f - p;
        for (int g = 0; g < N; ++g) {
            const LaneIO* gio = io + 8 * g;
            for (int o = 0; o < 4; ++o) {
                if (!((wanted >> o) & 1u)) continue;
                alignas(32) float l[8][8];
                transpose8x8(ys[g][o], l);
                for (int j = 0; j < 8; ++j) store8(gio[j].out[o] + f, dry * load8(lx[g][j]) + p * load8(l[j]));
            }
        }
    }
    for (; f < frames; ++f) {
        const bool fm = rows.m1[f] != 0.0f || rows.m2[f] != 0.0f, kbt = rows.k[f] != 0.0f;
        for (int g = 0; g < N; ++g) {
            const LaneIO* gio = io + 8 * g;
            V x, res, mfm = splat8(1.0f), mkbt = splat8(1.0f);
            for (int j = 0; j < 8; ++j) {
                x[j] = bounded_sample(gio[j].in[f]);
                res[j] = finite_or_zero(gio[j].res[f]);
                if (fm) mfm[j] = fm_exponent(gio[j], f, rows.m1[f], rows.m2[f]);
                if (kbt) mkbt[j] = kbt_exponent(gio[j], f, rows.k[f]);
            }
            if (fm) mfm = exp2_cutoff(mfm);
            if (kbt) mkbt = exp2_cutoff(mkbt);
            V y[4];
            k.tick_as<kChm, kFour, ApproxMath>(st[g], x, mfm, mkbt, res, f, y);
            const float p = rows.p[f];
            const float dry = 1.0f - p;
            for (int o = 0; o < 4; ++o) {
                if (!((wanted >> o) & 1u)) continue;
                const V out = dry * x + p * y[o];
                for (int j = 0; j < 8; ++j) gio[j].out[o][f] = out[j];
            }
        }
    }
    for (int g = 0; g < N; ++g) k.store_used<kFour>(st[g], first + 8 * g);
}

// The tuning of eight frames of a lane alone, lane by lane as floats.
struct LoneTile {
    alignas(32) float x[8], k[8], c1[3][8], c2[3][8], f1[8], f2[8];
};

// Half h of a paired tuning into a lone lane's tile.
template <bool kChm, bool kFour, class W>
inline void keep_lone_tuning(LoneTile& lt, const SvfTuning<W>& t, int h) {
    store8(lt.k, t.k.h[h]);
    if (!kChm) {
        store8(lt.c1[0], t.c1.a1.h[h]);
        store8(lt.c1[1], t.c1.a2.h[h]);
        store8(lt.c1[2], t.c1.a3.h[h]);
        if (kFour) {
            store8(lt.c2[0], t.c2.a1.h[h]);
            store8(lt.c2[1], t.c2.a2.h[h]);
            store8(lt.c2[2], t.c2.a3.h[h]);
        }
    } else {
        store8(lt.f1, t.f1.h[h]);
        store8(lt.f2, t.f2.h[h]);
    }
}

// One lane alone through a block in which no frame's Power is below the
// floor. In runs of up to 64 frames: the tuning (which does not depend on
// the state) is worked out first, eight frames to a vector and four vectors
// side by side; then the sections step frame by frame. The same operations
// as SvfKernel::tick (an exponent of 0 gives a multiplier of exactly 1).
template <bool kChm, bool kFour>
__attribute__((flatten)) void run_lone(SvfKernel& k, const LaneIO& io, int lane, int frames, const FrameRows& rows) {
    using V = vf8;
    using W = vf8x4;
    constexpr int kTiles = 8;
    SvfKernel::Local<float> st;
    k.load_used<kFour>(st, lane);
    const unsigned wanted = k.out_mask;
    const bool held = k.damping.held;
    const V held_k = k.damping.get<ApproxMath, V>();
    const int whole = frames / 8 * 8;
    int f = 0;
    for (; f < whole; f += 8 * kTiles) {
        const int tiles = std::min(kTiles, (whole - f) / 8);
        LoneTile lt[kTiles];
        alignas(32) float e[kTiles][8], ek[kTiles][8], r[kTiles][8];
        bool fm = false, kbt = false;
        for (int t = 0; t < tiles; ++t) {
            const int ft = f + 8 * t;
            const ModUse u = mod_use8(rows, ft);
            store8(lt[t].x, bounded8(load8(io.in + ft)));
            store8(e[t], u.fm() ? fm_exponent8(io, ft, load8(rows.m1 + ft), load8(rows.m2 + ft), u) : V{});
            store8(ek[t], u.kbt ? kbt_exponent8(io, ft, load8(rows.k + ft)) : V{});
            if (!held) store8(r[t], load8(k.row_r + ft) + finite_or_zero(load8(io.res + ft)));
            fm = fm || u.fm();
            kbt = kbt || u.kbt;
        }
        for (int t = 0; t < tiles; t += 4) {
            // Tiles past the last are worked out again from the last (and dropped).
            int q[4];
            for (int h = 0; h < 4; ++h) q[h] = t + h < tiles ? t + h : tiles - 1;
            auto four = [&](auto&& part) { return W{{part(q[0]), part(q[1]), part(q[2]), part(q[3])}}; };
            W fc = four([&](int x) { return load8(k.row_c + f + 8 * x); });
            if (fm) fc = exp2_cutoff(four([&](int x) { return load8(e[x]); })) * fc;
            if (kbt) fc = exp2_cutoff(four([&](int x) { return load8(ek[x]); })) * fc;
            const W damp = held ? W{{held_k, held_k, held_k, held_k}}
                                : svf_damping<ApproxMath>(four([&](int x) { return load8(r[x]); }));
            const SvfTuning<W> tu = svf_tune_damped<ApproxMath>(damp, fc, k.sr, kChm, kFour);
            for (int h = 0; h < 4; ++h) keep_lone_tuning<kChm, kFour>(lt[q[h]], tu, h);
        }
        for (int t = 0; t < tiles; ++t) {
            alignas(32) float ys[4][8];
            for (int i = 0; i < 8; ++i) {
                SvfTuning<float> ti{};
                ti.k = lt[t].k[i];
                if (!kChm) {
                    ti.c1 = {lt[t].c1[0][i], lt[t].c1[1][i], lt[t].c1[2][i]};
                    if (kFour) ti.c2 = {lt[t].c2[0][i], lt[t].c2[1][i], lt[t].c2[2][i]};
                } else {
                    ti.f1 = lt[t].f1[i];
                    ti.f2 = lt[t].f2[i];
                }
                float y[4];
                SvfKernel::step<kChm, kFour>(st, ti, lt[t].x[i], y);
                for (int o = 0; o < 4; ++o) ys[o][i] = y[o];
            }
            const int ft = f + 8 * t;
            const V p = load8(rows.p + ft);
            const V dry = 1.0f - p;
            const V x = load8(lt[t].x);
            for (int o = 0; o < 4; ++o)
                if ((wanted >> o) & 1u) store8(io.out[o] + ft, dry * x + p * load8(ys[o]));
        }
    }
    f = whole;
    for (; f < frames; ++f) {
        const bool fm = rows.m1[f] != 0.0f || rows.m2[f] != 0.0f, kbt = rows.k[f] != 0.0f;
        const float x = bounded_sample(io.in[f]);
        const float mfm = fm ? fm_multiplier(io, f, rows.m1[f], rows.m2[f]) : 1.0f;
        const float mkbt = kbt ? kbt_multiplier(io, f, rows.k[f]) : 1.0f;
        float y[4];
        k.tick_as<kChm, kFour, ApproxMath>(st, x, mfm, mkbt, finite_or_zero(io.res[f]), f, y);
        const float p = rows.p[f];
        const float dry = 1.0f - p;
        for (int o = 0; o < 4; ++o)
            if ((wanted >> o) & 1u) io.out[o][f] = dry * x + p * y[o];
    }
    k.store_used<kFour>(st, lane);
}

// Every lane: groups of eight in lane order (two at a time while sixteen
// remain), then the rest alone.
template <bool kChm, bool kFour>
void run_lanes_fast(SvfKernel& k, const LaneIO* io, int lanes, int frames, const FrameRows& rows) {
    int l = 0;
    if (k.out_mask == 1u) {
        for (; l + 16 <= lanes; l += 16) run_groups<kChm, kFour, 2, true>(k, io + l, l, frames, rows);
        for (; l + 8 <= lanes; l += 8) run_groups<kChm, kFour, 1, true>(k, io + l, l, frames, rows);
    } else {
        for (; l + 16 <= lanes; l += 16) run_groups<kChm, kFour, 2, false>(k, io + l, l, frames, rows);
        for (; l + 8 <= lanes; l += 8) run_groups<kChm, kFour, 1, false>(k, io + l, l, frames, rows);
    }
    for (; l < lanes; ++l) run_lone<kChm, kFour>(k, io[l], l, frames, rows);
}

}  // namespace

SVF::SVF() {
    type_id = 2;
    input_rows_read_only = true;
    reads_signal_flags = false;
    is_poly = true;
    filter_scratch();
}

void SVF::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    case kPower: power.set(value); break;
    case kAlgo: voicing.store(param_truncate(value), std::memory_order_relaxed); break;
    case kPoles: poles.store(2 * param_truncate(value + 1.0f), std::memory_order_relaxed); break;
    case kCutoff: cutoff.set(value); break;
    case kResonance: resonance.set(clamp_keep_nan(value, 0.0f, 1.0f)); break;
    case kFm1Depth: fm1_depth.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kFm2Depth: fm2_depth.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kKbtDepth: kbt_depth.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kMode: stereo.store(filter_mode_is_stereo(value), std::memory_order_relaxed); break;
    default: break;
    }
}

void SVF::panic() { reset_.raise(); }

void SVF::clear_voice(int v, int channels) {
    for (int ch = 0; ch < channels; ++ch) {
        std::memset(stage1[ch][v], 0, sizeof stage1[ch][v]);
        std::memset(stage2[ch][v], 0, sizeof stage2[ch][v]);
    }
}

void SVF::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (reset_.take()) {
        std::memset(stage1, 0, sizeof stage1);
        std::memset(stage2, 0, sizeof stage2);
    }
    const int voices = poly_flag_voices(*this);
    const bool st = stereo.load(std::memory_order_relaxed);
    const int channels = st ? 2 : 1;
    FilterScratch& scratch = filter_scratch();

    // Block bypass; also taken for a rate the filter cannot be tuned at.
    const bool bypass = power.get_target() < 0.5f && power.current < kPowerFloor;
    if (bypass || !(sample_rate > 0.0f && sample_rate < 1.0e7f)) {
        for (int v = 0; v < voices; ++v) {
            if (!awake[v]) continue;
            if (bypass) clear_voice(v, channels);
            for (int ch = 0; ch < channels; ++ch)
                for (int o = 0; o < 4; ++o)
                    copy_finite(input_row(*this, ch, v), output_row(*this, st ? 2 * o + ch : o, v), frames);
        }
        return;
    }
    if (frames < 1) return;

    // The coefficient is installed only in smoothers last run at another rate.
    SmoothedParameter* const smoothers[6] = {&power, &cutoff, &resonance, &fm1_depth, &fm2_depth, &kbt_depth};
    float c = 0.0f;
    for (const SmoothedParameter* s : smoothers)
        if (s->last_sr != sample_rate) c = smoothing_coef(sample_rate);
    // A smoother at its target fills its row with the target.
    const bool power_held = power.settled();
    const bool res_row_held = resonance.settled();
    float(&row)[FilterScratch::kRows][kMaxFrames] = scratch.row;
    fill_row(power, sample_rate, c, row[kRowP], frames);
    fill_row(cutoff, sample_rate, c, row[kRowC], frames);
    fill_row(resonance, sample_rate, c, row[kRowR], frames);
    fill_row(fm1_depth, sample_rate, c, row[kRowM1], frames);
    fill_row(fm2_depth, sample_rate, c, row[kRowM2], frames);
    fill_row(kbt_depth, sample_rate, c, row[kRowK], frames);

    SvfKernel k;
    k.row_c = row[kRowC];
    k.row_r = row[kRowR];
    k.sr = sample_rate;
    k.chm = voicing.load(std::memory_order_relaxed) != 0;
    k.four = poles.load(std::memory_order_relaxed) >= 4;
    // An output is written when one of its ports (a channel each in stereo) is wired.
    k.out_mask = 0;
    for (int o = 0; o < 4; ++o)
        for (int ch = 0; ch < channels; ++ch)
            if (outlet_wired(st ? 2 * o + ch : o)) k.out_mask |= 1u << o;

    LaneIO io[kMaxLanes];
    int lanes = 0;
    const int mod0 = st ? 2 : 1;
    if (!plain_lanes_) {
        // Each port's checks once, not once per lane.
        const InputPortRows in_rows[2] = {InputPortRows(*this, 0), InputPortRows(*this, st ? 1 : 0)};
        const InputPortRows fm1_rows(*this, mod0), fm2_rows(*this, mod0 + 1), kbt_rows(*this, mod0 + 2),
            res_rows(*this, mod0 + 3);
        OutputPortRows out_rows[2][4] = {
            {OutputPortRows(*this, st ? 0 : 0), OutputPortRows(*this, st ? 2 : 1), OutputPortRows(*this, st ? 4 : 2),
             OutputPortRows(*this, st ? 6 : 3)},
            {OutputPortRows(*this, 1), OutputPortRows(*this, 3), OutputPortRows(*this, 5), OutputPortRows(*this, 7)}};
        for (int v = 0; v < voices; ++v) {
            if (!awake[v]) continue;
            const float* fm1 = fm1_rows.row(v);
            const float* fm2 = fm2_rows.row(v);
            const float* kbt = kbt_rows.row(v);
            const float* res = res_rows.row(v);
            for (int ch = 0; ch < channels; ++ch) {
                LaneIO& l = io[lanes];
                l.in = in_rows[ch].row(v);
                for (int o = 0; o < 4; ++o) {
                    float* out = out_rows[ch][o].row(v);
                    l.out[o] = out ? out : scratch.sink;
                }
                l.fm1 = fm1;
                l.fm2 = fm2;
                l.kbt = kbt;
                l.res = res;
                k.rec1[lanes] = stage1[ch][v];
                k.rec2[lanes] = &stage2[ch][v][0][0];
                ++lanes;
            }
        }
    } else {
        for (int v = 0; v < voices; ++v) {
            if (!awake[v]) continue;
            for (int ch = 0; ch < channels; ++ch) {
                LaneIO& l = io[lanes];
                l.in = input_row(*this, ch, v);
                for (int o = 0; o < 4; ++o) {
                    float* out = output_row(*this, st ? 2 * o + ch : o, v);
                    l.out[o] = out ? out : scratch.sink;
                }
                l.fm1 = input_row(*this, mod0, v);
                l.fm2 = input_row(*this, mod0 + 1, v);
                l.kbt = input_row(*this, mod0 + 2, v);
                l.res = input_row(*this, mod0 + 3, v);
                k.rec1[lanes] = stage1[ch][v];
                k.rec2[lanes] = &stage2[ch][v][0][0];
                ++lanes;
            }
        }
    }
    // Resonance still over the block and Res Mod 0 on every lane: one damping.
    // (A row the render wrote nothing to holds zeros.)
    bool res_held = (!plain_lanes_ && res_row_held) || all_equal(row[kRowR], frames);
    for (int v = 0, l = 0; l < lanes && res_held; ++v) {
        if (!awake[v]) continue;
        if (plain_lanes_ || !input_row_known_zero(*this, mod0 + 3, v)) res_held = all_zero(io[l].res, frames);
        l += channels;
    }
    if (res_held) {
        const float r = row[kRowR][0] + 0.0f;
        if (plain_lanes_ || !damping_known_ || !(r == damping_r_)) {
            k.damping.hold(r);
            damping_known_ = true;
            damping_r_ = r;
            damping_lib_ = k.damping.lib;
            damping_approx_ = k.damping.approx;
        } else {
            k.damping.held = true;
            k.damping.lib = damping_lib_;
            k.damping.approx = damping_approx_;
        }
    }
    const FrameRows rows{row[kRowP], row[kRowM1], row[kRowM2], row[kRowK]};
    // A frame below the Power floor clears the state: the plain lock-step run.
    bool powered;
    if (!plain_lanes_ && power_held) {
        powered = !(row[kRowP][0] < kPowerFloor);
    } else {
        vi8 below = {};
        int f = 0;
        for (; f + 8 <= frames; f += 8) below |= load8(row[kRowP] + f) < splat8(kPowerFloor);
        powered = !any_lane(below);
        for (; f < frames; ++f) powered &= !(row[kRowP][f] < kPowerFloor);
    }
    if (plain_lanes_ || !powered) {
        run_lockstep<8>(k, io, lanes, frames, rows);
        return;
    }
    if (k.chm) k.four ? run_lanes_fast<true, true>(k, io, lanes, frames, rows)
                      : run_lanes_fast<true, false>(k, io, lanes, frames, rows);
    else k.four ? run_lanes_fast<false, true>(k, io, lanes, frames, rows)
                : run_lanes_fast<false, false>(k, io, lanes, frames, rows);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SVF) { return new tovra::SVF(); }
