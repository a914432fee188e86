// MIDI-to-MIDI shaping: MIDI Filter (by kind, channel, key and velocity, with
// an optional channel move), MIDI Channel Filter, MIDI Latch (note-offs held
// back while latched) and MIDI Switch Nx1 (one of up to 16 inputs, or all
// merged). Each passes messages unchanged apart from a channel rewrite and
// drops what does not fit the 64-message output queue.
#pragma once

#include <atomic>
#include <cstdint>

#include "module.h"

namespace tovra {

// Notes a module has let through and owes a note-off for, per channel and key.
class HeldNoteMarks {
public:
    void mark(uint8_t status, uint8_t key) { marks_[status & 0x0F][key & 0x7F] = 1; }
    void clear(uint8_t status, uint8_t key) { marks_[status & 0x0F][key & 0x7F] = 0; }
    // A note-off per mark in channel and key order while the queue has room;
    // every mark is cleared, sent or not.
    void flush_note_offs(MidiQueue& q);
    void clear_all();
    bool any() const;

private:
    uint8_t marks_[16][128] = {};
};

// Base of the four: MIDI in and out on queue 0, poly and anchor flags on.
class MidiStreamModule : public MidiBase {
protected:
    MidiStreamModule();
    // Zeroes voice 0..n-1 of output port 0's signal plane.
    void clear_signal_out(int frames);
};

class MidiFilter : public MidiStreamModule {
public:
    enum Param : int {
        kListenChannel = 0,
        kOutputChannel,
        kPassClock,
        kPassProgramChange,
        kMinKey,
        kMaxKey,
        kMinVelocity,
        kMaxVelocity,
        kPassNotes,
        kPassCC,
        kPassBend,
        kPassChannelPressure,
        kPassPolyPressure,
        kParamCount
    };

    MidiFilter();
    void set_param(int index, float value) override;
    // Render thread.
    void process(int frames, float sample_rate) override;

private:
    std::atomic<float> params_[kParamCount];
};

class MidiChannelFilter : public MidiStreamModule {
public:
    MidiChannelFilter();
    void set_param(int index, float value) override;
    // Render thread.
    void process(int frames, float sample_rate) override;

private:
    std::atomic<float> listen_{0.0f};
    std::atomic<float> output_{0.0f};
};

class MidiLatch : public MidiStreamModule {
public:
    MidiLatch();
    void set_param(int index, float value) override;
    // Graph lock held, no block rendering.
    void panic() override;
    // Render thread.
    void process(int frames, float sample_rate) override;

private:
    void flush(MidiQueue& q);

    std::atomic<float> latch_{0.0f};
    bool was_latched_ = false;
    HeldNoteMarks marks_;
};

class MidiSwitchMerge : public MidiStreamModule {
public:
    static constexpr int kInputs = 16;
    enum Param : int { kMode = 0, kSource = 1, kFirstClock = 2, kCount = 18 };

    MidiSwitchMerge();
    void set_param(int index, float value) override;
    // Graph lock held, no block rendering.
    void panic() override;
    // Render thread.
    void process(int frames, float sample_rate) override;

    int current_source() const { return current_source_; }

private:
    void flush(MidiQueue& q);

    std::atomic<float> mode_{0.0f};
    std::atomic<float> source_{0.0f};
    std::atomic<float> count_{1.0f};
    std::atomic<float> clocks_[kInputs];
    bool was_merge_ = false;
    int current_source_ = 0;
    HeldNoteMarks marks_;
};

// Appends the four channel resets (all notes off, sustain off, mod wheel 0,
// bend centred) for channels 1 to 16 while at most `room_before` messages are
// queued before a channel.
void push_channel_resets(MidiQueue& q, int room_before);

}  // namespace tovra
