#include "engine_graph.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "api_guard.h"
#include "engine_globals.h"
#include "resident_pages.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "render/port_blocks.h"
#include "reaper.h"
#include "render/render_graph.h"
#include "render/render_owner.h"
#include "tovra_api.h"

namespace tovra {

ByteSpinLock g_audio_mutex;
std::atomic<bool> g_graph_dirty{true};
std::atomic<bool> g_graph_coherent{true};
std::atomic<bool> g_event_inject_dirty{false};
ByteSpinLock g_garbage_mutex;

Rack rack;
std::vector<Cable> cables;
std::vector<int> exec_order;
std::vector<PendingModuleFlush> g_pending_module_flush;
std::vector<PendingEventInjection> g_pending_event_inject;
std::vector<PendingPortResize> g_pending_port_resize;
std::vector<Module*> g_garbage_bin;

std::unordered_map<int, int> g_node_midi_routing;
std::unordered_map<int, int> g_node_midi_output_routing;
std::unordered_map<int, SharedMidiPort*> g_active_midi_ports;
std::unordered_map<int, SharedMidiPort*> g_active_midi_output_ports;

const std::unordered_set<int> g_shrinkable_types = {
    0,   1,   2,   3,   4,   5,   6,   8,   9,   12,  13,  14,  18,  19,  30,  39,  41,  45,  46,  54,  68,
    69,  70,  71,  77,  88,  89,  90,  93,  94,  109, 110, 118, 122, 127, 169, 170, 183, 184, 185, 186, 189,
    190, 191, 197, 198, 204, 259, 264, 287, 290, 293, 300, 312, 316, 318, 319, 324, 327, 328, 334, 335, 336,
    337, 338, 339, 340, 341, 342, 343, 344, 345, 346, 347, 348, 349, 350, 351, 352, 353, 354, 355, 356, 357,
    360, 361, 362, 364, 365, 366, 367, 368, 369, 370, 380, 381, 382, 383, 390, 406, 415, 416, 428, 429, 432,
    460, 500, 501, 502, 537, 539, 540, 541, 542, 543, 600, 601, 602, 700, 800, 801, 900, 901, 902, 903};

bool g_node_active[kMaxNodeIds][kMaxVoices];
bool g_node_was_active[kMaxNodeIds][kMaxVoices];
float g_time_asleep_ms[kMaxNodeIds][kMaxVoices];
float g_selfring_age_ms[kMaxNodeIds][kMaxVoices];

void clear_sleep_state(int node_id) {
    if (node_id < 0 || node_id >= kMaxNodeIds) return;
    for (int v = 0; v < kMaxVoices; ++v) {
        g_node_active[node_id][v] = false;
        g_node_was_active[node_id][v] = false;
        g_time_asleep_ms[node_id][v] = 0.0f;
        g_selfring_age_ms[node_id][v] = 0.0f;
    }
}

namespace {
// Ids whose sleep state the next adoption clears; both under the graph lock.
bool g_sleep_reset_pending[kMaxNodeIds];
bool g_any_sleep_reset_pending = false;
}  // namespace

void reset_sleep_state_for_new_node(int node_id) {
    if (node_id < 0 || node_id >= kMaxNodeIds) return;
    if (!g_is_audio_running.load() && render_owner() != RenderSource::Bridge) {
        clear_sleep_state(node_id);
        return;
    }
    g_sleep_reset_pending[node_id] = true;
    g_any_sleep_reset_pending = true;
}

void carry_out_sleep_state_resets() {
    if (!g_any_sleep_reset_pending) return;
    g_any_sleep_reset_pending = false;
    for (int id = 0; id < kMaxNodeIds; ++id)
        if (g_sleep_reset_pending[id]) {
            g_sleep_reset_pending[id] = false;
            clear_sleep_state(id);
        }
}

Module* find_node(int node_id) {
    auto it = rack.find(node_id);
    return it == rack.end() ? nullptr : it->second;
}

namespace {

void release_one(std::unordered_map<int, int>& routing, std::unordered_map<int, SharedMidiPort*>& ports,
                 int node_id, std::vector<SharedMidiPort*>& closed) {
    auto r = routing.find(node_id);
    if (r == routing.end()) return;
    auto p = ports.find(r->second);
    if (p != ports.end()) {
        if (--p->second->use_count <= 0) {
            closed.push_back(p->second);
            ports.erase(p);
        }
    }
    routing.erase(r);
}

void destroy_ports(std::vector<SharedMidiPort*>& closed) {
    for (SharedMidiPort* p : closed) delete p;
    closed.clear();
}

// Erases flush entries an adoption has handled (their lists are freed here, on
// the application thread, rather than on the render thread). Graph lock held.
void compact_pending_flushes() {
    auto& q = g_pending_module_flush;
    size_t w = 0;
    for (size_t r = 0; r < q.size(); ++r) {
        if (q[r].done) continue;
        if (w != r) q[w] = std::move(q[r]);
        ++w;
    }
    q.resize(w);
}

// The port counts a type ends up with for a declared shape.
void wanted_rows(const Module* m, int inputs, int outputs, int& in, int& out) {
    const bool shrinkable = g_shrinkable_types.count(m->type_id) != 0;
    in = shrinkable ? (inputs > 0 ? std::min(inputs, kMaxPorts) : 0) : kMaxPorts;
    out = shrinkable ? (outputs > 0 ? std::min(outputs, kMaxPorts) : 0) : kMaxPorts;
}

// Bit p: a signal wire of the stored graph ends at input port p of the node
// (graph lock held).
uint32_t wired_input_ports(int node_id) {
    uint32_t ports = 0;
    for (const Cable& c : cables)
        if (c.kind == kCableSignal && c.dst == node_id && static_cast<unsigned>(c.dst_port) < kMaxPorts)
            ports |= 1u << c.dst_port;
    return ports;
}

}  // namespace

void release_midi_routing(int node_id, std::vector<SharedMidiPort*>& closed) {
    release_one(g_node_midi_routing, g_active_midi_ports, node_id, closed);
    release_one(g_node_midi_output_routing, g_active_midi_output_ports, node_id, closed);
}

}  // namespace tovra

using namespace tovra;

TOVRA_API void engine_begin_graph_update(void) { g_graph_coherent.store(false); }

TOVRA_API void engine_add_node(int node_id, int type_id) {
    api_guard("engine_add_node", [&] {
        reaper_start();
        {
            SpinGuard g(g_audio_mutex);
            compact_pending_flushes();
            auto it = rack.find(node_id);
            if (it != rack.end() && it->second->type_id == type_id) {
                Module* old = it->second;
                // A removal queued for this very module no longer applies: the
                // node is wanted again.
                for (PendingModuleFlush& f : g_pending_module_flush)
                    if (f.module == old && !f.done) f.done = true;
                if (!g_is_audio_running.load() && render_owner() != RenderSource::Bridge) {
                    clear_sleep_state(node_id);
                    old->panic();
                }
                return;
            }
        }
        // The module is built and its port blocks reserved before the lock is
        // taken. The rows are pre-touched once their number is known: by
        // engine_set_node_ports, else at the publication; until then the render
        // hands out none of them (see the adoption).
        std::unique_ptr<Module> m(create_tovra_node(type_id));
        if (m) {
            m->type_id = type_id;
            const NodeRows& r = rows_of(*m);
            if (!m->has_ports(16, 16) || r.in_ready < 16 || r.out_ready < 16) m->allocate_ports(16, 16, false);
            // A node rendering voice 0 only writes voice 0 of its outputs, until
            // engine_set_poly makes it polyphonic.
            rows_of(*m).mono_outputs = !m->is_poly && !m->writes_every_voice;
        }
        std::unique_ptr<Module> discard;
        bool created = false;
        {
            SpinGuard g(g_audio_mutex);
            compact_pending_flushes();
            auto it = rack.find(node_id);
            if (it != rack.end()) {
                Module* old = it->second;
                if (old->type_id == type_id) {
                    discard = std::move(m);  // added meanwhile; keep the node that is there
                } else {
                    // Room in the bin first: a failure leaves the rack as it was.
                    {
                        SpinGuard gb(g_garbage_mutex);
                        g_garbage_bin.push_back(old);
                    }
                    for (PendingModuleFlush& f : g_pending_module_flush)
                        if (f.module == old) f.done = true;
                    compact_pending_flushes();
                    rack.erase(it);
                }
            }
            if (m) {
                // After a retirement the insertion reuses the node just freed.
                rack.emplace(node_id, m.get());
                m.release();
                reset_sleep_state_for_new_node(node_id);
                g_graph_dirty.store(true);
                created = true;
            }
        }
        if (!created && !discard) {
            char line[160];
            std::snprintf(line, sizeof line, "Engine: unknown module type %d for node %d; no node created", type_id,
                          node_id);
            engine_log(line, 2);
        }
    });
}

TOVRA_API void engine_remove_node(int node_id) {
    api_guard("engine_remove_node", [&] {
        reaper_start();
        std::vector<SharedMidiPort*> closed;
        closed.reserve(2);  // an input and an output port at most
        {
            SpinGuard g(g_audio_mutex);
            compact_pending_flushes();
            Module* m = find_node(node_id);
            if (!m) return;
            PendingModuleFlush f;
            f.module = m;
            f.node_id = node_id;
            for (const Cable& c : cables)
                if (c.src == node_id && c.kind == kCableSignal) f.outgoing.push_back(c);
            g_pending_module_flush.push_back(std::move(f));
            release_midi_routing(node_id, closed);
            g_graph_dirty.store(true);
        }
        destroy_ports(closed);
    });
}

TOVRA_API void engine_clear_all_nodes(void) {
    api_guard("engine_clear_all_nodes", [] {
        std::vector<SharedMidiPort*> closed;
        std::vector<Module*> doomed;
        std::vector<PendingPortResize> resizes;
        {
            SpinGuard g(g_audio_mutex);
            if (g_is_audio_running.load() || render_owner() == RenderSource::Bridge) return;
            {
                // Room first, so that nothing is cleared when there is none.
                SpinGuard gb(g_garbage_mutex);
                doomed.reserve(rack.size() + g_garbage_bin.size());
            }
            closed.reserve(g_active_midi_ports.size() + g_active_midi_output_ports.size());
            for (auto& kv : rack) {
                kv.second->on_will_remove();
                doomed.push_back(kv.second);
            }
            rack.clear();
            g_pending_module_flush.clear();
            {
                SpinGuard gb(g_garbage_mutex);
                doomed.insert(doomed.end(), g_garbage_bin.begin(), g_garbage_bin.end());
                g_garbage_bin.clear();
            }
            cables.clear();
            exec_order.clear();
            g_pending_event_inject.clear();
            resizes.swap(g_pending_port_resize);
            for (auto& kv : g_active_midi_ports) closed.push_back(kv.second);
            for (auto& kv : g_active_midi_output_ports) closed.push_back(kv.second);
            g_active_midi_ports.clear();
            g_active_midi_output_ports.clear();
            g_node_midi_routing.clear();
            g_node_midi_output_routing.clear();
            std::memset(g_node_active, 0, sizeof g_node_active);
            std::memset(g_node_was_active, 0, sizeof g_node_was_active);
            std::memset(g_time_asleep_ms, 0, sizeof g_time_asleep_ms);
            std::memset(g_selfring_age_ms, 0, sizeof g_selfring_age_ms);
            // The rendered copy points at these modules until the next adoption,
            // which an unfinished publication can hold off indefinitely: the
            // render (stopped now) must find it empty when it starts again.
            drop_rendered_graph();
            g_graph_dirty.store(true);
        }
        for (Module* m : doomed) delete m;
        for (PendingPortResize& r : resizes) {
            std::free(r.new_in);
            std::free(r.new_out);
        }
        destroy_ports(closed);
    });
}

TOVRA_API void engine_announce_wire_removal(int, int, int dst, int dst_port, int kind) {
    if (kind >= 1 && kind <= 3) return;
    api_guard("engine_announce_wire_removal", [&] {
        SpinGuard g(g_audio_mutex);
        if (!find_node(dst) || static_cast<unsigned>(dst_port) > 15u) return;
        PendingEventInjection inj;
        inj.node_id = dst;
        inj.port = dst_port;
        inj.count = 1;
        inj.events[0] = MidiEvent{0xB0, 0x7B, 0, 0, 0};
        g_pending_event_inject.push_back(inj);
        g_event_inject_dirty.store(true);
    });
}

TOVRA_API void engine_clear_wires(void) {
    SpinGuard g(g_audio_mutex);
    cables.clear();
    g_graph_dirty.store(true);
}

TOVRA_API void engine_add_wire(int src, int src_port, int dst, int dst_port, int kind) {
    api_guard("engine_add_wire", [&] {
        // A signal wire writes the input row it ends at: the row is made
        // resident (outside the lock, the pin keeping the module alive) before
        // the wire is stored, so that no adoption can hand the render a wire
        // into a row that was only read so far.
        PretouchPlan plan;
        std::optional<ModulePin> pin;
        Module* m = nullptr;
        if (kind == kCableSignal && static_cast<unsigned>(dst_port) < kMaxPorts) {
            SpinGuard g(g_audio_mutex);
            m = find_node(dst);
            if (m) {
                const NodeRows& r = rows_of(m);
                plan = plan_pretouch(m, r.in_ready, r.out_ready, r.ready_voices, r.ready_frames, 1u << dst_port);
                plan.out_voices = plan.done_out_voices;  // the outputs are the publication's
                if (plan.module) pin.emplace();
            }
        }
        run_pretouch(plan);
        SpinGuard g(g_audio_mutex);
        if (plan.module && find_node(dst) == m) commit_pretouch(plan);
        cables.push_back(Cable{src, src_port, dst, dst_port, kind});
        g_graph_dirty.store(true);
    });
}

TOVRA_API void engine_set_exec_order(const int* ids, int count) {
    api_guard("engine_set_exec_order", [&] {
        // Built outside the lock; the old order is freed after it.
        std::vector<int> next;
        if (ids && count >= 1) next.assign(ids, ids + count);
        SpinGuard g(g_audio_mutex);
        exec_order.swap(next);
        g_graph_dirty.store(true);
    });
}

TOVRA_API void engine_set_node_flags(int node_id, int anchor, int tail, int passive) {
    SpinGuard g(g_audio_mutex);
    Module* m = find_node(node_id);
    if (!m) return;
    m->is_anchor = anchor != 0;
    m->has_tail = tail != 0;
    m->is_passive = passive != 0;
}

TOVRA_API void engine_set_node_non_signal_in_mask(int node_id, uint32_t mask) {
    SpinGuard g(g_audio_mutex);
    Module* m = find_node(node_id);
    if (m) m->non_signal_in_mask = mask;
}

TOVRA_API void engine_set_node_ports(int node_id, int inputs, int outputs) {
    api_guard("engine_set_node_ports", [&] {
        reaper_start();
        // The blocks already have room for every row; what a resize needs is
        // that the rows it hands out are resident. They are pre-touched here,
        // outside the lock (the pin keeps the module alive meanwhile), and the
        // render only changes the counts at adoption.
        Module* m = nullptr;
        int want_in = 0, want_out = 0;
        PretouchPlan plan;
        std::optional<ModulePin> pin;
        {
            SpinGuard g(g_audio_mutex);
            m = find_node(node_id);
            if (!m) return;
            wanted_rows(m, inputs, outputs, want_in, want_out);
            if (!rows_of(m).in_store) rows_of(m).in_store = port_block_reserve();
            if (!rows_of(m).out_store) rows_of(m).out_store = port_block_reserve();
            plan = plan_pretouch(m, want_in, want_out, pretouch_voices(), port_pretouch_frames(),
                                 wired_input_ports(node_id));
            // Inside a bracket no adoption comes before the publication, which
            // writes the other voices of the outputs once the node's polyphony
            // is known (engine_set_poly follows the ports when a patch loads).
            if (!g_graph_coherent.load())
                plan.out_voices = std::max(plan.done_out_voices, std::min(plan.out_voices, 1));
            if (plan.module) pin.emplace();
        }
        run_pretouch(plan);
        SpinGuard g(g_audio_mutex);
        if (find_node(node_id) != m) return;
        commit_pretouch(plan);
        if (rows_of(m).declared_in != want_in || rows_of(m).declared_out != want_out ||
            !m->has_ports(static_cast<uint32_t>(want_in), static_cast<uint32_t>(want_out))) {
            PendingPortResize r;
            r.node_id = node_id;
            r.module = m;
            r.inputs = inputs;
            r.outputs = outputs;
            r.prepared = true;  // no new blocks: the counts change hands at adoption
            g_pending_port_resize.push_back(r);
            rows_of(m).declared_in = static_cast<uint8_t>(want_in);
            rows_of(m).declared_out = static_cast<uint8_t>(want_out);
        }
        g_graph_dirty.store(true);
    });
}

TOVRA_API void engine_mark_graph_published(void) {
    // Nodes added inside the bracket get their declared rows pre-touched
    // before the render may adopt them, outside the lock: the input rows the
    // signal wires end at (every one, for a module that writes its inputs)
    // written, the others read.
    static std::vector<PretouchPlan> fresh;
    static std::vector<VoiceState*> states;
    static std::unordered_map<int, uint32_t> wired;
    fresh.clear();
    states.clear();
    wired.clear();
    const int voices = pretouch_voices();
    std::optional<ModulePin> pin;
    {
        SpinGuard g(g_audio_mutex);
        const int frames = port_pretouch_frames();
        for (const Cable& c : cables)
            if (c.kind == kCableSignal && static_cast<unsigned>(c.dst_port) < kMaxPorts)
                wired[c.dst] |= 1u << c.dst_port;
        for (auto& kv : rack) {
            Module* m = kv.second;
            m->clear_link_sources();
            // A module built while the polyphony rose may lack voices.
            if (VoiceState* s = dynamic_cast<VoiceState*>(m); s && s->resident_voices() < voices) states.push_back(s);
            const NodeRows& r = rows_of(m);
            const auto w = wired.find(kv.first);
            const uint32_t wired_ports = w == wired.end() ? 0u : w->second;
            const PretouchPlan p = plan_pretouch(m, r.declared_in, r.declared_out, voices, frames, wired_ports);
            if (p.module) fresh.push_back(p);
        }
        for (const Cable& c : cables) {
            if (c.kind < 1 || c.kind > 3) continue;
            Module* d = find_node(c.dst);
            if (d) d->set_link_source(c.kind - 1, c.src);
        }
        if (!fresh.empty() || !states.empty()) pin.emplace();
    }
    for (VoiceState* s : states) s->make_voices_resident(voices);
    if (!fresh.empty()) {
        for (const PretouchPlan& p : fresh) run_pretouch(p);
        SpinGuard g(g_audio_mutex);
        for (const PretouchPlan& p : fresh) commit_pretouch(p);
        g_graph_dirty.store(true);  // the render hands the rows out at its next adoption
    }
    pin.reset();
    g_graph_coherent.store(true);
}

TOVRA_API void engine_lock_graph(void) { g_audio_mutex.lock(); }
TOVRA_API void engine_unlock_graph(void) { g_audio_mutex.unlock(); }
