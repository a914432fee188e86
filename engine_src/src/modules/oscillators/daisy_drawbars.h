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
    // Off: every voice is rendered frame by frame at Gain 0 too, which gives
    // the same samples (tests, bench).
    void skip_silence(bool on) { skip_silence_ = on; }
    // Chunks of frames a voice skipped at Gain 0 since construction (tests).
    uint64_t silent_chunks() const { return silent_chunks_; }

private:
    void reset_voice_bank(int v);
    void restart(int v);
    static constexpr int kChunk = 64;
    struct Chunk {
        float fine[kChunk], depth[kChunk], gain[kChunk];
        float bar[kChunk][kBars];
    };
    // The registration and the saw gains of the voice at shift_[v].
    void set_registration(int v, const float* bar, float G);
    // A chunk the voice plays silent at Gain 0, its phase advanced and its
    // output rows zeroed; false when the voice must be rendered.
    bool skip_silent_chunk(int v, int from, int n, float base, const Chunk& c, float sr);
    // True when frames [from, from + n) of input row (port, v) hold one
    // finite value (zero for a row known to be zero).
    bool row_constant(int port, int v, int from, int n, float& value) const;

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
    bool skip_silence_ = true;
    uint64_t silent_chunks_ = 0;
    SmoothedParameter bars_[kBars];
    SmoothedParameter gain_param_{1.0f};
};

}  // namespace tovra
