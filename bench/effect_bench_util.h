// The module set-up the effect benchmarks share: a factory module with 16
// ports each way, its first `inputs` input rows filled for `voices` voices
// with a slow, distinct sine per row and voice and flagged as carrying a
// signal, and those voices awake (and, with `ext_live`, marked as fed from
// outside, which the tail-keeping effects read).
#pragma once

#include <cmath>
#include <memory>

#include "engine_globals.h"
#include "module.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace tovra::bench {

inline std::unique_ptr<Module> prepared_effect(int type, int voices, int inputs, bool ext_live = false) {
    std::unique_ptr<Module> m(create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int p = 0; p < inputs; ++p)
        for (int v = 0; v < voices; ++v) {
            for (int i = 0; i < kMaxFrames; ++i) m->in(p, v)[i] = 0.5f * std::sin(0.01f * i + p + 0.3f * v);
            in_signal_of(*m)[p][v] = true;
        }
    for (int v = 0; v < voices; ++v) {
        awake_of(*m)[v] = true;
        if (ext_live) rows_of(*m).ext_live[v] = true;
    }
    return m;
}

}  // namespace tovra::bench
