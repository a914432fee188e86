// Arpeggiator: turns the keys held at its inlet into a tempo-synced stream of
// notes on MIDI channel 1, stepping through a sequence built from the keys,
// the Mode and the octave span; with Power off it passes its input through.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>

#include "module.h"

namespace tovra {

class MidiArpeggiator : public MidiBase {
public:
    enum Param : int { kPower = 0, kDivision, kMode, kOctaves, kGateLength, kSwing, kLatch, kHold, kParamCount };
    enum Mode : int {
        kUp = 0,
        kDown,
        kUpDown,
        kDownUp,
        kUpAndDown,
        kDownAndUp,
        kConverge,
        kDiverge,
        kConAndDiverge,
        kPinkyUp,
        kPinkyUpDown,
        kThumbUp,
        kThumbUpDown,
        kAsPlayed,
        kAsPlayedRev,
        kChord,
        kRandom,
        kRandomOther,
        kRandomOnce,
        kModeCount
    };
    static constexpr int kMaxKeys = 128;
    static constexpr int kMaxExpanded = 512;
    static constexpr int kMaxSequence = 1024;

    MidiArpeggiator();
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Graph lock held, no block rendering: back to the reset state. The notes
    // still sounding get their note-offs at the start of the next block.
    void panic() override;
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Render thread, as the module leaves the graph.
    void on_will_remove() override;

    int sequence_length() const { return seq_len_; }
    const uint8_t* sequence() const { return seq_; }
    int playing_count() const { return playing_len_; }
    int32_t step_counter() const { return step_; }

private:
    struct KeyList {
        uint8_t keys[kMaxKeys];
        int count = 0;
        bool contains(int k) const;
        void add(int k);  // when absent and there is room
        bool remove(int k);
        void clear() { count = 0; }
    };

    float param(int i) const { return params_[i].load(std::memory_order_relaxed); }
    void reset_sequencer();
    void input_note(const MidiEvent& e, bool latched, bool& rebuild);
    void rebuild_sequence(int mode, int octaves);
    void release_playing(MidiQueue& q, int frame);
    void send_step(MidiQueue& q, int mode, bool hold, int frame);
    void send_note(MidiQueue& q, int note, bool hold, int frame);
    void emit_pending_releases(MidiQueue& q);

    std::atomic<float> params_[kParamCount];
    KeyList held_;
    KeyList arp_;
    KeyList pass_;
    uint8_t seq_[kMaxSequence];
    int seq_len_ = 0;
    uint8_t playing_[kMaxSequence];
    int playing_len_ = 0;
    uint8_t bag_[kMaxSequence];
    int bag_len_ = 0;
    int bag_pos_ = 0;
    float phase_ = 1.0f;
    int32_t step_ = 0;
    bool step_fired_ = false;
    bool released_ = true;
    uint8_t velocity_ = 100;
    int32_t last_random_ = -1;
    float prev_power_ = 1.0f;
    float prev_latch_ = 0.0f;
    // Keys owed a note-off after a panic (bit per key).
    bool release_pending_[128] = {};
    bool any_release_pending_ = false;
    std::mt19937 rng_;
};

}  // namespace tovra
