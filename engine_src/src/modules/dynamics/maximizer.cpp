/*
 * Drives a stereo signal by a smoothed gain and turns it down with one gain shared by both
 * channels, so that peaks settle at the ceiling. The work is done in passes over the whole block
 * through the rows of State: drive and peak detection, holding, flooring at the ceiling,
 * smoothing, then the delayed output. The pass order matters, because each stage overwrites env in
 * place for the next. set_param() stores targets that the render side loads at block starts.
 * update_derived() has to run before the passes, since it turns times into sample counts and
 * places the read taps after a reset.
 */
#include "modules/dynamics/maximizer.h"

#include <algorithm>
#include <cmath>

#include "modules/dynamics/dynamics_common.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr double kSmootherTimeScale = 14.444786810209614;  // the smoother stages' attack / release law
constexpr double kTwentyHzRadians = 125.66370614359172;     // 2 pi x 20

// The factor 0.05 is 1/20: -60 dB, the lowest ceiling allowed, gives 0.001, so a target ceiling is
// never zero.
inline double db_gain(float db) { return std::pow(10.0, static_cast<double>(db) * 0.05); }

inline void store_clamped(std::atomic<float>& dst, float v, float lo, float hi) {
    dst.store(std::clamp(v, lo, hi), std::memory_order_relaxed);
}

}  // namespace

// The parentheses value-initialize State, so arrays without an initializer of their own, such as
// ring_l and hold_count, start at zero. Heap storage keeps the two rings, 512 KiB together, out of
// the module object.
Maximizer::Maximizer() : lim_(new State()) {
    dyn::init_single_voice_tail(*this, 367);
}

Maximizer::~Maximizer() = default;

void Maximizer::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        case kPreGain: store_clamped(pre_gain_db_, value, -12.0f, 24.0f); break;
        case kCeiling: store_clamped(ceiling_db_, value, -60.0f, 0.0f); break;
        case kAttack: store_clamped(attack_ms_, value, 1.0f, 50.0f); break;
        case kHold: store_clamped(hold_ms_, value, 0.0f, 50.0f); break;
        case kRelease: store_clamped(release_ms_, value, 5.0f, 1000.0f); break;
        default: break;
    }
}

void Maximizer::panic() { panic_req_.raise(); }

void Maximizer::reset_limiter() {
    State& s = *lim_;
    std::fill_n(s.ring_l, kRing, 0.0f);
    std::fill_n(s.ring_r, kRing, 0.0f);
    std::fill_n(s.hold_count, kHoldSections, uint64_t{0});
    std::fill_n(s.hold_value, kHoldSections, 0.0);
    s.write = 0;
    s.tap_a = s.tap_b = 0;
    s.xf = 0.0;
    s.step = 1.0 / static_cast<double>(s.n);
    // With the smoother resting at the target ceiling and the ceiling glide settled, a signal
    // below the ceiling gets gain 1 from the first sample after a reset.
    std::fill_n(s.smooth, kSmoothStages, db_gain(ceiling_db_.load(std::memory_order_relaxed)));
    // D may be about to change, so the taps are not placed here; the flag leaves that to
    // update_derived().
    s.fresh = true;
}

void Maximizer::update_derived(float sr) {
    State& s = *lim_;
    const float attack = attack_ms_.load(std::memory_order_relaxed);
    const float hold = hold_ms_.load(std::memory_order_relaxed);
    const float release = release_ms_.load(std::memory_order_relaxed);
    if (attack != s.cached_attack || hold != s.cached_hold || release != s.cached_release || sr != s.cached_sr) {
        const bool rate_changed = sr != s.cached_sr;
        const double rate = sr;
        const double a = attack * 0.001;
        // Rounded to a multiple of 8 to match the eight hold sections: 10 ms at 44100 Hz is 441
        // samples, 441 / 8 rounds to 55, and D becomes 440. The cap keeps D shorter than the ring,
        // and n stays at least 1 so that inc is finite when D is 0.
        const double d = 8.0 * std::nearbyint(a * rate / 8.0);
        s.D = std::min(static_cast<uint64_t>(std::max(d, 0.0)), kMaxLookahead);
        s.n = s.D > 1 ? s.D : 1;
        s.inc = 1.0 / static_cast<double>(s.n);
        // Each section holds an eighth of attack plus hold. With 10 ms and no hold at 44100 Hz, h
        // is 55 and eight sections hold for 440 samples, which is just D: a peak stays in the
        // envelope until its delayed copy is read.
        s.h = static_cast<uint64_t>(std::max(std::nearbyint((a + hold * 0.001) * rate / 8.0), 0.0));
        s.ca = std::exp(-kSmootherTimeScale / (rate * a));
        s.cr = std::exp(-kSmootherTimeScale / (rate * release * 0.001));
        s.c20 = std::exp(-kTwentyHzRadians / rate);
        s.cached_attack = attack;
        s.cached_hold = hold;
        s.cached_release = release;
        s.cached_sr = sr;
        // Ring contents and hold counts belong to the old rate, so they are dropped. A changed
        // attack alone keeps them, and process() crossfades to the new delay.
        if (rate_changed && !s.fresh) reset_limiter();
    }
    // Checked every block, so a reset made while the derived values stay
    // (panic is the one that also forces a recompute) starts the taps at D.
    if (s.fresh) {
        s.tap_a = s.tap_b = s.D;
        s.xf = 0.0;
        s.step = s.inc;
        s.fresh = false;
    }
}

void Maximizer::process(int frames, float sample_rate) {
    State& s = *lim_;
    if (panic_req_.take()) {
        reset_limiter();
        s.pre_gain = db_gain(pre_gain_db_.load(std::memory_order_relaxed));
        s.ceiling = db_gain(ceiling_db_.load(std::memory_order_relaxed));
        // -1 lies outside the 1 to 50 ms range, so the comparison in update_derived() has to fail
        // and every derived value is rebuilt.
        s.cached_attack = -1.0f;
        power_.power.snap();
    }
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;

    if (power_.bypassed()) {
        // Cleared once per bypass run, so old audio in the rings is not heard when Power returns.
        // The bypassed signal itself is not delayed.
        if (bypass_.begin()) reset_limiter();
        dyn::pass_pair(*this, 0, 1, frames);
        return;
    }
    bypass_.end();
    dyn::gather_bounded(*this, 0, frames, s.sum_l);
    dyn::gather_bounded(*this, 1, frames, s.sum_r);
    update_derived(sample_rate);

    const double pre = db_gain(pre_gain_db_.load(std::memory_order_relaxed));
    const double ceiling = db_gain(ceiling_db_.load(std::memory_order_relaxed));
    const double c20 = s.c20;

    // Drive and detector.
    double g = s.pre_gain;
    for (int i = 0; i < frames; ++i) {
        g = pre + (g - pre) * c20;
        s.drive_l[i] = static_cast<float>(g * s.sum_l[i]);
        s.drive_r[i] = static_cast<float>(g * s.sum_r[i]);
        // The louder channel sets the one envelope, so both sides get the same gain and the stereo
        // balance holds.
        s.env[i] = std::max(std::fabs(static_cast<double>(s.drive_l[i])), std::fabs(static_cast<double>(s.drive_r[i])));
    }
    s.pre_gain = g;

    // Peak holder: eight sections in series, each a running maximum that
    // lets go after h samples.
    for (int k = 0; k < kHoldSections; ++k) {
        uint64_t c = s.hold_count[k];
        double v = s.hold_value[k];
        for (int i = 0; i < frames; ++i) {
            const double u = s.env[i];
            // With h = 2, the input 9, 0, 0, 0 gives 9, 9, 9, 0: the peak is kept for h samples
            // after its own. An equal input restarts the count.
            if (u >= v || c >= s.h) {
                v = u;
                c = 0;
            } else {
                ++c;
            }
            s.env[i] = v;
        }
        s.hold_count[k] = c;
        s.hold_value[k] = v;
    }

    // Ceiling floor.
    double cs = s.ceiling;
    for (int i = 0; i < frames; ++i) {
        cs = ceiling + (cs - ceiling) * c20;
        s.ceil_row[i] = cs;
        // With a ceiling of 0.5, a held peak of 1.0 settles at gain 0.5, while 0.2 is raised to
        // 0.5 and settles at gain 1. The floor also keeps silence from bringing the divisor below
        // to zero.
        s.env[i] = std::max(s.env[i], cs);
    }
    s.ceiling = cs;

    // Smoother: four one-poles in series, attack when the input is above the state.
    for (int k = 0; k < kSmoothStages; ++k) {
        double st = s.smooth[k];
        for (int i = 0; i < frames; ++i) {
            const double u = s.env[i];
            st = u + (st - u) * (u > st ? s.ca : s.cr);
            s.env[i] = st;
        }
        s.smooth[k] = st;
    }
    for (int i = 0; i < frames; ++i) s.gain[i] = s.ceil_row[i] / s.env[i];

    // Look-ahead delay with the two-tap crossfade, then the Power blend.
    float* out_l = output_row(*this, 0, 0);
    float* out_r = output_row(*this, 1, 0);
    power_.power.prepare(sample_rate);
    const uint64_t D = s.D;
    for (int i = 0; i < frames; ++i) {
        s.ring_l[s.write] = s.drive_l[i];
        s.ring_r[s.write] = s.drive_r[i];
        // At xf 0 only tap_a is heard, at 1 only tap_b. A new D is taken up at these ends alone:
        // the silent tap moves to D and xf travels towards it, so no audible tap ever jumps. A
        // change in mid-fade waits for the end. From 480 to 960, xf moves by 1/960 per sample.
        if (s.xf == 0.0 && s.tap_a != D) s.step = s.inc;
        else if (s.xf == 1.0 && s.tap_b != D) s.step = -s.inc;
        if (s.xf == 1.0) s.tap_a = D;
        if (s.xf == 0.0) s.tap_b = D;
        // The 16-bit subtraction wraps at 65536, the ring length: write 5 minus tap 480 reads slot
        // 65061. The sample was stored first, so a tap of 0 reads the current input.
        const uint16_t ra = static_cast<uint16_t>(s.write - static_cast<uint16_t>(s.tap_a));
        const uint16_t rb = static_cast<uint16_t>(s.write - static_cast<uint16_t>(s.tap_b));
        ++s.write;
        // The clamp lands xf on exactly 0.0 or 1.0, which the equality tests above depend on.
        s.xf = std::clamp(s.xf + s.step, 0.0, 1.0);
        const double al = s.ring_l[ra], bl = s.ring_l[rb];
        const double ar = s.ring_r[ra], br = s.ring_r[rb];
        const float dl = static_cast<float>(al + (bl - al) * s.xf);
        const float dr = static_cast<float>(ar + (br - ar) * s.xf);
        const float p = power_.power.advance();
        const double gi = s.gain[i];
        // The dry side of the Power blend is the undelayed, undriven input, the same signal that
        // bypass passes.
        const float yl = fx::PowerFade::blend(s.sum_l[i], static_cast<float>(gi * dl), p);
        const float yr = fx::PowerFade::blend(s.sum_r[i], static_cast<float>(gi * dr), p);
        if (out_l) out_l[i] = finite_or_zero(yl);
        if (out_r) out_r[i] = finite_or_zero(yr);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(Maximizer) { return new Maximizer(); }
