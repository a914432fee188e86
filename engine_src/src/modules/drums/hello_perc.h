// Hello Perc: polyphonic noise percussion. Saturated white noise through a
// 12 or 24 dB state-variable filter, a curved decay on level and cutoff, a
// random decay lengthening per hit and a sample-and-hold cutoff randomiser.
#pragma once

#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/drums/drum_conventions.h"
#include "reset_request.h"

namespace tovra {

// Inlets 0 V/Oct, 1 Gate, 2 Vel; outlet 0 Out. Every voice is its own hit.
class DSP_HelloPerc : public Module {
public:
    static constexpr uint32_t kSeed = 19900212u;
    static constexpr uint32_t kSeedStep = 1337u;

    DSP_HelloPerc();

    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread: the voice's filter starts from rest.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: the render thread restarts every hit and generator
    // at its next block.
    void panic() override;

    SmoothedParameter power{1.0f};
    SmoothedParameter decay{250.0f};
    SmoothedParameter curve{-0.5f};
    SmoothedParameter decay_rand{0.0f};
    float filter_type = 0.0f;  // raw
    SmoothedParameter cutoff{2000.0f};
    SmoothedParameter res{0.2f};
    SmoothedParameter env_mod{0.5f};
    SmoothedParameter kbt{0.0f};
    SmoothedParameter cutoff_rand{0.0f};
    SmoothedParameter rand_rate{0.0f};
    SmoothedParameter vel_sens{0.0f};
    SmoothedParameter gain{1.0f};

    struct Voice {
        bool running = false;
        float gate = 0.0f;
        float velocity = 1.0f;
        float velocity_gain = 1.0f;
        float phase = 1.0f;
        float decay_ms = 250.0f;
        uint32_t rng = kSeed;
        float sh_value = 0.0f;
        float sh_phase = 0.0f;
        TrapezoidalSvf stage[2];
    };
    Voice voices[kMaxVoices];

private:
    void apply_pending_reset();
    void reseed();
    ResetRequest reset_requested_;
};

}  // namespace tovra
