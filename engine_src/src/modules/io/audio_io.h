// The patch's stereo sink and source.
#pragma once

#include "module.h"

namespace tovra {

// Whatever reaches inlets L and R is what the listener hears. Standalone, the
// block render mixes these inlets to the device; this class writes only in
// DAW mode.
class AudioOutput : public Module {
public:
    AudioOutput();
    void process(int frames, float sample_rate) override;
};

// Delivers the current block of device (or host) input on outlets L and R, voice 0.
class AudioInput : public Module {
public:
    AudioInput();
    void process(int frames, float sample_rate) override;
};

}  // namespace tovra
