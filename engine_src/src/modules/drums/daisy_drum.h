// Daisy Drum: five drum-machine circuits behind one Type selector. Only the
// selected circuit runs; the others keep their state frozen.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/drums/daisy_circuits.h"
#include "modules/drums/drum_conventions.h"
#include "reset_request.h"

namespace tovra {

// Inlets 0 V/Oct, 1 Gate, 2 Vel; outlet 0 Out. Mono.
class DSP_DaisyDrum : public Module {
public:
    static constexpr uint32_t kSeed = 19900212u;
    static constexpr int kTypes = 5;
    // Applied-value slots: Decay .. FM Env Decay.
    static constexpr int kApplied = 11;

    DSP_DaisyDrum();

    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread. A Type change only asks the render thread to
    // switch and re-apply every parameter at its next block.
    void set_param(int index, float value) override;
    // Application thread: the render thread resets at its next block.
    void panic() override;

    // The selected circuit as the render thread last took it.
    int type() const { return type_; }

    float power = 1.0f;  // raw
    SmoothedParameter freq[kTypes] = {SmoothedParameter{50.0f}, SmoothedParameter{200.0f}, SmoothedParameter{3000.0f},
                                      SmoothedParameter{100.0f}, SmoothedParameter{200.0f}};
    // Decay, Accent, Tone, Fm Amount, Attack FM, Snappy, Noisiness, Dirtiness,
    // Self FM, FM Env Amt, FM Env Decay (indices 7..17).
    SmoothedParameter values[kApplied] = {
        SmoothedParameter{0.3f},  SmoothedParameter{0.5f},  SmoothedParameter{0.5f}, SmoothedParameter{0.1f},
        SmoothedParameter{0.35f}, SmoothedParameter{0.7f},  SmoothedParameter{0.8f}, SmoothedParameter{0.3f},
        SmoothedParameter{0.15f}, SmoothedParameter{0.6f},  SmoothedParameter{0.3f}};
    SmoothedParameter vel_sens{0.25f};
    SmoothedParameter gain{1.0f};

    dd::AnalogKick analog_kick;
    dd::AnalogSnare analog_snare;
    dd::SynthHat synth_hat;
    dd::SynthKick synth_kick;
    dd::SynthSnare synth_snare;

    DrumTriggers triggers;
    float captured_pitch = 0.0f;
    float captured_velocity = 1.0f;
    float velocity_gain = 1.0f;
    uint32_t rng = kSeed;

private:
    void apply_pending_requests(float sample_rate);
    void init_circuits(float sample_rate);
    void invalidate_applied();
    void apply(int type, float sr);
    float run_circuit(int type, bool trigger);

    int type_ = 0;                       // render thread
    std::atomic<int> requested_type_{0};  // written by set_param
    int last_set_type_ = 0;              // application thread's copy
    ResetRequest type_changed_;
    ResetRequest reset_requested_;
    float circuits_sr_ = 0.0f;  // 0: not initialised
    float applied_freq_ = NAN, applied_pitch_ = NAN;
    float applied_[kApplied] = {};
};

}  // namespace tovra
