/*
 * Builds each voice's sound from windowed grains and keeps two motions apart: speed moves the
 * playhead where grains start, pitch sets how fast a grain reads. process() applies pending
 * resets, takes one buffer for the block, lets silent voices rest, then walks the frames:
 * parameters advance, gate edges start voices, a timer spawns grains and the live ones are mixed.
 * Spawning and mixing meet in active_mask, whose bits must agree with the grains' active flags.
 * on_wake() moves a slept voice forward, and publish_display_heads() reports the state after a
 * block.
 */
#include "modules/samplers/roreva_sampler.h"

#include <algorithm>
#include <cmath>

#include "node_factory.h"

namespace tovra {

namespace {

constexpr double kPiD = 3.14159265358979323846;
constexpr float kTwoPow32Inv = 2.3283064365386963e-10f;  // 1 / 2^32

// fmod keeps the sign of x, so a negative remainder is lifted by n: -3 with n = 10 gives 7. n must
// not be zero; callers first check for two frames.
inline double wrap_frames(double x, double n) {
    double r = std::fmod(x, n);
    if (r < 0.0) r += n;
    return r;
}

// Raised-cosine fades fill the first and last quarter around a flat top of 1. Phase 0.125 gives (1
// - cos(pi/2)) / 2 = 0.5, and both ends reach 0.
inline float grain_window(float phase) {
    if (phase < 0.25f) return (1.0f - std::cos(4.0f * 3.14159265358979f * phase)) * 0.5f;
    if (phase <= 0.75f) return 1.0f;
    return (1.0f - std::cos(4.0f * 3.14159265358979f * (1.0f - phase))) * 0.5f;
}

// Finds the lowest set bit of the inverted word: a mask ending in 1011 gives slot 2. The zero
// tests are needed because __builtin_ctzll(0) is undefined; -1 means no slot is free.
inline int first_clear_bit(const uint64_t mask[2]) {
    if (~mask[0]) return __builtin_ctzll(~mask[0]);
    if (~mask[1]) return 64 + __builtin_ctzll(~mask[1]);
    return -1;
}

}  // namespace

RorevaSampler::RorevaSampler() {
    type_id = 293;
    is_poly = true;
    gate_port = kGate;
    mod_port = -1;
}

void RorevaSampler::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    case kOctave: octave_.store(value); break;
    case kTune: tune_.store(value); break;
    case kFine: fine_.set(value); break;
    case kPitchDepth: pitch_depth_.set(value); break;
    case kSpeed: speed_.set(value); break;
    case kStart: start_.set(value); break;
    case kDensity: density_.set(value); break;
    case kSize: size_.set(value); break;
    case kTimeJit: time_jit_.set(value); break;
    case kFreqJit: freq_jit_.set(value); break;
    case kAmpJit: amp_jit_.set(value); break;
    case kGain: gain_.set(value); break;
    case kPosDepth: pos_depth_.set(value); break;
    case kDensDepth: dens_depth_.set(value); break;
    case kQuality: quality_.store(value); break;
    case kStartDepth: start_depth_.set(std::clamp(value, -1.0f, 1.0f)); break;
    case kSpeedDepth: speed_depth_.set(std::clamp(value, -1.0f, 1.0f)); break;
    default: break;
    }
}

// Clears flags and mask together, since mixing goes by the mask and the display by the flags.
// Unless full is set, prev_gate survives, so a gate held across a sample change does not restart
// the voice until it falls and rises again.
void RorevaSampler::reset_voices(bool full) {
    for (Voice& vs : voices_) {
        vs.playing = false;
        vs.spawn_timer = 0.0f;
        vs.current_speed = 0.0;
        vs.playhead = 0.0;
        vs.base_offset = 0.0;
        for (Grain& g : vs.grains) g.active = false;
        vs.active_mask[0] = vs.active_mask[1] = 0;
        if (full) {
            vs.prev_gate = 0.0f;
            vs.seen_active = false;
        }
    }
}

int RorevaSampler::active_grains(int v) const {
    return __builtin_popcountll(voices_[v].active_mask[0]) + __builtin_popcountll(voices_[v].active_mask[1]);
}

void RorevaSampler::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (panic_request_.take()) reset_voices(true);
    if (reload_request_.take()) reset_voices(false);
    // One load serves the whole block, so length, rate and data belong to the same buffer even if
    // install() swaps the pointer meanwhile.
    const SampleBuffer* buf = current_sample.load(std::memory_order_acquire);
    const int voices = voice_count();

    const int n = buf ? buf->frame_count() : 0;
    const bool usable = buf && buf->loaded && n >= 2;
    const double nd = n;
    const bool stereo = buf && buf->channels >= 2;
    const SampleView view = sample_view(buf, n);
    // Source frames per output frame: a 44100 Hz sample at 48000 Hz output gives 0.91875.
    const double rate_ratio = buf ? static_cast<double>(buf->sample_rate) / sample_rate : 0.0;
    const float octave = octave_.load(std::memory_order_relaxed);
    const float tune = tune_.load(std::memory_order_relaxed);
    const float hd = quality_.load(std::memory_order_relaxed);
    const double sr = sample_rate;

    SmoothedParameter* smoothers[] = {&fine_,    &pitch_depth_, &speed_,     &start_,   &density_,
                                      &size_,    &time_jit_,    &freq_jit_,  &amp_jit_, &gain_,
                                      &pos_depth_, &dens_depth_, &start_depth_, &speed_depth_};
    for (SmoothedParameter* s : smoothers) s->prepare(sample_rate);

    const float* voct[kMaxVoices];
    const float* pitch_mod[kMaxVoices];
    const float* gate[kMaxVoices];
    const float* start_mod[kMaxVoices];
    const float* pos_mod[kMaxVoices];
    const float* dens_mod[kMaxVoices];
    const float* speed_mod[kMaxVoices];
    float* out_l[kMaxVoices];
    float* out_r[kMaxVoices];
    for (int v = 0; v < voices; ++v) {
        voct[v] = input_row(*this, kVOct, v);
        pitch_mod[v] = input_row(*this, kPitchMod, v);
        gate[v] = input_row(*this, kGate, v);
        start_mod[v] = input_row(*this, kStartMod, v);
        pos_mod[v] = input_row(*this, kPosMod, v);
        dens_mod[v] = input_row(*this, kDensMod, v);
        speed_mod[v] = input_row(*this, kSpeedMod, v);
        out_l[v] = output_row(*this, 0, v);
        out_r[v] = output_row(*this, 1, v);
    }
    // Voices that are not playing and whose gate inlet is known to be silent
    // cannot start in this block: the full render writes Gain x 0 for them,
    // a constant while Gain holds still.
    bool resting[kMaxVoices] = {};
    if (frames >= 1 && gain_.settled()) {
        // The product keeps the sign the full render would give, so a negative gain yields -0 here
        // too.
        const float zero = gain_.current * 0.0f;
        for (int v = 0; v < voices; ++v) {
            Voice& vs = voices_[v];
            if (!awake(v) || (vs.playing && usable) || !input_row_known_zero(*this, kGate, v)) continue;
            resting[v] = true;
            // Leaves the voice as the frame loop would: same stop rule, gate at 0, and the pitch
            // of the last frame, which is why an empty block is excluded above.
            if (voice_active[v]) vs.seen_active = true;
            else if (vs.seen_active) vs.playing = false;
            vs.prev_gate = 0.0f;
            last_voct[v] = voct[v][frames - 1];
            if (out_l[v]) fill_resting_row(out_l[v], frames, zero);
            if (out_r[v]) fill_resting_row(out_r[v], frames, zero);
        }
    }
    // Settled smoothers step to where they are: with every voice resting
    // the frames have nothing else to do.
    if (voices_and_smoothers_rest(*this, resting, voices, smoothers)) {
        publish_display_heads();
        return;
    }

    for (int f = 0; f < frames; ++f) {
        // Parameters advance once per frame, outside the voice loop; inside it, glides would run
        // faster with more voices.
        const float fine = fine_.advance();
        const float pitch_depth = pitch_depth_.advance();
        const float speed_p = speed_.advance();
        const float start = start_.advance();
        const float density = density_.advance();
        const float size = size_.advance();
        const float time_jit = time_jit_.advance();
        const float freq_jit = freq_jit_.advance();
        const float amp_jit = amp_jit_.advance();
        const float gain = gain_.advance();
        const float pos_depth = pos_depth_.advance();
        const float dens_depth = dens_depth_.advance();
        const float start_depth = start_depth_.advance();
        const float speed_depth = speed_depth_.advance();
        const float len = size * 0.001f * sample_rate;
        // Uncorrelated grains add up roughly with the square root of their number, so density 10
        // scales by 0.316. The floor of 1 prevents a boost at low density.
        const float norm = 1.0f / std::sqrt(std::max(density, 1.0f));

        for (int v = 0; v < voices; ++v) {
            if (!awake(v) || resting[v]) continue;
            Voice& vs = voices_[v];
            const float x = voct[v][f];
            last_voct[v] = x;
            const float g = gate[v][f];
            // Only a crossing from below 0.5 triggers, so a held gate starts the voice once. The
            // start offset is sampled here and kept for the note; grains still in the mask are
            // left to finish under it.
            if (g >= 0.5f && vs.prev_gate < 0.5f) {
                vs.playhead = 0.0;
                vs.playing = true;
                vs.spawn_timer = 0.0f;
                vs.seen_active = false;
                vs.base_offset = static_cast<double>(start) + static_cast<double>(start_depth) * start_mod[v][f];
            }
            // A dropped voice_active stops the voice only if the flag was seen set since the
            // trigger; otherwise a gate arriving ahead of the flag would be cut off on its first
            // frame.
            if (voice_active[v]) vs.seen_active = true;
            else if (vs.seen_active) vs.playing = false;
            vs.prev_gate = g;

            float sum_l = 0.0f, sum_r = 0.0f;
            if (vs.playing && usable) {
                // Octaves add in the exponent, with an octave setting of 3 as neutral. An input of
                // -0.75 and the rest neutral gives 440 * 2^-0.75 = 261.63 Hz, so a factor of about
                // 1.
                double hz = 440.0 * std::exp2(fine / 1200.0 + x + (octave - 3.0) + tune / 12.0) *
                            (1.0 + pitch_depth * pitch_mod[v][f] * 15.0);
                // Modulation can turn the product negative; the lower bound keeps hz above zero,
                // so grains never read backwards.
                hz = std::min(std::max(hz, 0.001), 0.49 * sr);
                const double factor = hz / 261.6255;

                const double q = wrap_frames(vs.playhead + nd * vs.base_offset, nd);
                const double speed = static_cast<double>(speed_p) + speed_depth * speed_mod[v][f] * 2.0;
                vs.playhead += rate_ratio * speed;
                vs.current_speed = speed;

                // Depth 1 and modulation 1 multiply density by 4. Density acts as the target
                // overlap: length 4800 at density 10 spawns about every 480 frames, and the floor
                // keeps the interval within one grain length.
                const float d = std::max(density * std::exp2(2.0f * dens_depth * dens_mod[v][f]), 1.0f);
                const float interval = len / d;
                vs.spawn_timer += 1.0f;
                if (vs.spawn_timer >= interval) {
                    const float u1 = xorshift32_bipolar();
                    // Carrying the overshoot keeps the average rate, while the random term shifts
                    // the next spawn by up to 3 percent of the interval. The timer is charged even
                    // when no slot is free, so that grain is skipped, not postponed.
                    vs.spawn_timer = (vs.spawn_timer - interval) + interval * 0.03f * u1;
                    const int slot = first_clear_bit(vs.active_mask);
                    if (slot >= 0) {
                        const float u2 = xorshift32_bipolar();
                        const float u3 = xorshift32_bipolar();
                        const float u4 = xorshift32_bipolar();
                        const uint32_t r5 = xorshift32_samplers();
                        const uint32_t r6 = xorshift32_samplers();
                        Grain& gr = vs.grains[slot];
                        const float length = len * (1.0f + 0.08f * u2);
                        gr.phase = 0.0f;
                        gr.phase_inc = 1.0f / length;
                        // A time jitter of 1 scatters by up to one grain length, while position
                        // modulation counts in whole sample lengths; either can leave the sample,
                        // hence the wrap.
                        gr.position = wrap_frames(q + static_cast<double>(length) * time_jit * u3 +
                                                      static_cast<double>(pos_depth) * pos_mod[v][f] * nd,
                                                  nd);
                        gr.step = rate_ratio * factor * std::exp2(2.0 * freq_jit * u4);
                        gr.amplitude = 1.0f - amp_jit * (static_cast<float>(r5) * kTwoPow32Inv);
                        const float t = static_cast<float>(r6) * kTwoPow32Inv;
                        // Equal-power placement: the squared gains add to 1, and t = 0.5 gives
                        // 0.707 on both sides.
                        gr.left_gain = std::cos(t * 3.14159265358979f / 2.0f);
                        gr.right_gain = std::sin(t * 3.14159265358979f / 2.0f);
                        gr.active = true;
                        vs.active_mask[slot >> 6] |= uint64_t{1} << (slot & 63);
                    }
                }

                // Walking a copy of each word visits just the live grains and lets a finished one
                // clear its bit in the real mask without disturbing the loop.
                for (int word = 0; word < 2; ++word) {
                    uint64_t bits = vs.active_mask[word];
                    while (bits) {
                        const int k = (word << 6) + __builtin_ctzll(bits);
                        bits &= bits - 1;
                        Grain& gr = vs.grains[k];
                        const float left = interpolate_view(hd, gr.position, view, 0, true, 0, n);
                        const float right = stereo ? interpolate_view(hd, gr.position, view, 1, true, 0, n) : left;
                        const float m = (left + right) * 0.5f * grain_window(gr.phase) * gr.amplitude;
                        sum_l += gr.left_gain * m;
                        sum_r += gr.right_gain * m;
                        gr.position += gr.step;
                        if (gr.position >= nd) gr.position -= nd;
                        gr.phase += gr.phase_inc;
                        // The window has faded to 0 by phase 1, so freeing the slot here causes no
                        // click.
                        if (gr.phase >= 1.0f) {
                            gr.active = false;
                            vs.active_mask[word] &= ~(uint64_t{1} << (k & 63));
                        }
                    }
                }
                sum_l *= norm;
                sum_r *= norm;
            }
            if (out_l[v]) out_l[v][f] = gain * sum_l;
            if (out_r[v]) out_r[v][f] = gain * sum_r;
        }
    }
    publish_display_heads();
}

void RorevaSampler::on_wake(int v, float ms_asleep) {
    if (v < 0 || v >= kMaxVoices || !voices_[v].playing) return;
    const SampleBuffer* buf = current_sample.load(std::memory_order_acquire);
    if (!buf || !buf->loaded || buf->frame_count() < 2) return;
    Voice& vs = voices_[v];
    // Catches up at the target speed, without modulation: 500 ms at speed 1 on a 44100 Hz sample
    // moves 22050 frames.
    vs.playhead = wrap_frames(vs.playhead + ms_asleep / 1000.0 * speed_.get_target() * buf->sample_rate,
                              buf->frame_count());
    // The surplus makes grains spawn on successive frames until it is used up, about 20 at an
    // interval of 480, which refills the cloud.
    vs.spawn_timer += 10000.0f;
}

void RorevaSampler::publish_display_heads() {
    const SampleBuffer* buf = current_sample.load(std::memory_order_acquire);
    begin_display_heads();
    int count = 0;
    if (buf && buf->loaded && buf->frame_count() >= 2) {
        const double nd = buf->frame_count();
        const int voices = voice_count();
        for (int v = 0; v < voices && count < kMaxDisplayHeads; ++v) {
            const Voice& vs = voices_[v];
            if (!vs.playing) continue;
            const double at = wrap_frames(vs.base_offset * nd + vs.playhead, nd) / nd;
            display_heads[count++] = {static_cast<float>(std::clamp(at, 0.0, 1.0)), 1.0f, 0,
                                      vs.current_speed < 0.0 ? 1 : 0};
            int marks = 0;
            // The limit of eight marks leaves room for other voices, and the count test keeps
            // writes inside display_heads.
            for (int k = 0; k < kGrainsPerVoice && marks < 8 && count < kMaxDisplayHeads; ++k) {
                const Grain& gr = vs.grains[k];
                if (!gr.active) continue;
                const float p = std::clamp(gr.phase, 0.0f, 1.0f);
                // The level is a triangle over the grain's life: amplitude 1 at phase 0.25 shows
                // 0.5, peaking at phase 0.5.
                display_heads[count++] = {static_cast<float>(std::clamp(gr.position / nd, 0.0, 1.0)),
                                          gr.amplitude * 2.0f * std::min(p, 1.0f - p), 1, 0};
                ++marks;
            }
        }
        if (count == 0)
            display_heads[count++] = {std::clamp(start_.get_target(), 0.0f, 1.0f), 0.5f, 0, 0};
    }
    end_display_heads(count);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(RorevaSampler) { return new RorevaSampler(); }
