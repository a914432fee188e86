// What the render keeps per node about the node's port rows: the reserved
// port store, the rows the application thread has pre-touched, the shape the
// queued resizes lead to, the rows lent from a source for one block and, per
// row and voice, the frames the render has written since it last cleared,
// and the render's per-voice flags of the node.
// Held inside each Module, where only the render reaches it (rows_of in
// render/node_access.h); a module reads its rows through Module::in(), which
// consults only the part that NodeRowsHead holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "node_rows_head.h"
#include "port_layout.h"

namespace tovra {

struct NodeRows : NodeRowsHead {
    // Port storage: both blocks stay reserved for the module's life;
    // in_buffers/out_buffers point into them while the count is above 0.
    float* in_store = nullptr;
    float* out_store = nullptr;
    // The application thread has pre-touched rows below in_ready / out_ready
    // for voices below ready_voices and frames below ready_frames (graph lock).
    uint8_t in_ready = 0;
    uint8_t out_ready = 0;
    uint8_t ready_voices = 0;
    // The output rows below out_ready are written for the voices below
    // out_voices (at most ready_voices); the voices above were only read.
    uint8_t out_voices = 0;
    uint16_t ready_frames = 0;
    // Bit p: input row p (below in_ready) is written over that region, its
    // pages the node's own. The other input rows below in_ready were only
    // read there: their pages map the system's shared zero page, which costs
    // no memory, and nothing writes them (no wire ends there and the module
    // leaves its inputs alone). A row only ever joins this set.
    uint16_t in_owned = 0;
    // The shape once the queued resizes are applied (application thread, graph lock).
    uint8_t declared_in = 0;
    uint8_t declared_out = 0;
    // The node renders voice 0 only (is_poly is clear and the class does not
    // write every voice anyway): only voice 0 of its outputs is written from
    // now on. Application thread, graph lock: engine_set_poly writes the
    // other voices before it sets is_poly.
    bool mono_outputs = false;
    // A soft reset too big for one block left this node's buffers to be
    // cleared at a later block start; until then the render keeps it silent
    // and asleep. Render thread (and the soft reset, graph lock held).
    bool reset_clear_pending = false;
    // Bit p: the render set an in_signal(p, v) flag / filled midi_in[p] since
    // the block start last cleared them, so that the next one clears only those.
    uint16_t in_signal_rows = 0;
    uint16_t midi_in_rows = 0;
    // Bit p: input row p has lent voices this block (NodeRowsHead has the rest).
    uint16_t in_alias_rows = 0;
    // Output rows below out_rows_written were written up to out_extent[v]
    // frames per voice; bit p of in_dirty_rows: in_extent[p] has some.
    uint8_t out_rows_written = 0;
    uint32_t in_dirty_rows = 0;
    // Per input row and voice: frames written before the block start and not
    // yet zeroed (see defer_clear_written_inputs); bit p: row p has some.
    uint32_t in_stale_rows = 0;
    uint16_t in_stale[kMaxPorts][kMaxVoices] = {};

    // Per voice, written by the block render: woken in this block (on_wake
    // already called), the gate inlet high at the end of the previous block
    // (edge detection). Kept alive from outside is in NodeRowsHead.
    bool woken[kMaxVoices] = {};
    bool gate_high[kMaxVoices] = {};
    // The render has zeroed all outputs of this sleeping node and skips it
    // until it runs again.
    bool outputs_zeroed = false;

    // Render thread: row (port, voice) reads src's row for this block.
    void alias_input(int port, int voice, const float* src_row0, bool poly_src) {
        alias_input_voices(port, 1u << voice, src_row0, poly_src);
    }
    // The same for every voice in the mask `voices` (none: nothing changes).
    void alias_input_voices(int port, uint32_t voices, const float* src_row0, bool poly_src) {
        if (!voices) return;
        const uint16_t bit = static_cast<uint16_t>(1u << port);
        in_alias_base[port] = src_row0;
        in_alias_poly = poly_src ? (in_alias_poly | bit) : (in_alias_poly & ~bit);
        in_alias_rows |= bit;
        in_alias_voices[port] |= static_cast<uint16_t>(voices);
    }
    // The voices in mask read their own rows again (all ports).
    void unalias_voices(uint32_t mask) {
        for (uint32_t rows = in_alias_rows; rows; rows &= rows - 1)
            in_alias_voices[__builtin_ctz(rows)] &= static_cast<uint16_t>(~mask);
    }
    // Render thread, end of block: every row reads its own storage again.
    void drop_input_aliases() {
        // Only rows with a bit in in_alias_rows have lent voices.
        std::memset(in_alias_voices, 0, sizeof in_alias_voices);
        in_alias_rows = 0;
    }

    // What the render has written since it last cleared: per input row and
    // voice the frames written, per voice the frames written to the outputs
    // (all `outputs` rows).
    void note_input_written(int port, int voice, int frames) {
        uint16_t& e = in_extent[port][voice];
        if (e < frames) e = static_cast<uint16_t>(frames);
        in_dirty_rows |= 1u << port;
    }
    void note_outputs_written(int voices, int frames, uint32_t outputs) {
        for (int v = 0; v < voices; ++v)
            if (out_extent[v] < frames) out_extent[v] = static_cast<uint16_t>(frames);
        if (out_rows_written < outputs) out_rows_written = static_cast<uint8_t>(outputs);
    }
    // The same, with the frames written per voice given for all sixteen (0
    // for a voice not written).
    void note_outputs_written(const uint16_t (&frames)[kMaxVoices], uint32_t outputs) {
        typedef uint16_t U16 __attribute__((vector_size(32)));
        static_assert(sizeof(U16) == sizeof out_extent, "all voices in one vector");
        U16 e, f;
        std::memcpy(&e, out_extent, sizeof e);
        std::memcpy(&f, frames, sizeof f);
        e = e < f ? f : e;
        std::memcpy(out_extent, &e, sizeof e);
        if (out_rows_written < outputs) out_rows_written = static_cast<uint8_t>(outputs);
    }
    // Zeroes exactly what was written since the last clear (all voices, or one).
    void clear_written_inputs();
    void clear_written_inputs(int voice);
    // Block start: what was written becomes stale instead of being zeroed.
    // The first wire to write a stale row this block stores into it (zeroing
    // what lies beyond its frames), and what is still stale is zeroed before
    // the module runs (clear_stale_inputs), so the module reads the same rows.
    void defer_clear_written_inputs();
    void clear_stale_inputs();
    void clear_written_outputs();
    void clear_written_outputs(int voice);
    bool outputs_written(int voice) const { return out_extent[voice] != 0; }
    // Floats a clear of everything written since the last clear would zero.
    size_t written_floats() const;
    // The port blocks are gone: nothing is reserved, ready or written.
    void forget_store();
};

// Module keeps a NodeRows in storage of its own (Module::rows_), constructs it
// there and never destroys it.
static_assert(sizeof(NodeRows) <= kNodeRowsBytes, "NodeRows outgrew kNodeRowsBytes (node_rows_head.h)");
static_assert(alignof(NodeRows) <= kNodeRowsAlign, "NodeRows needs more than kNodeRowsAlign");
static_assert(std::is_trivially_destructible_v<NodeRows>, "Module never destroys its NodeRows");

}  // namespace tovra
