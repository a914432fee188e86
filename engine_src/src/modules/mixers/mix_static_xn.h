// Mix Static xN: one to eight polyphonic channels with a bipolar gain (Mix)
// or a unipolar level (Atten) each, no modulation, mono or stereo.
#pragma once

#include <atomic>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

class MixStaticXN : public Module {
public:
    static constexpr int kMaxChannels = 8;
    enum Param { kType = 0, kMode = 17, kCount = 18 };
    // Per channel c from 0: gain at 1 + 2c, level at 2 + 2c.

    explicit MixStaticXN(int type);
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: snaps the smoothers at the start of the next block.
    void panic() override;

    int channel_count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> count_{2};
    std::atomic<int> mode_{0};  // 0 = Mono, else Stereo
    std::atomic<int> type_{0};  // 0 = Mix, else Atten
    SmoothedParameter gain_[kMaxChannels];
    SmoothedParameter level_[kMaxChannels] = {
        SmoothedParameter(1.0f), SmoothedParameter(1.0f), SmoothedParameter(1.0f), SmoothedParameter(1.0f),
        SmoothedParameter(1.0f), SmoothedParameter(1.0f), SmoothedParameter(1.0f), SmoothedParameter(1.0f)};
    ResetRequest reset_;
    SilentRows silent_;
    float gain_row_[kMaxChannels][kMaxFrames];
};

}  // namespace tovra
