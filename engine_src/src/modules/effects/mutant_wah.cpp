/*
 * Renders a resonant filter whose cutoff follows the loudness of its own input. set_param and
 * panic only hand over settings and a reset request; process picks them up on the render thread,
 * resets first if asked, gathers the inputs and takes one of three paths: a dry copy when
 * bypassed, a short loop for silence, or the full loop. Each frame of the full loop steps the
 * smoothers, then the envelope, and turns that into the cutoff and damping that wet runs with.
 * Mono and Stereo keep separate envelopes and filters.
 */
#include "modules/effects/mutant_wah.h"

#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "dsp/sanitize.h"
#include "modules/filters/filter_math.h"
#include "modules/filters/svf_section.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kMinCutoff = 20.0f;
constexpr float kMaxCutoffRatio = 0.45f;
constexpr float kBandBoost = 3.1623f;  // +10 dB on the unity-peak band-pass

// The cutoff limited to [20 Hz, 0.45 sr] and prewarped for the trapezoidal
// integrators through the rational tangent.
inline float prewarp(float fc, float sr) {
    // A NaN cutoff fails the first test and std::fmin then returns its other operand, so it ends
    // at the upper limit. At 48 kHz that limit is 21600 Hz, short of half the rate, where the
    // tangent would run off to infinity.
    const float f = fc < kMinCutoff ? kMinCutoff : std::fmin(fc, kMaxCutoffRatio * sr);
    return filt::ApproxMath::tan45(filt::kSvfPi * f / sr);
}

}  // namespace

// Gives the share of the remaining gap that the envelope closes per sample: 10 ms at 48 kHz is 480
// samples, so 1 - exp(-1/480), about 0.0021. A time of 0 gives exp(-inf) = 0 and a coefficient of
// 1, an envelope that jumps straight to its level. The initial ms of -1 matches no time that
// set_param lets through, so the first call computes.
float MutantWah::CoefCache::get(float time_ms, float rate) {
    if (time_ms != ms || rate != sr) {
        ms = time_ms;
        sr = rate;
        coef = 1.0f - std::exp(-1.0f / (time_ms * rate / 1000.0f));
    }
    return coef;
}

MutantWah::MutantWah() {
    type_id = 264;
    is_poly = false;
    has_tail = true;
}

void MutantWah::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        case kSens: sens_.set(value); break;
        // Negative times or resonance would turn the follower or the filter
        // unstable; they are held at 0.
        case kAttack: attack_.set(std::fmax(value, 0.0f)); break;
        case kRelease: release_.set(std::fmax(value, 0.0f)); break;
        case kRes: res_.set(std::fmax(value, 0.0f)); break;
        case kMix: mix_.set(value); break;
        case kStereo: width_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kMode: stereo_mode_.store(fx::mode_is_stereo(value), std::memory_order_relaxed); break;
        // Adding 0.5 makes the truncation round: 0.6 selects 1 (k4Lp). Numbers outside the three
        // types are stored too; process turns them into k2Lp.
        case kType: type_.store(param_truncate(value + 0.5f)); break;
        case kManual: manual_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

void MutantWah::panic() { reset_.raise(); }

// Called from process, so the state is cleared on the thread that renders with it. Both modes are
// cleared, whichever one is active.
void MutantWah::reset_state() {
    fx::snap_currents(power_.power, sens_, attack_, release_, res_, mix_, manual_, width_);
    mono_ = MonoState{};
    stereo_ = StereoState{};
}

// Runs one sample through the first filter and picks the output by type; k is the damping, 1/Q.
// The 4-LP type sends the low-pass output through a second filter with the fixed damping kSqrt2,
// so the resonance setting shapes the first one alone. The band output is scaled by k, which
// brings its peak to 1 at any Q, before the boost.
float MutantWah::wet(int type, float x, float g, float k, Filter& f) {
    const filt::SvfOut<float> o = filt::zdf_section(x, f.s1, f.s2, filt::zdf_coef(g, k), k);
    if (type == k4Lp) {
        const float k2 = filt::kSqrt2;
        return filt::zdf_section(o.low, f.t1, f.t2, filt::zdf_coef(g, k2), k2).low;
    }
    if (type == kBp) return k * o.band * kBandBoost;
    return o.low;
}

namespace {
// Compares bits because -0.0f == 0.0f is true in C++; here -0 must not pass as +0.
inline bool positive_zero(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b == 0;
}
// Reads row[0] unconditionally, so frames must be at least 1; process returns on shorter blocks
// before it calls quiet.
inline bool row_positive_zero(const float* row, int frames) { return positive_zero(row[0]) && row_holds_one_value(row, frames); }
}  // namespace

bool MutantWah::quiet(bool stereo, int type, int frames) const {
    auto filter_quiet = [type](const Filter& f) {
        // t1 and t2 matter only to 4-LP. The other types leave them untouched, so values left
        // there must not keep a silent block in the full loop.
        return positive_zero(f.s1) && positive_zero(f.s2) && (type != k4Lp || (positive_zero(f.t1) && positive_zero(f.t2)));
    };
    if (stereo)
        return positive_zero(stereo_.env) && filter_quiet(stereo_.l) && filter_quiet(stereo_.r) &&
               row_positive_zero(x_l_, frames) && row_positive_zero(x_r_, frames);
    return positive_zero(mono_.env) && filter_quiet(mono_.f) && row_positive_zero(x_l_, frames);
}

void MutantWah::process(int frames, float sample_rate) {
    if (reset_.take()) reset_state();
    frames = clamp_block_frames(frames);
    const bool stereo = stereo_mode_.load(std::memory_order_relaxed);
    int type = type_.load();
    // Settled once per block, so quiet and wet see the same valid type throughout.
    if (type != k4Lp && type != kBp) type = k2Lp;

    fx::gather_voice0(*this, 0, frames, x_l_);
    if (stereo) fx::gather_voice0(*this, 1, frames, x_r_);
    float* out_l = output_row(*this, 0, 0);
    float* out_r = stereo ? output_row(*this, 1, 0) : nullptr;

    if (power_.bypassed()) {
        // Clearing the active mode's state while bypassed makes the effect start from a closed
        // envelope and empty filters when power returns.
        if (stereo) stereo_ = StereoState{};
        else mono_ = MonoState{};
        for (int i = 0; i < frames; ++i) {
            if (out_l) out_l[i] = x_l_[i];
            if (out_r) out_r[i] = x_r_[i];
        }
        return;
    }
    if (frames < 1 || !(sample_rate > 0.0f)) return;

    SmoothedParameter& pw = power_.power;
    // The width counts only in Stereo because Mono never advances it: an unfinished width glide
    // would otherwise keep Mono blocks on the moving path.
    const bool moving = !(fx::all_settled(pw, sens_, attack_, release_, res_, mix_, manual_) &&
                          (!stereo || width_.settled()));
    if (moving) fx::prepare_smoothers(sample_rate, pw, sens_, attack_, release_, res_, mix_, manual_, width_);

    if (!full_loop_ && quiet(stereo, type, frames)) {
        const float x = 0.0f, w = 0.0f;
        for (int i = 0; i < frames; ++i) {
            // The smoothers advance through silence as well, so a glide is at the same point when
            // sound returns as if the full loop had run.
            if (moving) {
                fx::advance_smoothers(pw, sens_, attack_, release_, res_, mix_, manual_);
                if (stereo) width_.advance();
            }
            const float pv = pw.current;
            const float m = mix_.current;
            const float y = pv * (x * (1.0f - m) + m * w) + (1.0f - pv) * x;
            if (out_l) out_l[i] = y;
            if (out_r) out_r[i] = y;
        }
        return;
    }

    for (int i = 0; i < frames; ++i) {
        if (moving) {
            fx::advance_smoothers(pw, sens_, attack_, release_, res_, mix_, manual_);
            if (stereo) width_.advance();
        }
        const float a_coef = attack_cache_.get(attack_.current, sample_rate);
        const float r_coef = release_cache_.get(release_.current, sample_rate);
        // The follower and the filters take the input bounded to +-1e6, so a
        // sum that overflowed cannot latch into their state; the dry path
        // takes it as it is.
        const float xl = x_l_[i];
        const float xr = stereo ? x_r_[i] : 0.0f;
        const float fl = bounded_sample(xl), fr = bounded_sample(xr);
        float& env = stereo ? stereo_.env : mono_.env;
        // Stereo follows the louder channel, so both filters sweep together from one envelope.
        const float level = stereo ? std::fmax(std::fabs(fl), std::fabs(fr)) : std::fabs(fl);
        env += (level - env) * (level > env ? a_coef : r_coef);

        // With sens 0.5, envelope 0.25 and manual 0, p is 0.5 and the cutoff 450 * 2^1.15, about 1
        // kHz.
        const float p = fx::clamp_to(sens_.current * env * 4.0f + manual_.current, 0.0f, 1.0f);
        const float fc = 450.0f * fast_exp2(2.3f * p);
        // Q falls as the sweep rises: with res 0.5 it is about 10 at p = 0, 5 at p = 0.5 and 2.5
        // at p = 1. With res at 0 or above q stays near 1 or higher, which keeps the division
        // below well away from 0.
        const float q = (0.5f + 1.5f * res_.current) * fast_exp2(1.0f + 2.0f * (1.0f - p));
        const float k = 1.0f / q;
        const float pv = pw.current;
        const float m = mix_.current;
        if (!stereo) {
            const float w = wet(type, fl, prewarp(fc, sample_rate), k, mono_.f);
            if (out_l) out_l[i] = pv * (xl * (1.0f - m) + m * w) + (1.0f - pv) * xl;
            continue;
        }
        // Half the width goes each way in octaves: width 1 puts a 1000 Hz centre at about 707 Hz
        // left and 1414 Hz right. prewarp limits each cutoff after the spread.
        const float half = 0.5f * width_.current;
        const float wl = wet(type, fl, prewarp(fc * fast_exp2(-half), sample_rate), k, stereo_.l);
        const float wr = wet(type, fr, prewarp(fc * fast_exp2(half), sample_rate), k, stereo_.r);
        if (out_l) out_l[i] = pv * (xl * (1.0f - m) + m * wl) + (1.0f - pv) * xl;
        if (out_r) out_r[i] = pv * (xr * (1.0f - m) + m * wr) + (1.0f - pv) * xr;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MutantWah) { return new MutantWah(); }
