/*
 * Turns gate, pitch and velocity into sliding, accented notes: a band-limited saw or square passes
 * a DC blocker and a four-stage resonant ladder, then a tanh drive. One template, render, serves
 * both classes; its true form adds a second oscillator, a mix and an LFO on the cutoff. set_param
 * puts some controls in atomics, which render reads once per block, and the rest in smoothers,
 * which it advances once per frame. Resting voices are zeroed before the frame loop and have their
 * last inputs recorded after it, so the next block still detects gate edges correctly.
 */
#include "modules/synths/kv5.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "dsp/sanitize.h"
#include "dsp/tempo_sync.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

namespace {

// The ladder's limiter s - s^3 / 6 peaks at s = sqrt 2, with the value 0.943. Clamping there first
// keeps the cubic from folding back for larger input.
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kHalfSqrt2 = 0.7071067811865475;
// 1 - e^-3: the resonance curve reaches 1 at Resonance 1.
constexpr double kResonanceNorm = 0.950212931632136;
constexpr float kHalfPi = 1.57079632679489662f;

// The rise at phase 0 takes a positive correction and the fall at 0.5 a negative one; shifting the
// phase by half a turn puts the fall at the wrap point poly_blep works on.
inline float kv5_square(float p, float dt) {
    return (p < 0.5f ? 1.0f : -1.0f) + poly_blep(p, dt) - poly_blep(frac_floor(p + 0.5f), dt);
}

// Wave 0 is the saw and each other value gives the square, so a stored waveform needs no range
// check.
inline float kv5_osc(int wave, float p, float dt) {
    return wave == 0 ? (2.0f * p - 1.0f) - poly_blep(p, dt) : kv5_square(p, dt);
}

// 1 Hz .. 0.49 sr, NaN to the floor.
inline float clamp_osc_hz(float f, float sr) { return synth::clamp_low_nan(f, 1.0f, 0.49f * sr); }

// The LFO shapes at phase p: polynomial sine, triangle, saw, square.
inline float lfo_value(int wave, float p) {
    switch (wave) {
        case 0: {
            // Folding p to 0.5 - p uses sin(pi - x) = sin x, so p = 0.5 gives 0 and p = 0.75 gives
            // s = -0.25, close to -1.
            const float s = p <= 0.25f ? p : 0.5f - p;
            const float s2 = s * s;
            return s * (6.2831855f + s2 * (-41.341682f + s2 * (81.60248f + s2 * (-76.58128f + s2 * 39.7607f))));
        }
        // The triangle starts at its +1 peak and reaches -1 at p = 0.5, so a retriggered LFO
        // begins at the top here but at 0 with the sine.
        case 1: return 2.0f * std::fabs(2.0f * p - 1.0f) - 1.0f;
        case 2: return 2.0f * p - 1.0f;
        default: return p < 0.5f ? 1.0f : -1.0f;
    }
}

}  // namespace

KV5Acid::KV5Acid() : KV5Acid(351) {}

KV5Acid::KV5Acid(int type) {
    synth::init_voice_flags(*this, type);
    // One default per smoother slot, in slot order, which differs from the index order that
    // set_param takes.
    const float init[kSmootherCount] = {1.0f, 0.0f, 0.5f, 1.0f, 500.0f, 0.0f, 0.5f, 1000.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    for (int i = 0; i < kSmootherCount; ++i) sm_[i] = SmoothedParameter(init[i]);
}

void KV5Acid::set_param(int index, float value) {
    // A non-finite value is dropped and the control keeps its last setting.
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: sm_[kPower].set(value); break;
        case 1: waveform_.store(saturate_int(value, INT_MIN, INT_MAX), std::memory_order_relaxed); break;
        case 2: octave_.store(value, std::memory_order_relaxed); break;
        case 3: tune_.store(value, std::memory_order_relaxed); break;
        case 4: sm_[kFine].set(value); break;
        case 5: sm_[kAccent].set(clamp_to(value, 0.0f, 1.0f)); break;
        case 6: sm_[kGain].set(clamp_to(value, 0.0f, 2.0f)); break;
        case 7: sm_[kCutoff].set(clamp_to(value, 20.0f, 2500.0f)); break;
        case 8: sm_[kResonance].set(clamp_to(value, 0.0f, 0.99f)); break;
        case 9: sm_[kEnvMod].set(clamp_to(value, 0.0f, 1.0f)); break;
        // The lower bound of 10 also keeps the divisor in render's decay_coefs above zero.
        case 10: sm_[kDecay].set(clamp_to(value, 10.0f, 3000.0f)); break;
        default: break;
    }
}

// Octave 3 with the other terms at zero gives 440 Hz, and one more volt gives 880. The wake-up
// code uses this form while render builds the same pitch from factors, so a change to the tuning
// must be made in both.
double KV5Acid::osc_hz(float pitch, float octave, float tune, float fine_cents) {
    const float e = pitch + (octave - 3.0f) + tune / 12.0f + fine_cents / 1200.0f;
    return 440.0 * std::exp2(static_cast<double>(e));
}

void KV5Acid::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices) return;
    Voice& v = voices_[voice];
    // The catch-up runs at the glide's target, not at its momentary pitch, and with the control
    // settings now in force. The filter and envelope states are left as they were.
    v.phase = synth::catch_up_phase(v.phase, ms,
                                    osc_hz(v.glide_target, octave_.load(std::memory_order_relaxed),
                                           tune_.load(std::memory_order_relaxed), sm_[kFine].get_target()));
}

void KV5Acid::panic() { reset_.raise(); }

bool KV5Acid::is_voice_internally_active(int voice) const {
    // Stage 0 is idle, 1 attack, 2 decay and 3 release.
    return voice >= 0 && voice < kMaxVoices && voices_[voice].stage != 0;
}

void KV5Acid::process(int frames, float sr) { render<false>(frames, sr); }

// Works in three steps: pick out the resting voices, run the frames for the others, then bring the
// resting ones up to date. kBeast is a compile-time switch, so the plain form has no second
// oscillator or LFO in its loop.
template <bool kBeast>
void KV5Acid::render(int frames, float sr) {
    frames = synth::block_frames(*this, frames, sr);
    if (frames == 0) return;
    if (reset_.take())
        for (Voice& v : voices_) v = Voice{};
    sm_.prepare(sr);
    // These are the shares of the old distance kept per frame, so the updates below step by 1 - k:
    // kG for the glide, kA attack, kR release, kF the accented filter envelope, kS the accent
    // level.
    const float kG = synth::time_constant(60.0f, sr);
    const float kA = synth::time_constant(3.0f, sr);
    const float kR = synth::time_constant(15.0f, sr);
    const float kF = synth::time_constant(200.0f, sr);
    const float kS = synth::time_constant(4.0f, sr);
    // A one-pole corner at 240.646 / (2 pi), about 38.3 Hz, for the DC blocker.
    const float kD = std::exp(-240.646f / sr);
    // The high-pass in the resonance path has its corner at 150 Hz; G is the solved gain of its
    // trapezoidal one-pole.
    const double hp_g = std::tan(150.0 * 3.14159265358979323846 / static_cast<double>(sr));
    const double G = hp_g / (1.0 + hp_g);
    const float hi_fc = 0.45f * sr;

    // d is in milliseconds. The amplitude falls 1.5 times as slowly as the filter envelope: Decay
    // 1000 gives time constants of 1000 and 1500 ms.
    auto decay_coefs = [sr](float d, float& aE, float& aM) {
        aE = 1.0f - std::exp(-1.0f / (d / 1000.0f * sr));
        aM = 1.0f - std::exp(-1.0f / (1.5f * d / 1000.0f * sr));
    };
    // While Decay stands still its two exponentials are computed once per block; when it moves,
    // the loop recomputes them each frame.
    const bool decay_cached = sm_[kDecay].settled();
    float aE = 0.0f, aM = 0.0f;
    if (decay_cached) decay_coefs(sm_.value(kDecay), aE, aM);
    // Equal-power crossfade: mix -1 gives gains 1 and 0, mix 0 gives 0.707 for both, mix 1 gives 0
    // and 1.
    auto mix_gains = [](float mix, float& c, float& s) {
        const float th = (mix + 1.0f) * 0.5f * kHalfPi;
        c = std::cos(th);
        s = std::sin(th);
    };
    const bool mix_cached = sm_[kMix].settled();
    float mix_c = 1.0f, mix_s = 0.0f;
    if (kBeast && mix_cached) mix_gains(sm_.value(kMix), mix_c, mix_s);

    const int wave = waveform_.load(std::memory_order_relaxed);
    const float octave = octave_.load(std::memory_order_relaxed);
    const float tune = tune_.load(std::memory_order_relaxed);
    const int wave2 = waveform2_.load(std::memory_order_relaxed);
    const float octave2 = octave2_.load(std::memory_order_relaxed);
    const float tune2 = tune2_.load(std::memory_order_relaxed);
    const int lfo_wave = std::clamp(lfo_wave_.load(std::memory_order_relaxed), 0, 3);
    const bool lfo_locked = lfo_sync_.load(std::memory_order_relaxed) == 1;
    const bool retrig = lfo_retrig_.load(std::memory_order_relaxed);
    const float locked_rate = kBeast && lfo_locked ? lfo_locked_rate() : 0.0f;
    const int nv = voice_count();
    // f = 440 2^(glide + Octave - 3 + Tune/12 + Fine/1200), as the product of
    // the block's 440 2^(Octave - 3 + Tune/12), the frame's 2^(Fine/1200) and
    // the voice's 2^glide.
    const float base1 = 440.0f * std::exp2((octave - 3.0f) + tune / 12.0f);
    const float base2 = kBeast ? 440.0f * std::exp2((octave2 - 3.0f) + tune2 / 12.0f) : 0.0f;
    // A fine value of 0 matches a multiplier of 1, so the pairs are consistent before the first
    // comparison in the loop.
    float fine_of = 0.0f, fine_mul = 1.0f, fine2_of = 0.0f, fine2_mul = 1.0f;

    // A voice at rest (no note, the gate low through the block) only writes
    // zeros and follows its V/Oct and gate; its power-off frames still reset
    // its envelopes as every voice's do.
    bool resting[kMaxVoices] = {};
    for (int vi = 0; vi < nv && skip_resting_voices; ++vi) {
        const Voice& v = voices_[vi];
        // A gate that was high must go through the full path even in stage 0, since its fall or a
        // pitch change still has to be handled.
        if (!awake(vi) || v.stage != 0 || synth::gate_high(v.gate.prev, synth::GateRule::kAboveHalf)) continue;
        bool low = true;
        // The scan covers the whole block, because a single high frame would start a note; an
        // input known to be zero needs no scan.
        if (!input_known_zero(synth::kGatePort, vi)) {
            const float* g = in(synth::kGatePort, vi);
            for (int i = 0; i < frames && low; ++i) low = !synth::gate_high(finite_or_zero(g[i]), synth::GateRule::kAboveHalf);
        }
        if (!low) continue;
        resting[vi] = true;
        std::memset(out(0, vi), 0, sizeof(float) * static_cast<size_t>(frames));
    }
    // Every awake voice at rest, Power on and every control standing still:
    // the frames have nothing left to do.
    bool idle_block = skip_resting_voices && sm_.value(kPower) >= synth::kPowerFloor;
    for (int k = 0; k < kSmootherCount && idle_block; ++k) idle_block = sm_[k].settled();
    for (int vi = 0; vi < nv && idle_block; ++vi) idle_block = !awake(vi) || resting[vi];

    for (int i = 0; i < frames && !idle_block; ++i) {
        sm_.advance();
        const float power = sm_.value(kPower);
        const double res = sm_.value(kResonance);
        // The curve rises fast at first: Resonance 0.5 already gives r = 0.777 / 0.950, about
        // 0.82.
        const double r = (1.0 - std::exp(-3.0 * res)) / kResonanceNorm;
        if (!decay_cached) decay_coefs(sm_.value(kDecay), aE, aM);
        if (kBeast && !mix_cached) mix_gains(sm_.value(kMix), mix_c, mix_s);

        if (power < synth::kPowerFloor) {
            for (int vi = 0; vi < nv; ++vi) {
                if (!awake(vi)) continue;
                Voice& v = voices_[vi];
                v.prev_pitch = bounded_sample(in(synth::kVoctPort, vi)[i]);
                // The gate is followed with Power off too, so a gate that rose in that time counts
                // as held, not as a new note, when Power returns.
                v.gate.prev = finite_or_zero(in(synth::kGatePort, vi)[i]);
                v.filter_env = v.amp = 0.0f;
                v.stage = 0;
                out(0, vi)[i] = 0.0f;
            }
            continue;
        }
        if (sm_.value(kFine) != fine_of) {
            fine_of = sm_.value(kFine);
            fine_mul = std::exp2(fine_of / 1200.0f);
        }
        if (kBeast && sm_.value(kFine2) != fine2_of) {
            fine2_of = sm_.value(kFine2);
            fine2_mul = std::exp2(fine2_of / 1200.0f);
        }
        const float f1_scale = base1 * fine_mul;
        const float f2_scale = base2 * fine2_mul;
        const float accent_amt = sm_.value(kAccent);
        const float gain = sm_.value(kGain);
        const float cutoff = sm_.value(kCutoff);
        const float env_mod = sm_.value(kEnvMod);
        const float lfo_depth = sm_.value(kLfoDepth);
        const float lfo_rate = lfo_locked ? locked_rate : sm_.value(kLfoRate);
        const float lfo_inc = std::clamp(lfo_rate, 0.001f, 0.49f * sr) / sr;

        for (int vi = 0; vi < nv; ++vi) {
            if (!awake(vi) || resting[vi]) continue;
            Voice& v = voices_[vi];
            // Pitch within +-1e6 V keeps the glide finite; the clamp below pins it.
            const float P = bounded_sample(in(synth::kVoctPort, vi)[i]);
            const synth::GateEdge edge = v.gate.step(in(synth::kGatePort, vi)[i], synth::GateRule::kAboveHalf);
            // Release can begin in the middle of an attack; amp continues from where it is, so
            // there is no jump.
            if (edge == synth::GateEdge::kFalling) {
                v.stage = 3;
            } else if (edge == synth::GateEdge::kRising) {
                const bool acc = finite_or_zero(in(synth::kVelPort, vi)[i]) > kAccentThreshold;
                // Only a start from silence clears the ladder and DC memories and sets the accent
                // level at once. A note retriggered while sounding keeps them, since clearing them
                // would click.
                if (v.stage == 0) {
                    v.s1 = v.s2 = v.s3 = v.s4 = 0.0f;
                    v.hp_z = 0.0f;
                    v.dc = 0.0f;
                    v.accent_level = acc ? 1.0f : 0.0f;
                }
                // A new gate lands on its pitch without a glide. amp is not reset, so a retrigger
                // attacks from the present level.
                v.glide = v.glide_target = P;
                v.accent = acc;
                v.filter_env = 1.0f;
                v.stage = 1;
                if (kBeast && retrig) v.lfo_phase = 0.0f;
            } else if (edge == synth::GateEdge::kHeld) {
                // A pitch step under a held gate is a slide: glide and accent get new targets but
                // the envelopes do not restart. The step between two frames must exceed 0.001 V,
                // or 1.2 cents, and a previous pitch at or below -990 starts no slide.
                if (std::fabs(P - v.prev_pitch) > 0.001f && v.prev_pitch > -990.0f) {
                    v.glide_target = P;
                    v.accent = finite_or_zero(in(synth::kVelPort, vi)[i]) > kAccentThreshold;
                }
            }
            v.prev_pitch = P;
            if (v.stage == 0) {
                out(0, vi)[i] = 0.0f;
                continue;
            }

            v.accent_level += ((v.accent ? 1.0f : 0.0f) - v.accent_level) * (1.0f - kS);
            v.glide += (v.glide_target - v.glide) * (1.0f - kG);
            // An accented note uses the fixed kF rate and ignores the Decay control.
            v.filter_env -= (v.accent ? 1.0f - kF : aE) * v.filter_env;
            switch (v.stage) {
                case 1:
                    // Aiming at 1.2 lets the exponential cross 1 in finite time; from 0 that takes
                    // ln 6, about 1.8 time constants.
                    v.amp += (1.2f - v.amp) * (1.0f - kA);
                    if (v.amp >= 1.0f) {
                        v.amp = 1.0f;
                        v.stage = 2;
                    }
                    break;
                // There is no sustain level: amp falls towards zero, and the stage lasts until the
                // gate drops or rises anew, or Power goes off.
                case 2: v.amp -= aM * v.amp; break;
                default:
                    v.amp -= (1.0f - kR) * v.amp;
                    // An exponential never reaches zero, so the voice is declared idle below
                    // 0.001.
                    if (v.amp < 0.001f) {
                        v.amp = 0.0f;
                        v.stage = 0;
                    }
                    break;
            }

            float lfo = 0.0f;
            if (kBeast) {
                v.lfo_phase += lfo_inc;
                // One subtraction is enough, as the increment is at most 0.49; the same holds for
                // the oscillator phases below.
                if (v.lfo_phase >= 1.0f) v.lfo_phase -= 1.0f;
                lfo = lfo_value(lfo_wave, v.lfo_phase);
            }

            // Once the glide stops changing, its exponential is no longer recomputed.
            if (v.glide != v.pow_of) {
                v.pow_of = v.glide;
                v.pow_glide = std::exp2(v.glide);
            }
            const float dt = clamp_osc_hz(f1_scale * v.pow_glide, sr) / sr;
            float x = kv5_osc(wave, v.phase, dt);
            v.phase += dt;
            if (v.phase >= 1.0f) v.phase -= 1.0f;
            if (kBeast) {
                const float dt2 = clamp_osc_hz(f2_scale * v.pow_glide, sr) / sr;
                const float x2 = kv5_osc(wave2, v.phase2, dt2);
                v.phase2 += dt2;
                if (v.phase2 >= 1.0f) v.phase2 -= 1.0f;
                x = mix_c * x + mix_s * x2;
            }

            v.dc += (x - v.dc) * (1.0f - kD);
            const double u = x - v.dc;

            const float acc_l = accent_amt * v.accent_level;
            // The sweep is in octaves. With filter_env 1, env_mod 0.5 and a full accent it is 3 *
            // (0.5 + 0.5) = 3, so a cutoff of 500 becomes 500 * 1.3 * 8 = 5200 Hz.
            float sweep = 3.0f * v.filter_env * (env_mod + 0.5f * acc_l);
            if (kBeast) sweep = 3.0f * lfo_depth * lfo + sweep;
            float fc = cutoff * (1.0f + 0.3f * acc_l) * std::exp2(sweep);
            // Written as a negated test so that NaN also falls to 20 Hz.
            if (!(fc >= 20.0f)) fc = 20.0f;
            if (fc > hi_fc) fc = hi_fc;

            const double xr = static_cast<double>(fc) * kHalfSqrt2 / sr;
            // g is the step of each ladder stage, k the feedback gain at full resonance, and m the
            // make-up gain. m is 1 at r = 0 and 2k / 17, about 2 at low cutoffs, at r = 1.
            const double g = (6.1922189 * xr + 0.00045522346) / (1.0 + 12.358354 * xr + 4.4156345 * xr * xr);
            const double k =
                ((((((xr + 7198.6997) * xr - 5837.7917) * xr - 476.47308) * xr + 614.95611) * xr + 213.87126) * xr +
                 16.998792);
            const double m = (r + 1.0) * (r * (k * (1.0 / 17.0) - 1.0) + 1.0);
            double s1 = v.s1, s2 = v.s2, s3 = v.s3, s4 = v.s4, z = v.hp_z;
            // The feedback is last frame's s4, less its low-passed part l, so the resonance
            // weakens below the 150 Hz corner.
            const double fb = r * k * s4;
            const double w = G * (fb - z);
            const double l = w + z;
            z = w + l;
            // The order matters: each stage uses the value its predecessor has just reached and
            // the one its successor had in the last frame. Neighbours load each other, hence the
            // terms from both sides.
            s1 += 2.0 * g * ((u - (fb - l)) - s1 + s2);
            s2 += g * (s1 - 2.0 * s2 + s3);
            s3 += g * (s2 - 2.0 * s3 + s4);
            s4 += g * (s3 - 2.0 * s4);
            s4 = std::clamp(s4, -kSqrt2, kSqrt2);
            s4 -= s4 * s4 * s4 * (1.0 / 6.0);
            v.s1 = static_cast<float>(s1);
            v.s2 = static_cast<float>(s2);
            v.s3 = static_cast<float>(s3);
            v.s4 = static_cast<float>(s4);
            v.hp_z = static_cast<float>(z);

            // amp sits inside the tanh, so a fading note also distorts less; power sits outside
            // and scales the result linearly.
            const float drive = static_cast<float>(0.3 * gain * (1.0f + acc_l) * v.amp * 2.0 * m * s4);
            out(0, vi)[i] = power * synth::tanh_exp(drive);
        }
    }
    // The last frame's pitch and gate are what following the inputs frame by frame would have
    // left; without them the next block could see a false edge or slide.
    for (int vi = 0; vi < nv; ++vi) {
        if (!resting[vi]) continue;
        Voice& v = voices_[vi];
        v.prev_pitch = bounded_sample(in(synth::kVoctPort, vi)[frames - 1]);
        v.gate.prev = finite_or_zero(in(synth::kGatePort, vi)[frames - 1]);
    }
}

template void KV5Acid::render<false>(int, float);
template void KV5Acid::render<true>(int, float);

KV5Beast::KV5Beast() : KV5Acid(364) {}

// Takes indices 11 to 21 itself and passes the others to the base class, which shares the same
// smoother bank.
void KV5Beast::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 11: waveform2_.store(saturate_int(value, INT_MIN, INT_MAX), std::memory_order_relaxed); break;
        case 12: octave2_.store(value, std::memory_order_relaxed); break;
        case 13: tune2_.store(value, std::memory_order_relaxed); break;
        case 14: sm_[kFine2].set(value); break;
        case 15: sm_[kMix].set(clamp_to(value, -1.0f, 1.0f)); break;
        case 16: lfo_wave_.store(saturate_int(value, 0, 3), std::memory_order_relaxed); break;
        case 17: sm_[kLfoRate].set(clamp_to(value, 0.01f, 100.0f)); break;
        case 18: lfo_division_.store(saturate_int(value, INT_MIN, INT_MAX), std::memory_order_relaxed); break;
        // Only the value 1 locks the LFO to the tempo; other values leave it on the rate control.
        case 19: lfo_sync_.store(saturate_int(value, INT_MIN, INT_MAX), std::memory_order_relaxed); break;
        case 20: lfo_retrig_.store(value > 0.5f, std::memory_order_relaxed); break;
        case 21: sm_[kLfoDepth].set(clamp_to(value, 0.0f, 1.0f)); break;
        default: KV5Acid::set_param(index, value); break;
    }
}

// render calls this once per block, so a tempo change reaches the LFO at the next block.
float KV5Acid::lfo_locked_rate() const {
    return sync_rate_hz(lfo_division_.load(std::memory_order_relaxed), global_bpm.load());
}

void KV5Beast::on_wake(int voice, float ms) {
    // The base call returns quietly on a bad index, so this check is needed before voices_ is
    // indexed here.
    if (voice < 0 || voice >= kMaxVoices) return;
    KV5Acid::on_wake(voice, ms);
    Voice& v = voices_[voice];
    v.phase2 = synth::catch_up_phase(v.phase2, ms,
                                     osc_hz(v.glide_target, octave2_.load(std::memory_order_relaxed),
                                            tune2_.load(std::memory_order_relaxed), sm_[kFine2].get_target()));
    // The same choice of rate as in render, but from the smoother's target, so the LFO wakes at
    // the rate now set.
    const float rate = lfo_sync_.load(std::memory_order_relaxed) == 1 ? lfo_locked_rate() : sm_[kLfoRate].get_target();
    v.lfo_phase = synth::catch_up_phase(v.lfo_phase, ms, rate);
}

void KV5Beast::process(int frames, float sr) { render<true>(frames, sr); }

}  // namespace tovra

TOVRA_DEFINE_CREATOR(KV5Acid) { return new ::tovra::KV5Acid(); }
TOVRA_DEFINE_CREATOR(KV5Beast) { return new ::tovra::KV5Beast(); }
