// The Multi Effect Engine: nanoseconds per stereo sample (counter
// "ns/stereo-sample", one frame of the voice-0 effect) for each of the
// thirteen effects in Mono and Stereo, on the settled path (every smoother
// arrived) and on the moving path (forced, same samples), 256-frame blocks
// at 48 kHz with four input voices gathered; a bypassed block; and the block
// that carries out a panic.
//
// Counters read as ns/stereo-sample (the library prints the inverted rate
// with an "s" suffix).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "engine_globals.h"
#include "modules/multifx/chorus_mod.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using tovra::ChorusMod;

constexpr int kVoices = 4;
constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

std::unique_ptr<ChorusMod> prepared(int type, bool stereo) {
    std::unique_ptr<ChorusMod> m(static_cast<ChorusMod*>(tovra::create_tovra_node(110)));
    m->allocate_ports(16, 16);
    for (int p = 0; p < 2; ++p)
        for (int v = 0; v < kVoices; ++v) {
            for (int i = 0; i < tovra::kMaxFrames; ++i) m->in(p, v)[i] = 0.2f * std::sin(0.01f * i + p + 0.3f * v);
            in_signal_of(*m)[p][v] = true;
        }
    m->set_param(ChorusMod::kType, static_cast<float>(type));
    m->set_param(ChorusMod::kMode, stereo ? 1.0f : 0.0f);
    // Deep settings, so the feedback paths and the widest sweeps run.
    const float knobs[][2] = {{16, 1.0f}, {18, 1.0f}, {21, 1.0f}, {23, 1.0f}, {27, 1.0f}, {29, 0.5f}, {30, 0.7f},
                              {32, 0.5f}, {34, 0.7f}, {38, 0.5f}, {6, 300.0f}, {11, 1.0f}, {25, 1.0f}, {4, 3.0f}};
    for (const auto& k : knobs) m->set_param(static_cast<int>(k[0]), k[1]);
    m->panic();
    tovra::current_polyphony.store(kVoices);
    for (int b = 0; b < 64; ++b) m->process(kFrames, kSr);
    return m;
}

void run(benchmark::State& state, ChorusMod& m) {
    tovra::current_polyphony.store(kVoices);
    for (auto _ : state) {
        m.process(kFrames, kSr);
        benchmark::DoNotOptimize(m.out(0, 0)[kFrames - 1]);
    }
    state.counters["ns/stereo-sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-9,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// arg 0 = Type (0 Analog Octaver .. 12 Tremolo), arg 1 = Stereo, arg 2 = moving path.
void BM_MultiFx(benchmark::State& state) {
    auto m = prepared(static_cast<int>(state.range(0)), state.range(1) != 0);
    m->always_step = state.range(2) != 0;
    run(state, *m);
    if (m->last_block_settled() == m->always_step) state.SkipWithError("the block took the other path");
}
BENCHMARK(BM_MultiFx)
    ->ArgNames({"type", "stereo", "moving"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 12, 1), {0, 1}, {0, 1}});

// Power off and faded: the input is copied and the selected effect's LFOs
// advance by the block (arg 0 = Type).
void BM_MultiFxBypassed(benchmark::State& state) {
    auto m = prepared(static_cast<int>(state.range(0)), true);
    m->set_param(ChorusMod::kPower, 0.0f);
    m->panic();
    run(state, *m);
}
BENCHMARK(BM_MultiFxBypassed)->ArgName("type")->Arg(1)->Arg(9)->Arg(0);

// The cost of carrying out a panic on the render thread (zeroing the 352 KB
// of lines): a one-frame block with a panic pending (arg 0 = 1) against one
// without (arg 0 = 0); the difference is the reset.
void BM_MultiFxPanic(benchmark::State& state) {
    auto m = prepared(ChorusMod::kChorus, false);
    const bool with_panic = state.range(0) != 0;
    tovra::current_polyphony.store(kVoices);
    for (auto _ : state) {
        if (with_panic) m->panic();
        m->process(1, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[0]);
    }
}
BENCHMARK(BM_MultiFxPanic)->ArgName("panic")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
