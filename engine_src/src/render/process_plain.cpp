// The plain form of the block render: voice by voice, every row read, the
// walks searched each time. The tests' reference, which the fast form in
// process_audio.cpp must match sample for sample and flag for flag
// (use_plain_render_paths).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine_globals.h"
#include "engine_graph.h"
#include "render/node_access.h"
#include "render/render_graph.h"
#include "render/render_internal.h"

namespace tovra {
namespace render_internal {

namespace {

void deliver_wires(int idx, int frames, int poly) {
    RenderedGraph& g = g_rendered;
    RenderedGraph::Node& n = g.nodes[idx];
    Module* m = n.module;
    float* levels = g_wire_levels.load(std::memory_order_relaxed);
    const bool audio_ok = !m->is_poly || n.has_voice_work;
    size_t& block_floats = rs().block_floats;
    for (int k = g.out_start[idx]; k < g.out_start[idx + 1]; ++k) {
        const RenderedGraph::Wire& w = g.wires[g.out_list[k]];
        if (w.dst < 0) continue;
        if (static_cast<unsigned>(w.c.src_port) > 15u || static_cast<unsigned>(w.c.dst_port) > 15u) continue;
        Module* d = g.nodes[w.dst].module;
        if (w.c.kind >= 1 && w.c.kind <= 3) {
            d->set_link_source(w.c.kind - 1, n.id);
            continue;
        }
        if (w.c.kind != kCableSignal) continue;
        if (!m->writes_no_midi) {
            const MidiQueue& src_q = m->midi_out[w.c.src_port];
            if (src_q.count > 0) {
                MidiQueue& dst_q = d->midi_in[w.c.dst_port];
                for (int i = 0; i < src_q.count && dst_q.count < kMidiQueueSize; ++i)
                    dst_q.events[dst_q.count++] = src_q.events[i];
                rows_of(d).midi_in_rows |= static_cast<uint16_t>(1u << w.c.dst_port);
            }
        }
        if (!audio_ok) continue;
        // Zeroed outputs of a sleeping node would add nothing.
        if (rows_of(m).outputs_zeroed) continue;
        // Rows a module did not allocate are never read or written.
        if (!m->out_buffers || static_cast<uint32_t>(w.c.src_port) >= m->num_outputs) continue;
        if (!d->in_buffers || static_cast<uint32_t>(w.c.dst_port) >= d->num_inputs) continue;
        float wire_peak = 0.0f;
        // A lent row: the destination reads the source's row, its own row
        // stays as the block start left it (zeroed before the module runs).
        const bool lend = w.alias && !d->keeps_inputs && !rows_of(d).reset_clear_pending;
        // The flags of a lent row that nothing reads are left clear (the
        // plain paths set every flag).
        const bool flag = !lend || levels || d->reads_signal_flags || w.c.dst_port == d->gate_port ||
                          w.dst == g.output_node;
        auto add_voice = [&](int sv, int dv) {
            const float* src = m->out(w.c.src_port, sv);
            float peak;
            if (lend) {
                if (!rows_of(d).in_alias_rows) g.lent_to.push_back(d);
                rows_of(d).alias_input(w.c.dst_port, dv, m->out(w.c.src_port, 0), m->is_poly);
                block_floats += static_cast<size_t>(frames);
                if (!flag) return;
                peak = sum_with_peak<SumMode::kPeakOnly>(nullptr, src, frames);
                if (peak > kSignalPresence) {
                    in_signal_of(d)[w.c.dst_port][dv] = true;
                    rows_of(d).in_signal_rows |= static_cast<uint16_t>(1u << w.c.dst_port);
                }
                wire_peak = peak > wire_peak ? peak : wire_peak;
                return;
            }
            peak = add_into_row(d, w.c.dst_port, dv, src, frames);
            block_floats += static_cast<size_t>(frames);
            wire_peak = peak > wire_peak ? peak : wire_peak;
        };
        if (m->is_poly) {
            for (int v = 0; v < poly; ++v) {
                if (!m->awake(v)) continue;
                if (d->is_poly && !d->awake(v)) continue;
                add_voice(v, v);
            }
        } else if (d->is_poly) {
            for (int v = 0; v < poly; ++v)
                if (d->awake(v)) add_voice(0, v);
        } else {
            add_voice(0, 0);
        }
        if (levels) {
            raise_level(levels, g.nodes[w.dst].id, wire_peak);
            raise_level(levels, n.id, wire_peak);
        }
    }
}

// Whether some output row of voice v has a magnitude above kActivity at an
// examined frame: the plain form, every frame of every row.
bool tail_output_alive(const Module* m, int v, int frames) {
    if (!m->out_buffers) return false;
    const int stride = std::max(1, frames / 32);
    for (uint32_t p = 0; p < m->num_outputs; ++p)
        if (examined_above_plain(m->out_buffers + port_offset(static_cast<int>(p), v), frames, stride)) return true;
    return false;
}

}  // namespace

// Clears what the wires and gate refills wrote in the last block, and only
// that: every row a signal wire reached, for the voices it reached, up to the
// frames it wrote (a voice not written since is still zero). The plain
// form: every queue count and every written input row cleared.
void prepare_inputs() {
    RenderedGraph& g = g_rendered;
    for (int idx : g.exec_unique) {
        RenderedGraph::Node& n = g.nodes[idx];
        Module* m = n.module;
        NodeRows& r = rows_of(m);
        // Each queue and in_signal row lies on its own cache lines: only the
        // ones the render filled are touched.
        for (uint32_t rows = r.midi_in_rows; rows; rows &= rows - 1) m->midi_in[__builtin_ctz(rows)].count = 0;
        r.midi_in_rows = 0;
        if (!m->writes_no_midi)
            for (int p = 0; p < kMaxPorts; ++p) m->midi_out[p].count = 0;
        n.has_voice_work = false;
        const bool tracked = in_id_range(n.id);
        // A module waiting for a reset's clear has its inputs zeroed with it.
        if (!(tracked && m->keeps_inputs) && r.in_dirty_rows && !r.reset_clear_pending) r.clear_written_inputs();
        for (uint32_t rows = r.in_signal_rows; rows; rows &= rows - 1)
            std::memset(in_signal_of(m)[__builtin_ctz(rows)], 0, sizeof in_signal_of(m)[0]);
        r.in_signal_rows = 0;
    }
}

void set_awake_flags(int poly) {
    for (RenderedGraph::Node& n : g_rendered.nodes) {
        if (!in_id_range(n.id)) continue;
        or_voices(awake_of(n.module), g_node_active[n.id], g_node_was_active[n.id], poly);
    }
}

void run_nodes(int frames, float sample_rate, int poly) {
    RenderedGraph& g = g_rendered;
    for (int idx : g.exec) {
        RenderedGraph::Node& n = g.nodes[idx];
        Module* m = n.module;
        if (rows_of(m).reset_clear_pending) {
            // Silent and asleep until a later block start has cleared it.
            n.has_voice_work = false;
            continue;
        }
        // What no wire overwrote is zeroed before the module can read it.
        if (rows_of(m).in_stale_rows) rows_of(m).clear_stale_inputs();
        const bool tracked = in_id_range(n.id);
        if (tracked && m->gate_port >= 0 && m->gate_port < kMaxPorts && n.gate_connected)
            gate_wake(idx, frames, poly);

        bool voice_work = false;
        for (int v = 0; v < poly; ++v)
            if (m->awake(v)) {
                voice_work = true;
                break;
            }
        const bool runs = voice_work || m->is_anchor || m->is_passive;
        if (tracked) fade_dropped_inputs(n, runs, frames, poly, sample_rate);
        const bool was_zeroed = run_or_rest(m, runs, n.id, tracked ? g_node_timing : nullptr, frames, sample_rate);
        if (runs) {
            if (m->out_buffers) {
                const int voices = m->is_poly ? poly : 1;
                rows_of(m).note_outputs_written(voices, frames, m->num_outputs);
                rs().block_floats += static_cast<size_t>(frames) * voices * m->num_outputs;
            }
            if (tracked && n.gate_base) {
                bool wake[kMaxVoices] = {};
                bool any = false;
                for (int v = 0; v < poly; ++v)
                    if (n.gate_base->voice_gate[v] > kGate && !g_node_active[n.id][v]) wake[v] = any = true;
                if (any) {
                    gate_walk(idx, wake, poly);
                    voice_work = true;
                }
            }
            if (m->is_poly && !(m->skips_idle_voices && was_zeroed) && m->out_buffers && tracked) {
                for (int v = 0; v < poly; ++v) {
                    if (g_node_active[n.id][v] || g_node_was_active[n.id][v]) continue;
                    rows_of(m).clear_written_outputs(v);
                }
            }
        }
        n.has_voice_work = voice_work;
        deliver_wires(idx, frames, poly);
    }
}

// The plain form of the device mix: the voices summed into rows, then frame
// by frame.
void mix_output_plain(float* out, int channels, int frames, int poly, float sample_rate) {
    std::memset(out, 0, sizeof(float) * static_cast<size_t>(channels) * frames);
    RenderedGraph& g = g_rendered;
    if (g.output_node < 0) return clear_output_fades_now();
    Module* m = g.nodes[g.output_node].module;
    if (!m->in_buffers || m->num_inputs < 2 || rows_of(m).reset_clear_pending) return clear_output_fades_now();
    int voices[kMaxVoices];
    int nv = 0;
    for (int v = 0; v < poly; ++v)
        if (output_voice_heard(m, v)) voices[nv++] = v;
    if (nv == 0 && !output_fades_running()) return;
    const float pan = master_pan.load(std::memory_order_relaxed);
    const float vol = master_volume.load(std::memory_order_relaxed);
    const float angle = pan * 3.1415927f * 0.5f;
    const float gl = std::cos(angle);
    const float gr = std::sin(angle);
    // The voices are summed row by row, each frame in voice order as before.
    float* sum_l = rs().sum_l;
    float* sum_r = rs().sum_r;
    std::memset(sum_l, 0, sizeof(float) * static_cast<size_t>(frames));
    std::memset(sum_r, 0, sizeof(float) * static_cast<size_t>(frames));
    for (int k = 0; k < nv; ++k) {
        const float* __restrict a = m->in(0, voices[k]);
        const float* __restrict b = m->in(1, voices[k]);
        float* __restrict l = sum_l;
        float* __restrict r = sum_r;
        for (int i = 0; i < frames; ++i) {
            l[i] += a[i];
            r[i] += b[i];
        }
    }
    const bool faded = run_output_fades(m, frames, poly, sample_rate, sum_l, sum_r);
    if (nv == 0 && !faded) return;
    for (int i = 0; i < frames; ++i) {
        float l = sum_l[i], r = sum_r[i];
        if (!std::isfinite(l)) l = 0.0f;
        if (!std::isfinite(r)) r = 0.0f;
        l = std::clamp(l, -1.0f, 1.0f) * gl * vol;
        r = std::clamp(r, -1.0f, 1.0f) * gr * vol;
        if (channels >= 2) {
            out[i * channels] = l;
            out[i * channels + 1] = r;
        } else if (channels == 1) {
            out[i] = (l + r) * 0.5f;
        }
    }
}

// The plain form of the end-of-block activity bookkeeping: voice by voice,
// every examined frame of every row read, the downstream walks searched.
void activity_bookkeeping_plain(int frames, int poly) {
    RenderedGraph& g = g_rendered;
    RenderScratch& s = rs();
    const size_t voices = static_cast<size_t>(poly);
    for (int idx : g.exec_unique) {
        const int id = g.nodes[idx].id;
        if (!in_id_range(id)) continue;
        std::memset(rows_of(g.nodes[idx].module).ext_live, 0, voices);
        std::memcpy(g_node_was_active[id], g_node_active[id], voices);
        std::memset(g_node_active[id], 0, voices);
    }
    // Detection.
    std::memset(s.keep, 0, sizeof s.keep);
    s.self_ringing.clear();
    s.chain.clear();
    s.loud_tails.clear();
    for (int idx = 0; idx < static_cast<int>(g.nodes.size()); ++idx) {
        const RenderedGraph::Node& n = g.nodes[idx];
        if (!in_id_range(n.id)) continue;
        Module* m = n.module;
        if (rows_of(m).reset_clear_pending) continue;
        const uint32_t ignored = m->non_signal_in_mask | (m->has_tail ? n.feedback_ports : 0u);
        // A tail rings on by itself for as long as it sounds, and for its
        // gap after that (an echo or a pre-delay on its way); its age then
        // counts the time since it last sounded. The gap runs on only from a
        // block the voice was active in.
        auto tail_voice = [&](int v) {
            float& age = g_selfring_age_ms[n.id][v];
            const bool alive = tail_output_alive(m, v, frames);
            const bool in_gap = g_node_was_active[n.id][v] && age < std::min(m->tail_gap_ms, m->tail_ms);
            if (alive && m->holds_chain) {
                s.chain.emplace_back(idx, v);
            } else if (!m->holds_chain && (alive || in_gap)) {
                if (!tail_inputs_quiet(m, v, frames, ignored, true)) {
                    s.loud_tails.emplace_back(idx, v);
                    return;
                }
                if (alive) age = 0.0f;
                s.self_ringing.emplace_back(idx, v);
            }
        };
        const bool tail = m->has_tail && frames >= 1;
        for (int v = 0; v < poly; ++v) {
            if (m->reports_activity && m->is_voice_internally_active(v)) s.keep[v] = true;
            if (m->is_passive) g_node_active[n.id][v] = true;
            if (rows_of(m).woken[v]) s.keep[v] = true;
            if (tail) tail_voice(v);
        }
    }
    // Keep pass: a voice kept by any module is kept by every module (voice 0
    // of a collapsed polyphonic one).
    bool any_keep = false;
    for (int v = 0; v < poly; ++v) any_keep = any_keep || s.keep[v];
    for (const RenderedGraph::Node& n : g.nodes) {
        if (!any_keep) break;
        if (!in_id_range(n.id) || n.module->is_passive) continue;
        bool* ext_live = rows_of(n.module).ext_live;
        if (n.module->is_poly && n.voice_collapsed) {
            set_live(n, 0);
        } else {
            or_voices(g_node_active[n.id], g_node_active[n.id], s.keep, poly);
            or_voices(ext_live, ext_live, s.keep, poly);
        }
    }
    // Always-on pass: only gate sources and gated nodes can sleep.
    for (const RenderedGraph::Node& n : g.nodes) {
        const Module* m = n.module;
        if (!in_id_range(n.id) || m->is_passive || n.gated || m->gate_source) continue;
        if (m->is_poly && n.voice_collapsed) {
            set_live(n, 0);
        } else {
            std::memset(g_node_active[n.id], 1, voices);
            std::memset(rows_of(n.module).ext_live, 1, voices);
        }
    }
    // A tail still fed while nothing else keeps it awake: its feeders go to
    // sleep with it, and their last block is its input falling silent, so it
    // rings on by itself.
    for (const auto& [idx, v] : s.loud_tails) {
        const RenderedGraph::Node& n = g.nodes[idx];
        if (g_node_active[n.id][walk_voice(n, v)]) continue;
        if (tail_output_alive(n.module, v, frames)) g_selfring_age_ms[n.id][v] = 0.0f;
        s.self_ringing.emplace_back(idx, v);
    }
    // Ring-out walk.
    for (const auto& [idx, v] : s.self_ringing) {
        g_node_active[g.nodes[idx].id][v] = true;
        walk_downstream(s.ring_walk, idx, v);
    }
    // Chain walk.
    for (const auto& [idx, v] : s.chain) {
        if (!g.nodes[idx].module->is_passive) set_live(g.nodes[idx], walk_voice(g.nodes[idx], v));
        for (int k = g.feeder_start[idx]; k < g.feeder_start[idx + 1]; ++k) {
            const RenderedGraph::Node& f = g.nodes[g.feeder_list[k]];
            if (!f.module->is_passive) set_live(f, walk_voice(f, v));
        }
        walk_downstream(s.chain_walk, idx, v);
    }
    keep_reset_modules_asleep();
}

void ring_out_ages(float block_ms, int poly) {
    for (int idx : g_rendered.exec_unique) {
        const RenderedGraph::Node& n = g_rendered.nodes[idx];
        if (!in_id_range(n.id) || !n.module->has_tail) continue;
        for (int v = 0; v < poly; ++v) {
            float& age = g_selfring_age_ms[n.id][v];
            if (rows_of(n.module).ext_live[v]) age = 0.0f;
            else if (g_node_active[n.id][v]) age += block_ms;
            else if (!g_node_was_active[n.id][v]) age = 0.0f;
        }
    }
}

void voice_notifications(float block_ms, int poly) {
    for (int idx : g_rendered.exec_unique) {
        const RenderedGraph::Node& n = g_rendered.nodes[idx];
        if (in_id_range(n.id)) notify_voices(n, block_ms, poly);
    }
}

}  // namespace render_internal
}  // namespace tovra
