// VCA: audio times a smoothed bias plus the CV at the Mod inlet (always the
// last inlet), linear (bipolar) or fourth-power response, mono or stereo.
#pragma once

#include <atomic>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

class VCA : public Module {
public:
    enum Param { kBias = 0, kResponse = 1, kMode = 2 };

    VCA();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: snaps the bias at the start of the next block.
    void panic() override;
    // Tests and benchmarks: the bias as a row of the block even while it
    // holds still, and each voice's rows looked up one by one (the plain
    // form; the same samples).
    void use_plain_block(bool on) { plain_block_ = on; }

private:
    SmoothedParameter bias_;
    std::atomic<int> response_{0};  // 1 = Exp, else Linear
    std::atomic<int> mode_{0};      // 1 = Stereo, else Mono
    ResetRequest reset_;
    SilentRows silent_;
    bool plain_block_ = false;
    float bias_row_[kMaxFrames];
};

}  // namespace tovra
