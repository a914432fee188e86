// Gain and routing modules at 16 voices: nanoseconds per voice-sample
// (counter "ns/voice-sample") for the VCA, the mixers on each of their paths
// and the mod matrix at 8 x 8.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>

#include "engine_globals.h"
#include "module.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using tovra::Module;

constexpr int kVoices = 16;
constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

std::unique_ptr<Module> prepared(int type) {
    std::unique_ptr<Module> m(tovra::create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int p = 0; p < 16; ++p)
        for (int v = 0; v < kVoices; ++v)
            for (int i = 0; i < tovra::kMaxFrames; ++i) m->in(p, v)[i] = 0.5f * std::sin(0.01f * i + p + 0.3f * v);
    for (int v = 0; v < kVoices; ++v) awake_of(*m)[v] = true;
    return m;
}

// Runs one block per iteration; `between` (parameter changes only) runs
// before each block inside the timed loop.
void run(benchmark::State& state, Module& m, const std::function<void(Module&, int)>& between) {
    tovra::current_polyphony.store(kVoices);
    int n = 0;
    for (auto _ : state) {
        if (between) between(m, n++);
        m.process(kFrames, kSr);
        benchmark::DoNotOptimize(m.out(0, 0)[kFrames - 1]);
    }
    // An inverted rate of (voice-samples / 1e9) reads as nanoseconds per voice-sample.
    state.counters["ns/voice-sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kVoices * kFrames * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A target that flips every block keeps the smoothers gliding.
void flip(Module& m, int index, int n, float a, float b) { m.set_param(index, (n & 1) ? a : b); }

void BM_VCA(benchmark::State& state) {
    auto m = prepared(9);
    m->set_param(0, 0.4f);
    m->panic();
    run(state, *m, nullptr);
}
BENCHMARK(BM_VCA);

void BM_VCA_Gliding(benchmark::State& state) {
    auto m = prepared(9);
    run(state, *m, [](Module& x, int n) { flip(x, 0, n, 0.2f, 0.8f); });
}
BENCHMARK(BM_VCA_Gliding);

// Mix xN with five mono channels; arg 0 = settled, 1 = cached (modulated), 2 = gliding.
void BM_MixXN(benchmark::State& state) {
    auto m = prepared(500);
    m->set_param(17, 4);
    for (int c = 0; c < 5; ++c) {
        m->set_param(1 + 3 * c, 0.1f * c);
        if (state.range(0) >= 1) m->set_param(3 + 3 * c, 0.3f);
    }
    m->panic();
    if (state.range(0) == 2)
        run(state, *m, [](Module& x, int n) { flip(x, 1, n, -0.5f, 0.5f); });
    else
        run(state, *m, nullptr);
}
BENCHMARK(BM_MixXN)->ArgName("path")->Arg(0)->Arg(1)->Arg(2);

void BM_MixStaticXN(benchmark::State& state) {
    auto m = prepared(501);
    m->set_param(18, 7);
    for (int c = 0; c < 8; ++c) m->set_param(1 + 2 * c, 0.1f * c);
    m->panic();
    if (state.range(0) == 1)
        run(state, *m, [](Module& x, int n) { flip(x, 1, n, -0.5f, 0.5f); });
    else
        run(state, *m, nullptr);
}
BENCHMARK(BM_MixStaticXN)->ArgName("gliding")->Arg(0)->Arg(1);

void BM_AddXN(benchmark::State& state) {
    auto m = prepared(54);
    m->set_param(1, 6);
    m->set_param(0, 0.2f);
    m->panic();
    if (state.range(0) == 1)
        run(state, *m, [](Module& x, int n) { flip(x, 0, n, -0.5f, 0.5f); });
    else
        run(state, *m, nullptr);
}
BENCHMARK(BM_AddXN)->ArgName("gliding")->Arg(0)->Arg(1);

// Mod matrix, 8 inputs x 8 outputs, every cell open.
void BM_ModMatrix8x8(benchmark::State& state) {
    auto m = prepared(502);
    m->set_param(64, 6);
    m->set_param(65, 6);
    for (int k = 0; k < 64; ++k) m->set_param(k, 0.1f + 0.01f * k);
    m->panic();
    if (state.range(0) == 1)
        run(state, *m, [](Module& x, int n) { flip(x, 9, n, 0.2f, 0.9f); });
    else
        run(state, *m, nullptr);
}
BENCHMARK(BM_ModMatrix8x8)->ArgName("gliding")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
