// The Retrig oscillators' kernel for voices whose inputs and parameters are
// constant over the block: pitch, phase offset and pulse width are worked
// out once per voice, and the runs of eight frames are rendered for up to
// eight voices at once, one voice per vector lane. Each lane does exactly
// the steps of the frame-by-frame kernel, so the samples are the same.
#pragma once

#include <algorithm>
#include <cmath>

#include "dsp/fast_math.h"
#include "module.h"

namespace tovra {
namespace dsp_retrig {

enum Waveform : int { kSine = 0, kSaw = 1, kTriangle = 2, kPulse = 3 };

inline float pulse_width(float pw, float pw_mod_in, float pw_mod_depth) {
    return std::clamp(0.5f + 0.45f * pw + 0.45f * (pw_mod_in * pw_mod_depth), 0.05f, 0.95f);
}

inline float waveform_value(int waveform, float p, float dt, float w, bool library_sine) {
    switch (waveform) {
        case kSine:
            return library_sine ? std::sin(2.0f * kPi * p) : fast_sin(p);
        case kSaw:
            return (2.0f * p - 1.0f) - poly_blep(p, dt);
        case kTriangle:
            return 2.0f * std::fabs(2.0f * p - 1.0f) - 1.0f;
        default:
            return (p < w ? 1.0f : -1.0f) + poly_blep(p, dt) - poly_blep(frac_floor(p + 1.0f - w), dt);
    }
}

struct Lane {
    int voice;
    float phase;  // in and out
    float dt;
    float offset;  // phase modulation offset, |offset| < 2^30
    float width;   // pulse width (pulse waveform only)
};

// Renders frames [0, runs x 8) of output row 0 for every lane.
void render_lanes(int waveform, Lane* lanes, int count, int runs, Module* m);

// Which kernel the Retrig oscillators use: 0 chosen at run time (AVX2 with
// FMA where the processor has it, else the portable lane loop), 1 the
// portable lane loop, 2 frame by frame only (the reference the others must match).
extern int g_retrig_kernel;

// A voice rendered alone (its frames in the vector lanes) reaches the phases
// of a run of eight frames that step evenly within one binade in one product
// and sum each instead of a chain of eight sums, the same phases bit for
// bit. false: the chain of every run (tests compare the two).
extern bool g_retrig_even_runs;

}  // namespace dsp_retrig
}  // namespace tovra
