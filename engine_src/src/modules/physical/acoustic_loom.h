// Acoustic Loom: four waveguide instruments behind one Model selector -
// Clarinet (reed and bore), Sax (a blowed string split at the blow
// position), Bowed (bow-string junction, string filter, six-section body) and
// Tonal (clarinet with register vent and tonehole).
#pragma once

#include <memory>

#include "dsp/smoothed_parameter.h"
#include "modules/physical/waveguide_loom.h"

namespace tovra {

class AcousticLoom : public WaveguideLoom {
public:
    enum Model : int { kClarinet = 0, kSax = 1, kBowed = 2, kTonal = 3 };
    static constexpr float kActiveLevel = 1e-5f;

    AcousticLoom();
    ~AcousticLoom() override;
    bool is_voice_internally_active(int voice) const override;
    void set_param(int index, float value) override;
    // Fault injection for tests: the voice's bore output becomes infinite.
    void inject_fault(int voice);
    int guard_resets() const { return guard_resets_; }

private:
    struct Voice {
        LinearDelay a, b, c;
        float refl_z1 = 0.0f;
        float string_b0 = 0.0f, string_a1 = 0.0f, string_y1 = 0.0f;
        float vent_in = 0.0f, vent_out = 0.0f;
        float hole_in = 0.0f, hole_out = 0.0f;
        BiquadMemory body[6];
        float wind = 0.0f, wind_target = 0.0f, wind_rate = 0.0f;
        bool wind_active = false;
        float bow_env = 0.0f;
        int bow_state = 0;
        float bow_attack = 0.0f, bow_release = 0.0f;
        float vib_phase = 0.0f;
        Xoshiro128Plus rng;
        float out_gain = 0.0f, max_bow = 0.0f;
        bool bow_down = false;
        float prev_gate = 0.0f, velocity = 1.0f, peak = 0.0f;
        float key_freq = -1.0f, key_second = -1e9f;
        float bow_base = 0.0f, bow_neck = 0.0f;
        int32_t quiet = kQuietCap;
    };
    enum Row {
        kFine, kReedStiff, kBowPressure, kNoise, kReedAperture, kBowPosition,
        kTonehole, kVibRate, kBlowPosition, kRegister, kVibDepth, kGain, kRows
    };
    struct State {
        Voice voices[kMaxVoices];
        float rows[kRows][kMaxFrames];
        float kr = 1.0f, string_pole = 0.0f, hole_coef = 0.0f, vent_gain = 0.0f, vent_coef = 0.0f;
        float reed_to_vent = 0.0f, hole_to_end = 0.0f;
    };

    void reset_all() override;
    void rate_changed(float sr) override;
    void reset_voice(int v) override;
    void fill_rows(int frames, float sr) override;
    void render_voice(int v, int model, int frames, float sr) override;
    bool skip_silent_voice(int v, int model, int frames, float sr) override;
    // The delay lengths of a new pitch f (and blow or bow position).
    void retune(Voice& vc, int model, float f, float second, float sr);

    std::unique_ptr<State> st_;
    float octave_ = 3.0f;
    float tune_ = 0.0f;
    int guard_resets_ = 0;
    SmoothedParameter sm_[kRows] = {SmoothedParameter(0.0f),  SmoothedParameter(0.5f),   SmoothedParameter(0.5f),
                                    SmoothedParameter(0.5f),  SmoothedParameter(0.5f),   SmoothedParameter(0.127236f),
                                    SmoothedParameter(1.0f),  SmoothedParameter(5.735f), SmoothedParameter(0.2f),
                                    SmoothedParameter(0.0f),  SmoothedParameter(0.0f),   SmoothedParameter(1.0f)};
    SmoothedParameter* const list_[kRows] = {&sm_[0], &sm_[1], &sm_[2], &sm_[3], &sm_[4],  &sm_[5],
                                             &sm_[6], &sm_[7], &sm_[8], &sm_[9], &sm_[10], &sm_[11]};
};

}  // namespace tovra
