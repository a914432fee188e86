// Sine, Saw, Triangle, Square and Multi Osc: polyphonic oscillators with
// linear pitch modulation, phase modulation and gate retrigger, sharing one
// rendering kernel.
#pragma once

#include <atomic>

#include "dsp/smoothed_parameter.h"
#include "modules/oscillators/retrig_lanes.h"
#include "module.h"

namespace tovra {
namespace dsp_retrig {

// The smoothed values of one run of eight frames.
struct Sm8 {
    float fine[8];
    float pitch_depth[8];
    float fm_depth[8];
    float pw[8];
    float pw_mod[8];
};

// A voice's phase increment by V/Oct, Pitch Mod, base pitch, Fine, Pitch
// Depth and sample rate (BlockMemo).
using PitchMemo = BlockMemo<6, float>;

struct KernelArgs {
    int waveform;
    bool has_pw_mod_inlet;
    int gate_inlet;
    Module* module;  // input and output planes, awake flags
    float* phase;
    float* prev_gate;
    PitchMemo* memo;  // per voice
    float octave;
    float tune;
    SmoothedParameter* fine;
    SmoothedParameter* pitch_depth;
    SmoothedParameter* fm_depth;
    SmoothedParameter* pw;      // null when absent
    SmoothedParameter* pw_mod;  // null when absent
    bool retrig;
    int voices;
    int frames;
    float sr;
};

// Renders one block of one module (audio thread).
void retrig_kernel(const KernelArgs& a);

// One frame of one voice; idx is the position within the Sm8 run.
void step_scalar(const KernelArgs& a, int voice, int frame, const Sm8& sm, int idx, float base_pitch);

}  // namespace dsp_retrig

// Shared state and parameter handling of the family.
class RetrigOscBase : public Module {
public:
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;

protected:
    RetrigOscBase(int type, int waveform, bool has_pw, int gate_inlet);
    void render(int waveform, int frames, float sr);
    // Sets a parameter of the common layout where index 0 is Octave.
    void set_common_param(int index, float value);

    const bool has_pw_;
    const int fixed_waveform_;
    // Set by set_param on the application thread, read by the render.
    std::atomic<float> octave_{3.0f};
    std::atomic<float> tune_{0.0f};
    SmoothedParameter fine_{0.0f};
    SmoothedParameter pitch_depth_{0.0f};
    SmoothedParameter fm_depth_{0.0f};
    SmoothedParameter pw_{0.5f};
    SmoothedParameter pw_mod_{0.0f};
    std::atomic<bool> retrig_{false};
    float phase_[kMaxVoices] = {};
    float prev_gate_[kMaxVoices] = {};
    dsp_retrig::PitchMemo memo_[kMaxVoices];
};

class SineOscRetrig : public RetrigOscBase {
public:
    SineOscRetrig();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
};

class SawOscRetrig : public RetrigOscBase {
public:
    SawOscRetrig();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
};

class TriOscRetrig : public RetrigOscBase {
public:
    TriOscRetrig();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
};

class SquareOscRetrig : public RetrigOscBase {
public:
    SquareOscRetrig();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
};

class MultiOscRetrig : public RetrigOscBase {
public:
    MultiOscRetrig();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    int shape() const { return shape_; }

private:
    int shape_ = 1;
};

}  // namespace tovra
