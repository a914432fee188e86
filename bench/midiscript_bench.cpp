// MIDI Script: a 256-frame block echoing 64 events through on_midi, the
// scheduler under churn with 4096 pending items, and one GC step of 64.
#include <benchmark/benchmark.h>

#include <memory>

#include "dsp_midiscript/midi_script_node.h"
#include "engine_globals.h"

using namespace tovra;

namespace {

std::unique_ptr<MidiScriptNode> make_node(const char* code) {
    auto n = std::make_unique<MidiScriptNode>();
    if (!n->compile_script("", code)) return nullptr;
    return n;
}

void feed64(MidiScriptNode& n) {
    n.midi_in[0].count = 0;
    for (int i = 0; i < 64; ++i)
        n.midi_in[0].push(MidiEvent{0x90, static_cast<uint8_t>(i), 100, 0, i * 4});
}

void BM_EchoBlock64(benchmark::State& state) {
    auto n = make_node("function on_midi(e) tovra.send_midi(e:status(), e:data1(), e:data2(), e:frame()) end");
    int blocks = 0;
    for (auto _ : state) {
        feed64(*n);
        n->process(256, 48000.0f);
        benchmark::DoNotOptimize(n->midi_out[0].count);
        // As the application does every 250 ms (about 47 blocks at 48 kHz).
        if (++blocks % 47 == 0) n->gc_step(64);
    }
    state.SetItemsProcessed(state.iterations() * 64);
    char buf[8192];
    int records = 0;
    n->log_drain(buf, sizeof buf, &records);
    state.counters["log_records"] = records;  // a memory error would show here
}
BENCHMARK(BM_EchoBlock64);

// 4096 callbacks pending; every block 64 fire and reschedule themselves.
void BM_SchedulerChurn4096(benchmark::State& state) {
    auto n = make_node(R"(
        local function tick() tovra.schedule_in_samples(math.random(1, 4096 * 4), tick) end
        function on_init() for i = 1, 4095 do tovra.schedule_in_samples(math.random(1, 4096 * 4), tick) end end)");
    int blocks = 0;
    for (auto _ : state) {
        n->process(256, 48000.0f);
        if (++blocks % 47 == 0) n->gc_step(64);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SchedulerChurn4096);

void BM_GcStep64(benchmark::State& state) {
    auto n = make_node("function on_block() local t = {} for i = 1, 64 do t[i] = {i} end end");
    for (auto _ : state) {
        state.PauseTiming();
        n->process(256, 48000.0f);
        state.ResumeTiming();
        n->gc_step(64);
    }
}
BENCHMARK(BM_GcStep64);

}  // namespace

BENCHMARK_MAIN();
