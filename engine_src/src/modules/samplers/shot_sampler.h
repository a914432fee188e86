// Shot Sampler: a polyphonic one-shot player for drum hits. A rising gate on
// the Play Key starts the sample from a (possibly randomised) start point with
// windowed-sinc reads, shaped by an attack-hold-decay envelope with curve
// controls and a VCA with a linear-to-cubic law and velocity sensitivity.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/samplers/sampler_module.h"

namespace tovra {

class ShotSampler : public SamplerModule {
public:
    enum Param {
        kOctave = 0, kTune = 1, kFine = 2, kPitchDepth = 3, kVelSense = 4, kGain = 5, kPan = 6, kPlayKey = 7,
        kDirection = 8, kAttack = 9, kHold = 10, kDecay = 11, kACrv = 12, kDCrv = 13, kSampleStart = 14,
        kStartDepth = 16, kStartRandom = 17, kResponse = 18
    };
    enum Input { kVOct = 0, kPitchMod = 1, kGate = 2, kStartMod = 3, kVel = 4 };
    enum Stage { kIdle = 0, kAttackStage = 1, kHoldStage = 2, kDecayStage = 3 };

    ShotSampler();
    // Render thread, end of block.
    bool is_voice_internally_active(int voice) const override;
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Render thread: a hit that was asleep is dropped.
    void on_wake(int voice, float ms_asleep) override;
    // Render thread.
    void publish_display_heads() override;

    // Voice state, readable by tests.
    bool playing(int v) const { return voices_[v].playing; }
    double position(int v) const { return voices_[v].position; }
    int stage(int v) const { return voices_[v].stage; }
    float level(int v) const { return voices_[v].level; }
    float velocity(int v) const { return voices_[v].velocity; }

private:
    struct Voice {
        double position = 0.0;
        bool playing = false;
        float prev_gate = 0.0f;
        float velocity = 1.0f;
        int stage = kIdle;
        float level = 0.0f;
        float phase = 0.0f;
        float start_level = 0.0f;
        float hold_left = 0.0f;
    };

    void reset_voices();

    std::atomic<float> octave_{3.0f}, tune_{0.0f}, play_key_{60.0f}, attack_ms_{1.0f}, hold_ms_{0.0f};
    std::atomic<float> decay_ms_{200.0f}, sample_start_{0.0f}, start_depth_{0.0f}, start_random_{0.0f};
    std::atomic<bool> reverse_{false};
    SmoothedParameter fine_{0.0f}, pitch_depth_{0.0f}, vel_sense_{0.0f}, gain_{0.4f}, pan_{0.0f};
    SmoothedParameter a_crv_{0.0f}, d_crv_{0.0f}, response_{0.0f};

    Voice voices_[kMaxVoices];
};

}  // namespace tovra
