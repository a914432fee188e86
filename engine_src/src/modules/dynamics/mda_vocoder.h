// MDA Vocoder: a channel vocoder. The modulator and the carrier pass matched
// banks of two-stage band-pass resonators (16 or 8 bands, run at half the
// sample rate, the output held for the odd sample); each carrier band is
// scaled by the envelope of the matching modulator band. A high band adds
// the modulator's differentiated highs (Hi Thru) and the carrier's highs
// gated by the modulator's high-frequency envelope (Hi Band). Mono or stereo
// carrier (one modulator drives both); Swap exchanges modulator and carrier.
// Voice 0 only: the input voices are summed first.
//
// Ports. Mono: in 0 Mod, 1 Carrier; out 0 Out.
//        Stereo: in 0 Mod, 1 Carrier L, 2 Carrier R; out 0 Out L, 1 Out R.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "modules/dynamics/dynamics_common.h"
#include "modules/effects/effect_common.h"

namespace tovra {

class MdaVocoder : public Module {
public:
    enum Param {
        kPower = 0,
        kMode = 1,
        kQuality = 2,
        kSwap = 3,
        kGain = 4,
        kHiThru = 5,
        kHiBand = 6,
        kEnvelope = 7,
        kFilterQ = 8,
        kMidFreq = 9,
        kParamCount = 10
    };
    static constexpr int kBands = 16;

    MdaVocoder();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock; non-finite values are refused.
    void set_param(int index, float value) override;
    // Application thread: the next block clears every filter and envelope,
    // snaps the smoothers and derives the coefficients anew.
    void panic() override;
    // Render thread: derives the gains, envelope and resonator coefficients.
    void recompute(float sample_rate);
    // Render thread: clears the filter and envelope states of both banks,
    // the held bank outputs and the phase counter.
    void reset_state();

    // Render-thread read-outs for tests.
    int band_count() const { return nb_; }
    float band_frequency(int band) const { return band_hz_[band]; }
    float band_envelope(int band) const { return bank_[0][band].env; }
    float band_envelope_coef(int band) const { return bank_[0][band].k; }
    float resonator_cos(int band) const { return bank_[0][band].c0; }
    float resonator_r2(int band) const { return -bank_[0][band].c1; }
    float high_envelope() const { return hi_.env; }
    int guard_resets() const { return guard_resets_; }

private:
    struct Band {
        float c0 = 0.0f, c1 = 0.0f, c2 = 0.0f;
        float car[4] = {};  // carrier: first stage s1, s2, second stage s1, s2
        float mod[4] = {};  // modulator, the same (first bank only)
        float env = 0.0f, k = 0.0f;
    };
    // What band 0 holds: the previous samples, the zero (second-difference)
    // states and the high-band envelope.
    struct HighBand {
        float prev_m = 0.0f, prev_b = 0.0f, prev_br = 0.0f;
        float a1 = 0.0f, a2 = 0.0f, b1 = 0.0f, b2 = 0.0f, br1 = 0.0f, br2 = 0.0f;
        float env = 0.0f, k = 0.0f;
    };
    // A smoothed gain that glides with its own coefficient.
    struct Glide {
        float cur = 0.0f, target = 0.0f;
        float step(float coef) {
            if (std::fabs(target - cur) <= (std::fabs(target) + 1.0f) * 1e-6f) cur = target;
            else cur += (target - cur) * coef;
            return cur;
        }
    };

    void clear_bands(int from, int to);
    static float resonate(float x, float* s, float c0, float c1, float c2);

    fx::PowerFade power_;
    SmoothedParameter sp_[kParamCount];
    fx::IntParam stereo_{0}, quality_{1}, swap_{0};
    ResetRequest panic_req_;

    Band bank_[2][kBands];
    HighBand hi_;
    float band_hz_[kBands] = {};
    int nb_ = 16;
    float held_l_ = 0.0f, held_r_ = 0.0f;
    uint32_t phase_ = 0;
    Glide gain_, thru_, high_;
    float glide_coef_ = 0.0f;
    // The parameter set and rate the coefficients were derived from; NaN
    // forces a recompute with the gains jumping to their targets.
    float cached_[kParamCount];
    int cached_quality_ = -1;
    float cached_sr_;
    dyn::BypassRun bypass_;
    int guard_resets_ = 0;
    float mod_[kMaxFrames] = {}, car_l_[kMaxFrames] = {}, car_r_[kMaxFrames] = {};
};

}  // namespace tovra
