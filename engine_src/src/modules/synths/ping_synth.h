// Ping Synth: a polyphonic one-shot voice. One oscillator (sine, triangle,
// saw, square, white or pink noise) into an envelope that rises in 5 ms from
// its current level and falls over Decay along a curve; the gate's fall is
// ignored.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/random.h"
#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "reset_request.h"

namespace tovra {

// Construction counter of the Ping Synth instances (their noise seeds).
extern std::atomic<uint64_t> g_ping_instance_seq;

// Inlets 0 V/Oct, 1 Gate, 2 Vel; outlet 0 Out.
class PingSynth : public Module {
public:
    static constexpr uint64_t kSeedSalt = 434403192867413ull;
    enum Smoothed { kPower, kTune, kFine, kDecay, kCurve, kSmoothedCount };
    enum Wave { kSine, kTriangle, kSaw, kSquare, kWhite, kPink };

    PingSynth();

    bool is_voice_internally_active(int voice) const override;
    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread: noise filters and the triangle start from rest, the
    // oscillator phase catches up with the time asleep.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: the render thread reseeds and idles every voice at
    // its next block.
    void panic() override;

    SmoothedParameter sm[kSmoothedCount];
    int octave = 2;
    int wave = kSine;
    bool retrig = false;

    struct Voice {
        float gate = 0.0f;
        int stage = 0;  // 0 idle, 1 rise, 2 decay
        float phase_env = 0.0f;
        float level = 0.0f;
        float start = 0.0f;
        float velocity = 1.0f;
        float vel_gain = 1.0f;
        float phase = 0.0f;
        float tri = 0.0f;
        Xoshiro128Plus rng;
        float pink[7] = {};
        float prev_white = 0.0f;
    };
    Voice voices[kMaxVoices];
    uint64_t instance_seed = 0;

    // Off: a voice at rest is rendered frame by frame too, which gives the
    // same samples (tests, bench).
    void skip_silence(bool on) { skip_silence_ = on; }
    // Voice blocks skipped at rest since construction (tests).
    uint64_t silent_blocks() const { return silent_blocks_; }

private:
    void apply_pending_reset();
    void reseed_all();
    void prepare_pink(float sr);
    ResetRequest reset_requested_;
    float pink_pole_[7] = {};
    float pink_weight_[7] = {};
    float pink_sr_ = 0.0f;
    bool skip_silence_ = true;
    uint64_t silent_blocks_ = 0;
};

}  // namespace tovra
