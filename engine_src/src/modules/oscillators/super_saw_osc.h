// Super Saw: seven band-limited saws per voice detuned symmetrically around
// the pitch, a constant-power centre/side Mix, Mono or Stereo (the saws spread
// across the field with the detune) and a DC blocker per voice and channel.
#pragma once

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/oscillators/osc_common.h"

namespace tovra {

class SuperSawOsc : public Module {
public:
    static constexpr int kSlots = 8;  // seven saws and a silent eighth lane

    SuperSawOsc();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;

    bool stereo() const { return stereo_; }
    float phase(int voice, int slot) const { return phase_[voice][slot]; }
    // Mix weights of the tables as last built (left, or mono, and right).
    float weight_left(int slot) const { return wl_[slot]; }
    float weight_right(int slot) const { return wr_[slot]; }
    // The slots one at a time (tests, bench); by default the eight run side
    // by side in a vector, which gives the same samples.
    void use_scalar_slots(bool on) { scalar_slots_ = on; }

private:
    void rebuild_tables(float detune, float mix, bool detune_changed);

    float phase_[kMaxVoices][kSlots] = {};
    float mono_x_[kMaxVoices] = {}, mono_y_[kMaxVoices] = {};
    float left_x_[kMaxVoices] = {}, left_y_[kMaxVoices] = {};
    float right_x_[kMaxVoices] = {}, right_y_[kMaxVoices] = {};
    bool stereo_ = false;
    bool scalar_slots_ = false;
    osc::PitchControls pitch_;
    SmoothedParameter detune_{0.2f};
    SmoothedParameter mix_{0.5f};

    // Tables of the running block.
    float last_detune_ = -1.0f, last_mix_ = -1.0f;
    bool table_stereo_ = false;
    float ratio_[kSlots] = {};
    float pan_l_[kSlots] = {}, pan_r_[kSlots] = {};
    float wl_[kSlots] = {}, wr_[kSlots] = {};
};

}  // namespace tovra
