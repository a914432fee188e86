// State Variable Filter: low-pass, high-pass, band-pass and notch at once,
// ZDF (trapezoidal) or CHM (Chamberlin) voicing, 12 or 24 dB per octave,
// exponential FM, keyboard tracking and resonance modulation; mono or stereo.
// DC Blocker: a fixed 5 Hz first-order high-pass. Both crossfade from the dry
// input by a smoothed Power and bypass with cleared state below 0.001.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "reset_request.h"

namespace tovra {

// Mono:   inlets 0 In, 1 FM 1, 2 FM 2, 3 KBT, 4 Res Mod; outlets 0 LP, 1 HP, 2 BP, 3 Notch.
// Stereo: inlets 0 In L, 1 In R, 2 FM 1, 3 FM 2, 4 KBT, 5 Res Mod;
//         outlets LP L, LP R, HP L, HP R, BP L, BP R, Notch L, Notch R.
class SVF : public Module {
public:
    enum Param { kPower, kAlgo, kPoles, kCutoff, kResonance, kFm1Depth, kFm2Depth, kKbtDepth, kMode };

    SVF();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Application thread: the state is cleared at the start of the next block.
    void panic() override;
    // The plain lock-step form of every block (the form the faster paths
    // must match; for tests and benches).
    void use_plain_lanes(bool on) { plain_lanes_ = on; }

    // Per channel and voice: ZDF z1, z2, CHM low, band. Second stage: one such
    // record per output cascade (LP, HP, BP, Notch), used with 4 poles.
    float stage1[2][kMaxVoices][4] = {};
    float stage2[2][kMaxVoices][4][4] = {};
    SmoothedParameter power{1.0f};
    SmoothedParameter cutoff{1000.0f};
    SmoothedParameter resonance{0.2f};
    SmoothedParameter fm1_depth{0.0f};
    SmoothedParameter fm2_depth{0.0f};
    SmoothedParameter kbt_depth{0.0f};
    std::atomic<int32_t> voicing{0};  // 0 ZDF, else CHM
    std::atomic<int32_t> poles{2};
    std::atomic<bool> stereo{false};

private:
    void clear_voice(int voice, int channels);
    ResetRequest reset_;
    bool plain_lanes_ = false;
    // The damping worked out for the last block whose resonance held still
    // (for lanes alone and for groups), kept for the next block at that value.
    bool damping_known_ = false;
    float damping_r_ = 0.0f;
    float damping_lib_ = 0.0f;
    float damping_approx_ = 0.0f;
};

// Mono: inlet 0 In, outlet 0 Out. Stereo: inlets and outlets 0 L, 1 R.
class DCBlocker : public Module {
public:
    enum Param { kPower, kMode };

    DCBlocker();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void panic() override;

    float x1[2][kMaxVoices] = {};
    float y1[2][kMaxVoices] = {};
    SmoothedParameter power{1.0f};
    std::atomic<bool> stereo{false};

private:
    ResetRequest reset_;
};

// The Mode switch of the filters: value + 0.5 truncated must equal 1.
bool filter_mode_is_stereo(float value);

}  // namespace tovra
