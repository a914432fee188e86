// What the one-shot drum voices share: the per-block trigger list of the mono
// drums, V/Oct and velocity capture at a trigger frame, the constant-dB
// velocity curve, the curved decay law, the skip of settled smoothers and the
// mono Power freeze. The synth voices reuse the velocity curve.
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/random.h"
#include "dsp/sanitize.h"
#include "dsp/smoothed_parameter.h"
#include "engine_globals.h"
#include "module.h"

namespace tovra {

constexpr float kDrumTwoPi = 6.28318530717958647692f;
constexpr float kDrumPi = 3.14159265358979323846f;


// Constant-dB velocity curve: 10^(1.8 (v - 1)) for 0 < v < 1, linear in dB from
// -36 dB just above 0 to 0 dB at 1; 1 at and outside the ends (and for NaN), so
// an unpatched velocity of 0 plays at full level.
inline float velocity_curve_gain(float v) {
    if (v > 0.0f && v < 1.0f) return std::pow(10.0f, 1.8f * (v - 1.0f));
    return 1.0f;
}

// A hit's level factor: the curve blended in by a sensitivity 0..1.
inline float velocity_level_factor(float sensitivity, float v) {
    return (1.0f - sensitivity) + sensitivity * velocity_curve_gain(v);
}

// Exponent of the curved decay for a curve value c in -1..1: 1 + 4c above
// zero, 1 / (1 - 4c) below, 1 at zero.
inline float decay_curve_exponent(float c) {
    if (c > 0.0f) return 1.0f + 4.0f * c;
    if (c < 0.0f) return 1.0f / (1.0f - 4.0f * c);
    return 1.0f;
}

// Level of a curved decay at linear phase p in 0..1: 1 - p^e.
inline float curved_decay(float p, float e) {
    if (e == 1.0f) return 1.0f - p;
    return 1.0f - std::pow(p, e);
}

// One smoother step, skipped when the smoother already stands at its target.
inline float step_smoother(SmoothedParameter& p, float sr) {
    if (p.settled()) return p.current;
    return p.step(sr);
}

// u = x / 2^32 in [0, 1) after one xorshift32 step of x.
inline float xorshift_unit(uint32_t& x) {
    return static_cast<float>(static_cast<double>(xorshift32_step(x)) * (1.0 / 4294967296.0));
}

inline float clamp_to(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Trigger detection of the mono drums. A rising edge is a Gate value of 0.5
// or more after one below 0.5 (the previous block's last value for frame 0);
// the lowest voice rising at a frame wins it. A voice whose Gate carried no
// signal this block is remembered as 0, so a later signal that starts high
// fires at once. Falling edges do nothing.
class DrumTriggers {
public:
    static constexpr uint8_t kNone = 255;
    static constexpr int kGatePort = 1;
    static constexpr int kVelPort = 2;

    // Fills the list for frames 0..frames-1 from the Gate inputs of voices
    // 0..voices-1.
    void scan(const Module& m, int frames, int voices) {
        for (int i = 0; i < frames; ++i) list[i] = kNone;
        for (int v = 0; v < voices; ++v) {
            if (!m.in_signal(kGatePort, v)) {
                gate[v] = 0.0f;
                continue;
            }
            const float* g = m.in(kGatePort, v);
            float prev = gate[v];
            for (int i = 0; i < frames; ++i) {
                const float x = g[i];
                if (x >= 0.5f && prev < 0.5f && list[i] == kNone) list[i] = static_cast<uint8_t>(v);
                prev = x;
            }
            gate[v] = finite_or_zero(prev);
        }
    }

    void clear_gates() {
        for (float& g : gate) g = 0.0f;
    }

    // The voice that fired at frame i, or -1.
    int at(int i) const { return list[i] == kNone ? -1 : list[i]; }

    float gate[kMaxVoices] = {};
    uint8_t list[kMaxFrames] = {};
};

// V/Oct at a trigger frame (non-finite reads 0).
inline float capture_pitch(const Module& m, int voice, int frame) { return finite_or_zero(m.in(0, voice)[frame]); }

// Velocity at a trigger frame: a patched Vel is clamped to 0..1 with NaN read
// as 0; an unpatched one plays full.
inline float capture_velocity(const Module& m, int voice, int frame) {
    if (!m.in_signal(DrumTriggers::kVelPort, voice)) return 1.0f;
    const float v = m.in(DrumTriggers::kVelPort, voice)[frame];
    if (std::isnan(v)) return 0.0f;
    return clamp_to(v, 0.0f, 1.0f);
}

// Mono Power: below 0.5 the block's voice 0 of output 0 is zeroed and the
// module runs nothing else, so gates, envelopes and smoothers stand still.
inline bool mono_drum_powered_off(Module& m, float power, int frames) {
    if (power >= 0.5f) return false;
    if (m.num_outputs > 0) {
        float* o = m.out(0, 0);
        for (int i = 0; i < frames; ++i) o[i] = 0.0f;
    }
    return true;
}

// Sets the flags every drum voice shares: tail on at the base's 8000 ms.
inline void init_drum_flags(Module& m, int type, bool poly) {
    m.type_id = type;
    m.is_poly = poly;
    m.is_anchor = false;
    m.is_passive = false;
    m.has_tail = true;
}

// The trapezoidal state-variable filter stage of the noise drums.
struct TrapezoidalSvfCoefs {
    float k = 2.0f, a1 = 1.0f, a2 = 0.0f, a3 = 0.0f;
    // g = tan(pi fc / sr), k = 2 damping.
    void set(float fc, float sr, float damping) {
        const float g = std::tan(kDrumPi * fc / sr);
        k = 2.0f * damping;
        a1 = 1.0f / (1.0f + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }
};

struct TrapezoidalSvf {
    float ic1 = 0.0f, ic2 = 0.0f;
    float low = 0.0f, band = 0.0f, high = 0.0f;

    void tick(float s, const TrapezoidalSvfCoefs& c) {
        const float diff = s - ic2;
        band = c.a1 * ic1 + c.a2 * diff;
        low = ic2 + c.a2 * ic1 + c.a3 * diff;
        ic1 = 2.0f * band - ic1;
        ic2 = 2.0f * low - ic2;
        high = s - c.k * band - low;
    }
    void clear() { ic1 = ic2 = low = band = high = 0.0f; }
};

// Cutoff limits of the noise drums: at most 0.35 sr, at least 20 Hz (NaN too).
inline float drum_cutoff_limit(float fc, float sr) {
    if (fc > 0.35f * sr) fc = 0.35f * sr;
    if (!(fc >= 20.0f)) fc = 20.0f;
    return fc;
}

}  // namespace tovra
