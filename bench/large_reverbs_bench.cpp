// Big Reverb, Cloud Reverb and Air Galactic Reverb at 256-frame blocks:
// nanoseconds per stereo sample (counter "ns/stereo-sample") of each at 48
// and 192 kHz, and at 48 kHz in the plain forms their vector forms reproduce; Cloud Reverb with 12 lines and 8 late stages against 1 line
// and 1 stage; Air Galactic at 44.1 kHz against 176.4 kHz, where the tank
// steps every fourth sample; and the clears of Cloud Reverb's 67 MB: the
// block that enters bypass, the block that carries out a panic, the first
// block at the 48 kHz the channels were built for, and the first block at
// another rate (which rebuilds both channels).
//
// Counters read as ns/stereo-sample (the library prints the inverted rate
// with an "s" suffix).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "effect_bench_util.h"
#include "engine_globals.h"
#include "module.h"
#include "modules/reverbs/air_galactic.h"
#include "modules/reverbs/big_reverb.h"
#include "modules/reverbs/cloud_reverb.h"

namespace {

constexpr int kFrames = 256;
constexpr int kBig = 339, kCloud = 338, kGalactic = 340;

std::unique_ptr<tovra::Module> prepared(int type) {
    tovra::current_polyphony.store(1);
    auto m = tovra::bench::prepared_effect(type, 1, 2);
    if (type == kCloud)
        for (const auto& [i, v] : tovra::CloudReverb::kCatalogueDefaults) m->set_param(i, v);
    m->panic();
    return m;
}

void settle(tovra::Module& m, float sr, double seconds) {
    const int blocks = static_cast<int>(seconds * sr / kFrames) + 1;
    for (int b = 0; b < blocks; ++b) m.process(kFrames, sr);
}

void per_sample(benchmark::State& state, int frames_per_iteration) {
    state.counters["ns/stereo-sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames_per_iteration * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run(benchmark::State& state, tovra::Module& m, float sr) {
    tovra::current_polyphony.store(1);
    for (auto _ : state) {
        m.process(kFrames, sr);
        benchmark::DoNotOptimize(m.out(0, 0)[kFrames - 1]);
    }
    per_sample(state, kFrames);
}

// arg 0 = type, arg 1 = sample rate in Hz.
void BM_LargeReverb(benchmark::State& state) {
    auto m = prepared(static_cast<int>(state.range(0)));
    const float sr = static_cast<float>(state.range(1));
    settle(*m, sr, 0.5);
    run(state, *m, sr);
}
BENCHMARK(BM_LargeReverb)
    ->ArgNames({"type", "rate"})
    ->Args({kBig, 48000})
    ->Args({kBig, 192000})
    ->Args({kCloud, 48000})
    ->Args({kCloud, 192000})
    ->Args({kGalactic, 48000})
    ->Args({kGalactic, 192000});

// Each reverb at 48 kHz in its vector form (plain 0) and in the plain form
// it reproduces (plain 1): Big Reverb's lines one by one, Cloud Reverb's
// delays, allpasses and queues frame by frame, Air Galactic's tank one side
// after the other.
void BM_LargeReverbForm(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    auto m = prepared(type);
    const bool plain = state.range(1) != 0;
    if (type == kBig) static_cast<tovra::BigReverb&>(*m).use_plain_lines(plain);
    if (type == kCloud) static_cast<tovra::CloudReverb&>(*m).use_plain_forms(plain);
    if (type == kGalactic) static_cast<tovra::AirGalactic&>(*m).use_plain_tank(plain);
    settle(*m, 48000.0f, 0.5);
    run(state, *m, 48000.0f);
}
BENCHMARK(BM_LargeReverbForm)->ArgNames({"type", "plain"})->ArgsProduct({{kBig, kCloud, kGalactic}, {0, 1}});

// Cloud Reverb at 48 kHz: arg 0 = Lines, arg 1 = late Stages.
void BM_CloudReverbLines(benchmark::State& state) {
    auto m = prepared(kCloud);
    m->set_param(22, static_cast<float>(state.range(0)));
    m->set_param(24, static_cast<float>(state.range(1)));
    settle(*m, 48000.0f, 0.5);
    run(state, *m, 48000.0f);
}
BENCHMARK(BM_CloudReverbLines)->ArgNames({"lines", "stages"})->Args({12, 8})->Args({1, 1});

// Air Galactic: arg 0 = sample rate in Hz (the tank every cycle-end samples).
void BM_AirGalacticRate(benchmark::State& state) {
    auto m = prepared(kGalactic);
    const float sr = static_cast<float>(state.range(0));
    settle(*m, sr, 0.5);
    run(state, *m, sr);
}
BENCHMARK(BM_AirGalacticRate)->ArgName("rate")->Arg(44100)->Arg(176400);

// One wet block at 48 kHz, then the block that enters bypass and clears both
// channels (Power off, snapped by a panic): iteration time is the pair; set
// against twice BM_LargeReverb/338/48000.
void BM_CloudReverbBypassEntry(benchmark::State& state) {
    auto m = prepared(kCloud);
    settle(*m, 48000.0f, 0.5);
    for (auto _ : state) {
        m->set_param(0, 1.0f);
        m->panic();
        m->process(kFrames, 48000.0f);
        m->set_param(0, 0.0f);
        m->panic();
        m->process(kFrames, 48000.0f);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    per_sample(state, 2 * kFrames);
}
BENCHMARK(BM_CloudReverbBypassEntry);

// A block that carries out a panic (both channels cleared) with the tail ringing.
void BM_CloudReverbPanicBlock(benchmark::State& state) {
    auto m = prepared(kCloud);
    settle(*m, 48000.0f, 0.5);
    for (auto _ : state) {
        m->panic();
        m->process(kFrames, 48000.0f);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    per_sample(state, kFrames);
}
BENCHMARK(BM_CloudReverbPanicBlock);

// The first block of a new module: arg 0 = the rate in Hz (48000 is the rate
// the channels were built for and rebuilds nothing; another rate rebuilds
// both channels). Construction is outside the measured time.
void BM_CloudReverbFirstBlock(benchmark::State& state) {
    const float sr = static_cast<float>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto m = prepared(kCloud);
        state.ResumeTiming();
        m->process(kFrames, sr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
        state.PauseTiming();
        m.reset();
        state.ResumeTiming();
    }
    per_sample(state, kFrames);
}
BENCHMARK(BM_CloudReverbFirstBlock)->ArgName("rate")->Arg(48000)->Arg(44100)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
