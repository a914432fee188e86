// What a voice's gate inlet does over a block, read without stepping the
// voice: the modules that skip a silent voice ask whether its gate can have
// risen in the block.
#pragma once

#include "module.h"

namespace tovra {

// True when no frame of [0, n) of input row (port, voice) reaches 0.5: a gate
// that stays low for the whole block (a NaN reads low, as every gate rule has
// it). `last` is the row's last frame (0 for a row known to be zero), which a
// voice keeps as its previous gate value.
inline bool gate_row_stays_low(const Module& m, int port, int voice, int n, float& last) {
    if (n < 1 || input_row_known_zero(m, port, voice)) {
        last = 0.0f;
        return true;
    }
    const float* row = input_row(m, port, voice);
    int high = 0;
    for (int i = 0; i < n; ++i) high += row[i] >= 0.5f;
    if (high != 0) return false;
    last = row[n - 1];
    return true;
}

}  // namespace tovra
