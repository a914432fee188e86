// Graph adoption: the render thread takes the published graph, applies the
// pending removals and port resizes, and rebuilds the tables the block
// render walks (wire lists, feedback ports, chain feeders, derived flags).
#include <algorithm>
#include <cstring>

#include "engine_globals.h"
#include "module_types.h"
#include "reaper.h"
#include "render/node_access.h"
#include "render/render_requests.h"
#include "render/render_graph.h"
#include "resident_pages.h"
#include "samples/sample_cache.h"


namespace tovra {

RenderedGraph g_rendered;

namespace {

bool g_plain_render_paths = false;

// Scratch kept across adoptions so that adopting a graph of the usual size
// does not allocate.
struct AdoptionScratch {
    std::vector<Module*> taken_garbage;
    std::vector<PendingPortResize> resizes;
    std::vector<int> counts;
    // Tarjan
    std::vector<int> t_index, t_low, t_comp, t_comp_size, t_stack, t_edge_pos;
    std::vector<uint8_t> t_on_stack;
    std::vector<int> t_call;
    std::vector<int> adj_start, adj_list;
    // feeders
    std::vector<uint32_t> seen;
    uint32_t seen_gen = 0;
    std::vector<int> dfs, down;
    // derived flags
    std::vector<int> work, pending;
    std::vector<uint8_t> mono_fed;
    std::vector<int> exec_pos;

    AdoptionScratch() {
        reserve_resident(taken_garbage, 1024);
        reserve_resident(resizes, 1024);
        reserve_resident(counts, 4096);
        for (auto* v : {&t_index, &t_low, &t_comp, &t_comp_size, &t_stack, &t_edge_pos, &t_call, &adj_start, &dfs,
                        &down, &work, &pending, &exec_pos})
            reserve_resident(*v, 4096);
        reserve_resident(t_on_stack, 4096);
        reserve_resident(mono_fed, 4096);
        reserve_resident(adj_list, 16384);
        reserve_resident(seen, 4096);
    }
};

AdoptionScratch& scratch() {
    static AdoptionScratch s;
    return s;
}

// Built when the library loads, like the render's own scratch, so that its
// room is taken and written there and not at the first adoption.
AdoptionScratch& g_adoption_scratch = scratch();

void process_pending_flushes(bool& injected, bool& kept_any) {
    for (PendingModuleFlush& f : g_pending_module_flush) {
        if (f.done) continue;
        Module* m = f.module;
        if (module_type::is_script_node(m->type_id) && m->compiling.load(std::memory_order_acquire)) {
            kept_any = true;
            continue;
        }
        m->on_will_remove();
        for (const Cable& c : f.outgoing) {
            if (static_cast<unsigned>(c.src_port) > 15u || static_cast<unsigned>(c.dst_port) > 15u) continue;
            if (!find_node(c.dst)) continue;
            const MidiQueue& q = m->midi_out[c.src_port];
            if (q.count <= 0) continue;
            PendingEventInjection inj;
            inj.node_id = c.dst;
            inj.port = c.dst_port;
            inj.count = std::min(q.count, kMidiQueueSize);
            std::memcpy(inj.events, q.events, sizeof(MidiEvent) * inj.count);
            g_pending_event_inject.push_back(inj);
            injected = true;
        }
        auto it = rack.find(f.node_id);
        if (it != rack.end() && it->second == m) {
            rack.erase(it);
            clear_sleep_state(f.node_id);
        }
        scratch().taken_garbage.push_back(m);
        f.done = true;
    }
}

// The blocks have room for every row, so a resize only changes the counts:
// engine_set_node_ports records the declared shape on the module and
// pre-touches its rows, and copy_graph hands out the declared rows that are
// pre-touched. The queue itself only needs emptying.
void process_pending_resizes() {
    AdoptionScratch& s = scratch();
    s.resizes.clear();
    s.resizes.swap(g_pending_port_resize);  // the application keeps our old, reserved vector
    s.resizes.clear();
}

// Rows the render may use: the declared ones that are already pre-touched.
void sync_port_counts(Module* m) {
    const uint32_t in = std::min(rows_of(m).declared_in, rows_of(m).in_ready);
    const uint32_t out = std::min(rows_of(m).declared_out, rows_of(m).out_ready);
    if (!m->has_ports(in, out)) set_port_counts(*m, static_cast<int>(in), static_cast<int>(out));
}

void empty_rendered_graph();

void copy_graph() {
    RenderedGraph& g = g_rendered;
    // Keeps the capacity. The block start has taken back the rows it lent.
    empty_rendered_graph();
    for (const auto& kv : rack) {
        RenderedGraph::Node n;
        n.id = kv.first;
        n.module = kv.second;
        if (rows_of(kv.second).in_store || rows_of(kv.second).out_store) sync_port_counts(kv.second);
        rows_of(kv.second).inputs_tracked = true;
        if (rows_of(kv.second).reset_clear_pending) note_reset_clear_pending();
        g.nodes.push_back(n);
    }
    std::sort(g.nodes.begin(), g.nodes.end(),
              [](const RenderedGraph::Node& a, const RenderedGraph::Node& b) { return a.id < b.id; });
    for (int i = 0; i < static_cast<int>(g.nodes.size()); ++i) {
        RenderedGraph::Node& n = g.nodes[i];
        if (n.id >= 0 && n.id < kMaxNodeIds) g.index_of_id[n.id] = i;
        else g.high_ids.emplace_back(n.id, i);
        auto r = g_node_midi_routing.find(n.id);
        n.midi_in_port = r == g_node_midi_routing.end() ? -1 : r->second;
        auto o = g_node_midi_output_routing.find(n.id);
        n.midi_out_port = o == g_node_midi_output_routing.end() ? -1 : o->second;
    }
    for (const Cable& c : cables) g.wires.push_back(RenderedGraph::Wire{c, -1, -1});
    for (int id : exec_order) g.exec.push_back(id);  // resolved to indices after the lock is released
}

void build_wire_lists() {
    RenderedGraph& g = g_rendered;
    const int n = static_cast<int>(g.nodes.size());
    for (RenderedGraph::Wire& w : g.wires) {
        w.src = g.index_of(w.c.src);
        w.dst = g.index_of(w.c.dst);
    }
    auto build = [&](std::vector<int>& start, std::vector<int>& list, bool outgoing) {
        std::vector<int>& counts = scratch().counts;
        counts.assign(n + 1, 0);
        for (const RenderedGraph::Wire& w : g.wires) {
            const int k = outgoing ? w.src : w.dst;
            if (k >= 0) ++counts[k + 1];
        }
        for (int i = 0; i < n; ++i) counts[i + 1] += counts[i];
        start.assign(counts.begin(), counts.end());
        list.resize(counts[n]);
        for (int wi = 0; wi < static_cast<int>(g.wires.size()); ++wi) {
            const int k = outgoing ? g.wires[wi].src : g.wires[wi].dst;
            if (k >= 0) list[counts[k]++] = wi;
        }
    };
    build(g.out_start, g.out_list, true);
    build(g.in_start, g.in_list, false);

    // Execution order as node indices.
    int w = 0;
    for (int id : g.exec) {
        const int idx = g.index_of(id);
        if (idx >= 0) g.exec[w++] = idx;
    }
    g.exec.resize(w);
    AdoptionScratch& s = scratch();
    ++s.seen_gen;
    if (s.seen_gen == 0) {
        std::fill(s.seen.begin(), s.seen.end(), 0u);
        s.seen_gen = 1;
    }
    s.seen.resize(n, 0u);
    for (RenderedGraph::Node& node : g.nodes) {
        node.tracked = node.id >= 0 && node.id < kMaxNodeIds;
        node.in_exec = false;
    }
    g.exec_unique.clear();
    g.exec_tracked.clear();
    for (int idx : g.exec) {
        if (s.seen[idx] == s.seen_gen) continue;
        s.seen[idx] = s.seen_gen;
        g.exec_unique.push_back(idx);
        g.nodes[idx].in_exec = true;
        if (g.nodes[idx].tracked) g.exec_tracked.push_back(idx);
    }
    g.tracked_outside_exec.clear();
    for (int i = 0; i < n; ++i)
        if (g.nodes[i].tracked && !g.nodes[i].in_exec) g.tracked_outside_exec.push_back(i);
}

// Strongly connected components of the signal-wire graph (iterative Tarjan).
void find_feedback_ports() {
    RenderedGraph& g = g_rendered;
    AdoptionScratch& s = scratch();
    const int n = static_cast<int>(g.nodes.size());
    for (RenderedGraph::Node& node : g.nodes) node.feedback_ports = 0;
    // Adjacency over kind-0 wires between rendered nodes.
    s.adj_start.assign(n + 1, 0);
    for (const RenderedGraph::Wire& w : g.wires)
        if (w.c.kind == kCableSignal && w.src >= 0 && w.dst >= 0) ++s.adj_start[w.src + 1];
    for (int i = 0; i < n; ++i) s.adj_start[i + 1] += s.adj_start[i];
    s.adj_list.resize(s.adj_start[n]);
    s.t_edge_pos.assign(s.adj_start.begin(), s.adj_start.end() - 1);
    for (const RenderedGraph::Wire& w : g.wires)
        if (w.c.kind == kCableSignal && w.src >= 0 && w.dst >= 0) s.adj_list[s.t_edge_pos[w.src]++] = w.dst;

    s.t_index.assign(n, -1);
    s.t_low.assign(n, 0);
    s.t_comp.assign(n, -1);
    s.t_on_stack.assign(n, 0);
    s.t_comp_size.clear();
    s.t_stack.clear();
    s.t_call.clear();
    s.t_edge_pos.assign(s.adj_start.begin(), s.adj_start.end() - 1);
    int counter = 0;
    for (int root = 0; root < n; ++root) {
        if (s.t_index[root] >= 0) continue;
        s.t_call.push_back(root);
        s.t_index[root] = s.t_low[root] = counter++;
        s.t_stack.push_back(root);
        s.t_on_stack[root] = 1;
        while (!s.t_call.empty()) {
            const int v = s.t_call.back();
            if (s.t_edge_pos[v] < s.adj_start[v + 1]) {
                const int u = s.adj_list[s.t_edge_pos[v]++];
                if (s.t_index[u] < 0) {
                    s.t_index[u] = s.t_low[u] = counter++;
                    s.t_stack.push_back(u);
                    s.t_on_stack[u] = 1;
                    s.t_call.push_back(u);
                } else if (s.t_on_stack[u]) {
                    s.t_low[v] = std::min(s.t_low[v], s.t_index[u]);
                }
                continue;
            }
            s.t_call.pop_back();
            if (!s.t_call.empty()) {
                const int parent = s.t_call.back();
                s.t_low[parent] = std::min(s.t_low[parent], s.t_low[v]);
            }
            if (s.t_low[v] == s.t_index[v]) {
                const int comp = static_cast<int>(s.t_comp_size.size());
                int size = 0;
                int x;
                do {
                    x = s.t_stack.back();
                    s.t_stack.pop_back();
                    s.t_on_stack[x] = 0;
                    s.t_comp[x] = comp;
                    ++size;
                } while (x != v);
                s.t_comp_size.push_back(size);
            }
        }
    }
    for (const RenderedGraph::Wire& w : g.wires) {
        if (w.c.kind != kCableSignal || w.src < 0 || w.dst < 0) continue;
        if (static_cast<unsigned>(w.c.dst_port) > 15u) continue;
        if (s.t_comp[w.src] == s.t_comp[w.dst] && s.t_comp_size[s.t_comp[w.src]] >= 2)
            g.nodes[w.dst].feedback_ports |= 1u << w.c.dst_port;
    }
}

// For every chain holder: the nodes from which a path of signal wires leads
// to it or to a polyphonic node after it. An envelope on a VCA's Mod input or
// a filter's cutoff holds the oscillators that feed the VCA or the filter, so
// its voice sounds to the end of its release.
void find_feeders() {
    RenderedGraph& g = g_rendered;
    AdoptionScratch& s = scratch();
    const int n = static_cast<int>(g.nodes.size());
    g.feeder_start.assign(n + 1, 0);
    g.feeder_list.clear();
    s.seen.resize(n, 0u);
    for (int i = 0; i < n; ++i) {
        g.feeder_start[i] = static_cast<int>(g.feeder_list.size());
        const RenderedGraph::Node& node = g.nodes[i];
        if (!node.module->holds_chain || node.id < 0 || node.id >= kMaxNodeIds) continue;
        if (++s.seen_gen == 0) {
            std::fill(s.seen.begin(), s.seen.end(), 0u);
            s.seen_gen = 1;
        }
        // The signal path after the holder: its polyphonic nodes seed the
        // upstream search along with the holder.
        s.down.clear();
        s.seen[i] = s.seen_gen;
        s.dfs.clear();
        s.dfs.push_back(i);
        while (!s.dfs.empty()) {
            const int v = s.dfs.back();
            s.dfs.pop_back();
            for (int k = g.out_start[v]; k < g.out_start[v + 1]; ++k) {
                const RenderedGraph::Wire& w = g.wires[g.out_list[k]];
                if (w.c.kind != kCableSignal || w.dst < 0 || s.seen[w.dst] == s.seen_gen) continue;
                const int did = g.nodes[w.dst].id;
                if (did < 0 || did >= kMaxNodeIds) continue;
                s.seen[w.dst] = s.seen_gen;
                s.dfs.push_back(w.dst);
                if (g.nodes[w.dst].module->is_poly) s.down.push_back(w.dst);
            }
        }
        if (++s.seen_gen == 0) {
            std::fill(s.seen.begin(), s.seen.end(), 0u);
            s.seen_gen = 1;
        }
        s.seen[i] = s.seen_gen;
        s.dfs.clear();
        s.dfs.push_back(i);
        for (int d : s.down) {
            if (s.seen[d] == s.seen_gen) continue;
            s.seen[d] = s.seen_gen;
            s.dfs.push_back(d);
        }
        while (!s.dfs.empty()) {
            const int v = s.dfs.back();
            s.dfs.pop_back();
            for (int k = g.in_start[v]; k < g.in_start[v + 1]; ++k) {
                const RenderedGraph::Wire& w = g.wires[g.in_list[k]];
                if (w.c.kind != kCableSignal || w.src < 0) continue;
                const int sid = g.nodes[w.src].id;
                if (sid < 0 || sid >= kMaxNodeIds || s.seen[w.src] == s.seen_gen) continue;
                s.seen[w.src] = s.seen_gen;
                g.feeder_list.push_back(w.src);
                s.dfs.push_back(w.src);
            }
        }
    }
    g.feeder_start[n] = static_cast<int>(g.feeder_list.size());
}

// The downstream reach of every tail node, as the ring-out and chain walks
// search it, so that a block's walks become a pass over a list. Kept within
// the reserved room: a node whose list would not fit keeps the search.
void find_downstream() {
    RenderedGraph& g = g_rendered;
    AdoptionScratch& s = scratch();
    const int n = static_cast<int>(g.nodes.size());
    g.down_start.assign(n, -1);
    g.down_count.assign(n, 0);
    g.down_list.clear();
    const size_t room = g.down_list.capacity();
    s.seen.resize(n, 0u);
    for (int i = 0; i < n; ++i) {
        const RenderedGraph::Node& node = g.nodes[i];
        if (!node.module->has_tail || node.id < 0 || node.id >= kMaxNodeIds) continue;
        if (++s.seen_gen == 0) {
            std::fill(s.seen.begin(), s.seen.end(), 0u);
            s.seen_gen = 1;
        }
        const size_t first = g.down_list.size();
        bool fits = true;
        s.seen[i] = s.seen_gen;
        s.dfs.clear();
        s.dfs.push_back(i);
        while (!s.dfs.empty() && fits) {
            const int v = s.dfs.back();
            s.dfs.pop_back();
            for (int k = g.out_start[v]; k < g.out_start[v + 1]; ++k) {
                const int d = g.wires[g.out_list[k]].dst;
                if (d < 0 || s.seen[d] == s.seen_gen) continue;
                const int did = g.nodes[d].id;
                if (did < 0 || did >= kMaxNodeIds) continue;
                s.seen[d] = s.seen_gen;
                if (g.down_list.size() == room) {
                    fits = false;
                    break;
                }
                g.down_list.push_back(d);
                s.dfs.push_back(d);
            }
        }
        if (!fits) {
            g.down_list.resize(first);
            continue;
        }
        g.down_start[i] = static_cast<int>(first);
        g.down_count[i] = static_cast<int>(g.down_list.size() - first);
    }
}

// Which rendered nodes can sleep (see RenderedGraph::can_sleep).
void list_sleepers() {
    RenderedGraph& g = g_rendered;
    g.can_sleep.clear();
    g.always_on.clear();
    for (int i = 0; i < static_cast<int>(g.nodes.size()); ++i) {
        const RenderedGraph::Node& node = g.nodes[i];
        if (!node.tracked) continue;
        (node.gated || node.module->gate_source ? g.can_sleep : g.always_on).push_back(i);
    }
}

void derive_flags() {
    RenderedGraph& g = g_rendered;
    const int n = static_cast<int>(g.nodes.size());
    g.output_node = -1;
    for (int i = 0; i < n; ++i) {
        RenderedGraph::Node& node = g.nodes[i];
        Module* m = node.module;
        m->clear_link_sources();
        if (g.output_node < 0 && m->type_id == module_type::AudioOutput) g.output_node = i;
        node.gate_base = m->gate_source ? dynamic_cast<MidiBase*>(m) : nullptr;
        node.notifies_voice_active = overrides_set_voice_active(*m);
        node.mod_connected = false;
        node.gate_connected = false;
        node.mono_fed_by_poly = false;
        uint32_t wired = 0;
        for (int k = g.out_start[i]; k < g.out_start[i + 1]; ++k) {
            const RenderedGraph::Wire& w = g.wires[g.out_list[k]];
            if (w.c.kind == kCableSignal && w.dst >= 0 && static_cast<unsigned>(w.c.src_port) <= 15u)
                wired |= 1u << w.c.src_port;
        }
        set_outlets_wired(*m, g_plain_render_paths ? 0xFFFF : static_cast<uint16_t>(wired));
        for (int k = g.in_start[i]; k < g.in_start[i + 1]; ++k) {
            const RenderedGraph::Wire& w = g.wires[g.in_list[k]];
            if (w.c.kind == kCableSignal) {
                if (m->mod_port >= 0 && w.c.dst_port == m->mod_port) node.mod_connected = true;
                if (m->gate_port >= 0 && w.c.dst_port == m->gate_port) node.gate_connected = true;
            }
            if (!m->is_poly && w.src >= 0 && g.nodes[w.src].module->is_poly) node.mono_fed_by_poly = true;
        }
        set_inlets_wired(*m, node.gate_connected, node.mod_connected);
        node.gated = false;
        node.voice_collapsed = false;
        node.gate_wakes = node.tracked && m->gate_port >= 0 && m->gate_port < kMaxPorts && node.gate_connected;
    }
    if (g.wires.empty()) return;
    AdoptionScratch& s = scratch();
    // Each flag is the least fixed point of its rule, found by spreading it
    // along the signal wires from where it starts, so the cost is linear in
    // nodes and wires in whatever order the nodes are listed.
    auto each_signal_dst = [&](int i, auto&& f) {
        for (int k = g.out_start[i]; k < g.out_start[i + 1]; ++k) {
            const RenderedGraph::Wire& w = g.wires[g.out_list[k]];
            if (w.c.kind == kCableSignal && w.dst >= 0) f(w.dst);
        }
    };
    // Gated: fed by a gate source, or by a polyphonic gated node.
    s.work.clear();
    auto gate = [&](int d) {
        RenderedGraph::Node& dn = g.nodes[d];
        if (dn.gated) return;
        dn.gated = true;
        if (dn.module->is_poly) s.work.push_back(d);
    };
    for (int i = 0; i < n; ++i)
        if (g.nodes[i].module->gate_source) each_signal_dst(i, gate);
    while (!s.work.empty()) {
        const int i = s.work.back();
        s.work.pop_back();
        each_signal_dst(i, gate);
    }
    // Voice-collapsed: a polyphonic node fed by a mono node whose polyphonic
    // sources are all collapsed. pending counts the wires from polyphonic
    // sources not yet collapsed.
    s.pending.assign(n, 0);
    s.mono_fed.assign(n, 0);
    s.work.clear();
    for (int i = 0; i < n; ++i) {
        if (!g.nodes[i].module->is_poly) continue;
        for (int k = g.in_start[i]; k < g.in_start[i + 1]; ++k) {
            const RenderedGraph::Wire& w = g.wires[g.in_list[k]];
            if (w.c.kind != kCableSignal || w.src < 0) continue;
            if (g.nodes[w.src].module->is_poly) ++s.pending[i];
            else s.mono_fed[i] = 1;
        }
        if (s.mono_fed[i] && s.pending[i] == 0) {
            g.nodes[i].voice_collapsed = true;
            s.work.push_back(i);
        }
    }
    while (!s.work.empty()) {
        const int i = s.work.back();
        s.work.pop_back();
        each_signal_dst(i, [&](int d) {
            RenderedGraph::Node& dn = g.nodes[d];
            if (!dn.module->is_poly || dn.voice_collapsed) return;
            if (--s.pending[d] == 0 && s.mono_fed[d]) {
                dn.voice_collapsed = true;
                s.work.push_back(d);
            }
        });
    }
}

// Marks the wires whose destination row may read the source's output row
// (see RenderedGraph::Wire::alias): the only signal wire into that row, from
// a node that runs once per block, before the destination, which runs once.
// A wire from later in the order (a feedback edge) carries the last block's
// samples and stays a copy.
void find_input_aliases() {
    RenderedGraph& g = g_rendered;
    for (RenderedGraph::Wire& w : g.wires) w.alias = false;
    if (g_plain_render_paths) return;
    const int n = static_cast<int>(g.nodes.size());
    std::vector<int>& pos = scratch().exec_pos;
    pos.assign(n, -1);  // -1: does not run, -2: runs more than once
    for (int k = 0; k < static_cast<int>(g.exec.size()); ++k) {
        int& p = pos[g.exec[k]];
        p = p == -1 ? k : -2;
    }
    for (int i = 0; i < n; ++i) {
        const Module* m = g.nodes[i].module;
        if (!m->input_rows_read_only || m->keeps_inputs || pos[i] < 0) continue;
        int count[kMaxPorts] = {};
        int which[kMaxPorts] = {};
        for (int k = g.in_start[i]; k < g.in_start[i + 1]; ++k) {
            const RenderedGraph::Wire& w = g.wires[g.in_list[k]];
            if (w.c.kind != kCableSignal || w.src < 0 || static_cast<unsigned>(w.c.dst_port) > 15u) continue;
            ++count[w.c.dst_port];
            which[w.c.dst_port] = g.in_list[k];
        }
        for (int p = 0; p < kMaxPorts; ++p) {
            if (count[p] != 1 || ((g.nodes[i].feedback_ports >> p) & 1u)) continue;
            RenderedGraph::Wire& w = g.wires[which[p]];
            if (pos[w.src] >= 0 && pos[w.src] < pos[i]) w.alias = true;
        }
    }
}

// The wires each node delivers, in the order the node loop takes them, with
// what the loop reads of each at hand.
void build_deliveries() {
    RenderedGraph& g = g_rendered;
    const int n = static_cast<int>(g.nodes.size());
    g.deliver_start.assign(n + 1, 0);
    g.deliveries.clear();
    for (int i = 0; i < n; ++i) {
        g.deliver_start[i] = static_cast<int>(g.deliveries.size());
        for (int k = g.out_start[i]; k < g.out_start[i + 1]; ++k) {
            const RenderedGraph::Wire& w = g.wires[g.out_list[k]];
            if (w.dst < 0 || static_cast<unsigned>(w.c.src_port) > 15u || static_cast<unsigned>(w.c.dst_port) > 15u)
                continue;
            if (static_cast<unsigned>(w.c.kind) > 3u) continue;
            RenderedGraph::Delivery d;
            Module* dm = g.nodes[w.dst].module;
            d.dst = dm;
            d.src_midi = &g.nodes[i].module->midi_out[w.c.src_port];
            d.dst_id = g.nodes[w.dst].id;
            d.src_port = static_cast<uint8_t>(w.c.src_port);
            d.dst_port = static_cast<uint8_t>(w.c.dst_port);
            d.kind = static_cast<uint8_t>(w.c.kind);
            // Class settings: they do not change after construction.
            d.lends = w.alias && !dm->keeps_inputs;
            d.flags_read = dm->reads_signal_flags || w.c.dst_port == dm->gate_port || w.dst == g.output_node;
            const Module* sm = g.nodes[i].module;
            d.rows_exist = sm->out_buffers && static_cast<uint32_t>(w.c.src_port) < sm->num_outputs && dm->in_buffers &&
                           static_cast<uint32_t>(w.c.dst_port) < dm->num_inputs;
            g.deliveries.push_back(d);
        }
    }
    g.deliver_start[n] = static_cast<int>(g.deliveries.size());
}

}  // namespace

RenderedGraph::RenderedGraph() {
    for (int& i : index_of_id) i = -1;
    reserve_resident(nodes, 4096);
    reserve_resident(wires, 16384);
    reserve_resident(exec, 4096);
    reserve_resident(exec_unique, 4096);
    reserve_resident(exec_tracked, 4096);
    reserve_resident(tracked_outside_exec, 4096);
    reserve_resident(can_sleep, 4096);
    reserve_resident(always_on, 4096);
    reserve_resident(out_start, 4097);
    reserve_resident(in_start, 4097);
    reserve_resident(out_list, 16384);
    reserve_resident(in_list, 16384);
    reserve_resident(feeder_start, 4097);
    reserve_resident(feeder_list, 16384);
    reserve_resident(deliver_start, 4097);
    reserve_resident(deliveries, 16384);
    reserve_resident(down_start, 4096);
    reserve_resident(down_count, 4096);
    reserve_resident(down_list, 16384);
    reserve_resident(high_ids, 256);
    reserve_resident(lent_to, 4096);
}

int RenderedGraph::index_of(int id) const {
    if (id >= 0 && id < kMaxNodeIds) return index_of_id[id];
    auto it = std::lower_bound(high_ids.begin(), high_ids.end(), std::make_pair(id, -1));
    return (it != high_ids.end() && it->first == id) ? it->second : -1;
}

namespace {

void empty_rendered_graph() {
    RenderedGraph& g = g_rendered;
    for (const RenderedGraph::Node& n : g.nodes)
        if (n.id >= 0 && n.id < kMaxNodeIds) g.index_of_id[n.id] = -1;
    g.nodes.clear();
    g.high_ids.clear();
    g.wires.clear();
    g.exec.clear();
    g.exec_unique.clear();
    g.exec_tracked.clear();
    g.tracked_outside_exec.clear();
    g.can_sleep.clear();
    g.always_on.clear();
    g.out_start.assign(1, 0);
    g.in_start.assign(1, 0);
    g.out_list.clear();
    g.in_list.clear();
    g.feeder_start.assign(1, 0);
    g.feeder_list.clear();
    g.deliver_start.assign(1, 0);
    g.deliveries.clear();
    g.down_start.clear();
    g.down_count.clear();
    g.down_list.clear();
    g.output_node = -1;
}

}  // namespace

void drop_rendered_graph() {
    // Rows lent by modules about to be deleted are read nowhere after this.
    for (const RenderedGraph::Node& n : g_rendered.nodes) rows_of(n.module).drop_input_aliases();
    g_rendered.lent_to.clear();
    empty_rendered_graph();
}

void adopt_graph() {
    AdoptionScratch& s = scratch();
    s.taken_garbage.clear();
    {
        // The application may hold the graph: this block renders with the
        // graph it has, and a later block adopts.
        TrySpinGuard lock(g_audio_mutex);
        if (!lock.owns()) {
            g_graph_dirty.store(true);
            return;
        }
        bool injected = false, kept = false;
        process_pending_flushes(injected, kept);
        if (kept) g_graph_dirty.store(true);
        if (injected) g_event_inject_dirty.store(true);
        process_pending_resizes();
        carry_out_sleep_state_resets();
        copy_graph();
        {
            // A bin held elsewhere waits for the next adoption.
            TrySpinGuard gb(g_garbage_mutex);
            if (gb.owns()) {
                for (Module* m : g_garbage_bin) s.taken_garbage.push_back(m);
                g_garbage_bin.clear();
            } else {
                g_graph_dirty.store(true);
            }
        }
    }
    for (Module* m : s.taken_garbage) reaper_dispose(dispose_module_now, m);
    s.taken_garbage.clear();
    sample_garbage_collect();
    build_wire_lists();
    find_feedback_ports();
    find_feeders();
    find_downstream();
    derive_flags();
    find_input_aliases();
    build_deliveries();
    list_sleepers();
}

void use_plain_render_paths(bool on) { g_plain_render_paths = on; }
bool plain_render_paths() { return g_plain_render_paths; }

}  // namespace tovra
