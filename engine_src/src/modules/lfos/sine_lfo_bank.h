// Sine LFO xN: up to twelve independent sine LFOs per voice, each with its
// own rate or division, retrigger switch and rate-modulation inlet, sharing
// one Gate inlet.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "modules/lfos/lfo_common.h"
#include "module.h"

namespace tovra {

class SineLFOBank final : public Module {
public:
    static constexpr int kMaxLfos = 12;
    // By default every LFO's rates, increments and sines run along its rows
    // eight frames a vector, the double phases stepping four LFOs a vector
    // frame by frame (three groups). use_lfo_lanes (tests, bench) keeps the
    // form before it, frame by frame as eight-lane vectors across a voice's
    // LFOs; with use_scalar_tail the oldest form runs, LFOs 0..7 as two groups
    // each through the chunk on its own and the rest one by one. All give the
    // same values.
    static constexpr int kGroups = 3;
    static constexpr int kVectorLfos = 8;
    static constexpr int kParamsPerLfo = 5;
    // Per-LFO parameter k * kParamsPerLfo + one of these.
    enum LfoParam { kRate = 0, kDivision = 1, kSync = 2, kRetrig = 3, kRateDepth = 4 };
    static constexpr int kCountParam = kMaxLfos * kParamsPerLfo;
    // Inputs: Gate at 0, Rate Mod of LFO k at 1 + k. Outputs: LFO k at k.
    enum Input { kGateIn = 0, kFirstRateModIn = 1 };

    SineLFOBank();

    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock; non-finite values are ignored.
    void set_param(int index, float value) override;
    // Render thread: every running LFO catches up at its base rate.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: phases and gates restart at the next block.
    void panic() override;

    int count() const { return count_.load(std::memory_order_relaxed); }
    float phase(int voice, int lfo) const { return static_cast<float>(phase_[voice][lfo]); }
    void use_scalar_tail(bool on) { scalar_tail_ = on; }
    // The LFOs' eight-lane vectors across a voice's LFOs, frame by frame
    // (tests, bench). By default every LFO's rates, sines and increments run
    // eight frames a vector along its rows and only the phase steps go frame
    // by frame, which gives the same values.
    void use_lfo_lanes(bool on) { lfo_lanes_ = on; }

private:
    void apply_pending_reset();
    float base_rate_now(int lfo) const;

    alignas(32) double phase_[kMaxVoices][kMaxLfos] = {};
    float last_gate_[kMaxVoices] = {};
    SmoothedParameter rate_[kMaxLfos];
    SmoothedParameter depth_[kMaxLfos];
    std::atomic<int32_t> sync_[kMaxLfos];
    std::atomic<int32_t> division_[kMaxLfos];
    std::atomic<int32_t> retrig_[kMaxLfos];
    std::atomic<int32_t> count_{8};
    ResetRequest reset_;
    bool scalar_tail_ = false;
    bool lfo_lanes_ = false;
};

}  // namespace tovra
