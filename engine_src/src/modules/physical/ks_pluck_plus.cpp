/*
 * Synthesises plucked strings: a rise of the gate fires a noise burst one loop length long, which
 * is coloured, combed for the pluck position and fed into a delay loop with a low-pass, a DC
 * blocker, a decay gain and a tanh. process() first smooths the controls, then passes over voices
 * that hold nothing but zeros, and gives the rest to render_group() in eights and to
 * render_voice() for the remainder. Both keep their state in Voice, so a voice can change form
 * between blocks as the number of awake voices changes. Results of powers and trigonometry are
 * cached beside the input they came from and redone when that key differs.
 */
#include "modules/physical/ks_pluck_plus.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "modules/gate_rows.h"
#include "dsp/fast_math.h"
#include "modules/filters/lockstep.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Salt of the pluck and the bar; the type id goes in at bit 40.
constexpr uint64_t kStringBarSalt = 0xC2B2AE3D27D4EB4Full;

// tanh(a) as (1 - q)/(1 + q) with q = e^(-2|a|), |a| limited to 12.
inline float tanh_fast(float a) {
    // Since e^(-2|a|) = 2^(-2.88539|a|), one power of two is enough. For a = 0.5, q is 0.368 and
    // the result 0.632 / 1.368 = 0.462. At the limit of 12, q is about 4e-11, which is lost
    // against 1, so the result is exactly 1 or -1.
    const float q = fast_exp2(-2.88539f * std::min(std::fabs(a), 12.0f));
    return std::copysign((1.0f - q) / (1.0f + q), a);
}

// Values below about 4e-28 vanish in the first addition and come back as exactly +0, and so does
// -0; a value such as 1e-10 passes unchanged because 1e-20 is below its precision. Without it the
// filter memories would fade through denormals, and the resting tests, which look at bits, would
// pass much later. It depends on the compiler keeping the two operations apart.
inline float flush_tiny(float x) { return (x + 1e-20f) - 1e-20f; }

}  // namespace

KSPluckPlus::KSPluckPlus() {
    type_id = 109;
    is_poly = true;
    is_anchor = true;
    reports_activity = true;
    has_tail = true;
    is_passive = false;
    gate_port = 2;
    // Value-initialised: every page is written here, on the application thread.
    lines_.reset(new float[static_cast<size_t>(kMaxVoices) * (kLoopSize + kExcSize)]());
    // Each voice owns one stretch of the shared block, its loop line first and its excitation line
    // straight after. render_group() relies on this layout: it finds the excitation line by adding
    // kLoopSize to the loop's offset.
    for (int v = 0; v < kMaxVoices; ++v) {
        voices_[v].loop = lines_.get() + static_cast<size_t>(v) * (kLoopSize + kExcSize);
        voices_[v].exc = voices_[v].loop + kLoopSize;
    }
    voices_[0].vel_gain = 1.0f;
    seed_ = physical_class_seed(kStringBarSalt ^ (static_cast<uint64_t>(109) << 40));
    // The seed stays in seed_, and reset_now() seeds every stream from it again, so the noise
    // after a reset repeats the noise after construction.
    for (int v = 0; v < kMaxVoices; ++v) seed_voice_stream(voices_[v].rng, seed_, v);
    invalidate_caches();
}

KSPluckPlus::~KSPluckPlus() = default;

// A held gate keeps the voice active even when its string has died away; after release the peak
// follower decides. An index out of range counts as inactive.
bool KSPluckPlus::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    const Voice& vc = voices_[voice];
    return vc.prev_gate >= 0.5f || vc.peak > kActiveLevel;
}

// A value that is not finite is dropped and the old one stays. Octave and tune are plain fields
// and step at the next block, while the others go through smoothers. Depths are clamped here;
// decay, damping, colour and position are clamped per frame instead, after their modulation has
// been added, because only the sum has to be in range.
void KSPluckPlus::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: octave_ = value; return;
        case 1: tune_ = value; return;
        case 2: sm_[kFine].set(value); return;
        case 3: sm_[kDecay].set(value); return;
        case 4: sm_[kDamping].set(value); return;
        case 5: sm_[kColor].set(value); return;
        case 6: sm_[kPosition].set(value); return;
        case 7: sm_[kPitchDepth].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 8: sm_[kDecayMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        case 9: sm_[kDampMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        case 10: sm_[kColorMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        case 11: sm_[kPosMod].set(std::clamp(value, -1.0f, 1.0f)); return;
        default: return;
    }
}

// Only raises a request. The request and reset_now() are handed to begin_physical_block() at the
// top of process(), so the lines are not cleared halfway through a block.
void KSPluckPlus::panic() { reset_.raise(); }

// The loop pole, length, cap and colour coefficient depend on the sample rate, but their keys do
// not contain it. A change of rate therefore has to come through here, or the old tuning would
// stay in use for as long as the controls held still.
void KSPluckPlus::invalidate_caches() {
    for (Voice& vc : voices_) vc.key_pitch = vc.key_damp = vc.key_decay = vc.key_colour = nan_key();
}

void KSPluckPlus::reset_now() {
    std::memset(lines_.get(), 0, sizeof(float) * static_cast<size_t>(kMaxVoices) * (kLoopSize + kExcSize));
    for (int v = 0; v < kMaxVoices; ++v) {
        Voice& vc = voices_[v];
        vc.loop_w = vc.exc_w = 0;
        // Both lines hold +0 only.
        vc.exc_quiet = kExcSize;
        // With both counts full, a voice that has just been reset can be passed over at once
        // instead of having to write a whole line of zeros first.
        vc.loop_quiet = kLoopSize;
        vc.loop_mem = vc.prev_gate = vc.burst = vc.colour_mem = vc.peak = vc.dc_x1 = vc.dc_y1 = 0.0f;
        vc.vel_gain = 1.0f;
        seed_voice_stream(vc.rng, seed_, v);
    }
    invalidate_caches();
    last_sr_ = 0.0f;
    snap_all(list_);
}

namespace {

// The loop filter pole, the loop length corrected for both loop filters'
// phase, and the ring-time cap, for pitch exponent x and damping.
struct LoopTuning {
    // g is the pole of the damping low-pass, delay the loop length in samples with a fraction, and
    // cap the largest gain allowed for one pass round the loop.
    float g, delay, cap;
};
// The loop filter pole: a function of the damping alone.
inline float loop_pole(float damp, float kexp) { return damp > 0.0f ? std::pow(damp, kexp) : 0.0f; }
// The loop length and cap for pitch exponent x at pole g.
inline LoopTuning loop_length(float x, float g, float sr, float R, float kcap) {
    // The exponent counts octaves from 440 Hz, so x = 1 gives 880 Hz. The limits also keep f above
    // zero for the divisions below, and NaN ends up at 20 Hz.
    const float f = clamp_lo_nan(440.0f * std::exp2(x), 20.0f, 20000.0f);
    const float w = kTwoPi * f / sr;
    const float sw = std::sin(w), cw = std::cos(w);
    // Phase delay of the low-pass in samples. For low notes it approaches g / (1 - g), so a pole
    // of 0.5 delays by about one sample; unless the line is shortened by that much, heavier
    // damping would flatten the pitch.
    const float p_lp = g > 0.0f ? std::atan2(g * sw, 1.0f - g * cw) / w : 0.0f;
    // Phase lead of the DC blocker in radians: the first part comes from its zero at DC, the
    // second from its pole R. A lead shortens the effective loop, which is why it is added to the
    // length below while the low-pass delay is subtracted.
    const float a_dc = (kPi - w) * 0.5f - std::atan2(R * sw, 1.0f - R * cw);
    // At least 2 samples keeps both interpolation taps on samples already written, because the
    // loop is read before its current slot is filled. The upper limit matters at high rates: at 96
    // kHz a 20 Hz note would need 4800 samples, so the length stops at 4095, close to 23.4 Hz.
    const float delay = std::clamp(sr / f - p_lp + a_dc / w, 2.0f, 4095.0f);
    return {g, delay, std::pow(10.0f, kcap * delay)};
}
// Recomputes pole and length together, for a change of damping. render_group() calls the two parts
// separately, so that it can keep the pole when only the pitch has moved.
inline LoopTuning loop_tuning(float x, float damp, float sr, float kexp, float R, float kcap) {
    return loop_length(x, loop_pole(damp, kexp), sr, R, kcap);
}

// A voice's chord of loop tunings over a short stretch of a pitch glide:
// exact tunings at pitches xa and xb, serving up to block frame `end`.
// delay(x) is smooth, dominated by sr / (440 2^x): with |xb - xa| at most
// 1/256 octave the chord strays from it by at most (ln 2 / 256)^2 / 8 of it
// (below 1e-6), and the cap 10^(kcap delay) far less.
constexpr int kSpanFrames = 64;
// This is about 4.7 cents. Across a stretch of 64 frames at 48 kHz it admits glides up to roughly
// 2.9 octaves a second; faster ones get the exact tuning at every frame.
constexpr float kSpanMaxStep = 1.0f / 256.0f;
// xa, da and ca are pitch, delay and cap at the start of the chord, xb, db and cb those at its
// end, and sd and sc the slopes per octave. The value in end is a frame number inside the current
// block, and it is inclusive, so a set of spans must not outlive the block it was made in.
struct PitchSpans {  // one per lane (up to eight)
    alignas(32) float xa[8], xb[8], da[8], ca[8], db[8], cb[8], sd[8], sc[8];
    alignas(32) int32_t end[8];
    PitchSpans() {
        for (int l = 0; l < 8; ++l) end[l] = -1;  // none
    }
};
// Takes the bounds in either order, since a glide may fall as well as rise. With equal bounds only
// that one pitch is inside, and NaN is outside.
inline bool within(float x, float a, float b) { return a < b ? x >= a && x <= b : x >= b && x <= a; }
// The two pitches must differ because the slopes divide by their distance; both callers check this
// first. The start values come by value, so a caller may pass the slot's own old end point, which
// is overwritten here.
inline void span_between(PitchSpans& s, int l, float xa, float da, float ca, float xb, const LoopTuning& b, int end) {
    s.xa[l] = xa, s.da[l] = da, s.ca[l] = ca;
    s.xb[l] = xb, s.db[l] = b.delay, s.cb[l] = b.cap;
    s.sd[l] = (s.db[l] - da) / (xb - xa);
    s.sc[l] = (s.cb[l] - ca) / (xb - xa);
    s.end[l] = end;
}
// At the end pitch the stored values are returned rather than the line evaluated there, which
// could differ in the last bit. The next chord starts from those same values, so neighbouring
// chords meet without a step.
inline void on_chord(const PitchSpans& s, int l, float x, float& delay, float& cap) {
    if (x == s.xb[l]) {
        delay = s.db[l], cap = s.cb[l];
    } else {
        delay = s.da[l] + (x - s.xa[l]) * s.sd[l];
        cap = s.ca[l] + (x - s.xa[l]) * s.sc[l];
    }
}
// The loop length and cap at pitch x (pole g) for block frame f, whose pitch
// changed under a held damping: on lane l's chord while x lies within it;
// else a new chord from the last one's end (frame f - 1) or from x itself to
// the pitch x_e of frame e (the last frame of the stretch), when that is
// near; else the exact tuning.
inline void span_tuning(PitchSpans& s, int l, float x, float g, int f, int e, float x_e, float sr, float R, float kcap,
                        float& delay, float& cap) {
    // The pole is not compared here, so a chord is valid only for the damping it was built with.
    // Callers set end to -1 when the damping changes.
    if (f <= s.end[l] && within(x, s.xa[l], s.xb[l])) {
        on_chord(s, l, x, delay, cap);
        return;
    }
    const bool next = e > f && !(x_e == x);
    const float xb = s.xb[l];
    // Continuing from the old end point costs one exact tuning instead of two. It needs that point
    // to belong to the frame just before, and x to lie between it and the new end; after a jump or
    // a gap the code below starts afresh.
    if (next && s.end[l] >= 0 && s.end[l] == f - 1 && !(x_e == xb) && std::fabs(x_e - xb) <= kSpanMaxStep &&
        within(x, xb, x_e)) {
        span_between(s, l, xb, s.db[l], s.cb[l], x_e, loop_length(x_e, g, sr, R, kcap), e);
        on_chord(s, l, x, delay, cap);
        return;
    }
    const LoopTuning t = loop_length(x, g, sr, R, kcap);
    delay = t.delay, cap = t.cap;
    s.end[l] = -1;
    // This frame already has its exact tuning, and the chord from here serves the frames after it.
    // If the pitch is not going to move, or moves too far, no chord is made and the next change is
    // tuned exactly.
    if (next && std::fabs(x_e - x) <= kSpanMaxStep)
        span_between(s, l, x, t.delay, t.cap, x_e, loop_length(x_e, g, sr, R, kcap), e);
}
// The last frame of the stretch from block frame f: up to kSpanFrames - 1
// frames on, within f's chunk of 64 frames (the eight-lane form's rows).
inline int span_end(int f, int frames) {
    // For f = 70 in a block of 512 the chunk ends at frame 127, so the stretch is 70 to 127 rather
    // than 70 to 133. render_group() holds the pitches of just one chunk and could not look
    // further ahead; using the same limit in render_voice() makes both forms build the same
    // chords.
    const int chunk_last = std::min((f & ~63) + 63, frames - 1);
    return std::min(f + kSpanFrames - 1, chunk_last);
}

// Covers 36 dB: a velocity of 0.5 gives 10^-0.9, about 0.126. Zero, negative values and anything
// from 1 upwards play at full gain, so a velocity input resting at zero does not mute the pluck.
inline float velocity_gain(float vel) { return (vel > 0.0f && vel < 1.0f) ? std::pow(10.0f, 1.8f * (vel - 1.0f)) : 1.0f; }
// The exponent keeps the filter's time constant across sample rates. A colour of 0.5 gives 0.5 at
// 48 kHz and 0.293 at 96 kHz, where two steps leave the same half behind. A colour of 1 gives 1,
// which passes the input straight through.
inline float colour_coefficient(float c, float kexp) { return 1.0f - std::pow(1.0f - c, kexp); }
// Gain of one pass round the loop: 0 at a decay of 0, so nothing rings, then 0.98 at 0.5 and
// 0.9996 at 1.
inline float decay_gain_of(float dec) { return 1.0f - std::pow(0.0004f, dec); }

// The per-frame values a voice reads from its inputs and the smoother rows.
struct FrameInputs {
    const float *pitch, *pmod, *gate, *decay, *damp, *colour, *pos, *vel;
};
// The braces fill the struct by position, so the port order here and the field order above must
// change together. skip_resting_voice() also uses these port numbers directly.
inline FrameInputs frame_inputs(const Module& m, int v) {
    return {input_row(m, 0, v), input_row(m, 1, v), input_row(m, 2, v), input_row(m, 3, v),
            input_row(m, 4, v), input_row(m, 5, v), input_row(m, 6, v), input_row(m, 7, v)};
}

}  // namespace

void KSPluckPlus::process(int frames, float sr) {
    if (!begin_physical_block(frames, sr, reset_, last_sr_, [this] { reset_now(); }, [this] { invalidate_caches(); }))
        return;
    const int n = voice_count();
    // Factor per frame that lets the peak follower fall to 1/e in about 20 ms at any sample rate.
    const float pk_dec = std::exp(-1.0f / (sr * 0.020000001f));
    fill_smoother_rows(list_, rows_, frames, sr, true);
    // Voices at rest are skipped only while every control holds still.
    bool still = skip_silence_;
    for (int k = 0; still && k < kRows; ++k) still = row_holds_one_value(rows_[k], frames);
    // Indices of the voices to render, packed without gaps, so a group of eight may hold any
    // mixture of voices.
    int lanes[kMaxVoices];
    int count = 0;
    for (int v = 0; v < n; ++v)
        if (awake(v) && !(still && skip_resting_voice(v, frames, pk_dec))) lanes[count++] = v;
    int k = 0;
#if defined(__AVX2__) && defined(__FMA__)
    if (!scalar_voices_)
        for (; k + 8 <= count; k += 8) render_group(lanes + k, frames, sr, pk_dec);
#endif
    // Takes what the groups left over: with 19 awake voices, two groups cover 16 and three come
    // here. If scalar_voices_ is set, or the build has no AVX2 and FMA, k is still 0 and every
    // awake voice is rendered here.
    for (; k < count; ++k) render_voice(voices_[lanes[k]], lanes[k], frames, sr, pk_dec);
}

// Returns true only when rendering would give silence, and then moves the voice's state on as
// rendering would have done. All the tests come before the first write, so on false the voice is
// untouched and can be rendered normally.
bool KSPluckPlus::skip_resting_voice(int v, int frames, float pk_dec) {
    Voice& vc = voices_[v];
    if (vc.prev_gate >= 0.5f || vc.burst > 0.0f || vc.exc_quiet < kExcSize || vc.loop_quiet < kLoopSize) return false;
    uint32_t state = 0;
    // The OR of the four bit patterns is zero only if each value is +0. Comparing with 0.0f would
    // let -0 through as well.
    for (float x : {vc.colour_mem, vc.loop_mem, vc.dc_x1, vc.dc_y1}) {
        uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        state |= b;
    }
    if (state != 0) return false;  // +0 only, as the eight-lane form's shortcut wants
    // No gate rise, and the pitch and damping inlets held (the colour,
    // decay and position inlets shape zeros here, Vel counts only at a pluck).
    float last_gate = 0.0f, pitch = 0.0f, pmod = 0.0f, dmod = 0.0f;
    if (!gate_row_stays_low(*this, 2, v, frames, last_gate) || !input_row_constant(*this, 0, v, frames, pitch) ||
        !input_row_constant(*this, 1, v, frames, pmod) || !input_row_constant(*this, 4, v, frames, dmod))
        return false;
    // The controls hold still (the caller saw to it): the loop tuning must be
    // cached on them already, as a glide leaves it on a chord. The colour
    // and decay caches are functions of their keys alone and may lag.
    const float x = rows_[kFine][0] / 1200.0f + (pitch + rows_[kPitchDepth][0] * pmod + (octave_ - 3.0f) + tune_ / 12.0f);
    const float damp = clamp_lo_nan(rows_[kDamping][0] + rows_[kDampMod][0] * dmod, 0.0f, 1.0f);
    // The comparison is exact, so the pitch sum above must add its terms in the same order as
    // pitch_at in render_voice(). Another grouping could differ in the last bit and keep a silent
    // voice from ever being passed over. The test also fails after the caches are invalidated,
    // which sends the voice through one real rendering.
    if (!(x == vc.key_pitch && damp == vc.key_damp)) return false;

    vc.prev_gate = finite_or_zero(last_gate);
    // The lines hold zeros at every position, so only the write indices need to advance. Wrapping
    // with a mask requires both line sizes to be powers of two.
    vc.loop_w = (vc.loop_w + frames) & (kLoopSize - 1);
    vc.exc_w = (vc.exc_w + frames) & (kExcSize - 1);
    // Multiplies once per frame instead of using a single power, so that rounding leaves the same
    // peak as rendering the block would.
    if (vc.peak != 0.0f)
        for (int i = 0; i < frames; ++i) vc.peak = std::max(0.0f, vc.peak * pk_dec);
    // The row still has to be written, since it may hold an earlier block's sound.
    if (float* out = output_row(*this, 0, v)) std::memset(out, 0, sizeof(float) * static_cast<size_t>(frames));
    ++silent_blocks_;
    return true;
}

namespace {
// A count of +0 writes in a row, up to `cap`.
inline int plus_zero_run(int run, float x, int cap) {
    // The bits are tested so that -0 ends the run. Once the count reaches the line's size, every
    // slot has been overwritten with +0; stopping at cap keeps the counter from growing through
    // long silence.
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b != 0 ? 0 : (run < cap ? run + 1 : cap);
}
}  // namespace

// Renders one voice frame by frame. The order within a frame matters: tuning comes before the gate
// because a pluck takes its length from the current delay, the excitation line is written before
// it is read, and the loop line is read before it is written. render_group() repeats these
// operations in the same order, so a change here must be made there too.
void KSPluckPlus::render_voice(Voice& vc, int v, int frames, float sr, float pk_dec) {
    // Pole of the DC blocker, about 0.99948 at 48 kHz. Its distance from 1 shrinks as the rate
    // grows, which holds its corner at the same frequency.
    const float R = 1.0f - 25.132742f / sr;
    const float kexp = 48000.0f / sr;
    // A loop of d samples makes sr / d passes a second, so 10^(kcap * d) per pass adds up to a
    // factor of 10^-3, or -60 dB, after 40 seconds whatever the pitch. For 1000 samples at 48 kHz
    // the cap is 0.9964, below the 0.9996 that full decay asks for, so long loops are held back by
    // it.
    const float kcap = -3.0f / (40.0f * sr);
    const float octave_term = octave_ - 3.0f;
    const float tune_term = tune_ / 12.0f;
    const FrameInputs in = frame_inputs(*this, v);
    float* out = output_row(*this, 0, v);
    float* loop = vc.loop;
    float* exc = vc.exc;

    // Sums the pitch in octaves. With octave 4, tune 7 and the rest at zero, x is 1 + 7/12 =
    // 1.583, about 1318.5 Hz. It is also called for a later frame of the block, to find where a
    // chord should end.
    auto pitch_at = [&](int i) {
        return rows_[kFine][i] / 1200.0f +
               (finite_or_zero(in.pitch[i]) + rows_[kPitchDepth][i] * finite_or_zero(in.pmod[i]) + octave_term +
                tune_term);
    };
    PitchSpans span;
    for (int i = 0; i < frames; ++i) {
        // 1-3: pitch and damping, with the loop filter, length and cap cached on both.
        const float x = pitch_at(i);
        const float damp = clamp_lo_nan(rows_[kDamping][i] + rows_[kDampMod][i] * finite_or_zero(in.damp[i]), 0.0f, 1.0f);
        // Written as a negated equality so that a NaN key, which equals nothing, counts as
        // changed.
        if (!(x == vc.key_pitch && damp == vc.key_damp)) {
            // With the damping held, the pole in vc.g is still right and only length and cap have
            // to follow the pitch. After an invalidation the damping key does not match either, so
            // the first frame takes the full path and sets the pole.
            if (pitch_spans_ && damp == vc.key_damp) {
                vc.key_pitch = x;
                const int e = span_end(i, frames);
                span_tuning(span, 0, x, vc.g, i, e, pitch_at(e), sr, R, kcap, vc.delay, vc.cap);
            } else {
                // The chord was built with the old pole, so it must go even if the new pitch lies
                // on it.
                span.end[0] = -1;
                vc.key_pitch = x;
                vc.key_damp = damp;
                const LoopTuning t = loop_tuning(x, damp, sr, kexp, R, kcap);
                vc.g = t.g;
                vc.delay = t.delay;
                vc.cap = t.cap;
            }
        }
        // 4: a rise through 0.5 plucks.
        const float gate = finite_or_zero(in.gate[i]);
        // Only the crossing counts, so a held gate plucks once. A new pluck during ringing
        // restarts the burst and leaves the loop's contents sounding underneath. Velocity is read
        // at this frame alone.
        if (gate >= 0.5f && vc.prev_gate < 0.5f) {
            vc.burst = vc.delay;
            vc.vel_gain = velocity_gain(finite_or_zero(in.vel[i]));
        }
        vc.prev_gate = gate;
        // 5: the burst.
        float e = 0.0f;
        // The count starts with a fraction and runs while above zero, so a delay of 100.3 gives
        // 101 frames of noise. The generator advances only during a burst, and the eight-lane form
        // has to keep to that for the streams to agree.
        if (vc.burst > 0.0f) {
            e = vc.vel_gain * noise_bipolar(vc.rng);
            vc.burst -= 1.0f;
        }
        // 6: colour.
        const float c = clamp_lo_nan(rows_[kColor][i] + rows_[kColorMod][i] * finite_or_zero(in.colour[i]), 0.01f, 1.0f);
        if (!(c == vc.key_colour)) {
            vc.key_colour = c;
            vc.colour_coef = colour_coefficient(c, kexp);
        }
        vc.colour_mem = flush_tiny(vc.colour_mem + vc.colour_coef * (e - vc.colour_mem));
        const float lp = vc.colour_mem;
        // Above 0.5 the unfiltered burst is mixed back in: half of the difference at 0.75, all of
        // it at 1. At 0.5 the mix is zero, so the two cases join without a jump.
        const float xe = c > 0.5f ? lp + 2.0f * (c - 0.5f) * (e - lp) : lp;
        // 7: pluck-position comb.
        const float pos = clamp_lo_nan(rows_[kPosition][i] + rows_[kPosMod][i] * finite_or_zero(in.pos[i]), 0.01f, 0.5f);
        exc[vc.exc_w] = xe;
        vc.exc_quiet = plus_zero_run(vc.exc_quiet, xe, kExcSize);
        // Subtracting this copy below cancels the harmonics that have a node at the pluck point.
        // With a loop of 200 samples and a position of 0.25 the copy is 50 samples late, which
        // removes the 4th, 8th and further multiples of four. The slot for this frame is already
        // written, so a delay of one sample is possible.
        const float delayed = read_behind_linear<kExcSize>(exc, vc.exc_w, std::max(1.0f, vc.delay * pos));
        vc.exc_w = (vc.exc_w + 1) & (kExcSize - 1);
        // 8-10: loop read, damping low-pass, DC blocker.
        const float rd = read_behind_linear<kLoopSize>(loop, vc.loop_w, vc.delay);
        const float y = vc.g * vc.loop_mem + (1.0f - vc.g) * rd;
        vc.loop_mem = flush_tiny(y);
        // Uses the previous frame's input and output, so both memories must be updated after this
        // line.
        const float z = (y - vc.dc_x1) + R * vc.dc_y1;
        vc.dc_x1 = y;
        vc.dc_y1 = flush_tiny(z);
        // 11-12: decay gain under the ring-time cap, saturation.
        const float dec = clamp_lo_nan(rows_[kDecay][i] + rows_[kDecayMod][i] * finite_or_zero(in.decay[i]), 0.0f, 1.0f);
        if (!(dec == vc.key_decay)) {
            vc.key_decay = dec;
            vc.decay_gain = decay_gain_of(dec);
        }
        // The tanh keeps the returning signal within -1 and 1, so repeated plucks cannot make the
        // loop grow without limit.
        const float t = tanh_fast(z * std::min(vc.decay_gain, vc.cap));
        // 13-16.
        const float s = (xe - delayed) + t;
        vc.peak = std::max(std::fabs(s), vc.peak * pk_dec);
        loop[vc.loop_w] = s;
        vc.loop_quiet = plus_zero_run(vc.loop_quiet, s, kLoopSize);
        vc.loop_w = (vc.loop_w + 1) & (kLoopSize - 1);
        // The output gain is applied outside the loop; the line and the peak keep the full level.
        // Without an output row the string still runs on, so its state stays correct.
        if (out) out[i] = 0.15f * s;
    }
}

#if defined(__AVX2__) && defined(__FMA__)

namespace {

using V = __m256;
using VI = __m256i;

inline V vset(float x) { return _mm256_set1_ps(x); }
inline V vflush_tiny(V x) { return _mm256_sub_ps(_mm256_add_ps(x, vset(1e-20f)), vset(1e-20f)); }
inline V vabs(V x) { return _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF))); }
// finite_or_zero and clamp_lo_nan, lane by lane.
inline V vfinite_or_zero(V x) { return _mm256_and_ps(_mm256_cmp_ps(vabs(x), vset(FLT_MAX), _CMP_LE_OQ), x); }
// The last comparison looks at x itself and is false for NaN, which therefore becomes lo, as in
// the scalar clamp.
inline V vclamp_lo_nan(V x, float lo, float hi) {
    const V t = _mm256_blendv_ps(x, vset(hi), _mm256_cmp_ps(x, vset(hi), _CMP_GT_OQ));
    return _mm256_blendv_ps(vset(lo), t, _mm256_cmp_ps(x, vset(lo), _CMP_GE_OQ));
}
// Gives one bit per lane, 0xFF when all eight agree. A NaN key leaves its bit clear and so asks
// for a refresh.
inline int all_equal(V a, V b) { return _mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_EQ_OQ)); }

// tanh_fast, lane by lane with the same operations: std::min(a, b) is
// min_ps(b, a), round_even is (x + 1.5 2^23) - 1.5 2^23 (|x| <= 34.7 here).
inline V vtanh_fast(V a) {
    const V x = _mm256_mul_ps(vset(-2.88539f), _mm256_min_ps(vset(12.0f), vabs(a)));
    const V n = _mm256_sub_ps(_mm256_add_ps(x, vset(12582912.0f)), vset(12582912.0f));
    // The remainder lies within half a unit of zero, where the short polynomial below is accurate
    // for 2^r. For a = 1, x is -2.885, n is -3 and r is 0.115; 2^r is 1.083, q is 1.083 / 8 =
    // 0.135 and the result 0.762.
    const V r = _mm256_sub_ps(x, n);
    V p = _mm256_fmadd_ps(r, vset(0.0013333558f), vset(0.009618129f));
    p = _mm256_fmadd_ps(r, p, vset(0.05550411f));
    p = _mm256_fmadd_ps(r, p, vset(0.2402265f));
    p = _mm256_fmadd_ps(r, p, vset(0.6931472f));
    p = _mm256_fmadd_ps(r, p, vset(1.0f));
    // Adding n to the exponent field of 1.0 builds 2^n directly. n is no lower than -35 here, so
    // the field stays in the normal range.
    const VI bits = _mm256_add_epi32(_mm256_set1_epi32(0x3F800000), _mm256_slli_epi32(_mm256_cvttps_epi32(n), 23));
    const V q = _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
    const V v = _mm256_div_ps(_mm256_sub_ps(vset(1.0f), q), _mm256_add_ps(vset(1.0f), q));
    const V sign = vset(-0.0f);
    return _mm256_or_ps(_mm256_andnot_ps(sign, v), _mm256_and_ps(sign, a));
}

// read_behind_linear for eight lines at once: `base` is each lane's line
// start in `lines`, w its write index, d its delay. Loads lane by lane: on
// this path they are a little faster than a gather.
template <int Size>
inline V vread_behind_linear(const float* lines, VI base, VI w, V d) {
    V r = _mm256_sub_ps(_mm256_cvtepi32_ps(w), d);
    // One addition of Size is enough because the delay does not exceed the line's length.
    r = _mm256_blendv_ps(r, _mm256_add_ps(r, vset(static_cast<float>(Size))), _mm256_cmp_ps(r, vset(0.0f), _CMP_LT_OQ));
    VI i = _mm256_cvttps_epi32(r);
    const V frac = _mm256_sub_ps(r, _mm256_cvtepi32_ps(i));
    const VI size = _mm256_set1_epi32(Size);
    // A tiny negative position can round up to Size itself: with w = 100 and a delay just above
    // 100, r + 2048 becomes 2048.0, one past the end. This brings it back to slot 0. The fraction
    // was taken before this and is still right.
    i = _mm256_sub_epi32(i, _mm256_and_si256(size, _mm256_cmpgt_epi32(i, _mm256_set1_epi32(Size - 1))));
    const VI j = _mm256_and_si256(_mm256_add_epi32(i, _mm256_set1_epi32(1)), _mm256_set1_epi32(Size - 1));
    alignas(32) int32_t ii[8], jj[8];
    _mm256_store_si256(reinterpret_cast<VI*>(ii), _mm256_add_epi32(base, i));
    _mm256_store_si256(reinterpret_cast<VI*>(jj), _mm256_add_epi32(base, j));
    const V bi = _mm256_setr_ps(lines[ii[0]], lines[ii[1]], lines[ii[2]], lines[ii[3]], lines[ii[4]], lines[ii[5]],
                                lines[ii[6]], lines[ii[7]]);
    const V bj = _mm256_setr_ps(lines[jj[0]], lines[jj[1]], lines[jj[2]], lines[jj[3]], lines[jj[4]], lines[jj[5]],
                                lines[jj[6]], lines[jj[7]]);
    return _mm256_add_ps(bi, _mm256_mul_ps(frac, _mm256_sub_ps(bj, bi)));
}

// The line writes, lane by lane (no scatter in AVX2).
inline void scatter8(float* lines, const int32_t* idx, const float* v) {
    lines[idx[0]] = v[0], lines[idx[1]] = v[1], lines[idx[2]] = v[2], lines[idx[3]] = v[3];
    lines[idx[4]] = v[4], lines[idx[5]] = v[5], lines[idx[6]] = v[6], lines[idx[7]] = v[7];
}

inline VI vrotl(VI x, int k) { return _mm256_or_si256(_mm256_slli_epi32(x, k), _mm256_srli_epi32(x, 32 - k)); }

}  // namespace

// Eight awake voices side by side: every lane does what render_voice does for
// its voice, with the same operations in the same order. The cached
// transcendental results are worked out lane by lane when a key changes; the
// line reads and writes go lane by lane.
void KSPluckPlus::render_group(const int* vs, int frames, float sr, float pk_dec) {
    const float R = 1.0f - 25.132742f / sr;
    const float kexp = 48000.0f / sr;
    const float kcap = -3.0f / (40.0f * sr);
    const float octave_term = octave_ - 3.0f;
    const float tune_term = tune_ / 12.0f;

    alignas(32) float key_p[8], key_d[8], g[8], delay[8], cap[8], key_c[8], coef[8], key_dec[8], gd[8];
    alignas(32) float prev[8], burst[8], vel[8], cmem[8], lmem[8], x1[8], y1[8], peak[8];
    alignas(32) int32_t loop_w[8], exc_w[8], base[8], quiet[8], loop_quiet[8];
    alignas(32) uint32_t rs[4][8];
    float* outs[8];
    FrameInputs ins[8];
    for (int l = 0; l < 8; ++l) {
        const Voice& vc = voices_[vs[l]];
        key_p[l] = vc.key_pitch, key_d[l] = vc.key_damp, g[l] = vc.g, delay[l] = vc.delay, cap[l] = vc.cap;
        key_c[l] = vc.key_colour, coef[l] = vc.colour_coef, key_dec[l] = vc.key_decay, gd[l] = vc.decay_gain;
        prev[l] = vc.prev_gate, burst[l] = vc.burst, vel[l] = vc.vel_gain, cmem[l] = vc.colour_mem;
        lmem[l] = vc.loop_mem, x1[l] = vc.dc_x1, y1[l] = vc.dc_y1, peak[l] = vc.peak;
        loop_w[l] = vc.loop_w, exc_w[l] = vc.exc_w, quiet[l] = vc.exc_quiet, loop_quiet[l] = vc.loop_quiet;
        // Offsets from the start of the shared block let one pointer serve all eight lanes.
        base[l] = static_cast<int32_t>(vc.loop - lines_.get());
        for (int j = 0; j < 4; ++j) rs[j][l] = vc.rng.s[j];
        outs[l] = output_row(*this, 0, vs[l]);
        ins[l] = frame_inputs(*this, vs[l]);
    }
    float* const lw = lines_.get();
    const float* lines = lw;
    const VI vbase = _mm256_load_si256(reinterpret_cast<const VI*>(base));
    const VI vexc_base = _mm256_add_epi32(vbase, _mm256_set1_epi32(kLoopSize));
    V vkey_p = _mm256_load_ps(key_p), vkey_d = _mm256_load_ps(key_d), vg = _mm256_load_ps(g);
    V vdelay = _mm256_load_ps(delay), vcap = _mm256_load_ps(cap);
    V vkey_c = _mm256_load_ps(key_c), vcoef = _mm256_load_ps(coef), vkey_dec = _mm256_load_ps(key_dec);
    V vgd = _mm256_load_ps(gd);
    V vprev = _mm256_load_ps(prev), vburst = _mm256_load_ps(burst), vvel = _mm256_load_ps(vel);
    V vcmem = _mm256_load_ps(cmem), vlmem = _mm256_load_ps(lmem), vx1 = _mm256_load_ps(x1), vy1 = _mm256_load_ps(y1);
    V vpeak = _mm256_load_ps(peak);
    VI vloop_w = _mm256_load_si256(reinterpret_cast<const VI*>(loop_w));
    VI vexc_w = _mm256_load_si256(reinterpret_cast<const VI*>(exc_w));
    VI vquiet = _mm256_load_si256(reinterpret_cast<const VI*>(quiet));
    VI vloop_quiet = _mm256_load_si256(reinterpret_cast<const VI*>(loop_quiet));
    VI s0 = _mm256_load_si256(reinterpret_cast<const VI*>(rs[0])), s1 = _mm256_load_si256(reinterpret_cast<const VI*>(rs[1]));
    VI s2 = _mm256_load_si256(reinterpret_cast<const VI*>(rs[2])), s3 = _mm256_load_si256(reinterpret_cast<const VI*>(rs[3]));
    const V vR = vset(R), vpk = vset(pk_dec);
    GroupRows& gr = group_;
    alignas(32) float tmp[8], tmp2[8];
    alignas(32) int32_t idx[8];
    // Starts empty for each call, as in render_voice(), because its frame numbers belong to this
    // block.
    PitchSpans spans;

    for (int f0 = 0; f0 < frames; f0 += kChunk) {
        const int m = std::min(kChunk, frames - f0);
        // The per-frame values, eight frames of one lane at a time (a chunk
        // always reads 64 frames: the rows hold kMaxFrames), then turned into
        // frame-major rows of eight lanes.
        const V ot = vset(octave_term), tt = vset(tune_term);
        for (int l = 0; l < 8; ++l) {
            const FrameInputs& in = ins[l];
            for (int b = 0; b < kChunk / 8; ++b) {
                const int i = f0 + 8 * b;
                auto row = [&](int k) { return _mm256_loadu_ps(rows_[k] + i); };
                auto input = [&](const float* r) { return vfinite_or_zero(_mm256_loadu_ps(r + i)); };
                _mm256_store_ps(gr.lane[0][b][l],
                                _mm256_add_ps(_mm256_div_ps(row(kFine), vset(1200.0f)),
                                              _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(input(in.pitch),
                                                                                        _mm256_mul_ps(row(kPitchDepth),
                                                                                                      input(in.pmod))),
                                                                          ot),
                                                            tt)));
                auto modded = [&](int k, int km, const float* r, float lo, float hi) {
                    return vclamp_lo_nan(_mm256_add_ps(row(k), _mm256_mul_ps(row(km), input(r))), lo, hi);
                };
                _mm256_store_ps(gr.lane[1][b][l], modded(kDamping, kDampMod, in.damp, 0.0f, 1.0f));
                _mm256_store_ps(gr.lane[2][b][l], input(in.gate));
                _mm256_store_ps(gr.lane[3][b][l], modded(kColor, kColorMod, in.colour, 0.01f, 1.0f));
                _mm256_store_ps(gr.lane[4][b][l], modded(kPosition, kPosMod, in.pos, 0.01f, 0.5f));
                _mm256_store_ps(gr.lane[5][b][l], modded(kDecay, kDecayMod, in.decay, 0.0f, 1.0f));
            }
        }
        // Each transpose turns eight frames of eight lanes into rows with one frame each. For 20
        // frames three are made; the rows for frames 20 to 23 come from beyond the block, but
        // neither the frame loop nor the look-ahead of span_end() reaches them.
        for (int b = 0; b < (m + 7) / 8; ++b) {
            transpose8x8(gr.lane[0][b], gr.x + 8 * b);
            transpose8x8(gr.lane[1][b], gr.damp + 8 * b);
            transpose8x8(gr.lane[2][b], gr.gate + 8 * b);
            transpose8x8(gr.lane[3][b], gr.colour + 8 * b);
            transpose8x8(gr.lane[4][b], gr.pos + 8 * b);
            transpose8x8(gr.lane[5][b], gr.decay + 8 * b);
        }
        for (int f = 0; f < m; ++f) {
            const int i = f0 + f;
            // 1-3.
            const V x = _mm256_load_ps(gr.x[f]);
            const V damp = _mm256_load_ps(gr.damp[f]);
            const int same = all_equal(x, vkey_p) & all_equal(damp, vkey_d);
            // Every lane whose pitch moved lies on its chord (span_tuning's
            // first case, lane by lane with the same operations).
            int on_chords = 0;
            if (same != 0xFF && pitch_spans_) {
                const V xa = _mm256_load_ps(spans.xa), xb = _mm256_load_ps(spans.xb);
                // Lanes without a chord hold an end of -1 and fail this test, which masks out
                // whatever their pitch fields contain.
                const VI live = _mm256_cmpgt_epi32(_mm256_load_si256(reinterpret_cast<const VI*>(spans.end)),
                                                   _mm256_set1_epi32(i - 1));
                const V in = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_min_ps(xa, xb), _CMP_GE_OQ),
                                           _mm256_cmp_ps(x, _mm256_max_ps(xa, xb), _CMP_LE_OQ));
                const V ok = _mm256_and_ps(_mm256_and_ps(in, _mm256_castsi256_ps(live)), _mm256_cmp_ps(damp, vkey_d, _CMP_EQ_OQ));
                on_chords = _mm256_movemask_ps(ok);
                // All lanes either stand still or lie on their chords, so no lane needs a new
                // tuning and the scalar work below is avoided. This is the usual case in the
                // middle of a slow glide.
                if ((on_chords | same) == 0xFF) {
                    const V moved = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
                    // Lanes whose pitch stands still keep the delay they have. It may be an exact
                    // tuning, and moving it onto the chord would depart from render_voice(), which
                    // leaves it alone as well.
                    const V changed = _mm256_andnot_ps(_mm256_cmp_ps(x, vkey_p, _CMP_EQ_OQ), moved);
                    const V at_b = _mm256_cmp_ps(x, xb, _CMP_EQ_OQ);
                    const V dx = _mm256_sub_ps(x, xa);
                    const V d = _mm256_blendv_ps(_mm256_add_ps(_mm256_load_ps(spans.da), _mm256_mul_ps(dx, _mm256_load_ps(spans.sd))),
                                                 _mm256_load_ps(spans.db), at_b);
                    const V cp = _mm256_blendv_ps(_mm256_add_ps(_mm256_load_ps(spans.ca), _mm256_mul_ps(dx, _mm256_load_ps(spans.sc))),
                                                  _mm256_load_ps(spans.cb), at_b);
                    vdelay = _mm256_blendv_ps(vdelay, d, changed);
                    vcap = _mm256_blendv_ps(vcap, cp, changed);
                    vkey_p = x;
                }
            }
            // At least one lane needs a new tuning, so keys and results go to memory, the changed
            // lanes are updated one by one and everything is loaded back.
            if (same != 0xFF && (on_chords | same) != 0xFF) {
                _mm256_store_ps(key_p, vkey_p), _mm256_store_ps(key_d, vkey_d), _mm256_store_ps(g, vg);
                _mm256_store_ps(delay, vdelay), _mm256_store_ps(cap, vcap);
                for (int l = 0; l < 8; ++l) {
                    if (gr.x[f][l] == key_p[l] && gr.damp[f][l] == key_d[l]) continue;
                    // A pitch that moves under a held damping keeps the pole.
                    if (pitch_spans_ && gr.damp[f][l] == key_d[l]) {
                        key_p[l] = gr.x[f][l];
                        const int e = span_end(i, frames);
                        // The look-ahead pitch comes from the transposed rows, which start at f0,
                        // hence the subtraction. It works because span_end() stays within this
                        // chunk.
                        span_tuning(spans, l, key_p[l], g[l], i, e, gr.x[e - f0][l], sr, R, kcap, delay[l], cap[l]);
                        continue;
                    }
                    spans.end[l] = -1;
                    // Reached with the damping unchanged only when pitch_spans_ is off; the pole
                    // is then kept and its power not computed again.
                    if (!(gr.damp[f][l] == key_d[l])) g[l] = loop_pole(gr.damp[f][l], kexp);
                    key_p[l] = gr.x[f][l];
                    key_d[l] = gr.damp[f][l];
                    const LoopTuning t = loop_length(key_p[l], g[l], sr, R, kcap);
                    delay[l] = t.delay, cap[l] = t.cap;
                }
                vkey_p = _mm256_load_ps(key_p), vkey_d = _mm256_load_ps(key_d), vg = _mm256_load_ps(g);
                vdelay = _mm256_load_ps(delay), vcap = _mm256_load_ps(cap);
            }
            // 4.
            const V gate = _mm256_load_ps(gr.gate[f]);
            const V rise = _mm256_and_ps(_mm256_cmp_ps(gate, vset(0.5f), _CMP_GE_OQ),
                                         _mm256_cmp_ps(vprev, vset(0.5f), _CMP_LT_OQ));
            if (const int mask = _mm256_movemask_ps(rise)) {
                _mm256_store_ps(vel, vvel);
                for (int l = 0; l < 8; ++l)
                    if (mask & (1 << l)) vel[l] = velocity_gain(finite_or_zero(ins[l].vel[i]));
                // Velocity is fetched from its input only for the lanes plucked at this frame, so
                // it has no row of its own in the chunk's tables.
                vvel = _mm256_load_ps(vel);
                vburst = _mm256_blendv_ps(vburst, vdelay, rise);
            }
            vprev = gate;
            // 5.
            V e = _mm256_setzero_ps();
            const V bursting = _mm256_cmp_ps(vburst, vset(0.0f), _CMP_GT_OQ);
            if (_mm256_movemask_ps(bursting)) {
                const VI on = _mm256_castps_si256(bursting);
                // One step of the generator in each lane. The output is taken from the state
                // before the step, and the new words build on one another in this order.
                const VI r = _mm256_add_epi32(s0, s3);
                const VI t = _mm256_slli_epi32(s1, 9);
                VI n2 = _mm256_xor_si256(s2, s0);
                VI n3 = _mm256_xor_si256(s3, s1);
                const VI n1 = _mm256_xor_si256(s1, n2);
                const VI n0 = _mm256_xor_si256(s0, n3);
                n2 = _mm256_xor_si256(n2, t);
                n3 = vrotl(n3, 11);
                // Lanes that are not bursting keep their old state, since render_voice() would not
                // have drawn a number for them.
                s0 = _mm256_blendv_epi8(s0, n0, on);
                s1 = _mm256_blendv_epi8(s1, n1, on);
                s2 = _mm256_blendv_epi8(s2, n2, on);
                s3 = _mm256_blendv_epi8(s3, n3, on);
                // The top 23 random bits become the mantissa of a float from 2 up to 4, and
                // subtracting 3 moves it to -1 up to 1. r = 0 gives -1 and r = 0x80000000 gives 0.
                const V u = _mm256_sub_ps(
                    _mm256_castsi256_ps(_mm256_or_si256(_mm256_set1_epi32(0x40000000), _mm256_srli_epi32(r, 9))),
                    vset(3.0f));
                e = _mm256_and_ps(bursting, _mm256_mul_ps(vvel, u));
                vburst = _mm256_blendv_ps(vburst, _mm256_sub_ps(vburst, vset(1.0f)), bursting);
            }
            // 6-7. While no lane bursts and every lane's colour memory and
            // excitation line hold only +0 (2048 +0 writes in a row), the
            // shaped burst and its comb copy are +0 in every lane.
            V xe = _mm256_setzero_ps(), delayed = _mm256_setzero_ps();
            const bool quiet =
                !_mm256_movemask_ps(bursting) &&
                _mm256_testz_si256(_mm256_castps_si256(vcmem), _mm256_castps_si256(vcmem)) &&
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(kExcSize), vquiet))) == 0;
            // One lane with something left to play makes all eight do the work. When it is
            // skipped, the excitation slots already hold +0 and the counts are already full. The
            // colour keys may fall behind, which does no harm because they are compared again
            // before the coefficient is next used.
            if (!quiet) {
            const V c = _mm256_load_ps(gr.colour[f]);
            if (all_equal(c, vkey_c) != 0xFF) {
                _mm256_store_ps(key_c, vkey_c), _mm256_store_ps(coef, vcoef);
                for (int l = 0; l < 8; ++l) {
                    if (gr.colour[f][l] == key_c[l]) continue;
                    key_c[l] = gr.colour[f][l];
                    coef[l] = colour_coefficient(key_c[l], kexp);
                }
                vkey_c = _mm256_load_ps(key_c), vcoef = _mm256_load_ps(coef);
            }
            vcmem = vflush_tiny(_mm256_add_ps(vcmem, _mm256_mul_ps(vcoef, _mm256_sub_ps(e, vcmem))));
            const V lp = vcmem;
            // Both colour cases are computed and the right one is then picked per lane.
            const V bright = _mm256_add_ps(
                lp, _mm256_mul_ps(_mm256_mul_ps(vset(2.0f), _mm256_sub_ps(c, vset(0.5f))), _mm256_sub_ps(e, lp)));
            xe = _mm256_blendv_ps(lp, bright, _mm256_cmp_ps(c, vset(0.5f), _CMP_GT_OQ));
            // 7.
            const V pos = _mm256_load_ps(gr.pos[f]);
            _mm256_store_ps(tmp, xe);
            _mm256_store_si256(reinterpret_cast<VI*>(idx), _mm256_add_epi32(vexc_base, vexc_w));
            scatter8(lw, idx, tmp);
            delayed =
                vread_behind_linear<kExcSize>(lines, vexc_base, vexc_w, _mm256_max_ps(_mm256_mul_ps(vdelay, pos), vset(1.0f)));
            // The comparison gives all ones or zero, so the AND below either keeps the raised
            // count or resets it to 0. A count of 2047 becomes 2048 and stays there until
            // something other than +0 is written.
            const VI zero_write = _mm256_cmpeq_epi32(_mm256_castps_si256(xe), _mm256_setzero_si256());
            vquiet = _mm256_and_si256(zero_write, _mm256_min_epi32(_mm256_add_epi32(vquiet, _mm256_set1_epi32(1)),
                                                                   _mm256_set1_epi32(kExcSize)));
            }
            // Advances even when the excitation was skipped, because render_voice() moves the
            // index at every frame and the position must agree when the voice changes form.
            vexc_w = _mm256_and_si256(_mm256_add_epi32(vexc_w, _mm256_set1_epi32(1)), _mm256_set1_epi32(kExcSize - 1));
            // 8-10.
            const V rd = vread_behind_linear<kLoopSize>(lines, vbase, vloop_w, vdelay);
            const V y = _mm256_add_ps(_mm256_mul_ps(vg, vlmem), _mm256_mul_ps(_mm256_sub_ps(vset(1.0f), vg), rd));
            vlmem = vflush_tiny(y);
            const V z = _mm256_add_ps(_mm256_sub_ps(y, vx1), _mm256_mul_ps(vR, vy1));
            vx1 = y;
            vy1 = vflush_tiny(z);
            // 11-12.
            const V dec = _mm256_load_ps(gr.decay[f]);
            if (all_equal(dec, vkey_dec) != 0xFF) {
                _mm256_store_ps(key_dec, vkey_dec), _mm256_store_ps(gd, vgd);
                for (int l = 0; l < 8; ++l) {
                    if (gr.decay[f][l] == key_dec[l]) continue;
                    key_dec[l] = gr.decay[f][l];
                    gd[l] = decay_gain_of(key_dec[l]);
                }
                vkey_dec = _mm256_load_ps(key_dec), vgd = _mm256_load_ps(gd);
            }
            const V t = vtanh_fast(_mm256_mul_ps(z, _mm256_min_ps(vcap, vgd)));
            // 13-16.
            const V s = _mm256_add_ps(_mm256_sub_ps(xe, delayed), t);
            // max_ps returns its second operand when a NaN is involved, so with |s| in that place
            // it behaves like the std::max in render_voice().
            vpeak = _mm256_max_ps(_mm256_mul_ps(vpeak, vpk), vabs(s));
            _mm256_store_ps(tmp2, s);
            _mm256_store_si256(reinterpret_cast<VI*>(idx), _mm256_add_epi32(vbase, vloop_w));
            scatter8(lw, idx, tmp2);
            vloop_quiet = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_castps_si256(s), _mm256_setzero_si256()),
                                           _mm256_min_epi32(_mm256_add_epi32(vloop_quiet, _mm256_set1_epi32(1)),
                                                            _mm256_set1_epi32(kLoopSize)));
            vloop_w = _mm256_and_si256(_mm256_add_epi32(vloop_w, _mm256_set1_epi32(1)), _mm256_set1_epi32(kLoopSize - 1));
            _mm256_store_ps(gr.out[f], _mm256_mul_ps(vset(0.15f), s));
        }
        // Full groups of eight frames are turned back into lane order and copied. The remaining
        // frames are written singly, so nothing lands past the end of the block: 20 frames are 16
        // copied and 4 written one by one.
        int f = 0;
        for (; f + 8 <= m; f += 8) {
            alignas(32) float t8[8][8];
            transpose8x8(gr.out + f, t8);
            for (int l = 0; l < 8; ++l)
                if (float* out = outs[l]) std::memcpy(out + f0 + f, t8[l], sizeof t8[l]);
        }
        for (int l = 0; l < 8; ++l)
            if (float* out = outs[l])
                for (int r = f; r < m; ++r) out[f0 + r] = gr.out[r][l];
    }

    _mm256_store_ps(key_p, vkey_p), _mm256_store_ps(key_d, vkey_d), _mm256_store_ps(g, vg);
    _mm256_store_ps(delay, vdelay), _mm256_store_ps(cap, vcap);
    _mm256_store_ps(key_c, vkey_c), _mm256_store_ps(coef, vcoef), _mm256_store_ps(key_dec, vkey_dec);
    _mm256_store_ps(gd, vgd);
    _mm256_store_ps(prev, vprev), _mm256_store_ps(burst, vburst), _mm256_store_ps(vel, vvel);
    _mm256_store_ps(cmem, vcmem), _mm256_store_ps(lmem, vlmem), _mm256_store_ps(x1, vx1), _mm256_store_ps(y1, vy1);
    _mm256_store_ps(peak, vpeak);
    _mm256_store_si256(reinterpret_cast<VI*>(loop_w), vloop_w);
    _mm256_store_si256(reinterpret_cast<VI*>(exc_w), vexc_w);
    _mm256_store_si256(reinterpret_cast<VI*>(quiet), vquiet);
    _mm256_store_si256(reinterpret_cast<VI*>(loop_quiet), vloop_quiet);
    _mm256_store_si256(reinterpret_cast<VI*>(rs[0]), s0), _mm256_store_si256(reinterpret_cast<VI*>(rs[1]), s1);
    _mm256_store_si256(reinterpret_cast<VI*>(rs[2]), s2), _mm256_store_si256(reinterpret_cast<VI*>(rs[3]), s3);
    // Everything read at the start goes back, keys and generator state included, since the next
    // block may render this voice in the other form or in another lane.
    for (int l = 0; l < 8; ++l) {
        Voice& vc = voices_[vs[l]];
        vc.key_pitch = key_p[l], vc.key_damp = key_d[l], vc.g = g[l], vc.delay = delay[l], vc.cap = cap[l];
        vc.key_colour = key_c[l], vc.colour_coef = coef[l], vc.key_decay = key_dec[l], vc.decay_gain = gd[l];
        vc.prev_gate = prev[l], vc.burst = burst[l], vc.vel_gain = vel[l], vc.colour_mem = cmem[l];
        vc.loop_mem = lmem[l], vc.dc_x1 = x1[l], vc.dc_y1 = y1[l], vc.peak = peak[l];
        vc.loop_w = loop_w[l], vc.exc_w = exc_w[l], vc.exc_quiet = quiet[l], vc.loop_quiet = loop_quiet[l];
        for (int j = 0; j < 4; ++j) vc.rng.s[j] = rs[j][l];
    }
}

#else

// Renders the same eight voices in turn. process() does not reach it in such a build, because its
// group loop is compiled under the same condition.
void KSPluckPlus::render_group(const int* vs, int frames, float sr, float pk_dec) {
    for (int l = 0; l < 8; ++l) render_voice(voices_[vs[l]], vs[l], frames, sr, pk_dec);
}

#endif

}  // namespace tovra

TOVRA_DEFINE_CREATOR(KSPluckPlus) { return new KSPluckPlus(); }
