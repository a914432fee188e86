// One-pole parameter smoothing with a 15 ms time constant, shared by every
// module with continuous parameters.
#pragma once

#include <atomic>
#include <cmath>

namespace tovra {

// 1 - e^(-1/(0.015 x sr)): compute once per block, not per frame.
inline float smoothing_coef(float sr) { return 1.0f - std::exp(-1.0f / (sr * 0.015f)); }

struct SmoothedParameter {
    // The only field set_param writes; read by the render thread at the next step.
    std::atomic<float> target{0.0f};
    float current = 0.0f;
    float coef = 0.0f;
    float last_sr = 0.0f;

    SmoothedParameter() = default;
    explicit SmoothedParameter(float v) : target(v), current(v) {}
    SmoothedParameter(const SmoothedParameter& o)
        : target(o.target.load(std::memory_order_relaxed)), current(o.current), coef(o.coef), last_sr(o.last_sr) {}
    SmoothedParameter& operator=(const SmoothedParameter& o) {
        target.store(o.target.load(std::memory_order_relaxed), std::memory_order_relaxed);
        current = o.current;
        coef = o.coef;
        last_sr = o.last_sr;
        return *this;
    }

    void set(float v) { target.store(v, std::memory_order_relaxed); }
    float get_target() const { return target.load(std::memory_order_relaxed); }

    // Recomputes the coefficient only when a positive rate differs from the last one.
    void prepare(float sr) {
        if (sr > 0.0f && sr != last_sr) {
            coef = smoothing_coef(sr);
            last_sr = sr;
        }
    }
    // Same as prepare() but with a coefficient the caller computed for sr.
    void prepare(float sr, float precomputed_coef) {
        if (sr > 0.0f && sr != last_sr) {
            coef = precomputed_coef;
            last_sr = sr;
        }
    }

    // Advances by one frame (coefficient already prepared) and returns current.
    float advance() {
        const float t = target.load(std::memory_order_relaxed);
        if (std::fabs(t - current) < 1e-5f) {
            current = t;
        } else {
            // A step that overflows (targets near the float limit) lands on the target.
            const float n = std::fma(coef, t - current, current);
            current = (n == current || !std::isfinite(n)) ? t : n;
        }
        return current;
    }

    // One frame at sample rate sr.
    float step(float sr) {
        prepare(sr);
        return advance();
    }

    bool settled() const { return current == target.load(std::memory_order_relaxed); }

    // current := target; the coefficient is forgotten too.
    void snap() {
        current = target.load(std::memory_order_relaxed);
        coef = 0.0f;
        last_sr = 0.0f;
    }
};

}  // namespace tovra
