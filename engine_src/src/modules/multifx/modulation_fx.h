// The modulation family of the Multi Effect Engine: Chorus, Flanger, Harmonic
// Tremolo, Phaser and Tremolo. The five share one LFO phase; the Chorus and
// the Flanger share their lines and write position, and the stereo lines
// follow that same position. Each member keeps its own knobs (ModKnobs) and
// Stereo width. One routine serves all five, specialised per member.
#pragma once

#include <cmath>
#include <cstdint>

#include "modules/multifx/multifx_primitives.h"

namespace tovra::mfx {

// Runs five modulation effects sample by sample, specialised at compile time by a member index
// that also picks the knobs and width used. ModFamily holds the signal state and the caches, and
// ModEffect is a thin view that works on it by reference. The values function turns the current
// smoother positions into a Values set and refreshes the crossover and tanh caches, so it has to
// run before mono or stereo uses them, with the matching stereo flag. Each processed or silenced
// sample then advances the one LFO phase by delta, while a bypassed block moves it in a single
// jump.
enum ModMember { kChorusMember = 0, kFlangerMember, kHarmonicTremoloMember, kPhaserMember, kTremoloMember };
constexpr int kModMembers = 5;

// Color has a different job in each member: damping in the Chorus, feedback in the Flanger and
// Phaser, crossover frequency in the Harmonic Tremolo and curve shape in the Tremolo.
struct ModKnobs {
    Smoother rate{1.0f};
    Smoother depth{0.5f};
    Smoother color{0.0f};
    Smoother mix{0.5f};
};

// One Chorus voice: a triangle LFO and the allpass-interpolated, damped tap
// it sweeps.
struct ChorusTap {
    float tri;
    float dir;
    float ap = 0.0f;
    float lp = 0.0f;

    ChorusTap(float t, float d) : tri(t), dir(d) {}
    // The direction is tested before the move, so the triangle may pass 1 or -1 by less than one
    // step and turns on the next call.
    void step(float inc) {
        if (tri >= 1.0f)
            dir = -1.0f;
        else if (tri <= -1.0f)
            dir = 1.0f;
        tri += dir * inc;
    }
    // Steps the triangle, then reads the line (before the write at w).
    float run(const float* line, int32_t w, float inc, float depth, float damp, float sr) {
        step(inc);
        // The sweep is centred on 2.8 ms. At depth 1 it runs from 0.7 ms (0.1 * 7) to 4.9 ms (0.7
        // * 7), apart from the triangle's small overshoot.
        float d = (0.4f + 0.3f * depth * tri) * 7.0f * sr * 0.001f;
        // Holding the delay inside the line keeps i at 2047 or less, which is why one addition of
        // kModLine is enough to wrap r below.
        d = delay::clamp_delay(d, 0.0f, static_cast<float>(kModLine - 1));
        const int32_t i = static_cast<int32_t>(d);
        int32_t r = w - i;
        if (r < 0) r += kModLine;
        const int32_t r1 = r == 0 ? kModLine - 1 : r - 1;
        // A fraction of 0.25 gives eta 0.75. The allpass is recursive, so ap must carry the
        // previous output from sample to sample.
        const float eta = 1.0f - (d - static_cast<float>(i));
        const float a = line[r1] + eta * (line[r] - ap);
        ap = fx::guarded(a);
        // Higher damp means a slower follower: 0.05 moves lp 95% of the way to the new tap, 0.95
        // only 5%.
        lp = fx::guarded(lp + (1.0f - damp) * (a - lp));
        return lp;
    }
    // The triangle position and direction are kept, so the sweep carries on across a silent
    // stretch.
    void clear_memories() { ap = lp = 0.0f; }
};

// The six first-order allpass stages of the Phaser with their feedback source.
struct PhaserChain {
    float stage[6] = {};
    float last = 0.0f;

    // Feedback uses the previous sample's chain output, which avoids a loop without delay. The
    // 1e-25 offset is inaudible but still a normal float, and it keeps decaying state out of the
    // denormal range.
    float run(float x, float a, float feedback) {
        float u = x + feedback * last + 1e-25f;
        for (float& s : stage) {
            const float v = s - a * u;
            // The stage output v needs the old memory, so s is replaced only after v has been
            // computed.
            s = fx::guarded(u + a * v);
            u = v;
        }
        last = u;
        return u;
    }
    void clear() { *this = PhaserChain{}; }
};

// The Harmonic Tremolo's crossover for one channel: memories and cache.
struct HtBand {
    Crossover xo;
    CrossoverCoef coef;
};

struct ModFamily {
    fx::EffectBuffer line{kModLine};
    int32_t write = 0;
    float phase = 0.0f;
    // The two voices start a half sweep apart, one at the top and one in the centre, both falling.
    ChorusTap taps[2] = {{1.0f, -1.0f}, {0.0f, -1.0f}};
    PhaserChain phaser;
    HtBand ht;
    // Starting at -1, which differs from the default colour of 0, makes the first values call
    // compute the frequency.
    float ht_color_seen = -1.0f;
    float ht_freq = 632.0f;
    float trem_k_seen = -1.0f;
    float trem_tanh_k = 1.0f;
    ModKnobs knobs[kModMembers];
    Smoother width[kModMembers] = {Smoother{0.5f}, Smoother{0.5f}, Smoother{0.5f}, Smoother{0.5f}, Smoother{0.5f}};
    // Stereo form.
    fx::EffectBuffer line_l{kModLine};
    fx::EffectBuffer line_r{kModLine};
    // Left tap 1, right tap 1, left tap 2, right tap 2.
    ChorusTap stereo_taps[4] = {{1.0f, -1.0f}, {0.0f, -1.0f}, {0.0f, -1.0f}, {1.0f, -1.0f}};
    PhaserChain phaser_l, phaser_r;
    HtBand ht_l, ht_r;

    // Signal state back to construction; the caches stay.
    void reset() {
        line.clear();
        line_l.clear();
        line_r.clear();
        write = 0;
        phase = 0.0f;
        // The whole tap is rebuilt because clear_memories would leave the triangle where it was.
        taps[0] = ChorusTap{1.0f, -1.0f};
        taps[1] = ChorusTap{0.0f, -1.0f};
        stereo_taps[0] = ChorusTap{1.0f, -1.0f};
        stereo_taps[1] = ChorusTap{0.0f, -1.0f};
        stereo_taps[2] = ChorusTap{0.0f, -1.0f};
        stereo_taps[3] = ChorusTap{1.0f, -1.0f};
        phaser.clear();
        phaser_l.clear();
        phaser_r.clear();
        ht.xo.clear();
        ht_l.xo.clear();
        ht_r.xo.clear();
    }
};

// One member run by the host's block frame.
template <int M>
struct ModEffect {
    ModFamily& f;

    struct Values {
        float rate, depth, color, mix, width;
        float delta;        // phase step
        float damp;         // Chorus
        float inc1, inc2;   // Chorus triangle steps
        float feedback;     // Flanger, Phaser
        float lo, hi;       // Phaser band
        float k;            // Tremolo shape
    };

    ModKnobs& knobs() const { return f.knobs[M]; }

    template <class F>
    void each_smoother(bool stereo, F&& fn) {
        ModKnobs& k = knobs();
        fn(k.rate);
        fn(k.depth);
        fn(k.color);
        fn(k.mix);
        if (stereo) fn(f.width[M]);
    }

    Values values(float sr, bool stereo) {
        const ModKnobs& kn = knobs();
        // Zero-initialised, so fields that belong to other members read as 0.
        Values v{};
        v.rate = kn.rate.current;
        v.depth = kn.depth.current;
        v.color = kn.color.current;
        v.mix = kn.mix.current;
        v.width = f.width[M].current;
        v.delta = kTwoPi * v.rate / sr;
        if constexpr (M == kChorusMember) {
            // Colour 0, 0.5 and 1 give damping 0.05, 0.5 and 0.95. Staying below 1 matters, since
            // at 1 the tap's low-pass would stop following its input.
            v.damp = v.color <= 0.0f ? 0.05f : (v.color >= 1.0f ? 0.95f : 0.05f + 0.9f * v.color);
            // A full triangle cycle covers a distance of 4, so voice 1 sweeps at half the Rate and
            // voice 2 at 0.83 times it.
            v.inc1 = 2.0f * v.rate / sr;
            v.inc2 = 3.32f * v.rate / sr;
        }
        // The limit of 0.95 keeps the feedback gain below 1, so the loop decays.
        if constexpr (M == kFlangerMember || M == kPhaserMember) v.feedback = 0.95f * v.color;
        if constexpr (M == kHarmonicTremoloMember) {
            if (v.color != f.ht_color_seen) {
                f.ht_color_seen = v.color;
                // An exponential map from 100 Hz to 4,000 Hz; colour 0.5 gives about 632 Hz.
                f.ht_freq = 100.0f * std::pow(40.0f, v.color);
            }
            if (stereo) {
                // Called even when the colour has not changed, because the coefficients also
                // depend on the sample rate; update returns early if neither moved.
                f.ht_l.coef.update(f.ht_freq, sr);
                f.ht_r.coef.update(f.ht_freq, sr);
            } else {
                f.ht.coef.update(f.ht_freq, sr);
            }
        }
        if constexpr (M == kPhaserMember) {
            // Band edges as fractions of half the sample rate: at 48 kHz about 0.018 and 0.067.
            v.lo = fx::clamp_to(440.0f / (sr / 2.0f), 0.001f, 0.999f);
            v.hi = fx::clamp_to(1600.0f / (sr / 2.0f), 0.001f, 0.999f);
        }
        if constexpr (M == kTremoloMember) {
            v.k = 1.0f + 9.0f * v.color;
            // The shape factor runs from 1 to 10 with colour, and tanh is called again only when
            // it changes.
            if (v.k != f.trem_k_seen) {
                f.trem_k_seen = v.k;
                f.trem_tanh_k = std::tanh(v.k);
            }
        }
        return v;
    }

    // Flanger delay: 1 ms plus up to 9 ms with depth.
    static float flanger_delay(float s, const Values& v, float sr) {
        return 0.001f * sr + v.depth * (s + 1.0f) * 0.5f * 0.009f * sr;
    }
    // A rising sine lowers the coefficient: at 48 kHz from about 0.964 to 0.875. The clamp keeps
    // it between 0 and 1, which the recursive stages need to stay stable.
    static float phaser_coefficient(float s, const Values& v) {
        const float w = fx::clamp_to(v.lo + (s + 1.0f) * 0.5f * (v.hi - v.lo), 0.001f, 0.999f);
        return (1.0f - w) / (1.0f + w);
    }
    // Dividing by tanh(k) brings the peaks back to about 1 or -1 whatever the shape, so colour
    // squares the wave without changing its range. Colour 0 keeps the plain sine.
    float tremolo_shape(float s, const Values& v) const {
        return v.color > 0.0f ? dsp_simd::fast_tanh(v.k * s) / f.trem_tanh_k : s;
    }
    // The bands move in opposition: at s = 1 the low band has gain 1 and the high band 1 - depth,
    // and at s = -1 they swap. At s = 0 both sit at 1 - depth / 2.
    static float harmonic_core(float x, HtBand& b, float s, float depth) {
        float hp, lp;
        b.xo.run(x, b.coef, hp, lp);
        return lp * (1.0f - depth * (0.5f - 0.5f * s)) + hp * (1.0f - depth * (0.5f + 0.5f * s));
    }

    float mono(float x, const Values& v, float sr) {
        const float s = fx::poly_sin_rad(f.phase);
        float wet;
        if constexpr (M == kChorusMember) {
            const float t1 = f.taps[0].run(f.line.data(), f.write, v.inc1, v.depth, v.damp, sr);
            const float t2 = f.taps[1].run(f.line.data(), f.write, v.inc2, v.depth, v.damp, sr);
            f.line.data()[f.write] = x;
            f.write = delay::next_position<kModLine>(f.write);
            // Unlike the crossfading members, the dry signal stays at full level and mix only adds
            // the voices.
            wet = x + v.mix * 1.4f * (t1 + t2);
        } else if constexpr (M == kFlangerMember) {
            const float y = delay::linear_tap<kModLine>(f.line.data(), f.write, flanger_delay(s, v, sr));
            // The tap has to be read first, because the stored sample contains its feedback.
            f.line.data()[f.write] = fx::guarded(x + v.feedback * y);
            f.write = delay::next_position<kModLine>(f.write);
            wet = v.mix * y + (1.0f - v.mix) * x;
        } else if constexpr (M == kHarmonicTremoloMember) {
            wet = v.mix * harmonic_core(x, f.ht, s, v.depth) + (1.0f - v.mix) * x;
        } else if constexpr (M == kPhaserMember) {
            const float u = f.phaser.run(x, phaser_coefficient(s, v), v.feedback);
            // This reduces to x + mix * depth * u, so the effect comes from the phase-shifted copy
            // cancelling against a constant dry part.
            wet = v.mix * (x + v.depth * u) + (1.0f - v.mix) * x;
        } else {
            // Gain moves between 1 and 1 - depth, lowest at the sine's peak; depth 0.5 gives 1
            // down to 0.5.
            const float gain = 1.0f - v.depth * (tremolo_shape(s, v) + 1.0f) * 0.5f;
            wet = (1.0f - v.mix) * x + v.mix * x * gain;
        }
        f.phase = fx::wrap_phase(f.phase + v.delta);
        return wet;
    }

    void stereo(float xl, float xr, const Values& v, float sr, float& wl, float& wr) {
        const float sl = fx::poly_sin_rad(f.phase);
        // The right sine, not the sample rate. Width 1 puts it half a turn ahead of the left,
        // width 0 in step with it.
        const float sr_ = fx::poly_sin_rad(f.phase + kPi * v.width);
        if constexpr (M == kChorusMember) {
            ChorusTap* t = f.stereo_taps;
            const float l1 = t[0].run(f.line_l.data(), f.write, v.inc1, v.depth, v.damp, sr);
            const float r1 = t[1].run(f.line_r.data(), f.write, v.inc1, v.depth, v.damp, sr);
            const float l2 = t[2].run(f.line_l.data(), f.write, v.inc2, v.depth, v.damp, sr);
            const float r2 = t[3].run(f.line_r.data(), f.write, v.inc2, v.depth, v.damp, sr);
            f.line_l.data()[f.write] = xl;
            f.line_r.data()[f.write] = xr;
            // Advanced once, after both channels have written, because they share the position.
            f.write = delay::next_position<kModLine>(f.write);
            const float vl = 1.4f * (l1 + l2), vr = 1.4f * (r1 + r2);
            // Width blends from the average of both sides to each side's own voices. With vl 0.4,
            // vr 0.2 and width 0.5, c is 0.15, so the left gets 0.35 and the right 0.25.
            const float c = (1.0f - v.width) * (vl + vr) * 0.5f;
            wl = xl + v.mix * (c + v.width * vl);
            wr = xr + v.mix * (c + v.width * vr);
        } else if constexpr (M == kFlangerMember) {
            const float yl = delay::linear_tap<kModLine>(f.line_l.data(), f.write, flanger_delay(sl, v, sr));
            const float yr = delay::linear_tap<kModLine>(f.line_r.data(), f.write, flanger_delay(sr_, v, sr));
            f.line_l.data()[f.write] = fx::guarded(xl + v.feedback * yl);
            f.line_r.data()[f.write] = fx::guarded(xr + v.feedback * yr);
            f.write = delay::next_position<kModLine>(f.write);
            wl = v.mix * yl + (1.0f - v.mix) * xl;
            wr = v.mix * yr + (1.0f - v.mix) * xr;
        } else if constexpr (M == kHarmonicTremoloMember) {
            wl = v.mix * harmonic_core(xl, f.ht_l, sl, v.depth) + (1.0f - v.mix) * xl;
            wr = v.mix * harmonic_core(xr, f.ht_r, sr_, v.depth) + (1.0f - v.mix) * xr;
        } else if constexpr (M == kPhaserMember) {
            const float ul = f.phaser_l.run(xl, phaser_coefficient(sl, v), v.feedback);
            const float ur = f.phaser_r.run(xr, phaser_coefficient(sr_, v), v.feedback);
            wl = v.mix * (xl + v.depth * ul) + (1.0f - v.mix) * xl;
            wr = v.mix * (xr + v.depth * ur) + (1.0f - v.mix) * xr;
        } else {
            const float gl = 1.0f - v.depth * (tremolo_shape(sl, v) + 1.0f) * 0.5f;
            const float gr = 1.0f - v.depth * (tremolo_shape(sr_, v) + 1.0f) * 0.5f;
            wl = (1.0f - v.mix) * xl + v.mix * xl * gl;
            wr = (1.0f - v.mix) * xr + v.mix * xr * gr;
        }
        f.phase = fx::wrap_phase(f.phase + v.delta);
    }

    // A sample passed dry while the power has faded out.
    void silence(bool stereo, const Values& v, float) {
        if constexpr (M == kChorusMember || M == kFlangerMember) {
            if (stereo) {
                f.line_l.data()[f.write] = 0.0f;
                f.line_r.data()[f.write] = 0.0f;
            } else {
                f.line.data()[f.write] = 0.0f;
            }
            f.write = delay::next_position<kModLine>(f.write);
        }
        if constexpr (M == kChorusMember) {
            if (stereo) {
                ChorusTap* t = f.stereo_taps;
                for (int j = 0; j < 4; ++j) {
                    // Stepping by the same increments as run keeps the voices' sweep continuous
                    // when sound returns.
                    t[j].clear_memories();
                    t[j].step(j < 2 ? v.inc1 : v.inc2);
                }
            } else {
                f.taps[0].clear_memories();
                f.taps[1].clear_memories();
                f.taps[0].step(v.inc1);
                f.taps[1].step(v.inc2);
            }
        }
        if constexpr (M == kHarmonicTremoloMember) {
            if (stereo) {
                f.ht_l.xo.clear();
                f.ht_r.xo.clear();
            } else {
                f.ht.xo.clear();
            }
        }
        if constexpr (M == kPhaserMember) {
            if (stereo) {
                f.phaser_l.clear();
                f.phaser_r.clear();
            } else {
                f.phaser.clear();
            }
        }
        f.phase = fx::wrap_phase(f.phase + v.delta);
    }

    // Bypassed block: the LFO (and the Chorus triangles) keep running.
    void bypass(int frames, float sr, bool stereo) {
        const float rate = knobs().rate.current;
        // One jump replaces the per-sample steps and can exceed a full turn: 10 Hz over 9,600
        // frames at 48 kHz is two turns.
        f.phase = fx::reduce_phase(f.phase + kTwoPi * rate * static_cast<float>(frames) / sr);
        if constexpr (M == kChorusMember) {
            const float inc1 = 2.0f * rate / sr, inc2 = 3.32f * rate / sr;
            // The triangles are stepped frame by frame, since each turning point depends on where
            // the previous step landed.
            for (int i = 0; i < frames; ++i) {
                if (stereo) {
                    for (int j = 0; j < 4; ++j) f.stereo_taps[j].step(j < 2 ? inc1 : inc2);
                } else {
                    f.taps[0].step(inc1);
                    f.taps[1].step(inc2);
                }
            }
        }
    }
};

}  // namespace tovra::mfx
