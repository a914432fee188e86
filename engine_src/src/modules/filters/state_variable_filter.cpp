#include "modules/filters/state_variable_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/float8.h"
#include "dsp/param_values.h"
#include "modules/filters/lockstep.h"
#include "modules/filters/svf_section.h"
#include "module.h"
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

    // tick for a voicing and poles known at compile time, with the frame's
    // Cutoff c and Resonance r.
    template <bool kChm, bool kFour, class M, class V>
    void tick_at(Local<V>& s, V x, V mfm, V mkbt, V res, float c, float r, V* y) {
        const V fc = mkbt * (mfm * c);
        step<kChm, kFour>(s, svf_tune<M>(damping, r + res, fc, sr, kChm, kFour), x, y);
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

// The per-frame controls the fast lanes read (SvfRow order: Power, Cutoff,
// Resonance and the three depths): the smoothers' rows, or, while every
// smoother sits at its target, the six targets, which is all the rows would
// hold (kHeld).
template <bool kHeld>
struct Controls {
    const float* row[6];
    float value[6];

    float at(int c, int f) const {
        if constexpr (kHeld) return value[c];
        else return row[c][f];
    }
    vf8 at8(int c, int f) const {
        if constexpr (kHeld) return splat8(value[c]);
        else return load8(row[c] + f);
    }
    // The modulation rows eight frames from f need.
    ModUse use8(int f) const {
        if constexpr (kHeld) return {value[kRowM1] != 0.0f, value[kRowM2] != 0.0f, value[kRowK] != 0.0f};
        else return {any_nonzero8(row[kRowM1] + f), any_nonzero8(row[kRowM2] + f), any_nonzero8(row[kRowK] + f)};
    }
    // The same for frame f alone.
    bool fm_at(int f) const { return at(kRowM1, f) != 0.0f || at(kRowM2, f) != 0.0f; }
    bool kbt_at(int f) const { return at(kRowK, f) != 0.0f; }
};
using RowControls = Controls<false>;
using HeldControls = Controls<true>;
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
        d.c1 = {t.c1.m.h[h], t.c1.b.h[h], t.c1.c.h[h]};
        if (kFour) d.c2 = {t.c2.m.h[h], t.c2.b.h[h], t.c2.c.h[h]};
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
template <bool kChm, bool kFour, int N, bool kLowOnly, class Ctl>
__attribute__((flatten)) void run_groups(SvfKernel& k, const LaneIO* io, int first, int frames, const Ctl& ctl) {
    using V = vf8;
    SvfKernel::Local<V> st[N];
    for (int g = 0; g < N; ++g) k.load_used<kFour>(st[g], first + 8 * g);
    const unsigned wanted = k.out_mask;
    const bool held = k.damping.held;
    const V held_k = k.damping.get<ApproxMath, V>();
    // H tiles of eight frames from f: each row's H x 32 bytes are read (and
    // the outputs written) one after the other, so that a cache line is used
    // whole while it is there (the rows of the lanes are 16 KB apart and
    // compete for the same cache sets).
    auto tiles = [&](auto h_count, int f) {
        constexpr int H = decltype(h_count)::value;
        const ModUse u = ctl.use8(f);
        alignas(32) float lx[N][H][8][8], xs[N][H][8][8], ys[N][H][4][8][8];
        SvfTuning<V> tu[N][H][8];
        for (int g = 0; g < N; ++g) {
            const LaneIO* gio = io + 8 * g;
            alignas(32) float l[H][8][8], es[H][8][8], ks[H][8][8], rs[H][8][8];
            for (int j = 0; j < 8; ++j)
                for (int h = 0; h < H; ++h) store8(lx[g][h][j], bounded8(load8(gio[j].in + f + 8 * h)));
            for (int h = 0; h < H; ++h) transpose8x8(lx[g][h], xs[g][h]);
            if (u.fm()) {
                for (int j = 0; j < 8; ++j)
                    for (int h = 0; h < H; ++h) {
                        const V d1 = ctl.at8(kRowM1, f + 8 * h), d2 = ctl.at8(kRowM2, f + 8 * h);
                        store8(l[h][j], fm_exponent8(gio[j], f + 8 * h, d1, d2, u));
                    }
                for (int h = 0; h < H; ++h) transpose8x8(l[h], es[h]);
            }
            if (u.kbt) {
                for (int j = 0; j < 8; ++j)
                    for (int h = 0; h < H; ++h)
                        store8(l[h][j], kbt_exponent8(gio[j], f + 8 * h, ctl.at8(kRowK, f + 8 * h)));
                for (int h = 0; h < H; ++h) transpose8x8(l[h], ks[h]);
            }
            if (!held) {
                for (int j = 0; j < 8; ++j)
                    for (int h = 0; h < H; ++h) store8(l[h][j], finite_or_zero(load8(gio[j].res + f + 8 * h)));
                for (int h = 0; h < H; ++h) transpose8x8(l[h], rs[h]);
            }
            // Four frames at a time, side by side.
            for (int h = 0; h < H; ++h)
            for (int i = 0; i < 8; i += 4) {
                const int fi = f + 8 * h + i;
                using W = vf8x4;
                auto rows4 = [&](int c) {
                    return W{{splat8(ctl.at(c, fi)), splat8(ctl.at(c, fi + 1)), splat8(ctl.at(c, fi + 2)),
                              splat8(ctl.at(c, fi + 3))}};
                };
                auto lanes4 = [&](const float (*a)[8]) {
                    return W{{load8(a[i]), load8(a[i + 1]), load8(a[i + 2]), load8(a[i + 3])}};
                };
                W fc = rows4(kRowC);
                if (u.fm()) fc = exp2_cutoff(lanes4(es[h])) * fc;
                if (u.kbt) fc = exp2_cutoff(lanes4(ks[h])) * fc;
                const W damp = held ? W{{held_k, held_k, held_k, held_k}}
                                    : svf_damping<ApproxMath>(rows4(kRowR) + lanes4(rs[h]));
                const SvfTuning<W> t = svf_tune_damped<ApproxMath>(damp, fc, k.sr, kChm, kFour);
                keep_tuning<kChm, kFour, 0>(tu[g][h][i], t);
                keep_tuning<kChm, kFour, 1>(tu[g][h][i + 1], t);
                keep_tuning<kChm, kFour, 2>(tu[g][h][i + 2], t);
                keep_tuning<kChm, kFour, 3>(tu[g][h][i + 3], t);
            }
        }
        for (int h = 0; h < H; ++h)
        for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 2
            for (int g = 0; g < N; ++g) {
                V y[4];
                SvfKernel::step<kChm, kFour>(st[g], tu[g][h][i], load8(xs[g][h][i]), y);
                for (int o = 0; o < (kLowOnly ? 1 : 4); ++o) store8(ys[g][h][o][i], y[o]);
            }
        }
        // (1 - p) x + p y, each lane's eight frames at once.
        for (int g = 0; g < N; ++g) {
            const LaneIO* gio = io + 8 * g;
            for (int o = 0; o < 4; ++o) {
                if (!((wanted >> o) & 1u)) continue;
                alignas(32) float l[H][8][8];
                for (int h = 0; h < H; ++h) transpose8x8(ys[g][h][o], l[h]);
                for (int j = 0; j < 8; ++j)
                    for (int h = 0; h < H; ++h) {
                        const V p = ctl.at8(kRowP, f + 8 * h);
                        const V dry = 1.0f - p;
                        store8(gio[j].out[o] + f + 8 * h, dry * load8(lx[g][h][j]) + p * load8(l[h][j]));
                    }
            }
        }
    };
    int f = 0;
    for (; f + 16 <= frames; f += 16) tiles(std::integral_constant<int, 2>{}, f);
    for (; f + 8 <= frames; f += 8) tiles(std::integral_constant<int, 1>{}, f);
    for (; f < frames; ++f) {
        const bool fm = ctl.fm_at(f), kbt = ctl.kbt_at(f);
        for (int g = 0; g < N; ++g) {
            const LaneIO* gio = io + 8 * g;
            V x, res, mfm = splat8(1.0f), mkbt = splat8(1.0f);
            for (int j = 0; j < 8; ++j) {
                x[j] = bounded_sample(gio[j].in[f]);
                res[j] = finite_or_zero(gio[j].res[f]);
                if (fm) mfm[j] = fm_exponent(gio[j], f, ctl.at(kRowM1, f), ctl.at(kRowM2, f));
                if (kbt) mkbt[j] = kbt_exponent(gio[j], f, ctl.at(kRowK, f));
            }
            if (fm) mfm = exp2_cutoff(mfm);
            if (kbt) mkbt = exp2_cutoff(mkbt);
            V y[4];
            k.tick_at<kChm, kFour, ApproxMath>(st[g], x, mfm, mkbt, res, ctl.at(kRowC, f), ctl.at(kRowR, f), y);
            const float p = ctl.at(kRowP, f);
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

// Eight frames of a lane alone: the bounded input and the tuning (damping,
// ZDF coefficients or CHM frequencies of both sections).
struct LoneTile {
    alignas(32) float x[8], k[8], c1[3][8], c2[3][8], f1[8], f2[8];
};

// The tile of the eight frames from ft, eight frames to a vector: the same
// operations as SvfKernel::tick (an exponent of 0 gives a multiplier of
// exactly 1, so a tile without modulation leaves the cutoff as it is).
template <bool kChm, bool kFour, class Ctl>
inline __attribute__((always_inline)) void tune_lone(const SvfKernel& k, const LaneIO& io, int ft, const Ctl& ctl,
                                                     bool held, vf8 held_k, LoneTile& lt) {
    using V = vf8;
    const ModUse u = ctl.use8(ft);
    V fc = ctl.at8(kRowC, ft);
    if (u.fm()) fc = exp2_cutoff(fm_exponent8(io, ft, ctl.at8(kRowM1, ft), ctl.at8(kRowM2, ft), u)) * fc;
    if (u.kbt) fc = exp2_cutoff(kbt_exponent8(io, ft, ctl.at8(kRowK, ft))) * fc;
    const V damp = held ? held_k : svf_damping<ApproxMath>(ctl.at8(kRowR, ft) + finite_or_zero(load8(io.res + ft)));
    const SvfTuning<V> tu = svf_tune_damped<ApproxMath>(damp, fc, k.sr, kChm, kFour);
    store8(lt.x, bounded8(load8(io.in + ft)));
    store8(lt.k, tu.k);
    if (!kChm) {
        store8(lt.c1[0], tu.c1.m);
        store8(lt.c1[1], tu.c1.b);
        store8(lt.c1[2], tu.c1.c);
        if (kFour) {
            store8(lt.c2[0], tu.c2.m);
            store8(lt.c2[1], tu.c2.b);
            store8(lt.c2[2], tu.c2.c);
        }
    } else {
        store8(lt.f1, tu.f1);
        store8(lt.f2, tu.f2);
    }
}

// tune_lone for the four tiles from ft (controls held, so every tile uses
// the same modulation rows): the long chains of the multipliers and the
// tuning of the four run side by side.
template <bool kChm, bool kFour, class Ctl>
inline __attribute__((always_inline)) void tune_lone4(const SvfKernel& k, const LaneIO& io, int ft, const Ctl& ctl,
                                                      bool held, vf8 held_k, LoneTile* lt) {
    using V = vf8;
    using W = vf8x4;
    const ModUse u = ctl.use8(ft);
    auto four = [&](auto of) { return W{{of(ft), of(ft + 8), of(ft + 16), of(ft + 24)}}; };
    W fc = four([&](int f) { return ctl.at8(kRowC, f); });
    if (u.fm())
        fc = exp2_cutoff(four([&](int f) { return fm_exponent8(io, f, ctl.at8(kRowM1, f), ctl.at8(kRowM2, f), u); })) *
             fc;
    if (u.kbt) fc = exp2_cutoff(four([&](int f) { return kbt_exponent8(io, f, ctl.at8(kRowK, f)); })) * fc;
    const W damp = held ? W{{held_k, held_k, held_k, held_k}}
                        : svf_damping<ApproxMath>(
                              four([&](int f) { return ctl.at8(kRowR, f) + finite_or_zero(load8(io.res + f)); }));
    const SvfTuning<W> t = svf_tune_damped<ApproxMath>(damp, fc, k.sr, kChm, kFour);
    SvfTuning<V> tu[4];
    keep_tuning<kChm, kFour, 0>(tu[0], t);
    keep_tuning<kChm, kFour, 1>(tu[1], t);
    keep_tuning<kChm, kFour, 2>(tu[2], t);
    keep_tuning<kChm, kFour, 3>(tu[3], t);
    for (int q = 0; q < 4; ++q) {
        store8(lt[q].x, bounded8(load8(io.in + ft + 8 * q)));
        store8(lt[q].k, tu[q].k);
        if (!kChm) {
            store8(lt[q].c1[0], tu[q].c1.m);
            store8(lt[q].c1[1], tu[q].c1.b);
            store8(lt[q].c1[2], tu[q].c1.c);
            if (kFour) {
                store8(lt[q].c2[0], tu[q].c2.m);
                store8(lt[q].c2[1], tu[q].c2.b);
                store8(lt[q].c2[2], tu[q].c2.c);
            }
        } else {
            store8(lt[q].f1, tu[q].f1);
            store8(lt[q].f2, tu[q].f2);
        }
    }
}

// One lane alone through a block in which no frame's Power is below the
// floor, eight frames at a time: the tuning of the next eight frames (it does
// not depend on the state) is worked out while the sections step through the
// current eight frame by frame, so that the work of the one overlaps the
// waits of the other; each eight frames' outputs are then mixed at once. The
// same operations as SvfKernel::tick. kLowOnly: only LP is wired, the other
// responses are not formed (the second sections of 4 poles still run their
// state).
template <bool kChm, bool kFour, bool kLowOnly, class Ctl>
__attribute__((flatten)) void run_lone(SvfKernel& k, const LaneIO& io, int lane, int frames, const Ctl& ctl) {
    using V = vf8;
    constexpr int kOuts = kLowOnly ? 1 : 4;
    SvfKernel::Local<float> st;
    k.load_used<kFour>(st, lane);
    const unsigned wanted = kLowOnly ? 1u : k.out_mask;
    const bool held = k.damping.held;
    const V held_k = k.damping.get<ApproxMath, V>();
    // The sections through a tile with its tuning, then its outputs mixed.
    auto step_tile = [&](const LoneTile& cur, int ft) {
        alignas(32) float ys[kOuts][8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            SvfTuning<float> ti{};
            ti.k = cur.k[i];
            if (!kChm) {
                ti.c1 = {cur.c1[0][i], cur.c1[1][i], cur.c1[2][i]};
                if (kFour) ti.c2 = {cur.c2[0][i], cur.c2[1][i], cur.c2[2][i]};
            } else {
                ti.f1 = cur.f1[i];
                ti.f2 = cur.f2[i];
            }
            float y[4];
            SvfKernel::step<kChm, kFour>(st, ti, cur.x[i], y);
            for (int o = 0; o < kOuts; ++o) ys[o][i] = y[o];
        }
        // (1 - p) x + p y, the eight frames at once.
        const V p = ctl.at8(kRowP, ft);
        const V dry = 1.0f - p;
        const V x = load8(cur.x);
        for (int o = 0; o < kOuts; ++o)
            if ((wanted >> o) & 1u) store8(io.out[o] + ft, dry * x + p * load8(ys[o]));
    };
    // Four tiles at a time (controls held and the cutoff modulated, so that
    // the tuning's chain is long): the tuning of the next four is worked out
    // while the sections step through the current four.
    auto run_quads = [&](int tiles) {
        LoneTile lt[2][4];
        const int quads = tiles / 4;
        if (quads > 0) tune_lone4<kChm, kFour>(k, io, 0, ctl, held, held_k, lt[0]);
        for (int q = 0; q < quads; ++q) {
            if (q + 1 < quads) tune_lone4<kChm, kFour>(k, io, 32 * (q + 1), ctl, held, held_k, lt[(q + 1) & 1]);
            for (int i = 0; i < 4; ++i) step_tile(lt[q & 1][i], 32 * q + 8 * i);
        }
    };
    const int tiles = frames / 8;
    int t = 0;
    if constexpr (std::is_same<Ctl, HeldControls>::value) {
        const ModUse u = ctl.use8(0);
        if (u.fm() || u.kbt) {
            run_quads(tiles);
            t = tiles / 4 * 4;
        }
    }
    (void)run_quads;  // (not for rows that may move)
    LoneTile lt[2];
    if (t < tiles) tune_lone<kChm, kFour>(k, io, 8 * t, ctl, held, held_k, lt[t & 1]);
    for (; t < tiles; ++t) {
        const int ft = 8 * t;
        if (t + 1 < tiles) tune_lone<kChm, kFour>(k, io, ft + 8, ctl, held, held_k, lt[(t + 1) & 1]);
        step_tile(lt[t & 1], ft);
    }
    for (int f = tiles * 8; f < frames; ++f) {
        const bool fm = ctl.fm_at(f), kbt = ctl.kbt_at(f);
        const float x = bounded_sample(io.in[f]);
        const float mfm = fm ? fm_multiplier(io, f, ctl.at(kRowM1, f), ctl.at(kRowM2, f)) : 1.0f;
        const float mkbt = kbt ? kbt_multiplier(io, f, ctl.at(kRowK, f)) : 1.0f;
        float y[4];
        k.tick_at<kChm, kFour, ApproxMath>(st, x, mfm, mkbt, finite_or_zero(io.res[f]), ctl.at(kRowC, f),
                                           ctl.at(kRowR, f), y);
        const float p = ctl.at(kRowP, f);
        const float dry = 1.0f - p;
        for (int o = 0; o < 4; ++o)
            if ((wanted >> o) & 1u) io.out[o][f] = dry * x + p * y[o];
    }
    k.store_used<kFour>(st, lane);
}

// Every lane: groups of eight in lane order (two at a time while sixteen
// remain), then the rest alone.
template <bool kChm, bool kFour, bool kLowOnly, class Ctl>
void run_lanes_as(SvfKernel& k, const LaneIO* io, int lanes, int frames, const Ctl& ctl) {
    int l = 0;
    for (; l + 16 <= lanes; l += 16) run_groups<kChm, kFour, 2, kLowOnly>(k, io + l, l, frames, ctl);
    for (; l + 8 <= lanes; l += 8) run_groups<kChm, kFour, 1, kLowOnly>(k, io + l, l, frames, ctl);
    for (; l < lanes; ++l) run_lone<kChm, kFour, kLowOnly>(k, io[l], l, frames, ctl);
}

template <class Ctl>
void run_lanes_fast(SvfKernel& k, const LaneIO* io, int lanes, int frames, const Ctl& ctl) {
    const bool low = k.out_mask == 1u;
    if (k.chm) {
        if (k.four) low ? run_lanes_as<true, true, true>(k, io, lanes, frames, ctl)
                        : run_lanes_as<true, true, false>(k, io, lanes, frames, ctl);
        else low ? run_lanes_as<true, false, true>(k, io, lanes, frames, ctl)
                 : run_lanes_as<true, false, false>(k, io, lanes, frames, ctl);
    } else {
        if (k.four) low ? run_lanes_as<false, true, true>(k, io, lanes, frames, ctl)
                        : run_lanes_as<false, true, false>(k, io, lanes, frames, ctl);
        else low ? run_lanes_as<false, false, true>(k, io, lanes, frames, ctl)
                 : run_lanes_as<false, false, false>(k, io, lanes, frames, ctl);
    }
}

// run_lone for the block's voicing, poles and wired outputs.
template <class Ctl>
using LoneRun = void (*)(SvfKernel&, const LaneIO&, int, int, const Ctl&);
template <class Ctl>
LoneRun<Ctl> lone_run(const SvfKernel& k) {
    const bool low = k.out_mask == 1u;
    if (k.chm) {
        if (k.four) return low ? run_lone<true, true, true, Ctl> : run_lone<true, true, false, Ctl>;
        return low ? run_lone<true, false, true, Ctl> : run_lone<true, false, false, Ctl>;
    }
    if (k.four) return low ? run_lone<false, true, true, Ctl> : run_lone<false, true, false, Ctl>;
    return low ? run_lone<false, false, true, Ctl> : run_lone<false, false, false, Ctl>;
}

// The rows of lane (v, ch): the lane's input, its outputs (the sink for an
// output that is not written) and its voice's modulation inputs. kDirect:
// the module has every port of its layout, so no row needs a check.
template <bool kSt, bool kDirect>
inline LaneIO lane_rows(Module& m, int v, int ch, unsigned out_mask, float* sink) {
    constexpr int mod0 = kSt ? 2 : 1;
    auto in_row = [&](int port) { return kDirect ? static_cast<const Module&>(m).in(port, v) : input_row(m, port, v); };
    LaneIO l;
    l.in = in_row(kSt ? ch : 0);
    for (int o = 0; o < 4; ++o) {
        const int port = kSt ? 2 * o + ch : o;
        float* out = (out_mask >> o) & 1u ? (kDirect ? m.out(port, v) : output_row(m, port, v)) : nullptr;
        l.out[o] = out ? out : sink;
    }
    l.fm1 = in_row(mod0);
    l.fm2 = in_row(mod0 + 1);
    l.kbt = in_row(mod0 + 2);
    l.res = in_row(mod0 + 3);
    return l;
}

// The fast lanes of every awake voice: fewer than eight all run alone, one
// after the other; more are gathered for the groups.
template <bool kSt, bool kDirect, class Ctl>
void run_fast(SVF& m, SvfKernel& k, int voices, int lanes, int frames, const Ctl& ctl, float* sink) {
    constexpr int kChannels = kSt ? 2 : 1;
    if (lanes < 8) {
        const LoneRun<Ctl> lone = lone_run<Ctl>(k);
        for (int v = 0; v < voices; ++v) {
            if (!m.awake(v)) continue;
            for (int ch = 0; ch < kChannels; ++ch) {
                k.rec1[0] = m.stage1[ch][v];
                k.rec2[0] = &m.stage2[ch][v][0][0];
                lone(k, lane_rows<kSt, kDirect>(m, v, ch, k.out_mask, sink), 0, frames, ctl);
            }
        }
        return;
    }
    LaneIO io[kMaxLanes];
    int l = 0;
    for (int v = 0; v < voices; ++v) {
        if (!m.awake(v)) continue;
        for (int ch = 0; ch < kChannels; ++ch, ++l) {
            io[l] = lane_rows<kSt, kDirect>(m, v, ch, k.out_mask, sink);
            k.rec1[l] = m.stage1[ch][v];
            k.rec2[l] = &m.stage2[ch][v][0][0];
        }
    }
    run_lanes_fast(k, io, lanes, frames, ctl);
}

template <class Ctl>
void run_fast_as(SVF& m, bool st, SvfKernel& k, int voices, int lanes, int frames, const Ctl& ctl, float* sink) {
    const bool direct = m.in_buffers && m.out_buffers && m.num_inputs >= (st ? 6u : 5u) &&
                        m.num_outputs >= (st ? 8u : 4u);
    if (st) direct ? run_fast<true, true>(m, k, voices, lanes, frames, ctl, sink)
                   : run_fast<true, false>(m, k, voices, lanes, frames, ctl, sink);
    else direct ? run_fast<false, true>(m, k, voices, lanes, frames, ctl, sink)
                : run_fast<false, false>(m, k, voices, lanes, frames, ctl, sink);
}

// Every lane through the plain lock-step form, each row looked up with its checks.
__attribute__((noinline)) void run_plain(SVF& m, bool st, SvfKernel& k, int voices, int lanes, int frames,
                                         const FrameRows& rows, float* sink) {
    LaneIO io[kMaxLanes];
    int l = 0;
    for (int v = 0; v < voices; ++v) {
        if (!m.awake(v)) continue;
        for (int ch = 0; ch < (st ? 2 : 1); ++ch, ++l) {
            io[l] = st ? lane_rows<true, false>(m, v, ch, 0xFu, sink) : lane_rows<false, false>(m, v, ch, 0xFu, sink);
            k.rec1[l] = m.stage1[ch][v];
            k.rec2[l] = &m.stage2[ch][v][0][0];
        }
    }
    run_lockstep<8>(k, io, lanes, frames, rows);
}

}  // namespace

SVF::SVF() {
    type_id = 2;
    writes_no_midi = true;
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
    const int voices = voice_count();
    const bool st = stereo.load(std::memory_order_relaxed);
    const int channels = st ? 2 : 1;
    FilterScratch& scratch = filter_scratch();

    // Block bypass; also taken for a rate the filter cannot be tuned at.
    const bool bypass = power.get_target() < 0.5f && power.current < kPowerFloor;
    if (bypass || !(sample_rate > 0.0f && sample_rate < 1.0e7f)) {
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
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
    // While every smoother sits at its target (and Power is above the floor),
    // every frame of the block has the six targets: the rows are not filled
    // and the lanes take the values.
    HeldControls held{};
    bool all_held = !plain_lanes_;
    for (int i = 0; i < 6; ++i) {
        const float t = smoothers[i]->get_target();
        all_held = all_held && smoothers[i]->current == t;
        held.value[i] = t;
    }
    all_held = all_held && !(held.value[kRowP] < kPowerFloor);
    // (Whether a row holds one value is known before it is filled.)
    const bool power_held = power.settled();
    const bool res_row_held = resonance.settled();
    float(&row)[FilterScratch::kRows][kMaxFrames] = scratch.row;
    RowControls rows_ctl;
    if (all_held) {
        for (int i = 0; i < 6; ++i) {
            smoothers[i]->prepare(sample_rate, c);
            smoothers[i]->current = held.value[i];
        }
    } else {
        // A smoother at its target fills its row with the target.
        for (int i = 0; i < 6; ++i) {
            fill_row(*smoothers[i], sample_rate, c, row[i], frames);
            rows_ctl.row[i] = row[i];
        }
    }

    SvfKernel k;
    k.row_c = row[kRowC];
    k.row_r = row[kRowR];
    k.sr = sample_rate;
    k.chm = voicing.load(std::memory_order_relaxed) != 0;
    k.four = poles.load(std::memory_order_relaxed) >= 4;
    // An output is written when one of its ports (a channel each in stereo) is wired.
    unsigned wired = outlets_wired();
    if (st) {
        wired = (wired | wired >> 1) & 0x55u;
        wired = (wired & 1u) | (wired >> 1 & 2u) | (wired >> 2 & 4u) | (wired >> 3 & 8u);
    }
    k.out_mask = wired & 0xFu;
    const int mod0 = st ? 2 : 1;
    int awake_voices = 0;
    for (int v = 0; v < voices; ++v) awake_voices += awake(v) ? 1 : 0;
    const int lanes = awake_voices * channels;

    // Resonance still over the block and Res Mod 0 on every lane: one damping.
    // (A row the render wrote nothing to holds zeros.)
    bool res_held = (!plain_lanes_ && res_row_held) || all_equal(row[kRowR], frames);
    for (int v = 0; v < voices && res_held; ++v) {
        if (!awake(v)) continue;
        if (plain_lanes_ || !input_row_known_zero(*this, mod0 + 3, v))
            res_held = all_zero(input_row(*this, mod0 + 3, v), frames);
    }
    if (res_held) {
        const float r = (all_held ? held.value[kRowR] : row[kRowR][0]) + 0.0f;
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

    // A frame below the Power floor clears the state: the plain lock-step run.
    bool powered = all_held;
    if (!all_held) {
        if (!plain_lanes_ && power_held) {
            powered = !(row[kRowP][0] < kPowerFloor);
        } else {
            vi8 below = {};
            int f = 0;
            for (; f + 8 <= frames; f += 8) below |= load8(row[kRowP] + f) < splat8(kPowerFloor);
            powered = !any_lane(below);
            for (; f < frames; ++f) powered &= !(row[kRowP][f] < kPowerFloor);
        }
    }
    if (plain_lanes_ || !powered) {
        run_plain(*this, st, k, voices, lanes, frames, FrameRows{row[kRowP], row[kRowM1], row[kRowM2], row[kRowK]},
                  scratch.sink);
        return;
    }
    if (all_held) run_fast_as(*this, st, k, voices, lanes, frames, held, scratch.sink);
    else run_fast_as(*this, st, k, voices, lanes, frames, rows_ctl, scratch.sink);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SVF) { return new tovra::SVF(); }
