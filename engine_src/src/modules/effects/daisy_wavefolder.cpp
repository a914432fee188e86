/*
 * Folds each awake voice, removes the DC that folding leaves and blends the result with the dry
 * input. process() first writes the smoothed controls into per-frame rows, which all voices then
 * read. Each channel next goes through fold_channel(), or copies a precomputed row when its input
 * is silent and its blocker is at rest. That shortcut depends on bit-exact comparisons, so the
 * arithmetic in quiet_fold() must stay in step with fold_channel().
 */
#include "modules/effects/daisy_wavefolder.h"

#include <cfloat>
#include <cmath>
#include <cstring>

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
    // The parity test also works for negative n: s = -1.5 gives n = -1, and -1 + 2 = 1 marks it
    // odd, so the result is -2 + 1.5 = -0.5. Likewise s = 1.5 gives n = 1 and folds to 0.5.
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
        // Without the flush the tail would shrink by 0.995 a sample into denormals. The exact +0
        // stored here is also what lets a channel qualify for the quiet path.
        py = std::fabs(y) < kDcFlush ? 0.0f : y;
        const float w = mix_row_[i];
        const float p = power_row_[i];
        out[i] = (y * w + (1.0f - w) * x) * p + (1.0f - p) * x;
    }
    x1 = px;
    y1 = py;
}

namespace {
inline uint32_t bits_of(float x) {
    // Comparing bits tells +0 from -0, which == does not.
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
}  // namespace

bool DaisyWavefolder::quiet_fold(int frames) {
    const float x = 0.0f;
    const float c = fold(gain_row_[0] * (offset_row_[0] + x));
    for (int i = 1; i < frames; ++i)
        if (bits_of(fold(gain_row_[i] * (offset_row_[i] + x))) != bits_of(c)) return false;
    quiet_fold_ = c;
    // fold_channel with x = +0 and a blocker output of c - c + 0.995 x +0 = +0.
    const float y = 0.0f;
    for (int i = 0; i < frames; ++i) {
        const float w = mix_row_[i];
        const float p = power_row_[i];
        quiet_row_[i] = (y * w + (1.0f - w) * x) * p + (1.0f - p) * x;
    }
    return true;
}

bool DaisyWavefolder::channel_quiet(int port, int voice, float x1, float y1) const {
    // quiet_fold_ must come from this block's quiet_fold(). An x1 equal to it makes the blocker's
    // difference zero, so skipping the loop leaves the same state.
    return bits_of(y1) == 0 && bits_of(x1) == bits_of(quiet_fold_) && input_row_known_zero(*this, port, voice);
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
        // Awake voices restart their blockers from zero after a bypass.
        for (int v = 0; v < voices; ++v)
            if (awake(v)) dc_x1_l_[v] = dc_y1_l_[v] = dc_x1_r_[v] = dc_y1_r_[v] = 0.0f;
        fx::pass_awake_voices(*this, stereo ? 2 : 1, frames);
        return;
    }
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    fx::prepare_smoothers(sample_rate, power_.power, gain_, offset_, mix_);
    // The smoothers advance once per frame here; advancing them inside the voice loop would speed
    // them up with the voice count.
    for (int i = 0; i < frames; ++i) {
        power_row_[i] = power_.power.advance();
        gain_row_[i] = gain_.advance();
        offset_row_[i] = offset_.advance();
        mix_row_[i] = mix_.advance();
    }
    int quiet = -1;  // unknown, then 0 or 1
    auto channel = [&](int port, int v, float& x1, float& y1) {
        float* out = output_row(*this, port, v);
        if (!out) return;
        // quiet_fold() folds up to once per frame, so it runs at most once a block, and only after
        // some channel shows a +0 blocker output.
        if (quiet != 0 && bits_of(y1) == 0) {
            if (quiet < 0) quiet = quiet_fold(frames) ? 1 : 0;
            if (quiet && channel_quiet(port, v, x1, y1)) {
                std::memcpy(out, quiet_row_, sizeof(float) * static_cast<size_t>(frames));
                return;
            }
        }
        fold_channel(input_row(*this, port, v), out, x1, y1, frames);
    };
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        channel(0, v, dc_x1_l_[v], dc_y1_l_[v]);
        if (stereo) channel(1, v, dc_x1_r_[v], dc_y1_r_[v]);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DaisyWavefolder) { return new DaisyWavefolder(); }
