#include "render/node_rows.h"

#include <cstring>
#include <new>

#include "module.h"
#include "render/node_access.h"
#include "render/port_blocks.h"
#include "render/voice_masks.h"

namespace tovra {

void NodeRows::forget_store() {
    in_store = out_store = nullptr;
    in_ready = out_ready = 0;
    in_owned = 0;
    out_voices = 0;
    ready_voices = 0;
    ready_frames = 0;
    declared_in = declared_out = 0;
    out_rows_written = 0;
    in_dirty_rows = 0;
    in_stale_rows = 0;
    drop_input_aliases();
    std::memset(out_extent, 0, sizeof out_extent);
    std::memset(in_extent, 0, sizeof in_extent);
    std::memset(in_stale, 0, sizeof in_stale);
}

void NodeRows::defer_clear_written_inputs() {
    // Per voice: stale := the larger of stale and written (a voice not
    // written keeps its stale frames), written := 0; a row at a time.
    typedef uint16_t U16 __attribute__((vector_size(32)));
    static_assert(sizeof(U16) == sizeof in_extent[0], "one row of voices per vector");
    for (uint32_t rows = in_dirty_rows; rows; rows &= rows - 1) {
        const int p = __builtin_ctz(rows);
        U16 e, st;
        std::memcpy(&e, in_extent[p], sizeof e);
        std::memcpy(&st, in_stale[p], sizeof st);
        st = st < e ? e : st;
        std::memcpy(in_stale[p], &st, sizeof st);
        std::memset(in_extent[p], 0, sizeof in_extent[p]);
        in_stale_rows |= 1u << p;
    }
    in_dirty_rows = 0;
}

namespace {

// Zeroes the written extent of voice v's row of each port set in rows, and
// forgets the extents.
void zero_input_rows(float* store, uint32_t rows, uint16_t (&extents)[kMaxPorts][kMaxVoices], int v) {
    for (; rows; rows &= rows - 1) {
        const int p = __builtin_ctz(rows);
        uint16_t& e = extents[p][v];
        if (!e) continue;
        std::memset(store + port_offset(p, v), 0, sizeof(float) * e);
        e = 0;
    }
}

// The same for every voice.
void zero_input_rows(float* store, uint32_t rows, uint16_t (&extents)[kMaxPorts][kMaxVoices]) {
    if (!rows) return;
    for (int v = 0; v < kMaxVoices; ++v) zero_input_rows(store, rows, extents, v);
}

// Floats in the written extents of the ports set in rows, all voices.
size_t written_input_floats(uint32_t rows, const uint16_t (&extents)[kMaxPorts][kMaxVoices]) {
    size_t n = 0;
    for (; rows; rows &= rows - 1) {
        const int p = __builtin_ctz(rows);
        for (int v = 0; v < kMaxVoices; ++v) n += extents[p][v];
    }
    return n;
}

int clamp_rows(int rows) { return rows < 0 ? 0 : (rows > kMaxPorts ? kMaxPorts : rows); }

}  // namespace

void NodeRows::clear_stale_inputs() {
    // Only the voices with stale frames are visited.
    for (uint32_t rows = in_stale_rows; rows; rows &= rows - 1) {
        const int p = __builtin_ctz(rows);
        for (uint32_t voices = nonzero_mask(in_stale[p]); voices; voices &= voices - 1) {
            const int v = __builtin_ctz(voices);
            std::memset(in_store + port_offset(p, v), 0, sizeof(float) * in_stale[p][v]);
            in_stale[p][v] = 0;
        }
    }
    in_stale_rows = 0;
}

void NodeRows::clear_written_inputs() {
    clear_stale_inputs();
    zero_input_rows(in_store, in_dirty_rows, in_extent);
    in_dirty_rows = 0;
}

void NodeRows::clear_written_inputs(int voice) {
    zero_input_rows(in_store, in_stale_rows, in_stale, voice);
    zero_input_rows(in_store, in_dirty_rows, in_extent, voice);
}

void NodeRows::clear_written_outputs(int voice) {
    uint16_t& e = out_extent[voice];
    if (!e) return;
    for (int p = 0; p < out_rows_written; ++p) std::memset(out_store + port_offset(p, voice), 0, sizeof(float) * e);
    e = 0;
}

void NodeRows::clear_written_outputs() {
    for (int v = 0; v < kMaxVoices; ++v) clear_written_outputs(v);
}

size_t NodeRows::written_floats() const {
    const size_t n = written_input_floats(in_dirty_rows, in_extent) + written_input_floats(in_stale_rows, in_stale);
    size_t out = 0;
    for (int v = 0; v < kMaxVoices; ++v) out += out_extent[v];
    return n + out * out_rows_written;
}

// The port store belongs to the render's rows; the module's operations on it,
// and the constructor that places the rows in the module, are kept beside them.
Module::Module() { ::new (static_cast<void*>(rows_)) NodeRows(); }

void Module::release_ports() {
    NodeRows& r = rows_of(*this);
    port_block_release(r.in_store);
    port_block_release(r.out_store);
    r.forget_store();
    in_buffers = nullptr;
    out_buffers = nullptr;
    num_inputs = 0;
    num_outputs = 0;
}

void Module::allocate_ports(int inputs, int outputs, bool pretouch) {
    release_ports();
    inputs = clamp_rows(inputs);
    outputs = clamp_rows(outputs);
    float* a = port_block_reserve();
    float* b = nullptr;
    try {
        b = port_block_reserve();
    } catch (...) {
        port_block_release(a);
        throw;
    }
    NodeRows& r = rows_of(*this);
    r.in_store = a;
    r.out_store = b;
    r.declared_in = static_cast<uint8_t>(inputs);
    r.declared_out = static_cast<uint8_t>(outputs);
    if (pretouch) {
        // Nothing tells here which inputs will be wired: all of them are written.
        const PretouchPlan plan =
            plan_pretouch(this, inputs, outputs, pretouch_voices(), port_pretouch_frames(), 0xFFFFu);
        run_pretouch(plan);
        commit_pretouch(plan);
    }
    in_buffers = inputs > 0 ? a : nullptr;
    out_buffers = outputs > 0 ? b : nullptr;
    num_inputs = static_cast<uint32_t>(inputs);
    num_outputs = static_cast<uint32_t>(outputs);
}

void set_port_counts(Module& m, int inputs, int outputs) {
    const NodeRows& r = rows_of(m);
    inputs = clamp_rows(inputs);
    outputs = clamp_rows(outputs);
    if (inputs > r.in_ready) inputs = r.in_ready;
    if (outputs > r.out_ready) outputs = r.out_ready;
    m.in_buffers = inputs > 0 ? r.in_store : nullptr;
    m.out_buffers = outputs > 0 ? r.out_store : nullptr;
    m.num_inputs = static_cast<uint32_t>(inputs);
    m.num_outputs = static_cast<uint32_t>(outputs);
}

}  // namespace tovra
