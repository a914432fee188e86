// A 200-module patch holding every type of the factory once, filled up with
// the common ones, built through the engine's C interface as the application
// adds modules (the catalogue's port counts and parameter defaults), at 16
// voices with no note held. core_pct is the block's processor time as a share
// of the block's duration: the share of one core the patch needs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_graph.h"
#include "module_types.h"
#include "node_factory.h"
#include "render/process_audio.h"
#include "render_harness.h"
#include "thread_cpu.h"
#include "tovra_api.h"

using namespace tovra;
using namespace tovra::test;

namespace {

// This is a floor for the patch size, not a cap: patch_types() adds no filler once the factory's
// own types reach it, and it never drops a type.
constexpr int kModules = 200;
constexpr float kRate = 48000.0f;

struct Spec {
    // Minus one stands for port counts that were not read; build() then leaves the node's ports as
    // engine_add_node made them.
    int inputs = -1, outputs = -1;
    bool force_poly = false;
    std::vector<std::pair<int, float>> defaults;
};

// Keyed by type id. A file that can't be opened or parsed gives an empty map instead of an
// exception, and build() then sets no ports or defaults and forces no module polyphonic.
std::map<int, Spec> catalogue() {
    std::map<int, Spec> specs;
    std::ifstream f(TOVRA_SPECS_JSON);
    if (!f) return specs;
    const nlohmann::json all = nlohmann::json::parse(f, nullptr, false);
    if (!all.is_object()) return specs;
    for (const auto& [name, e] : all.items()) {
        Spec s;
        s.inputs = static_cast<int>(e.value("inlets", nlohmann::json::array()).size());
        s.outputs = static_cast<int>(e.value("outlets", nlohmann::json::array()).size());
        s.force_poly = e.contains("flags") && e["flags"].value("force_poly", false);
        // A parameter without an integer index or a numeric default is skipped, so the module
        // keeps its own starting value for it.
        for (const auto& p : e.value("params", nlohmann::json::array()))
            if (p.contains("index") && p["index"].is_number_integer() && p.contains("default") && p["default"].is_number())
                s.defaults.emplace_back(p["index"].get<int>(), p["default"].get<float>());
        // If two entries share a type id, the later one replaces the earlier; entries without an
        // id all land on -1.
        specs[e.value("type", -1)] = s;
    }
    return specs;
}

// Every type once, then the common ones in turn up to 200.
std::vector<int> patch_types() {
    namespace t = module_type;
    std::vector<int> types;
    // Table slots without a create function can't be built, so they are left out.
    for (int i = 0; i < factory_table_size(); ++i)
        if (factory_table()[i].create) types.push_back(factory_table()[i].type_id);
    const int common[] = {t::SineOscRetrig, t::SawOscRetrig, t::SVF, t::VCA, t::MultimodeEnvelope,
                          t::MultiLFO, t::RBJBiquad, t::SquareOscRetrig, t::AddXN, t::Panner};
    // With 150 creatable types, for example, the 50 free places go round the ten common types five
    // times.
    for (size_t i = 0; types.size() < kModules; ++i) types.push_back(common[i % (sizeof common / sizeof *common)]);
    return types;
}

// which: 0 the polyphony the application gives an unwired patch (the
// modules the catalogue makes polyphonic), 1 every module whose class is
// polyphonic.
void build(int which) {
    const std::map<int, Spec> specs = catalogue();
    const std::vector<int> types = patch_types();
    engine_set_max_polyphony(16);
    engine_begin_graph_update();
    std::vector<int> order;
    for (size_t i = 0; i < types.size(); ++i) {
        // Ids start at 1, so the module at index i has id i + 1. print_split() relies on this to
        // match timings and nodes to types.
        const int id = 1 + static_cast<int>(i);
        engine_add_node(id, types[i]);
        const auto s = specs.find(types[i]);
        const bool class_poly = (engine_get_node_flags(types[i]) & 64) != 0;
        if (s != specs.end()) {
            if (s->second.inputs >= 0) engine_set_node_ports(id, s->second.inputs, s->second.outputs);
            for (const auto& [index, value] : s->second.defaults) engine_set_param(id, index, value);
        }
        const bool force = s != specs.end() && s->second.force_poly;
        // A type with the class bit set but no force_poly is mono when which is 0 and polyphonic
        // when it is 1.
        engine_set_poly(id, which == 0 ? force : (force || class_poly));
        order.push_back(id);
    }
    engine_set_exec_order(order.data(), static_cast<int>(order.size()));
    engine_mark_graph_published();
}

void BM_EveryType200(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    RenderHarness h(kRate);
    build(static_cast<int>(state.range(1)));
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    // Warm-up blocks keep the cost of the first renders after the build out of the measurement.
    for (int i = 0; i < 64; ++i) process_audio(out.data(), 2, frames, kRate);
    double cpu = 0.0;
    for (auto _ : state) {
        // Thread processor time leaves out spells when the thread is descheduled, which the
        // library's wall-clock column includes.
        const double t0 = thread_cpu_seconds();
        process_audio(out.data(), 2, frames, kRate);
        cpu += thread_cpu_seconds() - t0;
        benchmark::DoNotOptimize(out[0]);
    }
    const double block_s = frames / static_cast<double>(kRate);
    // At 256 frames a block lasts 5.33 ms, so a mean of 1.6 ms of processor time reads as 30
    // percent.
    state.counters["core_pct"] = cpu / static_cast<double>(state.iterations()) / block_s * 100.0;
}

// With TOVRA_SPLIT set (to 0 or 1, the bench's poly_classes): the modules'
// own time per type, costliest first, at 256 frames.
void print_split() {
    const char* split = std::getenv("TOVRA_SPLIT");
    if (!split) return;
    RenderHarness h(kRate);
    build(std::atoi(split) != 0 ? 1 : 0);
    // The list depends only on the factory table, so this second call gives the same order build()
    // used.
    const std::vector<int> types = patch_types();
    std::vector<uint64_t> timing(kMaxNodeIds, 0);
    std::vector<float> out(512);
    for (int i = 0; i < 64; ++i) process_audio(out.data(), 2, 256, kRate);
    // Timing is switched on after the warm-up, so the totals cover just the 2000 blocks below. The
    // vector is indexed by node id.
    set_node_process_timing(timing.data());
    const int blocks = 2000;
    for (int i = 0; i < blocks; ++i) process_audio(out.data(), 2, 256, kRate);
    // Detached before the local vector goes away, or later renders would write through a dangling
    // pointer.
    set_node_process_timing(nullptr);
    std::vector<std::pair<uint64_t, int>> by;
    double all = 0.0, silent = 0.0;
    // A module stays quiet unless a non-zero sample turns up in its output buffers as the last
    // block left them. Earlier blocks aren't looked at, and a module without outputs counts as
    // silent.
    std::vector<bool> quiet(types.size(), true);
    for (size_t i = 0; i < types.size(); ++i) {
        by.push_back({timing[1 + i], static_cast<int>(i)});
        const Module* m = find_node(1 + static_cast<int>(i));
        const int voices = m && m->is_poly ? 16 : 1;  // a mono node's other rows are never read
        for (uint32_t p = 0; m && m->out_buffers && p < m->num_outputs; ++p)
            for (int v = 0; v < voices; ++v)
                for (int f = 0; f < 256; ++f)
                    if (m->out_buffers[port_offset(static_cast<int>(p), v) + f] != 0.0f) quiet[i] = false;
        all += timing[1 + i];
        if (quiet[i]) silent += timing[1 + i];
    }
    const double block_all = 256.0 / kRate * 1e9 * blocks;
    std::printf("modules %.1f %% of one core, %.1f %% in modules whose outputs are silent\n", all / block_all * 100.0,
                silent / block_all * 100.0);
    // Sorting through reverse iterators puts the largest time first.
    std::sort(by.rbegin(), by.rend());
    const double block_ns = 256.0 / kRate * 1e9;
    // One line is printed per module, so a common type appears several times.
    for (size_t k = 0; k < by.size(); ++k) {
        const int t = types[static_cast<size_t>(by[k].second)];
        const FactoryEntry* e = factory_entry(t);
        std::printf("%6.2f %%  type %3d %s%s\n", by[k].first / double(blocks) / block_ns * 100.0, t,
                    e ? e->catalogue_name : "?", quiet[static_cast<size_t>(by[k].second)] ? " (silent)" : "");
    }
}
BENCHMARK(BM_EveryType200)
    ->ArgNames({"frames", "poly_classes"})
    ->ArgsProduct({{256, 64}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// The split is printed before the library starts, so it appears whatever benchmark filter is
// given, and its harness is gone before the first benchmark creates its own.
int main(int argc, char** argv) {
    print_split();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
