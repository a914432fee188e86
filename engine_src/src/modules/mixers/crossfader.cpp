/*
 * Fades linearly between two sources at a position worked out per frame and per voice. Each block
 * advances both smoothers into rows once, and the voices then combine those shared rows with their
 * own modulation row. Voices with all inputs known to be zero skip the fade.
 */
#include "modules/mixers/crossfader.h"

#include <cmath>

#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

Crossfader::Crossfader() {
    type_id = 70;
    is_poly = true;
    skips_idle_voices = true;
}

void Crossfader::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    case kMix: mix_.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kDepth: depth_.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kMode: mode_.store(param_nearest(value), std::memory_order_relaxed); break;
    default: break;
    }
}

void Crossfader::panic() { reset_.raise(); }

void Crossfader::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    if (reset_.take()) {
        mix_.snap();
        depth_.snap();
    }
    const bool stereo = mode_.load(std::memory_order_relaxed) == 1;
    const int voices = voice_count();

    mix_.prepare(sample_rate);
    depth_.prepare(sample_rate);
    for (int i = 0; i < frames; ++i) {
        mix_row_[i] = mix_.advance();
        depth_row_[i] = depth_.advance();
    }

    const int sides = stereo ? 2 : 1;
    // The modulation inlet follows the sources, so mod_port + 1 is the number of ports in use:
    // three in mono, five in stereo.
    const int mod_port = stereo ? 4 : 2;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        // Both sources and the mod zero: a finite fade of zeros, +0.0f.
        const bool quiet = input_rows_known_zero(*this, mod_port + 1, v);
        if (quiet) {
            silent_.write(*this, v, sides, frames);
            continue;
        }
        silent_.forget(v);
        const float* mod = input_row(*this, mod_port, v);
        for (int s = 0; s < sides; ++s) {
            float* out = output_row(*this, s, v);
            if (!out) continue;
            // Mono: In 1, In 2 at 0, 1. Stereo: L 1, R 1, L 2, R 2 at 0..3.
            const float* a = input_row(*this, stereo ? s : 0, v);
            const float* b = input_row(*this, stereo ? 2 + s : 1, v);
            for (int i = 0; i < frames; ++i) {
                // Clamping after the modulation is added keeps t within 0 to 1. Mix 0.5 with depth
                // 0.5 and modulation 1 gives x = 1 and t = 1, so only the second source is heard.
                const float x = clamp_keep_nan(std::fma(depth_row_[i], mod[i], mix_row_[i]), -1.0f, 1.0f);
                const float t = 0.5f * x + 0.5f;
                out[i] = a[i] * (1.0f - t) + t * b[i];
            }
        }
    }
}


}  // namespace tovra

TOVRA_DEFINE_CREATOR(Crossfader) { return new Crossfader(); }
