#include "modules/synths/cyan_bell.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "dsp/float8.h"
#include "dsp/sanitize.h"
#include "node_factory.h"

namespace tovra {

namespace {
constexpr int kCombMask = CyanBell::kCombLength - 1;

// std::fma lane by lane.
inline F8 fma8(F8 a, F8 b, F8 c) {
    F8 r;
    for (int l = 0; l < 8; ++l) r[l] = std::fma(a[l], b[l], c[l]);
    return r;
}

// fast_sin lane by lane.
inline F8 fast_sin8(F8 p) {
    const F8 mag = reinterpret_cast<F8>(reinterpret_cast<I8>(p) & INT32_MAX);
    if (any8(!(mag < 4194304.0f))) {
        F8 r;
        for (int l = 0; l < 8; ++l) r[l] = fast_sin(p[l]);
        return r;
    }
    F8 r = p - ((p + 12582912.0f) - 12582912.0f);
    const I8 sign = reinterpret_cast<I8>(r) & INT32_MIN;
    const F8 half = reinterpret_cast<F8>(reinterpret_cast<I8>(splat8(0.5f)) | sign);
    const F8 ra = reinterpret_cast<F8>(reinterpret_cast<I8>(r) & INT32_MAX);
    r = ra > 0.25f ? half - r : r;
    const F8 y = kTwoPi * r;
    const F8 y2 = y * y;
    F8 q = fma8(y2, splat8(-0.00019515296f), splat8(0.008332161f));
    q = fma8(y2, q, splat8(-0.16666655f));
    return fma8(y * y2, q, y);
}
}  // namespace

CyanBell::CyanBell() {
    synth::init_voice_flags(*this, 380);
    const float init[kParamCount] = {1.0f, 0.0f,    0.5f, 1.0f, 0.0f, 0.0f,  0.0f,   0.0f, 0.0f,    0.0f, 0.5f, 0.0f,
                                     1.0f, 1000.0f, 0.5f, 0.5f, 0.0f, 10.0f, 500.0f, 0.5f, 1000.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < kParamCount; ++i) sm_[i] = SmoothedParameter(init[i]);
}

void CyanBell::set_param(int index, float value) {
    using namespace synth;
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
    v.rest_frames = 0;
    std::memset(comb_[voice], 0, sizeof comb_[voice]);
    const double tune = sm_[kTune].get_target() / 12.0;
    const double car = tune + sm_[kCarCoarse].get_target() / 12.0 + sm_[kCarFine].get_target() / 1200.0;
    const double mod = tune + sm_[kModCoarse].get_target() / 12.0 + sm_[kModFine].get_target() / 1200.0;
    v.car_phase = synth::catch_up_phase(v.car_phase, ms, 440.0 * std::exp2(car));
    v.mod_phase = synth::catch_up_phase(v.mod_phase, ms, 440.0 * std::exp2(mod));
}

void CyanBell::panic() { reset_.raise(); }

bool CyanBell::is_voice_internally_active(int voice) const {
    return voice >= 0 && voice < kMaxVoices && voices_[voice].env.active();
}

// The controls of one frame, as the voices read them.
struct CyanBell::Frame {
    float sr, inv_sr, hi, hp_hi;
    float tune, car_off, mod_off, fm_depth, env_fm, car_fb, mod_fb, cross;
    float comb_cut, comb_depth, comb_res, damp_k, hp_track;

    void read(const synth::SmootherBank<kParamCount>& sm) {
        tune = sm.value(kTune) / 12.0f;
        car_off = sm.value(kCarCoarse) / 12.0f + sm.value(kCarFine) / 1200.0f;
        mod_off = sm.value(kModCoarse) / 12.0f + sm.value(kModFine) / 1200.0f;
        fm_depth = 4.0f * sm.value(kFmDepth);
        env_fm = sm.value(kEnvFm);
        car_fb = sm.value(kCarFb);
        mod_fb = sm.value(kModFb);
        cross = 4.0f * sm.value(kCrossMod);
        comb_cut = sm.value(kCombCut);
        comb_depth = 5.0f * sm.value(kCombDepth);
        comb_res = sm.value(kCombRes);
        damp_k = (1.0f - sm.value(kCombDamp)) * 0.8f + 0.05f;
        hp_track = sm.value(kHpTrack) * 5000.0f;
    }
};

const CyanBell::Voice::Pitch& CyanBell::pitch_of(Voice& v, const Frame& f, float voct) {
    const float p = f.tune + bounded_sample(voct);
    const float pitch_key[4] = {p, f.car_off, f.mod_off, f.sr};
    if (!v.pitch.find(pitch_key, v.now)) {
        v.now.rc = std::exp2(p + f.car_off);
        v.now.car_inc = synth::clamp_low_nan(440.0f * v.now.rc, 0.01f, f.hi) * f.inv_sr;
        v.now.mod_inc = synth::clamp_low_nan(440.0f * std::exp2(p + f.mod_off), 0.01f, f.hi) * f.inv_sr;
        v.pitch.keep(pitch_key, v.now);
    }
    return v.now;
}

float CyanBell::ring(Voice& v, float* line, const Frame& f, float level, float voct, float comb_mod) {
    const Voice::Pitch& pitch = pitch_of(v, f, voct);
    const float rc = pitch.rc, car_inc = pitch.car_inc, mod_inc = pitch.mod_inc;

    const float fm = f.fm_depth * ((1.0f - f.env_fm) + f.env_fm * level);
    const float carrier = fast_sin(v.car_phase + (fm * v.m1 + f.car_fb * (v.c1 + v.c2)) * synth::kTurnsPerRadian);
    const float modulator = fast_sin(v.mod_phase + (f.cross * v.c1 + f.mod_fb * (v.m1 + v.m2)) * synth::kTurnsPerRadian);
    v.c2 = v.c1;
    v.c1 = carrier;
    v.m2 = v.m1;
    v.m1 = modulator;
    v.car_phase = synth::wrap_phase(v.car_phase, car_inc);
    v.mod_phase = synth::wrap_phase(v.mod_phase, mod_inc);

    // Comb: a fractional delay of sr / fk samples, damped in the feedback.
    const float mod_in = bounded_sample(comb_mod);
    const float comb_key[4] = {mod_in, f.comb_cut, f.comb_depth, f.sr};
    Voice::CombDelay delay;
    if (!v.comb_delay.find(comb_key, delay)) {
        const float fk = synth::clamp_low_nan(f.comb_cut * std::exp2(f.comb_depth * mod_in), 20.0f, f.hi);
        const float d = clamp_to(f.sr / fk, 1.0f, static_cast<float>(kCombLength - 1));
        delay.di = static_cast<int>(d);
        delay.df = d - static_cast<float>(delay.di);
        v.comb_delay.keep(comb_key, delay);
    }
    const int di = delay.di;
    const float df = delay.df;
    const float y = (1.0f - df) * line[(v.write - di) & kCombMask] + df * line[(v.write - di - 1) & kCombMask];
    v.damp += (y - v.damp) * f.damp_k;
    const float x = carrier + f.comb_res * v.damp;
    line[v.write] = x;
    v.write = (v.write + 1) & kCombMask;

    // Pitch-tracking trapezoidal one-pole high-pass.
    const float hp_key[3] = {rc, f.hp_track, f.sr};
    float G;
    if (!v.high_pass.find(hp_key, G)) {
        const float fh = synth::clamp_low_nan(20.0f + f.hp_track * rc, 20.0f, f.hp_hi);
        const float g = std::tan(kPi * fh * f.inv_sr);
        G = g / (1.0f + g);
        v.high_pass.keep(hp_key, G);
    }
    const float w = G * (x - v.hp_z);
    const float lp = v.hp_z + w;
    v.hp_z += 2.0f * w;
    return x - lp;
}

// The frames after which the comb and the high-pass no longer show where
// they started (to e^-24): the high-pass forgets by 2 G per frame, the comb
// by ln(1 / Comb Res) per round of its delay and its damping.
float CyanBell::ringing_memory_frames(float voct, float comb_mod, const Frame& f) const {
    const float p = f.tune + bounded_sample(voct);
    const float rc = std::exp2(p + f.car_off);
    const float fh = synth::clamp_low_nan(20.0f + f.hp_track * rc, 20.0f, f.hp_hi);
    const float g = std::tan(kPi * fh * f.inv_sr);
    const float high_pass = 24.0f / (2.0f * (g / (1.0f + g)));
    float comb = 0.0f;
    if (f.comb_res != 0.0f) {
        const float mod_in = bounded_sample(comb_mod);
        const float fk = synth::clamp_low_nan(f.comb_cut * std::exp2(f.comb_depth * mod_in), 20.0f, f.hi);
        const float round = f.sr / fk + 1.0f / f.damp_k;
        comb = 24.0f * round / -std::log(std::fabs(f.comb_res));
    }
    return std::fmax(64.0f, std::fmax(high_pass, comb));
}

// Also: every control stands still and V/Oct and Comb Mod each hold one
// value (the rest's, once it has begun), so that the replay knows what the
// frames had.
bool CyanBell::voice_at_rest(const Voice& v, int vi, int frames, const Frame& f, float& voct, float& comb_mod) const {
    if (v.env.stage != 0 || v.env.level != 0.0f) return false;
    // The carrier must not hear the operator memories (no modulation at a
    // closed envelope, no feedback), nor the modulator its own.
    if (f.fm_depth * ((1.0f - f.env_fm) + f.env_fm * 0.0f) != 0.0f || f.car_fb != 0.0f || f.mod_fb != 0.0f)
        return false;
    for (int k = 0; k < kParamCount; ++k)
        if (!sm_[k].settled()) return false;
    if (synth::gate_high(v.gate.prev, synth::GateRule::kFromHalf)) return false;
    if (!input_row_constant(*this, synth::kVoctPort, vi, frames, voct) ||
        !input_row_constant(*this, kCombModPort, vi, frames, comb_mod))
        return false;
    if (v.rest_frames > 0 && (std::memcmp(&voct, &v.rest_voct, sizeof voct) != 0 ||
                              std::memcmp(&comb_mod, &v.rest_comb_mod, sizeof comb_mod) != 0))
        return false;
    if (!(ringing_memory_frames(voct, comb_mod, f) <= static_cast<float>(kCatchUpFrames))) return false;
    if (input_known_zero(synth::kGatePort, vi)) return true;
    const float* g = in(synth::kGatePort, vi);
    for (int i = 0; i < frames; ++i)
        if (synth::gate_high(finite_or_zero(g[i]), synth::GateRule::kFromHalf)) return false;
    return true;
}

// The operators, comb and high-pass run through the last skipped frames (all
// of them after a rest of at most kCatchUpFrames) from the lag phases, with
// the controls and inputs the rest had. After a short rest, or one long
// enough for the comb and the high-pass to forget, they reach the state they
// would have had running all along; the phases were kept exact throughout.
void CyanBell::catch_up(const int* list, int count, const Frame& f) {
    // Each voice's first frame works out (and keeps) what its inputs and the
    // controls give; the others, which have the same, run ring's steps with
    // them, up to eight voices side by side (a lane joins when its own
    // frames begin, so that every lane ends now; the lane forms give the
    // same samples).
    Voice* vs[8];
    int n[8] = {}, di[8] = {1, 1, 1, 1, 1, 1, 1, 1}, n_max = 0;
    float car_now[8] = {}, mod_now[8] = {};
    F8 df = {}, G = {}, car_inc = {}, mod_inc = {};
    for (int l = 0; l < 8; ++l) {
        vs[l] = nullptr;
        if (l >= count) continue;
        Voice& v = voices_[list[l]];
        vs[l] = &v;
        n[l] = v.rest_frames - v.lag_frames;
        v.rest_frames = 0;
        car_now[l] = v.car_phase;
        mod_now[l] = v.mod_phase;
        v.car_phase = v.lag_car_phase;
        v.mod_phase = v.lag_mod_phase;
        if (n[l] <= 0) continue;
        ring(v, comb_[list[l]], f, 0.0f, v.rest_voct, v.rest_comb_mod);
        --n[l];
        const float comb_key[4] = {bounded_sample(v.rest_comb_mod), f.comb_cut, f.comb_depth, f.sr};
        Voice::CombDelay delay;
        v.comb_delay.find(comb_key, delay);
        const float hp_key[3] = {v.now.rc, f.hp_track, f.sr};
        float g = 0.0f;
        v.high_pass.find(hp_key, g);
        di[l] = delay.di;
        df[l] = delay.df;
        G[l] = g;
        car_inc[l] = v.now.car_inc;
        mod_inc[l] = v.now.mod_inc;
        n_max = std::max(n_max, n[l]);
    }
    F8 car = {}, mod = {}, c1 = {}, c2 = {}, m1 = {}, m2 = {}, damp = {}, hp_z = {};
    int write[8] = {};
    float* line[8];
    I8 start;
    for (int l = 0; l < 8; ++l) {
        start[l] = n_max - n[l];
        line[l] = comb_[l < count ? list[l] : list[0]];
        if (!vs[l]) continue;
        const Voice& v = *vs[l];
        car[l] = v.car_phase, mod[l] = v.mod_phase;
        c1[l] = v.c1, c2[l] = v.c2, m1[l] = v.m1, m2[l] = v.m2;
        damp[l] = v.damp, hp_z[l] = v.hp_z;
        write[l] = v.write;
    }
    const float fm = f.fm_depth * ((1.0f - f.env_fm) + f.env_fm * 0.0f);
    for (int k = 0; k < n_max; ++k) {
        const I8 active = start <= k;
        const F8 carrier = fast_sin8(car + (fm * m1 + f.car_fb * (c1 + c2)) * synth::kTurnsPerRadian);
        const F8 modulator = fast_sin8(mod + (f.cross * c1 + f.mod_fb * (m1 + m2)) * synth::kTurnsPerRadian);
        c2 = active ? c1 : c2;
        c1 = active ? carrier : c1;
        m2 = active ? m1 : m2;
        m1 = active ? modulator : m1;
        F8 cw = car + car_inc, mw = mod + mod_inc;
        cw = cw >= 1.0f ? cw - 1.0f : cw;
        mw = mw >= 1.0f ? mw - 1.0f : mw;
        car = active ? cw : car;
        mod = active ? mw : mod;
        F8 a, b;
        for (int l = 0; l < 8; ++l) {
            a[l] = line[l][(write[l] - di[l]) & kCombMask];
            b[l] = line[l][(write[l] - di[l] - 1) & kCombMask];
        }
        const F8 y = (1.0f - df) * a + df * b;
        const F8 dn = damp + (y - damp) * f.damp_k;
        damp = active ? dn : damp;
        const F8 x = carrier + f.comb_res * damp;
        for (int l = 0; l < count; ++l)
            if (active[l]) {
                line[l][write[l]] = x[l];
                write[l] = (write[l] + 1) & kCombMask;
            }
        const F8 w = G * (x - hp_z);
        const F8 z = hp_z + 2.0f * w;
        hp_z = active ? z : hp_z;
    }
    for (int l = 0; l < count; ++l) {
        Voice& v = *vs[l];
        if (n_max > 0) {
            v.c1 = c1[l], v.c2 = c2[l], v.m1 = m1[l], v.m2 = m2[l];
            v.damp = damp[l], v.hp_z = hp_z[l];
            v.write = write[l];
        }
        v.car_phase = car_now[l];
        v.mod_phase = mod_now[l];
    }
}

void CyanBell::process(int frames, float sr) {
    frames = synth::block_frames(*this, frames, sr);
    if (frames == 0) return;
    if (reset_.take()) {
        for (Voice& v : voices_) v = Voice{};
        std::memset(comb_, 0, sizeof comb_);
    }
    sm_.prepare(sr);
    Frame f;
    f.sr = sr;
    f.hi = 0.49f * sr;
    f.hp_hi = 0.45f * sr;
    f.inv_sr = 1.0f / sr;
    const int nv = voice_count();

    // A resting voice moves only its phases on (and its gate memory); the
    // rest ends with a catch-up before its next frame is rendered.
    bool resting[kMaxVoices] = {};
    int pending[kMaxVoices];
    int waiting = 0;
    f.read(sm_);
    for (int vi = 0; vi < nv; ++vi) {
        if (!awake(vi)) continue;
        Voice& v = voices_[vi];
        float voct = 0.0f, comb_mod = 0.0f;
        resting[vi] = skip_resting_voices && voice_at_rest(v, vi, frames, f, voct, comb_mod);
        if (resting[vi]) {
            if (v.rest_frames == 0) {
                v.rest_voct = voct;
                v.rest_comb_mod = comb_mod;
                v.lag_car_phase = v.car_phase;
                v.lag_mod_phase = v.mod_phase;
                v.lag_frames = 0;
            }
        } else if (v.rest_frames > 0) {
            pending[waiting++] = vi;
        }
    }
    for (int k = 0; k < waiting; k += 8) catch_up(pending + k, std::min(8, waiting - k), f);

    // Every control standing still (so that the frames change none of them),
    // Power on and every awake voice at rest: the block is each voice's
    // phases, run here without the rest of the frames' work.
    bool whole_block = sm_.value(kPower) >= synth::kPowerFloor;
    for (int k = 0; k < kParamCount && whole_block; ++k) whole_block = sm_[k].settled();
    for (int vi = 0; vi < nv && whole_block; ++vi) whole_block = !awake(vi) || resting[vi];
    if (whole_block) {
        for (int vi = 0; vi < nv; ++vi) {
            if (!resting[vi]) continue;
            Voice& v = voices_[vi];
            const float* voct = in(synth::kVoctPort, vi);
            for (int i = 0; i < frames;) {
                const Voice::Pitch& pitch = pitch_of(v, f, voct[i]);
                // While V/Oct holds, the same increments run to the next change.
                int run = i + 1;
                while (run < frames && voct[run] == voct[i]) ++run;
                for (; i < run; ++i) {
                    v.car_phase = synth::wrap_phase(v.car_phase, pitch.car_inc);
                    v.mod_phase = synth::wrap_phase(v.mod_phase, pitch.mod_inc);
                }
            }
            v.rest_frames += frames;
            std::memset(out(0, vi), 0, sizeof(float) * static_cast<size_t>(frames));
        }
    }

    for (int i = 0; i < frames && !whole_block; ++i) {
        sm_.advance();
        const float power = sm_.value(kPower);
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
        f.read(sm_);
        const float out_gain = power * sm_.value(kGain) * 0.15f;
        const float velocity = sm_.value(kVelocity);
        for (int vi = 0; vi < nv; ++vi) {
            if (!awake(vi)) continue;
            Voice& v = voices_[vi];
            if (resting[vi]) {
                const Voice::Pitch& pitch = pitch_of(v, f, in(synth::kVoctPort, vi)[i]);
                v.car_phase = synth::wrap_phase(v.car_phase, pitch.car_inc);
                v.mod_phase = synth::wrap_phase(v.mod_phase, pitch.mod_inc);
                ++v.rest_frames;
                out(0, vi)[i] = 0.0f;
                continue;
            }
            const synth::GateEdge edge = v.gate.step(in(synth::kGatePort, vi)[i], synth::GateRule::kFromHalf);
            if (edge == synth::GateEdge::kRising) {
                v.env.gate_on();
                v.vel.capture(in(synth::kVelPort, vi)[i]);
            } else if (edge == synth::GateEdge::kFalling) {
                v.env.gate_off();
            }
            const float level = v.env.advance(dA, dD, dR, sustain, a_slope, dr_slope);
            const float y = ring(v, comb_[vi], f, level, in(synth::kVoctPort, vi)[i], in(kCombModPort, vi)[i]);
            out(0, vi)[i] = out_gain * v.vel.level(velocity) * level * y;
        }
    }

    for (int vi = 0; vi < nv; ++vi) {
        if (!resting[vi]) continue;
        Voice& v = voices_[vi];
        v.gate.prev = finite_or_zero(in(synth::kGatePort, vi)[frames - 1]);
        // The lag phases trail the voice's by at most kCatchUpFrames.
        const int behind = v.rest_frames - v.lag_frames - kCatchUpFrames;
        if (behind > 0) {
            for (int k = 0; k < behind; ++k) {
                v.lag_car_phase = synth::wrap_phase(v.lag_car_phase, v.now.car_inc);
                v.lag_mod_phase = synth::wrap_phase(v.lag_mod_phase, v.now.mod_inc);
            }
            v.lag_frames += behind;
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(CyanBell) { return new ::tovra::CyanBell(); }
