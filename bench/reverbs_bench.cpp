// Tovra Reverb at 256-frame blocks: nanoseconds per stereo sample (counter
// "ns/stereo-sample") of each algorithm at 48 and 192 kHz; the Spring for each
// tank type (80, 100, 120 stages) with the vector history sums against a
// scalar loop in the same run; the Tovra algorithm in each of its forms, at
// 64 and 256-frame blocks, with and without other memory swept between
// blocks; a fully-off block; the selected algorithm
// with the four others idle against holding tails (frozen ones cost
// nothing); and the block that carries out a panic.
//
// Counters read as ns/stereo-sample (the library prints the inverted rate
// with an "s" suffix).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "modules/reverbs/tovra_reverb.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using tovra::TovraReverbStereo;

constexpr int kFrames = 256;
constexpr int kType = 287;

std::unique_ptr<TovraReverbStereo> prepared() {
    std::unique_ptr<TovraReverbStereo> m(static_cast<TovraReverbStereo*>(tovra::create_tovra_node(kType)));
    m->allocate_ports(16, 16);
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < tovra::kMaxFrames; ++i) m->in(p, 0)[i] = 0.5f * std::sin(0.01f * i + p);
        in_signal_of(*m)[p][0] = true;
    }
    awake_of(*m)[0] = true;
    tovra::current_polyphony.store(1);
    return m;
}

void settle(TovraReverbStereo& m, float sr, double seconds) {
    const int blocks = static_cast<int>(seconds * sr / kFrames) + 1;
    for (int b = 0; b < blocks; ++b) m.process(kFrames, sr);
}

void run(benchmark::State& state, TovraReverbStereo& m, float sr) {
    tovra::current_polyphony.store(1);
    for (auto _ : state) {
        m.process(kFrames, sr);
        benchmark::DoNotOptimize(m.out(0, 0)[kFrames - 1]);
    }
    state.counters["ns/stereo-sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// arg 0 = Mode (0 Horizon .. 4 Zimmer), arg 1 = sample rate in kHz.
void BM_TovraReverb(benchmark::State& state) {
    auto m = prepared();
    const float sr = static_cast<float>(state.range(1)) * 1000.0f;
    m->set_param(1, static_cast<float>(state.range(0)));
    m->panic();
    settle(*m, sr, 1.0);  // every line written through: reads take the plain path
    run(state, *m, sr);
}
BENCHMARK(BM_TovraReverb)->ArgNames({"mode", "khz"})->ArgsProduct({{0, 1, 2, 3, 4}, {48, 192}});

// arg 0 = Spring Type (0 Guitar 80 stages, 1 Hybrid 100, 2 Long 120),
// arg 1 = 1 for the scalar history loop.
void BM_TovraReverbSpring(benchmark::State& state) {
    auto m = prepared();
    m->set_param(1, 3.0f);
    m->set_param(20, static_cast<float>(state.range(0)));
    m->use_scalar_spring_history(state.range(1) != 0);
    m->panic();
    settle(*m, 48000.0f, 1.0);
    run(state, *m, 48000.0f);
}
BENCHMARK(BM_TovraReverbSpring)->ArgNames({"type", "scalar"})->ArgsProduct({{0, 1, 2}, {0, 1}});

// The Tovra algorithm in each of its forms in the same run (arg 0: 0 the
// tiles of held controls, 1 runs of frames stage by stage, 2 sample by
// sample), at blocks of arg 1 frames; arg 2: KB of other memory swept between
// blocks, as the rest of a patch does, so the reverb's lines come from the
// outer caches. Only the blocks are timed.
void BM_TovraReverbForms(benchmark::State& state) {
    using Form = tovra::reverb::TovraState::Form;
    constexpr Form kForms[] = {Form::kTiles, Form::kRuns, Form::kSampleBySample};
    auto m = prepared();
    m->set_param(1, 1.0f);
    m->use_tovra_form(kForms[state.range(0)]);
    m->panic();
    settle(*m, 48000.0f, 1.0);
    const int frames = static_cast<int>(state.range(1));
    const size_t sweep = static_cast<size_t>(state.range(2)) * 256;  // floats
    static std::vector<float> other(1 << 20, 1.0f);
    float sink = 0.0f;
    tovra::current_polyphony.store(1);
    for (auto _ : state) {
        for (size_t i = 0; i < sweep; i += 16) sink += other[i];
        benchmark::ClobberMemory();
        const auto t0 = std::chrono::steady_clock::now();
        m->process(frames, 48000.0f);
        benchmark::DoNotOptimize(m->out(0, 0)[frames - 1]);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    benchmark::DoNotOptimize(sink);
    state.counters["ns/stereo-sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TovraReverbForms)
    ->ArgNames({"form", "frames", "sweep"})
    ->ArgsProduct({{0, 1, 2}, {64, 256}, {0, 512, 4096}})
    ->UseManualTime()
    ->Iterations(4000);

// Power 0 after the fade: the dry copy plus the bypass steps of the block
// (within the first two seconds every line is cleared through).
// arg 0 = Mode.
void BM_TovraReverbOff(benchmark::State& state) {
    auto m = prepared();
    m->set_param(1, static_cast<float>(state.range(0)));
    m->set_param(0, 0.0f);
    settle(*m, 48000.0f, 0.5);
    run(state, *m, 48000.0f);
}
BENCHMARK(BM_TovraReverbOff)->ArgName("mode")->DenseRange(0, 4);

// The same with one bypass step per frame, every line cleared each time (the
// form before a block's steps were taken at once).
void BM_TovraReverbOffEveryFrame(benchmark::State& state) {
    auto m = prepared();
    m->use_bypass_steps_every_frame(true);
    m->set_param(1, static_cast<float>(state.range(0)));
    m->set_param(0, 0.0f);
    settle(*m, 48000.0f, 0.5);
    run(state, *m, 48000.0f);
}
BENCHMARK(BM_TovraReverbOffEveryFrame)->ArgName("mode")->DenseRange(0, 4);

// Horizon selected; arg 0 = 1 when the other four were run first and hold
// their tails frozen.
void BM_TovraReverbFrozenOthers(benchmark::State& state) {
    auto m = prepared();
    if (state.range(0) != 0)
        for (int mode = 1; mode <= 4; ++mode) {
            m->set_param(1, static_cast<float>(mode));
            settle(*m, 48000.0f, 0.5);
        }
    m->set_param(1, 0.0f);
    settle(*m, 48000.0f, 1.0);
    run(state, *m, 48000.0f);
}
BENCHMARK(BM_TovraReverbFrozenOthers)->ArgName("others_loaded")->DenseRange(0, 1);

// A one-frame block with a panic pending (arg 1) against one without (arg 0):
// the difference is the reset of all five algorithms on the render thread.
void BM_TovraReverbPanic(benchmark::State& state) {
    auto m = prepared();
    m->set_param(1, 4.0f);
    settle(*m, 48000.0f, 0.2);
    const bool with_panic = state.range(0) != 0;
    for (auto _ : state) {
        if (with_panic) m->panic();
        m->process(1, 48000.0f);
        benchmark::DoNotOptimize(m->out(0, 0)[0]);
    }
}
BENCHMARK(BM_TovraReverbPanic)->ArgName("panic")->DenseRange(0, 1);

}  // namespace

BENCHMARK_MAIN();
