/*
 * Renders a polyphonic voice of two detuned sine carriers, each phase-modulated by its own sine
 * modulator, with one envelope for loudness and one for modulation depth. For each frame the block
 * loop advances the smoothed controls and the shared vibrato, then every awake voice. Voices at
 * rest take shorter paths that output silence but keep phases, modulator memories and gate history
 * as full rendering would leave them, so a change to the full path has to be mirrored there.
 * Parameter changes only set targets, and a panic only raises a flag that the next block acts on.
 */
#include "modules/synths/copper_chime.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "dsp/sanitize.h"
#include "node_factory.h"

namespace tovra {

CopperChime::CopperChime() {
    synth::init_voice_flags(*this, 336);
    // Indexed by parameter, like the range table in set_param, so both must keep the same order:
    // the fourth default, 1.414, belongs to the fourth range, 0.25 to 4.
    const float init[kParamCount] = {1.0f, 0.0f, 1.0f,    1.414f, 8.7f,  0.6f,    1.0f, 2.0f,
                                     0.0f, 5.0f, 4000.0f, 0.0f,   40.0f, 2000.0f, 0.0f};
    for (int i = 0; i < kParamCount; ++i) sm_[i] = SmoothedParameter(init[i]);
}

void CopperChime::set_param(int index, float value) {
    using namespace synth;
    static constexpr ParamRange kRanges[kParamCount] = {
        kAnyValue,  kAnyValue,  {0.0f, 2.0f}, {0.25f, 4.0f}, {0.0f, 30.0f}, kUnitRange, kUnitRange, {0.0f, 12.0f},
        kUnitRange, kTimeRange, kTimeRange,   kUnitRange,    kTimeRange,    kTimeRange, kUnitRange};
    sm_.set_clamped(index, value, kRanges);
}

void CopperChime::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices) return;
    Voice& v = voices_[voice];
    v.mem1 = v.mem2 = 0.0f;
    // Works from the control targets, not their smoothed values, and leaves out V/Oct and vibrato:
    // with Tune at 12 the base is 880 Hz.
    const double base = 440.0 * std::exp2(static_cast<double>(sm_[kTune].get_target()) / 12.0);
    const double det = static_cast<double>(sm_[kDetune].get_target()) / 1200.0;
    const double dn = std::exp2(-det), up = std::exp2(det);
    const double ratio = sm_[kRatio].get_target();
    // Same order as the increments in increments_of: lower carrier, its modulator, upper carrier,
    // and a second modulator that follows the undetuned pitch.
    const double hz[4] = {base * dn, ratio * base * dn, base * up, ratio * base};
    for (int k = 0; k < 4; ++k) v.phase[k] = synth::catch_up_phase(v.phase[k], ms, hz[k]);
}

void CopperChime::panic() { reset_.raise(); }

bool CopperChime::is_voice_internally_active(int voice) const {
    return voice >= 0 && voice < kMaxVoices && voices_[voice].amp.active();
}

void CopperChime::process(int frames, float sr) {
    frames = synth::block_frames(*this, frames, sr);
    if (frames == 0) return;
    // Taken only after the empty-block return above, so a panic raised before an empty block stays
    // pending until one with frames.
    if (reset_.take()) {
        for (Voice& v : voices_) v = Voice{};
        vib_phase_ = 0.0f;
        sm_.snap_all();
    }
    sm_.prepare(sr);
    const float inv_sr = 1.0f / sr;
    const int nv = voice_count();
    // A resting voice only moves its phases on; the modulator memories take
    // the sines of the phases of its last rendered frame.
    bool resting[kMaxVoices] = {};
    float last_mod_phase[kMaxVoices][2];
    bool rendered[kMaxVoices] = {};
    // Decided once for the whole block: a resting voice has no high gate in any frame, so its
    // branch below can leave out edge detection and envelopes.
    for (int vi = 0; vi < nv; ++vi) resting[vi] = skip_resting_voices && awake(vi) && voice_at_rest(voices_[vi], vi, frames);
    if (rest_whole_block(frames, sr, resting)) return;
    for (int i = 0; i < frames; ++i) {
        sm_.advance();
        const float vib_rate = sm_.value(kVibRate), vib_depth = sm_.value(kVibDepth);
        // Vibrato in octaves: a depth of 2 swings by 2/24 = 1/12, one semitone each way.
        const float vib = (vib_depth > 0.0f && vib_rate > 0.0f) ? vib_depth * fast_sin(vib_phase_) / 24.0f : 0.0f;
        vib_phase_ = synth::wrap_phase(vib_phase_, vib_rate * inv_sr);
        const float power = sm_.value(kPower);
        // Below the floor only the controls and the vibrato clock move on. Envelopes and phases
        // stand still, so a voice resumes where it stopped.
        if (power < synth::kPowerFloor) {
            for (int vi = 0; vi < nv; ++vi)
                if (awake(vi)) out(0, vi)[i] = 0.0f;
            continue;
        }
        const float dA = synth::segment_increment(sm_.value(kAttack), sr);
        const float dD = synth::segment_increment(sm_.value(kDecay), sr);
        const float dB = synth::segment_increment(sm_.value(kBrightDecay), sr);
        const float dR = synth::segment_increment(sm_.value(kRelease), sr);
        const float sustain = sm_.value(kSustain);
        const float tune = sm_.value(kTune) / 12.0f + vib;
        const float det = sm_.value(kDetune) / 1200.0f;
        const float ratio = sm_.value(kRatio);
        const float index = sm_.value(kIndex), index_env = sm_.value(kIndexEnv);
        const float out_gain = power * sm_.value(kGain) * 0.5f * 0.15f;
        const float velocity = sm_.value(kVelocity);
        for (int vi = 0; vi < nv; ++vi) {
            if (!awake(vi)) continue;
            Voice& v = voices_[vi];
            if (resting[vi]) {
                const float p = bounded_sample(in(synth::kVoctPort, vi)[i]) + tune;
                const Increments step = increments_of(v, p, det, ratio, sr);
                // Saved before the phases move, because the full path below also takes its
                // modulator sines before advancing.
                last_mod_phase[vi][0] = v.phase[1];
                last_mod_phase[vi][1] = v.phase[3];
                rendered[vi] = true;
                for (int k = 0; k < 4; ++k) v.phase[k] = synth::wrap_phase(v.phase[k], step.inc[k]);
                out(0, vi)[i] = 0.0f;
                continue;
            }
            const synth::GateEdge edge = v.gate.step(in(synth::kGatePort, vi)[i], synth::GateRule::kFromHalf);
            if (edge == synth::GateEdge::kRising) {
                v.amp.gate_on();
                v.bright.gate_on();
                // Velocity is read only at the rising edge; later changes on that input do not
                // affect a held note.
                v.vel.capture(in(synth::kVelPort, vi)[i]);
            } else if (edge == synth::GateEdge::kFalling) {
                v.amp.gate_off();
                v.bright.gate_off();
            }
            const float level = v.amp.advance(dA, dD, dR, sustain);
            // Shares attack, release and sustain with the loudness envelope; only the decay is its
            // own.
            const float bright = v.bright.advance(dA, dB, dR, sustain);

            const float p = bounded_sample(in(synth::kVoctPort, vi)[i]) + tune;
            const Increments step = increments_of(v, p, det, ratio, sr);
            const float* inc = step.inc;

            // The envelope share fades between a fixed depth and one that follows the envelope.
            // Index 1, share 0.6 and envelope 0.5 give 4 * (0.4 + 0.3) = 2.8 radians, about 0.45
            // turns.
            const float depth = 4.0f * index * ((1.0f - index_env) + index_env * bright) * synth::kTurnsPerRadian;
            // The carriers use the modulator sines of the previous frame, so the memories must be
            // refreshed after both are computed.
            const float c1 = fast_sin(v.phase[0] + depth * v.mem1);
            const float c2 = fast_sin(v.phase[2] + depth * v.mem2);
            v.mem1 = fast_sin(v.phase[1]);
            v.mem2 = fast_sin(v.phase[3]);
            for (int k = 0; k < 4; ++k) v.phase[k] = synth::wrap_phase(v.phase[k], inc[k]);

            out(0, vi)[i] = out_gain * v.vel.level(velocity) * (c1 + c2) * level;
        }
    }
    for (int vi = 0; vi < nv; ++vi) {
        if (!resting[vi]) continue;
        Voice& v = voices_[vi];
        // With Power off for the whole block no phase was saved, and the memories must stay as
        // they are.
        if (rendered[vi]) {
            v.mem1 = fast_sin(last_mod_phase[vi][0]);
            v.mem2 = fast_sin(last_mod_phase[vi][1]);
        }
        v.gate.prev = finite_or_zero(in(synth::kGatePort, vi)[frames - 1]);
    }
}

// The increments are a function of their key alone: kept while it holds.
CopperChime::Increments CopperChime::increments_of(Voice& v, float p, float det, float ratio, float sr) {
    // Anything that influences the increments has to be part of this key, or a stale set would be
    // returned.
    const float key[4] = {p, det, ratio, sr};
    Increments found;
    if (!v.increments.find(key, found)) {
        // Keeps each oscillator just below half the sample rate: 23520 Hz at 48 kHz. At p = 0
        // without detune, a carrier runs at 440 / 48000, about 0.00917 turns per frame.
        const float hi = 0.49f * sr;
        const float inv_sr = 1.0f / sr;
        const float f_dn = 440.0f * std::exp2(p - det);
        const float f_up = 440.0f * std::exp2(p + det);
        const float f_mid = 440.0f * std::exp2(p);
        found.inc[0] = synth::clamp_low_nan(f_dn, 0.01f, hi) * inv_sr;
        found.inc[1] = synth::clamp_low_nan(ratio * f_dn, 0.01f, hi) * inv_sr;
        found.inc[2] = synth::clamp_low_nan(f_up, 0.01f, hi) * inv_sr;
        found.inc[3] = synth::clamp_low_nan(ratio * f_mid, 0.01f, hi) * inv_sr;
        v.increments.keep(key, found);
    }
    return found;
}

// Every control standing still (so that the frames change none of them),
// Power on, no vibrato and every awake voice at rest: the block is the
// vibrato clock and each voice's phases, run here frame by frame without the
// rest of the frame's work.
bool CopperChime::rest_whole_block(int frames, float sr, const bool (&resting)[kMaxVoices]) {
    // All checks come before the first write, so a false return leaves the state untouched for the
    // normal loop.
    for (int k = 0; k < kParamCount; ++k)
        if (!sm_[k].settled()) return false;
    const float vib_rate = sm_.value(kVibRate), vib_depth = sm_.value(kVibDepth);
    if (sm_.value(kPower) < synth::kPowerFloor || (vib_depth > 0.0f && vib_rate > 0.0f)) return false;
    const int nv = voice_count();
    for (int vi = 0; vi < nv; ++vi)
        if (awake(vi) && !resting[vi]) return false;
    const float inv_sr = 1.0f / sr;
    // Stepped once per frame as in the normal loop; a single large step would round differently.
    for (int i = 0; i < frames; ++i) vib_phase_ = synth::wrap_phase(vib_phase_, vib_rate * inv_sr);
    const float vib = 0.0f;
    const float tune = sm_.value(kTune) / 12.0f + vib;
    const float det = sm_.value(kDetune) / 1200.0f;
    const float ratio = sm_.value(kRatio);
    for (int vi = 0; vi < nv; ++vi) {
        if (!resting[vi]) continue;
        Voice& v = voices_[vi];
        const float* voct = in(synth::kVoctPort, vi);
        float last[2] = {v.phase[1], v.phase[3]};
        for (int i = 0; i < frames; ++i) {
            const float p = bounded_sample(voct[i]) + tune;
            const Increments step = increments_of(v, p, det, ratio, sr);
            // While V/Oct holds, the same increments run to the next change.
            int run = i + 1;
            while (run < frames && voct[run] == voct[i]) ++run;
            for (; i < run; ++i) {
                last[0] = v.phase[1];
                last[1] = v.phase[3];
                for (int k = 0; k < 4; ++k) v.phase[k] = synth::wrap_phase(v.phase[k], step.inc[k]);
            }
            // Undoes one step, since the outer loop adds it again. With V/Oct 0, 0, 0.1 the first
            // run ends at i = 2, goes back to 1, and the next run starts at 2.
            --i;
        }
        v.mem1 = fast_sin(last[0]);
        v.mem2 = fast_sin(last[1]);
        v.gate.prev = finite_or_zero(in(synth::kGatePort, vi)[frames - 1]);
        std::memset(out(0, vi), 0, sizeof(float) * static_cast<size_t>(frames));
    }
    return true;
}

bool CopperChime::voice_at_rest(const Voice& v, int vi, int frames) const {
    if (v.amp.stage != 0 || v.amp.level != 0.0f || v.bright.stage != 0) return false;
    // A gate that was high at the end of the last block may fall in this one, and that edge needs
    // the full path.
    if (synth::gate_high(v.gate.prev, synth::GateRule::kFromHalf)) return false;
    if (input_known_zero(synth::kGatePort, vi)) return true;
    const float* g = in(synth::kGatePort, vi);
    // One high sample anywhere, even in the last frame, sends the voice through the full path for
    // the whole block.
    for (int i = 0; i < frames; ++i)
        if (synth::gate_high(finite_or_zero(g[i]), synth::GateRule::kFromHalf)) return false;
    return true;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(CopperChime) { return new ::tovra::CopperChime(); }
