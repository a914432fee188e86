// The patch's stereo sink and source.
#pragma once

#include <atomic>

#include "dsp/voice_fade.h"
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
    // two blocks (put to sleep while it still sounded, or unwired) fades.
    VoiceFade<2> fade_{};
    std::atomic<bool> fades_reset_{false};
};

// Delivers the current block of device (or host) input on outlets L and R, voice 0.
class AudioInput : public Module {
public:
    AudioInput();
    void process(int frames, float sample_rate) override;
};

}  // namespace tovra
