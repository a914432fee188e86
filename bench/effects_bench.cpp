// The effects of the delay family and the small effects at 16 voices and
// 256-frame blocks: nanoseconds per voice-sample (counter "ns/voice-sample")
// for each Delay Multimode character in Mono and Stereo, Dual Delay, Lofi
// Reducer and Ring Modulator; Auto Pan (voice 0) per stereo sample; Delay
// Multimode as the reference patch plays it, held stretches against the runs
// form, with and without other memory swept between blocks. Also the
// block that carries out a Delay Multimode panic, and the blocks right after
// it, whose reads still mask the logically cleared line.
//
// Counters read as ns/voice-sample (the library prints the inverted rate with
// an "s" suffix).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "effect_bench_util.h"
#include "engine_globals.h"
#include "module.h"
#include "modules/delays/delay_multimode.h"
#include "node_factory.h"
#include "render/node_access.h"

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

// Delay Multimode as the reference patch plays it: one voice of the summed
// voices, Mono Echo at 375 ms, Feedback 0.4, Mix 0.3, T-Mod unwired. arg 0:
// 0 held stretches, 1 the runs form; arg 1: frames per block; arg 2: KB of
// other memory swept between blocks (the rest of a patch), so the line
// comes from the outer caches. Only the blocks are timed.
void BM_DelayMultimodeHeld(benchmark::State& state) {
    auto m = prepared(77, 1);
    auto* dm = static_cast<tovra::DelayMultimode*>(m.get());
    m->is_poly = false;
    for (int i = 0; i < tovra::kMaxFrames; ++i) m->in(1, 0)[i] = 0.0f;
    in_signal_of(*m)[1][0] = false;
    m->set_param(3, 375.0f);
    m->set_param(5, 0.4f);
    m->set_param(11, 0.3f);
    dm->use_runs_when_held(state.range(0) != 0);
    m->panic();
    const int frames = static_cast<int>(state.range(1));
    tovra::current_polyphony.store(1);
    for (int b = 0; b < 192000 / frames + 1; ++b) m->process(frames, kSr);
    const size_t sweep = static_cast<size_t>(state.range(2)) * 256;  // floats
    static std::vector<float> other(1 << 20, 1.0f);
    float sink = 0.0f;
    for (auto _ : state) {
        for (size_t i = 0; i < sweep; i += 16) sink += other[i];
        benchmark::ClobberMemory();
        const auto t0 = std::chrono::steady_clock::now();
        m->process(frames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[frames - 1]);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    benchmark::DoNotOptimize(sink);
    state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * frames * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DelayMultimodeHeld)
    ->ArgNames({"runs", "frames", "sweep"})
    ->ArgsProduct({{0, 1}, {64, 256}, {0, 512, 4096}})
    ->UseManualTime()
    ->Iterations(4000);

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
