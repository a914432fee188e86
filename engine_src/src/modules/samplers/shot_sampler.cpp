/*
 * Plays one pass of the installed sample for each rising gate that matches the Play Key; the
 * envelope, not the gate's fall, ends the hit. process() takes a pending panic, reads the plain
 * parameters once per block, then for each frame advances the shared smoothers and steps each
 * sounding voice through trigger, envelope, read and gain. Voices with nothing to do are filled
 * with silence up front and skipped. set_param() passes values across through atomics and smoothed
 * parameters, and publish_display_heads() turns the voice state into play heads on every way out
 * of process().
 */
#include "modules/samplers/shot_sampler.h"

#include <algorithm>
#include <cmath>

#include "node_factory.h"

namespace tovra {

namespace {

constexpr double kMiddleC = 261.6255653005986;  // Hz of note 60

// Maps a curve setting to a power: 0 gives 1 (a straight line), 0.5 gives 3, -0.5 gives 1/3, and
// the ends -1 and 1 give 1/5 and 5. The limits in set_param() keep the divisor at 1 or more.
inline float curve_exponent(float c) { return c > 0.0f ? 1.0f + 4.0f * c : 1.0f / (1.0f - 4.0f * c); }

}  // namespace

ShotSampler::ShotSampler() {
    type_id = 354;
    is_poly = true;
    is_anchor = true;
    has_tail = true;
    gate_port = kGate;
    mod_port = -1;
    reports_activity = true;
}

void ShotSampler::set_param(int index, float value) {
    // std::clamp lets a NaN through, so non-finite values are dropped here, before one can settle
    // in a smoother or the envelope.
    if (!std::isfinite(value)) return;
    switch (index) {
    case kOctave: octave_.store(value); break;
    case kTune: tune_.store(value); break;
    case kFine: fine_.set(value); break;
    case kPitchDepth: pitch_depth_.set(value); break;
    case kVelSense: vel_sense_.set(std::clamp(value, 0.0f, 1.0f)); break;
    case kGain: gain_.set(std::clamp(value, 0.0f, 2.0f)); break;
    case kPan: pan_.set(std::clamp(value, -1.0f, 1.0f)); break;
    case kPlayKey: play_key_.store(value); break;
    case kDirection: reverse_.store(value > 0.5f); break;
    // Times are only kept from going negative here; process() raises attack and decay to at least
    // 1 ms.
    case kAttack: attack_ms_.store(std::max(value, 0.0f)); break;
    case kHold: hold_ms_.store(std::max(value, 0.0f)); break;
    case kDecay: decay_ms_.store(std::max(value, 0.0f)); break;
    case kACrv: a_crv_.set(std::clamp(value, -1.0f, 1.0f)); break;
    case kDCrv: d_crv_.set(std::clamp(value, -1.0f, 1.0f)); break;
    case kSampleStart: sample_start_.store(std::clamp(value, 0.0f, 1.0f)); break;
    case kStartDepth: start_depth_.store(std::clamp(value, -1.0f, 1.0f)); break;
    case kStartRandom: start_random_.store(std::clamp(value, 0.0f, 1.0f)); break;
    case kResponse: response_.set(std::clamp(value, 0.0f, 1.0f)); break;
    default: break;
    }
}

// Clears prev_gate as well, so a gate that is still high on the next rendered frame reads as a new
// rising edge.
void ShotSampler::reset_voices() {
    for (Voice& vs : voices_) vs = Voice{};
}

bool ShotSampler::is_voice_internally_active(int v) const {
    if (v < 0 || v >= kMaxVoices) return false;
    // A held gate counts as activity even after the decay has ended; a released voice counts until
    // its envelope reaches idle.
    return voices_[v].prev_gate >= 0.5f || voices_[v].stage != kIdle;
}

// Stops the reads but leaves stage, level and prev_gate alone: an interrupted envelope runs on
// silently to idle, and a new hit rises from whatever level it has then.
void ShotSampler::on_wake(int v, float) {
    if (v < 0 || v >= kMaxVoices) return;
    voices_[v].playing = false;
    voices_[v].position = 0.0;
}

void ShotSampler::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (panic_request_.take()) reset_voices();
    const SampleBuffer* buf = current_sample.load(std::memory_order_acquire);
    const int voices = voice_count();
    if (frames < 1) {
        publish_display_heads();
        return;
    }

    // Without a loaded sample of two or more frames, voices still trigger and run their envelopes;
    // just the reads are skipped.
    const int n = buf && buf->loaded ? buf->frame_count() : 0;
    const double nd = n;
    const double n_start = n >= 2 ? nd : 1.0;
    const bool usable = n >= 2;
    const bool stereo = buf && buf->channels >= 2;
    const SampleView view = sample_view(buf, n);
    // Source frames per output frame at the recorded pitch: a 44100 Hz sample rendered at 48000 Hz
    // steps by 0.91875.
    const double rate_ratio = buf ? static_cast<double>(buf->sample_rate) / sample_rate : 0.0;
    const double sr = sample_rate;
    const float octave = octave_.load(std::memory_order_relaxed);
    const float tune = tune_.load(std::memory_order_relaxed);
    const float play_key = play_key_.load(std::memory_order_relaxed);
    const bool reverse = reverse_.load(std::memory_order_relaxed);
    const float sample_start = sample_start_.load(std::memory_order_relaxed);
    const float start_depth = start_depth_.load(std::memory_order_relaxed);
    const float start_random = start_random_.load(std::memory_order_relaxed);
    // The 1 ms floor keeps the increments below finite. At 48 kHz it gives 1/48 per frame, while a
    // 200 ms decay gives 1/9600.
    const float attack_s = std::max(attack_ms_.load(std::memory_order_relaxed) * 0.001f, 0.001f);
    const float decay_s = std::max(decay_ms_.load(std::memory_order_relaxed) * 0.001f, 0.001f);
    const float hold_samples = sample_rate * 0.001f * hold_ms_.load(std::memory_order_relaxed);
    const float attack_inc = 1.0f / (attack_s * sample_rate);
    const float decay_inc = 1.0f / (decay_s * sample_rate);

    auto pitch_ratio = [&](float fine) { return sampler_pitch_ratio(fine, octave, tune); };
    // Taken before the frame loop advances the smoothers, so a value that settles mid-block is
    // still followed to the block's end. A value already settled needs its pitch ratio or pan
    // gains worked out just once.
    const bool fine_moving = !fine_.settled();
    const bool pan_moving = !pan_.settled();
    double ratio = pitch_ratio(fine_.current);
    float gl = 0.0f, gr = 0.0f;
    sampler_pan_gains(pan_.current, gl, gr);
    SmoothedParameter* smoothers[] = {&fine_, &pitch_depth_, &vel_sense_, &gain_, &pan_, &a_crv_, &d_crv_, &response_};
    for (SmoothedParameter* s : smoothers) s->prepare(sample_rate);

    const float* voct[kMaxVoices];
    const float* pitch_mod[kMaxVoices];
    const float* gate[kMaxVoices];
    const float* start_mod[kMaxVoices];
    const float* vel[kMaxVoices];
    float* out_l[kMaxVoices];
    float* out_r[kMaxVoices];
    for (int v = 0; v < voices; ++v) {
        voct[v] = input_row(*this, kVOct, v);
        pitch_mod[v] = input_row(*this, kPitchMod, v);
        gate[v] = input_row(*this, kGate, v);
        start_mod[v] = input_row(*this, kStartMod, v);
        vel[v] = input_row(*this, kVel, v);
        out_l[v] = output_row(*this, 0, v);
        out_r[v] = output_row(*this, 1, v);
    }
    // Idle voices whose gate inlet is known to be silent cannot start in this
    // block: the full render keeps their level at 0 and writes +0 (both pan
    // gains and the amplitude are finite and not negative).
    bool resting[kMaxVoices] = {};
    for (int v = 0; v < voices; ++v) {
        if (!awake(v) || voices_[v].stage != kIdle || !input_row_known_zero(*this, kGate, v)) continue;
        resting[v] = true;
        Voice& vs = voices_[v];
        // The last block may have ended with the gate high. Without this reset the next rising
        // gate would not look like an edge.
        vs.prev_gate = 0.0f;
        vs.level = 0.0f;
        vs.playing = false;
        last_voct[v] = voct[v][frames - 1];
        if (out_l[v]) fill_resting_row(out_l[v], frames, 0.0f);
        if (out_r[v]) fill_resting_row(out_r[v], frames, 0.0f);
    }
    // Settled smoothers step to where they are: with every voice resting
    // the frames have nothing else to do.
    if (voices_and_smoothers_rest(*this, resting, voices, smoothers)) {
        publish_display_heads();
        return;
    }

    for (int f = 0; f < frames; ++f) {
        const float fine = fine_.advance();
        const float pitch_depth = pitch_depth_.advance();
        const float vel_sense = vel_sense_.advance();
        const float gain = gain_.advance();
        const float pan = pan_.advance();
        const float a_crv = a_crv_.advance();
        const float d_crv = d_crv_.advance();
        const float response = response_.advance();
        if (fine_moving) ratio = pitch_ratio(fine);
        if (pan_moving) sampler_pan_gains(pan, gl, gr);
        const float ka = curve_exponent(a_crv);
        const float kd = curve_exponent(d_crv);

        for (int v = 0; v < voices; ++v) {
            if (!awake(v) || resting[v]) continue;
            Voice& vs = voices_[v];
            const float x = voct[v][f];
            last_voct[v] = x;
            const float g = gate[v][f];

            // Pitch selects the hit and does not transpose it: 0 on the inlet is note 69, so Play
            // Key 60 matches -0.75, within half a semitone either way. prev_gate follows the gate
            // even on a mismatch, so sliding onto the key under a held gate starts nothing.
            if (g >= 0.5f && vs.prev_gate < 0.5f && std::fabs(12.0f * x + 69.0f - play_key) < 0.5f) {
                const float vin = vel[v][f];
                // Zero or negative velocity means full velocity, not silence.
                vs.velocity = vin > 0.0f ? std::min(vin, 1.0f) : 1.0f;
                const float u = xorshift32_bipolar();
                // With start 0.25, no modulation, random 0.1 and a draw of -0.5, s is 0.2: frame
                // 9600 of 48000, or 38400 in reverse. A reverse start of 0 lands on n, one past
                // the last frame, where the reader clamps its indices.
                float s = start_depth * start_mod[v][f] + sample_start + start_random * u;
                s = std::clamp(s, 0.0f, 0.999f);
                if (reverse) s = 1.0f - s;
                vs.position = s * n_start;
                vs.playing = true;
                vs.stage = kAttackStage;
                vs.phase = 0.0f;
                // A retrigger climbs from the current level instead of dropping to 0, which avoids
                // a jump in the envelope.
                vs.start_level = vs.level;
            }
            vs.prev_gate = g;

            switch (vs.stage) {
            case kAttackStage:
                vs.phase += attack_inc;
                if (vs.phase >= 1.0f) {
                    vs.stage = kHoldStage;
                    vs.hold_left = hold_samples;
                    vs.phase = 0.0f;
                    vs.start_level = 1.0f;
                    vs.level = 1.0f;
                } else {
                    const float p = a_crv != 0.0f ? std::pow(vs.phase, ka) : vs.phase;
                    // From a start level of 0.4, phase 0.5 gives 0.7 on a straight curve; with a
                    // curve of 0.5 the power is 3, p is 0.125 and the level 0.475.
                    vs.level = vs.start_level + p * (1.0f - vs.start_level);
                }
                break;
            case kHoldStage:
                vs.level = 1.0f;
                // Counted down before the test, so a hold of 0 still spends one frame here at full
                // level.
                vs.hold_left -= 1.0f;
                if (vs.hold_left <= 0.0f) {
                    vs.stage = kDecayStage;
                    vs.phase = 0.0f;
                    vs.start_level = 1.0f;
                }
                break;
            case kDecayStage: {
                // Capping the phase at 1 makes the last level exactly 0 on the frame the voice
                // turns idle.
                vs.phase = std::min(vs.phase + decay_inc, 1.0f);
                const float p = d_crv != 0.0f ? std::pow(vs.phase, kd) : vs.phase;
                vs.level = vs.start_level * (1.0f - p);
                if (vs.phase >= 1.0f) {
                    vs.stage = kIdle;
                    vs.playing = false;
                }
                break;
            }
            default:
                vs.level = 0.0f;
                vs.playing = false;
                break;
            }

            float left = 0.0f, right = 0.0f;
            if (vs.playing && usable) {
                // Full modulation at depth 1 multiplies the pitch by 16, four octaves up. Negative
                // modulation can push the product below zero; the lower limit then leaves a crawl
                // in the same direction, so the step never changes sign.
                double hz = kMiddleC * ratio * (1.0 + pitch_depth * pitch_mod[v][f] * 15.0);
                hz = std::max(std::min(hz, 0.49 * sr), 0.001);
                const double step = rate_ratio * (hz / kMiddleC);
                const double p = vs.position;
                // Running out of sample stops the reads but not the envelope, which goes on to
                // idle by itself.
                if ((!reverse && p >= nd - 1.0) || (reverse && p <= 0.0)) {
                    vs.playing = false;
                } else {
                    // The first argument selects the sinc reader. With wrap off, indices past
                    // either end clamp to the nearest frame and the loop bounds go unused.
                    left = interpolate_view(1.0f, p, view, 0, false, 0, n);
                    right = stereo ? interpolate_view(1.0f, p, view, 1, false, 0, n) : left;
                    vs.position = p + (reverse ? -step : step);
                }
            }
            const float lv = vs.level;
            // Response blends a linear law with a cubic one: level 0.5 gives 0.5 at response 0,
            // 0.125 at 1 and 0.3125 halfway. Sensitivity 0.5 with velocity 0.4 scales that by 0.7.
            const float amp = gain * (response * lv * lv * lv + (1.0f - response) * lv) *
                              ((1.0f - vel_sense) + vel_sense * vs.velocity);
            if (out_l[v]) out_l[v][f] = gl * left * amp;
            if (out_r[v]) out_r[v][f] = gr * right * amp;
        }
    }
    publish_display_heads();
}

void ShotSampler::publish_display_heads() {
    const SampleBuffer* buf = current_sample.load(std::memory_order_acquire);
    // The bracket is opened and closed even without a usable sample, so a count of 0 replaces the
    // heads published earlier.
    begin_display_heads();
    int count = 0;
    if (buf && buf->loaded && buf->frame_count() >= 2) {
        const double nd = buf->frame_count();
        const int32_t rev = reverse_.load(std::memory_order_relaxed) ? 1 : 0;
        const int voices = voice_count();
        for (int v = 0; v < voices && count < kMaxDisplayHeads; ++v) {
            const Voice& vs = voices_[v];
            if (!vs.playing) continue;
            display_heads[count++] = {static_cast<float>(std::clamp(vs.position / nd, 0.0, 1.0)), vs.level, 0, rev};
        }
    }
    end_display_heads(count);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(ShotSampler) { return new ShotSampler(); }
