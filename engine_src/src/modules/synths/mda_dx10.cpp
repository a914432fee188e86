/*
 * Turns gate edges into FM notes and renders them one sample at a time, with envelopes that are
 * exponential followers. A rising gate works out the note's coefficients from the unsmoothed
 * parameters, so later changes to those wait for the next note or release. Each block first
 * honours a pending reset and sets resting voices aside; each frame then moves the shared
 * smoothers and LFO before the voices. That shared state advances even when no voice sounds, so
 * skipping voices cannot shift the vibrato.
 */
#include "modules/synths/mda_dx10.h"

#include <cmath>
#include <cstring>

#include "modules/gate_rows.h"
#include "dsp/fast_math.h"
#include "modules/drums/drum_conventions.h"
#include "modules/synths/synth_common.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kPowerFloor = 0.001f;
constexpr float kLevelFloor = 0.0003f;
constexpr float kHalfPi = 1.57079632679489661923f;
constexpr float kMaxStep = 2.98f;
constexpr int kLfoPeriod = 100;

// The carrier phase brought into [-1, 1] by steps of 2.
inline float wrap_carrier(float x) {
    // One step of 2 covers a small overshoot and the rounded-up count handles the rest: 3.5
    // becomes 1.5, then -0.5.
    if (x > 1.0f) {
        x -= 2.0f;
        if (x > 1.0f) x -= 2.0f * std::ceil((x - 1.0f) * 0.5f);
    } else if (x < -1.0f) {
        x += 2.0f;
        if (x < -1.0f) x += 2.0f * std::ceil((-1.0f - x) * 0.5f);
    }
    return x;
}

}  // namespace

MdaDX10::MdaDX10() {
    init_synth_voice_flags(*this, 391);
    const float defaults[kSmoothedCount] = {1.0f, 0.447f, 0.0f, 0.0f, 0.414f, 1.0f};
    for (int k = 0; k < kSmoothedCount; ++k) sm[k] = SmoothedParameter(defaults[k]);
}

float MdaDX10::frequency_ratio(float r, float rf) {
    // The defaults 0.842 and 0.329 give floor(28.43) = 28 plus 0.0216; below 0.5 the fine control
    // adds less than 0.05.
    float whole = std::floor(40.1f * r * r);
    float part;
    if (rf < 0.5f) {
        part = 0.2f * rf * rf;
    } else {
        // The upper half picks simple fractions: 0.5 gives 4.45 and so 1/4, 0.6 gives 5.34 and so
        // 1/3, and from about 0.9 up the default gives 3/4.
        switch (static_cast<int>(8.9f * rf)) {
            case 4: part = 0.25f; break;
            case 5: part = 1.0f / 3.0f; break;
            case 6: part = 0.5f; break;
            case 7: part = 2.0f / 3.0f; break;
            default: part = 0.75f; break;
        }
    }
    return whole + part;
}

void MdaDX10::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    const float unit = clamped(value, 0.0f, 1.0f);
    switch (index) {
        case 0: sm[kPower].set(value); break;
        case 1: octave = rounded_index(value, 0, 6); break;
        case 2: fine = clamped(value, -100.0f, 100.0f); break;
        case 3: ratio = unit; break;
        case 4: ratio_fine = unit; break;
        case 5: sm[kWaveform].set(unit); break;
        case 6: mod_init = unit; break;
        case 7: sm[kModThru].set(unit); break;
        case 8: sm[kVibrato].set(unit); break;
        case 9: sm[kLfoRate].set(unit); break;
        case 10: attack = unit; break;
        case 11: decay = unit; break;
        case 12: release = unit; break;
        case 13: sm[kGain].set(clamped(value, 0.0f, 2.0f)); break;
        case 14: mod_dec = unit; break;
        case 15: mod_sus = unit; break;
        case 16: mod_rel = unit; break;
        case 17: mod_vel = unit; break;
        default: break;
    }
}

bool MdaDX10::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    return voices[voice].level > kLevelFloor || voices[voice].gate >= 0.5f;
}

void MdaDX10::on_wake(int voice, float) {
    if (voice < 0 || voice >= kMaxVoices) return;
    Voice& s = voices[voice];
    s.s0 = s.s1 = 0.0f;
    s.menv = s.menv_target = 0.0f;
    s.cenv = s.level = 0.0f;
}

void MdaDX10::panic() { reset_requested_.raise(); }

void MdaDX10::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    for (Voice& s : voices) s = Voice();
    // The rotation needs a non-zero starting vector, since sine and cosine both at zero would
    // never move again.
    lfo_sin = 0.0f;
    lfo_cos = 1.0f;
    vibrato_offset = 0.0f;
    lfo_countdown = 0;
    forget_smoother_rates(sm, kSmoothedCount);
}

void MdaDX10::note_on(Voice& s, float pitch, float vel, float vel_gain, float waveform, float sr) {
    s.velocity = vel;
    s.vel_gain = vel_gain;
    s.note_pitch = pitch;
    // The note's frequency; held below 0.49 sr so the carrier never steps
    // past a half cycle per sample.
    const float x = clamped(pitch + static_cast<float>(octave - 3) + fine / 1200.0f, -32.0f, 32.0f);
    const float f = std::fmin(440.0f * std::exp2(x), 0.49f * sr);
    const float k = f / 8.175799f;
    s.dc = 2.0f * f / sr;

    // Velocity moves the depth away from a fixed 64 in proportion to mod_vel: 0.9 at full velocity
    // gives 64 + 0.9 * 63 = 120.7.
    const float vs = (64.0f + mod_vel * (127.0f * vel - 64.0f)) * std::fmin(k, 50.0f);
    s.menv = mod_init * mod_init * 0.0002f * vs;
    s.menv_target = mod_sus * mod_sus * 0.0002f * vs;
    // Follower rates are per second and turned into a per-sample fraction: 0.8 gives exp(0.4),
    // about 1.5 per second, at any sample rate.
    s.mod_coef = 1.0f - std::exp(-std::exp(6.0f - 7.0f * mod_dec) / sr);

    const float w = kHalfPi * s.dc * frequency_ratio(ratio, ratio_fine);
    s.omega = w;
    // Seeded with sin(w) and 0, the recursion next yields -sin(w), then -sin(2w), so each note's
    // modulator starts from a zero crossing.
    s.s0 = std::sin(w);
    s.s1 = 0.0f;
    s.two_cos = 2.0f * std::cos(w);
    s.omega_applied = w;
    s.sin_applied = std::sin(w);

    s.phase = 0.0f;
    s.cenv = 0.0f;
    s.level = (1.5f - waveform) * 0.0035f * 137.0f;
    s.att = 1.0f - std::exp(-std::exp(8.0f - 8.0f * attack) / sr);
    // Above 0.98 the level does not decay at all and the note holds until its gate falls.
    s.level_mul = decay > 0.98f ? 1.0f : std::exp(-std::exp(5.0f - 8.0f * decay) / sr);
}

void MdaDX10::process(int frames, float sr) {
    apply_pending_reset();
    if (frames > kMaxFrames) frames = kMaxFrames;
    if (num_outputs < 1 || num_inputs < 3 || !(sr > 0.0f)) return;
    const int nv = voice_count();

    // A voice whose level has fallen to rest and that gets no gate in the
    // block stays silent throughout, and nothing of it moves: its row is
    // zeroed here and its frames skipped.
    uint32_t resting = 0;
    if (skip_silence_) {
        resting = rest_silent_voices(
            *this, voices, nv, 1, frames, [](const Voice& s) { return !(s.level > kLevelFloor); },
            [&](Voice& s) { ++silent_blocks_; });
    }
    // With every awake voice at rest, a frame has only the module's own
    // state to move.
    const bool all_resting = resting == awake_voice_mask(*this, nv);

    for (int i = 0; i < frames; ++i) {
        float p[kSmoothedCount];
        for (int k = 0; k < kSmoothedCount; ++k) p[k] = sm[k].step(sr);

        if (lfo_countdown <= 0) {
            const float rate = p[kLfoRate];
            const float dl = 628.3f * 25.0f * rate * rate / sr;
            // The cosine step uses the sine just updated; using the old value would let the swing
            // grow with every turn.
            lfo_sin += dl * lfo_cos;
            lfo_cos -= dl * lfo_sin;
            vibrato_offset = p[kVibrato] * p[kVibrato] * 0.001f * lfo_cos;
            lfo_countdown = kLfoPeriod;
        }
        --lfo_countdown;

        // Gates are not read while the power is off, so a gate that rises meanwhile and stays high
        // starts its note on the first frame after power returns.
        if (p[kPower] < kPowerFloor) {
            synth::for_each_awake_voice(*this, [&](int v) {
                if (!((resting >> v) & 1u)) synth::write_silence(*this, v, i, 1);
            });
            continue;
        }
        if (all_resting) continue;
        const float wf = p[kWaveform];
        const float rich = 0.5f - 3.0f * wf * wf;
        const float modmix = 0.25f * p[kModThru] * p[kModThru];
        const float gain = p[kGain];

        for (int v = 0; v < nv; ++v) {
            if (!awake(v) || ((resting >> v) & 1u)) continue;
            Voice& s = voices[v];
            const float pitch = finite_or_zero(in(0, v)[i]);
            const float g = finite_or_zero(in(1, v)[i]);
            if (g >= 0.5f && s.gate < 0.5f) {
                const float vel = capture_velocity(*this, v, i);
                note_on(s, pitch, vel, velocity_curve_gain(vel), wf, sr);
            } else if (g < 0.5f && s.gate >= 0.5f) {
                // Release begins from the level actually reached, or a note let go in mid-attack
                // would jump up to its target. With att at 1 the carrier envelope then tracks the
                // level directly.
                s.level_mul = std::exp(-std::exp(5.0f - 5.0f * release) / sr);
                s.level = s.cenv;
                s.att = 1.0f;
                s.menv_target = 0.0f;
                s.mod_coef = 1.0f - std::exp(-std::exp(5.0f - 8.0f * mod_rel) / sr);
            }
            // Stored after both edge tests, which need the previous sample's gate.
            s.gate = g;

            float* o = out(0, v);
            if (!(s.level > kLevelFloor)) {
                o[i] = 0.0f;
                continue;
            }
            s.cenv += s.att * (s.level - s.cenv);
            s.level *= s.level_mul;

            const float d = clamped(pitch - s.note_pitch, -8.0f, 8.0f);
            const float bend = d == 0.0f ? 1.0f : fast_exp2(d);

            // Held below pi so that the sine of the step cannot go negative.
            const float w = std::fmin(bend * s.omega, kMaxStep);
            if (w != s.omega_applied) {
                const float sw = std::sin(w);
                // A new coefficient alone would change the modulator's swing in mid-cycle, so both
                // stored samples are scaled by the root of the sine ratio: four times the sine
                // doubles them. A near-zero old sine is passed over because it cannot serve as a
                // divisor.
                if (std::fabs(s.sin_applied) > 1e-9f) {
                    const float q = sw / s.sin_applied;
                    if (q > 0.0f) {
                        const float r = std::sqrt(q);
                        s.s0 *= r;
                        s.s1 *= r;
                    } else {
                        // A step from beyond pi: the recursion starts afresh.
                        s.s0 = sw;
                        s.s1 = 0.0f;
                    }
                }
                s.two_cos = 2.0f * std::cos(w);
                s.omega_applied = w;
                s.sin_applied = sw;
            }

            const float m = s.two_cos * s.s1 - s.s0;
            const float m_prev = s.s1;
            s.s0 = s.s1;
            s.s1 = std::isfinite(m) ? m : 0.0f;

            s.menv += s.mod_coef * (s.menv_target - s.menv);

            // The sum is stored back as the phase, so modulation and vibrato change the carrier's
            // frequency rather than offset its phase for one sample.
            const float x = wrap_carrier(s.phase + s.dc * bend + m * s.menv + vibrato_offset);
            s.phase = x;
            const float x2 = x * x;
            // At x = 1 and x = -1 the polynomial gives 0 whatever rich is (1 + rich - 1 - rich),
            // so the wrap from one end to the other makes no step in the wave.
            const float wave = x + x * x2 * (rich * x2 - 1.0f - rich);
            o[i] = finite_or_zero(gain * (wave + modmix * m_prev) * s.cenv * s.vel_gain);

            // Clearing both puts the voice at rest: later frames write zero until the next rising
            // gate.
            if (s.level <= kLevelFloor) s.level = s.cenv = 0.0f;
            if (s.menv < kLevelFloor) s.menv = s.menv_target = 0.0f;
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MdaDX10) { return new MdaDX10(); }
