// Shaping Osc: one pitch, three shaping engines behind one Shape control:
// hard sync of a band-limited saw to a hidden master (Sync), a sine through a
// triangle wavefolder (Fold) and phase distortion of a sine (PD).
#pragma once

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/oscillators/osc_common.h"

namespace tovra {

class ShapingOsc : public Module {
public:
    enum Mode : int { kSync = 0, kFold = 1, kPd = 2 };

    ShapingOsc();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;

    int mode() const { return mode_; }
    float master_phase(int v) const { return master_[v]; }
    float slave_phase(int v) const { return slave_[v]; }
    float shape_phase(int v) const { return phase_[v]; }

private:
    void render_sync(int frames, float sr);
    void render_shaped(int frames, float sr, bool fold);
    // One frame of Fold or PD for one voice; library sine when exact.
    float shaped_frame(int v, int i, float base, float fine, float pitch_depth, float fm_depth, float shape, float mod1,
                       float mod2, float sr, bool fold, bool exact);

    int mode_ = kSync;
    float master_[kMaxVoices] = {};
    float slave_[kMaxVoices] = {};
    float phase_[kMaxVoices] = {};
    float last_voct_[kMaxVoices] = {};
    osc::PitchControls pitch_;
    SmoothedParameter fm_depth_{0.0f};
    SmoothedParameter shape_{0.1111111f};
    SmoothedParameter shape_mod1_{0.0f};
    SmoothedParameter shape_mod2_{0.0f};
};

}  // namespace tovra
