/*
 * Mixes up to eight channels per voice, each scaled by a knob value plus depth times the channel's
 * own modulation inlet. process() picks a renderer from the state of the smoothers: a static one
 * when the knobs rest and no depth is set, a cached one when they rest with modulation, and a
 * gliding one while a knob or depth in use moves. The gains come from the same law in each case,
 * so the paths differ in how often they evaluate it. Cached gains live per channel and voice
 * across blocks, and the record of silent rows serves the static renderer alone.
 */
#include "modules/mixers/mix_xn.h"

#include <cmath>
#include <limits>

#include "dsp/bipolar_gain.h"
#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

namespace {

// set_param() stores bipolar gains unclamped, so the range is enforced on the way into the curve.
// In Atten mode the clamped value is itself the gain.
inline float mix_law(float x, bool atten) {
    return atten ? clamp_keep_nan(x, 0.0f, 1.0f) : bipolar_gain(clamp_keep_nan(x, -1.0f, 1.0f));
}

// Input ports of channel c: the audio side(s), then its Mod inlet.
inline int audio_port(int c, int side, bool stereo) { return stereo ? 3 * c + side : 2 * c; }
// Mono ports alternate audio and modulation, while stereo ones run left, right, modulation.
// Channel 2 therefore has its modulation inlet at port 5 in mono and at port 8 in stereo.
inline int channel_mod_port(int c, bool stereo) { return stereo ? 3 * c + 2 : 2 * c + 1; }

// True when every sample of the row is finite (0 x sample is then 0).
inline bool finite_row(const float* row, int frames) {
    bool ok = true;
    for (int i = 0; i < frames; ++i) ok &= std::isfinite(row[i]);
    return ok;
}

inline void clear_row(float* out, int frames) {
    // A null row is a normal case here and in accumulate(): the renderers that handle both sides
    // together pass one for the right side in mono.
    if (!out) return;
    for (int i = 0; i < frames; ++i) out[i] = 0.0f;
}

// out[i] += g * in[i] over a row (a constant gain), or g[i] * in[i].
inline void accumulate(float* out, const float* in, float g, int frames) {
    if (!out) return;
    for (int i = 0; i < frames; ++i) out[i] += g * in[i];
}
inline void accumulate(float* out, const float* in, const float* g, int frames) {
    if (!out) return;
    for (int i = 0; i < frames; ++i) out[i] += g[i] * in[i];
}

}  // namespace

MixXN::MixXN(int type) {
    type_id = type;
    is_poly = true;
    skips_idle_voices = true;
    // NaN compares unequal to every number, so the first control value of each channel and voice
    // misses the cache and fills it.
    for (auto& row : last_control_)
        for (float& x : row) x = std::numeric_limits<float>::quiet_NaN();
}

void MixXN::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kType) {
        type_.store(param_truncate(value), std::memory_order_relaxed);
    } else if (index >= 1 && index <= 3 * kMaxChannels) {
        // Each channel takes three indices in a row: 7, 8 and 9 are the gain, level and depth of
        // channel 2.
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
    // Channels beyond the current count are snapped as well, so raising the count later does not
    // start a glide left over from before the reset.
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
    const int voices = voice_count();

    bool settled = true;
    bool modulated = false;
    for (int c = 0; c < count; ++c) {
        const SmoothedParameter& base = atten ? level_[c] : gain_[c];
        // Only channels in use and the base set of the current type are tested, so a smoother that
        // is not heard cannot force the gliding path.
        if (!base.settled() || !depth_[c].settled()) settled = false;
        if (depth_[c].get_target() != 0.0f) modulated = true;
    }
    // This return comes before forget_all(), so the record of silent rows lasts from one static
    // block to the next. The other renderers write output rows without updating that record, so it
    // has to be dropped before they run.
    if (settled && !modulated) return render_static(frames, count, atten, stereo, voices);
    silent_.forget_all();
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
        if (!awake(v)) continue;
        // Every source silent: +0.0f plus finite gains x 0 stays +0.0f.
        bool quiet = true;
        // Only audio ports are tested: with every depth at zero the modulation inlets do not reach
        // the output, so a busy one does not keep the voice from counting as silent.
        for (int c = 0; c < count && quiet; ++c)
            for (int s = 0; s < sides && quiet; ++s) quiet = input_row_known_zero(*this, audio_port(c, s, stereo), v);
        if (quiet) {
            silent_.write(*this, v, sides, frames);
            continue;
        }
        silent_.forget(v);
        for (int s = 0; s < sides; ++s) {
            float* out = output_row(*this, s, v);
            if (!out) continue;
            clear_row(out, frames);
            for (int c = 0; c < count; ++c) accumulate(out, input_row(*this, audio_port(c, s, stereo), v), gain[c], frames);
        }
    }
}

// Knobs at rest, modulated: the Mix law is evaluated only when a voice's
// clamped control value changes. A Mod row constant over the block (an
// unwired inlet costs no read) gives one gain for the block; a moving one
// has its controls and gains worked out as rows, the law vectorised.
void MixXN::render_cached(int frames, int count, bool atten, bool stereo, int voices) {
    const float lo = atten ? 0.0f : -1.0f;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        float* out_l = output_row(*this, 0, v);
        float* out_r = stereo ? output_row(*this, 1, v) : nullptr;
        if (!out_l && !out_r) continue;
        clear_row(out_l, frames);
        clear_row(out_r, frames);
        for (int c = 0; c < count; ++c) {
            const float b = (atten ? level_[c] : gain_[c]).current;
            const float d = depth_[c].current;
            const int mod_port = channel_mod_port(c, stereo);
            const float* in_l = input_row(*this, audio_port(c, 0, stereo), v);
            // In mono this is the same port as in_l, which does no harm because out_r is null and
            // accumulate() then returns at once.
            const float* in_r = input_row(*this, audio_port(c, 1, stereo), v);
            // The cached gain depends on the control value alone, so an entry stays valid across
            // knob moves, type changes and blocks rendered by another path.
            float& last = last_control_[c][v];
            float& cached = cached_gain_[c][v];
            float mod0;
            if (input_row_constant(*this, mod_port, v, frames, mod0)) {
                // A knob at 0.25 with depth 0.5 and modulation 1 gives a control of 0.75, which is
                // the gain in Atten mode and the input of the curve in Mix mode.
                const float x = clamp_keep_nan(b + d * mod0, lo, 1.0f);
                float g = x;
                if (!atten) {
                    if (x != last) {
                        last = x;
                        cached = bipolar_gain(x);
                    }
                    g = cached;
                }
                accumulate(out_l, in_l, g, frames);
                accumulate(out_r, in_r, g, frames);
                continue;
            }
            const float* mod = input_row(*this, mod_port, v);
            for (int i = 0; i < frames; ++i) control_row_[i] = clamp_keep_nan(b + d * mod[i], lo, 1.0f);
            const float* g = control_row_;
            if (!atten) {
                bipolar_gain_row(control_row_, gain_row_, frames);
                g = gain_row_;
                // The cache ends as the frame-by-frame form leaves it.
                const float x = control_row_[frames - 1];
                if (x != last) {
                    last = x;
                    cached = bipolar_gain(x);
                }
            }
            accumulate(out_l, in_l, g, frames);
            accumulate(out_r, in_r, g, frames);
        }
    }
}

// A knob glides: one smoother step per frame and the law per sample.
void MixXN::render_gliding(int frames, float sr, int count, bool atten, bool stereo, int voices) {
    bool depth_zero = true;
    bool channel_depth_zero[kMaxChannels];
    bool shared_ready[kMaxChannels] = {};
    for (int c = 0; c < count; ++c) {
        SmoothedParameter& base = atten ? level_[c] : gain_[c];
        SmoothedParameter& depth = depth_[c];
        // This is read before the smoother moves. A depth that reaches zero during the block still
        // modulates its earlier frames, so the end value checked below is not enough by itself.
        const bool zero_before = depth.current == 0.0f && depth.get_target() == 0.0f;
        base.prepare(sr);
        depth.prepare(sr);
        // Both smoothers step here once per frame for all voices, and the values are kept as rows
        // because each voice combines them with different modulation.
        for (int i = 0; i < frames; ++i) {
            base_row_[c][i] = base.advance();
            depth_row_[c][i] = depth.advance();
        }
        channel_depth_zero[c] = zero_before && depth.current == 0.0f;
        if (!channel_depth_zero[c]) depth_zero = false;
    }

    const int sides = stereo ? 2 : 1;
    if (depth_zero) {
        // Without modulation every voice shares the channel gains of a frame.
        for (int c = 0; c < count; ++c)
            for (int i = 0; i < frames; ++i) base_row_[c][i] = mix_law(base_row_[c][i], atten);
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            for (int s = 0; s < sides; ++s) {
                float* out = output_row(*this, s, v);
                if (!out) continue;
                clear_row(out, frames);
                for (int c = 0; c < count; ++c)
                    accumulate(out, input_row(*this, audio_port(c, s, stereo), v), base_row_[c], frames);
            }
        }
        // base_row_ was overwritten with finished gains above, while the code below expects knob
        // values in it, so this branch has to end here.
        return;
    }

    const float lo = atten ? 0.0f : -1.0f;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        float* out_l = output_row(*this, 0, v);
        float* out_r = stereo ? output_row(*this, 1, v) : nullptr;
        if (!out_l && !out_r) continue;
        clear_row(out_l, frames);
        clear_row(out_r, frames);
        for (int c = 0; c < count; ++c) {
            const float* b = base_row_[c];
            const float* d = depth_row_[c];
            const float* mod = input_row(*this, channel_mod_port(c, stereo), v);
            const float* g = control_row_;
            // Infinity or NaN times a zero depth is NaN, not zero, so a voice with such a
            // modulation row cannot use the shared gains and takes the full calculation.
            if (channel_depth_zero[c] && finite_row(mod, frames)) {
                // b + 0 x Mod is b: the channel's gains are shared by the
                // voices, worked out once as the settled path does.
                if (!shared_ready[c]) {
                    // The first voice that needs the row fills it and later voices reuse it. The
                    // flags start false in each call, so gains from an earlier block are not
                    // picked up.
                    for (int i = 0; i < frames; ++i) shared_gain_row_[c][i] = mix_law(b[i], atten);
                    shared_ready[c] = true;
                }
                g = shared_gain_row_[c];
            } else {
                // The clamp follows the sum, so modulation can pull an out-of-range knob back: 1.5
                // with depth 1 and modulation -1 gives 0.5.
                for (int i = 0; i < frames; ++i) control_row_[i] = clamp_keep_nan(b[i] + d[i] * mod[i], lo, 1.0f);
                if (!atten) {
                    bipolar_gain_row(control_row_, gain_row_, frames);
                    g = gain_row_;
                }
            }
            accumulate(out_l, input_row(*this, audio_port(c, 0, stereo), v), g, frames);
            accumulate(out_r, input_row(*this, audio_port(c, 1, stereo), v), g, frames);
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MixXN) { return new MixXN(500); }
