/*
 * Runs one of seven control signal tools per block, and a separate sample-and-hold, with memory
 * kept per voice so that gates, counters and slews carry on across block borders. CVTools::process
 * first takes a pending reset, then dispatches on the operation, and lastly zeroes its own input
 * rows, which must stay after the tools have read them. The stateless tools go through map_awake,
 * while the gate and slew tools load a voice's state, run the frames and store it back.
 * SampleAndHold follows the same pattern with its held value and last trigger sample.
 */
#include "modules/utilities/cv_tools.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/param_values.h"
#include "dsp/sanitize.h"
#include "module.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Shared by gate_length and SampleAndHold: a rising edge is a sample at or above this level after
// one below it.
constexpr float kGateLevel = 0.5f;

// A stateless tool over every awake voice: out = f(in), non-finite in read as 0.
template <class F>
void map_awake(Module& m, int voices, int frames, F f) {
    for (int v = 0; v < voices; ++v) {
        if (!m.awake(v)) continue;
        float* out = output_row(m, 0, v);
        if (!out) continue;
        const float* in = input_row(m, 0, v);
        // The result is checked as well as the input because f can overflow: a finite x near the
        // float limit times 12 is infinite and is written as 0.
        for (int i = 0; i < frames; ++i) out[i] = finite_or_zero(f(finite_or_zero(in[i])));
    }
}

inline float slew_coef(float seconds, float sr) { return std::exp(-1.0f / (seconds * sr)); }

}  // namespace

CVTools::CVTools() {
    type_id = 69;
    is_poly = true;
    // Pairs with the memset at the end of process. With inputs kept but not cleared, the wires
    // would add onto samples already used.
    keeps_inputs = true;
    writes_every_voice = true;
}

void CVTools::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    case kOperation: op_.store(std::clamp(param_truncate(value + 0.5f), 0, 6), std::memory_order_relaxed); break;
    case kThreshold: threshold_.store(std::clamp(value, 0.0f, 1.0f), std::memory_order_relaxed); break;
    case kTime: hold_ms_.store(std::max(value, 0.0f), std::memory_order_relaxed); break;
    case kLength: length_ms_.store(std::max(value, 1.0f), std::memory_order_relaxed); break;
    case kRectMode: rect_mode_.store(std::clamp(param_truncate(value), 0, 4), std::memory_order_relaxed); break;
    // Milliseconds become seconds, so 250 is stored as 0.25. The 1 ms floor keeps slew_coef from
    // dividing by zero.
    case kRise: rise_.set(std::max(value / 1000.0f, 0.001f)); break;
    case kFall: fall_.set(std::max(value / 1000.0f, 0.001f)); break;
    case kDirection: direction_.store(param_truncate(value) > 0 ? 1 : 0, std::memory_order_relaxed); break;
    default: break;
    }
}

void CVTools::panic() { reset_.raise(); }

void CVTools::reset_state() {
    // Covers kMaxVoices and not just the current polyphony, so a voice enabled later does not
    // resume with state from before the reset.
    for (int v = 0; v < kMaxVoices; ++v) {
        envelope_[v] = 0.0f;
        hold_counter_[v] = 0;
        gate_open_[v] = false;
        length_counter_[v] = 0;
        previous_in_[v] = 0.0f;
        slew_out_[v] = 0.0f;
    }
    rise_.snap();
    fall_.snap();
}

// Follows the peak of each voice with instant attack and a 15 ms release, and opens the gate above
// the threshold. Once open, it stays so for the hold count and then until the level falls below
// half the threshold. With a threshold of 0.5 it closes under 0.25, about 21 ms after a peak of
// 1.0, if the hold has run out by then.
void CVTools::audio_to_gate(int voices, int frames, float sr) {
    const float c = std::exp(-1.0f / (sr * 0.015f));
    // With a threshold of 0 the closing test would be env < 0, which cannot be true, and an open
    // gate would stay open for good.
    const float thr = std::max(threshold_.load(std::memory_order_relaxed), 0.001f);
    const int hold = frames_for_ms(sr, hold_ms_.load(std::memory_order_relaxed));
    for (int v = 0; v < voices; ++v) {
        const float* in = input_row(*this, 0, v);
        float* out = output_row(*this, 0, v);
        float env = envelope_[v];
        int counter = hold_counter_[v];
        bool open = gate_open_[v];
        // Closed, its level at exact zero and nothing coming in: env x c stays
        // +0.0f below the threshold and every frame is 0.
        if (!open && counter == 0 && is_plus_zero(env) && input_row_known_zero(*this, 0, v)) {
            silent_.write(*this, v, 1, frames);
            continue;
        }
        silent_.forget(v);
        for (int i = 0; i < frames; ++i) {
            const float x = std::fabs(finite_or_zero(in[i]));
            env = x > env ? x : env * c;
            float y;
            // The envelope keeps decaying during the hold but is not tested. A hold of 3 gives at
            // least 4 high frames: the opening one and three counted down.
            if (counter > 0) {
                --counter;
                y = open ? 1.0f : 0.0f;
            } else if (open) {
                open = !(env < thr * 0.5f);
                y = open ? 1.0f : 0.0f;
            } else if (env > thr) {
                open = true;
                counter = hold;
                y = 1.0f;
            } else {
                y = 0.0f;
            }
            if (out) out[i] = y;
        }
        envelope_[v] = env;
        hold_counter_[v] = counter;
        gate_open_[v] = open;
    }
}

// Turns each rising edge into a gate of len frames, however long the input stays high. An edge
// during a running gate restarts the count without a gap. Keeping prev between blocks stops an
// input that stays high over the border from counting as a new edge.
void CVTools::gate_length(int voices, int frames, float sr) {
    const int len = frames_for_ms(sr, length_ms_.load(std::memory_order_relaxed));
    for (int v = 0; v < voices; ++v) {
        const float* in = input_row(*this, 0, v);
        float* out = output_row(*this, 0, v);
        int counter = length_counter_[v];
        float prev = previous_in_[v];
        for (int i = 0; i < frames; ++i) {
            const float x = finite_or_zero(in[i]);
            if (prev < kGateLevel && x >= kGateLevel) counter = len;
            if (out) out[i] = counter >= 1 ? 1.0f : 0.0f;
            if (counter > 0) --counter;
            prev = x;
        }
        length_counter_[v] = counter;
        previous_in_[v] = prev;
    }
}

void CVTools::slew(int voices, int frames, float sr) {
    // Moves y towards x, keeping the fraction c of the distance, with the rise coefficient when x
    // is above y. From y = 0 to x = 1 with c = 0.9 the result is 1 + 0.9 * (0 - 1) = 0.1.
    auto step = [](float y, float x, float rise_c, float fall_c) { return x + (x > y ? rise_c : fall_c) * (y - x); };
    // With both times at rest, two exponentials serve the whole block instead of two per frame.
    if (rise_.settled() && fall_.settled()) {
        const float rc = slew_coef(rise_.current, sr);
        const float fc = slew_coef(fall_.current, sr);
        for (int v = 0; v < voices; ++v) {
            const float* in = input_row(*this, 0, v);
            float* out = output_row(*this, 0, v);
            float y = slew_out_[v];
            for (int i = 0; i < frames; ++i) {
                y = step(y, finite_or_zero(in[i]), rc, fc);
                if (out) out[i] = y;
            }
            slew_out_[v] = y;
        }
        return;
    }
    rise_.prepare(sr);
    fall_.prepare(sr);
    // Frames are the outer loop here because the voices share the smoothers, which must advance
    // once per frame whatever the voice count.
    for (int i = 0; i < frames; ++i) {
        const float rc = slew_coef(rise_.advance(), sr);
        const float fc = slew_coef(fall_.advance(), sr);
        for (int v = 0; v < voices; ++v) {
            const float y = step(slew_out_[v], finite_or_zero(input_row(*this, 0, v)[i]), rc, fc);
            slew_out_[v] = y;
            if (float* out = output_row(*this, 0, v)) out[i] = y;
        }
    }
}

void CVTools::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (reset_.take()) reset_state();
    const int voices = Module::polyphony();
    // Written as a negated comparison so that a NaN sample rate is rejected too.
    if (voices < 1 || frames < 1 || !(sample_rate > 0.0f)) return;
    const int op = op_.load(std::memory_order_relaxed);
    // The other operations write the output rows without telling silent_, so its records must not
    // survive into a later gate block.
    if (op != kAudioToGate) silent_.forget_all();
    switch (op) {
    case kAudioToGate: audio_to_gate(voices, frames, sample_rate); break;
    case kFeedbackBuffer:
        for (int v = 0; v < voices; ++v)
            if (float* out = output_row(*this, 0, v)) {
                const float* in = input_row(*this, 0, v);
                for (int i = 0; i < frames; ++i) out[i] = finite_or_zero(in[i]);
            }
        break;
    case kGateLength: gate_length(voices, frames, sample_rate); break;
    case kPitchQuantizer:
        // One unit is an octave, so 0.30 becomes 3.6 semitones, rounds to 4 and comes out as
        // 0.333.
        map_awake(*this, voices, frames, [](float x) { return round_half_away(x * 12.0f) / 12.0f; });
        break;
    case kRectifier:
        switch (rect_mode_.load(std::memory_order_relaxed)) {
        case 1: map_awake(*this, voices, frames, [](float x) { return std::fabs(x); }); break;
        case 2: map_awake(*this, voices, frames, [](float x) { return x >= 0.0f ? x : 0.0f; }); break;
        case 3: map_awake(*this, voices, frames, [](float x) { return -x; }); break;
        // Clamps to 0..1 before inverting, so 0.25 gives 0.75 and 1.5 gives 0.
        case 4: map_awake(*this, voices, frames, [](float x) { return 1.0f - std::min(std::max(x, 0.0f), 1.0f); }); break;
        default: map_awake(*this, voices, frames, [](float x) { return x; }); break;
        }
        break;
    case kSlewLimiter: slew(voices, frames, sample_rate); break;
    default:
        // Value 1 maps 0..1 to -1..1, so 0.75 gives 0.5. The other branch is its inverse, taking
        // -0.5 to 0.25.
        if (direction_.load(std::memory_order_relaxed) == 1)
            map_awake(*this, voices, frames, [](float x) { return 2.0f * x - 1.0f; });
        else
            map_awake(*this, voices, frames, [](float x) { return 0.5f * x + 0.5f; });
        break;
    }
    // The only clearing these inputs get: what the wires added since the
    // last run is used exactly once.
    if (in_buffers && num_inputs > 0)
        for (int v = 0; v < voices; ++v)
            if (!input_known_zero(0, v)) std::memset(in(0, v), 0, sizeof(float) * static_cast<size_t>(frames));
}

SampleAndHold::SampleAndHold() {
    type_id = 68;
    is_poly = true;
    writes_every_voice = true;
}

void SampleAndHold::panic() { reset_.raise(); }

void SampleAndHold::process(int frames, float) {
    frames = clamp_block_frames(frames);
    if (reset_.take()) {
        for (int v = 0; v < kMaxVoices; ++v) held_[v] = previous_trig_[v] = 0.0f;
    }
    const int voices = Module::polyphony();
    if (voices < 1 || frames < 1) return;
    for (int v = 0; v < voices; ++v) {
        const float* in = input_row(*this, 0, v);
        const float* trig = input_row(*this, 1, v);
        float* out = output_row(*this, 0, v);
        float held = held_[v], prev = previous_trig_[v];
        // held_ needs no update here, but the previous trigger must become 0 so that a high first
        // frame in the next block counts as an edge.
        if (input_row_known_zero(*this, 1, v)) {
            // No trigger: the held value over the whole block.
            previous_trig_[v] = 0.0f;
            if (!out) continue;
            if (is_plus_zero(held)) {
                silent_.write(*this, v, 1, frames);
            } else {
                silent_.forget(v);
                std::fill_n(out, frames, held);
            }
            continue;
        }
        silent_.forget(v);
        for (int i = 0; i < frames; ++i) {
            const float t = finite_or_zero(trig[i]);
            // The new value is already output on the edge frame. From a held 0, Trig 0, 1, 1, 0, 1
            // with In 0.1, 0.2, 0.3, 0.4, 0.5 gives 0, 0.2, 0.2, 0.2, 0.5.
            if (t >= kGateLevel && prev < kGateLevel) held = finite_or_zero(in[i]);
            if (out) out[i] = held;
            prev = t;
        }
        held_[v] = held;
        previous_trig_[v] = prev;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(CVTools) { return new CVTools(); }
TOVRA_DEFINE_CREATOR(SampleAndHold) { return new SampleAndHold(); }
