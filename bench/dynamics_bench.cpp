// The dynamics processors at 256-frame blocks, 48 kHz, voice 0: nanoseconds
// per sample frame (counter "ns/sample"; a stereo frame counts once).
//   Dynamics Engine: each Type, Mono and Stereo, with settled parameters and
//     with the type's knobs moving every block (smoothing steps and the
//     coefficient caches recomputed every sample).
//   Maximizer: Attack fixed, and Attack moving every block (tap crossfades).
//   Air Pressure: each Type, stereo.
//   MDA Vocoder: 16 bands stereo against 8 bands mono.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "engine_globals.h"
#include "module.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using tovra::Module;

constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

std::unique_ptr<Module> prepared(int type) {
    std::unique_ptr<Module> m(tovra::create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int p = 0; p < 4; ++p) {
        for (int i = 0; i < tovra::kMaxFrames; ++i)
            m->in(p, 0)[i] = 0.7f * std::sin(0.013f * i + p) * std::sin(0.0007f * i * (p + 1)) + 0.1f * std::sin(1.3f * i);
        in_signal_of(*m)[p][0] = true;
    }
    awake_of(*m)[0] = true;
    return m;
}

// Runs blocks; `each_block` (block index) may move parameters first.
template <class F>
void run(benchmark::State& state, Module& m, F each_block) {
    tovra::current_polyphony.store(1);
    m.panic();
    for (int b = 0; b < 64; ++b) m.process(kFrames, kSr);
    int64_t b = 0;
    for (auto _ : state) {
        each_block(b++);
        m.process(kFrames, kSr);
        benchmark::DoNotOptimize(m.out(0, 0)[kFrames - 1]);
    }
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The knobs each Dynamics Engine type reads, with two values to move between.
struct Knob {
    int index;
    float a, b;
};
const Knob kTypeKnobs[6][3] = {
    {{2, -30.0f, -20.0f}, {14, 5.0f, 20.0f}, {23, 0.0f, 6.0f}},      // Compressor
    {{3, -30.0f, -20.0f}, {24, 5000.0f, 8000.0f}, {28, 1.0f, 4.0f}},  // De-Esser
    {{4, -30.0f, -20.0f}, {16, 5.0f, 20.0f}, {25, -24.0f, -12.0f}},  // Expander
    {{5, -12.0f, -6.0f}, {11, 50.0f, 200.0f}, {17, -3.0f, -0.1f}},   // Limiter
    {{6, -30.0f, -20.0f}, {18, 1.0f, 5.0f}, {12, -60.0f, -40.0f}},   // Noise Gate
    {{7, 6.0f, -6.0f}, {13, -6.0f, 6.0f}, {13, -6.0f, 6.0f}},        // Transient Shaper
};

// arg 0 = Type, arg 1 = Stereo, arg 2 = moving knobs.
void BM_DynamicsEngine(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    auto m = prepared(341);
    m->set_param(1, static_cast<float>(type));
    m->set_param(36, static_cast<float>(state.range(1)));
    for (const Knob& k : kTypeKnobs[type]) m->set_param(k.index, k.a);
    const bool moving = state.range(2) != 0;
    run(state, *m, [&](int64_t b) {
        if (!moving) return;
        for (const Knob& k : kTypeKnobs[type]) m->set_param(k.index, (b & 1) ? k.a : k.b);
    });
}
BENCHMARK(BM_DynamicsEngine)->ArgNames({"type", "stereo", "moving"})->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}, {0, 1}});

// arg 0 = Attack moving every block.
void BM_Maximizer(benchmark::State& state) {
    auto m = prepared(367);
    m->set_param(1, 12.0f);
    const bool moving = state.range(0) != 0;
    run(state, *m, [&](int64_t b) {
        if (moving) m->set_param(3, 1.0f + static_cast<float>(b % 98) * 0.5f);
    });
}
BENCHMARK(BM_Maximizer)->ArgNames({"attack_moving"})->Arg(0)->Arg(1);

// arg 0 = Type (0 Press 4, 1 Press 5, 2 Press 6), stereo.
void BM_AirPressure(benchmark::State& state) {
    auto m = prepared(344);
    m->set_param(1, static_cast<float>(state.range(0)));
    m->set_param(36, 1.0f);
    for (int i = 2; i <= 4; ++i) m->set_param(i, 0.6f);
    run(state, *m, [](int64_t) {});
}
BENCHMARK(BM_AirPressure)->ArgNames({"type"})->DenseRange(0, 2);

// arg 0 = 16 bands stereo (1) or 8 bands mono (0).
void BM_MdaVocoder(benchmark::State& state) {
    auto m = prepared(288);
    const bool big = state.range(0) != 0;
    m->set_param(1, big ? 1.0f : 0.0f);
    m->set_param(2, big ? 1.0f : 0.0f);
    run(state, *m, [](int64_t) {});
}
BENCHMARK(BM_MdaVocoder)->ArgNames({"16_band_stereo"})->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
