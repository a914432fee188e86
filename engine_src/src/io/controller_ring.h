// Game-controller events from the application's controller thread, folded
// into per-slot state by the render at the start of every block.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovra {

constexpr int kHidSlots = 4;
constexpr uint32_t kHidRingSize = 1024;
constexpr uint32_t kHidRingCapacity = kHidRingSize - 1;

enum HidEventKind : uint8_t {
    kHidButton = 0,
    kHidAxis = 1,
    kHidHat = 2,
    kHidGyro = 3,
    kHidAccel = 4,
    kHidTouchDown = 5,
    kHidTouchUp = 6,
    kHidTouchMotion = 7,
};

struct HidEvent {
    uint64_t timestamp_ns = 0;  // the caller's monotonic clock; not used by the decoder
    uint8_t slot = 0;
    uint8_t kind = 0;
    uint8_t control = 0;  // touch kinds: touchpad in the low 4 bits, finger in the high 4
    uint8_t reserved = 0;
    int32_t value = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct HidSlotInfo {
    uint8_t guid[16] = {};
    char name[64] = {};
    std::atomic<uint8_t> connected{0};
};

// What the game-controller modules read; written only by the render thread.
struct HidSlotState {
    int32_t axes[8] = {};
    uint8_t buttons[24] = {};
    float gyro[3] = {};
    float accel[3] = {};
    float touch_x[2] = {};
    float touch_y[2] = {};
    uint8_t touching[2] = {};
};

// The newest state of every slot as the producer sees it, every event
// included, and how many events that is. Written only by the controller
// thread under a sequence counter (odd while written); the render adopts it
// when the ring had to drop events.
struct HidLatestState {
    struct Slot {
        std::atomic<int32_t> axes[8] = {};
        std::atomic<uint8_t> buttons[24] = {};
        std::atomic<float> gyro[3] = {};
        std::atomic<float> accel[3] = {};
        std::atomic<float> touch_x[2] = {};
        std::atomic<float> touch_y[2] = {};
        std::atomic<uint8_t> touching[2] = {};
    };
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> included{0};  // ordinal of the newest event in it
    Slot slots[kHidSlots];
};

// Applies one event to a slot's state (kinds, controls and fingers out of
// range change nothing).
void apply_hid_event(HidSlotState& s, const HidEvent& e);

// One producer (the controller thread) and one consumer (the render thread).
// A full ring drops the new event and never touches the read index; the
// dropped event still reaches `latest`, and the next block adopts the latest
// state (then skips the ring records it already holds), so a release that
// did not fit is not lost and no control moves back in time.
struct HidSharedState {
    HidEvent events[kHidRingSize];
    alignas(64) std::atomic<uint32_t> write{0};
    alignas(64) std::atomic<uint32_t> read{0};
    HidSlotInfo slots[kHidSlots];
    HidSlotState state[kHidSlots];
    // Steady-clock nanoseconds of the current block start (release store).
    std::atomic<int64_t> block_start_ns{0};

    // Ordinal of each ring record (the producer counts every event it takes).
    uint32_t ordinals[kHidRingSize] = {};
    HidLatestState latest;
    std::atomic<bool> overflowed{false};  // set by the producer when it dropped an event

    // Controller thread. Slot 4 or above is ignored.
    void push(const HidEvent& e);
    // Render thread, once per block before the graph is adopted.
    void decode_pending_events();
    // Empties the ring and clears every state; only while nothing else runs.
    void reset();

private:
    void record_latest(const HidEvent& e);
    bool adopt_latest();

    uint32_t produced_ = 0;      // controller thread: events taken so far
    uint32_t skip_through_ = 0;  // render thread: records up to this ordinal are in the adopted state
};

extern HidSharedState g_hid_state;

}  // namespace tovra
