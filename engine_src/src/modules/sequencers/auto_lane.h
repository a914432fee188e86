// Automation Lane: a drawn curve, baked by the editor into a raster of up to
// 512 values per pattern, played back as a smoothed control signal.
#pragma once

#include <cstdint>

#include "module.h"
#include "modules/sequencers/seq_common.h"

namespace tovra {

class DSP_AutoLane : public Module {
public:
    static constexpr int kMaxValues = 512;

    struct Pattern {
        float loop_start = 0.0f;
        float loop_length = 4.0f;
        int count = kMaxValues;
        float values[kMaxValues];
    };

    DSP_AutoLane();

    // Application thread, graph lock held.
    void update_sequence(const float* data, int count);
    void process(int frames, float sample_rate) override;
    void panic() override;

    // The raster read at a loop phase in [0, 1).
    static float sample_curve(const Pattern& p, double phase);

    seq::SeqUi ui;
    const seq::SeqChain& chain() const { return chain_; }
    const Pattern& committed(int p) const { return committed_[p]; }
    float held_value() const { return held_; }
    int64_t pass_count() const { return pass_count_; }

private:
    void hold(int frames);
    void restart_sequence(double anchor);

    seq::StagedCommit staging_;
    seq::SeqHeader staged_header_;
    float staged_polarity_ = 0.0f;
    Pattern staged_[seq::kPatterns];
    seq::SeqHeader header_;
    float polarity_ = 0.0f;
    Pattern committed_[seq::kPatterns];
    const Pattern* playing_ = &committed_[0];
    float held_ = 0.0f;
    int64_t pass_count_ = 0;
    bool switch_pending_ = false;
    seq::SeqChain chain_;
};

}  // namespace tovra
