/*
 * Mixes a set number of channels per voice, each with its own smoothed gain and no modulation
 * inlet. Two sets of smoothers exist side by side, and the type setting picks which set a block
 * reads and which law turns its values into gains. When the chosen set is at rest, one number per
 * channel serves the whole block; otherwise per-frame gain rows are filled before the voice loop
 * and shared by the voices.
 */
#include "modules/mixers/mix_static_xn.h"

#include <cmath>

#include "dsp/bipolar_gain.h"
#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

namespace {

// set_param() stores bipolar gains unclamped, so their range is enforced here: a gain of 1.5 acts
// as 1.
inline float static_law(float x, bool atten) {
    return atten ? clamp_keep_nan(x, 0.0f, 1.0f) : bipolar_gain(clamp_keep_nan(x, -1.0f, 1.0f));
}

}  // namespace

MixStaticXN::MixStaticXN(int type) {
    type_id = type;
    is_poly = true;
    skips_idle_voices = true;
}

void MixStaticXN::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kType) {
        type_.store(param_truncate(value), std::memory_order_relaxed);
    } else if (index >= 1 && index <= 2 * kMaxChannels) {
        // Odd indices are gains and even ones levels: 5 sets the gain of channel 2, and 6 sets its
        // level.
        const int c = (index - 1) / 2;
        if ((index - 1) % 2 == 0)
            gain_[c].set(value);
        else
            level_[c].set(clamp_keep_nan(value, 0.0f, 1.0f));
    } else if (index == kMode) {
        mode_.store(param_nearest(value), std::memory_order_relaxed);
    } else if (index == kCount) {
        const int r = param_nearest(value);
        count_.store(r < 0 ? 1 : (r < kMaxChannels ? r + 1 : kMaxChannels), std::memory_order_relaxed);
    }
}

void MixStaticXN::panic() { reset_.raise(); }

void MixStaticXN::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    if (reset_.take()) {
        // The loop covers all eight channels and both sets, so a channel or type switched in later
        // does not glide from a value held before the reset.
        for (int c = 0; c < kMaxChannels; ++c) {
            gain_[c].snap();
            level_[c].snap();
        }
    }
    const int count = count_.load(std::memory_order_relaxed);
    const bool atten = type_.load(std::memory_order_relaxed) != 0;
    const bool stereo = mode_.load(std::memory_order_relaxed) != 0;
    const int voices = voice_count();

    bool settled = true;
    for (int c = 0; c < count; ++c)
        if (!(atten ? level_[c] : gain_[c]).settled()) settled = false;

    float block_gain[kMaxChannels];
    if (settled) {
        for (int c = 0; c < count; ++c) block_gain[c] = static_law((atten ? level_[c] : gain_[c]).current, atten);
    } else {
        for (int c = 0; c < count; ++c) {
            // Once one channel in use moves, the resting ones get rows too, which leaves the voice
            // loop a single choice for the whole block.
            SmoothedParameter& base = atten ? level_[c] : gain_[c];
            base.prepare(sample_rate);
            for (int i = 0; i < frames; ++i) gain_row_[c][i] = static_law(base.advance(), atten);
        }
    }

    const int sides = stereo ? 2 : 1;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        // Every source zero: a sum of finite gains x 0 from +0.0f stays +0.0f.
        const bool quiet = input_rows_known_zero(*this, count * sides, v);
        if (quiet) {
            silent_.write(*this, v, sides, frames);
            continue;
        }
        silent_.forget(v);
        for (int s = 0; s < sides; ++s) {
            float* out = output_row(*this, s, v);
            if (!out) continue;
            for (int i = 0; i < frames; ++i) out[i] = 0.0f;
            for (int c = 0; c < count; ++c) {
                const float* in = input_row(*this, stereo ? 2 * c + s : c, v);
                if (settled) {
                    const float g = block_gain[c];
                    for (int i = 0; i < frames; ++i) out[i] += g * in[i];
                } else {
                    const float* g = gain_row_[c];
                    for (int i = 0; i < frames; ++i) out[i] += g[i] * in[i];
                }
            }
        }
    }
}


}  // namespace tovra

TOVRA_DEFINE_CREATOR(MixStaticXN) { return new MixStaticXN(501); }
