// Crossfader: a linear blend of two polyphonic sources, mono or stereo, set by
// a smoothed Mix plus Depth times the Mod inlet (always the last inlet).
#pragma once

#include <atomic>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

class Crossfader : public Module {
public:
    enum Param { kMix = 0, kDepth = 1, kMode = 2 };

    Crossfader();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: snaps the smoothers at the start of the next block.
    void panic() override;

private:
    SmoothedParameter mix_;
    SmoothedParameter depth_;
    std::atomic<int> mode_{0};  // 1 = Stereo, else Mono
    ResetRequest reset_;
    SilentRows silent_;
    float mix_row_[kMaxFrames];
    float depth_row_[kMaxFrames];
};

}  // namespace tovra
