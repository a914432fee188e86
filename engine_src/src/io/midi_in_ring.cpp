/*
 * A bounded queue of packed MIDI messages for several producers and one consumer, without locks.
 * Each slot's turn number says who may use it: equal to a position, it is free for the push there;
 * one more, it is filled for pop.
 */
#include "io/midi_in_ring.h"

namespace tovra {

MidiRing256 g_midi_in_ring;

MidiRing256::MidiRing256() { reset(); }

void MidiRing256::reset() {
    for (uint32_t i = 0; i < kSlots; ++i) {
        entries[i].store(0, std::memory_order_relaxed);
        turn[i].store(i, std::memory_order_relaxed);
    }
    write.store(0, std::memory_order_relaxed);
    read.store(0, std::memory_order_seq_cst);
}

bool MidiRing256::push(uint8_t status, uint8_t d1, uint8_t d2, int32_t port) {
    uint32_t pos = write.load(std::memory_order_relaxed);
    for (;;) {
        const int32_t used = static_cast<int32_t>(pos - read.load(std::memory_order_acquire));
        if (used < 0) {  // pos is stale: the consumer is already past it
            pos = write.load(std::memory_order_relaxed);
            continue;
        }
        if (used >= static_cast<int32_t>(kCapacity)) return false;
        const uint32_t t = turn[pos % kSlots].load(std::memory_order_acquire);
        const int32_t lag = static_cast<int32_t>(t - pos);
        if (lag == 0) {
            // Claims pos against other producers; a failed exchange reloads pos, and the loop
            // checks the new position from the start.
            if (write.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (lag < 0) {
            return false;  // the consumer has not freed this slot yet
        } else {
            pos = write.load(std::memory_order_relaxed);  // another producer took it
        }
    }
    entries[pos % kSlots].store(pack_midi_entry(status, d1, d2, port), std::memory_order_relaxed);
    // Hands the slot to pop, so the entry must be stored first; for pos 5 the turn goes from 5 to
    // 6.
    turn[pos % kSlots].store(pos + 1, std::memory_order_seq_cst);
    return true;
}

bool MidiRing256::pop(MidiInRingEvent& e) {
    const uint32_t pos = read.load(std::memory_order_relaxed);
    if (turn[pos % kSlots].load(std::memory_order_acquire) != pos + 1) return false;
    e = unpack_midi_entry(entries[pos % kSlots].load(std::memory_order_relaxed));
    // Frees the slot for the push one lap later, whose pos equals this value.
    turn[pos % kSlots].store(pos + kSlots, std::memory_order_release);
    read.store(pos + 1, std::memory_order_release);
    return true;
}

// Counts claimed positions, so it can include an entry whose producer has not filled it yet.
uint32_t MidiRing256::pending() const {
    return write.load(std::memory_order_acquire) - read.load(std::memory_order_acquire);
}

}  // namespace tovra
