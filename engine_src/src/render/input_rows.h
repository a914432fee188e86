// Reading a module's input rows without touching what holds no data: an
// inlet the module lacks, or a row of a rendered node that the render wrote
// nothing to since it last cleared it, is known to hold zeros.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "module.h"

namespace tovra {

inline bool input_row_known_zero(const Module& m, int port, int voice) {
    if (port < 0 || static_cast<uint32_t>(port) >= m.num_inputs || !m.in_buffers) return true;
    return m.input_known_zero(port, voice);
}

// True when frames [0, n) of the row hold one finite value, bit for bit
// (returned in value); a row known to be zero is not read.
inline bool input_row_constant(const Module& m, int port, int voice, int n, float& value) {
    if (input_row_known_zero(m, port, voice)) {
        value = 0.0f;
        return true;
    }
    const float* row = m.in(port, voice);
    value = row[0];
    // Each sample equals the next one exactly when the row compares equal
    // to itself shifted by one.
    return std::isfinite(value) && (n < 2 || std::memcmp(row, row + 1, sizeof(float) * (n - 1)) == 0);
}

}  // namespace tovra
