// Pattern Sequencer (8 lanes) and Pattern Small (1 lane): a grid of steps
// with a velocity per step, one pitch per lane, played as notes of 0.8 step.
#pragma once

#include <cstdint>

#include "modules/sequencers/step_sequencer.h"

namespace tovra {

// One grid pattern; Pattern Small uses lane 0 only.
struct StepPattern {
    static constexpr int kMaxLanes = 8;
    static constexpr int kSteps = 64;
    float step_length = 0.25f;
    int offset = 0;
    int loop_steps = 16;
    int pitch[kMaxLanes] = {36, 38, 40, 41, 43, 45, 47, 48};
    uint8_t mute[kMaxLanes] = {};
    float velocity[kMaxLanes][kSteps] = {};
};

class DSP_PatternSeq : public seq::StepSequencer<DSP_PatternSeq, StepPattern> {
public:
    static constexpr int kMaxLanes = StepPattern::kMaxLanes;
    static constexpr int kSteps = StepPattern::kSteps;
    using Pattern = StepPattern;

    DSP_PatternSeq(int type = 356, int lanes = 8, float marker = -7.0f);

    // Application thread, graph lock held.
    void update_sequence(const float* data, int count);
    void process(int frames, float sample_rate) override;
    void panic() override;
    void on_will_remove() override;

    int lanes() const { return lanes_; }
    int lane_note(int lane) const { return lane_note_[lane]; }

    // The step clock's hooks.
    float step_length() const { return working_.step_length; }
    int step_offset() const { return working_.offset; }
    int loop_steps() const { return working_.loop_steps; }
    void flush_all_notes(int frame);
    void before_steps();
    void timed_offs(int frame, double x);
    void fire_step(int step, int frame, double x);

private:
    // Step length, offset, loop steps, pitches and mutes of one body at d;
    // the velocities are cleared.
    void read_body(const float* d, Pattern& p) const;
    void note_off(int lane, int frame);

    const int lanes_;
    const int meta_;  // floats of the metadata: 2 lanes + 3
    const int full_;  // floats of a full pattern
    const float marker_;
    int lane_note_[kMaxLanes];
    double lane_off_beat_[kMaxLanes] = {};
};

}  // namespace tovra
