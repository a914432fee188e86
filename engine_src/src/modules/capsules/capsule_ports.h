// The pass-through modules at capsule walls: the application wires the
// outside of a capsule to port 0 of these nodes when it publishes the graph.
#pragma once

#include "module.h"

namespace tovra {

// Audio, parent to inside: input 0 to output 0 for every awake voice.
class CapsuleIn : public Module {
public:
    CapsuleIn();
    // Render thread.
    void process(int frames, float sample_rate) override;
};

// Audio, inside to parent: input 0 to output 0 for every awake voice.
class CapsuleOut : public Module {
public:
    CapsuleOut();
    // Render thread.
    void process(int frames, float sample_rate) override;
};

// MIDI, parent to inside: MIDI queue 0 copied; output 0 carries silence.
class CapsuleMidiIn : public Module {
public:
    CapsuleMidiIn();
    // Render thread.
    void process(int frames, float sample_rate) override;
};

// MIDI, inside to parent: MIDI queue 0 copied; output 0 carries silence.
class CapsuleMidiOut : public Module {
public:
    CapsuleMidiOut();
    // Render thread.
    void process(int frames, float sample_rate) override;
};

// Copies MIDI input queue `port` to the output queue of the same index.
void copy_midi_queue(Module& m, int port);

}  // namespace tovra
