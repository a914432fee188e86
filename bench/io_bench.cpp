// Device I/O costs: what the device callback adds to a block render, and how
// many frames a MIDI message takes from an input port to an output port
// through MIDI In Raw and MIDI Out Raw on a running JACK stream.
#include <benchmark/benchmark.h>

#include <RtMidi.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devices/jack_server.h"
#include "engine_globals.h"
#include "io/audio_devices.h"
#include "render/process_audio.h"
#include "render_harness.h"
#include "tovra_api.h"

namespace {

using tovra::test::RenderHarness;

constexpr int kFrames = 256;
constexpr float kRate = 48000.0f;

// The block render alone, for comparison with the callback below.
void BM_ProcessAudioAlone(benchmark::State& state) {
    RenderHarness h;
    h.publish();
    std::vector<float> out(2 * kFrames);
    for (auto _ : state) {
        tovra::process_audio(out.data(), 2, kFrames, kRate);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ProcessAudioAlone);

// The device callback on a duplex stream: input staging plus the render.
void BM_DeviceCallback(benchmark::State& state) {
    RenderHarness h;
    h.publish();
    std::vector<float> in(2 * kFrames, 0.25f), out(2 * kFrames);
    tovra::TovraAudioState audio{2, kRate};
    tovra::g_audio_input_channels_active.store(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        tovra::rtaudio_callback(out.data(), in.data(), kFrames, 0.0, 0, &audio);
        benchmark::DoNotOptimize(out.data());
    }
    tovra::g_audio_input_channels_active.store(0);
}
BENCHMARK(BM_DeviceCallback)->Arg(0)->Arg(1)->Arg(2);

int find_port(int count, void (*name_of)(int, char*, int), const std::string& suffix) {
    char buf[256];
    for (int i = 0; i < count; ++i) {
        name_of(i, buf, sizeof buf);
        const std::string n = buf;
        if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) return i;
    }
    return -1;
}

std::atomic<int> g_received{0};

void on_sink(double, std::vector<unsigned char>* m, void*) {
    if (m && !m->empty() && (m->at(0) & 0xF0) == 0x90) g_received.fetch_add(1);
}

// From a message entering the engine's input port to its arrival at the
// port the engine sends to, in frames at 48 kHz (JACK dummy driver, 256-frame
// periods). It includes the wait for the next period and the worker's poll.
void BM_MidiInToOutLatency(benchmark::State& state) {
    tovra::test::JackServer server;
    std::string why;
    if (!server.start(why)) {
        state.SkipWithError(("jackd cannot start: " + why).c_str());
        return;
    }
    RtMidiOut source(RtMidi::UNIX_JACK, "bench_source");
    source.openVirtualPort("bench_src");
    RtMidiIn sink(RtMidi::UNIX_JACK, "bench_sink");
    sink.openVirtualPort("bench_dst");
    sink.setCallback(&on_sink, nullptr);

    RenderHarness h;
    engine_init();
    const int in_port = find_port(engine_get_midi_input_count(), &engine_get_midi_input_name, ":bench_src");
    const int out_port = find_port(engine_get_midi_output_count(), &engine_get_midi_output_name, ":bench_dst");
    if (in_port < 0 || out_port < 0) {
        state.SkipWithError("the bench ports are not listed");
        return;
    }
    h.add(1, 127);
    h.add(2, 800);
    h.param(2, 0, static_cast<float>(out_port));
    h.wire(1, 0, 2, 0);
    h.publish();
    if (engine_set_node_midi_port(1, in_port) != 1 || engine_set_node_midi_output_port(2, out_port) != 1 ||
        engine_start_audio("Jack: system", 48000, kFrames) != 1) {
        state.SkipWithError("the engine could not open the bench ports");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    double total_frames = 0.0;
    int lost = 0;
    for (auto _ : state) {
        const int before = g_received.load();
        const std::vector<unsigned char> note = {0x90, 60, 100};
        const auto sent = std::chrono::steady_clock::now();
        source.sendMessage(&note);
        const auto until = sent + std::chrono::seconds(1);
        while (g_received.load() == before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        const auto got = std::chrono::steady_clock::now();
        if (g_received.load() == before) ++lost;
        total_frames += std::chrono::duration<double>(got - sent).count() * 48000.0;
        state.SetIterationTime(std::chrono::duration<double>(got - sent).count());
        std::this_thread::sleep_for(std::chrono::microseconds(1500));  // land at varied points of a period
    }
    state.counters["latency_frames"] = benchmark::Counter(total_frames / static_cast<double>(state.iterations()));
    state.counters["lost"] = lost;
    engine_stop_audio();
    engine_close_midi_input();
    engine_close_midi_output();
}
BENCHMARK(BM_MidiInToOutLatency)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
