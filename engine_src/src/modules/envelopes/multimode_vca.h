// Envelope VCA Multimode: an amplifier whose gain is its own per-voice
// envelope, with a response law, velocity sensitivity and a mono or stereo
// path; and its variant with per-stage modulation inlets.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/envelopes/envelope_engine.h"
#include "module.h"
#include "reset_request.h"

namespace tovra {

// Mono:   inlets 0 In, 1 Gate, 2 Vel;       outlets 0 Out, 1 Env.
// Stereo: inlets 0 L, 1 R, 2 Gate, 3 Vel;   outlets 0 L, 1 R, 2 Env.
class MultimodeVCA : public Module {
public:
    MultimodeVCA();

    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread: the voice restarts idle with velocity 1.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: asks the render thread to reset every voice at the
    // start of its next block.
    void panic() override;

    EnvState env;
    // Render thread: the voices whose outlets were left at +0.0f.
    SilentRows silent_rows;
    EnvParams params;
    SmoothedParameter response{0.0f};  // 0 linear .. 1 cubic
    SmoothedParameter vel_sens{0.0f};
    std::atomic<uint8_t> stereo{0};
    // Render thread: velocity latched at each voice's last rising gate edge.
    float velocity[kMaxVoices];

protected:
    // Render thread: carries out a pending panic.
    void apply_pending_reset();

    ResetRequest reset_requested_;
};

// The mono or stereo ports of MultimodeVCA followed by the modulation inlets
// A Mod, H Mod, D Mod, S Mod, R Mod, A Crv Mod, D Crv Mod, R Crv Mod
// (mono inlets 3..10, stereo 4..11). Always shapes with the Curved law.
class MultimodeVCAMod : public MultimodeVCA {
public:
    static constexpr int kFirstDepthIndex = 25;

    MultimodeVCAMod();

    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;

    EnvelopeModDepths mod;
};

}  // namespace tovra
