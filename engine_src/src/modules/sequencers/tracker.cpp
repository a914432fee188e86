/*
 * Unpacks a flat float blob into sixteen patterns and plays the current one as notes on four MIDI
 * outlets. The blob is first written to a staged area; process() commits it at the start of a
 * block and then runs the shared step clock. That clock calls back into fire_step() and
 * flush_all_notes(). Both rely on track_note_, the note sounding on each track, to pair note-ons
 * with their note-offs.
 */
#include "modules/sequencers/tracker.h"

#include <algorithm>

#include "node_factory.h"

namespace tovra {

namespace {

void read_meta(const float* d, TrackerData& p) {
    p.step_length = d[0];
    p.offset = seq::blob_int(d[1]);
    p.loop_rows = seq::blob_int(d[2]);
}

// Cells lie track by track as (note, velocity) pairs: track 1, row 2 starts at (64 + 2) * 2 = 132.
void read_cells(const float* d, TrackerData& p) {
    for (int t = 0; t < TrackerData::kTracks; ++t)
        for (int r = 0; r < TrackerData::kRows; ++r) {
            p.cells[t][r][0] = d[(t * TrackerData::kRows + r) * 2];
            p.cells[t][r][1] = d[(t * TrackerData::kRows + r) * 2 + 1];
        }
}

}  // namespace

DSP_Tracker::DSP_Tracker() : StepSequencer(next_engine_seed()) { type_id = 357; }

void DSP_Tracker::update_sequence(const float* data, int count) {
    if (count < 1 || !data) return;
    const bool compact = data[0] == -7.0f;
    const int64_t n = count;
    // Checked before staging, so a blob that is too short leaves the earlier patterns in place.
    if (compact ? n < 10 : n < kFullFormCount) return;
    stage([&](seq::SeqHeader& staged_header, TrackerData* staged) {
        staged_header = seq::read_header(compact ? data + 1 : data);
        // The compact form has a marker before the 9 header floats, so bodies start at 10.
        int64_t i = 10;
        for (int p = 0; p < seq::kPatterns; ++p) {
            TrackerData& pat = staged[p];
            if (!compact) {
                // Each full body is 3 settings plus 512 cell floats; pattern 2 starts at 9 + 1030
                // = 1039.
                const float* d = data + 9 + static_cast<int64_t>(p) * 515;
                read_meta(d, pat);
                read_cells(d + 3, pat);
                continue;
            }
            if (n < i + 4) {
                // The position stays put, so the patterns after this one get defaults too.
                pat.trk_default_pattern();
                continue;
            }
            const float* d = data + i;
            read_meta(d, pat);
            // Written as a negation so that a NaN flag also means no cells follow.
            if (!(d[3] > 0.5f)) {
                pat.trk_fill_empty_steps();
                i += 4;
            } else if (i + 4 + 512 <= n) {
                read_cells(d + 4, pat);
                i += 516;
            } else {
                pat.trk_fill_empty_steps();
                i = n;  // the cells are cut short: the rest of the blob is spent
            }
        }
    });
}

void DSP_Tracker::note_off(int track, int frame) {
    if (track_note_[track] < 0) return;
    seq::send_note(midi_out[track], false, track_note_[track], 0, frame);
    track_note_[track] = -1;
}

void DSP_Tracker::flush_all_notes(int frame) {
    for (int t = 0; t < TrackerData::kTracks; ++t) note_off(t, frame);
}

void DSP_Tracker::fire_step(int row, int frame, double) {
    for (int t = 0; t < TrackerData::kTracks; ++t) {
        const float note = working_.cells[t][row][0];
        if (note == -2.0f) {
            note_off(t, frame);
        } else if (note >= 0.0f && note <= 127.0f) {
            // Ends the old note first, as a track holds one note. An empty cell (-1) matches
            // neither branch and lets the note ring on.
            note_off(t, frame);
            track_note_[t] = static_cast<int>(note);
            const float v = std::clamp(finite_or_zero(working_.cells[t][row][1]), 0.0f, 99.0f);
            const int vel = static_cast<int>(v / 99.0f * 127.0f);
            // Velocity 50 becomes 64; 0 is raised to 1 because MIDI reads a note-on with velocity
            // 0 as a note-off.
            seq::send_note(midi_out[t], true, track_note_[t], vel < 1 ? 1 : vel, frame);
        }
    }
}

void DSP_Tracker::process(int frames, float sample_rate) {
    // Must precede run_block(), which queues this block's events.
    for (int t = 0; t < TrackerData::kTracks; ++t) midi_out[t].count = 0;
    commit();
    run_block(frames, sample_rate);
}

// Forgets the sounding notes without queuing note-offs.
void DSP_Tracker::panic() {
    reset_clock_state();
    was_running_ = false;
    chain_.anchor_beat = 0.0;
    for (int& n : track_note_) n = -1;
}

void DSP_Tracker::on_will_remove() { flush_all_notes(0); }

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSP_Tracker) { return new DSP_Tracker(); }
