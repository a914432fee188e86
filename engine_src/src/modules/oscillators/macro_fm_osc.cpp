/*
 * Renders a polyphonic six-operator FM voice, where sine operators modulate each other's phase
 * along one of six fixed routings and the carriers are summed, saturated and freed of DC. process
 * steps the parameter smoothers into per-frame rows one chunk at a time, then hands the awake
 * voices to render_group in sixteens and eights where AVX2 and FMA are built in, and the remainder
 * to render_frames. Both renderers read the same rows and keep the same per-voice state (phases,
 * two past outputs, DC blockers, cached powers), so a voice may pass from one to the other between
 * chunks. A change to the sound in one therefore has to be made in the other as well. on_wake
 * moves the phases on by the time a voice slept, and panic clears the sounding state.
 */
#include "modules/oscillators/macro_fm_osc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "dsp/fast_math.h"
#include "dsp/param_values.h"
#include "modules/filters/lockstep.h"
#include "modules/oscillators/osc_common.h"
#include "node_factory.h"

namespace tovra {

namespace {

// The values double as array positions: render_group loops over inlets 0 to 5 and indexes its
// input buffers with them, so another inlet means wider loops and buffers too.
enum Inlet : int { kVOct = 0, kPitchMod = 1, kFm = 2, kIndexMod = 3, kRatioMod = 4, kLevelMod = 5 };
constexpr int kOps = MacroFMOsc::kOps;
// Phases count in turns while modulation is worked out in radians; this factor converts one to the
// other.
constexpr float kInvTwoPi = 1.0f / (2.0f * kPi);

// One routing's constants. An operator runs at the voice frequency times ratio, times the
// effective Ratio where ratio_scaled is set, times its detune. detune_cents and pan are the values
// reached at Detune 1; at Detune 0 there is no detune and each pan sits at the centre, 0.5. gain
// scales the carrier sum ahead of the saturator.
struct AlgoTable {
    float ratio[kOps];
    bool ratio_scaled[kOps];
    float detune_cents[kOps];
    float pan[kOps];
    bool carrier[kOps];
    float gain;
    // How far operator 0's frequency swings per radian of index, in notes:
    // spread_fixed + spread_ratio x the effective Ratio, the ratios of the
    // operators that modulate it directly, each times its share of the index.
    float spread_fixed, spread_ratio;
};

// Rows are picked by algorithm number while the routing switches use the names, so the two orders
// must agree. The spreads follow from the routings: in the Bass, operators 1 and 5 reach operator
// 0 with shares 1 and 0.5 at scaled ratio 1, giving 1.5; in the Pad each of five modulators has
// share 0.2, giving (1 + 2) x 0.2 = 0.6 fixed and (1 + 0.5 + 0.25) x 0.2 = 0.35 scaled. Changing a
// ratio or a share means working these out again.
constexpr AlgoTable kAlgos[6] = {
    // Bass
    {{1, 1, 2, 3, 4, 1},
     {false, true, true, true, true, true},
     {0, -7, 7, -11, 11, 3},
     {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
     {true, false, false, false, false, false},
     0.9f,
     0.0f,
     1.5f},
    // Pad
    {{1, 1, 2, 1, 0.5f, 0.25f},
     {false, false, false, true, true, true},
     {0, -12, 12, -19, 19, -7},
     {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
     {true, false, false, false, false, false},
     0.85f,
     0.6f,
     0.35f},
    // Tine
    {{1, 1, 1, 14, 1, 3.5f},
     {false, false, false, false, false, false},
     {-9, 0, 0, 0, 9, 0},
     {0.2f, 0.5f, 0.5f, 0.5f, 0.8f, 0.5f},
     {true, false, true, false, true, false},
     0.55f,
     1.0f,
     0.0f},
    // Bell
    {{1, 3.5f, 7.1f, 1, 5.4f, 11.3f},
     {false, false, false, false, false, false},
     {0, -13, 13, 0, -17, 17},
     {0.3f, 0.5f, 0.5f, 0.7f, 0.5f, 0.5f},
     {true, false, false, true, false, false},
     0.7f,
     3.5f,
     0.0f},
    // Brass
    {{1, 1, 2, 3, 4, 0.07f},
     {false, true, true, true, true, false},
     {0, -8, -8, 8, 8, 0},
     {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
     {true, false, false, false, false, false},
     0.85f,
     0.0f,
     4.0f},
    // Drone
    {{1, 2, 3, 4, 5, 6},
     {false, false, false, false, false, false},
     {0, 3, -3, 5, -5, 7},
     {0.5f, 0.3f, 0.7f, 0.2f, 0.8f, 0.5f},
     {true, true, true, true, true, true},
     0.4f,
     0.0f,
     0.0f},
};

// The six operator outputs s[l][k] of one frame for N voices side by side
// (the lanes interleave the operators' serial chains). Per lane: ph stored
// phases, e external offset of the carriers in turns, I index in radians;
// fbk feedback in radians; last / earlier the two output histories.
template <int N>
void run_algorithm(const float* lut, int algo, float* const* ph, const float* e, const float* I, float fbk,
                   float* const* last, float* const* earlier, float (*s)[kOps]) {
    // Reads the sine at the stored phase plus modulation. The external offset goes to carriers
    // alone, so an FM input shifts what is heard without also passing through the modulators.
    auto op = [&](int l, int k, float mod_rad, bool carrier) {
        return MacroFMDetail::table_sin(lut, ph[l][k] + mod_rad * kInvTwoPi + (carrier ? e[l] : 0.0f));
    };
    // The mean of the operator's last two outputs, which damps the sample-to-sample flipping that
    // strong feedback from a single past sample tends to cause. At the largest fbk, pi, the offset
    // peaks at half a turn.
    auto feedback = [&](int l, int k) { return fbk * (last[l][k] + earlier[l][k]) * 0.5f; };
    // Within one call the voices are independent of each other, but a later call reads the s
    // values an earlier one wrote, so the calls have to stay in modulator-before-carrier order.
    auto lanes = [](auto&& body) {
        for (int l = 0; l < N; ++l) body(l);
    };
    // Modulators come from the same frame; the histories are read for feedback alone. render_group
    // holds a vector copy of each case that must keep the same weights and order.
    switch (algo) {
        // A chain 5, 4, 3, 2, 1, 0 with 0.7 of the index on the inner links and the full index on
        // the last, plus a direct path from 5 to 0 at half the index.
        case MacroFMOsc::kBass:
            lanes([&](int l) { s[l][5] = op(l, 5, feedback(l, 5), false); });
            lanes([&](int l) { s[l][4] = op(l, 4, 0.7f * I[l] * s[l][5], false); });
            lanes([&](int l) { s[l][3] = op(l, 3, 0.7f * I[l] * s[l][4], false); });
            lanes([&](int l) { s[l][2] = op(l, 2, 0.7f * I[l] * s[l][3], false); });
            lanes([&](int l) { s[l][1] = op(l, 1, 0.7f * I[l] * s[l][2], false); });
            lanes([&](int l) { s[l][0] = op(l, 0, I[l] * s[l][1] + 0.5f * I[l] * s[l][5], true); });
            break;
        // Five parallel modulators into operator 0. The 0.2 keeps their joint swing within the
        // index even when all five peak together. Feedback has no effect here.
        case MacroFMOsc::kPad:
            lanes([&](int l) {
                for (int k = 1; k < kOps; ++k) s[l][k] = op(l, k, 0.0f, false);
            });
            lanes([&](int l) {
                s[l][0] = op(l, 0, I[l] * (s[l][1] + s[l][2] + s[l][3] + s[l][4] + s[l][5]) * 0.2f, true);
            });
            break;
        // Three separate pairs, 5 into 4, 3 into 2 and 1 into 0. Feedback acts on operator 5 at
        // half strength, a quarter turn at most.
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
        // Two stacks of three, 2 into 1 into 0 and 5 into 4 into 3. Feedback sits on operator 2,
        // so the second stack stays unaffected by it.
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
        // Two stacks, 2 into 1 and 4 into 3, meet in operator 0. Operator 5 adds a fixed 0.15
        // radians that does not follow the index, so a slow wobble remains at Index 0.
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
        // The Drone: six unmodulated carriers, each taking the external offset. Index and feedback
        // play no part; the modulation level scales operators 1 to 5 later, in the renderers.
        default:
            lanes([&](int l) {
                for (int k = 0; k < kOps; ++k) s[l][k] = op(l, k, 0.0f, true);
            });
            break;
    }
}

// Stays within +-1 for finite input and is close to linear near zero: 0.1 gives about 0.0995, 1
// gives about 0.707.
inline float soft_saturate(float y) { return y / std::sqrt(1.0f + y * y); }

// Operator 0's frequency swings with the index up to f x (1 + I x spread);
// the sidebands reach further, and past half the sample rate they fold back
// among the note's partials, as loud as the note itself high up the keyboard
// (at A7, Ratio 1, the Bass's strongest partial near the note lay 165 cents
// below it). So the swing stays within a fifth of the sample rate: there the
// index is held at (0.2 sr / f - 1) / spread, and nothing at all modulates a
// carrier above 0.2 sr. Notes whose swing stays below leave the index as set.
constexpr float kSwingTop = 0.2f;

inline float swing_limited(float I, float f, float spread, float swing_top) {
    const float room = swing_top / f - 1.0f;
    if (!(I * spread > room)) return I;
    return room > 0.0f ? room / spread : 0.0f;
}

// What a block's frames share: the algorithm's tables, the sine table, the
// pitch offset of Octave and Tune, the frequency limit, the top of the
// carrier's swing and 1 / sr.
struct BlockConstants {
    const AlgoTable& A;
    const float* lut;
    // Set when Stereo is on and outlet 1 is available; it guards the writes to the second output
    // row.
    bool right_row;
    // base is in octaves: Octave 3 with Tune 0 gives 0, so a V/Oct of 0 plays 440 Hz, and 12
    // semitones of Tune equal one Octave step. top and swing_top are in Hz.
    float base, top, swing_top, inv_sr;
    BlockConstants(int algo, bool right, float octave, float tune, float sr)
        : A(kAlgos[std::clamp(algo, 0, 5)]),
          lut(MacroFMDetail::sin_lut()),
          right_row(right),
          base((octave - 3.0f) + tune / 12.0f),
          top(0.49f * sr),
          swing_top(kSwingTop * sr),
          inv_sr(1.0f / sr) {}
};

}  // namespace

// The table belongs to a function-local static, so the first call pays for filling it and the
// returned pointer stays valid afterwards.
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

// The same sine laid out as (entry, step to the next entry) pairs, so that one 8-byte read fetches
// both numbers the interpolation needs.
const float* MacroFMDetail::sin_lut_pairs() {
    struct Table {
        alignas(64) float v[2 * kLutSize];
        Table() {
            const float* lut = sin_lut();
            for (int i = 0; i < kLutSize; ++i) {
                v[2 * i] = lut[i];
                // At the last i this reads lut[kLutSize], the extra entry of the plain table, so
                // the final interval closes the cycle.
                v[2 * i + 1] = lut[i + 1] - lut[i];
            }
        }
    };
    static const Table pairs;
    return pairs.v;
}

// Looks the table up on each call; the render loop fetches the pointer once and uses the
// two-argument form.
float MacroFMDetail::table_sin(float p) { return table_sin(sin_lut(), p); }

MacroFMOsc::MacroFMOsc() {
    osc::touch_zero_row();
    type_id = 90;
    is_poly = true;
    MacroFMDetail::sin_lut();  // built on the application thread
    MacroFMDetail::sin_lut_pairs();
}

// Non-finite values are dropped, leaving the setting as it was. Most settings become smoother
// targets and glide; algorithm, octave, tune and stereo are plain values that switch at once.
// Octave, Tune and Fine are not clamped here, the renderers bound the summed pitch instead.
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

// Without a usable output the call returns before the smoothers step, so glides stand still during
// that time.
void MacroFMOsc::process(int frames, float sr) {
    if (frames < 1 || !(sr > 0.0f) || !osc::has_output(this, 0)) return;
    osc::prepare_smoothers({&fine_, &detune_, &pitch_depth_, &fm_depth_, &ratio_, &index_, &feedback_, &mod_level_,
                            &index_depth_, &ratio_depth_, &level_depth_},
                           sr);
    // smoothers[k] fills rows_[k], so this order must follow the row indices (kFine, kDetune and
    // so on). kFbk is both the number of smoothed rows and the index of the row after them, which
    // holds the feedback converted to radians.
    SmoothedParameter* const smoothers[kFbk] = {&fine_,     &detune_,   &pitch_depth_, &fm_depth_,
                                                &ratio_,    &index_,    &feedback_,    &mod_level_,
                                                &index_depth_, &ratio_depth_, &level_depth_};
    const AlgoTable& A = kAlgos[std::clamp(algo_, 0, 5)];
    const int voices = voice_count();
    int list[kMaxVoices];
    int count = 0;
    // Packing the awake voices together lets the groups of eight fill up even when sleeping voices
    // lie between them.
    for (int v = 0; v < voices; ++v)
        if (awake(v)) list[count++] = v;
    // Detune and Feedback are clamped to 0..1, so -1 matches neither and the first frame computes
    // the derived values. They are kept across chunks and worked out again only when the setting
    // moves.
    float last_detune = -1.0f, last_fb = -1.0f, fbk = 0.0f;
    float det[kOps] = {}, pan_l[kOps] = {}, pan_r[kOps] = {};
    // The row buffers hold kChunk frames, so longer blocks are cut up. Voice state carries over
    // from one chunk to the next.
    for (int f0 = 0; f0 < frames; f0 += kChunk) {
        const int m = std::min(kChunk, frames - f0);
        // The smoothers step once per frame; every voice of the frame uses
        // the same values.
        for (int i = 0; i < m; ++i) {
            // This runs even with no voice awake, so parameter glides go on in silence.
            for (int k = 0; k < kFbk; ++k) rows_[k][i] = smoothers[k]->advance();
            const float fb = rows_[kFeedback][i];
            if (fb != last_fb) {
                // The power gives finer control at the low end: Feedback 0.5 yields about 0.68
                // radians, 1 yields pi.
                fbk = kPi * std::pow(fb, 2.2f);
                last_fb = fb;
            }
            rows_[kFbk][i] = fbk;
            const float D = rows_[kDetune][i];
            if (D != last_detune) {
                for (int k = 0; k < kOps; ++k) {
                    // At Detune 1 an entry of -7 cents becomes 2^(-7 / 1200), about 0.996; at
                    // Detune 0 the factors are all 1.
                    det[k] = std::exp2(D * A.detune_cents[k] / 1200.0f);
                    // An equal-power pan angle from 0 (left) to pi / 2 (right), widened by Detune.
                    // At Detune 0 both gains are 0.707; a Tine operator with pan 0.2 reaches about
                    // 0.95 left and 0.31 right at Detune 1.
                    const float theta = (0.5f + (A.pan[k] - 0.5f) * D) * (kPi * 0.5f);
                    pan_l[k] = std::cos(theta);
                    pan_r[k] = std::sin(theta);
                }
                last_detune = D;
            }
            // Each frame keeps its own copy because the voices are rendered after the whole chunk
            // of controls is done; one shared set would give a moving Detune its last value
            // throughout.
            std::memcpy(det_[i], det, sizeof det);
            std::memcpy(pan_l_[i], pan_l, sizeof pan_l);
            std::memcpy(pan_r_[i], pan_r, sizeof pan_r);
        }
        int n = 0;
#if defined(__AVX2__) && defined(__FMA__)
        // With 29 awake voices this takes one group of 16 and one of 8, and leaves five for
        // render_frames. scalar_voices_ sends them all there.
        if (!scalar_voices_) {
            for (; n + 16 <= count; n += 16) render_group<2>(list + n, f0, m, sr);
            for (; n + 8 <= count; n += 8) render_group<1>(list + n, f0, m, sr);
        }
#endif
        // n is still 0 when the vector code is not built or is switched off, so this then renders
        // the full list; an empty remainder returns at once.
        render_frames(list + n, count - n, f0, m, sr);
    }
}

// Frames f0 .. f0 + frames - 1 of the listed voices, frame by frame.
void MacroFMOsc::render_frames(const int* list, int count, int f0, int frames, float sr) {
    if (count < 1) return;
    const BlockConstants K(algo_, stereo_ && osc::has_output(this, 1), octave_, tune_, sr);
    const AlgoTable& A = K.A;
    const float* const lut = K.lut;
    const bool stereo = stereo_;
    const bool right_row = K.right_row;
    const float base = K.base, top = K.top, swing_top = K.swing_top, inv_sr = K.inv_sr;
    for (int n = 0; n < count; ++n) {
        const int v = list[n];
        // Pointers into the live per-voice arrays, not copies: the phase and history updates at
        // the end of a frame are what run_algorithm reads in the next.
        ph_[n] = phase_[v];
        last_row_[n] = last_[v];
        earlier_row_[n] = earlier_[v];
    }
    for (int c = 0; c < frames; ++c) {
        const int i = f0 + c;
        const float fine = rows_[kFine][c];
        const float pitch_depth = rows_[kPitchDepth][c];
        const float fm_depth = rows_[kFmDepth][c];
        const float ratio = rows_[kRatio][c];
        const float index = rows_[kIndex][c];
        const float mod_level = rows_[kModLevel][c];
        const float index_depth = rows_[kIndexDepth][c];
        const float ratio_depth = rows_[kRatioDepth][c];
        const float level_depth = rows_[kLevelDepth][c];
        const float fbk = rows_[kFbk][c];
        const float* det = det_[c];
        const float* pan_l = pan_l_[c];
        const float* pan_r = pan_r_[c];
        // Per voice: the frequency, index, level and external offset.
        for (int n = 0; n < count; ++n) {
            const int v = list[n];
            // Beyond +-64 octaves the frequency limit decides anyway.
            const float x =
                std::clamp(osc::input(osc::inlet(this, kVOct, v)[i]) + base + fine / 1200.0f, -64.0f, 64.0f);
            // The two power functions are evaluated again only when their
            // argument moved (a held pitch or index costs none).
            if (x != exp_arg_[v]) {
                // Argument and result are stored together, so the cached power always belongs to
                // the argument it is compared by.
                exp_arg_[v] = x;
                exp_val_[v] = std::exp2(x);
            }
            // Pitch Mod is linear in frequency: depth 1 with an inlet at 1 multiplies by 16. An
            // inlet at -1 makes the factor -14, which the floor on the next line turns into 0.01
            // Hz.
            float f =
                440.0f * exp_val_[v] * (1.0f + 15.0f * pitch_depth * osc::input(osc::inlet(this, kPitchMod, v)[i]));
            // The floor keeps phases moving forward and keeps the division in swing_limited away
            // from zero; the ceiling is 0.49 of the sample rate.
            f_[n] = f < 0.01f ? 0.01f : std::min(f, top);
            // 7.5 is the width of the range 0.5 to 8, so a full-depth inlet at 1 sweeps from the
            // bottom to the top.
            r_[n] = std::clamp(ratio + 7.5f * ratio_depth * osc::input(osc::inlet(this, kRatioMod, v)[i]), 0.5f, 8.0f);
            const float xi =
                std::clamp(index + index_depth * osc::input(osc::inlet(this, kIndexMod, v)[i]), 0.0f, 1.0f);
            l_[n] = std::clamp(mod_level + level_depth * osc::input(osc::inlet(this, kLevelMod, v)[i]), 0.0f, 1.0f);
            if (xi != pow_arg_[v]) {
                pow_arg_[v] = xi;
                pow_val_[v] = std::pow(xi, 1.7f);
            }
            // The index in radians peaks at 6 pi, about 18.85, with Index and level both at 1;
            // Index 0.5 gives 0.5^1.7 x 18.85, about 5.8, before the limit. It needs f_ and r_, so
            // both must be set first.
            i_[n] = swing_limited(l_[n] * 6.0f * kPi * pow_val_[v], f_[n], A.spread_fixed + A.spread_ratio * r_[n],
                                  swing_top);
            // In turns, added to the carriers' phase: full depth with an inlet at 1 shifts them by
            // eight cycles.
            e_[n] = 8.0f * fm_depth * osc::input(osc::inlet(this, kFm, v)[i]);
        }
        // The operators, four voices side by side.
        int n = 0;
        // Reads phases and histories and writes s_ alone, so the state must not move until the
        // loop below. The tail of up to three voices goes through one at a time.
        for (; n + 4 <= count; n += 4)
            run_algorithm<4>(lut, algo_, ph_ + n, e_ + n, i_ + n, fbk, last_row_ + n, earlier_row_ + n, s_ + n);
        for (; n < count; ++n)
            run_algorithm<1>(lut, algo_, ph_ + n, e_ + n, i_ + n, fbk, last_row_ + n, earlier_row_ + n, s_ + n);
        for (int n = 0; n < count; ++n) {
            const int v = list[n];
            float* s = s_[n];
            for (int k = 0; k < kOps; ++k) {
                // The older slot takes the previous output before that is overwritten; swapped,
                // both histories would hold the same sample and the feedback mean would lose its
                // damping.
                earlier_[v][k] = last_[v][k];
                last_[v][k] = s[k];
                // Operator frequencies are not limited, so a phase may move by
                // several cycles per frame: wrap by the floor, not by one.
                const float dt = f_[n] * A.ratio[k] * (A.ratio_scaled[k] ? r_[n] : 1.0f) * det[k] * inv_sr;
                float p = phase_[v][k] + dt;
                if (p >= 1.0f) p -= floor_fast(p);
                phase_[v][k] = p;
            }
            // Applied after the histories are stored, to the copy that is summed. Operator 0 keeps
            // its full level, so at level 0 the fundamental still sounds.
            if (algo_ == kDrone)
                for (int k = 1; k < kOps; ++k) s[k] *= l_[n];
            if (!stereo) {
                // Mono ignores pan and adds the carriers at full weight. Two Bell carriers peaking
                // together give 0.7 x 2 = 1.4, which the saturator brings to about 0.81.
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
                // Computed even when the right row is not written, so its DC blocker stays in step
                // and does not jump when that output comes into use.
                const float right = osc::dc_block(soft_saturate(A.gain * r), right_x_[v], right_y_[v]);
                if (right_row) out(1, v)[i] = right;
            }
        }
    }
}

#if defined(__AVX2__) && defined(__FMA__)

namespace {

using filt::vf8;
using filt::vi8;

// std::clamp(x, lo, hi) lane by lane: std::min(std::max(x, lo), hi).
inline vf8 clamp8(vf8 x, float lo, float hi) {
    // A NaN fails both comparisons and passes through unchanged, so input8 has to catch it
    // separately.
    const vf8 l = splat8(lo), h = splat8(hi);
    const vf8 t = x < l ? l : x;
    return h < t ? h : t;
}
// osc::input: non-finite reads as 0, the rest held within +-1e6.
inline vf8 input8(vf8 x) {
    // Clearing the sign bit makes an integer compare enough: infinities and NaNs have an all-ones
    // exponent and land at 0x7F800000 or above. The test looks at x before clamping, since the
    // clamp would turn an infinity into 1e6 rather than 0.
    const vi8 bits = reinterpret_cast<vi8>(x) & 0x7FFFFFFF;
    const vf8 c = clamp8(x, -1.0e6f, 1.0e6f);
    return bits < 0x7F800000 ? c : splat8(0.0f);
}
// MacroFMDetail::table_sin lane by lane. floor_fast and the vector floor
// differ only in the sign of a zero result, which q - floor leaves at +0
// either way once multiplied up and read (lut[0] is +0); for the same reason
// a phase needs no + 0 where nothing is added. The entry and the step to the
// next are read as one pair, four pairs a gather (the indices ordered so the
// two gathers unpack into lanes 0..7).
inline vf8 table_sin8(const float* pairs, vf8 p) {
    // Keeps the fraction of a turn, also for negative phases: -0.25 becomes 0.75.
    const vf8 q = p - reinterpret_cast<vf8>(_mm256_floor_ps(reinterpret_cast<__m256>(p)));
    const vf8 x = q * splat8(static_cast<float>(MacroFMDetail::kLutSize));
    vi8 j = __builtin_convertvector(x, vi8);
    // A tiny negative phase can round q up to exactly 1, which would index one pair past the end.
    // Held at the last entry, t becomes 1 and the result lands on the table's closing value.
    j = j > MacroFMDetail::kLutSize - 1 ? MacroFMDetail::kLutSize - 1 : j;
    j = j < 0 ? 0 : j;
    const vf8 t = x - __builtin_convertvector(j, vf8);
    const __m256i order = _mm256_permute4x64_epi64(reinterpret_cast<__m256i>(j), 0xD8);  // lanes 0 1 4 5 2 3 6 7
    // Reading a pair as a double merely moves its 64 bits; no arithmetic is done on it in that
    // form.
    const double* table = reinterpret_cast<const double*>(pairs);
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m256 lo = _mm256_castpd_ps(
        _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, _mm256_castsi256_si128(order), all, 8));
    const __m256 hi = _mm256_castpd_ps(
        _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, _mm256_extracti128_si256(order, 1), all, 8));
    // Shuffles work within each 128-bit half, hence the order above: lo holds lanes 0 1 4 5 and hi
    // lanes 2 3 6 7, and taking the even floats gives entries 0..7. The odd floats on the next
    // line are the steps.
    const vf8 a = reinterpret_cast<vf8>(_mm256_shuffle_ps(lo, hi, 0x88));
    const vf8 d = reinterpret_cast<vf8>(_mm256_shuffle_ps(lo, hi, 0xDD));
    return a + t * d;
}

}  // namespace

// G groups of eight awake voices side by side for frames f0 .. f0 +
// frames - 1: each lane does what render_frames does for its voice, with the
// same operations in the same order. Two groups interleave their operator
// chains, so one group's table reads fill the other's waits. exp2 and pow
// are worked out lane by lane when their argument moves.
template <int G>
void MacroFMOsc::render_group(const int* list, int f0, int frames, float sr) {
    const BlockConstants K(algo_, stereo_ && osc::has_output(this, 1), octave_, tune_, sr);
    const AlgoTable& A = K.A;
    const int algo = algo_;
    const float* const pairs = MacroFMDetail::sin_lut_pairs();
    const bool stereo = stereo_;
    const bool right_row = K.right_row;
    const float base = K.base, top = K.top, swing_top = K.swing_top, inv_sr = K.inv_sr;
    auto each = [](auto&& body) {
        for (int g = 0; g < G; ++g) body(g);
    };

    // The inlets, made finite and held, then turned frame-major.
    for (int g = 0; g < G; ++g)
        for (int l = 0; l < 8; ++l)
            for (int p = 0; p < 6; ++p) {
                const float* row = osc::inlet(this, p, list[8 * g + l]) + f0;
                // Rounded up to whole vectors: 20 frames take 3 blocks and read 4 values beyond
                // the chunk, which are converted but never rendered.
                for (int b = 0; b < (frames + 7) / 8; ++b) {
                    vf8 x;
                    std::memcpy(&x, row + 8 * b, sizeof x);  // rows hold kMaxFrames
                    x = input8(x);
                    // Stored as eight frames of one lane; the transpose below turns each 8 x 8
                    // tile so that frame_in_[g][p][c] holds the eight lanes of frame c.
                    std::memcpy(lane_in_[g][p][b][l], &x, sizeof x);
                }
            }
    for (int g = 0; g < G; ++g)
        for (int p = 0; p < 6; ++p)
            for (int b = 0; b < (frames + 7) / 8; ++b) transpose8x8(lane_in_[g][p][b], frame_in_[g][p] + 8 * b);

    alignas(32) float tmp[16][8];
    // Collects one field of eight voices, lane l from list[8 * g + l]. The write-back at the end
    // relies on the same lane order.
    auto gather = [&](int g, auto field) {
        vf8 r;
        for (int l = 0; l < 8; ++l) r[l] = field(list[8 * g + l]);
        return r;
    };
    // Voice state lives in these locals for the whole chunk; the member arrays are out of date
    // until the write-back.
    vf8 ph[G][kOps], last[G][kOps], earlier[G][kOps];
    vf8 mono_x[G], mono_y[G], left_x[G], left_y[G], right_x[G], right_y[G];
    vf8 exp_arg[G], exp_val[G], pow_arg[G], pow_val[G];
    for (int g = 0; g < G; ++g) {
        for (int k = 0; k < kOps; ++k) {
            ph[g][k] = gather(g, [&](int v) { return phase_[v][k]; });
            last[g][k] = gather(g, [&](int v) { return last_[v][k]; });
            earlier[g][k] = gather(g, [&](int v) { return earlier_[v][k]; });
        }
        mono_x[g] = gather(g, [&](int v) { return mono_x_[v]; }), mono_y[g] = gather(g, [&](int v) { return mono_y_[v]; });
        left_x[g] = gather(g, [&](int v) { return left_x_[v]; }), left_y[g] = gather(g, [&](int v) { return left_y_[v]; });
        right_x[g] = gather(g, [&](int v) { return right_x_[v]; });
        right_y[g] = gather(g, [&](int v) { return right_y_[v]; });
        exp_arg[g] = gather(g, [&](int v) { return exp_arg_[v]; }), exp_val[g] = gather(g, [&](int v) { return exp_val_[v]; });
        pow_arg[g] = gather(g, [&](int v) { return pow_arg_[v]; }), pow_val[g] = gather(g, [&](int v) { return pow_val_[v]; });
    }
    const vf8 zero = splat8(0.0f);
    const vf8 inv2pi = splat8(kInvTwoPi);

    for (int c = 0; c < frames; ++c) {
        vf8 f[G], R[G], L[G], I[G], e[G];
        for (int g = 0; g < G; ++g) {
            vf8 in[6];
            for (int p = 0; p < 6; ++p) std::memcpy(&in[p], frame_in_[g][p][c], sizeof in[p]);
            const vf8 x = clamp8(in[kVOct] + splat8(base) + splat8(rows_[kFine][c] / 1200.0f), -64.0f, 64.0f);
            // A held pitch skips the scalar work for the whole group; otherwise just the lanes
            // that moved call std::exp2, the same function render_frames uses.
            if (any8(x != exp_arg[g])) {
                for (int l = 0; l < 8; ++l)
                    if (x[l] != exp_arg[g][l]) {
                        exp_arg[g][l] = x[l];
                        exp_val[g][l] = std::exp2(x[l]);
                    }
            }
            const vf8 fr =
                splat8(440.0f) * exp_val[g] * (splat8(1.0f) + splat8(15.0f * rows_[kPitchDepth][c]) * in[kPitchMod]);
            f[g] = fr < splat8(0.01f) ? splat8(0.01f) : (splat8(top) < fr ? splat8(top) : fr);
            R[g] = clamp8(splat8(rows_[kRatio][c]) + splat8(7.5f * rows_[kRatioDepth][c]) * in[kRatioMod], 0.5f, 8.0f);
            const vf8 xi =
                clamp8(splat8(rows_[kIndex][c]) + splat8(rows_[kIndexDepth][c]) * in[kIndexMod], 0.0f, 1.0f);
            L[g] = clamp8(splat8(rows_[kModLevel][c]) + splat8(rows_[kLevelDepth][c]) * in[kLevelMod], 0.0f, 1.0f);
            if (any8(xi != pow_arg[g])) {
                for (int l = 0; l < 8; ++l)
                    if (xi[l] != pow_arg[g][l]) {
                        pow_arg[g][l] = xi[l];
                        pow_val[g][l] = std::pow(xi[l], 1.7f);
                    }
            }
            I[g] = L[g] * splat8(6.0f) * splat8(kPi) * pow_val[g];
            {
                const vf8 spread = splat8(A.spread_fixed) + splat8(A.spread_ratio) * R[g];
                const vf8 room = splat8(swing_top) / f[g] - splat8(1.0f);
                const vf8 held = room > zero ? room / spread : zero;
                I[g] = I[g] * spread > room ? held : I[g];
            }
            e[g] = splat8(8.0f * rows_[kFmDepth][c]) * in[kFm];
        }
        const vf8 fbk = splat8(rows_[kFbk][c]);
        auto op = [&](int g, int k, vf8 mod_rad, bool carrier) {
            const vf8 p = ph[g][k] + mod_rad * inv2pi;
            return table_sin8(pairs, carrier ? p + e[g] : p);
        };
        auto feedback = [&](int g, int k) { return fbk * (last[g][k] + earlier[g][k]) * splat8(0.5f); };
        vf8 s[G][kOps];
        // Vector form of the switch in run_algorithm. Each each() call finishes a stage for the
        // groups before the next stage reads its results.
        switch (algo) {
            case kBass:
                each([&](int g) { s[g][5] = op(g, 5, feedback(g, 5), false); });
                each([&](int g) { s[g][4] = op(g, 4, splat8(0.7f) * I[g] * s[g][5], false); });
                each([&](int g) { s[g][3] = op(g, 3, splat8(0.7f) * I[g] * s[g][4], false); });
                each([&](int g) { s[g][2] = op(g, 2, splat8(0.7f) * I[g] * s[g][3], false); });
                each([&](int g) { s[g][1] = op(g, 1, splat8(0.7f) * I[g] * s[g][2], false); });
                each([&](int g) { s[g][0] = op(g, 0, I[g] * s[g][1] + splat8(0.5f) * I[g] * s[g][5], true); });
                break;
            case kPad:
                each([&](int g) {
                    for (int k = 1; k < kOps; ++k) s[g][k] = op(g, k, zero, false);
                });
                each([&](int g) {
                    s[g][0] = op(g, 0, I[g] * (s[g][1] + s[g][2] + s[g][3] + s[g][4] + s[g][5]) * splat8(0.2f), true);
                });
                break;
            case kTine:
                each([&](int g) {
                    s[g][5] = op(g, 5, feedback(g, 5) * splat8(0.5f), false);
                    s[g][3] = op(g, 3, zero, false);
                    s[g][1] = op(g, 1, zero, false);
                });
                each([&](int g) {
                    s[g][4] = op(g, 4, I[g] * s[g][5], true);
                    s[g][2] = op(g, 2, I[g] * s[g][3], true);
                    s[g][0] = op(g, 0, I[g] * s[g][1], true);
                });
                break;
            case kBell:
                each([&](int g) {
                    s[g][2] = op(g, 2, feedback(g, 2), false);
                    s[g][5] = op(g, 5, zero, false);
                });
                each([&](int g) {
                    s[g][1] = op(g, 1, I[g] * s[g][2], false);
                    s[g][4] = op(g, 4, I[g] * s[g][5], false);
                });
                each([&](int g) {
                    s[g][0] = op(g, 0, I[g] * s[g][1], true);
                    s[g][3] = op(g, 3, I[g] * s[g][4], true);
                });
                break;
            case kBrass:
                each([&](int g) {
                    s[g][2] = op(g, 2, zero, false);
                    s[g][4] = op(g, 4, zero, false);
                    s[g][5] = op(g, 5, zero, false);
                });
                each([&](int g) {
                    s[g][1] = op(g, 1, I[g] * s[g][2], false);
                    s[g][3] = op(g, 3, I[g] * s[g][4], false);
                });
                each([&](int g) {
                    s[g][0] = op(g, 0, I[g] * s[g][1] + I[g] * s[g][3] + splat8(0.15f) * s[g][5], true);
                });
                break;
            default:
                each([&](int g) {
                    for (int k = 0; k < kOps; ++k) s[g][k] = op(g, k, zero, true);
                });
                break;
        }
        const float* det = det_[c];
        // A one-pole high-pass: a constant input of 1 comes out as 1, 0.995, 0.990 and so on down
        // to 0. At 48 kHz the corner is near 38 Hz. The previous input and output are references
        // and are updated here, so each channel needs its own pair and one call per frame.
        auto dc_block8 = [](vf8 x, vf8& xp, vf8& yp) {
            const vf8 y = x - xp + splat8(0.995f) * yp;
            xp = x;
            yp = y;
            return y;
        };
        auto saturate8 = [](vf8 y) {
            return y / reinterpret_cast<vf8>(_mm256_sqrt_ps(reinterpret_cast<__m256>(splat8(1.0f) + y * y)));
        };
        const vf8 gain = splat8(A.gain);
        for (int g = 0; g < G; ++g) {
            for (int k = 0; k < kOps; ++k) {
                earlier[g][k] = last[g][k];
                last[g][k] = s[g][k];
                const vf8 dt = f[g] * splat8(A.ratio[k]) * (A.ratio_scaled[k] ? R[g] : splat8(1.0f)) *
                               splat8(det[k]) * splat8(inv_sr);
                vf8 p = ph[g][k] + dt;
                const vi8 wrap = p >= splat8(1.0f);
                // The floor is taken only when some lane has completed a turn; the other lanes
                // keep p as it is.
                if (any8(wrap))
                    p = wrap ? p - reinterpret_cast<vf8>(_mm256_floor_ps(reinterpret_cast<__m256>(p))) : p;
                ph[g][k] = p;
            }
            // s is scaled after the histories have taken it, as in render_frames.
            if (algo == kDrone)
                for (int k = 1; k < kOps; ++k) s[g][k] *= L[g];
            if (!stereo) {
                vf8 sum = zero;
                for (int k = 0; k < kOps; ++k)
                    if (A.carrier[k]) sum += s[g][k];
                const vf8 y = dc_block8(saturate8(gain * sum), mono_x[g], mono_y[g]);
                std::memcpy(frame_out_[g][0][c], &y, sizeof y);
            } else {
                vf8 l = zero, r = zero;
                for (int k = 0; k < kOps; ++k) {
                    if (!A.carrier[k]) continue;
                    l += s[g][k] * splat8(pan_l_[c][k]);
                    r += s[g][k] * splat8(pan_r_[c][k]);
                }
                const vf8 yl = dc_block8(saturate8(gain * l), left_x[g], left_y[g]);
                const vf8 yr = dc_block8(saturate8(gain * r), right_x[g], right_y[g]);
                std::memcpy(frame_out_[g][0][c], &yl, sizeof yl);
                // Filled whenever Stereo is on; whether it reaches an output row is decided by
                // right_row after the loop.
                std::memcpy(frame_out_[g][1][c], &yr, sizeof yr);
            }
        }
    }

    for (int g = 0; g < G; ++g) {
        const int* group = list + 8 * g;
        for (int o = 0; o < (right_row ? 2 : 1); ++o) {
            int c = 0;
            for (; c + 8 <= frames; c += 8) {
                // Turns eight frames of eight lanes into one run of eight frames per voice, ready
                // to copy into that voice's row.
                transpose8x8(frame_out_[g][o] + c, tmp);
                for (int l = 0; l < 8; ++l) std::memcpy(out(o, group[l]) + f0 + c, tmp[l], sizeof tmp[l]);
            }
            // The leftover frames are copied singly so that nothing past the chunk is written:
            // with 20 frames the loop above stops at 16 and this handles four.
            for (int l = 0; l < 8; ++l)
                for (int r = c; r < frames; ++r) out(o, group[l])[f0 + r] = frame_out_[g][o][r][l];
        }
        // Hands the state back to the members. Without it the next chunk would start from old
        // phases, whichever renderer the voice falls to. A new per-voice state field needs both a
        // gather above and a line here.
        for (int l = 0; l < 8; ++l) {
            const int v = group[l];
            for (int k = 0; k < kOps; ++k)
                phase_[v][k] = ph[g][k][l], last_[v][k] = last[g][k][l], earlier_[v][k] = earlier[g][k][l];
            mono_x_[v] = mono_x[g][l], mono_y_[v] = mono_y[g][l];
            left_x_[v] = left_x[g][l], left_y_[v] = left_y[g][l];
            right_x_[v] = right_x[g][l], right_y_[v] = right_y[g][l];
            exp_arg_[v] = exp_arg[g][l], exp_val_[v] = exp_val[g][l];
            pow_arg_[v] = pow_arg[g][l], pow_val_[v] = pow_val[g][l];
        }
    }
}

#endif

// Moves the phases to where they would be had the operators run on during the sleep. It uses the
// parameter targets and leaves the inlets out, so modulation during the sleep is not followed.
// Histories and DC blockers keep their values.
void MacroFMOsc::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices || !std::isfinite(ms)) return;
    const AlgoTable& A = kAlgos[std::clamp(algo_, 0, 5)];
    const double f0 = base_frequency_exact(octave_, tune_, fine_.get_target());
    const double D = detune_.get_target();
    const double R = ratio_.get_target();
    for (int k = 0; k < kOps; ++k) {
        // The same product as the per-frame step, in double because a long sleep spans many turns
        // and the fraction is what counts: 251 ms at 440 Hz is 110.44 turns.
        const double fk = f0 * A.ratio[k] * (A.ratio_scaled[k] ? R : 1.0) * std::exp2(D * A.detune_cents[k] / 1200.0);
        phase_[voice][k] = advance_turns(phase_[voice][k], (ms / 1000.0) * fk);
    }
}

// Covers all voice slots, whether in use or not. The smoothers are left alone, so a glide in
// progress continues, and the cached powers can stay because they depend on nothing but their
// stored arguments.
void MacroFMOsc::panic() {
    for (int v = 0; v < kMaxVoices; ++v) {
        for (int k = 0; k < kOps; ++k) phase_[v][k] = last_[v][k] = earlier_[v][k] = 0.0f;
        mono_x_[v] = mono_y_[v] = left_x_[v] = left_y_[v] = right_x_[v] = right_y_[v] = 0.0f;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MacroFMOsc) { return new MacroFMOsc(); }
