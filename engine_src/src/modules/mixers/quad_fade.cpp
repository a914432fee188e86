/*
 * Blends four sources, each with its own pre-gain, by the position of an X/Y point between four
 * corners. process first fills the shared rows of smoothed positions, depths and, while a gain
 * knob moves, pre-gains; each voice then adds its own X and Y mods and derives four corner
 * weights. The weights are cached per voice with the point they belong to. A voice with silent
 * inlets and resting controls skips the frame loop through silent_point, which maintains the same
 * cache.
 */
#include "modules/mixers/quad_fade.h"

#include <cmath>
#include <limits>

#include "dsp/bipolar_gain.h"
#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

QuadFade::QuadFade() {
    type_id = 342;
    is_poly = true;
    skips_idle_voices = true;
    for (int v = 0; v < kMaxVoices; ++v) {
        // No point equals NaN, so the first comparison computes the weights before they are used.
        last_x_[v] = std::numeric_limits<float>::quiet_NaN();
        last_y_[v] = std::numeric_limits<float>::quiet_NaN();
    }
}

void QuadFade::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index >= kXPos && index <= kYDepth)
        pos_[index].set(clamp_keep_nan(value, -1.0f, 1.0f));
    else if (index == kMode)
        mode_.store(param_nearest(value), std::memory_order_relaxed);
    else if (index >= kGain1 && index < kGain1 + 4)
        gain_[index - kGain1].set(clamp_keep_nan(value, -1.0f, 1.0f));
}

void QuadFade::panic() { reset_.raise(); }

// The inlets counted include both mods, since a moving mod would move the point even with silent
// sources.
bool QuadFade::quiet_voice(int v, int inlets) const {
    for (int p = 0; p < inlets; ++p)
        if (!input_row_known_zero(*this, p, v)) return false;
    return true;
}

// The frame loop's point and weights for a voice whose X and Y mods are zero,
// kept as the loop keeps them; true when every output frame is +0.0f.
bool QuadFade::silent_point(int v, const float* block_gain) {
    // Frame 0 stands for the whole block, which holds only while the pad rests. The multiply-add
    // with a zero mod repeats the loop's arithmetic, so the cached point compares equal there.
    const float x = clamp_keep_nan(std::fma(pos_row_[kXD][0], 0.0f, pos_row_[kX][0]), -1.0f, 1.0f);
    const float y = clamp_keep_nan(std::fma(pos_row_[kYD][0], 0.0f, pos_row_[kY][0]), -1.0f, 1.0f);
    if (x != last_x_[v] || y != last_y_[v]) {
        last_x_[v] = x;
        last_y_[v] = y;
        const float a = (x + 1.0f) * 0.7853982f;
        const float b = (y + 1.0f) * 0.7853982f;
        const float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
        weight_[v][0] = ca * sb;
        weight_[v][1] = sa * sb;
        weight_[v][2] = ca * cb;
        weight_[v][3] = sa * cb;
    }
    float acc = 0.0f;
    // Starting from +0, adding a -0 term still gives +0, so a negative factor does not prevent the
    // shortcut; a NaN in a gain or weight does.
    for (int k = 0; k < 4; ++k) acc = std::fma(0.0f * block_gain[k], weight_[v][k], acc);
    return is_plus_zero(acc);
}

void QuadFade::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    // Snapping comes before the settled tests below, so they judge the snapped values.
    if (reset_.take()) {
        for (auto& p : pos_) p.snap();
        for (auto& g : gain_) g.snap();
        for (int v = 0; v < kMaxVoices; ++v) {
            last_x_[v] = std::numeric_limits<float>::quiet_NaN();
            last_y_[v] = std::numeric_limits<float>::quiet_NaN();
        }
    }
    const bool stereo = mode_.load(std::memory_order_relaxed) == 1;
    const int voices = voice_count();

    // Pre-gains: once per block while the four knobs rest.
    const bool gains_settled = gain_[0].settled() && gain_[1].settled() && gain_[2].settled() && gain_[3].settled();
    float block_gain[4];
    for (int k = 0; k < 4; ++k) {
        if (gains_settled) {
            // One constant per source while all four knobs rest; a single moving knob switches all
            // four to per-frame rows.
            block_gain[k] = bipolar_gain(clamp_keep_nan(gain_[k].current, -1.0f, 1.0f));
        } else {
            gain_[k].prepare(sample_rate);
            for (int i = 0; i < frames; ++i)
                gain_row_[k][i] = bipolar_gain(clamp_keep_nan(gain_[k].advance(), -1.0f, 1.0f));
        }
    }
    // With the pad at rest, a voice with nothing at its inlets holds one point
    // over the block and renders a sum of 0 x gain x weight.
    bool pad_held = gains_settled;
    // Tested before the advance below, which could bring a glide to rest inside this block and
    // make a moving row look constant.
    for (int a = 0; a < 4; ++a) pad_held = pad_held && pos_[a].settled();
    for (int a = 0; a < 4; ++a) {
        pos_[a].prepare(sample_rate);
        for (int i = 0; i < frames; ++i) pos_row_[a][i] = pos_[a].advance();
    }

    const int sides = stereo ? 2 : 1;
    // The mods follow the sources: inlets 8 and 9 in Stereo, 4 and 5 in Mono.
    const int x_mod_port = stereo ? 8 : 4;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        // The order matters: silent_point writes the cache and assumes a resting pad and zero
        // mods, so it must run last.
        if (pad_held && quiet_voice(v, x_mod_port + 2) && silent_point(v, block_gain)) {
            silent_.write(*this, v, sides, frames);
            continue;
        }
        silent_.forget(v);
        const float* x_mod = input_row(*this, x_mod_port, v);
        const float* y_mod = input_row(*this, x_mod_port + 1, v);
        // Source k (0..3) on side s: input k in Mono, 2k + s in Stereo.
        const float* in[2][4];
        float* out[2] = {output_row(*this, 0, v), stereo ? output_row(*this, 1, v) : nullptr};
        for (int s = 0; s < sides; ++s)
            for (int k = 0; k < 4; ++k) in[s][k] = input_row(*this, stereo ? 2 * k + s : k, v);

        float lx = last_x_[v];
        float ly = last_y_[v];
        float w[4] = {weight_[v][0], weight_[v][1], weight_[v][2], weight_[v][3]};
        for (int i = 0; i < frames; ++i) {
            // Depth times mod is added to the knob position: 0.5 with depth 1 and mod 0.8 gives
            // 1.3, held at 1. A negative depth reverses the mod.
            const float x = clamp_keep_nan(std::fma(pos_row_[kXD][i], x_mod[i], pos_row_[kX][i]), -1.0f, 1.0f);
            const float y = clamp_keep_nan(std::fma(pos_row_[kYD][i], y_mod[i], pos_row_[kY][i]), -1.0f, 1.0f);
            if (x != lx || y != ly) {
                lx = x;
                ly = y;
                // Each axis spans 0..pi/2. At the centre all four weights are about 0.5, and their
                // squares sum to 1 at any point; x = -1, y = 1 leaves just the top left.
                const float a = (x + 1.0f) * 0.7853982f;
                const float b = (y + 1.0f) * 0.7853982f;
                const float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
                w[0] = ca * sb;  // top left
                w[1] = sa * sb;  // top right
                w[2] = ca * cb;  // bottom left
                w[3] = sa * cb;  // bottom right
            }
            float g[4];
            for (int k = 0; k < 4; ++k) g[k] = gains_settled ? block_gain[k] : gain_row_[k][i];
            for (int s = 0; s < sides; ++s) {
                if (!out[s]) continue;
                float acc = 0.0f;
                // Both sides use the same weights and gains, so the stereo image of a source is
                // kept as the point moves.
                for (int k = 0; k < 4; ++k) acc = std::fma(in[s][k][i] * g[k], w[k], acc);
                out[s][i] = acc;
            }
        }
        // The point and its weights must be stored together, or the next block would accept
        // weights that belong to another point.
        last_x_[v] = lx;
        last_y_[v] = ly;
        for (int k = 0; k < 4; ++k) weight_[v][k] = w[k];
    }
}


}  // namespace tovra

TOVRA_DEFINE_CREATOR(QuadFade) { return new QuadFade(); }
