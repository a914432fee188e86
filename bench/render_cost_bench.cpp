// Render cost: a block carrying a panic against
// an ordinary block, a mostly sleeping patch, resident memory per node, the
// cost of summing a wire, and the reference patch's block with the render's
// plain and fast bookkeeping side by side.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine_globals.h"
#include "reference_patch.h"
#include "render/port_blocks.h"
#include "reaper.h"
#include "render/render_graph.h"
#include "render/render_requests.h"
#include "render_harness.h"
#include "test_modules.h"

using namespace tovra;
using namespace tovra::test;

namespace {

// Thread CPU time: other load on the machine counts less.
struct Clock {
    using time_point = double;
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    }
};

double ms_since(Clock::time_point t0) { return Clock::now() - t0; }

// 150 modules (75 Saw Osc, each feeding a Square Osc's FM, the squares into
// the output) at 16 voices: the block that carries a panic against an
// ordinary block of the same patch, at `frames` frames after blocks of
// `prior` frames (a host that shrank its block: the rows still hold the
// longer blocks, more than one block may clear). ratio is panic / plain;
// spread_blocks counts the blocks after it that still cleared, and
// spread_block_ms is their mean cost.
void BM_PanicBlock(benchmark::State& state) {
    const int prior = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    RenderHarness h;
    set_port_pretouch_frames(kMaxFrames);
    engine_set_max_polyphony(16);
    for (int i = 0; i < 75; ++i) {
        h.add(1 + i, 1, 4, 1);
        h.add(101 + i, 5, 5, 1);
        h.wire(1 + i, 0, 101 + i, 2);
        h.wire(101 + i, 0, 500, i % 2);
    }
    h.add(500, 3, 2, 0);
    h.publish();
    for (int i = 0; i < 4; ++i) h.render(frames);
    g_is_audio_running.store(true);  // the reset waits for the next block
    double plain_ms = 0.0, panic_ms = 0.0, spread_ms = 0.0;
    long spread_blocks = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        h.render(prior);
        for (int i = 0; i < 2; ++i) h.render(frames);
        state.ResumeTiming();
        auto t0 = Clock::now();
        h.render(frames);
        plain_ms += ms_since(t0);
        ++runs;
        engine_panic();
        t0 = Clock::now();
        benchmark::DoNotOptimize(h.render(frames)[0]);
        const double p = ms_since(t0);
        panic_ms += p;
        state.SetIterationTime(p / 1000.0);
        state.PauseTiming();
        while (reset_clears_pending()) {
            t0 = Clock::now();
            h.render(frames);
            spread_ms += ms_since(t0);
            ++spread_blocks;
        }
        state.ResumeTiming();
    }
    g_is_audio_running.store(false);
    state.counters["plain_block_ms"] = plain_ms / runs;
    state.counters["ratio"] = panic_ms / plain_ms;
    state.counters["spread_blocks"] = static_cast<double>(spread_blocks) / runs;
    state.counters["spread_block_ms"] = spread_blocks > 0 ? spread_ms / static_cast<double>(spread_blocks) : 0.0;
}
BENCHMARK(BM_PanicBlock)
    ->ArgNames({"prior", "frames"})
    ->Args({256, 256})
    ->Args({4096, 4096})
    ->Args({4096, 256})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// 500 nodes of which 490 sleep: ten Saw Osc always on, 490 behind a gate
// source whose gate stays low.
void BM_MostlyAsleep(benchmark::State& state) {
    RenderHarness h;
    engine_set_max_polyphony(16);
    h.add_module(1, new GateSourceModule());
    for (int i = 0; i < 490; ++i) {
        h.add(10 + i, 1, 4, 1);
        h.wire(1, 0, 10 + i, 3);
        h.wire(10 + i, 0, 1000, 0);
    }
    for (int i = 0; i < 9; ++i) {
        h.add(600 + i, 1, 4, 1);
        h.wire(600 + i, 0, 1000, 1);
    }
    h.add(1000, 3, 2, 0);
    h.publish();
    for (int i = 0; i < 4; ++i) h.render(256);
    for (auto _ : state) benchmark::DoNotOptimize(h.render(256)[0]);
}
BENCHMARK(BM_MostlyAsleep)->Unit(benchmark::kMicrosecond);

long resident_kb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, rss = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory a Sine Osc node (4 inputs, 1 output) adds, at the given
// polyphony, with 4096-frame rows.
void BM_ResidentPerNode(benchmark::State& state) {
    const int poly = static_cast<int>(state.range(0));
    double kb_per_node = 0.0;
    for (auto _ : state) {
        RenderHarness h;
        set_port_pretouch_frames(kMaxFrames);
        engine_set_max_polyphony(poly);
        const long before = resident_kb();
        engine_begin_graph_update();
        for (int i = 0; i < 100; ++i) {
            engine_add_node(1 + i, 0);
            engine_set_node_ports(1 + i, 4, 1);
        }
        engine_mark_graph_published();
        h.render(256);
        kb_per_node = static_cast<double>(resident_kb() - before) / 100.0;
    }
    state.counters["KiB_per_node"] = kb_per_node;
}
BENCHMARK(BM_ResidentPerNode)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

// Summing one wire per voice-sample: 64 Saw Osc into one output, 16 voices,
// minus the same patch without the wires.
void BM_WireSum(benchmark::State& state) {
    const bool wired = state.range(0) != 0;
    RenderHarness h;
    engine_set_max_polyphony(16);
    for (int i = 0; i < 64; ++i) {
        h.add(1 + i, 1, 4, 1);
        if (wired) h.wire(1 + i, 0, 100, 0);
    }
    h.add(100, 3, 2, 0);
    h.publish();
    for (int i = 0; i < 4; ++i) h.render(256);
    for (auto _ : state) benchmark::DoNotOptimize(h.render(256)[0]);
    state.counters["ns_per_voice_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 256 * 16 * 64, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WireSum)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);


// The user's patch: 200 Sine Osc, each wired to one Audio Output, as
// bench/jack_patch_load.py builds it through the C interface, at 256
// frames; load_pct is the block's share of its 5.33 ms at 48 kHz.
void BM_SinePatch200(benchmark::State& state) {
    const int poly = static_cast<int>(state.range(0));
    RenderHarness h;
    engine_set_max_polyphony(poly);
    for (int i = 1; i <= 200; ++i) {
        h.add(i, 0, 4, 1);
        h.wire(i, 0, 8191, 0);
    }
    h.add(8191, 3, 2, 0);
    h.publish();
    for (int i = 0; i < 8; ++i) h.render(256);
    // cold: between blocks other work evicts the caches, as on a loaded
    // machine where the device thread sleeps between blocks.
    std::vector<char> evict(state.range(1) ? 64u << 20 : 0u, 1);
    for (auto _ : state) {
        if (!evict.empty()) {
            state.PauseTiming();
            for (size_t i = 0; i < evict.size(); i += 64) evict[i] = static_cast<char>(evict[i] + 1);
            benchmark::ClobberMemory();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(h.render(256)[0]);
    }
    state.counters["load_pct"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 256.0 / 48000.0 / 100.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SinePatch200)
    ->ArgNames({"poly", "cold"})
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The reference patch (bench/render_reference's, its chord struck every
// 500 ms) block by block, with the render's plain or fast forms: the modules
// do the same work in both, so the difference is the render's own.
void BM_ReferenceBlock(benchmark::State& state) {
    reference::Options o;
    o.voices = static_cast<int>(state.range(0));
    o.block = static_cast<int>(state.range(1));
    const bool plain = state.range(2) != 0;
    use_plain_render_paths(plain);
    reference::build(o);
    reference::ChordPlayer player(o.voices, o.block, o.rate);
    std::vector<float> out(static_cast<size_t>(o.block) * 2);
    for (int i = 0; i < 16; ++i) {
        player.before_block();
        process_audio(out.data(), 2, o.block, o.rate);
    }
    for (auto _ : state) {
        player.before_block();
        process_audio(out.data(), 2, o.block, o.rate);
        benchmark::DoNotOptimize(out[0]);
    }
    reference::clear();
    use_plain_render_paths(false);
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * o.block,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReferenceBlock)
    ->ArgNames({"voices", "frames", "plain"})
    ->ArgsProduct({{1, 16}, {64, 256}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

// The render's own work in a block at 1 voice and 64 frames: an Audio Output
// alone, or fed by one Sine Osc (whose own work is small), with the clock
// reads of the load figure.
void BM_BlockFixedCost(benchmark::State& state) {
    RenderHarness h;
    engine_set_max_polyphony(1);
    if (state.range(0)) {
        h.add(1, 0, 4, 1);
        h.wire(1, 0, 2, 0);
    }
    h.add(2, 3, 2, 0);
    h.publish();
    std::vector<float> out(64 * 2);
    for (int i = 0; i < 16; ++i) process_audio(out.data(), 2, 64, 48000.0f);
    for (auto _ : state) {
        process_audio(out.data(), 2, 64, 48000.0f);
        benchmark::DoNotOptimize(out[0]);
    }
}
BENCHMARK(BM_BlockFixedCost)->ArgName("sine")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
