/*
 * Sweeps two chains of allpass stages, one per channel, and mixes them with the dry input so that
 * notches move through the spectrum. For each frame process steps the smoothers, derives both
 * coefficients from the current LFO phases, runs the chains and only then advances the phases.
 * Bypass copies the input but keeps the LFOs turning. Chain memories and phases belong to the
 * render thread, and panic reaches them through a request taken at the next block.
 */
#include "modules/effects/tovra_phaser.h"

#include <cmath>

#include "dsp/sanitize.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kPiF = 3.14159265358979f;
constexpr float kMaxCoef = 0.95f;

// Clamped to [-0.95, 0.95]; a NaN (an overflowed Depth or Bias product) gives -0.95.
inline float clamp_coef(float a) { return a > kMaxCoef ? kMaxCoef : (a >= -kMaxCoef ? a : -kMaxCoef); }

}  // namespace

// Each stage computes y = a * s + x[i] - a * y[i], where x[i] and y[i] are its input and output of
// the previous sample; this passes all frequencies at equal level and shifts only their phase. The
// last output returns one sample later as feedback. From a cleared chain with a = 0.5, an input of
// 1 leaves four stages as 0.0625, and feedback 0.5 adds 0.03125 to the next input.
float TovraPhaser::Chain::run(float in, float a, float feedback, int stages) {
    float s = in + feedback * fb;
    for (int i = 0; i < stages; ++i) {
        const float y1 = a * s + x[i] - a * y[i];
        x[i] = s;
        y[i] = y1;
        s = y1;
    }
    fb = s;
    return s;
}

TovraPhaser::TovraPhaser() {
    type_id = 539;
    is_poly = false;
}

void TovraPhaser::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        case kStages: {
            // Stored as 0, 1 or 2, which process turns into 4, 6 or 8 stages, so the count never
            // exceeds the chain arrays: 1.9 truncates to 1, six stages.
            const int t = param_truncate(value);
            stages_.store(t < 0 ? 0 : (t > 2 ? 2 : t));
            break;
        }
        case kRate: rate_.set(value); break;
        case kDepth: depth_.set(value); break;
        case kFeedback: feedback_.set(fx::clamp_to(value, 0.0f, kMaxFeedback)); break;
        case kStereo: stereo_phase_.set(value); break;
        case kDetune: detune_.set(value); break;
        case kBias: bias_.set(value); break;
        case kMix: mix_.set(value); break;
        default: break;
    }
}

void TovraPhaser::panic() { reset_.raise(); }

// Adds one sample's angle to each phase, so sr must be above 0, which process checks first. Detune
// 1 runs the right LFO 10% faster, and the two sweeps slowly drift apart.
void TovraPhaser::advance_lfos(float rate, float detune, float sr) {
    lfo_phase_[0] = fx::advance_phase_rad(lfo_phase_[0], fx::kTwoPiF * rate / sr);
    lfo_phase_[1] = fx::advance_phase_rad(lfo_phase_[1], fx::kTwoPiF * rate * (1.0f + 0.1f * detune) / sr);
}

void TovraPhaser::coefficients(float depth, float stereo, float bias, float& al, float& ar) const {
    // The sine is moved to 0..1 before scaling. With depth 0.8 the left coefficient sweeps from
    // -0.9 to 0.54 and sits at -0.18 at phase 0. Stereo 1 shifts the right LFO by half a cycle, so
    // one side rises while the other falls.
    const float lfo_l = (1.0f + fx::poly_sin_rad(lfo_phase_[0])) / 2.0f;
    const float lfo_r = (1.0f + fx::poly_sin_rad(lfo_phase_[1] + kPiF * stereo)) / 2.0f;
    al = clamp_coef(1.8f * depth * lfo_l - 0.9f);
    ar = clamp_coef(1.8f * depth * lfo_r - 0.9f + 0.3f * bias);
}

void TovraPhaser::process(int frames, float sample_rate) {
    if (reset_.take()) {
        left_.clear();
        right_.clear();
        lfo_phase_[0] = lfo_phase_[1] = 0.0f;
        fx::snap_currents(power_.power, rate_, depth_, feedback_, mix_, stereo_phase_, detune_, bias_);
    }
    frames = clamp_block_frames(frames);
    // Comes after the reset, so a panic is honoured even on an empty block.
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    const int stages = 4 + 2 * stages_.load();
    fx::gather_voice0(*this, 0, frames, x_l_);
    fx::gather_voice0(*this, 1, frames, x_r_);
    float* out_l = output_row(*this, 0, 0);
    float* out_r = output_row(*this, 1, 0);

    if (power_.bypassed()) {
        // The smoothers stand still in bypass, so the phases advance at the rate and detune last
        // reached.
        const float rate = rate_.current, detune = detune_.current;
        for (int i = 0; i < frames; ++i) {
            if (out_l) out_l[i] = x_l_[i];
            if (out_r) out_r[i] = x_r_[i];
            advance_lfos(rate, detune, sample_rate);
        }
        return;
    }

    SmoothedParameter& pw = power_.power;
    const bool moving = !fx::all_settled(pw, rate_, depth_, feedback_, mix_, stereo_phase_, detune_, bias_) ||
                        pw.current < fx::kPowerSilentLevel;
    if (moving) fx::prepare_smoothers(sample_rate, pw, rate_, depth_, feedback_, mix_, stereo_phase_, detune_, bias_);
    for (int i = 0; i < frames; ++i) {
        if (moving) fx::advance_smoothers(pw, rate_, depth_, feedback_, mix_, stereo_phase_, detune_, bias_);
        const float p = pw.current;
        const float xl = x_l_[i], xr = x_r_[i];
        float al, ar;
        coefficients(depth_.current, stereo_phase_.current, bias_.current, al, ar);
        if (p < fx::kPowerSilentLevel) {
            // The tail of a power fade: dry, and the chains start from silence.
            left_.clear();
            right_.clear();
            if (out_l) out_l[i] = xl;
            if (out_r) out_r[i] = xr;
        } else {
            const float fb = feedback_.current, m = mix_.current;
            // The chains take the input bounded to +-1e6, so an overflowed sum
            // cannot latch into their memories.
            const float wl = left_.run(bounded_sample(xl), al, fb, stages);
            const float wr = right_.run(bounded_sample(xr), ar, fb, stages);
            // Power fades between the dry input and the mix: with p and m both 0.5 the output is
            // 0.75 dry and 0.25 wet.
            if (out_l) out_l[i] = (1.0f - p) * xl + p * (m * wl + (1.0f - m) * xl);
            if (out_r) out_r[i] = (1.0f - p) * xr + p * (m * wr + (1.0f - m) * xr);
        }
        advance_lfos(rate_.current, detune_.current, sample_rate);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(TovraPhaser) { return new TovraPhaser(); }
