#include "modules/oscillators/sine_bank_osc.h"

#include <algorithm>
#include <cmath>

#include "dsp/fast_math.h"
#include "modules/oscillators/osc_common.h"
#include "node_factory.h"

namespace tovra {

namespace {
enum Inlet : int { kVOct = 0, kPitchMod = 1, kFm = 2, kGate = 3, kAm1 = 4 };
constexpr float kPartialLimit = 20000.0f;
}  // namespace

SineBankOsc::SineBankOsc() {
    type_id = 89;
    is_poly = true;
    gate_port = kGate;
    for (int i = 0; i < kPartials; ++i) {
        ratio_[i] = SmoothedParameter(static_cast<float>(i + 1));
        level_[i] = SmoothedParameter(i == 0 ? 1.0f : 0.0f);
        am_depth_[i] = SmoothedParameter(0.0f);
    }
}

void SineBankOsc::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: octave_ = value; return;
        case 1: tune_ = value; return;
        case 2: fine_.set(value); return;
        case 3: pitch_depth_.set(value); return;
        case 4: fm_depth_.set(value); return;
        case 5: retrig_ = value > 0.5f; return;
        default: break;
    }
    if (index < 6 || index > 29) return;
    const int partial = (index - 6) / 3;
    switch ((index - 6) % 3) {
        case 0: ratio_[partial].set(value); break;
        case 1: level_[partial].set(value); break;
        default: am_depth_[partial].set(value); break;
    }
}

void SineBankOsc::process(int frames, float sr) {
    if (frames < 1 || !(sr > 0.0f) || !osc::has_output(this, 0)) return;
    osc::prepare_smoothers({&fine_, &pitch_depth_, &fm_depth_}, sr);
    const float coef = smoothing_coef(sr);
    for (int k = 0; k < kPartials; ++k) {
        ratio_[k].prepare(sr, coef);
        level_[k].prepare(sr, coef);
        am_depth_[k].prepare(sr, coef);
    }
    const float limit = std::min(0.49f * sr, kPartialLimit);
    const float inv_sr = 1.0f / sr;
    const float base = (octave_ - 3.0f) + tune_ / 12.0f;
    const int voices = voice_count();
    float ratio[kPartials], level[kPartials], depth[kPartials];
    for (int i = 0; i < frames; ++i) {
        const float fine = fine_.advance();
        const float pitch_depth = pitch_depth_.advance();
        const float fm_depth = fm_depth_.advance();
        bool am = false;
        for (int k = 0; k < kPartials; ++k) {
            ratio[k] = ratio_[k].advance();
            level[k] = std::clamp(level_[k].advance(), 0.0f, 1.0f);
            depth[k] = am_depth_[k].advance();
            am = am || depth[k] != 0.0f;
        }
        for (int v = 0; v < voices; ++v) {
            if (!awake[v]) continue;
            float* ph = phase_[v];
            const float g = osc::input(osc::inlet(this, kGate, v)[i]);
            if (retrig_ && g >= 0.5f && prev_gate_[v] < 0.5f)
                for (int k = 0; k < kPartials; ++k) ph[k] = 0.0f;
            prev_gate_[v] = g;
            const float x = osc::input(osc::inlet(this, kVOct, v)[i]) + base + fine / 1200.0f;
            const float f0 = pitch_to_frequency(x, osc::input(osc::inlet(this, kPitchMod, v)[i]), pitch_depth, sr);
            const float pm = osc::input(osc::inlet(this, kFm, v)[i]) * fm_depth * 8.0f;
            float sum = 0.0f;
            for (int k = 0; k < kPartials; ++k) {
                // The AM inlets are read only while some depth is nonzero.
                const float lv =
                    am ? std::clamp(level_[k].current + osc::input(osc::inlet(this, kAm1 + k, v)[i]) * depth[k],
                                    0.0f, 1.0f)
                       : level[k];
                const float fk = std::clamp(ratio[k] * f0, 0.0f, limit);
                sum += lv * fast_sin(osc::read_phase(ph[k], pm));
                ph[k] = osc::advance_phase(ph[k], fk * inv_sr);
            }
            out(0, v)[i] = 0.25f * 0.15f * sum;
        }
    }
}

void SineBankOsc::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices || !std::isfinite(ms)) return;
    const double f0 = base_frequency_exact(octave_, tune_, fine_.get_target());
    for (int k = 0; k < kPartials; ++k) {
        const double fk = std::clamp(static_cast<double>(ratio_[k].get_target()) * f0, 0.0, 20000.0);
        phase_[voice][k] = advance_turns(phase_[voice][k], (ms / 1000.0) * fk);
    }
}

void SineBankOsc::panic() {
    for (int v = 0; v < kMaxVoices; ++v) {
        for (int k = 0; k < kPartials; ++k) phase_[v][k] = 0.0f;
        prev_gate_[v] = 0.0f;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SineBankOsc) { return new SineBankOsc(); }
