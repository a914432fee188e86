// The chaotic LFOs: Kinetic LFO integrates the Lorenz or Rössler system per
// voice; Map LFO iterates the Duffing or Hénon map once per clock tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "dsp/smoothed_parameter.h"
#include "modules/lfos/lfo_common.h"
#include "module.h"

namespace tovra {

// One continuous system: stability windows of its three constants, the
// start state, output scaling and its time calibration.
struct KineticSystem {
    float a_lo, a_hi;
    float b_lo, b_hi;
    float c_lo, c_hi;
    float x0, y0, z0;
    float x_scale, x_centre;
    float y_scale, y_centre;
    float z_scale, z_centre;
    float speed;
};

inline constexpr KineticSystem kKineticMaps[2] = {
    // Lorenz: sigma, rho, beta
    {4.0f, 20.0f, 10.0f, 60.0f, 0.5f, 6.0f, 1.0f, 1.0f, 1.0f, 0.04545455f, 0.0f, 0.03571429f, 0.0f, 0.03846154f, 24.0f,
     8.0f},
    // Rössler: a, b, c
    {0.05f, 0.35f, 0.05f, 0.6f, 3.0f, 12.0f, 1.0f, 1.0f, 0.0f, 0.07692308f, 0.0f, 0.08333334f, 0.0f, 0.08333334f, 6.0f,
     6.0f},
};

// One discrete map: windows of its two constants, seed and output scaling.
struct MapSystem {
    float a_lo, a_hi;
    float b_lo, b_hi;
    float seed_x, seed_y;
    float lead_scale, trail_scale;
};

inline constexpr MapSystem kMapLFOMaps[2] = {
    {2.2f, 2.9f, 0.05f, 0.35f, 0.1f, 0.1f, 0.5f, 0.5f},               // Duffing
    {0.9f, 1.42f, 0.05f, 0.32f, 0.0f, 0.0f, 0.5882353f, 1.6666666f},  // Hénon
};

// A constant inside its window [lo, hi]: the knob (0..1) picks the position,
// bend (depth x mod input) moves it by up to half the window per unit; the
// result is clamped to the window, a NaN bend reading the bottom edge.
inline float chaotic_window(float lo, float hi, float knob, float bend) {
    const float w = hi - lo;
    const float v = lo + w * knob + 0.5f * bend * w;
    if (v > hi) return hi;
    return v >= lo ? v : lo;
}

// What the two chaotic LFOs share: Type, Rate, Division and Sync (parameter
// indices 0 to 3), the gate memory per voice and the two requests that
// reseed every voice at the next block.
class ChaoticLFOBase : public Module {
public:
    int system() const { return type_.load(std::memory_order_relaxed); }
    // Application thread: reseeding and the smoother snap happen at the next block.
    void panic() override { reset_.raise(); }

protected:
    // Application thread. Handles Type (a new one asks for a reseed), Rate,
    // Division and Sync; false for any other index.
    bool set_clock_param(int index, float value);
    // Render thread: takes both requests; false when neither was raised.
    // `reset` is true when a panic asked (smoothers snap as well).
    bool take_requests(bool& reset);
    // Render thread: the tempo-synced rate in Hz, or nothing while Sync is off.
    std::optional<float> synced_rate() const;

    float last_gate_[kMaxVoices] = {};
    std::atomic<int32_t> type_{0};
    std::atomic<int32_t> division_{10};
    std::atomic<int32_t> sync_{0};
    SmoothedParameter rate_{1.0f};

private:
    ResetRequest reseed_;  // Type changed
    ResetRequest reset_;   // panic
};

class KineticLFO final : public ChaoticLFOBase {
public:
    enum System { kLorenz = 0, kRossler = 1 };
    enum Param {
        kType = 0, kRate, kDivision, kSync, kA, kB, kC, kDt, kADepth, kBDepth, kCDepth, kDtDepth
    };
    enum Input { kGateIn = 0, kAModIn, kBModIn, kCModIn, kDtModIn };
    enum Output { kXOut = 0, kYOut, kZOut };

    KineticLFO();

    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock; non-finite values are ignored.
    // A new Type reseeds every voice at the next block.
    void set_param(int index, float value) override;
    float x(int voice) const { return x_[voice]; }
    float y(int voice) const { return y_[voice]; }
    float z(int voice) const { return z_[voice]; }

    // Euler substeps per frame for an integrator character 0..1 (8 down to 1).
    static int substeps(float dt_character);

private:
    void reseed_voice(int voice, const KineticSystem& s);
    void apply_pending_requests();
    template <int kSystem>
    void render(int frames, float sample_rate);

    float x_[kMaxVoices];
    float y_[kMaxVoices];
    float z_[kMaxVoices];
    SmoothedParameter a_{0.375f};
    SmoothedParameter b_{0.36f};
    SmoothedParameter c_{0.3939f};
    SmoothedParameter dt_{0.5f};
    SmoothedParameter a_depth_{0.0f};
    SmoothedParameter b_depth_{0.0f};
    SmoothedParameter c_depth_{0.0f};
    SmoothedParameter dt_depth_{0.0f};
};

class MapLFO final : public ChaoticLFOBase {
public:
    enum System { kDuffing = 0, kHenon = 1 };
    enum Param { kType = 0, kRate, kDivision, kSync, kSmooth, kA, kB, kADepth, kBDepth };
    enum Input { kGateIn = 0, kAModIn, kBModIn };
    enum Output { kXOut = 0, kYOut };

    MapLFO();

    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock; non-finite values are ignored.
    // A new Type reseeds every voice at the next block.
    void set_param(int index, float value) override;
    float x(int voice) const { return x_[voice]; }
    float y(int voice) const { return y_[voice]; }

private:
    void reseed_voice(int voice, const MapSystem& s, int system);
    void apply_pending_requests();
    float glide_coefficient(float smooth, float sample_rate);

    float x_[kMaxVoices];
    float y_[kMaxVoices];
    float held_lead_[kMaxVoices];
    float held_trail_[kMaxVoices];
    float glided_lead_[kMaxVoices];
    float glided_trail_[kMaxVoices];
    double accumulator_[kMaxVoices] = {};  // double: slow rates at high sample rates
    SmoothedParameter smooth_{0.0f};
    SmoothedParameter a_{0.7857f};
    SmoothedParameter b_{0.5f};
    SmoothedParameter a_depth_{0.0f};
    SmoothedParameter b_depth_{0.0f};
    // The last glide coefficient and the Smooth value and rate it was made for.
    float glide_coef_ = 1.0f;
    float glide_smooth_ = 0.0f;
    float glide_sr_ = 0.0f;
};

}  // namespace tovra
