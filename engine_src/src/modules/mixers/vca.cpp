#include "modules/mixers/vca.h"

#include <cmath>

#include "dsp/float8.h"

#if defined(__AVX__)
#include <immintrin.h>
#endif
#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

VCA::VCA() {
    type_id = 9;
    writes_no_midi = true;
    input_rows_read_only = true;
    reads_signal_flags = false;
    is_poly = true;
    skips_idle_voices = true;
}

void VCA::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    case kBias: bias_.set(value); break;
    case kResponse: response_.store(param_truncate(value), std::memory_order_relaxed); break;
    case kMode: mode_.store(param_truncate(value), std::memory_order_relaxed); break;
    default: break;
    }
}

void VCA::panic() { reset_.raise(); }

namespace {

// clamp_keep_nan in two instructions: max(lo, x) is lo > x ? lo : x and
// min(hi, y) is hi < y ? hi : y, the NaN of x passed through as the second
// operand, so every lane (signed zeros too) is the value of the compares.
// (Without AVX, the compares themselves.)
inline F8 clamp8(F8 x, F8 lo, F8 hi) {
#if defined(__AVX__)
    return _mm256_min_ps(hi, _mm256_max_ps(lo, x));
#else
    return x < lo ? lo : (x > hi ? hi : x);
#endif
}

// out = gain x in with gain = bias + mod clamped (Linear to [-1, 1]; Exp to
// [0, 1], then its fourth power), for a bias that holds over the block.
template <bool kExp>
inline void apply_gain(const float* in, const float* mod, F8 bias8, float bias, float* out, int frames) {
    const F8 lo = splat8(kExp ? 0.0f : -1.0f), hi = splat8(1.0f);
    int i = 0;
    for (; i + 8 <= frames; i += 8) {
        const F8 c = clamp8(bias8 + load8(mod + i), lo, hi);
        if constexpr (kExp) store8(out + i, c * c * c * c * load8(in + i));
        else store8(out + i, c * load8(in + i));
    }
    for (; i < frames; ++i) {
        if constexpr (kExp) {
            const float c = clamp_keep_nan(bias + mod[i], 0.0f, 1.0f);
            out[i] = c * c * c * c * in[i];
        } else {
            out[i] = clamp_keep_nan(bias + mod[i], -1.0f, 1.0f) * in[i];
        }
    }
}

}  // namespace

void VCA::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    if (reset_.take()) bias_.snap();
    const int voices = voice_count();
    const bool exp_law = response_.load(std::memory_order_relaxed) == 1;
    const bool stereo = mode_.load(std::memory_order_relaxed) == 1;
    const int mod_port = stereo ? 2 : 1;

    // One smoother step per frame, shared by every voice.
    const bool held = bias_.settled();
    if (held && !plain_block_) {
        // Every frame's bias is the current value. With every port of the
        // layout present, no row needs a check.
        const int channels = stereo ? 2 : 1;
        const bool complete = in_buffers && out_buffers && num_inputs > static_cast<uint32_t>(mod_port) &&
                              num_outputs >= static_cast<uint32_t>(channels);
        const float bias = bias_.current;
        const F8 bias8 = splat8(bias);
        // Silent sources and mod: every frame is gain(bias) x 0.
        float c = clamp_keep_nan(bias + 0.0f, exp_law ? 0.0f : -1.0f, 1.0f);
        if (exp_law) c = c * c * c * c;
        const bool zero_from_silence = is_plus_zero(c * 0.0f);
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            if (zero_from_silence && input_row_known_zero(*this, mod_port, v) &&
                input_row_known_zero(*this, 0, v) && (channels == 1 || input_row_known_zero(*this, 1, v))) {
                silent_.write(*this, v, channels, frames);
                continue;
            }
            silent_.forget(v);
            const float* mod = complete ? in(mod_port, v) : input_row(*this, mod_port, v);
            for (int ch = 0; ch < channels; ++ch) {
                float* o = complete ? out(ch, v) : output_row(*this, ch, v);
                if (!o) continue;
                const float* x = complete ? in(ch, v) : input_row(*this, ch, v);
                if (exp_law) apply_gain<true>(x, mod, bias8, bias, o, frames);
                else apply_gain<false>(x, mod, bias8, bias, o, frames);
            }
        }
        return;
    }
    if (held) {
        for (int i = 0; i < frames; ++i) bias_row_[i] = bias_.current;
    } else {
        bias_.prepare(sample_rate);
        for (int i = 0; i < frames; ++i) bias_row_[i] = bias_.advance();
    }

    const int channels = stereo ? 2 : 1;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        silent_.forget(v);
        const float* mod = input_row(*this, mod_port, v);
        for (int ch = 0; ch < channels; ++ch) {
            const float* in = input_row(*this, ch, v);
            float* out = output_row(*this, ch, v);
            if (!out) continue;
            if (exp_law) {
                int i = 0;
                for (; i + 8 <= frames; i += 8) {
                    const F8 c = clamp_keep_nan(load8(bias_row_ + i) + load8(mod + i), 0.0f, 1.0f);
                    store8(out + i, c * c * c * c * load8(in + i));
                }
                for (; i < frames; ++i) {
                    const float c = clamp_keep_nan(bias_row_[i] + mod[i], 0.0f, 1.0f);
                    out[i] = c * c * c * c * in[i];
                }
            } else {
                int i = 0;
                for (; i + 8 <= frames; i += 8) {
                    const F8 gain = clamp_keep_nan(load8(bias_row_ + i) + load8(mod + i), -1.0f, 1.0f);
                    store8(out + i, gain * load8(in + i));
                }
                for (; i < frames; ++i) {
                    const float gain = clamp_keep_nan(bias_row_[i] + mod[i], -1.0f, 1.0f);
                    out[i] = gain * in[i];
                }
            }
        }
    }
}


}  // namespace tovra

TOVRA_DEFINE_CREATOR(VCA) { return new VCA(); }
