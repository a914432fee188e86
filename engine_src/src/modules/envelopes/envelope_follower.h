// Envelope Follower: full-wave rectified level with a one-pole attack and a
// release that starts slowly after a peak and speeds up to its set rate.
#pragma once

#include <atomic>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"
#include "reset_request.h"

namespace tovra {

// Inlet 0 In (audio); outlet 0 Env (control).
class EnvelopeFollower : public Module {
public:
    EnvelopeFollower();

    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: asks the render thread to reset the state, the
    // coefficient caches and the smoothers' coefficients at its next block.
    void panic() override;

    float env_level[kMaxVoices] = {};
    float release_boost[kMaxVoices] = {};  // extra part of the release multiplier, 0 .. 1 - r

    SmoothedParameter power{1.0f};
    SmoothedParameter attack{0.005f};   // seconds
    SmoothedParameter release{0.15f};   // seconds
    SmoothedParameter gain{1.0f};

private:
    void apply_pending_reset();

    // The values the coefficients were last computed for; -1 forces a recomputation.
    float cached_attack_ = -1.0f;
    float cached_release_ = -1.0f;
    float cached_sr_ = -1.0f;
    float a_ = 0.0f;  // attack coefficient
    float r_ = 0.0f;  // settled release multiplier
    float g_ = 0.0f;  // per-sample decay of the release boost
    ResetRequest reset_requested_;
    SilentRows silent_;
};

}  // namespace tovra
