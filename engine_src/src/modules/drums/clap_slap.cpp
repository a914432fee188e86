/*
 * Makes a hand clap from noise that runs through a band-pass the whole time and is heard only
 * while an envelope is open. A trigger captures pitch, velocity and burst count, then starts two
 * envelopes side by side: a chain of burst segments and a slower tail. Their sum scales the filter
 * output, and the state carries over from block to block. A panic only raises a request, which
 * process() takes before it does anything else.
 */
#include "modules/drums/clap_slap.h"

#include <cmath>

#include "node_factory.h"

namespace tovra {

namespace {

// max(ms * 0.001 * sr, 1) samples, limited so that absurd rates stay in range.
int segment_samples(float ms, float sr) {
    const float n = ms * 0.001f * sr;
    // The negated test also sends NaN to 1, so the segment length never becomes a zero divisor. At
    // 48000 Hz a 10 ms spacing gives 480 samples.
    if (!(n >= 1.0f)) return 1;
    return n > 1e9f ? 1000000000 : static_cast<int>(n);
}

}  // namespace

DSP_ClapSlap::DSP_ClapSlap() { init_drum_flags(*this, 385, false); }

void DSP_ClapSlap::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: power = value; break;
        case 1: freq.set(clamp_to(value, 500.0f, 4000.0f)); break;
        case 2: res.set(clamp_to(value, 0.0f, 0.95f)); break;
        case 3: bursts_param = clamp_to(value, 1.0f, 4.0f); break;
        case 4: spacing.set(clamp_to(value, 4.0f, 30.0f)); break;
        case 5: body_decay.set(clamp_to(value, 5.0f, 80.0f)); break;
        case 6: tail_decay.set(clamp_to(value, 20.0f, 500.0f)); break;
        case 7: tail_curve.set(clamp_to(value, -1.0f, 1.0f)); break;
        case 8: tail.set(clamp_to(value, 0.0f, 1.0f)); break;
        case 9: vel_sens.set(clamp_to(value, 0.0f, 1.0f)); break;
        case 10: gain.set(clamp_to(value, 0.0f, 2.0f)); break;
        default: break;
    }
}

void DSP_ClapSlap::on_wake(int, float) { filter.clear(); }

void DSP_ClapSlap::panic() { reset_requested_.raise(); }

void DSP_ClapSlap::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    // An index of -1 and a tail phase of 1 are the idle states of the two envelopes; together they
    // silence the output.
    burst_index = -1;
    counter = 0;
    segment_length = 1;
    captured_pitch = 0.0f;
    level_factor = 1.0f;
    tail_phase = 1.0f;
    filter.clear();
    triggers.clear_gates();
}

void DSP_ClapSlap::process(int frames, float sr) {
    apply_pending_reset();
    if (frames > kMaxFrames) frames = kMaxFrames;
    if (num_outputs < 1 || num_inputs < 3 || !(sr > 0.0f)) return;
    if (mono_drum_powered_off(*this, power, frames)) return;
    triggers.scan(*this, frames, Module::polyphony());

    float* out0 = out(0, 0);
    for (int i = 0; i < frames; ++i) {
        const float fq = step_smoother(freq, sr);
        const float rs = step_smoother(res, sr);
        const float sp = step_smoother(spacing, sr);
        const float bd = step_smoother(body_decay, sr);
        const float td = step_smoother(tail_decay, sr);
        const float tc = step_smoother(tail_curve, sr);
        const float tl = step_smoother(tail, sr);
        const float vs = step_smoother(vel_sens, sr);
        const float gn = step_smoother(gain, sr);

        const int t = triggers.at(i);
        if (t >= 0) {
            captured_pitch = capture_pitch(*this, t, i);
            level_factor = velocity_level_factor(vs, capture_velocity(*this, t, i));
            // Truncated, so 3.9 gives 3, and captured so that turning the control during a hit
            // cannot move the end of its burst train.
            bursts = static_cast<int>(bursts_param);
            burst_index = 0;
            counter = 0;
            segment_length = segment_samples(sp, sr);
            tail_phase = 0.0f;
        }

        float body = 0.0f;
        if (burst_index >= 0) {
            const float x = static_cast<float>(counter) / static_cast<float>(segment_length);
            // With bursts at 3, segments 0 to 2 fall from 1 to about 0.14 and snap back, while
            // segment 3 fades fully to zero.
            body = burst_index < bursts ? std::exp(-2.0f * x) : (1.0f - x) * std::exp(-4.0f * x);
            if (body < 0.0f) body = 0.0f;
            if (++counter >= segment_length) {
                ++burst_index;
                counter = 0;
                if (burst_index < bursts) {
                    // The length is read as a segment begins, so a spacing change acts from the
                    // next burst. Three bursts of 10 ms and a 20 ms discharge last 1440 + 960 =
                    // 2400 samples at 48000 Hz.
                    segment_length = segment_samples(sp, sr);
                } else if (burst_index == bursts) {
                    segment_length = segment_samples(bd, sr);
                } else {
                    burst_index = -1;
                }
            }
        }

        float tail_level = 0.0f;
        // The tail starts with the first burst, not after the last; a decay of 100 ms at 48000 Hz
        // takes 4800 steps.
        if (tail_phase < 1.0f) {
            tail_level = std::fmax(curved_decay(tail_phase, decay_curve_exponent(tc)), 0.0f);
            tail_phase = std::fmin(tail_phase + 1.0f / (td * 0.001f * sr), 1.0f);
        }

        const float n = 2.0f * xorshift_unit(rng) - 1.0f;
        // Each unit of pitch doubles the centre, 1000 Hz becoming 2000. The clamp keeps the power
        // of two finite before the cutoff limit applies.
        const float fc = drum_cutoff_limit(fq * std::exp2(clamp_to(captured_pitch, -64.0f, 64.0f)), sr);
        TrapezoidalSvfCoefs c;
        c.set(fc, sr, std::fmax(1.0f - rs, 0.01f));
        filter.tick(n, c);

        out0[i] = finite_or_zero(gn * level_factor * (body + tail_level * tl) * filter.band);
    }
    // Drops tiny filter states before they can decay into the subnormal range, where arithmetic
    // may be slow.
    if (std::fabs(filter.ic1) < 1e-20f) filter.ic1 = 0.0f;
    if (std::fabs(filter.ic2) < 1e-20f) filter.ic2 = 0.0f;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSP_ClapSlap) { return new DSP_ClapSlap(); }
