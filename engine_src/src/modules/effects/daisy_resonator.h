// Daisy Resonator: a modal body of 24 band-pass modes tuned to a stretched
// harmonic series, blended with the dry input. Structure stretches the
// series (stiffness), Brightness keeps the upper modes, Decay sets the ring
// time. Voice 0 only: the input voices are summed first. Stereo runs a
// second bank, detunable by up to 3 %, on the right pair.
#pragma once

#include <atomic>

#include "dsp/lfo_math.h"
#include "modules/effects/effect_common.h"

namespace tovra {

template <int Lanes>
struct ResonatorSvf;

// Four trapezoidal band-pass sections side by side in one 4-lane vector,
// lane j serving mode j of the batch. Only the two state vectors live here;
// tunings are made per call (Tuning) from frequency, quality and gain.
template <>
struct ResonatorSvf<4> {
    struct Tuning {
        f32x4 g;     // tan(pi f) by the fast polynomial
        f32x4 rg;    // 1 / Q + g
        f32x4 h;     // 1 / (1 + g / Q + g^2)
        f32x4 g2;    // 2 g
        f32x4 gain;  // output weight
    };
    static Tuning tune(f32x4 f, f32x4 q, f32x4 gain);
    // One sample: returns the weighted sum of the four band-pass outputs.
    float Process(const Tuning& t, float x);

    f32x4 state_1 = {0.0f, 0.0f, 0.0f, 0.0f};
    f32x4 state_2 = {0.0f, 0.0f, 0.0f, 0.0f};
};

// Mono:   inlet 0 In;          outlet 0 Out.
// Stereo: inlets 0 L, 1 R;     outlets 0 L, 1 R.
class DaisyResonator : public Module {
public:
    enum Param { kPower = 0, kMode, kMix, kDetune, kFreq, kStructure, kBrightness, kDecay };
    static constexpr int kModes = 24;
    static constexpr int kBatches = kModes / 4;
    using Bank = ResonatorSvf<4>[kBatches];
    // The tunings of one bank's 24 modes.
    struct BankTuning {
        ResonatorSvf<4>::Tuning batch[kBatches];
    };
    // The frequency (cycles per sample), quality and gain of each mode.
    struct Modes {
        float f[kModes], q[kModes], gain[kModes];
    };

    DaisyResonator();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the render thread silences both banks and snaps the
    // smoothers at the start of its next block.
    void panic() override;

    // The stiffness of a Structure value: -0.0625..0, 0 (harmonic), 0..1, 1..2.
    static float CalcStiff(float structure);
    // The 24 modes for fundamental f0 (cycles per sample), Structure s,
    // Brightness b and damping d.
    static void make_modes(float f0, float s, float b, float d, Modes& m);
    static void tune_bank(const Modes& m, BankTuning& t);
    static float run_bank(Bank& bank, const BankTuning& t, float x);
    // One sample through one bank, tunings made afresh.
    static float ProcessSample(Bank& bank, float x, float f0, float s, float b, float d);

private:
    void run_moving(int frames, float sr, bool stereo, float* out_l, float* out_r);
    void run_settled(int frames, float sr, bool stereo, float* out_l, float* out_r);

    fx::PowerFade power_;
    SmoothedParameter mix_{0.5f};
    std::atomic<bool> stereo_{false};
    SmoothedParameter detune_{0.0f};
    SmoothedParameter freq_{440.0f};
    SmoothedParameter structure_{0.5f};
    SmoothedParameter brightness_{0.5f};
    SmoothedParameter damping_{0.5f};
    Bank svf_l_;
    Bank svf_r_;
    ResetRequest reset_;
    float x_l_[kMaxFrames] = {};
    float x_r_[kMaxFrames] = {};
};

// The same 24 modes one lane at a time, in the order and with the
// operations of the vector batches (the benchmark's and tests' reference).
struct ScalarResonatorBank {
    static constexpr int kModes = DaisyResonator::kModes;
    float s1[kModes] = {};
    float s2[kModes] = {};
    // The tuning of each mode, as in ResonatorSvf<4>::Tuning.
    float g[kModes] = {}, rg[kModes] = {}, h[kModes] = {}, g2[kModes] = {}, gain[kModes] = {};

    void tune(const DaisyResonator::Modes& m);
    // One sample with the tunings last made.
    float run(float x);
    // One sample, tunings made afresh.
    float process(float x, float f0, float s, float b, float d);
};

}  // namespace tovra
