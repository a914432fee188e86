/*
 * Renders three modules a block at a time from parameters that set_param stores as relaxed atomics
 * or smoother targets and process then picks up. Non-finite parameter values are dropped, and
 * results computed from input rows pass through finite_or_zero before they are written.
 * ConstantFloat and PolyToMono write voice 0 rows, while PitchControl renders the awake voices one
 * by one. PolyToMono gathers the voices that carry signal into row pointers and hands them to
 * sum_rows, which returns the sums through callbacks that apply gain and limiting. Its
 * process_plain is a second route to the same samples, so a change to one must be matched in the
 * other.
 */
#include "modules/utilities/control_utilities.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/float8.h"
#include "dsp/param_values.h"
#include "dsp/sanitize.h"
#include "modules/effects/effect_common.h"
#include "module.h"
#include "node_factory.h"

namespace tovra {

namespace {

// One smoother step per frame while it glides, else the settled value.
void write_smoothed(SmoothedParameter& p, float* out, int frames, float sr) {
    // Exact equality decides. A glide that reaches its target inside this block still takes its
    // remaining frames from advance, and the constant fill starts with the next block.
    if (p.current != p.get_target()) {
        p.prepare(sr);
        for (int i = 0; i < frames; ++i) out[i] = p.advance();
    } else {
        std::fill_n(out, frames, p.current);
    }
}

// fx::sum_sanitized_rows with the check of each input done once per 32
// frames: the plain sums of a run of finite inputs are the sanitized sums
// (the same additions in the same order), and a sum stays infinite or NaN
// once an input is, so finite sums show that every input was; a run with any
// other sum is added again with each input sanitized. A single row is
// sanitized as it is read (cheaper than the check).
template <class Put8, class Put1>
void sum_rows(const float* const* rows, int count, int frames, Put8&& put8, Put1&& put1) {
    if (count < 2) {
        fx::sum_sanitized_rows(rows, count, frames, put8, put1);
        return;
    }
    // Frames [at, at + n) summed with each input sanitized.
    auto sanitized_sums = [&](int at, int n) {
        // Sized by kMaxVoices, so count must not exceed it. The pointers are shifted forward by at
        // and the callbacks add at back, so the caller still sees positions within the whole
        // block.
        const float* from[kMaxVoices];
        for (int r = 0; r < count; ++r) from[r] = rows[r] + at;
        fx::sum_sanitized_rows(
            from, count, n, [&](int k, F8 s) { put8(at + k, s); }, [&](int k, float s) { put1(at + k, s); });
    };
    const F8 top = splat8(FLT_MAX);
    // Clearing the sign bit leaves the magnitude, so one comparison covers both signs. Infinity
    // lies above FLT_MAX and NaN fails the comparison, so either one gives a zero lane.
    auto finite = [&](F8 x) { return (F8)((I8)x & INT32_MAX) <= top; };
    int i = 0;
    // Four sums of 8 lanes cover 32 frames. With 100 frames this loop takes 0 to 95 and the last 4
    // go through the sanitized path after it.
    for (; i + 32 <= frames; i += 32) {
        F8 s0{}, s1{}, s2{}, s3{};
        for (int r = 0; r < count; ++r) {
            const float* row = rows[r] + i;
            s0 += load8(row);
            s1 += load8(row + 8);
            s2 += load8(row + 16);
            s3 += load8(row + 24);
        }
        const I8 all = finite(s0) & finite(s1) & finite(s2) & finite(s3);
        uint64_t words[4];
        std::memcpy(words, &all, sizeof words);
        // A lane that passed is all ones, so a single failed lane breaks the match. Finite inputs
        // whose sum overflows also land here; adding them again still gives infinity, so the
        // callbacks must cope with a non-finite sum.
        if ((words[0] & words[1] & words[2] & words[3]) != ~uint64_t{0}) {
            sanitized_sums(i, 32);
            continue;
        }
        put8(i, s0), put8(i + 8, s1), put8(i + 16, s2), put8(i + 24, s3);
    }
    if (i < frames) sanitized_sums(i, frames - i);
}

}  // namespace

// Constant Float.

ConstantFloat::ConstantFloat() { type_id = 30; }

void ConstantFloat::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    // Adding 0.5 before truncating rounds to the nearest step: 0.4 gives 0 and 0.6 gives 1.
    case kMode: mode_.store(param_truncate(value + 0.5f) > 0 ? 1 : 0, std::memory_order_relaxed); break;
    case kBipolarValue: bipolar_.set(value); break;
    case kUnipolarValue: unipolar_.set(value); break;
    case kType: control_type_.store(std::clamp(param_truncate(value + 0.5f), 0, 2), std::memory_order_relaxed); break;
    case kSwitch: switch_on_.store(value >= 0.5f ? 1 : 0, std::memory_order_relaxed); break;
    case kTrigger: trigger_on_.store(value >= 0.5f ? 1 : 0, std::memory_order_relaxed); break;
    default: break;
    }
}

void ConstantFloat::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    float* out = output_row(*this, 0, 0);
    if (frames < 1 || !out) return;
    const bool unipolar = mode_.load(std::memory_order_relaxed) == 1;
    const int type = control_type_.load(std::memory_order_relaxed);
    if (type == kKnob) {
        // The smoother of the mode not selected is not advanced here, so a value set on it
        // meanwhile is still to be glided to when the mode changes.
        write_smoothed(unipolar ? unipolar_ : bipolar_, out, frames, sample_rate);
        return;
    }
    const int on = type == kSwitchType ? switch_on_.load(std::memory_order_relaxed)
                                       : trigger_on_.load(std::memory_order_relaxed);
    // Off is the bottom of the selected range, 0 or -1, so changing the mode while off also moves
    // the target. Going through edge_ turns the step into a glide.
    edge_.set(on ? 1.0f : (unipolar ? 0.0f : -1.0f));
    write_smoothed(edge_, out, frames, sample_rate);
}

// Pitch Control.

PitchControl::PitchControl() {
    type_id = 31;
    is_poly = true;
    // Matches the awake test in process, which leaves the output rows of idle voices untouched.
    skips_idle_voices = true;
}

void PitchControl::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    case kOctave: octave_.store(value, std::memory_order_relaxed); break;
    case kTune: tune_.store(value, std::memory_order_relaxed); break;
    case kFine: fine_.set(value); break;
    case kDepth: depth_.set(value); break;
    default: break;
    }
}

void PitchControl::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    const int voices = voice_count();
    // Pitch is counted in octaves with octave 3 as zero. Octave 4 with Tune at 7 semitones gives 1
    // + 7/12, about 1.583.
    const float base = (octave_.load(std::memory_order_relaxed) - 3.0f) + tune_.load(std::memory_order_relaxed) / 12.0f;
    // With Fine and Depth at rest, a voice with all three inlets silent
    // renders one value over the block, worked out as the frame loop does.
    const bool held = fine_.settled() && depth_.settled();
    fine_.prepare(sample_rate);
    depth_.prepare(sample_rate);
    // The voices share both smoothers, so they are advanced once per frame into rows here.
    // Advancing them inside the voice loop would run the glide once per voice.
    for (int i = 0; i < frames; ++i) {
        fine_row_[i] = fine_.advance() / 1200.0f;
        // Full depth with a modulation of 1 gives log2(1 + 15), which is 4 octaves up.
        depth_row_[i] = 15.0f * depth_.advance();
    }
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        float* out = output_row(*this, 0, v);
        if (!out) continue;
        if (held && input_row_known_zero(*this, 0, v) && input_row_known_zero(*this, 1, v) &&
            input_row_known_zero(*this, 2, v)) {
            // Keeps the grouping of the frame loop, with zeros for the inlets, so that rounding
            // agrees and the pitch does not shift when a voice changes path.
            const float pitch = base + (0.0f + 0.0f);
            const float expo = std::log2(std::max(1.0f + depth_row_[0] * 0.0f, 1e-9f));
            const float value = finite_or_zero(fine_row_[0] + pitch + expo);
            if (is_plus_zero(value)) {
                silent_.write(*this, v, 1, frames);
            } else {
                silent_.forget(v);
                std::fill_n(out, frames, value);
            }
            continue;
        }
        silent_.forget(v);
        const float* voct = input_row(*this, 0, v);
        const float* bend = input_row(*this, 1, v);
        const float* mod = input_row(*this, 2, v);
        for (int i = 0; i < frames; ++i) {
            const float pitch = base + (finite_or_zero(voct[i]) + finite_or_zero(bend[i]));
            // The floor keeps log2 away from zero and negative arguments. Depth 1 with a
            // modulation of -1 gives -14, which becomes 1e-9, or about -29.9 octaves.
            const float expo = std::log2(std::max(1.0f + depth_row_[i] * finite_or_zero(mod[i]), 1e-9f));
            out[i] = finite_or_zero(fine_row_[i] + pitch + expo);
        }
    }
}

// Poly To Mono.

PolyToMono::PolyToMono() {
    type_id = 12;
    writes_no_midi = true;
    input_rows_read_only = true;
    has_tail = true;
    voice_sink = true;
}

void PolyToMono::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kCount) {
        const int n = param_nearest(value);
        // The parameter is an index from zero: 0 gives 1 channel, 3 gives 4, and 15 or more gives
        // 16. Comparing before adding 1 keeps a huge n from overflowing.
        count_.store(n < 0 ? 1 : (n < kMaxChannels ? n + 1 : kMaxChannels), std::memory_order_relaxed);
    } else if (index == kType) {
        type_.store(param_nearest(value), std::memory_order_relaxed);
    }
}

void PolyToMono::process(int frames, float) {
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    const int count = count_.load(std::memory_order_relaxed);
    const int voices = Module::polyphony();
    const bool warm = type_.load(std::memory_order_relaxed) == 1;
    // Gain follows the polyphony setting, not the number of sounding voices, so the level of held
    // notes does not jump as others start or stop. Four voices give 0.5.
    const float g = voices > 0 ? 1.0f / std::sqrt(static_cast<float>(voices)) : 0.0f;
    if (plain_sum_) {
        process_plain(frames, count, voices, warm, g);
        return;
    }
    for (int c = 0; c < count; ++c) {
        float* out = output_row(*this, c, 0);
        if (!out) continue;
        const float* rows[kMaxVoices];
        int n = 0;
        // Clearing the lowest set bit each time lists voices in ascending order, the order
        // process_plain adds them in, which matters for float rounding. A set of binary 1010 gives
        // voices 1 and 3. A channel with no inlet keeps n at 0 and is written as silence.
        if (static_cast<uint32_t>(c) < num_inputs)
            for (uint32_t set = fx::signal_voices(*this, c, voices); set != 0; set &= set - 1)
                rows[n++] = input_row(*this, c, __builtin_ctz(set));
        if (n == 0) {
            std::fill_n(out, frames, 0.0f);
        } else if (warm) {
            sum_rows(
                rows, n, frames,
                [&](int i, F8 s) {
                    for (int k = 0; k < 8; ++k) out[i + k] = finite_or_zero(std::tanh(g * s[k]));
                },
                [&](int i, float s) { out[i] = finite_or_zero(std::tanh(g * s)); });
        } else {
            const F8 lo = splat8(-1.0f), hi = splat8(1.0f);
            sum_rows(
                rows, n, frames,
                [&](int i, F8 s) {
                    const F8 x = g * s;
                    // An overflowed sum is caught by the clamp and lands on -1 or 1, and
                    // finite_or_zero is left with NaN, which passes both comparisons unchanged.
                    store8(out + i, finite_or_zero(x < lo ? lo : (hi < x ? hi : x)));  // std::clamp's order
                },
                [&](int i, float s) { out[i] = finite_or_zero(std::clamp(g * s, -1.0f, 1.0f)); });
        }
    }
}

// The form before the one-pass sum: each voice added into a zeroed row, then
// the output stage over the row.
void PolyToMono::process_plain(int frames, int count, int voices, bool warm, float g) {
    for (int c = 0; c < count; ++c) {
        float* out = output_row(*this, c, 0);
        if (!out) continue;
        bool any = false;
        // sum_ is shared by the channels, so it has to be zeroed for each one or the previous
        // channel would leak in.
        std::fill_n(sum_, frames, 0.0f);
        for (int v = 0; v < voices; ++v) {
            if (static_cast<uint32_t>(c) >= num_inputs || !in_signal(c, v)) continue;
            any = true;
            const float* in = input_row(*this, c, v);
            int i = 0;
            for (; i + 8 <= frames; i += 8) store8(sum_ + i, load8(sum_ + i) + finite_or_zero(load8(in + i)));
            for (; i < frames; ++i) sum_[i] += finite_or_zero(in[i]);
        }
        if (!any) {
            std::fill_n(out, frames, 0.0f);
        } else if (warm) {
            for (int i = 0; i < frames; ++i) out[i] = finite_or_zero(std::tanh(g * sum_[i]));
        } else {
            const F8 lo = splat8(-1.0f), hi = splat8(1.0f);
            int i = 0;
            for (; i + 8 <= frames; i += 8) {
                const F8 x = g * load8(sum_ + i);
                store8(out + i, finite_or_zero(x < lo ? lo : (hi < x ? hi : x)));  // std::clamp's order
            }
            for (; i < frames; ++i) out[i] = finite_or_zero(std::clamp(g * sum_[i], -1.0f, 1.0f));
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(ConstantFloat) { return new ConstantFloat(); }
TOVRA_DEFINE_CREATOR(PitchControl) { return new PitchControl(); }
TOVRA_DEFINE_CREATOR(PolyToMono) { return new PolyToMono(); }
