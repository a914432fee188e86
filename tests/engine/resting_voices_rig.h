// A module rendered twice from the same inputs, once with its resting-voice
// shortcut and once with every voice rendered in full, for a table of
// polyphonies and block sizes. Each voice waits through a silent stretch,
// plays a note, rings out and plays again, so that the shortcut is taken at
// the start and its first note after it is compared sample by sample.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "render/node_access.h"
#include "render/node_rows.h"
#include "rig_common.h"

namespace tovra::test {

// What one voice receives: each input port's value at a frame.
using InputAt = std::function<float(int port, int voice, int frame)>;
// Called before the block that starts at frame `done` (a knob moved).
using BlockHook = std::function<void(Module&, int done)>;

struct RestRun {
    int poly = 1;
    int block = 64;
};

inline const RestRun kRestRuns[] = {{1, 1}, {1, 64}, {1, 256}, {16, 1}, {16, 64}, {16, 256}};

// A gate that rises at `on` for `length` frames, and again at `again`.
inline float two_notes(int frame, int on, int length, int again) {
    return (frame >= on && frame < on + length) || (frame >= again && frame < again + length) ? 1.0f : 0.0f;
}

// Renders `total` frames through m in blocks of run.block; returns the
// outputs of every voice below run.poly, block by block. The input rows are
// filled as the render would: a row left at zero is known to be zero, so both
// the known-zero and the scanned inputs are taken.
// With keep_port, a voice is kept awake (set_voice_active) while that input
// carries a signal, as the render keeps a voice with a held gate.
inline std::vector<float> render_rest_run(Module& m, const RestRun& run, int total, int inputs, int outputs,
                                          const InputAt& input, int keep_port = -1,
                                          const BlockHook& per_block = nullptr) {
    PolyScope scope(run.poly);
    for (int v = 0; v < kMaxVoices; ++v) awake_of(m)[v] = true;
    NodeRows& rows = rows_of(m);
    rows.inputs_tracked = true;
    std::vector<float> out;
    out.reserve(static_cast<size_t>(total) * static_cast<size_t>(run.poly * outputs));
    for (int done = 0; done < total; done += run.block) {
        const int n = std::min(run.block, total - done);
        for (int p = 0; p < inputs; ++p)
            for (int v = 0; v < run.poly; ++v) {
                float* row = m.in(p, v);
                bool any = false;
                for (int i = 0; i < n; ++i) {
                    row[i] = input(p, v, done + i);
                    any |= row[i] != 0.0f;
                }
                rows.in_extent[p][v] = any ? static_cast<uint16_t>(n) : 0;
                in_signal_of(m)[p][v] = any;
            }
        if (per_block) per_block(m, done);
        m.process(n, 48000.0f);
        if (keep_port >= 0)
            for (int v = 0; v < run.poly; ++v) m.set_voice_active(v, in_signal_of(m)[keep_port][v]);
        for (int p = 0; p < outputs; ++p)
            for (int v = 0; v < run.poly; ++v) out.insert(out.end(), m.out(p, v), m.out(p, v) + n);
    }
    return out;
}

// Voice v's samples of output 0 out of render_rest_run's blocks (one output).
inline std::vector<float> voice_of(const std::vector<float>& blocks, const RestRun& run, int total, int v) {
    std::vector<float> x;
    size_t at = 0;
    for (int done = 0; done < total; done += run.block) {
        const int n = std::min(run.block, total - done);
        x.insert(x.end(), blocks.begin() + static_cast<long>(at + static_cast<size_t>(v * n)),
                 blocks.begin() + static_cast<long>(at + static_cast<size_t>((v + 1) * n)));
        at += static_cast<size_t>(run.poly * n);
    }
    return x;
}

inline uint32_t float_bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Bit for bit; with zero_sign_free, a zero may be of either sign.
inline void expect_same_render(const std::vector<float>& fast, const std::vector<float>& full,
                               bool zero_sign_free = false) {
    ASSERT_EQ(fast.size(), full.size());
    size_t sounding = 0;
    for (size_t i = 0; i < fast.size(); ++i) {
        sounding += full[i] != 0.0f;
        if (zero_sign_free && fast[i] == 0.0f && full[i] == 0.0f) continue;
        ASSERT_EQ(float_bits(fast[i]), float_bits(full[i])) << "sample " << i << ": " << fast[i] << " vs " << full[i];
    }
    // The comparison means something only where the module sounded.
    EXPECT_GT(sounding, fast.size() / 20);
}

}  // namespace tovra::test
