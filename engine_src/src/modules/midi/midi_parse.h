// MIDI to polyphonic control signals: the voice allocator shared by the MIDI
// parsers, and MIDI Parse Core, which renders V/Oct, note, gate, velocity and
// polyphonic pressure per voice, sample-accurate to each message's frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "module.h"

namespace tovra {

class MidiParseBase : public MidiBase {
public:
    enum Param : int {
        kMinKey = 0,
        kMaxKey,
        kMinVel,
        kMaxVel,
        kStealMode,
        kNoRepeat,
        kRetrig,
        kGlideTime,
        kParamCount
    };
    enum RetrigMode : int { kPoly = 0, kMono = 1, kLegato = 2 };

    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    void panic() override;
    // Render thread: true while the voice's gate is open or a retrigger gap is pending.
    bool is_voice_internally_active(int voice) const override;

    // Render thread state, readable by tests and the render.
    int32_t voice_key(int v) const { return note_[v]; }
    uint64_t voice_age(int v) const { return age_[v]; }
    float voice_target_pitch(int v) const { return target_[v]; }
    float voice_current_pitch(int v) const { return current_[v]; }
    int held_key_count() const { return held_count_; }
    int32_t last_assigned_voice() const { return last_voice_; }

protected:
    MidiParseBase();

    // Render thread, once per block: consumes input queue 0.
    void process_allocation();

    float param(int index) const { return params_[index].load(std::memory_order_relaxed); }

    int32_t note_[kMaxVoices];
    uint64_t age_[kMaxVoices] = {};
    float target_[kMaxVoices] = {};
    float current_[kMaxVoices] = {};
    uint8_t retrig_[kMaxVoices] = {};
    uint8_t settled_[kMaxVoices] = {};
    int32_t change_frame_[kMaxVoices];
    float gate_snapshot_[kMaxVoices] = {};

private:
    void note_on(int key, int velocity, int frame, int voices);
    void release(int key, int frame, int voices);
    void all_notes_off(int frame);
    int find_free_voice(int voices) const;
    int find_steal_voice(int voices) const;
    bool key_sounding(int key, int voices) const;
    bool add_held(int key);
    void remove_held(int key);

    std::atomic<float> params_[kParamCount];
    // Keys held, oldest first, no duplicates (so at most 128).
    uint8_t held_[128] = {};
    int held_count_ = 0;
    int32_t last_voice_ = -1;
};

class MidiParseCore : public MidiParseBase {
public:
    enum Outlet : int { kVOct = 0, kNote, kGate, kVelocity, kPolyPressure };

    MidiParseCore();
    // Render thread.
    void process(int frames, float sample_rate) override;

    // Tests and benchmarks: true writes every row of every voice that is not
    // settled, each block (the plain form); false (the default) leaves a row
    // alone that already holds the block's constant value.
    static void rewrite_every_row(bool on);

private:
    // Fills frames [0, frames) of outlet row `row` of voice v with value,
    // unless it is known to hold exactly that already.
    void hold(int v, int row, int frames, float value);
    // Bit v: voice v (below poly) neither glides nor changes in this block,
    // and each of its rows already holds the value the block would write
    // over `frames`: rendering it would write nothing. Eight voices at a time.
    uint32_t steady_voices(int poly, int frames) const;
    // The same for voice v alone (for a few voices).
    bool steady_voice(int v, int frames) const;

    // Per outlet and voice: the row holds held_bits_ over its first
    // held_frames_ frames, as this module last wrote it (0 frames: unknown).
    uint32_t held_bits_[5][kMaxVoices] = {};
    uint16_t held_frames_[5][kMaxVoices] = {};
};

}  // namespace tovra
