// The LFO family at 16 voices: nanoseconds per voice-sample (counter
// "ns/voice-sample") for each LFO+ waveform, Multi LFO and Multi LFO Env,
// the Sine LFO bank, the chaotic LFOs (Kinetic at its worst case: eight
// Euler substeps with every depth bending) and the two mono data-feed
// modulators (per sample, one voice).
#include <benchmark/benchmark.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "module_types.h"
#include "modules/lfos/lfo_plus.h"
#include "modules/lfos/market_ticker.h"
#include "modules/lfos/multi_lfo.h"
#include "modules/lfos/sine_lfo_bank.h"
#include "modules/lfos/world_clock_lfo.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using tovra::Module;

constexpr int kVoices = 16;
constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

using Params = std::vector<std::pair<int, float>>;

// A module with every voice awake, its inputs filled with slow, differing
// control signals (gates switching every 100 frames on input 0), the given
// parameters applied and the gate port seen as wired.
std::unique_ptr<Module> prepared(int type, const Params& params) {
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero, as the engine's block render sets it
#endif
    std::unique_ptr<Module> m(tovra::create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int p = 0; p < 16; ++p)
        for (int v = 0; v < kVoices; ++v)
            for (int i = 0; i < tovra::kMaxFrames; ++i)
                m->in(p, v)[i] = p == 0 ? static_cast<float>((i / 100 + v) & 1) : 0.5f * std::sin(0.01f * i + p + 0.3f * v);
    for (int v = 0; v < kVoices; ++v) awake_of(*m)[v] = true;
    set_inlets_wired(*m, true, m->mod_input_wired());
    for (const auto& [index, value] : params) m->set_param(index, value);
    return m;
}

void run(benchmark::State& state, Module& m, int voices = kVoices) {
    tovra::current_polyphony.store(kVoices);
    tovra::global_bpm.store(120.0f);
    for (int i = 0; i < 200; ++i) m.process(kFrames, kSr);  // smoothers settle
    for (auto _ : state) {
        m.process(kFrames, kSr);
        benchmark::DoNotOptimize(m.out(0, 0)[kFrames - 1]);
    }
    // An inverted rate of (voice-samples / 1e9) reads as nanoseconds per voice-sample.
    state.counters["ns/voice-sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * voices * kFrames * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bench(benchmark::State& state, int type, Params params, int voices = kVoices) {
    auto m = prepared(type, params);
    run(state, *m, voices);
}

// LFO+: Rate 3 Hz, Retrig on; "Modulated" adds Rate Depth 0.5 on the Rate Mod input.
const Params kPlus = {{0, 3.0f}};
const Params kPlusMod = {{0, 3.0f}, {4, 0.5f}};
BENCHMARK_CAPTURE(bench, SawUpLFOPlus, 183, kPlus);
BENCHMARK_CAPTURE(bench, SawDnLFOPlus, 184, kPlus);
BENCHMARK_CAPTURE(bench, SquareLFOPlus, 186, kPlus);
BENCHMARK_CAPTURE(bench, SineLFOPlus, 190, kPlus);
BENCHMARK_CAPTURE(bench, TriLFOPlus, 198, kPlus);
BENCHMARK_CAPTURE(bench, SineLFOPlus_Modulated, 190, kPlusMod);
// As in a patch where a voice's Rate Mod comes from its note: no gate, and a
// Rate Mod that differs per voice but holds still over the block.
void bench_steady(benchmark::State& state, int type, Params params) {
    auto m = prepared(type, params);
    for (int v = 0; v < kVoices; ++v)
        for (int i = 0; i < tovra::kMaxFrames; ++i) {
            m->in(0, v)[i] = 0.0f;
            m->in(1, v)[i] = 0.05f * v;
        }
    run(state, *m);
}
BENCHMARK_CAPTURE(bench_steady, SineLFOPlus_SteadyMod, 190, kPlusMod);
BENCHMARK_CAPTURE(bench_steady, TriLFOPlus_SteadyMod, 198, kPlusMod);
BENCHMARK_CAPTURE(bench, TriLFOPlus_Modulated, 198, kPlusMod);
// The frame-by-frame form of the same in the same run (g_lfo_plus_kernel 1).
void frame_by_frame(benchmark::State& state, int type, Params params, bool steady) {
    const int saved = tovra::g_lfo_plus_kernel;
    tovra::g_lfo_plus_kernel = 1;
    if (steady) bench_steady(state, type, params);
    else bench(state, type, params);
    tovra::g_lfo_plus_kernel = saved;
}
BENCHMARK_CAPTURE(frame_by_frame, SineLFOPlus_Modulated_FrameByFrame, 190, kPlusMod, false);
// The reference patch's LFO: slow sines (0.3 Hz, Rate Mod spreading the
// voices up to 1.05 Hz), no gate; in spans, then the sine of every frame.
void slow_sines(benchmark::State& state, bool spans) {
    const bool saved = tovra::g_lfo_plus_sine_spans;
    tovra::g_lfo_plus_sine_spans = spans;
    auto m = prepared(190, Params{{0, 0.3f}, {4, 0.5f}});
    for (int v = 0; v < kVoices; ++v)
        for (int i = 0; i < tovra::kMaxFrames; ++i) {
            m->in(0, v)[i] = 0.0f;
            m->in(1, v)[i] = std::log2(1.0f + v / 6.0f) / 3.0f;
        }
    run(state, *m);
    tovra::g_lfo_plus_sine_spans = saved;
}
BENCHMARK_CAPTURE(slow_sines, SineLFOPlus_Slow, true);
BENCHMARK_CAPTURE(slow_sines, SineLFOPlus_Slow_EveryFrame, false);
BENCHMARK_CAPTURE(frame_by_frame, SineLFOPlus_SteadyMod_FrameByFrame, 190, kPlusMod, true);

// Multi LFO: Sine, then Smooth random, both with rate modulation and tracking.
BENCHMARK_CAPTURE(bench, MultiLFO_Sine, 185, Params{{0, 0.0f}, {1, 3.0f}});
// The same with no gate wired (a patch without gate wires), in the block form and frame by frame.
void multi_unwired(benchmark::State& state, int type, Params params, bool frame_by_frame) {
    auto m = prepared(type, params);
    set_inlets_wired(*m, false, m->mod_input_wired());
    static_cast<tovra::MultiLfoBase*>(m.get())->use_frame_by_frame(frame_by_frame);
    run(state, *m);
}
BENCHMARK_CAPTURE(multi_unwired, MultiLFO_Sine_Unwired, 185, Params{{0, 0.0f}, {1, 3.0f}}, false);
BENCHMARK_CAPTURE(multi_unwired, MultiLFO_Sine_Unwired_FrameByFrame, 185, Params{{0, 0.0f}, {1, 3.0f}}, true);
BENCHMARK_CAPTURE(multi_unwired, MultiLFOEnv_Sine_Unwired, 189, Params{{0, 0.0f}, {1, 3.0f}}, false);
BENCHMARK_CAPTURE(bench, MultiLFO_Sine_Modulated, 185, Params{{0, 0.0f}, {1, 3.0f}, {6, 0.5f}, {7, 0.5f}});
BENCHMARK_CAPTURE(bench, MultiLFO_Smooth_Modulated, 185, Params{{0, 6.0f}, {1, 30.0f}, {6, 0.5f}, {7, 0.5f}});
// Multi LFO Env: the envelope cycling with the gates, modulated.
BENCHMARK_CAPTURE(bench, MultiLFOEnv_Modulated, 189,
                  Params{{0, 0.0f}, {1, 3.0f}, {6, 1.0f}, {7, 1.0f}, {8, 1.0f}, {9, 0.5f}, {10, 0.5f}});

// Sine LFO xN: 4, 8 and 12 LFOs per voice, each rate-modulated.
Params bank_params(int count) {
    Params p = {{60, static_cast<float>(count - 1)}};
    for (int k = 0; k < 12; ++k) {
        p.push_back({5 * k, 0.5f + k});
        p.push_back({5 * k + 4, 0.3f});
    }
    return p;
}
BENCHMARK_CAPTURE(bench, SineLFOBank_4, 432, bank_params(4));
BENCHMARK_CAPTURE(bench, SineLFOBank_8, 432, bank_params(8));
BENCHMARK_CAPTURE(bench, SineLFOBank_12, 432, bank_params(12));
// The old form in the same run: LFOs 0..7 in two groups, the rest one by one.
void bank_old_form(benchmark::State& state, int count) {
    auto m = prepared(432, bank_params(count));
    static_cast<tovra::SineLFOBank*>(m.get())->use_scalar_tail(true);
    run(state, *m);
}
BENCHMARK_CAPTURE(bank_old_form, SineLFOBank_8_OldForm, 8);
BENCHMARK_CAPTURE(bank_old_form, SineLFOBank_12_OldForm, 12);
// The LFOs frame-major in eight-lane vectors across a voice's LFOs (the form
// before the row form), in the same run.
void bank_lfo_lanes(benchmark::State& state, int count, bool unmodulated) {
    auto m = prepared(432, bank_params(count));
    static_cast<tovra::SineLFOBank*>(m.get())->use_lfo_lanes(true);
    if (unmodulated)
        for (int p = 1; p <= 12; ++p)
            for (int v = 0; v < kVoices; ++v)
                for (int i = 0; i < tovra::kMaxFrames; ++i) m->in(p, v)[i] = 0.0f;
    run(state, *m);
}
BENCHMARK_CAPTURE(bank_lfo_lanes, SineLFOBank_8_LfoLanes, 8, false);
BENCHMARK_CAPTURE(bank_lfo_lanes, SineLFOBank_12_LfoLanes, 12, false);
BENCHMARK_CAPTURE(bank_lfo_lanes, SineLFOBank_12_Unmodulated_LfoLanes, 12, true);
// Twelve LFOs with no Rate Mod wired (the peers' twelve plain sines), new
// form and old form.
void bank_unmodulated(benchmark::State& state, bool old_form) {
    auto m = prepared(432, bank_params(12));
    static_cast<tovra::SineLFOBank*>(m.get())->use_scalar_tail(old_form);
    for (int p = 1; p <= 12; ++p)
        for (int v = 0; v < kVoices; ++v)
            for (int i = 0; i < tovra::kMaxFrames; ++i) m->in(p, v)[i] = 0.0f;
    run(state, *m);
}
BENCHMARK_CAPTURE(bank_unmodulated, SineLFOBank_12_Unmodulated, false);
BENCHMARK_CAPTURE(bank_unmodulated, SineLFOBank_12_Unmodulated_OldForm, true);

// Kinetic LFO: defaults (Lorenz, five substeps), then the worst case: Dt 0
// (eight substeps) with all four depths bending on live mod inputs.
BENCHMARK_CAPTURE(bench, KineticLFO_Lorenz, 289, Params{{1, 5.0f}});
BENCHMARK_CAPTURE(bench, KineticLFO_Lorenz_WorstCase, 289,
                  Params{{1, 5.0f}, {7, 0.0f}, {8, 0.2f}, {9, 0.2f}, {10, 0.2f}, {11, 0.01f}});
BENCHMARK_CAPTURE(bench, KineticLFO_Rossler_WorstCase, 289,
                  Params{{0, 1.0f}, {1, 5.0f}, {7, 0.0f}, {8, 0.2f}, {9, 0.2f}, {10, 0.2f}, {11, 0.01f}});

// Map LFO: one map step per frame (audio-rate ticks) with glide and bending.
BENCHMARK_CAPTURE(bench, MapLFO_Duffing_AudioRate, 291, Params{{1, 48000.0f}, {4, 0.3f}, {7, 0.2f}, {8, 0.2f}});
BENCHMARK_CAPTURE(bench, MapLFO_Henon_AudioRate, 291, Params{{0, 1.0f}, {1, 48000.0f}, {4, 0.3f}, {7, 0.2f}, {8, 0.2f}});

// The data-feed modulators are mono: counted per sample of their one voice.
const Params kWorldClock = {{16, 1.0f}, {17, 1.0f}, {18, 1.0f}, {19, 1.0f}, {9, 1.0f}, {10, 1.0f}, {11, 1.0f},
                            {44, 1.0f}, {45, 0.0f}, {46, 1.0f}, {47, 2.0f}, {48, 3.0f}, {22, 0.5f}, {20, 3.0f}};
const Params kMarket = {{11, 0.0f}, {12, 1.0f}, {13, 2.0f}, {14, 3.0f}, {24, 0.3f}, {25, 0.6f}, {26, 0.1f},
                        {27, 0.9f}, {20, 0.5f}, {9, 0.2f}, {8, 2.0f}};
BENCHMARK_CAPTURE(bench, WorldClockLFO_Settled, 903, kWorldClock, 1);
BENCHMARK_CAPTURE(bench, MarketTicker_Settled, 700, kMarket, 1);

// The cities and coins run side by side in vector lanes; alone: each on its
// own (the old form, the same samples), in the same run.
void slots_alone(Module& m, int type) {
    if (type == tovra::module_type::WorldClockLFO) static_cast<tovra::WorldClockLFO&>(m).use_scalar_cities(true);
    if (type == tovra::module_type::MarketTicker) static_cast<tovra::MarketTicker&>(m).use_scalar_coins(true);
}
void bench_alone(benchmark::State& state, int type, Params params) {
    auto m = prepared(type, params);
    slots_alone(*m, type);
    run(state, *m, 1);
}
BENCHMARK_CAPTURE(bench_alone, WorldClockLFO_Settled_CitiesAlone, 903, kWorldClock);
BENCHMARK_CAPTURE(bench_alone, MarketTicker_Settled_CoinsAlone, 700, kMarket);

// The same with a fed value arriving every block, so the smoothers keep gliding.
void bench_fed(benchmark::State& state, int type, Params params, int fed_index, bool alone = false) {
    auto m = prepared(type, params);
    if (alone) slots_alone(*m, type);
    tovra::current_polyphony.store(kVoices);
    int n = 0;
    for (auto _ : state) {
        m->set_param(fed_index, (n++ & 1) ? 0.8f : -0.2f);
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    state.counters["ns/voice-sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-9,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(bench_fed, WorldClockLFO_Gliding, 903, kWorldClock, 28);
BENCHMARK_CAPTURE(bench_fed, MarketTicker_Gliding, 700, kMarket, 20);
BENCHMARK_CAPTURE(bench_fed, WorldClockLFO_Gliding_CitiesAlone, 903, kWorldClock, 28, true);
BENCHMARK_CAPTURE(bench_fed, MarketTicker_Gliding_CoinsAlone, 700, kMarket, 20, true);

}  // namespace

BENCHMARK_MAIN();
