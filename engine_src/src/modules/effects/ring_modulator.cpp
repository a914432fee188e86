/*
 * Multiplies a carrier by a modulator for each awake voice and channel, with a power fade towards
 * the plain carrier. process works out the fade once per block into a row that all voices read,
 * then either copies a shared result for silent inputs or multiplies sample by sample.
 */
#include "modules/effects/ring_modulator.h"

#include <cmath>
#include <cstring>

#include "node_factory.h"

namespace tovra {

RingModulator::RingModulator() {
    type_id = 39;
    is_poly = true;
    skips_idle_voices = true;
}

void RingModulator::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kPower) power_.set(value);
    else if (index == kMode) stereo_.store(fx::mode_is_stereo(value), std::memory_order_relaxed);
}

void RingModulator::panic() { reset_.raise(); }

// Non-finite samples read as 0 on both inputs, so a NaN never reaches the
// output (and the state of whatever the output feeds).
void RingModulator::process(int frames, float sample_rate) {
    // The power smoother is the only running state here, so a reset just ends its glide at the
    // target.
    if (reset_.take()) power_.power.current = power_.power.get_target();
    frames = clamp_block_frames(frames);
    const bool stereo = stereo_.load(std::memory_order_relaxed);
    const int channels = stereo ? 2 : 1;
    const int voices = voice_count();

    if (power_.bypassed()) {
        fx::pass_awake_voices(*this, channels, frames);
        return;
    }
    if (frames < 1) return;
    power_.power.prepare(sample_rate);
    // Stepped once per frame ahead of the voice loop; advancing inside it would run the fade
    // faster with every extra voice.
    for (int i = 0; i < frames; ++i) power_row_[i] = power_.power.advance();

    bool have_quiet = false;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        for (int c = 0; c < channels; ++c) {
            float* out = output_row(*this, c, v);
            if (!out) continue;
            // In Stereo the modulators follow the two carriers, so channel 1 pairs inlet 1 with
            // inlet 3.
            const int mod_port = stereo ? c + 2 : 1;
            // Both inputs must be silent: with a silent modulator alone, the carrier still comes
            // through while the power fade is under way.
            if (input_row_known_zero(*this, c, v) && input_row_known_zero(*this, mod_port, v)) {
                // Filled at the first silent channel of the block and reused by later ones, which
                // see the same power row.
                if (!have_quiet) {
                    const float a = 0.0f, b = 0.0f;
                    for (int i = 0; i < frames; ++i) quiet_row_[i] = fx::PowerFade::blend(a, a * b, power_row_[i]);
                    have_quiet = true;
                }
                std::memcpy(out, quiet_row_, sizeof(float) * static_cast<size_t>(frames));
                continue;
            }
            const float* carrier = input_row(*this, c, v);
            const float* mod = input_row(*this, mod_port, v);
            for (int i = 0; i < frames; ++i) {
                const float a = fx::sanitized(carrier[i]);
                const float b = fx::sanitized(mod[i]);
                out[i] = fx::PowerFade::blend(a, a * b, power_row_[i]);
            }
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(RingModulator) { return new RingModulator(); }
