#include "modules/sequencers/piano_roll.h"

#include <algorithm>
#include <cmath>

#include "dsp/sanitize.h"
#include "node_factory.h"

namespace tovra {

namespace {

// The first beat in [t0, t1) at which pattern time s sounds. `origin` is the
// beat where the loop start falls (the pass anchor with follow on, the loop
// start itself with follow off). Times before the loop start, and every time
// of a pattern without a loop, have the one candidate. With `own_time` (follow
// off), a time at or after the loop's end sounds from its own beat on, once a
// loop: the search starts one loop earlier and skips beats before s, so such
// a time is not lost when a block starts exactly on it, and the end of a note
// drawn there is found after its start.
bool event_beat(double s, double ls, double ll, double origin, double t0, double t1, double& e, bool own_time) {
    const double base = origin + (s - ls);
    if (!(ll > 0.0) || s < ls) {
        e = base;
        return e >= t0 && e < t1;
    }
    const bool past_end = own_time && s >= ls + ll;
    const double m0 = std::floor((t0 - origin) / ll) - (past_end ? 1.0 : 0.0);
    const double span = std::ceil((t1 - t0) / ll);
    const int tries = (span > 1.0 ? (span < 1.0e6 ? static_cast<int>(span) : 1000000) : 1) + 2 + (past_end ? 1 : 0);
    for (int k = 0; k < tries; ++k) {
        e = base + (m0 + k) * ll;
        if (e >= t1) return false;
        if (e >= t0 && (!past_end || e >= s)) return true;
    }
    return false;
}

// A quotient of beats by beats per sample, as a frame count (saturated).
int frames_of(double q) {
    if (!(q >= 0.0)) return q < 0.0 ? -1 : 0;
    return q < 1.0e9 ? static_cast<int>(q) : 1000000000;
}

}  // namespace

DSP_PianoRoll::DSP_PianoRoll() : chain_(next_engine_seed()) {
    type_id = 350;
    is_anchor = true;
    working_.loop_length = 4.0f;
    for (int i = 0; i < kSlots; ++i) slot_note_[i] = slot_pitch_[i] = -1;
}

void DSP_PianoRoll::update_sequence(const float* data, int count) {
    if (!data || count < 10) return;
    staging_.write([&] {
        staged_header_ = seq::read_header(data);
        seq::read_variable_patterns(data, count, 10, 4, kMaxNotes, staged_, [](Pattern& pat, const float* d, int kept) {
            for (int k = 0; k < kept; ++k) {
                Note& note = pat.notes[k];
                note.start = d[4 * k];
                note.length = d[4 * k + 1];
                note.pitch = std::clamp(finite_or_zero(d[4 * k + 2]), 0.0f, 127.0f);
                note.velocity = std::clamp(finite_or_zero(d[4 * k + 3]), 0.0f, 1.0f);
            }
        });
    });
}

void DSP_PianoRoll::load_working(int pattern) { seq::copy_counted(committed_[pattern], working_, &Pattern::notes); }

int DSP_PianoRoll::sounding() const {
    int n = 0;
    for (int s : slot_note_) n += s >= 0;
    return n;
}

void DSP_PianoRoll::note_off_slot(int slot, int frame) {
    seq::send_note(midi_out[0], false, slot_pitch_[slot], 0, frame);
    slot_note_[slot] = slot_pitch_[slot] = -1;
}

void DSP_PianoRoll::flush_all_notes(int frame) {
    for (int i = 0; i < kSlots; ++i)
        if (slot_note_[i] >= 0) note_off_slot(i, frame);
}

void DSP_PianoRoll::remap_after_commit(int pattern) {
    float old_start[kSlots], old_pitch[kSlots];
    for (int i = 0; i < kSlots; ++i) {
        old_start[i] = old_pitch[i] = -1.0e9f;
        if (slot_note_[i] < 0 || slot_note_[i] >= working_.count) continue;
        old_start[i] = working_.notes[slot_note_[i]].start;
        old_pitch[i] = working_.notes[slot_note_[i]].pitch;
    }
    load_working(pattern);
    for (int i = 0; i < kSlots; ++i) {
        if (slot_note_[i] < 0) continue;
        int found = -1;
        for (int k = 0; k < working_.count && found < 0; ++k)
            if (std::fabs(working_.notes[k].start - old_start[i]) < 0.001f &&
                std::fabs(working_.notes[k].pitch - old_pitch[i]) < 0.001f)
                found = k;
        if (found >= 0) slot_note_[i] = found;
        else note_off_slot(i, 0);
    }
}

void DSP_PianoRoll::restart_sequence(double anchor) {
    const int before = chain_.current_pattern;
    chain_.restart_sequence(header_);
    // The slots point into the working copy: a restart onto another pattern
    // ends what the old one left sounding.
    if (chain_.current_pattern != before) flush_all_notes(0);
    load_working(chain_.current_pattern);
    ui.pattern(chain_.current_pattern);
    chain_.anchor_beat = anchor;
}

float DSP_PianoRoll::note_end(const Note& n) const {
    const float end = n.start + n.length;
    const float ls = working_.loop_start, ll = working_.loop_length;
    if (!(ll > 0.0f)) return end;
    const float loop_end = ls + ll;
    // A note that starts in the loop ends by the loop's end at the latest,
    // which is the instant the next pass starts at the loop start.
    if (n.start >= ls && n.start < loop_end && end >= loop_end) return ls;
    return end;
}

bool DSP_PianoRoll::map_time(float s, double t0, double t1, int f0, int f1, double b, int frames, int& frame) const {
    const double ls = working_.loop_start, ll = working_.loop_length;
    double e;
    if (!event_beat(s, ls, ll, follow_ ? chain_.anchor_beat : ls, t0, t1, e, !follow_)) return false;
    const int q = frames_of((e - t0) / b);
    if (follow_) frame = std::min(q < 0 ? f0 : f0 + q, f1 - 1);
    else frame = std::clamp(q, 0, frames - 1);
    return true;
}

int DSP_PianoRoll::local_to_frame(double time, double block_start, double b, int frames, double loop_start,
                                  double loop_length) {
    if (!(b > 0.0) || frames < 1) return -1;
    double e;
    if (!event_beat(time, loop_start, loop_length, loop_start, block_start, block_start + frames * b, e, true))
        return -1;
    return std::clamp(frames_of((e - block_start) / b), 0, frames - 1);
}

void DSP_PianoRoll::run_segment(double t0, double t1, int f0, int f1, double b, int frames) {
    if (!(t1 > t0) || f1 <= f0) return;
    int n = 0;
    int off_frame[kSlots];
    for (int i = 0; i < kSlots; ++i) {
        off_frame[i] = -1;
        const int idx = slot_note_[i];
        if (idx < 0) continue;
        holder_[idx] = static_cast<uint8_t>(i + 1);
        int fr;
        if (n < kMaxPendingEvents && map_time(note_end(working_.notes[idx]), t0, t1, f0, f1, b, frames, fr)) {
            events_[n++] = PendingEvent{fr, 0x80, idx, static_cast<uint8_t>(slot_pitch_[i]), 0};
            off_frame[i] = fr;
        }
    }
    for (int k = 0; k < working_.count && n < kMaxPendingEvents; ++k) {
        const Note& note = working_.notes[k];
        // With follow off, a note drawn more than one block's span of beats
        // past the loop's end never starts (one at the end itself does).
        if (!follow_ && working_.loop_length > 0.0f &&
            note.start - (working_.loop_start + working_.loop_length) > frames * b)
            continue;
        int fs;
        if (!map_time(note.start, t0, t1, f0, f1, b, frames, fs)) continue;
        // A held note starts again only where its own note-off, collected
        // above, comes first (a note as long as the loop).
        if (holder_[k] != 0) {
            const int of = off_frame[holder_[k] - 1];
            if (of < 0 || of > fs) continue;
        }
        const int vel = static_cast<int>(note.velocity * 127.0f);
        events_[n++] = PendingEvent{fs, 0x90, k, static_cast<uint8_t>(note.pitch), static_cast<uint8_t>(vel < 1 ? 1 : vel)};
        int fe;
        if (n < kMaxPendingEvents && map_time(note_end(note), t0, t1, f0, f1, b, frames, fe) && fe > fs)
            events_[n++] = PendingEvent{fe, 0x80, k, static_cast<uint8_t>(note.pitch), 0};
    }
    for (int i = 0; i < kSlots; ++i)
        if (slot_note_[i] >= 0) holder_[slot_note_[i]] = 0;

    // By frame, note-offs first at equal frames.
    for (int i = 1; i < n; ++i) {
        const PendingEvent e = events_[i];
        int j = i;
        while (j > 0 && (events_[j - 1].frame > e.frame ||
                         (events_[j - 1].frame == e.frame && events_[j - 1].status > e.status))) {
            events_[j] = events_[j - 1];
            --j;
        }
        events_[j] = e;
    }
    for (int i = 0; i < n; ++i) {
        const PendingEvent& e = events_[i];
        if (e.status == 0x80) {
            for (int s = 0; s < kSlots; ++s)
                if (slot_note_[s] == e.note_index) {
                    note_off_slot(s, e.frame);
                    break;
                }
        } else {
            for (int s = 0; s < kSlots; ++s)
                if (slot_note_[s] < 0) {
                    slot_note_[s] = e.note_index;
                    slot_pitch_[s] = e.pitch;
                    seq::send_note(midi_out[0], true, e.pitch, e.velocity, e.frame);
                    break;
                }
        }
    }
}

void DSP_PianoRoll::process(int frames, float sample_rate) {
    midi_out[0].count = 0;
    if (staging_.commit([&] {
            header_ = staged_header_;
            for (int p = 0; p < seq::kPatterns; ++p) seq::copy_counted(staged_[p], committed_[p], &Pattern::notes);
        }))
        data_changed_ = true;
    if (!header_.on()) {
        flush_all_notes(0);
        ui.stopped();
        chain_.started = false;
        return;
    }
    const int pattern = chain_.choose(header_);
    ui.pattern(pattern);
    if (data_changed_) {
        remap_after_commit(pattern);
        data_changed_ = false;
    } else {
        load_working(pattern);
    }

    const double b = seq::beats_per_sample(sample_rate);
    if (!(b > 0.0)) {
        ui.stopped();
        return;
    }
    follow_ = header_.follows();
    seq::SeqChain& c = chain_;
    double t0;
    if (header_.play_mode()) {
        if (!g_transport_playing.load(std::memory_order_relaxed)) {
            flush_all_notes(0);
            ui.stopped();
            return;
        }
        const double beat = g_transport_beat_position.load(std::memory_order_relaxed);
        const bool jump = c.is_jump(beat, frames, b);
        if (jump) flush_all_notes(0);
        c.last_transport_beat = beat;
        if (follow_ && (jump || !c.started)) restart_sequence(beat);
        c.started = true;
        t0 = beat;
    } else {
        const float r = finite_or_zero(in(1, 0)[0]);
        const float g = finite_or_zero(in(0, 0)[0]);
        const bool edge = r >= 0.5f && c.last_reset < 0.5f;
        c.last_reset = r;
        if (edge) {
            c.free_beat = 0.0;
            flush_all_notes(0);
        }
        if (g < 0.5f) {
            if (c.last_gate >= 0.5f) flush_all_notes(0);
            c.last_gate = g;
            ui.show(c.shown(c.free_beat, follow_), false);
            return;
        }
        c.last_gate = g;
        if (follow_ && (edge || !c.started)) restart_sequence(0.0);
        c.started = true;
        t0 = c.free_beat;
        c.free_beat += frames * b;
    }
    const double t1 = t0 + frames * b;
    ui.show(c.shown(t0, follow_), true);

    if (!follow_ || !(working_.loop_length > 0.0f)) {
        run_segment(t0, t1, 0, frames, b, frames);
        return;
    }
    double seg = t0;
    int cursor = 0;
    for (int passes = 0;; ++passes) {
        const double ll = working_.loop_length;
        if (passes >= seq::kMaxPasses || !(ll > 0.0)) {
            run_segment(seg, t1, cursor, frames, b, frames);
            return;
        }
        const double pass_end = c.anchor_beat + ll;
        const double k = std::ceil((pass_end - seg) / b - 1e-9);
        if (k > frames) {
            run_segment(seg, t1, cursor, frames, b, frames);
            return;
        }
        if (k == frames) {
            run_segment(seg, pass_end, cursor, frames, b, frames);
            return;
        }
        const int next = std::max(cursor, k > 0.0 ? static_cast<int>(k) : 0);
        run_segment(seg, pass_end, cursor, next, b, frames);
        c.anchor_beat = pass_end;
        if (c.count_pass(header_)) {
            flush_all_notes(std::min(next, frames - 1));
            load_working(c.current_pattern);
            ui.pattern(c.current_pattern);
        }
        seg = pass_end;
        cursor = next;
    }
}

void DSP_PianoRoll::panic() {
    chain_.last_transport_beat = -1.0;
    for (int i = 0; i < kSlots; ++i) slot_note_[i] = slot_pitch_[i] = -1;
    chain_.last_gate = 0.0f;
    chain_.repeat_count = 0;
    chain_.anchor_beat = 0.0;
    chain_.started = false;
    chain_.previous_pattern = -1;
}

void DSP_PianoRoll::on_will_remove() { flush_all_notes(0); }

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSP_PianoRoll) { return new DSP_PianoRoll(); }
