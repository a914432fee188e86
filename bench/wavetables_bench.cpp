// The wavetable family: one table render at its costliest, both oscillators
// per voice-sample at 16 voices, and the Vidad display copy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine_globals.h"
#include "modules/wavetables/tovra_wavetable_osc.h"
#include "modules/wavetables/zuvir_wavetable_osc.h"
#include "render/node_access.h"
#include "samples/sample_buffer.h"

namespace {

using namespace tovra;

constexpr int kBlock = 256;
constexpr float kRate = 48000.0f;

// Every voice is awake with its own constant pitch: voice 0 sits at -0.8 and voice 15 at 0.7. Pos
// Mod is a slow sine, shifted by one sample per voice, so it keeps changing inside a block.
template <class T>
std::unique_ptr<T> voiced() {
    auto m = std::make_unique<T>();
    m->allocate_ports(16, 16);
    for (int v = 0; v < kMaxVoices; ++v) {
        awake_of(*m)[v] = true;
        for (int i = 0; i < kMaxFrames; ++i) {
            m->in(0, v)[i] = 0.1f * v - 0.8f;                            // V/Oct
            m->in(4, v)[i] = 0.5f * std::sin(0.001f * static_cast<float>(i + v));  // Pos Mod
        }
    }
    return m;
}

// Ten band-limited anchors (the triangle-plus-saw series is the dearest),
// Harm Add and Phase Warp shapers, the phase-shift crossfade.
void BM_TovraTableRender(benchmark::State& state) {
    auto m = std::make_unique<TovraWavetableOsc>();
    const float anchors[10] = {14, 30, 28, 14, 30, 14, 30, 28, 14, 30};
    for (int k = 0; k < 10; ++k) m->set_param(8 + k, anchors[k]);
    m->set_param(18, 22);
    m->set_param(19, 31);
    m->set_param(20, 20);
    m->set_param(21, 31);
    // The render of these settings has to finish here, or the first timed pass would wait for it
    // too.
    m->wait_for_renderer(20000);
    int flip = 0;
    for (auto _ : state) {
        // Anchor 0 starts at 14 and then goes 20, 14, 20, so each pass sets a value that differs
        // from the last one.
        m->set_param(8, (flip ^= 1) ? 20.0f : 14.0f);
        m->wait_for_renderer(20000);
    }
    // The render expressed in 256-frame blocks at 48 kHz (5.33 ms each).
    state.counters["blocks_of_256"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kRate,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Wall time, because the timed loop waits in wait_for_renderer and CPU time leaves out the time a
// thread sleeps.
BENCHMARK(BM_TovraTableRender)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TovraVoices(benchmark::State& state) {
    current_polyphony.store(16);
    auto m = voiced<TovraWavetableOsc>();
    m->set_param(3, 0.2f);
    m->wait_for_renderer(20000);
    for (auto _ : state) {
        m->process(kBlock, kRate);
        benchmark::DoNotOptimize(m->out(0, 15)[kBlock - 1]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock * 16);  // voice-samples
    // The polyphony is shared by the whole program, so 16 must not carry over into the next
    // benchmark.
    current_polyphony.store(8);
}
BENCHMARK(BM_TovraVoices);

std::unique_ptr<SampleBuffer> noise_sample() {
    auto b = std::make_unique<SampleBuffer>();
    b->loaded = true;
    b->data.resize(wt::kTableSize);
    uint32_t s = 1;
    for (float& x : b->data) {
        // The unsigned arithmetic wraps at 32 bits, and the factor below, about 2 to the power
        // -31, maps s to -1..1: the first s is 1015568748, which gives about -0.527. The fixed
        // seed repeats the same noise in every run.
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(s) * 4.656613e-10f - 1.0f;
    }
    return b;
}

void BM_ZuvirVoices(benchmark::State& state) {
    current_polyphony.store(16);
    auto m = voiced<ZuvirWavetableOsc>();
    auto b = noise_sample();
    m->current_sample.store(b.get());
    m->on_sample_loaded();
    m->set_param(9, 2);    // Exp
    m->set_param(12, 13);  // Tube Medium
    for (auto _ : state) {
        m->process(kBlock, kRate);
        benchmark::DoNotOptimize(m->out(0, 15)[kBlock - 1]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock * 16);
    // The module holds a bare pointer to the buffer. As b is declared after m it is destroyed
    // first, so the pointer is cleared while both still exist.
    m->current_sample.store(nullptr);
    current_polyphony.store(8);
}
BENCHMARK(BM_ZuvirVoices);

void BM_ZuvirDisplayCopy(benchmark::State& state) {
    auto m = std::make_unique<ZuvirWavetableOsc>();
    auto b = noise_sample();
    m->current_sample.store(b.get());
    m->on_sample_loaded();
    m->set_param(9, 2);
    m->set_param(12, 13);
    std::vector<float> table(wt::kTableSize);
    WavetableSnapshot out;
    // The copy goes into storage owned here, so table must stay alive and keep its size while out
    // is in use.
    out.table = table.data();
    int flip = 0;
    for (auto _ : state) {
        m->set_param(10, (flip ^= 1) ? 0.4f : 0.6f);  // marks the copy stale
        m->get_wt_snapshot(out);
        benchmark::DoNotOptimize(table[12345]);
    }
    m->current_sample.store(nullptr);
}
BENCHMARK(BM_ZuvirDisplayCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
