// The part of the render's rows of a node that Module's inline reads consult
// on every call: which input rows are lent from a source for this block and
// where they read, how many frames the render has written per row, and which
// voices something outside the node kept alive.
// NodeRows (render/node_rows.h) begins with it; Module keeps the whole of
// NodeRows in storage of its own, sized here, and reaches this part only from
// in(), the port views and the const accessors. A module never names either.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port_layout.h"

namespace tovra {

struct NodeRowsHead {
    // Set when the node enters the rendered graph: from then on the render is
    // the only writer of its input rows, so their written extents are exact.
    bool inputs_tracked = false;
    // Lent rows (render thread, within one block): bit v of
    // in_alias_voices[p] set: row (p, v) reads in_alias_base[p], plus v rows
    // when bit p of in_alias_poly is set.
    uint16_t in_alias_poly = 0;
    uint16_t in_alias_voices[kMaxPorts] = {};
    const float* in_alias_base[kMaxPorts] = {};
    // Frames the render has written since it last cleared: per voice to the
    // outputs, per input row and voice to the inputs.
    uint16_t out_extent[kMaxVoices] = {};
    uint16_t in_extent[kMaxPorts][kMaxVoices] = {};
    // Per voice: kept alive in the last block by something other than the
    // node's own ring-out, worked out by the render at the end of each block
    // (the module reads it through kept_alive_from_outside()).
    bool ext_live[kMaxVoices] = {};

    // Row (port, voice) reads the source row the render lent it this block.
    bool input_aliased(int port, int voice) const { return (in_alias_voices[port] >> voice) & 1u; }
    const float* aliased_row(int port, int voice) const {
        return in_alias_base[port] + (((in_alias_poly >> port) & 1u) ? port_offset(0, voice) : 0);
    }
    // True when input row (port, voice) is known to hold zeros without
    // reading it: the render wrote nothing there since it last cleared.
    bool input_known_zero(int port, int voice) const {
        return inputs_tracked && in_extent[port][voice] == 0 && !input_aliased(port, voice);
    }
};

// The room every Module keeps for its NodeRows; render/node_rows.h checks
// that NodeRows fits.
inline constexpr size_t kNodeRowsBytes = 1320;
inline constexpr size_t kNodeRowsAlign = alignof(void*);

}  // namespace tovra
