/*
 * Renders each voice sample by sample as two sine operators that modulate each other, then a
 * fractional-delay comb with a low-pass in its feedback, then a one-pole high-pass, all scaled at
 * the end by one envelope. Control changes arrive through set_param as smoother targets, and
 * process advances the smoothers once per frame before the voices read them. The costly
 * exponentials and tangents are kept per voice and worked out again when their key changes.
 * panic() only raises a flag, which process takes before it touches voice state.
 */
#include "modules/synths/cyan_bell.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "dsp/sanitize.h"
#include "node_factory.h"

namespace tovra {

namespace {
// The mask wraps an index only while kCombLength is a power of two: 4095 keeps the low 12 bits, so
// index -3 becomes 4093.
constexpr int kCombMask = CyanBell::kCombLength - 1;
}  // namespace

CyanBell::CyanBell() {
    synth::init_voice_flags(*this, 380);
    const float init[kParamCount] = {1.0f, 0.0f,    0.5f, 1.0f, 0.0f, 0.0f,  0.0f,   0.0f, 0.0f,    0.0f, 0.5f, 0.0f,
                                     1.0f, 1000.0f, 0.5f, 0.5f, 0.0f, 10.0f, 500.0f, 0.5f, 1000.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < kParamCount; ++i) sm_[i] = SmoothedParameter(init[i]);
}

void CyanBell::set_param(int index, float value) {
    using namespace synth;
    // One range per Param, in enum order; a new control needs its entry at the same place here and
    // in the constructor's defaults. Comb resonance stops at 0.99 to hold the feedback gain below
    // one. The comb frequency may take any value because process clamps it.
    static constexpr ParamRange kRanges[kParamCount] = {
        kAnyValue,     kAnyValue,  kUnitRange, {0.0f, 2.0f}, kAnyValue,  kAnyValue,     kUnitRange,    kAnyValue,
        kAnyValue,     kUnitRange, kUnitRange, kUnitRange,   kUnitRange, kAnyValue,     {0.0f, 0.99f}, kUnitRange,
        kBipolarRange, kTimeRange, kTimeRange, kUnitRange,   kTimeRange, kBipolarRange, kBipolarRange, kUnitRange};
    sm_.set_clamped(index, value, kRanges);
}

void CyanBell::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices) return;
    Voice& v = voices_[voice];
    v.clear_ringing();
    std::memset(comb_[voice], 0, sizeof comb_[voice]);
    // The phases catch up at the pitch the controls are heading for, with V/Oct left out as if it
    // were 0 V. A coarse setting of 12 adds one octave, giving 880 Hz.
    const double tune = sm_[kTune].get_target() / 12.0;
    const double car = tune + sm_[kCarCoarse].get_target() / 12.0 + sm_[kCarFine].get_target() / 1200.0;
    const double mod = tune + sm_[kModCoarse].get_target() / 12.0 + sm_[kModFine].get_target() / 1200.0;
    v.car_phase = synth::catch_up_phase(v.car_phase, ms, 440.0 * std::exp2(car));
    v.mod_phase = synth::catch_up_phase(v.mod_phase, ms, 440.0 * std::exp2(mod));
}

void CyanBell::panic() { reset_.raise(); }

bool CyanBell::is_voice_internally_active(int voice) const {
    // The comb may still ring when the envelope ends, but the output is multiplied by the
    // envelope's level, so that tail is inaudible.
    return voice >= 0 && voice < kMaxVoices && voices_[voice].env.active();
}

void CyanBell::process(int frames, float sr) {
    frames = synth::block_frames(*this, frames, sr);
    if (frames == 0) return;
    // Voice{} also drops the kept values and the write position. The comb lines live outside Voice
    // and need their own clearing.
    if (reset_.take()) {
        for (Voice& v : voices_) v = Voice{};
        std::memset(comb_, 0, sizeof comb_);
    }
    sm_.prepare(sr);
    const float hi = 0.49f * sr;
    // The tangent below has its pole at sr / 2; stopping at 0.45 sr keeps g at about 6.3 or less.
    const float hp_hi = 0.45f * sr;
    const float inv_sr = 1.0f / sr;
    const int nv = voice_count();
    for (int i = 0; i < frames; ++i) {
        sm_.advance();
        const float power = sm_.value(kPower);
        // With power off the smoothers still move, but gates, envelopes, phases and combs stand
        // still, so a voice resumes from its frozen state when power returns.
        if (power < synth::kPowerFloor) {
            for (int vi = 0; vi < nv; ++vi)
                if (awake(vi)) out(0, vi)[i] = 0.0f;
            continue;
        }
        const float dA = synth::segment_increment(sm_.value(kAttack), sr);
        const float dD = synth::segment_increment(sm_.value(kDecay), sr);
        const float dR = synth::segment_increment(sm_.value(kRelease), sr);
        const float sustain = sm_.value(kSustain);
        const float a_slope = sm_.value(kASlope), dr_slope = sm_.value(kDrSlope);
        const float tune = sm_.value(kTune) / 12.0f;
        const float car_off = sm_.value(kCarCoarse) / 12.0f + sm_.value(kCarFine) / 1200.0f;
        const float mod_off = sm_.value(kModCoarse) / 12.0f + sm_.value(kModFine) / 1200.0f;
        const float fm_depth = 4.0f * sm_.value(kFmDepth), env_fm = sm_.value(kEnvFm);
        const float car_fb = sm_.value(kCarFb), mod_fb = sm_.value(kModFb);
        const float cross = 4.0f * sm_.value(kCrossMod);
        const float comb_cut = sm_.value(kCombCut), comb_depth = 5.0f * sm_.value(kCombDepth);
        const float comb_res = sm_.value(kCombRes);
        // Damping 0 gives a step of 0.85 and damping 1 gives 0.05, so the feedback low-pass keeps
        // moving even at full damping.
        const float damp_k = (1.0f - sm_.value(kCombDamp)) * 0.8f + 0.05f;
        const float hp_track = sm_.value(kHpTrack) * 5000.0f;
        const float out_gain = power * sm_.value(kGain) * 0.15f;
        const float velocity = sm_.value(kVelocity);
        for (int vi = 0; vi < nv; ++vi) {
            if (!awake(vi)) continue;
            Voice& v = voices_[vi];
            const synth::GateEdge edge = v.gate.step(in(synth::kGatePort, vi)[i], synth::GateRule::kFromHalf);
            if (edge == synth::GateEdge::kRising) {
                v.env.gate_on();
                v.vel.capture(in(synth::kVelPort, vi)[i]);
            } else if (edge == synth::GateEdge::kFalling) {
                v.env.gate_off();
            }
            const float level = v.env.advance(dA, dD, dR, sustain, a_slope, dr_slope);

            const float p = tune + bounded_sample(in(synth::kVoctPort, vi)[i]);
            // The key must hold each value the kept result depends on, sr included; with one left
            // out, a change in it would be missed.
            const float pitch_key[4] = {p, car_off, mod_off, sr};
            Voice::Pitch pitch;
            if (!v.pitch.find(pitch_key, pitch)) {
                // rc is the carrier's ratio to 440 Hz before clamping; the high-pass corner tracks
                // it too.
                pitch.rc = std::exp2(p + car_off);
                pitch.car_inc = synth::clamp_low_nan(440.0f * pitch.rc, 0.01f, hi) * inv_sr;
                pitch.mod_inc = synth::clamp_low_nan(440.0f * std::exp2(p + mod_off), 0.01f, hi) * inv_sr;
                v.pitch.keep(pitch_key, pitch);
            }
            const float rc = pitch.rc, car_inc = pitch.car_inc, mod_inc = pitch.mod_inc;

            // env_fm blends a fixed depth with one that follows the envelope: at 0.5 and level 0.2
            // the factor is 0.5 + 0.1 = 0.6.
            const float fm = fm_depth * ((1.0f - env_fm) + env_fm * level);
            // Both operators read outputs of earlier frames, which breaks the loop between them,
            // so the histories may shift only after both are computed. The modulation sums are in
            // radians and are scaled to turns to match the phases.
            const float carrier = fast_sin(v.car_phase + (fm * v.m1 + car_fb * (v.c1 + v.c2)) * synth::kTurnsPerRadian);
            const float modulator =
                fast_sin(v.mod_phase + (cross * v.c1 + mod_fb * (v.m1 + v.m2)) * synth::kTurnsPerRadian);
            v.c2 = v.c1;
            v.c1 = carrier;
            v.m2 = v.m1;
            v.m1 = modulator;
            v.car_phase = synth::wrap_phase(v.car_phase, car_inc);
            v.mod_phase = synth::wrap_phase(v.mod_phase, mod_inc);

            // Comb: a fractional delay of sr / fk samples, damped in the feedback.
            const float mod_in = bounded_sample(in(kCombModPort, vi)[i]);
            const float comb_key[4] = {mod_in, comb_cut, comb_depth, sr};
            Voice::CombDelay delay;
            if (!v.comb_delay.find(comb_key, delay)) {
                const float fk = synth::clamp_low_nan(comb_cut * std::exp2(comb_depth * mod_in), 20.0f, hi);
                // At 44100 Hz and fk 1000 the delay is 44.1 samples: di 44, df 0.1. At high rates
                // the line length sets the limit, as 96000 / 20 = 4800 is more than 4095.
                const float d = clamp_to(sr / fk, 1.0f, static_cast<float>(kCombLength - 1));
                delay.di = static_cast<int>(d);
                delay.df = d - static_cast<float>(delay.di);
                v.comb_delay.keep(comb_key, delay);
            }
            const int di = delay.di;
            const float df = delay.df;
            float* line = comb_[vi];
            // The read must come before this frame's write: at a delay of 4095 the second tap
            // falls on the write slot, which still holds the oldest sample.
            const float y = (1.0f - df) * line[(v.write - di) & kCombMask] + df * line[(v.write - di - 1) & kCombMask];
            v.damp += (y - v.damp) * damp_k;
            const float x = carrier + comb_res * v.damp;
            line[v.write] = x;
            v.write = (v.write + 1) & kCombMask;

            // Pitch-tracking trapezoidal one-pole high-pass.
            const float hp_key[3] = {rc, hp_track, sr};
            float G;
            if (!v.high_pass.find(hp_key, G)) {
                const float fh = synth::clamp_low_nan(20.0f + hp_track * rc, 20.0f, hp_hi);
                const float g = std::tan(kPi * fh * inv_sr);
                G = g / (1.0f + g);
                v.high_pass.keep(hp_key, G);
            }
            // hp_z is the integrator state and lp the low-passed signal; the high-pass is what
            // remains, x - lp, taken at the output.
            const float w = G * (x - v.hp_z);
            const float lp = v.hp_z + w;
            v.hp_z += 2.0f * w;

            out(0, vi)[i] = out_gain * v.vel.level(velocity) * level * (x - lp);
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(CyanBell) { return new ::tovra::CyanBell(); }
