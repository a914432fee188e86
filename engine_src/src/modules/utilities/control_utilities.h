// Small utilities at the ends of control and voice paths: a constant control
// source (knob, latching switch, momentary trigger), a pitch front-end that
// sums octave, tune, fine, V/Oct, bend and exponential pitch modulation, and
// a voice summer that folds polyphonic channels into mono.
#pragma once

#include <atomic>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

class ConstantFloat : public Module {
public:
    enum Param { kMode, kBipolarValue, kUnipolarValue, kType, kSwitch, kTrigger };
    enum ControlType { kKnob, kSwitchType, kTriggerType };

    ConstantFloat();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;

private:
    std::atomic<int> mode_{0};  // 1 = Unipolar
    std::atomic<int> control_type_{kKnob};
    std::atomic<int> switch_on_{0};
    std::atomic<int> trigger_on_{0};
    SmoothedParameter bipolar_;
    SmoothedParameter unipolar_;
    SmoothedParameter edge_;
};

class PitchControl : public Module {
public:
    enum Param { kOctave, kTune, kFine, kDepth };

    PitchControl();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;

private:
    std::atomic<float> octave_{3.0f};
    std::atomic<float> tune_{0.0f};
    SmoothedParameter fine_;
    SmoothedParameter depth_;
    float fine_row_[kMaxFrames] = {};  // zero-filled here, so the render thread touches no new page
    float depth_row_[kMaxFrames] = {};
    SilentRows silent_;
};

class PolyToMono : public Module {
public:
    static constexpr int kMaxChannels = 16;
    enum Param { kCount, kType };

    PolyToMono();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;

    int channel_count() const { return count_.load(std::memory_order_relaxed); }
    // Tests and benches: each voice added into a zeroed row, then the output
    // stage over the row (the form before the one-pass sum; the same samples).
    void use_plain_sum(bool on) { plain_sum_ = on; }

private:
    void process_plain(int frames, int count, int voices, bool warm, float g);

    std::atomic<int> count_{1};
    std::atomic<int> type_{0};  // 1 = Warm (tanh), else Clean (clamp)
    bool plain_sum_ = false;
    float sum_[kMaxFrames] = {};  // zero-filled here, so the render thread touches no new page
};

}  // namespace tovra
