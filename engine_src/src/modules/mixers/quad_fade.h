// Quad Fade: four polyphonic sources on an XY pad, equal power on each axis,
// each source with its own bipolar pre-gain; X and Y Mod are the last inlets.
#pragma once

#include <atomic>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

class QuadFade : public Module {
public:
    enum Param { kXPos = 0, kYPos = 1, kXDepth = 2, kYDepth = 3, kMode = 4, kGain1 = 5 };  // gains 5..8

    QuadFade();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: snaps the smoothers and forgets the cached weights
    // at the start of the next block.
    void panic() override;

private:
    // True when input rows [0, inlets) of voice v are all known to be zero.
    bool quiet_voice(int v, int inlets) const;
    bool silent_point(int v, const float* block_gain);
    enum Axis { kX = 0, kY = 1, kXD = 2, kYD = 3 };

    SmoothedParameter pos_[4];   // X Pos, Y Pos, X Depth, Y Depth
    SmoothedParameter gain_[4];  // pre-gains of sources 1..4
    std::atomic<int> mode_{0};   // 1 = Stereo, else Mono
    // Per voice: the last clamped X and Y and the corner weights for them.
    float last_x_[kMaxVoices];
    float last_y_[kMaxVoices];
    float weight_[kMaxVoices][4] = {};
    ResetRequest reset_;
    SilentRows silent_;
    float pos_row_[4][kMaxFrames];
    float gain_row_[4][kMaxFrames];
};

}  // namespace tovra
