/*
 * Unpacks a flat array of floats into staged step patterns and plays the committed ones as MIDI
 * notes. process empties the output queue, takes over staged data and then runs the block, in
 * which the inherited step clock calls the hooks defined here. Each lane holds at most one note,
 * whose pitch and end beat are kept apart from the pattern, so its note-off still matches after
 * the pattern changes.
 */
#include "modules/sequencers/pattern_seq.h"

#include <algorithm>

#include "node_factory.h"

namespace tovra {

using seq::blob_int;

// meta_ and full_ are computed from the clamped lanes_, so lanes_ must stay declared before them.
// Eight lanes give 19 and 531 floats, one lane gives 5 and 69.
DSP_PatternSeq::DSP_PatternSeq(int type, int lanes, float marker)
    : StepSequencer(seq::device_seed()),
      lanes_(std::clamp(lanes, 1, kMaxLanes)),
      meta_(2 * lanes_ + 3),
      full_(2 * lanes_ + 3 + kSteps * lanes_),
      marker_(marker) {
    type_id = type;
    // -1 means no note, because 0 is a valid pitch.
    for (int& n : lane_note_) n = -1;
}

void DSP_PatternSeq::read_body(const float* d, Pattern& p) const {
    p.step_length = d[0];
    p.offset = blob_int(d[1]);
    p.loop_steps = blob_int(d[2]);
    for (int l = 0; l < lanes_; ++l) {
        p.pitch[l] = blob_int(d[3 + l], 0, 127);
        p.mute[l] = d[3 + lanes_ + l] > 0.5f ? 1 : 0;
    }
    for (int l = 0; l < kMaxLanes; ++l)
        for (int s = 0; s < kSteps; ++s) p.velocity[l][s] = 0.0f;
}

void DSP_PatternSeq::update_sequence(const float* data, int count) {
    if (count < 1 || !data) return;
    const float first = data[0];
    const bool compact = first == marker_;
    if (!compact && !(first >= 0.0f)) return;  // another module's marker, or NaN
    const int64_t n = count;
    if (compact && n < 10) return;
    if (!compact && n < static_cast<int64_t>(seq::kPatterns) * full_ + 9) return;
    stage([&](seq::SeqHeader& staged_header, Pattern* staged) {
        staged_header = seq::read_header(compact ? data + 1 : data);
        const int64_t steps = static_cast<int64_t>(kSteps) * lanes_;
        // Compact data puts the marker before the nine header floats, so its patterns start at 10;
        // the full layout has no marker and starts at 9.
        int64_t i = 10;
        for (int p = 0; p < seq::kPatterns; ++p) {
            Pattern& pat = staged[p];
            if (!compact) {
                const float* d = data + 9 + static_cast<int64_t>(p) * full_;
                read_body(d, pat);
                for (int l = 0; l < lanes_; ++l)
                    for (int s = 0; s < kSteps; ++s) pat.velocity[l][s] = d[meta_ + l * kSteps + s];
                continue;
            }
            // The flag at d[meta_] must fit too. A pattern without room for it becomes a default
            // one, which is silent because its velocities are zero.
            if (i + meta_ >= n) {
                pat = Pattern();
                continue;
            }
            const float* d = data + i;
            read_body(d, pat);
            const float flag = d[meta_];
            if (flag > 0.5f && i + meta_ + 1 + steps <= n) {
                for (int l = 0; l < lanes_; ++l)
                    for (int s = 0; s < kSteps; ++s) pat.velocity[l][s] = d[meta_ + 1 + l * kSteps + s];
                i += meta_ + 1 + steps;
            } else if (flag > 0.5f) {
                i = n;  // the step block is cut short: the rest of the blob is spent
            } else {
                i += meta_ + 1;
            }
        }
    });
}

void DSP_PatternSeq::note_off(int lane, int frame) {
    if (lane_note_[lane] < 0) return;
    seq::send_note(midi_out[0], false, lane_note_[lane], 0, frame);
    lane_note_[lane] = -1;
}

void DSP_PatternSeq::flush_all_notes(int frame) {
    for (int l = 0; l < kMaxLanes; ++l) note_off(l, frame);
}

void DSP_PatternSeq::before_steps() {
    for (int l = 0; l < lanes_; ++l)
        if (working_.mute[l]) note_off(l, 0);
}

void DSP_PatternSeq::timed_offs(int frame, double x) {
    for (int l = 0; l < lanes_; ++l)
        if (lane_note_[l] >= 0 && lane_off_beat_[l] <= x) note_off(l, frame);
}

void DSP_PatternSeq::fire_step(int step, int frame, double x) {
    for (int l = 0; l < lanes_; ++l) {
        const float v = working_.velocity[l][step];
        // Written as !(v > 0) so that a NaN velocity is skipped as well.
        if (working_.mute[l] || !(v > 0.0f)) continue;
        note_off(l, frame);
        lane_note_[l] = working_.pitch[l];
        lane_off_beat_[l] = x + 0.8 * static_cast<double>(working_.step_length);
        // 0.5 becomes 63. A tiny velocity is raised to 1, since a MIDI note-on with velocity 0
        // counts as a note-off.
        const int vel = static_cast<int>(std::min(v, 1.0f) * 127.0f);
        seq::send_note(midi_out[0], true, lane_note_[l], vel < 1 ? 1 : vel, frame);
    }
}

void DSP_PatternSeq::process(int frames, float sample_rate) {
    midi_out[0].count = 0;
    commit();
    run_block(frames, sample_rate);
}

// Forgets the held notes without sending note-offs, unlike flush_all_notes.
void DSP_PatternSeq::panic() {
    reset_clock_state();
    for (int l = 0; l < kMaxLanes; ++l) {
        lane_note_[l] = -1;
        lane_off_beat_[l] = 0.0;
    }
}

void DSP_PatternSeq::on_will_remove() { flush_all_notes(0); }

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSP_PatternSeq) { return new DSP_PatternSeq(356, 8, -7.0f); }
TOVRA_DEFINE_CREATOR(DSP_PatternSeqSmall) { return new DSP_PatternSeq(353, 1, -8.0f); }
