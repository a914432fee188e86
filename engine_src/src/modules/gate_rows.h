// What a voice's gate inlet does over a block, read without stepping the
// voice: the modules that skip a silent voice ask whether its gate can have
// risen in the block.
#pragma once

#include <cstdint>
#include <cstring>

#include "dsp/sanitize.h"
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

// The voices, below nv, that the module's own test `at_rest(voice)` finds
// silent and whose remembered gate and gate row (inlet gate_port) stay low
// through the block: each one's output row 0 is zeroed, its remembered gate
// (`voice.gate`) takes the row's last value (any low value acts alike) and
// `on_rest(voice)` runs. Returns their mask.
template <class Voice, class AtRest, class OnRest>
uint32_t rest_silent_voices(Module& m, Voice* voices, int nv, int gate_port, int frames, AtRest at_rest,
                            OnRest on_rest) {
    uint32_t resting = 0;
    for (int v = 0; v < nv; ++v) {
        Voice& s = voices[v];
        float last = 0.0f;
        if (!m.awake(v) || !at_rest(s) || s.gate >= 0.5f || !gate_row_stays_low(m, gate_port, v, frames, last))
            continue;
        resting |= 1u << v;
        s.gate = finite_or_zero(last);
        std::memset(m.out(0, v), 0, sizeof(float) * static_cast<size_t>(frames));
        on_rest(s);
    }
    return resting;
}

// The mask of the awake voices below nv.
inline uint32_t awake_voice_mask(const Module& m, int nv) {
    uint32_t mask = 0;
    for (int v = 0; v < nv; ++v) mask |= static_cast<uint32_t>(m.awake(v)) << v;
    return mask;
}

}  // namespace tovra
