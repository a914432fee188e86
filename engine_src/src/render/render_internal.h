// What the block render's two forms share: the scratch it keeps across
// blocks, its thresholds and the small steps both forms take the same way,
// and the steps of one form the other calls. The fast form and
// process_audio() live in process_audio.cpp, the plain form (the tests'
// reference) in process_plain.cpp. Render thread only; render code only.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "dsp/float8.h"
#include "engine_graph.h"
#include "module.h"
#include "port_layout.h"
#include "render/node_access.h"
#include "render/render_graph.h"
#include "render/voice_masks.h"
#include "resident_pages.h"

namespace tovra {
namespace render_internal {

// Per-node process() times, when a table is given (set between blocks only).
extern uint64_t* g_node_timing;

// The monotonic clock in nanoseconds.
inline uint64_t steady_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// A wire's peak above it marks in_signal; a tail's output or input above it
// is alive; gate samples at or above it are high.
constexpr float kSignalPresence = 1e-6f;
constexpr float kActivity = 1e-4f;
constexpr float kGate = 0.5f;

struct WalkState {
    uint32_t gen = 0;
    uint32_t visited[kMaxNodeIds] = {};

    void next() {
        if (gen == UINT32_MAX) {
            std::memset(visited, 0, sizeof visited);
            gen = 0;
        }
        ++gen;
    }
    bool seen(int id) const { return visited[id] == gen; }
    void mark(int id) { visited[id] = gen; }
};

// A node and some of its voices.
struct VoiceRun {
    int idx;
    VoiceMask voices;
};

struct RenderScratch {
    WalkState gate_walk, ring_walk, chain_walk;
    std::vector<int> stack, visited_list;
    std::vector<std::pair<int, int>> self_ringing, chain;
    // Tail voices that sound while their inputs do too (plain form).
    std::vector<std::pair<int, int>> loud_tails;
    std::vector<VoiceRun> ringing_voices, chain_voices;
    std::vector<int> tails;  // the tail nodes of a block's detection
    // The device mix's gains for the pan they were worked out for.
    float gain_pan = 0.0f, gain_l = 0.0f, gain_r = 0.0f;
    bool gains_known = false;
    std::vector<PendingEventInjection> injections;
    bool keep[kMaxVoices] = {};
    int max_frames_seen = 0;
    // Floats the node loop wrote (outputs of the nodes that ran, wire sums),
    // this block and the last: the measure of a reset's clear budget.
    size_t block_floats = 0;
    size_t last_block_floats = 0;
    float sum_l[kMaxFrames] = {};
    float sum_r[kMaxFrames] = {};
    float fade_row[kMaxFrames] = {};

    RenderScratch() {
        reserve_resident(stack, 4096);
        reserve_resident(visited_list, 4096);
        reserve_resident(self_ringing, 1024);
        reserve_resident(chain, 1024);
        reserve_resident(loud_tails, 1024);
        reserve_resident(ringing_voices, 1024);
        reserve_resident(tails, 4096);
        reserve_resident(chain_voices, 1024);
        reserve_resident(injections, 256);
    }
};

inline bool in_id_range(int id) { return id >= 0 && id < kMaxNodeIds; }

// The largest of eight lanes that hold no NaN (the order of the steps is free).
inline float lanes_max(F8 v) {
    typedef float V4 __attribute__((vector_size(16)));
    V4 lo = __builtin_shufflevector(v, v, 0, 1, 2, 3);
    const V4 hi = __builtin_shufflevector(v, v, 4, 5, 6, 7);
    lo = hi > lo ? hi : lo;
    const V4 b = __builtin_shufflevector(lo, lo, 2, 3, 0, 1);
    lo = b > lo ? b : lo;
    const V4 c = __builtin_shufflevector(lo, lo, 1, 0, 3, 2);
    lo = c > lo ? c : lo;
    return lo[0];
}

// What sum_with_peak does with dst: adds src into it, stores 0 + src (what
// adding src to a zeroed row gives, bit for bit), or leaves it alone.
enum class SumMode { kAdd, kStore, kPeakOnly };

// Adds src into dst for n frames (see SumMode) and returns the peak
// magnitude of src. max(|x|, peak) keeps the peak for a NaN sample, as the
// scalar compare does. Eight floats a vector (two halves where the machine
// has no wide vectors); the peak lanes only ever take a larger magnitude, so
// a NaN never enters them and the order of the lanes' final max is free.
template <SumMode kMode>
inline float sum_with_peak(float* __restrict dst, const float* __restrict src, int n) {
    const I8 abs_mask = I8{} + 0x7FFFFFFF;
    F8 pk0 = {}, pk1 = {};
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const F8 s0 = load8(src + i), s1 = load8(src + i + 8);
        F8 d0 = {}, d1 = {};
        if constexpr (kMode == SumMode::kAdd) {
            d0 = load8(dst + i);
            d1 = load8(dst + i + 8);
        }
        if constexpr (kMode != SumMode::kPeakOnly) {
            store8(dst + i, d0 + s0);
            store8(dst + i + 8, d1 + s1);
        }
        const F8 a0 = (F8)((I8)s0 & abs_mask), a1 = (F8)((I8)s1 & abs_mask);
        pk0 = a0 > pk0 ? a0 : pk0;
        pk1 = a1 > pk1 ? a1 : pk1;
    }
    float peak = lanes_max(pk1 > pk0 ? pk1 : pk0);
    for (; i < n; ++i) {
        if constexpr (kMode != SumMode::kPeakOnly) dst[i] = (kMode == SumMode::kStore ? 0.0f : dst[i]) + src[i];
        const float a = std::fabs(src[i]);
        peak = a > peak ? a : peak;
    }
    return peak;
}

inline void raise_level(float* levels, int id, float value) {
    if (levels && in_id_range(id) && value > levels[id]) levels[id] = value;
}

// dst[v] := a[v] or b[v] for the voices below n, sixteen at a time for all
// sixteen (a bool is one byte holding 0 or 1).
inline void or_voices(bool* dst, const bool* a, const bool* b, int n) {
    if (n == kMaxVoices) {
        typedef uint8_t B16 __attribute__((vector_size(16)));
        B16 x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        x |= y;
        std::memcpy(dst, &x, sizeof x);
        return;
    }
    for (int v = 0; v < n; ++v) dst[v] = a[v] || b[v];
}

// Voice v of the node: active for the coming block and kept alive from
// outside (its own ring-out aside).
inline void set_live(const RenderedGraph::Node& n, int v) {
    g_node_active[n.id][v] = true;
    rows_of(n.module).ext_live[v] = true;
}

// The voice a keep-alive reaches in a module: v, or voice 0 for a mono
// module in the walks and for a collapsed polyphonic one.
inline int walk_voice(const RenderedGraph::Node& n, int v) { return (n.module->is_poly && !n.voice_collapsed) ? v : 0; }

// Adds src into input row (port, v) of d, or stores it into a row the block
// start left stale, notes the row written and raises its signal flag;
// returns src's peak magnitude.
inline float add_into_row(Module* d, int port, int v, const float* src, int frames) {
    float* dst = d->in(port, v);
    uint16_t& stale = rows_of(d).in_stale[port][v];
    float peak;
    if (stale) {
        // The first write to a row the block start left stale.
        peak = sum_with_peak<SumMode::kStore>(dst, src, frames);
        if (stale > frames) std::memset(dst + frames, 0, sizeof(float) * (stale - frames));
        stale = 0;
    } else {
        peak = sum_with_peak<SumMode::kAdd>(dst, src, frames);
    }
    rows_of(d).note_input_written(port, v, frames);
    if (peak > kSignalPresence) {
        in_signal_of(d)[port][v] = true;
        rows_of(d).in_signal_rows |= static_cast<uint16_t>(1u << port);
    }
    return peak;
}

// The module's process, timed into timing[id] when a table is given.
inline void call_process(Module* m, int id, uint64_t* timing, int frames, float sample_rate) {
    if (!timing) return m->process(frames, sample_rate);
    const uint64_t t0 = steady_ns();
    m->process(frames, sample_rate);
    timing[id] += steady_ns() - t0;
}

// A node that does not run has its outputs zeroed once and is skipped until
// it runs again; one that runs is processed. Returns whether its outputs
// were zeroed when it ran (false when it did not run).
inline bool run_or_rest(Module* m, bool runs, int id, uint64_t* timing, int frames, float sample_rate) {
    if (!runs) {
        if (!rows_of(m).outputs_zeroed) {
            rows_of(m).clear_written_outputs();
            rows_of(m).outputs_zeroed = true;
        }
        return false;
    }
    const bool was_zeroed = rows_of(m).outputs_zeroed;
    rows_of(m).outputs_zeroed = false;
    call_process(m, id, timing, frames, sample_rate);
    return was_zeroed;
}

// A voice reaches the device when a signal wire brought it to either inlet.
inline bool output_voice_heard(const Module* m, int v) { return m->in_signal(0, v) || m->in_signal(1, v); }

// Whether some examined frame of the row (every stride-th frame from 0,
// below n) has a magnitude above kActivity: the plain form, frame by frame.
inline bool examined_above_plain(const float* b, int n, int stride) {
    for (int i = 0; i < n; i += stride)
        if (std::fabs(b[i]) > kActivity) return true;
    return false;
}

// The scratch, built when the library loads (the fast form holds it as a reference).
RenderScratch& rs();

// Shared steps, in process_audio.cpp.

// The gate inlet's rising edges wake the node's voices (inputs refilled).
void gate_wake(int idx, int frames, int poly);
// Wakes the connected part of the graph around gate source gidx for the voices in wake.
void gate_walk(int gidx, const bool* wake, int poly);
// Before a tail node runs: the fades of the input rows whose voice stopped arriving.
void fade_dropped_inputs(const RenderedGraph::Node& n, bool runs, int frames, int poly, float sample_rate);
// The device mix's fades: dropped, running (some last frame or ramp not 0),
// and one block of them (see VoiceFade::run).
void clear_output_fades_now();
bool output_fades_running();
bool run_output_fades(const Module* m, int frames, int poly, float sample_rate, float* sum_l, float* sum_r);
// Whether voice v's inputs (but the ignored ports) are quiet at the examined frames.
bool tail_inputs_quiet(const Module* m, int v, int frames, uint32_t ignored, bool plain);
// The downstream walk from a ringing tail or a sounding chain holder, for voice v.
void walk_downstream(WalkState& walk, int start_idx, int v);
void keep_reset_modules_asleep();
// One node's voice notifications at the end of a block, voice by voice.
void notify_voices(const RenderedGraph::Node& n, float block_ms, int poly);

// The plain form's steps, in process_plain.cpp.

void prepare_inputs();
void set_awake_flags(int poly);
void run_nodes(int frames, float sample_rate, int poly);
void mix_output_plain(float* out, int channels, int frames, int poly, float sample_rate);
void activity_bookkeeping_plain(int frames, int poly);
void ring_out_ages(float block_ms, int poly);
void voice_notifications(float block_ms, int poly);

}  // namespace render_internal
}  // namespace tovra
