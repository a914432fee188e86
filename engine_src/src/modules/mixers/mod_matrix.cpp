/*
 * Sums the input rows into each output row, voice by voice, weighted by a grid of smoothed depths.
 * set_param stores targets and the two side counts; process reads the counts once per block and
 * checks the cells inside that shape. If all of them rest, render_settled uses one constant per
 * cell, otherwise render_gliding works from per-frame depths. panic just raises a flag, which
 * process takes before those checks, so the snap happens on the render thread.
 */
#include "modules/mixers/mod_matrix.h"

#include <cmath>

#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Turns a menu position into a side length within 2..8, the bound of the depth arrays: 0 gives 2,
// 3 gives 5, 6 and above give 8, and a negative one falls back to 2.
inline int side_count(float value) {
    const int r = param_nearest(value);
    return r < 0 ? 2 : (r < 7 ? r + 2 : 8);
}

inline float unit(float x) { return clamp_keep_nan(x, 0.0f, 1.0f); }

}  // namespace

ModMatrixXN::ModMatrixXN(int type) {
    type_id = type;
    is_poly = true;
    skips_idle_voices = true;
}

void ModMatrixXN::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    // Row and column come from one flat index: 19 is row 2, column 3.
    if (index >= 0 && index < kMaxSide * kMaxSide)
        depth_[index / kMaxSide][index % kMaxSide].set(unit(value));
    else if (index == kInputs)
        inputs_.store(side_count(value), std::memory_order_relaxed);
    else if (index == kOutputs)
        outputs_.store(side_count(value), std::memory_order_relaxed);
}

void ModMatrixXN::panic() { reset_.raise(); }

void ModMatrixXN::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    if (reset_.take())
        for (auto& row : depth_)
            for (auto& cell : row) cell.snap();
    const int ins = inputs_.load(std::memory_order_relaxed);
    const int outs = outputs_.load(std::memory_order_relaxed);
    const int voices = voice_count();

    bool settled = true;
    // Cells outside the live shape are neither tested nor advanced. One left in mid-glide keeps
    // its place and goes on when the counts take it in again.
    for (int o = 0; o < outs && settled; ++o)
        for (int c = 0; c < ins; ++c)
            if (!depth_[o][c].settled()) {
                settled = false;
                break;
            }
    if (settled)
        render_settled(frames, ins, outs, voices);
    else
        render_gliding(frames, sample_rate, ins, outs, voices);
}

// Every depth at rest. A cell resting at 0 adds nothing, so a closed route
// never carries anything, whatever its input holds.
void ModMatrixXN::render_settled(int frames, int ins, int outs, int voices) {
    float d[kMaxSide][kMaxSide];
    for (int o = 0; o < outs; ++o)
        for (int c = 0; c < ins; ++c) d[o][c] = unit(depth_[o][c].current);

    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        const float* in[kMaxSide];
        for (int c = 0; c < ins; ++c) in[c] = input_row(*this, c, v);
        for (int o = 0; o < outs; ++o) {
            float* out = output_row(*this, o, v);
            if (!out) continue;
            // Rows are cleared first because the routes accumulate, which also leaves an output
            // with no open route at zero.
            for (int i = 0; i < frames; ++i) out[i] = 0.0f;
            for (int c = 0; c < ins; ++c) {
                const float k = d[o][c];
                if (k == 0.0f) continue;
                const float* x = in[c];
                for (int i = 0; i < frames; ++i) out[i] = std::fma(x[i], k, out[i]);
            }
        }
    }
}

// A depth glides: every live cell takes one smoother step per frame; the
// block is worked in chunks so each voice's rows stay contiguous.
void ModMatrixXN::render_gliding(int frames, float sr, int ins, int outs, int voices) {
    bool rests_at_zero[kMaxSide][kMaxSide];
    for (int o = 0; o < outs; ++o)
        for (int c = 0; c < ins; ++c) {
            depth_[o][c].prepare(sr);
            rests_at_zero[o][c] = false;
        }

    // A block of 150 frames runs as chunks of 64, 64 and 22.
    for (int start = 0; start < frames; start += kChunk) {
        const int n = frames - start < kChunk ? frames - start : kChunk;
        for (int o = 0; o < outs; ++o)
            for (int c = 0; c < ins; ++c) {
                SmoothedParameter& cell = depth_[o][c];
                // Taken before the advance and confirmed after it, so a cell fading out to 0 is
                // still mixed in the chunk where it arrives, and one starting to open is not
                // skipped.
                const bool zero = cell.current == 0.0f && cell.get_target() == 0.0f;
                float* row = chunk_depth_[o][c];
                // Advanced outside the voice loop: all voices share these depths, and stepping per
                // voice would speed up the glide.
                for (int i = 0; i < n; ++i) row[i] = unit(cell.advance());
                rests_at_zero[o][c] = zero && cell.current == 0.0f;
            }

        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            for (int o = 0; o < outs; ++o) {
                float* out = output_row(*this, o, v);
                if (!out) continue;
                out += start;
                for (int i = 0; i < n; ++i) out[i] = 0.0f;
                for (int c = 0; c < ins; ++c) {
                    if (rests_at_zero[o][c]) continue;
                    const float* x = input_row(*this, c, v) + start;
                    const float* k = chunk_depth_[o][c];
                    for (int i = 0; i < n; ++i) out[i] = std::fma(x[i], k[i], out[i]);
                }
            }
        }
    }
}


}  // namespace tovra

TOVRA_DEFINE_CREATOR(ModMatrixXN) { return new ModMatrixXN(502); }
