#include "render/render_owner.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tovra {

namespace {

// Sequentially consistent on both sides: a render thread publishes its block
// and then reads the owner; the application publishes the owner and then
// reads the block. One of the two always sees the other.
std::atomic<int> g_render_owner{static_cast<int>(RenderSource::Device)};
std::atomic<int> g_render_in_flight{static_cast<int>(RenderSource::None)};

}  // namespace

bool render_enter(RenderSource source) {
    int expected = static_cast<int>(RenderSource::None);
    if (!g_render_in_flight.compare_exchange_strong(expected, static_cast<int>(source))) return false;
    if (g_render_owner.load() != static_cast<int>(source)) {
        g_render_in_flight.store(static_cast<int>(RenderSource::None));
        return false;
    }
    return true;
}

void render_leave() { g_render_in_flight.store(static_cast<int>(RenderSource::None)); }

void render_hand_over(RenderSource next) {
    g_render_owner.store(static_cast<int>(next));
    for (;;) {
        const int busy = g_render_in_flight.load();
        if (busy == static_cast<int>(RenderSource::None) || busy == static_cast<int>(next)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

RenderSource render_owner() { return static_cast<RenderSource>(g_render_owner.load()); }

bool render_in_flight() { return g_render_in_flight.load() != static_cast<int>(RenderSource::None); }

}  // namespace tovra
