/*
 * Runs one of six dynamics processors on a mono or stereo signal and reports the gain reduction on
 * separate outlets. process() carries out pending requests, gathers the input and sidechain rows
 * and picks the mono or stereo render(). That selects the type and gives run() a per-sample step,
 * which advances the parameters, measures a level, moves an envelope and writes the wet samples;
 * run() then blends them with dry by Power. Each type keeps its own envelope state, while the
 * coefficient caches are shared and recomputed when their keys change.
 */
#include "modules/dynamics/comp_expander.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "dsp/sanitize.h"
#include "modules/dynamics/dynamics_common.h"
#include "modules/filters/svf_section.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Indexed by parameter number. Power, Type and the switches have entries too, although set_param()
// keeps their live values outside sp_.
constexpr float kDefaults[CompExpander::kParamCount] = {
    1.0f,   0.0f,   -12.0f, -20.0f, -12.0f, -6.0f, -40.0f, 0.0f,    4.0f,   6.0f,  4.0f,   50.0f, -80.0f,
    0.0f,   10.0f,  1.0f,   10.0f,  -0.1f,  1.0f,  100.0f, 30.0f,   100.0f, 10.0f, 0.0f,   6500.0f,
    -24.0f, 100.0f, 0.0f,   2.0f,   0.0f,   0.0f,  0.0f,   -12.0f,  0.0f,   0.0f,  0.0f,   0.0f};


// Gain envelope: attack coefficient when the target is above the envelope.
// Every decaying state is stored guarded, so silence never leaves it among
// the subnormal numbers.
inline void follow(float& env, float target, float attack, float release) {
    env = fx::guarded(env + (target - env) * (target > env ? attack : release));
}

}  // namespace

CompExpander::CompExpander() {
    dyn::init_single_voice_tail(*this, 341);
    dyn::start_settled(sp_, kDefaults, 0);
}

void CompExpander::set_param(int index, float value) {
    if (index < 0 || index >= kParamCount || !std::isfinite(value)) return;
    const int32_t sw = param_truncate(value);
    switch (index) {
        case kPower: power_.set(value); break;
        case kType: {
            const int32_t t = std::clamp(sw, 0, 5);
            // An unchanged Type raises no request, so sending it again does not disturb running
            // envelopes.
            if (t != type_.load()) {
                type_.store(t);
                type_req_.raise();
            }
            break;
        }
        // A change of detector makes the next block clear this compressor's level and envelope;
        // the other types keep theirs. The listen and monitor switches below take effect without
        // any reset.
        case kCompDetect:
            if (sw != comp_detect_.load()) {
                comp_detect_.store(sw);
                comp_detect_req_.raise();
            }
            break;
        case kExpDetect:
            if (sw != exp_detect_.load()) {
                exp_detect_.store(sw);
                exp_detect_req_.raise();
            }
            break;
        case kGateListen: gate_listen_.store(sw); break;
        case kCompListen: comp_listen_.store(sw); break;
        case kExpListen: exp_listen_.store(sw); break;
        case kDeessListen: deess_listen_.store(sw); break;
        case kDeessMonitor: monitor_.store(sw); break;
        case kMode: stereo_.store(fx::mode_is_stereo(value) ? 1 : 0); break;
        // Values are stored unclamped here, so the limits on times, ratios, frequency and Q are
        // applied where render() and the coefficient helpers use them.
        default: sp_[index].set(value); break;
    }
}

void CompExpander::panic() { panic_req_.raise(); }

// The coefficient caches are left out because they depend on settings and sample rate, not on the
// signal.
void CompExpander::reset_state() {
    comp_ = {};
    exp_ = {};
    deess_ = {};
    lim_env_ = 0.0f;
    gate_ = {};
    shaper_ = {};
}

void CompExpander::clear_type_state(int type) {
    switch (type) {
        case kCompressor: comp_ = {}; break;
        case kDeEsser: deess_ = {}; break;
        case kExpander: exp_ = {}; break;
        case kLimiter: lim_env_ = 0.0f; break;
        case kNoiseGate:
            // The gate restarts open at unity gain, so returning from silence does not begin with
            // a fade-in. With hold at 0, a quiet first sample closes it at once.
            gate_.open = 1;
            gate_.hold = 0.0f;
            gate_.env = 1.0f;
            break;
        default: shaper_ = {}; break;
    }
}

float CompExpander::attack_coef(float ms, float sr) {
    // The slot serves all types that have an attack time. Its key is the time and the rate, so a
    // type switch with a different setting recomputes it. The 0.1 ms floor also covers zero and
    // negative settings.
    if (attack_.stale(ms, sr)) attack_.a = dyn::time_coef(std::max(ms, 0.1f), sr);
    return attack_.a;
}

float CompExpander::release_coef(float ms, float sr) {
    if (release_.stale(ms, sr)) release_.a = dyn::time_coef(std::max(ms, 1.0f), sr);
    return release_.a;
}

float CompExpander::detector_coef(float sr) {
    if (detect_.stale(sr, 0.0f)) detect_.a = dyn::time_coef(10.0f, sr);
    return detect_.a;
}

float CompExpander::db_to_linear(float db, float sr) {
    // One slot is enough because a type converts at most one value per sample: makeup, ceiling or
    // gate floor. -20 dB gives 0.1.
    if (db_.stale(db, sr)) db_.a = std::pow(10.0f, db / 20.0f);
    return db_.a;
}

float CompExpander::level_of(LevelState& s, bool rms, float dl, float dr, float cdet) {
    // RMS smooths the mean power of both channels; peak jumps to the louder one and decays by the
    // factor 1 - cdet per sample. A steady left channel at 1 with a silent right reads 0.707 in
    // RMS and 1 in peak.
    if (rms) {
        s.ms = fx::guarded(s.ms + ((dl * dl + dr * dr) * 0.5f - s.ms) * cdet);
        return std::sqrt(std::max(s.ms, 0.0f));
    }
    s.peak = fx::guarded(std::max(std::max(std::fabs(dl), std::fabs(dr)), s.peak * (1.0f - cdet)));
    return s.peak;
}

// The per-sample frame shared by every type: Power steps, then `step`
// advances the type's parameters and, while p is audible, writes the wet
// samples and returns the gain the GR outlets report (a negative value
// reports 0). Below p = 0.001 the sample passes dry and the type's state is
// cleared.
template <bool kStereo, class Step>
void CompExpander::run(int frames, float sr, int type, Step step) {
    float* out_l = output_row(*this, 0, 0);
    float* out_r = kStereo ? output_row(*this, 1, 0) : nullptr;
    float* gr_l = output_row(*this, kStereo ? 2 : 1, 0);
    float* gr_r = kStereo ? output_row(*this, 3, 0) : nullptr;
    const float* xl_row = in_[0];
    const float* xr_row = in_[1];
    // In mono the sidechain follows the single input at index 1; in stereo it follows the pair at
    // index 2. The gain reduction outlets sit after the audio outlets in the same way.
    const float* sc_row = in_[kStereo ? 2 : 1];
    power_.power.prepare(sr);
    for (SmoothedParameter& s : sp_) s.prepare(sr);
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        const float xl = xl_row[i];
        const float xr = kStereo ? xr_row[i] : 0.0f;
        const bool active = p >= fx::kPowerSilentLevel;
        float wl = xl, wr = xr;
        // Called even while the sample is inactive, so the type's smoothers keep moving and do not
        // lag behind when Power comes back.
        const float g = step(active, xl, xr, sc_row[i], wl, wr);
        float yl = xl, yr = xr, gr = 0.0f;
        if (active) {
            yl = fx::PowerFade::blend(xl, wl, p);
            yr = fx::PowerFade::blend(xr, wr, p);
            // Scaled by Power like the audio: a gain of 0.5 at full Power reports 0.5, at half
            // Power 0.25.
            if (g >= 0.0f) gr = finite_or_zero(p * (1.0f - g));
        } else {
            clear_type_state(type);
        }
        if (out_l) out_l[i] = finite_or_zero(yl);
        if (kStereo && out_r) out_r[i] = finite_or_zero(yr);
        if (gr_l) gr_l[i] = gr;
        if (kStereo && gr_r) gr_r[i] = gr;
    }
}

template <bool kStereo>
void CompExpander::render(int type, int frames, float sr) {
    switch (type) {
        // Compressor and expander share one step; the indexes and state picked here are what
        // separates them, apart from the target formula and the makeup.
        case kCompressor:
        case kExpander: {
            const bool comp = type == kCompressor;
            LevelState& st = comp ? comp_ : exp_;
            const bool rms = (comp ? comp_detect_ : exp_detect_).load() == 1;
            const bool listen = (comp ? comp_listen_ : exp_listen_).load() == 1;
            const int thr_i = comp ? kCompThreshold : kExpThreshold;
            const int ratio_i = comp ? kCompRatio : kExpRatio;
            const int att_i = comp ? kCompAttack : kExpAttack;
            const int rel_i = comp ? kCompRelease : kExpRelease;
            const int extra_i = comp ? kCompMakeup : kExpRange;
            run<kStereo>(frames, sr, type, [&](bool active, float xl, float xr, float sc, float& wl, float& wr) {
                const float thr = advance(thr_i), ratio = advance(ratio_i), att = advance(att_i),
                            rel = advance(rel_i), extra = advance(extra_i);
                if (!active) return 0.0f;
                // With listen on, the one sidechain signal feeds both detector channels while the
                // gain still acts on the main input.
                const float dl = listen ? sc : xl;
                const float dr = kStereo ? (listen ? sc : xr) : 0.0f;
                const float cdet = detector_coef(sr);
                // Mono passes its sample twice, so the halved sum in level_of() yields the plain
                // square.
                const float level = kStereo ? level_of(st, rms, dl, dr, cdet) : level_of(st, rms, dl, dl, cdet);
                // A ratio below 1 would turn the reduction negative, and 0 would divide by zero.
                const float r = std::max(ratio, 1.0f);
                float target;
                if (comp) {
                    // When soft_knee() yields 12 dB, a ratio of 4 gives 9 dB of reduction.
                    target = (1.0f - 1.0f / r) * soft_knee(level_db(level) - thr);
                } else {
                    // The same idea below the threshold: 10 dB from soft_knee() at ratio 2 gives
                    // 10 dB of reduction, capped by the range, whose sign does not matter.
                    target = std::min((r - 1.0f) * soft_knee(thr - level_db(level)), std::fabs(extra));
                }
                // The envelope holds decibels of reduction, so the attack coefficient applies
                // while reduction grows.
                follow(st.env, target, attack_coef(att, sr), release_coef(rel, sr));
                const float g = reduction_gain(st.env);
                const float m = comp ? db_to_linear(extra, sr) : 1.0f;
                // Makeup goes to the audio but not into the returned g, so the outlets report
                // reduction alone.
                wl = xl * m * g;
                wr = xr * m * g;
                return g;
            });
            break;
        }
        case kDeEsser: {
            const bool listen = deess_listen_.load() == 1;
            const bool monitor = monitor_.load() == 1;
            run<kStereo>(frames, sr, type, [&](bool active, float xl, float xr, float sc, float& wl, float& wr) {
                const float thr = advance(kDeessThreshold), ratio = advance(kDeessRatio),
                            att = advance(kDeessAttack), rel = advance(kDeessRelease),
                            freq = advance(kDeessFrequency), q = advance(kDeessQ), range = advance(kDeessRange);
                if (!active) return 0.0f;
                // The tangent is costly, so the coefficients are renewed when frequency, Q or rate
                // move.
                if (bandpass_.stale(freq, q, sr)) {
                    // Staying 100 Hz below half the sample rate keeps the tangent finite and
                    // positive.
                    float f = std::min(std::max(freq, 20.0f), sr * 0.5f - 100.0f);
                    if (!(f >= 1.0f)) f = 1.0f;  // only below a 202 Hz rate
                    const float gw = std::tan(kPi * f / sr);
                    const filt::ZdfCoef<float> c = filt::zdf_coef(gw, 1.0f / std::max(q, 0.5f));
                    bandpass_.a = c.a1;
                    bandpass_.b = c.a2;
                    bandpass_.c = c.a3;
                }
                const filt::ZdfCoef<float> c{bandpass_.a, bandpass_.b, bandpass_.c};
                // Stereo is detected from the mid signal, so content of opposite polarity cancels
                // and does not trigger reduction.
                const float s = listen ? sc : (kStereo ? (xl + xr) * 0.5f : xl);
                const float b = filt::zdf_section(s, deess_.z1, deess_.z2, c, 0.0f).band;
                deess_.z1 = fx::guarded(deess_.z1);
                deess_.z2 = fx::guarded(deess_.z2);
                const float excess = level_db(std::fabs(b)) - thr;
                const float target =
                    std::clamp((1.0f - 1.0f / std::max(ratio, 1.0f)) * soft_knee(excess), 0.0f, std::fabs(range));
                follow(deess_.env, target, attack_coef(att, sr), release_coef(rel, sr));
                const float g = reduction_gain(deess_.env);
                // The band drives the gain, but the reduction applies to the full signal. Monitor
                // replaces both outputs with the detected band while g is still reported.
                wl = monitor ? b : xl * g;
                wr = monitor ? b : xr * g;
                return g;
            });
            break;
        }
        case kLimiter:
            run<kStereo>(frames, sr, type, [&](bool active, float xl, float xr, float, float& wl, float& wr) {
                const float thr = advance(kLimThreshold), rel = advance(kLimRelease), ceil_db = advance(kLimCeiling);
                if (!active) return 0.0f;
                const float mag = kStereo ? std::max(std::fabs(xl), std::fabs(xr)) : std::fabs(xl);
                const float e = std::max(level_db(mag) - thr, 0.0f);
                // The envelope takes a higher excess at once, so the gain already covers the
                // sample that caused it, without look-ahead; only the fall is smoothed.
                if (e > lim_env_) lim_env_ = e;
                else lim_env_ = fx::guarded(lim_env_ + (e - lim_env_) * release_coef(rel, sr));
                const float g = reduction_gain(lim_env_);
                const float ceiling = db_to_linear(ceil_db, sr);
                const float knee = 0.75f * ceiling;
                auto clip = [&](float y) {
                    const float a = std::fabs(y);
                    if (!(a > knee)) return y;
                    float m = ceiling;
                    // Bends the curve from 0.75 x ceiling, where it leaves the straight line, to
                    // 1.25 x ceiling, where it meets the ceiling. With a ceiling of 1, an input of
                    // 1 gives 1 - 0.0625 = 0.9375 and 1.25 gives exactly 1.
                    if (a < 2.0f * ceiling - knee) m = std::min(a - (a - knee) * (a - knee) / (4.0f * (ceiling - knee)), ceiling);
                    return std::copysign(m, y);
                };
                wl = clip(xl * g);
                wr = clip(xr * g);
                return g;
            });
            break;
        case kNoiseGate: {
            const bool listen = gate_listen_.load() == 1;
            run<kStereo>(frames, sr, type, [&](bool active, float xl, float xr, float sc, float& wl, float& wr) {
                const float thr = advance(kGateThreshold), floor_db = advance(kGateFloor),
                            att = advance(kGateAttack), hold_ms = advance(kGateHold), rel = advance(kGateRelease);
                if (!active) return 0.0f;
                const float mag = listen ? std::fabs(sc)
                                         : (kStereo ? std::max(std::fabs(xl), std::fabs(xr)) : std::fabs(xl));
                const float level = level_db(mag);
                const float floor_gain = db_to_linear(floor_db, sr);
                // The hold is counted in samples: 50 ms at 48 kHz is 2400.
                const float hold_len = hold_ms * sr * 0.001f;
                float target = 1.0f;
                if (level > thr) {
                    gate_.open = 1;
                    gate_.hold = hold_len;
                } else if (gate_.open) {
                    // Hysteresis: an open gate stays open down to 4 dB below the threshold and
                    // renews its hold there, while a closed one needs the full threshold. This
                    // keeps a level hovering near the threshold from chattering. Below that band
                    // the hold runs out first, with the target still at 1.
                    if (level > thr - 4.0f) {
                        gate_.hold = hold_len;
                    } else if (gate_.hold <= 0.0f) {
                        gate_.open = 0;
                        target = floor_gain;
                    } else {
                        gate_.hold -= 1.0f;
                    }
                } else {
                    target = floor_gain;
                }
                // Unlike the other envelopes this one is a linear gain, so attack governs opening
                // and release governs closing.
                follow(gate_.env, target, attack_coef(att, sr), release_coef(rel, sr));
                const float g = gate_.env;
                wl = xl * g;
                wr = xr * g;
                return g;
            });
            break;
        }
        default:
            run<kStereo>(frames, sr, type, [&](bool active, float xl, float xr, float, float& wl, float& wr) {
                const float att = advance(kTsAttack), sus = advance(kTsSustain);
                if (!active) return -1.0f;
                if (shaper_coef_.stale(sr, 0.0f)) {
                    shaper_coef_.a = dyn::time_coef(1.0f, sr);
                    shaper_coef_.b = dyn::time_coef(15.0f, sr);
                }
                const float pw = kStereo ? (xl * xl + xr * xr) * 0.5f : xl * xl;
                shaper_.fast = fx::guarded(shaper_.fast + (pw - shaper_.fast) * shaper_coef_.a);
                shaper_.slow = fx::guarded(shaper_.slow + (pw - shaper_.slow) * shaper_coef_.b);
                // The floors avoid a division by zero; in silence both sides equal the floor, the
                // ratio is 1 and the gain stays at 0 dB.
                const float ratio = std::max(shaper_.fast, dyn::kLevelFloor) / std::max(shaper_.slow, dyn::kLevelFloor);
                // Converts the power ratio to decibels. A 1 ms follower at four times the 15 ms
                // one reads about 6 dB, so 30 % of the Attack amount applies; 20 dB or more
                // applies all of it. A negative reading scales Sustain in the same way.
                const float r = 3.0103f * fast_log2(ratio);
                const float gain_db = r > 0.0f ? att * std::min(r / 20.0f, 1.0f) : sus * std::min(-r / 20.0f, 1.0f);
                const float g = fast_exp2(gain_db * dyn::kOctavesPerDb);
                wl = xl * g;
                wr = xr * g;
                return -1.0f;  // no gain reduction reported
            });
            break;
    }
}

void CompExpander::process(int frames, float sample_rate) {
    // Requests are served before the frame and rate checks, so they are carried out even when the
    // block renders nothing.
    if (panic_req_.take()) {
        reset_state();
        dyn::snap_all(power_, sp_);
    }
    if (type_req_.take()) reset_state();
    if (comp_detect_req_.take()) comp_ = {};
    if (exp_detect_req_.take()) exp_ = {};
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    const bool stereo = stereo_.load() == 1;
    const int type = type_.load();

    if (power_.bypassed()) {
        // Clearing in every bypassed block means the processor starts from rest when Power
        // returns.
        reset_state();
        pass_summed_outputs(stereo, frames);
        return;
    }

    dyn::gather_bounded(*this, 0, frames, in_[0]);
    if (stereo) dyn::gather_bounded(*this, 1, frames, in_[1]);
    const int sc_port = stereo ? 2 : 1;
    if (type != kLimiter && type != kTransientShaper) dyn::gather_bounded(*this, sc_port, frames, in_[sc_port]);
    else std::fill_n(in_[sc_port], frames, 0.0f);

    if (stereo) render<true>(type, frames, sample_rate);
    else render<false>(type, frames, sample_rate);
}

void CompExpander::pass_summed_outputs(bool stereo, int frames) {
    dyn::pass_pair(*this, 0, stereo ? 1 : -1, frames);
    // Dry signal has no reduction, so the remaining outlets are set to 0 instead of keeping
    // earlier readings.
    if (stereo) {
        dyn::zero_output(*this, 2, frames);
        dyn::zero_output(*this, 3, frames);
    } else {
        dyn::zero_output(*this, 1, frames);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(CompExpander) { return new CompExpander(); }
