#include "modules/drums/daisy_drum.h"

#include <cmath>

#include "node_factory.h"

namespace tovra {

namespace {

enum Slot { kDecay, kAccent, kTone, kFmAmount, kAttackFm, kSnappy, kNoisiness, kDirtiness, kSelfFm, kFmEnvAmt, kFmEnvDecay };

// Upper limit of the normalised frequency per circuit. The lower limit keeps
// the kick's excitation scale 0.001 / f0 finite at absurd V/Oct.
constexpr float kF0Max[DSP_DaisyDrum::kTypes] = {0.5f, 0.4f, 1.0f, 1.0f, 1.0f};
constexpr float kF0Min = 1e-7f;

}  // namespace

DSP_DaisyDrum::DSP_DaisyDrum() {
    init_drum_flags(*this, 384, false);
    invalidate_applied();
}

void DSP_DaisyDrum::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == 0) {
        power = value;
    } else if (index == 1) {
        const int t = static_cast<int>(clamp_to(std::round(value), 0.0f, 4.0f));
        if (t != last_set_type_) {
            last_set_type_ = t;
            requested_type_.store(t, std::memory_order_relaxed);
            type_changed_.raise();
        }
    } else if (index >= 2 && index <= 6) {
        freq[index - 2].set(value < 1.0f ? 1.0f : value);
    } else if (index >= 7 && index <= 17) {
        values[index - 7].set(clamp_to(value, 0.0f, 1.0f));
    } else if (index == 18) {
        vel_sens.set(clamp_to(value, 0.0f, 1.0f));
    } else if (index == 19) {
        gain.set(clamp_to(value, 0.0f, 2.0f));
    }
}

void DSP_DaisyDrum::panic() { reset_requested_.raise(); }

void DSP_DaisyDrum::invalidate_applied() {
    applied_freq_ = NAN;
    applied_pitch_ = NAN;
    for (float& a : applied_) a = NAN;
}

void DSP_DaisyDrum::init_circuits(float sr) {
    analog_kick.Init(sr);
    analog_snare.Init(sr, &rng);
    synth_hat.Init(sr, &rng);
    synth_kick.Init(sr, &rng);
    synth_snare.Init(sr, &rng);
    circuits_sr_ = sr;
}

void DSP_DaisyDrum::apply_pending_requests(float sr) {
    if (type_changed_.take()) {
        type_ = requested_type_.load(std::memory_order_relaxed);
        invalidate_applied();
    }
    if (reset_requested_.take()) {
        rng = kSeed;
        if (circuits_sr_ > 0.0f) init_circuits(circuits_sr_);
        invalidate_applied();
        captured_velocity = velocity_gain = 1.0f;
        captured_pitch = 0.0f;
        triggers.clear_gates();
        for (SmoothedParameter& p : freq) p.coef = p.last_sr = 0.0f;
        for (SmoothedParameter& p : values) p.coef = p.last_sr = 0.0f;
        vel_sens.coef = vel_sens.last_sr = gain.coef = gain.last_sr = 0.0f;
    }
    if (sr != circuits_sr_) {
        init_circuits(sr);
        invalidate_applied();
    }
}

// Turns the current parameter values into the selected circuit's settings,
// each only when it moved since it was last applied.
void DSP_DaisyDrum::apply(int t, float sr) {
    const float f = freq[t].current;
    if (f != applied_freq_ || captured_pitch != applied_pitch_) {
        applied_freq_ = f;
        applied_pitch_ = captured_pitch;
        const float f0 = clamp_to(f * std::exp2(clamp_to(captured_pitch, -64.0f, 64.0f)) / sr, kF0Min, kF0Max[t]);
        switch (t) {
            case 0: analog_kick.f0 = f0; break;
            case 1: analog_snare.f0 = f0; break;
            case 2: synth_hat.f0 = f0; break;
            case 3: synth_kick.f0 = f0; break;
            default: synth_snare.f0 = f0; break;
        }
    }
    for (int s = 0; s < kApplied; ++s) {
        const float x = values[s].current;
        if (x == applied_[s]) continue;
        applied_[s] = x;
        const float m = std::fmin(x, 1.0f);
        switch (s) {
            case kDecay:
                if (t == 0) analog_kick.resonance = clamp_to(0.3f + 0.68f * std::pow(x, 0.6f), 0.0f, 0.985f);
                else if (t == 1) analog_snare.decay = x;
                else if (t == 2) synth_hat.decay = 1.7f * x - 1.2f;
                else if (t == 3) synth_kick.decay = m;
                else synth_snare.decay = x;
                break;
            case kAccent:
                if (t == 0) analog_kick.accent = m;
                else if (t == 1) analog_snare.accent = m;
                else if (t == 2) synth_hat.accent = m;
                else if (t == 3) synth_kick.accent = m;
                else synth_snare.accent = m;
                break;
            case kTone:
                if (t == 0) analog_kick.tone = m;
                else if (t == 1) analog_snare.tone = 2.0f * m;
                else if (t == 2) synth_hat.tone = m;
                else if (t == 3) synth_kick.tone = m;
                break;
            case kFmAmount:
                if (t == 4) synth_snare.fm_amount = m * m;
                break;
            case kAttackFm:
                if (t == 0) analog_kick.attack_amount = 30.0f * x * x;
                break;
            case kSelfFm:
                if (t == 0) analog_kick.self_amount = 20.0f * x;
                break;
            case kSnappy:
                if (t == 1) analog_snare.snappy = m;
                else if (t == 4) synth_snare.snappy = m;
                break;
            case kNoisiness:
                if (t == 2) synth_hat.noisiness = m * m;
                break;
            case kDirtiness:
                if (t == 3) synth_kick.dirtiness = m;
                break;
            case kFmEnvAmt:
                if (t == 3) synth_kick.fm_envelope_amount = m;
                break;
            case kFmEnvDecay:
                if (t == 3) synth_kick.fm_envelope_decay = m * m;
                break;
            default:
                break;
        }
    }
}

float DSP_DaisyDrum::run_circuit(int t, bool trigger) {
    switch (t) {
        case 0: return analog_kick.Process(trigger);
        case 1: return analog_snare.Process(trigger);
        case 2: return synth_hat.Process(trigger);
        case 3: return synth_kick.Process(trigger);
        default: return synth_snare.Process(trigger);
    }
}

void DSP_DaisyDrum::process(int frames, float sr) {
    if (frames > kMaxFrames) frames = kMaxFrames;
    if (num_outputs < 1 || num_inputs < 3 || !(sr > 0.0f)) return;
    if (mono_drum_powered_off(*this, power, frames)) return;
    apply_pending_requests(sr);
    triggers.scan(*this, frames, Module::polyphony());

    const int t = type_;
    float* out0 = out(0, 0);
    for (int i = 0; i < frames; ++i) {
        step_smoother(freq[t], sr);
        for (SmoothedParameter& p : values) step_smoother(p, sr);
        const float vs = step_smoother(vel_sens, sr);
        const float gn = step_smoother(gain, sr);

        const int fired = triggers.at(i);
        if (fired >= 0) {
            captured_pitch = capture_pitch(*this, fired, i);
            captured_velocity = capture_velocity(*this, fired, i);
            velocity_gain = velocity_curve_gain(captured_velocity);
        }
        apply(t, sr);
        const float y = run_circuit(t, fired >= 0);
        out0[i] = finite_or_zero(gn * y * ((1.0f - vs) + vs * velocity_gain));
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSP_DaisyDrum) { return new DSP_DaisyDrum(); }
