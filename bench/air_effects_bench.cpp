// The four Air effects at 256-frame blocks: nanoseconds per stereo sample
// (counter "ns/stereo-sample") of each at 48 and 192 kHz (Clear Coat and
// Take Care step their networks less often per sample at the higher rate);
// the Glitch Shifter at Tighten 1 against 0.5 on a signal that crosses zero
// almost every sample (the splice search at its busiest); and one Take Care
// sample that ticks the network against one between ticks.
//
// Counters read as ns/stereo-sample (the library prints the inverted rate
// with an "s" suffix).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "engine_globals.h"
#include "module.h"
#include "module_types.h"
#include "modules/effects/air_take_care.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

constexpr int kFrames = 256;

// in(p, f): the input of port p at frame f.
template <class F>
std::unique_ptr<tovra::Module> prepared(int type, F in) {
    std::unique_ptr<tovra::Module> m(tovra::create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < tovra::kMaxFrames; ++i) m->in(p, 0)[i] = in(p, i);
        in_signal_of(*m)[p][0] = true;
    }
    awake_of(*m)[0] = true;
    tovra::current_polyphony.store(1);
    return m;
}

std::unique_ptr<tovra::Module> prepared(int type) {
    return prepared(type, [](int p, int i) { return 0.5f * std::sin(0.01f * i + p); });
}

void per_sample(benchmark::State& state, double samples_per_iteration) {
    state.counters["ns/stereo-sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * samples_per_iteration * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run(benchmark::State& state, tovra::Module& m, float sr) {
    tovra::current_polyphony.store(1);
    m.panic();
    for (int b = 0; b < static_cast<int>(sr / kFrames); ++b) m.process(kFrames, sr);  // one second in
    for (auto _ : state) {
        m.process(kFrames, sr);
        benchmark::DoNotOptimize(m.out(0, 0)[kFrames - 1]);
    }
    per_sample(state, kFrames);
}

// arg 0 = type (345 Take Care, 346 To Tape Nine, 347 Glitch Shifter, 348
// Clear Coat), arg 1 = sample rate in kHz. At the catalogue defaults the
// engine receives (Clear Coat Hall 1541, Take Care Dry/Wet 0.5).
void BM_AirEffect(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    auto m = prepared(type);
    if (type == tovra::module_type::AirClearCoat) m->set_param(1, 16.0f);
    if (type == tovra::module_type::AirTakeCare) m->set_param(8, 0.5f);
    run(state, *m, static_cast<float>(state.range(1)) * 1000.0f);
}
BENCHMARK(BM_AirEffect)->ArgNames({"type", "khz"})->ArgsProduct({{345, 346, 347, 348}, {48, 192}});

// arg 0 = Tighten x 100; Note 1 (double speed), Dry/Wet 1, an input near
// the Nyquist rate so the crossing logs fill as fast as they can.
void BM_AirGlitchTighten(benchmark::State& state) {
    auto m = prepared(347, [](int p, int i) {
        return ((i & 1) ? 0.4f : -0.4f) + 0.1f * std::sin(0.003f * i + p);
    });
    m->set_param(1, 1.0f);
    m->set_param(3, static_cast<float>(state.range(0)) / 100.0f);
    m->set_param(5, 1.0f);
    run(state, *m, 48000.0f);
}
BENCHMARK(BM_AirGlitchTighten)->ArgNames({"tighten"})->Arg(100)->Arg(50);

// One Take Care core sample at Buffer 0.5 and full Depth: arg 0 = 1 for a
// sample that ticks the network, 0 for one between ticks.
void BM_AirTakeCareSample(benchmark::State& state) {
    std::unique_ptr<tovra::TcImpl> core(new tovra::TcImpl());
    core->reset();
    const bool tick = state.range(0) != 0;
    double x = 0.0;
    int64_t ticks = 0;
    for (auto _ : state) {
        core->cycle = tick ? 1.0 : 0.0;
        double l = 0.3 * std::sin(x), r = 0.3 * std::cos(x);
        x += 0.01;
        ticks += core->render(l, r, true, tick ? 1.0 : 0.5, 0.5, 0.1, 0.5, 0.5, 0.03, 4319, 1.0, 0.75);
        benchmark::DoNotOptimize(l);
        benchmark::DoNotOptimize(r);
    }
    if (ticks != (tick ? state.iterations() : 0)) state.SkipWithError("tick pattern");
    per_sample(state, 1.0);
}
BENCHMARK(BM_AirTakeCareSample)->ArgNames({"tick"})->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
