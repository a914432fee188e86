/*
 * Sums the input over the voices each block and passes the sum to one of three measurements chosen
 * by the mode; other threads read the results through atomics. set_param and panic only leave a
 * value or a request for a later process call to pick up. Running totals and the state of a high
 * stretch live on between blocks, so a measurement may span several. Switching modes clears
 * nothing: the other readings stand until a panic or a power-off.
 */
#include "modules/displays/debug_box.h"

#include <algorithm>
#include <cmath>

#include "dsp/param_values.h"
#include "module.h"
#include "node_factory.h"

namespace tovra {

namespace {
// A first sample between these two replaces both, so a minimum above the maximum means that no
// finite sample has been measured since the reset.
constexpr float kRangeMinStart = 1e9f;
constexpr float kRangeMaxStart = -1e9f;
constexpr float kPulseLevel = 0.5f;
}  // namespace

DebugBox::DebugBox() {
    type_id = 197;
    is_passive = true;
    voice_sink = true;
    reset_readings();
}

void DebugBox::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == 0) power_.set(value);
    if (index == 1) mode_.store(std::clamp(param_truncate(value + 0.5f), 0, 2), std::memory_order_relaxed);
}

void DebugBox::panic() { reset_.raise(); }

void DebugBox::reset_readings() {
    for (int e = 0; e < kEntries; ++e) {
        publish(probe_current_[e], 0.0f);
        publish(probe_peak_[e], 0.0f);
        publish(range_min_[e], kRangeMinStart);
        publish(range_max_[e], kRangeMaxStart);
        publish(range_dc_[e], 0.0f);
        publish(range_error_[e], 0);
        publish(pulse_count_[e], 0);
        publish(pulse_width_[e], 0.0f);
        range_sum_[e] = 0.0;
        range_n_[e] = 0;
        high_ms_[e] = 0.0f;
        high_[e] = false;
    }
}

// The peak covers this block only and is not held over. A NaN can appear as the current value but
// not as the peak, because it fails the comparison.
void DebugBox::probe(int frames) {
    float current = 0.0f, peak = 0.0f;
    for (int i = 0; i < frames; ++i) {
        current = sum_[i];
        const float a = std::fabs(current);
        if (a > peak) peak = a;
    }
    publish(probe_current_[0], current);
    publish(probe_peak_[0], peak);
}

void DebugBox::range(int frames, float sr) {
    float lo = range_min_[0].load(std::memory_order_relaxed);
    float hi = range_max_[0].load(std::memory_order_relaxed);
    bool bad = false;
    for (int i = 0; i < frames; ++i) {
        const float s = sum_[i];
        // Kept out of the sum, since one NaN or infinity would spoil the rest of the window; the
        // error flag stays up until a reset.
        if (!std::isfinite(s)) {
            bad = true;
            continue;
        }
        lo = std::min(lo, s);
        hi = std::max(hi, s);
        range_sum_[0] += s;
        ++range_n_[0];
    }
    publish(range_min_[0], lo);
    publish(range_max_[0], hi);
    if (bad) publish(range_error_[0], 1);
    // Tested once a block, so the window ends on a block boundary: with 512 finite samples a block
    // at 48 kHz it closes after 94 blocks, or 48128 samples.
    if (static_cast<double>(range_n_[0]) > static_cast<double>(sr)) {
        publish(range_dc_[0], static_cast<float>(range_sum_[0] / static_cast<double>(range_n_[0])));
        range_sum_[0] = 0.0;
        range_n_[0] = 0;
    }
}

void DebugBox::pulse(int frames, float sr) {
    const float dt = 1000.0f / sr;
    int edges = 0;
    bool any_high = false;
    float width = 0.0f;
    for (int i = 0; i < frames; ++i) {
        const float s = sum_[i];
        if (s != s) {
            if (high_[0]) {  // a NaN changes nothing: a high stretch goes on
                high_ms_[0] += dt;
                width = high_ms_[0];
                any_high = true;
            }
            continue;
        }
        if (s >= kPulseLevel) {
            // high_ carries over from the previous block, so a stretch that crosses the boundary
            // counts as one edge and its width keeps growing: 48 samples at 48 kHz read as 1 ms
            // however they are split.
            if (!high_[0]) {
                high_[0] = true;
                ++edges;
                high_ms_[0] = 0.0f;
            }
            high_ms_[0] += dt;
            width = high_ms_[0];
            any_high = true;
        } else {
            high_[0] = false;
        }
    }
    if (edges) pulse_count_[0].fetch_add(edges, std::memory_order_release);
    // A block without a high sample publishes nothing, which leaves the last stretch's length on
    // show.
    if (any_high) publish(pulse_width_[0], width);
}

void DebugBox::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (reset_.take()) reset_readings();
    if (!power_.on([this] { reset_readings(); })) return;
    // The input summed over the voices that carried signal into it this
    // block, left raw: the readings are there to show what arrives, NaN included.
    sum_voices<Voices::kMarked, Samples::kRaw>(*this, 0, Module::polyphony(), frames, sum_);
    switch (mode_.load(std::memory_order_relaxed)) {
    case kProbe: probe(frames); break;
    case kRange:
        if (sample_rate > 0.0f) range(frames, sample_rate);
        break;
    default:
        if (sample_rate > 0.0f) pulse(frames, sample_rate);
        break;
    }
}

// The values are loaded one at a time, so they may come from different blocks.
bool DebugBox::read_probe(int entry, float* current, float* peak) const {
    if (entry < 0 || entry >= kEntries) return false;
    if (current) *current = probe_current_[entry].load(std::memory_order_acquire);
    if (peak) *peak = probe_peak_[entry].load(std::memory_order_acquire);
    return true;
}

bool DebugBox::read_range(int entry, float* minimum, float* maximum, float* dc, int* error) const {
    if (entry < 0 || entry >= kEntries) return false;
    if (minimum) *minimum = range_min_[entry].load(std::memory_order_acquire);
    if (maximum) *maximum = range_max_[entry].load(std::memory_order_acquire);
    if (dc) *dc = range_dc_[entry].load(std::memory_order_acquire);
    if (error) *error = range_error_[entry].load(std::memory_order_acquire) ? 1 : 0;
    return true;
}

bool DebugBox::read_pulse(int entry, int* count, float* width_ms) const {
    if (entry < 0 || entry >= kEntries) return false;
    if (count) *count = pulse_count_[entry].load(std::memory_order_acquire);
    if (width_ms) *width_ms = pulse_width_[entry].load(std::memory_order_acquire);
    return true;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DebugBox) { return new DebugBox(); }
