// The pedals of the Multi Effect Engine, none with an LFO: Analog Octaver
// (flip-flop octave down, rectified octave up, dry), Green Shrieker
// (mid-focused asymmetric overdrive with a tone low-pass), Octa Vex
// (rectifying octave fuzz) and Treble Pusher (treble boost with a saturated
// copy). Mono and Stereo forms keep their own memories; the coefficient
// caches are shared.
#pragma once

#include <cmath>
#include <cstdint>

#include "modules/multifx/multifx_primitives.h"

namespace tovra::mfx {

// The mono voice and the two stereo voices of a pedal, each running the same
// chain on the shared values V with its own memories. Nothing moves in a
// bypassed block.
template <class Voice, class V>
struct PedalForms {
    using Values = V;
    Voice voice, voice_l, voice_r;

    float mono(float x, const V& v, float) { return voice.run(x, v); }
    void stereo(float xl, float xr, const V& v, float, float& wl, float& wr) {
        wl = voice_l.run(xl, v);
        wr = voice_r.run(xr, v);
    }
    // Every memory and flag of the running form back to 0.
    void silence(bool stereo, const V&, float) {
        if (stereo)
            voice_l = voice_r = Voice{};
        else
            voice = Voice{};
    }
    void bypass(int, float, bool) {}
    void reset() { voice = voice_l = voice_r = Voice{}; }
};

struct OctaverValues {
    float direct, up, down, c280, c300, release;
};

// One channel of the octaver.
struct OctaverVoice {
    float prev_x = 0.0f, hp = 0.0f, lp1 = 0.0f, lp2 = 0.0f, env = 0.0f;
    bool armed = false, flip = false;
    float down = 0.0f, rect = 0.0f, prev_abs = 0.0f;

    float run(float x, const OctaverValues& v) {
        const float a = std::fabs(x);
        rect = fx::guarded((a - prev_abs) + 0.995f * rect);
        prev_abs = a;
        hp = fx::guarded((x - prev_x) + 0.995f * hp);
        prev_x = x;
        lp1 = fx::guarded(lp1 + v.c280 * (hp - lp1));
        lp2 = fx::guarded(lp2 + v.c280 * (lp1 - lp2));
        const float mag = std::fabs(lp2);
        env = mag > env ? mag : fx::guarded(env * v.release);
        const float t = 0.25f * env + 0.0001f;
        if (!armed && lp2 > t) {
            armed = true;
            flip = !flip;
        } else if (armed && lp2 < -t) {
            armed = false;
        }
        const float q = flip ? lp2 : -lp2;
        down = fx::guarded(down + v.c300 * (q - down));
        return v.direct * x + v.up * rect + v.down * 2.0f * down;
    }
};

struct OctaverEffect : PedalForms<OctaverVoice, OctaverValues> {
    Smoother direct{1.0f};
    Smoother up{0.5f};
    Smoother down{0.5f};
    // Rate constants, recomputed when the rate changes.
    float rate_seen = 0.0f, c280 = 0.0f, c300 = 0.0f, release = 0.0f;

    template <class F>
    void each_smoother(bool, F&& fn) {
        fn(direct);
        fn(up);
        fn(down);
    }
    Values values(float sr, bool) {
        if (sr != rate_seen) {
            rate_seen = sr;
            c280 = 1.0f - std::exp(-kTwoPi * 280.0f / sr);
            c300 = 1.0f - std::exp(-kTwoPi * 300.0f / sr);
            release = std::exp(-1.0f / (0.08f * sr));
        }
        return {direct.current, up.current, down.current, c280, c300, release};
    }
};

struct ShriekerValues {
    float drive, level, g_pre, g_tone;
};

struct ShriekerVoice {
    TptPole pre, tone;

    float run(float x, const ShriekerValues& v) {
        const float u = v.drive * pre.highpass(x, v.g_pre);
        const float y = u > 0.0f ? dsp_simd::fast_tanh(u) : dsp_simd::fast_tanh(0.8f * u);
        return v.level * tone.lowpass(y, v.g_tone);
    }
};

struct ShriekerEffect : PedalForms<ShriekerVoice, ShriekerValues> {
    Smoother drive{10.0f};
    Smoother tone{0.5f};
    Smoother level{1.0f};
    TanCache pre_coef, tone_coef;

    template <class F>
    void each_smoother(bool, F&& fn) {
        fn(drive);
        fn(tone);
        fn(level);
    }
    Values values(float sr, bool) {
        const float fc = limit_cutoff(1000.0f + 9000.0f * tone.current, 50.0f, sr);
        return {drive.current, level.current, pre_coef.get(720.0f, sr), tone_coef.get(fc, sr)};
    }
};

struct VexValues {
    float pregain, fuzz, level, g;
};

struct VexVoice {
    DcBlock in, rect, out;
    TptPole lp;

    float run(float x, const VexValues& v) {
        const float r = v.pregain * std::fabs(in.run(x));
        const float f = dsp_simd::fast_tanh(v.fuzz * rect.run(r));
        return v.level * out.run(lp.lowpass(f, v.g));
    }
};

struct VexEffect : PedalForms<VexVoice, VexValues> {
    Smoother pregain{2.0f};
    Smoother fuzz{10.0f};
    Smoother filter{0.5f};
    Smoother level{1.0f};
    TanCache coef;

    template <class F>
    void each_smoother(bool, F&& fn) {
        fn(pregain);
        fn(fuzz);
        fn(filter);
        fn(level);
    }
    Values values(float sr, bool) {
        const float fc = limit_cutoff(400.0f + 8000.0f * filter.current, 50.0f, sr);
        return {pregain.current, fuzz.current, level.current, coef.get(fc, sr)};
    }
};

struct PusherValues {
    float boost, bite, g;
};

struct PusherVoice {
    TptPole hp;

    float run(float x, const PusherValues& v) {
        const float h = hp.highpass(x, v.g);
        const float u = v.boost * h;
        const float sat = u > 0.0f ? 1.0f - std::exp(-u) : std::exp(1.2f * u) - 1.0f;
        return (1.0f - v.bite) * h + v.bite * sat;
    }
};

struct PusherEffect : PedalForms<PusherVoice, PusherValues> {
    Smoother boost{5.0f};
    Smoother freq{1000.0f};
    Smoother bite{0.5f};
    TanCache coef;

    template <class F>
    void each_smoother(bool, F&& fn) {
        fn(boost);
        fn(freq);
        fn(bite);
    }
    Values values(float sr, bool) {
        return {boost.current, bite.current, coef.get(limit_cutoff(freq.current, 20.0f, sr), sr)};
    }
};

}  // namespace tovra::mfx
