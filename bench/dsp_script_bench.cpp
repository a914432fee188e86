// DSP Script: render cost per voice-sample at 16 voices and 256-frame blocks
// for an empty script, a one-pole filter steered by a macro and a 4096-element
// delay line, each also as a ratio to the Retrig sine measured in the same
// run; and one 16-voice compile.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "dsp_script/dsp_script_node.h"
#include "engine_globals.h"
#include "node_factory.h"
#include "render/node_access.h"

using namespace tovra;

namespace {

constexpr int kFrames = 256;
constexpr double kVoiceSamples = static_cast<double>(kFrames) * kMaxVoices;

void prepare(Module& m) {
    m.allocate_ports(16, 16);
    for (int v = 0; v < kMaxVoices; ++v) {
        awake_of(m)[v] = true;
        for (int i = 0; i < kFrames; ++i) m.in(0, v)[i] = 0.001f * static_cast<float>((i * 7 + v) % 100);
    }
}

// ns per voice-sample of the Retrig sine (type 0), measured once per run.
double sine_ns_per_voice_sample() {
    static const double ns = [] {
        std::unique_ptr<Module> m(create_tovra_node(0));
        prepare(*m);
        current_polyphony.store(16);
        for (int b = 0; b < 200; ++b) m->process(kFrames, 48000.0f);
        constexpr int kBlocks = 4000;
        const auto t0 = std::chrono::steady_clock::now();
        for (int b = 0; b < kBlocks; ++b) {
            m->process(kFrames, 48000.0f);
            benchmark::DoNotOptimize(m->out(0, 0)[0]);
        }
        const double total = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        return total / (kBlocks * kVoiceSamples);
    }();
    return ns;
}

struct Script {
    const char* mem;
    const char* macros;
    const char* proc;
};

const Script kScripts[] = {
    {"", "", ""},
    {"y:0", "cut:0", "y := y + cut * (in1 - y); out1 := y"},
    {"buf[4096]:0,w:0", "", "out1 := buf[w]; buf[w] := in1 + 0.5 * out1; w := w + 1; if (w >= 4096) w := 0"},
};

void BM_DspScriptRender(benchmark::State& state) {
    const Script& s = kScripts[state.range(0)];
    const double sine = sine_ns_per_voice_sample();
    current_polyphony.store(16);
    auto node = std::make_unique<DSPScriptNode>();
    prepare(*node);
    char err[256] = "";
    if (!node->compile(s.mem, s.macros, "", s.proc, err, sizeof err)) {
        state.SkipWithError(err);
        return;
    }
    node->set_param(0, 0.2f);
    for (int b = 0; b < 20; ++b) node->process(kFrames, 48000.0f);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        node->process(kFrames, 48000.0f);
        benchmark::DoNotOptimize(node->out(0, 0)[0]);
    }
    const double total = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const double per = total / (static_cast<double>(state.iterations()) * kVoiceSamples);
    state.counters["ns_per_voice_sample"] = per;
    state.counters["retrig_sine_ns"] = sine;
    state.counters["ratio_to_retrig_sine"] = per / sine;
    current_polyphony.store(8);
}
BENCHMARK(BM_DspScriptRender)->ArgName("script")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// One compile: lists, names and all 16 voices of the idle set built and made live.
void BM_DspScriptCompile16Voices(benchmark::State& state) {
    auto node = std::make_unique<DSPScriptNode>();
    const Script& s = kScripts[2];
    char err[256] = "";
    for (auto _ : state) {
        if (!node->compile(s.mem, "cut:0", "w := 0", s.proc, err, sizeof err)) {
            state.SkipWithError(err);
            break;
        }
    }
    // The compiles' swaps retired nothing: the node keeps both sets.
    DSPScriptNode::graveyard_dispose(DSPScriptNode::graveyard_take());
}
BENCHMARK(BM_DspScriptCompile16Voices)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
