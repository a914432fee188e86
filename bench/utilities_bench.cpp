// Utilities and display sinks. Math (every operation) and each CV tool in
// nanoseconds per voice-sample at 16 voices; the block of every display
// (each Spectral Display mode, the worst Precision tuner block, the rings,
// Debug Box) in microseconds per 256-frame block; fetch_spectrum in Stereo
// at quality 1 per call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "modules/displays/pitch_tuners.h"
#include "modules/displays/spectrum_analyzer.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using tovra::Module;

constexpr int kVoices = 16;
constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

// A module with every input plane holding a different sine and every voice awake and marked.
std::unique_ptr<Module> prepared(int type) {
    std::unique_ptr<Module> m(tovra::create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int p = 0; p < 16; ++p)
        for (int v = 0; v < kVoices; ++v) {
            for (int i = 0; i < tovra::kMaxFrames; ++i) m->in(p, v)[i] = 0.7f * std::sin(0.013f * i + p + 0.3f * v);
            in_signal_of(*m)[p][v] = true;
        }
    for (int v = 0; v < kVoices; ++v) awake_of(*m)[v] = true;
    return m;
}

void per_voice_sample(benchmark::State& state, int voices = kVoices) {
    state.counters["ns/voice-sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * voices * kFrames * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void per_block(benchmark::State& state) {
    state.counters["us/block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Math(benchmark::State& state) {
    tovra::current_polyphony.store(kVoices);
    auto m = prepared(537);
    m->set_param(0, static_cast<float>(state.range(0)));
    for (auto _ : state) {
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    per_voice_sample(state);
}
BENCHMARK(BM_Math)->DenseRange(0, 12);

// Poly To Mono summing the voices of one channel (Clean and Warm), at 16 and
// 1 voices: nanoseconds per voice-sample.
void BM_PolyToMono(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    tovra::current_polyphony.store(voices);
    auto m = prepared(12);
    m->set_param(1, static_cast<float>(state.range(1)));
    for (auto _ : state) {
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    per_voice_sample(state, voices);
    tovra::current_polyphony.store(kVoices);
}
BENCHMARK(BM_PolyToMono)->ArgNames({"voices", "type"})->ArgsProduct({{16, 1}, {0, 1}});

// CV Tools: 0 Audio To Gate .. 6 Uni Bi; 7 is the Slew Limiter while its times glide.
void BM_CVTools(benchmark::State& state) {
    tovra::current_polyphony.store(kVoices);
    auto m = prepared(69);
    const int tool = static_cast<int>(state.range(0));
    m->set_param(0, static_cast<float>(tool == 7 ? 5 : tool));
    m->set_param(4, 1.0f);
    int n = 0;
    for (auto _ : state) {
        if (tool == 7) m->set_param(5, (n++ & 1) ? 50.0f : 300.0f);
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
        state.PauseTiming();
        // The module clears its input after use; refill it outside the timing.
        for (int v = 0; v < kVoices; ++v)
            for (int i = 0; i < kFrames; ++i) m->in(0, v)[i] = 0.7f * std::sin(0.013f * i + 0.3f * v);
        state.ResumeTiming();
    }
    per_voice_sample(state);
}
BENCHMARK(BM_CVTools)->DenseRange(0, 7);

// Spectral Display: displays 0..5; 6 is the Tuner in Precision mode (average block).
void BM_SpectrumBlock(benchmark::State& state) {
    tovra::current_polyphony.store(kVoices);
    auto m = prepared(406);
    const int display = static_cast<int>(state.range(0));
    m->set_param(7, 1.0f);  // Stereo
    m->set_param(5, static_cast<float>(display == 6 ? 5 : display));
    if (display == 6) m->set_param(6, 1.0f);
    for (auto _ : state) m->process(kFrames, kSr);
    per_block(state);
}
BENCHMARK(BM_SpectrumBlock)->DenseRange(0, 6);

// The Precision tuner's worst block: the last 32 lags, the normalisation and the search.
void BM_YinFinalBlock(benchmark::State& state) {
    tovra::YinTuner yin;
    std::vector<float> x(kFrames);
    int64_t t = 0;
    float f = 0.0f;
    auto fill = [&] {
        for (int i = 0; i < kFrames; ++i, ++t) x[i] = 0.5f * std::sin(6.2831853f * 440.0f * t / kSr);
    };
    for (auto _ : state) {
        state.PauseTiming();
        while (!(yin.analysing() && yin.next_lag() == tovra::YinTuner::kHalf - tovra::YinTuner::kLagsPerBlock)) {
            fill();
            yin.run(x.data(), kFrames, kSr, f);
        }
        fill();
        state.ResumeTiming();
        benchmark::DoNotOptimize(yin.run(x.data(), kFrames, kSr, f));
    }
    per_block(state);
}
BENCHMARK(BM_YinFinalBlock)->Iterations(300);

void BM_RingDisplayBlock(benchmark::State& state) {
    tovra::current_polyphony.store(kVoices);
    auto m = prepared(static_cast<int>(state.range(0)));
    for (auto _ : state) m->process(kFrames, kSr);
    per_block(state);
}
BENCHMARK(BM_RingDisplayBlock)->Arg(415)->Arg(416)->Arg(197);

void BM_FetchSpectrumStereoHd(benchmark::State& state) {
    tovra::current_polyphony.store(1);
    auto owner = prepared(406);
    auto* m = static_cast<tovra::SpectrumAnalyzer*>(owner.get());
    m->set_param(7, 1.0f);
    for (int b = 0; b < 40; ++b) m->process(kFrames, kSr);
    std::vector<float> l(1024), r(1024);
    for (auto _ : state) {
        m->fetch_spectrum(l.data(), r.data(), 1);
        benchmark::DoNotOptimize(l[10]);
    }
}
BENCHMARK(BM_FetchSpectrumStereoHd);

}  // namespace

BENCHMARK_MAIN();
