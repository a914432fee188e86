// Game-controller events from the application's controller thread, folded
// into per-slot state by the render at the start of every block.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovra {

struct HidSharedState {
    // Steady-clock nanoseconds of the current block start (release store).
    std::atomic<int64_t> block_start_ns{0};

    // Render thread, once per block before the graph is adopted.
    void decode_pending_events();
};

extern HidSharedState g_hid_state;

}  // namespace tovra
