// KV5 Acid: a polyphonic bass-line voice (band-limited saw or square, DC cut,
// diode ladder low-pass, filter and amplitude envelopes, accent and slide).
// KV5 Beast: the same voice with a second oscillator, an equal-power Mix and
// a per-voice cutoff LFO; both render through the one templated voice loop.
#pragma once

#include <atomic>
#include <cstdint>

#include "module.h"
#include "modules/synths/voice_conventions.h"
#include "reset_request.h"

namespace tovra {

class KV5Acid : public Module {
public:
    KV5Acid();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;
    bool is_voice_internally_active(int voice) const override;

    // Velocity above this accents a note (between 99/127 and 100/127).
    static constexpr float kAccentThreshold = 0.78346455f;

    // Cleared, a silent voice runs through every frame like a sounding one
    // (the output and the state are the same either way).
    bool skip_resting_voices = true;

protected:
    explicit KV5Acid(int type);
    template <bool kBeast>
    void render(int frames, float sr);
    // Oscillator frequency before the clamp from the given pitch terms.
    static double osc_hz(float pitch, float octave, float tune, float fine_cents);
    // The tempo-locked LFO rate of the Division at the engine tempo.
    float lfo_locked_rate() const;

    enum Smoother : int {
        kPower,
        kFine,
        kAccent,
        kGain,
        kCutoff,
        kResonance,
        kEnvMod,
        kDecay,
        kFine2,
        kMix,
        kLfoRate,
        kLfoDepth,
        kSmootherCount
    };
    synth::SmootherBank<kSmootherCount> sm_;
    std::atomic<int> waveform_{0};
    std::atomic<float> octave_{3.0f};
    std::atomic<float> tune_{0.0f};
    // Oscillator 2 and the LFO (KV5 Beast only).
    std::atomic<int> waveform2_{0};
    std::atomic<float> octave2_{3.0f};
    std::atomic<float> tune2_{0.0f};
    std::atomic<int> lfo_wave_{0};
    std::atomic<int> lfo_division_{10};
    std::atomic<int> lfo_sync_{0};
    std::atomic<bool> lfo_retrig_{true};

    struct Voice {
        float glide = 0.0f;
        float glide_target = 0.0f;
        float prev_pitch = -999.0f;
        synth::VoiceGate gate;
        bool accent = false;
        float accent_level = 0.0f;
        float phase = 0.0f;
        float phase2 = 0.0f;
        float lfo_phase = 0.0f;
        float dc = 0.0f;
        float filter_env = 0.0f;
        float amp = 0.0f;
        int stage = 0;
        float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f;
        float hp_z = 0.0f;
        // 2^glide for the glide value it was computed from (settled notes
        // skip the exponential).
        float pow_glide = 1.0f;
        float pow_of = 0.0f;
    };
    Voice voices_[kMaxVoices];
    // panic() arrives on the application thread; the reset runs at block start.
    ResetRequest reset_;
};

class KV5Beast : public KV5Acid {
public:
    KV5Beast();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
};

}  // namespace tovra
