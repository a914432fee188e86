// Rotary Speaker (an 800 Hz crossover into a horn and a drum rotor, each a
// short Doppler line with level modulation, panned around the field in
// Stereo, with a speed glide of its own) and Frequency Shifter (a 90-degree
// allpass network and a quadrature oscillator) of the Multi Effect Engine.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "modules/multifx/multifx_primitives.h"

namespace tovra::mfx {

// A crossover with its own memories and coefficient cache.
struct RotorSplit {
    Crossover xo;
    CrossoverCoef coef;

    void run(float x, float sr, float& hp, float& lp) {
        coef.update(800.0f, sr);
        xo.run(x, coef, hp, lp);
    }
};

struct RotaryEffect {
    Smoother speed{0.0f};  // steps with the glide coefficient, set every block
    Smoother balance{0.5f};
    Smoother mix{0.5f};
    std::atomic<float> glide_ms{2500.0f};  // set_param stores, the block start reads
    RotorSplit split;
    fx::EffectBuffer horn_line{kRotorLine};
    fx::EffectBuffer drum_line{kRotorLine};
    int32_t horn_write = 0;
    int32_t drum_write = 0;
    float horn_phase = 0.0f;
    float drum_phase = 0.0f;
    RotorSplit split_l, split_r;

    struct Values {
        float balance, mix, horn_step, drum_step;
    };

    // Block start: the Speed smoother glides with its own time constant.
    void prepare_glide(float sr) {
        speed.coef = 1.0f - std::exp(-1.0f / (glide_ms.load(std::memory_order_relaxed) * 0.001f * sr));
        speed.last_sr = sr;
    }

    template <class F>
    void each_smoother(bool, F&& fn) {
        fn(speed);
        fn(balance);
        fn(mix);
    }
    static float horn_step(float s, float sr) { return kTwoPi * (0.66f + 6.0f * s) / sr; }
    static float drum_step(float s, float sr) { return kTwoPi * (0.56f + 5.1f * s) / sr; }
    Values values(float sr, bool) const {
        return {balance.current, mix.current, horn_step(speed.current, sr), drum_step(speed.current, sr)};
    }

    // Both rotors on one sample of the bands: H and D, with the rotor sines.
    void rotors(float hp, float lp, float sr, float& h, float& d, float& uh, float& ud) {
        const float sh = fx::poly_sin_rad(horn_phase), sd = fx::poly_sin_rad(drum_phase);
        const float th = delay::linear_tap<kRotorLine>(horn_line.data(), horn_write, 0.002f * sr + 0.001f * sr * sh);
        horn_line.data()[horn_write] = hp;
        horn_write = delay::next_position<kRotorLine>(horn_write);
        const float td = delay::linear_tap<kRotorLine>(drum_line.data(), drum_write, 0.002f * sr + 0.001f * sr * sd);
        drum_line.data()[drum_write] = lp;
        drum_write = delay::next_position<kRotorLine>(drum_write);
        uh = 0.5f * sh + 0.5f;
        ud = 0.5f * sd + 0.5f;
        h = (1.0f - 0.3f * uh) * th;
        d = (1.0f - 0.2f * ud) * td;
    }
    void advance(const Values& v) {
        horn_phase = fx::wrap_phase(horn_phase + v.horn_step);
        drum_phase = fx::wrap_phase(drum_phase + v.drum_step);
    }

    float mono(float x, const Values& v, float sr) {
        float hp, lp, h, d, uh, ud;
        split.run(x, sr, hp, lp);
        rotors(hp, lp, sr, h, d, uh, ud);
        advance(v);
        return v.mix * ((1.0f - v.balance) * d + v.balance * h) + (1.0f - v.mix) * x;
    }
    void stereo(float xl, float xr, const Values& v, float sr, float& wl, float& wr) {
        float hpl, lpl, hpr, lpr, h, d, uh, ud;
        split_l.run(xl, sr, hpl, lpl);
        split_r.run(xr, sr, hpr, lpr);
        rotors((hpl + hpr) * 0.5f, (lpl + lpr) * 0.5f, sr, h, d, uh, ud);
        const float ah = uh * kPi / 2.0f, ad = ud * kPi / 2.0f;
        const float ch = fx::poly_cos_rad(ah), cd = fx::poly_cos_rad(ad);
        const float sh = fx::poly_sin_rad(ah), sd = fx::poly_sin_rad(ad);
        advance(v);
        wl = v.mix * ((1.0f - v.balance) * d * cd + v.balance * h * ch) + (1.0f - v.mix) * xl;
        wr = v.mix * ((1.0f - v.balance) * d * sd + v.balance * h * sh) + (1.0f - v.mix) * xr;
    }
    void silence(bool stereo, const Values& v, float) {
        horn_line.data()[horn_write] = 0.0f;
        horn_write = delay::next_position<kRotorLine>(horn_write);
        drum_line.data()[drum_write] = 0.0f;
        drum_write = delay::next_position<kRotorLine>(drum_write);
        if (stereo) {
            split_l.xo.clear();
            split_r.xo.clear();
        } else {
            split.xo.clear();
        }
        advance(v);
    }
    void bypass(int frames, float sr, bool) {
        const float n = static_cast<float>(frames);
        const float s = speed.current;
        horn_phase = fx::reduce_phase(horn_phase + kTwoPi * (0.66f + 6.0f * s) * n / sr);
        drum_phase = fx::reduce_phase(drum_phase + kTwoPi * (0.56f + 5.1f * s) * n / sr);
    }
    void reset() {
        horn_line.clear();
        drum_line.clear();
        horn_write = drum_write = 0;
        horn_phase = drum_phase = 0.0f;
        split.xo.clear();
        split_l.xo.clear();
        split_r.xo.clear();
    }
};

// Second-order allpass section in z^-2: y = c (u + y2) - x2.
struct AllpassSection {
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

    float run(float u, float c) {
        const float y = c * (u + y2) - x2;
        x2 = x1;
        x1 = u;
        y2 = fx::guarded(y1);
        y1 = fx::guarded(y);
        return y;
    }
};

// The two allpass chains of one channel; chain A's output enters one sample late.
struct QuadratureNetwork {
    AllpassSection a[4];
    AllpassSection b[4];
    float a_delayed = 0.0f;

    // The shifted signal of x at the oscillator's cosine and sine.
    float run(float x, float c, float s) {
        static constexpr float kA[4] = {0.47940087f, 0.8762185f, 0.9765976f, 0.9974992f};
        static constexpr float kB[4] = {0.1617585f, 0.73302895f, 0.9453497f, 0.99059916f};
        float ya = x, yb = x;
        for (int k = 0; k < 4; ++k) ya = a[k].run(ya, kA[k]);
        for (int k = 0; k < 4; ++k) yb = b[k].run(yb, kB[k]);
        const float late = a_delayed;
        a_delayed = ya;
        return late * c + yb * s;
    }
    void clear() { *this = QuadratureNetwork{}; }
};

struct ShifterEffect {
    Smoother shift{0.0f};
    Smoother mix{0.5f};
    QuadratureNetwork net;
    float phase = 0.0f;  // Mono and Stereo
    QuadratureNetwork net_l, net_r;

    struct Values {
        float mix, step;
    };

    template <class F>
    void each_smoother(bool, F&& fn) {
        fn(shift);
        fn(mix);
    }
    Values values(float sr, bool) const { return {mix.current, kTwoPi * shift.current / sr}; }
    void advance(const Values& v) { phase = fx::wrap_phase(phase + v.step); }

    float mono(float x, const Values& v, float) {
        const float y = net.run(x, std::cos(phase), std::sin(phase));
        advance(v);
        return v.mix * y + (1.0f - v.mix) * x;
    }
    void stereo(float xl, float xr, const Values& v, float, float& wl, float& wr) {
        const float c = std::cos(phase), s = std::sin(phase);
        const float yl = net_l.run(xl, c, s), yr = net_r.run(xr, c, s);
        advance(v);
        wl = v.mix * yl + (1.0f - v.mix) * xl;
        wr = v.mix * yr + (1.0f - v.mix) * xr;
    }
    void silence(bool stereo, const Values& v, float) {
        if (stereo) {
            net_l.clear();
            net_r.clear();
        } else {
            net.clear();
        }
        advance(v);
    }
    void bypass(int frames, float sr, bool) {
        phase = fx::reduce_phase(phase + kTwoPi * shift.current * static_cast<float>(frames) / sr);
    }
    void reset() {
        net.clear();
        net_l.clear();
        net_r.clear();
        phase = 0.0f;
    }
};

}  // namespace tovra::mfx
