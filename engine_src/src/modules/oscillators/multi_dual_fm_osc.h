// Multi Dual FM: two oscillators per voice, oscillator 2 modulating
// oscillator 1 in linear hertz or in phase; six shapes each (sine, saw,
// triangle, pulse, white and pink noise), an external inlet onto oscillator 2
// and an equal-power crossfade of the two.
#pragma once

#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"

namespace tovra {

class MultiDualFMOsc : public Module {
public:
    enum Shape : int { kSine = 0, kSaw = 1, kTriangle = 2, kSquare = 3, kWhite = 4, kPink = 5 };

    MultiDualFMOsc();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;

    float phase(int osc, int voice) const { return phase_[osc][voice]; }

private:
    struct Osc {
        int shape = kSaw;
        float octave = 3.0f;
        float tune = 0.0f;
        SmoothedParameter fine{0.0f};
        SmoothedParameter pitch_mod{0.0f};
        SmoothedParameter pw{0.5f};
        SmoothedParameter pw_mod{0.0f};
        bool retrig = true;
    };
    struct Frame {
        float fine, pitch_mod, pw, pw_mod;
    };
    void seed_noise();
    // One oscillator of one voice and frame; m is its modulation.
    float render_osc(int k, int v, const Frame& fr, float vo, float pm, float pwm, float m, bool phase_mode, float sr);
    // [-1, 1) white noise of oscillator k, voice v.
    float white(int k, int v);

    float phase_[2][kMaxVoices] = {};
    float last_gate_[kMaxVoices] = {};
    float pink_[2][7][kMaxVoices] = {};
    uint32_t noise_[2][kMaxVoices] = {};
    int fm_mode_ = 0;
    Osc osc_[2];
    SmoothedParameter fm21_{1.0f};
    SmoothedParameter mix_{-1.0f};
    SmoothedParameter o2_fm_{0.0f};
};

}  // namespace tovra
