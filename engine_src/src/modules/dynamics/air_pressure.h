// Air Pressure: three generations of a program-adaptive feedback compressor
// behind Type: Press 4, Press 5 and Press 6. The gain state's own speed rises
// with the level it sees; one detector fed by the louder channel links a
// stereo pair. The path runs in double precision; each output sample gets a
// dither scaled to its float exponent, and near-silent input is replaced by
// a tiny noise value so the feedback states never sink into denormals.
// Voice 0 only: the input voices are summed first.
//
// Ports. Mono: in 0 In; out 0 Out. Stereo: in 0 L, 1 R; out 0 L, 1 R.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/dynamics/dynamics_common.h"
#include "modules/effects/effect_common.h"

namespace tovra {

// The process-wide state the dither generators of every instance are seeded from.
extern std::atomic<uint64_t> g_apr_fpd_state;

class AirPressure : public Module {
public:
    enum Type { kPress4 = 0, kPress5 = 1, kPress6 = 2 };
    enum Param {
        kPower = 0,
        kType = 1,
        kP4Pressure = 2,
        kP5Pressure = 3,
        kP6Compress = 4,
        kP4Speed = 5,
        kP5Speed = 6,
        kP6Ratio = 7,
        kP4Mewiness = 8,
        kP5Mewiness = 9,
        kP4OutputGain = 10,
        kP5PawClaw = 11,
        kP5Output = 12,
        kP5DryWet = 13,
        kMode = 36
    };
    static constexpr int kSmoothed = 14;

    AirPressure();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock. Indexes 2..13 are clamped to
    // 0..1; non-finite values are refused; a changed Type leaves a request
    // that the next block carries out first.
    void set_param(int index, float value) override;
    // Application thread: the next block resets the compressor and snaps the smoothers.
    void panic() override;
    // Render thread: every compressor state to its starting value (the
    // dither generators run on).
    void reset_state();

    // One sample of each stage on (l, r); in mono r is 0 and untouched.
    void render_p4(double& l, double& r, bool stereo, double t, double makeup, double release, double fastest,
                   double w, double one_minus_w, bool squared, double out_gain);
    void render_p5(double& l, double& r, bool stereo, double t, double makeup, double release, double fastest,
                   double mu, double pawclaw, double out_gain, double wet);
    void render_p6(double& l, double& r, bool stereo, double t6, double a, double ratio);

    // Render-thread read-outs for tests.
    uint32_t dither_state(int ch) const { return fpd_[ch]; }
    bool input_guard_active() const { return guard_in_.f < 0.4999; }
    bool output_guard_active() const { return guard_out_.f < 0.49999; }

private:
    struct GainSet {
        double speed = 10000.0, c = 1.0;
    };
    struct Guard {
        double f = 0.5, q = 0.7071;
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, b1 = 0.0, b2 = 0.0;
        double z1[2] = {}, z2[2] = {};
        void tune(double norm_freq);
        double run(double x, int ch);
    };
    struct Clipper {
        double last = 0.0;
        bool pos = false, neg = false;
        double run(double s);
    };

    struct SpanCache {
        double v = -1.0, span = 0.0;
    };
    static double speed_span(SpanCache& c, double v);
    void guard_denormal(double& s, int ch) const;
    void dither(double& s, int ch);
    static double gain_step(GainSet& g, double d, double t, double release, double fastest, double w,
                            double one_minus_w, bool squared);

    fx::PowerFade power_;
    SmoothedParameter sp_[kSmoothed];
    fx::IntParam type_{0};
    fx::IntParam stereo_{0};
    ResetRequest panic_req_, type_req_;

    // Press 4.
    GainSet p4_[2];
    bool p4_flip_ = false;
    // Press 5.
    GainSet p5_[2];
    bool p5_flip_ = false;
    Guard guard_in_, guard_out_;
    Clipper clip_[2];
    double slew_max_ = 0.0;
    // Press 6.
    double mu_ = 1.0, speed6_ = 100.0;

    SpanCache p4_speed_, p5_speed_;
    uint32_t fpd_[2] = {1u, 1u};
    dyn::BypassRun bypass_;
    float in_[2][kMaxFrames] = {};
};

}  // namespace tovra
