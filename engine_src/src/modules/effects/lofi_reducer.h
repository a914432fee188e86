// Lofi Reducer: bit-depth reduction, then a sample-and-hold decimation whose
// clock an exponential control input sweeps. Polyphonic; Stereo holds each
// channel on one shared clock.
#pragma once

#include <atomic>

#include "modules/effects/effect_common.h"

namespace tovra {

// Mono:   inlets 0 In, 1 Freq Mod;        outlet 0 Out.
// Stereo: inlets 0 L, 1 R, 2 Freq Mod;    outlets 0 L, 1 R.
class LofiReducer : public Module {
public:
    enum Param { kPower = 0, kBits = 1, kFreq = 2, kFreqDepth = 3, kMode = 4 };

    LofiReducer();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the render thread snaps the smoothers and zeroes
    // every clock and hold at the start of its next block.
    void panic() override;

private:
    void reset_state();
    // Steps the four smoothers once per frame into the rows.
    void smooth_rows(int frames, float sr);
    // A voice whose inlets are silent and whose holds are +0 keeps its holds
    // at +0 (the quantised silence) and gives quiet_row_; only its clock
    // moves, by the steps of step_row_, as in the full loop.
    void quiet_rows(int frames, float sr);
    // The clocks of the quiet voices, all at once.
    void advance_quiet_clocks(const int* voice, int count, int frames);

    // Per-frame values of the quiet voices (quiet_rows).
    float quiet_row_[kMaxFrames] = {};
    float step_row_[kMaxFrames] = {};

    fx::PowerFade power_;
    SmoothedParameter bits_{16.0f};
    SmoothedParameter freq_{48000.0f};
    SmoothedParameter freq_depth_{0.0f};
    float phase_[kMaxVoices] = {};
    float hold_[kMaxVoices] = {};
    float hold_l_[kMaxVoices] = {};
    float hold_r_[kMaxVoices] = {};
    float cached_bits_ = -1.0f;
    float levels_ = 65535.0f;
    std::atomic<bool> stereo_{false};
    ResetRequest reset_;
    // Per-frame values shared by every voice; levels 0 means no quantising.
    float power_row_[kMaxFrames] = {};
    float levels_row_[kMaxFrames] = {};
    float freq_row_[kMaxFrames] = {};
    float depth_row_[kMaxFrames] = {};
};

}  // namespace tovra
