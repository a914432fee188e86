/*
 * Copies a variable number of channels straight from input to output, as audio rows or as MIDI
 * queues. set_param turns float parameters into atomics, and process loads the channel count once
 * per block, so a change made meanwhile waits for the next block. The audio class also uses its
 * type to decide whether sleeping voices are copied.
 */
#include "modules/capsules/wireless.h"

#include <cmath>
#include <cstring>

#include "dsp/param_values.h"
#include "modules/capsules/capsule_ports.h"
#include "module.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Maps a zero-based choice to 1 to 16 channels: 0 gives 1, 15 gives 16, 40 gives 16 and -3 gives
// 1. Comparing before adding keeps r + 1 from overflowing.
inline int wireless_count(float value) {
    const int r = param_nearest(value);
    return r < 0 ? 1 : (r <= 15 ? r + 1 : 16);
}

}  // namespace

Radio::Radio(int type) {
    type_id = type;
    is_poly = true;
    skips_idle_voices = true;
}

void Radio::set_param(int index, float value) {
    // NaN or infinity leaves the previous setting in place.
    if (!std::isfinite(value)) return;
    switch (index) {
    case kType: {
        const int t = param_nearest(value);
        type_.store(t, std::memory_order_relaxed);
        is_anchor = t == 1;
        skips_idle_voices = t != 1;
        break;
    }
    case kMode: mode_.store(param_nearest(value), std::memory_order_relaxed); break;
    case kCount: count_.store(wireless_count(value), std::memory_order_relaxed); break;
    default: break;
    }
}

void Radio::process(int frames, float) {
    frames = clamp_block_frames(frames);
    const int count = count_.load(std::memory_order_relaxed);
    const bool receiver = type_.load(std::memory_order_relaxed) == 0;
    const int voices = voice_count();
    if (frames < 1 || count < 1 || voices < 1) return;
    const size_t bytes = sizeof(float) * static_cast<size_t>(frames);
    for (int ch = 0; ch < count; ++ch) {
        for (int v = 0; v < voices; ++v) {
            // Only type 0 skips sleeping voices.
            if (receiver && !awake(v)) continue;
            float* out = output_row(*this, ch, v);
            if (out) std::memcpy(out, input_row(*this, ch, v), bytes);
        }
    }
}

MidiWireless::MidiWireless() {
    type_id = 324;
    is_poly = true;
    is_anchor = true;
}

void MidiWireless::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kCount) count_.store(wireless_count(value), std::memory_order_relaxed);
}

void MidiWireless::process(int, float) {
    const int count = count_.load(std::memory_order_relaxed);
    // The count stays within 1 to 16, so k never passes 15.
    for (int k = 0; k < count; ++k) copy_midi_queue(*this, k);
}


}  // namespace tovra

TOVRA_DEFINE_CREATOR(Radio) { return new Radio(300); }
TOVRA_DEFINE_CREATOR(MidiWireless) { return new MidiWireless(); }
