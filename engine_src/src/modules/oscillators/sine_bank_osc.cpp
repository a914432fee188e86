/*
 * Sums eight sine partials per voice, each at its own ratio to one shared pitch and with its own
 * level and AM depth. Rendering first steps the smoothers for up to 64 frames into local tables,
 * then runs each awake voice through those tables, so the voices share parameter values but keep
 * separate phases and gate history. The phases carry over between chunks and blocks; a gate rise
 * can zero them, waking moves them on by the time slept, and a panic clears them.
 */
#include "modules/oscillators/sine_bank_osc.h"

#include <algorithm>
#include <cmath>

#include "dsp/fast_math.h"
#include "modules/oscillators/osc_common.h"
#include "node_factory.h"

namespace tovra {

namespace {
// kAm1 is the first of eight consecutive inlets, 4 to 11, reached as kAm1 + k.
enum Inlet : int { kVOct = 0, kPitchMod = 1, kFm = 2, kGate = 3, kAm1 = 4 };
constexpr float kPartialLimit = 20000.0f;
}  // namespace

SineBankOsc::SineBankOsc() {
    osc::touch_zero_row();
    type_id = 89;
    is_poly = true;
    gate_port = kGate;
    for (int i = 0; i < kPartials; ++i) {
        // Starts as harmonics 1 to 8 with only the first one sounding, which is a plain sine.
        ratio_[i] = SmoothedParameter(static_cast<float>(i + 1));
        level_[i] = SmoothedParameter(i == 0 ? 1.0f : 0.0f);
        am_depth_[i] = SmoothedParameter(0.0f);
    }
}

void SineBankOsc::set_param(int index, float value) {
    if (!std::isfinite(value) || pitch_.set(index, 0, value)) return;
    switch (index) {
        case 4: fm_depth_.set(value); return;
        case 5: retrig_ = value > 0.5f; return;
        default: break;
    }
    if (index < 6 || index > 29) return;
    // Indices 6 to 29 are eight groups of ratio, level and AM depth. Index 13 gives (13 - 6) / 3 =
    // 2 with remainder 1, the level of the third partial.
    const int partial = (index - 6) / 3;
    switch ((index - 6) % 3) {
        case 0: ratio_[partial].set(value); break;
        case 1: level_[partial].set(value); break;
        default: am_depth_[partial].set(value); break;
    }
}

void SineBankOsc::process(int frames, float sr) {
    if (frames < 1 || !(sr > 0.0f) || !osc::has_output(this, 0)) return;
    osc::prepare_smoothers({&pitch_.fine, &pitch_.pitch_depth, &fm_depth_}, sr);
    const float coef = smoothing_coef(sr);
    for (int k = 0; k < kPartials; ++k) {
        ratio_[k].prepare(sr, coef);
        level_[k].prepare(sr, coef);
        am_depth_[k].prepare(sr, coef);
    }
    // At 48000 Hz the fixed 20000 is the lower bound; at 32000 Hz it is 0.49 x 32000 = 15680.
    const float limit = std::min(0.49f * sr, kPartialLimit);
    const float inv_sr = 1.0f / sr;
    const float base = pitch_.base();
    const int voices = voice_count();
    // The 27 smoothers are stepped for a chunk of frames first (the same
    // sequence as one step per frame), then each voice renders the chunk.
    constexpr int kChunk = 64;
    float fine[kChunk], pitch_depth[kChunk], fm_depth[kChunk];
    float ratio[kChunk][kPartials], level[kChunk][kPartials], raw_level[kChunk][kPartials], depth[kChunk][kPartials];
    bool am[kChunk];
    for (int c0 = 0; c0 < frames; c0 += kChunk) {
        const int n = std::min(kChunk, frames - c0);
        for (int j = 0; j < n; ++j) {
            fine[j] = pitch_.fine.advance();
            pitch_depth[j] = pitch_.pitch_depth.advance();
            fm_depth[j] = fm_depth_.advance();
            am[j] = false;
            for (int k = 0; k < kPartials; ++k) {
                ratio[j][k] = ratio_[k].advance();
                // The unclamped level is kept because AM is added before the clamp. A level of 1.2
                // with AM of -0.3 gives 0.9, where starting from the clamped level would give 0.7.
                raw_level[j][k] = level_[k].advance();
                level[j][k] = std::clamp(raw_level[j][k], 0.0f, 1.0f);
                depth[j][k] = am_depth_[k].advance();
                am[j] = am[j] || depth[j][k] != 0.0f;  // negative depths count
            }
        }
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            float* ph = phase_[v];
            const float* gate = osc::inlet(this, kGate, v) + c0;
            const float* voct = osc::inlet(this, kVOct, v) + c0;
            const float* pmod = osc::inlet(this, kPitchMod, v) + c0;
            const float* fm = osc::inlet(this, kFm, v) + c0;
            float* y = out(0, v) + c0;
            for (int j = 0; j < n; ++j) {
                const float g = osc::input(gate[j]);
                // Only a rise through 0.5 resets the phases; a gate that stays high does not.
                if (retrig_ && g >= 0.5f && prev_gate_[v] < 0.5f)
                    for (int k = 0; k < kPartials; ++k) ph[k] = 0.0f;
                // Stored even with retrigger off, so switching it on during a held gate does not
                // count as a rise.
                prev_gate_[v] = g;
                const float f0 = osc::PitchControls::frequency(base, voct[j], fine[j], pmod[j], pitch_depth[j], sr);
                float pm = osc::input(fm[j]) * fm_depth[j] * 8.0f;
                // FM depth has no limit in set_param, so the product can overflow. One bad value
                // here would reach all eight sines and the output.
                if (!std::isfinite(pm)) pm = 0.0f;
                float lv[kPartials];
                if (am[j]) {
                    // The AM inlets are read only while some depth is nonzero.
                    for (int k = 0; k < kPartials; ++k)
                        lv[k] = std::clamp(
                            raw_level[j][k] + osc::input(osc::inlet(this, kAm1 + k, v)[c0 + j]) * depth[j][k], 0.0f,
                            1.0f);
                } else {
                    for (int k = 0; k < kPartials; ++k) lv[k] = level[j][k];
                }
                float sum = 0.0f;
                for (int k = 0; k < kPartials; ++k) {
                    // A partial above the limit is held at it, not muted: ratio 8 at 3000 Hz runs
                    // at 20000 Hz when the rate is 48000. A negative ratio gives 0, which stops
                    // the phase.
                    const float fk = std::clamp(ratio[j][k] * f0, 0.0f, limit);
                    sum += lv[k] * fast_sin(ph[k] + pm);
                    // The phase moves on after it is read, so a retriggered frame sounds from
                    // phase zero.
                    ph[k] = osc::advance_phase(ph[k], fk * inv_sr);
                }
                // Eight partials at full level reach at most about 8 x 0.0375 = 0.3.
                y[j] = 0.25f * 0.15f * sum;
            }
        }
    }
}

void SineBankOsc::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices || !std::isfinite(ms)) return;
    const double f0 = pitch_.base_exact();
    for (int k = 0; k < kPartials; ++k) {
        // Works from the ratio's target, as the smoothers may lag behind it. No sample rate is
        // passed in, so only the fixed 20000 Hz ceiling applies. The time in seconds times fk
        // gives turns: 10 ms at 440 Hz is 4.4.
        const double fk = std::clamp(static_cast<double>(ratio_[k].get_target()) * f0, 0.0, 20000.0);
        phase_[voice][k] = advance_turns(phase_[voice][k], (ms / 1000.0) * fk);
    }
}

void SineBankOsc::panic() {
    for (int v = 0; v < kMaxVoices; ++v) {
        for (int k = 0; k < kPartials; ++k) phase_[v][k] = 0.0f;
        // With the stored gate at zero, a gate that is still high counts as a new rise on the next
        // rendered frame.
        prev_gate_[v] = 0.0f;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SineBankOsc) { return new SineBankOsc(); }
