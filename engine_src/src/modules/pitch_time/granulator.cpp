/*
 * Plays live stereo input back as overlapping, transposed, randomly panned grains read from
 * per-voice rings. process works out the smoothed parameters of up to 64 frames into chunk_, which
 * the voices share, then runs the awake voices over that chunk one after another. In a frame,
 * record writes at write_pos, the spawner may call spawn, render_grains sums and steps the live
 * grains, and write_pos moves on last. Voices with known zero input may take quiet_chunk or
 * silent_chunk instead, which must leave the same state as the full loop. A panic reaches the
 * voices through reset_, taken at the start of a block.
 */
#include "modules/pitch_time/granulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "dsp/random.h"
#include "dsp/sanitize.h"
#include "modules/delays/delay_line.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kSilence = 1e-6f;
constexpr int32_t kSilentRunLimit = 65535;
// The largest read span of a transposed grain, leaving room for the taps.
constexpr double kSpanLimit = 65488.0;
// Kept free at both ends of the readable range, since the interpolation reads from one sample
// before the position to two after it. kSpanLimit plus twice this margin is 65520, under the ring
// length, so a grain cut to the limit still fits.
constexpr double kTapMargin = 16.0;
// A fall of 60 dB (ln 1000) in 1.6 s.
constexpr float kTailLn = 6.9077554f;
// The fall reaches its floor of 1e-5 (ln 1e5) after this long.
constexpr float kTailEndMs = 1600.0f * 11.512925f / kTailLn;

constexpr float kConstruction[RorevaGranulator::kParamCount] = {
    1.0f,   // Power
    0.0f,   // HD Mode
    0.0f,   // Pitch
    0.0f,   // Pitch Jit
    50.0f,  // Rate
    0.0f,   // Rate Jit
    10.0f,  // Delay
    0.0f,   // Delay Jit
    0.0f,   // Pitch Depth
    0.0f,   // Delay Depth
    0.0f,   // Rate Depth
    0.5f,   // Mix
    0.0f,   // Gain
};

// Gives each voice its own non-zero start state: the odd multipliers and xor-shifts map distinct
// inputs to distinct outputs, and v + 1 is not zero. An xorshift generator started at zero would
// stay there.
uint32_t voice_seed(int v) {
    const uint32_t y = static_cast<uint32_t>(v + 1) * 0x7FEB352Du;
    const uint32_t x = (y ^ (y >> 15)) * 0x846CA68Bu;
    return x ^ (x >> 16);
}

// The taper: raised-cosine ramps over the first and last quarter, 1 between.
inline float grain_window(double phase) {
    const float t = static_cast<float>(phase);
    // At phase 0 the argument is 0.25 turns, where the sine is 1 and the window 0; at phase 0.25
    // it is 0.75 turns, where the sine is -1 and the window 1.
    if (t < 0.25f) return 0.5f * (1.0f - lane::sine_turns(2.0f * t + 0.25f));
    if (t > 0.75f) return 0.5f * (1.0f - lane::sine_turns(2.0f * (1.0f - t) + 0.25f));
    return 1.0f;
}

}  // namespace

// Voice v owns the kMaxGrains slots from v * kMaxGrains on, the first grain_count of them live, so
// spawning fills a slot and allocates nothing.
RorevaGranulator::RorevaGranulator()
    : grains_(new Grain[static_cast<size_t>(kMaxVoices) * kMaxGrains]) {
    type_id = 290;
    is_poly = true;
    has_tail = true;
    skips_idle_voices = true;
    for (int i = 0; i < kParamCount; ++i) params_[i] = SmoothedParameter(kConstruction[i]);
    for (int v = 0; v < kMaxVoices; ++v) voice_[v].rng = voice_seed(v);
    make_engine_voices_resident();
}

void RorevaGranulator::set_param(int index, float value) {
    if (!std::isfinite(value) || index < 0 || index >= kParamCount) return;
    params_[index].set(value);
}

void RorevaGranulator::panic() { reset_.raise(); }

// With valid at 0, ring_at hides the old samples although they stay in memory. zero_writes is left
// alone for that reason: it describes what the memory holds, and raising it here would let the
// silent paths skip overwriting old sound.
void RorevaGranulator::clear_voices() {
    for (Voice& s : voice_) {
        s.write_pos = 0;
        s.valid = 0;
        s.grain_count = 0;
        s.spawn_phase = 0.0f;
        s.silence_run = 0;
        s.spawn_threshold = 1.0f;
        s.tail_env = 1.0f;
    }
}

// u in [-1, 1) from the next xorshift state.
float RorevaGranulator::draw(int v) {
    const uint32_t x = (voice_[v].rng = xorshift32_next(voice_[v].rng));
    return static_cast<float>(x & 0x7FFFFFFFu) * 4.656613e-10f * 2.0f - 1.0f;
}

void RorevaGranulator::record(int v, float xl, float xr) {
    Voice& s = voice_[v];
    // Held within +-1e6, so a burst of huge input cannot overflow the grains
    // that read it for the ring's length.
    const float l = bounded_sample(xl), r = bounded_sample(xr);
    rings_.block(v, 0)[s.write_pos] = l;
    rings_.block(v, 1)[s.write_pos] = r;
    if (s.valid < static_cast<uint32_t>(kRingLength)) ++s.valid;
    // The bits are tested because -0 compares equal to 0 yet is a different value, and the silent
    // paths rely on +0. Any other value restarts the count, and 65,536 writes of +0 must follow
    // before the rings count as silent.
    uint32_t bits_l, bits_r;
    std::memcpy(&bits_l, &l, sizeof bits_l);
    std::memcpy(&bits_r, &r, sizeof bits_r);
    s.zero_writes = (bits_l | bits_r) == 0 ? std::min(s.zero_writes + 1, kRingLength) : 0;
}

bool RorevaGranulator::voice_quiet(int v) const {
    const Voice& s = voice_[v];
    return s.grain_count == 0 && s.silence_run >= kSilentRunLimit;
}

void RorevaGranulator::quiet_chunk(int v, int base, int n, float tail_k) {
    Voice& s = voice_[v];
    if (float* o = output_row(*this, 0, v)) std::memcpy(o + base, chunk_response_, sizeof(float) * static_cast<size_t>(n));
    if (float* o = output_row(*this, 1, v)) std::memcpy(o + base, chunk_response_, sizeof(float) * static_cast<size_t>(n));
    const bool kept = kept_alive_from_outside(v);
    if (kept || s.tail_env != 0.0f) {
        for (int i = 0; i < n; ++i) {
            if (chunk_[i].dry) continue;
            if (kept) {
                s.tail_env = 1.0f;
            } else {
                s.tail_env *= tail_k;
                // Snapped to exact 0 so that the test above can skip this loop in later chunks.
                if (s.tail_env < 1e-5f) s.tail_env = 0.0f;
            }
        }
    }
    if (s.zero_writes >= kRingLength) {
        // Both rings hold +0 throughout: writing more changes nothing.
        s.valid = std::min(s.valid + static_cast<uint32_t>(n), static_cast<uint32_t>(kRingLength));
        s.write_pos = (s.write_pos + static_cast<uint32_t>(n)) & kRingMask;
    } else {
        // The rings still hold something other than +0, so the zeros must really be written;
        // otherwise a later grain could play samples that are due to be overwritten.
        for (int i = 0; i < n; ++i) {
            record(v, 0.0f, 0.0f);
            s.write_pos = (s.write_pos + 1) & kRingMask;
        }
    }
}

float RorevaGranulator::ring_at(int v, const float* ring, uint32_t j) const {
    const Voice& s = voice_[v];
    // The masked difference is the age of slot j: with write_pos 10 and j 65530 it is 16. The
    // newest sample has age 0, because write_pos moves on after the reads. A slot whose age
    // reaches valid dates from before the last clear.
    return ((s.write_pos - j) & kRingMask) < s.valid ? ring[j] : 0.0f;
}

// Starts one grain, or none when the slots are full or no start position fits. Random numbers are
// taken in the order pitch, length, delay, pan. The ratio limits the length, and both together
// limit the delay, so the steps depend on this order.
void RorevaGranulator::spawn(int v, const Frame& f, float pitch_mod, float delay_mod, float sr) {
    Voice& s = voice_[v];
    if (s.grain_count >= kMaxGrains) return;
    const float semitones = f.pitch + 12.0f * f.pitch_jit * draw(v);
    const float ratio = fast_exp2(fx::clamp_to((semitones + 24.0f * f.pitch_depth * pitch_mod) / 12.0f, -32.0f, 32.0f));
    double length = static_cast<double>(f.length) * (1.0 + 0.08 * static_cast<double>(draw(v)));
    const double r = ratio;
    // Over its life a grain drifts against the write point by length * |r - 1| samples. At r = 4
    // the limit is 65488 / 3, about 21829, so a grain of 24000 is cut to that, though not below 3
    // ms. A ratio of 1 has no drift and would divide by zero.
    if (ratio != 1.0f) {
        const double limit = kSpanLimit / std::fabs(r - 1.0);
        if (length > limit) length = std::max(limit, 0.003 * static_cast<double>(sr));
    }
    // Every read of the grain stays at least the margin behind the write
    // point and ahead of the oldest sample.
    const double earliest = length * std::max(r - 1.0, 0.0) + kTapMargin;
    const double latest = kRingLength - (length * std::max(1.0 - r, 0.0) + kTapMargin);
    // The 3 ms floor can bring back too long a drift: at r = 1000 and 48 kHz, 144 * 999 = 143856
    // samples exceed the ring, and the grain is given up. The negated test also catches NaN.
    if (!(earliest < latest)) return;
    const double delay_ms = static_cast<double>(f.delay) + 500.0 * f.delay_jit * draw(v) +
                            1000.0 * static_cast<double>(f.delay_depth) * delay_mod;
    double delay = delay_ms / 1000.0 * sr;
    // A NaN delay fails the first comparison and becomes earliest.
    delay = delay >= earliest ? (delay < latest ? delay : latest) : earliest;
    // With write_pos 100 and a delay of 480 the start is -380, which wraps to 65156.
    double start = static_cast<double>(s.write_pos) - delay;
    while (start < 0.0) start += kRingLength;
    const uint32_t x = (s.rng = xorshift32_next(s.rng));
    // An angle from 0 (left) to a quarter circle (right). The squares of its cosine and sine add
    // up to 1, and the middle gives 0.707 on both sides.
    const double theta = static_cast<double>(static_cast<float>(x & 0x7FFFFFFFu) * 4.656613e-10f) * (M_PI / 2.0);
    Grain& g = grains_[static_cast<size_t>(v) * kMaxGrains + s.grain_count];
    g = {start, r, 0.0, 1.0 / length, static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
    ++s.grain_count;
}

// Adds one sample of each live grain, then steps it. The frame's input must be recorded first and
// write_pos not yet moved, or ring_at would misjudge the ages.
void RorevaGranulator::render_grains(int v, float& sum_l, float& sum_r) {
    Voice& s = voice_[v];
    Grain* gs = grains_.get() + static_cast<size_t>(v) * kMaxGrains;
    const float* rl = rings_.block(v, 0);
    const float* rr = rings_.block(v, 1);
    const bool whole = s.valid >= static_cast<uint32_t>(kRingLength);
    float acc_l = 0.0f, acc_r = 0.0f;
    for (int j = 0; j < s.grain_count;) {
        Grain& g = gs[j];
        const uint32_t n = static_cast<uint32_t>(g.pos);
        const float f = static_cast<float>(g.pos - static_cast<double>(n));
        const uint32_t i0 = (n - 1) & kRingMask, i1 = n & kRingMask, i2 = (n + 1) & kRingMask, i3 = (n + 2) & kRingMask;
        float yl, yr;
        if (__builtin_expect(whole, 1)) {
            yl = delay::catmull_rom(rl[i0], rl[i1], rl[i2], rl[i3], f);
            yr = delay::catmull_rom(rr[i0], rr[i1], rr[i2], rr[i3], f);
        } else {
            yl = delay::catmull_rom(ring_at(v, rl, i0), ring_at(v, rl, i1), ring_at(v, rl, i2), ring_at(v, rl, i3), f);
            yr = delay::catmull_rom(ring_at(v, rr, i0), ring_at(v, rr, i1), ring_at(v, rr, i2), ring_at(v, rr, i3), f);
        }
        const float w = grain_window(g.phase);
        acc_l += yl * w * g.gain_l;
        acc_r += yr * w * g.gain_r;
        g.pos += g.inc;
        if (g.pos >= kRingLength) g.pos -= kRingLength;
        g.phase += g.phase_inc;
        // The last live grain fills the gap, and j stays put so that this grain still gets its
        // turn in the same frame. The order of the grains is not kept.
        if (g.phase >= 1.0) {
            gs[j] = gs[--s.grain_count];  // the moved record plays next
            continue;
        }
        ++j;
    }
    sum_l = acc_l;
    sum_r = acc_r;
}

// Must step exactly as render_grains does, including how a finished grain is replaced; otherwise a
// voice leaving silence would carry on with different grains.
void RorevaGranulator::advance_grains(int v) {
    Voice& s = voice_[v];
    Grain* gs = grains_.get() + static_cast<size_t>(v) * kMaxGrains;
    for (int j = 0; j < s.grain_count;) {
        Grain& g = gs[j];
        g.pos += g.inc;
        if (g.pos >= kRingLength) g.pos -= kRingLength;
        g.phase += g.phase_inc;
        if (g.phase >= 1.0) {
            gs[j] = gs[--s.grain_count];
            continue;
        }
        ++j;
    }
}

// Serves a voice whose rings hold +0 before its spawner is held, as at first start, when
// zero_writes begins full and silence_run at 0. Spawning goes on, with the same random draws, so
// that sound arriving later meets the grains the full loop would have.
void RorevaGranulator::silent_chunk(int v, int base, int n, float tail_k, float sr) {
    Voice& s = voice_[v];
    if (float* o = output_row(*this, 0, v)) std::memcpy(o + base, chunk_response_, sizeof(float) * static_cast<size_t>(n));
    if (float* o = output_row(*this, 1, v)) std::memcpy(o + base, chunk_response_, sizeof(float) * static_cast<size_t>(n));
    const float* pitch_mod = input_row(*this, 2, v) + base;
    const float* delay_mod = input_row(*this, 3, v) + base;
    const float* rate_mod = input_row(*this, 4, v) + base;
    const bool kept = kept_alive_from_outside(v);
    for (int i = 0; i < n; ++i) {
        const Frame& f = chunk_[i];
        if (f.dry) {
            s.grain_count = 0;
        } else {
            if (kept) {
                s.tail_env = 1.0f;
            } else {
                s.tail_env *= tail_k;
                if (s.tail_env < 1e-5f) s.tail_env = 0.0f;
            }
            // The +0 recorded leaves the rings as they are.
            const bool advance = s.silence_run < kSilentRunLimit;
            if (advance) {
                ++s.silence_run;
                s.spawn_phase += f.rate * delay::octave_ratio(2.0f * f.rate_depth, fx::sanitized(rate_mod[i])) / sr;
                if (s.spawn_phase >= s.spawn_threshold) {
                    s.spawn_phase -= s.spawn_threshold;
                    s.spawn_threshold = 1.0f + draw(v) * f.jitter;
                    spawn(v, f, fx::sanitized(pitch_mod[i]), fx::sanitized(delay_mod[i]), sr);
                }
            }
            if (s.grain_count > 0) advance_grains(v);
        }
        // Moved in each frame because spawn measures its start from it. valid can wait until after
        // the loop, as nothing here reads the rings.
        s.write_pos = (s.write_pos + 1) & kRingMask;
    }
    s.valid = std::min(s.valid + static_cast<uint32_t>(n), static_cast<uint32_t>(kRingLength));
}

void RorevaGranulator::process(int frames, float sample_rate) {
    if (reset_.take()) clear_voices();
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    const int voices = voice_count();
    const float sr = sample_rate > 0.0f ? sample_rate : 48000.0f;

    // Both the target and the smoothed value must be low, so switching off first fades out in the
    // main loop. Recording continues here to give new grains a history when Power returns, while
    // the old grains are dropped.
    if (params_[kPower].get_target() < fx::kPowerOnThreshold && params_[kPower].current < fx::kPowerSilentLevel) {
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            voice_[v].grain_count = 0;
            const float* in_l = input_row(*this, 0, v);
            const float* in_r = input_row(*this, 1, v);
            float* out_l = output_row(*this, 0, v);
            float* out_r = output_row(*this, 1, v);
            for (int i = 0; i < frames; ++i) {
                const float xl = fx::sanitized(in_l[i]);
                const float xr = fx::sanitized(in_r[i]);
                if (out_l) out_l[i] = xl;
                if (out_r) out_r[i] = xr;
                record(v, xl, xr);
                voice_[v].write_pos = (voice_[v].write_pos + 1) & kRingMask;
            }
        }
        tail_gap_ms = 0.0f;  // no grains: the output is the input
        return;
    }

    // After 1.6 * sr frames the product of these factors is exp(-6.9077554) = 0.001, the fall of
    // 60 dB.
    const float tail_k = std::exp(-kTailLn / (1.6f * sr));
    for (SmoothedParameter& s : params_) s.prepare(sr);
    for (int base = 0; base < frames; base += kChunk) {
        const int n = std::min(kChunk, frames - base);
        for (int i = 0; i < n; ++i) {
            Frame& f = chunk_[i];
            f.p = params_[kPower].advance();
            f.dry = f.p < fx::kPowerSilentLevel;
            // A dry frame keeps old values in its other fields, so dry must be tested before they
            // are used. The other smoothers wait too.
            if (f.dry) continue;
            for (int k = 1; k < kParamCount; ++k) params_[k].advance();
            f.rate = std::max(params_[kRate].current, 0.1f);
            const bool hd = params_[kHdMode].current > 0.5f;
            // Worked out again only when what they come from moves.
            if (!(f.rate == memo_.rate && hd == memo_.hd && sr == memo_.sr)) {
                // Aims at an overlap of 4 grains, or 8 in HD, within 10 to 500 ms. A rate of 50
                // gives 4 / 50 = 0.08 s, or 3840 samples at 48 kHz.
                const float grain_time = fx::clamp_to((hd ? 8.0f : 4.0f) / f.rate, 0.01f, 0.5f);
                memo_.length = grain_time * sr;
                // Unrelated grains add in power, so the sum is scaled by the root of the overlap:
                // 50 * 0.08 = 4 gives 0.5. The floor of 1 keeps sparse grains from being boosted,
                // as at a rate of 0.1, where the overlap is 0.05.
                memo_.norm = 1.0f / std::sqrt(std::max(f.rate * grain_time, 1.0f));
                memo_.rate = f.rate;
                memo_.hd = hd;
                memo_.sr = sr;
            }
            f.length = memo_.length;
            f.norm = memo_.norm;
            // Spread of the spawn threshold around 1: 0.03 without jitter and 0.93 at a setting of
            // 1, which leaves the threshold above 0.
            f.jitter = 0.9f * params_[kRateJit].current + 0.03f;
            const float gain_db = fx::clamp_to(params_[kGain].current, -240.0f, 240.0f);
            if (!(gain_db == memo_.gain_db)) {
                memo_.gain = std::pow(10.0f, gain_db / 20.0f);
                memo_.gain_db = gain_db;
            }
            f.gain = memo_.gain;
            f.mix = params_[kMix].current;
            f.pitch = params_[kPitch].current;
            f.pitch_jit = params_[kPitchJit].current;
            f.delay = params_[kDelay].current;
            f.delay_jit = params_[kDelayJit].current;
            f.pitch_depth = params_[kPitchDepth].current;
            f.delay_depth = params_[kDelayDepth].current;
            f.rate_depth = params_[kRateDepth].current;
        }
        bool have_response = false;
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            // A quiet voice has no grain to read its rings, and silent rings give its grains
            // nothing but +0. If the voice is not quiet, its rings must be silent, which is what
            // silent_chunk needs.
            if ((voice_quiet(v) || rings_silent(v)) && input_row_known_zero(*this, 0, v) &&
                input_row_known_zero(*this, 1, v)) {
                if (!have_response) {
                    // What a voice with silent input and no grain gives: the
                    // wet sum is +0 (its scale is finite and not negative).
                    for (int i = 0; i < n; ++i) {
                        const Frame& f = chunk_[i];
                        const float x = 0.0f, w = 0.0f;
                        chunk_response_[i] = f.dry ? x : (x * (1.0f - f.mix) + f.mix * w) * f.p + (1.0f - f.p) * x;
                    }
                    have_response = true;
                }
                if (voice_quiet(v)) quiet_chunk(v, base, n, tail_k);
                else silent_chunk(v, base, n, tail_k, sr);
                continue;
            }
            Voice& s = voice_[v];
            const float* in_l = input_row(*this, 0, v) + base;
            const float* in_r = input_row(*this, 1, v) + base;
            const float* pitch_mod = input_row(*this, 2, v) + base;
            const float* delay_mod = input_row(*this, 3, v) + base;
            const float* rate_mod = input_row(*this, 4, v) + base;
            float* out_l = output_row(*this, 0, v);
            float* out_r = output_row(*this, 1, v);
            if (out_l) out_l += base;
            if (out_r) out_r += base;
            for (int i = 0; i < n; ++i) {
                const Frame& f = chunk_[i];
                const float xl = fx::sanitized(in_l[i]);
                const float xr = fx::sanitized(in_r[i]);
                float yl = xl, yr = xr;
                if (f.dry) {
                    record(v, xl, xr);
                    s.grain_count = 0;
                } else {
                    if (kept_alive_from_outside(v)) {
                        s.tail_env = 1.0f;
                    } else {
                        s.tail_env *= tail_k;
                        if (s.tail_env < 1e-5f) s.tail_env = 0.0f;
                    }
                    record(v, xl, xr);
                    bool advance = true;
                    // A louder sample on either side clears the run and releases the spawner at
                    // once. Live grains play on even while it is held.
                    if (std::fabs(xl) <= kSilence && std::fabs(xr) <= kSilence) {
                        advance = s.silence_run < kSilentRunLimit;
                        if (advance) ++s.silence_run;
                    } else {
                        s.silence_run = 0;
                    }
                    if (advance) {
                        // At a rate of 50, 48 kHz and a modulation factor of 1, the phase gains 50
                        // / 48000 a frame and reaches 1 after 960 frames. Subtracting the
                        // threshold below, rather than zeroing the phase, keeps the remainder and
                        // so the average rate.
                        s.spawn_phase += f.rate * delay::octave_ratio(2.0f * f.rate_depth, fx::sanitized(rate_mod[i])) / sr;
                        if (s.spawn_phase >= s.spawn_threshold) {
                            s.spawn_phase -= s.spawn_threshold;
                            s.spawn_threshold = 1.0f + draw(v) * f.jitter;
                            spawn(v, f, fx::sanitized(pitch_mod[i]), fx::sanitized(delay_mod[i]), sr);
                        }
                    }
                    float sum_l = 0.0f, sum_r = 0.0f;
                    if (s.grain_count > 0) render_grains(v, sum_l, sum_r);
                    const float wet_scale = f.gain * f.norm * s.tail_env;
                    const float wl = wet_scale * sum_l;
                    const float wr = wet_scale * sum_r;
                    yl = (xl * (1.0f - f.mix) + f.mix * wl) * f.p + (1.0f - f.p) * xl;
                    yr = (xr * (1.0f - f.mix) + f.mix * wr) * f.p + (1.0f - f.p) * xr;
                }
                if (out_l) out_l[i] = yl;
                if (out_r) out_r[i] = yr;
                s.write_pos = (s.write_pos + 1) & kRingMask;
            }
        }
    }
    // How long the output may stay silent before a grain plays what was
    // recorded: the next spawn, its read distance behind the write point and
    // its length; no longer than the fading wet sound lasts.
    const float rate = std::max(params_[kRate].current, 0.1f);
    const float grain_ms = fx::clamp_to((params_[kHdMode].current > 0.5f ? 8.0f : 4.0f) / rate, 0.01f, 0.5f) * 1000.0f;
    // Without modulation the longest wait is 1.03 + 0.9 * jitter periods, which this covers. At a
    // rate of 50 and no jitter it gives 20 * 1.9 = 38 ms.
    const float spawn_ms = 1000.0f / rate * (1.9f + std::fabs(params_[kRateJit].current));
    const float reach_ms = std::min(std::fabs(params_[kDelay].current) + 500.0f * std::fabs(params_[kDelayJit].current) +
                                        1000.0f * std::fabs(params_[kDelayDepth].current),
                                    kRingLength * 1000.0f / sr);
    // The construction values give 38 + 10 + 80 = 128 ms, and 178 ms with the margin. kTailEndMs,
    // about 2667 ms, caps the sum before the margin is added.
    tail_gap_ms = std::min(spawn_ms + reach_ms + grain_ms, kTailEndMs) + 50.0f;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(RorevaGranulator) { return new RorevaGranulator(); }
