// Pieces the display sinks share: the Power button with its reset on the
// falling edge, and relaxed atomic access to sample rings that the render
// thread writes while a query copies them on the application thread.
#pragma once

#include <atomic>

#include "dsp/sanitize.h"
#include "module.h"
#include "module.h"

namespace tovra {

enum class Voices { kAll, kMarked };
enum class Samples { kFiniteOnly, kRaw };

// out[0..frames) := input `port` summed over voices 0..voices-1 (with kMarked
// only those a wire carried signal into this block). kFiniteOnly reads
// non-finite samples as 0; kRaw keeps them (the Debug Box shows them).
// Returns whether any voice contributed.
template <Voices which = Voices::kAll, Samples samples = Samples::kFiniteOnly>
bool sum_voices(const Module& m, int port, int voices, int frames, float* out) {
    bool any = false;
    for (int i = 0; i < frames; ++i) out[i] = 0.0f;
    for (int v = 0; v < voices; ++v) {
        if (which == Voices::kMarked && !m.in_signal(port, v)) continue;
        any = true;
        // A row known to hold +0.0f adds nothing: a sum that starts at +0.0f
        // is never -0.0f, so adding +0.0f leaves every partial sum as it is.
        if (input_row_known_zero(m, port, v)) continue;
        const float* in = input_row(m, port, v);
        if (samples == Samples::kRaw) {
            for (int i = 0; i < frames; ++i) out[i] += in[i];
        } else {
            for (int i = 0; i < frames; ++i) out[i] += finite_or_zero(in[i]);
        }
    }
    return any;
}

// Power is on at 0.5 and above. Render thread: the falling edge resets the
// readings once; while off the block does nothing else.
class PowerButton {
public:
    void set(float v) { power_.store(v, std::memory_order_relaxed); }
    template <class Reset>
    bool on(Reset reset) {
        const float p = power_.load(std::memory_order_relaxed);
        const bool was_on = previous_ >= 0.5f;
        previous_ = p;
        if (p >= 0.5f) return true;
        if (was_on) reset();
        return false;
    }

private:
    std::atomic<float> power_{1.0f};
    float previous_ = 1.0f;
};

// Ring cells are written by one thread and copied by another; each access is
// a relaxed atomic, so a torn window is detected by the publication protocol
// and never is a data race.
inline void ring_put(float* cell, float v) { __atomic_store(cell, &v, __ATOMIC_RELAXED); }
inline float ring_get(const float* cell) {
    float v;
    __atomic_load(const_cast<float*>(cell), &v, __ATOMIC_RELAXED);
    return v;
}
inline void ring_copy(float* dst, const float* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] = ring_get(src + i);
}

// Store side of a reading that a query reads as one 32-bit value.
inline void publish(std::atomic<float>& a, float v) { a.store(v, std::memory_order_release); }
inline void publish(std::atomic<int>& a, int v) { a.store(v, std::memory_order_release); }

}  // namespace tovra
