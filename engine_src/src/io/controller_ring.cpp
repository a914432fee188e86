/*
 * Carries controller events from one producer thread to the render thread by two routes: a ring of
 * single records, and a snapshot of the newest state guarded by a sequence counter. A push folds
 * its event into the snapshot first and then queues it; the render replays the queue and takes
 * over the snapshot when an event was dropped. Both routes share one event counter, so the render
 * can tell which queued records the snapshot already holds.
 */
#include "io/controller_ring.h"

#include <cstring>

#include "io/name_copy.h"
#include "tovra_api.h"

namespace tovra {

HidSharedState g_hid_state;

namespace {

// Touch events use touchpad 0 only, fingers 0 and 1 (controls 0 and 16).
int touch_finger(uint8_t control) {
    if (control == 0) return 0;
    if (control == 16) return 1;
    return -1;
}

}  // namespace

// Runs on both sides, for the producer's snapshot and for the render's own state, so it touches
// nothing but the slot state it is given.
void apply_hid_event(HidSlotState& s, const HidEvent& e) {
    switch (e.kind) {
    case kHidButton:
        if (e.control < 24) s.buttons[e.control] = e.value != 0 ? 1 : 0;
        break;
    case kHidAxis:
        if (e.control < 8) s.axes[e.control] = e.value;
        break;
    case kHidGyro:
        s.gyro[0] = e.x;
        s.gyro[1] = e.y;
        s.gyro[2] = e.z;
        break;
    case kHidAccel:
        s.accel[0] = e.x;
        s.accel[1] = e.y;
        s.accel[2] = e.z;
        break;
    case kHidTouchDown:
    case kHidTouchUp:
    case kHidTouchMotion: {
        const int f = touch_finger(e.control);
        if (f < 0) break;
        // A lifted finger keeps its last position: only touching changes, and e.x and e.y are
        // ignored.
        if (e.kind != kHidTouchUp) {
            s.touch_x[f] = e.x;
            s.touch_y[f] = e.y;
        }
        s.touching[f] = e.kind == kHidTouchUp ? 0 : 1;
        break;
    }
    default:  // hats and unknown kinds
        break;
    }
}

namespace {

// Relaxed loads give no consistent set by themselves, so adopt_latest has to check the sequence
// counter before and after them.
void load_slot(const HidLatestState::Slot& l, HidSlotState& s) {
    for (int i = 0; i < 8; ++i) s.axes[i] = l.axes[i].load(std::memory_order_relaxed);
    for (int i = 0; i < 24; ++i) s.buttons[i] = l.buttons[i].load(std::memory_order_relaxed);
    for (int i = 0; i < 3; ++i) {
        s.gyro[i] = l.gyro[i].load(std::memory_order_relaxed);
        s.accel[i] = l.accel[i].load(std::memory_order_relaxed);
    }
    for (int i = 0; i < 2; ++i) {
        s.touch_x[i] = l.touch_x[i].load(std::memory_order_relaxed);
        s.touch_y[i] = l.touch_y[i].load(std::memory_order_relaxed);
        s.touching[i] = l.touching[i].load(std::memory_order_relaxed);
    }
}

void store_slot(HidLatestState::Slot& l, const HidSlotState& s) {
    for (int i = 0; i < 8; ++i) l.axes[i].store(s.axes[i], std::memory_order_relaxed);
    for (int i = 0; i < 24; ++i) l.buttons[i].store(s.buttons[i], std::memory_order_relaxed);
    for (int i = 0; i < 3; ++i) {
        l.gyro[i].store(s.gyro[i], std::memory_order_relaxed);
        l.accel[i].store(s.accel[i], std::memory_order_relaxed);
    }
    for (int i = 0; i < 2; ++i) {
        l.touch_x[i].store(s.touch_x[i], std::memory_order_relaxed);
        l.touch_y[i].store(s.touch_y[i], std::memory_order_relaxed);
        l.touching[i].store(s.touching[i], std::memory_order_relaxed);
    }
}

}  // namespace

// Indexes by e.slot unchecked, so push has to reject slots out of range first.
void HidSharedState::record_latest(const HidEvent& e) {
    HidLatestState::Slot& l = latest.slots[e.slot];
    HidSlotState s;
    load_slot(l, s);  // only the producer writes it, so this read is stable
    apply_hid_event(s, e);
    const uint32_t q = latest.seq.load(std::memory_order_relaxed);
    // The counter goes from even to odd and back to even, say 6, 7, 8, so a reader that overlaps
    // the writes sees an odd or a changed value.
    latest.seq.store(q + 1, std::memory_order_relaxed);
    // Keeps the odd count ahead of the field stores; without it a reader could see new fields
    // under the old even count.
    std::atomic_thread_fence(std::memory_order_release);
    store_slot(l, s);
    latest.included.store(produced_, std::memory_order_relaxed);
    latest.seq.store(q + 2, std::memory_order_release);
}

void HidSharedState::push(const HidEvent& e) {
    if (e.slot >= kHidSlots) return;
    // Counted before the check for a full ring, so a dropped event has an ordinal too.
    ++produced_;
    // Comes before the overflow flag is raised, so a render that takes the flag finds the dropped
    // event in the snapshot.
    record_latest(e);
    const uint32_t w = write.load(std::memory_order_relaxed);
    const uint32_t r = read.load(std::memory_order_acquire);
    // The indexes run freely, so this unsigned difference is the fill level even after a wrap: w =
    // 5 and r = 4294967290 give 11.
    if (w - r >= kHidRingCapacity) {
        overflowed.store(true, std::memory_order_seq_cst);
        return;
    }
    events[w % kHidRingSize] = e;
    ordinals[w % kHidRingSize] = produced_;
    // Publishes the record, so its event and ordinal must be written first.
    write.store(w + 1, std::memory_order_seq_cst);
}

// Render thread: replaces the decoded state by the producer's latest state.
// False when the producer was writing it on every try; the next block retries.
bool HidSharedState::adopt_latest() {
    // Filled first and copied to state only after an undisturbed read, so a failed try leaves the
    // decoded state untouched.
    HidSlotState copy[kHidSlots];
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t q0 = latest.seq.load(std::memory_order_acquire);
        if (q0 & 1u) continue;
        for (int slot = 0; slot < kHidSlots; ++slot) load_slot(latest.slots[slot], copy[slot]);
        const uint32_t included = latest.included.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (latest.seq.load(std::memory_order_relaxed) != q0) continue;
        for (int slot = 0; slot < kHidSlots; ++slot) state[slot] = copy[slot];
        skip_through_ = included;
        return true;
    }
    return false;
}

void HidSharedState::decode_pending_events() {
    const uint32_t w = write.load(std::memory_order_acquire);
    const uint32_t r = read.load(std::memory_order_relaxed);
    // Most blocks find the ring empty: the read index then stays as it is
    // (no locked store), and the overflow flag is only read.
    if (r != w) {
        for (uint32_t i = r; i != w; ++i) {
            const HidEvent& e = events[i % kHidRingSize];
            // With skip_through_ at 10, ordinals 9 and 10 give -1 and 0 and are skipped, while 11
            // gives 1 and is applied.
            if (static_cast<int32_t>(ordinals[i % kHidRingSize] - skip_through_) <= 0) continue;
            if (e.slot < kHidSlots) apply_hid_event(state[e.slot], e);
        }
        // Moves once after the loop, so the producer cannot overwrite a record that is still being
        // read.
        read.store(w, std::memory_order_seq_cst);
    }
    // Events dropped on a full ring are newer than everything decoded so far;
    // the latest state holds them. A flag raised after the plain load is
    // seen at the next block, as one raised after the exchange would be.
    if (overflowed.load(std::memory_order_relaxed) && overflowed.exchange(false, std::memory_order_acq_rel) &&
        !adopt_latest())
        overflowed.store(true, std::memory_order_relaxed);
}

void HidSharedState::reset() {
    write.store(0);
    read.store(0);
    overflowed.store(false);
    produced_ = 0;
    skip_through_ = 0;
    std::memset(ordinals, 0, sizeof ordinals);
    latest.seq.store(0);
    latest.included.store(0);
    const HidSlotState zero;
    for (int s = 0; s < kHidSlots; ++s) {
        state[s] = zero;
        std::memset(slots[s].guid, 0, sizeof slots[s].guid);
        std::memset(slots[s].name, 0, sizeof slots[s].name);
        slots[s].connected.store(0);
        store_slot(latest.slots[s], zero);
    }
}

}  // namespace tovra

using namespace tovra;

TOVRA_API void engine_hid_push_event(uint8_t slot, uint8_t kind, uint8_t control, int32_t value, uint64_t timestamp_ns) {
    HidEvent e;
    e.timestamp_ns = timestamp_ns;
    e.slot = slot;
    e.kind = kind;
    e.control = control;
    e.value = value;
    g_hid_state.push(e);
}

TOVRA_API void engine_hid_push_sensor(uint8_t slot, uint8_t kind, float x, float y, float z, uint64_t timestamp_ns) {
    HidEvent e;
    e.timestamp_ns = timestamp_ns;
    e.slot = slot;
    e.kind = kind;
    e.x = x;
    e.y = y;
    e.z = z;
    g_hid_state.push(e);
}

TOVRA_API void engine_hid_push_touchpad(uint8_t slot, uint8_t kind, uint8_t touchpad, uint8_t finger, float x, float y,
                                        float pressure, uint64_t timestamp_ns) {
    HidEvent e;
    e.timestamp_ns = timestamp_ns;
    e.slot = slot;
    e.kind = kind;
    // Packs both into one byte, at most 15 + 16 * 15 = 255; finger 1 on touchpad 0 gives 16, which
    // touch_finger maps to index 1.
    e.control = static_cast<uint8_t>((touchpad % 16) + 16 * (finger % 16));
    e.x = x;
    e.y = y;
    e.z = pressure;
    g_hid_state.push(e);
}

TOVRA_API void engine_hid_set_slot(int slot, int connected, const uint8_t* guid, const char* name) {
    if (slot < 0 || slot >= kHidSlots) return;
    HidSlotInfo& info = g_hid_state.slots[slot];
    // A disconnect, or a null guid or name, leaves the stored identity as it was.
    if (connected != 0) {
        if (guid) std::memcpy(info.guid, guid, sizeof info.guid);
        if (name) {
            std::memset(info.name, 0, sizeof info.name);
            // Copies at most 63 characters, so the cleared last byte still ends the string.
            std::strncpy(info.name, name, sizeof info.name - 1);
        }
    }
    info.connected.store(connected != 0 ? 1 : 0, std::memory_order_seq_cst);
}

TOVRA_API int engine_hid_get_slot_connected(int slot) {
    if (slot < 0 || slot >= kHidSlots) return 0;
    return g_hid_state.slots[slot].connected.load(std::memory_order_acquire);
}

TOVRA_API void engine_hid_get_slot_name(int slot, char* buffer, int length) {
    if (slot < 0 || slot >= kHidSlots || !buffer || length < 1) return;
    copy_name_out(g_hid_state.slots[slot].name, buffer, length);
}

// The caller's buffer must hold 16 bytes.
TOVRA_API void engine_hid_get_slot_guid(int slot, uint8_t* guid) {
    if (slot < 0 || slot >= kHidSlots || !guid) return;
    std::memcpy(guid, g_hid_state.slots[slot].guid, sizeof g_hid_state.slots[slot].guid);
}
