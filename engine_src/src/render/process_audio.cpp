// The block render: adoption, MIDI routing, the node loop with gate wake and
// wire summing, the device mix, and the per-voice sleep and wake bookkeeping.
#include "render/process_audio.h"

#include <time.h>

#include <algorithm>
#include <cfloat>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "dsp/float8.h"
#include "dsp/voice_fade.h"
#include "engine_globals.h"
#include "engine_graph.h"
#include "io/controller_ring.h"
#include "io/midi_in_ring.h"
#include "module_types.h"
#include "render/lock_waits.h"
#include "render/node_access.h"
#include "render/render_graph.h"
#include "render/render_internal.h"
#include "render/render_requests.h"
#include "render/script_ledger.h"
#include "render/voice_masks.h"
#include "resident_pages.h"
#include "tovra_api.h"

#if __has_include("modules/midi/midi_port_nodes.h")
#include "modules/midi/midi_port_nodes.h"
#define TOVRA_HAVE_MIDI_PORT_NODES 1
#endif

namespace tovra {

bool g_panic_drain_shm_midi = true;

using namespace render_internal;

namespace {

// Built when the library loads, so that the scratch pages are first written
// there and not by the render thread; the fast paths reach it through this.
RenderScratch& g_scratch = rs();

// The thread clock at the end of this thread's last block; -1 before its first.
// Initial-exec: a render thread never allocates a TLS block on first use.
__attribute__((tls_model("initial-exec"))) thread_local int64_t t_cpu_block_end = -1;

inline int64_t now_ns(clockid_t clock, bool& ok) {
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
        ok = false;
        return 0;
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void dispatch_midi_input() {
    MidiInRingEvent e;
    RenderedGraph& g = g_rendered;
    while (g_midi_in_ring.pop(e)) {
#ifdef TOVRA_HAVE_MIDI_PORT_NODES
        for (RenderedGraph::Node& n : g.nodes) {
            if (n.module->type_id == module_type::MidiInRaw && n.midi_in_port == e.port)
                static_cast<MidiInRaw*>(n.module)->add_event(e.status, e.data1, e.data2);
        }
#else
        (void)g;
#endif
    }
}

// Whether some MIDI output queue of m holds events (the counts are read,
// the queues not written).
inline bool midi_out_holds_events(const Module* m) {
    static_assert(sizeof(MidiQueue) % sizeof(int32_t) == 0, "queue counts a whole number of ints apart");
    constexpr int kStride = static_cast<int>(sizeof(MidiQueue) / sizeof(int32_t));
    const int32_t* count = &m->midi_out[0].count;
#if defined(__AVX2__)
    const __m256i at = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(kStride));
    const __m256i c = _mm256_or_si256(_mm256_i32gather_epi32(count, at, 4),
                                      _mm256_i32gather_epi32(count + 8 * kStride, at, 4));
    return !_mm256_testz_si256(c, c);
#else
    int32_t any = 0;
    for (int p = 0; p < kMaxPorts; ++p) any |= count[p * kStride];
    return any != 0;
#endif
}

// awake := active or was active, for the voices below the polyphony.
inline void set_awake(const RenderedGraph::Node& n, VoiceBytes lanes) {
    bool* awake = awake_of(n.module);
    const VoiceBytes on = load_voices(g_node_active[n.id]) | load_voices(g_node_was_active[n.id]);
    store_voices(awake, (on & lanes) | (load_voices(awake) & ~lanes));
}

// The input preparation and the awake flags in one pass over the nodes of
// the order (the flags of the other rendered nodes after it): neither step
// reads what the other writes.
void prepare_inputs_fast(int poly) {
    RenderedGraph& g = g_rendered;
    const VoiceBytes lanes = spread_mask(voices_below(poly));
    RenderedGraph::Node* const nodes = g.nodes.data();
    for (int idx : g.exec_unique) {
        RenderedGraph::Node& n = nodes[idx];
        Module* m = n.module;
        NodeRows& r = rows_of(m);
        for (uint32_t rows = r.midi_in_rows; rows; rows &= rows - 1) m->midi_in[__builtin_ctz(rows)].count = 0;
        r.midi_in_rows = 0;
        if (!m->writes_no_midi && midi_out_holds_events(m))
            for (int p = 0; p < kMaxPorts; ++p) m->midi_out[p].count = 0;
        n.has_voice_work = false;
        // A module waiting for a reset's clear has its inputs zeroed with it.
        if (r.in_dirty_rows && !(n.tracked && m->keeps_inputs) && !r.reset_clear_pending)
            r.defer_clear_written_inputs();
        for (uint32_t rows = r.in_signal_rows; rows; rows &= rows - 1)
            std::memset(in_signal_of(m)[__builtin_ctz(rows)], 0, sizeof in_signal_of(m)[0]);
        r.in_signal_rows = 0;
        if (n.tracked) set_awake(n, lanes);
    }
    for (int idx : g.tracked_outside_exec) set_awake(nodes[idx], lanes);
}

void inject_pending_events() {
    // A plain load first: the exchange, a locked instruction, only when set.
    if (!g_event_inject_dirty.load(std::memory_order_relaxed) || !g_event_inject_dirty.exchange(false)) return;
    RenderScratch& s = rs();
    s.injections.clear();
    {
        TrySpinGuard lock(g_audio_mutex);
        if (!lock.owns()) {
            g_event_inject_dirty.store(true);  // taken at a later block
            return;
        }
        s.injections.swap(g_pending_event_inject);
    }
    for (const PendingEventInjection& inj : s.injections) {
        const int idx = g_rendered.index_of(inj.node_id);
        if (idx < 0 || static_cast<unsigned>(inj.port) > 15u) continue;
        Module* m = g_rendered.nodes[idx].module;
        MidiQueue& q = m->midi_in[inj.port];
        for (int i = 0; i < inj.count && q.count < kMidiQueueSize; ++i) q.events[q.count++] = inj.events[i];
        rows_of(m).midi_in_rows |= static_cast<uint16_t>(1u << inj.port);
    }
    s.injections.clear();
}

// Refills voice v (or every voice below poly when all_voices) of the node's
// inputs from the signal wires that end there.
void refill_inputs(int idx, int voice, bool all_voices, int frames, int poly) {
    RenderedGraph& g = g_rendered;
    Module* m = g.nodes[idx].module;
    if (!m->in_buffers) return;
    const int v0 = all_voices ? 0 : voice;
    const int v1 = all_voices ? poly : voice + 1;
    for (int v = v0; v < v1; ++v) rows_of(m).clear_written_inputs(v);
    // Refilled rows are sums in the module's own rows, whatever they read before.
    if (rows_of(m).in_alias_rows) rows_of(m).unalias_voices(((1u << v1) - 1u) & ~((1u << v0) - 1u));
    for (int k = g.in_start[idx]; k < g.in_start[idx + 1]; ++k) {
        const RenderedGraph::Wire& w = g.wires[g.in_list[k]];
        if (w.c.kind != kCableSignal || w.src < 0) continue;
        if (static_cast<unsigned>(w.c.src_port) > 15u || static_cast<unsigned>(w.c.dst_port) > 15u) continue;
        const Module* s = g.nodes[w.src].module;
        if (static_cast<uint32_t>(w.c.src_port) >= s->num_outputs || !s->out_buffers) continue;
        if (static_cast<uint32_t>(w.c.dst_port) >= m->num_inputs) continue;
        if (rows_of(s).reset_clear_pending) continue;  // silent until its clear
        for (int v = v0; v < v1; ++v) {
            const float* src = s->out_buffers + port_offset(w.c.src_port, s->is_poly ? v : 0);
            float* dst = m->in(w.c.dst_port, v);
            for (int i = 0; i < frames; ++i) dst[i] += src[i];
            rows_of(m).note_input_written(w.c.dst_port, v, frames);
        }
    }
}

// A voice that stops reaching a tail's input (its source put to sleep while
// it still sounded) would leave a step in what the tail goes on sounding: as
// at the device mix, it fades. Per input row that a signal wire feeds (not
// from inside a feedback loop) of a tail node that rings by itself.
using InputFade = VoiceFade<1>;

constexpr int kMaxInputFades = 2048;

InputFade g_input_fades[kMaxInputFades];

int g_input_fade_first[kMaxNodeIds];

uint16_t g_input_fade_ports[kMaxNodeIds];

bool g_input_fade_held[kMaxNodeIds];  // some of the node's fades may hold a value

int g_input_fades_used = 0;

// At adoption: the rows each tail node fades, their ramps cleared.
void assign_input_fades() {
    RenderedGraph& g = g_rendered;
    int used = 0;
    for (int i = 0; i < static_cast<int>(g.nodes.size()); ++i) {
        const RenderedGraph::Node& n = g.nodes[i];
        if (!n.tracked) continue;
        g_input_fade_ports[n.id] = 0;
        const Module* m = n.module;
        if (!m->has_tail || m->holds_chain || m->keeps_inputs || !m->in_buffers) continue;
        uint32_t ports = 0;
        for (int k = g.in_start[i]; k < g.in_start[i + 1]; ++k) {
            const RenderedGraph::Wire& w = g.wires[g.in_list[k]];
            if (w.c.kind == kCableSignal && w.src >= 0 && static_cast<unsigned>(w.c.dst_port) < m->num_inputs &&
                static_cast<unsigned>(w.c.dst_port) <= 15u)
                ports |= 1u << w.c.dst_port;
        }
        ports &= ~(m->non_signal_in_mask | n.feedback_ports) & 0xFFFFu;
        const int count = __builtin_popcount(ports);
        if (!count || used + count > kMaxInputFades) continue;
        std::memset(g_input_fades + used, 0, sizeof(InputFade) * static_cast<size_t>(count));
        g_input_fade_first[n.id] = used;
        g_input_fade_held[n.id] = false;
        g_input_fade_ports[n.id] = static_cast<uint16_t>(ports);
        used += count;
    }
    g_input_fades_used = used;
}

// A voice that stops reaching the device between two blocks fades (one
// fade for the two channels of each voice).
using OutputFade = VoiceFade<2>;

OutputFade g_output_fades;

// The same answer, four examined frames per compare (read whole where the
// stride divides four, blocks below 256 frames; else gathered); a NaN is not
// above, as in the plain form.
inline bool examined_above(const float* b, int n, int stride) {
    typedef float V4 __attribute__((vector_size(16)));
    typedef int32_t I4 __attribute__((vector_size(16)));
    int i = 0;
    if (stride == 1 || stride == 2 || stride == 4) {
        const I4 lanes = stride == 1 ? I4{-1, -1, -1, -1} : (stride == 2 ? I4{-1, 0, -1, 0} : I4{-1, 0, 0, 0});
        const I4 mask = lanes & 0x7FFFFFFF;
        const V4 limit = V4{} + kActivity;
        for (; i + 16 <= n; i += 16) {
            I4 x0, x1, x2, x3;
            std::memcpy(&x0, b + i, sizeof x0);
            std::memcpy(&x1, b + i + 4, sizeof x1);
            std::memcpy(&x2, b + i + 8, sizeof x2);
            std::memcpy(&x3, b + i + 12, sizeof x3);
            const I4 hit = ((V4)(x0 & mask) > limit) | ((V4)(x1 & mask) > limit) | ((V4)(x2 & mask) > limit) |
                           ((V4)(x3 & mask) > limit);
            I4 folded = hit | __builtin_shufflevector(hit, hit, 2, 3, 0, 1);
            folded |= __builtin_shufflevector(folded, folded, 1, 0, 3, 2);
            if (folded[0]) return true;
        }
    } else {
#if defined(__AVX2__)
        // Longer blocks: eight examined frames gathered per compare.
        const __m256i at = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(stride));
        const __m256 absm = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
        const __m256 limit = _mm256_set1_ps(kActivity);
        for (; i + 15 * stride < n; i += 16 * stride) {
            const __m256 x0 = _mm256_and_ps(_mm256_i32gather_ps(b + i, at, 4), absm);
            const __m256 x1 = _mm256_and_ps(_mm256_i32gather_ps(b + i + 8 * stride, at, 4), absm);
            const __m256 hit = _mm256_or_ps(_mm256_cmp_ps(x0, limit, _CMP_GT_OQ), _mm256_cmp_ps(x1, limit, _CMP_GT_OQ));
            if (!_mm256_testz_ps(hit, hit)) return true;
        }
#else
        // Longer blocks: four examined frames gathered per compare.
        const int32_t absm = 0x7FFFFFFF;
        auto bits = [](const float* p) {
            int32_t u;
            std::memcpy(&u, p, sizeof u);
            return u;
        };
        const V4 limit = V4{} + kActivity;
        for (; i + 15 * stride < n; i += 16 * stride) {
            I4 hit = {};
            for (int q = 0; q < 4; ++q) {
                const float* r = b + i + 4 * q * stride;
                const I4 x = {bits(r), bits(r + stride), bits(r + 2 * stride), bits(r + 3 * stride)};
                hit |= (V4)(x & absm) > limit;
            }
            I4 folded = hit | __builtin_shufflevector(hit, hit, 2, 3, 0, 1);
            folded |= __builtin_shufflevector(folded, folded, 1, 0, 3, 2);
            if (folded[0]) return true;
        }
#endif
    }
    return examined_above_plain(b + i, n - i, stride);
}

// The fast forms of the block's bookkeeping: the same steps over voice masks
// and lists built at adoption, so that their cost follows what plays, not the
// sixteen voices of every node. Each gives the plain form's samples, flags
// and module calls.

inline bool any_lane(I8 x) {
#if defined(__AVX__)
    __m256i v;
    std::memcpy(&v, &x, sizeof v);
    return !_mm256_testz_si256(v, v);
#else
    uint64_t w[4];
    std::memcpy(w, &x, sizeof w);
    return (w[0] | w[1] | w[2] | w[3]) != 0;
#endif
}

// Whether some of the n samples has a magnitude above kSignalPresence: the
// flag sum_with_peak's peak gives (a NaN is not above), ending at the first.
inline bool any_above_presence(const float* src, int n) {
    const I8 abs_mask = I8{} + 0x7FFFFFFF;
    const F8 limit = splat8(kSignalPresence);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const F8 a0 = (F8)((I8)load8(src + i) & abs_mask), a1 = (F8)((I8)load8(src + i + 8) & abs_mask);
        if (any_lane((I8)(a0 > limit) | (I8)(a1 > limit))) return true;
    }
    for (; i < n; ++i)
        if (std::fabs(src[i]) > kSignalPresence) return true;
    return false;
}

// Returns the floats it wrote or lent (the measure of a reset's clear budget).
__attribute__((always_inline)) inline size_t deliver_wires_fast(RenderedGraph& g, RenderedGraph::Node* nodes, int idx,
                                                                 int frames, VoiceMask lanes, float* levels) {
    const RenderedGraph::Delivery* e = g.deliveries.data() + g.deliver_start[idx];
    const RenderedGraph::Delivery* const end = g.deliveries.data() + g.deliver_start[idx + 1];
    if (e == end) return 0;
    RenderedGraph::Node& n = nodes[idx];
    Module* m = n.module;
    // Audio leaves a mono node, or a poly node that ran with voice work;
    // zeroed outputs of a sleeping node would add nothing, and rows a module
    // did not allocate are never read or written.
    const bool audio = (!m->is_poly || n.has_voice_work) && !rows_of(m).outputs_zeroed;
    const bool midi = !m->writes_no_midi;
    const VoiceMask src_awake = m->is_poly ? mask_of(m->awake_row()) & lanes : 0;
    size_t floats = 0;
    for (; e < end; ++e) {
        Module* d = e->dst;
        const int sp = e->src_port, dp = e->dst_port;
        if (e->kind != kCableSignal) {
            d->set_link_source(e->kind - 1, n.id);
            continue;
        }
        if (midi) {
            const MidiQueue& src_q = *e->src_midi;
            if (src_q.count > 0) {
                MidiQueue& dst_q = d->midi_in[dp];
                for (int i = 0; i < src_q.count && dst_q.count < kMidiQueueSize; ++i)
                    dst_q.events[dst_q.count++] = src_q.events[i];
                rows_of(d).midi_in_rows |= static_cast<uint16_t>(1u << dp);
            }
        }
        if (!audio || !e->rows_exist) continue;
        // Source voice v into destination voice v (voice 0 of a mono source).
        VoiceMask voices;
        if (m->is_poly) voices = d->is_poly ? src_awake & mask_of(d->awake_row()) : src_awake;
        else voices = d->is_poly ? mask_of(d->awake_row()) & lanes : 1u;
        float wire_peak = 0.0f;
        const float* src0 = m->out(sp, 0);
        const size_t src_step = m->is_poly ? port_offset(0, 1) : 0;
        const uint16_t row_bit = static_cast<uint16_t>(1u << dp);
        floats += static_cast<size_t>(voice_count_in(voices));
        if (e->lends && !rows_of(d).reset_clear_pending) {
            if (!rows_of(d).in_alias_rows && voices) g.lent_to.push_back(d);
            rows_of(d).alias_input_voices(dp, voices, src0, m->is_poly);
            // The flags of a lent row that nothing reads are left clear.
            if (levels || e->flags_read) {
                for (VoiceMask b = voices; b; b &= b - 1) {
                    const int v = __builtin_ctz(b);
                    const float* src = src0 + src_step * v;
                    bool hit;
                    if (levels) {
                        const float peak = sum_with_peak<SumMode::kPeakOnly>(nullptr, src, frames);
                        hit = peak > kSignalPresence;
                        wire_peak = peak > wire_peak ? peak : wire_peak;
                    } else {
                        hit = any_above_presence(src, frames);
                    }
                    if (hit) {
                        in_signal_of(d)[dp][v] = true;
                        rows_of(d).in_signal_rows |= row_bit;
                    }
                }
            }
        } else {
            for (VoiceMask b = voices; b; b &= b - 1) {
                const int v = __builtin_ctz(b);
                const float peak = add_into_row(d, dp, v, src0 + src_step * v, frames);
                wire_peak = peak > wire_peak ? peak : wire_peak;
            }
        }
        if (levels) {
            raise_level(levels, e->dst_id, wire_peak);
            raise_level(levels, n.id, wire_peak);
        }
    }
    return floats * static_cast<size_t>(frames);
}

// Returns whether it passed over a node waiting for a reset's clear (whose
// stale rows are then still to be zeroed).
bool run_nodes_fast(int frames, float sample_rate, int poly) {
    RenderedGraph& g = g_rendered;
    // The tables stay put for the block: taken once, not again after every
    // store through a module.
    RenderedGraph::Node* const nodes = g.nodes.data();
    const int* const exec_end = g.exec.data() + g.exec.size();
    const VoiceMask lanes = voices_below(poly);
    float* levels = g_wire_levels.load(std::memory_order_relaxed);
    // Set between blocks only.
    uint64_t* const timing = g_node_timing;
    size_t floats = 0;
    bool passed_over = false;
    // Frames written per voice by a poly and by a mono module.
    uint16_t poly_frames[kMaxVoices] = {}, mono_frames[kMaxVoices] = {};
    for (int v = 0; v < poly; ++v) poly_frames[v] = static_cast<uint16_t>(frames);
    mono_frames[0] = static_cast<uint16_t>(frames);
    for (const int* it = g.exec.data(); it < exec_end; ++it) {
        const int idx = *it;
        RenderedGraph::Node& n = nodes[idx];
        Module* m = n.module;
        if (rows_of(m).reset_clear_pending) {
            // Silent and asleep until a later block start has cleared it.
            n.has_voice_work = false;
            passed_over = true;
            continue;
        }
        // What no wire overwrote is zeroed before the module can read it.
        if (rows_of(m).in_stale_rows) rows_of(m).clear_stale_inputs();
        if (n.gate_wakes) gate_wake(idx, frames, poly);
        bool voice_work = (mask_of(m->awake_row()) & lanes) != 0;
        const bool runs = voice_work || m->is_anchor || m->is_passive;
        if (n.tracked) fade_dropped_inputs(n, runs, frames, poly, sample_rate);
        const bool was_zeroed = run_or_rest(m, runs, n.id, n.tracked ? timing : nullptr, frames, sample_rate);
        if (runs) {
            if (m->out_buffers) {
                const int voices = m->is_poly ? poly : 1;
                rows_of(m).note_outputs_written(m->is_poly ? poly_frames : mono_frames, m->num_outputs);
                floats += static_cast<size_t>(frames) * voices * m->num_outputs;
            }
            if (n.tracked) {
                if (n.gate_base) {
                    const VoiceMask wake =
                        above_mask(n.gate_base->voice_gate, kGate) & ~mask_of(g_node_active[n.id]) & lanes;
                    if (wake) {
                        bool w[kMaxVoices] = {};
                        put_voices(w, wake, 0xFFFFu);
                        gate_walk(idx, w, poly);
                        voice_work = true;
                    }
                }
                if (m->is_poly && m->out_buffers && !(m->skips_idle_voices && was_zeroed)) {
                    VoiceMask idle = lanes & ~(mask_of(g_node_active[n.id]) | mask_of(g_node_was_active[n.id]));
                    if (idle)
                        for (idle &= nonzero_mask(rows_of(m).out_extent); idle; idle &= idle - 1)
                            rows_of(m).clear_written_outputs(__builtin_ctz(idle));
                }
            }
        }
        n.has_voice_work = voice_work;
        floats += deliver_wires_fast(g, nodes, idx, frames, lanes, levels);
    }
    g_scratch.block_floats += floats;
    return passed_over;
}

// The device mix: with no ramp running, the voices are summed, clamped and
// scaled eight frames at a time in one pass, each frame the plain form's steps.
void mix_output_fast(float* out, int channels, int frames, int poly, float sample_rate) {
    RenderedGraph& g = g_rendered;
    Module* m = g.output_node < 0 ? nullptr : g.nodes[g.output_node].module;
    if (!m || !m->in_buffers || m->num_inputs < 2 || rows_of(m).reset_clear_pending || channels != 2)
        return mix_output_plain(out, channels, frames, poly, sample_rate);
    const VoiceMask heard = (mask_of(m->in_signal_row(0)) | mask_of(m->in_signal_row(1))) & voices_below(poly);
    // A ramp to run: the plain form adds it.
    if (g_output_fades.ramps_due(poly, [&](int v) { return ((heard >> v) & 1u) != 0; }))
        return mix_output_plain(out, channels, frames, poly, sample_rate);
    int voices[kMaxVoices];
    int nv = 0;
    for (VoiceMask b = heard; b; b &= b - 1) voices[nv++] = __builtin_ctz(b);
    // No voice reaches the output and no ramp runs: silence (the plain form
    // notes the last frames, all 0, only while some ramp state is left).
    if (nv == 0) std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
    if (nv > 0 || g_output_fades.any) run_output_fades(m, frames, poly, sample_rate, nullptr, nullptr);
    if (nv == 0) return;
    RenderScratch& s = g_scratch;
    const float pan = master_pan.load(std::memory_order_relaxed);
    if (std::memcmp(&pan, &s.gain_pan, sizeof pan) != 0 || !s.gains_known) {
        const float angle = pan * 3.1415927f * 0.5f;
        s.gain_l = std::cos(angle);
        s.gain_r = std::sin(angle);
        s.gain_pan = pan;
        s.gains_known = true;
    }
    const float vol = master_volume.load(std::memory_order_relaxed);
    const float gl = s.gain_l, gr = s.gain_r;
    const float* rows_l[kMaxVoices];
    const float* rows_r[kMaxVoices];
    for (int k = 0; k < nv; ++k) {
        rows_l[k] = m->in(0, voices[k]);
        rows_r[k] = m->in(1, voices[k]);
    }
    const F8 lo = splat8(-1.0f), hi = splat8(1.0f), big = splat8(FLT_MAX), zero = {};
    auto shape = [&](F8 x, float gain) {
        const F8 mag = (F8)((I8)x & INT32_MAX);
        x = mag <= big ? x : zero;
        x = x < lo ? lo : (hi < x ? hi : x);
        return x * gain * vol;
    };
    auto put = [&](int i, F8 l, F8 r) {
        l = shape(l, gl);
        r = shape(r, gr);
        store8(out + 2 * i, __builtin_shufflevector(l, r, 0, 8, 1, 9, 2, 10, 3, 11));
        store8(out + 2 * i + 8, __builtin_shufflevector(l, r, 4, 12, 5, 13, 6, 14, 7, 15));
    };
    int i = 0;
    if (nv == 1) {
        // One voice: its rows added to 0, as in the sum of several.
        for (; i + 8 <= frames; i += 8) put(i, zero + load8(rows_l[0] + i), zero + load8(rows_r[0] + i));
    } else {
        for (; i + 8 <= frames; i += 8) {
            F8 l = {}, r = {};
            for (int k = 0; k < nv; ++k) {
                l += load8(rows_l[k] + i);
                r += load8(rows_r[k] + i);
            }
            put(i, l, r);
        }
    }
    for (; i < frames; ++i) {
        float l = 0.0f, r = 0.0f;
        for (int k = 0; k < nv; ++k) {
            l += rows_l[k][i];
            r += rows_r[k][i];
        }
        if (!std::isfinite(l)) l = 0.0f;
        if (!std::isfinite(r)) r = 0.0f;
        out[2 * i] = std::clamp(l, -1.0f, 1.0f) * gl * vol;
        out[2 * i + 1] = std::clamp(r, -1.0f, 1.0f) * gr * vol;
    }
}

// Voice v, or voice 0 of a mono or collapsed module (see walk_voice), for
// every voice of the mask: both flags raised.
inline void raise_walked(const RenderedGraph::Node& n, VoiceMask voices) {
    if (n.module->is_poly && !n.voice_collapsed) {
        raise_voices(g_node_active[n.id], voices);
        raise_voices(rows_of(n.module).ext_live, voices);
    } else if (voices) {
        set_live(n, 0);
    }
}

// Downstream of a ringing tail or a sounding chain holder, for the voices of
// the mask: over the list built at adoption, else a search per voice.
void walk_downstream_voices(WalkState& walk, int start_idx, VoiceMask voices) {
    RenderedGraph& g = g_rendered;
    if (g.down_start[start_idx] < 0) {
        for (VoiceMask b = voices; b; b &= b - 1) walk_downstream(walk, start_idx, __builtin_ctz(b));
        return;
    }
    const int* d = g.down_list.data() + g.down_start[start_idx];
    for (const int* e = d + g.down_count[start_idx]; d < e; ++d) {
        if (!g.nodes[*d].module->is_passive) raise_walked(g.nodes[*d], voices);
    }
}

// The voices among `voices` whose inputs are quiet at the examined frames:
// rows the render wrote nothing to (nor lent) since it last cleared them
// hold zeros and are not read.
VoiceMask quiet_voices(const Module* m, VoiceMask voices, int frames, uint32_t ignored) {
    if (!m->in_buffers) return voices;
    VoiceMask written = 0xFFFFu;
    const NodeRows& r = rows_of(m);
    if (r.inputs_tracked) {
        written = 0;
        for (uint32_t p = 0; p < m->num_inputs; ++p)
            if (!((ignored >> p) & 1u)) written |= nonzero_mask(r.in_extent[p]) | r.in_alias_voices[p];
    }
    VoiceMask quiet = voices & ~written;
    for (VoiceMask b = voices & written; b; b &= b - 1) {
        const int v = __builtin_ctz(b);
        if (tail_inputs_quiet(m, v, frames, ignored, false)) quiet |= 1u << v;
    }
    return quiet;
}

// A tail node's voices among `lanes`: which sound (into the chain list for
// a chain holder), and which ring on by themselves (into the self-ringing list).
void detect_tail_voices(int idx, VoiceMask lanes, int frames, RenderScratch& s) {
    const RenderedGraph::Node& n = g_rendered.nodes[idx];
    const Module* m = n.module;
    VoiceMask alive = 0;
    if (m->out_buffers) {
        const int stride = std::max(1, frames / 32);
        const uint32_t rows = std::min<uint32_t>(m->num_outputs, rows_of(m).out_rows_written);
        for (VoiceMask b = nonzero_mask(rows_of(m).out_extent) & lanes; b; b &= b - 1) {
            const int v = __builtin_ctz(b);
            const int f = std::min<int>(frames, rows_of(m).out_extent[v]);
            for (uint32_t p = 0; p < rows; ++p)
                if (examined_above(m->out_buffers + port_offset(static_cast<int>(p), v), f, stride)) {
                    alive |= 1u << v;
                    break;
                }
        }
    }
    if (m->holds_chain) {
        if (alive) s.chain_voices.push_back({idx, alive});
        return;
    }
    float* age = g_selfring_age_ms[n.id];
    const VoiceMask gap =
        mask_of(g_node_was_active[n.id]) & below_mask(age, std::min(m->tail_gap_ms, m->tail_ms)) & lanes;
    const VoiceMask asked = alive | gap;
    if (!asked) return;
    const uint32_t ignored = m->non_signal_in_mask | n.feedback_ports;
    const VoiceMask quiet = quiet_voices(m, asked, frames, ignored);
    VoiceMask ringing = asked & quiet;
    // Still fed, with nothing else keeping the voice awake: its feeders go to
    // sleep with it, and their last block is its input falling silent.
    if (const VoiceMask loud = asked & ~quiet) {
        VoiceMask kept;
        if (m->is_poly && !n.voice_collapsed) kept = mask_of(g_node_active[n.id]);
        else kept = g_node_active[n.id][0] ? 0xFFFFu : 0u;
        ringing |= loud & ~kept;
    }
    if (!ringing) return;
    for (VoiceMask b = ringing & alive; b; b &= b - 1) age[__builtin_ctz(b)] = 0.0f;
    s.ringing_voices.push_back({idx, ringing});
}

void activity_bookkeeping_fast(int frames, int poly) {
    RenderedGraph& g = g_rendered;
    RenderScratch& s = g_scratch;
    const RenderedGraph::Node* const nodes = g.nodes.data();
    const int count = static_cast<int>(g.nodes.size());
    const VoiceMask lanes = voices_below(poly);
    const VoiceBytes lane_bytes = spread_mask(lanes);
    VoiceMask keep = 0;
    VoiceBytes woken = {};
    s.ringing_voices.clear();
    s.chain_voices.clear();
    // One pass: the voices of the nodes that ran move to was-active, then
    // each node's detection (which reads only its own flags and rows).
    for (int idx = 0; idx < count; ++idx) {
        const RenderedGraph::Node& n = nodes[idx];
        if (!n.tracked) continue;
        if (n.in_exec) {
            const VoiceBytes a = load_voices(g_node_active[n.id]);
            store_voices(g_node_was_active[n.id],
                         (a & lane_bytes) | (load_voices(g_node_was_active[n.id]) & ~lane_bytes));
            store_voices(g_node_active[n.id], a & ~lane_bytes);
        }
        Module* m = n.module;
        if (n.in_exec) store_voices(rows_of(m).ext_live, load_voices(rows_of(m).ext_live) & ~lane_bytes);
        if (rows_of(m).reset_clear_pending) continue;
        if (m->reports_activity)
            for (int v = 0; v < poly; ++v)
                if (m->is_voice_internally_active(v)) keep |= 1u << v;
        if (m->is_passive) raise_voices(g_node_active[n.id], lanes);
        woken |= load_voices(rows_of(m).woken);
        if (m->has_tail && frames >= 1) s.tails.push_back(idx);
    }
    keep |= mask_of_bytes(woken) & lanes;
    // Keep pass and always-on pass: every voice kept by some module in every
    // node that can sleep (gated nodes and gate sources, listed at
    // adoption), every voice in the others.
    auto raise_on = [&](int idx, VoiceMask on) {
        const RenderedGraph::Node& n = nodes[idx];
        const Module* m = n.module;
        if (m->is_passive) return;
        if (m->is_poly && n.voice_collapsed) {
            set_live(n, 0);
        } else {
            raise_voices(g_node_active[n.id], on);
            raise_voices(rows_of(n.module).ext_live, on);
        }
    };
    for (int idx : g.always_on) raise_on(idx, lanes);
    if (keep)
        for (int idx : g.can_sleep) raise_on(idx, keep);
    // The tails, after the keep pass (they read only their own rows, ages
    // and last flags). A voice that every module keeps, voice 0 with it
    // (which the walks give mono and collapsed nodes), is active and kept
    // alive already wherever a walk from a tail would reach, and a kept
    // voice's ring-out age restarts at 0 anyway: its detection would change
    // nothing. Not so for a passive tail (the keep pass leaves it), nor for
    // the own voices above 0 of a collapsed one that rings by itself.
    const VoiceMask kept_everywhere = (keep & 1u) ? keep : 0u;
    for (int idx : s.tails) {
        const Module* m = nodes[idx].module;
        VoiceMask known = kept_everywhere;
        if (m->is_passive) known = 0;
        else if (!m->holds_chain && m->is_poly && nodes[idx].voice_collapsed) known &= 1u;
        if (lanes & ~known) detect_tail_voices(idx, lanes & ~known, frames, s);
    }
    s.tails.clear();
    // Ring-out walk: the node itself (not kept alive from outside), and downstream.
    for (const VoiceRun& r : s.ringing_voices) {
        raise_voices(g_node_active[nodes[r.idx].id], r.voices);
        walk_downstream_voices(s.ring_walk, r.idx, r.voices);
    }
    // Chain walk: the holder, what feeds it and what follows it.
    for (const VoiceRun& r : s.chain_voices) {
        if (!nodes[r.idx].module->is_passive) raise_walked(nodes[r.idx], r.voices);
        for (int k = g.feeder_start[r.idx]; k < g.feeder_start[r.idx + 1]; ++k) {
            const int f = g.feeder_list[k];
            if (!nodes[f].module->is_passive) raise_walked(nodes[f], r.voices);
        }
        walk_downstream_voices(s.chain_walk, r.idx, r.voices);
    }
    keep_reset_modules_asleep();
}

// Sixteen floats x: x[v] := pick(v) for the voices in `lanes`, eight at a time.
template <typename Pick>
inline void update_voice_floats(float* x, VoiceMask lanes, Pick pick) {
    if (!lanes) return;
    for (int h = 0; h < 2; ++h) {
        if (!((lanes >> (8 * h)) & 0xFFu)) continue;
        const F8 old = load8(x + 8 * h);
        store8(x + 8 * h, lanes_of(lanes, 8 * h) ? pick(old, 8 * h) : old);
    }
}

// Ring-out ages and voice notifications in one pass over the nodes of the
// order: the ages read only the sleep flags, which the notifications leave.
void ages_and_notifications_fast(float block_ms, int poly) {
    const VoiceMask lanes = voices_below(poly);
    const VoiceBytes lane_bytes = spread_mask(lanes);
    const F8 step = splat8(block_ms);
    const F8 zero = {};
    const RenderedGraph::Node* const nodes = g_rendered.nodes.data();
    for (int idx : g_rendered.exec_tracked) {
        const RenderedGraph::Node& n = nodes[idx];
        Module* m = n.module;
        const VoiceMask act = mask_of(g_node_active[n.id]);
        const VoiceMask was = mask_of(g_node_was_active[n.id]);
        if (m->has_tail) {
            const VoiceMask ext = mask_of(rows_of(m).ext_live);
            update_voice_floats(g_selfring_age_ms[n.id], lanes, [&](F8 age, int first) {
                return lanes_of(ext, first) ? zero
                                            : (lanes_of(act, first) ? age + step : (lanes_of(was, first) ? age : zero));
            });
        }
        // Active now, and neither active before, woken nor run in this block.
        const VoiceMask wakes =
            mask_of_bytes(load_voices(g_node_active[n.id]) & ~(load_voices(g_node_was_active[n.id]) |
                                                               load_voices(rows_of(m).woken) | load_voices(m->awake_row()))) &
            lanes;
        if (wakes || n.notifies_voice_active) {
            // The module hears of its voices one by one, in the plain order.
            notify_voices(n, block_ms, poly);
            continue;
        }
        update_voice_floats(g_time_asleep_ms[n.id], lanes & ~act, [&](F8 t, int) { return t + step; });
        store_voices(rows_of(m).woken, load_voices(rows_of(m).woken) & ~lane_bytes);
    }
}

}  // namespace

namespace render_internal {

uint64_t* g_node_timing = nullptr;

RenderScratch& rs() {
    static RenderScratch s;
    return s;
}

void gate_wake(int idx, int frames, int poly) {
    RenderedGraph& g = g_rendered;
    RenderedGraph::Node& n = g.nodes[idx];
    Module* m = n.module;
    const int gp = m->gate_port;
    for (int v = 0; v < poly; ++v) {
        if (!m->in_signal(gp, v)) {
            rows_of(m).gate_high[v] = false;
            continue;
        }
        bool hit = false, high_at_end = false;
        for (int k = g.in_start[idx]; k < g.in_start[idx + 1]; ++k) {
            const RenderedGraph::Wire& w = g.wires[g.in_list[k]];
            if (w.c.kind != kCableSignal || w.src < 0 || w.c.dst_port != gp) continue;
            if (static_cast<unsigned>(w.c.src_port) > 15u) continue;
            const Module* s = g.nodes[w.src].module;
            if (static_cast<uint32_t>(w.c.src_port) >= s->num_outputs || !s->out_buffers) continue;
            const float* buf = s->out_buffers + port_offset(w.c.src_port, s->is_poly ? v : 0);
            if (!hit) {
                for (int i = 0; i < frames; ++i)
                    if (buf[i] >= kGate) {
                        hit = true;
                        break;
                    }
            }
            if (frames > 0 && buf[frames - 1] >= kGate) high_at_end = true;
        }
        const int wv = m->is_poly ? v : 0;
        if (!m->awake(wv) && hit && !rows_of(m).gate_high[v]) {
            awake_of(m)[wv] = true;
            rows_of(m).woken[wv] = true;
            m->on_wake(wv, g_time_asleep_ms[n.id][wv]);
            g_time_asleep_ms[n.id][wv] = 0.0f;
            refill_inputs(idx, wv, !m->is_poly, frames, poly);
        }
        rows_of(m).gate_high[v] = high_at_end;
    }
}

// Wakes the connected part of the graph around gate source g for the voices in wake.
void gate_walk(int gidx, const bool* wake, int poly) {
    RenderedGraph& g = g_rendered;
    RenderScratch& s = rs();
    const int gid = g.nodes[gidx].id;
    for (int v = 0; v < poly; ++v)
        if (wake[v]) g_node_active[gid][v] = true;
    WalkState& walk = s.gate_walk;
    walk.next();
    walk.mark(gid);
    s.stack.clear();
    s.visited_list.clear();
    s.stack.push_back(gidx);
    s.visited_list.push_back(gidx);
    auto visit = [&](int other) {
        if (other < 0) return;
        const int oid = g.nodes[other].id;
        if (!in_id_range(oid) || walk.seen(oid)) return;
        // Active from now on. What keeps it alive from outside is worked
        // out at the end of the block, before anything reads it: the module
        // goes on reading the last block's meanwhile.
        if (g.nodes[other].module->is_poly && !g.nodes[other].voice_collapsed) {
            for (int v = 0; v < poly; ++v)
                if (wake[v]) g_node_active[oid][v] = true;
        } else {
            g_node_active[oid][0] = true;
        }
        walk.mark(oid);
        s.visited_list.push_back(other);
        s.stack.push_back(other);
    };
    while (!s.stack.empty()) {
        const int cur = s.stack.back();
        s.stack.pop_back();
        for (int k = g.out_start[cur]; k < g.out_start[cur + 1]; ++k) visit(g.wires[g.out_list[k]].dst);
        for (int k = g.in_start[cur]; k < g.in_start[cur + 1]; ++k) visit(g.wires[g.in_list[k]].src);
    }
    for (int widx : s.visited_list) {
        Module* wm = g.nodes[widx].module;
        if (rows_of(wm).reset_clear_pending) continue;
        const int wid = g.nodes[widx].id;
        const int vcount = wm->is_poly ? poly : 1;
        for (int v = 0; v < vcount; ++v) {
            if (g_node_active[wid][v]) {
                awake_of(wm)[v] = true;
                if (widx != gidx && !g_node_was_active[wid][v] && !rows_of(wm).woken[v]) {
                    wm->on_wake(v, g_time_asleep_ms[wid][v]);
                    g_time_asleep_ms[wid][v] = 0.0f;
                    rows_of(wm).woken[v] = true;
                }
            } else {
                awake_of(wm)[v] = g_node_was_active[wid][v];
            }
        }
    }
}

// Before a tail node runs: the ramps of the rows whose voice stopped
// arriving, added into them; the last frames kept for the next block.
void fade_dropped_inputs(const RenderedGraph::Node& n, bool runs, int frames, int poly, float sample_rate) {
    uint32_t ports = g_input_fade_ports[n.id];
    if (!ports) return;
    Module* m = n.module;
    InputFade* f = g_input_fades + g_input_fade_first[n.id];
    if (!runs) {
        // Asleep, it hears nothing; it wakes to rows that start from 0.
        if (g_input_fade_held[n.id]) {
            std::memset(f, 0, sizeof(InputFade) * static_cast<size_t>(__builtin_popcount(ports)));
            g_input_fade_held[n.id] = false;
        }
        return;
    }
    g_input_fade_held[n.id] = true;
    float* ramp_row = rs().fade_row;
    for (; ports; ports &= ports - 1, ++f) {
        const int p = __builtin_ctz(ports);
        if (m->is_poly)
            for (int v = 0; v < poly; ++v)
                if (!m->awake(v)) f->clear_voice(v);
        f->run(
            frames, poly, sample_rate,
            [&](int v) { return (!m->is_poly || m->awake(v)) && m->input_arrived(p, v); },
            [&](int, int v, InputFade::Ramp ramp, int k) {
                for (int i = 0; i < k; ++i) ramp_row[i] = ramp.at(i);
                add_into_row(m, p, v, ramp_row, k);
            },
            [&](int, int v, bool arrived) { return arrived ? m->in(p, v)[frames - 1] : 0.0f; });
    }
}

void clear_output_fades_now() { g_output_fades.reset(); }

// Starts the ramps of voices that sounded at the end of the last block and
// are silent now and adds every ramp into the sums; keeps each voice's last
// frame for the next block. True when a ramp was added.
bool run_output_fades(const Module* m, int frames, int poly, float sample_rate, float* sum_l, float* sum_r) {
    float* const sums[2] = {sum_l, sum_r};
    return g_output_fades.run(
        frames, poly, sample_rate, [&](int v) { return output_voice_heard(m, v); },
        [&](int c, int, OutputFade::Ramp ramp, int n) {
            float* sum = sums[c];
            for (int i = 0; i < n; ++i) sum[i] += ramp.at(i);
        },
        [&](int c, int v, bool) { return m->in_signal(c, v) ? m->in(c, v)[frames - 1] : 0.0f; });
}

// Rows the render wrote nothing to since it last cleared them hold zeros;
// beyond the frames written a row is zero too.
bool tail_inputs_quiet(const Module* m, int v, int frames, uint32_t ignored, bool plain) {
    if (!m->in_buffers) return true;
    const int stride = std::max(1, frames / 32);
    for (uint32_t p = 0; p < m->num_inputs; ++p) {
        if (p < 32 && (ignored >> p) & 1u) continue;
        const float* b = m->in(static_cast<int>(p), v);
        if (plain) {
            if (examined_above_plain(b, frames, stride)) return false;
            continue;
        }
        if (m->input_known_zero(static_cast<int>(p), v)) continue;
        // A lent row holds the block's frames.
        const int n = rows_of(m).inputs_tracked && !rows_of(m).input_aliased(static_cast<int>(p), v)
                          ? std::min<int>(frames, rows_of(m).in_extent[p][v])
                          : frames;
        if (examined_above(b, n, stride)) return false;
    }
    return true;
}

// The downstream walk's search (the plain form, and the fast one's where the
// list built at adoption is missing).
void walk_downstream(WalkState& walk, int start_idx, int v) {
    RenderedGraph& g = g_rendered;
    RenderScratch& s = rs();
    walk.next();
    walk.mark(g.nodes[start_idx].id);
    s.stack.clear();
    s.stack.push_back(start_idx);
    while (!s.stack.empty()) {
        const int cur = s.stack.back();
        s.stack.pop_back();
        for (int k = g.out_start[cur]; k < g.out_start[cur + 1]; ++k) {
            const int d = g.wires[g.out_list[k]].dst;
            if (d < 0) continue;
            const int did = g.nodes[d].id;
            if (!in_id_range(did) || walk.seen(did)) continue;
            walk.mark(did);
            s.stack.push_back(d);
            if (!g.nodes[d].module->is_passive) set_live(g.nodes[d], walk_voice(g.nodes[d], v));
        }
    }
}

// Modules waiting for a reset's clear stay asleep whatever keeps the rest alive.
void keep_reset_modules_asleep() {
    if (!reset_clears_pending()) return;
    for (const RenderedGraph::Node& n : g_rendered.nodes) {
        if (!in_id_range(n.id) || !rows_of(n.module).reset_clear_pending) continue;
        std::memset(g_node_active[n.id], 0, sizeof g_node_active[n.id]);
        std::memset(rows_of(n.module).ext_live, 0, sizeof rows_of(n.module).ext_live);
    }
}

// One node's voice notifications, voice by voice.
void notify_voices(const RenderedGraph::Node& n, float block_ms, int poly) {
    Module* m = n.module;
    for (int v = 0; v < poly; ++v) {
        if (!g_node_active[n.id][v]) {
            g_time_asleep_ms[n.id][v] += block_ms;
        } else if (!g_node_was_active[n.id][v] && !rows_of(m).woken[v] && !m->awake(v)) {
            // Only a voice that did not run in this block has slept; one
            // that ran its grace block is not woken again.
            m->on_wake(v, g_time_asleep_ms[n.id][v]);
            g_time_asleep_ms[n.id][v] = 0.0f;
        }
        m->set_voice_active(v, g_node_active[n.id][v]);
        rows_of(m).woken[v] = false;
    }
}

bool output_fades_running() { return g_output_fades.any; }

}  // namespace render_internal

int render_max_frames_seen() { return rs().max_frames_seen; }

size_t render_clear_budget_floats() {
    // About 256 KiB: a few microseconds, whatever the patch.
    constexpr size_t kFloor = size_t{1} << 16;
    const size_t last = rs().last_block_floats;
    return last > kFloor ? last : kFloor;
}


void set_node_process_timing(uint64_t* table) { g_node_timing = table; }

void clear_output_fades() {
    clear_output_fades_now();
    std::memset(g_input_fades, 0, sizeof(InputFade) * static_cast<size_t>(g_input_fades_used));
}

void process_audio(float* out, int channels, int frames, float sample_rate) {
    if (frames < 1) return;
    if (frames > kMaxFrames) frames = kMaxFrames;
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
    // The thread clock costs a system call (microseconds on a virtual
    // machine), so a block reads it once, at its end: the block's processor
    // time runs from the end of this thread's previous block, and is at most
    // the block's monotonic time, so what the thread did between blocks adds
    // no more than the block's own time spent preempted. A thread's first
    // block reads it at its start as well.
    bool cpu_ok = true, mono_ok = true;
    const int64_t cpu_start = t_cpu_block_end >= 0 ? t_cpu_block_end : now_ns(CLOCK_THREAD_CPUTIME_ID, cpu_ok);
    const int64_t mono_start = now_ns(CLOCK_MONOTONIC, mono_ok);
    g_hid_state.block_start_ns.store(mono_start, std::memory_order_release);
    lock_waits_watch_this_thread();
    g_hid_state.decode_pending_events();

    // Lent rows last until the next block starts (between blocks an input
    // row reads what the copy would have left there); the sources write
    // theirs again in this block, and adoption may remove them.
    for (Module* m : g_rendered.lent_to) rows_of(m).drop_input_aliases();
    g_rendered.lent_to.clear();
    RenderScratch& s = rs();
    if (frames > s.max_frames_seen) s.max_frames_seen = frames;
    carry_out_render_requests(s.max_frames_seen);

    // The exchange (a locked instruction) only when the plain load finds a change.
    if (g_graph_coherent.load(std::memory_order_acquire) && g_graph_dirty.load(std::memory_order_relaxed) &&
        g_graph_dirty.exchange(false)) {
        adopt_graph();
        assign_input_fades();
    }
    continue_reset_clears();

    const int poly = Module::polyphony();
    const bool plain = plain_render_paths();
    dispatch_midi_input();
    if (plain) {
        prepare_inputs();
        set_awake_flags(poly);
    } else {
        prepare_inputs_fast(poly);
    }
    inject_pending_events();
    // Every node the loop runs has its stale rows zeroed before it runs.
    script_ledger_begin(frames, sample_rate);
    const bool stale_left = plain ? (run_nodes(frames, sample_rate, poly), true) : run_nodes_fast(frames, sample_rate, poly);
    script_ledger_end();
    if (stale_left)
        for (int idx : g_rendered.exec_unique) {
            NodeRows& r = rows_of(g_rendered.nodes[idx].module);
            if (r.in_stale_rows) r.clear_stale_inputs();
        }
    if (!g_daw_mode.load(std::memory_order_relaxed) && out) {
        if (plain) mix_output_plain(out, channels, frames, poly, sample_rate);
        else mix_output_fast(out, channels, frames, poly, sample_rate);
    }
    const float block_ms = sample_rate > 0.0f ? static_cast<float>(frames) / sample_rate * 1000.0f : 0.0f;
    if (plain) {
        activity_bookkeeping_plain(frames, poly);
        ring_out_ages(block_ms, poly);
        voice_notifications(block_ms, poly);
    } else {
        activity_bookkeeping_fast(frames, poly);
        ages_and_notifications_fast(block_ms, poly);
    }
    s.last_block_floats = s.block_floats;
    s.block_floats = 0;

    if (g_transport_playing.load(std::memory_order_relaxed) && sample_rate > 0.0f) {
        const double adv = static_cast<double>(global_bpm.load(std::memory_order_relaxed)) / 60.0 /
                           static_cast<double>(sample_rate) * static_cast<double>(frames);
        g_transport_beat_position.store(g_transport_beat_position.load(std::memory_order_relaxed) + adv,
                                        std::memory_order_relaxed);
    }

    bool cpu_end_ok = true, mono_end_ok = true;
    const int64_t cpu_end = now_ns(CLOCK_THREAD_CPUTIME_ID, cpu_end_ok);
    const int64_t mono_end = now_ns(CLOCK_MONOTONIC, mono_end_ok);
    t_cpu_block_end = cpu_end_ok ? cpu_end : -1;
    const int64_t mono_used = mono_end - mono_start;
    int64_t used_ns = mono_used;
    if (cpu_ok && cpu_end_ok && cpu_end >= cpu_start) {
        used_ns = cpu_end - cpu_start;
        if (mono_ok && mono_end_ok && mono_used >= 0 && used_ns > mono_used) used_ns = mono_used;
    }
    const double used_ms = used_ns / 1e6;
    const float load = g_cpu_load.load(std::memory_order_relaxed);
    if (block_ms > 0.0f) g_cpu_load.store(load * 0.95f + static_cast<float>(used_ms / block_ms * 100.0) * 0.05f);
    else g_cpu_load.store(load * 0.95f);
    lock_waits_end_block();
}

}  // namespace tovra
