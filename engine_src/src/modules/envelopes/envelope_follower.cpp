/*
 * Follows the loudness of each voice's input and writes it, scaled by a gain, as a control signal.
 * set_param feeds four smoothed parameters; process steps them once per frame for all voices
 * together and recomputes a coefficient when the smoothed time behind it has changed. Level and
 * release boost are the state a voice carries from block to block. panic just raises a request,
 * which process takes first, so the reset happens between blocks and not in the middle of one.
 */
#include "modules/envelopes/envelope_follower.h"

#include <cmath>
#include <initializer_list>

#include "dsp/fast_math.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kBoostTimeConstant = 0.226746f;  // seconds
constexpr float kPowerFloor = 0.001f;
constexpr float kFlush = 1e-10f;
// Input magnitudes are held below this, so Gain x level stays finite.
constexpr float kMaxInput = 1e30f;

}  // namespace

EnvelopeFollower::EnvelopeFollower() {
    type_id = 393;
    is_poly = true;
    has_tail = true;
    skips_idle_voices = true;
}

void EnvelopeFollower::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0:
            power.set(value);
            break;
        case 1: {
            const float s = value * 0.001f;
            // The floor of 0.1 ms keeps the divisor in process above zero: a value of 5 gives
            // 0.005 s, a value of 0 gives 0.0001 s.
            attack.set(s > 0.0001f ? s : 0.0001f);
            break;
        }
        case 2: {
            const float s = value * 0.001f;
            release.set(s > 0.001f ? s : 0.001f);
            break;
        }
        case 3:
            gain.set(value < 0.0f ? 0.0f : (value > 2.0f ? 2.0f : value));
            break;
        default:
            break;
    }
}

void EnvelopeFollower::on_wake(int voice, float) {
    if (voice < 0 || voice >= kMaxVoices) return;
    env_level[voice] = 0.0f;
    release_boost[voice] = 0.0f;
}

void EnvelopeFollower::panic() { reset_requested_.raise(); }

void EnvelopeFollower::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    for (int v = 0; v < kMaxVoices; ++v) {
        env_level[v] = 0.0f;
        release_boost[v] = 0.0f;
    }
    cached_attack_ = -1.0f;
    cached_release_ = -1.0f;
    cached_sr_ = -1.0f;
    for (SmoothedParameter* p : {&power, &attack, &release, &gain}) {
        p->coef = 0.0f;
        p->last_sr = 0.0f;
    }
}

void EnvelopeFollower::process(int frames, float sample_rate) {
    apply_pending_reset();
    const int voices = voice_count();
    if (frames > kMaxFrames) frames = kMaxFrames;
    const bool has_ports = num_inputs >= 1 && num_outputs >= 1;

    // Attack and release coefficients depend on the rate too, but their caches compare just the
    // times, so a new rate has to invalidate them here. At 48000 Hz g_ comes to about 0.999908.
    if (sample_rate != cached_sr_) {
        cached_sr_ = sample_rate;
        g_ = std::exp(-1.0f / (sample_rate * kBoostTimeConstant));
        cached_attack_ = -1.0f;
        cached_release_ = -1.0f;
    }

    // A voice with a silent inlet and its level and boost at exact zero
    // stays there (0 x the release multiplier) and renders Gain x 0, +0.0f:
    // its zeros are written once and the frame loop leaves it out.
    int live[kMaxVoices];
    int live_count = 0;
    for (int v = 0; has_ports && v < voices; ++v) {
        if (!awake(v)) continue;
        if (input_row_known_zero(*this, 0, v) && is_plus_zero(env_level[v]) && is_plus_zero(release_boost[v])) {
            silent_.write(*this, v, 1, frames);
        } else {
            silent_.forget(v);
            live[live_count++] = v;
        }
    }

    // Runs even with no live voice, so the smoothed parameters keep moving while everything is
    // silent.
    for (int i = 0; has_ports && i < frames; ++i) {
        const float pw = power.step(sample_rate);
        const float at = attack.step(sample_rate);
        const float rt = release.step(sample_rate);
        const float gn = gain.step(sample_rate);
        if (at != cached_attack_) {
            cached_attack_ = at;
            a_ = 1.0f - std::exp(-1.0f / (at * sample_rate));
        }
        if (rt != cached_release_) {
            cached_release_ = rt;
            r_ = std::exp(-1.0f / (rt * sample_rate));
        }
        // The largest boost that keeps r_ + boost at 1 or below. With a 0.15 s release at 48000
        // Hz, r_ is about 0.99986 and the cap 0.00014: the level first holds, then falls faster as
        // the boost decays.
        const float max_boost = 1.0f - r_;

        // Level and boost are left as they stand, so following resumes from them when power
        // returns.
        if (pw < kPowerFloor) {
            for (int k = 0; k < live_count; ++k) out(0, live[k])[i] = 0.0f;
            continue;
        }
        for (int k = 0; k < live_count; ++k) {
            const int v = live[k];
            // A non-finite sample reads as 0, so the level never leaves the finite range.
            const float x = std::fmin(std::fabs(finite_or_zero(in(0, v)[i])), kMaxInput);
            float level = env_level[v];
            float boost = release_boost[v];
            // With a 5 ms attack at 48000 Hz a_ is about 0.0042, so a step from 0 to 1 first lifts
            // the level to 0.0042.
            if (x > level) {
                level += a_ * (x - level);
                boost = max_boost;
            } else {
                // Lengthening the release after a peak lowers the cap. A boost kept from before
                // could push the multiplier above 1 and make the level grow.
                if (boost > max_boost) boost = max_boost;
                level = level * (r_ + boost);
                boost = boost * g_;
            }
            env_level[v] = level;
            release_boost[v] = boost;
            out(0, v)[i] = gn * level;
        }
    }

    // Keeps the state out of denormal range.
    for (int v = 0; v < voices; ++v) {
        // Exact zero is also what the silent-voice test at the top of process looks for.
        if (std::fabs(env_level[v]) <= kFlush) env_level[v] = 0.0f;
        if (std::fabs(release_boost[v]) <= kFlush) release_boost[v] = 0.0f;
    }
}

Module* tovra_create_EnvelopeFollower();

}  // namespace tovra

TOVRA_DEFINE_CREATOR(EnvelopeFollower) { return new EnvelopeFollower(); }
