#include "modules/lfos/sine_lfo_bank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__FMA__)
#include <immintrin.h>
#endif

#include "dsp/float8.h"
#include "dsp/tempo_sync.h"
#include "dsp/wide_math.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Four phases in double precision, with the matching lane mask.
using f64x4 = double __attribute__((vector_size(32)));
using i64x4 = int64_t __attribute__((vector_size(32)));

inline f32x4 load4(const float* p) {
    f32x4 x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

inline f64x4 load4(const double* p) {
    f64x4 x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

inline void store4(double* p, f64x4 x) { std::memcpy(p, &x, sizeof x); }
inline void store4(float* p, f32x4 x) { std::memcpy(p, &x, sizeof x); }

inline i64x4 widen_mask(i32x4 m) { return __builtin_convertvector(m, i64x4); }

using wide::widen;

// The scalar path of one LFO for one frame; the vector path below performs
// the same operations lane by lane.
inline double bank_step(double phase, float base, float depth6, float m, float sr) {
    const float rate = limit_lfo_rate(base * fast_pow2(depth6 * m), base, sr);
    return advance_phase(phase, phase_increment(rate, sr));
}

// The scalar path's rate, lane by lane (four or eight lanes).
template <class V>
inline V bank_rate(V base, V depth6, V m, float sr) {
    V rate = base * fast_pow2(depth6 * m);
    rate = (rate - rate) == 0.0f ? rate : base;  // non-finite: the base rate
    rate = rate >= kLfoMinRate ? rate : V{} + kLfoMinRate;
    const V hi = V{} + kLfoMaxRateRatio * sr;
    return rate > hi ? hi : rate;
}

// The scalar path's phase step at that rate, lane by lane.
inline f64x4 bank_advance(f64x4 phase, f32x4 rate, f64x4 sr) {
    phase = phase + widen(rate) / sr;
    return phase >= 1.0 ? phase - 1.0 : phase;
}

// rate / sr rounded as the division rounds it, without the division: the
// product with the rounded reciprocal, corrected once by its fused residual
// (Markstein: with inv the correctly rounded 1 / sr and q within an ulp of
// the quotient, q + (rate - q sr) inv rounds to the rounded quotient).
inline f64x4 over_sample_rate(f64x4 rate, f64x4 sr, f64x4 inv) {
#if defined(__FMA__)
    const __m256d q = _mm256_mul_pd(reinterpret_cast<__m256d>(rate), reinterpret_cast<__m256d>(inv));
    const __m256d r = _mm256_fnmadd_pd(q, reinterpret_cast<__m256d>(sr), reinterpret_cast<__m256d>(rate));
    return reinterpret_cast<f64x4>(_mm256_fmadd_pd(r, reinterpret_cast<__m256d>(inv), q));
#else
    (void)inv;
    return rate / sr;
#endif
}

inline f64x4 bank_step(f64x4 phase, f32x4 base, f32x4 depth6, f32x4 m, float sr) {
    const double srd = sr;
    return bank_advance(phase, bank_rate(base, depth6, m, sr), f64x4{srd, srd, srd, srd});
}

// The phases as the float sine reads them (sin is periodic, so a phase that
// rounds up to 1 reads as 0); the scalar path converts the same way.
inline f32x4 sine_phase(f64x4 p) { return __builtin_convertvector(p, f32x4); }
inline float sine_phase(double p) { return static_cast<float>(p); }

// One voice's chunk of LFOs, frame-major in eight-lane halves: LFOs 0..7,
// and 8..15 when more than eight run (12..15 are padding).
struct BankChunk {
    int n = 0;
    int count = 0;
    float sr = 0.0f;
    const float (*base)[16] = nullptr;    // per frame and LFO: base rate
    const float (*depth6)[16] = nullptr;  // and 6 x depth
    const bool* rising = nullptr;         // per frame: the gate rose
    const float* mod[16] = {};            // Rate Mod rows from the chunk's start
    float* out[16] = {};                  // output rows from the chunk's start, or null
    double* phase = nullptr;              // the voice's twelve phases
    const i64x4* active = nullptr;        // per four-lane group
    const i64x4* restart = nullptr;
    bool steady[2] = {};                  // per half: base and depth the same at every frame
};

// The frames of a chunk for LFOs 0 .. 8 * H - 1, with per lane the scalar
// path's operations in its order: the Rate Mod rows are turned frame-major
// eight frames at a time, every frame computes eight rates and sines per
// vector and steps the four-lane groups' phases in double precision, and the
// sines are turned back into the output rows.
template <int H>
void run_bank_chunk(const BankChunk& c) {
    alignas(32) float mod[H][kLfoChunk][8];
    alignas(32) float sine[H][kLfoChunk][8];
    const int blocks = (c.n + 7) / 8;  // rows hold kMaxFrames, chunks start at multiples of 8
    // A half whose base rates and depths hold still over the chunk (bit for
    // bit) and whose Rate Mod rows are all +0 (read in whole blocks of eight,
    // which may only make the test fail) computes the same rates at every
    // frame: they are worked out once, and its rows are not turned.
    bool held[H];
    for (int h = 0; h < H; ++h) {
        i32x8 bits = {};
        for (int l = 0; l < 8; ++l)
            for (int b = 0; b < blocks; ++b) bits |= reinterpret_cast<i32x8>(load8(c.mod[8 * h + l] + 8 * b));
        held[h] = c.steady[h];
        for (int l = 0; l < 8; ++l) held[h] = held[h] && bits[l] == 0;
        if (held[h]) continue;
        for (int b = 0; b < blocks; ++b) {
            alignas(32) float rows[8][8];
            for (int l = 0; l < 8; ++l) std::memcpy(rows[l], c.mod[8 * h + l] + 8 * b, sizeof rows[l]);
            transpose8x8(rows, mod[h] + 8 * b);
        }
    }
    const f64x4 zero = {0.0, 0.0, 0.0, 0.0};
    const double srd = c.sr;
    const f64x4 sr4 = {srd, srd, srd, srd};
    const f64x4 inv4 = 1.0 / sr4;
    // One four-lane group's step (bank_step after the rate), and the sines
    // of two groups' phases.
    auto increment = [&](f32x4 rate) { return over_sample_rate(widen(rate), sr4, inv4); };
    auto step = [&](int g, f64x4 p, f64x4 inc, bool rising) {
        const f64x4 q = rising ? (c.restart[g] ? zero : p) : p;
        f64x4 next = q + inc;
        next = next >= 1.0 ? next - 1.0 : next;
        return c.active[g] ? next : p;
    };
    auto sines = [](f64x4 a, f64x4 b) {
        return fast_sine(__builtin_shufflevector(sine_phase(a), sine_phase(b), 0, 1, 2, 3, 4, 5, 6, 7));
    };
    auto low = [](f32x8 x) { return __builtin_shufflevector(x, x, 0, 1, 2, 3); };
    auto high = [](f32x8 x) { return __builtin_shufflevector(x, x, 4, 5, 6, 7); };
    f64x4 inc[4] = {zero, zero, zero, zero};
    for (int h = 0; h < H; ++h)
        if (held[h]) {
            const f32x8 r = bank_rate(load8(c.base[0] + 8 * h), load8(c.depth6[0] + 8 * h), f32x8{}, c.sr);
            inc[2 * h] = increment(low(r));
            inc[2 * h + 1] = increment(high(r));
        }
    f64x4 p0 = load4(c.phase), p1 = load4(c.phase + 4), p2 = H == 2 ? load4(c.phase + 8) : zero;
    for (int i = 0; i < c.n; ++i) {
        const bool rising = c.rising[i];
        if (!held[0]) {
            const f32x8 r0 = bank_rate(load8(c.base[i]), load8(c.depth6[i]), load8(mod[0][i]), c.sr);
            inc[0] = increment(low(r0));
            inc[1] = increment(high(r0));
        }
        p0 = step(0, p0, inc[0], rising);
        p1 = step(1, p1, inc[1], rising);
        store8(sine[0][i], sines(p0, p1));
        if (H == 2) {
            if (!held[H - 1]) {
                const f32x8 r1 = bank_rate(load8(c.base[i] + 8), load8(c.depth6[i] + 8), load8(mod[H - 1][i]), c.sr);
                inc[2] = increment(low(r1));
            }
            p2 = step(2, p2, inc[2], rising);
            store8(sine[H - 1][i], sines(p2, zero));  // lanes 12..15 have no phase
        }
    }
    store4(c.phase, p0);
    store4(c.phase + 4, p1);
    if (H == 2) store4(c.phase + 8, p2);
    const int full = c.n / 8;
    for (int h = 0; h < H; ++h) {
        for (int b = 0; b < full; ++b) {
            alignas(32) float rows[8][8];
            transpose8x8(sine[h] + 8 * b, rows);
            for (int l = 0; l < 8; ++l)
                if (c.out[8 * h + l]) std::memcpy(c.out[8 * h + l] + 8 * b, rows[l], sizeof rows[l]);
        }
        for (int l = 0; l < 8; ++l)
            if (float* out = c.out[8 * h + l])
                for (int i = 8 * full; i < c.n; ++i) out[i] = sine[h][i][l];
    }
}

// The LFOs of one voice through a chunk along their rows: each LFO's rates,
// increments and sines eight frames a vector, read from and written to its
// rows as they are, and the phase steps frame by frame, all LFOs of a frame
// side by side. Per LFO and frame the operations of run_bank_chunk.
struct BankRows {
    int n = 0;
    int count = 0;
    float sr = 0.0f;
    const float (*base)[kLfoChunk] = nullptr;    // per LFO and frame
    const float (*depth6)[kLfoChunk] = nullptr;
    const bool* steady = nullptr;                // per LFO: base and depth the same at every frame
    const bool* restart = nullptr;               // per LFO: Retrig on
    const bool* rising = nullptr;                // per frame
    const float* mod[SineLFOBank::kMaxLfos] = {};
    float* out[SineLFOBank::kMaxLfos] = {};
    double* phase = nullptr;
};

void run_bank_rows(const BankRows& c) {
    constexpr int K = SineLFOBank::kMaxLfos;
    alignas(32) double inc[K][kLfoChunk];
    alignas(32) float read[K][kLfoChunk];
    const int blocks = (c.n + 7) / 8;  // rows hold kMaxFrames, chunks start at multiples of 8
    const double srd = c.sr;
    const f64x4 sr4 = {srd, srd, srd, srd};
    const f64x4 inv4 = 1.0 / sr4;
    auto increments = [&](f32x8 rate, double* to) {
        store4(to, over_sample_rate(widen(__builtin_shufflevector(rate, rate, 0, 1, 2, 3)), sr4, inv4));
        store4(to + 4, over_sample_rate(widen(__builtin_shufflevector(rate, rate, 4, 5, 6, 7)), sr4, inv4));
    };
    const int groups = (c.count + 3) / 4;
    for (int k = 0; k < 4 * groups; ++k) {
        if (k >= c.count) {  // a lane past the count: its phase is kept
            for (int b = 0; b < blocks; ++b) store4(inc[k] + 8 * b, f64x4{}), store4(inc[k] + 8 * b + 4, f64x4{});
            continue;
        }
        // A held rate (base and depth still, Rate Mod all +0, read in whole
        // blocks of eight, which may only make the test fail) is the same
        // at every frame: it is worked out once.
        i32x8 bits = {};
        for (int b = 0; b < blocks; ++b) bits |= reinterpret_cast<i32x8>(load8(c.mod[k] + 8 * b));
        bool held = c.steady[k];
        for (int l = 0; l < 8; ++l) held = held && bits[l] == 0;
        if (held) {
            alignas(32) double one[8];
            increments(bank_rate(splat8(c.base[k][0]), splat8(c.depth6[k][0]), f32x8{}, c.sr), one);
            const f64x4 all = {one[0], one[0], one[0], one[0]};
            for (int b = 0; b < blocks; ++b) store4(inc[k] + 8 * b, all), store4(inc[k] + 8 * b + 4, all);
            continue;
        }
        for (int b = 0; b < blocks; ++b)
            increments(bank_rate(load8(c.base[k] + 8 * b), load8(c.depth6[k] + 8 * b), load8(c.mod[k] + 8 * b), c.sr),
                       inc[k] + 8 * b);
    }
    // The phase steps, four LFOs a vector, four frames at a time (the
    // groups side by side, so their steps overlap): the increments are turned
    // frame-major and the new phases back into rows.
    const f64x4 zero = {0.0, 0.0, 0.0, 0.0};
    i64x4 active[3], restart[3];
    f64x4 p[3];
    for (int g = 0; g < groups; ++g) {
        for (int l = 0; l < 4; ++l) {
            const int k = 4 * g + l;
            active[g][l] = k < c.count ? -1 : 0;
            restart[g][l] = k < c.count && c.restart[k] ? -1 : 0;
        }
        p[g] = load4(c.phase + 4 * g);
    }
    // All G groups' steps of frames i0 .. i0 + frames - 1 (at most four) in
    // one body, the phases staying in registers.
    auto steps = [&](auto groups_, int i0, int frames) __attribute__((always_inline)) {
        constexpr int G = decltype(groups_)::value;
        f64x4 frame_inc[G][4];
#pragma GCC unroll 3
        for (int g = 0; g < G; ++g) {
            const f64x4 r0 = load4(inc[4 * g] + i0), r1 = load4(inc[4 * g + 1] + i0);
            const f64x4 r2 = load4(inc[4 * g + 2] + i0), r3 = load4(inc[4 * g + 3] + i0);
            const f64x4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6), t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
            const f64x4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6), t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
            frame_inc[g][0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
            frame_inc[g][1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
            frame_inc[g][2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
            frame_inc[g][3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
        }
        f32x4 f[G][4] = {};
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            if (j >= frames) break;
            const bool rising = c.rising[i0 + j];
#pragma GCC unroll 3
            for (int g = 0; g < G; ++g) {
                const f64x4 q = rising ? (restart[g] ? zero : p[g]) : p[g];
                f64x4 next = q + frame_inc[g][j];
                next = next >= 1.0 ? next - 1.0 : next;
                p[g] = active[g] ? next : p[g];
                f[g][j] = sine_phase(p[g]);
            }
        }
#pragma GCC unroll 3
        for (int g = 0; g < G; ++g) {
            const f32x4 u0 = __builtin_shufflevector(f[g][0], f[g][1], 0, 4, 1, 5);
            const f32x4 u1 = __builtin_shufflevector(f[g][0], f[g][1], 2, 6, 3, 7);
            const f32x4 u2 = __builtin_shufflevector(f[g][2], f[g][3], 0, 4, 1, 5);
            const f32x4 u3 = __builtin_shufflevector(f[g][2], f[g][3], 2, 6, 3, 7);
            store4(read[4 * g] + i0, __builtin_shufflevector(u0, u2, 0, 1, 4, 5));
            store4(read[4 * g + 1] + i0, __builtin_shufflevector(u0, u2, 2, 3, 6, 7));
            store4(read[4 * g + 2] + i0, __builtin_shufflevector(u1, u3, 0, 1, 4, 5));
            store4(read[4 * g + 3] + i0, __builtin_shufflevector(u1, u3, 2, 3, 6, 7));
        }
    };
    auto run = [&](auto groups_) {
        int i0 = 0;
        for (; i0 + 4 <= c.n; i0 += 4) steps(groups_, i0, 4);
        if (i0 < c.n) steps(groups_, i0, c.n - i0);
    };
    if (groups == 3) run(std::integral_constant<int, 3>{});
    else if (groups == 2) run(std::integral_constant<int, 2>{});
    else run(std::integral_constant<int, 1>{});
    for (int g = 0; g < groups; ++g) store4(c.phase + 4 * g, p[g]);
    for (int k = 0; k < c.count; ++k) {
        float* out = c.out[k];
        if (!out) continue;
        const int full = c.n / 8;
        for (int b = 0; b < full; ++b) store8(out + 8 * b, fast_sine(load8(read[k] + 8 * b)));
        if (full * 8 < c.n) {
            alignas(32) float last[8];
            store8(last, fast_sine(load8(read[k] + 8 * full)));
            for (int i = 8 * full; i < c.n; ++i) out[i] = last[i - 8 * full];
        }
    }
}

}  // namespace

SineLFOBank::SineLFOBank() {
    type_id = 432;
    is_poly = true;
    skips_idle_voices = true;
    gate_port = kGateIn;
    for (int k = 0; k < kMaxLfos; ++k) {
        rate_[k].set(1.0f);
        rate_[k].current = 1.0f;
        sync_[k].store(0, std::memory_order_relaxed);
        division_[k].store(kSyncDefaultDivision, std::memory_order_relaxed);
        retrig_[k].store(1, std::memory_order_relaxed);
    }
}

void SineLFOBank::set_param(int index, float value) {
    if (!std::isfinite(value) || index < 0 || index > kCountParam) return;
    if (index == kCountParam) {
        count_.store(std::clamp(param_nearest(value), 0, kMaxLfos - 1) + 1, std::memory_order_relaxed);
        return;
    }
    const int k = index / kParamsPerLfo;
    switch (index % kParamsPerLfo) {
        case kRate: rate_[k].set(value); break;
        case kDivision: division_[k].store(param_truncate(value), std::memory_order_relaxed); break;
        case kSync: sync_[k].store(param_truncate(value), std::memory_order_relaxed); break;
        case kRetrig: retrig_[k].store(param_truncate(value), std::memory_order_relaxed); break;
        default: depth_[k].set(value); break;
    }
}

void SineLFOBank::panic() { reset_.raise(); }

void SineLFOBank::apply_pending_reset() {
    if (!reset_.take()) return;
    std::memset(phase_, 0, sizeof phase_);
    std::memset(last_gate_, 0, sizeof last_gate_);
}

float SineLFOBank::base_rate_now(int k) const {
    if (sync_[k].load(std::memory_order_relaxed) == 1) {
        return sync_rate_hz(division_[k].load(std::memory_order_relaxed), global_bpm.load(std::memory_order_relaxed));
    }
    return rate_[k].get_target();
}

void SineLFOBank::on_wake(int voice, float ms_asleep) {
    apply_pending_reset();
    if (voice < 0 || voice >= kMaxVoices) return;
    const int n = count();
    for (int k = 0; k < n; ++k) phase_[voice][k] = catch_up_phase(phase_[voice][k], ms_asleep, base_rate_now(k));
}

void SineLFOBank::process(int frames, float sample_rate) {
    apply_pending_reset();
    const int voices = voice_count();
    const int count = std::clamp(count_.load(std::memory_order_relaxed), 1, kMaxLfos);
    const float bpm = global_bpm.load(std::memory_order_relaxed);
    bool synced[kMaxLfos];
    float synced_rate[kMaxLfos];
    alignas(16) int32_t retrig_lane[kMaxLfos];
    for (int k = 0; k < count; ++k) {
        synced[k] = sync_[k].load(std::memory_order_relaxed) == 1;
        synced_rate[k] = synced[k] ? sync_rate_hz(division_[k].load(std::memory_order_relaxed), bpm) : 0.0f;
        retrig_lane[k] = retrig_[k].load(std::memory_order_relaxed) == 1 ? -1 : 0;
    }
    for (int k = count; k < kMaxLfos; ++k) retrig_lane[k] = 0;
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    for (int k = 0; k < count; ++k) {
        rate_[k].prepare(sample_rate);
        depth_[k].prepare(sample_rate);
    }

    // The old form (scalar_tail_): LFOs 0..7 as four-lane groups, each group
    // through the chunk on its own, the rest one by one.
    const int groups = std::min((count + 3) / 4, kVectorLfos / 4);
    alignas(16) int32_t active_lane[kMaxLfos];
    for (int k = 0; k < kMaxLfos; ++k) active_lane[k] = k < count ? -1 : 0;
    i64x4 active[kGroups], retrig_mask[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        i32x4 a, r;
        std::memcpy(&a, active_lane + 4 * g, sizeof a);
        std::memcpy(&r, retrig_lane + 4 * g, sizeof r);
        active[g] = widen_mask(a);
        retrig_mask[g] = widen_mask(r);
    }

    // Per chunk frame i and LFO k: base rate and 6 x depth (16 lanes: the
    // padding past twelve runs at 1 Hz, unmodulated).
    alignas(32) float base[kLfoChunk][16];
    alignas(32) float depth6[kLfoChunk][16];
    alignas(32) float base_rows[kMaxLfos][kLfoChunk];
    alignas(32) float depth_rows[kMaxLfos][kLfoChunk];
    bool steady_lfo[kMaxLfos];
    bool restart_lfo[kMaxLfos];
    for (int k = 0; k < kMaxLfos; ++k) restart_lfo[k] = retrig_lane[k] != 0;
    BankChunk chunk;
    chunk.count = count;
    chunk.sr = sample_rate;
    chunk.base = base;
    chunk.depth6 = depth6;
    chunk.active = active;
    chunk.restart = retrig_mask;
    for (int start = 0; start < frames; start += kLfoChunk) {
        const int n = chunk_length(start, frames);
        const bool rows = !scalar_tail_ && !lfo_lanes_;
        if (rows) {
            // Per LFO along its frames (the smoothers are each other's
            // strangers, so one LFO's frames may go before the next LFO's). A
            // pair of smoothers at their targets stays there: its rows are the
            // targets.
            const int padded = (n + 7) / 8 * 8;
            for (int k = 0; k < count; ++k) {
                if (rate_[k].settled() && depth_[k].settled()) {
                    const float b = synced[k] ? synced_rate[k] : rate_[k].current, d = 6.0f * depth_[k].current;
                    for (int i = 0; i < padded; ++i) base_rows[k][i] = b, depth_rows[k][i] = d;
                    steady_lfo[k] = true;
                    continue;
                }
                steady_lfo[k] = true;
                for (int i = 0; i < n; ++i) {
                    const float r = rate_[k].advance();
                    base_rows[k][i] = synced[k] ? synced_rate[k] : r;
                    depth_rows[k][i] = 6.0f * depth_[k].advance();
                    steady_lfo[k] = steady_lfo[k] && base_rows[k][i] == base_rows[k][0] &&
                                    depth_rows[k][i] == depth_rows[k][0] &&
                                    std::signbit(depth_rows[k][i]) == std::signbit(depth_rows[k][0]);
                }
                for (int i = n; i < padded; ++i) base_rows[k][i] = base_rows[k][n - 1], depth_rows[k][i] = depth_rows[k][n - 1];
            }
        } else {
            for (int i = 0; i < n; ++i) {
                for (int k = 0; k < 16; ++k) {
                    if (k < count) {
                        const float r = rate_[k].advance();
                        base[i][k] = synced[k] ? synced_rate[k] : r;
                        depth6[i][k] = 6.0f * depth_[k].advance();
                    } else {
                        base[i][k] = 1.0f;
                        depth6[i][k] = 0.0f;
                    }
                }
            }
            for (int h = 0; h < 2; ++h) {
                chunk.steady[h] = true;
                for (int i = 1; i < n; ++i)
                    chunk.steady[h] = chunk.steady[h] &&
                                      std::memcmp(base[i] + 8 * h, base[0] + 8 * h, 8 * sizeof(float)) == 0 &&
                                      std::memcmp(depth6[i] + 8 * h, depth6[0] + 8 * h, 8 * sizeof(float)) == 0;
            }
        }
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            const float* gate = input_row(*this, kGateIn, v) + start;
            bool rising[kLfoChunk];
            float last = last_gate_[v];
            for (int i = 0; i < n; ++i) {
                rising[i] = gate[i] >= 0.5f && last < 0.5f;
                last = gate[i];
            }
            last_gate_[v] = last;
            double* ph = phase_[v];

            if (rows) {
                BankRows r;
                r.n = n;
                r.count = count;
                r.sr = sample_rate;
                r.base = base_rows;
                r.depth6 = depth_rows;
                r.steady = steady_lfo;
                r.restart = restart_lfo;
                r.rising = rising;
                r.phase = ph;
                for (int k = 0; k < count; ++k) {
                    r.mod[k] = input_row(*this, kFirstRateModIn + k, v) + start;
                    float* out = output_row(*this, k, v);
                    r.out[k] = out ? out + start : nullptr;
                }
                run_bank_rows(r);
                continue;
            }
            if (!scalar_tail_) {
                chunk.n = n;
                chunk.rising = rising;
                chunk.phase = ph;
                for (int k = 0; k < 16; ++k) {
                    chunk.mod[k] = (k < count ? input_row(*this, kFirstRateModIn + k, v) : silent_row()) + start;
                    float* out = k < count ? output_row(*this, k, v) : nullptr;
                    chunk.out[k] = out ? out + start : nullptr;
                }
                if (count > kVectorLfos)
                    run_bank_chunk<2>(chunk);
                else
                    run_bank_chunk<1>(chunk);
                continue;
            }

            // Each four-lane group runs through the chunk, then its lanes are
            // written out.
            for (int g = 0; g < groups; ++g) {
                const int k0 = 4 * g;
                const float* mod[4];
                for (int l = 0; l < 4; ++l) mod[l] = input_row(*this, kFirstRateModIn + k0 + l, v) + start;
                alignas(16) f32x4 sine[kLfoChunk];
                f64x4 p = load4(ph + k0);
                const f64x4 zero = {0.0, 0.0, 0.0, 0.0};
                for (int i = 0; i < n; ++i) {
                    const f64x4 q = rising[i] ? (retrig_mask[g] ? zero : p) : p;
                    const f32x4 m = {mod[0][i], mod[1][i], mod[2][i], mod[3][i]};
                    const f64x4 next = bank_step(q, load4(&base[i][k0]), load4(&depth6[i][k0]), m, sample_rate);
                    p = active[g] ? next : p;
                    sine[i] = fast_sine(sine_phase(p));
                }
                store4(ph + k0, p);
                for (int l = 0; l < 4; ++l) {
                    float* out = k0 + l < count ? output_row(*this, k0 + l, v) : nullptr;
                    if (!out) continue;
                    out += start;
                    for (int i = 0; i < n; ++i) out[i] = sine[i][l];
                }
            }

            // The LFOs past the groups, one by one.
            for (int k = 4 * groups; k < count; ++k) {
                const float* mod_k = input_row(*this, kFirstRateModIn + k, v) + start;
                float* out = output_row(*this, k, v);
                const bool restart = retrig_lane[k] != 0;
                double q = ph[k];
                for (int i = 0; i < n; ++i) {
                    if (rising[i] && restart) q = 0.0;
                    q = bank_step(q, base[i][k], depth6[i][k], mod_k[i], sample_rate);
                    if (out) out[start + i] = fast_sine(sine_phase(q));
                }
                ph[k] = q;
            }
        }
    }
}

Module* tovra_create_SineLFOBank();

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SineLFOBank) { return new SineLFOBank(); }
