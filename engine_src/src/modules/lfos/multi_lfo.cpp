/*
 * Renders polyphonic LFO voices from per-voice phases, with or without a delay and fade envelope
 * on each. Parameters arrive as atomics or smoother targets, and both modules' process calls end
 * in render, which takes a pending reset, lays out the smoothed controls for a chunk of frames and
 * then runs the voices over it. Phase, last gate, envelope and random pair carry over from chunk
 * to chunk and block to block. When all voices share one rate the increments are worked out once,
 * and ungated sines go four voices at a time; these shortcuts have to leave the same voice state
 * behind as the frame loop.
 */
#include "modules/lfos/multi_lfo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/tempo_sync.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

namespace {

// The two random shapes ignore the generator and use the pair handed in: sample and hold keeps the
// current value for the whole cycle, and any waveform not named above blends from the current to
// the next.
inline float multi_lfo_wave(int waveform, float p, float current, float next) {
    switch (waveform) {
        case MultiLfoBase::kSine: return fast_sine(p);
        case MultiLfoBase::kSquare: return wave_square(p);
        case MultiLfoBase::kSawUp: return wave_saw_up(p);
        case MultiLfoBase::kSawDown: return wave_saw_down(p);
        case MultiLfoBase::kTriangle: return wave_triangle(p);
        case MultiLfoBase::kSampleHold: return current;
        default: {
            const float w = cosine_glide_weight(p);
            return current * (1.0f - w) + next * w;
        }
    }
}

// One frame of the delay / fade-in / sustain / fade-out envelope; t is the
// frame length and d, fi, fo the three times, all in seconds.
inline void envelope_step(int32_t& stage, float& time, float& level, float& release, bool rising, bool falling,
                          float t, float d, float fi, float fo) {
    // A rising gate restarts from any stage and drops the level to zero at once. The switch below
    // runs in the same frame, so that frame already counts towards the delay.
    if (rising) {
        stage = MultiLfoBase::kDelay;
        time = 0.0f;
        level = 0.0f;
    } else if (falling && stage != MultiLfoBase::kIdle && stage != MultiLfoBase::kFinished) {
        // The fade starts from the level reached so far, so a note let go during its fade-in does
        // not jump. Idle and finished voices have nothing to fade and ignore the falling gate.
        stage = MultiLfoBase::kFadeOut;
        time = 0.0f;
        release = level;
    }
    switch (stage) {
        case MultiLfoBase::kDelay:
            time += t;
            if (time >= d) {
                // The time past the end of the delay is dropped, and the fade-in starts counting
                // with the next frame. Even a delay of zero therefore gives one frame at level 0.
                stage = MultiLfoBase::kFadeIn;
                time = 0.0f;
            }
            break;
        case MultiLfoBase::kFadeIn:
            time += t;
            // Fades of a millisecond or less complete in one step, which also keeps a zero time
            // out of the division. With fi = 0.5, a time of 0.125 gives level 0.25.
            if (fi > 0.001f) {
                level = time / fi;
                if (level >= 1.0f) {
                    level = 1.0f;
                    stage = MultiLfoBase::kSustain;
                }
            } else {
                level = 1.0f;
                stage = MultiLfoBase::kSustain;
            }
            break;
        case MultiLfoBase::kSustain: level = 1.0f; break;
        case MultiLfoBase::kFadeOut:
            time += t;
            if (fo > 0.001f) {
                // A line from the release level to zero: released at 0.4 with fo = 0.5, the level
                // is 0.2 after 0.25 seconds.
                level = (1.0f - time / fo) * release;
                if (level <= 0.0f) {
                    level = 0.0f;
                    stage = MultiLfoBase::kFinished;
                }
            } else {
                level = 0.0f;
                stage = MultiLfoBase::kFinished;
            }
            break;
        case MultiLfoBase::kFinished: level = 0.0f; break;
        default: break;  // idle keeps its level
    }
}

}  // namespace

MultiLfoBase::MultiLfoBase(int type_id) {
    // The argument hides the member of the same name, so the member needs this->.
    this->type_id = type_id;
    is_poly = true;
    skips_idle_voices = true;
    gate_port = kGateIn;
    seed_voices();
}

// Odd multipliers give every voice a different seed, and so its own random sequence. Current and
// next start out equal, so the smooth random shape stays flat until the first new draw.
void MultiLfoBase::seed_voices() {
    const uint32_t s = address_seed(this);
    for (int v = 0; v < kMaxVoices; ++v) {
        uint32_t x = s ^ (static_cast<uint32_t>(2 * v + 1) * 0x9E3779B9u);
        // Zero is the one state an xorshift generator cannot leave.
        if (x == 0) x = 0x1234ABCDu;
        for (int k = 0; k < 4; ++k) x = xorshift32_next(x);
        random_state_[v] = x;
        random_current_[v] = random_next_[v] = xorshift_bipolar31(x);
    }
}

// Called when a phase wraps, on a retrigger and on waking. The old next value has to become the
// current one before a new one is drawn; that is what lets the smooth shape run on across a wrap.
void MultiLfoBase::update_randoms(int v) {
    random_current_[v] = random_next_[v];
    random_state_[v] = xorshift32_next(random_state_[v]);
    random_next_[v] = xorshift_bipolar31(random_state_[v]);
}

// Returns true when the index was one of the shared ones, so the modules try their own parameters
// only after a false. It does not test for finite values; both callers do so first.
bool MultiLfoBase::set_shared_param(int index, float value) {
    switch (index) {
        case kWaveform:
            // The limit keeps the waveform within the known shapes. Sync and retrigger are stored
            // as they come, and count as on only when they equal 1.
            waveform_.store(std::clamp(param_truncate(value), 0, kWaveformCount - 1), std::memory_order_relaxed);
            return true;
        case kRate: rate_.set(value); return true;
        case kDivision: division_.store(param_truncate(value), std::memory_order_relaxed); return true;
        case kSync: sync_.store(param_truncate(value), std::memory_order_relaxed); return true;
        case kRetrig: retrig_.store(param_truncate(value), std::memory_order_relaxed); return true;
        case kPhase: phase_offset_.store(value, std::memory_order_relaxed); return true;
        default: return false;
    }
}

// The voice arrays are plain data that rendering writes, so this just leaves a request for the
// next render or wake to carry out.
void MultiLfoBase::panic() { reset_.raise(); }

void MultiLfoBase::apply_pending_reset() {
    if (!reset_.take()) return;
    seed_voices();
    for (int v = 0; v < kMaxVoices; ++v) {
        phase_[v] = 0.0;
        // With the last gate at zero, a wired gate that is still held reads as a rising edge on
        // the next frame and starts the voice again.
        last_gate_[v] = 0.0f;
        stage_[v] = kIdle;
        stage_time_[v] = 0.0f;
        level_[v] = 0.0f;
        release_level_[v] = 0.0f;
    }
}

// Uses the target and not the smoothed value. Rate modulation and key tracking are left out, so a
// voice's catch-up over its sleep is only as exact as its base rate.
float MultiLfoBase::base_rate_now() const {
    if (sync_.load(std::memory_order_relaxed) == 1) {
        return sync_rate_hz(division_.load(std::memory_order_relaxed), global_bpm.load(std::memory_order_relaxed));
    }
    return rate_.get_target();
}

void MultiLfoBase::on_wake(int voice, float ms_asleep) {
    // The reset goes first; taken after the catch-up, it would wipe the phase just worked out.
    apply_pending_reset();
    if (voice < 0 || voice >= kMaxVoices) return;
    phase_[voice] = catch_up_phase(phase_[voice], ms_asleep, base_rate_now());
    // One draw, however many cycles passed in the sleep.
    update_randoms(voice);
    const int32_t st = stage_[voice];
    // Only the clock moves here; the stage changes in the next envelope step. A voice that slept
    // 500 ms in a 300 ms delay ends the delay on that step and then starts its fade-in from zero,
    // without the surplus.
    if ((st == kDelay || st == kFadeIn || st == kFadeOut) && ms_asleep > 0.0f) stage_time_[voice] += ms_asleep / 1000.0f;
}

namespace {

// out[0, n) := sine of the phases held there, eight frames at a time; times
// the level 1 of an envelope that no gate drives, as the frame loop does.
template <bool kEnvelope>
void sine_in_place(float* out, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        f32x8 p;
        std::memcpy(&p, out + i, sizeof p);
        f32x8 value = fast_sine(p);
        if (kEnvelope) value = value * lane::splat8(1.0f);
        std::memcpy(out + i, &value, sizeof value);
    }
    // The frames left over after the whole vectors: 20 frames make two vectors and four single
    // steps.
    for (; i < n; ++i) out[i] = kEnvelope ? fast_sine(out[i]) * 1.0f : fast_sine(out[i]);
}

}  // namespace

// No gate wired, one increment row for every voice, the sine: the phases of
// four voices step side by side in double lanes (each lane the scalar
// step), the wave phases go into the output rows and the sine follows there.
template <bool kEnvelope>
void MultiLfoBase::sine_voices_four_at_once(int start, int n, int voices, const double* increment, bool* done) {
    typedef double D4 __attribute__((vector_size(32)));
    // Packs the voices to be rendered into a dense list, so sleeping ones take no lanes.
    int list[kMaxVoices];
    int count = 0;
    for (int v = 0; v < voices; ++v)
        if (awake(v) && output_row(*this, kOut, v)) list[count++] = v;
    alignas(32) float pad[kLfoChunk];
    for (int k = 0; k < count; k += 4) {
        const int m = count - k < 4 ? count - k : 4;
        D4 ph;
        float* rows[4];
        for (int l = 0; l < 4; ++l) {
            // A group short of four fills its spare lanes with its first voice and sends their
            // samples to pad. With six voices the second group has m = 2, and lanes 2 and 3 are
            // computed but not stored.
            ph[l] = phase_[list[k + (l < m ? l : 0)]];
            rows[l] = l < m ? output_row(*this, kOut, list[k + l]) + start : pad;
        }
        for (int i = 0; i < n; ++i) {
            const D4 old = ph;
            D4 next = ph + increment[i];
            // One subtraction is enough as long as an increment stays below a whole cycle.
            next = next >= 1.0 ? next - 1.0 : next;
            ph = next;
            const auto wrapped = next < old;
            // The sine does not use the random pair, but it still moves on at every wrap, so a
            // later change to a random waveform finds it where the frame loop would have left it.
            if (wrapped[0] | wrapped[1] | wrapped[2] | wrapped[3])
                for (int l = 0; l < m; ++l)
                    if (wrapped[l]) update_randoms(list[k + l]);
            for (int l = 0; l < 4; ++l) rows[l][i] = wave_phase(ph[l]);
        }
        for (int l = 0; l < m; ++l) {
            const int v = list[k + l];
            phase_[v] = ph[l];
            done[v] = true;
            // Kept up to date without a wire too, so edge detection starts from the last value
            // seen once a gate is connected.
            if (n > 0) last_gate_[v] = input_row(*this, kGateIn, v)[start + n - 1];
            if (kEnvelope && n > 0) {
                level_[v] = 1.0f;
                stage_[v] = kIdle;
            }
            sine_in_place<kEnvelope>(rows[l], n);
        }
    }
}

// Renders a block in chunks: controls first, one value a frame for all voices, then each voice on
// its own. kEnvelope is fixed at compile time, so the plain LFO carries no envelope work in its
// loops.
template <bool kEnvelope>
void MultiLfoBase::render(int frames, float sample_rate) {
    apply_pending_reset();
    const int voices = voice_count();
    const bool synced = sync_.load(std::memory_order_relaxed) == 1;
    const float synced_rate =
        synced ? sync_rate_hz(division_.load(std::memory_order_relaxed), global_bpm.load(std::memory_order_relaxed)) : 0.0f;
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;

    const bool modulated = depth_active(rate_depth_);
    const bool tracked = depth_active(track_depth_);
    const int waveform = waveform_.load(std::memory_order_relaxed);
    const bool retrig = retrig_.load(std::memory_order_relaxed) == 1;
    const float offset = phase_offset_.load(std::memory_order_relaxed);
    const bool gate_wired = gate_input_wired();
    const float frame_s = 1.0f / sample_rate;
    rate_.prepare(sample_rate);
    rate_depth_.prepare(sample_rate);
    track_depth_.prepare(sample_rate);
    if (kEnvelope) {
        delay_ms_.prepare(sample_rate);
        fade_in_ms_.prepare(sample_rate);
        fade_out_ms_.prepare(sample_rate);
    }

    // A smoother may step only once a frame, yet every voice needs its value, so the chunk's
    // values are kept in these rows.
    float base[kLfoChunk];
    float depth[kLfoChunk];
    float track[kLfoChunk];
    float delay_s[kLfoChunk];
    float fade_in_s[kLfoChunk];
    float fade_out_s[kLfoChunk];
    bool bypass[kLfoChunk];
    // Unmodulated and untracked, every voice runs at the chunk's one rate:
    // each frame's increment is worked out once for all of them.
    const bool shared_rate = !modulated && !tracked && !frame_by_frame_;
    // The sine is then taken eight frames at a time after the phase loop
    // (the same polynomial, lane for lane).
    const bool sine_after = shared_rate && waveform == kSine;
    double increment[kLfoChunk];
    alignas(32) float wave_p[kLfoChunk];
    alignas(32) float wave_level[kLfoChunk];
    for (int start = 0; start < frames; start += kLfoChunk) {
        const int n = chunk_length(start, frames);
        for (int i = 0; i < n; ++i) {
            // Steps even while synced, so the free rate is not left behind when sync goes off.
            const float r = rate_.advance();
            base[i] = synced ? synced_rate : r;
            if (modulated) depth[i] = rate_depth_.advance();
            if (tracked) track[i] = track_depth_.advance();
            if (kEnvelope) {
                delay_s[i] = delay_ms_.advance() * 0.001f;
                fade_in_s[i] = fade_in_ms_.advance() * 0.001f;
                fade_out_s[i] = fade_out_ms_.advance() * 0.001f;
                // With all three times under a millisecond the envelope is taken out, and the
                // voice sounds at full level whatever its gate does.
                bypass[i] = std::max(delay_s[i], std::max(fade_in_s[i], fade_out_s[i])) < 0.001f;
            }
        }
        // The same expression as in the frame loop, with both rate factors at 1, so the increments
        // match.
        if (shared_rate)
            for (int i = 0; i < n; ++i)
                increment[i] = phase_increment(limit_lfo_rate(1.0f * 1.0f * base[i], base[i], sample_rate), sample_rate);
        bool done[kMaxVoices] = {};
        // Only without a gate wire, since a retrigger would set one voice's phase apart in mid
        // chunk, which the lanes do not handle.
        if (sine_after && !gate_wired) sine_voices_four_at_once<kEnvelope>(start, n, voices, increment, done);
        for (int v = 0; v < voices; ++v) {
            if (!awake(v) || done[v]) continue;
            float* out = output_row(*this, kOut, v);
            if (!out) continue;
            out += start;
            const float* gate = input_row(*this, kGateIn, v) + start;
            const float* mod = input_row(*this, kRateModIn, v) + start;
            const float* kbt = input_row(*this, kTrackIn, v) + start;
            double ph = phase_[v];
            float last = last_gate_[v];
            for (int i = 0; i < n; ++i) {
                const float g = gate[i];
                // An edge is a crossing of 0.5 between neighbouring frames: 0.4 then 0.6 rises,
                // and a held 0.6 does nothing more. The last value carries over chunk borders, so
                // no edge is lost or seen twice there.
                const bool rising = gate_wired && g >= 0.5f && last < 0.5f;
                const bool falling = gate_wired && g < 0.5f && last >= 0.5f;
                last = g;
                if (kEnvelope && !gate_wired) {
                    level_[v] = 1.0f;
                    stage_[v] = kIdle;
                } else {
                    if (rising && retrig) {
                        // The phase still takes its step below, so the first sample after a
                        // retrigger lies one increment past the offset.
                        ph = offset;
                        update_randoms(v);
                    }
                    if (kEnvelope) {
                        // Idle keeps its level, so if a time is raised during a held note the
                        // voice stays at 1 until its next rising gate.
                        if (bypass[i]) {
                            level_[v] = 1.0f;
                            stage_[v] = kIdle;
                        } else {
                            envelope_step(stage_[v], stage_time_[v], level_[v], release_level_[v], rising, falling,
                                          frame_s, delay_s[i], fade_in_s[i], fade_out_s[i]);
                        }
                    }
                }
                double inc;
                if (shared_rate) {
                    inc = increment[i];
                } else {
                    const float trk = tracked ? fast_pow2(track[i] * kbt[i]) : 1.0f;
                    // Depth times input spans six octaves either way: depth 1 and input 0.5 give 2
                    // to the power 3, eight times the rate.
                    const float rm = modulated ? fast_pow2(depth[i] * mod[i] * 6.0f) : 1.0f;
                    inc = phase_increment(limit_lfo_rate(rm * trk * base[i], base[i], sample_rate), sample_rate);
                }
                // Taken after a retrigger, so the jump back to the offset does not count as a wrap
                // and draw a second random value.
                const double old = ph;
                ph = advance_phase(ph, inc);
                if (ph < old) update_randoms(v);
                if (sine_after) {
                    wave_p[i] = wave_phase(ph);
                    // The level changes from frame to frame, so it is stored beside the phase for
                    // the sine pass that follows.
                    if (kEnvelope) wave_level[i] = level_[v];
                    continue;
                }
                const float value = multi_lfo_wave(waveform, wave_phase(ph), random_current_[v], random_next_[v]);
                out[i] = kEnvelope ? value * level_[v] : value;
            }
            if (sine_after) {
                int i = 0;
                for (; i + 8 <= n; i += 8) {
                    f32x8 p;
                    std::memcpy(&p, wave_p + i, sizeof p);
                    f32x8 value = fast_sine(p);
                    if (kEnvelope) {
                        f32x8 lv;
                        std::memcpy(&lv, wave_level + i, sizeof lv);
                        value = value * lv;
                    }
                    std::memcpy(out + i, &value, sizeof value);
                }
                for (; i < n; ++i) out[i] = kEnvelope ? fast_sine(wave_p[i]) * wave_level[i] : fast_sine(wave_p[i]);
            }
            // The loop worked on local copies; without this the next chunk would repeat the phase
            // and the gate edges.
            phase_[v] = ph;
            last_gate_[v] = last;
        }
    }
}

// The template's body is in this source file, so both variants are generated here for code
// elsewhere to link against.
template void MultiLfoBase::render<false>(int, float);
template void MultiLfoBase::render<true>(int, float);

MultiLFO::MultiLFO() : MultiLfoBase(185) {}

// A NaN or infinity is turned away before it can reach a smoother, where it could linger in every
// later value.
void MultiLFO::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (set_shared_param(index, value)) return;
    switch (index) {
        case kRateDepth: rate_depth_.set(value); break;
        case kTrackDepth: track_depth_.set(value); break;
        default: break;
    }
}

void MultiLFO::process(int frames, float sample_rate) { render<false>(frames, sample_rate); }

MultiLFOEnv::MultiLFOEnv() : MultiLfoBase(189) {}

void MultiLFOEnv::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (set_shared_param(index, value)) return;
    switch (index) {
        case kDelay: delay_ms_.set(value); break;
        case kFadeIn: fade_in_ms_.set(value); break;
        case kFadeOut: fade_out_ms_.set(value); break;
        case kRateDepth: rate_depth_.set(value); break;
        case kTrackDepth: track_depth_.set(value); break;
        default: break;  // 11: the application's wiring notice
    }
}

void MultiLFOEnv::process(int frames, float sample_rate) { render<true>(frames, sample_rate); }

Module* tovra_create_MultiLFO();
Module* tovra_create_MultiLFOEnv();

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MultiLFO) { return new MultiLFO(); }
TOVRA_DEFINE_CREATOR(MultiLFOEnv) { return new MultiLFOEnv(); }
