// The lanes of one Filter Factory block: in mono one per awake voice, in
// stereo L then R per awake voice, each with its own FilterState.
#pragma once

#include "modules/filters/filter_factory.h"
#include "modules/filters/lockstep.h"
#include "module.h"

namespace tovra::filt {

struct FactoryLanes {
    LaneIO io[kMaxLanes];
    FilterState* st[kMaxLanes];
    int count = 0;
};

inline void build_factory_lanes(RBJBiquad& m, FactoryLanes& t) {
    const bool stereo = m.stereo.load(std::memory_order_relaxed);
    const int channels = stereo ? 2 : 1;
    const int mod0 = stereo ? 2 : 1;
    const int voices = m.voice_count();
    float* sink = filter_scratch().sink;
    t.count = 0;
    for (int v = 0; v < voices; ++v) {
        if (!m.awake(v)) continue;
        for (int ch = 0; ch < channels; ++ch) {
            LaneIO& l = t.io[t.count];
            l.in = input_row(m, ch, v);
            float* out = output_row(m, ch, v);
            l.out[0] = out ? out : sink;
            l.out[1] = l.out[2] = l.out[3] = sink;
            l.fm1 = input_row(m, mod0, v);
            l.fm2 = input_row(m, mod0 + 1, v);
            l.kbt = input_row(m, mod0 + 2, v);
            l.res = input_row(m, mod0 + 3, v);
            t.st[t.count] = &m.states[ch][v];
            ++t.count;
        }
    }
}

// Rows of the Factory's engines in the shared scratch.
enum FactoryRow { kRowP, kRowM1, kRowM2, kRowK, kRowC, kRowR, kRowD, kRowF0, kRowF1, kRowF2, kRowT, kRowLg, kRowHg };

}  // namespace tovra::filt
