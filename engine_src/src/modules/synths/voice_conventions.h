// What the polyphonic synth voices share: the module flags (polyphonic,
// anchor, Gate on input 1, activity query), the awake-voice loop that leaves sleeping
// voices untouched, per-frame gate edges with the two thresholds, the note
// velocity capture, smoother banks stepped once per frame, the one-pole time
// constant, the phase catch-up of on_wake and the segment ADSR (straight or
// curved) of the table and FM voices.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/fast_math.h"
#include "dsp/sanitize.h"
#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/drums/drum_conventions.h"

namespace tovra::synth {

constexpr int kVoctPort = 0;
constexpr int kGatePort = 1;
constexpr int kVelPort = 2;

// Smoothed Power below this silences the voices.
constexpr float kPowerFloor = 0.001f;

// Flags every synth voice sets in its constructor. A voice module runs every
// block, its voices asleep or not, so that its parameter smoothers reach a
// knob moved between notes before the next note and a table-rendering voice
// prepares its tables from its first block.
inline void init_voice_flags(Module& m, int type) {
    m.type_id = type;
    m.is_poly = true;
    m.is_anchor = true;
    m.gate_port = kGatePort;
    m.reports_activity = true;
}

// Calls f(v) for each voice below the polyphony that the engine keeps awake;
// a sleeping voice is neither read, written nor advanced.
template <class F>
inline void for_each_awake_voice(const Module& m, F&& f) {
    const int n = m.voice_count();
    for (int v = 0; v < n; ++v)
        if (m.awake(v)) f(v);
}

// Writes 0 to outputs 0..outs-1 of voice v at frame i.
inline void write_silence(Module& m, int v, int i, int outs) {
    for (int p = 0; p < outs; ++p) m.out(p, v)[i] = 0.0f;
}

// An input sample, non-finite read as 0.
inline float read_in(const Module& m, int port, int v, int i) { return finite_or_zero(m.in(port, v)[i]); }

// The two gate thresholds: KV5 voices count a gate high above 0.5, the others
// from 0.5 upwards.
enum class GateRule : uint8_t { kAboveHalf, kFromHalf };

inline bool gate_high(float g, GateRule r) { return r == GateRule::kAboveHalf ? g > 0.5f : g >= 0.5f; }

enum class GateEdge : uint8_t { kLow, kRising, kHeld, kFalling };

// The previous frame's gate of one voice, kept across blocks.
struct VoiceGate {
    float prev = 0.0f;

    // Classifies gate value g (non-finite reads 0) against the previous
    // frame and remembers it.
    GateEdge step(float g, GateRule r) {
        g = finite_or_zero(g);
        const bool now = gate_high(g, r);
        const bool was = gate_high(prev, r);
        prev = g;
        if (now) return was ? GateEdge::kHeld : GateEdge::kRising;
        return was ? GateEdge::kFalling : GateEdge::kLow;
    }
    void clear() { prev = 0.0f; }
};

// The velocity of a note: the Vel input clamped to 0..1 at the rising edge
// and its constant-dB curve gain (an unpatched Vel reads 0 and plays full).
struct NoteVelocity {
    float velocity = 1.0f;
    float gain = 1.0f;

    void capture(float vel_in) {
        velocity = clamp_to(finite_or_zero(vel_in), 0.0f, 1.0f);
        gain = velocity_curve_gain(velocity);
    }
    // The level factor with the module's Velocity amount blended in.
    float level(float amount) const { return gain * amount + 1.0f - amount; }
    void reset() { velocity = gain = 1.0f; }
};

// The frames a process() call renders: 0 (nothing to do) without ports or a
// positive rate, else frames capped at the port length.
inline int block_frames(const Module& m, int frames, float sr) {
    if (frames < 1 || !(sr > 0.0f) || !m.out_buffers || m.num_outputs < 1 || !m.in_buffers) return 0;
    return frames < kMaxFrames ? frames : kMaxFrames;
}

// What set_param keeps a smoothed parameter within (infinite ends: no limit).
struct ParamRange {
    float lo, hi;
};
constexpr float kNoLimit = std::numeric_limits<float>::infinity();
constexpr ParamRange kAnyValue{-kNoLimit, kNoLimit};
constexpr ParamRange kUnitRange{0.0f, 1.0f};
constexpr ParamRange kBipolarRange{-1.0f, 1.0f};
// Envelope times: at least 1 ms, no upper end.
constexpr ParamRange kTimeRange{1.0f, kNoLimit};

// N smoothers stepped together once per frame.
template <int N>
struct SmootherBank {
    SmoothedParameter p[N];

    SmoothedParameter& operator[](int i) { return p[i]; }
    const SmoothedParameter& operator[](int i) const { return p[i]; }
    float value(int i) const { return p[i].current; }

    // Sets the coefficient of every smoother for the block's rate.
    void prepare(float sr) {
        const float c = smoothing_coef(sr);
        for (SmoothedParameter& s : p) s.prepare(sr, c);
    }
    // One frame (after prepare).
    void advance() {
        for (SmoothedParameter& s : p) s.advance();
    }
    // set_param of a module whose parameters 0..N-1 are these smoothers: a
    // finite value is clamped to ranges[index] and becomes the target.
    void set_clamped(int index, float value, const ParamRange* ranges) {
        if (index < 0 || index >= N || !std::isfinite(value)) return;
        p[index].set(clamp_to(value, ranges[index].lo, ranges[index].hi));
    }
    void snap_all() {
        for (SmoothedParameter& s : p) s.snap();
    }
};

// The one-pole coefficient of a time constant of ms milliseconds at rate sr:
// exp(-1 / (ms/1000 sr)).
inline float time_constant(float ms, float sr) { return std::exp(-1.0f / (ms * 0.001f * sr)); }

// A phase advanced by the cycles of hz over ms milliseconds, keeping only the
// fractional part (with the sign of its argument). A non-finite result (an
// unbounded frequency) leaves the phase where it was.
inline float catch_up_phase(float phase, float ms, double hz) { return advance_turns(phase, (ms / 1000.0) * hz); }

// Shape of a curved segment at time t in 0..1 for a slope k in -1..1: fast
// start 1 - (1 - t)^(4k + 1) above 0, slow start t^(4|k| + 1) below, linear at 0.
inline float segment_shape(float t, float k) {
    if (k > 0.0f) return 1.0f - std::pow(1.0f - t, 4.0f * k + 1.0f);
    if (k < 0.0f) return std::pow(t, 4.0f * -k + 1.0f);
    return t;
}

// ADSR of segments between two levels: 0 idle, 1 attack, 2 decay, 3 sustain,
// 4 release. A note (re)starts from the current level; there is no reset by
// note.
struct SegmentEnvelope {
    int stage = 0;
    float level = 0.0f;
    float time = 0.0f;
    float start = 0.0f;
    float end = 0.0f;

    void gate_on() { begin(1, 1.0f); }
    void gate_off() { begin(4, 0.0f); }
    void reset() { *this = SegmentEnvelope{}; }
    bool active() const { return stage != 0; }

    // One frame with the segment increments (1000 / (ms sr)) and the current
    // Sustain; attack_slope and dr_slope shape the attack and the decay and
    // release (0 for straight lines).
    float advance(float d_attack, float d_decay, float d_release, float sustain, float attack_slope = 0.0f,
                  float dr_slope = 0.0f) {
        switch (stage) {
            case 1:
                time += d_attack;
                if (time >= 1.0f) {
                    level = 1.0f;
                    stage = 2;
                    time = 0.0f;
                    start = 1.0f;
                    end = sustain;
                } else {
                    level = start + (end - start) * segment_shape(time, attack_slope);
                }
                break;
            case 2:
                time += d_decay;
                if (time >= 1.0f) {
                    level = sustain;
                    stage = 3;
                } else {
                    level = start + (end - start) * segment_shape(time, dr_slope);
                }
                break;
            case 3: level = sustain; break;
            case 4:
                time += d_release;
                if (time >= 1.0f) {
                    level = 0.0f;
                    stage = 0;
                } else {
                    level = start + (end - start) * segment_shape(time, dr_slope);
                }
                break;
            default: break;
        }
        return level;
    }

private:
    void begin(int s, float target) {
        stage = s;
        time = 0.0f;
        start = level;
        end = target;
    }
};

// f within lo..hi, NaN to lo (frequency and cut-off limits).
inline float clamp_low_nan(float f, float lo, float hi) {
    if (!(f >= lo)) return lo;
    return f > hi ? hi : f;
}

// A phase in turns advanced by inc (0 <= inc < 1), wrapped once.
inline float wrap_phase(float p, float inc) {
    p += inc;
    return p >= 1.0f ? p - 1.0f : p;
}

// Radians to turns, for phase-modulation arguments of fast_sin.
constexpr float kTurnsPerRadian = 0.159154943091895336f;

// tanh(x) as (e^2x - 1) / (e^2x + 1): within a few 1e-7 of std::tanh and
// several times cheaper than the library's; +-1 beyond |x| = 10, 0 for NaN.
inline float tanh_exp(float x) {
    if (!(std::fabs(x) < 10.0f)) return std::isnan(x) ? 0.0f : std::copysign(1.0f, x);
    const float e = std::exp(2.0f * x);
    return (e - 1.0f) / (e + 1.0f);
}

// The increment of a segment of ms milliseconds per frame at rate sr.
inline float segment_increment(float ms, float sr) { return 1000.0f / (ms * sr); }

}  // namespace tovra::synth
