// DAW to MIDI: the host's MIDI of the current block, read from the bridge's
// MIDI ring, on output 0.
#pragma once

#include "module.h"

namespace tovra {

class PluginDawToMidi : public MidiBase {
public:
    static constexpr int kEventsPerBlock = 64;

    PluginDawToMidi();
    // Render thread. Events beyond 64 wait in the ring for the next block.
    void process(int frames, float sample_rate) override;
    // Discards the ring on a full panic; a bridge-side reset keeps the host
    // MIDI of the block being served.
    void panic() override;
};

}  // namespace tovra
