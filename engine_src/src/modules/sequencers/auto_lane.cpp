/*
 * Renders a looping curve of evenly spaced values as a smoothed control signal, timed in beats.
 * update_sequence() fills a staged copy that process() commits at the start of a block; process()
 * then settles the pattern, takes the block's start beat from the transport or from a gated
 * free-running counter, and renders. In follow mode it counts finished loops at the block's end
 * and may choose another pattern, which starts with the next block. held_ carries the last output
 * between blocks and is what a paused lane repeats.
 */
#include "modules/sequencers/auto_lane.h"

#include <algorithm>
#include <cmath>

#include "dsp/sanitize.h"
#include "node_factory.h"

namespace tovra {

DSP_AutoLane::DSP_AutoLane() : chain_(next_engine_seed()) {
    type_id = 359;
    is_anchor = true;
    for (Pattern* store : {staged_, committed_})
        for (int p = 0; p < seq::kPatterns; ++p) std::fill(store[p].values, store[p].values + kMaxValues, 0.5f);
}

void DSP_AutoLane::update_sequence(const float* data, int count) {
    // Index 10 holds the polarity and patterns start at 11, so anything shorter than 11 values is
    // ignored whole.
    if (!data || count < 11) return;
    staging_.write([&] {
        staged_header_ = seq::read_header(data);
        staged_polarity_ = data[10];
        seq::read_variable_patterns(data, count, 11, 1, kMaxValues, staged_,
                                    [](Pattern& pat, const float* d, int kept) { std::copy(d, d + kept, pat.values); });
    });
}

float DSP_AutoLane::sample_curve(const Pattern& p, double phase) {
    if (p.count <= 0) return 0.5f;
    if (p.count == 1) return p.values[0];
    // Values spread evenly from phase 0 to 1. With 5 values, phase 0.6 gives x = 2.4: 60% of value
    // 2 plus 40% of value 3. Keeping the phase below 1 and i at most count - 2 keeps i + 1 inside
    // the pattern.
    const double x = std::min(std::max(phase, 0.0), 0.9999999) * (p.count - 1);
    const int i = std::clamp(static_cast<int>(x), 0, p.count - 2);
    const double frac = x - i;
    return static_cast<float>(p.values[i] * (1.0 - frac) + p.values[i + 1] * frac);
}

void DSP_AutoLane::hold(int frames) {
    float* out0 = out(0, 0);
    for (int f = 0; f < frames; ++f) out0[f] = held_;
}

void DSP_AutoLane::restart_sequence(double anchor) {
    chain_.restart_sequence(header_);
    pass_count_ = 0;
    // Must follow the chain restart, which can change current_pattern.
    playing_ = &committed_[chain_.current_pattern];
    ui.pattern(chain_.current_pattern);
    chain_.anchor_beat = anchor;
}

void DSP_AutoLane::process(int frames, float sample_rate) {
    staging_.commit([&] {
        header_ = staged_header_;
        polarity_ = staged_polarity_;
        for (int p = 0; p < seq::kPatterns; ++p) seq::copy_counted(staged_[p], committed_[p], &Pattern::values);
    });
    seq::SeqChain& c = chain_;
    if (!header_.on()) {
        ui.stopped();
        c.started = false;
        // Switching the lane off drops the output to 0; the other pauses below keep the last
        // value.
        held_ = 0.0f;
        hold(frames);
        return;
    }
    const bool follow = header_.follows();
    bool reanchor = false;
    if (!follow) {
        c.follow_latch = false;
        c.current_pattern = header_.edit;
    } else {
        // The first block in follow mode forces a restart and forgets an old pending switch. Later
        // blocks pick up the switch chosen at the end of the previous one and re-anchor to it.
        if (!c.follow_latch) {
            c.started = false;
            switch_pending_ = false;
        } else if (switch_pending_) {
            switch_pending_ = false;
            reanchor = true;
        }
        c.follow_latch = true;
    }
    if (c.current_pattern < 0 || c.current_pattern >= seq::kPatterns) c.current_pattern = 0;
    ui.pattern(c.current_pattern);
    playing_ = &committed_[c.current_pattern];

    const double b = seq::beats_per_sample(sample_rate);
    // Written as a negation so that a NaN rate also lands here.
    if (!(b > 0.0)) {
        hold(frames);
        return;
    }
    double t;
    if (header_.play_mode()) {
        const double beat = g_transport_beat_position.load(std::memory_order_relaxed);
        const double previous = c.last_transport_beat;
        c.last_transport_beat = beat;
        if (!g_transport_playing.load(std::memory_order_relaxed)) {
            ui.stopped();
            c.started = false;
            hold(frames);
            return;
        }
        // A beat lower than the last one means the transport was moved back, so the chain starts
        // over from there.
        if (follow && (!c.started || beat < previous)) restart_sequence(beat);
        c.started = true;
        if (reanchor) {
            pass_count_ = 0;
            c.anchor_beat = beat;
        }
        t = beat;
    } else {
        const float r = finite_or_zero(in(1, 0)[0]);
        const float g = finite_or_zero(in(0, 0)[0]);
        const bool edge = r >= 0.5f && c.last_reset < 0.5f;
        c.last_reset = r;
        c.last_gate = g;
        // Reset rewinds the counter even while the gate is low. A low gate freezes the counter, so
        // playback resumes where it paused.
        if (edge) c.free_beat = 0.0;
        if (g < 0.5f) {
            ui.show(c.shown(c.free_beat, follow), false);
            hold(frames);
            return;
        }
        if (follow && (edge || !c.started)) restart_sequence(0.0);
        c.started = true;
        t = c.free_beat;
        if (reanchor) {
            pass_count_ = 0;
            c.anchor_beat = t;
        }
        c.free_beat += frames * b;
    }
    ui.show(c.shown(t, follow), true);

    const Pattern& pat = *playing_;
    const double ll = pat.loop_length;
    const double origin = follow ? c.anchor_beat : static_cast<double>(pat.loop_start);
    const bool bipolar = polarity_ >= 0.5f;
    float* out0 = out(0, 0);
    for (int f = 0; f < frames; ++f) {
        // With length 4 and origin 1, beat 10 is 9 beats in, 1 into the loop, so phase 0.25. Beats
        // before the origin stay at phase 0.
        const double phase = ll > 0.0 ? std::fmod(std::max(t + f * b - origin, 0.0), ll) / ll : 0.0;
        float v = sample_curve(pat, phase);
        if (bipolar) v = 2.0f * v - 1.0f;
        // A step from 0 to 1 comes out as 0.3, 0.51, 0.657 and so on. The finite check keeps a bad
        // value from feeding back through held_.
        held_ = finite_or_zero(0.3f * v + 0.7f * held_);
        out0[f] = held_;
    }

    if (!follow || !(ll > 0.0)) return;
    // Measured at the block's end: with length 4, 8.01 beats past the anchor make 2 passes.
    const int64_t passes = seq::trunc_beats(std::floor((t + frames * b - c.anchor_beat) / ll));
    if (passes <= pass_count_) return;
    const int64_t grown = static_cast<int64_t>(c.repeat_count) + (passes - pass_count_);
    c.repeat_count = static_cast<int>(std::min<int64_t>(grown, INT32_MAX));
    pass_count_ = passes;
    // Repeats of 0 moves on after one pass, 1 after two. If the same pattern is picked again, the
    // count restarts and the loop runs on without a new anchor.
    if (c.repeat_count > header_.repeats && !switch_pending_) {
        c.repeat_count = 0;
        const int next = c.pick_next_pattern(header_);
        if (next != c.current_pattern) {
            c.previous_pattern = c.current_pattern;
            c.current_pattern = next;
            switch_pending_ = true;
        }
    }
}

void DSP_AutoLane::panic() {
    chain_.started = false;
    // Below any beat from 0 up, so the next transport beat does not look like a jump back.
    chain_.last_transport_beat = -1.0;
    chain_.free_beat = 0.0;
    chain_.last_reset = 0.0f;
    held_ = 0.0f;
    ui.stopped();
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSP_AutoLane) { return new DSP_AutoLane(); }
