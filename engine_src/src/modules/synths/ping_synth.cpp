/*
 * Renders each awake voice as one oscillator or noise source multiplied by a rise-and-decay
 * envelope and a velocity gain. process() takes a pending panic reset first, refreshes the
 * pink-noise coefficients if the rate changed, sets resting voices aside, then steps the smoothers
 * once per frame and runs the remaining voices. A gate edge starts the envelope, whose stage then
 * decides whether the voice sounds, is reported as active and may be skipped. Parameter changes
 * arrive as smoother targets or plain values, and panic() only raises a flag, so voice state is
 * cleared inside process().
 */
#include "modules/synths/ping_synth.h"

#include <cmath>
#include <cstring>

#include "modules/gate_rows.h"
#include "dsp/fast_math.h"
#include "modules/drums/drum_conventions.h"
#include "modules/oscillators/osc_common.h"
#include "modules/synths/synth_common.h"
#include "node_factory.h"

namespace tovra {

std::atomic<uint64_t> g_ping_instance_seq{0};

namespace {

constexpr float kPowerFloor = 0.001f;
// Corner angular frequencies of the seven pink-noise poles and their weights.
constexpr float kPinkCorner[7] = {37.699112f, 131.88783f, 461.40067f, 1614.1798f, 5647.0986f, 19756.0f, 69115.04f};
constexpr float kPinkWeight[7] = {1.3673885f, 0.4821401f, 0.2210188f, 0.1299388f,
                                  0.0595722f, 0.041434f,  0.0115479f};

}  // namespace

PingSynth::PingSynth() {
    init_synth_voice_flags(*this, 394);
    // The values follow the order of the Smoothed enum: Power, Tune, Fine, Decay in ms, Curve.
    const float defaults[kSmoothedCount] = {1.0f, 0.0f, 0.0f, 500.0f, 0.0f};
    for (int k = 0; k < kSmoothedCount; ++k) sm[k] = SmoothedParameter(defaults[k]);
    instance_seed = next_class_instance_seed(g_ping_instance_seq, kSeedSalt);
    reseed_all();
}

// Restarts the noise streams from the stored instance_seed, which must therefore be set before the
// first call.
void PingSynth::reseed_all() {
    for (int v = 0; v < kMaxVoices; ++v) seed_voice_stream(voices[v].rng, instance_seed, v);
}

void PingSynth::set_param(int index, float value) {
    // A NaN or infinity is dropped and the previous setting stays.
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: sm[kPower].set(value); break;
        case 1: octave = rounded_index(value, 0, 4); break;
        case 2: sm[kTune].set(clamped(value, -24.0f, 24.0f)); break;
        case 3: sm[kFine].set(clamped(value, -100.0f, 100.0f)); break;
        case 4: wave = rounded_index(value, 0, 5); break;
        case 5: sm[kDecay].set(clamped(value, 3.0f, 5000.0f)); break;
        case 6: sm[kCurve].set(clamped(value, -1.0f, 1.0f)); break;
        case 7: retrig = value >= 0.5f; break;
        default: break;
    }
}

// Follows the envelope and not the gate, so a voice stays active after its gate falls until the
// decay has run out.
bool PingSynth::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    return voices[voice].stage != 0;
}

void PingSynth::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices) return;
    Voice& s = voices[voice];
    for (float& b : s.pink) b = 0.0f;
    s.prev_white = 0.0f;
    s.tri = 0.0f;
    // The pitch here comes from the control targets alone; the V/Oct inlet is not read.
    const double hz = 440.0 * std::exp2(static_cast<double>(octave - 2) + sm[kTune].get_target() / 12.0 +
                                        sm[kFine].get_target() / 1200.0);
    s.phase = synth::catch_up_phase(s.phase, ms, hz);
    if (s.phase < 0.0f) s.phase += 1.0f;
    // Adding 1 to a tiny negative phase can round to exactly 1.0, which lies outside the range;
    // that and a NaN both become 0.
    if (!(s.phase >= 0.0f && s.phase < 1.0f)) s.phase = 0.0f;
}

void PingSynth::panic() { reset_requested_.raise(); }

void PingSynth::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    for (Voice& s : voices) s = Voice();
    // Assigning Voice() also replaced the generators, so they need seeding again.
    reseed_all();
    // No valid rate equals 0, so the next prepare_pink() recomputes its coefficients.
    pink_sr_ = 0.0f;
    forget_smoother_rates(sm, kSmoothedCount);
}

void PingSynth::prepare_pink(float sr) {
    if (sr == pink_sr_) return;
    pink_sr_ = sr;
    for (int k = 0; k < 7; ++k) {
        pink_pole_[k] = std::exp(-kPinkCorner[k] / sr);
        // Scaling by one minus the pole keeps each filter's gain at DC equal to its weight,
        // whatever the sample rate.
        pink_weight_[k] = (1.0f - pink_pole_[k]) * kPinkWeight[k];
    }
}

void PingSynth::process(int frames, float sr) {
    apply_pending_reset();
    if (frames > kMaxFrames) frames = kMaxFrames;
    if (num_outputs < 1 || num_inputs < 3 || !(sr > 0.0f)) return;
    const int nv = voice_count();
    prepare_pink(sr);

    // Envelope progress per frame for a 5 ms rise: at 48 kHz 1/240, so 240 frames.
    const float rise_inc = 1000.0f / (5.0f * sr);
    const float f_top = 0.49f * sr;
    const float leak = 1.0f - 31.415926f / sr;
    const float base = static_cast<float>(octave - 2);
    const int w = wave;
    const bool pitched = w < kWhite;

    // A voice whose envelope rests and that gets no gate in the block stays
    // silent throughout, and nothing of it moves: its row is zeroed here and
    // its frames skipped.
    uint32_t resting = 0;
    if (skip_silence_) {
        resting = rest_silent_voices(
            *this, voices, nv, 1, frames, [](const Voice& s) { return s.stage == 0; },
            [&](Voice& s) { ++silent_blocks_; });
    }
    // With every awake voice at rest, a frame has only the module's own
    // state to move.
    const bool all_resting = resting == awake_voice_mask(*this, nv);

    for (int i = 0; i < frames; ++i) {
        float p[kSmoothedCount];
        for (int k = 0; k < kSmoothedCount; ++k) p[k] = sm[k].step(sr);
        // With the power down the smoothers still move, but envelopes, phases and the stored gates
        // of the voices stand still.
        if (p[kPower] < kPowerFloor) {
            synth::for_each_awake_voice(*this, [&](int v) {
                if (!((resting >> v) & 1u)) synth::write_silence(*this, v, i, 1);
            });
            continue;
        }
        if (all_resting) continue;
        // At 500 ms and 48 kHz this is 1/24000, a decay of 24000 frames.
        const float decay_inc = 1000.0f / (p[kDecay] * sr);
        const float c = p[kCurve];
        const float shift = base + p[kTune] / 12.0f + p[kFine] / 1200.0f;

        for (int v = 0; v < nv; ++v) {
            if (!awake(v) || ((resting >> v) & 1u)) continue;
            Voice& s = voices[v];
            float* o = out(0, v);
            const float g = finite_or_zero(in(1, v)[i]);
            if (g >= 0.5f && s.gate < 0.5f) {
                s.stage = 1;
                s.phase_env = 0.0f;
                // The rise starts from the present level, so a retrigger does not jump: from 0.4,
                // halfway through the rise gives 0.7.
                s.start = s.level;
                s.velocity = capture_velocity(*this, v, i);
                s.vel_gain = velocity_curve_gain(s.velocity);
                if (retrig) s.phase = s.tri = 0.0f;
            }
            // Stored after the edge test, which needs the previous frame's gate.
            s.gate = g;

            if (s.stage == 1) {
                s.phase_env += rise_inc;
                if (s.phase_env < 1.0f) {
                    s.level = s.start + s.phase_env * (1.0f - s.start);
                } else {
                    s.level = s.start = 1.0f;
                    s.stage = 2;
                    s.phase_env = 0.0f;
                }
            } else if (s.stage == 2) {
                s.phase_env += decay_inc;
                if (s.phase_env >= 1.0f) {
                    s.level = 0.0f;
                    s.stage = 0;
                } else if (c < 0.0f) {
                    // Negative curves hold, then drop: at -1 the exponent is 5, and halfway
                    // through the level is still about 0.97.
                    s.level = s.start * (1.0f - std::pow(s.phase_env, 1.0f - 4.0f * c));
                } else if (c > 0.0f) {
                    // Positive curves drop early: at 1 the level halfway is about 0.03.
                    s.level = s.start * std::pow(1.0f - s.phase_env, 1.0f + 4.0f * c);
                } else {
                    s.level = s.start * (1.0f - s.phase_env);
                }
            }
            // Also catches the frame on which the decay ends. The oscillator phase is not advanced
            // while idle.
            if (s.stage == 0) {
                o[i] = 0.0f;
                continue;
            }

            float y;
            if (pitched) {
                const float x = clamped(finite_or_zero(in(0, v)[i]) + shift, -32.0f, 32.0f);
                float f = 440.0f * fast_exp2(x);
                if (f > f_top) f = f_top;
                // Written as a negated test so that a NaN also becomes 1 Hz.
                if (!(f >= 1.0f)) f = 1.0f;
                const float dt = f / sr;
                const float ph = s.phase;
                switch (w) {
                    case kSine: y = std::sin(kTwoPi * ph); break;
                    case kSaw: y = osc::blep_saw(ph, dt); break;
                    case kSquare: y = osc::blep_pulse(ph, dt, 0.5f); break;
                    default:
                        // Triangle: a leaky sum of the square. Half a period has 1 / (2 dt)
                        // frames, so steps of 4 dt add up to a swing of 2, about -1 to 1, while
                        // the leak drains any offset.
                        s.tri = s.tri * leak + 4.0f * dt * osc::blep_pulse(ph, dt, 0.5f);
                        y = s.tri;
                        break;
                }
                s.phase = osc::advance_phase(ph, dt);
            } else {
                const float x = rand_bipolar_mantissa(s.rng.next());
                if (w == kWhite) {
                    y = x;
                } else {
                    float sum = 0.0f;
                    for (int k = 0; k < 7; ++k) {
                        s.pink[k] = pink_weight_[k] * x + pink_pole_[k] * s.pink[k];
                        sum += s.pink[k];
                    }
                    y = (sum + 0.0080598f * x + 0.00516905f * (x + s.prev_white)) * 10.490596f;
                    s.prev_white = x;
                }
            }
            o[i] = finite_or_zero(y * s.level * s.vel_gain);
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(PingSynth) { return new PingSynth(); }
