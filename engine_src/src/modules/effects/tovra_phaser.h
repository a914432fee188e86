// Tovra Phaser: per channel a chain of 4, 6 or 8 first-order allpass stages
// with feedback around it, its common coefficient swept by a sine LFO. The
// right LFO can be offset in phase (Stereo), run faster (Detune) and biased
// towards another coefficient (Bias). Voice 0 only: each input's voices are
// summed first.
#pragma once

#include "modules/effects/effect_common.h"

namespace tovra {

// Inlets 0 L, 1 R; outlets 0 L, 1 R.
class TovraPhaser : public Module {
public:
    enum Param { kPower = 0, kStages, kRate, kDepth, kFeedback, kStereo, kDetune, kBias, kMix };
    static constexpr int kMaxStages = 8;
    // Feedback at 1 or more would let the loop around the chain grow without bound.
    static constexpr float kMaxFeedback = 0.95f;

    TovraPhaser();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the render thread clears the chains and feedback,
    // restarts both LFOs at phase 0 and snaps the smoothers at its next block.
    void panic() override;

    // LFO phase in radians of the left (0) or right (1) channel.
    float lfo_phase(int channel) const { return lfo_phase_[channel & 1]; }

private:
    struct Chain {
        float x[kMaxStages] = {};
        float y[kMaxStages] = {};
        float fb = 0.0f;
        float run(float in, float a, float feedback, int stages);
        void clear() { *this = Chain{}; }
    };
    void advance_lfos(float rate, float detune, float sr);
    // Coefficients of both chains from the phases before this sample's advance.
    void coefficients(float depth, float stereo, float bias, float& al, float& ar) const;

    Chain left_, right_;
    float lfo_phase_[2] = {0.0f, 0.0f};
    fx::IntParam stages_{0};
    fx::PowerFade power_;
    SmoothedParameter rate_{0.2f};
    SmoothedParameter depth_{0.8f};
    SmoothedParameter feedback_{0.5f};
    SmoothedParameter mix_{0.5f};
    SmoothedParameter stereo_phase_{0.5f};
    SmoothedParameter detune_{0.0f};
    SmoothedParameter bias_{0.0f};
    ResetRequest reset_;
    float x_l_[kMaxFrames] = {};
    float x_r_[kMaxFrames] = {};
};

}  // namespace tovra
