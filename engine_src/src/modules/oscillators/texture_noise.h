// Texture Noise: a polyphonic noise source with eight engines. The spectral
// colours (White, Pink, Brown, Blue) shape white noise with filters whose
// corners are given in hertz; the texture engines (Crackle, Decimated, LFSR,
// Velvet) follow Grit and its modulation inlet. Each voice has its own
// generators, seeded from the order of creation and restarted by panic.
#pragma once

#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"

namespace tovra {

// Instances of Texture Noise constructed so far (the seed source).
extern uint32_t g_noise_instance_seq;

class LFSRNoise : public Module {
public:
    enum Mode : int {
        kBlue = 0,
        kBrown = 1,
        kCrackle = 2,
        kDecimated = 3,
        kLfsr = 4,
        kPink = 5,
        kVelvet = 6,
        kWhite = 7
    };

    LFSRNoise();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void panic() override;
    // The four generator words of every voice from the instance seed.
    void reseed_all();

    uint64_t seed() const { return seed_; }
    uint16_t lfsr_start(int voice) const { return lfsr_start_[voice]; }
    float coefficient_rate() const { return coef_sr_; }

private:
    void update_coefficients(float sr);
    template <int N>
    void render_spectral(const int* voices, int frames, int mode);
    void render_texture(int v, int frames, int mode, float sr);

    int mode_ = kWhite;
    SmoothedParameter gain_{0.5f};
    SmoothedParameter grit_{0.1f};
    SmoothedParameter grit_depth_{0.0f};
    uint32_t s0_[kMaxVoices] = {}, s1_[kMaxVoices] = {}, s2_[kMaxVoices] = {}, s3_[kMaxVoices] = {};
    uint64_t seed_ = 0;
    float phase_[kMaxVoices] = {};
    uint16_t lfsr_[kMaxVoices] = {};
    uint16_t lfsr_start_[kMaxVoices] = {};
    float held_[kMaxVoices] = {};
    float impulse_pos_[kMaxVoices] = {};
    float impulse_sign_[kMaxVoices] = {};
    bool armed_[kMaxVoices] = {};
    float pink_[7][kMaxVoices] = {};
    float prev_white_[kMaxVoices] = {};
    float brown_[kMaxVoices] = {};
    float prev_pink_[kMaxVoices] = {};
    float coef_sr_ = -1.0f;
    float k_[7] = {}, g_[7] = {};
    float kb_ = 0.0f, sb_ = 0.0f;
};

}  // namespace tovra
