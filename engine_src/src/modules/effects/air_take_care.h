// Air Take Care: an ensemble and small-space effect after the Airwindows
// TakeCare algorithm. Eighteen modulated delay lines (nine a side, three
// cascaded scatter blocks of three, regeneration fed across from the other
// side) run at a reduced internal rate: the input is averaged down to one
// internal sample per tick and the output rebuilt between ticks by a
// three-point Bezier curve. Nine taps 20 degrees apart on one drifting sweep
// modulate the line lengths. Voice 0 only.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/effects/air_port.h"

namespace tovra {

struct TcImpl {
    static constexpr int kLetters = 9;  // A .. I
    static constexpr int kLineSize = 32772;

    // Left A .. I, then right A .. I.
    double lines[2 * kLetters][kLineSize];
    int32_t counts[2 * kLetters];  // by line, as lines
    // Regeneration into left A, left B, left C, right C, right F, right I.
    double fb[6];
    double fb_prev_l, fb_prev_r;
    double bez_a[2], bez_b[2], bez_c[2];
    double in_prev[2];
    double acc[2];
    double avg_in[2];
    double avg_out[2];
    double cycle;
    double sweep;
    double sweep_speed;
    int32_t delay_len;
    double depth_smooth;
    double step_prev, step_new;
    double gain_prev, gain_new;
    double wet_prev, wet_new;
    double clip_last[2];
    bool was_pos_clip[2], was_neg_clip[2];
    uint32_t dither[2];
    // The longest line length since the last reset: no slot beyond it plus
    // one has been written, so a reset clears only that far.
    int32_t used_len;

    // Everything to its reset value; the noise states are kept.
    void reset();
    // True when this sample ticked the network (benches and tests).
    bool render(double& left, double& right, bool stepped, double step, double curve_scale, double speed,
                double rando, double depth, double regen, int32_t target_len, double gain, double wet);

private:
    void tick(double xl, double xr, double speed, double rando, double depth, double regen, int32_t target_len);
};

class AirTakeCare : public air::AirPort {
public:
    enum Param { kPower = 0, kSpeed, kRando, kDepth, kRegen, kDerez, kBuffer, kOutput, kMix, kParams };

    // What the block's values give.
    struct Mapping {
        double speed, rando, depth, regen;
        int32_t target_len;
        bool stepped;
        double step, curve_scale;
    };
    static Mapping map(const float* v, float sample_rate);  // v: Speed .. Buffer

    AirTakeCare();
    void process(int frames, float sample_rate) override;
    // Application thread: clamped targets; non-finite values are refused.
    void set_param(int index, float value) override;

    const TcImpl& core() const { return *core_; }
    // Ticks of the network so far (tests).
    int64_t ticks() const { return ticks_; }

protected:
    void reset_core() override { core_->reset(); }
    void snap_smoothers() override;

private:
    std::unique_ptr<TcImpl> core_;
    // Speed, Rando, Depth, Regen, Derez, Buffer, Output, Dry/Wet.
    SmoothedParameter params_[kParams - 1];
    int64_t ticks_ = 0;
};

}  // namespace tovra
