// Tracker: four monophonic tracks of rows (note with velocity, OFF, or
// nothing), each track on its own MIDI outlet.
#pragma once

#include <cstdint>

#include "modules/sequencers/step_sequencer.h"

namespace tovra {

struct TrackerData {
    static constexpr int kTracks = 4;
    static constexpr int kRows = 64;
    float step_length = 0.25f;
    int offset = 0;
    int loop_rows = 64;
    // (note, velocity): note -1 empty, -2 OFF, 0..127 a note; velocity 0..99.
    float cells[kTracks][kRows][2];

    TrackerData() { trk_fill_empty_steps(); }
    void trk_default_pattern() { *this = TrackerData(); }
    void trk_fill_empty_steps() {
        for (auto& track : cells)
            for (auto& cell : track) {
                cell[0] = -1.0f;
                cell[1] = 0.0f;
            }
    }
};

class DSP_Tracker : public seq::StepSequencer<DSP_Tracker, TrackerData> {
public:
    static constexpr int kFullFormCount = 9 + 16 * 515;

    DSP_Tracker();

    // Application thread, graph lock held.
    void update_sequence(const float* data, int count);
    void process(int frames, float sample_rate) override;
    void panic() override;
    void on_will_remove() override;

    int track_note(int t) const { return track_note_[t]; }

    // The step clock's hooks.
    float step_length() const { return working_.step_length; }
    int step_offset() const { return working_.offset; }
    int loop_steps() const { return working_.loop_rows; }
    void flush_all_notes(int frame);
    void before_steps() {}
    void timed_offs(int, double) {}
    void fire_step(int row, int frame, double x);

private:
    void note_off(int track, int frame);

    int track_note_[TrackerData::kTracks] = {-1, -1, -1, -1};
};

}  // namespace tovra
