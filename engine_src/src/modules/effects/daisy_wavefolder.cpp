#include "modules/effects/daisy_wavefolder.h"

#include <cfloat>
#include <cmath>

#include "dsp/fast_math.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kDcPole = 0.995f;
constexpr float kDcFlush = 1e-30f;

}  // namespace

DaisyWavefolder::DaisyWavefolder() {
    type_id = 343;
    is_poly = true;
}

void DaisyWavefolder::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        case kMode: stereo_.store(fx::mode_is_stereo(value), std::memory_order_relaxed); break;
        case kGain: gain_.set(fx::clamp_to(value, -8.0f, 8.0f)); break;
        case kOffset: offset_.set(fx::clamp_to(value, -1.0f, 1.0f)); break;
        case kMix: mix_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

void DaisyWavefolder::panic() { reset_.raise(); }

float DaisyWavefolder::fold(float s) {
    // A product that overflowed folds as the largest float (to 0).
    s = fx::clamp_to(s, -FLT_MAX, FLT_MAX);
    const float n = floor_fast((s + 1.0f) * 0.5f);
    const bool odd = n - 2.0f * floor_fast(n * 0.5f) != 0.0f;
    return odd ? 2.0f * n - s : s - 2.0f * n;
}

void DaisyWavefolder::fold_channel(const float* in, float* out, float& x1, float& y1, int frames) const {
    float px = x1, py = y1;
    for (int i = 0; i < frames; ++i) {
        const float x = fx::sanitized(in[i]);
        const float folded = fold(gain_row_[i] * (offset_row_[i] + x));
        const float y = folded - px + kDcPole * py;
        px = folded;
        py = std::fabs(y) < kDcFlush ? 0.0f : y;
        const float w = mix_row_[i];
        const float p = power_row_[i];
        out[i] = (y * w + (1.0f - w) * x) * p + (1.0f - p) * x;
    }
    x1 = px;
    y1 = py;
}

void DaisyWavefolder::process(int frames, float sample_rate) {
    if (reset_.take()) {
        for (int v = 0; v < kMaxVoices; ++v) dc_x1_l_[v] = dc_y1_l_[v] = dc_x1_r_[v] = dc_y1_r_[v] = 0.0f;
        power_.power.snap();
        gain_.snap();
        offset_.snap();
        mix_.snap();
    }
    frames = clamp_block_frames(frames);
    const bool stereo = stereo_.load(std::memory_order_relaxed);
    const int voices = voice_count();

    if (power_.bypassed()) {
        for (int v = 0; v < voices; ++v)
            if (awake(v)) dc_x1_l_[v] = dc_y1_l_[v] = dc_x1_r_[v] = dc_y1_r_[v] = 0.0f;
        fx::pass_awake_voices(*this, stereo ? 2 : 1, frames);
        return;
    }
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    fx::prepare_smoothers(sample_rate, power_.power, gain_, offset_, mix_);
    for (int i = 0; i < frames; ++i) {
        power_row_[i] = power_.power.advance();
        gain_row_[i] = gain_.advance();
        offset_row_[i] = offset_.advance();
        mix_row_[i] = mix_.advance();
    }
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        if (float* out = output_row(*this, 0, v)) fold_channel(input_row(*this, 0, v), out, dc_x1_l_[v], dc_y1_l_[v], frames);
        if (!stereo) continue;
        if (float* out = output_row(*this, 1, v)) fold_channel(input_row(*this, 1, v), out, dc_x1_r_[v], dc_y1_r_[v], frames);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DaisyWavefolder) { return new DaisyWavefolder(); }
