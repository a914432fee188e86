// Where MIDI enters and leaves the patch: MIDI In Raw (messages of one input
// port), Virtual Keyboard (the application's on-screen keyboard) and MIDI Out
// Raw (messages handed to the MIDI-out worker for one output port).
#pragma once

#include <cstdint>

#include "module.h"
#include "spinlock.h"

namespace tovra {

// Messages that another thread adds between blocks and the next block emits
// from MIDI output 0, each at frame 0.
class PendingMidiSource : public MidiBase {
public:
    static constexpr int kPending = 64;

    // Render thread (MIDI input dispatch) or application thread under the
    // graph lock. Drops the message when 64 wait.
    void add_event(uint8_t status, uint8_t data1, uint8_t data2);
    void process(int frames, float sample_rate) override;
    void panic() override;

    int pending_count() const { return pending_count_; }

protected:
    PendingMidiSource();

private:
    MidiEvent pending_[kPending];
    int32_t pending_count_ = 0;
    ByteSpinLock lock_;
};

class VirtualKeyboardMod : public PendingMidiSource {
public:
    VirtualKeyboardMod();
};

class MidiInRaw : public PendingMidiSource {
public:
    MidiInRaw();
    void set_param(int index, float value) override;

    int32_t port_index = -1;  // shown on the face; the engine's routing decides what arrives
};

class MidiOutRaw : public MidiBase {
public:
    MidiOutRaw();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;

    int32_t port_index = -1;  // -1: no port, input consumed and nothing sent
};

}  // namespace tovra
