// What the dynamics processors share on top of the effect helpers: the
// summed input of the active path (non-finite samples 0, magnitudes held
// within the recursive filters' bound so detector states stay finite), the
// copy of the summed inputs in bypass, and the time-constant coefficient.
#pragma once

#include <cmath>

#include "dsp/sanitize.h"
#include "modules/effects/effect_common.h"

namespace tovra::dyn {

// dst = the voice-0 sum of `port`, each sample through bounded_sample.
inline void gather_bounded(const Module& m, int port, int frames, float* dst) {
    fx::gather_voice0(m, port, frames, dst);
    for (int i = 0; i < frames; ++i) dst[i] = bounded_sample(dst[i]);
}

// Bypass: the voice-0 sum of input `port` straight to output `port`.
inline void pass_summed(Module& m, int in_port, int out_port, int frames) {
    float* out = output_row(m, out_port, 0);
    if (out) fx::gather_voice0(m, in_port, frames, out);
}

// Writes zeros to output `port` (when allocated).
inline void zero_output(Module& m, int port, int frames) {
    float* out = output_row(m, port, 0);
    if (out)
        for (int i = 0; i < frames; ++i) out[i] = 0.0f;
}

// 1 - exp(-1 / (T x 0.001 x sr)): the one-pole coefficient of a T ms time constant.
inline float time_coef(float ms, float sr) { return 1.0f - std::exp(-1.0f / (ms * 0.001f * sr)); }

}  // namespace tovra::dyn
