// Synth voices: nanoseconds per voice-sample at 16 voices in 256-frame blocks
// for KV5 Acid, KV5 Beast, Copper Chime, Cyan Bell and Vedari Rez (steady,
// crossfading, and while a table render runs on another thread), and one
// Vedari Rez table render (left and right) on its own thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine_globals.h"
#include "modules/synths/copper_chime.h"
#include "modules/synths/cyan_bell.h"
#include "modules/synths/kv5.h"
#include "modules/synths/pad_table_render.h"
#include "modules/synths/velvet_pad.h"
#include "synth_bench_util.h"

namespace {

using namespace tovra;

constexpr int kFrames = 256;
constexpr int kVoices = 16;
constexpr float kSr = 48000.0f;
constexpr long kNotePeriod = 24000;  // a note every 500 ms per voice, 400 ms long

class PadBench : public VelvetPad {
public:
    using VelvetPad::current_;
    using VelvetPad::previous_;
    using VelvetPad::xfade_;
};

template <class M>
std::unique_ptr<M> make_module() {
    return bench::voice_module<M>(kVoices, kMaxPorts);
}

// Staggered notes with different pitches and a slide halfway through each.
void fill_inputs(Module& m, long t0) {
    for (int v = 0; v < kVoices; ++v) {
        const long offset = static_cast<long>(v) * kNotePeriod / kVoices;
        float* pitch = m.in(0, v);
        float* gate = m.in(1, v);
        float* vel = m.in(2, v);
        for (int i = 0; i < kFrames; ++i) {
            const long t = (t0 + i + offset) % kNotePeriod;
            gate[i] = t < 19200 ? 1.0f : 0.0f;
            pitch[i] = -1.0f + 0.125f * static_cast<float>(v) + (t > 9600 ? 0.25f : 0.0f);
            vel[i] = (v % 3 == 0) ? 0.9f : 0.6f;
        }
    }
}

template <class M>
void run_voices(benchmark::State& state, M& m) {
    bench::run_voice_blocks(state, m, kVoices, kFrames, kSr, [](M& mod, long t) { fill_inputs(mod, t); });
}

void BM_KV5Acid(benchmark::State& state) {
    auto m = make_module<KV5Acid>();
    m->set_param(8, 0.7f);
    run_voices(state, *m);
}

void BM_KV5Beast(benchmark::State& state) {
    auto m = make_module<KV5Beast>();
    m->set_param(8, 0.7f);
    m->set_param(21, 0.5f);  // LFO Depth
    m->set_param(12, 4.0f);  // Octave 2
    run_voices(state, *m);
}

void BM_CopperChime(benchmark::State& state) {
    auto m = make_module<CopperChime>();
    m->set_param(8, 0.3f);  // vibrato on
    run_voices(state, *m);
}

void BM_CyanBell(benchmark::State& state) {
    auto m = make_module<CyanBell>();
    m->set_param(16, 0.5f);
    run_voices(state, *m);
}

// A pad with its first table adopted (the renderer started directly: no
// reaper runs here).
std::unique_ptr<PadBench> make_pad() {
    auto m = make_module<PadBench>();
    m->process(kFrames, kSr);
    m->ensure_worker();
    for (int k = 0; k < 2000 && !m->current_; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m->process(kFrames, kSr);
    }
    return m;
}

// range(0): 0 steady, 1 crossfading all the time, 2 steady with a table
// render running on another thread.
void BM_VedariRez(benchmark::State& state) {
    auto m = make_pad();
    if (!m->current_) {
        state.SkipWithError("no table");
        return;
    }
    const int mode = static_cast<int>(state.range(0));
    std::atomic<bool> done{false};
    std::thread renderer;
    if (mode == 2) {
        renderer = std::thread([&] {
            PadRenderParams p;
            p.sample_rate = kSr;
            for (uint64_t r = 1; !done.load(); ++r) delete render_pad_tables(p, 99, r, &done);
        });
    }
    long t = 0;
    for (auto _ : state) {
        if (mode == 1 && m->xfade_ >= 1.0f) {
            m->previous_ = m->current_;
            m->xfade_ = 0.0f;
        }
        fill_inputs(*m, t);
        m->process(kFrames, kSr);
        benchmark::ClobberMemory();
        t += kFrames;
    }
    done.store(true);
    if (renderer.joinable()) renderer.join();
    m->previous_ = nullptr;
    state.counters["ns_per_voice_sample"] =
        benchmark::Counter(static_cast<double>(kVoices) * kFrames,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    current_polyphony.store(8);
}

void BM_VedariRezTableRender(benchmark::State& state) {
    PadRenderParams p;
    p.sample_rate = kSr;
    p.bw_scale = static_cast<float>(state.range(0)) * 0.5f;
    uint64_t r = 1;
    for (auto _ : state) {
        PadTableSet* set = nullptr;
        std::thread th([&] { set = render_pad_tables(p, 7, r++, nullptr); });
        th.join();
        benchmark::DoNotOptimize(set);
        delete set;
    }
}

}  // namespace

BENCHMARK(BM_KV5Acid);
BENCHMARK(BM_KV5Beast);
BENCHMARK(BM_CopperChime);
BENCHMARK(BM_CyanBell);
BENCHMARK(BM_VedariRez)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode");
BENCHMARK(BM_VedariRezTableRender)
    ->Arg(0)
    ->Arg(2)
    ->Arg(4)
    ->ArgName("bw_scale_x2")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
