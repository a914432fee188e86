// Tovra Reverb at 256-frame blocks: nanoseconds per stereo sample (counter
// "ns/stereo-sample") of each algorithm at 48 and 192 kHz; the Spring for each
// tank type (80, 100, 120 stages) with the vector history sums against a
// scalar loop in the same run; the Tovra comb banks side by side against one
// line at a time; a fully-off block; the selected algorithm
// with the four others idle against holding tails (frozen ones cost
// nothing); and the block that carries out a panic.
//
// Counters read as ns/stereo-sample (the library prints the inverted rate
// with an "s" suffix).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "engine_globals.h"
#include "module.h"
#include "modules/reverbs/tovra_reverb.h"
#include "node_factory.h"

namespace {

using tovra::TovraReverbStereo;

constexpr int kFrames = 256;
constexpr int kType = 287;

std::unique_ptr<TovraReverbStereo> prepared() {
    std::unique_ptr<TovraReverbStereo> m(static_cast<TovraReverbStereo*>(tovra::create_tovra_node(kType)));
    m->allocate_ports(16, 16);
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < tovra::kMaxFrames; ++i) m->in(p, 0)[i] = 0.5f * std::sin(0.01f * i + p);
        m->in_signal[p][0] = true;
    }
    m->awake[0] = true;
    tovra::current_polyphony.store(1);
    return m;
}

void settle(TovraReverbStereo& m, float sr, double seconds) {
    const int blocks = static_cast<int>(seconds * sr / kFrames) + 1;
    for (int b = 0; b < blocks; ++b) m.process(kFrames, sr);
}

void run(benchmark::State& state, TovraReverbStereo& m, float sr) {
    tovra::current_polyphony.store(1);
    for (auto _ : state) {
        m.process(kFrames, sr);
        benchmark::DoNotOptimize(m.out(0, 0)[kFrames - 1]);
    }
    state.counters["ns/stereo-sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// arg 0 = Mode (0 Horizon .. 4 Zimmer), arg 1 = sample rate in kHz.
void BM_TovraReverb(benchmark::State& state) {
    auto m = prepared();
    const float sr = static_cast<float>(state.range(1)) * 1000.0f;
    m->set_param(1, static_cast<float>(state.range(0)));
    m->panic();
    settle(*m, sr, 1.0);  // every line written through: reads take the plain path
    run(state, *m, sr);
}
BENCHMARK(BM_TovraReverb)->ArgNames({"mode", "khz"})->ArgsProduct({{0, 1, 2, 3, 4}, {48, 192}});

// arg 0 = Spring Type (0 Guitar 80 stages, 1 Hybrid 100, 2 Long 120),
// arg 1 = 1 for the scalar history loop.
void BM_TovraReverbSpring(benchmark::State& state) {
    auto m = prepared();
    m->set_param(1, 3.0f);
    m->set_param(20, static_cast<float>(state.range(0)));
    m->use_scalar_spring_history(state.range(1) != 0);
    m->panic();
    settle(*m, 48000.0f, 1.0);
    run(state, *m, 48000.0f);
}
BENCHMARK(BM_TovraReverbSpring)->ArgNames({"type", "scalar"})->ArgsProduct({{0, 1, 2}, {0, 1}});

// The Tovra algorithm with its comb banks side by side (arg 0 = 0) against
// one line at a time (arg 0 = 1) in the same run.
void BM_TovraReverbCombBanks(benchmark::State& state) {
    auto m = prepared();
    m->set_param(1, 1.0f);
    m->use_scalar_tovra_banks(state.range(0) != 0);
    m->panic();
    settle(*m, 48000.0f, 1.0);
    run(state, *m, 48000.0f);
}
BENCHMARK(BM_TovraReverbCombBanks)->ArgName("scalar")->DenseRange(0, 1);

// Power 0 after the fade: the dry copy plus one bypass step per sample.
// arg 0 = Mode.
void BM_TovraReverbOff(benchmark::State& state) {
    auto m = prepared();
    m->set_param(1, static_cast<float>(state.range(0)));
    m->set_param(0, 0.0f);
    settle(*m, 48000.0f, 0.5);
    run(state, *m, 48000.0f);
}
BENCHMARK(BM_TovraReverbOff)->ArgName("mode")->DenseRange(0, 4);

// Horizon selected; arg 0 = 1 when the other four were run first and hold
// their tails frozen.
void BM_TovraReverbFrozenOthers(benchmark::State& state) {
    auto m = prepared();
    if (state.range(0) != 0)
        for (int mode = 1; mode <= 4; ++mode) {
            m->set_param(1, static_cast<float>(mode));
            settle(*m, 48000.0f, 0.5);
        }
    m->set_param(1, 0.0f);
    settle(*m, 48000.0f, 1.0);
    run(state, *m, 48000.0f);
}
BENCHMARK(BM_TovraReverbFrozenOthers)->ArgName("others_loaded")->DenseRange(0, 1);

// A one-frame block with a panic pending (arg 1) against one without (arg 0):
// the difference is the reset of all five algorithms on the render thread.
void BM_TovraReverbPanic(benchmark::State& state) {
    auto m = prepared();
    m->set_param(1, 4.0f);
    settle(*m, 48000.0f, 0.2);
    const bool with_panic = state.range(0) != 0;
    for (auto _ : state) {
        if (with_panic) m->panic();
        m->process(1, 48000.0f);
        benchmark::DoNotOptimize(m->out(0, 0)[0]);
    }
}
BENCHMARK(BM_TovraReverbPanic)->ArgName("panic")->DenseRange(0, 1);

}  // namespace

BENCHMARK_MAIN();
