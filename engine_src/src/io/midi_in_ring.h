// Incoming MIDI on its way from the port callbacks to the render thread, and
// the packing shared with the MIDI-out ring.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovra {

struct MidiInRingEvent {
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
    int32_t port;
};

// One packed 64-bit entry: bits 0-7 status, 8-15 data 1, 16-23 data 2,
// 24-31 zero, 32-63 the port index (signed).
inline uint64_t pack_midi_entry(uint8_t status, uint8_t d1, uint8_t d2, int32_t port) {
    return static_cast<uint64_t>(status) | (static_cast<uint64_t>(d1) << 8) | (static_cast<uint64_t>(d2) << 16) |
           (static_cast<uint64_t>(static_cast<uint32_t>(port)) << 32);
}

inline MidiInRingEvent unpack_midi_entry(uint64_t packed) {
    MidiInRingEvent e;
    e.status = static_cast<uint8_t>(packed & 0xFF);
    e.data1 = static_cast<uint8_t>((packed >> 8) & 0xFF);
    e.data2 = static_cast<uint8_t>((packed >> 16) & 0xFF);
    e.port = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
    return e;
}

// 256 packed entries; at most 255 events wait. Every open input port pushes
// from its own backend thread, so push is safe for several producers: a
// producer reserves an index by compare-and-swap on `write`, fills the slot
// and then marks it filled through the slot's turn counter. The one consumer
// (the render thread) takes slots in index order and stops at the first slot
// whose producer has not finished, so nothing is lost or reordered per port.
// `write` and `read` count up and wrap modulo 2^32; the slot is index mod 256.
struct MidiRing256 {
    static constexpr uint32_t kSlots = 256;
    static constexpr uint32_t kCapacity = kSlots - 1;

    std::atomic<uint64_t> entries[kSlots];
    // Slot turn: i while free for the producer of index i, i + 1 once filled.
    std::atomic<uint32_t> turn[kSlots];
    alignas(64) std::atomic<uint32_t> write{0};
    alignas(64) std::atomic<uint32_t> read{0};

    MidiRing256();

    // Any thread. False (the event is dropped) when 255 events wait.
    bool push(uint8_t status, uint8_t d1, uint8_t d2, int32_t port);
    // Render thread only.
    bool pop(MidiInRingEvent& e);
    // Number of events waiting (a snapshot).
    uint32_t pending() const;
    // Empties the ring; only while no producer or consumer runs (tests, start-up).
    void reset();
};

extern MidiRing256 g_midi_in_ring;

}  // namespace tovra
