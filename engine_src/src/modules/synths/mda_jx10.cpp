/*
 * Renders each note as the difference of two pulse trains, summed by an integrator, mixed with
 * shared noise and filtered. A control step every 32 samples moves the LFO, filter envelope and
 * cutoff, while the oscillators, amplitude envelope and filter run per sample. Gate edges mainly
 * set targets and coefficients that the later steps walk towards, and the target value tells the
 * attack from the other envelope stages. Noise and LFO keep running through frames with no voice
 * to render.
 */
#include "modules/synths/mda_jx10.h"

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
constexpr float kEnvFloor = 0.001f;
constexpr float kPiF = 3.14159265358979323846f;

// One sample of a reflected-sine pulse oscillator of the given level whose
// next half cycle lasts `half_period` samples; returns the pulse sample.
inline float pulse_tick(MdaJX10::Osc& o, float level, float half_period) {
    float x = o.pos + o.step;
    // Position runs from near zero up to limit and back, tracing half a sin(x)/x pulse each way. A
    // new half period is taken in only here, at the pulse peak, so a pitch change never breaks a
    // pulse midway.
    if (x <= 1.0f) {
        x = -x;
        o.pos = x;
        const float pe = std::fmax(half_period, 3.0f);
        // A half period of 100 gives n = 99.5, a limit of 99.5 pi and a step just under pi; the
        // floor of 3 gives n = 2.5.
        const float n = std::trunc(pe + 0.5f) - 0.5f;
        // Each pulse sums to about level over 2n samples, so this offset cancels its mean and
        // keeps the integrator from drifting.
        o.dc = -0.5f * level / n;
        o.limit = kPiF * n;
        o.step = o.limit / pe;
        o.s0 = level * std::sin(x);
        o.s1 = level * std::sin(x - o.step);
        o.coef = 2.0f * std::cos(o.step);
        return x * x > 0.1f ? o.s0 / x : level;
    }
    // Twice the limit is an odd multiple of pi, so sin(2 * limit - x) equals sin(x): the position
    // turns back while the recursion carries on unchanged.
    if (x > o.limit) {
        x = 2.0f * o.limit - x;
        o.step = -o.step;
    }
    o.pos = x;
    const float y = o.s0 * o.coef - o.s1;
    o.s1 = o.s0;
    o.s0 = y;
    return y / x;
}

}  // namespace

MdaJX10::MdaJX10() {
    init_synth_voice_flags(*this, 392);
    const float defaults[kSmoothedCount] = {1.0f, 1.0f, 0.0f, 0.65f, 0.81f, 0.9f, 0.6f, 0.12f, 0.0f, 1.0f};
    for (int k = 0; k < kSmoothedCount; ++k) sm[k] = SmoothedParameter(defaults[k]);
}

void MdaJX10::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    const float unit = clamped(value, 0.0f, 1.0f);
    switch (index) {
        case 0: sm[kPower].set(value); break;
        case 1: octave = rounded_index(value, 0, 4); break;
        case 2: fine = clamped(value, -100.0f, 100.0f); break;
        case 3: sm[kOscMix].set(unit); break;
        case 4: sm[kNoise].set(unit); break;
        case 5: osc_tune = static_cast<float>(rounded_index(value, -24, 24)); break;
        case 6: osc_fine = unit; break;
        case 7: sm[kVibrato].set(unit); break;
        case 8: sm[kLfoRate].set(unit); break;
        case 9: sm[kVcfFreq].set(unit); break;
        case 10: sm[kVcfReso].set(unit); break;
        case 11: sm[kVcfEnv].set(clamped((value + 100.0f) / 200.0f, 0.0f, 1.0f)); break;
        case 12: sm[kVcfLfo].set(unit); break;
        case 13: vcf_vel = clamped(value, -100.0f, 100.0f); break;
        case 14: vcf_att = unit; break;
        case 15: vcf_dec = unit; break;
        case 16: vcf_sus = unit; break;
        case 17: vcf_rel = unit; break;
        case 18: env_att = unit; break;
        case 19: env_dec = unit; break;
        case 20: env_sus = unit; break;
        case 21: env_rel = unit; break;
        case 22: sm[kGain].set(clamped(value, 0.0f, 2.0f)); break;
        default: break;
    }
}

bool MdaJX10::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    return voices[voice].env > kEnvFloor || voices[voice].gate >= 0.5f;
}

void MdaJX10::on_wake(int voice, float) {
    if (voice < 0 || voice >= kMaxVoices) return;
    Voice& s = voices[voice];
    // A step of 0 makes the next tick begin a fresh pulse and tells note_on() that there is no
    // running phase to align to.
    s.osc[0] = Osc();
    s.osc[1] = Osc();
    s.saw = 0.0f;
    s.band = s.low = s.prev_in = 0.0f;
    s.env = s.env_target = s.env_coef = 0.0f;
    s.fenv = s.fenv_target = s.fenv_coef = 0.0f;
}

void MdaJX10::panic() { reset_requested_.raise(); }

void MdaJX10::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    for (Voice& s : voices) s = Voice();
    lfo_phase = lfo = 0.0f;
    vib_mul = pw_mul = 1.0f;
    fbase = fbase_target = 0.0f;
    countdown = 0;
    noise_state = kNoiseSeed;
    forget_smoother_rates(sm, kSmoothedCount);
}

void MdaJX10::control_update(float rate, float vibrato, float vcf_freq, float vcf_lfo, bool advance, float sr) {
    if (advance) {
        lfo_phase += std::exp(7.0f * rate - 4.0f) * 2.0f * kPiF * static_cast<float>(kControlPeriod) / sr;
        if (lfo_phase > kPiF) lfo_phase -= 2.0f * kPiF;
    }
    lfo = std::sin(lfo_phase);
    // The middle of the range is neutral. At 0.65 the depth is 0.0045 and both oscillators sway
    // together as vibrato; below 0.5 only pw_mul moves, so oscillator 2 shifts against oscillator
    // 1.
    const float depth = 0.2f * (vibrato - 0.5f) * (vibrato - 0.5f);
    vib_mul = 1.0f + (vibrato >= 0.5f ? depth : 0.0f) * lfo;
    pw_mul = 1.0f + depth * lfo;
    fbase_target = 8.0f * vcf_freq - 1.5f + 2.5f * vcf_lfo * vcf_lfo * lfo;
}

void MdaJX10::note_on(Voice& s, int v, float pitch, float vel, float osc_mix, float level, float vibrato,
                      float sr) {
    s.velocity = vel;
    s.vel_gain = velocity_curve_gain(vel);

    const float x = clamped(pitch + static_cast<float>(octave - 2) + fine / 1200.0f + 0.002f * v / 12.0f, -32.0f, 32.0f);
    const float f = 440.0f * std::exp2(x);
    float period = sr / (2.0f * f);
    const float c = 15.876f * osc_fine - 7.938f;
    // Cubing gives osc_fine a finer grip near its centre: 0.25 gives -62 thousandths of a
    // semitone, which with a tuning of -7 makes the half period of oscillator 2 about 1.504 times
    // as long.
    const float detune = std::exp2(-(osc_tune + 0.001f * std::trunc(c * c * c)) / 12.0f);
    // Too high for the oscillators: octaves down until both half periods
    // span three samples (at most a few dozen doublings from the clamp above).
    while (period < 3.0f || period * detune < 3.0f) period *= 2.0f;
    s.period = period;
    s.detune = detune;
    s.note_pitch = pitch;

    const float sens = (vcf_vel + 100.0f) / 200.0f;
    const float slope = sens < 0.05f ? 0.0f : 0.1f * sens - 0.05f;
    // Dividing by the half period makes the cutoff follow the pitch. At vcf_vel 0 the slope is 0
    // and velocity has no effect; at 100, full velocity multiplies by exp(3.15), about 23.
    s.filter_factor = std::exp((127.0f * vel - 64.0f) * slope) / period;

    s.level1 = level;
    s.level2 = osc_mix * level;

    Osc& o1 = s.osc[0];
    Osc& o2 = s.osc[1];
    if (vibrato < 0.5f && o1.step != 0.0f) {
        // Pulse-width mode: oscillator 2 runs half a cycle from oscillator 1.
        float p = o1.pos;
        o2.step = o1.step;
        if (o1.step > 0.0f) {
            // p becomes the distance oscillator 1 still has to travel to its next pulse; adding
            // about one pi per sample for a half period puts oscillator 2's pulse that much later.
            p = 2.0f * o1.limit - o1.pos;
            o2.step = -o1.step;
        }
        o2.pos = o2.limit = p + kPiF * period;
        o2.dc = 0.0f;
        o2.coef = o2.s0 = o2.s1 = 0.0f;
    }

    // Lifts a resting envelope over kEnvFloor, or the rest check in process() would mute the note
    // before it could rise. Adding instead of assigning lets a retriggered note go on from its
    // current level.
    s.env += 0.002f;
    // The target of 2 marks the attack: only then can target plus envelope pass 3, which happens
    // once the envelope exceeds 1.
    s.env_target = 2.0f;
    s.env_coef = 1.0f - std::exp(-std::exp(5.5f - 7.5f * env_att) / sr);
    s.fenv_target = 2.0f;
    // The filter envelope steps once per 32 samples, hence the factor 32 in its rates.
    s.fenv_coef = 1.0f - std::exp(-32.0f * std::exp(5.5f - 7.5f * vcf_att) / sr);
}

void MdaJX10::process(int frames, float sr) {
    apply_pending_reset();
    if (frames > kMaxFrames) frames = kMaxFrames;
    if (num_outputs < 1 || num_inputs < 3 || !(sr > 0.0f)) return;
    const int nv = voice_count();

    // A voice whose envelope has fallen to rest and that gets no gate in the
    // block stays silent throughout, and nothing of it moves: its row is
    // zeroed here and its frames skipped.
    uint32_t resting = 0;
    if (skip_silence_) {
        resting = rest_silent_voices(
            *this, voices, nv, 1, frames, [](const Voice& s) { return !(s.env > kEnvFloor); },
            [&](Voice& s) { ++silent_blocks_; });
    }
    // With every awake voice at rest, a frame has only the module's own
    // state to move.
    const bool all_resting = resting == awake_voice_mask(*this, nv);

    control_update(sm[kLfoRate].get_target(), sm[kVibrato].get_target(), sm[kVcfFreq].get_target(),
                   sm[kVcfLfo].get_target(), false, sr);

    for (int i = 0; i < frames; ++i) {
        float p[kSmoothedCount];
        for (int k = 0; k < kSmoothedCount; ++k) p[k] = sm[k].step(sr);
        const bool update = countdown <= 0;
        if (update) {
            control_update(p[kLfoRate], p[kVibrato], p[kVcfFreq], p[kVcfLfo], true, sr);
            countdown = kControlPeriod;
        }
        --countdown;

        // Drawn before the early exits so that the noise sequence does not depend on the power or
        // on resting voices.
        const float nz = 0.06f * p[kNoise] * p[kNoise] * (2.0f * xorshift_unit(noise_state) - 1.0f);

        if (p[kPower] < kPowerFloor) {
            synth::for_each_awake_voice(*this, [&](int v) {
                if (!((resting >> v) & 1u)) synth::write_silence(*this, v, i, 1);
            });
            continue;
        }
        if (all_resting) continue;
        const float reso = p[kVcfReso];
        const float q = (1.0f - reso) * (1.0f - reso);
        const float ceiling = 1.97f - 0.85f * q;
        const float level = ((3.2f - p[kOscMix]) - 1.5f * p[kNoise] * p[kNoise]) * (1.5f - 0.5f * reso) * 0.0005f *
                            137.924f;
        const float env_depth = 12.0f * p[kVcfEnv] - 6.0f;
        const float gain = p[kGain];

        for (int v = 0; v < nv; ++v) {
            if (!awake(v) || ((resting >> v) & 1u)) continue;
            Voice& s = voices[v];
            const float pitch = finite_or_zero(in(0, v)[i]);
            const float g = finite_or_zero(in(1, v)[i]);
            if (g >= 0.5f && s.gate < 0.5f) {
                note_on(s, v, pitch, capture_velocity(*this, v, i), p[kOscMix], level, p[kVibrato], sr);
            } else if (g < 0.5f && s.gate >= 0.5f) {
                s.env_target = 0.0f;
                // Below 0.01 the release is a short fade of a tenth per sample rather than a hard
                // cut, which would click.
                s.env_coef = env_rel < 0.01f ? 0.1f : 1.0f - std::exp(-std::exp(5.5f - 7.5f * env_rel) / sr);
                s.fenv_target = 0.0f;
                s.fenv_coef = 1.0f - std::exp(-32.0f * std::exp(5.5f - 7.5f * vcf_rel) / sr);
            }
            s.gate = g;

            float* o = out(0, v);
            if (!(s.env > kEnvFloor)) {
                o[i] = 0.0f;
                continue;
            }
            const float d = pitch - s.note_pitch;
            const float bend = d == 0.0f ? 1.0f : fast_exp2_trunc(clamped(d, -8.0f, 8.0f));
            const float period_mul = 1.0f / bend;

            const float o1 = pulse_tick(s.osc[0], s.level1, period_mul * s.period * vib_mul);
            const float o2 = pulse_tick(s.osc[1], s.level2, period_mul * s.period * s.detune * pw_mul);
            // The leak lets leftover offset die away. With the oscillators half a cycle apart, the
            // difference of their two saws is a pulse wave.
            s.saw = 0.997f * s.saw + o1 + s.osc[0].dc - o2 - s.osc[1].dc;

            s.env += s.env_coef * (s.env_target - s.env);
            if (update) {
                if (s.env_target + s.env > 3.0f) {
                    s.env_coef = 1.0f - std::exp(-std::exp(5.5f - 7.5f * env_dec) / sr);
                    s.env_target = env_sus;
                }
                s.fenv += s.fenv_coef * (s.fenv_target - s.fenv);
                if (s.fenv_target + s.fenv > 3.0f) {
                    s.fenv_coef = 1.0f - std::exp(-32.0f * std::exp(5.5f - 7.5f * vcf_dec) / sr);
                    s.fenv_target = vcf_sus * vcf_sus;
                }
                fbase += 0.005f * (fbase_target - fbase);
                s.fcoef = std::fmax(std::exp(fbase + s.fenv * env_depth) * bend * s.filter_factor, 0.005f);
            }
            // Checked on each frame, since the resonance smoother can lower the ceiling between
            // control steps.
            if (s.fcoef > ceiling) s.fcoef = ceiling;

            const float x = s.saw + nz;
            s.low += s.fcoef * s.band;
            // Two successive inputs are summed, and the cubic term below holds the resonance back:
            // a band value of 1 drops to 0.8, while 0.1 barely changes.
            s.band -= s.fcoef * (s.low + q * s.band - x - s.prev_in);
            s.band -= 0.2f * s.band * s.band * s.band;
            s.prev_in = x;
            // A single non-finite value would otherwise keep circulating in the filter and the
            // integrator.
            if (!std::isfinite(s.band) || !std::isfinite(s.low) || !std::isfinite(s.saw)) {
                s.band = s.low = s.prev_in = s.saw = 0.0f;
            }

            o[i] = finite_or_zero(gain * s.low * s.env * s.vel_gain);

            if (s.env <= kEnvFloor) s.env = s.env_target = s.band = s.low = s.prev_in = 0.0f;
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MdaJX10) { return new MdaJX10(); }
