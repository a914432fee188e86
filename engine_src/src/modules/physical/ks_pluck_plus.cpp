#include "modules/physical/ks_pluck_plus.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Salt of the pluck and the bar; the type id goes in at bit 40.
constexpr uint64_t kStringBarSalt = 0xC2B2AE3D27D4EB4Full;

// tanh(a) as (1 - q)/(1 + q) with q = e^(-2|a|), |a| limited to 12.
inline float tanh_fast(float a) {
    const float q = fast_exp2(-2.88539f * std::min(std::fabs(a), 12.0f));
    return std::copysign((1.0f - q) / (1.0f + q), a);
}

inline float flush_tiny(float x) { return (x + 1e-20f) - 1e-20f; }

}  // namespace

KSPluckPlus::KSPluckPlus() {
    type_id = 109;
    is_poly = true;
    is_anchor = true;
    reports_activity = true;
    has_tail = true;
    is_passive = false;
    gate_port = 2;
    // Value-initialised: every page is written here, on the application thread.
    lines_.reset(new float[static_cast<size_t>(kMaxVoices) * (kLoopSize + kExcSize)]());
    for (int v = 0; v < kMaxVoices; ++v) {
        voices_[v].loop = lines_.get() + static_cast<size_t>(v) * (kLoopSize + kExcSize);
        voices_[v].exc = voices_[v].loop + kLoopSize;
    }
    voices_[0].vel_gain = 1.0f;
    seed_ = physical_class_seed(kStringBarSalt ^ (static_cast<uint64_t>(109) << 40));
    for (int v = 0; v < kMaxVoices; ++v) seed_voice_stream(voices_[v].rng, seed_, v);
    invalidate_caches();
}

KSPluckPlus::~KSPluckPlus() = default;

bool KSPluckPlus::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    const Voice& vc = voices_[voice];
    return vc.prev_gate >= 0.5f || vc.peak > kActiveLevel;
}

void KSPluckPlus::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: octave_ = value; return;
        case 1: tune_ = value; return;
        case 2: sm_[kFine].set(value); return;
        case 3: sm_[kDecay].set(value); return;
        case 4: sm_[kDamping].set(value); return;
        case 5: sm_[kColor].set(value); return;
        case 6: sm_[kPosition].set(value); return;
        case 7: sm_[kPitchDepth].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 8: sm_[kDecayMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        case 9: sm_[kDampMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        case 10: sm_[kColorMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        case 11: sm_[kPosMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        default: return;
    }
}

void KSPluckPlus::panic() { reset_.raise(); }

void KSPluckPlus::invalidate_caches() {
    for (Voice& vc : voices_) vc.key_pitch = vc.key_damp = vc.key_decay = vc.key_colour = nan_key();
}

void KSPluckPlus::reset_now() {
    std::memset(lines_.get(), 0, sizeof(float) * static_cast<size_t>(kMaxVoices) * (kLoopSize + kExcSize));
    for (int v = 0; v < kMaxVoices; ++v) {
        Voice& vc = voices_[v];
        vc.loop_w = vc.exc_w = 0;
        vc.loop_mem = vc.prev_gate = vc.burst = vc.colour_mem = vc.peak = vc.dc_x1 = vc.dc_y1 = 0.0f;
        vc.vel_gain = 1.0f;
        seed_voice_stream(vc.rng, seed_, v);
    }
    invalidate_caches();
    last_sr_ = 0.0f;
    snap_all(list_);
}

void KSPluckPlus::process(int frames, float sr) {
    if (!begin_physical_block(frames, sr, reset_, last_sr_, [this] { reset_now(); }, [this] { invalidate_caches(); }))
        return;
    const int n = poly_flag_voices(*this);
    const float pk_dec = std::exp(-1.0f / (sr * 0.020000001f));
    fill_smoother_rows(list_, rows_, frames, sr, true);
    for (int v = 0; v < n; ++v)
        if (awake[v]) render_voice(voices_[v], v, frames, sr, pk_dec);
}

void KSPluckPlus::render_voice(Voice& vc, int v, int frames, float sr, float pk_dec) {
    const float R = 1.0f - 25.132742f / sr;
    const float kexp = 48000.0f / sr;
    const float kcap = -3.0f / (40.0f * sr);
    const float octave_term = octave_ - 3.0f;
    const float tune_term = tune_ / 12.0f;
    const float* in_pitch = input_row(*this, 0, v);
    const float* in_pmod = input_row(*this, 1, v);
    const float* in_gate = input_row(*this, 2, v);
    const float* in_decay = input_row(*this, 3, v);
    const float* in_damp = input_row(*this, 4, v);
    const float* in_colour = input_row(*this, 5, v);
    const float* in_pos = input_row(*this, 6, v);
    const float* in_vel = input_row(*this, 7, v);
    float* out = output_row(*this, 0, v);
    float* loop = vc.loop;
    float* exc = vc.exc;

    for (int i = 0; i < frames; ++i) {
        // 1-3: pitch and damping, with the loop filter, length and cap cached on both.
        const float x = rows_[kFine][i] / 1200.0f +
                        (finite_or_zero(in_pitch[i]) + rows_[kPitchDepth][i] * finite_or_zero(in_pmod[i]) +
                         octave_term + tune_term);
        const float damp = clamp_lo_nan(rows_[kDamping][i] + rows_[kDampMod][i] * finite_or_zero(in_damp[i]), 0.0f, 1.0f);
        if (!(x == vc.key_pitch && damp == vc.key_damp)) {
            vc.key_pitch = x;
            vc.key_damp = damp;
            const float f = clamp_lo_nan(440.0f * std::exp2(x), 20.0f, 20000.0f);
            const float w = kTwoPi * f / sr;
            const float g = damp > 0.0f ? std::pow(damp, kexp) : 0.0f;
            const float sw = std::sin(w), cw = std::cos(w);
            const float p_lp = g > 0.0f ? std::atan2(g * sw, 1.0f - g * cw) / w : 0.0f;
            const float a_dc = (kPi - w) * 0.5f - std::atan2(R * sw, 1.0f - R * cw);
            vc.g = g;
            vc.delay = std::clamp(sr / f - p_lp + a_dc / w, 2.0f, 4095.0f);
            vc.cap = std::pow(10.0f, kcap * vc.delay);
        }
        // 4: a rise through 0.5 plucks.
        const float gate = finite_or_zero(in_gate[i]);
        if (gate >= 0.5f && vc.prev_gate < 0.5f) {
            vc.burst = vc.delay;
            const float vel = finite_or_zero(in_vel[i]);
            vc.vel_gain = (vel > 0.0f && vel < 1.0f) ? std::pow(10.0f, 1.8f * (vel - 1.0f)) : 1.0f;
        }
        vc.prev_gate = gate;
        // 5: the burst.
        float e = 0.0f;
        if (vc.burst > 0.0f) {
            e = vc.vel_gain * noise_bipolar(vc.rng);
            vc.burst -= 1.0f;
        }
        // 6: colour.
        const float c = clamp_lo_nan(rows_[kColor][i] + rows_[kColorMod][i] * finite_or_zero(in_colour[i]), 0.01f, 1.0f);
        if (!(c == vc.key_colour)) {
            vc.key_colour = c;
            vc.colour_coef = 1.0f - std::pow(1.0f - c, kexp);
        }
        vc.colour_mem = flush_tiny(vc.colour_mem + vc.colour_coef * (e - vc.colour_mem));
        const float lp = vc.colour_mem;
        const float xe = c > 0.5f ? lp + 2.0f * (c - 0.5f) * (e - lp) : lp;
        // 7: pluck-position comb.
        const float pos = clamp_lo_nan(rows_[kPosition][i] + rows_[kPosMod][i] * finite_or_zero(in_pos[i]), 0.01f, 0.5f);
        exc[vc.exc_w] = xe;
        const float delayed = read_behind_linear<kExcSize>(exc, vc.exc_w, std::max(1.0f, vc.delay * pos));
        vc.exc_w = (vc.exc_w + 1) & (kExcSize - 1);
        // 8-10: loop read, damping low-pass, DC blocker.
        const float rd = read_behind_linear<kLoopSize>(loop, vc.loop_w, vc.delay);
        const float y = vc.g * vc.loop_mem + (1.0f - vc.g) * rd;
        vc.loop_mem = flush_tiny(y);
        const float z = (y - vc.dc_x1) + R * vc.dc_y1;
        vc.dc_x1 = y;
        vc.dc_y1 = flush_tiny(z);
        // 11-12: decay gain under the ring-time cap, saturation.
        const float dec = clamp_lo_nan(rows_[kDecay][i] + rows_[kDecayMod][i] * finite_or_zero(in_decay[i]), 0.0f, 1.0f);
        if (!(dec == vc.key_decay)) {
            vc.key_decay = dec;
            vc.decay_gain = 1.0f - std::pow(0.0004f, dec);
        }
        const float t = tanh_fast(z * std::min(vc.decay_gain, vc.cap));
        // 13-16.
        const float s = (xe - delayed) + t;
        vc.peak = std::max(std::fabs(s), vc.peak * pk_dec);
        loop[vc.loop_w] = s;
        vc.loop_w = (vc.loop_w + 1) & (kLoopSize - 1);
        if (out) out[i] = 0.15f * s;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(KSPluckPlus) { return new KSPluckPlus(); }
