// Render core: oscillator cost per voice-sample, the cost of a block whose
// voices all sleep, and graph adoption for growing graphs.
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>

#include "engine_globals.h"
#include "node_factory.h"
#include "render/reaper.h"
#include "render_harness.h"
#include "test_modules.h"

using namespace tovra;
using namespace tovra::test;

namespace {

void BM_RetrigOscillator(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    std::unique_ptr<Module> m(create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int v = 0; v < kMaxVoices; ++v) m->awake[v] = true;
    for (int v = 0; v < kMaxVoices; ++v)
        for (int i = 0; i < 256; ++i) m->in(0, v)[i] = 0.01f * v;
    current_polyphony.store(16);
    for (auto _ : state) {
        m->process(256, 48000.0f);
        benchmark::DoNotOptimize(m->out(0, 0)[0]);
    }
    state.counters["ns_per_voice_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 256 * 16, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    current_polyphony.store(8);
}
BENCHMARK(BM_RetrigOscillator)->Arg(0)->Arg(1)->Arg(4)->Arg(5)->Arg(6)->Unit(benchmark::kMicrosecond);

// A gated chain of 64 oscillators whose gate never rises: every voice sleeps.
void BM_BlockAllAsleep(benchmark::State& state) {
    RenderHarness h;
    engine_set_max_polyphony(16);
    h.add_module(1, new GateSourceModule());
    for (int i = 0; i < 64; ++i) {
        h.add(10 + i, 1);
        h.wire(1, 0, 10 + i, 0);
        h.wire(10 + i, 0, 200, 0);
    }
    h.add(200, 3);
    h.publish();
    for (int i = 0; i < 4; ++i) h.render(256);
    for (auto _ : state) benchmark::DoNotOptimize(h.render(256)[0]);
}
BENCHMARK(BM_BlockAllAsleep)->Unit(benchmark::kMicrosecond);

// The same chain awake, for the ratio.
void BM_BlockAllAwake(benchmark::State& state) {
    RenderHarness h;
    engine_set_max_polyphony(16);
    auto* gate = new GateSourceModule();
    for (float& g : gate->gate) g = 1.0f;
    h.add_module(1, gate);
    for (int i = 0; i < 64; ++i) {
        h.add(10 + i, 1);
        h.wire(1, 0, 10 + i, 0);
        h.wire(10 + i, 0, 200, 0);
    }
    h.add(200, 3);
    h.publish();
    for (int i = 0; i < 4; ++i) h.render(256);
    for (auto _ : state) benchmark::DoNotOptimize(h.render(256)[0]);
}
BENCHMARK(BM_BlockAllAwake)->Unit(benchmark::kMicrosecond);

// Adoption of a chain of n nodes: each iteration republishes and renders one
// 64-frame block; the same block without a publication is measured apart,
// and adoption_us is the difference in thread CPU time (the publication and
// adoption alone; CPU time, so other load on the machine counts less).
void BM_Adoption(benchmark::State& state) {
    struct Clock {
        static double now() {
            timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
        }
    };
    const int n = static_cast<int>(state.range(0));
    RenderHarness h;
    for (int i = 0; i < n; ++i) {
        h.add(i + 1, 1, 4, 1);
        if (i > 0) h.wire(i, 0, i + 1, 0);
    }
    h.publish();
    h.render(64);
    double adoption_us = 0.0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        h.publish();
        benchmark::DoNotOptimize(h.render(64)[0]);
        auto t1 = Clock::now();
        state.PauseTiming();
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(h.render(64)[0]);
        const auto t3 = Clock::now();
        state.ResumeTiming();
        adoption_us += (t1 - t0) - (t3 - t2);
    }
    state.counters["adoption_us"] = adoption_us / static_cast<double>(state.iterations());
    reaper_wait_idle();
}
BENCHMARK(BM_Adoption)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
