/*
 * Records input signals into published rings that a display fetches from another thread: one
 * module keeps two inputs side by side, the other a single input thinned to one sample in
 * kDecimation. Each process call first serves a pending reset and the power switch, then sums and
 * scales the voices and writes the points between begin_block and publish. A call stopped by
 * freeze or by the mode leaves the rings as they were.
 */
#include "modules/displays/ring_displays.h"

#include <algorithm>
#include <cmath>

#include "dsp/param_values.h"
#include "dsp/sanitize.h"
#include "module.h"
#include "node_factory.h"

namespace tovra {


// Vector Scope.

GoniometerStereo::GoniometerStereo() {
    type_id = 415;
    is_poly = true;
    is_passive = true;
}

void GoniometerStereo::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kPower) power_.set(value);
    if (index == kFreeze) freeze_.store(value, std::memory_order_relaxed);
    if (index == kSize) size_.store(param_truncate(value), std::memory_order_relaxed);
}

void GoniometerStereo::panic() { reset_.raise(); }

void GoniometerStereo::process(int frames, float) {
    frames = clamp_block_frames(frames);
    if (reset_.take()) rings_.clear();
    if (!power_.on([this] { rings_.clear(); })) return;
    // Comes after the reset and power checks, so a frozen display can still be cleared.
    if (freeze_.load(std::memory_order_relaxed) >= 0.5f) return;
    const int voices = Module::polyphony();
    // The sum of independent voices grows with the square root of their number, so four voices are
    // scaled by 0.5.
    const float g = voices > 0 ? 1.0f / std::sqrt(static_cast<float>(voices)) : 0.0f;
    sum_voices(*this, 0, voices, frames, sum_x_);
    sum_voices(*this, 1, voices, frames, sum_y_);
    rings_.begin_block();
    for (int i = 0; i < frames; ++i) {
        rings_.put(0, finite_or_zero(g * sum_x_[i]));
        rings_.put(1, finite_or_zero(g * sum_y_[i]));
        rings_.advance();
    }
    rings_.publish();
}

void GoniometerStereo::fetch_goniometer(float* x, float* y, int* position) const {
    float* rings[2] = {x, y};
    rings_.fetch(rings, position);
}

// Display Multimode.

DisplayMultimode::DisplayMultimode() {
    type_id = 416;
    is_poly = true;
    is_passive = true;
}

void DisplayMultimode::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kPower) power_.set(value);
    if (index == kMode) mode_.store(std::clamp(param_truncate(value + 0.5f), 0, 4), std::memory_order_relaxed);
    if (index == kSize) size_.store(param_truncate(value), std::memory_order_relaxed);
}

void DisplayMultimode::panic() { reset_.raise(); }

void DisplayMultimode::clear() {
    rings_.clear();
    decimation_ = 0;
}

void DisplayMultimode::process(int frames, float) {
    frames = clamp_block_frames(frames);
    if (reset_.take()) clear();
    if (!power_.on([this] { clear(); })) return;
    if (mode_.load(std::memory_order_relaxed) != 0) return;  // only Modulation records
    const int voices = Module::polyphony();
    // An average over the whole polyphony, sounding or not: with four voices, one alone shows at a
    // quarter of its level.
    const float g = voices > 0 ? 1.0f / static_cast<float>(voices) : 0.0f;
    sum_voices(*this, 0, voices, frames, sum_);
    rings_.begin_block();
    for (int i = 0; i < frames; ++i) {
        // The count carries over between blocks, so the spacing does not depend on the block
        // length.
        if (decimation_ > kDecimation - 2) {
            rings_.put(0, finite_or_zero(g * sum_[i]));
            rings_.advance();
            decimation_ = 0;
        } else {
            ++decimation_;
        }
    }
    rings_.publish();
}

void DisplayMultimode::fetch_stripchart(float* values, int* position) const {
    // fetch reads one pointer per channel, so this array needs an entry for each channel of
    // rings_.
    float* rings[1] = {values};
    rings_.fetch(rings, position);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(GoniometerStereo) { return new GoniometerStereo(); }
TOVRA_DEFINE_CREATOR(DisplayMultimode) { return new DisplayMultimode(); }
