// Small pieces the MDA, Ping Synth and Plank Bass voices share: their base
// flags, index parameters, the smoother reset of a panic and the per-class
// instance seeds of the noisy voices.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "dsp/random.h"
#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/synths/voice_conventions.h"

namespace tovra {

// The synth voice flags, and an anchor with the base tail time.
inline void init_synth_voice_flags(Module& m, int type) {
    synth::init_voice_flags(m, type);
    m.is_anchor = true;
    m.is_passive = false;
    m.has_tail = true;
}

// A combo value rounded to the nearest index (halves away from zero) within lo..hi.
inline int rounded_index(float v, int lo, int hi) {
    if (!(v > static_cast<float>(lo))) return lo;
    if (v >= static_cast<float>(hi)) return hi;
    return static_cast<int>(std::floor(v + 0.5f));
}

inline float clamped(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

// The smoothers compute their coefficient again at their next step.
inline void forget_smoother_rates(SmoothedParameter* p, int n) {
    for (int i = 0; i < n; ++i) {
        p[i].coef = 0.0f;
        p[i].last_sr = 0.0f;
    }
}

// Bumps a class's construction counter (first instance 1) and derives that
// instance's seed with the class salt.
inline uint64_t next_class_instance_seed(std::atomic<uint64_t>& counter, uint64_t salt) {
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return counter_instance_seed(n, salt);
}

}  // namespace tovra
