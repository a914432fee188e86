// Wireless links: a transmitter and its receivers copy 1 to 16 channels; the
// application publishes the link cables between them.
#pragma once

#include <atomic>

#include "module.h"

namespace tovra {

// Audio wireless. Type 1 (Tx) is an anchor and copies every voice so its
// receivers stay fed while its own voices sleep; a receiver copies awake voices.
class Radio : public Module {
public:
    enum Param { kType = 0, kMode = 1, kCount = 2 };

    explicit Radio(int type);
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock; Type also sets the anchor and
    // idle-output flags.
    void set_param(int index, float value) override;

    int channel_count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> type_{0};
    std::atomic<int> mode_{0};  // link direction, read by the application only
    std::atomic<int> count_{1};
};

// MIDI wireless: MIDI queues 0 to count - 1 copied, audio untouched.
class MidiWireless : public Module {
public:
    enum Param { kType = 0, kMode = 1, kCount = 2 };

    MidiWireless();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;

    int channel_count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> count_{1};
};

}  // namespace tovra
