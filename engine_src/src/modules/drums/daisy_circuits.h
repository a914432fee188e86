// The five drum-machine circuits of the Daisy Drum. Each runs one sample per
// Process call; the ones that need noise draw from a generator the owner
// shares between them.
#pragma once

#include <cstdint>

#include "modules/drums/daisy_svf.h"

namespace tovra::dd {

// Bass drum: a pulse-excited resonant filter with an attack FM pulse and
// self-modulation by its own low output.
class AnalogKick {
public:
    void Init(float sample_rate);
    float Process(bool trigger);

    float accent = 0.1f;
    float f0 = 50.0f / 48000.0f;  // normalised frequency
    float tone = 0.1f;
    float attack_amount = 7.5f;
    float self_amount = 20.0f;
    float resonance = 0.6302f;

private:
    float sr_ = 48000.0f;
    int pulse_remaining_ = 0;
    int fm_pulse_remaining_ = 0;
    float pulse_ = 0.0f, pulse_height_ = 0.0f, pulse_lp_ = 0.0f, fm_pulse_lp_ = 0.0f;
    float retrig_pulse_ = 0.0f, lp_out_ = 0.0f, tone_lp_ = 0.0f;
    DaisySvf resonator_;
};

// Snare: five resonant shell modes excited by a pulse, plus band-passed noise.
class AnalogSnare {
public:
    void Init(float sample_rate, uint32_t* rng);
    float Process(bool trigger);

    float f0 = 200.0f / 48000.0f;
    float tone = 1.0f;  // 0..2
    float accent = 0.6f;
    float snappy = 0.7f;
    float decay = 0.3f;

private:
    float sr_ = 48000.0f;
    uint32_t* rng_ = nullptr;
    int pulse_remaining_ = 0;
    float pulse_ = 0.0f, pulse_height_ = 0.0f, pulse_lp_ = 0.0f, noise_env_ = 0.0f;
    DaisySvf resonator_[5];
    DaisySvf noise_filter_;
};

// Hi-hat: six square oscillators and clocked noise through band- and high-pass.
class SynthHat {
public:
    void Init(float sample_rate, uint32_t* rng);
    float Process(bool trigger);

    float accent = 0.8f;
    float f0 = 3000.0f / 48000.0f;
    float tone = 0.5f;
    float decay = -0.86f;
    float noisiness = 0.64f;

private:
    float sr_ = 48000.0f;
    uint32_t* rng_ = nullptr;
    float envelope_ = 0.0f, clock_phase_ = 0.0f, clock_value_ = 0.0f;
    uint32_t phase_[6] = {};
    DaisySvf bandpass_, highpass_;
};

// Digital bass drum: a triangle-to-sine body with an FM sweep and a click.
class SynthKick {
public:
    void Init(float sample_rate, uint32_t* rng);
    float Process(bool trigger);

    float accent = 0.2f;
    float f0 = 100.0f / 48000.0f;
    float tone = 0.6f;
    float decay = 0.7f;
    float dirtiness = 0.3f;
    float fm_envelope_amount = 0.6f;
    float fm_envelope_decay = 0.09f;

private:
    float sr_ = 48000.0f;
    uint32_t* rng_ = nullptr;
    float phase_ = 0.0f, phase_noise_ = 0.0f, fm_ = 0.0f, fm_lp_ = 0.0f;
    float body_env_ = 0.0f, transient_env_ = 0.0f, body_env_lp_ = 0.0f, transient_env_lp_ = 0.0f;
    int body_pulse_remaining_ = 0, fm_pulse_remaining_ = 0;
    float fast_ = 0.0f, slow_ = 0.0f, noise_lp1_ = 0.0f, noise_lp2_ = 0.0f, out_lp_ = 0.0f;
    DaisySvf click_filter_;
};

// Digital snare: two folded phases and filtered noise.
class SynthSnare {
public:
    void Init(float sample_rate, uint32_t* rng);
    float Process(bool trigger);

    float accent = 0.6f;
    float f0 = 200.0f / 48000.0f;
    float fm_amount = 0.0f;
    float decay = 0.0f;
    float snappy = 0.7f;

private:
    float sr_ = 48000.0f;
    uint32_t* rng_ = nullptr;
    float phase_a_ = 0.0f, phase_b_ = 0.0f, drum_env_ = 0.0f, noise_env_ = 0.0f, fm_ = 0.0f;
    int hold_ = 0;
    bool toggle_ = true;
    DaisySvf resonant_filter_, noise_filter_, drum_lp_;
};

}  // namespace tovra::dd
