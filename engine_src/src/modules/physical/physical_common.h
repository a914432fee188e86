// What the physical-model instruments share: per-class noise seeding, the
// fractional delay lines of the waveguides, the folded vibrato sine, smoother
// rows and small numeric guards.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "dsp/fast_math.h"
#include "dsp/random.h"
#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "reset_request.h"
#include "dsp/sanitize.h"

namespace tovra {

// Creation counter of the pluck, drip, bar and bottle (application thread only).
extern uint32_t g_physical_instance_seq;
// Creation counter of the two looms.
extern std::atomic<uint32_t> g_waveguide_instance_seq;

// Bumps g_physical_instance_seq and mixes the new count with the class salt.
uint64_t physical_class_seed(uint64_t salt);
// Seed of a loom: its address mixed with the waveguide counter (value before the bump).
uint64_t waveguide_seed(const void* self);

// seed_voice_stream (dsp/random.h) gives voice v's stream from a class seed.

// A stream from a per-voice key: word j from SplitMix64-mix(key + (j + 1) phi);
// an all-zero state gets word 3 = 1.
inline void seed_keyed_stream(Xoshiro128Plus& g, uint64_t key) {
    for (int j = 0; j < 4; ++j)
        g.s[j] = static_cast<uint32_t>(splitmix64_mix(key + static_cast<uint64_t>(j + 1) * kSplitMixGamma));
    if (g.all_zero()) g.s[3] = 1u;
}

inline float noise_bipolar(Xoshiro128Plus& g) { return rand_bipolar_mantissa(g.next()); }
inline float noise_unipolar(Xoshiro128Plus& g) { return rand_unipolar_mantissa(g.next()); }

// A quiet NaN: a cache key that never compares equal.
inline float nan_key() { return std::numeric_limits<float>::quiet_NaN(); }

// Clamp that maps NaN to the lower bound.
inline float clamp_lo_nan(float x, float lo, float hi) {
    if (!(x >= lo)) return lo;
    return x > hi ? hi : x;
}

inline float flush_below(float x, float limit) { return std::fabs(x) < limit ? 0.0f : x; }

// One step of a two-pole resonator y = b1 y1 + x + b2 y2 (x already scaled);
// both memories drop to 0 once the output and the last one are below 1e-20.
inline float resonator_step(float& y1, float& y2, float b1, float b2, float x) {
    const float prev = y1;
    const float y = b1 * prev + x + b2 * y2;
    if (std::fabs(y) < 1e-20f && std::fabs(prev) < 1e-20f) {
        y1 = y2 = 0.0f;
    } else {
        y2 = prev;
        y1 = y;
    }
    return y;
}

// A direct-form biquad section y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2 whose
// memories drop to 0 below 1e-30.
struct BiquadMemory {
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

    float tick(float x, float b0, float b1, float b2, float a1, float a2) {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = flush_below(x1, 1e-30f);
        x1 = flush_below(x, 1e-30f);
        y2 = flush_below(y1, 1e-30f);
        y1 = flush_below(y, 1e-30f);
        return y;
    }
};

// Strength of a loom note from its Vel input: unpatched (0 or below) is 1,
// otherwise limited to [0.01, 1].
inline float loom_strength(float vel) { return vel > 0.0f ? (vel < 0.01f ? 0.01f : (vel > 1.0f ? 1.0f : vel)) : 1.0f; }

// States of the attack-decay-release envelopes of the bottle, the bow and the sitar.
enum EnvelopeState : int { kEnvIdle = 0, kEnvAttack = 1, kEnvDecay = 2, kEnvSustain = 3, kEnvRelease = 4 };

// One step: attack rises to 1, decay falls to `floor` and sustains there (or
// goes idle when the floor is 0), release falls to 0 and goes idle.
inline void step_envelope(float& env, int& state, float attack, float decay, float floor, float release) {
    switch (state) {
        case kEnvAttack:
            env += attack;
            if (env >= 1.0f) {
                env = 1.0f;
                state = kEnvDecay;
            }
            break;
        case kEnvDecay:
            env -= decay;
            if (env <= floor) {
                env = floor;
                state = floor > 0.0f ? kEnvSustain : kEnvIdle;
            }
            break;
        case kEnvRelease:
            env -= release;
            if (env <= 0.0f) {
                env = 0.0f;
                state = kEnvIdle;
            }
            break;
        default: break;
    }
}

// sin(2 pi phase) by an odd polynomial on the phase folded into [-0.25, 0.25].
inline float folded_sine(float phase) {
    float t = phase - std::nearbyint(phase);
    if (std::fabs(t) > 0.25f) t = std::copysign(0.5f, t) - t;
    const float t2 = t * t;
    return t * (6.2831855f + t2 * (-41.341682f + t2 * (81.60248f + t2 * (-76.58128f + t2 * 39.7607f))));
}

// Block start of the physical models: frames bounded to the planes, a pending
// panic carried out, and `rate_changed` run (after storing the rate) when sr
// differs from the stored one. False when the block has nothing to render.
template <class Reset, class RateChanged>
inline bool begin_physical_block(int& frames, float sr, ResetRequest& request, float& last_sr, Reset&& reset,
                                 RateChanged&& rate_changed) {
    frames = clamp_block_frames(frames);
    if (request.take()) reset();
    if (frames < 1 || !(sr > 0.0f)) return false;
    if (sr != last_sr) {
        last_sr = sr;
        rate_changed();
    }
    return true;
}

// The pitch of the wind and string models: x octaves around 440 Hz, x held
// to +-32, the frequency to [20 Hz, top].
inline float limited_pitch_hz(float x, float top) {
    x = x < -32.0f ? -32.0f : (x > 32.0f ? 32.0f : x);
    const float f = 440.0f * fast_exp2(x);
    return f < 20.0f ? 20.0f : (f > top ? top : f);
}

// True when every smoother of the list sits at its target.
template <int N>
inline bool all_settled(SmoothedParameter* const (&list)[N]) {
    for (SmoothedParameter* p : list)
        if (!p->settled()) return false;
    return true;
}

template <int N>
inline void snap_all(SmoothedParameter* const (&list)[N]) {
    for (SmoothedParameter* p : list) p->snap();
}

// Steps every smoother once per frame into its row (rows[k][0..frames)); a
// settled set fills the rows with the targets and steps nothing.
template <int N>
inline void fill_smoother_rows(SmoothedParameter* const (&list)[N], float (*rows)[kMaxFrames], int frames, float sr,
                               bool settled_shortcut) {
    if (settled_shortcut && all_settled(list)) {
        for (int k = 0; k < N; ++k) {
            const float t = list[k]->get_target();
            for (int i = 0; i < frames; ++i) rows[k][i] = t;
        }
        return;
    }
    const float coef = smoothing_coef(sr);
    for (SmoothedParameter* p : list) p->prepare(sr, coef);
    for (int i = 0; i < frames; ++i)
        for (int k = 0; k < N; ++k) rows[k][i] = list[k]->advance();
}

// Linear read at a position behind the write index: pos = w - d (wrapped),
// between trunc(pos) and the next index. Size is a power of two.
template <int Size>
inline float read_behind_linear(const float* buf, int w, float d) {
    float r = static_cast<float>(w) - d;
    if (r < 0.0f) r += static_cast<float>(Size);
    int i = static_cast<int>(r);
    const float frac = r - static_cast<float>(i);
    if (i >= Size) i -= Size;
    const int j = (i + 1) & (Size - 1);
    return buf[i] + frac * (buf[j] - buf[i]);
}

// A linearly interpolating delay line of 8192 floats (lengths 0 to 8190).
struct LinearDelay {
    static constexpr int kSize = 8192;
    float buf[kSize];
    int write = 0;
    int read = 0;
    float alpha = 0.0f;
    float one_minus_alpha = 1.0f;
    float length = 0.0f;
    float last = 0.0f;

    void clear() {
        std::memset(buf, 0, sizeof buf);
        write = read = 0;
        alpha = 0.0f;
        one_minus_alpha = 1.0f;
        length = 0.0f;
        last = 0.0f;
    }
    void set_length(float d) {
        d = clamp_lo_nan(d, 0.0f, 8190.0f);
        length = d;
        float r = static_cast<float>(write) - d;
        while (r < 0.0f) r += static_cast<float>(kSize);
        read = static_cast<int>(r);
        alpha = r - static_cast<float>(read);
        if (read >= kSize) read = 0;
        one_minus_alpha = 1.0f - alpha;
    }
    float tick(float in) {
        buf[write] = in;
        write = (write + 1) & (kSize - 1);
        const int next = (read + 1) & (kSize - 1);
        last = buf[read] * one_minus_alpha + buf[next] * alpha;
        read = next;
        return last;
    }
};

// An allpass-interpolating delay line of 16384 floats (lengths 0.5 to 16382).
struct AllpassDelay {
    static constexpr int kSize = 16384;
    float buf[kSize];
    int write = 0;
    int read = 0;
    float alpha = 0.0f;
    float coef = 0.0f;
    float length = 0.5f;
    float ap_in = 0.0f;
    float last = 0.0f;

    void clear() {
        std::memset(buf, 0, sizeof buf);
        write = read = 0;
        alpha = coef = 0.0f;
        ap_in = last = 0.0f;
        set_length(0.5f);
    }
    void set_length(float d) {
        d = clamp_lo_nan(d, 0.5f, 16382.0f);
        length = d;
        float p = static_cast<float>(write) - d + 1.0f;
        while (p < 0.0f) p += static_cast<float>(kSize);
        read = static_cast<int>(p);
        alpha = static_cast<float>(read) + 1.0f - p;
        if (read >= kSize) read = 0;
        if (alpha < 0.5f) {
            read = (read + 1) & (kSize - 1);
            alpha += 1.0f;
        }
        coef = (1.0f - alpha) / (1.0f + alpha);
    }
    float tick(float in) {
        buf[write] = in;
        write = (write + 1) & (kSize - 1);
        const float x = buf[read];
        last = coef * x + ap_in - coef * last;
        ap_in = x;
        read = (read + 1) & (kSize - 1);
        return last;
    }
};

}  // namespace tovra
