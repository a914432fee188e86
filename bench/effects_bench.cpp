// The effects of the delay family and the small effects at 16 voices and
// 256-frame blocks: nanoseconds per voice-sample (counter "ns/voice-sample")
// for each Delay Multimode character in Mono and Stereo, Dual Delay, Lofi
// Reducer and Ring Modulator; Auto Pan (voice 0) per stereo sample. Also the
// block that carries out a Delay Multimode panic, and the blocks right after
// it, whose reads still mask the logically cleared line.
//
// Counters read as ns/voice-sample (the library prints the inverted rate with
// an "s" suffix).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "effect_bench_util.h"
#include "engine_globals.h"
#include "module.h"
#include "node_factory.h"

namespace {

using tovra::Module;

constexpr int kVoices = 16;
constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

std::unique_ptr<Module> prepared(int type, int voices = kVoices) {
    return tovra::bench::prepared_effect(type, voices, 4);
}

void report(benchmark::State& state, double samples_per_block) {
    state.counters[samples_per_block == kFrames ? "ns/stereo-sample" : "ns/voice-sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * samples_per_block * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run(benchmark::State& state, Module& m, double samples_per_block = double{kVoices} * kFrames) {
    tovra::current_polyphony.store(kVoices);
    for (auto _ : state) {
        m.process(kFrames, kSr);
        benchmark::DoNotOptimize(m.out(0, 0)[kFrames - 1]);
    }
    report(state, samples_per_block);
}

// Delay Multimode; arg 0 = Type (0 Echo .. 4 Tape), arg 1 = Stereo.
void BM_DelayMultimode(benchmark::State& state) {
    auto m = prepared(77);
    m->set_param(2, static_cast<float>(state.range(0)));
    m->set_param(1, static_cast<float>(state.range(1)));
    m->set_param(3, 300.0f);
    m->set_param(5, 0.6f);
    m->set_param(15, 0.5f);
    m->panic();
    // Past the line length, so reads take the plain path.
    tovra::current_polyphony.store(kVoices);
    for (int b = 0; b < 192000 / kFrames + 1; ++b) m->process(kFrames, kSr);
    run(state, *m);
}
BENCHMARK(BM_DelayMultimode)->ArgNames({"type", "stereo"})->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}});

// The cost of carrying out a panic on the render thread (clearing the
// 786 KB of grain buffers and every line cursor): a one-frame block with a
// panic pending (arg 1) against one without (arg 0); the difference is the
// reset, which has a budget of a quarter block (1.33 ms at 256 frames, 48 kHz).
void BM_DelayMultimodePanic(benchmark::State& state) {
    auto m = prepared(77);
    tovra::current_polyphony.store(kVoices);
    for (int b = 0; b < 40; ++b) m->process(kFrames, kSr);
    const bool with_panic = state.range(0) != 0;
    for (auto _ : state) {
        if (with_panic) m->panic();
        m->process(1, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[0]);
    }
}
BENCHMARK(BM_DelayMultimodePanic)->ArgName("panic")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Echo Stereo in the line length after a panic, reads masked.
void BM_DelayMultimodeAfterPanic(benchmark::State& state) {
    auto m = prepared(77);
    m->set_param(1, 1.0f);
    tovra::current_polyphony.store(kVoices);
    m->panic();
    int blocks = 0;
    for (auto _ : state) {
        if (++blocks == 600) {  // stay inside the 192000 frames
            state.PauseTiming();
            m->panic();
            blocks = 0;
            state.ResumeTiming();
        }
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    report(state, double{kVoices} * kFrames);
}
BENCHMARK(BM_DelayMultimodeAfterPanic);

// Dual Delay; arg 0 = Ping Pong, arg 1 = Drift and time modulation.
void BM_DualDelay(benchmark::State& state) {
    auto m = prepared(259);
    m->set_param(8, static_cast<float>(state.range(0)));
    if (state.range(1)) {
        m->set_param(13, 0.7f);
        m->set_param(16, 0.5f);
        m->set_param(17, 0.5f);
    }
    run(state, *m);
}
BENCHMARK(BM_DualDelay)->ArgNames({"pingpong", "mod"})->ArgsProduct({{0, 1}, {0, 1}});

// Lofi Reducer; arg 0 = Stereo.
void BM_Lofi(benchmark::State& state) {
    auto m = prepared(41);
    m->set_param(1, 6.0f);
    m->set_param(2, 8000.0f);
    m->set_param(3, 0.5f);
    m->set_param(4, static_cast<float>(state.range(0)));
    run(state, *m);
}
BENCHMARK(BM_Lofi)->ArgName("stereo")->Arg(0)->Arg(1);

// Ring Modulator; arg 0 = Stereo.
void BM_RingModulator(benchmark::State& state) {
    auto m = prepared(39);
    m->set_param(1, static_cast<float>(state.range(0)));
    run(state, *m);
}
BENCHMARK(BM_RingModulator)->ArgName("stereo")->Arg(0)->Arg(1);

// Auto Pan gathers the 16 voices into one and writes one stereo pair.
void BM_AutoPan(benchmark::State& state) {
    auto m = prepared(169);
    run(state, *m, kFrames);
}
BENCHMARK(BM_AutoPan);

}  // namespace

BENCHMARK_MAIN();
