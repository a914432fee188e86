// What the four character effects ported from the Airwindows algorithms share
// (Air To Tape Nine, Air Glitch Shifter, Air Clear Coat, Air Take Care): the
// per-class noise seeds, the 32-bit xorshift noise, the tiny-input guard, the
// floating-point dither, and the block frame around a 64-bit stereo core
// (voice-0 gather, panic carried out on the render thread, one core reset on
// entering bypass, the output guard and the Power crossfade).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "modules/effects/effect_common.h"

namespace tovra {

// Process-wide seed states, one per class; only constructors (on the thread
// that edits the graph, one at a time) advance them.
extern uint64_t g_tt9_fpd_state;
extern uint64_t g_gs_fpd_state;
extern uint64_t g_cc_fpd_state;
extern uint64_t g_tc_fpd_state;

namespace air {

constexpr double kTinyInput = 1.18e-23;
constexpr double kTinyScale = 1.18e-17;
constexpr double kGuardLimit = 50.0;

// Advances the 64-bit LCG at least once and until its upper 32 bits reach
// 16386; returns those bits.
inline uint32_t draw_seed(uint64_t& state) {
    do {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    } while ((state >> 32) < 16386u);
    return static_cast<uint32_t>(state >> 32);
}

// One xorshift (13, 17, 5) step on 32 bits.
inline uint32_t xorshift32(uint32_t s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// A magnitude below 1.18e-23 (silence included) becomes the noise state
// scaled by 1.18e-17, so the cores never meet denormals.
inline double tiny_guard(double x, uint32_t noise) {
    return std::fabs(x) < kTinyInput ? static_cast<double>(noise) * kTinyScale : x;
}

// The floating-point dither: noise at the level of the last bit of the
// 32-bit value of x. Steps the noise state once.
// frexp's exponent of the 32-bit value of x (x = m 2^e, m in [0.5, 1)), read
// from the bits for normal values; zero, subnormals, infinities and NaN go
// through frexp.
inline int frexp_exponent(double x) {
    const float f = static_cast<float>(x);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    const uint32_t field = (b >> 23) & 0xFFu;
    if (field != 0u && field != 0xFFu) return static_cast<int>(field) - 126;
    int e = 0;
    std::frexp(f, &e);
    return e;
}

// 2^n for n in the normal double range (-1022 to 1023), built from the bits.
inline double pow2_int(int n) {
    const uint64_t bits = static_cast<uint64_t>(n + 1023) << 52;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

inline double dither(double x, uint32_t& noise) {
    // e + 62 lies within -86 .. 191 for every float exponent.
    const int e = frexp_exponent(x);
    noise = xorshift32(noise);
    return x + (static_cast<double>(noise) - 2147483647.0) * 5.5e-36 * pow2_int(e + 62);
}

// The output guard: a non-finite result, or one beyond +-50.
inline bool runaway(double l, double r) {
    return !(std::fabs(l) <= kGuardLimit) || !(std::fabs(r) <= kGuardLimit);
}

// A 32-bit unsigned value as a fraction of its range.
inline double unit_of(uint32_t v) { return static_cast<double>(v) / 4294967295.0; }

// Stereo, voice 0: inlets 0 L, 1 R; outlets 0 L, 1 R.
class AirPort : public Module {
public:
    // Application thread: the render thread resets the core and snaps every
    // smoother at the start of its next block.
    void panic() final { reset_.raise(); }
    float power_level() const { return power_.power.current; }
    // Output guard trips so far (tests).
    int64_t guard_trips() const { return guard_trips_; }

protected:
    AirPort(int type, bool tail);

    // Render thread: the core to its reset state (noise states kept).
    virtual void reset_core() = 0;
    // Render thread: every smoother's current value to its target and its
    // coefficient forgotten, Power included.
    virtual void snap_smoothers() = 0;

    // Carries out a pending panic, gathers the dry sums into dry_l_/dry_r_
    // and, when Power is off and faded, passes them through (resetting the
    // core once). Returns the frame count to process, or -1 when the block
    // took the bypass path.
    int open_block(int frames);
    // Output guard and Power blend of frame i; the results are the core's.
    void finish_frame(int i, double l, double r, float p) {
        const float dl = dry_l_[i];
        const float dr = dry_r_[i];
        if (runaway(l, r)) {
            reset_core();
            ++guard_trips_;
            l = dl;
            r = dr;
        }
        // The wet share is formed in 64 bits and rounded before the sum, so
        // P = 1 gives the core's result and P = 0 the dry sum, both exactly.
        out_l_[i] = dl * (1.0f - p) + static_cast<float>(l * static_cast<double>(p));
        out_r_[i] = dr * (1.0f - p) + static_cast<float>(r * static_cast<double>(p));
    }
    void close_block(int frames);

    // Parameters laid out as Power at index 0, then `count` smoothers that
    // take values clamped to [0, 1] at indices 1 .. count. Non-finite values
    // and other indices are refused.
    void set_power_or_unit(SmoothedParameter* unit, int count, int index, float value);
    // Power and the `count` smoothers snapped.
    void snap_with(SmoothedParameter* unit, int count);

    fx::PowerFade power_;
    bool bypass_reset_ = false;
    float dry_l_[kMaxFrames] = {};
    float dry_r_[kMaxFrames] = {};
    float out_l_[kMaxFrames] = {};
    float out_r_[kMaxFrames] = {};

private:
    ResetRequest reset_;
    int64_t guard_trips_ = 0;
};

}  // namespace air
}  // namespace tovra
