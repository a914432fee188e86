// The pitch and time effects at 256-frame blocks, 48 kHz: the Rururu
// Granulator Filter in ns per voice-sample at 16 voices (catalogue defaults,
// and the worst case of 256 live grains per voice), the Daisy Pitch Shifter
// and the Beat Mechanic (repeating, band filter on) in ns per stereo sample,
// and the block that carries out each module's panic on the render thread
// against a block without one.
//
// Counters read as ns/voice-sample or ns/stereo-sample (the library prints
// the inverted rate with an "s" suffix).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "effect_bench_util.h"
#include "engine_globals.h"
#include "module.h"
#include "module_types.h"
#include "modules/pitch_time/granulator.h"
#include "node_factory.h"

namespace {

using tovra::Module;

constexpr int kVoices = 16;
constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

std::unique_ptr<Module> prepared(int type, int voices) {
    return tovra::bench::prepared_effect(type, voices, 2, true);
}

void report(benchmark::State& state, double samples_per_block, const char* name) {
    state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()) * samples_per_block * 1e-9,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void set_all(Module& m, std::initializer_list<std::pair<int, float>> params) {
    for (const auto& [i, v] : params) m.set_param(i, v);
}

// The catalogue defaults: Rate 50, Rate Jit 0.3, Delay 1 ms, Delay Jit 0.15.
void granulator_defaults(Module& m) { set_all(m, {{4, 50.0f}, {5, 0.3f}, {6, 1.0f}, {7, 0.15f}, {11, 0.5f}}); }

// arg 0: 0 defaults, 1 a spawn every sample (256 live grains per voice).
void BM_Granulator(benchmark::State& state) {
    tovra::current_polyphony.store(kVoices);
    auto m = prepared(290, kVoices);
    granulator_defaults(*m);
    if (state.range(0) == 1) set_all(*m, {{4, 1e6f}, {1, 1.0f}, {6, 100.0f}, {3, 0.5f}});
    for (int i = 0; i < 400; ++i) m->process(kFrames, kSr);  // past the smoothing, grains at their count
    for (auto _ : state) {
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    state.counters["grains/voice"] = static_cast<tovra::RorevaGranulator*>(m.get())->grain_count(0);
    report(state, double{kVoices} * kFrames, "ns/voice-sample");
}
BENCHMARK(BM_Granulator)->ArgName("worst")->Arg(0)->Arg(1);

// Stereo, Shift 7, Fun 0.5.
void BM_PitchShifter(benchmark::State& state) {
    tovra::current_polyphony.store(1);
    auto m = prepared(543, 1);
    set_all(*m, {{1, 1.0f}, {2, 0.7f}, {3, 7.0f}, {4, 0.5f}});
    for (int i = 0; i < 50; ++i) m->process(kFrames, kSr);
    for (auto _ : state) {
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(1, 0)[kFrames - 1]);
    }
    report(state, kFrames, "ns/stereo-sample");
}
BENCHMARK(BM_PitchShifter);

// Repeat held on (always repeating), Pitch 5 with Pitch Decay, band filter
// on, transport running.
void BM_BeatMechanic(benchmark::State& state) {
    tovra::current_polyphony.store(1);
    tovra::g_transport_playing.store(true);
    tovra::g_transport_beat_position.store(4.0);
    auto m = prepared(366, 1);
    set_all(*m, {{9, 1.0f}, {3, 12.0f}, {10, 5.0f}, {11, 0.3f}, {12, 1.0f}, {13, 2000.0f}, {14, 2.0f}, {17, 0.1f}});
    for (int i = 0; i < 50; ++i) m->process(kFrames, kSr);
    for (auto _ : state) {
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(1, 0)[kFrames - 1]);
    }
    report(state, kFrames, "ns/stereo-sample");
    tovra::g_transport_playing.store(false);
}
BENCHMARK(BM_BeatMechanic);

// A block at 16 voices that carries out a pending panic (arg 1) against one
// without (arg 0). type: 290 granulator (rings emptied logically, 8 MB),
// 543 pitch shifter (256 kB of lines cleared), 366 Beat Mechanic (6 MB of
// capture that needs no clear).
void BM_PanicBlock(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const bool with_panic = state.range(1) != 0;
    const int voices = type == tovra::module_type::RorevaGranulator ? kVoices : 1;
    tovra::current_polyphony.store(voices);
    tovra::g_transport_playing.store(true);
    auto m = prepared(type, voices);
    if (type == tovra::module_type::RorevaGranulator) granulator_defaults(*m);
    if (type == tovra::module_type::BeatMechanic) m->set_param(9, 1.0f);
    for (int i = 0; i < 400; ++i) m->process(kFrames, kSr);
    for (auto _ : state) {
        if (with_panic) m->panic();
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    tovra::g_transport_playing.store(false);
}
BENCHMARK(BM_PanicBlock)
    ->ArgNames({"type", "panic"})
    ->ArgsProduct({{290, 543, 366}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
