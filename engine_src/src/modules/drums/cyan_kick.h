// Cyan Kick: a sine kick with an exponential pitch sweep, a 5 ms click at the
// eighth harmonic of the sweeping oscillator and a curved amplitude decay.
#pragma once

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/drums/drum_conventions.h"
#include "reset_request.h"

namespace tovra {

// Inlets 0 V/Oct, 1 Gate, 2 Vel; outlet 0 Out. Mono.
class DSP_CyanKick : public Module {
public:
    DSP_CyanKick();

    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Application thread: the render thread clears the hit at its next block.
    void panic() override;

    float power = 1.0f;  // raw
    float start_phase = 0.01f;  // raw, cycles
    SmoothedParameter freq{110.0f};
    SmoothedParameter freq_decay{375.0f};
    SmoothedParameter freq_curve{-0.2f};
    SmoothedParameter freq_mod{0.95f};
    SmoothedParameter amp_decay{120.0f};
    SmoothedParameter amp_curve{-0.51f};
    SmoothedParameter vel_sens{0.25f};
    SmoothedParameter snap{0.1f};
    SmoothedParameter gain{1.0f};

    bool running = false;
    float captured_pitch = 0.0f;
    float captured_velocity = 1.0f;
    float pitch_phase = 0.0f;
    float amp_phase = 0.0f;
    float click_phase = 0.0f;
    float osc_phase = 0.0f;

    DrumTriggers triggers;

private:
    void apply_pending_reset();

    // Base frequency for (Freq, V/Oct) and the sweep factor for its exponent;
    // the NaN keys force the first computation.
    float base_key_freq_ = NAN, base_key_pitch_ = NAN, base_ = 0.0f;
    float sweep_key_ = NAN, sweep_ = 1.0f;
    ResetRequest reset_requested_;
};

}  // namespace tovra
