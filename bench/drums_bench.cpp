// Drum voices and speech: nanoseconds per sample of each mono drum (and per
// Daisy circuit), per voice-sample at 16 voices for Hello Perc and both
// Speak Machine models, and blocks with a trigger on every frame.
// 256-frame blocks at 48 kHz.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine_globals.h"
#include "modules/drums/clap_slap.h"
#include "modules/drums/cyan_kick.h"
#include "modules/drums/daisy_drum.h"
#include "modules/drums/hello_perc.h"
#include "modules/drums/speak_machine.h"
#include "render/node_access.h"

namespace {

using namespace tovra;

constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;
constexpr long kHitPeriod = 4800;  // a hit every 100 ms

template <class M>
std::unique_ptr<M> make_module(int voices) {
    auto m = std::make_unique<M>();
    m->allocate_ports(16, 16);
    for (bool& a : awake_of(*m)) a = true;
    for (int v = 0; v < kMaxVoices; ++v)
        for (int p = 0; p < kMaxPorts; ++p) in_signal_of(*m)[p][v] = v < voices;
    current_polyphony.store(voices);
    return m;
}

// Gate rows of one block: voice v runs v/voices of a period behind; with
// every_frame the voices take turns so that some voice rises on every frame.
void fill_gates(Module& m, int gate_port, int voices, long t0, bool every_frame) {
    for (int v = 0; v < voices; ++v) {
        float* g = m.in(gate_port, v);
        const long offset = static_cast<long>(v) * kHitPeriod / voices;
        for (int i = 0; i < kFrames; ++i) {
            const long t = t0 + i;
            g[i] = every_frame ? ((t + v) % 2 == 0 ? 1.0f : 0.0f) : (((t + offset) % kHitPeriod) < 480 ? 1.0f : 0.0f);
        }
        float* vel = m.in(2, v);
        for (int i = 0; i < kFrames; ++i) vel[i] = 0.8f;
    }
}

void run_blocks(benchmark::State& state, Module& m, int gate_port, int voices, bool every_frame, int counted_voices) {
    long t = 0;
    for (auto _ : state) {
        fill_gates(m, gate_port, voices, t, every_frame);
        m.process(kFrames, kSr);
        benchmark::ClobberMemory();
        t += kFrames;
    }
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(counted_voices) * kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    current_polyphony.store(8);
}

void BM_CyanKick(benchmark::State& state) {
    auto m = make_module<DSP_CyanKick>(1);
    run_blocks(state, *m, 1, 1, state.range(0) != 0, 1);
}

void BM_ClapperSlapper(benchmark::State& state) {
    auto m = make_module<DSP_ClapSlap>(1);
    run_blocks(state, *m, 1, 1, state.range(0) != 0, 1);
}

void BM_DaisyDrum(benchmark::State& state) {
    auto m = make_module<DSP_DaisyDrum>(1);
    m->set_param(1, static_cast<float>(state.range(0)));
    run_blocks(state, *m, 1, 1, state.range(1) != 0, 1);
}

// Per voice-sample at 16 voices.
void BM_HelloPerc16(benchmark::State& state) {
    auto m = make_module<DSP_HelloPerc>(16);
    m->set_param(4, static_cast<float>(state.range(0)));
    m->set_param(10, 10.0f);
    run_blocks(state, *m, 1, 16, state.range(1) != 0, 16);
}

void BM_SpeakMachine16(benchmark::State& state) {
    auto m = make_module<SpeakMachine>(16);
    m->set_param(4, static_cast<float>(state.range(0)));
    run_blocks(state, *m, 2, 16, false, 16);
}

}  // namespace

BENCHMARK(BM_CyanKick)->ArgName("every_frame")->Arg(0)->Arg(1);
BENCHMARK(BM_ClapperSlapper)->ArgName("every_frame")->Arg(0)->Arg(1);
BENCHMARK(BM_DaisyDrum)->ArgNames({"circuit", "every_frame"})->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}});
BENCHMARK(BM_HelloPerc16)->ArgNames({"filter_type", "every_frame"})->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_SpeakMachine16)->ArgName("model")->Arg(0)->Arg(1);
BENCHMARK_MAIN();
