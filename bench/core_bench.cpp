// Render core: oscillator cost per voice-sample, the cost of a block whose
// voices all sleep, and graph adoption for growing graphs.
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>

#include "engine_globals.h"
#include "modules/oscillators/retrig_lanes.h"
#include "node_factory.h"
#include "reaper.h"
#include "render/node_access.h"
#include "render/render_graph.h"
#include "render_harness.h"
#include "test_modules.h"

using namespace tovra;
using namespace tovra::test;

namespace {

void BM_RetrigOscillator(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    std::unique_ptr<Module> m(create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int v = 0; v < kMaxVoices; ++v) awake_of(*m)[v] = true;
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

// One Retrig oscillator (Sine or Saw) at a polyphony, constant inputs: ns per
// voice-sample for each kernel in one run (kernel 0 the run-time choice, 1 the
// portable lane loop, 2 frame by frame), so the ratios compare like with like.
void BM_RetrigKernelAtPolyphony(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const int poly = static_cast<int>(state.range(1));
    const int kernel = static_cast<int>(state.range(2));
    std::unique_ptr<Module> m(create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int v = 0; v < kMaxVoices; ++v) awake_of(*m)[v] = true;
    for (int v = 0; v < kMaxVoices; ++v)
        for (int i = 0; i < 256; ++i) m->in(0, v)[i] = 0.01f * v;
    current_polyphony.store(poly);
    const int saved = dsp_retrig::g_retrig_kernel;
    dsp_retrig::g_retrig_kernel = kernel;
    for (auto _ : state) {
        m->process(256, 48000.0f);
        benchmark::DoNotOptimize(m->out(0, 0)[0]);
    }
    dsp_retrig::g_retrig_kernel = saved;
    state.counters["ns_per_voice_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 256 * poly, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    current_polyphony.store(8);
}
BENCHMARK(BM_RetrigKernelAtPolyphony)
    ->ArgNames({"type", "poly", "kernel"})
    ->ArgsProduct({{0, 1}, {1, 2, 3, 8, 16}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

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

// Adoption of a chain of n nodes, per republication of the unchanged graph:
// publish_us is the application thread's publication, adopt_us the render
// thread's adoption (run here as the block render runs it), adoption_us
// their sum, and first_block_extra_us what the first block after an
// adoption costs beyond an ordinary one (re-zeroed or cold rows would show
// there). All in thread CPU time, so other load on the machine counts less.
// gated_reverse: the chain hangs off a gate source and its ids fall along
// the signal flow, the order in which deriving the gated flags by repeated
// passes over the nodes took one pass per node.
void adoption(benchmark::State& state, bool gated_reverse) {
    struct Clock {
        static double now() {
            timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
        }
    };
    const int n = static_cast<int>(state.range(0));
    RenderHarness h;
    if (gated_reverse) {
        h.add_module(n + 1, new GateSourceModule());
        for (int i = n; i >= 1; --i) {
            h.add(i, 1, 4, 1);
            h.wire(i + 1, 0, i, i == n ? 3 : 0);
        }
    } else {
        for (int i = 0; i < n; ++i) {
            h.add(i + 1, 1, 4, 1);
            if (i > 0) h.wire(i, 0, i + 1, 0);
        }
    }
    h.publish();
    h.render(64);
    double publish_us = 0.0, adopt_us = 0.0, extra_us = 0.0;
    for (auto _ : state) {
        const double t0 = Clock::now();
        h.publish();
        const double t1 = Clock::now();
        if (g_graph_coherent.load(std::memory_order_acquire) && g_graph_dirty.exchange(false)) adopt_graph();
        const double t2 = Clock::now();
        benchmark::DoNotOptimize(h.render(64)[0]);
        const double t3 = Clock::now();
        benchmark::DoNotOptimize(h.render(64)[0]);
        const double t4 = Clock::now();
        publish_us += t1 - t0;
        adopt_us += t2 - t1;
        extra_us += (t3 - t2) - (t4 - t3);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["publish_us"] = publish_us / it;
    state.counters["adopt_us"] = adopt_us / it;
    state.counters["adoption_us"] = (publish_us + adopt_us) / it;
    state.counters["adoption_ns_per_node"] = (publish_us + adopt_us) * 1000.0 / it / n;
    state.counters["first_block_extra_us"] = extra_us / it;
    reaper_wait_idle();
}

void BM_Adoption(benchmark::State& state) { adoption(state, false); }
BENCHMARK(BM_Adoption)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

void BM_AdoptionGatedReverseChain(benchmark::State& state) { adoption(state, true); }
BENCHMARK(BM_AdoptionGatedReverseChain)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
