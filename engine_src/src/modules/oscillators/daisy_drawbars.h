// Daisy Drawbars: a divide-down organ bank. Seven footage registers (saws and
// squares at 8', 4', 2', 1') from four saws read off one phase that counts 0
// to 8, with two-sample corrections at every segment crossing; at high pitch
// the registration moves down by octaves instead of aliasing.
#pragma once

#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/oscillators/osc_common.h"

namespace tovra {

class DaisyDrawbars : public Module {
public:
    static constexpr int kBars = 7;

    DaisyDrawbars();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;

    // The octave shift the voice's registration used at its last frame.
    int shift(int voice) const { return shift_[voice]; }
    const float* registration(int voice) const { return registration_[voice]; }
    float saw_gain(int voice, int saw) const { return saw_gain_[voice][saw]; }
    float phase(int voice) const { return phase_[voice]; }

private:
    void reset_voice_bank(int v);
    void restart(int v);

    float phase_[kMaxVoices] = {};
    float next_[kMaxVoices] = {};
    int32_t segment_[kMaxVoices] = {};
    float frequency_[kMaxVoices] = {};
    float saw_gain_[kMaxVoices][4] = {};  // 8', 4', 2', 1'
    float registration_[kMaxVoices][kBars] = {};
    float unshifted_[kMaxVoices][kBars] = {};
    float gain_[kMaxVoices] = {};
    int shift_[kMaxVoices] = {};
    float prev_gate_[kMaxVoices] = {};

    osc::PitchControls pitch_;
    bool retrig_ = false;
    SmoothedParameter bars_[kBars];
    SmoothedParameter gain_param_{1.0f};
};

}  // namespace tovra
