// Sine Bank: eight sine partials per voice, each with a frequency ratio, a
// level and the depth of its own AM inlet, over one pitch with phase
// modulation and gate retrigger.
#pragma once

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/oscillators/osc_common.h"

namespace tovra {

class SineBankOsc : public Module {
public:
    static constexpr int kPartials = 8;

    SineBankOsc();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;

    float phase(int voice, int partial) const { return phase_[voice][partial]; }

private:
    float phase_[kMaxVoices][kPartials] = {};
    float prev_gate_[kMaxVoices] = {};
    osc::PitchControls pitch_;
    SmoothedParameter fm_depth_{0.0f};
    bool retrig_ = false;
    SmoothedParameter ratio_[kPartials];
    SmoothedParameter level_[kPartials];
    SmoothedParameter am_depth_[kPartials];
};

}  // namespace tovra
