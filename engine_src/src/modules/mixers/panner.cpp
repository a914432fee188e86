/*
 * Multiplies a mono row by a left and a right gain taken from the smoothed pan plus each voice's
 * Mod row. process advances the smoother once per block into a row shared by the voices, then each
 * voice recomputes its gains just on frames where the clamped pan changes. The last pan and gains
 * persist across blocks, and a silent voice takes a shortcut that keeps them up to date.
 */
#include "modules/mixers/panner.h"

#include <cmath>
#include <limits>

#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

Panner::Panner() {
    type_id = 71;
    is_poly = true;
    skips_idle_voices = true;
    reset_caches();
}

void Panner::reset_caches() {
    for (int v = 0; v < kMaxVoices; ++v) {
        // NaN differs from every value, itself included, so the first pan compared forces a
        // computation and the placeholder gains are not heard.
        last_pan_[v] = std::numeric_limits<float>::quiet_NaN();
        left_gain_[v] = 1.0f;
        right_gain_[v] = 0.0f;
    }
}

void Panner::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kPan) pan_.set(value);
}

void Panner::panic() { reset_.raise(); }

void Panner::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    if (reset_.take()) {
        pan_.snap();
        for (float& p : last_pan_) p = std::numeric_limits<float>::quiet_NaN();
    }
    const int voices = voice_count();
    // With the pan at rest, a voice with nothing at its inlets holds one
    // pan over the block and renders 0 x gain.
    const bool pan_held = pan_.settled();

    pan_.prepare(sample_rate);
    for (int i = 0; i < frames; ++i) pan_row_[i] = pan_.advance();

    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        if (pan_held && input_row_known_zero(*this, 0, v) && input_row_known_zero(*this, 1, v)) {
            // Adds the zero Mod just as the frame loop does, so both paths cache the same pan.
            const float p = clamp_keep_nan(pan_row_[0] + 0.0f, -1.0f, 1.0f);
            if (p != last_pan_[v]) {
                last_pan_[v] = p;
                // Maps -1..1 to 0..pi/2: -1 gives gains 1 and 0, and 0 gives about 0.707 on both
                // sides.
                const float angle = (p + 1.0f) * 0.5f * 3.1415927f * 0.5f;
                left_gain_[v] = std::cos(angle);
                right_gain_[v] = std::sin(angle);
            }
            const float zl = 0.0f * left_gain_[v];
            const float zr = 0.0f * right_gain_[v];
            // Zero times a negative gain is -0. At full right the rounded angle lies just above
            // pi/2 and the cosine is slightly negative, so that voice goes through the frame loop.
            if (is_plus_zero(zl) && is_plus_zero(zr)) {
                silent_.write(*this, v, 2, frames);
                continue;
            }
        }
        silent_.forget(v);
        const float* in = input_row(*this, 0, v);
        const float* mod = input_row(*this, 1, v);
        float* out_l = output_row(*this, 0, v);
        float* out_r = output_row(*this, 1, v);
        float last = last_pan_[v];
        float gl = left_gain_[v];
        float gr = right_gain_[v];
        for (int i = 0; i < frames; ++i) {
            const float p = clamp_keep_nan(pan_row_[i] + mod[i], -1.0f, 1.0f);
            if (p != last) {
                last = p;
                const float angle = (p + 1.0f) * 0.5f * 3.1415927f * 0.5f;
                gl = std::cos(angle);
                gr = std::sin(angle);
            }
            if (out_l) out_l[i] = in[i] * gl;
            if (out_r) out_r[i] = in[i] * gr;
        }
        // Stored back so that an unchanged pan costs no sine or cosine in the next block.
        last_pan_[v] = last;
        left_gain_[v] = gl;
        right_gain_[v] = gr;
    }
}


}  // namespace tovra

TOVRA_DEFINE_CREATOR(Panner) { return new Panner(); }
