// Amber Bar: a struck bar. A short mallet burst of filtered noise excites
// either a four-mode bar tuned by one of eight presets, or the 24-mode Modal
// body whose spacing Structure stretches. Choke damps the bar on release.
#pragma once

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/physical/physical_common.h"
#include "reset_request.h"

namespace tovra {

class AmberBar : public Module {
public:
    static constexpr float kActiveLevel = 0.0006666666f;
    static constexpr int kModalModes = 24;
    static constexpr int kModalModel = 8;

    AmberBar();
    bool is_voice_internally_active(int voice) const override;
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void panic() override;
    void reset_now();
    int model() const { return model_; }
    // Every coefficient worked out again whenever its key moves, in the
    // mode-by-mode loop (tests, bench). By default a moving pitch alone
    // reuses the bar radii and the Modal spacing and damping factors, and the
    // Modal coefficients are worked out eight modes a vector: the same values.
    void use_plain_coefficients(bool on) {
        plain_coefficients_ = on;
        invalidate_caches();
    }
    // Every voice one at a time (tests, bench). By default eight awake voices
    // run side by side in vector lanes, each with its voice's operations in
    // their order, which gives the same samples.
    void use_scalar_voices(bool on) { scalar_voices_ = on; }
    // The pitch's 2^x and the bar modes' cosines from the C library, every
    // voice one at a time (tests). By default they are worked out in double
    // precision, eight lanes at once where voices run side by side: the same
    // float or one ulp from it.
    void use_library_math(bool on) {
        library_math_ = on;
        invalidate_caches();
    }
    // Off: a voice at rest is rendered frame by frame too, which gives the
    // same samples (tests, bench).
    void skip_silence(bool on) { skip_silence_ = on; }
    // Voice blocks skipped at rest since construction (tests).
    uint64_t silent_blocks() const { return silent_blocks_; }

private:
    struct Voice {
        float prev_gate = 0.0f;
        float strike = 0.0f;
        float vel_gain = 0.0f;
        float softness = 0.0f;
        float mallet = 0.0f;
        Xoshiro128Plus rng;
        float e1 = 0.0f, e2 = 0.0f;
        float y1[4] = {}, y2[4] = {};
        float b1[4] = {}, b2[4] = {}, gain[4] = {};
        float radius[4] = {};  // on the decay factor and model
        float key_pitch = 0.0f, key_factor = 0.0f, key_model1 = 0.0f;
        float key_pos = 0.0f, key_bright = 0.0f, key_model2 = 0.0f;
        alignas(16) float s1[kModalModes] = {};
        alignas(16) float s2[kModalModes] = {};
        // Modal coefficients, cached on pitch, decay, brightness and Structure.
        float mkey_pitch = 0.0f, mkey_decay = 0.0f, mkey_bright = 0.0f, mkey_structure = 0.0f;
        alignas(16) float m_g[kModalModes] = {};
        alignas(16) float m_kdg[kModalModes] = {};
        alignas(16) float m_h[kModalModes] = {};
        alignas(16) float m_gain[kModalModes] = {};
        // The spacing and damping factors of each mode, on decay, brightness
        // and Structure.
        alignas(32) float m_spacing[kModalModes] = {};
        alignas(32) float m_damping[kModalModes] = {};
        float peak = 0.0f;
    };

    void invalidate_caches();

    // What every voice of a block shares.
    struct BlockConstants {
        float sr = 0.0f, kr = 0.0f, pk_dec = 0.0f, nyquist = 0.0f;
        float octave_term = 0.0f, tune_term = 0.0f;
        int model = 0;
        float model_key = 0.0f;
        bool choke = false;
        float fixed_cos[4] = {};  // cos of each fixed bar mode's frequency
    };
    void render_voice(int v, int frames, const BlockConstants& K);
    // A block of voice v that sounds nothing and leaves it at rest (no gate,
    // no strike, the mallet and every mode at zero): the follower falls as
    // the frames would have it and the output row is zeroed; false when the
    // voice must be rendered.
    bool skip_resting_voice(int v, int frames, float pk_dec);
    void render_lanes(const int* list, int frames, const BlockConstants& K);

    Voice voices_[kMaxVoices];
    uint64_t seed_ = 0;
    float last_sr_ = 0.0f;
    float octave_ = 3.0f;
    float tune_ = 0.0f;
    int model_ = 0;
    bool choke_ = false;
    enum Row { kFine, kStructure, kDecay, kBright, kMallet, kPosition, kPitchDepth, kDecayMod, kBrightMod, kRows };
    SmoothedParameter sm_[kRows] = {SmoothedParameter(0.0f), SmoothedParameter(0.5f), SmoothedParameter(0.5f),
                                    SmoothedParameter(0.5f), SmoothedParameter(0.5f), SmoothedParameter(0.5f),
                                    SmoothedParameter(0.0f), SmoothedParameter(0.0f), SmoothedParameter(0.0f)};
    SmoothedParameter* const list_[kRows] = {&sm_[0], &sm_[1], &sm_[2], &sm_[3], &sm_[4],
                                             &sm_[5], &sm_[6], &sm_[7], &sm_[8]};
    float rows_[kRows][kMaxFrames] = {};
    // Per-frame values derived from Mallet, Position and Structure.
    enum Derived { kStrikeLen, kStrikeWeight, kG0, kP1, kP2, kStretch, kNorm, kDerived };
    float derived_[kDerived][kMaxFrames] = {};
    ResetRequest reset_;
    bool plain_coefficients_ = false;
    bool scalar_voices_ = false;
    bool library_math_ = false;
    bool skip_silence_ = true;
    uint64_t silent_blocks_ = 0;
    float pitch_exp2(float x) const;
    float mode_cos(float a) const;
};

}  // namespace tovra
