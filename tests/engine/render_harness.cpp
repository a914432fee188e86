/*
 * Drives the engine's global graph and audio callback from a test, with no device. Edits reach the
 * engine at once for nodes, parameters and polyphony, while wires and node order collect in the
 * harness until publish() sends them in one bracketed update. render() then runs one block on the
 * calling thread. Engine state is process-wide, so creating or destroying one harness also resets
 * the graph any other harness is using.
 */
#include "render_harness.h"

#include <algorithm>

#include "engine_globals.h"
#include "render/port_blocks.h"
#include "reaper.h"

namespace tovra::test {

// Being static, this clears engine state only: a live harness keeps its node and wire lists, and
// its next publish() sends them again.
void RenderHarness::reset_engine() {
    // The tests render short blocks: pre-touching every port row for 4096
    // frames would cost far more than they use. A longer block takes its
    // extra pages in on the rendering thread.
    set_port_pretouch_frames(1024);
    g_is_audio_running.store(false);
    g_daw_mode.store(false);
    engine_clear_all_nodes();
    g_graph_coherent.store(true);
    engine_set_max_polyphony(8);
    engine_set_master_volume(0.8f);
    engine_set_master_pan(0.5f);
    engine_set_bpm(120.0f);
    engine_transport_play(0);
    engine_transport_rewind();
    engine_set_wire_levels_ptr(nullptr);
    float scratch[2 * 64];
    process_audio(scratch, 2, 64, 48000.0f);  // adopts the empty graph
    reaper_wait_idle();
}

RenderHarness::RenderHarness(float sample_rate, int channels) : sr_(sample_rate), channels_(channels) {
    reset_engine();
}

RenderHarness::~RenderHarness() { reset_engine(); }

void RenderHarness::add(int id, int type, int inputs, int outputs) {
    engine_add_node(id, type);
    if (inputs >= 0 && outputs >= 0) engine_set_node_ports(id, inputs, outputs);
    // Adding an id again keeps its first place in the default execution order.
    if (std::find(nodes_.begin(), nodes_.end(), id) == nodes_.end()) nodes_.push_back(id);
}

void RenderHarness::add_module(int id, Module* m) {
    {
        SpinGuard g(g_audio_mutex);
        if (!m->has_ports(16, 16)) m->allocate_ports(16, 16);
        rack[id] = m;
        clear_sleep_state(id);
        g_graph_dirty.store(true);
    }
    if (std::find(nodes_.begin(), nodes_.end(), id) == nodes_.end()) nodes_.push_back(id);
}

void RenderHarness::remove(int id) {
    engine_remove_node(id);
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), id), nodes_.end());
    // Cables touching the node go too, or the next publish() would send wires to an id that has
    // been removed.
    wires_.erase(std::remove_if(wires_.begin(), wires_.end(), [id](const Cable& c) { return c.src == id || c.dst == id; }),
                 wires_.end());
}

void RenderHarness::wire(int src, int src_port, int dst, int dst_port, int kind) {
    wires_.push_back(Cable{src, src_port, dst, dst_port, kind});
}

void RenderHarness::unwire(int src, int src_port, int dst, int dst_port) {
    wires_.erase(std::remove_if(wires_.begin(), wires_.end(),
                                [&](const Cable& c) {
                                    // The kind is not compared, so every cable between these two
                                    // ports goes, duplicates included.
                                    return c.src == src && c.src_port == src_port && c.dst == dst &&
                                           c.dst_port == dst_port;
                                }),
                 wires_.end());
}

void RenderHarness::param(int id, int index, float value) { engine_set_param(id, index, value); }
void RenderHarness::poly(int id, bool on) { engine_set_poly(id, on ? 1 : 0); }

void RenderHarness::publish(const std::vector<int>& order) {
    engine_begin_graph_update();
    engine_clear_wires();
    for (const Cable& c : wires_) engine_add_wire(c.src, c.src_port, c.dst, c.dst_port, c.kind);
    // A non-empty order is sent as given, without being checked against the added nodes.
    const std::vector<int>& ids = order.empty() ? nodes_ : order;
    engine_set_exec_order(ids.data(), static_cast<int>(ids.size()));
    engine_mark_graph_published();
}

const std::vector<float>& RenderHarness::render(int frames) {
    // The buffer is zeroed and reused, so the returned reference shows the next block after
    // another render().
    out_.assign(static_cast<size_t>(frames) * channels_, 0.0f);
    process_audio(out_.data(), channels_, frames, sr_);
    return out_;
}

std::vector<float> RenderHarness::render_channel(int blocks, int frames, int ch) {
    std::vector<float> all;
    all.reserve(static_cast<size_t>(blocks) * frames);
    for (int b = 0; b < blocks; ++b) {
        const std::vector<float>& o = render(frames);
        // Picks one channel from interleaved frames: with 2 channels, frame 3 of channel 1 is at 3
        // * 2 + 1 = 7. ch must be below channels_.
        for (int i = 0; i < frames; ++i) all.push_back(o[static_cast<size_t>(i) * channels_ + ch]);
    }
    return all;
}

Module* RenderHarness::module(int id) {
    // The lock covers the lookup only, not later use of the returned pointer.
    SpinGuard g(g_audio_mutex);
    return find_node(id);
}

}  // namespace tovra::test
