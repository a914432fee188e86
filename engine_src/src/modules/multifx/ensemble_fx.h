// Dimension Chorus (two taps swept in opposite phase around 10 ms, four fixed
// rate and depth rows) and String Ensemble (three taps around 15 ms, each swept
// by a slow and a fast sine, 120 degrees apart) of the Multi Effect Engine.
#pragma once

#include <cstdint>

#include "modules/multifx/multifx_primitives.h"

namespace tovra::mfx {

// Mono uses line_a and line_b, stereo uses line_l and line_r, and both forms share one write
// position and one phase. Each sample reads both taps, writes both lines, then moves the position
// and the phase.
struct DimensionEffect {
    fx::IntParam mode{1};
    Smoother mix{0.5f};
    Smoother width{0.5f};
    fx::EffectBuffer line_a{kDimLine};
    fx::EffectBuffer line_b{kDimLine};
    int32_t write = 0;  // all four lines
    float phase = 0.0f;
    fx::EffectBuffer line_l{kDimLine};
    fx::EffectBuffer line_r{kDimLine};

    struct Values {
        float rate, depth, mix, width;
    };

    // The row of the Sub-Mode value, clamped to the four rows.
    static int row(int32_t m) { return m < 0 ? 0 : (m > 3 ? 3 : m); }
    // r must already have passed through row(); the table is indexed without a check.
    static float row_rate(int r) {
        constexpr float kRates[4] = {0.25f, 0.5f, 1.0f, 2.0f};
        return kRates[r];
    }
    static float row_depth(int r) {
        constexpr float kDepths[4] = {0.001f, 0.002f, 0.003f, 0.004f};
        return kDepths[r];
    }

    // Width is visited only in stereo, so in mono it is neither stepped nor waited for.
    template <class F>
    void each_smoother(bool stereo, F&& fn) {
        fn(mix);
        if (stereo) fn(width);
    }
    Values values(float, bool) const {
        const int r = row(mode.load());
        return {row_rate(r), row_depth(r), mix.current, width.current};
    }
    // The delay is 10 ms plus or minus the row's depth. Row 3 swings between 6 and 14 ms, 288 to
    // 672 samples at 48 kHz, so kDimLine has to hold the longest delay at the highest rate used.
    static float delay_of(float s, const Values& v, float sr) { return v.depth * s * sr + 0.01f * sr; }
    void advance(const Values& v, float sr) { phase = fx::wrap_phase(phase + kTwoPi * v.rate / sr); }

    // Both lines hold the same input, so the wet signal is the difference of two delays of one
    // sound. At phase 0 both sines are about zero, the taps agree and cancel, and about (1 - mix)
    // * x remains.
    float mono(float x, const Values& v, float sr) {
        const float sa = fx::poly_sin_rad(phase), sb = fx::poly_sin_rad(phase + kPi);
        const float ta = delay::linear_tap<kDimLine>(line_a.data(), write, delay_of(sa, v, sr));
        const float tb = delay::linear_tap<kDimLine>(line_b.data(), write, delay_of(sb, v, sr));
        line_a.data()[write] = x;
        line_b.data()[write] = x;
        write = delay::next_position<kDimLine>(write);
        advance(v, sr);
        return v.mix * (ta - tb) * 0.707f + (1.0f - v.mix) * x;
    }
    void stereo(float xl, float xr, const Values& v, float sr, float& wl, float& wr) {
        // Width sets the phase gap between the sides: 0 sweeps them together, 0.5 a quarter turn
        // apart, 1 in opposite phase.
        const float sl = fx::poly_sin_rad(phase), sr_ = fx::poly_sin_rad(phase + kPi * v.width);
        const float tl = delay::linear_tap<kDimLine>(line_l.data(), write, delay_of(sl, v, sr));
        const float tr = delay::linear_tap<kDimLine>(line_r.data(), write, delay_of(sr_, v, sr));
        line_l.data()[write] = xl;
        line_r.data()[write] = xr;
        write = delay::next_position<kDimLine>(write);
        advance(v, sr);
        // Each side adds its own tap and subtracts the other side's. The wet part also contains
        // the dry input, so at a mix of 1 half of xl still passes.
        wl = v.mix * (xl + tl - tr) * 0.5f + (1.0f - v.mix) * xl;
        wr = v.mix * (xr + tr - tl) * 0.5f + (1.0f - v.mix) * xr;
    }
    // Feeds zeros to the pair of lines in use, while the position and the sweep go on as in a
    // sounding sample.
    void silence(bool stereo, const Values& v, float sr) {
        if (stereo) {
            line_l.data()[write] = 0.0f;
            line_r.data()[write] = 0.0f;
        } else {
            line_a.data()[write] = 0.0f;
            line_b.data()[write] = 0.0f;
        }
        write = delay::next_position<kDimLine>(write);
        advance(v, sr);
    }
    // Only the phase moves; the lines and write stay put. Row 1 at 0.5 Hz over 480 frames at 48
    // kHz adds about 0.031 radians.
    void bypass(int frames, float sr, bool) {
        const float r = row_rate(row(mode.load()));
        phase = fx::reduce_phase(phase + kTwoPi * r * static_cast<float>(frames) / sr);
    }
    // Leaves mix, width and mode alone; ChorusMod::reset_state snaps the smoothers itself.
    void reset() {
        line_a.clear();
        line_b.clear();
        line_l.clear();
        line_r.clear();
        write = 0;
        phase = 0.0f;
    }
};

// One ensemble line with its own write position.
struct EnsembleLine {
    fx::EffectBuffer buf{kEnsLine};
    int32_t write = 0;

    // Reads d behind the position, then writes x there.
    float tap_then_write(float d, float x) {
        // The read comes before the write, so a delay of 1 gives the previous sample, not x.
        const float t = delay::linear_tap<kEnsLine>(buf.data(), write, d);
        buf.data()[write] = x;
        write = delay::next_position<kEnsLine>(write);
        return t;
    }
    void clear() {
        buf.clear();
        write = 0;
    }
};

// Mono feeds one input to three lines; stereo has four lines of its own. Both forms share the slow
// and fast phases, which advance once per sample after every tap has been read.
struct EnsembleEffect {
    Smoother rate{1.0f};
    Smoother depth{0.5f};
    Smoother mix{0.5f};
    EnsembleLine voices[3];
    float phase_slow = 0.0f;
    float phase_fast = 0.0f;
    // Stereo: left voice 0, left voice 1 (left input), right voice 1, right voice 2 (right input).
    EnsembleLine stereo_voices[4];

    struct Values {
        float depth, mix, step_slow, step_fast;
    };

    template <class F>
    void each_smoother(bool, F&& fn) {
        fn(rate);
        fn(depth);
        fn(mix);
    }
    // Rate enters only as phase steps per sample. At a rate of 1 the sines run at 0.6 and 6 Hz,
    // one turn in 80000 and 8000 samples at 48 kHz.
    Values values(float sr, bool) const {
        return {depth.current, mix.current, kTwoPi * rate.current * 0.6f / sr, kTwoPi * rate.current * 6.0f / sr};
    }
    float delay_of(int k, const Values& v, float sr) const {
        constexpr float kOffsets[3] = {0.0f, 2.0943952f, 4.1887903f};
        // The two sines together peak at 1.3, so at depth 1 the delay stays within 6.5 ms of 15
        // ms: 8.5 to 21.5 ms, or 408 to 1032 samples at 48 kHz.
        const float m =
            fx::poly_sin_rad(phase_slow + kOffsets[k]) + 0.3f * fx::poly_sin_rad(phase_fast + kOffsets[k]);
        return v.depth * m * 0.005f * sr + 0.015f * sr;
    }
    void advance(const Values& v) {
        phase_slow = fx::wrap_phase(phase_slow + v.step_slow);
        phase_fast = fx::wrap_phase(phase_fast + v.step_fast);
    }

    float mono(float x, const Values& v, float sr) {
        float sum = 0.0f;
        for (int k = 0; k < 3; ++k) sum += voices[k].tap_then_write(delay_of(k, v, sr), x);
        advance(v);
        // 0.333 averages the three taps, which keeps the wet level near that of the input.
        return v.mix * sum * 0.333f + (1.0f - v.mix) * x;
    }
    void stereo(float xl, float xr, const Values& v, float sr, float& wl, float& wr) {
        // The delays are computed once because d1 serves both sides: the middle voice is common,
        // while voice 0 is heard only on the left and voice 2 only on the right.
        const float d0 = delay_of(0, v, sr), d1 = delay_of(1, v, sr), d2 = delay_of(2, v, sr);
        const float l0 = stereo_voices[0].tap_then_write(d0, xl);
        const float l1 = stereo_voices[1].tap_then_write(d1, xl);
        const float r1 = stereo_voices[2].tap_then_write(d1, xr);
        const float r2 = stereo_voices[3].tap_then_write(d2, xr);
        advance(v);
        // The weights 1 and 0.5 add up to 1.5, and 0.66 brings that back to 0.99.
        wl = v.mix * (l0 + 0.5f * l1) * 0.66f + (1.0f - v.mix) * xl;
        wr = v.mix * (r2 + 0.5f * r1) * 0.66f + (1.0f - v.mix) * xr;
    }
    void silence(bool stereo, const Values& v, float) {
        if (stereo) {
            // The tap result is dropped; the call is made to write a zero and move the line's
            // position on.
            for (EnsembleLine& l : stereo_voices) l.tap_then_write(0.0f, 0.0f);
        } else {
            for (EnsembleLine& l : voices) l.tap_then_write(0.0f, 0.0f);
        }
        advance(v);
    }
    // Uses rate.current because no smoother steps during bypass. At a rate of 1, 480 frames at 48
    // kHz add about 0.038 radians to the slow phase and 0.38 to the fast one.
    void bypass(int frames, float sr, bool) {
        const float n = static_cast<float>(frames);
        phase_slow = fx::reduce_phase(phase_slow + kTwoPi * rate.current * 0.6f * n / sr);
        phase_fast = fx::reduce_phase(phase_fast + kTwoPi * rate.current * 6.0f * n / sr);
    }
    void reset() {
        for (EnsembleLine& l : voices) l.clear();
        for (EnsembleLine& l : stereo_voices) l.clear();
        phase_slow = phase_fast = 0.0f;
    }
};

}  // namespace tovra::mfx
