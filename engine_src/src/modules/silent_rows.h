// Silent output rows kept across blocks: a module whose voice renders exact
// +0.0f (all of its sources known to be zero) writes the zeros once and then
// leaves the rows as they are while the voice stays silent.
#pragma once

#include <cstdint>
#include <cstring>

#include "module.h"

namespace tovra {

// True when x is +0.0f bit for bit (a -0.0f or a NaN is a value to write).
inline bool is_plus_zero(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits == 0u;
}

// True when input rows [0, rows) of voice v are all known to be zero.
inline bool input_rows_known_zero(const Module& m, int rows, int v) {
    for (int r = 0; r < rows; ++r)
        if (!input_row_known_zero(m, r, v)) return false;
    return true;
}

// Per voice: how many leading frames of output rows [0, ports) the module
// left holding +0.0f. The render only ever clears output rows, so what the
// module zeroed stays zero until the module writes there again.
class SilentRows {
public:
    // Voice v renders +0.0f on output ports [0, ports) for frames [0, frames):
    // writes them unless they already hold it. A port the module lacks is passed over.
    void write(Module& m, int v, int ports, int frames) {
        if (ports != ports_) {
            for (uint16_t& z : zero_) z = 0;
            ports_ = ports;
        }
        if (zero_[v] >= frames) return;
        for (int p = 0; p < ports; ++p)
            if (float* row = output_row(m, p, v)) std::memset(row, 0, sizeof(float) * static_cast<size_t>(frames));
        zero_[v] = static_cast<uint16_t>(frames);
    }
    // Voice v wrote something else into its rows.
    void forget(int v) { zero_[v] = 0; }
    // Every voice wrote something else (a reset, a port layout change).
    void forget_all() {
        for (uint16_t& z : zero_) z = 0;
    }

private:
    uint16_t zero_[kMaxVoices] = {};
    int ports_ = -1;
};

}  // namespace tovra
