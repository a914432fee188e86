// Piano Roll: 16 patterns of freely placed notes, each with its own loop,
// played as a MIDI note stream exact to the frame, at most 32 notes at once.
#pragma once

#include <cstdint>

#include "module.h"
#include "modules/sequencers/seq_common.h"

namespace tovra {

class DSP_PianoRoll : public MidiBase {
public:
    static constexpr int kMaxNotes = 1024;
    static constexpr int kSlots = 32;
    static constexpr int kMaxPendingEvents = 64;

    struct Note {
        float start = 0.0f;   // beats
        float length = 0.0f;  // beats
        float pitch = 0.0f;   // 0..127
        float velocity = 0.0f;  // 0..1
    };
    struct Pattern {
        float loop_start = 0.0f;
        float loop_length = 0.0f;
        int count = 0;
        Note notes[kMaxNotes];
    };

    DSP_PianoRoll();

    // Application thread, graph lock held.
    void update_sequence(const float* data, int count);
    void process(int frames, float sample_rate) override;
    void panic() override;
    void on_will_remove() override;

    // Note-offs at `frame` for every sounding note; all slots free.
    void flush_all_notes(int frame);
    // The frame at which pattern time `time` falls inside a block that starts
    // at beat `block_start` (follow off), or -1.
    static int local_to_frame(double time, double block_start, double beats_per_sample, int frames,
                              double loop_start, double loop_length);

    seq::SeqUi ui;
    const seq::SeqChain& chain() const { return chain_; }
    const Pattern& committed(int p) const { return committed_[p]; }
    const seq::SeqHeader& header() const { return header_; }
    int sounding() const;

private:
    struct PendingEvent {
        int frame;
        uint8_t status;
        int note_index;
        uint8_t pitch;
        uint8_t velocity;
    };

    void load_working(int pattern);
    void remap_after_commit(int pattern);
    void restart_sequence(double anchor);
    // The beat a note ends at (its start plus length, clipped to the loop's end
    // for a note that starts in the loop).
    float note_end(const Note& n) const;
    // The frame of pattern time s inside segment [t0, t1) over frames [f0, f1).
    bool map_time(float s, double t0, double t1, int f0, int f1, double b, int frames, int& frame) const;
    void run_segment(double t0, double t1, int f0, int f1, double b, int frames);
    void note_off_slot(int slot, int frame);

    seq::StagedCommit staging_;
    seq::SeqHeader staged_header_;
    seq::SeqHeader header_;
    Pattern staged_[seq::kPatterns];
    Pattern committed_[seq::kPatterns];
    Pattern working_;
    bool data_changed_ = false;
    bool follow_ = false;
    int slot_note_[kSlots];
    int slot_pitch_[kSlots];
    PendingEvent events_[kMaxPendingEvents] = {};
    // Per note of the working copy: 1 + the slot that holds it, 0 when none.
    uint8_t holder_[kMaxNotes] = {};
    seq::SeqChain chain_;
};

}  // namespace tovra
