/*
 * Turns pitch, gate and velocity inputs into sound, voice by voice: a saw with a feedback comb, or
 * a cluster of seven detuned saws, runs through a saturating four-pole ladder, a one-pole
 * high-pass and an amp envelope. Parameters reach the audio through smoothers that move one step
 * per frame and are shared by the voices. A block calls begin_block first, then rest_voices, and
 * only then moves the smoothers, because the replay after a rest needs the control values the rest
 * had. The scalar loop and the eight-lane loop do the same arithmetic in the same order, so a
 * change to one must be made in the other. Voice state carries over between blocks, and each
 * voice's comb pointer leads into one shared allocation.
 */
#include "modules/synths/pi_mini.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "dsp/fast_math.h"
#include "dsp/float8.h"
#include "modules/oscillators/osc_common.h"
#include "modules/synths/synth_common.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Semitone offsets of the seven cluster saws at full Detune.
constexpr float kClusterOffset[PiMini::kCluster] = {0.0f, -0.11f, 0.11f, -0.24f, 0.24f, -0.38f, 0.38f};
// ln 6: an attack aimed at 1.2 reaches 1 in about its time; ln 100: decay and
// release go 99 % of the way in theirs.
constexpr float kAttackLn = 1.79f;
constexpr float kDecayLn = 4.605f;

// The bound keeps the argument in the range where fast_exp2_8 matches fast_exp2, and keeps results
// between 2^-32 and 2^32 whatever the pitch input holds.
inline float exp2_clamped(float x) { return fast_exp2(clamped(x, -32.0f, 32.0f)); }

// One frame of the four-pole ladder, a voice (float) or eight side by side
// (F8): from drive input u at coefficient g, each stage's state st and its
// tanh w move on; returns the last stage's state.
template <class T, class Tanh>
inline T ladder_step(T (&st)[4], T (&w)[4], T g, T u, Tanh tanh) {
    // The input is saturated twice, which with the four stages below makes six tanh per frame.
    // However hard Drive pushes, t stays within -1 to 1.
    const T t = tanh(tanh(u));
    // w[0] still holds the tanh of the previous frame's state here, while the next stage already
    // uses the new one. Swapping the update and the tanh would change the filter's delay and its
    // samples.
    st[0] += g * (t - w[0]);
    w[0] = tanh(st[0]);
    st[1] += g * (w[0] - w[1]);
    w[1] = tanh(st[1]);
    st[2] += g * (w[1] - w[2]);
    w[2] = tanh(st[2]);
    st[3] += g * (w[2] - w[3]);
    w[3] = tanh(st[3]);
    return st[3];
}

}  // namespace

// Moves the envelope by one frame and returns the new level. Each coefficient is the share of the
// remaining distance that is kept, so 1 - a is the share covered in this frame.
float PiMini::ExpAdsr::advance(float a_att, float a_dec, float a_rel, float sus) {
    switch (stage) {
        case 1:
            // The step starts from the current level, so a note struck during a release rises from
            // where it stands, without a jump to zero. The target of 1.2 lets the curve cross 1 in
            // finite time; aimed at 1 it would only creep towards it.
            level += (1.2f - level) * (1.0f - a_att);
            if (level >= 1.0f) {
                level = 1.0f;
                stage = 2;
            }
            break;
        case 2:
            level += (sus - level) * (1.0f - a_dec);
            // The difference is signed on purpose of the test: if Sustain is raised above the
            // level during the decay, it is negative and the envelope goes to the sustain level at
            // once.
            if (level - sus < 0.001f) {
                level = sus;
                stage = 3;
            }
            break;
        // Sustain is read again in each frame, so a held note follows the smoothed knob.
        case 3: level = sus; break;
        case 4:
            level -= level * (1.0f - a_rel);
            // From level 1 the release reaches 0.01 after its set time and this threshold after
            // about 1.5 times that (ln 1000 / ln 100). Level then becomes exactly 0, which
            // rest_voices tests for.
            if (level < 0.001f) {
                level = 0.0f;
                stage = 0;
            }
            break;
        default: level = 0.0f; break;
    }
    return level;
}

PiMini::PiMini() {
    synth::init_voice_flags(*this, 352);
    is_anchor = true;
    const float defaults[kSlots] = {1.0f,  0.0f,   1.0f, 0.5f,  0.5f, 0.2f,  10.0f, 100.0f,
                                    0.5f,  200.0f, 0.0f, 1000.0f, 0.0f, 0.5f,  0.0f,  1.0f,
                                    10.0f, 100.0f, 0.5f, 200.0f, 0.0f, 0.5f,  1.0f};
    // The defaults are listed by slot number, so the list has to change together with the order of
    // the slot constants.
    for (int k = 0; k < kSlots; ++k) sm[k] = SmoothedParameter(defaults[k]);
    // 16 comb lines of 4096 floats (256 KiB), every page written here.
    combs_.reset(new float[static_cast<size_t>(kMaxVoices + 1) * kCombSize]());
    // Voices hold plain pointers into the block that combs_ owns. Code that assigns a fresh Voice
    // has to save and restore this pointer.
    for (int v = 0; v < kMaxVoices; ++v) voices[v].comb = combs_.get() + static_cast<size_t>(v) * kCombSize;
    // The one line beyond the voices' own belongs to the spare voice: render_lanes writes the comb
    // of each of its eight lanes, so padding lanes need real memory too.
    spare_.comb = combs_.get() + static_cast<size_t>(kMaxVoices) * kCombSize;
}

PiMini::~PiMini() = default;

// The offset is in semitones, hence the division by 12. At full Detune, k = 5 gives 2^(-0.38 /
// 12), about 0.978; k = 0 gives 1 at any Detune, so the centre saw stays in tune.
float PiMini::cluster_ratio(int k, float detune) { return std::exp2(detune * kClusterOffset[k] / 12.0f); }

// Maps a parameter index to its smoother target or plain field, clamped to the range the audio
// code relies on. A value that is not finite is dropped and the former one stays in force.
void PiMini::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    const float unit = clamped(value, 0.0f, 1.0f);
    // Envelope times stay at 1 ms or more, so the division by the time in update_poles cannot meet
    // zero.
    const float ms = value < 1.0f ? 1.0f : value;
    switch (index) {
        case 0: sm[kPower].set(value); break;
        // Mode, Octave and Tune have no smoother: block_tuning reads them once per block, so a
        // change arrives as a step at a block boundary.
        case 1: super_mode = value >= 0.5f; break;
        case 2: octave = value; break;
        case 3: tune = value; break;
        case 4: sm[kFine].set(value); break;
        case 5: sm[kHarmo].set(value < 0.1f ? 0.1f : value); break;
        case 6: sm[kMix].set(unit); break;
        // A magnitude below 1 makes the comb loop die away. The two interpolation weights add up
        // to 1, so they add no gain of their own.
        case 7: sm[kFb].set(clamped(value, -0.99f, 0.99f)); break;
        case 8: sm[kDetune].set(unit); break;
        case 9: sm[kAmpAtt].set(ms); break;
        case 10: sm[kAmpDec].set(ms); break;
        case 11: sm[kAmpSus].set(unit); break;
        case 12: sm[kAmpRel].set(ms); break;
        case 13: sm[kAmpVel].set(unit); break;
        case 14: sm[kCutoff].set(clamped(value, 20.0f, 20000.0f)); break;
        // Res may reach 1 exactly. filter_memory_frames then divides by zero and gets infinity, so
        // a voice at full resonance does not rest.
        case 15: sm[kRes].set(unit); break;
        case 16: sm[kFiltEnv].set(clamped(value, -1.0f, 1.0f)); break;
        case 17: sm[kKbt].set(clamped(value, -1.0f, 1.0f)); break;
        case 18: sm[kDrive].set(value < 1.0f ? 1.0f : value); break;
        case 19: sm[kFltAtt].set(ms); break;
        case 20: sm[kFltDec].set(ms); break;
        case 21: sm[kFltSus].set(unit); break;
        case 22: sm[kFltRel].set(ms); break;
        case 23: sm[kFltVel].set(unit); break;
        case 24: sm[kHpTrack].set(unit); break;
        case 25: sm[kGain].set(clamped(value, 0.0f, 2.0f)); break;
        default: break;
    }
}

// A voice counts as active while the last gate it processed was high or its amp envelope is in a
// stage other than idle, which covers the release tail after the gate has dropped.
bool PiMini::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    return voices[voice].gate.prev >= 0.5f || voices[voice].amp.stage != 0;
}

// Empties the signal memory: comb, ladder and high-pass. The oscillator phases and the cached
// high-pass coefficient stay. rest_frames goes to zero as well, or a later catch-up would replay a
// comb line that has just been wiped.
void PiMini::clear_filters(Voice& s) {
    std::memset(s.comb, 0, sizeof(float) * kCombSize);
    s.write = 0;
    s.rest_frames = 0;
    s.hp_z = 0.0f;
    for (int k = 0; k < 4; ++k) s.s[k] = s.w[k] = 0.0f;
}

void PiMini::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices) return;
    Voice& s = voices[voice];
    clear_filters(s);
    // The frequency comes from Octave, Tune and the Fine target alone; the V/Oct input has no part
    // in it.
    const double f = base_frequency_exact(octave, tune, sm[kFine].get_target());
    const float detune = sm[kDetune].get_target();
    s.saw_phase = synth::catch_up_phase(s.saw_phase, ms, f);
    // Each cluster saw needs its own ratio here, as its phase runs at its own speed.
    for (int k = 0; k < kCluster; ++k)
        s.cluster[k] = synth::catch_up_phase(s.cluster[k], ms, f * cluster_ratio(k, detune));
}

// Only raises a flag. The voices are reset by apply_pending_reset at the start of the next block,
// so this call does not touch them while a block is being rendered.
void PiMini::panic() { reset_requested_.raise(); }

void PiMini::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    for (Voice& s : voices) {
        // Assigning Voice() would lose the pointer to the comb line, so it is put back before
        // clear_filters writes through it.
        float* comb = s.comb;
        s = Voice();
        s.comb = comb;
        clear_filters(s);
    }
}

// Applies a pending reset, limits frames in place and checks the ports and the rate. On false the
// callers return at once without writing any output. The reset comes before the checks, so a
// refused block still carries it out.
bool PiMini::begin_block(int& frames, float sr) {
    apply_pending_reset();
    if (frames > kMaxFrames) frames = kMaxFrames;
    // Written as a negated comparison so that a NaN sample rate is refused too.
    if (num_outputs < 1 || num_inputs < 3 || !(sr > 0.0f)) return false;
    sm.prepare(sr);
    if (sr != coef_sr_) {
        coef_sr_ = sr;
        // The keys are envelope times of at least 1 ms, so -1 matches none of them and
        // update_poles works out all six poles for the new rate.
        for (float& k : coef_key_) k = -1.0f;
    }
    return true;
}

PiMini::Tuning PiMini::block_tuning(float sr) const {
    // Pitch is counted in octaves from 440 Hz: Octave 3, Tune 0 and 0 V give 440 Hz, Octave 4 with
    // Tune 3 gives 1.25 octaves more, about 1046.5 Hz. The limits are 23520 Hz for oscillators and
    // 21600 Hz for filters at 48 kHz. The factor 1.44269504 is log2 e, which turns e^(-2 pi fc /
    // sr) into a power of two. Callers unpack the fields by position, so their order matters.
    return {octave - 3.0f + tune / 12.0f, 0.49f * sr, 0.45f * sr, kTwoPi * 1.44269504f / sr, super_mode};
}

void PiMini::update_poles(float sr) {
    // Amp attack, decay, release, then the filter's.
    static constexpr int kTimeSlot[6] = {kAmpAtt, kAmpDec, kAmpRel, kFltAtt, kFltDec, kFltRel};
    for (int k = 0; k < 6; ++k) {
        const float t = sm.value(kTimeSlot[k]);
        // Exact comparison: the exp below runs only while a time is moving, and costs nothing once
        // its smoother has settled.
        if (t != coef_key_[k]) {
            coef_key_[k] = t;
            // The divisor is the time in frames. An attack of 10 ms at 48 kHz is 480 frames, so
            // the pole is e^(-1.79 / 480), about 0.99628. Indices 0 and 3 are the attacks.
            coef_[k] = std::exp(-(k % 3 == 0 ? kAttackLn : kDecayLn) / (t * 0.001f * sr));
        }
    }
}

// The ladder forgets by about g (1 - Res) per frame and stage, the high-pass
// by 2 G: to e^-24 after 24 times their inverse, four stages in a row.
float PiMini::filter_memory_frames(float pitch, float sr) const {
    const float two_pi_log2e_over_sr = kTwoPi * 1.44269504f / sr;
    // The filter envelope is left out because this is asked of voices whose envelopes are idle.
    // The clamps are those of the render loops, so the estimate belongs to the cutoff in use.
    float fc = sm.value(kCutoff) * exp2_clamped(sm.value(kKbt) * pitch);
    if (fc > 0.45f * sr) fc = 0.45f * sr;
    if (!(fc >= 20.0f)) fc = 20.0f;
    const float g = 1.0f - fast_exp2(-two_pi_log2e_over_sr * fc);
    // For a cutoff of 1000 Hz at 48 kHz g is about 0.1227; with Res 0.5 the ladder needs 96 /
    // (0.1227 * 0.5), about 1565 frames.
    const float ladder = 4.0f * 24.0f / (g * (1.0f - sm.value(kRes)));
    float fh = 20.0f + sm.value(kHpTrack) * 220.0f * exp2_clamped(pitch);
    if (fh > 0.45f * sr) fh = 0.45f * sr;
    const float gh = std::tan(kPi * fh / sr);
    // The high-pass state keeps 1 - 2 G of itself per frame. At 20 Hz and 48 kHz this takes about
    // 9180 frames, so a low high-pass can outweigh the ladder.
    const float high_pass = 24.0f / (2.0f * (gh / (1.0f + gh)));
    return std::fmax(64.0f, std::fmax(ladder, high_pass));
}

// A voice rests in a block when no note sounds (both envelopes idle), its
// gate stays low, the Feed oscillator plays, every control stands still
// (Power on) and its ladder and high-pass forget within a replay. Its
// oscillator and comb then run here, as the frames would run them, and its
// output is zero.
template <bool kLibraryTanh>
bool PiMini::rest_voices(int frames, float sr) {
    const int nv = voice_count();
    // Super mode is excluded because the replay reads its signal from the comb line, which only
    // the Feed oscillator fills.
    bool steady = skip_resting_voices && frames > 0 && !super_mode && sm.value(kPower) >= synth::kPowerFloor;
    for (int k = 0; k < kSlots && steady; ++k) steady = sm[k].settled();
    const auto [pitch_base, f_top, fc_top, two_pi_log2e_over_sr, super] = block_tuning(sr);
    const float fine = sm.value(kFine), harmo = sm.value(kHarmo), fb = sm.value(kFb);
    // Stays true only if the controls are steady and no awake voice refuses to rest. The caller
    // may then skip the whole block, smoothers included, since settled ones have nowhere to go.
    bool all = steady;
    int pending[kMaxVoices];
    int waiting = 0;
    for (int v = 0; v < nv; ++v) {
        resting_[v] = false;
        if (!awake(v)) continue;
        Voice& s = voices[v];
        // The exact comparisons with zero work because the envelopes set their level to 0 when a
        // release ends.
        bool rest = steady && s.amp.stage == 0 && s.filt.stage == 0 && s.amp.level == 0.0f &&
                    s.filt.level == 0.0f && !synth::gate_high(s.gate.prev, synth::GateRule::kFromHalf);
        const float* gate = in(synth::kGatePort, v);
        // A single high gate in the block ends the rest for the whole block, so the note is
        // rendered from its proper frame.
        if (rest && !input_known_zero(synth::kGatePort, v))
            for (int i = 0; i < frames && rest; ++i)
                rest = !synth::gate_high(finite_or_zero(gate[i]), synth::GateRule::kFromHalf);
        // V/Oct holds one value (the rest's, once it has begun).
        float voct = 0.0f;
        if (rest) rest = input_row_constant(*this, synth::kVoctPort, v, frames, voct);
        // The replay uses one pitch for all skipped frames, so a changed V/Oct has to end the
        // rest. Comparing the bytes also treats 0 and -0 as different.
        if (rest && s.rest_frames > 0) rest = std::memcmp(&voct, &s.rest_voct, sizeof voct) == 0;
        // A filter that remembers more than the replay can cover would come back in a wrong state,
        // so such a voice keeps being rendered.
        if (rest) rest = filter_memory_frames(voct, sr) <= kCatchUpFrames;
        if (!rest) {
            all = false;
            // This voice has skipped frames behind it and sounds in this block; its filters must
            // catch up before the render loop touches them.
            if (s.rest_frames > 0) pending[waiting++] = v;
            continue;
        }
        resting_[v] = true;
        if (s.rest_frames == 0) s.rest_voct = voct;
        // V/Oct holds through the block: one frequency and comb delay.
        const float key[4] = {voct, pitch_base, fine, sr};
        float f;
        if (!s.frequency.find(key, f)) {
            f = 440.0f * exp2_clamped(voct + pitch_base + fine / 1200.0f);
            if (f > f_top) f = f_top;
            // The negated test turns a NaN into 1 Hz as well.
            if (!(f >= 1.0f)) f = 1.0f;
            s.frequency.keep(key, f);
        }
        const float dt = f / sr;
        float fk = harmo * f;
        if (fk < 20.0f) fk = 20.0f;
        if (fk > f_top) fk = f_top;
        // The comb delay in frames: 440 Hz with Harmo 1 at 48 kHz gives 109.09, read as 109 with a
        // fraction of 0.09. As fk is at most 0.49 sr, the delay stays above 2 and both taps read
        // samples already written. The upper limit is the longest delay the line can hold.
        const float d = clamped(sr / fk, 1.0f, 4095.0f);
        const int di = static_cast<int>(d);
        const float frac = d - static_cast<float>(di);
        for (int i = 0; i < frames; ++i) {
            const float saw = osc::blep_saw(s.saw_phase, dt);
            s.saw_phase = osc::advance_phase(s.saw_phase, dt);
            const float y =
                (1.0f - frac) * s.comb[(s.write - di) & kCombMask] + frac * s.comb[(s.write - di - 1) & kCombMask];
            // The line stores the oscillator-and-comb sum, the very signal the ladder takes as
            // input. That is what lets catch_up feed the filters later without running the
            // oscillator again.
            s.comb[s.write] = saw + fb * y;
            s.write = (s.write + 1) & kCombMask;
        }
        s.rest_frames += frames;
        // Keeps the last gate, so that a rise on the first frame of the next block is still seen
        // as an edge.
        s.gate.prev = finite_or_zero(gate[frames - 1]);
        std::memset(out(0, v), 0, sizeof(float) * static_cast<size_t>(frames));
    }
    // The replay must use the same tanh as the frames that follow it, or the ladder would wake in
    // a slightly different state.
    if (kLibraryTanh) {
        for (int k = 0; k < waiting; ++k) catch_up<kLibraryTanh>(voices[pending[k]], pending[k], sr);
    } else {
        // Eleven waiting voices, for example, go as a group of eight and one of three.
        for (int k = 0; k < waiting; k += 8) catch_up_lanes(pending + k, std::min(8, waiting - k), sr);
    }
    return all;
}

// The ladder and high-pass run through the last skipped frames they still
// remember (at most kCatchUpFrames) on the oscillator-and-comb signal the
// comb line kept, with the controls and V/Oct the rest had: they reach the
// state they would have had running all along. Returns the frames to run
// and their g (the high-pass coefficient is updated in the voice).
int PiMini::catch_up_frames(Voice& s, float sr, float& g) {
    const float memory = filter_memory_frames(s.rest_voct, sr);
    // Takes the memory rounded up, or the whole rest if it was shorter. A memory of 1564.8 frames
    // after a rest of 4096 replays 1565. The samples come from the comb line, so kCatchUpFrames
    // must not exceed its length.
    const int n = std::min(s.rest_frames, memory < static_cast<float>(kCatchUpFrames) ? static_cast<int>(memory) + 1
                                                                                       : kCatchUpFrames);
    // Ends the rest: the next block that rests latches a new V/Oct value.
    s.rest_frames = 0;
    const auto [pitch_base, f_top, fc_top, two_pi_log2e_over_sr, super] = block_tuning(sr);
    const float pitch = s.rest_voct;
    const float flt_vel = sm.value(kFltVel), cutoff = sm.value(kCutoff), kbt = sm.value(kKbt);
    const float env_oct = 6.0f * sm.value(kFiltEnv);
    const float hp_track = sm.value(kHpTrack);
    // The filter envelope is idle throughout a rest, so its term in the cutoff is zero and only
    // Cutoff and key tracking remain.
    const float flev = 0.0f;
    const float env_depth = (1.0f - flt_vel) + flt_vel * s.filter_velocity;
    float fc = cutoff * exp2_clamped(kbt * pitch + env_oct * env_depth * flev);
    if (fc > fc_top) fc = fc_top;
    if (!(fc >= 20.0f)) fc = 20.0f;
    g = 1.0f - fast_exp2(-two_pi_log2e_over_sr * fc);
    float fh = 20.0f + hp_track * 220.0f * exp2_clamped(pitch);
    if (fh > fc_top) fh = fc_top;
    // The tangent is worked out only when the corner has moved; hp_key is the corner that hp_gain
    // belongs to.
    if (fh != s.hp_key) {
        s.hp_key = fh;
        const float gh = std::tan(kPi * fh / sr);
        s.hp_gain = gh / (1.0f + gh);
    }
    return n;
}

template <bool kLibraryTanh>
void PiMini::catch_up(Voice& s, int, float sr) {
    auto tanh = [](float u) { return kLibraryTanh ? std::tanh(u) : rational_tanh(u); };
    float g = 0.0f;
    const int n = catch_up_frames(s, sr, g);
    const float res4 = 4.0f * sm.value(kRes), drive = sm.value(kDrive);
    for (int k = 0; k < n; ++k) {
        // Reads oldest first: k = 0 is n frames back and the last step reads the newest sample,
        // just before the write position.
        const float x = s.comb[(s.write - n + k) & kCombMask];
        const float y = ladder_step(s.s, s.w, g, drive * x - res4 * s.s[3], tanh);
        // Only the state matters here. The high-pass output is dropped, since the resting voice
        // has already put out zeros for these frames.
        const float hv = s.hp_gain * (y - s.hp_z);
        s.hp_z += 2.0f * hv;
    }
}

// The library tanh takes precedence over the choice between scalar and lanes, as it exists only in
// the scalar loop.
void PiMini::process(int frames, float sr) {
    if (library_tanh_) render<true>(frames, sr);
    else if (scalar_voices_) render<false>(frames, sr);
    else render_lanes(frames, sr);
}

namespace {

typedef uint32_t U8 __attribute__((vector_size(32)));

// std::fma lane by lane.
inline F8 fma8(F8 a, F8 b, F8 c) {
#if defined(__FMA__)
    // A fused multiply-add rounds once. A separate multiply and add would round twice and part
    // from the scalar functions in the last bits.
    return reinterpret_cast<F8>(
        _mm256_fmadd_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b), reinterpret_cast<__m256>(c)));
#else
    F8 r;
    for (int l = 0; l < 8; ++l) r[l] = std::fma(a[l], b[l], c[l]);
    return r;
#endif
}
inline F8 abs8(F8 x) { return reinterpret_cast<F8>(reinterpret_cast<I8>(x) & INT32_MAX); }
// A NaN fails both comparisons and passes through unchanged.
inline F8 clamped8(F8 x, float lo, float hi) { return x < lo ? splat8(lo) : (x > hi ? splat8(hi) : x); }
// fast_exp2 lane by lane, for |x| below 2^22 (its rounding branch).
inline F8 fast_exp2_8(F8 x) {
    // Adding 1.5 * 2^23 leaves no room for fraction bits, so the sum rounds to a whole number and
    // subtracting it again gives n. For x = 2.7, n is 3 and r is -0.3. Compiler options that
    // reorder float arithmetic would cancel the two steps.
    const F8 n = (x + 12582912.0f) - 12582912.0f;
    const F8 r = x - n;
    F8 p = fma8(r, splat8(0.0013333558f), splat8(0.009618129f));
    p = fma8(r, p, splat8(0.05550411f));
    p = fma8(r, p, splat8(0.2402265f));
    p = fma8(r, p, splat8(0.6931472f));
    p = fma8(r, p, splat8(1.0f));
    // Builds 2^n by adding n to the exponent field of 1.0. The unsigned type makes the shift well
    // defined for negative n. The result is valid only while the exponent stays in the normal
    // range, which the callers' limits ensure.
    const U8 bits = 0x3F800000u + (reinterpret_cast<U8>(__builtin_convertvector(n, I8)) << 23);
    return p * reinterpret_cast<F8>(bits);
}
inline F8 exp2_clamped8(F8 x) { return fast_exp2_8(clamped8(x, -32.0f, 32.0f)); }
// rational_tanh lane by lane: std::fmin(c, u) is u < c ? u : c (a NaN gives c).
inline F8 rational_tanh8(F8 u) {
    // Limiting the argument first keeps the fit within its range. The operand order matters for
    // NaN: the comparison is false and the limit is taken.
    const F8 t = u < 7.90531110763549805f ? u : splat8(7.90531110763549805f);
    const F8 x = t > -7.90531110763549805f ? t : splat8(-7.90531110763549805f);
    const F8 x2 = x * x;
    F8 p = fma8(x2, splat8(-2.76076847742355e-16f), splat8(2.00018790482477e-13f));
    p = fma8(x2, p, splat8(-8.60467152213735e-11f));
    p = fma8(x2, p, splat8(5.12229709037114e-08f));
    p = fma8(x2, p, splat8(1.48572235717979e-05f));
    p = fma8(x2, p, splat8(6.37261928875436e-04f));
    p = fma8(x2, p, splat8(4.89352455891786e-03f));
    p *= x;
    F8 q = fma8(x2, splat8(1.19825839466702e-06f), splat8(1.18534705686654e-04f));
    q = fma8(x2, q, splat8(2.26843463243900e-03f));
    q = fma8(x2, q, splat8(4.89352518554385e-03f));
    // Near zero tanh(u) equals u to float precision, so tiny inputs are returned as they are.
    return abs8(u) < 0.0004f ? u : p / q;
}
// osc::blep_saw lane by lane; the corrections are worked out only when a
// lane is within one increment of the jump.
inline F8 blep_saw8(F8 t, F8 dt) {
    // The phase runs from 0 to 1 and the naive saw from -1 to 1, with its jump at the wrap.
    const F8 naive = 2.0f * t - 1.0f;
    const I8 low = t < dt;
    const I8 high = t > 1.0f - dt;
    if (!any8(low | high)) return naive - 0.0f;
    const F8 u0 = t / dt;
    const F8 u1 = (t - 1.0f) / dt;
    // Rounds off the jump on both sides. With dt = 0.1, t = 0.05 gives b = -0.25 and lifts -0.9 to
    // -0.65; t = 0.95 gives b = 0.25 and lowers 0.9 to 0.65.
    const F8 b = low ? 2.0f * u0 - u0 * u0 - 1.0f : (high ? u1 * u1 + 2.0f * u1 + 1.0f : F8{});
    return naive - b;
}
inline F8 advance_phase8(F8 p, F8 dt) {
    p += dt;
    // One subtraction is enough, as the increment is far below a full turn.
    return p >= 1.0f ? p - 1.0f : p;
}
// ExpAdsr::advance lane by lane.
inline F8 adsr8(I8& stage, F8 level, float a_att, float a_dec, float a_rel, float sus) {
    // All three curves are worked out for all lanes and the stage masks pick one, because the
    // lanes may be in different stages.
    const F8 attack = level + (1.2f - level) * (1.0f - a_att);
    const I8 attack_done = attack >= 1.0f;
    const F8 decay = level + (sus - level) * (1.0f - a_dec);
    const I8 decay_done = decay - sus < 0.001f;
    const F8 release = level - level * (1.0f - a_rel);
    const I8 release_done = release < 0.001f;
    // The masks are taken before stage changes, so a lane passes through at most one stage per
    // frame, like the switch in the scalar form.
    const I8 s1 = stage == 1, s2 = stage == 2, s3 = stage == 3, s4 = stage == 4;
    // Lanes in no running stage keep this zero, which matches the default case of the scalar form.
    F8 out = F8{};
    out = s1 ? (attack_done ? splat8(1.0f) : attack) : out;
    out = s2 ? (decay_done ? splat8(sus) : decay) : out;
    out = s3 ? splat8(sus) : out;
    out = s4 ? (release_done ? F8{} : release) : out;
    I8 next = stage;
    next = s1 & attack_done ? I8{} + 2 : next;
    next = s2 & decay_done ? I8{} + 3 : next;
    next = s4 & release_done ? I8{} : next;
    stage = next;
    return out;
}

}  // namespace

// catch_up for up to eight voices side by side, each lane with its voice's
// operations in their order (the lane forms give the same samples); a lane
// joins when its own frames begin, so that every lane ends now.
void PiMini::catch_up_lanes(const int* list, int count, float sr) {
    int n[8] = {};
    float g[8] = {}, hp_gain[8] = {};
    Voice* vs[8];
    int n_max = 0;
    for (int l = 0; l < 8; ++l) {
        // Unused lanes point at the spare voice and keep n = 0, so their start equals n_max and
        // they never become active.
        vs[l] = l < count ? &voices[list[l]] : &spare_;
        if (l < count) {
            n[l] = catch_up_frames(*vs[l], sr, g[l]);
            hp_gain[l] = vs[l]->hp_gain;
            n_max = std::max(n_max, n[l]);
        }
    }
    const float res4 = 4.0f * sm.value(kRes), drive = sm.value(kDrive);
    F8 st[4], w[4], hp_z;
    for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 8; ++l) st[k][l] = vs[l]->s[k], w[k][l] = vs[l]->w[k];
    for (int l = 0; l < 8; ++l) hp_z[l] = vs[l]->hp_z;
    const F8 gl = load8(g), hg = load8(hp_gain);
    I8 start;
    // With 100 and 40 frames to run, the starts are 0 and 60: the second lane idles for 60 steps,
    // then begins 40 frames before its write position, and both finish on their newest sample.
    for (int l = 0; l < 8; ++l) start[l] = n_max - n[l];
    for (int k = 0; k < n_max; ++k) {
        F8 x;
        for (int l = 0; l < 8; ++l) x[l] = vs[l]->comb[(vs[l]->write - n_max + k) & kCombMask];
        const I8 active = start <= k;
        // Lanes whose frames have not begun keep their state.
        F8 ns[4] = {st[0], st[1], st[2], st[3]}, nw[4] = {w[0], w[1], w[2], w[3]};
        const F8 s3 = ladder_step(ns, nw, gl, drive * x - res4 * st[3], [](F8 v) { return rational_tanh8(v); });
        const F8 hv = hg * (s3 - hp_z);
        const F8 z = hp_z + 2.0f * hv;
        for (int k = 0; k < 4; ++k) {
            st[k] = active ? ns[k] : st[k];
            w[k] = active ? nw[k] : w[k];
        }
        hp_z = active ? z : hp_z;
    }
    // Only real lanes are stored; the spare voice appears in several lanes at once and is left
    // alone.
    for (int l = 0; l < count; ++l) {
        for (int k = 0; k < 4; ++k) vs[l]->s[k] = st[k][l], vs[l]->w[k] = w[k][l];
        vs[l]->hp_z = hp_z[l];
    }
}

// The block in chunks: the smoothers, envelope poles, cluster ratios and the
// other values every voice shares are worked out for a chunk of frames
// first, then eight awake voices at a time run through the chunk side by
// side, each lane with its voice's operations in their order (a last group
// of fewer than eight is padded with a spare voice that is never written
// out). The same samples as render<false>.
void PiMini::render_lanes(int frames, float sr) {
    // Has to be a multiple of eight, because inputs are transposed in blocks of eight frames.
    constexpr int kChunk = 64;
    if (!begin_block(frames, sr)) return;
    // Must come before the first sm.advance, for the catch-up of waking voices uses the controls
    // as they stood during the rest. On true the outputs of the resting voices are already
    // written.
    if (rest_voices<false>(frames, sr)) return;
    const int nv = voice_count();
    const auto [pitch_base, f_top, fc_top, two_pi_log2e_over_sr, super] = block_tuning(sr);
    int list[kMaxVoices];
    int count = 0;
    for (int v = 0; v < nv; ++v)
        if (awake(v) && !resting_[v]) list[count++] = v;

    // The chunk's shared values, per frame.
    enum Shared { kSFine, kSHarmo, kSMix, kSFb, kSAmpSus, kSFltSus, kSAmpVel, kSFltVel, kSCutoff, kSRes4, kSEnvOct,
                  kSKbt, kSDrive, kSHpTrack, kSOutGain, kShared };
    alignas(32) float shared[kChunk][kShared];
    alignas(32) float poles[kChunk][6];
    alignas(32) float ratios[kChunk][kCluster];
    bool off[kChunk];
    alignas(32) float lane_in[2][kChunk / 8][8][8];
    alignas(32) float fpitch[kChunk][8], fgate[kChunk][8], fout[kChunk][8];
    static const float kSilence[kMaxFrames] = {};
    float scratch[kChunk];

    for (int f0 = 0; f0 < frames; f0 += kChunk) {
        const int m = std::min(kChunk, frames - f0);
        for (int c = 0; c < m; ++c) {
            const int i = f0 + c;
            // The smoothers advance once per frame, ahead of all voice groups. Doing it inside the
            // group loop would make them run faster with more voices.
            sm.advance();
            update_poles(sr);
            // The poles are copied per frame because coef_ has moved on to the end of the chunk by
            // the time the voices run.
            std::memcpy(poles[c], coef_, sizeof coef_);
            // Below the power floor the voices stand still: phases, envelopes and the last gate
            // stay put. A gate that drops meanwhile is seen as a falling edge once power is back.
            // The frame's shared row is not filled, so later loops have to check off first.
            off[c] = sm.value(kPower) < synth::kPowerFloor;
            if (off[c]) {
                for (int v = 0; v < nv; ++v) out(0, v)[i] = 0.0f;
                continue;
            }
            const float detune = sm.value(kDetune);
            // The seven exp2 run only when Detune has moved since the ratios were last worked out.
            if (super && detune != ratio_key_) {
                ratio_key_ = detune;
                for (int k = 0; k < kCluster; ++k) ratio_[k] = cluster_ratio(k, detune);
            }
            std::memcpy(ratios[c], ratio_, sizeof ratio_);
            float* r = shared[c];
            r[kSFine] = sm.value(kFine);
            r[kSHarmo] = sm.value(kHarmo);
            r[kSMix] = sm.value(kMix);
            r[kSFb] = sm.value(kFb);
            r[kSAmpSus] = sm.value(kAmpSus);
            r[kSFltSus] = sm.value(kFltSus);
            r[kSAmpVel] = sm.value(kAmpVel);
            r[kSFltVel] = sm.value(kFltVel);
            r[kSCutoff] = sm.value(kCutoff);
            r[kSRes4] = 4.0f * sm.value(kRes);
            r[kSEnvOct] = 6.0f * sm.value(kFiltEnv);
            r[kSKbt] = sm.value(kKbt);
            r[kSDrive] = sm.value(kDrive);
            r[kSHpTrack] = sm.value(kHpTrack);
            r[kSOutGain] = sm.value(kPower) * sm.value(kGain) * 0.5f;
        }

        for (int g0 = 0; g0 < count; g0 += 8) {
            Voice* vs[8];
            const float* pin[8];
            const float* gin[8];
            const float* vin[8];
            float* outs[8];
            for (int l = 0; l < 8; ++l) {
                if (g0 + l < count) {
                    const int v = list[g0 + l];
                    vs[l] = &voices[v];
                    pin[l] = in(synth::kVoctPort, v);
                    gin[l] = in(synth::kGatePort, v);
                    vin[l] = in(synth::kVelPort, v);
                    outs[l] = out(0, v);
                } else {
                    float* comb = spare_.comb;
                    // Padding lanes start each group from a fresh state with silent input; the
                    // comb pointer is kept across the reset.
                    spare_ = Voice();
                    spare_.comb = comb;
                    vs[l] = &spare_;
                    pin[l] = gin[l] = vin[l] = kSilence;
                    outs[l] = nullptr;
                }
            }
            // Voice fields are gathered into lane registers for the length of the chunk. Until the
            // write-back below, the Voice structs hold old values; only the comb lines are
            // accessed directly.
            auto gather = [&](auto field) {
                F8 r;
                for (int l = 0; l < 8; ++l) r[l] = field(*vs[l]);
                return r;
            };
            auto gather_int = [&](auto field) {
                I8 r;
                for (int l = 0; l < 8; ++l) r[l] = field(*vs[l]);
                return r;
            };
            F8 saw_phase = gather([](const Voice& s) { return s.saw_phase; });
            F8 cluster[kCluster];
            for (int k = 0; k < kCluster; ++k) cluster[k] = gather([k](const Voice& s) { return s.cluster[k]; });
            I8 write = gather_int([](const Voice& s) { return s.write; });
            F8 st[4], w[4];
            for (int k = 0; k < 4; ++k) {
                st[k] = gather([k](const Voice& s) { return s.s[k]; });
                w[k] = gather([k](const Voice& s) { return s.w[k]; });
            }
            F8 hp_z = gather([](const Voice& s) { return s.hp_z; });
            I8 amp_stage = gather_int([](const Voice& s) { return s.amp.stage; });
            I8 filt_stage = gather_int([](const Voice& s) { return s.filt.stage; });
            F8 amp_level = gather([](const Voice& s) { return s.amp.level; });
            F8 filt_level = gather([](const Voice& s) { return s.filt.level; });
            F8 prev = gather([](const Voice& s) { return s.gate.prev; });
            F8 velocity = gather([](const Voice& s) { return s.vel.velocity; });
            F8 vel_gain = gather([](const Voice& s) { return s.vel.gain; });
            F8 filter_velocity = gather([](const Voice& s) { return s.filter_velocity; });
            F8 hp_key = gather([](const Voice& s) { return s.hp_key; });
            F8 hp_gain = gather([](const Voice& s) { return s.hp_gain; });

            // Rounded up: 13 frames copy two blocks, 16 samples per lane, so input rows must be
            // readable up to the next multiple of eight.
            const int blocks = (m + 7) / 8;
            for (int l = 0; l < 8; ++l)
                for (int b = 0; b < blocks; ++b) {
                    std::memcpy(lane_in[0][b][l], pin[l] + f0 + 8 * b, sizeof lane_in[0][b][l]);
                    std::memcpy(lane_in[1][b][l], gin[l] + f0 + 8 * b, sizeof lane_in[1][b][l]);
                }
            for (int b = 0; b < blocks; ++b) {
                // Inputs lie voice by voice. After the transpose one load gives the same frame of
                // all eight voices.
                transpose8x8(lane_in[0][b], fpitch + 8 * b);
                transpose8x8(lane_in[1][b], fgate + 8 * b);
            }

            for (int c = 0; c < m; ++c) {
                if (off[c]) continue;
                const int i = f0 + c;
                const float* r = shared[c];
                const F8 pitch = finite_or_zero(load8(fpitch[c]));
                const F8 gate = finite_or_zero(load8(fgate[c]));
                const I8 now = gate >= 0.5f, was = prev >= 0.5f;
                prev = gate;
                // Edges compare with the gate of the last frame that ran, which may lie in an
                // earlier block.
                const I8 rising = now & ~was, falling = ~now & was;
                if (any8(rising | falling)) {
                    // Levels are untouched on an edge: a retriggered note attacks from its current
                    // level, and a release falls from wherever the envelope was.
                    amp_stage = rising ? I8{} + 1 : (falling ? I8{} + 4 : amp_stage);
                    filt_stage = rising ? I8{} + 1 : (falling ? I8{} + 4 : filt_stage);
                    for (int l = 0; l < 8; ++l) {
                        if (!rising[l]) continue;
                        synth::NoteVelocity nv_l;
                        // Velocity is sampled only on the frame of the rising gate and held for
                        // the note, so its row is read directly instead of being transposed.
                        nv_l.capture(vin[l][i]);
                        velocity[l] = nv_l.velocity;
                        vel_gain[l] = nv_l.gain;
                        // Zero velocity counts as full for the filter envelope; otherwise FltVel
                        // at 1 would leave such a note without any sweep.
                        filter_velocity[l] = nv_l.velocity > 0.0f ? nv_l.velocity : 1.0f;
                    }
                }
                // Runs after the edge test, so a new note's envelope already moves on its first
                // frame.
                const F8 amp = adsr8(amp_stage, amp_level, poles[c][0], poles[c][1], poles[c][2], r[kSAmpSus]);
                amp_level = amp;
                const F8 flev = adsr8(filt_stage, filt_level, poles[c][3], poles[c][4], poles[c][5], r[kSFltSus]);
                filt_level = flev;

                F8 f = 440.0f * exp2_clamped8(pitch + pitch_base + r[kSFine] / 1200.0f);
                f = f > f_top ? splat8(f_top) : f;
                f = f >= 1.0f ? f : splat8(1.0f);
                const F8 dt = f / sr;

                F8 x;
                if (!super) {
                    const F8 saw = blep_saw8(saw_phase, dt);
                    saw_phase = advance_phase8(saw_phase, dt);
                    F8 fk = r[kSHarmo] * f;
                    fk = fk < 20.0f ? splat8(20.0f) : fk;
                    fk = fk > f_top ? splat8(f_top) : fk;
                    const F8 d = clamped8(sr / fk, 1.0f, 4095.0f);
                    // The conversion truncates like the scalar cast, giving the same tap and
                    // fraction.
                    const I8 di = __builtin_convertvector(d, I8);
                    const F8 frac = d - __builtin_convertvector(di, F8);
                    // The mask wraps negative positions: write 5 with delay 109 gives -104, which
                    // becomes 3992 in a line of 4096.
                    const I8 i0 = (write - di) & kCombMask, i1 = (write - di - 1) & kCombMask;
                    F8 a, b;
                    for (int l = 0; l < 8; ++l) {
                        a[l] = vs[l]->comb[i0[l]];
                        b[l] = vs[l]->comb[i1[l]];
                    }
                    const F8 y = (1.0f - frac) * a + frac * b;
                    x = saw + r[kSFb] * y;
                    for (int l = 0; l < 8; ++l) vs[l]->comb[write[l]] = x[l];
                    write = (write + 1) & kCombMask;
                } else {
                    F8 side = {}, centre = {};
                    for (int k = 0; k < kCluster; ++k) {
                        const F8 dk = dt * ratios[c][k];
                        const F8 y = blep_saw8(cluster[k], dk);
                        cluster[k] = advance_phase8(cluster[k], dk);
                        if (k == 0) centre = y;
                        else side += y;
                    }
                    // Mix fades from the centre saw to the six side saws, whose sum is scaled by
                    // 0.2. Mix 0.5 gives half the centre plus a tenth of the side sum.
                    x = (1.0f - r[kSMix]) * centre + r[kSMix] * 0.2f * side;
                }

                // With FltVel 0 the depth is 1 for any velocity; with FltVel 1 it is the velocity
                // itself. FiltEnv 0.5 means three octaves, so at full depth and envelope peak a
                // cutoff of 1000 Hz becomes 8000 Hz.
                const F8 env_depth = (1.0f - r[kSFltVel]) + r[kSFltVel] * filter_velocity;
                F8 fc = r[kSCutoff] * exp2_clamped8(r[kSKbt] * pitch + r[kSEnvOct] * env_depth * flev);
                fc = fc > fc_top ? splat8(fc_top) : fc;
                fc = fc >= 20.0f ? fc : splat8(20.0f);
                const F8 g = 1.0f - fast_exp2_8(-two_pi_log2e_over_sr * fc);

                // The resonance feedback takes the last stage's state from the previous frame,
                // since the argument is built before the ladder moves.
                const F8 y = ladder_step(st, w, g, r[kSDrive] * x - r[kSRes4] * st[3],
                                         [](F8 v) { return rational_tanh8(v); });

                F8 fh = 20.0f + r[kSHpTrack] * 220.0f * exp2_clamped8(pitch);
                fh = fh > fc_top ? splat8(fc_top) : fh;
                const I8 moved = fh != hp_key;
                if (any8(moved))
                    for (int l = 0; l < 8; ++l) {
                        // The tangent has no lane form here, so it is worked out lane by lane, and
                        // only for voices whose corner moved.
                        if (!moved[l]) continue;
                        hp_key[l] = fh[l];
                        const float gh = std::tan(kPi * fh[l] / sr);
                        hp_gain[l] = gh / (1.0f + gh);
                    }
                const F8 hv = hp_gain * (y - hp_z);
                // hp_z + hv is the low-pass part, and taking it from y leaves the high-pass. With
                // gain 0.5, input 1 and state 0, hv is 0.5, the output is 0.5 and the state
                // becomes 1.
                const F8 hp = y - (hp_z + hv);
                hp_z += 2.0f * hv;
                // AmpVel blends between a level of 1 and the note's velocity gain; at 0 velocity
                // has no effect on loudness.
                const F8 level = vel_gain * r[kSAmpVel] + 1.0f - r[kSAmpVel];
                store8(fout[c], finite_or_zero(r[kSOutGain] * level * amp * hp));
            }

            // Outputs of the frames that ran (power-off frames are already 0).
            for (int l = 0; l < 8; ++l) {
                // Padding lanes go to a scratch buffer. Frames with power off are skipped because
                // fout holds nothing for them.
                float* o = outs[l] ? outs[l] + f0 : scratch;
                for (int c = 0; c < m; ++c)
                    if (!off[c]) o[c] = fout[c][l];
            }
            // Each field gathered above has to be stored back here, or that part of the voice
            // would restart from an old value in the next chunk.
            for (int l = 0; l < 8; ++l) {
                Voice& s = *vs[l];
                s.saw_phase = saw_phase[l];
                for (int k = 0; k < kCluster; ++k) s.cluster[k] = cluster[k][l];
                s.write = write[l];
                for (int k = 0; k < 4; ++k) s.s[k] = st[k][l], s.w[k] = w[k][l];
                s.hp_z = hp_z[l];
                s.amp.stage = amp_stage[l], s.amp.level = amp_level[l];
                s.filt.stage = filt_stage[l], s.filt.level = filt_level[l];
                s.gate.prev = prev[l];
                s.vel.velocity = velocity[l], s.vel.gain = vel_gain[l];
                s.filter_velocity = filter_velocity[l];
                s.hp_key = hp_key[l], s.hp_gain = hp_gain[l];
            }
        }
    }
}

// The ladder's six tanh per voice and frame: the rational fit of
// rational_tanh, or the library's (tests, bench).
template <bool kLibraryTanh>
void PiMini::render(int frames, float sr) {
    auto tanh = [](float u) { return kLibraryTanh ? std::tanh(u) : rational_tanh(u); };
    if (!begin_block(frames, sr)) return;
    if (rest_voices<kLibraryTanh>(frames, sr)) return;
    const int nv = voice_count();
    const auto [pitch_base, f_top, fc_top, two_pi_log2e_over_sr, super] = block_tuning(sr);

    // Frames are the outer loop here, voices the inner one, so shared values are worked out once
    // per frame and used directly, without the per-chunk copies of render_lanes.
    for (int i = 0; i < frames; ++i) {
        sm.advance();
        update_poles(sr);
        if (sm.value(kPower) < synth::kPowerFloor) {
            for (int v = 0; v < nv; ++v) out(0, v)[i] = 0.0f;
            continue;
        }
        const float detune = sm.value(kDetune);
        if (super && detune != ratio_key_) {
            ratio_key_ = detune;
            for (int k = 0; k < kCluster; ++k) ratio_[k] = cluster_ratio(k, detune);
        }
        const float fine = sm.value(kFine);
        const float harmo = sm.value(kHarmo);
        const float mix = sm.value(kMix);
        const float fb = sm.value(kFb);
        const float amp_sus = sm.value(kAmpSus);
        const float flt_sus = sm.value(kFltSus);
        const float amp_vel = sm.value(kAmpVel);
        const float flt_vel = sm.value(kFltVel);
        const float cutoff = sm.value(kCutoff);
        const float res4 = 4.0f * sm.value(kRes);
        const float env_oct = 6.0f * sm.value(kFiltEnv);
        const float kbt = sm.value(kKbt);
        const float drive = sm.value(kDrive);
        const float hp_track = sm.value(kHpTrack);
        const float out_gain = sm.value(kPower) * sm.value(kGain) * 0.5f;

        for (int v = 0; v < nv; ++v) {
            // Resting voices have already had their oscillator, comb and output handled for this
            // block; running them again would advance them twice.
            if (!awake(v) || resting_[v]) continue;
            Voice& s = voices[v];
            const float pitch = synth::read_in(*this, synth::kVoctPort, v, i);
            switch (s.gate.step(in(synth::kGatePort, v)[i], synth::GateRule::kFromHalf)) {
                case synth::GateEdge::kRising:
                    s.amp.stage = s.filt.stage = 1;
                    s.vel.capture(in(synth::kVelPort, v)[i]);
                    s.filter_velocity = s.vel.velocity > 0.0f ? s.vel.velocity : 1.0f;
                    break;
                case synth::GateEdge::kFalling: s.amp.stage = s.filt.stage = 4; break;
                default: break;
            }
            const float amp = s.amp.advance(coef_[0], coef_[1], coef_[2], amp_sus);
            const float flev = s.filt.advance(coef_[3], coef_[4], coef_[5], flt_sus);

            float f = 440.0f * exp2_clamped(pitch + pitch_base + fine / 1200.0f);
            if (f > f_top) f = f_top;
            if (!(f >= 1.0f)) f = 1.0f;
            const float dt = f / sr;

            float x;
            if (!super) {
                const float saw = osc::blep_saw(s.saw_phase, dt);
                s.saw_phase = osc::advance_phase(s.saw_phase, dt);
                float fk = harmo * f;
                if (fk < 20.0f) fk = 20.0f;
                if (fk > f_top) fk = f_top;
                const float d = clamped(sr / fk, 1.0f, 4095.0f);
                const int di = static_cast<int>(d);
                const float frac = d - static_cast<float>(di);
                const float y = (1.0f - frac) * s.comb[(s.write - di) & kCombMask] +
                                frac * s.comb[(s.write - di - 1) & kCombMask];
                x = saw + fb * y;
                // Stored after both taps are read. The ladder input and the stored sample are the
                // same value, which the replay in catch_up depends on.
                s.comb[s.write] = x;
                s.write = (s.write + 1) & kCombMask;
            } else {
                float side = 0.0f;
                float centre = 0.0f;
                for (int k = 0; k < kCluster; ++k) {
                    const float dk = dt * ratio_[k];
                    const float y = osc::blep_saw(s.cluster[k], dk);
                    s.cluster[k] = osc::advance_phase(s.cluster[k], dk);
                    if (k == 0) centre = y;
                    else side += y;
                }
                x = (1.0f - mix) * centre + mix * 0.2f * side;
            }

            const float env_depth = (1.0f - flt_vel) + flt_vel * s.filter_velocity;
            float fc = cutoff * exp2_clamped(kbt * pitch + env_oct * env_depth * flev);
            if (fc > fc_top) fc = fc_top;
            if (!(fc >= 20.0f)) fc = 20.0f;
            // 1 - e^(-2 pi fc / sr); the exponent lies in (-pi, 0).
            const float g = 1.0f - fast_exp2(-two_pi_log2e_over_sr * fc);

            const float y = ladder_step(s.s, s.w, g, drive * x - res4 * s.s[3], tanh);

            float fh = 20.0f + hp_track * 220.0f * exp2_clamped(pitch);
            if (fh > fc_top) fh = fc_top;
            if (fh != s.hp_key) {
                s.hp_key = fh;
                const float gh = std::tan(kPi * fh / sr);
                s.hp_gain = gh / (1.0f + gh);
            }
            const float hv = s.hp_gain * (y - s.hp_z);
            const float hp = y - (s.hp_z + hv);
            s.hp_z += 2.0f * hv;

            // A sample that is not finite leaves as zero, so it does not reach the modules
            // downstream; the voice's own state is not changed by this.
            out(0, v)[i] = finite_or_zero(out_gain * s.vel.level(amp_vel) * amp * hp);
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(PiMini) { return new PiMini(); }
