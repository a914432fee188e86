/*
 * Makes a kick drum from one sine oscillator whose frequency sweeps down to a base pitch. A
 * trigger captures pitch and velocity and restarts three envelope phases, for sweep, level and
 * click, which run from 0 to 1. The click is a sine at eight times the oscillator phase, mixed in
 * before the level envelope. When the level phase ends the hit is over, even if the sweep would
 * last longer. A panic is a request that process() takes at the start of a block.
 */
#include "modules/drums/cyan_kick.h"

#include <cmath>

#include "node_factory.h"

namespace tovra {

DSP_CyanKick::DSP_CyanKick() { init_drum_flags(*this, 382, false); }

void DSP_CyanKick::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: power = value; break;
        case 1: freq.set(value); break;
        case 2: start_phase = clamp_to(value, 0.0f, 1.0f); break;
        // Decay times are held at 1 ms or more because process() divides by them.
        case 3: freq_decay.set(value < 1.0f ? 1.0f : value); break;
        case 4: freq_curve.set(clamp_to(value, -1.0f, 1.0f)); break;
        case 5: freq_mod.set(value); break;
        case 6: amp_decay.set(value < 1.0f ? 1.0f : value); break;
        case 7: amp_curve.set(clamp_to(value, -1.0f, 1.0f)); break;
        case 8: vel_sens.set(clamp_to(value, 0.0f, 1.0f)); break;
        case 9: snap.set(clamp_to(value, 0.0f, 1.0f)); break;
        case 10: gain.set(value); break;
        default: break;
    }
}

void DSP_CyanKick::panic() { reset_requested_.raise(); }

void DSP_CyanKick::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    triggers.clear_gates();
    running = false;
    captured_velocity = 1.0f;
    captured_pitch = 0.0f;
    pitch_phase = amp_phase = click_phase = osc_phase = 0.0f;
}

void DSP_CyanKick::process(int frames, float sr) {
    apply_pending_reset();
    if (frames > kMaxFrames) frames = kMaxFrames;
    if (num_outputs < 1 || num_inputs < 3 || !(sr > 0.0f)) return;
    if (mono_drum_powered_off(*this, power, frames)) return;

    const int voices = Module::polyphony();
    triggers.scan(*this, frames, voices);

    float* out0 = out(0, 0);
    const float click_inc = 1.0f / (0.005f * sr);
    const float f_max = 0.49f * sr;
    // Increments follow their decay times; recomputed only when one moves.
    float fd_key = NAN, ad_key = NAN, fd_inc = 0.0f, ad_inc = 0.0f;

    for (int i = 0; i < frames; ++i) {
        const float f_base = step_smoother(freq, sr);
        const float fd = step_smoother(freq_decay, sr);
        const float fc = step_smoother(freq_curve, sr);
        const float fm = step_smoother(freq_mod, sr);
        const float ad = step_smoother(amp_decay, sr);
        const float ac = step_smoother(amp_curve, sr);
        const float vs = step_smoother(vel_sens, sr);
        const float sn = step_smoother(snap, sr);
        const float gn = step_smoother(gain, sr);
        // NaN differs from everything, so the first sample of a block computes both increments. A
        // decay of 100 ms at 48000 Hz gives 1/4800 per sample.
        if (fd != fd_key) {
            fd_key = fd;
            fd_inc = 1.0f / (fd * 0.001f * sr);
        }
        if (ad != ad_key) {
            ad_key = ad;
            ad_inc = 1.0f / (ad * 0.001f * sr);
        }

        const int t = triggers.at(i);
        if (t >= 0) {
            captured_pitch = capture_pitch(*this, t, i);
            captured_velocity = capture_velocity(*this, t, i);
            running = true;
            pitch_phase = amp_phase = click_phase = 0.0f;
            // Starting from a fixed phase gives each hit the same attack, however far the
            // oscillator had turned before.
            osc_phase = start_phase;
        }

        float pitch_env = 0.0f, amp_env = 0.0f, click_env = 0.0f;
        if (running) {
            // The phases advance before they are read, so the first sample of a hit is already one
            // step into its decay.
            pitch_phase = std::fmin(pitch_phase + fd_inc, 1.0f);
            pitch_env = curved_decay(pitch_phase, decay_curve_exponent(fc));
            if (amp_phase < 1.0f) {
                amp_phase = std::fmin(amp_phase + ad_inc, 1.0f);
                if (amp_phase >= 1.0f) running = false;
                amp_env = curved_decay(amp_phase, decay_curve_exponent(ac));
            }
            if (click_phase < 1.0f) {
                click_phase = std::fmin(click_phase + click_inc, 1.0f);
                const float r = 1.0f - click_phase;
                // The cube makes the click die away early: halfway through its 5 ms it is down to
                // 0.125.
                click_env = r * r * r;
            }
        }

        // The power of two is costly, so it is redone only when the base frequency or the captured
        // pitch moves.
        if (f_base != base_key_freq_ || captured_pitch != base_key_pitch_) {
            base_key_freq_ = f_base;
            base_key_pitch_ = captured_pitch;
            base_ = f_base * std::exp2(captured_pitch);
        }
        // The sweep spans up to four octaves per unit of depth: at depth 1 and a full envelope a
        // 50 Hz base starts near 800 Hz.
        const float sweep_exp = 4.0f * fm * pitch_env;
        if (!(sweep_exp == sweep_key_)) {
            sweep_key_ = sweep_exp;
            sweep_ = std::exp2(sweep_exp);
        }
        float f = base_ * sweep_;
        // The negated test also catches NaN and negative frequencies, which the unclamped controls
        // could produce.
        if (!(f >= 0.001f)) f = 0.001f;
        if (f > f_max) f = f_max;

        const float body = std::sin(kDrumTwoPi * osc_phase);
        osc_phase += f / sr;
        // The step is at most 0.49 and the start phase at most 1, so one subtraction suffices:
        // 1.49 becomes 0.49.
        if (osc_phase >= 1.0f) osc_phase -= 1.0f;
        if (osc_phase >= 1.0f) osc_phase = 0.0f;
        // Eight is a whole number, so when the phase wraps by 1 the click has made full turns and
        // does not jump.
        const float click = std::sin(kDrumTwoPi * 8.0f * osc_phase);

        const float y = (body + sn * click_env * click) * gn * amp_env * velocity_level_factor(vs, captured_velocity);
        out0[i] = finite_or_zero(y);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSP_CyanKick) { return new DSP_CyanKick(); }
