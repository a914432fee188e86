// String Loom: four plucked strings behind one Model selector - Basic (a
// noise-filled loop), Stiff (allpass stretch and a pickup comb), Sitar (a
// detuned start that glides to pitch, with envelope-fed noise) and Twang (a
// windowed noise excitation and a pluck-position comb).
#pragma once

#include <memory>

#include "dsp/smoothed_parameter.h"
#include "modules/physical/waveguide_loom.h"

namespace tovra {

class StringLoom : public WaveguideLoom {
public:
    enum Model : int { kBasic = 0, kStiff = 1, kSitar = 2, kTwang = 3 };
    static constexpr int kTwangLength = 200;
    static constexpr float kActiveLevel = 1e-5f;

    StringLoom();
    ~StringLoom() override;
    bool is_voice_internally_active(int voice) const override;
    void set_param(int index, float value) override;
    // Fault injection for tests: the voice's loop output becomes infinite.
    void inject_fault(int voice);
    int guard_resets() const { return guard_resets_; }

private:
    struct Biquad {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        BiquadMemory mem;
    };
    struct Voice {
        AllpassDelay main;
        LinearDelay comb;
        float lf_b0 = 0.5f, lf_b1 = 0.5f, lf_z1 = 0.0f;
        float pick_b0 = 0.0f, pick_a1 = 0.0f, pick_gain = 0.0f, pick_y1 = 0.0f;
        Biquad stretch[4];
        float sitar_env = 0.0f;
        int sitar_state = 0;
        float sitar_noise = 0.0f, sitar_current = 100.0f, sitar_target = 100.0f;
        float twang[kTwangLength] = {};
        int twang_index = kTwangLength;
        float pluck_amp = 0.0f;
        float loop_gain = 0.0f;
        float base_delay = 0.0f;
        bool released = false;
        float prev_gate = 0.0f;
        float velocity = 1.0f;
        float peak = 0.0f;
        float key_freq = -1.0f, key_second = -1e9f;
        Xoshiro128Plus rng;
        int32_t quiet = kQuietCap;
    };
    struct State {
        Voice voices[kMaxVoices];
        float rows[7][kMaxFrames];
        float up = 1.0f, down = 1.0f;
        float env_attack = 0.0f, env_decay = 0.0f, env_release = 0.0f;
    };
    enum Row { kFine, kPickup, kPluck, kRing, kSustain, kStretch, kGain, kRows };

    void reset_all() override;
    void rate_changed(float sr) override;
    void reset_voice(int v) override;
    void fill_rows(int frames, float sr) override;
    void render_voice(int v, int model, int frames, float sr) override;
    bool skip_silent_voice(int v, int model, int frames, float sr) override;
    // The lengths, loop gain and stretch sections of a new pitch f, from the
    // rows at frame i.
    void retune(Voice& vc, int model, float f, int i, float sr);
    void build_twang(Voice& vc);

    std::unique_ptr<State> st_;
    float octave_ = 3.0f;
    float tune_ = 0.0f;
    int guard_resets_ = 0;
    SmoothedParameter sm_[kRows] = {SmoothedParameter(0.0f), SmoothedParameter(0.4f),      SmoothedParameter(0.4f),
                                    SmoothedParameter(0.0f), SmoothedParameter(0.833333f), SmoothedParameter(0.9999f),
                                    SmoothedParameter(1.0f)};
    SmoothedParameter* const list_[kRows] = {&sm_[0], &sm_[1], &sm_[2], &sm_[3], &sm_[4], &sm_[5], &sm_[6]};
};

}  // namespace tovra
