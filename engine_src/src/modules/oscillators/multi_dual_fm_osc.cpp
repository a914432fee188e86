/*
 * Renders polyphonic voices from two oscillators in which the second modulates the first. For each
 * frame, process steps the smoothers once, then for each awake voice renders oscillator 2, feeds
 * its sample into oscillator 1 and crossfades the pair into the output. The modulation shifts
 * either the read phase or the frequency, depending on one mode shared by both oscillators. Phase,
 * pink filter and noise state are kept per oscillator and voice, so voices don't disturb one
 * another.
 */
#include "modules/oscillators/multi_dual_fm_osc.h"

#include <algorithm>
#include <cmath>

#include "dsp/fast_math.h"
#include "dsp/param_values.h"
#include "dsp/random.h"
#include "modules/oscillators/osc_common.h"
#include "node_factory.h"

namespace tovra {

namespace {

enum Inlet : int { kVOct = 0, kPitchMod = 1, kO2Fm = 2, kPwMod = 3, kGate = 4 };

// Paul Kellet's pink filter over white noise w; b[6] is the delayed term.
inline float pink_step(float (&b)[7][kMaxVoices], int v, float w) {
    b[0][v] = 0.99886f * b[0][v] + 0.0555179f * w;
    b[1][v] = 0.99332f * b[1][v] + 0.0750759f * w;
    b[2][v] = 0.969f * b[2][v] + 0.153852f * w;
    b[3][v] = 0.8665f * b[3][v] + 0.3104856f * w;
    b[4][v] = 0.55f * b[4][v] + 0.5329522f * w;
    b[5][v] = -0.7616f * b[5][v] - 0.016898f * w;
    // Sum before b[6] is overwritten: it still holds the previous sample's noise here.
    const float pink = b[0][v] + b[1][v] + b[2][v] + b[3][v] + b[4][v] + b[5][v] + b[6][v] + 0.5362f * w;
    b[6][v] = 0.115926f * w;
    return pink;
}

// p is in turns. The triangle starts at its peak: p = 0 gives 1, 0.25 gives 0 and 0.5 gives -1.
// Noise shapes never get here, because render_osc returns first.
inline float shape_value(int shape, float p, float dt, float pw) {
    switch (shape) {
        case MultiDualFMOsc::kSine: return fast_sin(p);
        case MultiDualFMOsc::kSaw: return osc::blep_saw(p, dt);
        case MultiDualFMOsc::kTriangle: return 2.0f * std::fabs(2.0f * p - 1.0f) - 1.0f;
        default: return osc::blep_pulse(p, dt, pw);
    }
}

}  // namespace

MultiDualFMOsc::MultiDualFMOsc() {
    osc::touch_zero_row();
    type_id = 88;
    is_poly = true;
    gate_port = kGate;
    seed_noise();
}

void MultiDualFMOsc::seed_noise() {
    // Per instance: the address folded to 32 bits, spread per voice and oscillator.
    const uint64_t a = reinterpret_cast<uintptr_t>(this);
    // a is widened to 64 bits so that the shift by 32 stays defined where pointers are 32 bits
    // wide.
    const uint32_t h = static_cast<uint32_t>(a) ^ static_cast<uint32_t>(a >> 32);
    for (int v = 0; v < kMaxVoices; ++v) {
        for (int k = 0; k < 2; ++k) {
            // The factor 2v + 1 + k differs for every pair: voice 0 gets 1 and 2, voice 1 gets 3
            // and 4.
            uint32_t s = h ^ (0x9E3779B9u * static_cast<uint32_t>(2 * v + 1 + k));
            // A xorshift state of zero would stay zero and silence the noise.
            if (s == 0) s = 0x1234ABCDu;
            for (int n = 0; n < 3; ++n) xorshift32_step(s);
            noise_[k][v] = s;
        }
    }
}

void MultiDualFMOsc::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == 8) {
        fm21_.set(value);
        return;
    }
    if (index == 18) {
        fm_mode_ = param_truncate(value);
        return;
    }
    if (index == 19) {
        mix_.set(std::clamp(value, -1.0f, 1.0f));
        return;
    }
    if (index == 14) {
        o2_fm_.set(value);
        return;
    }
    if (index < 0 || index > 17) return;
    Osc& o = osc_[index < 9 ? 0 : 1];
    // Oscillator 2's layout is oscillator 1's with the O2 FM depth after Pitch Mod.
    int slot = index < 9 ? index : index - 9;
    // Index 14 has already returned, so the later slots shift by one more: 13 maps to slot 4, 15
    // to slot 5 and 17 to slot 7.
    if (index >= 15) slot = index - 10;
    switch (slot) {
        case 0: o.shape = std::clamp(param_truncate(value), 0, 5); break;
        case 1: o.octave = value; break;
        case 2: o.tune = value; break;
        case 3: o.fine.set(value); break;
        case 4: o.pitch_mod.set(value); break;
        case 5: o.pw.set(std::clamp(value, -1.0f, 1.0f)); break;
        case 6: o.pw_mod.set(std::clamp(value, -1.0f, 1.0f)); break;
        case 7: o.retrig = value > 0.5f; break;
        default: break;
    }
}

float MultiDualFMOsc::white(int k, int v) { return xorshift_bipolar31(xorshift32_step(noise_[k][v])); }

// m is the modulation already scaled by its depth. The noise shapes ignore pitch and m and leave
// the stored phase where it was.
float MultiDualFMOsc::render_osc(int k, int v, const Frame& fr, float vo, float pm, float pwm, float m, bool phase_mode,
                                 float sr) {
    const Osc& o = osc_[k];
    if (o.shape == kPink) return 0.11f * pink_step(pink_[k], v, white(k, v));
    if (o.shape == kWhite) return white(k, v);
    // Pitch in octaves from 440 Hz: octave 3 with everything else at zero gives 440, and octave 4
    // with tune -12 gives 440 again.
    float x = (o.octave - 3.0f) + vo + pm * fr.pitch_mod + o.tune / 12.0f + fr.fine / 1200.0f;
    x = std::clamp(x, -32.0f, 32.0f);
    float f = 440.0f * fast_exp2(x);
    float p = phase_[k][v];
    if (phase_mode)
        p = osc::read_phase(p, 2.0f * m);
    else
        f += 1000.0f * m;
    // Frequency modulation can push f below zero: 440 Hz with m = -1 gives -560, which is held at
    // 0.001, so the phase never runs backwards. The upper limit keeps dt under half a turn.
    f = f < 0.001f ? 0.001f : std::min(f, 0.49f * sr);
    const float dt = f / sr;
    const float w = osc::pulse_width(fr.pw, pwm, fr.pw_mod);
    const float s = shape_value(o.shape, p, dt, w);
    // Advances the stored phase, not the shifted p, so a phase offset lasts one sample and doesn't
    // build up.
    phase_[k][v] = osc::advance_phase(phase_[k][v], dt);
    return s;
}

void MultiDualFMOsc::process(int frames, float sr) {
    // Written as a negated comparison so that a NaN sample rate is rejected too.
    if (frames < 1 || !(sr > 0.0f) || !osc::has_output(this, 0)) return;
    Osc& o1 = osc_[0];
    Osc& o2 = osc_[1];
    osc::prepare_smoothers({&o1.fine, &o1.pitch_mod, &o1.pw, &o1.pw_mod, &fm21_, &mix_, &o2.fine, &o2.pitch_mod,
                            &o2_fm_, &o2.pw, &o2.pw_mod},
                           sr);
    const bool phase_mode = fm_mode_ != 0;
    const bool any_retrig = o1.retrig || o2.retrig;
    const int voices = voice_count();
    // 2 lies outside the range set_param allows for the mix, which forces the gains to be computed
    // on the first frame.
    float last_mix = 2.0f, c1 = 1.0f, c2 = 0.0f;
    for (int i = 0; i < frames; ++i) {
        // Smoothers advance outside the voice loop; inside it they would run faster with more
        // voices.
        const Frame f1{o1.fine.advance(), o1.pitch_mod.advance(), o1.pw.advance(), o1.pw_mod.advance()};
        const float fm21 = fm21_.advance();
        const float mix = mix_.advance();
        const Frame f2{o2.fine.advance(), o2.pitch_mod.advance(), o2.pw.advance(), o2.pw_mod.advance()};
        const float o2_fm = o2_fm_.advance();
        if (mix != last_mix) {
            // Equal-power crossfade: -1 oscillator 1 alone, +1 oscillator 2 alone.
            const float theta = (mix + 1.0f) * kPi * 0.25f;
            // A mix of 0 gives a quarter of pi, so both gains are about 0.707 and their squares
            // sum to 1.
            c1 = std::cos(theta);
            c2 = std::sin(theta);
            last_mix = mix;
        }
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            if (any_retrig) {
                const float g = osc::input(osc::inlet(this, kGate, v)[i]);
                // Only a rising edge through 0.5 resets, and it does so before rendering, so this
                // very frame reads from phase 0.
                if (g >= 0.5f && last_gate_[v] < 0.5f) {
                    if (o1.retrig) phase_[0][v] = 0.0f;
                    if (o2.retrig) phase_[1][v] = 0.0f;
                }
                last_gate_[v] = g;
            } else {
                // Tracked even with retrigger off; otherwise switching it on during a held gate
                // would look like a new edge.
                last_gate_[v] = osc::input(osc::inlet(this, kGate, v)[i]);
            }
            const float vo = osc::input(osc::inlet(this, kVOct, v)[i]);
            const float pm = osc::input(osc::inlet(this, kPitchMod, v)[i]);
            const float pwm = osc::input(osc::inlet(this, kPwMod, v)[i]);
            const float efm = osc::input(osc::inlet(this, kO2Fm, v)[i]);
            const float s2 = render_osc(1, v, f2, vo, pm, pwm, efm * o2_fm, phase_mode, sr);
            // Takes s2 before the mix gain, so oscillator 2 still modulates at mix -1, where it
            // isn't heard itself.
            const float s1 = render_osc(0, v, f1, vo, pm, pwm, s2 * fm21, phase_mode, sr);
            out(0, v)[i] = 0.15f * (s1 * c1 + s2 * c2);
        }
    }
}

// process skips sleeping voices, so their phases stand still; this moves both on from the time
// asleep and the base tuning, without the pitch inlets.
void MultiDualFMOsc::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices || !std::isfinite(ms)) return;
    for (int k = 0; k < 2; ++k)
        phase_[k][voice] = wake_catch_up(phase_[k][voice], ms, osc_[k].octave, osc_[k].tune, osc_[k].fine.get_target());
}

// Clears running state but keeps parameters. With last_gate_ at zero, a gate still held high
// counts as a new edge on the next frame, and reseeding from the same address restarts the same
// noise sequence.
void MultiDualFMOsc::panic() {
    for (int k = 0; k < 2; ++k)
        for (int v = 0; v < kMaxVoices; ++v) {
            phase_[k][v] = 0.0f;
            for (int b = 0; b < 7; ++b) pink_[k][b][v] = 0.0f;
        }
    for (float& g : last_gate_) g = 0.0f;
    seed_noise();
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MultiDualFMOsc) { return new MultiDualFMOsc(); }
