#include "render/render_requests.h"

#include <atomic>
#include <cstring>

#include "engine_globals.h"
#include "engine_graph.h"
#include "render/process_audio.h"
#include "tovra_api.h"

namespace tovra {

namespace {

// 0 none, 1 canonicalize, 2 panic (a panic outranks a canonicalize).
std::atomic<int> g_pending_reset{0};

bool renderer_active() { return g_is_audio_running.load() || g_daw_mode.load(); }

// The soft reset; graph lock held. The render keeps track of what it wrote
// to port buffers since it last cleared them, so only that is zeroed: the
// cost is that of the writes of one block, not of every row of every voice.
// Only nodes of the rack can hold sleep state (it is cleared when a node
// enters or leaves).
void soft_reset(RenderReset kind) {
    g_panic_drain_shm_midi = kind == RenderReset::Panic;
    for (auto& kv : rack) {
        const int id = kv.first;
        if (id >= 0 && id < kMaxNodeIds) {
            std::memset(g_node_active[id], 0, sizeof g_node_active[id]);
            std::memset(g_node_was_active[id], 0, sizeof g_node_was_active[id]);
            std::memset(g_time_asleep_ms[id], 0, sizeof g_time_asleep_ms[id]);
        }
        Module* m = kv.second;
        m->panic();
        m->clear_written_inputs();
        m->clear_written_outputs();
        for (int p = 0; p < kMaxPorts; ++p) {
            m->midi_in[p].count = 0;
            m->midi_out[p].count = 0;
        }
        m->midi_in_rows = 0;
    }
    g_panic_drain_shm_midi = true;
}

}  // namespace

void request_render_reset(RenderReset kind) {
    const int want = kind == RenderReset::Panic ? 2 : 1;
    if (!renderer_active()) {
        SpinGuard g(g_audio_mutex);
        g_pending_reset.store(0);
        soft_reset(kind);
        return;
    }
    int cur = g_pending_reset.load();
    while (cur < want && !g_pending_reset.compare_exchange_weak(cur, want)) {
    }
}

void carry_out_render_requests(int max_frames_seen) {
    const int r = g_pending_reset.exchange(0);
    if (r == 0) return;
    SpinGuard g(g_audio_mutex);
    soft_reset(r == 2 ? RenderReset::Panic : RenderReset::Canonicalize);
}

}  // namespace tovra

TOVRA_API void engine_panic(void) { tovra::request_render_reset(tovra::RenderReset::Panic); }
TOVRA_API void engine_render_canonicalize(void) { tovra::request_render_reset(tovra::RenderReset::Canonicalize); }
