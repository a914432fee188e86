#include "modules/midi/midi_port_nodes.h"

#include <cmath>
#include <cstring>

#include "node_factory.h"
#include "tovra_api.h"

namespace tovra {

namespace {

// A port parameter truncated toward zero; anything that is not a usable
// index (NaN, out of range) means no port.
int32_t port_from_param(float value) {
    if (!std::isfinite(value) || value <= -1.0f || value >= 2147483520.0f) return -1;
    return static_cast<int32_t>(value);
}

}  // namespace

PendingMidiSource::PendingMidiSource() {
    is_poly = true;
    is_anchor = true;
}

void PendingMidiSource::add_event(uint8_t status, uint8_t data1, uint8_t data2) {
    SpinGuard g(lock_);
    if (pending_count_ >= kPending) return;
    pending_[pending_count_++] = MidiEvent{status, data1, data2, 0, 0};
}

void PendingMidiSource::process(int frames, float) {
    MidiQueue& q = midi_out[0];
    q.count = 0;
    {
        // While another thread adds a message, the pending ones wait for the
        // next block.
        TrySpinGuard g(lock_);
        if (g.owns()) {
            std::memcpy(q.events, pending_, sizeof(MidiEvent) * static_cast<size_t>(pending_count_));
            q.count = pending_count_;
            pending_count_ = 0;
        }
    }
    if (!out_buffers || num_outputs < 1) return;
    const int voices = voice_count();
    for (int v = 0; v < voices; ++v) std::memset(out(0, v), 0, sizeof(float) * static_cast<size_t>(frames));
}

// The messages still waiting were played after the last block: they are
// not part of what a reset silences (audio start and a host rate change
// reset every module), so the next block emits them.
void PendingMidiSource::panic() {}

VirtualKeyboardMod::VirtualKeyboardMod() { type_id = 14; }

MidiInRaw::MidiInRaw() { type_id = 127; }

void MidiInRaw::set_param(int index, float value) {
    if (index == 0) port_index = port_from_param(value);
}

MidiOutRaw::MidiOutRaw() {
    type_id = 800;
    is_poly = true;
    is_anchor = true;
}

void MidiOutRaw::process(int, float) {
    if (port_index < 0) return;
    const MidiQueue& q = midi_in[0];
    for (int i = 0; i < q.count; ++i) {
        const MidiEvent& e = q.events[i];
        if (e.status < 0xF8) engine_midi_out_ring_push(e.status, e.data1, e.data2, port_index);
    }
}

void MidiOutRaw::set_param(int index, float value) {
    if (index == 0) port_index = port_from_param(value);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(VirtualKeyboardMod) { return new VirtualKeyboardMod(); }
TOVRA_DEFINE_CREATOR(MidiInRaw) { return new MidiInRaw(); }
TOVRA_DEFINE_CREATOR(MidiOutRaw) { return new MidiOutRaw(); }
