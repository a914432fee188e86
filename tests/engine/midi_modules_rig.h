// Helpers for driving the MIDI modules directly: queue feeding, reading the
// emitted messages, and engine globals restored after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "render/node_access.h"

namespace tovra::test {

// Builds MIDI messages, fills a module's input queue, copies out its output queue and creates
// modules that can be processed without a graph. A test feeds events, calls process itself and
// then reads what was sent. The fixture saves the global polyphony, tempo and transport, starts
// each test stopped at 120 BPM and restores the saved values, so a subclass overriding SetUp or
// TearDown must call the base version.
inline MidiEvent ev(uint8_t status, uint8_t d1, uint8_t d2, int frame = 0) {
    return MidiEvent{status, d1, d2, 0, frame};
}
inline MidiEvent note_on(int key, int vel = 100, int frame = 0, int ch = 0) {
    return ev(static_cast<uint8_t>(0x90 | ch), static_cast<uint8_t>(key), static_cast<uint8_t>(vel), frame);
}
inline MidiEvent note_off(int key, int frame = 0, int ch = 0) {
    return ev(static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(key), 0, frame);
}

inline void feed(Module& m, const std::vector<MidiEvent>& events, int port = 0) {
    // Emptied first, so a call replaces what the port held instead of adding to it.
    m.midi_in[port].count = 0;
    for (const MidiEvent& e : events) m.midi_in[port].push(e);
}

inline std::vector<MidiEvent> sent(const Module& m, int port = 0) {
    return std::vector<MidiEvent>(m.midi_out[port].events, m.midi_out[port].events + m.midi_out[port].count);
}

template <class T, class... A>
std::unique_ptr<T> make_midi_module(A... args) {
    auto m = std::make_unique<T>(args...);
    m->allocate_ports(16, 16);
    // Voices are marked awake by hand, since no graph does it for a module driven directly.
    for (int v = 0; v < kMaxVoices; ++v) awake_of(*m)[v] = true;
    return m;
}

// Saves the engine globals the MIDI modules read and puts them back.
class MidiModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        poly_ = current_polyphony.load();
        bpm_ = global_bpm.load();
        playing_ = g_transport_playing.load();
        beat_ = g_transport_beat_position.load();
        g_transport_playing.store(false);
        global_bpm.store(120.0f);
    }
    void TearDown() override {
        current_polyphony.store(poly_);
        global_bpm.store(bpm_);
        g_transport_playing.store(playing_);
        g_transport_beat_position.store(beat_);
    }

private:
    int poly_ = 1;
    float bpm_ = 120.0f;
    bool playing_ = false;
    double beat_ = 0.0;
};

}  // namespace tovra::test
