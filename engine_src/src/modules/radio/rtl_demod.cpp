/*
 * Turns raw 8-bit I/Q bytes into audio samples in the radio's ring. feed() pairs the bytes, copies
 * them to the I/Q ring and sends them through stage1_ and, in the narrow modes, stage2_; each
 * sample left goes to demodulate(), which sets the squelch target and the audio value and passes
 * it to emit() for resampling and gain. begin() must come before feed(), since it sizes the first
 * filter, and nothing is demodulated until update() has configured a mode. Settings arrive through
 * atomics of RtlSdr, but the filter and loop state has no lock, so one thread must make these
 * calls.
 */
#include "modules/radio/rtl_demod.h"

#include <algorithm>
#include <cmath>

#include "modules/radio/rtl_sdr.h"

namespace tovra {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kPi = 3.14159265358979323846f;
constexpr float kStage1Rate = static_cast<float>(kRtlSampleRate);
constexpr float kWfmRate = 256000.0f;
constexpr float kNarrowRate = 32000.0f;
constexpr float kSsbOscHz = 1400.0f;
constexpr float kCwOscHz = 700.0f;
constexpr float kFloorMin = 3.1622776e-8f;

// Pilot band-pass at 19 kHz (Q 50, unity peak gain at 256 kHz).
constexpr float kPilotB0 = 0.0044759889f;
constexpr float kPilotB2 = -0.0044759889f;
constexpr float kPilotA1 = -1.7784525f;
constexpr float kPilotA2 = 0.99104804f;
// Loop frequencies are in radians per sample at 256 kHz: 0.46633017 is 19000 Hz, and the two
// limits below are 18900 and 19100 Hz, which keeps the loop near the pilot.
constexpr float kPllStartFreq = 0.46633017f;
constexpr float kPllFreqGain = 2.4095715e-7f;
constexpr float kPllPhaseGain = 0.0006940957f;
constexpr float kPllMinFreq = 0.4638758f;
constexpr float kPllMaxFreq = 0.46878454f;
constexpr float kPilotLevelCoef = 0.00019526482f;
constexpr float kPilotThreshold = 0.02f;

// A bandwidth parameter in kHz as Hz: 0 or less takes the default, then clamped.
float bandwidth_hz(float khz, float fallback, float lo, float hi) {
    // The default is chosen before the clamp: an AM setting of 0 gives 5000 Hz, while 9 ends at
    // the 8000 Hz limit.
    const float v = khz > 0.0f ? khz : fallback;
    return std::clamp(v, lo, hi) * 1000.0f;
}

// A lower cutoff needs a steeper edge and so more taps: 5000 Hz takes 63, 3000 Hz takes 95, 1500
// Hz takes 111 and 500 Hz takes 127.
int stage2_taps_for(float cutoff) {
    if (cutoff >= 4000.0f) return 63;
    if (cutoff >= 2000.0f) return 95;
    if (cutoff >= 800.0f) return 111;
    return 127;
}

// Coefficient a of a one-pole average y += a * (x - y) that covers about 63 % of a jump in the
// given time. For 0.01 s at 32000 Hz it is 1 - exp(-1 / 320), about 0.0031.
float time_coef(float seconds, float rate) { return 1.0f - std::exp(-1.0f / (seconds * rate)); }

// Takes off at most one turn, which is enough because the oscillators using it advance far less
// than that per sample (1400 Hz at 32 kHz is about 0.275 rad). An unwrapped phase would grow and
// lose float precision.
float wrap_phase(float t) { return t > kTwoPi ? t - kTwoPi : t; }

}  // namespace

std::vector<float> design_fir_lowpass(double rate, double cutoff, int taps) {
    const int n = std::max(taps, 1);
    const int m = n - 1;
    const double fc = cutoff / rate;
    const double pi = 3.14159265358979323846;
    std::vector<double> h(static_cast<size_t>(n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double k = i - m / 2.0;
        // The centre tap would be 0 / 0, so it takes the limit 2 * fc. Only odd tap counts have
        // one: with 63 taps, k is 0 at i = 31.
        double v = k == 0.0 ? 2.0 * fc : std::sin(2.0 * pi * fc * k) / (pi * k);
        // A single tap has m = 0, which the window formula would divide by.
        if (m > 0) v *= 0.54 - 0.46 * std::cos(2.0 * pi * i / m);
        h[static_cast<size_t>(i)] = v;
        sum += v;
    }
    std::vector<float> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        out[static_cast<size_t>(i)] = static_cast<float>(sum != 0.0 ? h[static_cast<size_t>(i)] / sum : h[i]);
    return out;
}

// Must run before push(), which indexes lines that are empty until they are sized here.
void DecimatingFirComplex::configure(float input_rate, float cutoff, int taps) {
    h_ = design_fir_lowpass(input_rate, cutoff, taps | 1);
    n_ = static_cast<int>(h_.size());
    decimation_ = 8;
    i_line_.assign(2 * static_cast<size_t>(n_), 0.0f);
    q_line_.assign(2 * static_cast<size_t>(n_), 0.0f);
    pos_ = 0;
    phase_ = 0;
}

void DecimatingFirComplex::reset() {
    std::fill(i_line_.begin(), i_line_.end(), 0.0f);
    std::fill(q_line_.begin(), q_line_.end(), 0.0f);
    pos_ = 0;
    phase_ = 0;
}

// Each sample is stored twice, n_ slots apart. With n_ = 31, a write at pos_ 30 fills slots 30 and
// 61, pos_ wraps to 0, and the window is slots 0 to 30. The outputs are left untouched when the
// result is false.
bool DecimatingFirComplex::push(float i, float q, float& out_i, float& out_q) {
    i_line_[pos_] = i_line_[pos_ + n_] = i;
    q_line_[pos_] = q_line_[pos_ + n_] = q;
    pos_ = pos_ + 1 == n_ ? 0 : pos_ + 1;
    // The sum is computed only for outputs that are kept; the other seven calls of eight just
    // store their sample.
    if (++phase_ < decimation_) return false;
    phase_ = 0;
    // Oldest to newest from pos_: tap k meets the sample n - 1 - k back.
    const float* li = i_line_.data() + pos_;
    const float* lq = q_line_.data() + pos_;
    const float* h = h_.data();
    float si = 0.0f, sq = 0.0f;
    for (int k = 0; k < n_; ++k) {
        si += h[k] * li[k];
        sq += h[k] * lq[k];
    }
    out_i = si;
    out_q = sq;
    return true;
}

void RealFirLowpass::configure(float rate, float cutoff) {
    const std::vector<float> h = design_fir_lowpass(rate, cutoff, kTaps);
    std::copy(h.begin(), h.end(), h_);
    reset();
}

void RealFirLowpass::reset() {
    std::fill(std::begin(line_), std::end(line_), 0.0f);
    pos_ = 0;
}

float RealFirLowpass::push(float x) {
    line_[pos_] = line_[pos_ + kTaps] = x;
    pos_ = pos_ + 1 == kTaps ? 0 : pos_ + 1;
    const float* l = line_ + pos_;
    float s = 0.0f;
    for (int k = 0; k < kTaps; ++k) s += h_[k] * l[k];
    return s;
}

RtlDemod::RtlDemod(RtlSdr& radio) : radio_(&radio) {}

// Assigning a new object drops filter history, a carried byte and configured_, so the next
// update() configures whatever the mode. The settings below must follow that assignment or it
// would wipe them.
void RtlDemod::begin(float engine_rate) {
    *this = RtlDemod(*radio_);
    engine_rate_ = engine_rate > 0.0f ? engine_rate : 48000.0f;
    stage1_.configure(kStage1Rate, 120000.0f, 31);
    level_ = radio_->gain_.load(std::memory_order_relaxed);
    blend_coef_ = time_coef(0.05f, engine_rate_);
    agc_attack_ = std::exp(-1.0f / (0.002f * engine_rate_));
    agc_release_ = std::exp(-1.0f / (0.3f * engine_rate_));
}

void RtlDemod::update() {
    const int mode = radio_->mode_.load(std::memory_order_relaxed);
    squelch_db_ = radio_->squelch_.load(std::memory_order_relaxed);
    if (squelch_db_ > -99.0f) {
        // A setting of -55 gives x = 44 / 2.2 = 20 dB: the gate opens above 100 times the noise
        // floor and closes below 16 dB, about 40 times. The 4 dB gap stops a signal near the
        // threshold from toggling it.
        const float x = (squelch_db_ + 99.0f) / 2.2f;
        open_ratio_ = std::pow(10.0f, x / 10.0f);
        close_ratio_ = std::pow(10.0f, (x - 4.0f) / 10.0f);
    }
    level_target_ = radio_->tuner_agc_.load(std::memory_order_relaxed)
                        ? 1.0f
                        : 0.75f + 0.5f * radio_->gain_.load(std::memory_order_relaxed);
    // Both flags are taken before the test. Inside the || chain, one true operand would skip the
    // other exchange and leave its flag to cause a second reconfiguration.
    const bool filters = radio_->filters_dirty_.exchange(false, std::memory_order_acq_rel);
    const bool deemph = radio_->deemphasis_dirty_.exchange(false, std::memory_order_acq_rel);
    if (!configured_ || mode != mode_ || filters || deemph) configure(mode);
}

void RtlDemod::configure(int mode) {
    configured_ = true;
    mode_ = mode;
    // In such a mode feed() still fills the I/Q ring, but no audio is produced.
    if (mode < RtlSdr::kNfm || mode > RtlSdr::kCw) {
        radio_->bandwidth_.store(0.0f, std::memory_order_relaxed);
        demodulating_ = false;
        return;
    }
    demodulating_ = true;
    float shown = 0.0f;
    stage2_on_ = mode != RtlSdr::kWfm;
    stereo_ = mode == RtlSdr::kWfm;
    // Depends on the order of the mode constants: kUsb and those after it get the AGC.
    agc_on_ = mode >= RtlSdr::kUsb;
    deemph_on_ = false;
    out_gain_ = 1.0f;
    fs_ = stage2_on_ ? kNarrowRate : kWfmRate;
    switch (mode) {
        case RtlSdr::kNfm:
            stage2_.configure(kWfmRate, 7000.0f, 63);
            deemph_a_ = 0.05562973f;
            deemph_on_ = true;
            out_gain_ = 4.0f;
            deemph_ = 0.0f;
            shown = 14000.0f;
            break;
        case RtlSdr::kWfm: {
            sum_lp_.configure(kWfmRate, 15000.0f);
            diff_lp_.configure(kWfmRate, 15000.0f);
            const int choice = radio_->deemphasis_.load(std::memory_order_relaxed);
            deemph_a_ = choice == 2 ? 0.04950495f : 0.07246377f;
            deemph_on_ = choice != 0;
            out_gain_ = 1.4f;
            deemph_ = 0.0f;
            pilot_s1_ = pilot_s2_ = 0.0f;
            pll_phase_ = 0.0f;
            pll_freq_ = kPllStartFreq;
            pilot_level_ = 0.0f;
            blend_ = 0.0f;
            deemph_l_ = deemph_r_ = 0.0f;
            shown = 150000.0f;
            break;
        }
        case RtlSdr::kUsb:
        case RtlSdr::kLsb: {
            const float khz = (mode == RtlSdr::kUsb ? radio_->usb_bw_ : radio_->lsb_bw_).load(std::memory_order_relaxed);
            const float cutoff = bandwidth_hz(khz, 3.0f, 1.2f, 3.5f);
            stage2_.configure(kWfmRate, cutoff, stage2_taps_for(cutoff));
            ssb_i_.configure(kNarrowRate, kSsbOscHz);
            ssb_q_.configure(kNarrowRate, kSsbOscHz);
            ssb_phase_ = 0.0f;
            // Only one side of 0 Hz is counted here; AM and CW report both, so an AM cutoff of
            // 5000 Hz shows as 10000.
            shown = cutoff;
            break;
        }
        case RtlSdr::kAm: {
            const float cutoff = bandwidth_hz(radio_->am_bw_.load(std::memory_order_relaxed), 5.0f, 2.5f, 8.0f);
            stage2_.configure(kWfmRate, cutoff, stage2_taps_for(cutoff));
            shown = 2.0f * cutoff;
            break;
        }
        default: {
            const float cutoff = bandwidth_hz(radio_->cw_bw_.load(std::memory_order_relaxed), 1.5f, 0.1f, 1.5f);
            stage2_.configure(kWfmRate, cutoff, stage2_taps_for(cutoff));
            shown = 2.0f * cutoff;
            break;
        }
    }
    stage1_.reset();
    const float fs = std::max(fs_, 1.0f);
    a_power_ = time_coef(0.01f, fs);
    a_fast_ = time_coef(0.05f, fs);
    a_slow_ = time_coef(3.0f, fs);
    a_open_ = time_coef(0.005f, fs);
    radio_->bandwidth_.store(shown, std::memory_order_relaxed);
    radio_->stereo_.store(stereo_ ? 1 : 0, std::memory_order_release);
    phase_ = 0.0f;
    // Input samples per output sample. At an engine rate of 48000 this is 0.667 in the narrow
    // modes and 5.333 in WFM.
    step_ = fs_ / engine_rate_;
    start_retune_mute();
}

void RtlDemod::feed(const uint8_t* bytes, size_t count) {
    if (!bytes || count == 0) return;
    auto pair = [this](uint8_t b0, uint8_t b1) {
        // Maps 0..255 to -1..1 around 127.5, so no byte value gives exactly 0.
        const float i = (static_cast<float>(b0) - 127.5f) / 127.5f;
        const float q = (static_cast<float>(b1) - 127.5f) / 127.5f;
        radio_->iq_.put(i, q);
        float si, sq;
        if (!stage1_.push(i, q, si, sq)) return;
        if (stage2_on_) {
            float ni, nq;
            if (!stage2_.push(si, sq, ni, nq)) return;
            si = ni;
            sq = nq;
        }
        if (demodulating_) demodulate(si, sq);
    };
    size_t k = 0;
    if (has_carry_) {
        pair(carry_, bytes[0]);
        has_carry_ = false;
        k = 1;
    }
    for (; k + 1 < count; k += 2) pair(bytes[k], bytes[k + 1]);
    if (k < count) {
        carry_ = bytes[k];
        has_carry_ = true;
    }
}

float RtlDemod::squelch_target(float power) {
    power_avg_ += a_power_ * (power - power_avg_);
    // The floor follows falling power within about 50 ms but rises over about 3 s, and only while
    // the power is under twice the floor. Stronger signals leave it alone, so a long transmission
    // does not become the new floor.
    if (power_avg_ < noise_floor_) noise_floor_ += a_fast_ * (power_avg_ - noise_floor_);
    else if (power_avg_ < 2.0f * noise_floor_) noise_floor_ += a_slow_ * (power_avg_ - noise_floor_);
    // Keeps the division below away from zero when the input is silent.
    noise_floor_ = std::max(noise_floor_, kFloorMin);
    // Tested after the tracking above, so the floor is already current when the squelch is turned
    // on.
    if (squelch_db_ <= -99.0f) return 1.0f;
    const float ratio = power_avg_ / noise_floor_;
    if (squelch_open_ && ratio < close_ratio_) squelch_open_ = false;
    else if (!squelch_open_ && ratio > open_ratio_) squelch_open_ = true;
    return squelch_open_ ? 1.0f : 0.0f;
}

void RtlDemod::demodulate(float i, float q) {
    const float p = i * i + q * q;
    gate_target_ = squelch_target(p);
    float x = 0.0f;
    switch (mode_) {
        case RtlSdr::kNfm:
        case RtlSdr::kWfm:
            // The angle between this sample and the previous one, as a fraction of half a turn. At
            // 32 kHz an offset of 4 kHz turns pi / 4 per sample and gives 0.25, which the NFM gain
            // of 4 brings to 1.
            x = std::atan2(q * prev_i_ - i * prev_q_, i * prev_i_ + q * prev_q_) / kPi;
            prev_i_ = i;
            prev_q_ = q;
            break;
        case RtlSdr::kUsb:
        case RtlSdr::kLsb: {
            const float c = std::cos(ssb_phase_), s = std::sin(ssb_phase_);
            // The pair is shifted down by 1400 Hz, so the lowpass at 1400 Hz keeps roughly 0 to
            // 2800 Hz of the input. For USB the same oscillator then shifts it back up: 2000 Hz
            // becomes 600 Hz and then 2000 Hz again.
            const float a = ssb_i_.push(i * c + q * s);
            const float b = ssb_q_.push(q * c - i * s);
            x = mode_ == RtlSdr::kUsb ? a * c - b * s : a * c + b * s;
            ssb_phase_ = wrap_phase(ssb_phase_ + kTwoPi * kSsbOscHz / fs_);
            break;
        }
        case RtlSdr::kAm: {
            const float e = std::sqrt(p);
            // The slow mean of the envelope is the carrier level; subtracting it leaves the
            // modulation without a constant offset.
            carrier_ += 0.0005f * (e - carrier_);
            x = e - carrier_;
            break;
        }
        default:
            // Shifts the spectrum up by 700 Hz, so a carrier tuned to 0 Hz is heard as a 700 Hz
            // tone.
            x = i * std::cos(cw_phase_) - q * std::sin(cw_phase_);
            cw_phase_ = wrap_phase(cw_phase_ + kTwoPi * kCwOscHz / fs_);
            break;
    }
    if (mode_ == RtlSdr::kWfm) {
        // Pilot band-pass, transposed direct form II.
        const float y = kPilotB0 * x + pilot_s1_;
        pilot_s1_ = pilot_s2_ - kPilotA1 * y;
        pilot_s2_ = kPilotB2 * x - kPilotA2 * y;
        // With this sign the loop settles half a turn away from the pilot. That does no harm,
        // because the level below uses an absolute value and the doubled phase repeats every half
        // turn.
        const float e = std::sin(pll_phase_) * y;
        pll_freq_ = std::clamp(pll_freq_ + kPllFreqGain * e, kPllMinFreq, kPllMaxFreq);
        float next = pll_phase_ + pll_freq_ + kPllPhaseGain * e;
        if (next >= kTwoPi) next -= kTwoPi;
        else if (next < 0.0f) next += kTwoPi;
        // When locked, this averages half the pilot amplitude. A 7.5 kHz pilot deviation is 7.5 /
        // 128 = 0.059 in x, giving about 0.029, above the 0.02 threshold.
        pilot_level_ += kPilotLevelCoef * (std::fabs(std::cos(pll_phase_) * y) - pilot_level_);
        // Glides between mono (0) and stereo (1) rather than jumping when the pilot comes or goes.
        blend_ += blend_coef_ * ((pilot_level_ > kPilotThreshold ? 1.0f : 0.0f) - blend_);
        const float m = sum_lp_.push(x);
        // Mixing with the doubled pilot phase brings the 38 kHz difference signal down to audio at
        // half its size, hence the factor 2.
        const float d = 2.0f * diff_lp_.push(x * std::cos(2.0f * next));
        float left = m + blend_ * d;
        float right = m - blend_ * d;
        if (deemph_on_) {
            deemph_l_ += deemph_a_ * (left - deemph_l_);
            deemph_r_ += deemph_a_ * (right - deemph_r_);
            left = out_gain_ * deemph_l_;
            right = out_gain_ * deemph_r_;
        }
        pll_phase_ = next;
        emit(left, right);
        return;
    }
    if (deemph_on_) {
        deemph_ += deemph_a_ * (x - deemph_);
        x = out_gain_ * deemph_;
    }
    // This average already weakens tones above a few hundred hertz, so the 700 Hz CW tone skips
    // it.
    if (mode_ != RtlSdr::kCw) {
        smooth_ += 0.05f * (x - smooth_);
        x = smooth_;
    }
    emit(x, x);
}

void RtlDemod::emit(float left, float right) {
    RadioAudioRing& ring = radio_->ring_;
    // phase_ is the position between the previous and the current input. With a step of 0.667, two
    // inputs yield three outputs; with 5.333, most inputs yield none.
    while (phase_ < 1.0f) {
        float sl = prev_l_ + (left - prev_l_) * phase_;
        float sr = prev_r_ + (right - prev_r_) * phase_;
        if (agc_on_) {
            const float mag = std::fabs(sl);
            // The envelope rises with the 2 ms constant and falls with the 300 ms one, so gain
            // drops quickly on a loud sound and recovers slowly.
            const float c = mag > agc_env_ ? agc_attack_ : agc_release_;
            agc_env_ += (1.0f - c) * (mag - agc_env_);
            // Aims at a level of 0.25: an envelope of 0.5 gives a gain of 0.5, while 0.001 would
            // ask for 250 and is held at 64.
            const float g = std::clamp(agc_env_ > 1e-6f ? 0.25f / agc_env_ : 64.0f, 0.02f, 64.0f);
            sl *= g;
            sr *= g;
        }
        gate_ += (gate_target_ > gate_ ? a_open_ : a_fast_) * (gate_target_ - gate_);
        float fade_target = 1.0f;
        if (mute_count_ > 0) {
            --mute_count_;
            fade_target = 0.0f;
        }
        fade_ += 0.01f * (fade_target - fade_);
        level_ += (1.0f / 16384.0f) * (level_target_ - level_);
        const float k = level_ * gate_ * fade_;
        if (stereo_) {
            // Pairs start at an even slot, so a reader that aligns itself never swaps them.
            const uint32_t pad = ring.write.load(std::memory_order_relaxed) & 1u;
            // Room for the whole group is checked first, so half a pair is never written. With
            // write at 7, three slots are needed: padding in 7, left in 8, right in 9. If the ring
            // is full the output is dropped and phase_ still advances.
            if (ring.free_slots() >= 2 + pad) {
                if (pad) ring.put(0.0f);
                ring.put(sl * k);
                ring.put(sr * k);
            }
        } else if (ring.free_slots() >= 1) {
            ring.put(sl * k);
        }
        phase_ += step_;
    }
    // Subtracting 1 keeps the fraction, so the output rate stays exact over time.
    phase_ -= 1.0f;
    prev_l_ = left;
    prev_r_ = right;
}

}  // namespace tovra
