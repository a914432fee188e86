#include "modules/physical/amber_bar.h"

#include <algorithm>
#include <cmath>

#include "dsp/fast_math.h"
#include "dsp/float8.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Shared with the pluck; the type id goes in at bit 40.
constexpr uint64_t kStringBarSalt = 0xC2B2AE3D27D4EB4Full;
constexpr float kRunaway = 1.0e6f;

// Mode frequency ratios; a negative entry is a fixed mode at that many Hz.
constexpr float kAmberRatio[8][4] = {
    {1.0f, 3.99f, 10.65f, -2443.0f}, {1.0f, 3.0f, 6.0f, -2443.0f},     {1.0f, 2.01f, 3.9f, 14.37f},
    {1.0f, 4.08f, 6.669f, -3725.0f}, {1.0f, 2.777f, 7.378f, 15.377f}, {1.0f, 2.777f, 7.378f, 15.377f},
    {1.0f, 1.004f, 1.013f, 2.377f},  {1.0f, 1.217f, 1.475f, 1.729f}};
// Pole radius per sample at 48 kHz for Decay 0.5.
constexpr float kAmberRadius[8][4] = {
    {0.9996f, 0.9994f, 0.9994f, 0.999f},   {0.9996f, 0.9994f, 0.9994f, 0.999f},
    {0.99995f, 0.99991f, 0.99992f, 0.9999f}, {0.999f, 0.999f, 0.999f, 0.999f},
    {0.996f, 0.994f, 0.994f, 0.99f},       {0.99996f, 0.99994f, 0.99994f, 0.9999f},
    {0.9999f, 0.9999f, 0.9999f, 0.999f},   {0.999f, 0.999f, 0.999f, 0.999f}};
constexpr float kAmberMode3Gain[8] = {0.008f, 0.008f, 0.015f, 0.02f, 0.008f, 0.004f, 0.004f, 0.03f};
constexpr float kAmberDirect[8] = {0.09375f, 0.09375f, 0.078125f, 0.140625f, 0.046875f, 0.101562f, 0.070312f, 0.078125f};

inline float flush25(float x) { return (x + 1e-25f) - 1e-25f; }

// The Modal stretch curve of Structure.
inline float modal_stretch(float S) {
    if (S < 0.25f) return -0.25f * (0.25f - S);
    if (S < 0.3f) return 0.0f;
    if (S < 0.9f) return (S - 0.3f) * 1.6666666f;
    const float u = 10.0f * (S - 0.9f);
    return 1.5f - 0.5f * std::cos(kPi * u * u);
}

}  // namespace

AmberBar::AmberBar() {
    type_id = 335;
    is_poly = true;
    is_anchor = true;
    reports_activity = true;
    has_tail = true;
    is_passive = false;
    gate_port = 2;
    voices_[0].vel_gain = 1.0f;
    seed_ = physical_class_seed(kStringBarSalt ^ (static_cast<uint64_t>(335) << 40));
    for (int v = 0; v < kMaxVoices; ++v) seed_voice_stream(voices_[v].rng, seed_, v);
    invalidate_caches();
}

void AmberBar::invalidate_caches() {
    for (Voice& vc : voices_)
        vc.key_pitch = vc.key_factor = vc.key_model1 = vc.key_pos = vc.key_bright = vc.key_model2 = vc.mkey_pitch =
            vc.mkey_decay = vc.mkey_bright = vc.mkey_structure = nan_key();
}

bool AmberBar::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    return voices_[voice].prev_gate >= 0.5f || voices_[voice].peak > kActiveLevel;
}

void AmberBar::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: octave_ = value; return;
        case 1: tune_ = value; return;
        case 2: sm_[kFine].set(value); return;
        case 3: model_ = static_cast<int>(std::clamp(value, 0.0f, 8.0f)); return;
        case 4: sm_[kStructure].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 5: sm_[kDecay].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 6: sm_[kBright].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 7: sm_[kMallet].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 8: sm_[kPosition].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 9: choke_ = value >= 0.5f; return;
        case 10: sm_[kPitchDepth].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 11: sm_[kDecayMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        case 12: sm_[kBrightMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        default: return;
    }
}

void AmberBar::panic() { reset_.raise(); }

void AmberBar::reset_now() {
    for (int v = 0; v < kMaxVoices; ++v) {
        Voice& vc = voices_[v];
        vc.prev_gate = vc.strike = vc.softness = vc.mallet = vc.e1 = vc.e2 = vc.peak = 0.0f;
        vc.vel_gain = 1.0f;
        for (int k = 0; k < 4; ++k) vc.y1[k] = vc.y2[k] = 0.0f;
        for (int k = 0; k < kModalModes; ++k) vc.s1[k] = vc.s2[k] = 0.0f;
        seed_voice_stream(vc.rng, seed_, v);
    }
    invalidate_caches();
    last_sr_ = 0.0f;
    snap_all(list_);
}

static_assert(AmberBar::kModalModes % 8 == 0, "the Modal coefficients run eight modes a vector");

void AmberBar::process(int frames, float sr) {
    if (!begin_physical_block(frames, sr, reset_, last_sr_, [this] { reset_now(); }, [this] { invalidate_caches(); }))
        return;
    const int n = poly_flag_voices(*this);
    const float kr = 48000.0f / sr;
    const float pk_dec = std::pow(0.9995f, kr);
    fill_smoother_rows(list_, rows_, frames, sr, true);

    // Strike length, weight, position gains and the Modal stretch per frame,
    // recomputed only where Mallet, Position or Structure move.
    float last_m = nan_key(), last_p = nan_key(), last_s = nan_key();
    for (int i = 0; i < frames; ++i) {
        const float M = rows_[kMallet][i], P = rows_[kPosition][i], S = rows_[kStructure][i];
        if (i == 0 || !(M == last_m)) {
            last_m = M;
            derived_[kStrikeLen][i] = 0.001f * sr * std::exp2(2.0f * (1.0f - M));
            derived_[kStrikeWeight][i] = 0.1f + 1.8f * M;
        } else {
            derived_[kStrikeLen][i] = derived_[kStrikeLen][i - 1];
            derived_[kStrikeWeight][i] = derived_[kStrikeWeight][i - 1];
        }
        if (i == 0 || !(P == last_p)) {
            last_p = P;
            derived_[kG0][i] = 0.2f * 0.12f * std::sin(kPi * P);
            derived_[kP1][i] = -0.03f * std::sin(3.9f * kPi * P + 0.05f);
            derived_[kP2][i] = 0.11f * std::sin(11.0f * kPi * P - 0.05f);
        } else {
            for (int d : {kG0, kP1, kP2}) derived_[d][i] = derived_[d][i - 1];
        }
        if (i == 0 || !(S == last_s)) {
            last_s = S;
            const float s = modal_stretch(S);
            const float q = s < 0.0f ? 0.93f : 0.98f;
            derived_[kStretch][i] = s;
            derived_[kNorm][i] = 1.0f / (1.0f + s + s * q);
        } else {
            derived_[kStretch][i] = derived_[kStretch][i - 1];
            derived_[kNorm][i] = derived_[kNorm][i - 1];
        }
    }

    const int model = model_;
    const float model_key = static_cast<float>(model);
    const bool choke = choke_;
    const float octave_term = octave_ - 3.0f;
    const float tune_term = tune_ / 12.0f;
    const float nyquist = 0.5f * sr;

    for (int v = 0; v < n; ++v) {
        if (!awake[v]) continue;
        Voice& vc = voices_[v];
        const float* in_pitch = input_row(*this, 0, v);
        const float* in_pmod = input_row(*this, 1, v);
        const float* in_gate = input_row(*this, 2, v);
        const float* in_vel = input_row(*this, 3, v);
        const float* in_decay = input_row(*this, 4, v);
        const float* in_bright = input_row(*this, 5, v);
        float* out = output_row(*this, 0, v);
        for (int i = 0; i < frames; ++i) {
            // 1-3: inputs, strike, noise.
            const float dec = clamp_lo_nan(rows_[kDecay][i] + rows_[kDecayMod][i] * finite_or_zero(in_decay[i]), 0.0f, 1.0f);
            const float br = clamp_lo_nan(rows_[kBright][i] + rows_[kBrightMod][i] * finite_or_zero(in_bright[i]), 0.0f, 1.0f);
            const float gate = finite_or_zero(in_gate[i]);
            if (gate >= 0.5f && vc.prev_gate < 0.5f) {
                const float vel = finite_or_zero(in_vel[i]);
                const bool partial = vel > 0.0f && vel < 1.0f;
                vc.vel_gain = partial ? std::pow(10.0f, 1.8f * (vel - 1.0f)) : 1.0f;
                vc.softness = partial ? 1.0f - vel : 0.0f;
                vc.strike = derived_[kStrikeLen][i];
            }
            vc.prev_gate = gate;
            float u = 0.0f;
            if (vc.strike > 0.0f) {
                u = vc.vel_gain * noise_bipolar(vc.rng);
                vc.strike -= 1.0f;
            }
            // 4-5: pitch, mallet filter.
            const float x = rows_[kFine][i] / 1200.0f +
                            (finite_or_zero(in_pitch[i]) + rows_[kPitchDepth][i] * finite_or_zero(in_pmod[i]) +
                             octave_term + tune_term);
            vc.mallet = (1.0f - vc.softness) * u + vc.softness * vc.mallet;
            const float e = derived_[kStrikeWeight][i] * vc.mallet;
            float o;
            if (model != kModalModel) {
                // 7-9: bar coefficients on pitch, decay factor and model; gains on position, brightness and model.
                float dfac = std::exp2(2.0f * (0.5f - dec));
                if (choke && gate < 0.5f) dfac *= 48.0f;
                if (!(x == vc.key_pitch && dfac == vc.key_factor && model_key == vc.key_model1)) {
                    // The radii follow the decay factor and model only.
                    const bool radii = plain_coefficients_ || !(dfac == vc.key_factor && model_key == vc.key_model1);
                    vc.key_pitch = x;
                    vc.key_factor = dfac;
                    vc.key_model1 = model_key;
                    const float f = clamp_lo_nan(440.0f * std::exp2(x), 20.0f, 20000.0f);
                    for (int k = 0; k < 4; ++k) {
                        const float ratio = kAmberRatio[model][k];
                        float fk = ratio < 0.0f ? -ratio : f * ratio;
                        while (fk > nyquist) fk *= 0.5f;
                        if (radii) {
                            vc.radius[k] = std::pow(kAmberRadius[model][k], kr * dfac);
                            vc.b2[k] = -vc.radius[k] * vc.radius[k];
                        }
                        vc.b1[k] = 2.0f * vc.radius[k] * std::cos(kTwoPi * fk / sr);
                    }
                }
                const float P = rows_[kPosition][i];
                if (!(P == vc.key_pos && br == vc.key_bright && model_key == vc.key_model2)) {
                    vc.key_pos = P;
                    vc.key_bright = br;
                    vc.key_model2 = model_key;
                    const float b = std::exp2(br - 0.5f);
                    vc.gain[0] = derived_[kG0][i];
                    vc.gain[1] = 0.2f * b * derived_[kP1][i];
                    vc.gain[2] = 0.2f * b * b * derived_[kP2][i];
                    vc.gain[3] = 0.2f * b * b * b * kAmberMode3Gain[model];
                }
                // 10: the bar bank on the excitation's second difference.
                const float d = e - vc.e2;
                float sum = 0.0f;
                for (int k = 0; k < 4; ++k) sum += resonator_step(vc.y1[k], vc.y2[k], vc.b1[k], vc.b2[k], vc.gain[k] * d);
                vc.e2 = vc.e1;
                vc.e1 = e;
                // Audio-rate pitch modulation switches the coefficients every sample;
                // a bank that runs away from it starts again from rest.
                if (!(std::fabs(sum) < kRunaway)) {
                    for (int k = 0; k < 4; ++k) vc.y1[k] = vc.y2[k] = 0.0f;
                    sum = 0.0f;
                }
                o = kAmberDirect[model] * e + sum;
            } else {
                // 11: the Modal body, 24 trapezoidal band-passes. The mode
                // coefficients follow pitch, decay, brightness and Structure only.
                const float S = rows_[kStructure][i];
                if (!(x == vc.mkey_pitch && dec == vc.mkey_decay && br == vc.mkey_bright && S == vc.mkey_structure)) {
                    const bool shape = !(dec == vc.mkey_decay && br == vc.mkey_bright && S == vc.mkey_structure);
                    vc.mkey_pitch = x;
                    vc.mkey_decay = dec;
                    vc.mkey_bright = br;
                    vc.mkey_structure = S;
                    const float f = clamp_lo_nan(440.0f * std::exp2(x), 20.0f, 20000.0f);
                    const float step = (f / sr) * derived_[kNorm][i];
                    if (plain_coefficients_ || shape) {
                        // Spacing and damping factors; a moving pitch alone keeps them.
                        const float A = fast_exp2(dec * 79.7f * 0.083333336f);
                        const float w = (1.0f - 0.3f * dec) * (1.0f - 0.3f * S) * br;
                        const float rho = 0.15f + 0.85f * w * (2.0f - w);
                        const float s = derived_[kStretch][i];
                        const float q = s < 0.0f ? 0.93f : 0.98f;
                        float mk = 1.0f, qk = 1.0f, ck = 500.0f * A * A;
                        for (int k = 0; k < kModalModes; ++k) {
                            vc.m_spacing[k] = mk;
                            vc.m_damping[k] = ck;
                            mk += s * qk;
                            qk *= q;
                            ck *= rho;
                        }
                    }
                    if (plain_coefficients_) {
                        for (int k = 0; k < kModalModes; ++k) {
                            const float fn = std::min(0.499f, static_cast<float>(k + 1) * step * vc.m_spacing[k]);
                            const float Q = 1.0f + fn * vc.m_damping[k];
                            const float fn2 = fn * fn;
                            const float G = fn * (kPi + fn2 * (10.108047f + fn2 * 55.787399f));
                            const float kd = 1.0f / Q;
                            vc.m_g[k] = G;
                            vc.m_kdg[k] = kd + G;
                            vc.m_h[k] = 1.0f / (1.0f + G * kd + G * G);
                            vc.m_gain[k] = 0.25f * (1.0f - 2.0f * fn);
                        }
                    } else {
                        // The mode-by-mode arithmetic, eight modes a vector.
                        for (int k0 = 0; k0 < kModalModes; k0 += 8) {
                            const F8 kk = F8{1, 2, 3, 4, 5, 6, 7, 8} + static_cast<float>(k0);
                            const F8 prod = kk * step * load8(vc.m_spacing + k0);
                            const F8 fn = prod < 0.499f ? prod : splat8(0.499f);
                            const F8 Q = 1.0f + fn * load8(vc.m_damping + k0);
                            const F8 fn2 = fn * fn;
                            const F8 G = fn * (kPi + fn2 * (10.108047f + fn2 * 55.787399f));
                            const F8 kd = 1.0f / Q;
                            store8(vc.m_g + k0, G);
                            store8(vc.m_kdg + k0, kd + G);
                            store8(vc.m_h + k0, 1.0f / (1.0f + G * kd + G * G));
                            store8(vc.m_gain + k0, 0.25f * (1.0f - 2.0f * fn));
                        }
                    }
                }
                float acc = 0.0f;
                for (int k = 0; k < kModalModes; ++k) {
                    const float G = vc.m_g[k];
                    const float hp = (e - vc.m_kdg[k] * vc.s1[k] - vc.s2[k]) * vc.m_h[k];
                    const float bp = vc.s1[k] + G * hp;
                    vc.s1[k] = flush25(bp + G * hp);
                    vc.s2[k] = flush25(vc.s2[k] + 2.0f * G * bp);
                    acc += vc.m_gain[k] * bp;
                }
                o = 0.17f * acc;
            }
            vc.peak = std::fabs(o) > vc.peak ? std::fabs(o) : vc.peak * pk_dec;
            if (out) out[i] = 0.15f * o;
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AmberBar) { return new AmberBar(); }
