/*
 * Sums the selected inputs per voice and side, then scales the sum by one smoothed gain. Each
 * block first takes a pending reset and fixes the gain, as a single number when the smoother is at
 * rest or as a row of per-frame values when it moves, so the voices share one gain curve. Voices
 * whose sources are known to be zero can skip the summing.
 */
#include "modules/mixers/add_xn.h"

#include <cmath>

#include "dsp/bipolar_gain.h"
#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

AddXN::AddXN(int type) {
    type_id = type;
    is_poly = true;
    skips_idle_voices = true;
}

void AddXN::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    case kGain: gain_.set(value); break;
    case kCount: {
        const int r = param_nearest(value);
        // The parameter is an index that starts at two inputs: 0 gives two, 3 gives five, 6 or
        // more gives eight.
        count_.store(r < 0 ? 2 : (r <= kMaxInputs - 2 ? r + 2 : kMaxInputs), std::memory_order_relaxed);
        break;
    }
    case kMode: mode_.store(param_nearest(value), std::memory_order_relaxed); break;
    case kType: type_.store(param_nearest(value), std::memory_order_relaxed); break;
    default: break;
    }
}

void AddXN::panic() { reset_.raise(); }

void AddXN::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    if (reset_.take()) gain_.snap();
    const int count = count_.load(std::memory_order_relaxed);
    const bool stereo = mode_.load(std::memory_order_relaxed) != 0;
    const float norm = type_.load(std::memory_order_relaxed) == 1 ? 1.0f / static_cast<float>(count) : 1.0f;
    const int voices = voice_count();

    const bool settled = gain_.settled();
    const float block_gain = norm * bipolar_gain(gain_.current);
    if (!settled) {
        gain_.prepare(sample_rate);
        // The smoother advances here, once per frame; inside the voice loop it would move faster
        // with more voices.
        for (int i = 0; i < frames; ++i) gain_row_[i] = norm * bipolar_gain(gain_.advance());
    }

    const int sides = stereo ? 2 : 1;
    // Sources all known zero, gain at rest: every output frame is 0 x gain.
    const bool silent_is_zero = settled && is_plus_zero(0.0f * block_gain);
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        // A negative gain makes the product -0.0f, so such a block takes the full path.
        if (silent_is_zero) {
            const bool quiet = input_rows_known_zero(*this, count * sides, v);
            if (quiet) {
                silent_.write(*this, v, sides, frames);
                continue;
            }
        }
        silent_.forget(v);
        for (int s = 0; s < sides; ++s) {
            float* out = output_row(*this, s, v);
            if (!out) continue;
            for (int i = 0; i < frames; ++i) out[i] = 0.0f;
            for (int c = 0; c < count; ++c) {
                // Stereo inputs are interleaved, so the right side of pair 1 is port 3.
                const float* in = input_row(*this, stereo ? 2 * c + s : c, v);
                for (int i = 0; i < frames; ++i) out[i] += in[i];
            }
            if (settled) {
                for (int i = 0; i < frames; ++i) out[i] *= block_gain;
            } else {
                for (int i = 0; i < frames; ++i) out[i] *= gain_row_[i];
            }
        }
    }
}


}  // namespace tovra

TOVRA_DEFINE_CREATOR(AddXN) { return new AddXN(54); }
