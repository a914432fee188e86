// Hello Perc: polyphonic noise percussion. Saturated white noise through a
// 12 or 24 dB state-variable filter, a curved decay on level and cutoff, a
// random decay lengthening per hit and a sample-and-hold cutoff randomiser.
#pragma once

#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/drums/drum_conventions.h"
#include "reset_request.h"

namespace tovra {

// Inlets 0 V/Oct, 1 Gate, 2 Vel; outlet 0 Out. Every voice is its own hit.
class DSP_HelloPerc : public Module {
public:
    static constexpr uint32_t kSeed = 19900212u;
    static constexpr uint32_t kSeedStep = 1337u;

    DSP_HelloPerc();

    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread: the voice's filter starts from rest.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: the render thread restarts every hit and generator
    // at its next block.
    void panic() override;

    SmoothedParameter power{1.0f};
    SmoothedParameter decay{250.0f};
    SmoothedParameter curve{-0.5f};
    SmoothedParameter decay_rand{0.0f};
    float filter_type = 0.0f;  // raw
    SmoothedParameter cutoff{2000.0f};
    SmoothedParameter res{0.2f};
    SmoothedParameter env_mod{0.5f};
    SmoothedParameter kbt{0.0f};
    SmoothedParameter cutoff_rand{0.0f};
    SmoothedParameter rand_rate{0.0f};
    SmoothedParameter vel_sens{0.0f};
    SmoothedParameter gain{1.0f};

    struct Voice {
        bool running = false;
        float gate = 0.0f;
        float velocity = 1.0f;
        float velocity_gain = 1.0f;
        float phase = 1.0f;
        float decay_ms = 250.0f;
        uint32_t rng = kSeed;
        float sh_value = 0.0f;
        float sh_phase = 0.0f;
        TrapezoidalSvf stage[2];
        // Between hits the filters stand still while the noise and the
        // sample-and-hold move on: the frames skipped since the filters last
        // ran, and the generator state (with the frames it covers) from which
        // the filters catch up on the skipped frames before they run again,
        // at most kCatchUpFrames of them (fewer where the filters forget
        // sooner).
        int rest_frames = 0;
        int lag_frames = 0;
        uint32_t lag_rng = kSeed;
        float lag_sh_phase = 0.0f;
        float lag_sh_value = 0.0f;
        // What the filters will replay with: the V/Oct, Filter Type and rate
        // of the rest (a change of any of them, or of a control, ends it).
        float rest_voct = 0.0f;
        int rest_type = 0;
        float rest_sr = 0.0f;
    };
    Voice voices[kMaxVoices];

    // The most frames the filters of a voice replay when a hit ends its rest.
    static constexpr int kCatchUpFrames = 2048;
    // Cleared, the filters run through the rests between hits too.
    bool skip_resting_voices = true;

private:
    // True when voice v has no hit sounding and no gate rises in this block.
    // Its filters keep running where they remember more than a replay covers.
    // voct: the voice's V/Oct through the block.
    bool voice_at_rest(const Voice& s, int v, int frames, float sr, float& voct) const;
    // The frames after which the filters no longer show where they started.
    float filter_memory_frames(float pitch, int type, float sr) const;
    // The frames a resting voice skipped, replayed through its filters.
    void catch_up(Voice& s, int v, float sr);
    void apply_pending_reset();
    void reseed();
    ResetRequest reset_requested_;
};

}  // namespace tovra
