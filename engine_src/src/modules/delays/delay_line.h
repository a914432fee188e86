// What the delays share: a circular line read with four-point Catmull-Rom
// interpolation, the one-pole low cut and low-pass of their loops, the
// tempo-synced time, the 120 ms smoothing of a synced time, and the per-block
// Sync transitions.
//
// A line clears logically: its cursor counts the samples written since the
// last clear (`valid`), and a read treats every older sample as 0. A panic
// of a 37.6 MB delay then costs a few stores on the render thread instead of
// clearing the memory; each write makes one more sample valid, so after one
// line length the line is wholly live again and reads take the plain path.
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/fast_math.h"
#include "dsp/float8.h"
#include "dsp/smoothed_parameter.h"
#include "dsp/tempo_sync.h"
#include "modules/effects/effect_common.h"

namespace tovra::delay {

// Write position and the count of samples written since the last clear.
template <int L>
struct LineCursor {
    int32_t write = 0;
    int32_t valid = L;  // a zero-filled line is entirely silent already

    void clear() {
        write = 0;
        valid = 0;
    }
    // Overwrites the sample at the write position, then advances.
    void put(float* line, float x) {
        line[write] = x;
        write = write + 1 == L ? 0 : write + 1;
        if (valid < L) ++valid;
    }
};

// The Catmull-Rom cubic through y[-1], y[0], y[1], y[2] at f in [0, 1)
// (T: float, or F8 for eight reads at once with the same operations).
template <class T>
inline T catmull_rom(T ym1, T y0, T y1, T y2, T f) {
    return y0 + f * (0.5f * (y1 - ym1) +
                     f * (ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2 + f * (1.5f * (y0 - y1) + 0.5f * (y2 - ym1))));
}

template <int L>
inline int32_t wrap_index(int32_t i) {
    return i < 0 ? i + L : (i >= L ? i - L : i);
}

// Samples written before the last clear read as 0.
template <int L>
[[gnu::noinline]] float read_masked(const float* line, const LineCursor<L>& c, int32_t im1, int32_t i, int32_t i1,
                                    int32_t i2, float f) {
    auto at = [&](int32_t j) { return wrap_index<L>(c.write - 1 - j) < c.valid ? line[j] : 0.0f; };
    return catmull_rom(at(im1), at(i), at(i1), at(i2), f);
}

// The line `d` samples behind the write position (d within [0, L - 3]).
template <int L>
[[gnu::always_inline]] inline float read(const float* line, const LineCursor<L>& c, float d) {
    float p = static_cast<float>(c.write) - d;
    while (p < 0.0f) p += static_cast<float>(L);
    int32_t i = static_cast<int32_t>(p);
    const float f = p - static_cast<float>(i);
    i = wrap_index<L>(i);
    const int32_t im1 = wrap_index<L>(i - 1);
    const int32_t i1 = wrap_index<L>(i + 1);
    const int32_t i2 = wrap_index<L>(i + 2);
    if (__builtin_expect(c.valid >= L, 1)) return catmull_rom(line[im1], line[i], line[i1], line[i2], f);
    return read_masked<L>(line, c, im1, i, i1, i2, f);
}

// Eight frames of read_run<L>: the reads d[0..7] behind the write positions
// w0 .. w0 + 7 (wrapped) of a wholly live line, with read's operations.
template <int L>
[[gnu::always_inline]] inline F8 read8(const float* line, int32_t w0, F8 d) {
    I8 w = I8{0, 1, 2, 3, 4, 5, 6, 7} + w0;
    w = w >= L ? w - L : w;
    F8 p = __builtin_convertvector(w, F8) - d;
    p = p < F8{} ? p + static_cast<float>(L) : p;  // d is below L: one turn at most
    I8 i = __builtin_convertvector(p, I8);
    const F8 f = p - __builtin_convertvector(i, F8);
    auto wrap = [](I8 k) { return k < 0 ? k + L : (k >= L ? k - L : k); };
    i = wrap(i);
    F8 ym1, y0, y1, y2;
    // A delay that moves by less than a sample over the eight frames reads
    // eight neighbours: four plain loads when none of them wraps.
    const int32_t i0 = i[0];
    if (__builtin_ia32_movmskps256((F8)(i == I8{0, 1, 2, 3, 4, 5, 6, 7} + i0)) == 0xFF && i0 >= 1 &&
        i0 + 10 <= L) {
        ym1 = load8(line + i0 - 1);
        y0 = load8(line + i0);
        y1 = load8(line + i0 + 1);
        y2 = load8(line + i0 + 2);
    } else {
        const I8 im1 = wrap(i - 1), i1 = wrap(i + 1), i2 = wrap(i + 2);
        for (int k = 0; k < 8; ++k) {
            ym1[k] = line[im1[k]];
            y0[k] = line[i[k]];
            y1[k] = line[i1[k]];
            y2[k] = line[i2[k]];
        }
    }
    return catmull_rom(ym1, y0, y1, y2, f);
}

// read<L> for the frames of a run: out[j] is the read d[j] behind the write
// position w0 + j (wrapped) of a wholly live line, eight frames at a time
// with read's operations. For reads that reach behind everything the run
// writes (each d[j] at least j + 4), so that taking them all before the
// run's writes changes nothing.
template <int L>
inline void read_run(const float* line, int32_t w0, const float* d, int n, float* out) {
    int j = 0;
    for (; j + 8 <= n; j += 8) store8(out + j, read8<L>(line, w0 + j, load8(d + j)));
    for (; j < n; ++j) {
        const int32_t w = w0 + j < L ? w0 + j : w0 + j - L;
        const LineCursor<L> c{w, L};
        out[j] = read<L>(line, c, d[j]);
    }
}

// The linear read of the short modulated lines (choruses, flangers, rotors),
// whose write position the caller keeps: d samples behind w, read before the
// sample at w is written, with i = d truncated and f = d - i giving
// line[w - i - 1] x f + (1 - f) x line[w - i]. d is held within [0, N - 1]
// (NaN reads as 0), so every index stays inside the line.
template <int N>
inline float linear_tap(const float* line, int32_t w, float d) {
    d = d >= 0.0f ? (d < static_cast<float>(N - 1) ? d : static_cast<float>(N - 1)) : 0.0f;
    const int32_t i = static_cast<int32_t>(d);
    const float f = d - static_cast<float>(i);
    int32_t r = w - i;
    if (r < 0) r += N;
    const int32_t r1 = r == 0 ? N - 1 : r - 1;
    return line[r1] * f + (1.0f - f) * line[r];
}
// The write position after one sample.
template <int N>
inline int32_t next_position(int32_t w) {
    return w + 1 == N ? 0 : w + 1;
}

// One-pole low-pass step: s += (x - s) * a; returns the new state.
inline float lowpass(float& s, float x, float a) {
    s += (x - s) * a;
    return s;
}
// Low cut: the low-pass of the tap moves, the tap minus it is the result.
inline float lowcut(float& s, float tap, float a) {
    s += (tap - s) * a;
    return tap - s;
}

// 2 pi f / sr within [0, 1], NaN-safe.
inline float onepole_coefficient(float hz, float sr) {
    const float a = fx::kTwoPiF * hz / sr;
    return a > 0.0f ? (a < 1.0f ? a : 1.0f) : 0.0f;
}

// The time-modulation ratio 2^(depth x cv), through fast_exp2; the exponent
// is held within +-32 octaves, far beyond where the delay clamps anyway.
inline float octave_ratio(float depth, float cv) {
    const float e = depth * cv;
    if (e == 0.0f) return 1.0f;
    return fast_exp2(fx::clamp_to(e, -32.0f, 32.0f));
}

// The port rows of one voice for one block (silence or null where a port
// plane is smaller).
struct VoiceRows {
    const float* in[4];
    float* out[2];

    void fetch(Module& m, int voice) {
        for (int p = 0; p < 4; ++p) in[p] = input_row(m, p, voice);
        for (int p = 0; p < 2; ++p) out[p] = output_row(m, p, voice);
    }
};

// d clamped to [lo, hi]; NaN reads as lo.
inline float clamp_delay(float d, float lo, float hi) { return d >= lo ? (d < hi ? d : hi) : lo; }

// The silence a delay's output may keep while an echo is still on its way:
// its longest read of the block (samples) at rate sr, plus a margin that
// covers the render's block and its sparse activity check.
inline float echo_gap_ms(float longest_read, float sr) { return longest_read / sr * 1000.0f + 50.0f; }

// The synced time: Division entry (clamped to the table) x the bar length at
// bpm, 2000 ms per bar at a tempo of 0 or below. Not limited to 2 s.
inline float synced_time_ms(int32_t division, float bpm) { return sync_period_ms(division, bpm); }

// 1 - e^(-1 / (0.12 sr)): the glide of a synced time.
inline float synced_coefficient(float sr) { return 1.0f - std::exp(-1.0f / (0.12f * sr)); }

// A delay time that is either free or locked to the tempo. Sync on jumps to
// the tempo time; Sync off keeps the last synced time until a new Time
// arrives; while on, the tempo time is retargeted every frame and glides.
struct SyncedTime {
    SmoothedParameter free_ms;
    SmoothedParameter synced_ms;
    fx::IntParam sync{0};
    fx::IntParam division{kSyncDefaultDivision};
    int32_t prev_sync = -1;  // render thread
    // Per block: the sync state of this block and its tempo time.
    bool on = false;
    float tempo_ms = 0.0f;

    SyncedTime(float free_preset, float synced_preset) : free_ms(free_preset), synced_ms(synced_preset) {}

    // Render thread, block start.
    void begin_block(float bpm, float sr) {
        const int32_t s = sync.load();
        tempo_ms = synced_time_ms(division.load(), bpm);
        if (s == 1 && prev_sync != 1) {
            synced_ms.set(tempo_ms);
            synced_ms.current = tempo_ms;
        }
        if (s != 1 && prev_sync == 1) {
            free_ms.set(synced_ms.current);
            free_ms.current = synced_ms.current;
        }
        prev_sync = s;
        on = s == 1;
        free_ms.prepare(sr);
        if (sr > 0.0f && sr != synced_ms.last_sr) synced_ms.prepare(sr, synced_coefficient(sr));
    }
    // One frame: the delay time in ms.
    float step() {
        if (on) {
            synced_ms.set(tempo_ms);
            return synced_ms.advance();
        }
        return free_ms.advance();
    }
};

}  // namespace tovra::delay
