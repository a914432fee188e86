// Daisy Drip: water drops and rain. Random collisions (and a Trigger
// impulse) excite three tuned two-pole resonators per channel; Stereo runs a
// second collision stream into a second resonator set.
#pragma once

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/physical/physical_common.h"
#include "reset_request.h"

namespace tovra {

class DaisyDrip : public Module {
public:
    static constexpr float kActiveLevel = 0.0001f;

    DaisyDrip();
    bool is_voice_internally_active(int voice) const override;
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void panic() override;
    void reset_now();
    bool stereo() const { return stereo_; }
    // Cleared, a voice at rest is rendered in full like a sounding one (the
    // output and the state are the same either way).
    bool skip_resting_voices = true;

private:
    struct Voice {
        float peak = 0.0f;
        float prev_trig = 0.0f;
        float y1[2][3] = {};
        float y2[2][3] = {};
        float b1[3] = {}, b2[3] = {}, gain[3] = {};
        float key_freq = 0.0f, key_decay = 0.0f, key_tone = 0.0f;
        Xoshiro128Plus rng[2];
    };

    // True when voice v's resonators hold zeros and nothing can excite them in
    // this block (no drops, no trigger rising).
    bool voice_at_rest(const Voice& vc, int v, int frames, int channels, bool no_drops) const;
    void invalidate_caches();
    void seed_streams();

    Voice voices_[kMaxVoices];
    uint64_t seed_ = 0;
    uint64_t seed_b_ = 0;
    float last_sr_ = 0.0f;
    bool stereo_ = false;
    enum Row { kDensity, kDecay, kFreq, kTone, kGain, kDensityMod, kFreqMod, kRows };
    SmoothedParameter sm_[kRows] = {SmoothedParameter(0.4f), SmoothedParameter(0.5f), SmoothedParameter(0.5f),
                                    SmoothedParameter(0.5f), SmoothedParameter(0.7f), SmoothedParameter(0.0f),
                                    SmoothedParameter(0.0f)};
    SmoothedParameter* const list_[kRows] = {&sm_[0], &sm_[1], &sm_[2], &sm_[3], &sm_[4], &sm_[5], &sm_[6]};
    float rows_[kRows][kMaxFrames] = {};
    ResetRequest reset_;
};

}  // namespace tovra
