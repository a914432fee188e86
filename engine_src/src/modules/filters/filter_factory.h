// Filter Factory: one polyphonic filter with 25 responses from nine families
// (state-variable, cookbook biquad, vintage and diode ladders, the saturating
// "TL-10" ladder, Butterworth and Chebyshev cascades, feedback comb, vowel
// formant, tilt, one-pole), shared FM / keyboard / resonance modulation, a
// smoothed Power crossfade and mono or stereo lanes.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"
#include "reset_request.h"

namespace tovra {

constexpr int kCombLength = 4096;

// One channel of one voice. Each family uses only its own members, so a Type
// change keeps every family's state.
struct FilterState {
    float svf_zdf[4] = {};  // first-stage z1, z2, second-stage z1, z2
    float svf_chm[4] = {};  // first-stage low, band, second-stage low, band
    float rbj_x1 = 0, rbj_x2 = 0, rbj_y1 = 0, rbj_y2 = 0;
    uint8_t rbj_valid = 0;
    float rbj_cached_cutoff = 0, rbj_cached_q = 0;
    int32_t rbj_cached_mode = 0;
    float rbj_b0 = 0, rbj_b1 = 0, rbj_b2 = 0, rbj_a1 = 0, rbj_a2 = 0;
    uint32_t rbj_recomputes = 0;  // coefficient computations, for diagnostics
    float ladder_stage[4] = {};
    float ladder_stage_tanh[3] = {};
    float ladder_delay[6] = {};
    float diode_y[4] = {};
    float diode_hp = 0;
    float sat_svf_ic1 = 0, sat_svf_ic2 = 0;
    float cascade_ic1[4] = {};
    float cascade_ic2[4] = {};
    std::vector<float> comb_delay;
    int32_t comb_write = 0;
    float formant_ic1[3] = {};
    float formant_ic2[3] = {};
    float tilt_lp = 0;
    float onepole_s = 0, onepole_x1 = 0;
};

// Zeroes the members the Power bypass clears (all but the biquad cache and the comb line).
void clear_bypassed_state(FilterState& s);

// Cookbook biquad: mode 0 LP, 1 HP, 2 BP (0 dB peak), other notch.
float ff_rbj(FilterState& s, int mode, float x, float cutoff, float resonance, float fm_mult, float kbt_mult,
             float res_mod, float sample_rate);
// Variant 1 diode ladder, 2 saturating state-variable ladder; poles is unused by both.
float ff_ladder(FilterState& s, int variant, int poles, float x, float cutoff, float resonance, float drive,
                float fm_mult, float kbt_mult, float res_mod, float sample_rate);
// Feedback comb with a 1..4095-sample fractional delay.
float ff_comb(FilterState& s, float x, float freq, float feedback, float fm_mult, float kbt_mult, float res_mod,
              float sample_rate);

// Mono:   inlets 0 In, 1 FM 1, 2 FM 2, 3 KBT, 4 Res Mod; outlet 0 Out.
// Stereo: inlets 0 L, 1 R, 2 FM 1, 3 FM 2, 4 KBT, 5 Res Mod; outlets 0 L, 1 R.
class RBJBiquad : public Module {
public:
    enum Param {
        kPower, kType, kSvPoles, kSvCutoff, kSvResonance, kRbjCutoff, kRbjResonance, kLadderPoles,
        kLadderCutoff, kLadderResonance, kLadderDrive, kButterPoles, kButterCutoff, kChebyPoles, kChebyCutoff,
        kChebyRipple, kCombFreq, kCombFeedback, kFormantVowel, kFormantResonance, kTiltCutoff, kTiltAmount,
        kOnepoleCutoff, kFm1Depth, kFm2Depth, kKbtDepth, kMode
    };

    RBJBiquad();
    ~RBJBiquad() override;
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Application thread: every state is cleared at the start of the next block.
    void panic() override;

    // Recomputes the cascade section values (Types 15 to 18 only). Called by
    // the render thread at block start after a change of Type, order or ripple.
    void calculate_coeffs();

    // Vintage ladder: every group of four lanes through the block on its own
    // (tests, bench); by default two groups run side by side, which gives
    // the same samples.
    void use_ladder_groups_apart(bool on) { ladder_groups_apart_ = on; }
    // Vintage ladder: the former arithmetic (tests, bench): the full tanh
    // polynomial in groups and the library tanh and exp for lanes alone.
    void use_ladder_former(bool on) { ladder_former_ = on; }

    std::atomic<int32_t> filter_type{0};
    std::atomic<int32_t> sv_poles{2}, ladder_poles{4}, butter_poles{4}, cheby_poles{4};
    SmoothedParameter power{1.0f};
    SmoothedParameter sv_cutoff{1000.0f}, sv_resonance{0.5f};
    SmoothedParameter rbj_cutoff{1000.0f}, rbj_resonance{0.5f};
    SmoothedParameter ladder_cutoff{1000.0f}, ladder_resonance{0.5f}, ladder_drive{1.0f};
    SmoothedParameter butter_cutoff{1000.0f}, cheby_cutoff{1000.0f};
    std::atomic<float> cheby_ripple_db{1.0f};
    SmoothedParameter comb_freq{440.0f}, comb_feedback{0.5f};
    SmoothedParameter formant_vowel{0.0f}, formant_resonance{0.5f};
    SmoothedParameter tilt_cutoff{1000.0f}, tilt_amount{0.0f};
    SmoothedParameter onepole_cutoff{1000.0f};
    SmoothedParameter fm1_depth{0.0f}, fm2_depth{0.0f}, kbt_depth{0.0f};

    // Cascade sections (render thread).
    float section_damping[4] = {0.7071f, 0.0f, 0.0f, 0.0f};
    float section_freq_scale[4] = {};
    float section_gain = 1.0f;
    int32_t section_count = 2;

    FilterState states[2][kMaxVoices];
    std::atomic<bool> stereo{false};

private:
    void panic_now();
    void bypass_block(int frames, int type, int voices, int channels);
    // A block with every awake lane at rest (no signal at any inlet, every
    // family's state at exact zero, every control at rest, a Power in 0..1):
    // each lane would render +0.0f and keep its state, so the zeros are
    // written (once) and no kernel runs. False: nothing was done.
    bool silent_block(int frames, int type, int voices, int channels);
    void process_per_sample(int frames, float sample_rate, int type);
    void process_svf_lockstep(int frames, float sample_rate);
    void process_ladder_vintage(int frames, float sample_rate);
    void process_cascade_lockstep(int frames, float sample_rate);
    void process_formant_lockstep(int frames, float sample_rate);
    void process_tilt_lockstep(int frames, float sample_rate);
    void process_onepole_lockstep(int frames, float sample_rate);

    ResetRequest reset_;
    SilentRows silent_;
    std::atomic<bool> coeffs_dirty_{true};
    bool ladder_groups_apart_ = false;
    bool ladder_former_ = false;
};

}  // namespace tovra
