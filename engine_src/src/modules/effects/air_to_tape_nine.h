// Air To Tape Nine: a stereo tape machine after the Airwindows ToTape9
// algorithm. Ten serial stages in 64-bit floating point: input conditioning,
// Dubly encode, wow and flutter, a nine-step bias cascade, hysteresis,
// program-dependent darkening around a soft clip, head bump, Dubly decode, a
// slew-tracked output clip and the floating-point dither. Voice 0 only.
#pragma once

#include <cstdint>

#include "modules/effects/air_port.h"

namespace tovra {

namespace tape {

constexpr int kDelaySize = 1002;  // 0 .. 999 used
constexpr int kBiasStages = 9;
constexpr int kChainSizes = 5;  // 32, 16, 8, 4, 2

// What the ten parameters give for one frame.
struct Settings {
    double input_gain, encode_amount, decode_amount, fe, fd;
    double flutter_depth, flutter_rate;
    double bias, under_bias, over_bias;
    double thresholds[kBiasStages];
    double bump_drive, bump_mix, output_gain;
};

struct Biquad {
    double freq = 0, q = 0, a0 = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0, s1[2] = {}, s2[2] = {};
    // The band-pass at freq (cycles per sample).
    void band_pass(double f, double quality);
    double run(double in, int ch) {
        const double out = a0 * in + s1[ch];
        s1[ch] = s2[ch] + a1 * in - b1 * out;
        s2[ch] = a2 * in - b2 * out;
        return out;
    }
};

// Every stage state; index 0 is left, 1 right.
struct Stages {
    double enc_lp[2], dec_lp[2];
    double enc_gain[2], dec_gain[2];
    double enc_carry[2], dec_carry[2];
    double delay[2][kDelaySize];
    int32_t write_pos;
    double sweep[2], next_max[2];
    double bias_prev[kBiasStages][2];
    double bias_threshold[kBiasStages];
    double hysteresis[2];
    // [size index][pre L, post L, pre R, post R][entry]
    double history[kChainSizes][4][33];
    int32_t history_pos;
    double prev_dark[2];
    double bump_acc[2];
    Biquad bump_a, bump_b;
    float head_freq_cache, rate_cache;
    double last_sample[2];
    bool pos_clip[2], neg_clip[2];
    double intermediate[2][17];
    double slew[2][33];

    void reset();
};

// The frame geometry that follows the sample rate.
struct Geometry {
    double scale;
    int spacing;
    int chain;  // E: 32, 16, 8, 4 or 2
    static Geometry at(float sample_rate);
};

Settings settings(const float* v, double scale);

}  // namespace tape

class AirToTapeNine : public air::AirPort {
public:
    enum Param {
        kPower = 0,
        kInput,
        kTilt,
        kShape,
        kFlutter,
        kFlutSpeed,
        kBias,
        kHeadBump,
        kHeadFreq,
        kOutput,
        kParams
    };

    AirToTapeNine();
    void process(int frames, float sample_rate) override;
    // Application thread: clamped targets; non-finite values are refused.
    void set_param(int index, float value) override;
    // Every stage state to its reset value; the dither states are kept.
    void reset_state() { st_.reset(); }

    uint32_t dither_state(int ch) const { return dither_[ch]; }
    const tape::Stages& stages() const { return st_; }

protected:
    void reset_core() override { reset_state(); }
    void snap_smoothers() override;

private:
    // One frame through the ten stages; x holds left and right.
    void run_frame(double x[2], const tape::Settings& s, const tape::Geometry& g, float sample_rate, float head_freq);
    void refresh_bump(float head_freq, float sample_rate);

    SmoothedParameter params_[kParams - 1];  // Input .. Output
    tape::Stages st_;
    uint32_t dither_[2];
};

}  // namespace tovra
