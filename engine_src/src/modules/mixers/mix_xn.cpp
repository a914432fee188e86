#include "modules/mixers/mix_xn.h"

#include <cmath>
#include <limits>

#include "dsp/bipolar_gain.h"
#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

namespace {

inline float mix_law(float x, bool atten) {
    return atten ? clamp_keep_nan(x, 0.0f, 1.0f) : bipolar_gain(clamp_keep_nan(x, -1.0f, 1.0f));
}

// Input ports of channel c: the audio side(s), then its Mod inlet.
inline int audio_port(int c, int side, bool stereo) { return stereo ? 3 * c + side : 2 * c; }
inline int channel_mod_port(int c, bool stereo) { return stereo ? 3 * c + 2 : 2 * c + 1; }

inline void clear_row(float* out, int frames) {
    if (!out) return;
    for (int i = 0; i < frames; ++i) out[i] = 0.0f;
}

}  // namespace

MixXN::MixXN(int type) {
    type_id = type;
    is_poly = true;
    skips_idle_voices = true;
    for (auto& row : last_control_)
        for (float& x : row) x = std::numeric_limits<float>::quiet_NaN();
}

void MixXN::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kType) {
        type_.store(param_truncate(value), std::memory_order_relaxed);
    } else if (index >= 1 && index <= 3 * kMaxChannels) {
        const int c = (index - 1) / 3;
        switch ((index - 1) % 3) {
        case 0: gain_[c].set(value); break;
        case 1: level_[c].set(clamp_keep_nan(value, 0.0f, 1.0f)); break;
        default: depth_[c].set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
        }
    } else if (index == kMode) {
        mode_.store(param_nearest(value), std::memory_order_relaxed);
    } else if (index == kCount) {
        const int r = param_nearest(value);
        count_.store(r < 0 ? 1 : (r < kMaxChannels ? r + 1 : kMaxChannels), std::memory_order_relaxed);
    }
}

void MixXN::panic() { reset_.raise(); }

void MixXN::snap_all() {
    for (int c = 0; c < kMaxChannels; ++c) {
        gain_[c].snap();
        depth_[c].snap();
        level_[c].snap();
    }
    for (auto& row : last_control_)
        for (float& x : row) x = std::numeric_limits<float>::quiet_NaN();
}

void MixXN::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    if (reset_.take()) snap_all();
    const int count = count_.load(std::memory_order_relaxed);
    const bool atten = type_.load(std::memory_order_relaxed) != 0;
    const bool stereo = mode_.load(std::memory_order_relaxed) != 0;
    const int voices = block_polyphony();

    bool settled = true;
    bool modulated = false;
    for (int c = 0; c < count; ++c) {
        const SmoothedParameter& base = atten ? level_[c] : gain_[c];
        if (!base.settled() || !depth_[c].settled()) settled = false;
        if (depth_[c].get_target() != 0.0f) modulated = true;
    }
    if (!settled)
        render_gliding(frames, sample_rate, count, atten, stereo, voices);
    else if (modulated)
        render_cached(frames, count, atten, stereo, voices);
    else
        render_static(frames, count, atten, stereo, voices);
}

// Knobs at rest, no modulation: one gain per channel for the whole block.
void MixXN::render_static(int frames, int count, bool atten, bool stereo, int voices) {
    float gain[kMaxChannels];
    for (int c = 0; c < count; ++c) gain[c] = mix_law((atten ? level_[c] : gain_[c]).current, atten);
    const int sides = stereo ? 2 : 1;
    for (int v = 0; v < voices; ++v) {
        if (!awake[v]) continue;
        for (int s = 0; s < sides; ++s) {
            float* out = output_row(*this, s, v);
            if (!out) continue;
            clear_row(out, frames);
            for (int c = 0; c < count; ++c) {
                const float* in = input_row(*this, audio_port(c, s, stereo), v);
                const float g = gain[c];
                for (int i = 0; i < frames; ++i) out[i] += g * in[i];
            }
        }
    }
}

// Knobs at rest, modulated: the Mix law is evaluated only when a voice's
// clamped control value changes.
void MixXN::render_cached(int frames, int count, bool atten, bool stereo, int voices) {
    for (int v = 0; v < voices; ++v) {
        if (!awake[v]) continue;
        float* out_l = output_row(*this, 0, v);
        float* out_r = stereo ? output_row(*this, 1, v) : nullptr;
        if (!out_l && !out_r) continue;
        clear_row(out_l, frames);
        clear_row(out_r, frames);
        for (int c = 0; c < count; ++c) {
            const float b = (atten ? level_[c] : gain_[c]).current;
            const float d = depth_[c].current;
            const float* mod = input_row(*this, channel_mod_port(c, stereo), v);
            const float* in_l = input_row(*this, audio_port(c, 0, stereo), v);
            const float* in_r = input_row(*this, audio_port(c, 1, stereo), v);
            float last = last_control_[c][v];
            float cached = cached_gain_[c][v];
            for (int i = 0; i < frames; ++i) {
                float g;
                if (atten) {
                    g = clamp_keep_nan(b + d * mod[i], 0.0f, 1.0f);
                } else {
                    const float x = clamp_keep_nan(b + d * mod[i], -1.0f, 1.0f);
                    if (x != last) {
                        last = x;
                        cached = bipolar_gain(x);
                    }
                    g = cached;
                }
                if (out_l) out_l[i] += g * in_l[i];
                if (out_r) out_r[i] += g * in_r[i];
            }
            last_control_[c][v] = last;
            cached_gain_[c][v] = cached;
        }
    }
}

// A knob glides: one smoother step per frame and the law per sample.
void MixXN::render_gliding(int frames, float sr, int count, bool atten, bool stereo, int voices) {
    bool depth_zero = true;
    for (int c = 0; c < count; ++c) {
        SmoothedParameter& base = atten ? level_[c] : gain_[c];
        SmoothedParameter& depth = depth_[c];
        const bool zero_before = depth.current == 0.0f && depth.get_target() == 0.0f;
        base.prepare(sr);
        depth.prepare(sr);
        for (int i = 0; i < frames; ++i) {
            base_row_[c][i] = base.advance();
            depth_row_[c][i] = depth.advance();
        }
        if (!zero_before || depth.current != 0.0f) depth_zero = false;
    }

    const int sides = stereo ? 2 : 1;
    if (depth_zero) {
        // Without modulation every voice shares the channel gains of a frame.
        for (int c = 0; c < count; ++c)
            for (int i = 0; i < frames; ++i) base_row_[c][i] = mix_law(base_row_[c][i], atten);
        for (int v = 0; v < voices; ++v) {
            if (!awake[v]) continue;
            for (int s = 0; s < sides; ++s) {
                float* out = output_row(*this, s, v);
                if (!out) continue;
                clear_row(out, frames);
                for (int c = 0; c < count; ++c) {
                    const float* in = input_row(*this, audio_port(c, s, stereo), v);
                    const float* g = base_row_[c];
                    for (int i = 0; i < frames; ++i) out[i] += g[i] * in[i];
                }
            }
        }
        return;
    }

    for (int v = 0; v < voices; ++v) {
        if (!awake[v]) continue;
        float* out_l = output_row(*this, 0, v);
        float* out_r = stereo ? output_row(*this, 1, v) : nullptr;
        if (!out_l && !out_r) continue;
        clear_row(out_l, frames);
        clear_row(out_r, frames);
        for (int c = 0; c < count; ++c) {
            const float* b = base_row_[c];
            const float* d = depth_row_[c];
            const float* mod = input_row(*this, channel_mod_port(c, stereo), v);
            const float* in_l = input_row(*this, audio_port(c, 0, stereo), v);
            const float* in_r = input_row(*this, audio_port(c, 1, stereo), v);
            for (int i = 0; i < frames; ++i) {
                const float g = mix_law(b[i] + d[i] * mod[i], atten);
                if (out_l) out_l[i] += g * in_l[i];
                if (out_r) out_r[i] += g * in_r[i];
            }
        }
    }
}


}  // namespace tovra

TOVRA_DEFINE_CREATOR(MixXN) { return new MixXN(500); }
