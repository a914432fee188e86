/*
 * Renders a struck bar for each awake voice: a gate edge starts a short noise burst, a one-pole
 * mallet filter softens it, and the result excites either four two-pole resonators or a larger
 * bank of band-passes. process() turns the smoothed parameters into per-frame rows, packs the
 * block's constants, passes over voices at rest, then sends the others eight at a time to
 * render_lanes and the remainder to render_voice. Coefficients are cached in the voice beside the
 * key values they were worked out from, and are recomputed when a key differs. A voice may change
 * renderer from one block to the next, so both must follow the same arithmetic and leave the same
 * state behind.
 */
#include "modules/physical/amber_bar.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "modules/gate_rows.h"
#include "dsp/fast_math.h"
#include "dsp/float8.h"
#include "dsp/wide_math.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Shared with the pluck; the type id goes in at bit 40.
constexpr uint64_t kStringBarSalt = 0xC2B2AE3D27D4EB4Full;
// Limit on the summed bar bank. The renderers test it as a negated "less than", so a NaN sum trips
// it as well as a huge one.
constexpr float kRunaway = 1.0e6f;

// Mode frequency ratios; a negative entry is a fixed mode at that many Hz.
constexpr float kAmberRatio[8][4] = {
    {1.0f, 3.99f, 10.65f, -2443.0f}, {1.0f, 3.0f, 6.0f, -2443.0f},     {1.0f, 2.01f, 3.9f, 14.37f},
    {1.0f, 4.08f, 6.669f, -3725.0f}, {1.0f, 2.777f, 7.378f, 15.377f}, {1.0f, 2.777f, 7.378f, 15.377f},
    {1.0f, 1.004f, 1.013f, 2.377f},  {1.0f, 1.217f, 1.475f, 1.729f}};
// Pole radius per sample at 48 kHz for Decay 0.5.
constexpr float kAmberRadius[8][4] = {
    {0.9996f, 0.9994f, 0.9994f, 0.999f},   {0.9996f, 0.9994f, 0.9994f, 0.999f},
    {0.99995f, 0.99991f, 0.99992f, 0.9999f}, {0.999f, 0.999f, 0.999f, 0.999f},
    {0.996f, 0.994f, 0.994f, 0.99f},       {0.99996f, 0.99994f, 0.99994f, 0.9999f},
    {0.9999f, 0.9999f, 0.9999f, 0.999f},   {0.999f, 0.999f, 0.999f, 0.999f}};
// The top bar mode takes its gain from this table and the brightness, not from the strike
// position.
constexpr float kAmberMode3Gain[8] = {0.008f, 0.008f, 0.015f, 0.02f, 0.008f, 0.004f, 0.004f, 0.03f};
constexpr float kAmberDirect[8] = {0.09375f, 0.09375f, 0.078125f, 0.140625f, 0.046875f, 0.101562f, 0.070312f, 0.078125f};

// Rounds tiny values to exactly zero: anything below about 3e-33 is lost when added to 1e-25, and
// the subtraction then leaves 0. It depends on the two operations being done as written;
// reassociating float maths would cancel them out.
inline float flush25(float x) { return (x + 1e-25f) - 1e-25f; }

// The Modal stretch curve of Structure.
inline float modal_stretch(float S) {
    // The pieces join without a jump: S = 0 gives -0.0625, 0.25 to 0.3 gives 0 (evenly spaced
    // modes), 0.6 gives 0.5 and 0.9 gives 1.0. The cosine piece starts at 1.0 and ends at 2.0 for
    // S = 1.
    if (S < 0.25f) return -0.25f * (0.25f - S);
    if (S < 0.3f) return 0.0f;
    if (S < 0.9f) return (S - 0.3f) * 1.6666666f;
    const float u = 10.0f * (S - 0.9f);
    return 1.5f - 0.5f * std::cos(kPi * u * u);
}

}  // namespace

AmberBar::AmberBar() {
    type_id = 335;
    is_poly = true;
    is_anchor = true;
    reports_activity = true;
    has_tail = true;
    is_passive = false;
    // Has to agree with the renderers and skip_resting_voice, which read the gate from input row
    // 2.
    gate_port = 2;
    voices_[0].vel_gain = 1.0f;
    // Kept in seed_ so that reset_now can restart the same noise streams; the voice index passed
    // along with it tells the voices apart.
    seed_ = physical_class_seed(kStringBarSalt ^ (static_cast<uint64_t>(335) << 40));
    for (int v = 0; v < kMaxVoices; ++v) seed_voice_stream(voices_[v].rng, seed_, v);
    invalidate_caches();
}

// NaN equals nothing, itself included, so the next "x == key" test fails and the coefficients are
// worked out before they are used. The key_ fields belong to the four-mode bar and the mkey_
// fields to the Modal bank.
void AmberBar::invalidate_caches() {
    for (Voice& vc : voices_)
        vc.key_pitch = vc.key_factor = vc.key_model1 = vc.key_pos = vc.key_bright = vc.key_model2 = vc.mkey_pitch =
            vc.mkey_decay = vc.mkey_bright = vc.mkey_structure = nan_key();
}

// A held gate keeps a voice active even when it is silent; after release the decaying peak carries
// it until the tail drops to kActiveLevel.
bool AmberBar::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    return voices_[voice].prev_gate >= 0.5f || voices_[voice].peak > kActiveLevel;
}

void AmberBar::set_param(int index, float value) {
    // A non-finite value leaves the old setting in place. std::clamp would let a NaN through to
    // the smoothers, and converting it to int for the model would be undefined.
    if (!std::isfinite(value)) return;
    switch (index) {
        // Octave and tune bypass the smoothers: process() reads them once per block, so a change
        // lands as a step at a block boundary.
        case 0: octave_ = value; return;
        case 1: tune_ = value; return;
        case 2: sm_[kFine].set(value); return;
        // Truncates, so 3.9 selects model 3. The bar tables have rows 0 to 7 only, so 8 has to be
        // the value that takes the Modal branch.
        case 3: model_ = static_cast<int>(std::clamp(value, 0.0f, 8.0f)); return;
        case 4: sm_[kStructure].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 5: sm_[kDecay].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 6: sm_[kBright].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 7: sm_[kMallet].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 8: sm_[kPosition].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 9: choke_ = value >= 0.5f; return;
        case 10: sm_[kPitchDepth].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 11: sm_[kDecayMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        case 12: sm_[kBrightMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        default: return;
    }
}

// Only raises the flag; the voices are cleared by reset_now, which process() hands to
// begin_physical_block together with this flag.
void AmberBar::panic() { reset_.raise(); }

// Puts the voices at rest and restarts their noise from the stored seed. The coefficient arrays
// are not cleared: invalidating the keys is enough, because each is rebuilt before its next use.
void AmberBar::reset_now() {
    for (int v = 0; v < kMaxVoices; ++v) {
        Voice& vc = voices_[v];
        vc.prev_gate = vc.strike = vc.softness = vc.mallet = vc.e1 = vc.e2 = vc.peak = 0.0f;
        vc.vel_gain = 1.0f;
        for (int k = 0; k < 4; ++k) vc.y1[k] = vc.y2[k] = 0.0f;
        for (int k = 0; k < kModalModes; ++k) vc.s1[k] = vc.s2[k] = 0.0f;
        seed_voice_stream(vc.rng, seed_, v);
    }
    invalidate_caches();
    last_sr_ = 0.0f;
    snap_all(list_);
}

// Without library_math_ the scalar path uses the same wide:: functions as render_lanes, so a voice
// keeps its pitch when it changes renderer. With it set, process() keeps all voices on the scalar
// path.
float AmberBar::pitch_exp2(float x) const { return library_math_ ? std::exp2(x) : wide::exp2(x); }
float AmberBar::mode_cos(float a) const { return library_math_ ? std::cos(a) : wide::cos(a); }

// The vector loop in render_voice loads and stores eight entries per step, so any other mode count
// would run past the ends of the coefficient arrays.
static_assert(AmberBar::kModalModes % 8 == 0, "the Modal coefficients run eight modes a vector");

void AmberBar::process(int frames, float sr) {
    // Comes before any rendering because it may reset the voices or drop their caches. The sample
    // rate is part of no cache key, so coefficients from another rate are discarded through the
    // invalidate_caches callback and not by a key test.
    if (!begin_physical_block(frames, sr, reset_, last_sr_, [this] { reset_now(); }, [this] { invalidate_caches(); }))
        return;
    const int n = voice_count();
    // Per-sample decay factors are given for 48 kHz and raised to this power. At 96 kHz kr is 0.5,
    // so 0.9995 becomes about 0.99975 per sample and the decay per second stays the same.
    const float kr = 48000.0f / sr;
    const float pk_dec = std::pow(0.9995f, kr);
    fill_smoother_rows(list_, rows_, frames, sr, true);

    // Strike length, weight, position gains and the Modal stretch per frame,
    // recomputed only where Mallet, Position or Structure move.
    float last_m = nan_key(), last_p = nan_key(), last_s = nan_key();
    for (int i = 0; i < frames; ++i) {
        const float M = rows_[kMallet][i], P = rows_[kPosition][i], S = rows_[kStructure][i];
        // The i == 0 test forces a computation on the first frame, so the copies from i - 1 never
        // read before the row.
        if (i == 0 || !(M == last_m)) {
            last_m = M;
            // The length in samples halves twice over the Mallet range: at 48 kHz M = 0 gives 192
            // (4 ms), 0.5 gives 96 and 1 gives 48. The weight grows from 0.1 to 1.9 meanwhile, so
            // shorter strikes hit harder.
            derived_[kStrikeLen][i] = 0.001f * sr * std::exp2(2.0f * (1.0f - M));
            derived_[kStrikeWeight][i] = 0.1f + 1.8f * M;
        } else {
            derived_[kStrikeLen][i] = derived_[kStrikeLen][i - 1];
            derived_[kStrikeWeight][i] = derived_[kStrikeWeight][i - 1];
        }
        if (i == 0 || !(P == last_p)) {
            last_p = P;
            // The lowest mode is silent at either end of the bar and strongest at P = 0.5. This
            // row already holds the 0.2 scale, while kP1 and kP2 get theirs in the renderers along
            // with the brightness factor.
            derived_[kG0][i] = 0.2f * 0.12f * std::sin(kPi * P);
            derived_[kP1][i] = -0.03f * std::sin(3.9f * kPi * P + 0.05f);
            derived_[kP2][i] = 0.11f * std::sin(11.0f * kPi * P - 0.05f);
        } else {
            for (int d : {kG0, kP1, kP2}) derived_[d][i] = derived_[d][i - 1];
        }
        if (i == 0 || !(S == last_s)) {
            last_s = S;
            const float s = modal_stretch(S);
            // Must match the q used where the renderers build the mode spacing, since the
            // normaliser below is the reciprocal of the third mode's spacing.
            const float q = s < 0.0f ? 0.93f : 0.98f;
            derived_[kStretch][i] = s;
            // Keeps the third mode at 3 times the played frequency whatever Structure does. With s
            // = 0.5 and q = 0.98 the spacings start 1, 1.5, 1.99, and this is 1/1.99, so the
            // lowest mode falls to about half the played frequency.
            derived_[kNorm][i] = 1.0f / (1.0f + s + s * q);
        } else {
            derived_[kStretch][i] = derived_[kStretch][i - 1];
            derived_[kNorm][i] = derived_[kNorm][i - 1];
        }
    }

    BlockConstants K;
    K.sr = sr;
    K.kr = kr;
    K.pk_dec = pk_dec;
    K.model = model_;
    // A float copy, so the model can be compared with the NaN-able float keys in the voices.
    K.model_key = static_cast<float>(K.model);
    K.choke = choke_;
    // Pitch is counted in octaves from 440 Hz: octave 3 with no tuning, fine or input gives x = 0
    // and thus 440 Hz. Tune is in semitones, hence the division by 12.
    K.octave_term = octave_ - 3.0f;
    K.tune_term = tune_ / 12.0f;
    K.nyquist = 0.5f * sr;
    int list[kMaxVoices];
    int count = 0;
    // Packs the voices that need rendering into a dense list so that lanes are not spent on idle
    // ones. A voice that skip_resting_voice accepts has already had its output and state dealt
    // with.
    for (int v = 0; v < n; ++v)
        if (awake(v) && !(skip_silence_ && skip_resting_voice(v, frames, pk_dec))) list[count++] = v;
    int k = 0;
    // render_lanes has no plain-coefficient or library-maths variant, so any of these switches
    // sends the whole block to render_voice.
    if (!scalar_voices_ && !plain_coefficients_ && !library_math_) {
        if (K.model != kModalModel) {
            // The fixed modes sit at the same frequency whatever the pitch.
            for (int m = 0; m < 4; ++m) {
                const float ratio = kAmberRatio[K.model][m];
                // A pitched mode makes this negative, passes the halving loop untouched and gets a
                // 0 below; render_lanes works out its cosine from the pitch.
                float fk = -ratio;
                while (fk > K.nyquist) fk *= 0.5f;
                K.fixed_cos[m] = ratio < 0.0f ? mode_cos(kTwoPi * fk / sr) : 0.0f;
            }
        }
        // With 19 voices listed, two groups of eight run here and the last three go to
        // render_voice.
        for (; k + 8 <= count; k += 8) render_lanes(list + k, frames, K);
    }
    for (; k < count; ++k) render_voice(list[k], frames, K);
}

// Returns true only when it has finished the block for this voice: output zeroed, gate remembered
// and peak decayed. On false nothing has been changed and the voice must be rendered.
bool AmberBar::skip_resting_voice(int v, int frames, float pk_dec) {
    Voice& vc = voices_[v];
    float last = 0.0f;
    // A held gate, a strike still running or a gate that rises within the block all need real
    // rendering. With the strike spent no noise is drawn, so skipping leaves the random stream
    // exactly where rendering would.
    if (vc.prev_gate >= 0.5f || vc.strike > 0.0f || !gate_row_stays_low(*this, 2, v, frames, last)) return false;
    // The magnitude bits of the mallet, the excitation and every mode: zero
    // only at rest (a NaN is not).
    uint32_t bits = 0;
    // Masking the sign bit makes -0.0 count as zero, and OR-ing the words lets one test at the end
    // cover the whole state.
    const auto take = [&bits](float x) {
        uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        bits |= b & 0x7FFFFFFFu;
    };
    for (float x : {vc.mallet, vc.e1, vc.e2}) take(x);
    for (int k = 0; k < 4; ++k) take(vc.y1[k]), take(vc.y2[k]);
    for (int k = 0; k < kModalModes; ++k) take(vc.s1[k]), take(vc.s2[k]);
    if (bits != 0) return false;
    // The bank rings from rest on zeros; the coefficient caches are worked
    // out from their keys alone and are brought up to date when the voice
    // next runs.
    vc.prev_gate = finite_or_zero(last);
    // Multiplied frame by frame, as render_voice does for a zero output, so the peak ends up with
    // the same rounding as if the voice had run; a single power could differ in the last bits.
    if (vc.peak != 0.0f)
        for (int i = 0; i < frames; ++i) vc.peak *= pk_dec;
    if (float* out = output_row(*this, 0, v)) std::memset(out, 0, sizeof(float) * static_cast<size_t>(frames));
    ++silent_blocks_;
    return true;
}

// The scalar form of the voice, one frame at a time. render_lanes repeats these steps in the same
// order, so a change to the arithmetic here has to be made there too, or the sound of a voice
// would depend on how many others are awake.
void AmberBar::render_voice(int v, int frames, const BlockConstants& K) {
    const float sr = K.sr, kr = K.kr, pk_dec = K.pk_dec, nyquist = K.nyquist;
    const float octave_term = K.octave_term, tune_term = K.tune_term;
    const int model = K.model;
    const float model_key = K.model_key;
    const bool choke = K.choke;
    {
        Voice& vc = voices_[v];
        const float* in_pitch = input_row(*this, 0, v);
        const float* in_pmod = input_row(*this, 1, v);
        const float* in_gate = input_row(*this, 2, v);
        const float* in_vel = input_row(*this, 3, v);
        const float* in_decay = input_row(*this, 4, v);
        const float* in_bright = input_row(*this, 5, v);
        float* out = output_row(*this, 0, v);
        for (int i = 0; i < frames; ++i) {
            // 1-3: inputs, strike, noise.
            const float dec = clamp_lo_nan(rows_[kDecay][i] + rows_[kDecayMod][i] * finite_or_zero(in_decay[i]), 0.0f, 1.0f);
            const float br = clamp_lo_nan(rows_[kBright][i] + rows_[kBrightMod][i] * finite_or_zero(in_bright[i]), 0.0f, 1.0f);
            const float gate = finite_or_zero(in_gate[i]);
            // Strikes on the rising edge only; prev_gate lives in the voice, so a gate held across
            // a block boundary does not strike again.
            if (gate >= 0.5f && vc.prev_gate < 0.5f) {
                const float vel = finite_or_zero(in_vel[i]);
                const bool partial = vel > 0.0f && vel < 1.0f;
                // Velocity spans 36 dB: 0.5 gives 10^-0.9, about 0.126, with softness 0.5. A
                // velocity of 0 or less, or of 1 or more, counts as a full, hard strike.
                vc.vel_gain = partial ? std::pow(10.0f, 1.8f * (vel - 1.0f)) : 1.0f;
                vc.softness = partial ? 1.0f - vel : 0.0f;
                // A new strike restarts the countdown without clearing the resonators, so a
                // repeated note adds to the ringing one.
                vc.strike = derived_[kStrikeLen][i];
            }
            vc.prev_gate = gate;
            float u = 0.0f;
            // The length may be fractional: 88.2 samples give 89 frames of noise, since the last
            // one starts with 0.2 left. The count then rests slightly below zero, which is why the
            // tests ask for "> 0".
            if (vc.strike > 0.0f) {
                u = vc.vel_gain * noise_bipolar(vc.rng);
                vc.strike -= 1.0f;
            }
            // 4-5: pitch, mallet filter.
            const float x = rows_[kFine][i] / 1200.0f +
                            (finite_or_zero(in_pitch[i]) + rows_[kPitchDepth][i] * finite_or_zero(in_pmod[i]) +
                             octave_term + tune_term);
            // Softness 0 passes the noise unchanged; higher values smooth it and make it quieter.
            // Once the strike is over u is 0 and the filter's memory fades by the softness factor
            // each sample.
            vc.mallet = (1.0f - vc.softness) * u + vc.softness * vc.mallet;
            const float e = derived_[kStrikeWeight][i] * vc.mallet;
            float o;
            if (model != kModalModel) {
                // 7-9: bar coefficients on pitch, decay factor and model; gains on position, brightness and model.
                float dfac = std::exp2(2.0f * (0.5f - dec));
                // Shortens the ring once the gate is low. At Decay 0.5 the factor goes from 1 to
                // 48, so a radius of 0.9996 becomes about 0.981 per sample at 48 kHz. As part of
                // the key, the factor triggers new radii on each gate change.
                if (choke && gate < 0.5f) dfac *= 48.0f;
                if (!(x == vc.key_pitch && dfac == vc.key_factor && model_key == vc.key_model1)) {
                    // The radii follow the decay factor and model only.
                    const bool radii = plain_coefficients_ || !(dfac == vc.key_factor && model_key == vc.key_model1);
                    // The keys are overwritten only after radii has compared the old ones; storing
                    // them earlier would make every change look like a move of pitch alone.
                    vc.key_pitch = x;
                    vc.key_factor = dfac;
                    vc.key_model1 = model_key;
                    const float f = clamp_lo_nan(440.0f * pitch_exp2(x), 20.0f, 20000.0f);
                    for (int k = 0; k < 4; ++k) {
                        const float ratio = kAmberRatio[model][k];
                        // A mode above Nyquist is dropped by octaves until it fits: ratio 15.377
                        // at 2000 Hz asks for 30754 Hz, which becomes 15377 Hz at a 48 kHz rate.
                        float fk = ratio < 0.0f ? -ratio : f * ratio;
                        while (fk > nyquist) fk *= 0.5f;
                        if (radii) {
                            // The table's radius is for 48 kHz and Decay 0.5, where the exponent
                            // is 1. A larger exponent pulls the pole inward and shortens the ring.
                            vc.radius[k] = std::pow(kAmberRadius[model][k], kr * dfac);
                            vc.b2[k] = -vc.radius[k] * vc.radius[k];
                        }
                        // A two-pole resonator has feedback 2r cos(w) and -r^2, so a move of pitch
                        // alone changes this term and can reuse the radius and b2. That spares
                        // four pow calls per sample under pitch modulation.
                        vc.b1[k] = 2.0f * vc.radius[k] * mode_cos(kTwoPi * fk / sr);
                    }
                }
                const float P = rows_[kPosition][i];
                // The derived position rows depend on P alone, so P stands for them in the key.
                if (!(P == vc.key_pos && br == vc.key_bright && model_key == vc.key_model2)) {
                    vc.key_pos = P;
                    vc.key_bright = br;
                    vc.key_model2 = model_key;
                    // Runs from about 0.71 to 1.41 and is applied once more for each higher mode,
                    // so brightness tilts the bank and leaves the lowest mode alone.
                    const float b = std::exp2(br - 0.5f);
                    vc.gain[0] = derived_[kG0][i];
                    vc.gain[1] = 0.2f * b * derived_[kP1][i];
                    vc.gain[2] = 0.2f * b * b * derived_[kP2][i];
                    vc.gain[3] = 0.2f * b * b * b * kAmberMode3Gain[model];
                }
                // 10: the bar bank on the excitation's second difference.
                const float d = e - vc.e2;
                float sum = 0.0f;
                for (int k = 0; k < 4; ++k) sum += resonator_step(vc.y1[k], vc.y2[k], vc.b1[k], vc.b2[k], vc.gain[k] * d);
                // The older sample must be moved before e1 is overwritten. The bank is driven by
                // the excitation minus its value two samples ago, so a constant level does not
                // feed it.
                vc.e2 = vc.e1;
                vc.e1 = e;
                // Audio-rate pitch modulation switches the coefficients every sample;
                // a bank that runs away from it starts again from rest.
                if (!(std::fabs(sum) < kRunaway)) {
                    // Only the resonators are cleared. The mallet and excitation history carry on,
                    // so the direct part of the strike is still heard in this frame.
                    for (int k = 0; k < 4; ++k) vc.y1[k] = vc.y2[k] = 0.0f;
                    sum = 0.0f;
                }
                o = kAmberDirect[model] * e + sum;
            } else {
                // 11: the Modal body, 24 trapezoidal band-passes. The mode
                // coefficients follow pitch, decay, brightness and Structure only.
                const float S = rows_[kStructure][i];
                if (!(x == vc.mkey_pitch && dec == vc.mkey_decay && br == vc.mkey_bright && S == vc.mkey_structure)) {
                    // Read before the keys are replaced, for the same reason as radii above; a
                    // move of pitch alone then keeps spacing and damping.
                    const bool shape = !(dec == vc.mkey_decay && br == vc.mkey_bright && S == vc.mkey_structure);
                    vc.mkey_pitch = x;
                    vc.mkey_decay = dec;
                    vc.mkey_bright = br;
                    vc.mkey_structure = S;
                    const float f = clamp_lo_nan(440.0f * pitch_exp2(x), 20.0f, 20000.0f);
                    // The lowest mode's frequency in cycles per sample, already corrected so that
                    // the third mode stays in tune.
                    const float step = (f / sr) * derived_[kNorm][i];
                    if (plain_coefficients_ || shape) {
                        // Spacing and damping factors; a moving pitch alone keeps them.
                        const float A = fast_exp2(dec * 79.7f * 0.083333336f);
                        // With Decay, Structure and Brightness within 0 to 1, w is too, so rho
                        // lies between 0.15 and 1. At w = 1 the modes share one damping figure; at
                        // Brightness 0 each has 15% of the one before, so the upper modes die away
                        // quickly.
                        const float w = (1.0f - 0.3f * dec) * (1.0f - 0.3f * S) * br;
                        const float rho = 0.15f + 0.85f * w * (2.0f - w);
                        const float s = derived_[kStretch][i];
                        // The smaller q for a negative stretch keeps the spacing above zero. At s
                        // = -0.0625 over 24 modes the spacing falls to about 0.27; with 0.98 it
                        // would pass below zero and give negative frequencies.
                        const float q = s < 0.0f ? 0.93f : 0.98f;
                        // The damping figure ends up as Q, so larger means a longer ring: A grows
                        // from 1 to about 100 across Decay, taking the first entry from 500 to
                        // about 5 million.
                        float mk = 1.0f, qk = 1.0f, ck = 500.0f * A * A;
                        for (int k = 0; k < kModalModes; ++k) {
                            vc.m_spacing[k] = mk;
                            vc.m_damping[k] = ck;
                            mk += s * qk;
                            qk *= q;
                            ck *= rho;
                        }
                    }
                    if (plain_coefficients_) {
                        for (int k = 0; k < kModalModes; ++k) {
                            // Modes at or past Nyquist are held at 0.499, where the gain below is
                            // only 0.0005, so they all but vanish without folding back.
                            const float fn = std::min(0.499f, static_cast<float>(k + 1) * step * vc.m_spacing[k]);
                            const float Q = 1.0f + fn * vc.m_damping[k];
                            const float fn2 = fn * fn;
                            // A polynomial standing in for tan(pi * fn): at 0.25 it gives about
                            // 0.998, where the tangent is 1. It stays near 4.5 at the 0.499 cap,
                            // where the true tangent would be above 300.
                            const float G = fn * (kPi + fn2 * (10.108047f + fn2 * 55.787399f));
                            const float kd = 1.0f / Q;
                            vc.m_g[k] = G;
                            vc.m_kdg[k] = kd + G;
                            vc.m_h[k] = 1.0f / (1.0f + G * kd + G * G);
                            vc.m_gain[k] = 0.25f * (1.0f - 2.0f * fn);
                        }
                    } else {
                        // The mode-by-mode arithmetic, eight modes a vector.
                        for (int k0 = 0; k0 < kModalModes; k0 += 8) {
                            // Mode numbers counted from 1, so k0 = 8 yields 9 to 16. The results
                            // must agree with the scalar loop above, which uses the same formulas.
                            const F8 kk = F8{1, 2, 3, 4, 5, 6, 7, 8} + static_cast<float>(k0);
                            const F8 prod = kk * step * load8(vc.m_spacing + k0);
                            const F8 fn = prod < 0.499f ? prod : splat8(0.499f);
                            const F8 Q = 1.0f + fn * load8(vc.m_damping + k0);
                            const F8 fn2 = fn * fn;
                            const F8 G = fn * (kPi + fn2 * (10.108047f + fn2 * 55.787399f));
                            const F8 kd = 1.0f / Q;
                            store8(vc.m_g + k0, G);
                            store8(vc.m_kdg + k0, kd + G);
                            store8(vc.m_h + k0, 1.0f / (1.0f + G * kd + G * G));
                            store8(vc.m_gain + k0, 0.25f * (1.0f - 2.0f * fn));
                        }
                    }
                }
                float acc = 0.0f;
                for (int k = 0; k < kModalModes; ++k) {
                    const float G = vc.m_g[k];
                    // Solves the filter's feedback loop for the high-pass output directly from the
                    // two states; m_h is the precomputed divisor 1/(1 + G/Q + G^2). No one-sample
                    // delay is needed in the loop, which keeps the tuning right when the pitch
                    // moves quickly.
                    const float hp = (e - vc.m_kdg[k] * vc.s1[k] - vc.s2[k]) * vc.m_h[k];
                    const float bp = vc.s1[k] + G * hp;
                    // Flushing lets a faded mode settle on an exact zero, which skip_resting_voice
                    // requires before it will pass over the voice.
                    vc.s1[k] = flush25(bp + G * hp);
                    vc.s2[k] = flush25(vc.s2[k] + 2.0f * G * bp);
                    acc += vc.m_gain[k] * bp;
                }
                o = 0.17f * acc;
            }
            // Jumps up at once and falls by 0.9995 per sample at 48 kHz, to about 37% in 2000
            // samples. It follows the level before the 0.15 output scale, and that is what
            // kActiveLevel is compared with.
            vc.peak = std::fabs(o) > vc.peak ? std::fabs(o) : vc.peak * pk_dec;
            if (out) out[i] = 0.15f * o;
        }
    }
}


namespace {

// Eight unsigned 32-bit lanes, not a byte. Unsigned lanes give the random generator wrapping
// addition and right shifts that fill with zeros.
typedef uint32_t U8 __attribute__((vector_size(32)));

inline F8 abs8(F8 x) { return reinterpret_cast<F8>(reinterpret_cast<I8>(x) & INT32_MAX); }
// clamp_lo_nan lane by lane.
inline F8 clamp_lo_nan8(F8 x, float lo, float hi) { return x >= lo ? (x > hi ? splat8(hi) : x) : splat8(lo); }
inline F8 flush25(F8 x) { return (x + 1e-25f) - 1e-25f; }

}  // namespace

// Eight awake voices side by side, a voice per lane: every lane does what
// render_voice does for its voice, with the same operations in the same
// order. The pitch's 2^x and the bar modes' cosines are worked out for all
// eight lanes whenever one lane's key moves, the other library calls (exp2,
// pow) lane by lane for the lanes whose key moved; the Modal coefficients, which are a function of
// their keys alone, are worked out for all eight lanes whenever one moves.
void AmberBar::render_lanes(const int* list, int frames, const BlockConstants& K) {
    // Must stay a multiple of 8, because the frames are turned in 8 by 8 blocks.
    constexpr int kChunk = 64;
    constexpr int M = kModalModes;
    const float sr = K.sr, kr = K.kr, nyquist = K.nyquist;
    const int model = K.model;
    const float model_key = K.model_key;
    const bool modal = model == kModalModel;
    const F8 pk_dec = splat8(K.pk_dec);

    // The voices' state in lanes.
    auto gather = [&](auto field) {
        F8 r;
        for (int l = 0; l < 8; ++l) r[l] = field(voices_[list[l]]);
        return r;
    };
    F8 prev = gather([](const Voice& v) { return v.prev_gate; });
    F8 strike = gather([](const Voice& v) { return v.strike; });
    F8 vel_gain = gather([](const Voice& v) { return v.vel_gain; });
    F8 softness = gather([](const Voice& v) { return v.softness; });
    F8 mallet = gather([](const Voice& v) { return v.mallet; });
    F8 e1 = gather([](const Voice& v) { return v.e1; });
    F8 e2 = gather([](const Voice& v) { return v.e2; });
    F8 peak = gather([](const Voice& v) { return v.peak; });
    U8 rs[4];
    // Word j of all eight generators goes into one vector, so the generators can be stepped
    // together.
    for (int j = 0; j < 4; ++j)
        for (int l = 0; l < 8; ++l) rs[j][l] = voices_[list[l]].rng.s[j];
    F8 y1[4], y2[4], b1[4], b2[4], gain[4], radius[4];
    for (int k = 0; k < 4; ++k) {
        y1[k] = gather([k](const Voice& v) { return v.y1[k]; });
        y2[k] = gather([k](const Voice& v) { return v.y2[k]; });
        b1[k] = gather([k](const Voice& v) { return v.b1[k]; });
        b2[k] = gather([k](const Voice& v) { return v.b2[k]; });
        gain[k] = gather([k](const Voice& v) { return v.gain[k]; });
        radius[k] = gather([k](const Voice& v) { return v.radius[k]; });
    }
    F8 key_pitch = gather([](const Voice& v) { return v.key_pitch; });
    F8 key_factor = gather([](const Voice& v) { return v.key_factor; });
    F8 key_model1 = gather([](const Voice& v) { return v.key_model1; });
    F8 key_pos = gather([](const Voice& v) { return v.key_pos; });
    F8 key_bright = gather([](const Voice& v) { return v.key_bright; });
    F8 key_model2 = gather([](const Voice& v) { return v.key_model2; });
    F8 mkey_decay = gather([](const Voice& v) { return v.mkey_decay; });
    F8 mkey_bright = gather([](const Voice& v) { return v.mkey_bright; });
    F8 mkey_structure = gather([](const Voice& v) { return v.mkey_structure; });
    // The pitch key starts over, so the first frame works out the Modal
    // frequency and coefficients again (the same values).
    F8 mkey_pitch = splat8(nan_key());
    F8 mfreq = {};
    // exp2(2 (0.5 - dec)), on dec.
    F8 dkey = splat8(nan_key()), dval = {};
    alignas(32) F8 s1[M], s2[M], mg[M], mkdg[M], mh[M], mgain[M], spacing[M], damping[M];
    if (modal)
        for (int k = 0; k < M; ++k) {
            // Spacing and damping are loaded because a pitch move reuses them. The mg, mkdg, mh
            // and mgain arrays are not, since the NaN pitch key fills them on the first frame
            // before they are read.
            s1[k] = gather([k](const Voice& v) { return v.s1[k]; });
            s2[k] = gather([k](const Voice& v) { return v.s2[k]; });
            spacing[k] = gather([k](const Voice& v) { return v.m_spacing[k]; });
            damping[k] = gather([k](const Voice& v) { return v.m_damping[k]; });
        }

    const float* in[6][8];
    const float* in_vel[8];
    float* out[8];
    for (int l = 0; l < 8; ++l) {
        for (int p = 0; p < 6; ++p) in[p][l] = input_row(*this, p, list[l]);
        in_vel[l] = in[3][l];
        out[l] = output_row(*this, 0, list[l]);
    }

    // Per chunk: x, dec, br and the gate frame-major, worked out eight frames
    // of a lane at a time (rows hold kMaxFrames) and turned.
    alignas(32) float lane[4][kChunk / 8][8][8];
    alignas(32) float fx[kChunk][8], fdec[kChunk][8], fbr[kChunk][8], fgate[kChunk][8], fout[kChunk][8];
    const F8 ot = splat8(K.octave_term), tt = splat8(K.tune_term);
    for (int f0 = 0; f0 < frames; f0 += kChunk) {
        const int m = std::min(kChunk, frames - f0);
        // Rounds up, so 50 frames use 7 blocks and read 56 entries of each row. The rows must have
        // room for that; the surplus values are never used, as the frame loop stops at m.
        const int blocks = (m + 7) / 8;
        for (int l = 0; l < 8; ++l)
            for (int b = 0; b < blocks; ++b) {
                const int i = f0 + 8 * b;
                auto row = [&](int r) { return load8(rows_[r] + i); };
                auto input = [&](int p) { return finite_or_zero(load8(in[p][l] + i)); };
                // The brackets group the sum as render_voice does. Float addition depends on its
                // order, and a different grouping could shift the pitch in the last bit.
                store8(lane[0][b][l], row(kFine) / 1200.0f + (input(0) + row(kPitchDepth) * input(1) + ot + tt));
                store8(lane[1][b][l], clamp_lo_nan8(row(kDecay) + row(kDecayMod) * input(4), 0.0f, 1.0f));
                store8(lane[2][b][l], clamp_lo_nan8(row(kBright) + row(kBrightMod) * input(5), 0.0f, 1.0f));
                store8(lane[3][b][l], input(2));
            }
        for (int b = 0; b < blocks; ++b) {
            // Turns eight frames of each voice into eight voices of each frame, so one load in the
            // loop below fetches all lanes.
            transpose8x8(lane[0][b], fx + 8 * b);
            transpose8x8(lane[1][b], fdec + 8 * b);
            transpose8x8(lane[2][b], fbr + 8 * b);
            transpose8x8(lane[3][b], fgate + 8 * b);
        }
        for (int c = 0; c < m; ++c) {
            const int i = f0 + c;
            const F8 dec = load8(fdec[c]), br = load8(fbr[c]), gate = load8(fgate[c]), x = load8(fx[c]);
            // 1-3: strike and noise.
            const I8 rising = (gate >= 0.5f) & (prev < 0.5f);
            if (any8(rising)) {
                for (int l = 0; l < 8; ++l) {
                    if (!rising[l]) continue;
                    const float vel = finite_or_zero(in_vel[l][i]);
                    const bool partial = vel > 0.0f && vel < 1.0f;
                    vel_gain[l] = partial ? std::pow(10.0f, 1.8f * (vel - 1.0f)) : 1.0f;
                    softness[l] = partial ? 1.0f - vel : 0.0f;
                    strike[l] = derived_[kStrikeLen][i];
                }
            }
            prev = gate;
            F8 u = {};
            const I8 striking = strike > 0.0f;
            if (any8(striking)) {
                // The comparison gives all ones or all zeros per lane, so the masks below advance
                // only the generators of striking voices. The others keep their state, as in
                // render_voice, where noise is drawn only during a strike.
                const U8 on = reinterpret_cast<U8>(striking);
                const U8 r = rs[0] + rs[3];
                const U8 t = rs[1] << 9;
                U8 n2 = rs[2] ^ rs[0];
                U8 n3 = rs[3] ^ rs[1];
                const U8 n1 = rs[1] ^ n2;
                const U8 n0 = rs[0] ^ n3;
                n2 ^= t;
                n3 = (n3 << 11) | (n3 >> 21);
                rs[0] = (n0 & on) | (rs[0] & ~on);
                rs[1] = (n1 & on) | (rs[1] & ~on);
                rs[2] = (n2 & on) | (rs[2] & ~on);
                rs[3] = (n3 & on) | (rs[3] & ~on);
                // The top 23 random bits become the mantissa of a float from 2 up to 4, and
                // subtracting 3 gives noise from -1 up to 1. For example, r = 0 gives -1 and r =
                // 0x80000000 gives 0.
                const F8 noise = reinterpret_cast<F8>(0x40000000u | (r >> 9)) - 3.0f;
                u = striking ? vel_gain * noise : F8{};
                strike = striking ? strike - 1.0f : strike;
            }
            // 4-5.
            mallet = (1.0f - softness) * u + softness * mallet;
            const F8 e = derived_[kStrikeWeight][i] * mallet;
            F8 o;
            if (!modal) {
                // 7-9.
                const I8 dmoved = ~(dec == dkey);
                // dkey starts as NaN, so the first frame fills every lane. After that the costly
                // exp2 runs only for lanes whose decay moved.
                if (any8(dmoved))
                    for (int l = 0; l < 8; ++l)
                        if (dmoved[l]) {
                            dkey[l] = dec[l];
                            dval[l] = std::exp2(2.0f * (0.5f - dec[l]));
                        }
                F8 dfac = dval;
                if (K.choke) dfac = gate < 0.5f ? dfac * 48.0f : dfac;
                const I8 moved = ~((x == key_pitch) & (dfac == key_factor) & (model_key == key_model1));
                if (any8(moved)) {
                    // The frequencies and cosines of all eight lanes at once.
                    const F8 f = clamp_lo_nan8(440.0f * wide::exp2(x), 20.0f, 20000.0f);
                    F8 cw[4];
                    for (int k = 0; k < 4; ++k) {
                        const float ratio = kAmberRatio[model][k];
                        cw[k] = splat8(K.fixed_cos[k]);
                        if (ratio >= 0.0f) {
                            F8 fk = f * ratio;
                            // Goes round until no lane is above Nyquist, halving only the lanes
                            // that still are, so each voice gets the number of halvings it would
                            // get alone.
                            for (I8 over = fk > nyquist; any8(over); over = fk > nyquist) fk = over ? fk * 0.5f : fk;
                            cw[k] = wide::cos(kTwoPi * fk / sr);
                        }
                    }
                    // The cosines were found for all lanes, but only moved lanes take them. As
                    // before, radii has to be read ahead of the key updates.
                    for (int l = 0; l < 8; ++l) {
                        if (!moved[l]) continue;
                        const bool radii = !(dfac[l] == key_factor[l] && model_key == key_model1[l]);
                        key_pitch[l] = x[l];
                        key_factor[l] = dfac[l];
                        key_model1[l] = model_key;
                        for (int k = 0; k < 4; ++k) {
                            if (radii) {
                                radius[k][l] = std::pow(kAmberRadius[model][k], kr * dfac[l]);
                                b2[k][l] = -radius[k][l] * radius[k][l];
                            }
                            b1[k][l] = 2.0f * radius[k][l] * cw[k][l];
                        }
                    }
                }
                const float P = rows_[kPosition][i];
                const I8 regain = ~((P == key_pos) & (br == key_bright) & (model_key == key_model2));
                if (any8(regain))
                    for (int l = 0; l < 8; ++l) {
                        if (!regain[l]) continue;
                        key_pos[l] = P;
                        key_bright[l] = br[l];
                        key_model2[l] = model_key;
                        const float b = std::exp2(br[l] - 0.5f);
                        gain[0][l] = derived_[kG0][i];
                        gain[1][l] = 0.2f * b * derived_[kP1][i];
                        gain[2][l] = 0.2f * b * b * derived_[kP2][i];
                        gain[3][l] = 0.2f * b * b * b * kAmberMode3Gain[model];
                    }
                // 10.
                const F8 d = e - e2;
                F8 sum = {};
                for (int k = 0; k < 4; ++k) {
                    const F8 p1 = y1[k];
                    const F8 y = b1[k] * p1 + gain[k] * d + b2[k] * y2[k];
                    // Clears a mode only when this sample and the previous one are both tiny,
                    // since a ringing mode passes near zero on its own at each crossing.
                    const I8 rest = (abs8(y) < 1e-20f) & (abs8(p1) < 1e-20f);
                    y1[k] = rest ? F8{} : y;
                    y2[k] = rest ? F8{} : p1;
                    sum += y;
                }
                e2 = e1;
                e1 = e;
                const I8 runaway = ~(abs8(sum) < kRunaway);
                // Resets only the lanes that ran away; their neighbours keep ringing.
                if (any8(runaway)) {
                    for (int k = 0; k < 4; ++k) {
                        y1[k] = runaway ? F8{} : y1[k];
                        y2[k] = runaway ? F8{} : y2[k];
                    }
                    sum = runaway ? F8{} : sum;
                }
                o = kAmberDirect[model] * e + sum;
            } else {
                // 11.
                const F8 S = splat8(rows_[kStructure][i]);
                const I8 pmoved = ~(x == mkey_pitch);
                const I8 shape = ~((dec == mkey_decay) & (br == mkey_bright) & (S == mkey_structure));
                if (any8(pmoved | shape)) {
                    // Lanes whose pitch stood still keep their stored frequency. The vector exp2
                    // runs for all eight at once, which costs no more than running it for one.
                    if (any8(pmoved)) mfreq = pmoved ? clamp_lo_nan8(440.0f * wide::exp2(x), 20.0f, 20000.0f) : mfreq;
                    const F8 step = (mfreq / sr) * derived_[kNorm][i];
                    if (any8(shape)) {
                        F8 A;
                        for (int l = 0; l < 8; ++l) A[l] = fast_exp2(dec[l] * 79.7f * 0.083333336f);
                        const F8 w = (1.0f - 0.3f * dec) * (1.0f - 0.3f * S) * br;
                        const F8 rho = 0.15f + 0.85f * w * (2.0f - w);
                        const float s = derived_[kStretch][i];
                        const float q = s < 0.0f ? 0.93f : 0.98f;
                        F8 mk = splat8(1.0f), ck = 500.0f * A * A;
                        // Stretch and its shrink factor are single floats here because Structure
                        // is shared by all voices; Decay and Brightness have per-voice inputs, so
                        // A, w and rho are vectors.
                        float qk = 1.0f;
                        for (int k = 0; k < M; ++k) {
                            spacing[k] = mk;
                            damping[k] = ck;
                            mk += s * qk;
                            qk *= q;
                            ck *= rho;
                        }
                    }
                    // Here a vector holds one mode of eight voices, while render_voice holds eight
                    // modes of one voice; the formulas are the same.
                    for (int k = 0; k < M; ++k) {
                        const F8 prod = static_cast<float>(k + 1) * step * spacing[k];
                        const F8 fn = prod < 0.499f ? prod : splat8(0.499f);
                        const F8 Q = 1.0f + fn * damping[k];
                        const F8 fn2 = fn * fn;
                        const F8 G = fn * (kPi + fn2 * (10.108047f + fn2 * 55.787399f));
                        const F8 kd = 1.0f / Q;
                        mg[k] = G;
                        mkdg[k] = kd + G;
                        mh[k] = 1.0f / (1.0f + G * kd + G * G);
                        mgain[k] = 0.25f * (1.0f - 2.0f * fn);
                    }
                    // Whole vectors can be stored because every lane has just been recomputed; a
                    // lane that had not moved gets back the values it already had.
                    mkey_pitch = x;
                    mkey_decay = dec;
                    mkey_bright = br;
                    mkey_structure = S;
                }
                F8 acc = {};
                for (int k = 0; k < M; ++k) {
                    const F8 G = mg[k];
                    const F8 hp = (e - mkdg[k] * s1[k] - s2[k]) * mh[k];
                    const F8 bp = s1[k] + G * hp;
                    s1[k] = flush25(bp + G * hp);
                    s2[k] = flush25(s2[k] + 2.0f * G * bp);
                    acc += mgain[k] * bp;
                }
                o = 0.17f * acc;
            }
            const F8 mag = abs8(o);
            peak = mag > peak ? mag : peak * pk_dec;
            store8(fout[c], 0.15f * o);
        }
        int c = 0;
        for (; c + 8 <= m; c += 8) {
            alignas(32) float t8[8][8];
            transpose8x8(fout + c, t8);
            for (int l = 0; l < 8; ++l)
                if (out[l]) std::memcpy(out[l] + f0 + c, t8[l], sizeof t8[l]);
        }
        // Writes the last frames one by one when m is not a multiple of 8; copying a full turned
        // block would run past the frames asked for.
        for (int l = 0; l < 8; ++l)
            if (out[l])
                for (int r = c; r < m; ++r) out[l][f0 + r] = fout[r][l];
    }

    // Back into the voices.
    for (int l = 0; l < 8; ++l) {
        // State, keys and coefficients all go back, because the voice may be in another lane or in
        // render_voice next block, and a key stored without its coefficients would let stale ones
        // be used.
        Voice& vc = voices_[list[l]];
        vc.prev_gate = prev[l], vc.strike = strike[l], vc.vel_gain = vel_gain[l], vc.softness = softness[l];
        vc.mallet = mallet[l], vc.e1 = e1[l], vc.e2 = e2[l], vc.peak = peak[l];
        for (int j = 0; j < 4; ++j) vc.rng.s[j] = rs[j][l];
        for (int k = 0; k < 4; ++k) {
            vc.y1[k] = y1[k][l], vc.y2[k] = y2[k][l], vc.b1[k] = b1[k][l], vc.b2[k] = b2[k][l];
            vc.gain[k] = gain[k][l], vc.radius[k] = radius[k][l];
        }
        vc.key_pitch = key_pitch[l], vc.key_factor = key_factor[l], vc.key_model1 = key_model1[l];
        vc.key_pos = key_pos[l], vc.key_bright = key_bright[l], vc.key_model2 = key_model2[l];
        // For the bar models the Modal arrays were never loaded, so writing them back would
        // overwrite the voice's own Modal state with undefined values.
        if (!modal) continue;
        vc.mkey_pitch = mkey_pitch[l], vc.mkey_decay = mkey_decay[l], vc.mkey_bright = mkey_bright[l];
        vc.mkey_structure = mkey_structure[l];
        for (int k = 0; k < M; ++k) {
            vc.s1[k] = s1[k][l], vc.s2[k] = s2[k][l];
            vc.m_g[k] = mg[k][l], vc.m_kdg[k] = mkdg[k][l], vc.m_h[k] = mh[k][l], vc.m_gain[k] = mgain[k][l];
            vc.m_spacing[k] = spacing[k][l], vc.m_damping[k] = damping[k][l];
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AmberBar) { return new AmberBar(); }
