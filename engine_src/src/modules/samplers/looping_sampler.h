// Looping Sampler: a polyphonic player that starts on a rising gate inside its
// key range and either cycles the sample's loop (with an optional equal-power
// crossfade at the seam) or plays once, forwards or backwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/samplers/sampler_module.h"

namespace tovra {

class LoopingSampler : public SamplerModule {
public:
    enum Param {
        kOctave = 0, kTune = 1, kFine = 2, kPitchDepth = 3, kGain = 4, kPan = 5, kRootNote = 6, kLowKey = 7,
        kHighKey = 8, kTrack = 9, kPlayback = 10, kDirection = 11, kSampleStart = 12, kStartRandom = 13,
        kQuality = 14, kStartDepth = 16, kCrossfade = 17
    };
    enum Input { kVOct = 0, kPitchMod = 1, kGate = 2, kStartMod = 3 };

    LoopingSampler();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Render thread: a voice that slept ms_asleep milliseconds catches up.
    void on_wake(int voice, float ms_asleep) override;
    // Render thread.
    void publish_display_heads() override;

    // Voice state, readable by tests.
    double position(int v) const { return position_[v]; }
    bool playing(int v) const { return playing_[v]; }
    bool in_loop(int v) const { return in_loop_[v]; }

private:
    void reset_voices(bool full);
    double crossfade_frames(const SampleBuffer* buf) const;

    std::atomic<float> octave_{3.0f}, tune_{0.0f}, root_note_{60.0f}, low_key_{0.0f}, high_key_{127.0f};
    std::atomic<float> sample_start_{0.0f}, start_random_{0.0f}, quality_{0.0f}, start_depth_{0.0f};
    std::atomic<float> crossfade_ms_{0.0f};
    std::atomic<bool> track_{true}, shot_{false}, reverse_{false};
    SmoothedParameter fine_{0.0f}, pitch_depth_{0.0f}, gain_{0.4f}, pan_{0.0f};


    double position_[kMaxVoices] = {};
    bool playing_[kMaxVoices] = {};
    bool in_loop_[kMaxVoices] = {};
    bool seen_active_[kMaxVoices] = {};
    float prev_gate_[kMaxVoices] = {};
    float cached_voct_[kMaxVoices];
    double cached_hz_[kMaxVoices] = {};
};

}  // namespace tovra
