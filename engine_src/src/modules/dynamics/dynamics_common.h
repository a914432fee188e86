// What the dynamics processors share on top of the effect helpers: the
// summed input of the active path (non-finite samples 0, magnitudes held
// within the recursive filters' bound so detector states stay finite), the
// copy of the summed inputs in bypass, and the time-constant coefficient.
#pragma once

#include <cmath>
#include <cstddef>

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

// The summed inputs in_l and (when in_r >= 0) in_r to outputs 0 and 1.
inline void pass_pair(Module& m, int in_l, int in_r, int frames) {
    pass_summed(m, in_l, 0, frames);
    if (in_r >= 0) pass_summed(m, in_r, 1, frames);
}

// A run of bypassed blocks: begin() is true on the first block of a run,
// where a module clears its state once.
struct BypassRun {
    bool active = false;
    bool begin() {
        const bool first = !active;
        active = true;
        return first;
    }
    void end() { active = false; }
};

// Writes zeros to output `port` (when allocated).
inline void zero_output(Module& m, int port, int frames) {
    float* out = output_row(m, port, 0);
    if (out)
        for (int i = 0; i < frames; ++i) out[i] = 0.0f;
}

// What every dynamics module sets up: its type id, voice 0 only, the tail flag.
inline void init_single_voice_tail(Module& m, int type) {
    m.type_id = type;
    m.is_poly = false;
    m.has_tail = true;
}

// The smoothers from index `from` on start settled at their defaults.
template <size_t N>
inline void start_settled(SmoothedParameter (&sp)[N], const float (&defaults)[N], size_t from) {
    for (size_t i = from; i < N; ++i) {
        sp[i].set(defaults[i]);
        sp[i].current = defaults[i];
    }
}

// Power and every smoother jump to their targets (a panic carried out).
template <size_t N>
inline void snap_all(fx::PowerFade& power, SmoothedParameter (&sp)[N]) {
    power.power.snap();
    for (SmoothedParameter& s : sp) s.snap();
}

// 1 - exp(-1 / (T x 0.001 x sr)): the one-pole coefficient of a T ms time constant.
inline float time_coef(float ms, float sr) { return 1.0f - std::exp(-1.0f / (ms * 0.001f * sr)); }

}  // namespace tovra::dyn
