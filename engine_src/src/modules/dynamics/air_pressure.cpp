#include "modules/dynamics/air_pressure.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/random.h"
#include "dsp/sanitize.h"
#include "modules/dynamics/dynamics_common.h"
#include "node_factory.h"

namespace tovra {

std::atomic<uint64_t> g_apr_fpd_state{0xA16B12E556E60D07ull};

namespace {

// Indexed by Param; the first two entries stand for Power and Type, whose live values set_param()
// keeps outside sp_.
constexpr float kDefaults[AirPressure::kSmoothed] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.2f, 0.25f,
                                                     1.0f, 1.0f, 1.0f, 1.0f, 0.5f, 0.5f, 1.0f};
constexpr double kRateScale = 2.2675736961451248e-05;  // 1 / 44100
constexpr double kDenormalLimit = 1.18e-23;
constexpr double kDenormalNoise = 1.18e-17;
constexpr double kClipThreshold = 0.9549925859;  // -0.4 dB
constexpr double kHalfPi = 1.5707963267948966;

// Advances the shared state at least once, until its upper 32 bits are at
// least 16386, and returns them. Constructors may run on several threads.
uint32_t next_dither_seed() {
    uint64_t cur = g_apr_fpd_state.load(std::memory_order_relaxed);
    uint64_t next;
    uint32_t seed;
    // The lower bound keeps the seed away from zero, where a xorshift generator would stay
    // forever. If another thread moves the state first, the exchange fails, reloads cur and the
    // walk restarts from there, so two constructors do not claim the same step.
    do {
        next = cur;
        do {
            next = next * 6364136223846793005ull + 1442695040888963407ull;
            seed = static_cast<uint32_t>(next >> 32);
        } while (seed < 16386u);
    } while (!g_apr_fpd_state.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return seed;
}

}  // namespace

// (1.28 - v)^5 x 32768, the release span of a Speed value; the power is taken
// again only when the smoothed value moved.
double AirPressure::speed_span(SpanCache& c, double v) {
    // The cache starts at v = -1, outside the 0..1 parameter range, so the first call computes. A
    // Speed of 0.2 gives 1.08^5 x 32768, about 48147; a Speed of 1 gives about 56.
    if (v != c.v) {
        c.v = v;
        c.span = std::pow(1.28 - v, 5.0) * 32768.0;
    }
    return c.span;
}

AirPressure::AirPressure() {
    dyn::init_single_voice_tail(*this, 344);
    dyn::start_settled(sp_, kDefaults, 1);
    fpd_[0] = next_dither_seed();
    fpd_[1] = next_dither_seed();
}

void AirPressure::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kPower) {
        power_.set(value);
    } else if (index == kType) {
        const int32_t t = std::clamp(param_nearest(value), 0, 2);
        // Sending the current Type again raises no request and leaves the running gain state
        // alone. process() takes the request before it loads type_, so the value is stored ahead
        // of the request.
        if (t != type_.load()) {
            type_.store(t);
            type_req_.raise();
        }
    } else if (index >= kP4Pressure && index < kSmoothed) {
        // The render math relies on this range: Pressure at most 1 keeps the threshold at 0.05 or
        // above, so its reciprocal, the makeup gain, stays at 20 or below.
        sp_[index].set(std::clamp(value, 0.0f, 1.0f));
    } else if (index == kMode) {
        stereo_.store(fx::mode_is_stereo(value) ? 1 : 0);
    }
}

void AirPressure::panic() { panic_req_.raise(); }

void AirPressure::reset_state() {
    p4_[0] = p4_[1] = GainSet{};
    p4_flip_ = false;
    p5_[0] = p5_[1] = GainSet{};
    p5_flip_ = false;
    // Clears the filter histories but not the coefficients, which tune() recomputes at the start
    // of each Press 5 block.
    for (Guard* g : {&guard_in_, &guard_out_}) {
        g->z1[0] = g->z1[1] = g->z2[0] = g->z2[1] = 0.0;
    }
    clip_[0] = clip_[1] = Clipper{};
    slew_max_ = 0.0;
    mu_ = 1.0;
    speed6_ = 100.0;
}

void AirPressure::Guard::tune(double norm_freq) {
    f = norm_freq;
    // Second-order low-pass with unity gain at DC. At 96 kHz f is 0.25, so k is 1 and a0 about
    // 0.293. At 48 kHz and below f reaches 0.5 or more, where tan() gives no usable value;
    // render_p5() skips the filters there.
    const double k = std::tan(M_PI * f);
    const double n = 1.0 / (1.0 + k / q + k * k);
    a0 = k * k * n;
    a1 = 2.0 * a0;
    a2 = a0;
    b1 = 2.0 * (k * k - 1.0) * n;
    b2 = (1.0 - k / q + k * k) * n;
}

double AirPressure::Guard::run(double x, int ch) {
    const double y = x * a0 + z1[ch];
    // z1 needs the old z2, so it is updated first.
    z1[ch] = x * a1 - y * b1 + z2[ch];
    z2[ch] = x * a2 - y * b2;
    return y;
}

// The one-sample safety clipper: its output is the previous sample, eased
// towards the -0.4 dB threshold around a clip.
double AirPressure::Clipper::run(double s) {
    s = std::clamp(s, -4.0, 4.0);
    // pos says that last holds a sample that was clipped. Now that its successor is known, last is
    // eased once more before it leaves. Both formulas return the threshold itself when fed the
    // threshold, so they meet it without a step.
    if (pos) {
        last = s < last ? 0.7058208 + 0.2609148 * s : 0.2491717 + 0.7390851 * last;
    }
    pos = false;
    if (s > kClipThreshold) {
        pos = true;
        // From last = 0, two inputs of 2.0 store 0.706 and then 0.907, while the outputs are 0 and
        // 0.771: a clip is approached over several samples instead of being cut flat.
        s = 0.7058208 + 0.2609148 * last;
    }
    if (neg) {
        last = s > last ? -0.7058208 + 0.2609148 * s : -0.2491717 + 0.7390851 * last;
    }
    neg = false;
    if (s < -kClipThreshold) {
        neg = true;
        s = -0.7058208 + 0.2609148 * last;
    }
    const double out = last;
    last = s;
    return out;
}

void AirPressure::guard_denormal(double& s, int ch) const {
    // Exact zero also falls below the limit, so silence becomes a positive value of at most 2^32 x
    // 1.18e-17, about 5.1e-8. The generator is read here but not advanced; dither() does that.
    if (std::fabs(s) < kDenormalLimit) s = static_cast<double>(fpd_[ch]) * kDenormalNoise;
}

namespace {

// 2^(e + 62), e the frexp exponent of s as a float, read from the bits for
// normal floats (frexp for zero, subnormals and non-finite values).
double dither_scale(double s) {
    const float f = static_cast<float>(s);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const uint32_t field = (bits >> 23) & 0xFFu;
    int e = 0;
    if (field != 0u && field != 0xFFu) e = static_cast<int>(field) - 126;
    else std::frexp(f, &e);
    // e + 62 lies within [-87, 190]: a normal double, built from its exponent field.
    const uint64_t d = static_cast<uint64_t>(e + 62 + 1023) << 52;
    double scale;
    std::memcpy(&scale, &d, sizeof scale);
    return scale;
}

}  // namespace

void AirPressure::dither(double& s, int ch) {
    const double scale = dither_scale(s);
    fpd_[ch] = xorshift32_next(fpd_[ch]);
    // Centres the 32-bit random number on zero and scales it to the sample. At s = 1 the scale is
    // 2^63 and the dither spans about +-1.1e-7, just under one float step there.
    s += (static_cast<double>(fpd_[ch]) - 2147483647.0) * 5.5e-36 * scale;
}

double AirPressure::gain_step(GainSet& g, double d, double t, double release, double fastest, double w,
                              double one_minus_w, bool squared) {
    // speed acts as a divisor, so a larger value moves c more slowly. Above the threshold c covers
    // 1/sqrt(speed) of the way to its target, which is never below t; otherwise it returns towards
    // 1 by 1/speed^2. With speed 10000, t 0.5 and d 2, c goes from 1 to (0.5 + 99) / 100 = 0.995.
    if (d > t) {
        const double attack = std::sqrt(std::fabs(g.speed));
        g.c = (std::max(t / d, t) + g.c * (attack - 1.0)) / attack;
    } else {
        const double s2 = g.speed * g.speed;
        g.c = (g.c * (s2 - 1.0) + 1.0) / s2;
    }
    // Amounts to speed - 1 + (d x release + fastest) / speed, which comes to rest where speed
    // equals d x release + fastest. In silence that is fastest.
    g.speed = (std::fabs(d * release) + g.speed * (g.speed - 1.0) + fastest) / g.speed;
    return (squared ? g.c * g.c : std::sqrt(g.c)) * w + g.c * one_minus_w;
}

void AirPressure::render_p4(double& l, double& r, bool stereo, double t, double makeup, double release,
                            double fastest, double w, double one_minus_w, bool squared, double out_gain) {
    guard_denormal(l, 0);
    if (stereo) guard_denormal(r, 1);
    l *= makeup;
    if (stereo) r *= makeup;
    const double d = stereo ? std::max(std::fabs(l), std::fabs(r)) : std::fabs(l);
    // Successive samples use different sets, so each set sees every second sample and keeps its
    // own speed and gain.
    GainSet& set = p4_[p4_flip_ ? 0 : 1];
    const double gain = gain_step(set, d, t, release, fastest, w, one_minus_w, squared);
    l *= gain;
    if (stereo) r *= gain;
    p4_flip_ = !p4_flip_;
    if (out_gain != 1.0) {
        l *= out_gain;
        if (stereo) r *= out_gain;
    }
    auto rectify = [](double s) {
        double b = std::fabs(s);
        // Beyond a quarter turn the sine would fold back down, so larger magnitudes are held at 1.
        b = b > 1.57079633 ? 1.0 : std::sin(b);
        return s > 0.0 ? b : -b;
    };
    l = rectify(l);
    dither(l, 0);
    if (stereo) {
        r = rectify(r);
        dither(r, 1);
    }
}

void AirPressure::render_p5(double& l, double& r, bool stereo, double t, double makeup, double release,
                            double fastest, double mu, double pawclaw, double out_gain, double wet) {
    guard_denormal(l, 0);
    if (stereo) guard_denormal(r, 1);
    const double dry_l = l, dry_r = r;
    l *= makeup;
    if (stereo) r *= makeup;
    if (guard_in_.f < 0.4999) {
        l = guard_in_.run(l, 0);
        if (stereo) r = guard_in_.run(r, 1);
    }
    const double d = stereo ? std::max(std::fabs(l), std::fabs(r)) : std::fabs(l);
    // slew_max_ comes from the previous sample, which makes the gain curve depend on how fast the
    // output moves. With mu 0.5, slew 1 and PawClaw 1 the angle is 0.5 - 0.809, the knee is about
    // -0.30, and the square-root curve gets a weight of 0.30.
    const double knee = std::sin(mu + slew_max_ * pawclaw);
    const double w = std::fabs(knee);
    const double gain = gain_step(p5_[p5_flip_ ? 0 : 1], d, t, release, fastest, w, 1.0 - w, knee >= 0.0);
    l *= gain;
    if (stereo) r *= gain;
    if (out_gain != 1.0) {
        l *= out_gain;
        if (stereo) r *= out_gain;
    }
    p5_flip_ = !p5_flip_;
    if (guard_out_.f < 0.49999) {
        l = guard_out_.run(l, 0);
        if (stereo) r = guard_out_.run(r, 1);
    }
    if (wet != 1.0) {
        l = wet * l + (1.0 - wet) * dry_l;
        if (stereo) r = wet * r + (1.0 - wet) * dry_r;
    }
    // Must be measured before run() overwrites last. The blend with dry is already done, so the
    // clipper's one-sample delay hits wet and dry alike.
    slew_max_ = std::fabs(l - clip_[0].last);
    if (stereo) slew_max_ = std::max(slew_max_, std::fabs(r - clip_[1].last));
    l = clip_[0].run(l);
    dither(l, 0);
    if (stereo) {
        r = clip_[1].run(r);
        dither(r, 1);
    }
}

void AirPressure::render_p6(double& l, double& r, bool stereo, double t6, double a, double ratio) {
    guard_denormal(l, 0);
    if (stereo) guard_denormal(r, 1);
    const double dry_l = l, dry_r = r;
    // The wet gain totals mu_^3 / t6. At full Compress t6 is 0.271, so it ranges from 3.69 with
    // mu_ at 1 down to 0.073 with mu_ at its floor, t6.
    const double q = mu_ / t6;
    const double d = q * (stereo ? std::max(std::fabs(l), std::fabs(r)) : std::fabs(l));
    l *= q;
    if (stereo) r *= q;
    const double s = std::fabs(d);
    double next;
    if (s > t6) {
        next = t6 / s < t6 ? (mu_ * speed6_ + t6 * s) / speed6_ : (mu_ * speed6_ - t6 / s) / speed6_;
    } else {
        const double s2 = speed6_ * speed6_;
        next = (t6 + 1.1 - s + mu_ * s2) / s2;
    }
    mu_ = std::max(std::min(next, 1.0), t6);
    const double mu2 = mu_ * mu_;
    l *= mu2;
    if (stereo) r *= mu2;
    // The same self-adjusting divisor as in gain_step(), here held between a and 2a.
    speed6_ = std::max(std::min((speed6_ * (speed6_ - 1.0) + std::fabs(d * mu2 * a)) / speed6_, 2.0 * a), a);
    auto shape = [ratio](double x, double dry) {
        // A ratio of 0 returns pure dry; the largest, 0.9, leaves 1 % dry plus 0.9 x sin(0.9 x).
        // The clamp stops the sine from folding back.
        return dry * (1.0 - 1.1 * ratio) + ratio * std::sin(std::clamp(ratio * x, -kHalfPi, kHalfPi));
    };
    l = shape(l, dry_l);
    dither(l, 0);
    if (stereo) {
        r = shape(r, dry_r);
        dither(r, 1);
    }
}

void AirPressure::process(int frames, float sample_rate) {
    if (panic_req_.take()) {
        reset_state();
        dyn::snap_all(power_, sp_);
    }
    if (type_req_.take()) reset_state();
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    const bool stereo = stereo_.load() == 1;
    const int type = type_.load();

    if (power_.bypassed()) {
        if (bypass_.begin()) reset_state();
        dyn::pass_pair(*this, 0, stereo ? 1 : -1, frames);
        return;
    }
    bypass_.end();
    dyn::gather_bounded(*this, 0, frames, in_[0]);
    if (stereo) dyn::gather_bounded(*this, 1, frames, in_[1]);
    if (type == kPress5) {
        guard_in_.tune(24000.0 / sample_rate);
        guard_out_.tune(24000.0 / sample_rate);
    }

    float* out_l = output_row(*this, 0, 0);
    float* out_r = stereo ? output_row(*this, 1, 0) : nullptr;
    power_.power.prepare(sample_rate);
    for (SmoothedParameter& s : sp_) s.prepare(sample_rate);
    const double k = sample_rate * kRateScale;
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        const float xl = in_[0][i];
        const float xr = stereo ? in_[1][i] : 0.0f;
        double l = xl, r = xr;
        if (type == kPress4) {
            const double v_press = sp_[kP4Pressure].advance(), v_speed = sp_[kP4Speed].advance(),
                         v_mew = sp_[kP4Mewiness].advance(), v_out = sp_[kP4OutputGain].advance();
            const double t = 1.0 - 0.95 * v_press;
            const double span = speed_span(p4_speed_, v_speed);
            const double release = span / k;
            // Mewiness 0 gives the pure square-root curve, 0.5 the plain gain, 1 the squared
            // curve.
            const double m = 2.0 * v_mew - 1.0;
            const double w = std::fabs(m);
            render_p4(l, r, stereo, t, 1.0 / t, release, std::sqrt(release), w, 1.0 - w, m >= 0.0, v_out);
        } else if (type == kPress5) {
            const double v_press = sp_[kP5Pressure].advance(), v_speed = sp_[kP5Speed].advance(),
                         v_mew = sp_[kP5Mewiness].advance(), v_paw = sp_[kP5PawClaw].advance(),
                         v_out = sp_[kP5Output].advance(), v_wet = sp_[kP5DryWet].advance();
            const double t = 1.0 - 0.95 * v_press;
            const double span = speed_span(p5_speed_, v_speed);
            // The centre position, 0.5, gives exactly 1, which render_p5() skips; full scale gives
            // 4.
            const double out_gain = (2.0 * v_out) * (2.0 * v_out);
            render_p5(l, r, stereo, t, 1.0 / t, span / k, std::sqrt(span) / k, v_mew,
                      (v_paw - 0.5) * -1.618033988749895, out_gain, v_wet);
        } else {
            const double v_comp = sp_[kP6Compress].advance(), v_ratio = sp_[kP6Ratio].advance();
            const double c = 0.9 * v_comp;
            render_p6(l, r, stereo, 1.0 - c * c * c, k * (92.0 * v_comp + 92.0), 0.9 * v_ratio);
        }
        // Blow-up guard: the stage starts over and this sample passes unprocessed.
        if (!std::isfinite(l) || std::fabs(l) > 50.0 || (stereo && (!std::isfinite(r) || std::fabs(r) > 50.0))) {
            reset_state();
            l = xl;
            r = xr;
        }
        if (out_l) out_l[i] = static_cast<float>(l) * p + (1.0f - p) * xl;
        if (out_r) out_r[i] = static_cast<float>(r) * p + (1.0f - p) * xr;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AirPressure) { return new AirPressure(); }
