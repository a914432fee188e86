// Render cost: adoption of growing graphs, a block carrying a panic against
// an ordinary block, a mostly sleeping patch, resident memory per node and
// the cost of summing a wire.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine_globals.h"
#include "render/reaper.h"
#include "render_harness.h"
#include "test_modules.h"

using namespace tovra;
using namespace tovra::test;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Adoption of a chain of n Saw Osc nodes: publication plus one 64-frame
// block, with the same block without a publication subtracted.
void BM_AdoptionChain(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    RenderHarness h;
    for (int i = 0; i < n; ++i) {
        h.add(i + 1, 1, 4, 1);
        if (i > 0) h.wire(i, 0, i + 1, 0);
    }
    h.publish();
    h.render(64);
    double plain_ms = 0.0;
    int plain_runs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        h.publish();
        benchmark::DoNotOptimize(h.render(64)[0]);
        const double with_ms = ms_since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(h.render(64)[0]);
        plain_ms += ms_since(t0);
        ++plain_runs;
        state.SetIterationTime(with_ms / 1000.0);
    }
    state.counters["plain_block_ms"] = plain_ms / plain_runs;
    reaper_wait_idle();
}
BENCHMARK(BM_AdoptionChain)->Arg(100)->Arg(1000)->Arg(4000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
