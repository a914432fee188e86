// Auto Pan: a mono signal swept across a stereo pair by a free-running sine
// with an equal-power law. Voice 0 only: the input voices are summed first.
#pragma once

#include "modules/effects/effect_common.h"

namespace tovra {

// Inlet 0 In; outlets 0 L, 1 R (voice 0).
class AutoPanMod : public Module {
public:
    enum Param { kPower = 0, kRate = 1, kDepth = 2, kMix = 3 };

    AutoPanMod();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock; values are stored unclamped.
    void set_param(int index, float value) override;
    // Application thread: the render thread returns the oscillator to the
    // centre and snaps the smoothers at the start of its next block.
    void panic() override;

    // The oscillator phase in radians, [0, 2 pi).
    float phase() const { return lfo_phase_; }

private:
    void advance_phase(float rate, float sample_rate);

    float lfo_phase_ = 0.0f;
    fx::PowerFade power_;
    SmoothedParameter rate_{2.0f};
    SmoothedParameter depth_{0.5f};
    SmoothedParameter mix_{0.5f};
    ResetRequest reset_;
    float x_[kMaxFrames] = {};
};

}  // namespace tovra
