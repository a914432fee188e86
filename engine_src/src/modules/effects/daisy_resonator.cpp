/*
 * Rings the input through 24 resonant modes and blends the weighted sum with the dry signal.
 * make_modes() turns the controls into a frequency, quality and gain per mode, tune_bank() turns
 * those into filter coefficients four modes at a time, and run_bank() steps the filter states by
 * one sample. process() picks between two paths: while a control moves, the whole chain is
 * recomputed per sample and bank; once settled, it is computed once per block. Both paths use the
 * same arithmetic, so changing over causes no jump in tuning.
 */
#include "modules/effects/daisy_resonator.h"

#include <cmath>

#include "dsp/sanitize.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kPiF = 3.14159265358979f;
constexpr float kMaxModeFreq = 0.499f;  // cycles per sample
constexpr float kRightDetune = 0.03f;

// tan(pi f) for f in [0, 0.5).
template <class T>
inline T fast_tan_pi(T f) {
    // The polynomial stays finite towards 0.5: f = 0.25 gives about 0.998 (exactly 1 for the
    // tangent), and the cap of 0.499 gives about 4.55 where the true tangent is near 318.
    const T f2 = f * f;
    return f * (kPiF + f2 * (10.108047f + 55.787399f * f2));
}

inline float decay_ratio(float k) { return k < 0.0f ? 0.93f : 0.98f; }

inline float guarded_state(float v) { return fx::guarded(v); }
// Values far below 1e-25 are lost in the rounding, so a dying ring reaches zero instead of
// lingering as slow denormals. The sum must not be reassociated, or the two constants cancel and
// nothing is flushed.
inline f32x4 guarded_state(f32x4 v) { return (v + 1e-25f) - 1e-25f; }

}  // namespace

// Both divisions are done here so that Process() needs just products and sums. q must not be zero;
// make_modes() gives at least 1.
ResonatorSvf<4>::Tuning ResonatorSvf<4>::tune(f32x4 f, f32x4 q, f32x4 gain) {
    Tuning t;
    t.g = fast_tan_pi(f);
    const f32x4 r = 1.0f / q;
    t.rg = r + t.g;
    t.h = 1.0f / (1.0f + r * t.g + t.g * t.g);
    t.g2 = 2.0f * t.g;
    t.gain = gain;
    return t;
}

float ResonatorSvf<4>::Process(const Tuning& t, float x) {
    // This is the closed-form solution of the feedback loop, in which the high-pass depends on
    // outputs of the same sample. Both states must still hold the previous sample's values here
    // and in the band-pass below, so they are updated afterwards.
    const f32x4 hp = (x - t.rg * state_1 - state_2) * t.h;
    const f32x4 bp = t.g * hp + state_1;
    state_1 = guarded_state(t.g * hp + bp);
    state_2 = guarded_state(state_2 + t.g2 * bp);
    const f32x4 w = t.gain * bp;
    return w[0] + w[1] + w[2] + w[3];
}

float DaisyResonator::CalcStiff(float s) {
    // The pieces meet without a step: 0 at 0.25 and 0.3, and 1 at 0.9 from either side. Structure
    // 0.5 gives 0.2 * 1.6666666 = 0.333, and 1 gives 1.5 + 0.5 = 2.
    if (s < 0.25f) return -0.25f * (0.25f - s);
    if (s < 0.3f) return 0.0f;
    if (s < 0.9f) return (s - 0.3f) * 1.6666666f;
    const float t = (s - 0.9f) * 10.0f;
    return 1.5f - 0.5f * std::cos(kPiF * t * t);
}

void DaisyResonator::make_modes(float f0, float s, float b, float d, Modes& m) {
    float k = CalcStiff(s);
    // The divisor is the value sigma reaches at the third mode, which therefore lands on 3 * f0
    // before the cap. For s = 0.5 and f0 = 0.01 it is 1.66, so the first three modes sit near
    // 0.0060, 0.0161 and 0.03.
    const float h0 = f0 / (1.0f + k + k * decay_ratio(k));
    const float r = lane::pow2_poly(d * 79.7f / 12.0f);
    float q = 500.0f * (r * r);
    const float a = (1.0f - 0.3f * s) * b * (1.0f - 0.3f * d);
    // Brightness 0 makes a zero, so each mode keeps 0.15 of the previous q. When a is 1 the factor
    // is 1 and the upper modes lose nothing.
    const float q_loss = 0.15f + 0.85f * a * (2.0f - a);
    float sigma = 1.0f, h = h0;
    for (int i = 0; i < kModes; ++i) {
        float f = sigma * h;
        if (f > kMaxModeFreq) f = kMaxModeFreq;
        m.f[i] = f;
        m.q[i] = 1.0f + f * q;
        // The weight falls towards half the sample rate. A mode held at the 0.499 cap gets 0.25 *
        // 0.002 = 0.0005, so the modes that pile up there add little.
        m.gain[i] = 0.25f * (1.0f - 2.0f * f);
        sigma += k;
        k *= decay_ratio(k);
        h += h0;
        q *= q_loss;
    }
}

void DaisyResonator::tune_bank(const Modes& m, BankTuning& t) {
    for (int n = 0; n < kBatches; ++n) {
        const int j = 4 * n;
        t.batch[n] = ResonatorSvf<4>::tune(f32x4{m.f[j], m.f[j + 1], m.f[j + 2], m.f[j + 3]},
                                           f32x4{m.q[j], m.q[j + 1], m.q[j + 2], m.q[j + 3]},
                                           f32x4{m.gain[j], m.gain[j + 1], m.gain[j + 2], m.gain[j + 3]});
    }
}

float DaisyResonator::run_bank(Bank& bank, const BankTuning& t, float x) {
    float acc = 0.0f;
    for (int n = 0; n < kBatches; ++n) acc += bank[n].Process(t.batch[n], x);
    return acc;
}

float DaisyResonator::ProcessSample(Bank& bank, float x, float f0, float s, float b, float d) {
    Modes m;
    BankTuning t;
    make_modes(f0, s, b, d, m);
    tune_bank(m, t);
    return run_bank(bank, t, x);
}

void ScalarResonatorBank::tune(const DaisyResonator::Modes& m) {
    for (int i = 0; i < kModes; ++i) {
        g[i] = fast_tan_pi(m.f[i]);
        const float r = 1.0f / m.q[i];
        rg[i] = r + g[i];
        h[i] = 1.0f / (1.0f + r * g[i] + g[i] * g[i]);
        g2[i] = 2.0f * g[i];
        gain[i] = m.gain[i];
    }
}

float ScalarResonatorBank::run(float x) {
    float acc = 0.0f;
    for (int n = 0; n < DaisyResonator::kBatches; ++n) {
        // The four products are summed before they join acc, as in the vector bank. Float addition
        // is not associative, so one running sum over 24 modes could round differently.
        float w[4];
        for (int j = 0; j < 4; ++j) {
            const int i = 4 * n + j;
            const float hp = (x - rg[i] * s1[i] - s2[i]) * h[i];
            const float bp = g[i] * hp + s1[i];
            s1[i] = guarded_state(g[i] * hp + bp);
            s2[i] = guarded_state(s2[i] + g2[i] * bp);
            w[j] = gain[i] * bp;
        }
        acc += w[0] + w[1] + w[2] + w[3];
    }
    return acc;
}

float ScalarResonatorBank::process(float x, float f0, float s, float b, float d) {
    DaisyResonator::Modes m;
    DaisyResonator::make_modes(f0, s, b, d, m);
    tune(m);
    return run(x);
}

DaisyResonator::DaisyResonator() {
    type_id = 542;
    is_poly = false;
    // The body rings on after what strikes it falls silent.
    has_tail = true;
}

void DaisyResonator::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        case kMode: stereo_.store(fx::mode_is_stereo(value), std::memory_order_relaxed); break;
        case kMix: mix_.set(value); break;
        case kDetune: detune_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        // A negative frequency would turn the modes unstable.
        case kFreq: freq_.set(std::fmax(value, 0.0f)); break;
        case kStructure: structure_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kBrightness: brightness_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kDecay: damping_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

void DaisyResonator::panic() { reset_.raise(); }

void DaisyResonator::process(int frames, float sample_rate) {
    if (reset_.take()) {
        for (ResonatorSvf<4>& b : svf_l_) b = ResonatorSvf<4>{};
        for (ResonatorSvf<4>& b : svf_r_) b = ResonatorSvf<4>{};
        fx::snap_currents(power_.power, mix_, detune_, freq_, structure_, brightness_, damping_);
    }
    frames = clamp_block_frames(frames);
    const bool stereo = stereo_.load(std::memory_order_relaxed);
    fx::gather_voice0(*this, 0, frames, x_l_);
    if (stereo) fx::gather_voice0(*this, 1, frames, x_r_);
    float* out_l = output_row(*this, 0, 0);
    float* out_r = stereo ? output_row(*this, 1, 0) : nullptr;

    // The banks are not stepped here and keep their states. Coming before the rate check, the dry
    // copy works even when the sample rate is unusable.
    if (power_.bypassed()) {
        for (int i = 0; i < frames; ++i) {
            if (out_l) out_l[i] = x_l_[i];
            if (out_r) out_r[i] = x_r_[i];
        }
        return;
    }
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    // A settled power below the silent level also takes the moving path, because that path has the
    // per-frame dry shortcut and run_settled() does not.
    const bool moving = !fx::all_settled(power_.power, mix_, detune_, freq_, structure_, brightness_, damping_) ||
                        power_.power.current < fx::kPowerSilentLevel;
    if (moving) run_moving(frames, sample_rate, stereo, out_l, out_r);
    else run_settled(frames, sample_rate, stereo, out_l, out_r);
}

void DaisyResonator::run_moving(int frames, float sr, bool stereo, float* out_l, float* out_r) {
    fx::prepare_smoothers(sr, power_.power, mix_, detune_, freq_, structure_, brightness_, damping_);
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        const float m = mix_.advance();
        const float det = detune_.advance();
        const float f0 = freq_.advance() / sr;
        const float s = structure_.advance();
        const float b = brightness_.advance();
        const float d = damping_.advance();
        const float xl = x_l_[i];
        const float xr = stereo ? x_r_[i] : 0.0f;
        // The test follows all the advances so that the other smoothers keep time while the power
        // is still silent.
        if (p < fx::kPowerSilentLevel) {
            if (out_l) out_l[i] = xl;
            if (out_r) out_r[i] = xr;
            continue;
        }
        const float wl = ProcessSample(svf_l_, bounded_sample(xl), f0, s, b, d);
        if (out_l) out_l[i] = (1.0f - p) * xl + p * ((1.0f - m) * xl + m * wl);
        if (!stereo) continue;
        // Full detune raises the right fundamental by 3 %, for example from 440 to 453.2 Hz.
        const float wr = ProcessSample(svf_r_, bounded_sample(xr), f0 * (1.0f + kRightDetune * det), s, b, d);
        if (out_r) out_r[i] = (1.0f - p) * xr + p * ((1.0f - m) * xr + m * wr);
    }
}

// Constant values for the whole block: the tunings are made once. The banks
// take the input bounded to +-1e6 in both paths, so an overflowed sum cannot
// latch into their states.
void DaisyResonator::run_settled(int frames, float sr, bool stereo, float* out_l, float* out_r) {
    // Reading current without advancing is valid because process() comes here only when every
    // smoother has settled.
    const float p = power_.power.current;
    const float m = mix_.current;
    const float f0 = freq_.current / sr;
    const float s = structure_.current, b = brightness_.current, d = damping_.current;
    Modes modes;
    BankTuning tl, tr;
    make_modes(f0, s, b, d, modes);
    tune_bank(modes, tl);
    if (stereo) {
        // This overwrites the modes of the left bank, so tl has to be made first.
        make_modes(f0 * (1.0f + kRightDetune * detune_.current), s, b, d, modes);
        tune_bank(modes, tr);
    }
    for (int i = 0; i < frames; ++i) {
        const float xl = x_l_[i];
        const float wl = run_bank(svf_l_, tl, bounded_sample(xl));
        if (out_l) out_l[i] = (1.0f - p) * xl + p * ((1.0f - m) * xl + m * wl);
        if (!stereo) continue;
        const float xr = x_r_[i];
        const float wr = run_bank(svf_r_, tr, bounded_sample(xr));
        if (out_r) out_r[i] = (1.0f - p) * xr + p * ((1.0f - m) * xr + m * wr);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DaisyResonator) { return new DaisyResonator(); }
