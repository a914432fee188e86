#include "modules/physical/acoustic_loom.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "modules/gate_rows.h"
#include "dsp/fast_math.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kTrim[4] = {0.4f, 0.32f, 1.15f, 0.35f};

// The violin body: six biquads (b0, b1, b2, a1, a2).
constexpr float kBody[6][5] = {{1.0f, 1.5667f, 0.3133f, -0.5509f, -0.3925f},
                               {1.0f, -1.9537f, 0.9542f, -1.6357f, 0.8697f},
                               {1.0f, -1.6683f, 0.8852f, -1.7674f, 0.8735f},
                               {1.0f, -1.8585f, 0.9653f, -1.8498f, 0.9516f},
                               {1.0f, -1.9299f, 0.9621f, -1.9354f, 0.9590f},
                               {1.0f, -1.9800f, 0.9888f, -1.9867f, 0.9923f}};

// Phase delay in samples of the reflection filter (one-zero 0.5, 0.5) at f.
inline float reflection_phase_delay(float f, float sr) {
    const float w = kTwoPi * f / sr;
    const float b0 = 0.5f, b1 = 0.5f;
    return std::fmod(-std::atan2(-b1 * std::sin(w), b0 + b1 * std::cos(w)), kTwoPi) / w;
}

// The junction under the closed tonehole holds a wave back on its way
// through, by -s / (1 + s) samples for the scatter s there and back: the
// hole's one-sample stub is a small compliance beside the bore. The played
// note follows the bore's resonances up through its harmonics, which all see
// this delay (the lowest sees less, the short end section's reflections
// cancelling it), so the bore is cut by it at every note.
constexpr float kHoleScatter = -0.074074075f;
constexpr float kClosedHoleDelay = -kHoleScatter / (1.0f + kHoleScatter);

// Where the Bowed string filter delays the bow's Helmholtz corner.
constexpr float kCornerHz = 2000.0f;

// Phase delay in samples at w (radians per sample) of the Bowed string
// filter, the one-pole y = (1 - |p|) x + p y1.
inline float string_phase_delay(float w, float p) {
    return std::atan2(p * std::sin(w), 1.0f - p * std::cos(w)) / w;
}

inline float reflect(float z, float& z1) {
    const float y = 0.5f * z + 0.5f * z1;
    z1 = z;
    return y;
}

}  // namespace

AcousticLoom::AcousticLoom() : WaveguideLoom(369, 1) {
    // Value-initialised on the application thread: every page is written here.
    st_.reset(new State());
    reset_all();
}

AcousticLoom::~AcousticLoom() = default;

bool AcousticLoom::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= voice_count()) return false;
    const Voice& vc = st_->voices[voice];
    return vc.prev_gate > 0.5f || vc.wind_active || vc.wind > 1e-5f || vc.bow_state != kEnvIdle || vc.peak > kActiveLevel;
}

void AcousticLoom::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: set_model(value); return;
        case 1: octave_ = std::clamp(value, 0.0f, 6.0f); return;
        case 2: tune_ = std::clamp(value, -12.0f, 12.0f); return;
        case 3: sm_[kFine].set(std::clamp(value, -100.0f, 100.0f)); return;
        case 4: sm_[kReedStiff].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 5: sm_[kBowPressure].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 6: case 14: sm_[kNoise].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 7: sm_[kReedAperture].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 8: sm_[kBowPosition].set(std::clamp(value, 0.02f, 0.98f)); return;
        case 9: sm_[kTonehole].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 10: case 16: sm_[kVibRate].set(std::clamp(value, 0.0f, 12.0f)); return;
        case 11: sm_[kBlowPosition].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 12: sm_[kRegister].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 13: case 17: sm_[kVibDepth].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 15: case 18: sm_[kGain].set(std::clamp(value, 0.0f, 2.0f)); return;
        default: return;
    }
}

void AcousticLoom::inject_fault(int voice) {
    if (voice >= 0 && voice < kMaxVoices) st_->voices[voice].a.last = std::numeric_limits<float>::infinity();
}

void AcousticLoom::reset_voice(int v) {
    Voice& vc = st_->voices[v];
    vc.a.clear();
    vc.b.clear();
    vc.c.clear();
    vc.refl_z1 = vc.string_y1 = vc.vent_in = vc.vent_out = vc.hole_in = vc.hole_out = 0.0f;
    for (BiquadMemory& s : vc.body) s = BiquadMemory{};
    vc.wind = vc.wind_target = vc.wind_rate = 0.0f;
    vc.wind_active = false;
    vc.bow_env = vc.bow_attack = vc.bow_release = 0.0f;
    vc.bow_state = kEnvIdle;
    vc.vib_phase = 0.0f;
    vc.out_gain = vc.max_bow = 0.0f;
    vc.bow_down = false;
    vc.prev_gate = vc.peak = 0.0f;
    vc.key_freq = -1.0f;
    vc.key_second = -1e9f;
    vc.quiet = kQuietCap;
}

void AcousticLoom::reset_all() {
    for (int v = 0; v < kMaxVoices; ++v) {
        reset_voice(v);
        st_->voices[v].velocity = 1.0f;
        seed_loom_voice(st_->voices[v].rng, seed_, v);
    }
    snap_all(list_);
}

void AcousticLoom::rate_changed(float sr) {
    State& s = *st_;
    s.kr = 44100.0f / sr;
    s.string_pole = 0.75f - 4410.0f / sr;
    s.hole_coef = (0.0084f * sr - 347.23f) / (0.0084f * sr + 347.23f);
    const float vent = 2.0f * sr * 0.10499998f;
    s.vent_gain = -347.23f / (vent + 347.23f);
    s.vent_coef = (347.23f - vent) / (347.23f + vent);
    s.reed_to_vent = 5.0f * sr / 22050.0f;
    s.hole_to_end = 4.0f * sr / 22050.0f;
}

void AcousticLoom::fill_rows(int frames, float sr) { fill_smoother_rows(list_, st_->rows, frames, sr, true); }

void AcousticLoom::retune(Voice& vc, int model, float f, float second, float sr) {
    const State& s = *st_;
    switch (model) {
        case kClarinet:
            vc.a.set_length(0.5f * sr / f - reflection_phase_delay(f, sr) - 1.0f);
            break;
        case kSax: {
            // Two loops share line A: A alone (read a frame late,
            // through the reflection) and A then B (both read a frame
            // late). The blow position splits the period between the
            // loops, not the lines, so that blown at the middle the
            // short loop is exactly half the long one and both ring
            // at the note.
            const float period = sr / f, refl = reflection_phase_delay(f, sr);
            const float d = std::max(0.0f, period - refl - 2.0f);
            const float a = std::clamp((1.0f - second) * period - refl - 1.0f, 0.0f, d);
            vc.a.set_length(a);
            vc.b.set_length(d - a);
            break;
        }
        case kBowed: {
            // The loop runs through both lines, each read a frame
            // late, and the string filter. The bow's slips follow
            // the Helmholtz corner, which the filter rounds: it
            // arrives as its components near 2 kHz are delayed, not
            // as the fundamental is (the filter's delay at the note
            // leaves A5 up to 10 cents sharp).
            const float corner = kTwoPi * std::max(f, kCornerHz) / sr;
            float b = sr / f - 2.0f - string_phase_delay(corner, s.string_pole);
            if (!(b > 0.0f)) b = 0.3f;
            vc.bow_base = b;
            // The bow splits the period at its position between the
            // neck loop (line A read a frame late) and the bridge
            // loop (line B read a frame late and the filter).
            vc.bow_neck = std::clamp((1.0f - second) * sr / f - 1.0f, 0.0f, b);
            vc.a.set_length(vc.bow_neck);
            vc.b.set_length(b - vc.bow_neck);
            vc.string_b0 = 1.0f - std::fabs(s.string_pole);
            vc.string_a1 = -s.string_pole;
            break;
        }
        default:
            vc.a.set_length(s.reed_to_vent);
            vc.c.set_length(s.hole_to_end);
            vc.b.set_length(0.5f * sr / f - 3.5f - (vc.a.length + vc.c.length) - kClosedHoleDelay);
            break;
    }
}

void AcousticLoom::render_voice(int v, int model, int frames, float sr) {
    State& s = *st_;
    Voice& vc = s.voices[v];
    const float (*rows)[kMaxFrames] = s.rows;
    const float base = (octave_ - 3.0f) + tune_ / 12.0f;
    const float top = 0.45f * sr;
    const float kr = s.kr;
    const float trim = kTrim[model];
    const float* in_pitch = input_row(*this, 0, v);
    const float* in_gate = input_row(*this, 1, v);
    const float* in_vel = input_row(*this, 2, v);
    float* out = output_row(*this, 0, v);
    // The magnitude bits of every sample the lines take in this block.
    uint32_t wrote = 0;
    const auto put = [&wrote](LinearDelay& line, float x) {
        wrote |= magnitude_bits(x);
        return line.tick(x);
    };

    for (int i = 0; i < frames; ++i) {
        // 1-2: gate edges.
        const float gate = finite_or_zero(in_gate[i]);
        if (gate > 0.5f && vc.prev_gate <= 0.5f) {
            const float vel = loom_strength(finite_or_zero(in_vel[i]));
            vc.velocity = vel;
            vc.peak = std::max(vc.peak, 2e-5f);
            if (model == kBowed) {
                vc.bow_attack = vel * 0.001f * kr;
                vc.max_bow = 0.03f + 0.2f * vel;
                vc.bow_state = kEnvAttack;
                vc.bow_down = true;
                vc.out_gain = 1.0f;
            } else {
                vc.wind_rate = vel * 0.005f * kr;
                vc.wind_target = 0.55f + 0.3f * vel;
                vc.wind_active = true;
                vc.out_gain = vel + 0.001f;
            }
        } else if (gate <= 0.5f && vc.prev_gate > 0.5f) {
            if (model == kBowed) {
                vc.bow_release = std::max(1e-6f, (1.0f - vc.velocity) * 0.005f * kr);
                vc.bow_state = kEnvRelease;
            } else {
                vc.wind_rate = vc.velocity * 0.01f * kr;
                vc.wind_target = 0.0f;
                vc.wind_active = true;
            }
        }
        vc.prev_gate = gate;
        // 3: pitch and the delay lengths.
        const float f = limited_pitch_hz(base + finite_or_zero(in_pitch[i]) + rows[kFine][i] / 1200.0f, top);
        const float beta = rows[kBowPosition][i];
        const float second = model == kSax ? rows[kBlowPosition][i] : (model == kBowed ? beta : 0.0f);
        if (f != vc.key_freq || second != vc.key_second) {
            vc.key_freq = f;
            vc.key_second = second;
            retune(vc, model, f, second, sr);
        }
        // 4: envelopes.
        if (model == kBowed) {
            step_envelope(vc.bow_env, vc.bow_state, vc.bow_attack, 20.000006f / sr, 0.9f, vc.bow_release);
        } else if (vc.wind_active) {
            if (vc.wind < vc.wind_target) {
                vc.wind += vc.wind_rate;
                if (vc.wind >= vc.wind_target) {
                    vc.wind = vc.wind_target;
                    vc.wind_active = false;
                }
            } else {
                vc.wind -= vc.wind_rate;
                if (vc.wind <= vc.wind_target) {
                    vc.wind = vc.wind_target;
                    vc.wind_active = false;
                }
            }
        }
        // 5-6: vibrato and noise.
        const float vib = folded_sine(vc.vib_phase);
        vc.vib_phase += rows[kVibRate][i] / sr;
        if (vc.vib_phase >= 1.0f) vc.vib_phase -= 1.0f;
        const float u = noise_bipolar(vc.rng);
        // 7: the instrument.
        const float vib_depth = rows[kVibDepth][i];
        float result;
        if (model == kBowed) {
            const float bow_velocity = vc.bow_env * vc.max_bow;
            const float ys = vc.string_b0 * (0.95f * vc.b.last) - vc.string_a1 * vc.string_y1;
            vc.string_y1 = ys;
            const float dv = bow_velocity - (-vc.a.last - ys);
            float n = 0.0f;
            const float pressure = rows[kBowPressure][i];
            if (vc.bow_down && pressure > 0.0f) {
                const float grip = std::pow(std::fabs((5.0f - 4.0f * pressure) * (dv + 0.001f)) + 0.75f, -4.0f);
                n = dv * std::clamp(grip, 0.01f, 0.98f);
            }
            const float neck_before = vc.a.last;
            put(vc.a, n - ys);
            float y = put(vc.b, n - neck_before);
            if (vib_depth > 0.0f) vc.a.set_length(vc.bow_neck + vc.bow_base * 0.4f * vib_depth * vib);
            for (int k = 0; k < 6; ++k) y = vc.body[k].tick(y, kBody[k][0], kBody[k][1], kBody[k][2], kBody[k][3], kBody[k][4]);
            result = 0.1248f * y;
        } else {
            const float e = vc.wind;
            float bp = e + e * (0.4f * rows[kNoise][i]) * u;
            bp = bp + bp * ((model == kTonal ? 0.4f : 0.5f) * vib_depth) * vib;
            const float stiff = rows[kReedStiff][i];
            if (model == kClarinet) {
                const float pd = -0.95f * reflect(vc.a.last, vc.refl_z1) - bp;
                const float reed = std::clamp(0.7f + (0.26f * stiff - 0.44f) * pd, -1.0f, 1.0f);
                result = put(vc.a, bp + pd * reed) * vc.out_gain;
            } else if (model == kSax) {
                const float t = -0.95f * reflect(vc.a.last, vc.refl_z1);
                const float o = t - vc.b.last;
                put(vc.b, t);
                const float pd = bp - o;
                const float reed =
                    std::clamp(0.4f + 0.6f * rows[kReedAperture][i] + (0.1f + 0.4f * stiff) * pd, -1.0f, 1.0f);
                put(vc.a, bp - pd * reed - t);
                result = o * vc.out_gain;
            } else {
                const float pd = vc.a.last - bp;
                const float pa = bp + pd * std::clamp(0.7f + (0.26f * stiff - 0.44f) * pd, -1.0f, 1.0f);
                const float pb = vc.b.last;
                const float reg = rows[kRegister][i];
                const float g = reg > 0.0f ? (reg < 1.0f ? s.vent_gain * reg : s.vent_gain) : 0.0f;
                const float vin = g * (pa + pb);
                const float vo = vin + vc.vent_in - s.vent_coef * vc.vent_out;
                vc.vent_in = vin;
                vc.vent_out = vo;
                result = put(vc.a, vo + pb) * vc.out_gain;
                const float pa2 = pa + vo;
                const float pc = vc.c.last;
                const float ph = vc.hole_out;
                const float tmp = kHoleScatter * (pa2 + pc - 2.0f * ph);
                put(vc.c, -0.95f * reflect(pa2 + tmp, vc.refl_z1));
                put(vc.b, pc + tmp);
                const float th = rows[kTonehole][i];
                const float c = th > 0.0f ? (th < 1.0f ? 0.9995f + th * (s.hole_coef - 0.9995f) : s.hole_coef) : 0.9995f;
                const float hin = pa2 + pc - ph + tmp;
                const float hout = c * hin - vc.hole_in + c * vc.hole_out;
                vc.hole_in = hin;
                vc.hole_out = hout;
            }
        }
        // 8-9: the guard, the trim, the follower and the output.
        if (!std::isfinite(result)) {
            reset_voice(v);
            ++guard_resets_;
            result = 0.0f;
        } else {
            vc.peak *= 0.9995f;
        }
        result *= trim;
        vc.peak = std::max(vc.peak, std::fabs(result));
        if (out) out[i] = result * rows[kGain][i];
    }
    vc.quiet = quiet_after(vc.quiet, wrote, frames);
}

bool AcousticLoom::skip_silent_voice(int v, int model, int frames, float sr) {
    State& s = *st_;
    Voice& vc = s.voices[v];
    const float (*rows)[kMaxFrames] = s.rows;
    float last_gate = 0.0f, pitch = 0.0f;
    if (vc.prev_gate > 0.5f || !gate_row_stays_low(*this, 1, v, frames, last_gate) ||
        !input_row_constant(*this, 0, v, frames, pitch))
        return false;
    if (model == kBowed ? (vc.bow_state != kEnvIdle || vc.bow_env != 0.0f) : (vc.wind_active || vc.wind != 0.0f))
        return false;
    // Every slot of every line written with zeros since, every filter at rest.
    if (vc.quiet < LinearDelay::kSize || vc.a.last != 0.0f || vc.b.last != 0.0f || vc.c.last != 0.0f) return false;
    if (vc.refl_z1 != 0.0f || vc.string_y1 != 0.0f || vc.vent_in != 0.0f || vc.vent_out != 0.0f ||
        vc.hole_in != 0.0f || vc.hole_out != 0.0f)
        return false;
    for (const BiquadMemory& b : vc.body)
        if (b.x1 != 0.0f || b.x2 != 0.0f || b.y1 != 0.0f || b.y2 != 0.0f) return false;
    // One pitch for the block; the bowed vibrato would move line A.
    const int second_row = model == kSax ? kBlowPosition : (model == kBowed ? kBowPosition : -1);
    if (!row_holds_one_value(rows[kFine], frames) ||
        (second_row >= 0 && !row_holds_one_value(rows[second_row], frames)))
        return false;
    if (model == kBowed && !row_holds_one_value(rows[kVibDepth], frames)) return false;

    const float base = (octave_ - 3.0f) + tune_ / 12.0f;
    const float f = limited_pitch_hz(base + pitch + rows[kFine][0] / 1200.0f, 0.45f * sr);
    const float second = second_row >= 0 ? rows[second_row][0] : 0.0f;
    if (f != vc.key_freq || second != vc.key_second) {
        vc.key_freq = f;
        vc.key_second = second;
        retune(vc, model, f, second, sr);
    }
    vc.prev_gate = finite_or_zero(last_gate);
    // The noise, the vibrato and the follower move every frame.
    const bool one_rate = row_holds_one_value(rows[kVibRate], frames);
    const float rate = rows[kVibRate][0] / sr;
    float vib = 0.0f;
    for (int i = 0; i < frames; ++i) {
        vib = vc.vib_phase;
        vc.rng.next();
        vc.vib_phase += one_rate ? rate : rows[kVibRate][i] / sr;
        if (vc.vib_phase >= 1.0f) vc.vib_phase -= 1.0f;
    }
    if (vc.peak != 0.0f)
        for (int i = 0; i < frames; ++i) vc.peak *= 0.9995f;
    run_silent_line(vc.a, frames);
    if (model != kClarinet) run_silent_line(vc.b, frames);
    if (model == kTonal) run_silent_line(vc.c, frames);
    // The bowed vibrato sets line A's length after each frame's tick: the
    // last one stands.
    const float vib_depth = rows[kVibDepth][0];
    if (model == kBowed && vib_depth > 0.0f)
        vc.a.set_length(vc.bow_neck + vc.bow_base * 0.4f * vib_depth * folded_sine(vib));
    vc.quiet = quiet_after(vc.quiet, 0, frames);
    return true;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AcousticLoom) { return new AcousticLoom(); }
