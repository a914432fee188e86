/*
 * Controls a polyphonic multi-type filter and runs each of its blocks. Parameter changes land in
 * smoothers or atomics; process then picks up a pending reset and dirty coefficients before it
 * reads the Type. From there a block is bypassed, copied through, skipped as silent, or sent to an
 * engine. Types 8 to 11, 13, 14 and 19 are computed here one sample at a time, while the rest go
 * to the lock-step kernels. All families keep their state side by side in one FilterState per
 * channel and voice, so clearing and the silence test have to cover every family.
 */
#include "modules/filters/filter_factory.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/param_values.h"
#include "modules/filters/factory_lanes.h"
#include "modules/filters/lockstep.h"
#include "modules/filters/state_variable_filter.h"
#include "modules/filters/svf_section.h"
#include "module.h"
#include "node_factory.h"

namespace tovra {

using namespace filt;

// Clears signal history only. The RBJ coefficients and their cache stay valid, because they depend
// on the controls and not on past input. A new state field has to be added here and in
// state_at_rest.
void clear_bypassed_state(FilterState& s) {
    std::memset(s.svf_zdf, 0, sizeof s.svf_zdf);
    std::memset(s.svf_chm, 0, sizeof s.svf_chm);
    s.rbj_x1 = s.rbj_x2 = s.rbj_y1 = s.rbj_y2 = 0.0f;
    std::memset(s.ladder_stage, 0, sizeof s.ladder_stage);
    std::memset(s.ladder_stage_tanh, 0, sizeof s.ladder_stage_tanh);
    std::memset(s.ladder_delay, 0, sizeof s.ladder_delay);
    std::memset(s.diode_y, 0, sizeof s.diode_y);
    s.diode_hp = 0.0f;
    s.sat_svf_ic1 = s.sat_svf_ic2 = 0.0f;
    std::memset(s.cascade_ic1, 0, sizeof s.cascade_ic1);
    std::memset(s.cascade_ic2, 0, sizeof s.cascade_ic2);
    // Only the write position is rewound; the samples in the comb line stay. panic_now wipes them
    // at once and comb_drain_one does it gradually.
    s.comb_write = 0;
    std::memset(s.formant_ic1, 0, sizeof s.formant_ic1);
    std::memset(s.formant_ic2, 0, sizeof s.formant_ic2);
    s.tilt_lp = 0.0f;
    s.onepole_s = s.onepole_x1 = 0.0f;
}

// Bypassed comb: a zero into the line, the write position advances.
inline void comb_drain_one(FilterState& s) {
    // After kCombLength such steps the whole line is zero, so a bypassed comb loses its tail
    // without one large clear.
    s.comb_delay[static_cast<size_t>(s.comb_write)] = 0.0f;
    s.comb_write = s.comb_write == kCombLength - 1 ? 0 : s.comb_write + 1;
}

float ff_rbj(FilterState& s, int mode, float x, float cutoff, float resonance, float fm_mult, float kbt_mult,
             float res_mod, float sample_rate) {
    const float r = vclamp(resonance + res_mod, 0.0f, 0.99f);
    // Exponential mapping from resonance to q, starting at 0.5 for r = 0.
    const float q = 0.5f * std::exp(kLn48 * r);
    const float fc = limit_cutoff(cutoff * fm_mult * kbt_mult, 20.0f, 0.45f * sample_rate);
    // Compares the values after modulation and limiting, so modulation that stays beyond a limit
    // causes no recomputation.
    if (!(s.rbj_valid && fc == s.rbj_cached_cutoff && q == s.rbj_cached_q && mode == s.rbj_cached_mode)) {
        const float w = 6.2831855f * fc / sample_rate;
        const float sn = std::sin(w), cs = std::cos(w);
        const float alpha = sn / (2.0f * q);
        float b0, b1, b2;
        // Mode 0 is low-pass, 1 high-pass, 2 band-pass with a peak gain of 1, and anything else a
        // notch.
        switch (mode) {
        case 0: b0 = b2 = (1.0f - cs) / 2.0f; b1 = 1.0f - cs; break;
        case 1: b0 = b2 = (1.0f + cs) / 2.0f; b1 = -(1.0f + cs); break;
        case 2: b0 = alpha; b1 = 0.0f; b2 = -alpha; break;
        default: b0 = b2 = 1.0f; b1 = -2.0f * cs; break;
        }
        const float a0 = 1.0f + alpha;
        // Dividing by a0 here leaves the per-sample equation without a division.
        s.rbj_b0 = b0 / a0;
        s.rbj_b1 = b1 / a0;
        s.rbj_b2 = b2 / a0;
        s.rbj_a1 = (-2.0f * cs) / a0;
        s.rbj_a2 = (1.0f - alpha) / a0;
        s.rbj_cached_cutoff = fc;
        s.rbj_cached_q = q;
        s.rbj_cached_mode = mode;
        s.rbj_valid = 1;
        ++s.rbj_recomputes;
    }
    // The clamped value is also what enters the history below, so the limit bounds the feedback as
    // well as the output.
    const float y = vclamp(s.rbj_b0 * x + s.rbj_b1 * s.rbj_x1 + s.rbj_b2 * s.rbj_x2 - s.rbj_a1 * s.rbj_y1 - s.rbj_a2 * s.rbj_y2,
                           -kFilterStateLimit, kFilterStateLimit);
    // The older sample is shifted first; the other order would put the new input in both places.
    s.rbj_x2 = s.rbj_x1;
    s.rbj_x1 = x;
    s.rbj_y2 = s.rbj_y1;
    s.rbj_y1 = y;
    return y;
}

namespace {

// Four coupled one-pole stages with a 75 Hz high-pass in the feedback path,
// in double precision.
float diode_ladder(FilterState& s, float x, float fc, float resonance, float drive, float res_mod, float sr) {
    const double r = vclamp(static_cast<double>(resonance) + res_mod, 0.0, 1.0);
    // The divisor is 1 - exp(-3), so rn runs from exactly 0 to 1 but rises early: r = 0.5 already
    // gives about 0.82.
    const double rn = (1.0 - std::exp(-3.0 * r)) / 0.950212931632136;
    const double two_pi = 6.283185307179586;
    // The two_pi factors cancel, leaving fc / sr * 0.7071: 1000 Hz at 48 kHz gives about 0.0147.
    const double t = (two_pi * fc / sr) * 0.7071067811865475 / two_pi;
    const double b = (0.00045522346 + 6.1922189 * t) / (1.0 + 12.358354 * t + 4.4156345 * t * t);
    const double k = (((((t + 7198.6997) * t - 5837.7917) * t - 476.47308) * t + 614.95611) * t + 213.87126) * t +
                     16.998792;
    // The factor 0.0588 is 1 / 17, close to k at low cutoffs. The compensation therefore moves
    // from 1 without resonance to k / 17 at full resonance.
    const double g = 1.0 + rn * (k * 0.058823529411764705 - 1.0);
    const double tt = std::tan(471.23889803846896 / sr);
    const double gh = tt / (1.0 + tt);
    double y1 = s.diode_y[0], y2 = s.diode_y[1], y3 = s.diode_y[2], y4 = s.diode_y[3], h = s.diode_hp;
    // Feedback comes from the previous sample's y4, which avoids solving the loop within a sample.
    const double f = rn * k * y4;
    const double v = gh * (f - h);
    const double lp = h + v;
    h = lp + v;
    // f - lp is the high-passed feedback, so the lowest frequencies are not fed back and drive
    // acts on the input alone.
    const double u = static_cast<double>(x) * drive - (f - lp);
    // The stages update in place: y2 already sees the new y1 and y3 the new y2, while the
    // neighbour above is still the old one. Reordering these lines changes the filter.
    y1 += 2.0 * b * (u - y1 + y2);
    y2 += b * (y1 - 2.0 * y2 + y3);
    y3 += b * (y2 - 2.0 * y3 + y4);
    // The clamp stops at sqrt(2), where c - c^3 / 6 reaches its peak of about 0.943. Beyond that
    // point the cubic would fold back, so y4 stays within that peak.
    const double c = vclamp(y4 + b * (y3 - 2.0 * y4), -1.4142135623730951, 1.4142135623730951);
    y4 = c - c * c * c / 6.0;
    s.diode_y[0] = static_cast<float>(y1);
    s.diode_y[1] = static_cast<float>(y2);
    s.diode_y[2] = static_cast<float>(y3);
    s.diode_y[3] = static_cast<float>(y4);
    s.diode_hp = static_cast<float>(h);
    return static_cast<float>(2.0 * (1.0 + rn) * g * y4);
}

// Trapezoidal state-variable low-pass with saturated input and band integrator.
float sat_svf_ladder(FilterState& s, float x, float fc, float resonance, float drive, float res_mod, float sr) {
    // k falls as resonance rises. The same value feeds zdf_coef, so the coefficients always match
    // the damping.
    const float k = svf_damping<LibMath>(vclamp(resonance + res_mod, 0.0f, 1.0f));
    const float g = std::tan(kSvfPi * fc / sr);
    const ZdfCoef<float> c = zdf_coef(g, k);
    const float u = std::tanh(x * drive);
    const float t = u - s.sat_svf_ic2;
    // The band value is saturated before it updates its integrator, which limits resonance inside
    // the loop. The low-pass below uses the unsaturated terms instead.
    const float bp = std::tanh(c.a1 * s.sat_svf_ic1 + c.a2 * t);
    const float lp = s.sat_svf_ic2 + c.a2 * s.sat_svf_ic1 + c.a3 * t;
    // Trapezoidal state update: twice the output minus the old state. lp has been computed by now,
    // so the old sat_svf_ic1 is no longer needed.
    s.sat_svf_ic1 = 2.0f * bp - s.sat_svf_ic1;
    s.sat_svf_ic2 = 2.0f * lp - s.sat_svf_ic2;
    return lp;
}

}  // namespace

float ff_ladder(FilterState& s, int variant, int poles, float x, float cutoff, float resonance, float drive,
                float fm_mult, float kbt_mult, float res_mod, float sample_rate) {
    (void)poles;
    // Limiting to 0.45 of the sample rate keeps the tangent in sat_svf_ladder away from its pole
    // at half the rate.
    const float fc = limit_cutoff(cutoff * fm_mult * kbt_mult, 20.0f, 0.45f * sample_rate);
    // Callers pass Type - 12, so Type 13 is the diode ladder and Type 14 the saturated one; Type
    // 12 goes to the vintage engine instead.
    if (variant == 1) return diode_ladder(s, x, fc, resonance, drive, res_mod, sample_rate);
    return sat_svf_ladder(s, x, fc, resonance, drive, res_mod, sample_rate);
}

// Feedback comb with a fractional delay of one period of freq. The stored value includes the
// feedback, so each pass through the line is scaled by fb again.
float ff_comb(FilterState& s, float x, float freq, float feedback, float fm_mult, float kbt_mult, float res_mod,
              float sample_rate) {
    const float f = limit_cutoff(freq * fm_mult * kbt_mult, 20.0f, 0.49f * sample_rate);
    // Kept below 1 in size so that the recirculating signal decays, for either sign.
    const float fb = vclamp(feedback + res_mod, -0.99f, 0.99f);
    // Delay in samples: 440 Hz at 48 kHz gives 109.09, so i = 109 and fr is about 0.09. At 96 kHz
    // the cap of 4095 samples sets in below roughly 23.4 Hz.
    const float d = vclamp(sample_rate / f, 1.0f, 4095.0f);
    const int i = static_cast<int>(d);
    const float fr = d - static_cast<float>(i);
    int r = s.comb_write - i;
    // Wraps a read position that falls before the start of the line; r2 is the sample one step
    // older, with the same wrap at 0.
    if (r < 0) r += kCombLength;
    const int r2 = r == 0 ? kCombLength - 1 : r - 1;
    float* buf = s.comb_delay.data();
    // Linear interpolation: for a delay of 109.09, about 91 % of the sample 109 back and 9 % of
    // the one 110 back.
    const float tap = buf[r] * (1.0f - fr) + buf[r2] * fr;
    const float y = x + fb * tap;
    // Written only after both reads, since the slot at comb_write holds the oldest sample until
    // now.
    buf[s.comb_write] = y;
    s.comb_write = s.comb_write == kCombLength - 1 ? 0 : s.comb_write + 1;
    return y;
}

RBJBiquad::RBJBiquad() {
    type_id = 45;
    is_poly = true;
    has_tail = true;
    skips_idle_voices = true;
    // Gives every channel and voice its full comb line up front, since ff_comb indexes it without
    // checking the size.
    for (auto& ch : states)
        for (FilterState& s : ch) s.comb_delay.assign(kCombLength, 0.0f);
    // Called for its effect alone; the returned scratch is not used here.
    filter_scratch();
}

RBJBiquad::~RBJBiquad() = default;

void RBJBiquad::set_param(int index, float value) {
    // Infinite and NaN values are dropped, and the control keeps its last value.
    if (!std::isfinite(value)) return;
    // Turns a menu index into a filter order: 0 gives 2, 1 gives 4 and 3 gives 8.
    auto order = [](float v) { return 2 * param_truncate(v + 1.0f); };
    switch (index) {
    case kPower: power.set(value); break;
    case kType:
        filter_type.store(param_truncate(value), std::memory_order_relaxed);
        // Stored after the value and with release, so that when process takes the flag with
        // acquire it also sees the new Type. The other coefficient controls follow the same order.
        coeffs_dirty_.store(true, std::memory_order_release);
        break;
    case kSvPoles: sv_poles.store(order(value), std::memory_order_relaxed); break;
    case kSvCutoff: sv_cutoff.set(value); break;
    case kSvResonance: sv_resonance.set(clamp_keep_nan(value, 0.0f, 1.0f)); break;
    case kRbjCutoff: rbj_cutoff.set(value); break;
    case kRbjResonance: rbj_resonance.set(clamp_keep_nan(value, 0.0f, 1.0f)); break;
    case kLadderPoles: ladder_poles.store(order(value), std::memory_order_relaxed); break;
    case kLadderCutoff: ladder_cutoff.set(value); break;
    case kLadderResonance: ladder_resonance.set(clamp_keep_nan(value, 0.0f, 1.0f)); break;
    case kLadderDrive: ladder_drive.set(value); break;
    case kButterPoles:
        butter_poles.store(order(value), std::memory_order_relaxed);
        coeffs_dirty_.store(true, std::memory_order_release);
        break;
    case kButterCutoff: butter_cutoff.set(value); break;
    case kChebyPoles:
        cheby_poles.store(order(value), std::memory_order_relaxed);
        coeffs_dirty_.store(true, std::memory_order_release);
        break;
    case kChebyCutoff: cheby_cutoff.set(value); break;
    case kChebyRipple:
        // Stored without smoothing: the ripple only shapes the section coefficients, which are
        // recomputed as a set.
        cheby_ripple_db.store(value, std::memory_order_relaxed);
        coeffs_dirty_.store(true, std::memory_order_release);
        break;
    case kCombFreq: comb_freq.set(value); break;
    case kCombFeedback: comb_feedback.set(value); break;
    case kFormantVowel: formant_vowel.set(clamp_keep_nan(value, 0.0f, 4.0f)); break;
    case kFormantResonance: formant_resonance.set(clamp_keep_nan(value, 0.0f, 0.99f)); break;
    case kTiltCutoff: tilt_cutoff.set(value); break;
    case kTiltAmount: tilt_amount.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kOnepoleCutoff: onepole_cutoff.set(value); break;
    case kFm1Depth: fm1_depth.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kFm2Depth: fm2_depth.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kKbtDepth: kbt_depth.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kMode: stereo.store(filter_mode_is_stereo(value), std::memory_order_relaxed); break;
    default: break;
    }
}

// Only raises a request; the states are cleared by the next process call, so they are not changed
// in the middle of a block.
void RBJBiquad::panic() { reset_.raise(); }

// Goes further than clear_bypassed_state: it also forgets the RBJ coefficients and empties the
// whole comb line.
void RBJBiquad::panic_now() {
    for (auto& ch : states) {
        for (FilterState& s : ch) {
            clear_bypassed_state(s);
            // Has to go with the zeroed coefficients below. If the cache still counted as valid,
            // unchanged controls would keep the all-zero filter in use.
            s.rbj_valid = 0;
            s.rbj_cached_cutoff = s.rbj_cached_q = 0.0f;
            s.rbj_cached_mode = 0;
            s.rbj_b0 = s.rbj_b1 = s.rbj_b2 = s.rbj_a1 = s.rbj_a2 = 0.0f;
            std::fill(s.comb_delay.begin(), s.comb_delay.end(), 0.0f);
        }
    }
}

void RBJBiquad::calculate_coeffs() {
    const int type = filter_type.load(std::memory_order_relaxed);
    // Other Types have no sections. Choosing a cascade Type later sets the dirty flag, so the
    // values are computed then.
    if (type < 15 || type > 18) return;
    const bool butter = type <= 16;
    int n = (butter ? butter_poles : cheby_poles).load(std::memory_order_relaxed);
    // One section per pole pair: order 6 gives 3 sections, and the arrays hold at most 4.
    section_count = n < 2 ? 1 : std::min(n / 2, 4);
    // An order below 2 runs as one 2-pole section (the angles need N >= 2).
    if (n < 2) n = 2;
    const float pi = 3.1415927f;
    if (butter) {
        // Sine of the pole angle. Order 4 gives 0.383 and 0.924, which the kernel doubles to about
        // 0.765 and 1.848.
        for (int k = 1; k <= section_count; ++k)
            section_damping[k - 1] = std::sin(static_cast<float>(2 * k - 1) * pi / static_cast<float>(2 * n));
        // The frequency scales are left as they were, because the kernel uses one corner for all
        // Butterworth sections.
        return;
    }
    // The floor keeps eps above zero; with no ripple at all, 1 / eps below would be infinite.
    const float ripple = std::max(cheby_ripple_db.load(std::memory_order_relaxed), 0.01f);
    // A ripple of 1 dB gives eps of about 0.509, and with n = 4 the value a is about 0.357.
    const float eps = std::sqrt(std::pow(10.0f, ripple / 10.0f) - 1.0f);
    const float a = std::asinh(1.0f / eps) / static_cast<float>(n);
    for (int k = 1; k <= section_count; ++k) {
        const float theta = static_cast<float>(2 * k - 1) * pi / static_cast<float>(2 * n);
        const float sigma = std::sinh(a) * std::sin(theta);
        const float omega = std::cosh(a) * std::cos(theta);
        // Distance of the pole from the origin, which is the section's frequency relative to the
        // cutoff; sigma / rho is its damping. With 1 dB and order 4 the first section gets about
        // 0.993 and 0.140.
        const float rho = std::sqrt(sigma * sigma + omega * omega);
        section_freq_scale[k - 1] = rho;
        section_damping[k - 1] = sigma / rho;
    }
    section_gain = 1.0f;
}

namespace {

// ORs the raw bits, so a negative zero counts as non-zero although it compares equal to 0.
bool zero_bits(const float* x, int n) {
    uint32_t any = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t b;
        std::memcpy(&b, x + i, sizeof b);
        any |= b;
    }
    return any == 0;
}

// Every family's state holds +0.0f (the comb line is not looked at).
bool state_at_rest(const FilterState& s) {
    // Gathers the scattered single fields so that one bit test covers them all.
    const float singles[] = {s.rbj_x1, s.rbj_x2, s.rbj_y1, s.rbj_y2, s.diode_hp, s.sat_svf_ic1,
                             s.sat_svf_ic2, s.tilt_lp, s.onepole_s, s.onepole_x1};
    return zero_bits(singles, 10) && zero_bits(s.svf_zdf, 4) && zero_bits(s.svf_chm, 4) &&
           zero_bits(s.ladder_stage, 4) && zero_bits(s.ladder_stage_tanh, 3) && zero_bits(s.ladder_delay, 6) &&
           zero_bits(s.diode_y, 4) && zero_bits(s.cascade_ic1, 4) && zero_bits(s.cascade_ic2, 4) &&
           zero_bits(s.formant_ic1, 3) && zero_bits(s.formant_ic2, 3);
}

}  // namespace

// Returns true only if running the filter would give silence and leave everything as it is; the
// silent output is then written directly. All checks finish before the first write, so a false
// result leaves the block untouched for the engines.
bool RBJBiquad::silent_block(int frames, int type, int voices, int channels) {
    // The comb keeps a whole line of past input.
    if (type == 19) return false;
    // The controls the Type's kernel steps (the others wait where they are).
    const SmoothedParameter* own[3] = {};
    if (type < 8) own[0] = &sv_cutoff, own[1] = &sv_resonance;
    else if (type <= 11) own[0] = &rbj_cutoff, own[1] = &rbj_resonance;
    else if (type <= 14) own[0] = &ladder_cutoff, own[1] = &ladder_resonance, own[2] = &ladder_drive;
    else if (type <= 16) own[0] = &butter_cutoff;
    else if (type <= 18) own[0] = &cheby_cutoff;
    else if (type == 20) own[0] = &formant_vowel, own[1] = &formant_resonance;
    else if (type == 21) own[0] = &tilt_cutoff, own[1] = &tilt_amount;
    else own[0] = &onepole_cutoff;
    // Unused own entries are null and skipped. A control still gliding forbids the shortcut,
    // because skipping the block would also skip its smoothing steps.
    const SmoothedParameter* controls[] = {&power, &fm1_depth, &fm2_depth, &kbt_depth, own[0], own[1], own[2]};
    for (const SmoothedParameter* c : controls)
        if (c && !c->settled()) return false;
    // (1 - p) x 0 + p x (+-0) is +0.0f only for p in 0..1.
    if (!(power.current >= 0.0f && power.current <= 1.0f)) return false;
    // The four modulation inputs follow the audio inputs, so they start at 1 in mono and at 2 in
    // stereo.
    const int mod0 = channels == 2 ? 2 : 1;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        for (int p = mod0; p < mod0 + 4; ++p)
            if (!input_row_known_zero(*this, p, v)) return false;
        for (int ch = 0; ch < channels; ++ch)
            if (!input_row_known_zero(*this, ch, v) || !state_at_rest(states[ch][v])) return false;
    }
    for (int v = 0; v < voices; ++v)
        if (awake(v)) silent_.write(*this, v, channels, frames);
    return true;
}

// Passes the input through while returning the filter to rest, so that switching it back on does
// not release old sound.
void RBJBiquad::bypass_block(int frames, int type, int voices, int channels) {
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        for (int ch = 0; ch < channels; ++ch) {
            FilterState& s = states[ch][v];
            if (type == 19) {
                // Drains one position per frame, which makes the comb line empty at the same rate
                // whatever the block size.
                for (int i = 0; i < frames; ++i) comb_drain_one(s);
            } else {
                clear_bypassed_state(s);
            }
            copy_finite(input_row(*this, ch, v), output_row(*this, ch, v), frames);
        }
    }
}

void RBJBiquad::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (reset_.take()) panic_now();
    // The exchange clears the flag before the values are read, so a change arriving during the
    // computation sets it again and is picked up in the next block.
    if (coeffs_dirty_.exchange(false, std::memory_order_acquire)) calculate_coeffs();
    const int type = filter_type.load(std::memory_order_relaxed);
    const int voices = voice_count();
    const int channels = stereo.load(std::memory_order_relaxed) ? 2 : 1;

    // Both tests are needed: the target says that the filter is being switched off, and the
    // current value that the fade to dry has finished. Until then the engines keep running and
    // mixing.
    if (power.get_target() < 0.5f && power.current < kPowerFloor) {
        silent_.forget_all();
        bypass_block(frames, type, voices, channels);
        return;
    }
    // A rate the filters cannot be tuned at passes the input through.
    if (!(sample_rate > 0.0f && sample_rate < 1.0e7f)) {
        // The negated range test above also catches NaN. The states are left alone here, unlike in
        // the bypass path.
        silent_.forget_all();
        for (int v = 0; v < voices; ++v)
            if (awake(v))
                for (int ch = 0; ch < channels; ++ch)
                    copy_finite(input_row(*this, ch, v), output_row(*this, ch, v), frames);
        return;
    }
    if (frames > 0 && silent_block(frames, type, voices, channels)) return;
    // Every path that writes output by other means drops what silent_ has recorded, so this comes
    // before any engine runs.
    silent_.forget_all();
    if (type < 8) return process_svf_lockstep(frames, sample_rate);
    if (type == 12) return process_ladder_vintage(frames, sample_rate);
    if (type >= 15 && type <= 18) return process_cascade_lockstep(frames, sample_rate);
    if (type == 20) return process_formant_lockstep(frames, sample_rate);
    if (type == 21) return process_tilt_lockstep(frames, sample_rate);
    if (type >= 22) return process_onepole_lockstep(frames, sample_rate);
    // What remains is 8 to 11 (RBJ), 13 and 14 (ladders) and 19 (comb).
    process_per_sample(frames, sample_rate, type);
}

void RBJBiquad::process_per_sample(int frames, float sr, int type) {
    if (frames < 1) return;
    FactoryLanes lanes;
    build_factory_lanes(*this, lanes);
    // The smoothers step once per frame into rows shared by every lane; each
    // lane then runs its whole block (its rows are read and written in order).
    float(&row)[FilterScratch::kRows][kMaxFrames] = filter_scratch().row;
    // Unused entries stay null, so only the controls of the running family advance.
    SmoothedParameter* own[3] = {};
    if (type <= 11) {
        own[0] = &rbj_cutoff;
        own[1] = &rbj_resonance;
    } else if (type == 19) {
        own[0] = &comb_freq;
        own[1] = &comb_feedback;
    } else {
        own[0] = &ladder_cutoff;
        own[1] = &ladder_resonance;
        own[2] = &ladder_drive;
    }
    const float c = smoothing_coef(sr);
    fill_row(power, sr, c, row[kRowP], frames);
    fill_row(fm1_depth, sr, c, row[kRowM1], frames);
    fill_row(fm2_depth, sr, c, row[kRowM2], frames);
    fill_row(kbt_depth, sr, c, row[kRowK], frames);
    // The rows are named for cutoff-like roles but shared: for the comb, kRowC carries the
    // frequency and kRowR the feedback.
    const int own_rows[3] = {kRowC, kRowR, kRowD};
    for (int i = 0; i < 3; ++i)
        if (own[i]) fill_row(*own[i], sr, c, row[own_rows[i]], frames);
    const float* rp = row[kRowP];
    const float* rc = row[kRowC];
    const float* rr = row[kRowR];
    const float* rd = row[kRowD];
    const int lpoles = ladder_poles.load(std::memory_order_relaxed);
    for (int l = 0; l < lanes.count; ++l) {
        const LaneIO& io = lanes.io[l];
        FilterState& s = *lanes.st[l];
        for (int f = 0; f < frames; ++f) {
            const float p = rp[f];
            // The bounded input serves both the filter and the dry side of the mix.
            const float x = bounded_sample(io.in[f]);
            // Applies while power is still near zero within a block, for example at the start of a
            // fade-in. The state is held at rest and the dry input goes out.
            if (p < kPowerFloor) {
                if (type == 19) comb_drain_one(s);
                else clear_bypassed_state(s);
                io.out[0][f] = x;
                continue;
            }
            const float d1 = row[kRowM1][f], d2 = row[kRowM2][f], dk = row[kRowK][f];
            // At zero depth the multipliers are exactly 1 (2^0).
            const float mfm = d1 != 0.0f || d2 != 0.0f ? fm_multiplier(io, f, d1, d2) : 1.0f;
            const float mkbt = dk != 0.0f ? kbt_multiplier(io, f, dk) : 1.0f;
            // A non-finite modulation sample counts as 0, so it cannot reach the filter state.
            const float res = finite_or_zero(io.res[f]);
            float y;
            if (type <= 11)
                y = ff_rbj(s, type - 8, x, rc[f], rr[f], mfm, mkbt, res, sr);
            else if (type == 19)
                y = ff_comb(s, x, rc[f], rr[f], mfm, mkbt, res, sr);
            else
                y = ff_ladder(s, type - 12, lpoles, x, rc[f], rr[f], rd[f], mfm, mkbt, res, sr);
            // Linear crossfade: p = 0.25 gives a quarter filtered and three quarters dry.
            io.out[0][f] = y * p + (1.0f - p) * x;
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(RBJBiquad) { return new tovra::RBJBiquad(); }
