// Voices between notes: microseconds per 256-frame block of 16 voices at
// rest, and of the block in which all 16 start a note after a long rest (the
// block where the resting voices catch up), with and without the resting
// shortcut, for the modules that replay their filters: Hello Perc and Pi
// Mini. 48 kHz.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine_globals.h"
#include "modules/drums/hello_perc.h"
#include "modules/synths/pi_mini.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using namespace tovra;

constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;
constexpr int kRestBlocks = 400;  // about 2 s

std::unique_ptr<Module> make_voices(int type, bool skip) {
    std::unique_ptr<Module> m(create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (bool& a : awake_of(*m)) a = true;
    current_polyphony.store(kMaxVoices);
    if (auto* p = dynamic_cast<DSP_HelloPerc*>(m.get())) p->skip_resting_voices = skip;
    if (auto* p = dynamic_cast<PiMini*>(m.get())) p->skip_resting_voices = skip;
    return m;
}

void set_gates(Module& m, float gate) {
    for (int v = 0; v < kMaxVoices; ++v)
        for (int i = 0; i < kFrames; ++i) {
            m.in(0, v)[i] = 0.0f;
            m.in(1, v)[i] = gate;
            m.in(2, v)[i] = 0.8f;
        }
}

// A block of 16 resting voices.
void BM_RestingBlock(benchmark::State& state) {
    auto m = make_voices(static_cast<int>(state.range(0)), state.range(1) != 0);
    set_gates(*m, 0.0f);
    for (int b = 0; b < 64; ++b) m->process(kFrames, kSr);
    for (auto _ : state) {
        m->process(kFrames, kSr);
        benchmark::ClobberMemory();
    }
}

// The block in which 16 voices start a note together after a 2 s rest.
void BM_ChordAfterRest(benchmark::State& state) {
    auto m = make_voices(static_cast<int>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        m->panic();
        set_gates(*m, 0.0f);
        for (int b = 0; b < kRestBlocks; ++b) m->process(kFrames, kSr);
        set_gates(*m, 1.0f);
        state.ResumeTiming();
        m->process(kFrames, kSr);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_RestingBlock)->ArgNames({"type", "skip"})->ArgsProduct({{383, 352}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChordAfterRest)
    ->ArgNames({"type", "skip"})
    ->ArgsProduct({{383, 352}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
