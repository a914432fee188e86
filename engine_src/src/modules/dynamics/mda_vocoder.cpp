/*
 * Shapes a mono or stereo carrier with the changing spectrum of a modulator. The modulator's first
 * difference drives a high band at the full rate, while pairs of resonators measure its level band
 * by band and scale the same bands of the carrier. That bank runs on every second sample, and its
 * sum is held in between. process() calls recompute() at a block start when a tracked target, the
 * band count or the rate has changed. reset_state() clears signal state but keeps coefficients, so
 * it can also be called in the middle of a block.
 */
#include "modules/dynamics/mda_vocoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/param_values.h"
#include "modules/dynamics/dynamics_common.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kDefaults[MdaVocoder::kParamCount] = {1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.4f, 0.4f, 1602.24f, 0.55f, 1000.0f};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kDenormalFloor = 1e-10f;
constexpr float kGuardLimit = 50.0f;
// Far beyond any gain the controls reach in their ranges, yet small enough
// that a glide from it back to an ordinary gain stays finite and short.
constexpr float kMaxDerivedGain = 1e6f;

// A derived gain held finite: an overflow (a parameter far outside its
// range) is the largest gain, NaN none.
float held_gain(float g) {
    // Zero times an overflowed power is NaN, for instance. It is caught first because comparisons
    // with NaN are false and std::clamp would hand it back.
    if (std::isnan(g)) return 0.0f;
    return std::clamp(g, -kMaxDerivedGain, kMaxDerivedGain);
}

// Base frequencies of bands 1.. (band 0 is the high band).
constexpr float kBase16[MdaVocoder::kBands] = {0.0f,    5000.0f, 4000.0f, 3250.0f, 2750.0f, 2300.0f,
                                               2000.0f, 1750.0f, 1500.0f, 1250.0f, 1000.0f, 750.0f,
                                               540.0f,  350.0f,  195.0f,  95.0f};
constexpr float kBase8[8] = {0.0f, 3000.0f, 2200.0f, 1500.0f, 1080.0f, 700.0f, 390.0f, 190.0f};

// The derived values follow these parameters (and Quality and the rate).
constexpr int kTracked[] = {MdaVocoder::kGain,     MdaVocoder::kHiThru,  MdaVocoder::kHiBand,
                            MdaVocoder::kEnvelope, MdaVocoder::kFilterQ, MdaVocoder::kMidFreq};

// 2 r cos(theta) of a resonator at w radians per sample, theta placing the
// peak of the two-pole response at w.
inline float resonator_cos_term(float r, float w) {
    // The poles of a two-pole filter sit slightly off its response peak, by the factor 2r / (1 +
    // r^2), which is 0.9945 at r = 0.9. That factor is at most 1, so the product stays within the
    // domain of acos.
    const float theta = std::acos(2.0f * r * std::cos(w) / (1.0f + r * r));
    return 2.0f * r * std::cos(theta);
}

}  // namespace

MdaVocoder::MdaVocoder() {
    dyn::init_single_voice_tail(*this, 288);
    power_.set(kDefaults[kPower]);
    dyn::start_settled(sp_, kDefaults, 1);
    // NaN equals nothing, so the negated equality tests in process() see every key as changed in
    // the first block.
    std::fill_n(cached_, kParamCount, kNaN);
    cached_sr_ = kNaN;
}

void MdaVocoder::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        case kMode: stereo_.store(param_truncate(value + 0.5f)); break;
        case kQuality: quality_.store(param_truncate(value + 0.5f)); break;
        case kSwap: swap_.store(param_truncate(value + 0.5f)); break;
        default:
            // Selectors have cases of their own above; other indexes up to kSwap, and those from
            // kParamCount on, are ignored.
            if (index > kSwap && index < kParamCount) sp_[index].set(value);
            break;
    }
}

void MdaVocoder::panic() { panic_req_.raise(); }

// Clears signal state in both banks and leaves c0, c1, c2 and k alone, since recompute() runs only
// when a key changes.
void MdaVocoder::clear_bands(int from, int to) {
    for (int b = 0; b < 2; ++b)
        for (int i = from; i < to; ++i) {
            Band& band = bank_[b][i];
            std::fill_n(band.car, 4, 0.0f);
            std::fill_n(band.mod, 4, 0.0f);
            band.env = 0.0f;
        }
}

void MdaVocoder::reset_state() {
    clear_bands(0, kBands);
    // The high band's envelope rate is a coefficient kept among signal state, so it is carried
    // across the clear.
    const float k = hi_.k;
    hi_ = HighBand{};
    hi_.k = k;
    held_l_ = held_r_ = 0.0f;
    phase_ = 0;
}

void MdaVocoder::recompute(float sr) {
    // Targets are read here, not smoothed values: the three gains glide on their own in process(),
    // and the filters switch at the block start.
    const float gain_db = sp_[kGain].get_target();
    const float q = sp_[kFilterQ].get_target();
    const float u = (gain_db + 20.0f) / 40.0f;
    const float hi_thru = sp_[kHiThru].get_target();
    const float hi_band = sp_[kHiBand].get_target();
    // 20 dB more Gain adds 1 to the exponent, a factor of 10. Filter Q lowers it by 3q, which
    // offsets the stronger resonance: at 0 dB, q = 0 gives 0.1 and q = 0.55 about 0.0022.
    gain_.target = held_gain(std::pow(10.0f, 2.0f * u - 3.0f * q - 2.0f));
    // The cube gives the control a fine low end: 0.4 at 0 dB Gain is 0.064 x 31.6, about 2.02.
    thru_.target = held_gain(hi_thru * hi_thru * hi_thru * std::pow(10.0f, 2.0f * u + 0.5f));
    high_.target = held_gain(hi_band * hi_band * hi_band * std::pow(10.0f, 2.0f * u + 0.5f));
    glide_coef_ = 1.0f - std::exp(-1.0f / (0.015f * sr));

    nb_ = quality_.load() != 0 ? kBands : 8;
    const float* base = nb_ == kBands ? kBase16 : kBase8;

    // Lower bands get slower envelopes; below e = 0.05 every envelope freezes.
    const float e = (std::log10(sp_[kEnvelope].get_target()) - 1.0f) / 3.0f;
    // Written as a negation so that NaN, from the logarithm of a negative target, freezes too. A
    // rate of 0 leaves an envelope at its present value.
    const bool frozen = !(e >= 0.05f);
    const float f0 = frozen ? 0.0f : std::pow(10.0f, -1.7f - 2.7f * e);
    hi_.k = frozen ? 0.0f : 0.5f * f0;

    // q from 0 to 1 moves r from 0.9 to about 0.994; closer to 1 the resonance is narrower and
    // rings longer.
    const float r = 1.0f - std::pow(10.0f, -1.0f - 1.2f * q);
    const float sh = sp_[kMidFreq].get_target() / 400.0f;
    const float rad_per_hz = 6.2831853f / sr;
    std::fill_n(band_hz_, kBands, 0.0f);
    for (int i = 1; i < nb_; ++i) {
        Band& b = bank_[0][i];
        // The first term caps the rate of low bands. At e = 0.05, f0 is about 0.0146, yet band 15
        // of 16 is held to 0.0044. With an Envelope target of 1602.24, f0 is about 0.0002 and sets
        // every band.
        b.k = frozen ? 0.0f : std::min(0.025f - 0.022f * static_cast<float>(i) / static_cast<float>(nb_), f0);
        band_hz_[i] = sh * base[i];
        const float w = rad_per_hz * band_hz_[i];
        b.c0 = resonator_cos_term(r, w);
        b.c1 = -r * r;
        // The second stage sits slightly lower, against sharp resonance peaks.
        b.c2 = resonator_cos_term(r, 0.96f * w);
        Band& b2 = bank_[1][i];
        b2.c0 = b.c0;
        b2.c1 = b.c1;
        b2.c2 = b.c2;
        b2.k = b.k;
    }
}

// Two two-pole stages in series on states s[0..3].
float MdaVocoder::resonate(float x, float* s, float c0, float c1, float c2) {
    // s[0] and s[1] are the first stage's last two outputs, s[2] and s[3] the second's. Both
    // stages share c1, the pole radius term, and differ in c0 and c2.
    float y = c0 * s[0] + c1 * s[1] + x;
    s[1] = s[0];
    s[0] = y;
    y = y + c2 * s[2] + c1 * s[3];
    s[3] = s[2];
    s[2] = y;
    return y;
}

void MdaVocoder::process(int frames, float sample_rate) {
    if (panic_req_.take()) {
        reset_state();
        dyn::snap_all(power_, sp_);
        // A NaN rate makes the next check both recompute and count as a first block, so the gains
        // jump instead of gliding.
        cached_sr_ = kNaN;
    }
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    const bool stereo = stereo_.load() == 1;

    // Coefficients follow the parameters at block starts only.
    const int bands = quality_.load() != 0 ? kBands : 8;
    // Done ahead of the bypass test, so coefficients are current when Power returns.
    bool changed = bands != cached_quality_ || !(sample_rate == cached_sr_);
    for (int i : kTracked) changed = changed || !(sp_[i].get_target() == cached_[i]);
    if (changed) {
        const bool first = std::isnan(cached_sr_);
        // Bands 8 and up stand still in 8-band mode, so their states are stale when they come
        // back. The lower bands play on with new coefficients.
        if (!first && bands != cached_quality_) clear_bands(8, kBands);
        recompute(sample_rate);
        if (first) {
            gain_.cur = gain_.target;
            thru_.cur = thru_.target;
            high_.cur = high_.target;
        }
        for (int i : kTracked) cached_[i] = sp_[i].get_target();
        cached_quality_ = bands;
        cached_sr_ = sample_rate;
    }

    if (power_.bypassed()) {
        if (bypass_.begin()) reset_state();
        // Bypass passes the carrier. In mono, -1 leaves output 1 unwritten.
        dyn::pass_pair(*this, 1, stereo ? 2 : -1, frames);
        return;
    }
    bypass_.end();
    dyn::gather_bounded(*this, 0, frames, mod_);
    dyn::gather_bounded(*this, 1, frames, car_l_);
    if (stereo) dyn::gather_bounded(*this, 2, frames, car_r_);

    float* out_l = output_row(*this, 0, 0);
    float* out_r = stereo ? output_row(*this, 1, 0) : nullptr;
    const bool swap = swap_.load() != 0;
    const int nb = nb_;
    power_.power.prepare(sample_rate);
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        const float g = gain_.step(glide_coef_);
        const float thru = thru_.step(glide_coef_);
        const float high = high_.step(glide_coef_);
        float m = mod_[i];
        float b = car_l_[i];
        if (swap) std::swap(m, b);
        const float br = stereo ? car_r_[i] : 0.0f;

        // The first difference removes steady offset and favours highs. Its level, hi_.env, scales
        // both the carrier's difference (high) and the modulator's own (thru).
        const float a = m - hi_.prev_m;
        hi_.prev_m = m;
        hi_.env += (std::fabs(a) - hi_.env) * hi_.k;
        const float hl = hi_.env * (high * (b - hi_.prev_b) + thru * a);
        hi_.prev_b = b;
        float hr = 0.0f;
        if (stereo) {
            hr = hi_.env * (high * (br - hi_.prev_br) + thru * a);
            hi_.prev_br = br;
        }

        if ((phase_ & 1u) == 0u) {
            // A second difference over the bank's own samples, two input samples apart: a steady
            // value gives b + b - 2b = 0, so lows are weakened before the resonators.
            const float aa = a + hi_.a2 - 2.0f * hi_.a1;
            hi_.a2 = hi_.a1;
            hi_.a1 = a;
            const float bb = b + hi_.b2 - 2.0f * hi_.b1;
            hi_.b2 = hi_.b1;
            hi_.b1 = b;
            float bbr = 0.0f;
            if (stereo) {
                bbr = br + hi_.br2 - 2.0f * hi_.br1;
                hi_.br2 = hi_.br1;
                hi_.br1 = br;
            }
            float ol = 0.0f, orr = 0.0f;
            for (int k = 1; k < nb; ++k) {
                Band& band = bank_[0][k];
                const float s = resonate(aa, band.mod, band.c0, band.c1, band.c2);
                // The modulator is mono, so this envelope from bank_[0] scales the right carrier
                // too; bank_[1] supplies only the right carrier's filter states.
                band.env += (std::fabs(s) - band.env) * band.k;
                ol += band.env * resonate(bb, band.car, band.c0, band.c1, band.c2);
                if (stereo) orr += band.env * resonate(bbr, bank_[1][k].car, band.c0, band.c1, band.c2);
            }
            held_l_ = ol;
            held_r_ = orr;
        }
        ++phase_;

        const float vl = hl + g * held_l_;
        const float vr = hr + g * held_r_;
        // Dry is the carrier input even with Swap on, matching what bypass passes.
        const float dry_l = car_l_[i];
        const float dry_r = stereo ? car_r_[i] : 0.0f;
        const float yl = fx::PowerFade::blend(dry_l, fx::clamp_to(vl, -1.0f, 1.0f), p);
        const float yr = fx::PowerFade::blend(dry_r, fx::clamp_to(vr, -1.0f, 1.0f), p);
        // vl and vr are tested before the clamp, which would hide a runaway filter behind a steady
        // 1.0. The negated comparison is true for NaN as well.
        const bool blown = !(std::fabs(vl) <= kGuardLimit) || !std::isfinite(yl) ||
                           (stereo && (!(std::fabs(vr) <= kGuardLimit) || !std::isfinite(yr)));
        if (blown) {
            // An unstable result starts the vocoder over with one silent sample.
            reset_state();
            ++guard_resets_;
            if (out_l) out_l[i] = 0.0f;
            if (out_r) out_r[i] = 0.0f;
            continue;
        }
        if (out_l) out_l[i] = yl;
        if (out_r) out_r[i] = yr;
    }

    // Denormal clean-up.
    if (std::fabs(hi_.env) < kDenormalFloor) hi_.env = 0.0f;
    // Decaying tails are cut to exact zero once per block, before they reach denormal range, where
    // arithmetic can be very slow. A faded carrier or modulator state clears the whole bank_[0]
    // band, envelope included; in bank_[1] the carrier states alone are tested.
    for (int k = 1; k < nb; ++k) {
        Band& band = bank_[0][k];
        if (std::fabs(band.car[0]) < kDenormalFloor || std::fabs(band.mod[0]) < kDenormalFloor) {
            std::fill_n(band.car, 4, 0.0f);
            std::fill_n(band.mod, 4, 0.0f);
            band.env = 0.0f;
        }
        if (stereo && std::fabs(bank_[1][k].car[0]) < kDenormalFloor) std::fill_n(bank_[1][k].car, 4, 0.0f);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MdaVocoder) { return new MdaVocoder(); }
