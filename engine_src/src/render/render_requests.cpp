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

// The soft reset; graph lock held. Only the frames a block has ever used can
// hold data, so only those are zeroed.
void soft_reset(RenderReset kind, int max_frames) {
    g_panic_drain_shm_midi = kind == RenderReset::Panic;
    std::memset(g_node_active, 0, sizeof g_node_active);
    std::memset(g_node_was_active, 0, sizeof g_node_was_active);
    std::memset(g_time_asleep_ms, 0, sizeof g_time_asleep_ms);
    const size_t bytes = sizeof(float) * static_cast<size_t>(max_frames > 0 ? max_frames : kMaxFrames);
    for (auto& kv : rack) {
        Module* m = kv.second;
        m->panic();
        for (uint32_t p = 0; p < m->num_inputs && m->in_buffers; ++p)
            for (int v = 0; v < kMaxVoices; ++v) std::memset(m->in(p, v), 0, bytes);
        for (uint32_t p = 0; p < m->num_outputs && m->out_buffers; ++p)
            for (int v = 0; v < kMaxVoices; ++v) std::memset(m->out(p, v), 0, bytes);
        for (int p = 0; p < kMaxPorts; ++p) {
            m->midi_in[p].count = 0;
            m->midi_out[p].count = 0;
        }
    }
    g_panic_drain_shm_midi = true;
}

}  // namespace

void request_render_reset(RenderReset kind) {
    const int want = kind == RenderReset::Panic ? 2 : 1;
    if (!renderer_active()) {
        SpinGuard g(g_audio_mutex);
        g_pending_reset.store(0);
        soft_reset(kind, render_max_frames_seen());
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
    soft_reset(r == 2 ? RenderReset::Panic : RenderReset::Canonicalize, max_frames_seen);
}

}  // namespace tovra

TOVRA_API void engine_panic(void) { tovra::request_render_reset(tovra::RenderReset::Panic); }
TOVRA_API void engine_render_canonicalize(void) { tovra::request_render_reset(tovra::RenderReset::Canonicalize); }
