// MIDI Monitor: keeps the last 256 messages that reached its inlet for the
// application's monitor face to drain.
#pragma once

#include <atomic>
#include <cstdint>

#include "module.h"
#include "spinlock.h"

namespace tovra {

class MidiMonitorNode : public MidiBase {
public:
    static constexpr int kRingSize = 256;
    enum Param : int { kPower = 0, kClear = 1 };

    MidiMonitorNode();
    // Application thread, under the graph lock; Clear empties the ring at once.
    void set_param(int index, float value) override;
    void panic() override;
    // Render thread: captures input queue 0.
    void process(int frames, float sample_rate) override;

    // Application thread: moves up to `maximum` of the oldest messages, oldest
    // first, into the caller's arrays and returns how many it moved.
    int fetch_events(uint8_t* status, uint8_t* data1, uint8_t* data2, int maximum);

    int captured_count();

private:
    void clear_ring();
    // Lock held: appends to the ring, dropping the oldest when it is full.
    void push(const MidiEvent* events, int count);

    std::atomic<float> power_{1.0f};
    std::atomic<float> clear_{0.0f};
    ByteSpinLock lock_;
    MidiEvent ring_[kRingSize];
    int32_t write_ = 0;
    int32_t read_ = 0;
    int32_t count_ = 0;
    // Render thread: messages of blocks that found the ring taken.
    MidiEvent held_[kMidiQueueSize] = {};
    int32_t held_count_ = 0;
};

}  // namespace tovra
