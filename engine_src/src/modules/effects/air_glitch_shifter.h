// Air Glitch Shifter: a character pitch shifter after the Airwindows
// GlitchShifter algorithm. The input is written as 24-bit integers into a
// ring whose length Tighten sets; a read tap moves through it at a speed set
// by Note and Trim, and whenever it drifts a ring length away or passes the
// write point it splices to the logged zero crossing that scores lowest
// against the recent output, with a bias by the crossing's place in the log
// that grows with Tighten. Voice 0 only.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/effects/air_port.h"

namespace tovra {

// The per-sample core: left and right share the write counter, the ring
// length and the air-band phase.
struct GsImpl {
    static constexpr int kRing = 131076;
    static constexpr int kLog = 258;
    static constexpr int32_t kFullScale = 8388352;

    struct Channel {
        int32_t acc, y1, y2, y3, since_zero, cross_index, cross_count;
        double offset;
        bool splice_pending;
        double air_prev, air_a, air_b, air_value;
    };
    int32_t buffer[2][kRing];
    int32_t cross_pos[2][kLog], cross_val[2][kLog], cross_prev[2][kLog], cross_prev2[2][kLog];
    Channel ch[2];
    int32_t write_pos;
    int32_t last_width;
    bool flip;
    uint32_t dither[2];

    // Everything but the noise states to the reset state.
    void reset();
    void render(double& left, double& right, double speed, int32_t width, double bias, double feedback, double wet);

private:
    // The splice: the best-matching logged crossing becomes the read point.
    void splice(int c, double bias);
};

class AirGlitchShifter : public air::AirPort {
public:
    enum Param { kPower = 0, kNote, kTrim, kTighten, kFeedback, kMix };

    AirGlitchShifter();
    void process(int frames, float sample_rate) override;
    // Application thread: clamped targets; non-finite values are refused.
    void set_param(int index, float value) override;

    const GsImpl& core() const { return *core_; }

    // What the parameter values give (exposed for tests).
    static double speed_for(float note, float trim);
    static int32_t width_for(float tighten);

protected:
    void reset_core() override { core_->reset(); }
    void snap_smoothers() override;

private:
    std::unique_ptr<GsImpl> core_;
    SmoothedParameter note_{0.5f}, trim_{0.5f}, tighten_{0.5f}, feedback_{0.0f}, mix_{0.5f};
};

}  // namespace tovra
