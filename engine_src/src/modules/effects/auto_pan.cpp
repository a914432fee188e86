/*
 * Turns one summed input row into a left and a right row by sweeping an angle with a sine. A block
 * first honours a pending panic, then either copies the input to both outlets or runs the smoothed
 * pan law. Both loops step the phase once per frame, so the sweep keeps its place through a
 * bypass.
 */
#include "modules/effects/auto_pan.h"

#include <cmath>

#include "node_factory.h"

namespace tovra {

AutoPanMod::AutoPanMod() {
    type_id = 169;
    is_poly = false;
}

void AutoPanMod::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        case kRate: rate_.set(value); break;
        case kDepth: depth_.set(value); break;
        case kMix: mix_.set(value); break;
        default: break;
    }
}

void AutoPanMod::panic() { reset_.raise(); }

// One step, at most one wrap; a rate far outside the catalogue range is
// folded back into [0, 2 pi).
void AutoPanMod::advance_phase(float rate, float sample_rate) {
    lfo_phase_ = fx::wrap_phase(lfo_phase_ + fx::kTwoPiF * rate / sample_rate);
}

void AutoPanMod::process(int frames, float sample_rate) {
    if (reset_.take()) {
        lfo_phase_ = 0.0f;
        power_.power.current = power_.power.get_target();
        rate_.current = rate_.get_target();
        depth_.current = depth_.get_target();
        mix_.current = mix_.get_target();
    }
    frames = clamp_block_frames(frames);
    // The negated test also turns away a NaN rate, which would otherwise reach the division in
    // advance_phase() and stick in the phase.
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    fx::gather_voice0(*this, 0, frames, x_);
    float* out_l = output_row(*this, 0, 0);
    float* out_r = output_row(*this, 1, 0);

    if (power_.bypassed()) {
        const float rate = rate_.current;
        for (int i = 0; i < frames; ++i) {
            if (out_l) out_l[i] = x_[i];
            if (out_r) out_r[i] = x_[i];
            advance_phase(rate, sample_rate);
        }
        return;
    }

    SmoothedParameter* smoothers[] = {&power_.power, &rate_, &depth_, &mix_};
    for (SmoothedParameter* s : smoothers) s->prepare(sample_rate);
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        const float r = rate_.advance();
        const float d = depth_.advance();
        const float m = mix_.advance();
        const float x = x_[i];
        float l = x;
        float rr = x;
        if (p >= fx::kPowerSilentLevel) {
            const float s = fx::poly_sin_rad(lfo_phase_);
            // With no swing theta is pi/4 and both gains are about 0.707. At depth 1 a sine of +1
            // gives pi/2, so left is 0 and right is 1.
            const float theta = (1.0f + d * s) * fx::kQuarterPi;
            const float gl = fx::poly_cos_rad(theta);
            const float gr = fx::poly_sin_rad(theta);
            // The dry share is not panned: at full power, mix 0.5 and centre, each side gets 0.5 *
            // 0.707 + 0.5 = 0.854 of x.
            l = p * (m * x * gl + (1.0f - m) * x) + (1.0f - p) * x;
            rr = p * (m * x * gr + (1.0f - m) * x) + (1.0f - p) * x;
        }
        if (out_l) out_l[i] = l;
        if (out_r) out_r[i] = rr;
        advance_phase(r, sample_rate);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AutoPanMod) { return new AutoPanMod(); }
