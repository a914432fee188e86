// Add xN: two to eight polyphonic inputs (or stereo pairs) summed raw (Clean)
// or divided by their number (Divide), with one bipolar gain on the sum.
#pragma once

#include <atomic>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

class AddXN : public Module {
public:
    static constexpr int kMaxInputs = 8;
    enum Param { kGain = 0, kCount = 1, kMode = 2, kType = 3 };

    explicit AddXN(int type);
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: snaps the gain at the start of the next block.
    void panic() override;

    int input_count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> count_{2};
    std::atomic<int> mode_{0};  // 0 = Mono, else Stereo
    std::atomic<int> type_{0};  // 1 = Divide, else Clean
    SmoothedParameter gain_;
    ResetRequest reset_;
    SilentRows silent_;
    float gain_row_[kMaxFrames];
};

}  // namespace tovra
