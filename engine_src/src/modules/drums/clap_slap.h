// Clapper Slapper: a hand clap. Band-passed white noise shaped by a train of
// short bursts ending in one longer discharge, plus a curved tail.
#pragma once

#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/drums/drum_conventions.h"
#include "reset_request.h"

namespace tovra {

// Inlets 0 V/Oct (moves the band-pass centre), 1 Gate, 2 Vel; outlet 0 Out. Mono.
class DSP_ClapSlap : public Module {
public:
    static constexpr uint32_t kSeed = 305442021u;

    DSP_ClapSlap();

    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread: the band-pass starts from rest.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: the render thread ends the hit at its next block;
    // the noise generator runs on.
    void panic() override;

    float power = 1.0f;  // raw
    SmoothedParameter freq{1000.0f};
    SmoothedParameter res{0.7f};
    float bursts_param = 3.0f;  // raw
    SmoothedParameter spacing{10.0f};
    SmoothedParameter body_decay{20.0f};
    SmoothedParameter tail_decay{100.0f};
    SmoothedParameter tail_curve{-0.5f};
    SmoothedParameter tail{0.5f};
    SmoothedParameter vel_sens{0.25f};
    SmoothedParameter gain{1.0f};

    DrumTriggers triggers;
    float captured_pitch = 0.0f;
    float level_factor = 1.0f;
    int burst_index = -1;  // -1 idle, 0..bursts-1 pre-bursts, bursts the discharge
    int counter = 0;
    int segment_length = 1;
    int bursts = 3;
    float tail_phase = 1.0f;
    TrapezoidalSvf filter;
    uint32_t rng = kSeed;

private:
    void apply_pending_reset();
    ResetRequest reset_requested_;
};

}  // namespace tovra
