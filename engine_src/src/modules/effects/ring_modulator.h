// Ring Modulator: carrier times modulator per sample and voice, in Mono or
// Stereo, crossfaded against the carrier by Power.
#pragma once

#include <atomic>

#include "modules/effects/effect_common.h"

namespace tovra {

// Mono:   inlets 0 carrier, 1 modulator;                 outlet 0.
// Stereo: inlets 0 L carrier, 1 R carrier, 2 Mod L, 3 Mod R; outlets 0 L, 1 R.
class RingModulator : public Module {
public:
    enum Param { kPower = 0, kMode = 1 };

    RingModulator();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the smoother snaps at the start of the next block.
    void panic() override;

private:
    fx::PowerFade power_;
    std::atomic<bool> stereo_{false};
    ResetRequest reset_;
    float power_row_[kMaxFrames] = {};
    // What a channel whose carrier and modulator are both silent gives.
    float quiet_row_[kMaxFrames] = {};
};

}  // namespace tovra
