/*
 * Plays one sample buffer per voice, either cycling between its loop points with an equal-power
 * crossfade or once through to its end. process() first takes pending resets and works out the
 * values shared by the block, then skips voices that must stay silent, and for the rest detects
 * gate edges, derives a step from pitch, reads, and moves on. position_, in frames of the buffer,
 * carries a voice from block to block; on_wake() moves it on by the time slept, and
 * publish_display_heads() reports it. Both rendering and waking take the fade length from
 * crossfade_frames(), so their wraps agree.
 */
#include "modules/samplers/looping_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "node_factory.h"

namespace tovra {

namespace {

constexpr double kHalfPi = 1.5707963267948966;

}  // namespace

LoopingSampler::LoopingSampler() {
    type_id = 122;
    is_poly = true;
    gate_port = kGate;
    mod_port = -1;
    for (int v = 0; v < kMaxVoices; ++v) {
        // NaN compares unequal to any pitch, so the first tracked frame of a voice is sure to fill
        // cached_hz_.
        cached_voct_[v] = std::numeric_limits<float>::quiet_NaN();
        in_loop_[v] = true;
    }
}

void LoopingSampler::set_param(int index, float value) {
    // A non-finite value leaves the earlier setting in place; std::clamp would let NaN through.
    if (!std::isfinite(value)) return;
    switch (index) {
    case kOctave: octave_.store(value); break;
    case kTune: tune_.store(value); break;
    case kFine: fine_.set(value); break;
    case kPitchDepth: pitch_depth_.set(value); break;
    case kGain: gain_.set(value); break;
    case kPan: pan_.set(std::clamp(value, -1.0f, 1.0f)); break;
    case kRootNote: root_note_.store(value); break;
    case kLowKey: low_key_.store(value); break;
    case kHighKey: high_key_.store(value); break;
    case kTrack: track_.store(value > 0.5f); break;
    case kPlayback: shot_.store(value > 0.5f); break;
    case kDirection: reverse_.store(value > 0.5f); break;
    case kSampleStart: sample_start_.store(std::clamp(value, 0.0f, 1.0f)); break;
    case kStartRandom: start_random_.store(std::clamp(value, 0.0f, 1.0f)); break;
    case kQuality: quality_.store(value); break;
    case kStartDepth: start_depth_.store(std::clamp(value, -1.0f, 1.0f)); break;
    case kCrossfade: crossfade_ms_.store(std::clamp(value, 0.0f, 100.0f)); break;
    default: break;
    }
}

// A full reset also forgets the gate, so a gate still held high counts as a new edge and restarts
// the voice. Otherwise prev_gate_ survives, and a held gate must fall and rise again first.
void LoopingSampler::reset_voices(bool full) {
    for (int v = 0; v < kMaxVoices; ++v) {
        position_[v] = 0.0;
        playing_[v] = false;
        in_loop_[v] = true;
        if (full) {
            prev_gate_[v] = 0.0f;
            seen_active_[v] = false;
        }
    }
}

// Fade length in frames of the file, capped at half the loop: a 101-frame loop allows 50, even if
// 10 ms at 48 kHz asks for 480. Lengths under one frame become 0, which process() takes as a plain
// loop.
double LoopingSampler::crossfade_frames(const SampleBuffer* buf) const {
    const float ms = crossfade_ms_.load(std::memory_order_relaxed);
    if (!(ms > 0.0f) || !buf) return 0.0;
    const double half = std::trunc(static_cast<double>(buf->loop_end - buf->loop_start) / 2.0);
    const double x = std::min(half, static_cast<double>(ms) * 0.001 * buf->sample_rate);
    return x < 1.0 ? 0.0 : x;
}

void LoopingSampler::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (panic_request_.take()) reset_voices(true);
    if (reload_request_.take()) reset_voices(false);
    const SampleBuffer* buf = current_sample.load(std::memory_order_acquire);
    const int voices = voice_count();
    if (frames < 1) {
        publish_display_heads();
        return;
    }

    const float octave = octave_.load(std::memory_order_relaxed);
    const float tune = tune_.load(std::memory_order_relaxed);
    const float low = low_key_.load(std::memory_order_relaxed);
    const float high = high_key_.load(std::memory_order_relaxed);
    // The two key limits may be given in either order.
    const float lo = std::min(low, high), hi = std::max(low, high);
    const double root_hz = 440.0 * std::exp2((root_note_.load(std::memory_order_relaxed) - 69.0) / 12.0);
    const bool track = track_.load(std::memory_order_relaxed);
    const bool shot = shot_.load(std::memory_order_relaxed);
    const bool reverse = reverse_.load(std::memory_order_relaxed);
    const float sample_start = sample_start_.load(std::memory_order_relaxed);
    const float start_random = start_random_.load(std::memory_order_relaxed);
    const float start_depth = start_depth_.load(std::memory_order_relaxed);
    const float hd = quality_.load(std::memory_order_relaxed);
    const double sr = sample_rate;

    const bool usable = buf && buf->loaded && buf->frame_count() >= 2;
    const int n = buf ? buf->frame_count() : 0;
    const double nd = n;
    const int ls = buf ? buf->loop_start : 0;
    const int le = buf ? buf->loop_end : 0;
    const bool stereo = buf && buf->channels >= 2;
    const double file_rate = buf ? buf->sample_rate : 44100.0;
    const double xf = crossfade_frames(buf);
    // Distance between wraps, shorter than the loop by the fade, because the frames faded in are
    // not played again. The floor of 1 keeps the fmod divisor above zero for an empty loop.
    const double loop_span = std::max(static_cast<double>(le - ls) - xf, 1.0);

    auto pitch_ratio = [&](float fine) { return sampler_pitch_ratio(fine, octave, tune); };
    // Read before the frames advance the smoothers. While a smoother is at rest, the ratio or pan
    // gains computed here serve the whole block, and only a moving one pays for recomputing per
    // frame.
    const bool fine_moving = !fine_.settled();
    const bool pan_moving = !pan_.settled();
    double ratio = pitch_ratio(fine_.current);
    float gl = 0.0f, gr = 0.0f;
    sampler_pan_gains(pan_.current, gl, gr);
    fine_.prepare(sample_rate);
    pitch_depth_.prepare(sample_rate);
    gain_.prepare(sample_rate);
    pan_.prepare(sample_rate);

    const SampleView view = sample_view(buf, n);
    auto read = [&](double p, int ch, bool wrap) {
        return interpolate_view(hd, p, view, ch, wrap, ls, le);
    };

    // Voices that are not playing and whose gate inlet is known to be silent
    // cannot start in this block: the full render writes gl x gain x 0 for
    // them, a constant while Gain and Pan hold still.
    bool resting[kMaxVoices] = {};
    bool all_resting = true;
    if (gain_.settled() && pan_.settled()) {
        const float gain = gain_.current;
        // Multiplying keeps the sign: a negative gain gives -0.0, just as the frame loop would
        // write.
        const float zero_l = gl * gain * 0.0f, zero_r = gr * gain * 0.0f;
        for (int v = 0; v < voices; ++v) {
            // A voice marked as playing may still rest if the buffer is unusable, since it would
            // output zero and not move.
            if (!awake(v) || (playing_[v] && usable) || !input_row_known_zero(*this, kGate, v)) continue;
            resting[v] = true;
            if (voice_active[v]) seen_active_[v] = true;
            else if (seen_active_[v]) playing_[v] = false;
            prev_gate_[v] = 0.0f;
            // Leaves the pitch the frame loop would have left after its last frame; on_wake()
            // reads it.
            last_voct[v] = input_row(*this, kVOct, v)[frames - 1];
            if (float* out = output_row(*this, 0, v)) fill_resting_row(out, frames, zero_l);
            if (float* out = output_row(*this, 1, v)) fill_resting_row(out, frames, zero_r);
        }
    }
    // Sleeping voices count as resting, so they don't hold up the early return.
    for (int v = 0; v < voices; ++v) all_resting = all_resting && (resting[v] || !awake(v));
    // Settled smoothers step to where they are: with every voice resting
    // the frames have nothing else to do.
    if (all_resting && fine_.settled() && pitch_depth_.settled() && gain_.settled() && pan_.settled()) {
        publish_display_heads();
        return;
    }

    for (int f = 0; f < frames; ++f) {
        // Smoothers advance once per frame, outside the voice loop, so the voices share one value
        // and the speed of a glide doesn't depend on their number.
        const float fine = fine_.advance();
        const float pitch_depth = pitch_depth_.advance();
        const float gain = gain_.advance();
        const float pan = pan_.advance();
        if (fine_moving) ratio = pitch_ratio(fine);
        if (pan_moving) sampler_pan_gains(pan, gl, gr);

        for (int v = 0; v < voices; ++v) {
            if (!awake(v) || resting[v]) continue;
            const float x = input_row(*this, kVOct, v)[f];
            last_voct[v] = x;
            const float g = input_row(*this, kGate, v)[f];

            if (g >= 0.5f && prev_gate_[v] < 0.5f) {
                // Pitch 0 is note 69, and -0.75 is note 60. A note outside the key range is
                // ignored for good, as prev_gate_ still records the edge, and a voice already
                // playing carries on.
                const float note = 12.0f * x + 69.0f;
                if (note >= lo && note <= hi) {
                    const float u = xorshift32_bipolar();
                    // With Start 0.25, depth 0.5, modulation 0.2 and no random part, s is 0.35:
                    // frame 350 of 1000, or 650 in reverse.
                    float s = start_depth * input_row(*this, kStartMod, v)[f] + sample_start + start_random * u;
                    s = std::clamp(s, 0.0f, 0.999f);
                    if (reverse) s = 1.0f - s;
                    const double p = buf ? s * nd : s;
                    position_[v] = p;
                    in_loop_[v] = ls <= p && p < le;
                    playing_[v] = true;
                    // A note ends when its voice goes inactive after having been seen active, not
                    // when the gate falls. Clearing the flag lets a gate that arrives before
                    // voice_active survive its first frames.
                    seen_active_[v] = false;
                }
            }
            if (voice_active[v]) seen_active_[v] = true;
            else if (seen_active_[v]) playing_[v] = false;
            prev_gate_[v] = g;

            float left = 0.0f, right = 0.0f;
            if (playing_[v] && usable) {
                double base = root_hz;
                if (track) {
                    // The exponential is only taken again when the pitch input changes.
                    if (x != cached_voct_[v]) {
                        cached_voct_[v] = x;
                        cached_hz_[v] = 440.0 * std::exp2(static_cast<double>(x));
                    }
                    base = cached_hz_[v];
                }
                // Modulation scales frequency linearly: depth 1 with input 0.1 multiplies it by
                // 2.5.
                double hz = base * ratio * (1.0 + pitch_depth * input_row(*this, kPitchMod, v)[f] * 15.0);
                // The lower bound keeps the step positive even when modulation drives the factor
                // below zero, so only the reverse switch sets the direction.
                hz = std::max(std::min(hz, 0.49 * sr), 0.001);
                // File frames per output frame: a 44.1 kHz file an octave above the root at 48 kHz
                // steps by 0.91875 x 2 = 1.8375.
                double step = file_rate / sr * (hz / root_hz);
                if (reverse) step = -step;

                double p = position_[v];
                bool sounding = true;
                if (!shot) {
                    // A start outside the loop plays until it enters it. One that begins beyond it
                    // runs to the end of the file, then jumps to the loop's near edge without a
                    // fade.
                    if (!in_loop_[v]) {
                        if (ls <= p && p < le) {
                            in_loop_[v] = true;
                        } else if (!reverse && p >= nd - 1.0) {
                            p = ls;
                            in_loop_[v] = true;
                        } else if (reverse && p < 0.0) {
                            p = le;
                            in_loop_[v] = true;
                        }
                    } else if (!reverse && p >= le) {
                        // Lands where the faded-in read already is, so the sound continues
                        // unbroken. With loop 1000 to 2000 and a fade of 100, position 2003
                        // becomes 1103; in reverse, 997 becomes 1897.
                        p = ls + xf + std::fmod(p - le, loop_span);
                    } else if (reverse && p < ls) {
                        p = le - xf - std::fmod(ls - p, loop_span);
                    }
                    if (!in_loop_[v]) {
                        left = read(p, 0, false);
                        right = stereo ? read(p, 1, false) : left;
                    } else if (xf <= 0.0 || (!reverse && p < le - xf) || (reverse && p >= ls + xf)) {
                        // Testing for a zero fade first also keeps the divisions by xf below from
                        // being reached.
                        left = read(p, 0, true);
                        right = stereo ? read(p, 1, true) : left;
                    } else {
                        double t, q;
                        if (!reverse) {
                            // t runs from 0 to 1 across the fade and q is the incoming position.
                            // With the same loop, p = 1950 gives t = 0.5 and q = 1050.
                            t = std::clamp((p - (le - xf)) / xf, 0.0, 1.0);
                            q = p - le + ls + xf;
                        } else {
                            t = std::clamp((ls + xf - p) / xf, 0.0, 1.0);
                            q = p + le - ls - xf;
                        }
                        // The squares of the two gains sum to 1, which holds the power level for
                        // unrelated material; halfway both are about 0.707.
                        const float a = static_cast<float>(std::cos(t * kHalfPi));
                        const float b = static_cast<float>(std::sin(t * kHalfPi));
                        left = a * read(p, 0, true) + b * read(q, 0, true);
                        right = stereo ? a * read(p, 1, true) + b * read(q, 1, true) : left;
                    }
                } else if ((!reverse && p >= nd - 1.0) || (reverse && p <= 0.0)) {
                    playing_[v] = false;
                    sounding = false;
                } else {
                    left = read(p, 0, false);
                    right = stereo ? read(p, 1, false) : left;
                }
                // A finished one-shot keeps its position.
                position_[v] = sounding ? p + step : p;
            }
            if (float* out = output_row(*this, 0, v)) out[f] = gl * gain * left;
            if (float* out = output_row(*this, 1, v)) out[f] = gr * gain * right;
        }
    }
    publish_display_heads();
}

// Moves a playing voice by the time it slept, as though its last pitch had been held throughout.
// Pitch modulation is left out, so the result is an estimate.
void LoopingSampler::on_wake(int v, float ms_asleep) {
    if (v < 0 || v >= kMaxVoices || !playing_[v]) return;
    const SampleBuffer* buf = current_sample.load(std::memory_order_acquire);
    if (!buf || !buf->loaded || buf->frame_count() < 2) return;
    const double nd = buf->frame_count();
    const double ls = buf->loop_start, le = buf->loop_end;
    const bool reverse = reverse_.load(std::memory_order_relaxed);
    const double root_hz = 440.0 * std::exp2((root_note_.load(std::memory_order_relaxed) - 69.0) / 12.0);
    const double base = track_.load(std::memory_order_relaxed) ? 440.0 * std::exp2(static_cast<double>(last_voct[v]))
                                                                : root_hz;
    // Octave 3 is the unshifted setting here, Tune counts semitones and Fine cents. Fine uses its
    // target, as the smoother's glide is not replayed.
    const double hz =
        std::max(base * std::exp2(octave_.load(std::memory_order_relaxed) - 3.0 +
                                  tune_.load(std::memory_order_relaxed) / 12.0 + fine_.get_target() / 1200.0),
                 0.001);
    // Distance in file frames: 500 ms at root pitch in a 44.1 kHz file is 22050. The test below
    // also turns away NaN.
    double d = ms_asleep / 1000.0 * hz / root_hz * buf->sample_rate;
    if (!(d > 0.0)) return;
    const double xf = crossfade_frames(buf);
    const double span = std::max(le - ls - xf, 1.0);
    double& p = position_[v];

    if (shot_.load(std::memory_order_relaxed)) {
        p += reverse ? -d : d;
        if ((!reverse && p >= nd - 1.0) || (reverse && p <= 0.0)) playing_[v] = false;
        return;
    }
    if (!in_loop_[v]) {
        // Frames left before the loop takes over, following the same entry rules as process().
        // With the loop at 1000, p = 900 and d = 250, 100 are spent getting there and the other
        // 150 lead to 1150.
        const double e = !reverse ? (p < ls ? ls - p : (nd - 1.0) - p) : (p >= le ? p - le : p);
        if (d < e) {
            p += reverse ? -d : d;
            return;
        }
        d -= e;
        p = reverse ? le : ls;
        in_loop_[v] = true;
    }
    if (d > 0.0) {
        p += reverse ? -d : d;
        // fmod folds any number of passes at once: loop 1000 to 2000, fade 100, position 3900
        // gives 1100 + 1900 mod 900 = 1200.
        if (!reverse && p >= le) p = xf + ls + std::fmod(p - le, span);
        else if (reverse && p < ls) p = le - xf - std::fmod(ls - p, span);
    }
}

void LoopingSampler::publish_display_heads() {
    const SampleBuffer* buf = current_sample.load(std::memory_order_acquire);
    begin_display_heads();
    int count = 0;
    if (buf && buf->loaded && buf->frame_count() >= 2) {
        const double nd = buf->frame_count();
        const int32_t rev = reverse_.load(std::memory_order_relaxed) ? 1 : 0;
        const int voices = voice_count();
        for (int v = 0; v < voices && count < kMaxDisplayHeads; ++v) {
            if (!playing_[v]) continue;
            display_heads[count++] = {static_cast<float>(std::clamp(position_[v] / nd, 0.0, 1.0)), 1.0f, 0, rev};
        }
        // With nothing playing, a single head marks the Start setting, told apart by 0.5 where
        // playing heads carry 1. Without a usable buffer the count stays 0.
        if (count == 0)
            display_heads[count++] = {std::clamp(sample_start_.load(std::memory_order_relaxed), 0.0f, 1.0f), 0.5f, 0,
                                      rev};
    }
    end_display_heads(count);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(LoopingSampler) { return new LoopingSampler(); }
