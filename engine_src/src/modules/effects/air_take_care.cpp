/*
 * Runs a network of modulated delay lines at a reduced internal rate. For each block, process
 * takes the smoothers to their end values, turns them into network settings with map, and ramps
 * step, gain and wet across the frames. For each frame, render adds the input to a running sum;
 * once cycle passes 1 it calls tick for one network step, and it draws the output as a curve
 * through the last three network results. The state carries over between frames and blocks, so
 * frames must be rendered in order.
 */
#include "modules/effects/air_take_care.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "node_factory.h"

namespace tovra {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kHalfPi = kPi / 2.0;

enum Letter { A = 0, B, C, D, E, F, G, H, I };

// Both comparisons are false for NaN, so a NaN passes through and can reach the output guard
// instead of turning into a limit.
inline double clampd(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Line X of the tick: a write stores at the count and advances it, back to 0
// beyond len; a read interpolates at the count plus the tap offset.
struct Lines {
    TcImpl& t;
    int32_t len;
    const double* offsets;

    void write(int line, double v) {
        int32_t& c = t.counts[line];
        assert(c >= 0 && c < TcImpl::kLineSize);
        t.lines[line][c] = v;
        // The ring has len + 1 slots, 0 to len. A count standing at len + 1 just after the length
        // shrank is written there once and then returns to 0.
        c = c + 1 > len ? 0 : c + 1;
    }
    // Called after the tick's write, when the count stands on the oldest slot, so a larger offset
    // means a shorter delay. With len 256, count 250 and offset 10.25, q is 260.25 and wraps to
    // 3.25: slot 3 weighs 0.75 and slot 4 weighs 0.25.
    double read(int line, int letter) const {
        const double o = offsets[letter];
        const double q = t.counts[line] + o;
        const auto i0 = static_cast<int32_t>(q - (q > len ? len + 1 : 0));
        const auto i1 = static_cast<int32_t>(q + 1.0 - (q + 1.0 > len ? len + 1 : 0));
        assert(i0 >= 0 && i0 < TcImpl::kLineSize && i1 >= 0 && i1 < TcImpl::kLineSize);
        const double f = o - std::floor(o);
        return t.lines[line][i0] * (1.0 - f) + t.lines[line][i1] * f;
    }
    // u - 2(v + w) and its rotations into three lines.
    void scatter(int l0, int l1, int l2, double u, double v, double w) {
        // Inputs 1, 0, 0 become 1, -2, -2: the mix is orthogonal apart from a gain of 3, so each
        // pass multiplies the summed squares by 9. The division by 32 in tick and the small regen
        // factor work against that gain.
        write(l0, u - 2.0 * (v + w));
        write(l1, v - 2.0 * (u + w));
        write(l2, w - 2.0 * (u + v));
    }
};

// The output clipper of one side.
inline double clip(double y, double& last, bool& pos, bool& neg) {
    // Holds a run of overloads below 0.99 while easing upward. With last at 0.5, an input of 2
    // gives 0.89; a second 2 first moves last to 0.9031 and gives about 0.971. The negative side
    // mirrors this.
    if (pos) last = y < last ? y * 0.2 + 0.79 : last * 0.79 + 0.2;
    pos = false;
    if (y > 0.99) {
        pos = true;
        y = last * 0.2 + 0.79;
    }
    if (neg) last = y > last ? y * 0.2 - 0.79 : last * 0.79 - 0.2;
    neg = false;
    if (y < -0.99) {
        neg = true;
        y = last * 0.2 - 0.79;
    }
    last = y;
    return y;
}

}  // namespace

void TcImpl::reset() {
    const uint32_t d0 = dither[0], d1 = dither[1];
    // Writes reach the count, at most the length plus one after a step down.
    const size_t used = static_cast<size_t>(std::min(kLineSize, std::max(used_len, 0) + 2));
    for (double* line : lines) std::fill_n(line, used, 0.0);
    // Clears from counts to the end of the struct, used_len and dither included, so the span to
    // clear and the noise states must be taken before this line.
    std::memset(static_cast<void*>(counts), 0, sizeof *this - offsetof(TcImpl, counts));
    used_len = 8192;
    for (int32_t& c : counts) c = 1;
    cycle = 1.0;
    sweep = 0.0;
    sweep_speed = 0.4294967295;
    delay_len = 8192;
    step_prev = step_new = 0.5;
    gain_prev = gain_new = 1.0;
    wet_prev = wet_new = 1.0;
    dither[0] = d0;
    dither[1] = d1;
}

void TcImpl::tick(double xl, double xr, double speed, double rando, double depth, double regen,
                  int32_t target_len) {
    sweep += sweep_speed * speed;
    // With the settings from map a step stays below 0.3 radians, so one subtraction is enough. The
    // sweep draws a new speed only here, once per turn.
    if (sweep > kTwoPi) {
        sweep -= kTwoPi;
        sweep_speed = (1.0 - rando) + rando * static_cast<double>(dither[0]) * 6.18e-10;
    }
    // The length moves one slot per tick, so a Buffer change glides. At the default Buffer of 0.5
    // the target is 4319, reached from the reset length of 8192 after 3873 ticks.
    if (delay_len < target_len) ++delay_len;
    else if (delay_len > target_len) --delay_len;
    if (delay_len > used_len) used_len = delay_len;
    const int32_t len = delay_len;
    depth_smooth = depth_smooth * 0.99 + depth * 0.01;
    double o[kLetters];
    // depth_smooth stays within 0.5 and the sine term within 2, so an offset never exceeds len and
    // a single wrap in read is enough.
    for (int k = 0; k < kLetters; ++k) o[k] = depth_smooth * (std::sin(sweep + k * kPi / 9.0) + 1.0) * len;
    xl = std::sin(clampd(xl * 0.5, -kHalfPi, kHalfPi));
    xr = std::sin(clampd(xr * 0.5, -kHalfPi, kHalfPi));

    auto regen_of = [regen](double v) { return clampd(v * regen, -kPi, kPi); };
    Lines n{*this, len, o};
    constexpr int R = kLetters;  // right lines follow the left ones
    // Stage 1.
    n.write(A, xl + regen_of(fb[0]));
    n.write(B, xl + regen_of(fb[1]));
    n.write(C, xl + regen_of(fb[2]));
    // The right side walks the same three-by-three grid of letters in another order: C, F, I, then
    // B, E, H, then A, D, G. Its lines therefore take different sweep phases from the left ones at
    // each stage.
    n.write(R + C, xr + regen_of(fb[3]));
    n.write(R + F, xr + regen_of(fb[4]));
    n.write(R + I, xr + regen_of(fb[5]));
    const double a1 = n.read(A, A), b1 = n.read(B, B), c1 = n.read(C, C);
    const double c1r = n.read(R + C, C), f1r = n.read(R + F, F), i1r = n.read(R + I, I);
    // Stage 2.
    n.scatter(D, E, F, a1, b1, c1);
    n.scatter(R + B, R + E, R + H, c1r, f1r, i1r);
    const double d2 = n.read(D, D), e2 = n.read(E, E), f2 = n.read(F, F);
    const double b2r = n.read(R + B, B), e2r = n.read(R + E, E), h2r = n.read(R + H, H);
    // Stage 3.
    n.scatter(G, H, I, d2, e2, f2);
    n.scatter(R + A, R + D, R + G, b2r, e2r, h2r);
    const double g3 = n.read(G, G), h3 = n.read(H, H), i3 = n.read(I, I);
    const double a3r = n.read(R + A, A), d3r = n.read(R + D, D), g3r = n.read(R + G, G);

    const double p = i1r - 2.0 * (h2r + g3r);
    const double q = g3 - 2.0 * (a1 + d2);
    // p comes from right taps and feeds the left lines, q the reverse. Both are stored after this
    // tick's writes, so regeneration enters one tick later.
    fb[1] = fb[2] = p;
    fb[0] = fb_prev_l = (3.0 * p + std::fabs(fb_prev_l)) / 4.0;
    fb[4] = fb[5] = q;
    fb[3] = fb_prev_r = (3.0 * q + std::fabs(fb_prev_r)) / 4.0;

    const double y[2] = {clampd((g3 + h3 + i3) / 32.0, -4.0, 4.0), clampd((a3r + d3r + g3r) / 32.0, -4.0, 4.0)};
    for (int c = 0; c < 2; ++c) {
        const double v = clip(y[c], clip_last[c], was_pos_clip[c], was_neg_clip[c]);
        bez_c[c] = bez_b[c];
        bez_b[c] = bez_a[c];
        bez_a[c] = std::asin(v * 0.7);
        // render has already copied the sum to avg_in, so the next one can start from zero.
        acc[c] = 0.0;
    }
}

bool TcImpl::render(double& left, double& right, bool stepped, double step, double curve_scale, double speed,
                    double rando, double depth, double regen, int32_t target_len, double gain, double wet) {
    double* io[2] = {&left, &right};
    double dry[2];
    for (int c = 0; c < 2; ++c) {
        dry[c] = air::tiny_guard(*io[c], dither[c]);
    }
    cycle += step;
    for (int c = 0; c < 2; ++c) {
        // Adds both ends of the interval without halving, so a constant input v sums to about 2v
        // over a cycle; the factor 0.5 inside tick's sine brings it back.
        acc[c] += (dry[c] + in_prev[c]) * step;
        in_prev[c] = dry[c];
    }
    const bool ticked = cycle > 1.0;
    if (ticked) {
        // Stepped mode drops the remainder so that ticks keep an even spacing; the other mode
        // carries it over, which allows fractional spacings.
        cycle = stepped ? 0.0 : cycle - 1.0;
        double x[2];
        for (int c = 0; c < 2; ++c) {
            x[c] = (acc[c] + avg_in[c]) * 0.5;
            avg_in[c] = acc[c];
        }
        tick(x[0], x[1], speed, rando, depth, regen, target_len);
    }
    const double X = curve_scale * cycle;
    for (int c = 0; c < 2; ++c) {
        const double cb = bez_c[c] * (1.0 - X) + bez_b[c] * X;
        const double ba = bez_b[c] * (1.0 - X) + bez_a[c] * X;
        // At X = 0 this is -(b + c) / 4 and at X = 1 it is -(a + b) / 4. Since tick shifts a to b
        // and b to c, the curve continues from the same value.
        const double z = -0.25 * (bez_b[c] + cb * (1.0 - X) + ba * X);
        double out = z + avg_out[c];
        avg_out[c] = z;
        if (gain != 1.0) out *= gain;
        if (wet != 1.0) out = out * wet + (1.0 - wet) * dry[c];
        *io[c] = air::dither(out, dither[c]);
    }
    return ticked;
}

namespace {
constexpr float kDefaults[AirTakeCare::kParams - 1] = {0.15f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 1.0f};
}

AirTakeCare::AirTakeCare() : AirPort(345, false), core_(new TcImpl()) {
    for (int k = 0; k < kParams - 1; ++k) params_[k] = SmoothedParameter(kDefaults[k]);
    core_->reset();
    core_->dither[0] = air::draw_seed(g_tc_fpd_state);
    core_->dither[1] = air::draw_seed(g_tc_fpd_state);
}

void AirTakeCare::set_param(int index, float value) { set_power_or_unit(params_, kParams - 1, index, value); }

void AirTakeCare::snap_smoothers() { snap_with(params_, kParams - 1); }

AirTakeCare::Mapping AirTakeCare::map(const float* v, float sample_rate) {
    const double speed = v[0], rando = v[1], depth = v[2], regen = v[3], derez = v[4], buffer = v[5];
    const double scale = static_cast<double>(sample_rate) / 44100.0;
    Mapping m;
    m.speed = std::pow(speed, 5.0) * 0.1;
    m.rando = rando * rando * rando * 0.99;
    m.depth = depth * depth * 0.5;
    m.regen = regen * 0.0625;
    m.target_len = static_cast<int32_t>(buffer * buffer * buffer * 32510.0 + 256.0);
    // Derez folds at its middle: the rate peaks at 0.5 and falls towards both ends, stepped below
    // and free-running above. The floor of 0.0005 keeps the divisions finite.
    const double d = 2.0 * derez;
    const double a = clampd((d > 1.0 ? 2.0 - d : d) / scale, 0.0005, 1.0);
    m.stepped = d <= 1.0;
    if (m.stepped) {
        // Derez 0.25 at 44.1 kHz gives a = 0.5, n = 2, step 0.5 and curve_scale 2/3: a tick every
        // third sample, with X at 0, 1/3 and 2/3 between ticks.
        const double n = std::trunc(1.0 / a);
        m.step = 1.0 / n;
        m.curve_scale = 1.0 - 1.0 / (n + 1.0);
    } else {
        const double e = 0.5 - 0.0375 * (scale - 1.0);
        m.step = a * std::pow(scale, e) / 2.0;
        const double h = m.step / 2.0;
        m.curve_scale = 1.0 - std::pow(h, 1.0 / h);
    }
    return m;
}

void AirTakeCare::process(int frames, float sample_rate) {
    frames = open_block(frames);
    if (frames < 0 || !(sample_rate > 0.0f)) return;
    const float coef = smoothing_coef(sample_rate);
    float v[kParams - 1];
    for (int k = 0; k < kParams - 1; ++k) {
        SmoothedParameter& s = params_[k];
        s.prepare(sample_rate, coef);
        for (int i = 0; i < frames && !s.settled(); ++i) s.advance();
        v[k] = s.current;
    }
    // An empty block must stop before the ramp ends are shifted and before the division by frames.
    if (frames < 1) return;
    const Mapping m = map(v, sample_rate);
    TcImpl& core = *core_;
    core.step_prev = core.step_new;
    core.step_new = m.step;
    core.gain_prev = core.gain_new;
    core.gain_new = v[kOutput - 1];
    core.wet_prev = core.wet_new;
    // Mix 0.5 gives a wet share of 0.75.
    const double dw = 1.0 - static_cast<double>(v[kMix - 1]);
    core.wet_new = 1.0 - dw * dw;

    power_.power.prepare(sample_rate, coef);
    const double inv = 1.0 / frames;
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        // For 4 frames t runs 0.75, 0.5, 0.25, 0, so the last frame lands exactly on the new
        // values and the next block starts from them.
        const double t = static_cast<double>(frames - 1 - i) * inv;
        const double step = t * core.step_prev + (1.0 - t) * core.step_new;
        const double gain = t * core.gain_prev + (1.0 - t) * core.gain_new;
        const double wet = t * core.wet_prev + (1.0 - t) * core.wet_new;
        double l = dry_l_[i], r = dry_r_[i];
        ticks_ += core.render(l, r, m.stepped, step, m.curve_scale, m.speed, m.rando, m.depth, m.regen,
                              m.target_len, gain, wet);
        finish_frame(i, l, r, p);
    }
    close_block(frames);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AirTakeCare) { return new AirTakeCare(); }
