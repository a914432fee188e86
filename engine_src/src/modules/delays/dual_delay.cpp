/*
 * Runs a delay with two lines per voice whose echoes can cross between left and right, with
 * filters and saturation in the feedback loop. For each chunk of frames, process first computes
 * the values shared by the voices, then takes the awake voices one at a time. A voice with an
 * empty loop and silent audio inputs goes through quiet_chunk; the others go frame by frame
 * through voice_step, which hands over to flush_voice when power has faded out. Both lines of a
 * voice share one cursor, so left is written first and the put on the right line then moves on.
 * The longest read of a block becomes the tail gap reported at its end.
 */
#include "modules/delays/dual_delay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine_globals.h"
#include "modules/silent_rows.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr int L = DualDelay::kLineLength;
constexpr float kDriftSeconds = 0.005f;  // at most 5 ms each way
constexpr float kThreePi = 9.424778f;    // 1.5 Hz per second in radians

}  // namespace

DualDelay::DualDelay() {
    type_id = 259;
    is_poly = true;
    has_tail = true;
    // process leaves a voice that is not awake untouched: its lines, cursor and filters stand
    // still.
    skips_idle_voices = true;
    time_r_.division.store(12);
    make_engine_voices_resident();
}

// Non-finite values are dropped before they can enter a smoother. The blend amounts are held to
// 0..1, so a mix such as width * a + (1 - width) * b stays between its two inputs.
void DualDelay::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        case kTimeL: time_l_.free_ms.set(value); break;
        case kDivL: time_l_.division.store(param_truncate(value)); break;
        case kSyncL: time_l_.sync.store(param_truncate(value)); break;
        case kTimeR: time_r_.free_ms.set(value); break;
        case kDivR: time_r_.division.store(param_truncate(value)); break;
        case kSyncR: time_r_.sync.store(param_truncate(value)); break;
        case kFeedback: feedback_.set(value); break;
        case kPingPong: ping_pong_.store(param_truncate(value)); break;
        case kCrossfeed: crossfeed_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kLowCut: low_cut_.set(value); break;
        case kHighCut: high_cut_.set(value); break;
        case kDrive: drive_.set(value); break;
        case kDrift: drift_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kWidth: width_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kMix: mix_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kTimeDepthL: time_depth_l_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kTimeDepthR: time_depth_r_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

// Only raises a request; process takes it at the start of its next block, so the lines and filters
// are changed in one place.
void DualDelay::panic() { reset_.raise(); }

void DualDelay::reset_state() {
    for (Voice& v : voice_) v = Voice{};
    // Clearing the cursor is enough to drop the echoes: the line memory keeps its old samples, and
    // later zero writes have to cover them before they count as valid.
    for (Voice& v : voice_) v.cursor.clear();
    drift_phase_ = 0.0f;
    // Puts the smoothers at their targets, so the first block after a reset doesn't glide in from
    // earlier settings.
    SmoothedParameter* snapped[] = {&power_.power, &time_l_.free_ms, &time_r_.free_ms, &feedback_, &crossfeed_,
                                    &low_cut_, &high_cut_, &drive_, &drift_, &width_, &mix_, &time_depth_l_,
                                    &time_depth_r_};
    for (SmoothedParameter* s : snapped) s->current = s->get_target();
}

// Moves the phase by one frame. At 48000 Hz the step is about 0.000196 radians, a full cycle in
// 32000 frames; the step is far below one turn, so a single subtraction wraps it.
void DualDelay::advance_drift(float sr) {
    drift_phase_ += kThreePi / sr;
    if (drift_phase_ >= fx::kTwoPiF) drift_phase_ -= fx::kTwoPiF;
}

// Tells without scanning the lines whether the loop holds nothing but +0. One nonzero write sets
// zero_writes back to 0, and the voice is quiet again only once zeros have replaced every valid
// sample, up to L of them.
bool DualDelay::voice_quiet(int v) const {
    const Voice& s = voice_[v];
    // Only the samples written since the last clear are read; they are the
    // zero_writes most recent ones or fewer.
    return s.zero_writes >= s.cursor.valid && is_plus_zero(s.tone_l) && is_plus_zero(s.tone_r) &&
           is_plus_zero(s.cut_l) && is_plus_zero(s.cut_r);
}

// The output of voice_step for a quiet voice with silent inputs. Going through the same
// arithmetic, rather than returning a constant, keeps even the sign of zero the same; with both
// sides equal, one value serves both channels.
float DualDelay::zero_response(const Frame& f) {
    if (f.p < fx::kPowerSilentLevel) return 0.0f;  // flush_voice passes the silent input
    // voice_step with every read, filter and input at +0: the filters give +0.
    const float zero = 0.0f;
    const float sat = dsp_simd::fast_tanh(f.drive * zero);
    const float mid = (sat + sat) / 2.0f;
    const float wet = f.width * sat + (1.0f - f.width) * mid;
    return (1.0f - f.p) * zero + f.p * (f.mix * wet + (1.0f - f.mix) * zero);
}

// The longest delay, in samples, that voice_step would read in this chunk with both time inputs at
// zero. At 48000 Hz, 500 ms on both sides, an octave ratio of 1 and a drift offset of 240 samples
// give 24240 left and 23760 right, so 24240. Frames with power faded out read nothing and are
// skipped.
float DualDelay::zero_cv_reach(int n, float sr) const {
    float reach = 0.0f;
    for (int j = 0; j < n; ++j) {
        const Frame& f = chunk_[j];
        if (f.p < fx::kPowerSilentLevel) continue;
        const float dl = delay::clamp_delay(f.d_off + (f.t_l / 1000.0f) * sr * delay::octave_ratio(f.depth_l, 0.0f), 2.0f, kMaxDelay);
        const float dr = delay::clamp_delay((f.t_r / 1000.0f) * sr * delay::octave_ratio(f.depth_r, 0.0f) - f.d_off, 2.0f, kMaxDelay);
        reach = std::max(reach, std::max(dl, dr));
    }
    return reach;
}

// Stands in for n calls of voice_step, and must leave the cursor, zero_writes and longest_read_ as
// those calls would. Valid only when voice_quiet holds and both audio inputs are zero for the
// whole chunk.
void DualDelay::quiet_chunk(int v, int start, int n, const float* response, float reach) {
    Voice& s = voice_[v];
    const delay::VoiceRows& rows = rows_[v];
    for (int c = 0; c < 2; ++c)
        if (float* out = rows.out[c]) std::memcpy(out + start, response, sizeof(float) * static_cast<size_t>(n));
    longest_read_ = std::max(longest_read_, reach);
    if (s.cursor.valid < L) {
        // Past the samples written since the clear the line may hold old
        // ones: write the zeros that make them valid.
        float* ll = lines_.block(v, 0);
        float* lr = lines_.block(v, 1);
        for (int j = 0; j < n; ++j) {
            // Left goes first, because put on the right line advances the cursor they share.
            ll[s.cursor.write] = 0.0f;
            s.cursor.put(lr, 0.0f);
        }
    } else {
        // Every sample of both lines is +0 already.
        s.cursor.write += n;
        // A run is much shorter than the line, so one subtraction wraps it: from L - 10, a run of
        // 64 lands on 54.
        if (s.cursor.write >= L) s.cursor.write -= L;
    }
    // Capped at L, which is all voice_quiet needs, so a long silence can't overflow the count.
    s.zero_writes = std::min(s.zero_writes + n, L);
}

// One frame with power off: the input passes straight through while zeros go into both lines and
// the filters are emptied, so old echoes fade out of the lines instead of returning when power
// does.
void DualDelay::flush_voice(int v, int i) {
    Voice& s = voice_[v];
    for (int c = 0; c < 2; ++c)
        if (float* out = rows_[v].out[c]) out[i] = fx::sanitized(rows_[v].in[c][i]);
    float* ll = lines_.block(v, 0);
    float* lr = lines_.block(v, 1);
    ll[s.cursor.write] = 0.0f;
    s.cursor.put(lr, 0.0f);
    s.tone_l = s.tone_r = s.cut_l = s.cut_r = 0.0f;
    s.zero_writes = std::min(s.zero_writes + 1, L);
}

void DualDelay::process(int frames, float sample_rate) {
    if (reset_.take()) reset_state();
    frames = clamp_block_frames(frames);
    // Written as a negation so that a NaN rate is turned away too.
    if (!(sample_rate > 0.0f)) return;
    const float sr = sample_rate;
    const float bpm = global_bpm.load(std::memory_order_relaxed);
    time_l_.begin_block(bpm, sr);
    time_r_.begin_block(bpm, sr);
    const int voices = voice_count();
    // The rows must be fetched before any voice function runs, as they all read inputs and outputs
    // through them.
    for (int v = 0; v < voices; ++v)
        if (awake(v)) rows_[v].fetch(*this, v);

    if (power_.bypassed()) {
        for (int i = 0; i < frames; ++i) {
            for (int v = 0; v < voices; ++v)
                if (awake(v)) flush_voice(v, i);
            // The drift keeps turning during bypass, once per frame whatever the number of voices.
            advance_drift(sr);
        }
        tail_gap_ms = 0.0f;  // the lines are cleared: no echo is on its way
        return;
    }

    SmoothedParameter* fifteen_ms[] = {&power_.power, &feedback_, &crossfeed_, &drive_, &drift_, &width_, &mix_,
                                       &time_depth_l_, &time_depth_r_, &low_cut_, &high_cut_};
    for (SmoothedParameter* s : fifteen_ms) s->prepare(sr);
    const bool ping_pong = ping_pong_.load() >= 1;
    // Starts afresh each block; voice_step and quiet_chunk only ever raise it.
    longest_read_ = 0.0f;

    for (int start = 0; start < frames; start += kChunk) {
        const int n = std::min(kChunk, frames - start);
        // Smoothers and drift must advance exactly once per frame, so their values are stored here
        // before the loop over voices.
        for (int j = 0; j < n; ++j) {
            Frame& f = chunk_[j];
            f.p = power_.power.advance();
            f.t_l = time_l_.step();
            f.t_r = time_r_.step();
            f.fb = feedback_.advance();
            const float cross = crossfeed_.advance();
            f.drive = drive_.advance();
            const float drift = drift_.advance();
            f.width = width_.advance();
            f.mix = mix_.advance();
            f.depth_l = time_depth_l_.advance();
            f.depth_r = time_depth_r_.advance();
            f.a_lc = delay::onepole_coefficient(low_cut_.advance(), sr);
            f.a_hc = delay::onepole_coefficient(high_cut_.advance(), sr);
            last_t_l_ = f.t_l;
            last_t_r_ = f.t_r;
            // Ping-pong overrides the crossfeed amount with a full swap of the sides.
            f.c = ping_pong ? 1.0f : cross;
            const float s = std::sin(drift_phase_);
            advance_drift(sr);
            // At full drift and the sine's peak, 48000 Hz gives 240 samples, added to the left
            // delay and taken from the right.
            f.d_off = drift * s * kDriftSeconds * sr;
        }
        // Both results depend only on chunk_, so the first quiet voice computes them and the rest
        // of the chunk's voices reuse them.
        bool have_response = false, have_reach = false;
        float reach = 0.0f;
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            if (voice_quiet(v) && input_row_known_zero(*this, 0, v) && input_row_known_zero(*this, 1, v)) {
                if (!have_response) {
                    for (int j = 0; j < n; ++j) response_[j] = zero_response(chunk_[j]);
                    have_response = true;
                }
                float voice_reach;
                if (input_row_known_zero(*this, 2, v) && input_row_known_zero(*this, 3, v)) {
                    if (!have_reach) {
                        reach = zero_cv_reach(n, sr);
                        have_reach = true;
                    }
                    voice_reach = reach;
                } else {
                    // A moving time input changes how far this voice would read, so its reach is
                    // worked out from its own values.
                    voice_reach = 0.0f;
                    for (int j = 0; j < n; ++j) {
                        const Frame& f = chunk_[j];
                        if (f.p < fx::kPowerSilentLevel) continue;
                        const int i = start + j;
                        const float cvl = fx::sanitized(rows_[v].in[2][i]);
                        const float cvr = fx::sanitized(rows_[v].in[3][i]);
                        const float dl = delay::clamp_delay(f.d_off + (f.t_l / 1000.0f) * sr * delay::octave_ratio(f.depth_l, cvl), 2.0f, kMaxDelay);
                        const float dr = delay::clamp_delay((f.t_r / 1000.0f) * sr * delay::octave_ratio(f.depth_r, cvr) - f.d_off, 2.0f, kMaxDelay);
                        voice_reach = std::max(voice_reach, std::max(dl, dr));
                    }
                }
                quiet_chunk(v, start, n, response_, voice_reach);
                continue;
            }
            for (int j = 0; j < n; ++j) voice_step(chunk_[j], v, start + j, sr);
        }
    }
    tail_gap_ms = delay::echo_gap_ms(longest_read_, sr);
}

// The delay formulas here are repeated in zero_cv_reach and in the quiet branch of process; a
// change to one must be made in all three, or the tail gap of quiet voices will differ.
void DualDelay::voice_step(const Frame& f, int v, int i, float sr) {
    if (f.p < fx::kPowerSilentLevel) {
        flush_voice(v, i);
        return;
    }
    Voice& st = voice_[v];
    const delay::VoiceRows& rows = rows_[v];
    const float xl = fx::sanitized(rows.in[0][i]);
    const float xr = fx::sanitized(rows.in[1][i]);
    const float cvl = fx::sanitized(rows.in[2][i]);
    const float cvr = fx::sanitized(rows.in[3][i]);
    const float dl = delay::clamp_delay(f.d_off + (f.t_l / 1000.0f) * sr * delay::octave_ratio(f.depth_l, cvl), 2.0f, kMaxDelay);
    const float dr = delay::clamp_delay((f.t_r / 1000.0f) * sr * delay::octave_ratio(f.depth_r, cvr) - f.d_off, 2.0f, kMaxDelay);
    float* ll = lines_.block(v, 0);
    float* lr = lines_.block(v, 1);
    longest_read_ = std::max(longest_read_, std::max(dl, dr));
    // Both taps are read before either line is written, since the write moves the cursor the
    // delays are measured from.
    const float yl = delay::read<L>(ll, st.cursor, dl);
    const float yr = delay::read<L>(lr, st.cursor, dr);

    const float c = f.c;
    // With c at 0.25 the right loop takes a quarter of the left tap and three quarters of the
    // right; at 1 each side is fed wholly by the other.
    const float in_r = c * yl + (1.0f - c) * yr;
    const float sat_r = dsp_simd::fast_tanh(f.drive * delay::lowpass(st.tone_r, delay::lowcut(st.cut_r, in_r, f.a_lc), f.a_hc));
    const float in_l = c * yr + (1.0f - c) * yl;
    const float sat_l = dsp_simd::fast_tanh(f.drive * delay::lowpass(st.tone_l, delay::lowcut(st.cut_l, in_l, f.a_lc), f.a_hc));

    // The input enters the line unfiltered; the filters and saturation act on each read, so every
    // repeat is coloured once more.
    const float wl = xl + f.fb * sat_l;
    const float wr = xr + f.fb * sat_r;
    ll[st.cursor.write] = wl;
    st.cursor.put(lr, wr);
    // Both samples must be +0 to extend the run, as the count vouches for the two lines together.
    st.zero_writes = is_plus_zero(wl) && is_plus_zero(wr) ? std::min(st.zero_writes + 1, L) : 0;

    const float mid = (sat_l + sat_r) / 2.0f;
    // Width 0 gives both sides the mid, 1 keeps them apart. With 0.8 left, 0.2 right and width
    // 0.5, the mid is 0.5 and the outputs are 0.65 and 0.35.
    const float wet_l = f.width * sat_l + (1.0f - f.width) * mid;
    const float wet_r = f.width * sat_r + (1.0f - f.width) * mid;
    // Mix blends wet with dry first, then power blends that with the plain input, so a power fade
    // ends on the untouched signal.
    if (float* out = rows.out[0]) out[i] = (1.0f - f.p) * xl + f.p * (f.mix * wet_l + (1.0f - f.mix) * xl);
    if (float* out = rows.out[1]) out[i] = (1.0f - f.p) * xr + f.p * (f.mix * wet_r + (1.0f - f.mix) * xr);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DualDelay) { return new DualDelay(); }
