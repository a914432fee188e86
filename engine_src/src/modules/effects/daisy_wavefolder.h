// Daisy Wavefolder: the input plus an offset, times a gain, reflected back
// into [-1, 1] at every crossing of +-1, then a fixed DC blocker, blended
// with the dry input. Polyphonic; Stereo folds a second channel on port 1.
#pragma once

#include <atomic>

#include "modules/effects/effect_common.h"

namespace tovra {

// Mono:   inlet 0 In;          outlet 0 Out.
// Stereo: inlets 0 L, 1 R;     outlets 0 L, 1 R.
class DaisyWavefolder : public Module {
public:
    enum Param { kPower = 0, kMode, kGain, kOffset, kMix };

    DaisyWavefolder();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the render thread zeroes every DC blocker and snaps
    // the smoothers (forgetting their coefficients) at its next block.
    void panic() override;

    // The triangle fold of s into [-1, 1]: s - 2n for even n, 2n - s for odd
    // n, n = floor((s + 1) / 2).
    static float fold(float s);

private:
    void fold_channel(const float* in, float* out, float& x1, float& y1, int frames) const;
    // With a silent inlet the fold of the offset alone enters the DC blocker.
    // While it is one value over the block and the blocker holds it with a
    // +0 output, the channel gives quiet_row_ and its state stays as it is:
    // quiet_fold() finds that value (false when it moves), and
    // channel_quiet() says whether a channel can take that way.
    bool quiet_fold(int frames);
    bool channel_quiet(int port, int voice, float x1, float y1) const;

    fx::PowerFade power_;
    SmoothedParameter gain_{1.0f};
    SmoothedParameter offset_{0.0f};
    SmoothedParameter mix_{1.0f};
    float dc_x1_l_[kMaxVoices] = {};
    float dc_y1_l_[kMaxVoices] = {};
    float dc_x1_r_[kMaxVoices] = {};
    float dc_y1_r_[kMaxVoices] = {};
    std::atomic<bool> stereo_{false};
    ResetRequest reset_;
    // Per-frame smoother values shared by every voice.
    float power_row_[kMaxFrames] = {};
    float gain_row_[kMaxFrames] = {};
    float offset_row_[kMaxFrames] = {};
    float mix_row_[kMaxFrames] = {};
    float quiet_row_[kMaxFrames] = {};
    float quiet_fold_ = 0.0f;
};

}  // namespace tovra
