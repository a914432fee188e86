// CV Tools: seven per-voice tools between In and Out (level gate, the
// feedback seam, fixed-length gate, semitone quantiser, rectifier, slew
// limiter, unipolar/bipolar). The engine keeps this module's inputs from
// block to block and the module clears them itself after each run, so a loop
// closed through the Feedback Buffer runs with exactly one block of delay.
#pragma once

#include <atomic>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"
#include "reset_request.h"

namespace tovra {

class CVTools : public Module {
public:
    enum Op { kAudioToGate, kFeedbackBuffer, kGateLength, kPitchQuantizer, kRectifier, kSlewLimiter, kUniBi };
    enum Param { kOperation, kThreshold, kTime, kLength, kRectMode, kRise, kFall, kDirection };

    CVTools();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the state is cleared at the start of the next block.
    void panic() override;

private:
    void reset_state();
    void audio_to_gate(int voices, int frames, float sr);
    void gate_length(int voices, int frames, float sr);
    void slew(int voices, int frames, float sr);

    std::atomic<int> op_{kAudioToGate};
    std::atomic<float> threshold_{0.5f};
    std::atomic<float> hold_ms_{50.0f};
    std::atomic<float> length_ms_{100.0f};
    std::atomic<int> rect_mode_{0};
    std::atomic<int> direction_{0};  // 1 = Uni to Bi
    SmoothedParameter rise_{0.1f};
    SmoothedParameter fall_{0.1f};
    ResetRequest reset_;

    float envelope_[kMaxVoices] = {};
    int hold_counter_[kMaxVoices] = {};
    bool gate_open_[kMaxVoices] = {};
    int length_counter_[kMaxVoices] = {};
    float previous_in_[kMaxVoices] = {};
    float slew_out_[kMaxVoices] = {};
    SilentRows silent_;
};

// Sample and Hold: takes In on each rising edge of Trig and holds it.
class SampleAndHold : public Module {
public:
    SampleAndHold();
    void process(int frames, float sample_rate) override;
    void panic() override;

private:
    ResetRequest reset_;
    float held_[kMaxVoices] = {};
    float previous_trig_[kMaxVoices] = {};
    SilentRows silent_;
};

}  // namespace tovra
