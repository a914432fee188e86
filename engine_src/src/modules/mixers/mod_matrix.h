// Mod Matrix: 2 to 8 polyphonic inputs (columns A..H) routed to 2 to 8
// outputs (rows 1..8), each cell a smoothed unipolar depth.
#pragma once

#include <atomic>

#include "dsp/smoothed_parameter.h"
#include "module.h"

namespace tovra {

class ModMatrixXN : public Module {
public:
    static constexpr int kMaxSide = 8;
    enum Param { kInputs = 64, kOutputs = 65 };  // depth of row o, column c at 8 o + c

    explicit ModMatrixXN(int type);
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: snaps every depth at the start of the next block.
    void panic() override;

    int input_count() const { return inputs_.load(std::memory_order_relaxed); }
    int output_count() const { return outputs_.load(std::memory_order_relaxed); }

private:
    static constexpr int kChunk = 64;

    void render_settled(int frames, int ins, int outs, int voices);
    void render_gliding(int frames, float sr, int ins, int outs, int voices);

    std::atomic<int> inputs_{2};
    std::atomic<int> outputs_{2};
    SmoothedParameter depth_[kMaxSide][kMaxSide];  // [output row][input column]
    ResetRequest reset_;
    // Per-frame depths of one chunk of a gliding block.
    float chunk_depth_[kMaxSide][kMaxSide][kChunk];
};

}  // namespace tovra
