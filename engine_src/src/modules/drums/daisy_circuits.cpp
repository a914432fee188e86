#include "modules/drums/daisy_circuits.h"

#include <cmath>
#include <initializer_list>

#include "modules/drums/drum_conventions.h"

namespace tovra::dd {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

float diode(float x) { return x >= 0.0f ? x : 0.7f * 2.0f * x / (1.0f + std::fabs(2.0f * x)); }

// The rational soft clip of the shells: limit * x (27 + x^2) / (27 + 9 x^2),
// saturating at +-limit beyond +-3.
float soft_clip(float x, float limit) {
    if (x < -3.0f) return -limit;
    if (x > 3.0f) return limit;
    return limit * x * (27.0f + x * x) / (27.0f + 9.0f * x * x);
}

float unit(uint32_t* rng) { return xorshift_unit(*rng); }

// The excitation pulse of the analog circuits: `height` while the counter
// runs, height - 1 on its last sample, then a one-pole fall by `decay`.
float step_pulse(int& remaining, float pulse, float height, float decay) {
    if (remaining > 0) {
        --remaining;
        return remaining == 0 ? height - 1.0f : height;
    }
    return pulse * decay;
}

}  // namespace

// ------------------------------------------------------------ AnalogKick

void AnalogKick::Init(float sample_rate) {
    *this = AnalogKick();
    sr_ = sample_rate;
    f0 = 50.0f / sample_rate;
    resonator_.init(sample_rate);
}

float AnalogKick::Process(bool trigger) {
    const float sr = sr_;
    const float tone_coef = std::fmin(4.0f * f0 * std::exp2(9.0f * tone), 1.0f);
    if (trigger) {
        pulse_remaining_ = static_cast<int>(0.001f * sr);
        fm_pulse_remaining_ = static_cast<int>(0.006f * sr);
        pulse_height_ = 3.0f + 7.0f * accent;
        lp_out_ = 0.0f;
    }

    pulse_ = step_pulse(pulse_remaining_, pulse_, pulse_height_, 1.0f - 1.0f / (0.0002f * sr));
    pulse_lp_ += (pulse_ - pulse_lp_) / (0.0001f * sr);
    const float e = diode((pulse_ - pulse_lp_) + 0.044f * pulse_);

    float fm_pulse = 0.0f;
    if (fm_pulse_remaining_ > 0) {
        --fm_pulse_remaining_;
        fm_pulse = 1.0f;
        retrig_pulse_ = fm_pulse_remaining_ == 0 ? -0.8f : 0.0f;
    } else {
        retrig_pulse_ *= 1.0f - 1.0f / (0.05f * sr);
    }
    fm_pulse_lp_ += (fm_pulse - fm_pulse_lp_) / (0.0001f * sr);

    const float punch = 0.7f + diode(10.0f * lp_out_ - 1.0f);
    const float fr = clamp_to(f0 * (1.0f + 1.7f * attack_amount * fm_pulse_lp_ + 0.08f * self_amount * punch), 0.0f, 0.4f);
    resonator_.set_freq(std::fmax(fr * sr, 1e-6f));
    resonator_.set_res(resonance);
    resonator_.process((0.001f / f0) * (e - 0.2f * retrig_pulse_));
    lp_out_ = resonator_.out_low;

    tone_lp_ += tone_coef * (0.08f * (tone + 0.25f) * e + resonator_.out_band - tone_lp_);
    resonator_.flush();
    return soft_clip((1.15f + 0.6f * accent) * tone_lp_, 0.9f);
}

// ------------------------------------------------------------ AnalogSnare

void AnalogSnare::Init(float sample_rate, uint32_t* rng) {
    *this = AnalogSnare();
    sr_ = sample_rate;
    rng_ = rng;
    f0 = 200.0f / sample_rate;
    for (DaisySvf& r : resonator_) r.init(sample_rate);
    noise_filter_.init(sample_rate);
}

float AnalogSnare::Process(bool trigger) {
    static constexpr float kRatio[5] = {1.0f, 2.0f, 3.18f, 4.16f, 5.62f};
    const float sr = sr_;
    const float d2 = decay * (1.0f + decay * (decay - 1.0f));
    const float q = 2000.0f * std::exp2(7.0f * d2);
    const float leak = 0.1f * snappy * (2.0f - snappy);

    if (trigger) {
        pulse_remaining_ = static_cast<int>(0.001f * sr);
        pulse_height_ = 3.0f + 7.0f * accent;
        noise_env_ = 2.0f;
    }

    for (int k = 0; k < 5; ++k) {
        const float fk = std::fmin(kRatio[k] * f0, 0.499f);
        resonator_[k].set_freq(fk * sr);
        resonator_[k].set_res((k == 0 ? 0.2f : 0.05f) * q * fk);
    }
    const float fn = clamp_to(16.0f * f0, 0.0f, 0.499f);
    noise_filter_.set_freq(fn * sr);
    noise_filter_.set_res(1.5f * fn);

    float gain[5];
    if (tone < 0.666667f) {
        const float w = 1.5f * tone;
        gain[0] = 1.5f + 4.5f * (1.0f - w) * (1.0f - w);
        gain[1] = 2.0f * w + 0.15f;
        gain[2] = gain[3] = gain[4] = 0.0f;
    } else {
        const float w = 3.0f * (tone - 0.666667f);
        gain[0] = 1.5f - 0.5f * w;
        gain[1] = 2.15f - 0.7f * w;
        gain[2] = w;
        gain[3] = w * w;
        gain[4] = w * w * w * w;
    }

    pulse_ = step_pulse(pulse_remaining_, pulse_, pulse_height_, 1.0f - 1.0f / (0.0001f * sr));
    pulse_lp_ = std::fmin(std::fmax(pulse_lp_, pulse_), 0.75f);
    const float e = (pulse_ - pulse_lp_) + 0.006f * pulse_;
    const float p = 0.026f * pulse_;

    resonator_[0].process(e);
    float sum = gain[0] * (leak * e + resonator_[0].out_band);
    for (int k = 1; k < 5; ++k) {
        resonator_[k].process(p);
        sum += gain[k] * (leak * p + resonator_[k].out_band);
    }
    const float shell = soft_clip(sum, 1.0f);

    const float s2 = clamp_to(1.1f * snappy - 0.05f, 0.0f, 1.0f);
    noise_env_ *= 1.0f - 0.0017f * std::exp2(-(50.0f + 10.0f * snappy) * decay / 12.0f);
    const float n = 2.0f * unit(rng_) - 1.0f;
    noise_filter_.process(2.0f * s2 * noise_env_ * std::fmax(n, 0.0f));
    for (DaisySvf& r : resonator_) r.flush();
    noise_filter_.flush();
    if (std::fabs(pulse_) < 1e-20f) pulse_ = 0.0f;
    if (std::fabs(noise_env_) < 1e-20f) noise_env_ = 0.0f;
    return shell * (1.0f - s2) + noise_filter_.out_band;
}

// ------------------------------------------------------------ SynthHat

void SynthHat::Init(float sample_rate, uint32_t* rng) {
    *this = SynthHat();
    sr_ = sample_rate;
    rng_ = rng;
    f0 = 3000.0f / sample_rate;
    bandpass_.init(sample_rate);
    highpass_.init(sample_rate);
}

float SynthHat::Process(bool trigger) {
    static constexpr float kRatio[6] = {1.0f, 1.304f, 1.466f, 1.787f, 1.932f, 2.536f};
    const float sr = sr_;
    if (trigger) envelope_ = (0.3f + 0.7f * accent) * (1.5f + 0.5f * (1.0f - decay));

    int high_bits = 0;
    for (int k = 0; k < 6; ++k) {
        const float inc = std::fmin(2.0f * f0 * kRatio[k], 0.499f);
        phase_[k] += static_cast<uint32_t>(static_cast<double>(inc < 0.0f ? 0.0f : inc) * 4294967296.0);
        high_bits += static_cast<int>(phase_[k] >> 31);
    }
    const float sq = 0.33f * static_cast<float>(high_bits) - 1.0f;

    const float c = clamp_to((150.0f / sr) * std::exp2(6.0f * tone), 0.0f, 16000.0f / sr);
    bandpass_.set_freq(std::fmax(c * sr, 1e-6f));
    bandpass_.set_res(clamp_to(3.0f + 6.0f * tone, 0.0f, 1.0f));
    bandpass_.process(sq);
    const float metal = bandpass_.out_band;

    const float rate = clamp_to(f0 * (16.0f + 16.0f * (1.0f - noisiness)), 0.0f, 0.5f);
    clock_phase_ += rate;
    if (clock_phase_ >= 1.0f) {
        clock_phase_ -= 1.0f;
        clock_value_ = unit(rng_) - 0.5f;
    }

    envelope_ *= envelope_ > 0.5f ? 1.0f - 0.003f * std::exp2(-7.0f * decay) : 1.0f - 0.0025f * std::exp2(-3.0f * decay);
    if (std::fabs(envelope_) < 1e-20f) envelope_ = 0.0f;

    const float x = (metal + noisiness * (clock_value_ - metal)) * envelope_;
    highpass_.set_freq(std::fmax(c * sr, 1e-6f));
    highpass_.set_res(0.5f);
    highpass_.process(x);
    bandpass_.flush();
    highpass_.flush();
    return highpass_.out_high;
}

// ------------------------------------------------------------ SynthKick

void SynthKick::Init(float sample_rate, uint32_t* rng) {
    *this = SynthKick();
    sr_ = sample_rate;
    rng_ = rng;
    f0 = 100.0f / sample_rate;
    click_filter_.init(sample_rate);
    click_filter_.set_freq(std::fmin(sample_rate / 3.0f, 5000.0f));
    click_filter_.set_res(1.0f);
}

float SynthKick::Process(bool trigger) {
    const float sr = sr_;
    if (trigger) {
        fm_ = 1.0f;
        body_env_ = transient_env_ = 0.3f + 0.7f * accent;
        body_pulse_remaining_ = static_cast<int>(0.001f * sr);
        fm_pulse_remaining_ = static_cast<int>(0.0013f * sr);
    }

    phase_noise_ += ((unit(rng_) - 0.5f) - phase_noise_) * 0.002f;

    if (fm_pulse_remaining_ > 0) {
        --fm_pulse_remaining_;
        phase_ = 0.25f;
    } else {
        fm_ *= 1.0f - 1.0f / (0.008f * (1.0f + 14.0f * fm_envelope_decay) * sr);
        phase_ += std::fmin(f0 * (1.0f + 3.5f * fm_envelope_amount * fm_lp_), 0.5f);
        if (phase_ >= 1.0f) phase_ -= 1.0f;
    }

    float click_in;
    if (body_pulse_remaining_ == 0) {
        body_env_ *= 1.0f - 1.0f / (0.035f * std::pow(40.0f, decay) * sr);
        transient_env_ *= 1.0f - 1.0f / (0.005f * sr);
        click_in = 1.0f;
    } else {
        --body_pulse_remaining_;
        click_in = body_pulse_remaining_ == 0 ? 1.0f : 0.0f;
    }

    const float tone_coef = std::fmin(4.0f * f0 * std::exp2(9.0f * tone), 1.0f);
    const float dirt = dirtiness * std::fmax(1.0f - 8.0f * f0, 0.0f);

    body_env_lp_ += 0.1f * (body_env_ - body_env_lp_);
    transient_env_lp_ += 0.1f * (transient_env_ - transient_env_lp_);
    fm_lp_ += 0.1f * (fm_ - fm_lp_);

    const float p = phase_ + dirt * phase_noise_;
    const float x = p - std::trunc(p);
    const float tri = 4.0f * (x < 0.5f ? x : 1.0f - x) - 1.0f;
    const float sat = 2.0f * tri / (std::fabs(tri) + 1.0f);
    const float s = sat + (1.0f - dirt) * (std::sin(kTwoPi * (x + 0.75f)) - sat);

    fast_ += (click_in - fast_) * (click_in > fast_ ? 0.5f : 0.1f);
    slow_ += (fast_ - slow_) * 0.04f;
    click_filter_.process(fast_ - slow_);
    const float click = click_filter_.out_low;

    noise_lp1_ += 0.05f * (unit(rng_) - noise_lp1_);
    noise_lp2_ += 0.005f * (noise_lp1_ - noise_lp2_);
    const float transient = click + (noise_lp1_ - noise_lp2_);

    const float b = body_env_lp_ * (s - 0.6f);
    const float body = -(0.3f * body_env_lp_ + 3.0f * b / (std::fabs(b) + 2.0f));
    const float trans = -transient * transient_env_lp_;

    out_lp_ += tone_coef * (body + tone * trans - out_lp_);
    click_filter_.flush();
    for (float* v : {&body_env_, &transient_env_, &body_env_lp_, &transient_env_lp_, &fm_, &fm_lp_, &out_lp_})
        if (std::fabs(*v) < 1e-20f) *v = 0.0f;
    return out_lp_;
}

// ------------------------------------------------------------ SynthSnare

void SynthSnare::Init(float sample_rate, uint32_t* rng) {
    *this = SynthSnare();
    sr_ = sample_rate;
    rng_ = rng;
    f0 = 200.0f / sample_rate;
    resonant_filter_.init(sample_rate);
    noise_filter_.init(sample_rate);
    drum_lp_.init(sample_rate);
}

float SynthSnare::Process(bool trigger) {
    const float sr = sr_;
    const float d2 = decay * (1.0f + decay * (decay - 1.0f));
    const float drum_decay = 1.0f - std::exp2((7.0f * snappy - 72.0f * d2 - 12.0f * fm_amount) / 12.0f) / (0.015f * sr);
    const float noise_decay = 1.0f - std::exp2((-60.0f * decay - 7.0f * snappy) / 12.0f) / (0.01f * sr);
    const float fm_decay = 1.0f - 1.0f / (0.007f * sr);
    const float s2 = clamp_to(1.1f * snappy - 0.05f, 0.0f, 1.0f);

    resonant_filter_.set_freq(std::fmax(std::fmin(10.0f * f0, 0.5f) * sr, 1e-6f));
    resonant_filter_.set_res(0.5f);
    noise_filter_.set_freq(std::fmax(std::fmin(35.0f * f0, 0.5f) * sr, 1e-6f));
    noise_filter_.set_res(0.5f + 2.0f * s2);
    drum_lp_.set_freq(std::fmax(3.0f * f0 * sr, 1e-6f));
    drum_lp_.set_res(0.5f);

    if (trigger) {
        drum_env_ = noise_env_ = 0.3f + 0.7f * accent;
        phase_a_ = phase_b_ = 0.0f;
        hold_ = static_cast<int>((0.04f + 0.03f * decay) * sr);
        fm_ = 1.0f;
    }

    const bool previous = toggle_;
    toggle_ = !toggle_;
    if (!(drum_env_ <= 0.03f && previous)) drum_env_ *= drum_decay;
    if (hold_ > 0) {
        --hold_;
    } else {
        noise_env_ *= noise_decay;
    }
    fm_ *= fm_decay;

    const float r0 = clamp_to(8.0f * (0.125f - f0), 0.0f, 1.0f);
    const float r = fm_amount * r0 * r0;
    const float inc = f0 * (1.0f + 4.0f * fm_amount * fm_);
    const bool a_high = phase_a_ > 0.5f, b_high = phase_b_ > 0.5f;
    phase_a_ += inc;
    phase_b_ += 1.47f * inc;
    if (r > 0.1f) {
        const float limit = 1.0f + 0.025f * r * ((a_high ? -1.0f : 1.0f) + (b_high ? -1.0f : 1.0f));
        if (phase_a_ >= limit) phase_a_ = 1.0f - phase_a_;
        if (phase_b_ >= limit) phase_b_ = 1.0f - phase_b_;
    } else {
        if (phase_a_ >= 1.0f) phase_a_ -= 1.0f;
        if (phase_b_ >= 1.0f) phase_b_ -= 1.0f;
    }

    auto fold = [](float x) { return x < 0.5f ? x : 1.0f - x; };
    const float alpha = 4.0f * fold(phase_a_) - 1.3f;
    const float beta = 4.0f * fold(phase_b_) - 1.3f;
    const float drum = std::sqrt(1.0f - s2) * drum_env_ *
                       (0.6f * 2.0f * alpha / (std::fabs(alpha) + 1.0f) - 0.1f + 0.25f * 2.0f * beta / (std::fabs(beta) + 1.0f));
    drum_lp_.process(drum);

    noise_filter_.process(unit(rng_));
    resonant_filter_.process(noise_filter_.out_low);
    const float h = resonant_filter_.out_high;

    resonant_filter_.flush();
    noise_filter_.flush();
    drum_lp_.flush();
    for (float* v : {&drum_env_, &noise_env_, &fm_})
        if (std::fabs(*v) < 1e-20f) *v = 0.0f;
    return drum_lp_.out_low + std::sqrt(s2) * (h + 0.1f) * (fm_ + noise_env_);
}

}  // namespace tovra::dd
