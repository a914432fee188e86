// Vidizi Zozizur: a polyphonic granular player. A gate starts a voice whose
// playhead travels the sample at an adjustable speed while it spawns short
// windowed grains around it, each with its own length, position, pitch, level
// and stereo scatter; up to 128 grains per voice overlap.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/samplers/sampler_module.h"

namespace tovra {

constexpr int kGrainsPerVoice = 128;

struct Grain {
    bool active = false;
    double position = 0.0;  // frames
    double step = 0.0;      // frames per output sample
    float phase = 0.0f;     // 0..1 across the grain
    float phase_inc = 0.0f;
    float amplitude = 0.0f;
    float left_gain = 0.0f;
    float right_gain = 0.0f;
};

class RorevaSampler : public SamplerModule {
public:
    enum Param {
        kOctave = 0, kTune = 1, kFine = 2, kPitchDepth = 3, kSpeed = 4, kStart = 5, kDensity = 6, kSize = 7,
        kTimeJit = 8, kFreqJit = 9, kAmpJit = 10, kGain = 11, kPosDepth = 12, kDensDepth = 13, kQuality = 14,
        kStartDepth = 16, kSpeedDepth = 17
    };
    enum Input { kVOct = 0, kPitchMod = 1, kGate = 2, kStartMod = 3, kPosMod = 4, kDensMod = 5, kSpeedMod = 6 };

    RorevaSampler();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Render thread.
    void on_wake(int voice, float ms_asleep) override;
    // Render thread.
    void publish_display_heads() override;

    // Voice state, readable by tests.
    bool playing(int v) const { return voices_[v].playing; }
    double playhead(int v) const { return voices_[v].playhead; }
    double base_offset(int v) const { return voices_[v].base_offset; }
    int active_grains(int v) const;
    const Grain& grain(int v, int g) const { return voices_[v].grains[g]; }

private:
    struct Voice {
        double playhead = 0.0;
        double base_offset = 0.0;
        double current_speed = 0.0;
        float spawn_timer = 0.0f;
        bool playing = false;
        bool seen_active = false;
        float prev_gate = 0.0f;
        uint64_t active_mask[2] = {0, 0};  // bit g set: grains[g].active
        Grain grains[kGrainsPerVoice];
    };

    void reset_voices(bool full);

    std::atomic<float> octave_{3.0f}, tune_{0.0f}, quality_{0.0f};
    SmoothedParameter fine_{0.0f}, pitch_depth_{0.0f}, speed_{1.0f}, start_{0.0f}, density_{10.0f}, size_{100.0f};
    SmoothedParameter time_jit_{0.0f}, freq_jit_{0.0f}, amp_jit_{0.0f}, gain_{0.4f}, pos_depth_{0.0f};
    SmoothedParameter dens_depth_{0.0f}, start_depth_{0.0f}, speed_depth_{0.0f};

    Voice voices_[kMaxVoices];
};

}  // namespace tovra
