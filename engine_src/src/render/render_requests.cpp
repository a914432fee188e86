#include "render/render_requests.h"

#include <atomic>
#include <cstring>

#include "engine_globals.h"
#include "engine_graph.h"
#include "render/node_access.h"
#include "render/process_audio.h"
#include "render/render_graph.h"
#include "tovra_api.h"

namespace tovra {

namespace {

// 0 none, 1 canonicalize, 2 panic (a panic outranks a canonicalize).
std::atomic<int> g_pending_reset{0};
// Render thread: some module waits for the clear of a reset.
bool g_clears_pending = false;
// Render thread: this block has carried out a reset and spent its budget.
bool g_reset_in_this_block = false;

bool renderer_active() { return g_is_audio_running.load() || g_daw_mode.load(); }

void clear_module_buffers(Module* m) {
    rows_of(m).drop_input_aliases();
    rows_of(m).clear_written_inputs();
    rows_of(m).clear_written_outputs();
    rows_of(m).reset_clear_pending = false;
    rows_of(m).outputs_zeroed = true;
}

// Clears m within what is left of the budget, else leaves it pending. The
// first module of a block is always cleared, so that the clear moves on
// however large one module is.
void clear_or_defer(Module* m, size_t& budget, bool& cleared_any) {
    const size_t cost = rows_of(m).written_floats();
    if (cost <= budget || !cleared_any) {
        clear_module_buffers(m);
        budget = cost <= budget ? budget - cost : 0;
        cleared_any = true;
        return;
    }
    rows_of(m).reset_clear_pending = true;
    g_clears_pending = true;
}

// The soft reset; graph lock held. The render keeps track of what it wrote
// to port buffers since it last cleared them, so only that is zeroed; what
// does not fit into the budget is left for the next blocks. Only nodes of
// the rack can hold sleep state (it is cleared when a node enters or leaves).
void soft_reset(RenderReset kind, size_t budget) {
    g_panic_drain_shm_midi = kind == RenderReset::Panic;
    clear_output_fades();
    bool cleared_any = false;
    for (auto& kv : rack) {
        const int id = kv.first;
        if (id >= 0 && id < kMaxNodeIds) {
            std::memset(g_node_active[id], 0, sizeof g_node_active[id]);
            std::memset(g_node_was_active[id], 0, sizeof g_node_was_active[id]);
            std::memset(g_time_asleep_ms[id], 0, sizeof g_time_asleep_ms[id]);
        }
        Module* m = kv.second;
        m->panic();
        clear_or_defer(m, budget, cleared_any);
        for (int p = 0; p < kMaxPorts; ++p) {
            m->midi_in[p].count = 0;
            m->midi_out[p].count = 0;
        }
        rows_of(m).midi_in_rows = 0;
    }
    g_panic_drain_shm_midi = true;
}

// Leaves a reset of rank `want` (or a higher one already there) pending.
void raise_pending_reset(int want) {
    int cur = g_pending_reset.load();
    while (cur < want && !g_pending_reset.compare_exchange_weak(cur, want)) {
    }
}

}  // namespace

void request_render_reset(RenderReset kind) {
    const int want = kind == RenderReset::Panic ? 2 : 1;
    if (!renderer_active()) {
        SpinGuard g(g_audio_mutex);
        g_pending_reset.store(0);
        soft_reset(kind, static_cast<size_t>(-1));
        g_clears_pending = false;
        return;
    }
    raise_pending_reset(want);
}

void carry_out_render_requests(int) {
    // A plain load first: the exchange, a locked instruction, only when a reset waits.
    if (g_pending_reset.load(std::memory_order_relaxed) == 0) return;
    const int r = g_pending_reset.exchange(0);
    if (r == 0) return;
    // The reset walks the edited graph: while the application holds it, the
    // reset stays pending for a later block start.
    TrySpinGuard g(g_audio_mutex);
    if (!g.owns()) {
        raise_pending_reset(r);
        return;
    }
    soft_reset(r == 2 ? RenderReset::Panic : RenderReset::Canonicalize, render_clear_budget_floats());
    g_reset_in_this_block = true;
}

bool continue_reset_clears() {
    if (g_reset_in_this_block) {
        g_reset_in_this_block = false;
        return g_clears_pending;
    }
    if (!g_clears_pending) return false;
    size_t budget = render_clear_budget_floats();
    bool cleared_any = false;
    bool left = false;
    for (RenderedGraph::Node& n : g_rendered.nodes) {
        Module* m = n.module;
        if (!rows_of(m).reset_clear_pending) continue;
        clear_or_defer(m, budget, cleared_any);
        if (rows_of(m).reset_clear_pending) {
            left = true;  // the budget is spent
            break;
        }
    }
    // Modules of the edited graph the render has not adopted yet raise the
    // flag again when an adoption brings them in.
    g_clears_pending = left;
    return left;
}

void note_reset_clear_pending() { g_clears_pending = true; }
bool reset_clears_pending() { return g_clears_pending; }

}  // namespace tovra

TOVRA_API void engine_panic(void) { tovra::request_render_reset(tovra::RenderReset::Panic); }
TOVRA_API void engine_render_canonicalize(void) { tovra::request_render_reset(tovra::RenderReset::Canonicalize); }
