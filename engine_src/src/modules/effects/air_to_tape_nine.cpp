/*
 * Models a tape machine as a fixed chain of stages run on one stereo frame at a time. For each
 * frame process advances the smoothers, rebuilds the settings if a value moved, sends the frame
 * through run_frame and hands the result to finish_frame for the guard and Power blend. The stages
 * keep their memory in st_, while Geometry adapts spacing and averaging lengths to the sample
 * rate. Stage order matters: an encoder lifts the highs before the tape stages and a decoder takes
 * them down afterwards, and both channels share one write position and one history position, which
 * move once per frame.
 */
#include "modules/effects/air_to_tape_nine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "node_factory.h"

namespace tovra {

namespace tape {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kPhi = 1.618033988749895;
constexpr double kClipKnee = 0.9085097;
constexpr double kSoftClipLimit = 2.305929007734908;
constexpr int kSizes[kChainSizes] = {32, 16, 8, 4, 2};

// Clamps that let NaN through, so a state that runs away reaches the
// output guard instead of hiding behind a clip.
inline double clamp_nan(double x, double lo, double hi) { return x > hi ? hi : (x < lo ? lo : x); }

// The Dubly compander's running gain target for d.
inline double compander_gain(double d) {
    const double a = std::fabs(d);
    const double q = std::log(1.0 + 255.0 * a) / 2.40823996531;
    // At |d| = 1 the divisor is about 2.303 and the gain 0.434; at 0.01 the gain is only about
    // 0.019. When d is so small that 1 + 255a rounds to 1, q is zero and the test avoids dividing
    // by it.
    return q > 0.0 ? a / q : a;
}

// One Dubly stage (encode or decode) on x.
inline double dubly(double x, double& lp, double& gain, double& carry, double freq, double hi, double lo,
                    double amount) {
    lp = lp * (1.0 - freq) + x * freq;
    const double h = x - lp;
    // Adds this frame's highs to the share carried from the last one. In both uses hi and lo sum
    // to 4, so a steady h gives d = 4h before the clamp.
    double d = carry + h * hi;
    carry = h * lo;
    d = clamp_nan(d, -1.0, 1.0);
    // A NaN is kept out of the running gain; x itself still carries it on to the output guard.
    if (d != 0.0 && !std::isnan(d)) {
        gain = gain * (1.0 - freq) + compander_gain(d) * freq;
        x += d * gain * amount;
    }
    return x;
}

// A sine-like polynomial: 1 gives about 0.847. At the clamp limit it reaches about 1.077 with a
// slope near zero, so the curve meets the flat part without a corner.
inline double soft_clip(double x) {
    x = clamp_nan(x, -kSoftClipLimit, kSoftClipLimit);
    const double x2 = x * x;
    const double x3 = x2 * x;
    const double x5 = x3 * x2;
    const double x7 = x5 * x2;
    const double x9 = x7 * x2;
    const double x11 = x9 * x2;
    return x - x3 / 6.0 + x5 / 69.0 - x7 / 2530.08 + x9 / 224985.6 - x11 / 9.9792e6;
}

// The averaging chain of sizes chain, chain/2, ..., 2 over one history set
// (`which` picks pre/post and channel); returns the chain's last mean.
inline double darken(Stages& st, int which, int chain, double v) {
    const int pos = st.history_pos;
    for (int k = 0; k < kChainSizes; ++k) {
        const int n = kSizes[k];
        // Sizes above the chain are skipped and each mean feeds the next size: a chain of 4
        // averages four values, then two of those means.
        if (n > chain) continue;
        double* h = st.history[k][which];
        h[pos % n] = v;
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += h[j];
        v = sum / n;
    }
    return v;
}

}  // namespace

// f is a fraction of the sample rate and must stay below 0.5, and quality must not be zero. Only
// the coefficients, f and q are written, so retuning leaves the filter's running state in place.
void Biquad::band_pass(double f, double quality) {
    freq = f;
    q = quality;
    const double k = std::tan(kPi * f);
    const double norm = 1.0 / (1.0 + k / q + k * k);
    a0 = k / q * norm;
    a1 = 0.0;
    a2 = -a0;
    b1 = 2.0 * (k * k - 1.0) * norm;
    b2 = (1.0 - k / q + k * k) * norm;
}

void Stages::reset() {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    for (int c = 0; c < 2; ++c) {
        enc_gain[c] = dec_gain[c] = 1.0;
        // The sine is practically zero here, so flutter starts at the middle of its delay range.
        sweep[c] = kPi;
        next_max[c] = 0.5;
    }
    // The clear above also wiped the bump filter coefficients. A head frequency within 0 to 1
    // can't equal -1, so the next refresh_bump is certain to rebuild them.
    head_freq_cache = -1.0f;
    rate_cache = -1.0f;
}

Geometry Geometry::at(float sample_rate) {
    Geometry g;
    g.scale = static_cast<double>(sample_rate) / 44100.0;
    g.spacing = static_cast<int>(std::min(16.0, std::max(1.0, std::floor(g.scale))));
    const double twice = std::floor(2.0 * g.scale);
    // Takes the largest power of two not above twice the rate ratio, held within 2 to 32. At 96
    // kHz the ratio is about 2.18, which gives spacing 2 and chain 4.
    g.chain = twice >= 32.0 ? 32 : twice >= 16.0 ? 16 : twice >= 8.0 ? 8 : twice >= 4.0 ? 4 : 2;
    return g;
}

// v: the current values of Input .. Output.
Settings settings(const float* v, double scale) {
    const double input = v[0], tilt = v[1], shape = v[2], flutter = v[3], flut_speed = v[4], bias = v[5],
                 bump = v[6], output = v[8];
    Settings s;
    // Input 0.5 is unity and 1 gives a gain of 4.
    s.input_gain = (2.0 * input) * (2.0 * input);
    s.encode_amount = 2.0 * tilt;
    // At tilt 0.5 encode is +1 and decode -1, opposing each other; below that, decode stays at -1
    // while encode shrinks.
    s.decode_amount = std::max(-1.0, -2.0 * (1.0 - tilt));
    s.fe = (1.0 - shape) / scale;
    s.fd = shape / scale;
    // The flutter offset reaches twice the depth, so a depth of 498 keeps it at 996, inside the
    // 1000-slot line with room for the interpolation neighbour.
    s.flutter_depth = std::min(498.0, scale * std::pow(flutter, 6.0) * 50.0);
    s.flutter_rate = 0.02 * std::pow(flut_speed, 3.0) / scale;
    s.bias = 2.0 * bias - 1.0;
    // Only negative bias gives a sticking width, and only positive bias tightens the slew
    // threshold: bias 0.5 leaves 0.125 / scale.
    s.under_bias = s.bias > 0.0 ? 0.0 : std::pow(s.bias, 4.0) * 0.25 / scale;
    s.over_bias = s.bias < 0.0 ? 1.0 / scale : std::pow(1.0 - s.bias, 3.0) / scale;
    // Filled from the last stage back, each earlier threshold 1.618 times the next, so the slew
    // limit tightens as the signal moves down the cascade.
    double t = s.over_bias;
    for (int k = kBiasStages - 1; k >= 0; --k) {
        s.thresholds[k] = t;
        t *= kPhi;
    }
    s.bump_drive = bump * 0.1 / scale;
    s.bump_mix = bump * 0.5;
    s.output_gain = 2.0 * output;
    return s;
}

}  // namespace tape

using namespace tape;

namespace {
constexpr float kDefaults[AirToTapeNine::kParams - 1] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
}

AirToTapeNine::AirToTapeNine() : AirPort(346, true) {
    tail_ms = 8000.0f;
    for (int k = 0; k < kParams - 1; ++k) params_[k] = SmoothedParameter(kDefaults[k]);
    st_.reset();
    dither_[0] = air::draw_seed(g_tt9_fpd_state);
    dither_[1] = air::draw_seed(g_tt9_fpd_state);
}

void AirToTapeNine::set_param(int index, float value) { set_power_or_unit(params_, kParams - 1, index, value); }

void AirToTapeNine::snap_smoothers() { snap_with(params_, kParams - 1); }

void AirToTapeNine::refresh_bump(float head_freq, float sample_rate) {
    // Called for each frame, so the exact comparison spares two tangents whenever neither value
    // has changed.
    if (head_freq == st_.head_freq_cache && sample_rate == st_.rate_cache) return;
    st_.head_freq_cache = head_freq;
    st_.rate_cache = sample_rate;
    const double hf = head_freq;
    // The centre runs from 25 to 200 Hz. At 0.5 it is 68.75 Hz, and the second filter sits a
    // sixteenth lower, near 64.5 Hz.
    const double fa = (hf * hf * 175.0 + 25.0) / static_cast<double>(sample_rate);
    constexpr double kQ = 0.6180339887498949;
    st_.bump_a.band_pass(fa, kQ);
    st_.bump_b.band_pass(0.9375 * fa, kQ);
}

void AirToTapeNine::run_frame(double x[2], const Settings& s, const Geometry& g, float sample_rate,
                              float head_freq) {
    refresh_bump(head_freq, sample_rate);
    // 1, 2: conditioning and encode.
    for (int c = 0; c < 2; ++c) {
        double v = air::tiny_guard(x[c], dither_[c]) * s.input_gain;
        x[c] = dubly(v, st_.enc_lp[c], st_.enc_gain[c], st_.enc_carry[c], s.fe, 2.848, 1.152, s.encode_amount);
    }
    // 3: wow and flutter on the lines written backwards.
    if (s.flutter_depth > 0.0) {
        int32_t& pos = st_.write_pos;
        // The decrement at the end of the stage can leave -1, which wraps to the top here.
        if (pos < 0 || pos > 999) pos = 999;
        for (int c = 0; c < 2; ++c) {
            const int o = 1 - c;
            double* line = st_.delay[c];
            line[pos] = x[c];
            const double sn = std::sin(st_.sweep[c]);
            st_.sweep[c] += st_.next_max[c] * s.flutter_rate;
            if (st_.sweep[c] > kTwoPi) {
                st_.sweep[c] -= kTwoPi;
                // Once per turn of the sweep two candidate rates between 0.24 and 0.98 are drawn,
                // and the one closer to the sine of the other channel's phase is kept. The noise
                // must step between the draws or both would be equal.
                const double c1 = 0.24 + 0.74 * air::unit_of(dither_[c]);
                dither_[c] = air::xorshift32(dither_[c]);
                const double c2 = 0.24 + 0.74 * air::unit_of(dither_[c]);
                const double t = std::sin(st_.sweep[o] + st_.next_max[o]);
                st_.next_max[c] = std::fabs(c1 - t) < std::fabs(c2 - t) ? c1 : c2;
            }
            const double off = s.flutter_depth * (1.0 + sn);
            const double fl = std::floor(off);
            // Writing backwards puts older samples at higher indices, so the offset is added. With
            // pos 990 and an offset of 12.25, n is 1002: slot 2 weighs 0.75 and slot 3 weighs
            // 0.25.
            const int n = pos + static_cast<int>(fl);
            const int i0 = n >= 1000 ? n - 1000 : n;
            const int i1 = n > 998 ? n + 1 - 1000 : n + 1;
            const double fr = off - fl;
            x[c] = line[i1] * fr + line[i0] * (1.0 - fr);
        }
        --pos;
    }
    // 4: bias cascade.
    if (std::fabs(s.bias) > 0.001) {
        for (int k = 0; k < kBiasStages; ++k) {
            const double t = s.thresholds[k];
            st_.bias_threshold[k] = t;
            for (int c = 0; c < 2; ++c) {
                double& p = st_.bias_prev[k][c];
                double v = x[c];
                if (s.under_bias > 0.0) {
                    // The state holds the stage's last output times 0.975; dividing restores that
                    // output. A move smaller than the width is drawn back to it: with width 0.1, a
                    // move of 0.05 shrinks to 0.025.
                    const double w = p / 0.975;
                    const double stick = std::fabs(v - w) / s.under_bias;
                    if (stick < 1.0) v = w * (1.0 - stick) + v * stick;
                }
                // The slew limit is measured from the leaked state p, not from the restored output
                // w.
                if (v - p > t) v = p + t;
                if (p - v > t) v = p - t;
                p = 0.975 * v;
                x[c] = v;
            }
        }
    } else {
        for (int k = 0; k < kBiasStages; ++k) st_.bias_threshold[k] = s.thresholds[k];
    }
    // 5: hysteresis.
    for (int c = 0; c < 2; ++c) {
        const double v = x[c];
        double& h = st_.hysteresis[c];
        // The clamp bounds the offset added below to about 0.00014, and the 0.999 lets the memory
        // fade. The offset vanishes as |v| reaches 1.
        h = clamp_nan(h + std::fabs(v) * v, -0.011449, 0.011449) * 0.999;
        const double m = 1.0 - std::fabs(v);
        x[c] = v + m * m * 0.012 * h;
    }
    // 6: darkening around the soft clip.
    if (st_.history_pos >= 32) st_.history_pos = 0;
    for (int c = 0; c < 2; ++c) {
        const double v = x[c];
        const double dark = darken(st_, 2 * c, g.chain, v);
        // Must read prev_dark before it is replaced below. A distance of 1 at 44.1 kHz gives 0.12,
        // so the blend takes 24 percent of the mean; above 0.5 it goes past the mean.
        const double cw = std::min(std::fabs(st_.prev_dark[c] - v) * 0.12 * g.scale, 1.0);
        st_.prev_dark[c] = dark;
        const double y = soft_clip(dark * 2.0 * cw + v * (1.0 - 2.0 * cw));
        const double post = darken(st_, 2 * c + 1, g.chain, y);
        x[c] = post * 2.0 * cw + y * (1.0 - 2.0 * cw);
    }
    // Advances only after both channels have used it before and after the clip.
    ++st_.history_pos;
    // 7: head bump.
    if (s.bump_mix > 0.0) {
        const double cubic = 0.0618 / std::sqrt(g.scale);
        for (int c = 0; c < 2; ++c) {
            double& acc = st_.bump_acc[c];
            acc += x[c] * s.bump_drive;
            // The cubic loss grows faster than the drive, which reins in the integrator on
            // sustained bass.
            acc -= acc * acc * acc * cubic;
            const double b = st_.bump_b.run(st_.bump_a.run(acc, c), c);
            x[c] += b * s.bump_mix;
        }
    }
    // 8: decode.
    for (int c = 0; c < 2; ++c)
        x[c] = dubly(x[c], st_.dec_lp[c], st_.dec_gain[c], st_.dec_carry[c], s.fd, 2.628, 1.372, s.decode_amount);
    // 9, 10: output gain, slew-tracked clip, dither.
    const int sp = g.spacing;
    for (int c = 0; c < 2; ++c) {
        const double v = x[c] * s.output_gain;
        // The noise state moves the clip's mixing weight between 0.924 and 1; it is stepped later,
        // by dither.
        const double r = 1.0 - 0.076 * air::unit_of(dither_[c]);
        double last = st_.last_sample[c];
        if (st_.pos_clip[c]) last = v < last ? kClipKnee * r + v * (1.0 - r) : 0.94;
        st_.pos_clip[c] = false;
        double x1 = v;
        if (v > kClipKnee) {
            st_.pos_clip[c] = true;
            x1 = kClipKnee * r + last * (1.0 - r);
        }
        if (st_.neg_clip[c]) last = x1 > last ? -kClipKnee * r + x1 * (1.0 - r) : -0.94;
        st_.neg_clip[c] = false;
        double x2 = x1;
        if (x1 < -kClipKnee) {
            st_.neg_clip[c] = true;
            x2 = -kClipKnee * r + last * (1.0 - r);
        }
        double* slew = st_.slew[c];
        double* inter = st_.intermediate[c];
        const double sl = std::fabs(last - x2);
        for (int i = 0; i <= 2 * sp; ++i) slew[i] = sl;
        for (int i = 0; i <= sp; ++i) inter[i] = x2;
        double stored = inter[0];
        if (v > kClipKnee || x1 < -kClipKnee) {
            double sum = 0.0;
            for (int i = 0; i <= sp; ++i) sum += inter[i];
            stored = sum / sp;
        }
        st_.last_sample[c] = stored;
        const double m = sl > 0.0 ? sl : 0.0;  // every slew entry holds sl
        // The output is the previous frame's sample, held back so that the step to the current one
        // can set its ceiling. With last 0.8 and x2 0.3 the step is 0.5, the limit about 0.553,
        // and the output is cut to that.
        const double limit = 0.94 / (1.0 + 1.3986013 * m);
        const double out = clamp_nan(last, -limit, limit);
        x[c] = air::dither(out, dither_[c]);
    }
}

void AirToTapeNine::process(int frames, float sample_rate) {
    frames = open_block(frames);
    // Covers the bypass result of -1, an empty block, and a rate that is zero, negative or NaN.
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    const Geometry g = Geometry::at(sample_rate);
    const float coef = smoothing_coef(sample_rate);
    power_.power.prepare(sample_rate, coef);
    for (SmoothedParameter& p : params_) p.prepare(sample_rate, coef);
    float v[kParams - 1];
    float held[kParams - 1];
    Settings s{};
    bool have = false;
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        for (int k = 0; k < kParams - 1; ++k) v[k] = params_[k].advance();
        // The settings are a function of the values: worked out again only
        // when one has moved.
        if (!have || std::memcmp(v, held, sizeof v) != 0) {
            s = settings(v, g.scale);
            std::memcpy(held, v, sizeof v);
            have = true;
        }
        double x[2] = {dry_l_[i], dry_r_[i]};
        run_frame(x, s, g, sample_rate, v[kHeadFreq - 1]);
        finish_frame(i, x[0], x[1], p);
    }
    close_block(frames);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AirToTapeNine) { return new AirToTapeNine(); }
