// MDA DX FM: a polyphonic two-operator FM voice. A phase-accumulated carrier
// with a cubic shaping is modulated by a recursive sine; the carrier has an
// attack/decay/release envelope, the modulation depth a decay/sustain/release
// envelope, and one module-wide LFO adds vibrato.
#pragma once

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "reset_request.h"

namespace tovra {

// Inlets 0 V/Oct, 1 Gate, 2 Vel; outlet 0 Out. One synth voice per engine voice.
class MdaDX10 : public Module {
public:
    // The continuously smoothed parameters.
    enum Smoothed { kPower, kWaveform, kModThru, kVibrato, kLfoRate, kGain, kSmoothedCount };

    MdaDX10();

    bool is_voice_internally_active(int voice) const override;
    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread: the woken voice starts without modulator or envelope state.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: the render thread clears every voice and the LFO at
    // its next block.
    void panic() override;

    SmoothedParameter sm[kSmoothedCount];
    // Read when a note starts or is released (application thread writes).
    int octave = 3;
    float fine = 0.0f;
    float ratio = 0.842f;
    float ratio_fine = 0.329f;
    float mod_init = 0.23f;
    float attack = 0.0f;
    float decay = 0.65f;
    float release = 0.441f;
    float mod_dec = 0.8f;
    float mod_sus = 0.05f;
    float mod_rel = 0.8f;
    float mod_vel = 0.9f;

    struct Voice {
        float gate = 0.0f;
        float velocity = 1.0f;
        float vel_gain = 1.0f;
        float note_pitch = 0.0f;
        float phase = 0.0f;  // carrier, -1..1
        float dc = 0.0f;  // carrier increment (2 per cycle)
        float level = 0.0f;  // envelope target, decaying
        float cenv = 0.0f;  // carrier envelope, following the level
        float att = 0.0f;
        float level_mul = 1.0f;
        float menv = 0.0f;
        float menv_target = 0.0f;
        float mod_coef = 0.0f;
        float s0 = 0.0f, s1 = 0.0f;  // modulator recursion
        float two_cos = 0.0f;
        float omega = 0.0f;  // at note-on
        float omega_applied = 0.0f;
        float sin_applied = 0.0f;
    };
    Voice voices[kMaxVoices];

    // Off: a voice at rest is rendered frame by frame too, which gives the
    // same samples (tests, bench).
    void skip_silence(bool on) { skip_silence_ = on; }
    // Voice blocks skipped at rest since construction (tests).
    uint64_t silent_blocks() const { return silent_blocks_; }

    float lfo_sin = 0.0f, lfo_cos = 1.0f;
    float vibrato_offset = 0.0f;
    int lfo_countdown = 0;

    // The modulator/carrier frequency ratio of Ratio and Ratio Fine.
    static float frequency_ratio(float ratio, float ratio_fine);

private:
    void apply_pending_reset();
    void note_on(Voice& s, float pitch, float vel, float vel_gain, float waveform, float sr);
    ResetRequest reset_requested_;
    bool skip_silence_ = true;
    uint64_t silent_blocks_ = 0;
};

}  // namespace tovra
