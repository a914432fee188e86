// The per-sample clock of the step sequencers (Pattern Sequencer, Pattern
// Small, Tracker): Gate and Reset read at every frame, the transport's
// resume without a second trigger of the step under the playhead, and the
// pattern chain evaluated at every sample.
//
// The base holds the staged and committed pattern store and the working
// copy; the derived class (CRTP) keeps its notes and supplies:
//   float step_length() const; int step_offset() const; int loop_steps() const;
//   void flush_all_notes(int frame);
//   void before_steps();                   // once per running block, before the frames
//   void timed_offs(int frame, double x);  // notes that end by clock beat x
//   void fire_step(int step, int frame, double x);  // 0 <= step <= 63
#pragma once

#include <algorithm>
#include <cstdint>

#include "dsp/sanitize.h"
#include "module.h"
#include "modules/sequencers/seq_common.h"

namespace tovra::seq {

template <class Derived, class Pattern>
class StepSequencer : public MidiBase {
public:
    explicit StepSequencer(uint32_t seed) : chain_(seed) { is_anchor = true; }

    SeqUi ui;
    const SeqChain& chain() const { return chain_; }
    int64_t step_index() const { return step_; }
    const Pattern& committed(int p) const { return committed_[p]; }
    const SeqHeader& header() const { return header_; }
    void load_working(int pattern) { working_ = committed_[pattern]; }

protected:
    // Application thread: fill(header, patterns) writes the staged area.
    template <class Fill>
    void stage(Fill&& fill) {
        staging_.write([&] { fill(staged_header_, staged_); });
    }
    // Render thread, block start: a pending blob becomes the committed one.
    void commit() {
        staging_.commit([&] {
            header_ = staged_header_;
            std::copy(std::begin(staged_), std::end(staged_), std::begin(committed_));
        });
    }

    // Clears the clock edges and the chain bookkeeping (no note-offs).
    void reset_clock_state() {
        step_ = -1;
        chain_.last_transport_beat = -1.0;
        chain_.last_gate = 0.0f;
        chain_.started = false;
        chain_.repeat_count = 0;
        chain_.previous_pattern = -1;
    }

    // One block after the commit; `header_` is the committed header.
    void run_block(int frames, float sample_rate) {
        Derived& d = static_cast<Derived&>(*this);
        SeqChain& c = chain_;
        if (!header_.on()) {
            d.flush_all_notes(0);
            step_ = -1;
            ui.stopped();
            c.started = false;
            was_running_ = false;
            return;
        }
        load(c.choose(header_));
        double span = this->span();
        const double b = beats_per_sample(sample_rate);
        if (!(span > 0.0) || !(b > 0.0)) {
            ui.stopped();
            return;
        }
        const bool follow = header_.follows();
        const bool play = header_.play_mode();
        const float* gate = in(0, 0);
        const float* reset = in(1, 0);
        double beat = 0.0, clock = 0.0;
        if (!play) {
            if (!pattern_valid()) {
                stop_block(0);
                return;
            }
            const bool edge = finite_or_zero(reset[0]) >= 0.5f && c.last_reset < 0.5f;
            if (follow && (edge || !c.started)) restart_sequence(0.0);
            c.started = true;
            clock = c.free_beat;
        } else {
            beat = g_transport_beat_position.load(std::memory_order_relaxed);
            if (!g_transport_playing.load(std::memory_order_relaxed)) {
                stop_block(0);
                resync_ = true;
                return;
            }
            if (!pattern_valid()) {
                stop_block(0);
                resync_ = true;
                c.started = false;
                return;
            }
            const bool jump = c.is_jump(beat, frames, b);
            if (jump) {
                d.flush_all_notes(0);
                step_ = -1;
            }
            c.last_transport_beat = beat;
            const bool was_started = c.started;
            if (follow && (jump || !c.started)) restart_sequence(beat);
            c.started = true;
            if (resync_) {
                span = this->span();
                if (!jump && was_started && span > 0.0 && d.step_length() > 0.0f) {
                    const double pos = wrap_beats(follow ? beat - c.anchor_beat : beat, span);
                    step_ = d.step_offset() + trunc_beats(pos / d.step_length());
                }
                resync_ = false;
            }
        }
        d.before_steps();

        span = this->span();
        double step_len = d.step_length();
        int64_t offset = d.step_offset();
        int64_t p = step_;
        bool gated = false;
        for (int f = 0; f < frames; ++f) {
            double x;
            if (play) {
                x = beat + f * b;
            } else {
                const float g = finite_or_zero(gate[f]);
                const float r = finite_or_zero(reset[f]);
                if (g < 0.5f && c.last_gate >= 0.5f) d.flush_all_notes(f);
                c.last_gate = g;
                if (r >= 0.5f && c.last_reset < 0.5f) {
                    d.flush_all_notes(f);
                    c.anchor_beat = 0.0;
                    was_running_ = false;
                    p = -1;
                    clock = 0.0;
                }
                c.last_reset = r;
                x = clock;
                if (g >= 0.5f) {
                    clock += b;
                    gated = true;
                }
            }
            d.timed_offs(f, x);
            if (!(span > 0.0)) continue;
            double pos;
            if (!follow) {
                pos = wrap_beats(x, span);
            } else {
                double local = x - c.anchor_beat;
                for (int n = 0; span > 0.0 && local >= span && n < kMaxPasses; ++n) {
                    c.anchor_beat += span;
                    local -= span;
                    if (c.count_pass(header_)) {
                        load(c.current_pattern);
                        span = this->span();
                        step_len = d.step_length();
                        offset = d.step_offset();
                        local = x - c.anchor_beat;
                        p = -1;
                    }
                }
                pos = local > 0.0 ? local : 0.0;
            }
            if (!(span > 0.0) || !(step_len > 0.0)) continue;
            const int64_t s = offset + trunc_beats(pos / step_len);
            if (s != p) {
                if (s >= 0 && s <= 63) d.fire_step(static_cast<int>(s), f, x);
                p = s;
            }
        }
        step_ = p;
        if (!play) {
            c.free_beat = clock;
            if (gated) {
                was_running_ = true;
            } else if (!was_running_) {
                ui.stopped();
                return;
            }
        }
        ui.show(c.shown(play ? beat : c.free_beat, follow), play || gated);
    }

    SeqHeader header_;
    Pattern working_;

private:
    double span() const {
        const Derived& d = static_cast<const Derived&>(*this);
        return static_cast<double>(d.step_length()) * static_cast<double>(d.loop_steps());
    }
    bool pattern_valid() const {
        const Derived& d = static_cast<const Derived&>(*this);
        return d.loop_steps() >= 1 && d.step_length() > 0.0f;
    }
    void load(int pattern) {
        static_cast<Derived&>(*this).load_working(pattern);
        ui.pattern(pattern);
    }
    void restart_sequence(double anchor) {
        chain_.restart_sequence(header_);
        load(chain_.current_pattern);
        chain_.anchor_beat = anchor;
    }
    void stop_block(int frame) {
        static_cast<Derived&>(*this).flush_all_notes(frame);
        step_ = -1;
        ui.stopped();
    }

    StagedCommit staging_;
    SeqHeader staged_header_;
    Pattern staged_[kPatterns];
    Pattern committed_[kPatterns];

protected:
    SeqChain chain_;
    int64_t step_ = -1;
    bool was_running_ = false;
    bool resync_ = false;
};

}  // namespace tovra::seq
