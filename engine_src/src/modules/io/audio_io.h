// The patch's stereo sink and source.
#pragma once

#include <atomic>

#include "module.h"

namespace tovra {

// Whatever reaches inlets L and R is what the listener hears. Standalone, the
// block render mixes these inlets to the device; this class writes only in
// DAW mode.
class AudioOutput : public Module {
public:
    AudioOutput();
    void process(int frames, float sample_rate) override;
    void panic() override;

private:
    // As at the device mix: a voice that stops reaching the bridge between
    // two blocks (put to sleep while it still sounded, or unwired) ramps from
    // its last value to zero over the first 5 ms instead of stepping there.
    void add_fades(int frames, int poly, float sample_rate, float* sum_l, float* sum_r);
    void note_last_frames(int frames, int poly);
    float fade_last_[2][kMaxVoices] = {};
    float fade_from_[2][kMaxVoices] = {};
    int fade_left_[kMaxVoices] = {};
    int fade_length_ = 0;
    bool fading_ = false;  // some last frame or ramp is non-zero
    std::atomic<bool> fades_reset_{false};
};

// Delivers the current block of device (or host) input on outlets L and R, voice 0.
class AudioInput : public Module {
public:
    AudioInput();
    void process(int frames, float sample_rate) override;
};

}  // namespace tovra
