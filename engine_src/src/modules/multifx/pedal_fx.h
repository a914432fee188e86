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

// The effects without an LFO: nothing moves in a bypassed block.
struct StillInBypass {
    void bypass(int, float, bool) {}
};

// One channel of the octaver.
struct OctaverVoice {
    float prev_x = 0.0f, hp = 0.0f, lp1 = 0.0f, lp2 = 0.0f, env = 0.0f;
    bool armed = false, flip = false;
    float down = 0.0f, rect = 0.0f, prev_abs = 0.0f;

    float run(float x, float direct, float up, float down_level, float c280, float c300, float release) {
        const float a = std::fabs(x);
        rect = fx::guarded((a - prev_abs) + 0.995f * rect);
        prev_abs = a;
        hp = fx::guarded((x - prev_x) + 0.995f * hp);
        prev_x = x;
        lp1 = fx::guarded(lp1 + c280 * (hp - lp1));
        lp2 = fx::guarded(lp2 + c280 * (lp1 - lp2));
        const float mag = std::fabs(lp2);
        env = mag > env ? mag : fx::guarded(env * release);
        const float t = 0.25f * env + 0.0001f;
        if (!armed && lp2 > t) {
            armed = true;
            flip = !flip;
        } else if (armed && lp2 < -t) {
            armed = false;
        }
        const float q = flip ? lp2 : -lp2;
        down = fx::guarded(down + c300 * (q - down));
        return direct * x + up * rect + down_level * 2.0f * down;
    }
};

struct OctaverEffect : StillInBypass {
    Smoother direct{1.0f};
    Smoother up{0.5f};
    Smoother down{0.5f};
    OctaverVoice voice, voice_l, voice_r;
    // Rate constants, recomputed when the rate changes.
    float rate_seen = 0.0f, c280 = 0.0f, c300 = 0.0f, release = 0.0f;

    struct Values {
        float direct, up, down, c280, c300, release;
    };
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
    float mono(float x, const Values& v, float) {
        return voice.run(x, v.direct, v.up, v.down, v.c280, v.c300, v.release);
    }
    void stereo(float xl, float xr, const Values& v, float, float& wl, float& wr) {
        wl = voice_l.run(xl, v.direct, v.up, v.down, v.c280, v.c300, v.release);
        wr = voice_r.run(xr, v.direct, v.up, v.down, v.c280, v.c300, v.release);
    }
    void silence(bool stereo, const Values&, float) {
        if (stereo) {
            voice_l = OctaverVoice{};
            voice_r = OctaverVoice{};
        } else {
            voice = OctaverVoice{};
        }
    }
    void reset() { voice = voice_l = voice_r = OctaverVoice{}; }
};

struct ShriekerVoice {
    TptPole pre, tone;

    float run(float x, float drive, float level, float g_pre, float g_tone) {
        const float u = drive * pre.highpass(x, g_pre);
        const float y = u > 0.0f ? dsp_simd::fast_tanh(u) : dsp_simd::fast_tanh(0.8f * u);
        return level * tone.lowpass(y, g_tone);
    }
};

struct ShriekerEffect : StillInBypass {
    Smoother drive{10.0f};
    Smoother tone{0.5f};
    Smoother level{1.0f};
    TanCache pre_coef, tone_coef;
    ShriekerVoice voice, voice_l, voice_r;

    struct Values {
        float drive, level, g_pre, g_tone;
    };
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
    float mono(float x, const Values& v, float) { return voice.run(x, v.drive, v.level, v.g_pre, v.g_tone); }
    void stereo(float xl, float xr, const Values& v, float, float& wl, float& wr) {
        wl = voice_l.run(xl, v.drive, v.level, v.g_pre, v.g_tone);
        wr = voice_r.run(xr, v.drive, v.level, v.g_pre, v.g_tone);
    }
    void silence(bool stereo, const Values&, float) {
        if (stereo) {
            voice_l = ShriekerVoice{};
            voice_r = ShriekerVoice{};
        } else {
            voice = ShriekerVoice{};
        }
    }
    void reset() { voice = voice_l = voice_r = ShriekerVoice{}; }
};

struct VexVoice {
    DcBlock in, rect, out;
    TptPole lp;

    float run(float x, float pregain, float fuzz, float level, float g) {
        const float r = pregain * std::fabs(in.run(x));
        const float f = dsp_simd::fast_tanh(fuzz * rect.run(r));
        return level * out.run(lp.lowpass(f, g));
    }
};

struct VexEffect : StillInBypass {
    Smoother pregain{2.0f};
    Smoother fuzz{10.0f};
    Smoother filter{0.5f};
    Smoother level{1.0f};
    TanCache coef;
    VexVoice voice, voice_l, voice_r;

    struct Values {
        float pregain, fuzz, level, g;
    };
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
    float mono(float x, const Values& v, float) { return voice.run(x, v.pregain, v.fuzz, v.level, v.g); }
    void stereo(float xl, float xr, const Values& v, float, float& wl, float& wr) {
        wl = voice_l.run(xl, v.pregain, v.fuzz, v.level, v.g);
        wr = voice_r.run(xr, v.pregain, v.fuzz, v.level, v.g);
    }
    void silence(bool stereo, const Values&, float) {
        if (stereo) {
            voice_l = VexVoice{};
            voice_r = VexVoice{};
        } else {
            voice = VexVoice{};
        }
    }
    void reset() { voice = voice_l = voice_r = VexVoice{}; }
};

struct PusherVoice {
    TptPole hp;

    float run(float x, float boost, float bite, float g) {
        const float h = hp.highpass(x, g);
        const float u = boost * h;
        const float sat = u > 0.0f ? 1.0f - std::exp(-u) : std::exp(1.2f * u) - 1.0f;
        return (1.0f - bite) * h + bite * sat;
    }
};

struct PusherEffect : StillInBypass {
    Smoother boost{5.0f};
    Smoother freq{1000.0f};
    Smoother bite{0.5f};
    TanCache coef;
    PusherVoice voice, voice_l, voice_r;

    struct Values {
        float boost, bite, g;
    };
    template <class F>
    void each_smoother(bool, F&& fn) {
        fn(boost);
        fn(freq);
        fn(bite);
    }
    Values values(float sr, bool) {
        return {boost.current, bite.current, coef.get(limit_cutoff(freq.current, 20.0f, sr), sr)};
    }
    float mono(float x, const Values& v, float) { return voice.run(x, v.boost, v.bite, v.g); }
    void stereo(float xl, float xr, const Values& v, float, float& wl, float& wr) {
        wl = voice_l.run(xl, v.boost, v.bite, v.g);
        wr = voice_r.run(xr, v.boost, v.bite, v.g);
    }
    void silence(bool stereo, const Values&, float) {
        if (stereo) {
            voice_l = PusherVoice{};
            voice_r = PusherVoice{};
        } else {
            voice = PusherVoice{};
        }
    }
    void reset() { voice = voice_l = voice_r = PusherVoice{}; }
};

}  // namespace tovra::mfx
