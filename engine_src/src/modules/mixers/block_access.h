// Small render-side helpers shared by the mixer, switch and capsule modules:
// bounded block and voice ranges, port rows that tolerate shrunk port planes,
// and the reset request the application thread leaves for the render thread.
#pragma once

#include <atomic>

#include "engine_globals.h"
#include "module.h"
#include "render/reset_request.h"

namespace tovra {

inline int clamp_block_frames(int frames) { return frames < 0 ? 0 : (frames > kMaxFrames ? kMaxFrames : frames); }

// current_polyphony bounded to 0..16.
inline int block_polyphony() {
    const int p = current_polyphony.load(std::memory_order_relaxed);
    return p < 0 ? 0 : (p > kMaxVoices ? kMaxVoices : p);
}

// Voices a module that honours its poly flag renders: the polyphony, or voice 0 only.
inline int poly_flag_voices(const Module& m) { return m.is_poly ? block_polyphony() : 1; }

// A block of silence for inputs that are not allocated.
inline const float* silent_row() {
    static const float zeros[kMaxFrames] = {};
    return zeros;
}

// Input port row, or silence when the port plane is not allocated.
inline const float* input_row(const Module& m, int port, int voice) {
    if (port < 0 || static_cast<uint32_t>(port) >= m.num_inputs || !m.in_buffers) return silent_row();
    return m.in(port, voice);
}

// Output port row, or null when the port plane is not allocated.
inline float* output_row(Module& m, int port, int voice) {
    if (port < 0 || static_cast<uint32_t>(port) >= m.num_outputs || !m.out_buffers) return nullptr;
    return m.out(port, voice);
}

}  // namespace tovra
