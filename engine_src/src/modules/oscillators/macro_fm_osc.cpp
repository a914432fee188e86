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

// The six operator outputs s[l][k] of one frame for N voices side by side
// (the lanes interleave the operators' serial chains). Per lane: ph stored
// phases, e external offset of the carriers in turns, I index in radians;
// fbk feedback in radians; last / earlier the two output histories.
template <int N>
void run_algorithm(const float* lut, int algo, float* const* ph, const float* e, const float* I, float fbk,
                   float* const* last, float* const* earlier, float (*s)[kOps]) {
    auto op = [&](int l, int k, float mod_rad, bool carrier) {
        return MacroFMDetail::table_sin(lut, ph[l][k] + mod_rad * kInvTwoPi + (carrier ? e[l] : 0.0f));
    };
    auto feedback = [&](int l, int k) { return fbk * (last[l][k] + earlier[l][k]) * 0.5f; };
    auto lanes = [](auto&& body) {
        for (int l = 0; l < N; ++l) body(l);
    };
    switch (algo) {
        case MacroFMOsc::kBass:
            lanes([&](int l) { s[l][5] = op(l, 5, feedback(l, 5), false); });
            lanes([&](int l) { s[l][4] = op(l, 4, 0.7f * I[l] * s[l][5], false); });
            lanes([&](int l) { s[l][3] = op(l, 3, 0.7f * I[l] * s[l][4], false); });
            lanes([&](int l) { s[l][2] = op(l, 2, 0.7f * I[l] * s[l][3], false); });
            lanes([&](int l) { s[l][1] = op(l, 1, 0.7f * I[l] * s[l][2], false); });
            lanes([&](int l) { s[l][0] = op(l, 0, I[l] * s[l][1] + 0.5f * I[l] * s[l][5], true); });
            break;
        case MacroFMOsc::kPad:
            lanes([&](int l) {
                for (int k = 1; k < kOps; ++k) s[l][k] = op(l, k, 0.0f, false);
            });
            lanes([&](int l) {
                s[l][0] = op(l, 0, I[l] * (s[l][1] + s[l][2] + s[l][3] + s[l][4] + s[l][5]) * 0.2f, true);
            });
            break;
        case MacroFMOsc::kTine:
            lanes([&](int l) {
                s[l][5] = op(l, 5, feedback(l, 5) * 0.5f, false);
                s[l][3] = op(l, 3, 0.0f, false);
                s[l][1] = op(l, 1, 0.0f, false);
            });
            lanes([&](int l) {
                s[l][4] = op(l, 4, I[l] * s[l][5], true);
                s[l][2] = op(l, 2, I[l] * s[l][3], true);
                s[l][0] = op(l, 0, I[l] * s[l][1], true);
            });
            break;
        case MacroFMOsc::kBell:
            lanes([&](int l) {
                s[l][2] = op(l, 2, feedback(l, 2), false);
                s[l][5] = op(l, 5, 0.0f, false);
            });
            lanes([&](int l) {
                s[l][1] = op(l, 1, I[l] * s[l][2], false);
                s[l][4] = op(l, 4, I[l] * s[l][5], false);
            });
            lanes([&](int l) {
                s[l][0] = op(l, 0, I[l] * s[l][1], true);
                s[l][3] = op(l, 3, I[l] * s[l][4], true);
            });
            break;
        case MacroFMOsc::kBrass:
            lanes([&](int l) {
                s[l][2] = op(l, 2, 0.0f, false);
                s[l][4] = op(l, 4, 0.0f, false);
                s[l][5] = op(l, 5, 0.0f, false);
            });
            lanes([&](int l) {
                s[l][1] = op(l, 1, I[l] * s[l][2], false);
                s[l][3] = op(l, 3, I[l] * s[l][4], false);
            });
            lanes([&](int l) { s[l][0] = op(l, 0, I[l] * s[l][1] + I[l] * s[l][3] + 0.15f * s[l][5], true); });
            break;
        default:
            lanes([&](int l) {
                for (int k = 0; k < kOps; ++k) s[l][k] = op(l, k, 0.0f, true);
            });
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
    osc::touch_zero_row();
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
    int list[kMaxVoices];
    int count = 0;
    for (int v = 0; v < voices; ++v) {
        if (!awake[v]) continue;
        ph_[count] = phase_[v];
        last_row_[count] = last_[v];
        earlier_row_[count] = earlier_[v];
        list[count++] = v;
    }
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
        // Per voice: the frequency, index, level and external offset.
        for (int n = 0; n < count; ++n) {
            const int v = list[n];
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
            f_[n] = f < 0.01f ? 0.01f : std::min(f, top);
            r_[n] = std::clamp(ratio + 7.5f * ratio_depth * osc::input(osc::inlet(this, kRatioMod, v)[i]), 0.5f, 8.0f);
            const float xi =
                std::clamp(index + index_depth * osc::input(osc::inlet(this, kIndexMod, v)[i]), 0.0f, 1.0f);
            l_[n] = std::clamp(mod_level + level_depth * osc::input(osc::inlet(this, kLevelMod, v)[i]), 0.0f, 1.0f);
            if (xi != pow_arg_[v]) {
                pow_arg_[v] = xi;
                pow_val_[v] = std::pow(xi, 1.7f);
            }
            i_[n] = l_[n] * 6.0f * kPi * pow_val_[v];
            e_[n] = 8.0f * fm_depth * osc::input(osc::inlet(this, kFm, v)[i]);
        }
        // The operators, four voices side by side.
        int n = 0;
        for (; n + 4 <= count; n += 4)
            run_algorithm<4>(lut, algo_, ph_ + n, e_ + n, i_ + n, fbk, last_row_ + n, earlier_row_ + n, s_ + n);
        for (; n < count; ++n)
            run_algorithm<1>(lut, algo_, ph_ + n, e_ + n, i_ + n, fbk, last_row_ + n, earlier_row_ + n, s_ + n);
        for (int n = 0; n < count; ++n) {
            const int v = list[n];
            float* s = s_[n];
            for (int k = 0; k < kOps; ++k) {
                earlier_[v][k] = last_[v][k];
                last_[v][k] = s[k];
                // Operator frequencies are not limited, so a phase may move by
                // several cycles per frame: wrap by the floor, not by one.
                const float dt = f_[n] * A.ratio[k] * (A.ratio_scaled[k] ? r_[n] : 1.0f) * det[k] * inv_sr;
                float p = phase_[v][k] + dt;
                if (p >= 1.0f) p -= floor_fast(p);
                phase_[v][k] = p;
            }
            if (algo_ == kDrone)
                for (int k = 1; k < kOps; ++k) s[k] *= l_[n];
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
