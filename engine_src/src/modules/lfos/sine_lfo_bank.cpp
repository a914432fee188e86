#include "modules/lfos/sine_lfo_bank.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/tempo_sync.h"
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

inline i64x4 widen_mask(i32x4 m) { return __builtin_convertvector(m, i64x4); }

// The scalar path of one LFO for one frame; the vector path below performs
// the same operations lane by lane.
inline double bank_step(double phase, float base, float depth6, float m, float sr) {
    const float rate = limit_lfo_rate(base * fast_pow2(depth6 * m), base, sr);
    return advance_phase(phase, phase_increment(rate, sr));
}

inline f64x4 bank_step(f64x4 phase, f32x4 base, f32x4 depth6, f32x4 m, float sr) {
    f32x4 rate = base * fast_pow2(depth6 * m);
    rate = (rate - rate) == lane::splat(0.0f) ? rate : base;  // non-finite: the base rate
    rate = rate >= lane::splat(kLfoMinRate) ? rate : lane::splat(kLfoMinRate);
    const f32x4 hi = lane::splat(kLfoMaxRateRatio * sr);
    rate = rate > hi ? hi : rate;
    const double srd = sr;
    phase = phase + __builtin_convertvector(rate, f64x4) / f64x4{srd, srd, srd, srd};
    return phase >= 1.0 ? phase - 1.0 : phase;
}

// The phases as the float sine reads them (sin is periodic, so a phase that
// rounds up to 1 reads as 0); the scalar path converts the same way.
inline f32x4 sine_phase(f64x4 p) { return __builtin_convertvector(p, f32x4); }
inline float sine_phase(double p) { return static_cast<float>(p); }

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

    // Four-lane groups of LFOs: all twelve by default, LFOs 0..7 in the old
    // form (the rest one by one, when scalar_tail_ is set).
    const int vector_lfos = scalar_tail_ ? kVectorLfos : kMaxLfos;
    const int groups = std::min((count + 3) / 4, vector_lfos / 4);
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

    // Per chunk frame i and LFO k: base rate and 6 x depth.
    alignas(16) float base[kLfoChunk][kMaxLfos];
    alignas(16) float depth6[kLfoChunk][kMaxLfos];
    for (int start = 0; start < frames; start += kLfoChunk) {
        const int n = chunk_length(start, frames);
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < kMaxLfos; ++k) {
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
        for (int v = 0; v < voices; ++v) {
            if (!awake[v]) continue;
            const float* gate = input_row(*this, kGateIn, v) + start;
            bool rising[kLfoChunk];
            float last = last_gate_[v];
            for (int i = 0; i < n; ++i) {
                rising[i] = gate[i] >= 0.5f && last < 0.5f;
                last = gate[i];
            }
            last_gate_[v] = last;
            double* ph = phase_[v];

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
