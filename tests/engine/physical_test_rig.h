// Helpers of the physical-model tests: modules driven directly with filled
// input planes, note rendering, local pitch measurement, and a block-render
// chain (gate source -> model -> audio output) for the ring-out tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "render_harness.h"
#include "spectrum_test_util.h"
#include "test_modules.h"
#include "rig_common.h"
#include "tests/support/engine/levels.h"

namespace tovra::test {

using ParamList = std::vector<std::pair<int, float>>;

// A module of the caller's making, with ports, every voice awake and `params`
// set; the smoothers start at them.
inline std::unique_ptr<Module> ready_model(Module* made, const ParamList& params = {}) {
    std::unique_ptr<Module> m(made);
    m->allocate_ports(16, 16);
    for (int v = 0; v < kMaxVoices; ++v) awake_of(*m)[v] = true;
    for (const auto& [i, val] : params) m->set_param(i, val);
    m->panic();  // the smoothers start at the given values
    return m;
}

inline std::unique_ptr<Module> make_model(int type, const ParamList& params = {}) {
    return ready_model(create_tovra_node(type), params);
}

// Fills input port `port` of voice v for the next block.
inline void fill_input(Module& m, int port, int v, float value, int frames = kMaxFrames) {
    for (int i = 0; i < frames; ++i) m.in(port, v)[i] = value;
}

// V/Oct of a frequency (Octave at 3 means 0 V is 440 Hz).
inline float volts_for(double hz) { return static_cast<float>(std::log2(hz / 440.0)); }

// Renders `total` frames of voice v in blocks of `block`; gate high for the
// first `gate_frames` frames. Returns output port `port` of the voice.
inline std::vector<float> render_voice(Module& m, int v, int gate_port, int total, int gate_frames, float sr,
                                       int block = 256, int port = 0,
                                       const std::function<void(Module&, int)>& per_block = nullptr) {
    std::vector<float> out;
    out.reserve(static_cast<size_t>(total));
    for (int done = 0; done < total; done += block) {
        const int n = std::min(block, total - done);
        for (int i = 0; i < n; ++i) m.in(gate_port, v)[i] = (done + i) < gate_frames ? 1.0f : 0.0f;
        if (per_block) per_block(m, done);
        m.process(n, sr);
        for (int i = 0; i < n; ++i) out.push_back(m.out(port, v)[i]);
    }
    return out;
}

// One note on voice v: V/Oct for hz, then render_voice.
inline std::vector<float> play_note(Module& m, int gate_port, double hz, int total, int gate, float sr = 48000.0f,
                                    int v = 0, const std::function<void(Module&, int)>& per_block = nullptr) {
    fill_input(m, 0, v, volts_for(hz));
    return render_voice(m, v, gate_port, total, gate, sr, 256, 0, per_block);
}

// Peak of the power spectrum within +-width (as a ratio) of f, parabolically
// interpolated on log magnitudes.
inline double peak_near(const std::vector<float>& x, double sr, double f, double width = 0.15) {
    const std::vector<double> p = power_spectrum(x);
    const double bin = sr / static_cast<double>(x.size());
    size_t lo = static_cast<size_t>(std::max(1.0, f * (1.0 - width) / bin));
    size_t hi = std::min(p.size() - 2, static_cast<size_t>(f * (1.0 + width) / bin) + 1);
    size_t best = lo;
    for (size_t k = lo; k <= hi; ++k)
        if (p[k] > p[best]) best = k;
    const double a = std::log(p[best - 1] + 1e-30), b = std::log(p[best] + 1e-30), c = std::log(p[best + 1] + 1e-30);
    const double d = a - 2.0 * b + c;
    const double delta = d != 0.0 ? 0.5 * (a - c) / d : 0.0;
    return (static_cast<double>(best) + delta) * bin;
}

inline std::vector<float> slice(const std::vector<float>& x, size_t from, size_t n) {
    return std::vector<float>(x.begin() + static_cast<long>(from), x.begin() + static_cast<long>(from + n));
}

using Pattern = std::function<std::vector<float>(Module&)>;

// The same pattern twice in a row, `times` notes of `total` frames with the
// gate high for `gate` frames; returns the concatenated output of voice 0.
inline Pattern notes(int gate_port, double hz, int total, int gate, int times = 2) {
    return [=](Module& m) {
        std::vector<float> out;
        fill_input(m, 0, 0, volts_for(hz));
        for (int k = 0; k < times; ++k) {
            const std::vector<float> x = render_voice(m, 0, gate_port, total, gate, 48000.0f);
            out.insert(out.end(), x.begin(), x.end());
        }
        return out;
    };
}

// After panic, `pattern` replays on `a` sample for sample. With `distinct`, a
// second instance `b` (its own seed) differs on at least 90 % of the samples
// where `a` sounds.
inline void expect_replay(Module& a, Module& b, const Pattern& pattern, bool distinct = true) {
    const std::vector<float> first = pattern(a);
    a.panic();
    const std::vector<float> again = pattern(a);
    ASSERT_EQ(first.size(), again.size());
    for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], again[i]) << "sample " << i;
    if (!distinct) return;
    const std::vector<float> other = pattern(b);
    size_t sounding = 0, differ = 0;
    for (size_t i = 0; i < first.size(); ++i) {
        sounding += first[i] != 0.0f;
        differ += first[i] != other[i];
    }
    EXPECT_GT(sounding, first.size() / 4);
    EXPECT_GE(differ, sounding * 9 / 10);
}

// Three voices hold notes at 220, 440 and 660 Hz for 12 blocks; the run is
// made twice from panic, the second time with `inject` (a fault in voice 1)
// called before block 6. Voices 0 and 2 must not notice; voice 1 stays finite.
struct FaultRuns {
    std::vector<float> clean[3], faulty[3];
};
inline FaultRuns run_with_fault(Module& m, int gate_port, const std::function<void()>& inject) {
    FaultRuns r;
    for (int v = 0; v < 3; ++v) {
        fill_input(m, 0, v, volts_for(220.0 * (v + 1)));
        fill_input(m, gate_port, v, 1.0f);
    }
    for (int pass = 0; pass < 2; ++pass) {
        m.panic();
        for (int blk = 0; blk < 12; ++blk) {
            if (pass == 1 && blk == 6) inject();
            m.process(256, 48000.0f);
            for (int v = 0; v < 3; ++v) {
                auto& dst = pass == 0 ? r.clean[v] : r.faulty[v];
                dst.insert(dst.end(), m.out(0, v), m.out(0, v) + 256);
            }
        }
    }
    for (int v : {0, 2})
        for (size_t i = 0; i < r.clean[v].size(); ++i) EXPECT_EQ(r.clean[v][i], r.faulty[v][i]) << v << " " << i;
    EXPECT_TRUE(all_finite(r.faulty[1]));
    EXPECT_GT(rms(r.clean[1], 1536, 3072), 0.0);
    return r;
}

// Gate source (node 1) -> model (node 2, its gate inlet) -> audio output (node 3).
struct ModelChain {
    RenderHarness h;
    GateSourceModule* gate = new GateSourceModule();
    Module* model = nullptr;

    ModelChain(int type, int gate_in, const ParamList& params = {}, float sr = 48000.0f) : h(sr) {
        h.add_module(1, gate);
        h.add(2, type);
        h.add(3, 3);
        h.wire(1, 0, 2, gate_in);
        h.wire(2, 0, 3, 0);
        for (const auto& [i, v] : params) h.param(2, i, v);
        h.publish({1, 2, 3});
        model = h.module(2);
    }
    void blocks(int n, int frames = 256) {
        for (int b = 0; b < n; ++b) h.render(frames);
    }
    // Blocks until voice 0 sleeps (at most `limit`); returns the count or -1.
    int blocks_until_asleep(int limit, int frames = 256) {
        for (int b = 1; b <= limit; ++b) {
            h.render(frames);
            if (!model->awake(0)) return b;
        }
        return -1;
    }
};

// Random parameters and full-scale noise on every input of every voice for
// `seconds` of audio at sr (the `fixed` parameters keep their values); true
// when every output sample stays finite.
inline bool soak_finite(int type, float sr, double seconds, int params, uint32_t seed, int outputs = 1,
                        const ParamList& fixed = {}) {
    auto m = make_model(type, fixed);
    uint32_t s = seed;
    auto rnd = [&s]() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return static_cast<float>(s >> 8) / 16777216.0f;
    };
    const int block = 256;
    const int blocks = static_cast<int>(seconds * sr / block);
    for (int b = 0; b < blocks; ++b) {
        if (b % 64 == 0)
            for (int p = 0; p < params; ++p) {
                const float value = (rnd() * 2.0f - 0.5f) * (p < 4 ? 4.0f : 1.5f);
                bool held = false;
                for (const auto& f : fixed) held = held || f.first == p;
                if (!held) m->set_param(p, value);
            }
        for (int p = 0; p < 8; ++p)
            for (int v = 0; v < kMaxVoices; ++v)
                for (int i = 0; i < block; ++i) m->in(p, v)[i] = rnd() * 2.0f - 1.0f;
        m->process(block, sr);
        for (int o = 0; o < outputs; ++o)
            for (int v = 0; v < current_polyphony.load(); ++v)
                for (int i = 0; i < block; ++i)
                    if (!std::isfinite(m->out(o, v)[i])) return false;
    }
    return true;
}

}  // namespace tovra::test
