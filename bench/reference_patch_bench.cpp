// The reference patch (see reference_patch.h) at 1, 4 and 16 voices, with
// the State Variable Filter (filter 0) and with Filter Factory's vintage
// ladder (filter 1), single-threaded at 48 kHz and 256-frame blocks.
//
// x_real_time: seconds of audio per second of CPU time. After the timed
// loop a further 4 s are rendered with per-module timing for the split:
// ns_<family> is ns per voice-sample for the per-voice families (oscillator,
// filter, LFO, envelope, VCA) and ns per stereo sample frame for the shared
// ones (MIDI to CV, voice sum, delay, reverb, output, render overhead).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "reference_patch.h"

using namespace tovra;
using namespace tovra::reference;

namespace {

void BM_ReferencePatch(benchmark::State& state) {
    Options o;
    o.voices = static_cast<int>(state.range(0));
    o.filter = state.range(1) == 0 ? FilterKind::Svf : FilterKind::Ladder;
    build(o);
    std::vector<float> out(static_cast<size_t>(o.block) * 2, 0.0f);
    ChordPlayer player(o.voices, o.block, o.rate);
    // One second in, the delay and the reverb are full.
    const int second = static_cast<int>(o.rate / o.block);
    for (int b = 0; b < second; ++b) {
        player.before_block();
        process_audio(out.data(), 2, o.block, o.rate);
    }
    const int64_t cpu0 = thread_cpu_ns();
    for (auto _ : state) {
        player.before_block();
        process_audio(out.data(), 2, o.block, o.rate);
        benchmark::DoNotOptimize(out[0]);
    }
    const double cpu_ns = static_cast<double>(thread_cpu_ns() - cpu0);
    const double frames = static_cast<double>(state.iterations()) * o.block;
    state.counters["x_real_time"] = cpu_ns > 0.0 ? frames / o.rate / (cpu_ns * 1e-9) : 0.0;
    state.counters["ns_voice_sample"] = cpu_ns / (frames * o.voices);
    const Split s = measure_split(player, o, 4 * second, out.data());
    for (int f = 0; f < kFamilyCount; ++f) {
        std::string name = std::string("ns_") + kFamilies[f].name;
        for (char& c : name)
            if (c == ' ') c = '_';
        state.counters[name] = s.family_ns[f];
    }
    state.counters["ns_render_overhead"] = s.overhead_ns;
    clear();
}
BENCHMARK(BM_ReferencePatch)
    ->ArgNames({"voices", "filter"})
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
