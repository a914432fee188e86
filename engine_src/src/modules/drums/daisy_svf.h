// The double-sampled state-variable filter of the Daisy Drum circuits and the
// Speak Machine formants: two passes of a Chamberlin filter with a cubic band
// saturation per sample, each output the mean of its two passes.
#pragma once

#include <cmath>

namespace tovra {

class DaisySvf {
public:
    void init(float sample_rate) {
        sr_ = sample_rate;
        fc_max_ = sample_rate / 3.0f;
        fc_ = 200.0f;
        res_ = 0.5f;
        drive_ = 0.5f;
        pre_drive_ = 0.5f;
        g_ = 0.25f;
        damp_ = 0.0f;
        notch_ = low_ = high_ = band_ = 0.0f;
        out_low = out_high = out_band = 0.0f;
        freq_set_ = res_set_ = false;
    }

    // fc limited to [1e-6 Hz, sr / 3].
    void set_freq(float fc) {
        float f = fc < 1e-6f ? 1e-6f : (fc > fc_max_ ? fc_max_ : fc);
        if (!(f == f)) f = 1e-6f;
        // An unchanged cutoff keeps its coefficients.
        if (freq_set_ && f == fc_) return;
        freq_set_ = true;
        fc_ = f;
        const float x = fc_ / (2.0f * sr_);
        g_ = 2.0f * std::sin(3.14159265358979f * (x < 0.25f ? x : 0.25f));
        update_damping();
    }

    // r clamped to 0..1; drive follows it.
    void set_res(float r) {
        float q = r < 0.0f ? 0.0f : (r > 1.0f ? 1.0f : r);
        if (!(q == q)) q = 0.0f;
        if (res_set_ && q == res_) return;
        res_set_ = true;
        res_ = q;
        update_damping();
        drive_ = pre_drive_ * res_;
    }

    void process(float x) {
        float lo = 0.0f, hi = 0.0f, bp = 0.0f;
        for (int pass = 0; pass < 2; ++pass) {
            notch_ = x - damp_ * band_;
            low_ = low_ + g_ * band_;
            high_ = notch_ - low_;
            band_ = g_ * high_ + band_ - drive_ * band_ * band_ * band_;
            lo += low_;
            hi += high_;
            bp += band_;
        }
        out_low = 0.5f * lo;
        out_high = 0.5f * hi;
        out_band = 0.5f * bp;
        // A state driven out of range starts again from rest.
        if (!std::isfinite(low_ + band_) || std::fabs(band_) > 1e15f || std::fabs(low_) > 1e15f) {
            notch_ = low_ = high_ = band_ = 0.0f;
            out_low = out_high = out_band = 0.0f;
        }
    }

    // Flushes running values in the denormal range.
    void flush() {
        if (std::fabs(low_) < 1e-20f) low_ = 0.0f;
        if (std::fabs(band_) < 1e-20f) band_ = 0.0f;
    }

    float resonance() const { return res_; }
    float damping() const { return damp_; }
    float drive() const { return drive_; }

    float out_low = 0.0f, out_high = 0.0f, out_band = 0.0f;

private:
    void update_damping() {
        const float a = 2.0f * (1.0f - std::pow(res_, 0.25f));
        const float b = 2.0f / g_ - g_ / 2.0f;
        damp_ = std::fmin(a, std::fmin(2.0f, b));
    }

    float sr_ = 48000.0f, fc_ = 200.0f, res_ = 0.5f, drive_ = 0.5f, pre_drive_ = 0.5f;
    float g_ = 0.25f, damp_ = 0.0f, fc_max_ = 16000.0f;
    float notch_ = 0.0f, low_ = 0.0f, high_ = 0.0f, band_ = 0.0f;
    bool freq_set_ = false, res_set_ = false;
};

}  // namespace tovra
