// Controller data to control signals and back: MIDI Parse CC xN (chosen
// controllers as smoothed 0..1 outlets), MIDI Parse Extras (pitch bend and
// channel pressure) and Data To MIDI CC xN (inlets sent as controllers when
// their 7-bit value changes). All mono, all on MIDI queue 0.
#pragma once

#include <atomic>
#include <cstdint>

#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

// A smoothed stream value; the render thread owns both fields.
struct SmoothedStream {
    float target = 0.0f;
    float current = 0.0f;
    // Leading frames of the stream's row known to hold +0.0f (render thread).
    int zeroed = 0;
};

// Channel filter shared by the parsers: 0 (or below 0.5) listens to every channel.
bool midi_channel_accepted(float channel_param, uint8_t status);

class MidiParseCCBase : public MidiBase {
public:
    static constexpr int kStreams = 16;
    enum Param : int { kChannel = 0, kSmoothing = 1, kFirstController = 2 };

    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    void panic() override;
    // Render thread.
    void process(int frames, float sample_rate) override;

    int active_count() const { return active_count_.load(std::memory_order_relaxed); }
    const SmoothedStream& stream(int k) const { return streams_[k]; }

protected:
    explicit MidiParseCCBase(int max_streams);

private:
    const int max_streams_;
    // The Count index lies just beyond the controller numbers.
    const int count_index_;
    std::atomic<float> channel_{0.0f};
    std::atomic<float> smoothing_ms_{5.0f};
    std::atomic<float> controllers_[kStreams];
    std::atomic<int> active_count_{1};
    SmoothedStream streams_[kStreams];
};

class MidiParseCC : public MidiParseCCBase {
public:
    MidiParseCC();
};

class MidiParseExtras : public MidiBase {
public:
    enum Param : int { kChannel = 0, kSmoothing = 1, kBendRange = 2 };
    enum Outlet : int { kBend = 0, kChannelPressure = 1 };

    MidiParseExtras();
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    void panic() override;
    // Render thread.
    void process(int frames, float sample_rate) override;

private:
    std::atomic<float> channel_{0.0f};
    std::atomic<float> smoothing_ms_{5.0f};
    std::atomic<float> bend_range_{2.0f};
    SmoothedStream bend_;
    SmoothedStream pressure_;
};

class DataToMidiCC : public MidiBase {
public:
    static constexpr int kInlets = 16;
    enum Param : int { kChannel = 0, kFirstController = 1, kFirstPolarity = 17, kCount = 33 };
    static constexpr uint8_t kNothingSent = 255;

    DataToMidiCC();
    // Application thread, under the graph lock. A new controller number or
    // polarity asks the next block to send that inlet's value again.
    void set_param(int index, float value) override;
    void panic() override;
    // Render thread.
    void process(int frames, float sample_rate) override;

    uint8_t last_sent(int k) const { return last_sent_[k]; }

private:
    std::atomic<float> channel_{1.0f};
    std::atomic<float> controllers_[kInlets];
    std::atomic<float> polarities_[kInlets];
    std::atomic<int> active_count_{1};
    // Inlets whose last byte the next block forgets (bit k = inlet k).
    std::atomic<uint32_t> resend_{0};
    uint8_t last_sent_[kInlets];
};

}  // namespace tovra
