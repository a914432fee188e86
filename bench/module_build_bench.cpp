// What building the engine's modules costs, as a patch load pays it: each
// type of the factory entered into the graph (engine_add_node and its
// declared ports, as the graph sync sends them) and its flags asked
// (engine_get_node_flags, which builds and deletes an instance of its own).
// The first lines sum it up:
//   module builds: N types, add X ms, flag queries Y ms
//   the slowest: <type> add A ms, flags F ms; ...
// then Google Benchmark times the largest types one by one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "node_factory.h"
#include "tovra_api.h"

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Cost {
    int type;
    double add, flags;
};

std::vector<Cost> measure_all() {
    std::vector<Cost> costs;
    int id = 1;
    for (int type = 0; type <= tovra::tovra_factory_scan_max(); ++type) {
        const double t0 = now_ms();
        engine_add_node(id, type);
        engine_set_node_ports(id, 16, 16);
        const double t1 = now_ms();
        const int flags = engine_get_node_flags(type);
        const double t2 = now_ms();
        if (flags < 0) continue;
        costs.push_back({type, t1 - t0, t2 - t1});
        ++id;
    }
    engine_mark_graph_published();
    engine_clear_all_nodes();
    return costs;
}

void print_summary() {
    const std::vector<Cost> costs = measure_all();
    double add = 0, flags = 0;
    for (const Cost& c : costs) add += c.add, flags += c.flags;
    std::printf("module builds: %zu types, add %.0f ms, flag queries %.0f ms\n", costs.size(), add, flags);
    std::vector<Cost> slowest = costs;
    std::sort(slowest.begin(), slowest.end(),
              [](const Cost& a, const Cost& b) { return a.add + a.flags > b.add + b.flags; });
    slowest.resize(std::min<size_t>(slowest.size(), 12));
    std::printf("  the slowest:");
    for (const Cost& c : slowest) std::printf(" %d add %.1f ms, flags %.1f ms;", c.type, c.add, c.flags);
    std::printf("\n");
    std::fflush(stdout);
}

// One module of the type entered into the graph, then the graph emptied.
void BM_AddNode(benchmark::State& state) {
    const int type = int(state.range(0));
    for (auto _ : state) {
        engine_add_node(1, type);
        engine_set_node_ports(1, 16, 16);
        engine_mark_graph_published();
        state.PauseTiming();
        engine_clear_all_nodes();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddNode)->Arg(338)->Arg(339)->Arg(340)->Arg(287)->Arg(77)->Unit(benchmark::kMillisecond);

void BM_NodeFlags(benchmark::State& state) {
    const int type = int(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(engine_get_node_flags(type));
}
BENCHMARK(BM_NodeFlags)->Arg(338)->Arg(339)->Arg(340)->Arg(287)->Arg(77)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    print_summary();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
