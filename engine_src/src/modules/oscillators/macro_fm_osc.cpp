#include "modules/oscillators/macro_fm_osc.h"

#include <algorithm>
#include <cmath>

#include "dsp/fast_math.h"
#include "dsp/param_values.h"
#include "modules/oscillators/osc_common.h"
#include "node_factory.h"

namespace tovra {

namespace {

enum Inlet : int { kVOct = 0, kPitchMod = 1, kFm = 2, kIndexMod = 3, kRatioMod = 4, kLevelMod = 5 };
constexpr int kOps = MacroFMOsc::kOps;
constexpr float kInvTwoPi = 1.0f / (2.0f * kPi);

struct AlgoTable {
    float ratio[kOps];
    bool ratio_scaled[kOps];
    float detune_cents[kOps];
    float pan[kOps];
    bool carrier[kOps];
    float gain;
};

constexpr AlgoTable kAlgos[6] = {
    // Bass
    {{1, 1, 2, 3, 4, 1},
     {false, true, true, true, true, true},
     {0, -7, 7, -11, 11, 3},
     {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
     {true, false, false, false, false, false},
     0.9f},
    // Pad
    {{1, 1, 2, 1, 0.5f, 0.25f},
     {false, false, false, true, true, true},
     {0, -12, 12, -19, 19, -7},
     {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
     {true, false, false, false, false, false},
     0.85f},
    // Tine
    {{1, 1, 1, 14, 1, 3.5f},
     {false, false, false, false, false, false},
     {-9, 0, 0, 0, 9, 0},
     {0.2f, 0.5f, 0.5f, 0.5f, 0.8f, 0.5f},
     {true, false, true, false, true, false},
     0.55f},
    // Bell
    {{1, 3.5f, 7.1f, 1, 5.4f, 11.3f},
     {false, false, false, false, false, false},
     {0, -13, 13, 0, -17, 17},
     {0.3f, 0.5f, 0.5f, 0.7f, 0.5f, 0.5f},
     {true, false, false, true, false, false},
     0.7f},
    // Brass
    {{1, 1, 2, 3, 4, 0.07f},
     {false, true, true, true, true, false},
     {0, -8, -8, 8, 8, 0},
     {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
     {true, false, false, false, false, false},
     0.85f},
    // Drone
    {{1, 2, 3, 4, 5, 6},
     {false, false, false, false, false, false},
     {0, 3, -3, 5, -5, 7},
     {0.5f, 0.3f, 0.7f, 0.2f, 0.8f, 0.5f},
     {true, true, true, true, true, true},
     0.4f},
};

// The six operator outputs of one frame. ph: stored phases, e: external
// offset of the carriers in turns, I: index in radians, fbk: feedback in
// radians, avg5 / avg2: the two-sample feedback averages of operators 5 and 2.
void run_algorithm(const float* lut, int algo, const float* ph, float e, float I, float fbk, const float* last,
                   const float* earlier, float* s) {
    auto op = [&](int k, float mod_rad, bool carrier) {
        return MacroFMDetail::table_sin(lut, ph[k] + mod_rad * kInvTwoPi + (carrier ? e : 0.0f));
    };
    auto feedback = [&](int k) { return fbk * (last[k] + earlier[k]) * 0.5f; };
    switch (algo) {
        case MacroFMOsc::kBass:
            s[5] = op(5, feedback(5), false);
            s[4] = op(4, 0.7f * I * s[5], false);
            s[3] = op(3, 0.7f * I * s[4], false);
            s[2] = op(2, 0.7f * I * s[3], false);
            s[1] = op(1, 0.7f * I * s[2], false);
            s[0] = op(0, I * s[1] + 0.5f * I * s[5], true);
            break;
        case MacroFMOsc::kPad:
            for (int k = 1; k < kOps; ++k) s[k] = op(k, 0.0f, false);
            s[0] = op(0, I * (s[1] + s[2] + s[3] + s[4] + s[5]) * 0.2f, true);
            break;
        case MacroFMOsc::kTine:
            s[5] = op(5, feedback(5) * 0.5f, false);
            s[4] = op(4, I * s[5], true);
            s[3] = op(3, 0.0f, false);
            s[2] = op(2, I * s[3], true);
            s[1] = op(1, 0.0f, false);
            s[0] = op(0, I * s[1], true);
            break;
        case MacroFMOsc::kBell:
            s[2] = op(2, feedback(2), false);
            s[1] = op(1, I * s[2], false);
            s[0] = op(0, I * s[1], true);
            s[5] = op(5, 0.0f, false);
            s[4] = op(4, I * s[5], false);
            s[3] = op(3, I * s[4], true);
            break;
        case MacroFMOsc::kBrass:
            s[2] = op(2, 0.0f, false);
            s[1] = op(1, I * s[2], false);
            s[4] = op(4, 0.0f, false);
            s[3] = op(3, I * s[4], false);
            s[5] = op(5, 0.0f, false);
            s[0] = op(0, I * s[1] + I * s[3] + 0.15f * s[5], true);
            break;
        default:
            for (int k = 0; k < kOps; ++k) s[k] = op(k, 0.0f, true);
            break;
    }
}

inline float soft_saturate(float y) { return y / std::sqrt(1.0f + y * y); }

}  // namespace

const float* MacroFMDetail::sin_lut() {
    struct Table {
        float v[kLutSize + 1];
        Table() {
            for (int i = 0; i < kLutSize; ++i)
                v[i] = std::sin(static_cast<float>(i) / kLutSize * (2.0f * static_cast<float>(M_PI)));
            // One entry further for the last interval: sin of the float 2 pi.
            v[kLutSize] = std::sin(2.0f * static_cast<float>(M_PI));
        }
    };
    static const Table lut;  // one-time, thread-safe initialisation
    return lut.v;
}

float MacroFMDetail::table_sin(float p) { return table_sin(sin_lut(), p); }

MacroFMOsc::MacroFMOsc() {
    type_id = 90;
    is_poly = true;
    MacroFMDetail::sin_lut();  // built on the application thread
}

void MacroFMOsc::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: algo_ = std::clamp(param_truncate(value), 0, 5); break;
        case 1: octave_ = value; break;
        case 2: tune_ = value; break;
        case 3: fine_.set(value); break;
        case 4: detune_.set(std::clamp(value, 0.0f, 1.0f)); break;
        case 5: pitch_depth_.set(std::clamp(value, -1.0f, 1.0f)); break;
        case 6: fm_depth_.set(std::clamp(value, -1.0f, 1.0f)); break;
        case 7: ratio_.set(std::clamp(value, 0.5f, 8.0f)); break;
        case 8: index_.set(std::clamp(value, 0.0f, 1.0f)); break;
        case 9: feedback_.set(std::clamp(value, 0.0f, 1.0f)); break;
        case 10: mod_level_.set(std::clamp(value, 0.0f, 1.0f)); break;
        case 11: index_depth_.set(std::clamp(value, -1.0f, 1.0f)); break;
        case 12: ratio_depth_.set(std::clamp(value, -1.0f, 1.0f)); break;
        case 13: level_depth_.set(std::clamp(value, -1.0f, 1.0f)); break;
        case 14: stereo_ = param_truncate(value + 0.5f) == 1; break;
        default: break;
    }
}

void MacroFMOsc::process(int frames, float sr) {
    if (frames < 1 || !(sr > 0.0f) || !osc::has_output(this, 0)) return;
    osc::prepare_smoothers({&fine_, &detune_, &pitch_depth_, &fm_depth_, &ratio_, &index_, &feedback_, &mod_level_,
                            &index_depth_, &ratio_depth_, &level_depth_},
                           sr);
    const AlgoTable& A = kAlgos[std::clamp(algo_, 0, 5)];
    const float* const lut = MacroFMDetail::sin_lut();
    const bool stereo = stereo_;
    const bool right_row = stereo && osc::has_output(this, 1);
    const float base = (octave_ - 3.0f) + tune_ / 12.0f;
    const float top = 0.49f * sr;
    const float inv_sr = 1.0f / sr;
    const int voices = voice_count();
    float last_detune = -1.0f;
    float det[kOps] = {}, pan_l[kOps] = {}, pan_r[kOps] = {};
    for (int i = 0; i < frames; ++i) {
        const float fine = fine_.advance();
        const float D = detune_.advance();
        const float pitch_depth = pitch_depth_.advance();
        const float fm_depth = fm_depth_.advance();
        const float ratio = ratio_.advance();
        const float index = index_.advance();
        const float fb = feedback_.advance();
        const float mod_level = mod_level_.advance();
        const float index_depth = index_depth_.advance();
        const float ratio_depth = ratio_depth_.advance();
        const float level_depth = level_depth_.advance();
        const float fbk = kPi * std::pow(fb, 2.2f);
        if (D != last_detune) {
            for (int k = 0; k < kOps; ++k) {
                det[k] = std::exp2(D * A.detune_cents[k] / 1200.0f);
                const float theta = (0.5f + (A.pan[k] - 0.5f) * D) * (kPi * 0.5f);
                pan_l[k] = std::cos(theta);
                pan_r[k] = std::sin(theta);
            }
            last_detune = D;
        }
        for (int v = 0; v < voices; ++v) {
            if (!awake[v]) continue;
            // Beyond +-64 octaves the frequency limit decides anyway.
            const float x =
                std::clamp(osc::input(osc::inlet(this, kVOct, v)[i]) + base + fine / 1200.0f, -64.0f, 64.0f);
            // The two power functions are evaluated again only when their
            // argument moved (a held pitch or index costs none).
            if (x != exp_arg_[v]) {
                exp_arg_[v] = x;
                exp_val_[v] = std::exp2(x);
            }
            float f =
                440.0f * exp_val_[v] * (1.0f + 15.0f * pitch_depth * osc::input(osc::inlet(this, kPitchMod, v)[i]));
            f = f < 0.01f ? 0.01f : std::min(f, top);
            const float R =
                std::clamp(ratio + 7.5f * ratio_depth * osc::input(osc::inlet(this, kRatioMod, v)[i]), 0.5f, 8.0f);
            const float xi =
                std::clamp(index + index_depth * osc::input(osc::inlet(this, kIndexMod, v)[i]), 0.0f, 1.0f);
            const float L =
                std::clamp(mod_level + level_depth * osc::input(osc::inlet(this, kLevelMod, v)[i]), 0.0f, 1.0f);
            if (xi != pow_arg_[v]) {
                pow_arg_[v] = xi;
                pow_val_[v] = std::pow(xi, 1.7f);
            }
            const float I = L * 6.0f * kPi * pow_val_[v];
            const float e = 8.0f * fm_depth * osc::input(osc::inlet(this, kFm, v)[i]);

            float s[kOps];
            run_algorithm(lut, algo_, phase_[v], e, I, fbk, last_[v], earlier_[v], s);
            for (int k = 0; k < kOps; ++k) {
                earlier_[v][k] = last_[v][k];
                last_[v][k] = s[k];
                // Operator frequencies are not limited, so a phase may move by
                // several cycles per frame: wrap by the floor, not by one.
                const float dt = f * A.ratio[k] * (A.ratio_scaled[k] ? R : 1.0f) * det[k] * inv_sr;
                float p = phase_[v][k] + dt;
                if (p >= 1.0f) p -= floor_fast(p);
                phase_[v][k] = p;
            }
            if (algo_ == kDrone)
                for (int k = 1; k < kOps; ++k) s[k] *= L;
            if (!stereo) {
                float sum = 0.0f;
                for (int k = 0; k < kOps; ++k)
                    if (A.carrier[k]) sum += s[k];
                out(0, v)[i] = osc::dc_block(soft_saturate(A.gain * sum), mono_x_[v], mono_y_[v]);
            } else {
                float l = 0.0f, r = 0.0f;
                for (int k = 0; k < kOps; ++k) {
                    if (!A.carrier[k]) continue;
                    l += s[k] * pan_l[k];
                    r += s[k] * pan_r[k];
                }
                out(0, v)[i] = osc::dc_block(soft_saturate(A.gain * l), left_x_[v], left_y_[v]);
                const float right = osc::dc_block(soft_saturate(A.gain * r), right_x_[v], right_y_[v]);
                if (right_row) out(1, v)[i] = right;
            }
        }
    }
}

void MacroFMOsc::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices || !std::isfinite(ms)) return;
    const AlgoTable& A = kAlgos[std::clamp(algo_, 0, 5)];
    const double f0 = base_frequency_exact(octave_, tune_, fine_.get_target());
    const double D = detune_.get_target();
    const double R = ratio_.get_target();
    for (int k = 0; k < kOps; ++k) {
        const double fk = f0 * A.ratio[k] * (A.ratio_scaled[k] ? R : 1.0) * std::exp2(D * A.detune_cents[k] / 1200.0);
        phase_[voice][k] = advance_turns(phase_[voice][k], (ms / 1000.0) * fk);
    }
}

void MacroFMOsc::panic() {
    for (int v = 0; v < kMaxVoices; ++v) {
        for (int k = 0; k < kOps; ++k) phase_[v][k] = last_[v][k] = earlier_[v][k] = 0.0f;
        mono_x_[v] = mono_y_[v] = left_x_[v] = left_y_[v] = right_x_[v] = right_y_[v] = 0.0f;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MacroFMOsc) { return new MacroFMOsc(); }
