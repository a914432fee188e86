// The render thread must not allocate: every heap call made while
// process_audio runs is counted, adoption of a republished graph included.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "engine_globals.h"
#include "render/reaper.h"
#include "render_harness.h"
#include "test_modules.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
// Counts only on the thread that renders; the reaper frees on its own thread.
thread_local bool g_counting = false;
std::atomic<long> g_heap_calls{0};
inline void note() {
    if (g_counting) g_heap_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    note();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (p) note();
    __libc_free(p);
}
}

using namespace tovra;
using namespace tovra::test;

namespace {

long render_counted(RenderHarness& h, int blocks, int frames) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    g_heap_calls.store(0);
    long calls = 0;
    for (int b = 0; b < blocks; ++b) {
        g_counting = true;
        process_audio(out.data(), 2, frames, 48000.0f);
        g_counting = false;
        calls += g_heap_calls.exchange(0);
        reaper_wait_idle();  // the background thread frees outside the counted span
    }
    return calls;
}

TEST(RenderAllocations, NoHeapCallsWhileRendering) {
    RenderHarness h;
    auto* gate = new GateSourceModule();
    h.add_module(10, gate);
    for (int i = 0; i < 20; ++i) {
        h.add(i + 1, i % 5 == 2 ? 5 : 0, 5, 1);
        h.wire(10, 0, i + 1, 0);
        h.wire(i + 1, 0, 100, i % 2);
    }
    h.add_module(30, new TailModule(true));
    h.wire(10, 0, 30, 0);
    h.wire(30, 0, 100, 0);
    h.add(100, 3, 2, 0);
    h.publish();
    render_counted(h, 2, 256);  // first adoption sizes the render's tables

    gate->gate[0] = 1.0f;
    EXPECT_EQ(render_counted(h, 50, 256), 0);
    gate->gate[0] = 0.0f;
    EXPECT_EQ(render_counted(h, 50, 256), 0);

    // Republishing, a parameter, a removal and a panic request.
    engine_set_param(3, 0, 4.0f);
    h.publish();
    EXPECT_EQ(render_counted(h, 3, 256), 0);
    g_is_audio_running.store(true);
    engine_panic();
    EXPECT_EQ(render_counted(h, 3, 256), 0);
    g_is_audio_running.store(false);
    h.remove(5);
    h.publish();
    EXPECT_EQ(render_counted(h, 3, 256), 0);
    engine_announce_wire_removal(1, 0, 100, 0, 0);
    EXPECT_EQ(render_counted(h, 3, 256), 0);
}

}  // namespace
