// Envelope Multimode: one AD/AR/AHD/ADSR envelope per voice from a gate, and
// its variant with per-stage modulation inlets.
#pragma once

#include <atomic>

#include "modules/envelopes/envelope_engine.h"
#include "module.h"
#include "reset_request.h"

namespace tovra {

// Inlet 0 Gate; outlet 0 Env.
class MultimodeEnvelope : public Module {
public:
    MultimodeEnvelope();

    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread: the voice restarts idle.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: asks the render thread to reset every voice at the
    // start of its next block.
    void panic() override;

    EnvState env;
    EnvParams params;

    // Tests and benchmarks: every voice on its own, as before the voices ran
    // eight at a time (the same samples).
    void use_scalar_voices(bool on) { scalar_voices_ = on; }

protected:
    // Render thread: carries out a pending panic.
    void apply_pending_reset();

    ResetRequest reset_requested_;
    SilentRows silent_;
    bool scalar_voices_ = false;
};

// Inlets 0 Gate, 1 A Mod, 2 H Mod, 3 D Mod, 4 S Mod, 5 R Mod, 6 A Crv Mod,
// 7 D Crv Mod, 8 R Crv Mod; outlet 0 Env. Always shapes with the Curved law.
class MultimodeEnvelopeMod : public MultimodeEnvelope {
public:
    static constexpr int kFirstDepthIndex = 22;

    MultimodeEnvelopeMod();

    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;

    EnvelopeModDepths mod;
};

}  // namespace tovra
