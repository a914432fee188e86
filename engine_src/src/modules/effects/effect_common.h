// What every audio effect shares: the Power crossfade and bypass test, input
// sanitising and the voice-0 gather, the Mono/Stereo Mode decode, the guarded
// store of recursive state, the fast saturator, the polynomial sine in
// radians, integer parameters that the application thread stores while the
// render thread reads, and zero-filled buffers whose pages are touched on the
// thread that creates the module.
//
// Conventions an effect built on this follows:
//  - Parameter 0 is Power, a SmoothedParameter target stored unclamped
//    (PowerFade). At block start a target below 0.5 with a current value
//    below 0.001 takes the bypass path; otherwise the current value P blends
//    (1 - P) x dry + P x processed, so switching fades over the 15 ms smoother.
//  - set_param refuses non-finite values; choices and switches live in
//    IntParam (relaxed atomics).
//  - panic() and any other application-thread rewrite of signal state only
//    raise a ResetRequest; process() carries it out before anything else.
//  - Every buffer is allocated and written in the constructor (EffectBuffer).
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/float8.h"
#include "dsp/lfo_math.h"
#include "dsp/param_values.h"
#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "reset_request.h"

namespace tovra {

namespace dsp_simd {

// tanh(u) to about 1e-7: t = min(|u|, 12), e = 2^(-2.88539 t) by the
// fifth-order polynomial of the power of two (unfused), (1 - e) / (1 + e)
// with the sign of u. NaN gives NaN.
inline float fast_tanh(float u) {
    float t = std::fabs(u);
    if (t > 12.0f) t = 12.0f;
    const float e = lane::pow2_poly(-2.88539f * t);
    return std::copysign((1.0f - e) / (1.0f + e), u);
}

}  // namespace dsp_simd

namespace fx {

constexpr float kPowerOnThreshold = 0.5f;   // Power target at or above: on
constexpr float kPowerSilentLevel = 0.001f;  // Power current below: wet path silent
constexpr float kRadiansToTurns = 0.15915494f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kQuarterPi = 0.7853982f;
constexpr float kTwoPiF = 6.2831855f;

// False for NaN and both infinities (exponent bits all set).
inline bool is_finite_sample(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return (b & 0x7FFFFFFFu) < 0x7F800000u;
}
// An input sample as the effects read it: non-finite becomes 0.
inline float sanitized(float x) { return is_finite_sample(x) ? x : 0.0f; }
// dst[i] = sanitized(src[i]).
void sanitize_row(const float* src, float* dst, int frames);

// Recursive state written as (y + 1e-25) - 1e-25: values far below the
// signal range flush to exactly 0.
// Without fast-math the compiler keeps both operations.
inline float guarded(float y) { return (y + 1e-25f) - 1e-25f; }

// The Mode choice: Stereo when the value plus 0.5, truncated toward zero, is 1.
inline bool mode_is_stereo(float v) { return param_truncate(v + 0.5f) == 1; }

inline float clamp_to(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

// A phase in radians that has moved by less than a turn, put back into
// [0, 2 pi) with one subtraction or addition; a step beyond a full turn (a rate
// far outside any knob range) is folded with fmod, and a non-finite phase
// restarts at 0.
float fold_phase(float p);
inline float wrap_phase(float p) {
    if (p >= kTwoPiF)
        p -= kTwoPiF;
    else if (p < 0.0f)
        p += kTwoPiF;
    if (__builtin_expect(p >= 0.0f && p < kTwoPiF, 1)) return p;
    return fold_phase(p);
}
// A phase advanced by a whole block: repeated subtraction (or addition) of
// 2 pi while it takes a few turns, folded beyond that.
inline float reduce_phase(float p) {
    for (int k = 0; k < 16 && p >= kTwoPiF; ++k) p -= kTwoPiF;
    for (int k = 0; k < 16 && p < 0.0f; ++k) p += kTwoPiF;
    if (__builtin_expect(p >= 0.0f && p < kTwoPiF, 1)) return p;
    return fold_phase(p);
}

// The polynomial sine (lane::sine_turns) of an angle in radians, and its cosine.
inline float poly_sin_rad(float a) { return lane::sine_turns(a * kRadiansToTurns); }
inline float poly_cos_rad(float a) { return lane::sine_turns((a + kHalfPi) * kRadiansToTurns); }

// A free-running LFO phase in radians, advanced by `step`: at most one wrap
// in the usual case; a step beyond a full turn, backwards or not finite (a
// rate far outside any catalogue range) is folded back into [0, 2 pi).
inline float advance_phase_rad(float phase, float step) { return wrap_phase(phase + step); }

// current := target for each smoother (coefficient and rate kept).
template <class... S>
inline void snap_currents(S&... s) {
    ((s.current = s.get_target()), ...);
}
// True when every smoother sits at its target.
template <class... S>
inline bool all_settled(const S&... s) {
    return (s.settled() && ...);
}

// Renews each smoother's coefficient for a block at rate sr (computed once,
// and only taken where the rate changed).
template <class... S>
inline void prepare_smoothers(float sr, S&... s) {
    const float c = smoothing_coef(sr);
    (s.prepare(sr, c), ...);
}
// One smoothing step of each, in the order given.
template <class... S>
inline void advance_smoothers(S&... s) {
    (s.advance(), ...);
}

// Polyphonic bypass: every awake voice's inputs 0..channels-1, non-finite
// samples read as 0, to the outputs of the same index.
void pass_awake_voices(Module& m, int channels, int frames);

// Voice-0 effects: dst = the sum of input `port` over the voices below
// Module::polyphony() whose in_signal flag is set, non-finite samples adding 0.
// Voices are added in order, so any block split gives the same sums.
void gather_voice0(const Module& m, int port, int frames, float* dst);
// Tests and benches: gather_voice0 as zeros and then one pass per voice (the
// form before the one-pass gather; the same sums). Process-wide.
void use_plain_voice_gather(bool on);

// Bit v set for each voice v below `voices` whose in_signal flag of input
// `port` (a valid port) is set, all sixteen flags read at once.
inline uint32_t signal_voices(const Module& m, int port, int voices) {
    static_assert(kMaxVoices == 16, "one 16-byte compare covers the voices");
    typedef char Flags __attribute__((vector_size(16)));
    Flags f;
    std::memcpy(&f, m.in_signal_row(port), sizeof f);
    const uint32_t set = static_cast<uint32_t>(__builtin_ia32_pmovmskb128(f != Flags{}));
    return voices >= kMaxVoices ? set : set & ((1u << voices) - 1u);
}

// Per frame i the sum 0 + sanitized(rows[0][i]) + ... + sanitized(rows[count
// - 1][i]), in row order (what adding row after row into zeros gives), eight
// frames at a time: put8(i, frames i .. i + 7), then put1(i, frame i) for the
// frames past the last whole eight. No row is read past `frames`.
template <class Put8, class Put1>
inline void sum_sanitized_rows(const float* const* rows, int count, int frames, Put8&& put8, Put1&& put1) {
    int i = 0;
    // Four eights side by side: four sums grow at once, row after row.
    for (; i + 32 <= frames; i += 32) {
        F8 s0{}, s1{}, s2{}, s3{};
        for (int r = 0; r < count; ++r) {
            const float* row = rows[r] + i;
            s0 += finite_or_zero(load8(row));
            s1 += finite_or_zero(load8(row + 8));
            s2 += finite_or_zero(load8(row + 16));
            s3 += finite_or_zero(load8(row + 24));
        }
        put8(i, s0), put8(i + 8, s1), put8(i + 16, s2), put8(i + 24, s3);
    }
    for (; i + 8 <= frames; i += 8) {
        F8 s{};
        for (int r = 0; r < count; ++r) s += finite_or_zero(load8(rows[r] + i));
        put8(i, s);
    }
    for (; i < frames; ++i) {
        float s = 0.0f;
        for (int r = 0; r < count; ++r) s += sanitized(rows[r][i]);
        put1(i, s);
    }
}

// Power at parameter 0: a 15 ms smoothed target, stored unclamped.
struct PowerFade {
    SmoothedParameter power{1.0f};

    void set(float v) { power.set(v); }
    // The block-start test: off and faded out.
    bool bypassed() const { return power.get_target() < kPowerOnThreshold && power.current < kPowerSilentLevel; }
    // The crossfade with the current value p.
    static float blend(float dry, float wet, float p) { return (1.0f - p) * dry + p * wet; }
};

// The block-start bypass of a stereo voice-0 effect: when Power is off and
// faded out, runs `clear` once per bypass run (tracked in `cleared`), writes
// the dry rows to outlets 0 and 1 and returns true; otherwise forgets the
// bypass run and returns false.
template <class Clear>
inline bool stereo_bypass(Module& m, const PowerFade& p, bool& cleared, const float* dry_l, const float* dry_r,
                          int frames, Clear&& clear) {
    if (!p.bypassed()) {
        cleared = false;
        return false;
    }
    if (!cleared) {
        clear();
        cleared = true;
    }
    if (float* o = output_row(m, 0, 0)) std::memcpy(o, dry_l, sizeof(float) * static_cast<size_t>(frames));
    if (float* o = output_row(m, 1, 0)) std::memcpy(o, dry_r, sizeof(float) * static_cast<size_t>(frames));
    return true;
}

// A coefficient of a control value and the sample rate, recomputed only when
// either differs from the last call (library calls stay out of the samples).
template <float (*Compute)(float value, float sr)>
struct KeyedCoef {
    float value = -1e30f;
    float sr = 0.0f;
    float coef = 0.0f;

    float get(float v, float rate) {
        if (v != value || rate != sr) {
            value = v;
            sr = rate;
            coef = Compute(v, rate);
        }
        return coef;
    }
};

// An integer choice or switch written by set_param while process reads it.
class IntParam {
public:
    explicit IntParam(int32_t v = 0) : v_(v) {}
    int32_t load() const { return v_.load(std::memory_order_relaxed); }
    void store(int32_t v) { v_.store(v, std::memory_order_relaxed); }

private:
    std::atomic<int32_t> v_;
};

// A zero-filled float buffer allocated and written on the constructing
// thread, so the render thread never meets a page for the first time (left
// unwritten in an instance built for a query, see ScratchBuild).
class EffectBuffer {
public:
    explicit EffectBuffer(size_t n);
    ~EffectBuffer();
    EffectBuffer(EffectBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
        o.data_ = nullptr;
        o.size_ = 0;
    }
    EffectBuffer& operator=(EffectBuffer&& o) noexcept;
    EffectBuffer(const EffectBuffer&) = delete;
    EffectBuffer& operator=(const EffectBuffer&) = delete;
    float* data() { return data_; }
    const float* data() const { return data_; }
    size_t size() const { return size_; }
    // Writes zeros over the first n samples (all of them by default).
    void clear(size_t n = SIZE_MAX);

private:
    float* data_;
    size_t size_;
};

// `count` separate EffectBuffers of `n` samples each: one allocation per line
// keeps every line its own object for the address sanitizer.
inline std::vector<EffectBuffer> make_buffers(int count, size_t n) {
    std::vector<EffectBuffer> v;
    v.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) v.emplace_back(n);
    return v;
}

}  // namespace fx
}  // namespace tovra
