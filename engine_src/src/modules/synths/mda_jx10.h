// MDA JX SN: a polyphonic two-oscillator virtual-analog voice. Each oscillator
// is a band-limited pulse train from a reflected sine recursion, summed by a
// leaky integrator into a saw; noise joins before a resonant two-pole filter
// with its own envelope, then the amplitude envelope. One module-wide LFO
// gives vibrato or pulse-width modulation and moves the filter.
#pragma once

#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "reset_request.h"

namespace tovra {

// Inlets 0 V/Oct, 1 Gate, 2 Vel; outlet 0 Out. One synth voice per engine voice.
class MdaJX10 : public Module {
public:
    static constexpr uint32_t kNoiseSeed = 22222u;
    static constexpr int kControlPeriod = 32;

    enum Smoothed {
        kPower,
        kOscMix,
        kNoise,
        kVibrato,
        kLfoRate,
        kVcfFreq,
        kVcfReso,
        kVcfEnv,
        kVcfLfo,
        kGain,
        kSmoothedCount
    };

    MdaJX10();

    bool is_voice_internally_active(int voice) const override;
    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread: the woken voice starts with silent oscillators and filter.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: the render thread clears every voice, the LFO and
    // the noise generator at its next block.
    void panic() override;

    SmoothedParameter sm[kSmoothedCount];
    int octave = 2;
    float fine = 0.0f;
    float osc_tune = -7.0f;
    float osc_fine = 0.25f;
    float vcf_vel = 0.0f;
    float vcf_att = 0.9f;
    float vcf_dec = 0.89f;
    float vcf_sus = 0.9f;
    float vcf_rel = 0.73f;
    float env_att = 0.0f;
    float env_dec = 0.5f;
    float env_sus = 1.0f;
    float env_rel = 0.71f;

    struct Osc {
        float pos = 0.0f;
        float step = 0.0f;
        float limit = 0.0f;
        float dc = 0.0f;
        float s0 = 0.0f, s1 = 0.0f;
        float coef = 0.0f;
    };
    struct Voice {
        float gate = 0.0f;
        float velocity = 1.0f;
        float vel_gain = 1.0f;
        float note_pitch = 0.0f;
        float period = 100.0f;  // half a cycle, samples
        float detune = 1.0f;
        float level1 = 0.0f, level2 = 0.0f;
        float filter_factor = 0.0f;
        Osc osc[2];
        float saw = 0.0f;
        float band = 0.0f, low = 0.0f, prev_in = 0.0f;
        float fcoef = 0.0f;
        float env = 0.0f, env_target = 0.0f, env_coef = 0.0f;
        float fenv = 0.0f, fenv_target = 0.0f, fenv_coef = 0.0f;
    };
    Voice voices[kMaxVoices];

    // Off: a voice at rest is rendered frame by frame too, which gives the
    // same samples (tests, bench).
    void skip_silence(bool on) { skip_silence_ = on; }
    // Voice blocks skipped at rest since construction (tests).
    uint64_t silent_blocks() const { return silent_blocks_; }

    float lfo_phase = 0.0f;
    float lfo = 0.0f;
    float vib_mul = 1.0f;
    float pw_mul = 1.0f;
    float fbase_target = 0.0f;
    float fbase = 0.0f;
    int countdown = 0;
    uint32_t noise_state = kNoiseSeed;

private:
    void apply_pending_reset();
    void control_update(float rate, float vibrato, float vcf_freq, float vcf_lfo, bool advance, float sr);
    void note_on(Voice& s, int v, float pitch, float vel, float osc_mix, float level, float vibrato, float sr);
    ResetRequest reset_requested_;
    bool skip_silence_ = true;
    uint64_t silent_blocks_ = 0;
};

}  // namespace tovra
