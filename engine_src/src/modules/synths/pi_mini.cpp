#include "modules/synths/pi_mini.h"

#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "modules/oscillators/osc_common.h"
#include "modules/synths/synth_common.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Semitone offsets of the seven cluster saws at full Detune.
constexpr float kClusterOffset[PiMini::kCluster] = {0.0f, -0.11f, 0.11f, -0.24f, 0.24f, -0.38f, 0.38f};
// ln 6: an attack aimed at 1.2 reaches 1 in about its time; ln 100: decay and
// release go 99 % of the way in theirs.
constexpr float kAttackLn = 1.79f;
constexpr float kDecayLn = 4.605f;

inline float exp2_clamped(float x) { return fast_exp2(clamped(x, -32.0f, 32.0f)); }

}  // namespace

float PiMini::ExpAdsr::advance(float a_att, float a_dec, float a_rel, float sus) {
    switch (stage) {
        case 1:
            level += (1.2f - level) * (1.0f - a_att);
            if (level >= 1.0f) {
                level = 1.0f;
                stage = 2;
            }
            break;
        case 2:
            level += (sus - level) * (1.0f - a_dec);
            if (level - sus < 0.001f) {
                level = sus;
                stage = 3;
            }
            break;
        case 3: level = sus; break;
        case 4:
            level -= level * (1.0f - a_rel);
            if (level < 0.001f) {
                level = 0.0f;
                stage = 0;
            }
            break;
        default: level = 0.0f; break;
    }
    return level;
}

PiMini::PiMini() {
    synth::init_voice_flags(*this, 352);
    is_anchor = true;
    const float defaults[kSlots] = {1.0f,  0.0f,   1.0f, 0.5f,  0.5f, 0.2f,  10.0f, 100.0f,
                                    0.5f,  200.0f, 0.0f, 1000.0f, 0.0f, 0.5f,  0.0f,  1.0f,
                                    10.0f, 100.0f, 0.5f, 200.0f, 0.0f, 0.5f,  1.0f};
    for (int k = 0; k < kSlots; ++k) sm[k] = SmoothedParameter(defaults[k]);
    // 16 comb lines of 4096 floats (256 KiB), every page written here.
    combs_.reset(new float[static_cast<size_t>(kMaxVoices) * kCombSize]());
    for (int v = 0; v < kMaxVoices; ++v) voices[v].comb = combs_.get() + static_cast<size_t>(v) * kCombSize;
}

PiMini::~PiMini() = default;

float PiMini::cluster_ratio(int k, float detune) { return std::exp2(detune * kClusterOffset[k] / 12.0f); }

void PiMini::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    const float unit = clamped(value, 0.0f, 1.0f);
    const float ms = value < 1.0f ? 1.0f : value;
    switch (index) {
        case 0: sm[kPower].set(value); break;
        case 1: super_mode = value >= 0.5f; break;
        case 2: octave = value; break;
        case 3: tune = value; break;
        case 4: sm[kFine].set(value); break;
        case 5: sm[kHarmo].set(value < 0.1f ? 0.1f : value); break;
        case 6: sm[kMix].set(unit); break;
        case 7: sm[kFb].set(clamped(value, -0.99f, 0.99f)); break;
        case 8: sm[kDetune].set(unit); break;
        case 9: sm[kAmpAtt].set(ms); break;
        case 10: sm[kAmpDec].set(ms); break;
        case 11: sm[kAmpSus].set(unit); break;
        case 12: sm[kAmpRel].set(ms); break;
        case 13: sm[kAmpVel].set(unit); break;
        case 14: sm[kCutoff].set(clamped(value, 20.0f, 20000.0f)); break;
        case 15: sm[kRes].set(unit); break;
        case 16: sm[kFiltEnv].set(clamped(value, -1.0f, 1.0f)); break;
        case 17: sm[kKbt].set(clamped(value, -1.0f, 1.0f)); break;
        case 18: sm[kDrive].set(value < 1.0f ? 1.0f : value); break;
        case 19: sm[kFltAtt].set(ms); break;
        case 20: sm[kFltDec].set(ms); break;
        case 21: sm[kFltSus].set(unit); break;
        case 22: sm[kFltRel].set(ms); break;
        case 23: sm[kFltVel].set(unit); break;
        case 24: sm[kHpTrack].set(unit); break;
        case 25: sm[kGain].set(clamped(value, 0.0f, 2.0f)); break;
        default: break;
    }
}

bool PiMini::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    return voices[voice].gate.prev >= 0.5f || voices[voice].amp.stage != 0;
}

void PiMini::clear_filters(Voice& s) {
    std::memset(s.comb, 0, sizeof(float) * kCombSize);
    s.write = 0;
    s.hp_z = 0.0f;
    for (int k = 0; k < 4; ++k) s.s[k] = s.w[k] = 0.0f;
}

void PiMini::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices) return;
    Voice& s = voices[voice];
    clear_filters(s);
    const double f = base_frequency_exact(octave, tune, sm[kFine].get_target());
    const float detune = sm[kDetune].get_target();
    s.saw_phase = synth::catch_up_phase(s.saw_phase, ms, f);
    for (int k = 0; k < kCluster; ++k)
        s.cluster[k] = synth::catch_up_phase(s.cluster[k], ms, f * cluster_ratio(k, detune));
}

void PiMini::panic() { reset_requested_.raise(); }

void PiMini::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    for (Voice& s : voices) {
        float* comb = s.comb;
        s = Voice();
        s.comb = comb;
        clear_filters(s);
    }
}

void PiMini::process(int frames, float sr) {
    if (library_tanh_) render<true>(frames, sr);
    else render<false>(frames, sr);
}

// The ladder's six tanh per voice and frame: the rational fit of
// rational_tanh, or the library's (tests, bench).
template <bool kLibraryTanh>
void PiMini::render(int frames, float sr) {
    auto tanh = [](float u) { return kLibraryTanh ? std::tanh(u) : rational_tanh(u); };
    apply_pending_reset();
    if (frames > kMaxFrames) frames = kMaxFrames;
    if (num_outputs < 1 || num_inputs < 3 || !(sr > 0.0f)) return;
    const int nv = voice_count();
    sm.prepare(sr);
    if (sr != coef_sr_) {
        coef_sr_ = sr;
        for (float& k : coef_key_) k = -1.0f;
    }
    const float pitch_base = octave - 3.0f + tune / 12.0f;
    const float f_top = 0.49f * sr;
    const float fc_top = 0.45f * sr;
    const float two_pi_log2e_over_sr = kTwoPi * 1.44269504f / sr;
    const bool super = super_mode;

    for (int i = 0; i < frames; ++i) {
        sm.advance();
        // Envelope poles: amp attack, decay, release, then the filter's.
        static constexpr int kTimeSlot[6] = {kAmpAtt, kAmpDec, kAmpRel, kFltAtt, kFltDec, kFltRel};
        for (int k = 0; k < 6; ++k) {
            const float t = sm.value(kTimeSlot[k]);
            if (t != coef_key_[k]) {
                coef_key_[k] = t;
                coef_[k] = std::exp(-(k % 3 == 0 ? kAttackLn : kDecayLn) / (t * 0.001f * sr));
            }
        }
        if (sm.value(kPower) < synth::kPowerFloor) {
            for (int v = 0; v < nv; ++v) out(0, v)[i] = 0.0f;
            continue;
        }
        const float detune = sm.value(kDetune);
        if (super && detune != ratio_key_) {
            ratio_key_ = detune;
            for (int k = 0; k < kCluster; ++k) ratio_[k] = cluster_ratio(k, detune);
        }
        const float fine = sm.value(kFine);
        const float harmo = sm.value(kHarmo);
        const float mix = sm.value(kMix);
        const float fb = sm.value(kFb);
        const float amp_sus = sm.value(kAmpSus);
        const float flt_sus = sm.value(kFltSus);
        const float amp_vel = sm.value(kAmpVel);
        const float flt_vel = sm.value(kFltVel);
        const float cutoff = sm.value(kCutoff);
        const float res4 = 4.0f * sm.value(kRes);
        const float env_oct = 6.0f * sm.value(kFiltEnv);
        const float kbt = sm.value(kKbt);
        const float drive = sm.value(kDrive);
        const float hp_track = sm.value(kHpTrack);
        const float out_gain = sm.value(kPower) * sm.value(kGain) * 0.5f;

        for (int v = 0; v < nv; ++v) {
            if (!awake[v]) continue;
            Voice& s = voices[v];
            const float pitch = synth::read_in(*this, synth::kVoctPort, v, i);
            switch (s.gate.step(in(synth::kGatePort, v)[i], synth::GateRule::kFromHalf)) {
                case synth::GateEdge::kRising:
                    s.amp.stage = s.filt.stage = 1;
                    s.vel.capture(in(synth::kVelPort, v)[i]);
                    s.filter_velocity = s.vel.velocity > 0.0f ? s.vel.velocity : 1.0f;
                    break;
                case synth::GateEdge::kFalling: s.amp.stage = s.filt.stage = 4; break;
                default: break;
            }
            const float amp = s.amp.advance(coef_[0], coef_[1], coef_[2], amp_sus);
            const float flev = s.filt.advance(coef_[3], coef_[4], coef_[5], flt_sus);

            float f = 440.0f * exp2_clamped(pitch + pitch_base + fine / 1200.0f);
            if (f > f_top) f = f_top;
            if (!(f >= 1.0f)) f = 1.0f;
            const float dt = f / sr;

            float x;
            if (!super) {
                const float saw = osc::blep_saw(s.saw_phase, dt);
                s.saw_phase = osc::advance_phase(s.saw_phase, dt);
                float fk = harmo * f;
                if (fk < 20.0f) fk = 20.0f;
                if (fk > f_top) fk = f_top;
                const float d = clamped(sr / fk, 1.0f, 4095.0f);
                const int di = static_cast<int>(d);
                const float frac = d - static_cast<float>(di);
                const float y = (1.0f - frac) * s.comb[(s.write - di) & kCombMask] +
                                frac * s.comb[(s.write - di - 1) & kCombMask];
                x = saw + fb * y;
                s.comb[s.write] = x;
                s.write = (s.write + 1) & kCombMask;
            } else {
                float side = 0.0f;
                float centre = 0.0f;
                for (int k = 0; k < kCluster; ++k) {
                    const float dk = dt * ratio_[k];
                    const float y = osc::blep_saw(s.cluster[k], dk);
                    s.cluster[k] = osc::advance_phase(s.cluster[k], dk);
                    if (k == 0) centre = y;
                    else side += y;
                }
                x = (1.0f - mix) * centre + mix * 0.2f * side;
            }

            const float env_depth = (1.0f - flt_vel) + flt_vel * s.filter_velocity;
            float fc = cutoff * exp2_clamped(kbt * pitch + env_oct * env_depth * flev);
            if (fc > fc_top) fc = fc_top;
            if (!(fc >= 20.0f)) fc = 20.0f;
            // 1 - e^(-2 pi fc / sr); the exponent lies in (-pi, 0).
            const float g = 1.0f - fast_exp2(-two_pi_log2e_over_sr * fc);

            const float u = drive * x - res4 * s.s[3];
            const float t = tanh(tanh(u));
            s.s[0] += g * (t - s.w[0]);
            s.w[0] = tanh(s.s[0]);
            s.s[1] += g * (s.w[0] - s.w[1]);
            s.w[1] = tanh(s.s[1]);
            s.s[2] += g * (s.w[1] - s.w[2]);
            s.w[2] = tanh(s.s[2]);
            s.s[3] += g * (s.w[2] - s.w[3]);
            s.w[3] = tanh(s.s[3]);
            const float y = s.s[3];

            float fh = 20.0f + hp_track * 220.0f * exp2_clamped(pitch);
            if (fh > fc_top) fh = fc_top;
            if (fh != s.hp_key) {
                s.hp_key = fh;
                const float gh = std::tan(kPi * fh / sr);
                s.hp_gain = gh / (1.0f + gh);
            }
            const float hv = s.hp_gain * (y - s.hp_z);
            const float hp = y - (s.hp_z + hv);
            s.hp_z += 2.0f * hv;

            out(0, v)[i] = finite_or_zero(out_gain * s.vel.level(amp_vel) * amp * hp);
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(PiMini) { return new PiMini(); }
