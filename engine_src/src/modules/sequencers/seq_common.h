// What the pattern sequencers (Piano Roll, Pattern Sequencer and Pattern
// Small, Tracker, Automation Lane) share: the blob header, the staged and
// committed pattern store hand-over, the pattern chain, the clock bookkeeping
// and the three playhead words the editors poll.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>

#include "dsp/param_values.h"
#include "engine_globals.h"
#include "module.h"

namespace tovra::seq {

constexpr int kPatterns = 16;
// Pattern passes taken in one evaluation at most (a block, or a sample).
constexpr int kMaxPasses = 4095;

// A blob float held as an integer: truncated toward zero, NaN as 0, saturated.
inline int blob_int(float v) { return param_truncate(v); }
inline int blob_int(float v, int lo, int hi) { return std::clamp(param_truncate(v), lo, hi); }
// A declared element count: never negative, and small enough that positions
// computed from it in 64 bits cannot overflow (anything this large lies past
// the end of any blob anyway).
inline int64_t blob_count(float v) {
    if (!(v >= 1.0f)) return 0;
    if (v >= 1.0e12f) return INT64_C(1000000000000);
    return static_cast<int64_t>(v);
}
// A beat quotient as a whole number, saturated (NaN as 0).
inline int64_t trunc_beats(double v) {
    if (!(v == v)) return 0;
    if (v >= 9.0e18) return INT64_C(9000000000000000000);
    if (v <= -9.0e18) return -INT64_C(9000000000000000000);
    return static_cast<int64_t>(v);
}

// Beats per sample at the engine tempo (0 for a rate that is not positive).
inline double beats_per_sample(float sample_rate) {
    if (!(sample_rate > 0.0f)) return 0.0;
    return static_cast<double>(global_bpm.load(std::memory_order_relaxed)) / 60.0 / static_cast<double>(sample_rate);
}

// The control header every pattern blob starts with.
struct SeqHeader {
    float power = 1.0f;
    float mode = 0.0f;
    float follow = 0.0f;
    int order = 0;
    int start = 0;
    int end = 0;
    int repeats = 0;
    int edit = 0;

    bool on() const { return power >= 0.5f; }
    bool play_mode() const { return mode >= 0.5f; }
    bool follows() const { return follow >= 0.5f; }
};

// Reads power, mode, size (unused), follow, order, start, end, repeats and
// the edit index from d[0..8].
inline SeqHeader read_header(const float* d) {
    SeqHeader h;
    h.power = d[0];
    h.mode = d[1];
    h.follow = d[3];
    h.order = blob_int(d[4]);
    h.start = blob_int(d[5]);
    h.end = blob_int(d[6]);
    h.repeats = blob_int(d[7]);
    h.edit = blob_int(d[8], 0, kPatterns - 1);
    return h;
}

// The hand-over of the staged area: the writer (application thread, graph
// lock held) fills it and raises the pending flag; the render thread copies
// it into the committed area at its next block. A busy flag keeps the two
// apart: the writer waits while a copy runs, and the render thread, which
// never waits, leaves the copy for the next block while a writer is busy.
class StagedCommit {
public:
    template <class Write>
    void write(Write&& fill) {
        while (busy_.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
        fill();
        pending_.store(1, std::memory_order_seq_cst);
        busy_.store(0, std::memory_order_release);
    }
    // Render thread: runs copy() when a blob is pending; true when it did.
    template <class Copy>
    bool commit(Copy&& copy) {
        if (pending_.load(std::memory_order_acquire) == 0) return false;
        if (busy_.exchange(1, std::memory_order_acquire) != 0) return false;
        const bool due = pending_.exchange(0, std::memory_order_acq_rel) != 0;
        if (due) copy();
        busy_.store(0, std::memory_order_release);
        return due;
    }
    bool pending() const { return pending_.load(std::memory_order_acquire) != 0; }

private:
    std::atomic<uint8_t> pending_{0};
    std::atomic<uint8_t> busy_{0};
};

// The three values the editors poll, each one aligned word.
struct SeqUi {
    std::atomic<double> playhead{-1.0};
    std::atomic<int32_t> advancing{0};
    std::atomic<int32_t> active_pattern{0};

    void stopped() {
        playhead.store(-1.0, std::memory_order_relaxed);
        advancing.store(0, std::memory_order_relaxed);
    }
    void show(double beat, bool moving) {
        playhead.store(beat, std::memory_order_relaxed);
        advancing.store(moving ? 1 : 0, std::memory_order_relaxed);
    }
    void pattern(int p) { active_pattern.store(p, std::memory_order_relaxed); }
};
static_assert(std::atomic<double>::is_always_lock_free, "the playhead is one word");

// The pattern chain and clock bookkeeping of one sequencer instance.
struct SeqChain {
    int current_pattern = 0;
    int repeat_count = 0;
    int previous_pattern = -1;
    double anchor_beat = 0.0;
    bool started = false;
    bool follow_latch = false;
    double last_transport_beat = -1.0;
    double free_beat = 0.0;
    float last_gate = 0.0f;
    float last_reset = 0.0f;
    std::mt19937 rng;

    explicit SeqChain(uint32_t seed) : rng(seed) {}

    static int clamp_pattern(int p) { return std::clamp(p, 0, kPatterns - 1); }

    // The pattern of this block: the edit pattern with follow off; with follow
    // on the chain position (a fresh switch-on clears `started`).
    int choose(const SeqHeader& h) {
        if (!h.follows()) {
            follow_latch = false;
            current_pattern = h.edit;
        } else {
            if (!follow_latch) started = false;
            follow_latch = true;
            if (current_pattern < 0 || current_pattern >= kPatterns) current_pattern = 0;
        }
        return current_pattern;
    }

    void restart_sequence(const SeqHeader& h) {
        current_pattern = clamp_pattern(h.start);
        repeat_count = 0;
        previous_pattern = -1;
    }

    int pick_next_pattern(const SeqHeader& h) {
        const int s = clamp_pattern(h.start), e = clamp_pattern(h.end);
        const int lo = std::min(s, e), hi = std::max(s, e);
        if (hi <= lo) return lo;
        if (h.order == 0) return (current_pattern < hi && current_pattern + 1 > lo) ? current_pattern + 1 : lo;
        const int draw = std::uniform_int_distribution<int>(lo, hi)(rng);
        if (h.order == 2 && draw == current_pattern) return draw == hi ? lo : draw + 1;
        return draw;
    }

    // One finished pass of the current pattern. True when the chain moved on
    // to another pattern (now `current_pattern`).
    bool count_pass(const SeqHeader& h) {
        if (repeat_count < INT32_MAX) ++repeat_count;
        if (repeat_count <= h.repeats) return false;
        repeat_count = 0;
        const int next = pick_next_pattern(h);
        if (next == current_pattern) return false;
        previous_pattern = current_pattern;
        current_pattern = next;
        return true;
    }

    // A transport beat behind the last one, or more than four blocks ahead.
    bool is_jump(double beat, int frames, double b) const {
        return beat < last_transport_beat || beat > last_transport_beat + 4.0 * frames * b;
    }

    // The beat the editor shows for a clock position.
    double shown(double clock, bool follow) const { return follow ? std::max(clock - anchor_beat, 0.0) : clock; }
};

// A note-on (0x90) or note-off (0x80, velocity 0) on channel 1; a full queue
// drops it, and the caller's note bookkeeping goes on regardless.
inline void send_note(MidiQueue& q, bool on, int note, int velocity, int frame) {
    q.push(MidiEvent{static_cast<uint8_t>(on ? 0x90 : 0x80), static_cast<uint8_t>(note & 0x7F),
                     static_cast<uint8_t>(on ? (velocity & 0x7F) : 0), 0, frame});
}

// The seed of the generators read from the operating system's random device.
uint32_t device_seed();

// Reads the 16 variable-length pattern bodies of a Piano Roll or Automation
// Lane blob from position i: loop start, loop length, a declared count c,
// then c elements of `width` floats. keep(pattern, first element, kept) takes
// min(c, whole elements left, max_kept) of them; the next body starts after
// all c. A pattern whose three leading floats lie past the end of the blob,
// and every one after it, is emptied. Positions are 64-bit and saturated
// counts cannot carry them past the end.
template <class Pattern, class Keep>
void read_variable_patterns(const float* data, int64_t n, int64_t i, int width, int max_kept, Pattern* patterns,
                            Keep&& keep) {
    for (int p = 0; p < kPatterns; ++p) {
        Pattern& pat = patterns[p];
        if (i + 3 > n) {
            pat.loop_start = pat.loop_length = 0.0f;
            pat.count = 0;
            continue;
        }
        pat.loop_start = data[i];
        pat.loop_length = data[i + 1];
        const int64_t declared = blob_count(data[i + 2]);
        const int64_t kept = std::min({declared, (n - i - 3) / width, static_cast<int64_t>(max_kept)});
        keep(pat, data + i + 3, static_cast<int>(kept));
        pat.count = static_cast<int>(kept);
        i += 3 + width * declared;
    }
}

// Copies a variable-length pattern: its loop, its count and only the counted
// elements of `items`.
template <class Pattern, class Item, size_t N>
void copy_counted(const Pattern& from, Pattern& to, Item (Pattern::*items)[N]) {
    to.loop_start = from.loop_start;
    to.loop_length = from.loop_length;
    to.count = from.count;
    std::copy(from.*items, from.*items + from.count, to.*items);
}

// A non-negative remainder of x by a positive span.
inline double wrap_beats(double x, double span) {
    double r = std::fmod(x, span);
    if (r < 0.0) r += span;
    return r >= span ? 0.0 : r;
}

}  // namespace tovra::seq
