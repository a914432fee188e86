// The one-pole glide that MIDI-derived control signals share (note pitch
// glide, controller and bend smoothing): a time constant in milliseconds,
// one step per sample, snapping onto the target once closer than 0.0001.
#pragma once

#include <cmath>

namespace tovra {

// Per-sample coefficient; 1 (no glide) at 0.001 ms or less.
inline float one_pole_glide_coefficient(float time_ms, float sample_rate) {
    if (!(time_ms > 0.001f) || !(sample_rate > 0.0f)) return 1.0f;
    return 1.0f - std::exp(-1.0f / (time_ms * 0.001f * sample_rate));
}

inline float one_pole_glide_step(float current, float target, float c) {
    current += c * (target - current);
    return std::fabs(target - current) < 0.0001f ? target : current;
}

}  // namespace tovra
