// Small pieces the oscillator modules share: inlet rows that tolerate a
// missing port, input sanitising, band-limited saw and pulse, the one-pole
// DC blocker and per-block smoother preparation.
#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "dsp/fast_math.h"
#include "dsp/smoothed_parameter.h"
#include "module.h"

namespace tovra::osc {

// Stands in for an inlet whose row the module does not have.
inline const float* zero_row() {
    static const float zeros[kMaxFrames] = {};
    return zeros;
}

// Reads every page of the zero row once, on the application thread (module
// constructors), so that the render thread never touches it first.
inline void touch_zero_row() {
    const volatile float* z = zero_row();
    float sum = 0.0f;
    for (int i = 0; i < kMaxFrames; i += 256) sum += z[i];
    (void)sum;
}

inline const float* inlet(const Module* m, int port, int voice) {
    if (port < 0 || static_cast<uint32_t>(port) >= m->num_inputs || !m->in_buffers) return zero_row();
    return m->in(port, voice);
}

// Inputs as the oscillators read them: non-finite samples are 0, and
// magnitudes are held within 1e6 so that no product of an input with a
// depth or a pitch scale can overflow.
inline float input(float x) {
    if (!std::isfinite(x)) return 0.0f;
    return std::clamp(x, -1.0e6f, 1.0e6f);
}

inline bool has_output(const Module* m, int port) {
    return m->out_buffers && static_cast<uint32_t>(port) < m->num_outputs;
}

// Band-limited saw and pulse of phase p in [0, 1) with increment dt.
inline float blep_saw(float p, float dt) { return (2.0f * p - 1.0f) - poly_blep(p, dt); }
inline float blep_pulse(float p, float dt, float w) {
    return (p < w ? 1.0f : -1.0f) + poly_blep(p, dt) - poly_blep(frac_floor(p + 1.0f - w), dt);
}
inline float pulse_width(float pw, float pw_mod_in, float pw_mod_depth) {
    return std::clamp(0.5f + 0.45f * pw + 0.45f * (pw_mod_in * pw_mod_depth), 0.05f, 0.95f);
}

// Read position frac(phase + offset); an offset that overflowed (a huge
// depth times a huge input) reads as no offset.
inline float read_phase(float phase, float offset) {
    if (!std::isfinite(offset)) offset = 0.0f;
    return frac_floor(phase + offset);
}

// Phase advance by dt with the single subtraction of the oscillators.
inline float advance_phase(float phase, float dt) {
    phase += dt;
    return phase >= 1.0f ? phase - 1.0f : phase;
}

// y = x - x_prev + 0.995 y_prev, updating the two memories.
inline float dc_block(float x, float& x_prev, float& y_prev) {
    const float y = x - x_prev + 0.995f * y_prev;
    x_prev = x;
    y_prev = y;
    return y;
}

// Octave, Tune and the smoothed Fine and Pitch Depth of the pitch convention,
// at four consecutive parameter indices.
struct PitchControls {
    float octave = 3.0f;
    float tune = 0.0f;
    SmoothedParameter fine{0.0f};
    SmoothedParameter pitch_depth{0.0f};

    // index - first: 0 Octave, 1 Tune, 2 Fine, 3 Pitch Depth; false for other indices.
    bool set(int index, int first, float value) {
        switch (index - first) {
            case 0: octave = value; return true;
            case 1: tune = value; return true;
            case 2: fine.set(value); return true;
            case 3: pitch_depth.set(value); return true;
            default: return false;
        }
    }
    // Octave and Tune in octaves, once per block.
    float base() const { return (octave - 3.0f) + tune / 12.0f; }
    // The clamped frequency of one voice and frame (smoothed Fine and Pitch Depth given).
    static float frequency(float base, float voct, float fine, float pitch_mod, float depth, float sr) {
        return pitch_to_frequency(input(voct) + base + fine / 1200.0f, input(pitch_mod), depth, sr);
    }
    float wake(float phase, float ms) const { return wake_catch_up(phase, ms, octave, tune, fine.get_target()); }
    double base_exact() const { return base_frequency_exact(octave, tune, fine.get_target()); }
};

// Copies one coefficient for sr into every smoother whose rate differs.
inline void prepare_smoothers(std::initializer_list<SmoothedParameter*> list, float sr) {
    if (!(sr > 0.0f)) return;
    const float coef = smoothing_coef(sr);
    for (SmoothedParameter* s : list) s->prepare(sr, coef);
}

}  // namespace tovra::osc
