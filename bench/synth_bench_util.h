// What the synth benchmarks share: a voice module with every voice awake and
// its input rows flagged as carrying a signal, and the timed block loop that
// reports nanoseconds per voice-sample.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "engine_globals.h"
#include "module.h"
#include "render/node_access.h"

namespace tovra::bench {

// `signal_ports` input rows flagged on every voice; flush-to-zero set, as the
// engine's block render sets it.
template <class M>
std::unique_ptr<M> voice_module(int voices, int signal_ports) {
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
    auto m = std::make_unique<M>();
    m->allocate_ports(16, 16);
    for (bool& a : awake_of(*m)) a = true;
    for (int v = 0; v < kMaxVoices; ++v)
        for (int p = 0; p < signal_ports; ++p) in_signal_of(*m)[p][v] = true;
    current_polyphony.store(voices);
    return m;
}

// Blocks of `frames` with the inputs `fill(m, t)` writes for sample time t,
// after `warm_up` untimed samples; polyphony goes back to 8 afterwards.
template <class M, class Fill>
void run_voice_blocks(benchmark::State& state, M& m, int voices, int frames, float sr, Fill fill, long warm_up = 0) {
    long t = 0;
    for (; t < warm_up; t += frames) {
        fill(m, t);
        m.process(frames, sr);
    }
    for (auto _ : state) {
        fill(m, t);
        m.process(frames, sr);
        benchmark::ClobberMemory();
        t += frames;
    }
    state.counters["ns_per_voice_sample"] =
        benchmark::Counter(static_cast<double>(voices) * frames,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    current_polyphony.store(8);
}

}  // namespace tovra::bench
