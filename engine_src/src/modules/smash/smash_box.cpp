/*
 * Hosts one selected effect at a time and mixes its output with the input. Control calls go
 * through push into a ring of commands, and process begins with drain, which hands each to apply,
 * so the selection, Mode and Power stay fixed for the rest of the block. The block then stages the
 * summed input, runs the selected member on it, and blends the DC-blocked result with the staged
 * signal. Amount skips the ring: it goes straight to the active member and to a smoother that
 * process reads. Switches set reset_, which restarts the DC blocker.
 */
#include "modules/smash/smash_box.h"

#include <algorithm>
#include <cmath>

#include "dsp/sanitize.h"
#include "modules/effects/effect_common.h"
#include "node_factory.h"

namespace tovra {

// The row number is the effect index used by mono_tab_, stereo_tab_ and kCategoryFirst, so a row
// can only move together with its entries in both pointer tables. ring_out_ms is how long the
// member keeps running on zeros after the input stops; 0 ends it with the first silent block.
const SmashBoxFx::MemberInfo SmashBoxFx::kMemberTable[kMembers] = {
    {"Chaos", 2500.0f, true},   {"Crumble", 0.0f, false},  {"Fold", 0.0f, false},     {"Shred", 30.0f, false},
    {"Warp", 30.0f, false},     {"Air", 5.0f, false},      {"Bloom", 4000.0f, true},  {"Fat", 80.0f, false},
    {"Glue", 80.0f, false},     {"Smash", 80.0f, false},   {"Decimate", 30.0f, false}, {"Lo-Fi", 80.0f, false},
    {"Spank", 80.0f, false},    {"Phone", 30.0f, false},   {"Vinyl", 30.0f, false},   {"Distort", 0.0f, false},
    {"Fuzz", 0.0f, false},      {"Germanium", 0.0f, false}, {"Overdrive", 0.0f, false}, {"Tape", 0.0f, false},
    {"Tube", 0.0f, false},
};

SmashBoxFx::SmashBoxFx()
    : mono_tab_{&chaos_, &crumble_, &fold_,  &shred_,    &warp_,  &air_,       &bloom_,     &fat_,
                &glue_,  &smash_,   &decimate_, &lofi_,  &spank_, &phone_,     &vinyl_,     &dist_,
                &fuzz_,  &germanium_, &overdrive_, &tape_, &tube_},
      stereo_tab_{&chaos_st_, &crumble_st_, &fold_st_,  &shred_st_,    &warp_st_,  &air_st_,   &bloom_st_,
                  &fat_st_,   &glue_st_,    &smash_st_, &decimate_st_, &lofi_st_,  &spank_st_, &phone_st_,
                  &vinyl_st_, &dist_st_,    &fuzz_st_,  &germanium_st_, &overdrive_st_, &tape_st_, &tube_st_} {
    type_id = 460;
    is_poly = false;
    has_tail = true;
    // Each member starts at the Amount that raw_amount_ and amount_smooth_ start from, 0.
    for (int i = 0; i < kMembers; ++i) {
        mono_tab_[i]->set_param(1, 0.0f);
        stereo_tab_[i]->set_param(1, 0.0f);
    }
    make_engine_voices_resident();
}

void SmashBoxFx::touch_voices(int from, int to) {
    for (int i = 0; i < kMembers; ++i) {
        mono_tab_[i]->touch_voices(from, to);
        stereo_tab_[i]->touch_voices(from, to);
    }
}

size_t SmashBoxFx::reserved_bytes() const {
    size_t n = 0;
    for (int i = 0; i < kMembers; ++i) n += mono_tab_[i]->reserved_bytes() + stereo_tab_[i]->reserved_bytes();
    return n;
}

// Inner effects take Amount within the knob's range: outside it a drive
// could reach 0 or below.
void SmashBoxFx::send_amount(smash::SmashInner& m) const {
    m.set_param(1, fx::clamp_to(raw_amount_.load(std::memory_order_relaxed), 0.0f, 1.0f));
}

// Non-finite values and unknown indices are dropped before they can reach a smoother or index
// latest_. Amount goes only to the member active now; one selected later gets the stored raw value
// from recompute_selected or the Mode case.
void SmashBoxFx::set_param(int index, float value) {
    if (!std::isfinite(value) || index < 0 || index > kMode) return;
    if (index == kAmount) {
        raw_amount_.store(value, std::memory_order_relaxed);
        amount_smooth_.set(value);
        send_amount(active());
        return;
    }
    push(index, value);
}

void SmashBoxFx::panic() { push(-1, 0.0f); }

// Single producer (the graph lock serialises the callers), single consumer.
void SmashBoxFx::push(int32_t index, float value) {
    const uint32_t head = q_head_.load(std::memory_order_relaxed);
    // The counters run freely and wrap; unsigned subtraction still gives the fill level. With head
    // 3 and tail 4294967290 it is 9. The slot number stays continuous over the wrap because 256
    // divides 2^32.
    if (head - q_tail_.load(std::memory_order_acquire) >= kQueueSize) {
        if (index >= 0) latest_[index].store(value, std::memory_order_relaxed);
        // Parameter indices end at 7, which leaves bit 8 for panic. The release order makes the
        // value stored in latest_ visible to the drain that sees the bit.
        overflow_.fetch_or(index >= 0 ? 1u << index : 1u << 8, std::memory_order_release);
        return;
    }
    queue_[head % kQueueSize] = Command{index, value};
    // Published only after the slot is filled, so a drain that sees the new head also sees the
    // command.
    q_head_.store(head + 1, std::memory_order_release);
}

void SmashBoxFx::drain() {
    // One snapshot of head bounds the loop: commands pushed after this load wait for the next
    // block.
    const uint32_t head = q_head_.load(std::memory_order_acquire);
    uint32_t tail = q_tail_.load(std::memory_order_relaxed);
    for (; tail != head; ++tail) {
        const Command c = queue_[tail % kQueueSize];
        apply(c.index, c.value);
    }
    // Slots are handed back only once their commands have been read; an earlier store would let
    // push overwrite them.
    q_tail_.store(tail, std::memory_order_release);
    const uint32_t over = overflow_.exchange(0, std::memory_order_acquire);
    if (!over) return;
    // Commands that found the queue full: the last value of each, selection first.
    for (int i : {kCategory, kChaos, kColor, kCrush, kDrive, kMode, kPower})
        if (over & (1u << i)) apply(i, latest_[i].load(std::memory_order_relaxed));
    if (over & (1u << 8)) apply(-1, 0.0f);
}

void SmashBoxFx::apply(int32_t index, float value) {
    switch (index) {
        case -1:
            panic_now();
            break;
        case kPower: {
            const bool on = value > 0.5f;
            if (on && !power_on_) {
                active().panic();
                reset_ = true;
                countdown_ = 0;
            } else if (!on && power_on_) {
                // Processing goes on for this many samples while the power smoother moves. With
                // blocks of 512 frames that is 8 blocks, counting this one; then process takes its
                // copy branch.
                countdown_ = kFadeSamples;
            }
            power_on_ = on;
            power_smooth_.set(value);
            break;
        }
        case kCategory:
            category_ = saturate_int(value, 0, 3);
            recompute_selected();
            break;
        case kChaos:
        case kColor:
        case kCrush:
        case kDrive:
            // Each category remembers its own choice, so one made for another category is only
            // stored and takes effect when that category is selected. The upper limit depends on
            // the category and is applied in recompute_selected.
            choice_[index - kChaos] = saturate_int(value, 0);
            if (index - kChaos == category_) recompute_selected();
            break;
        case kMode: {
            const bool st = fx::mode_is_stereo(value);
            if (st == stereo()) break;
            // Stored before the calls below, because active() looks the member up through stereo_.
            stereo_.store(st, std::memory_order_relaxed);
            active().panic();
            send_amount(active());
            reset_ = true;
            break;
        }
        default:
            break;
    }
}

void SmashBoxFx::recompute_selected() {
    const int c = std::clamp(category_, 0, 3);
    const int s = std::clamp(choice_[c], 0, kCategoryCount[c] - 1);
    // Category 2 with choice 3 gives 10 + 3 = 13, Phone; a Drive choice of 9 is held to 5 and
    // gives 20, Tube.
    const int idx = kCategoryFirst[c] + s;
    // Choosing the current effect again leaves its state and the DC blocker running.
    if (idx != selected_index()) {
        selected_.store(idx, std::memory_order_relaxed);
        active().panic();
        reset_ = true;
    }
    send_amount(active());
}

void SmashBoxFx::panic_now() {
    for (int i = 0; i < kMembers; ++i) {
        mono_tab_[i]->panic();
        stereo_tab_[i]->panic();
    }
    for (auto& row : dc_in_) std::fill_n(row, kMaxVoices, 0.0f);
    for (auto& row : dc_out_) std::fill_n(row, kMaxVoices, 0.0f);
    // With the timer at 0, a silent input after a panic starts no ring-out.
    ring_timer_ms_ = 0.0f;
    reset_ = true;
}

void SmashBoxFx::process(int frames, float sample_rate) {
    drain();
    frames = clamp_block_frames(frames);
    const bool st = stereo();
    const int channels = st ? 2 : 1;
    const int poly = Module::polyphony();
    // A rate the members cannot divide by: the input passes through.
    const bool usable_rate = sample_rate > 0.0f && sample_rate <= 1e7f;

    if ((!power_on_ && countdown_ == 0) || !usable_rate) {
        if (usable_rate) {
            // The smoothers keep moving while the effect is bypassed, so parameter changes made
            // meanwhile do not wait for Power to return.
            power_smooth_.prepare(sample_rate);
            amount_smooth_.prepare(sample_rate);
            for (int n = 0; n < frames; ++n) {
                power_smooth_.advance();
                amount_smooth_.advance();
            }
        }
        // Copied unchanged but for non-finite samples, which read as 0.
        for (int c = 0; c < channels; ++c)
            if (float* out = output_row(*this, c, 0)) fx::sanitize_row(input_row(*this, c, 0), out, frames);
        return;
    }

    const int sel = selected_index();
    smash::SmashInner& inner = member(sel, st);

    bool signal = false;
    for (int c = 0; c < channels && c < kMaxPorts; ++c)
        for (int v = 0; v < poly; ++v) signal = signal || in_signal(c, v);

    // Voice 0 plus every other flagged voice, non-finite samples as 0.
    for (int c = 0; c < channels; ++c) {
        float* dst = stage_in_[c];
        fx::sanitize_row(input_row(*this, c, 0), dst, frames);
        for (int v = 1; v < poly; ++v) {
            if (!in_signal(c, v)) continue;
            const float* src = input_row(*this, c, v);
            for (int i = 0; i < frames; ++i) dst[i] += finite_or_zero(src[i]);
        }
        for (int i = 0; i < frames; ++i) dst[i] = bounded_sample(dst[i]);
    }

    // Only voice 0 is ever flagged, since all input has been summed onto it.
    uint8_t flags[kMaxVoices] = {};
    if (signal) {
        flags[0] = 1;
        // Each block with signal rewinds the timer to the member's full ring-out.
        ring_timer_ms_ = kMemberTable[sel].ring_out_ms;
    } else if (ring_timer_ms_ > 0.0f) {
        flags[0] = 1;
        // A block of 512 frames at 48 kHz takes off 10.67 ms, so a 30 ms ring-out lasts three
        // silent blocks: 30, 19.33, 8.67, then 0.
        ring_timer_ms_ = std::max(ring_timer_ms_ - static_cast<float>(frames) * 1000.0f / sample_rate, 0.0f);
        for (int c = 0; c < channels; ++c) std::fill_n(stage_in_[c], frames, 0.0f);
    } else {
        ring_timer_ms_ = 0.0f;
    }
    float* outs[2] = {output_row(*this, 0, 0), st ? output_row(*this, 1, 0) : nullptr};
    if (!flags[0])
        for (int c = 0; c < channels; ++c)
            if (outs[c]) std::copy_n(stage_in_[c], frames, outs[c]);

    std::copy_n(flags, kMaxVoices, inner.voice_on);
    // stage_in_ and stage_out_ hold their two channels back to back, so the second channel begins
    // kMaxFrames floats after the first.
    inner.bind(stage_in_[0], stage_out_[0], kMaxFrames, 0);
    inner.process(frames, sample_rate);

    if (frames >= 1) {
        // The constant is 2 pi times 5 Hz; at 48 kHz the pole is about 0.99935.
        const float pole = 1.0f - 31.415928f / sample_rate;
        const bool equal_power = kMemberTable[sel].equal_power;
        power_smooth_.prepare(sample_rate);
        amount_smooth_.prepare(sample_rate);
        for (int n = 0; n < frames; ++n) {
            const float p = power_smooth_.advance();
            // The smoother holds the unclamped Amount. Without the clamp, a value of 1.2 would put
            // a negative number under the square root of the equal-power law.
            const float a = fx::clamp_to(amount_smooth_.advance(), 0.0f, 1.0f);
            // At a = 0.5 the equal-power law gives both sides 0.707, the linear law 0.5.
            const float dry = equal_power ? std::sqrt(1.0f - a) : 1.0f - a;
            const float wet = equal_power ? std::sqrt(a) : a;
            if (flags[0]) {
                for (int c = 0; c < channels; ++c) {
                    // Mono uses state row 0 and stereo rows 1 and 2, so the two forms never share
                    // DC blocker history.
                    const int form = st ? 1 + c : 0;
                    const float w = finite_or_zero(stage_out_[c][n]);
                    const float x = stage_in_[c][n];
                    float y;
                    if (reset_) {
                        // The first sample only primes the blocker, so a constant offset in the
                        // new effect makes no step. If w is 0.4 and then 0.41, y is 0 and then
                        // 0.01.
                        dc_in_[form][0] = w;
                        y = 0.0f;
                        dc_out_[form][0] = 0.0f;
                    } else {
                        y = (w - dc_in_[form][0]) + pole * dc_out_[form][0];
                        dc_in_[form][0] = w;
                        dc_out_[form][0] = y;
                    }
                    // Power fades between the Amount blend and the staged input x, so p = 0 leaves
                    // x alone.
                    if (outs[c]) outs[c][n] = p * (dry * x + wet * y) + (1.0f - p) * x;
                }
            }
            // Cleared after the channel loop, so both stereo channels take the reset on the same
            // frame.
            reset_ = false;
        }
    }
    if (countdown_ > 0) countdown_ = std::max(countdown_ - frames, 0);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SmashBoxFx) { return new tovra::SmashBoxFx(); }
