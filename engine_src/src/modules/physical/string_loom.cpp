/*
 * Renders plucked strings as a feedback loop: the last output of a long allpass-interpolated line
 * is scaled by a loop gain, filtered and written back, with noise as the excitation. The control
 * rows have to be filled and the rate-dependent steps stored before a voice runs, because both the
 * renderer and the silent-block shortcut read them. Tuning is cached on the pitch and one extra
 * key, and is redone when either changes. The shortcut has to leave a resting voice in the state
 * that frame-by-frame rendering would, so a change to one usually needs a matching change to the
 * other.
 */
#include "modules/physical/string_loom.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "modules/gate_rows.h"
#include "dsp/fast_math.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Keeps the loop gain under 1 so that the string decays. The basic model's 0.995 + 5e-6 f would
// reach 1 at 1000 Hz and grow above it.
inline float natural_gain(float g) { return g >= 1.0f ? 0.99999f : g; }

// Phase delay in samples at w radians a sample of the line's first-order
// allpass with coefficient c (its low-frequency value is the line's alpha).
double allpass_delay(double c, double w) {
    // Angle of the numerator c + z^-1 less that of the denominator 1 + c z^-1. With c = 0 this is
    // one sample exactly; w must not be 0.
    const double phase = -std::atan2(std::sin(w), c + std::cos(w)) + std::atan2(c * std::sin(w), 1.0 + c * std::cos(w));
    return -phase / w;
}

// The main line's length that makes the whole loop one period long at f:
// besides the line, the loop holds `extra` samples of its own at f (the
// previous output it feeds back, its filters), and the line's interpolating
// allpass delays f by other than its alpha.
float loop_length(float period, double extra, double w) {
    // At 440 Hz and 48 kHz the period is 109.09 samples, so with 1.5 samples of extra delay the
    // line has to supply 107.59.
    const double want = static_cast<double>(period) - extra;
    double d = want;
    for (int k = 0; k < 4; ++k) {
        // Splits d as AllpassDelay::set_length does, with alpha in [0.5, 1.5): 100.2 gives 99
        // whole samples and alpha 1.2. The two splits must agree, or the correction is worked out
        // for another coefficient. Each pass adds the remaining error to d.
        const double whole = std::floor(d - 0.5);
        const double alpha = d - whole;
        d += want - (whole + allpass_delay((1.0 - alpha) / (1.0 + alpha), w));
    }
    return static_cast<float>(d);
}

// Phase delay in samples at w of the one-zero b0 + b1 z^-1.
double one_zero_delay(double b0, double b1, double w) {
    return -std::atan2(-b1 * std::sin(w), b0 + b1 * std::cos(w)) / w;
}

// Phase delay in samples at w of the allpass biquad (b0 = a2, b1 = a1, b2 = 1):
// its phase is -2w - 2 arg(1 + a1 e^-jw + a2 e^-2jw).
double allpass_biquad_delay(double a1, double a2, double w) {
    const double re = 1.0 + a1 * std::cos(w) + a2 * std::cos(2.0 * w);
    const double im = -a1 * std::sin(w) - a2 * std::sin(2.0 * w);
    return 2.0 + 2.0 * std::atan2(im, re) / w;
}

// The loop feeds back the line's previous output (one sample) through the
// two-point average (half a sample).
constexpr double kFeedbackDelay = 1.5;

}  // namespace

StringLoom::StringLoom() : WaveguideLoom(370, 1) {
    // Value-initialised on the application thread: every page is written here.
    st_.reset(new State());
    // Must follow the allocation, since it writes every voice through st_.
    reset_all();
}

StringLoom::~StringLoom() = default;

// The follower alone is not enough: a held gate, a running sitar envelope or an unfinished twang
// burst also keeps the voice active while its output is still small.
bool StringLoom::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= voice_count()) return false;
    const Voice& vc = st_->voices[voice];
    return vc.prev_gate > 0.5f || vc.sitar_state != kEnvIdle || vc.twang_index < kTwangLength || vc.peak > kActiveLevel;
}

void StringLoom::set_param(int index, float value) {
    // A NaN or infinity is dropped here, before it can reach a smoother and spread through the
    // rows.
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: set_model(value); return;
        case 1: octave_ = std::clamp(value, 0.0f, 6.0f); return;
        case 2: tune_ = std::clamp(value, -12.0f, 12.0f); return;
        case 3: sm_[kFine].set(std::clamp(value, -100.0f, 100.0f)); return;
        case 4: sm_[kPickup].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 5: sm_[kPluck].set(std::clamp(value, 0.0f, 1.0f)); return;
        // Several indices share one smoother, here and for the gain, so the value set last wins
        // whichever index it came through.
        case 6: case 10: case 11: sm_[kRing].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 7: sm_[kSustain].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 8: case 12: case 13: sm_[kGain].set(std::clamp(value, 0.0f, 2.0f)); return;
        case 9: sm_[kStretch].set(std::clamp(value, 0.0f, 1.0f)); return;
        default: return;
    }
}

// Plants an infinity in the line's output; the next rendered frame then gives a non-finite sample
// and sets off the guard in render_voice.
void StringLoom::inject_fault(int voice) {
    if (voice >= 0 && voice < kMaxVoices) st_->voices[voice].main.last = std::numeric_limits<float>::infinity();
}

// Leaves the noise stream, the velocity and the twang table alone, so a reset in mid-performance
// does not replay the same noise.
void StringLoom::reset_voice(int v) {
    Voice& vc = st_->voices[v];
    vc.main.clear();
    vc.comb.clear();
    // The sitar case of retune overwrites this two-point average; the other cases leave it as it
    // is and count its half sample in kFeedbackDelay.
    vc.lf_b0 = vc.lf_b1 = 0.5f;
    vc.lf_z1 = 0.0f;
    for (Biquad& b : vc.stretch) b.mem = BiquadMemory{};
    vc.pick_y1 = 0.0f;
    vc.sitar_env = 0.0f;
    vc.sitar_state = kEnvIdle;
    vc.sitar_noise = 0.0f;
    vc.sitar_current = vc.sitar_target = 100.0f;
    vc.twang_index = kTwangLength;
    vc.pluck_amp = vc.loop_gain = 0.0f;
    vc.released = false;
    vc.prev_gate = vc.peak = 0.0f;
    // Pitches are at least 20 Hz, so -1 matches none and the next frame has to retune.
    vc.key_freq = -1.0f;
    vc.key_second = -1e9f;
    vc.quiet = kQuietCap;
}

// The noise excitation of Twang: 200 noise numbers, a 40-sample raised-cosine
// fade at both ends, a one-pole low-pass and the mean removed.
void StringLoom::build_twang(Voice& vc) {
    float* t = vc.twang;
    for (int k = 0; k < kTwangLength; ++k) t[k] = noise_bipolar(vc.rng);
    for (int k = 0; k < 40; ++k) {
        // The weight runs from 0 at k = 0 to 1 at k = 39, and the mirrored index gives the tail
        // the same shape.
        const float w = 0.5f * (1.0f - std::cos(kPi * static_cast<float>(k) / 39.0f));
        t[k] *= w;
        t[kTwangLength - 1 - k] *= w;
    }
    float y = 0.0f;
    for (int k = 0; k < kTwangLength; ++k) {
        y = 0.95f * y + 0.050000012f * t[k];
        t[k] = y;
    }
    // The loop passes DC at almost full gain, so an offset in the burst would linger in the line
    // for a long time.
    float mean = 0.0f;
    for (int k = 0; k < kTwangLength; ++k) mean += t[k];
    mean /= static_cast<float>(kTwangLength);
    for (int k = 0; k < kTwangLength; ++k) t[k] -= mean;
}

void StringLoom::reset_all() {
    for (int v = 0; v < kMaxVoices; ++v) {
        reset_voice(v);
        Voice& vc = st_->voices[v];
        vc.velocity = 1.0f;
        // Seeding comes before build_twang, which draws from this stream. Using the same seed_
        // again gives the same table and the same noise after every full reset.
        seed_loom_voice(vc.rng, seed_, v);
        build_twang(vc);
    }
    snap_all(list_);
}

void StringLoom::rate_changed(float sr) {
    // Scales the glide factors so that the sitar's line length changes by about 1.55 times a
    // second at any sample rate.
    const float kr = 44100.0f / sr;
    st_->up = std::pow(1.00001f, kr);
    st_->down = std::pow(0.99999f, kr);
    // Steps per frame for a 1 ms attack, a 40 ms decay and a 0.5 s release across the full range;
    // at 48 kHz the attack adds 1/48 a frame.
    st_->env_attack = 1.0f / (0.001f * sr);
    st_->env_decay = 1.0f / (0.04f * sr);
    st_->env_release = 1.0f / (0.5f * sr);
}

void StringLoom::fill_rows(int frames, float sr) { fill_smoother_rows(list_, st_->rows, frames, sr, true); }

// Writes loop_gain only while the note is not released; otherwise a pitch change after note-off
// would undo the damping set by the gate's falling edge. The index i picks the frame whose control
// values apply.
void StringLoom::retune(Voice& vc, int model, float f, int i, float sr) {
    const State& s = *st_;
    const float period = sr / f;
    const double w = 6.283185307179586 * static_cast<double>(f) / static_cast<double>(sr);
    switch (model) {
        case kBasic:
            vc.main.set_length(loop_length(period, kFeedbackDelay, w));
            if (!vc.released) vc.loop_gain = natural_gain(0.995f + 5e-6f * f);
            break;
        case kStiff: {
            if (!vc.released) vc.loop_gain = natural_gain(0.97f + 0.03f * s.rows[kSustain][i] + 5e-6f * f);
            // t is the pole radius of the stretch sections, from 0.5 upwards; the cap keeps the
            // poles inside the unit circle when the stretch is 1.
            const float t = std::min(0.5f + 0.5f * s.rows[kStretch][i], 0.99999f);
            float g = 2.0f * f;
            // Spreads the section frequencies from 2f towards half the sample rate. At 440 Hz and
            // 48 kHz the first is 880 Hz and each next one lies 5780 Hz higher.
            const float dg = (0.5f * sr - 2.0f * f) * 0.25f;
            double stretch_delay = 0.0;
            for (Biquad& b : vc.stretch) {
                // Mirrored coefficients make each section an allpass: it shifts the partials'
                // phase but not their level, so it adds nothing to the loop's gain.
                b.b0 = b.a2 = t * t;
                b.b1 = b.a1 = -2.0f * t * std::cos(kTwoPi * g / sr);
                b.b2 = 1.0f;
                g += dg;
                stretch_delay += allpass_biquad_delay(b.a1, b.a2, w);
            }
            // The stretch sections delay the fundamental too.
            vc.main.set_length(loop_length(period, kFeedbackDelay + stretch_delay, w));
            // Subtracting a copy delayed by this much cancels partials: a pickup of 1 gives half a
            // period and removes the even harmonics. At 0 the line's minimum of 0.5 samples
            // applies.
            vc.comb.set_length(period * 0.5f * s.rows[kPickup][i]);
            break;
        }
        case kSitar:
            vc.lf_b0 = 0.990099f;
            vc.lf_b1 = -0.00990099f;
            // The loop filter leads by a hundredth of a sample.
            vc.sitar_target = loop_length(period, 1.0 + one_zero_delay(vc.lf_b0, vc.lf_b1, w), w);
            // This loop filter passes 0.98 at DC but 1 at half the sample rate, so the cap of
            // 0.9995 is what makes the highest partials decay.
            if (!vc.released) vc.loop_gain = std::min(0.995f + 5e-7f * f, 0.9995f);
            break;
        default:
            vc.base_delay = period - 0.5f;
            vc.main.set_length(loop_length(period, kFeedbackDelay, w));
            if (!vc.released) vc.loop_gain = natural_gain(0.97f + 0.03f * s.rows[kSustain][i] + 5e-6f * f);
            vc.comb.set_length(vc.base_delay * 0.5f * s.rows[kPluck][i]);
            break;
    }
}

void StringLoom::render_voice(int v, int model, int frames, float sr) {
    State& s = *st_;
    Voice& vc = s.voices[v];
    // Octave 3 with no tuning offset is 440 Hz; semitones are divided by 12 and cents by 1200 to
    // give octaves.
    const float base = (octave_ - 3.0f) + tune_ / 12.0f;
    const float top = 0.45f * sr;
    const float* in_pitch = input_row(*this, 0, v);
    const float* in_gate = input_row(*this, 1, v);
    const float* in_vel = input_row(*this, 2, v);
    float* out = output_row(*this, 0, v);
    // The magnitude bits of every sample the lines take in this block.
    uint32_t wrote = 0;
    // Every write to either line has to pass through here. One that did not would be missing from
    // the quiet count, and skip_silent_voice could then drop a line that still holds sound.
    const auto put = [&wrote](auto& line, float x) {
        wrote |= magnitude_bits(x);
        return line.tick(x);
    };

    for (int i = 0; i < frames; ++i) {
        // 1: pitch and the lengths, loop gain and stretch sections cached on it.
        const float f = limited_pitch_hz(base + finite_or_zero(in_pitch[i]) + s.rows[kFine][i] / 1200.0f, top);
        const float second = model == kTwang   ? s.rows[kPluck][i]
                             : model == kStiff ? 8.0f * s.rows[kPickup][i] + s.rows[kStretch][i]
                                               : 0.0f;
        if (f != vc.key_freq || second != vc.key_second) {
            vc.key_freq = f;
            vc.key_second = second;
            retune(vc, model, f, i, sr);
        }
        // 2-3: gate edges.
        const float gate = finite_or_zero(in_gate[i]);
        if (gate > 0.5f && vc.prev_gate <= 0.5f) {
            const float vel = loom_strength(finite_or_zero(in_vel[i]));
            vc.velocity = vel;
            vc.released = false;
            // Forces a retune on the next frame, which replaces the damped gain left by the last
            // release with that of the new note.
            vc.key_freq = -1.0f;
            vc.peak = std::max(vc.peak, 2e-5f);
            switch (model) {
                case kBasic: {
                    // A softer pluck moves the pole closer to 1 and gives a darker burst: velocity
                    // 1 gives 0.849, velocity 0.01 gives 0.9975.
                    const float p = 0.999f - 0.15f * vel;
                    vc.pick_b0 = 1.0f - std::fabs(p);
                    vc.pick_a1 = -p;
                    vc.pick_gain = 0.5f * vel;
                    // Loads about one period of noise into the line within this single frame, 108
                    // ticks at 440 Hz and 48 kHz. Read and write positions advance together, so
                    // the tuned length holds.
                    const int ticks = std::min(static_cast<int>(sr / f - 0.5f), 16382);
                    for (int k = 0; k < ticks; ++k) {
                        const float y = vc.pick_b0 * (vc.pick_gain * noise_bipolar(vc.rng)) - vc.pick_a1 * vc.pick_y1;
                        vc.pick_y1 = y;
                        put(vc.main, 0.6f * vc.main.last + y);
                    }
                    break;
                }
                case kStiff: {
                    const int ticks = std::min(static_cast<int>(sr / f), 16382);
                    for (int k = 0; k < ticks; ++k) put(vc.main, 0.6f * vc.main.last + 0.4f * vel * noise_bipolar(vc.rng));
                    break;
                }
                case kSitar: {
                    const float u = noise_bipolar(vc.rng);
                    // Starts up to 5 percent long or short of the target, and the glide below then
                    // bends the note into tune in roughly 0.11 s.
                    vc.sitar_current = std::max(2.0f, vc.sitar_target * (1.0f + 0.05f * u));
                    vc.main.set_length(vc.sitar_current);
                    vc.sitar_noise = 0.1f * vel;
                    vc.sitar_env = 0.0f;
                    vc.sitar_state = kEnvAttack;
                    break;
                }
                default:
                    vc.twang_index = 0;
                    vc.pluck_amp = vel;
                    break;
            }
        } else if (gate <= 0.5f && vc.prev_gate > 0.5f) {
            // Harder notes are damped more at release. In the basic model, velocity 0.8 gives a
            // floor of 0.2; with ring 0.5 and a gain of 0.9972 the loop gain becomes 0.5986, while
            // ring 1 leaves it unchanged.
            const float k = 1.0f - vc.velocity;
            const float damped = model == kStiff ? 0.5f * k : (model == kTwang ? 0.9f * k : k);
            vc.loop_gain = damped + s.rows[kRing][i] * (vc.loop_gain - damped);
            vc.released = true;
            if (model == kSitar) vc.sitar_state = kEnvRelease;
        }
        vc.prev_gate = gate;
        // 4: the string.
        float r;
        switch (model) {
            case kBasic: {
                // Reads the line's output from the previous frame, before put replaces it; this is
                // the one-sample part of kFeedbackDelay.
                const float z = vc.main.last * vc.loop_gain;
                const float y = vc.lf_b0 * z + vc.lf_b1 * vc.lf_z1;
                vc.lf_z1 = z;
                r = 3.0f * put(vc.main, y);
                break;
            }
            case kStiff: {
                float z = vc.main.last * vc.loop_gain;
                for (Biquad& b : vc.stretch) z = b.mem.tick(z, b.b0, b.b1, b.b2, b.a1, b.a2);
                const float y = vc.lf_b0 * z + vc.lf_b1 * vc.lf_z1;
                vc.lf_z1 = z;
                const float o = put(vc.main, y);
                r = o - put(vc.comb, o);
                break;
            }
            case kSitar: {
                if (std::fabs(vc.sitar_target - vc.sitar_current) > 0.001f) {
                    vc.sitar_current *= vc.sitar_target < vc.sitar_current ? s.down : s.up;
                    vc.main.set_length(std::max(vc.sitar_current, 0.5f));
                }
                step_envelope(vc.sitar_env, vc.sitar_state, s.env_attack, s.env_decay, 0.0f, s.env_release);
                // Drawn even when the envelope is at 0, so the stream's position depends on the
                // frames passed; the silent shortcut makes the same draws.
                const float u = noise_bipolar(vc.rng);
                const float z = vc.main.last * vc.loop_gain;
                const float y = vc.lf_b0 * z + vc.lf_b1 * vc.lf_z1;
                vc.lf_z1 = z;
                r = put(vc.main, y + vc.sitar_noise * vc.sitar_env * u);
                break;
            }
            default: {
                float e = 0.0f;
                if (vc.twang_index < kTwangLength) e = vc.twang[vc.twang_index++] * vc.pluck_amp;
                const float last = vc.main.last;
                const float o = put(vc.main, vc.loop_gain * (vc.lf_b0 * last + vc.lf_b1 * vc.lf_z1) + e);
                vc.lf_z1 = last;
                r = (o - put(vc.comb, o)) * 0.5f;
                break;
            }
        }
        // 5-6: the guard, the follower and the output.
        if (!std::isfinite(r)) {
            // Clears prev_gate as well, so a gate that is still high looks like a new edge on the
            // next frame and the note is struck again.
            reset_voice(v);
            ++guard_resets_;
            r = 0.0f;
        } else {
            vc.peak *= 0.9995f;
        }
        // Follows the string before the output gain, so turning the gain down does not make a
        // ringing voice look finished.
        vc.peak = std::max(vc.peak, std::fabs(r));
        if (out) out[i] = r * s.rows[kGain][i];
    }
    vc.quiet = quiet_after(vc.quiet, wrote, frames);
}

// Replaces a block of silence by its effect on the state. Nothing in the voice is written until
// the last test has passed, so after false it can be rendered normally.
bool StringLoom::skip_silent_voice(int v, int model, int frames, float sr) {
    State& s = *st_;
    Voice& vc = s.voices[v];
    float last_gate = 0.0f, pitch = 0.0f;
    if (vc.prev_gate > 0.5f || !gate_row_stays_low(*this, 1, v, frames, last_gate) ||
        !input_row_constant(*this, 0, v, frames, pitch))
        return false;
    // Every slot of both lines written with zeros since, every filter at rest.
    if (vc.quiet < AllpassDelay::kSize || vc.main.last != 0.0f || vc.main.ap_in != 0.0f || vc.comb.last != 0.0f ||
        vc.lf_z1 != 0.0f)
        return false;
    for (const Biquad& b : vc.stretch)
        if (b.mem.x1 != 0.0f || b.mem.x2 != 0.0f || b.mem.y1 != 0.0f || b.mem.y2 != 0.0f) return false;
    if (model == kTwang && vc.twang_index < kTwangLength) return false;
    if (model == kSitar && (vc.sitar_state != kEnvIdle || vc.sitar_env != 0.0f ||
                            std::fabs(vc.sitar_target - vc.sitar_current) > 0.001f))
        return false;
    // One pitch for the block.
    const float (*rows)[kMaxFrames] = s.rows;
    // The pitch below is worked out once from frame 0, which holds for the block only if the rows
    // behind it do not move.
    if (!row_holds_one_value(rows[kFine], frames)) return false;
    if (model == kTwang && !row_holds_one_value(rows[kPluck], frames)) return false;
    if (model == kStiff && (!row_holds_one_value(rows[kPickup], frames) || !row_holds_one_value(rows[kStretch], frames)))
        return false;

    const float base = (octave_ - 3.0f) + tune_ / 12.0f;
    const float f = limited_pitch_hz(base + pitch + rows[kFine][0] / 1200.0f, 0.45f * sr);
    const float second = model == kTwang   ? rows[kPluck][0]
                         : model == kStiff ? 8.0f * rows[kPickup][0] + rows[kStretch][0]
                                           : 0.0f;
    if (f != vc.key_freq || second != vc.key_second) {
        // A new Sitar pitch glides the line length frame by frame.
        if (model == kSitar) return false;
        vc.key_freq = f;
        vc.key_second = second;
        retune(vc, model, f, 0, sr);
    }
    // Carries the last gate over so that the next block finds its rising edge correctly.
    vc.prev_gate = finite_or_zero(last_gate);
    // Sitar draws its noise every frame; the follower falls every frame.
    if (model == kSitar)
        for (int i = 0; i < frames; ++i) vc.rng.next();
    // Multiplies once per frame instead of using a power, so the rounding matches that of a
    // rendered block.
    if (vc.peak != 0.0f)
        for (int i = 0; i < frames; ++i) vc.peak *= 0.9995f;
    run_silent_line(vc.main, frames);
    // The other models do not tick the comb line when rendered, so its position must not move for
    // them here.
    if (model == kStiff || model == kTwang) run_silent_line(vc.comb, frames);
    vc.quiet = quiet_after(vc.quiet, 0, frames);
    return true;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(StringLoom) { return new StringLoom(); }
