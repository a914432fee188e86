/*
 * Removes constant offset from audio with a one-pole high-pass filter per voice and channel.
 * process clears the history if a panic is pending, then either copies the input through or
 * gathers the awake voices' channels into lanes and filters them one by one. The previous input
 * and output of each lane persist in x1 and y1, and the smoothed power crossfades between dry and
 * filtered sound.
 */
#include <cmath>
#include <cstring>

#include "modules/filters/lockstep.h"
#include "modules/filters/state_variable_filter.h"
#include "module.h"
#include "node_factory.h"

namespace tovra {

using filt::copy_finite;
using tovra::finite_or_zero;
using filt::kPowerFloor;

DCBlocker::DCBlocker() {
    type_id = 118;
    is_poly = true;
    filt::filter_scratch();
}

void DCBlocker::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    case kPower: power.set(value); break;
    case kMode: stereo.store(filter_mode_is_stereo(value), std::memory_order_relaxed); break;
    default: break;
    }
}

void DCBlocker::panic() { reset_.raise(); }

void DCBlocker::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (reset_.take()) {
        std::memset(x1, 0, sizeof x1);
        std::memset(y1, 0, sizeof y1);
    }
    const int voices = voice_count();
    const int channels = stereo.load(std::memory_order_relaxed) ? 2 : 1;

    // Both tests are needed: the target shows that power is off, the current value that the fade
    // has finished. Turning power on again ends the bypass at once.
    const bool bypass = power.get_target() < 0.5f && power.current < kPowerFloor;
    // The negated comparison also catches a NaN rate. In that case the history is kept, while
    // bypass clears it so filtering later starts afresh.
    if (bypass || !(sample_rate > 0.0f)) {
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            for (int ch = 0; ch < channels; ++ch) {
                if (bypass) x1[ch][v] = y1[ch][v] = 0.0f;
                copy_finite(input_row(*this, ch, v), output_row(*this, ch, v), frames);
            }
        }
        return;
    }

    // exp(-2 pi 5 Hz / sr)
    const float r = std::exp(-31.415928f / sample_rate);
    const int max_lanes = channels * voices;
    const float* in[filt::kMaxLanes];
    float* out[filt::kMaxLanes];
    float* xs[filt::kMaxLanes];
    float* ys[filt::kMaxLanes];
    int lanes = 0;
    for (int v = 0; v < voices && lanes < max_lanes; ++v) {
        if (!awake(v)) continue;
        for (int ch = 0; ch < channels; ++ch) {
            float* o = output_row(*this, ch, v);
            in[lanes] = input_row(*this, ch, v);
            // A lane without an output row writes to the scratch sink, so its history still
            // advances.
            out[lanes] = o ? o : filt::filter_scratch().sink;
            xs[lanes] = &x1[ch][v];
            ys[lanes] = &y1[ch][v];
            ++lanes;
        }
    }
    // Power steps once per frame into a row; then each lane runs its block.
    float* g_row = filt::filter_scratch().row[0];
    // Stepping power once here gives all lanes the same fade, whatever their number.
    filt::fill_row(power, sample_rate, smoothing_coef(sample_rate), g_row, frames);
    for (int l = 0; l < lanes; ++l) {
        float xp = *xs[l], yp = *ys[l];
        for (int f = 0; f < frames; ++f) {
            const float g = g_row[f];
            const float x = tovra::bounded_sample(in[l][f]);
            // Zeroed history makes the filter start from rest when power rises past the floor.
            if (g < kPowerFloor) {
                xp = yp = 0.0f;
                out[l][f] = x;
                continue;
            }
            // At 48000 Hz r is about 0.999346. From rest, a constant input of 1 gives 1, then
            // 0.999346, and goes on decaying towards 0.
            const float y = std::fma(r, yp, x - xp);
            xp = x;
            yp = y;
            // At g = 0.25 the output is a quarter filtered and three quarters dry.
            out[l][f] = y * g + (1.0f - g) * x;
        }
        *xs[l] = xp;
        *ys[l] = yp;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DCBlocker) { return new tovra::DCBlocker(); }
