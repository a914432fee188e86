// Sequencer modules per block of 256 frames at 48 kHz and 120 BPM, on the
// transport: the Piano Roll with 1024 notes (follow off, and follow on with
// a pass boundary inside every block), a full 16 x 1024-note commit, and the
// Pattern Sequencer and Tracker with a hit on every step. Each reports the
// heap calls made inside process() (counter "heap_calls", expected 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "engine_globals.h"
#include "modules/sequencers/pattern_seq.h"
#include "modules/sequencers/piano_roll.h"
#include "modules/sequencers/tracker.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_heap_calls{0};
}  // namespace

void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_heap_calls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tovra;

// process() with the heap calls counted.
void counted_process(Module& m, int frames, float sr) {
    g_counting.store(true, std::memory_order_relaxed);
    m.process(frames, sr);
    g_counting.store(false, std::memory_order_relaxed);
}

constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;
constexpr double kBeatsPerBlock = 120.0 / 60.0 / 48000.0 * kFrames;

template <class T>
std::unique_ptr<T> prepared() {
    auto m = std::make_unique<T>();
    m->allocate_ports(16, 16);
    return m;
}

void per_block(benchmark::State& state) {
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["heap_calls"] = static_cast<double>(g_heap_calls.exchange(0));
}

// Header (power on, Play), then `patterns` patterns of 1024 notes spread
// evenly over the loop, about eight sounding at a time.
std::vector<float> piano_roll_blob(bool follow, float loop_length, int patterns) {
    std::vector<float> b = {1, 1, 0, follow ? 1.0f : 0.0f, 0, 0, static_cast<float>(patterns - 1), 0, 0, 0};
    for (int p = 0; p < 16; ++p) {
        const int n = p < patterns ? 1024 : 0;
        b.insert(b.end(), {0.0f, loop_length, static_cast<float>(n)});
        for (int i = 0; i < n; ++i)
            b.insert(b.end(), {loop_length * static_cast<float>(i) / 1024.0f, loop_length / 128.0f,
                               static_cast<float>(24 + (i * 7 + p) % 96), 0.8f});
    }
    return b;
}

void run_transport(benchmark::State& state, Module& m) {
    global_bpm.store(120.0f);
    g_transport_playing.store(true);
    double beat = 0.0;
    double events = 0.0;
    for (auto _ : state) {
        g_transport_beat_position.store(beat);
        counted_process(m, kFrames, kSr);
        beat += kBeatsPerBlock;
        for (int p = 0; p < 4; ++p) events += m.midi_out[p].count;
    }
    g_transport_playing.store(false);
    per_block(state);
    state.counters["events/block"] = events / static_cast<double>(state.iterations());
}

// Follow off: the loop spans 4 beats (about 375 blocks), so notes start and
// end in most blocks.
void BM_PianoRoll1024FollowOff(benchmark::State& state) {
    auto m = prepared<DSP_PianoRoll>();
    const std::vector<float> b = piano_roll_blob(false, 4.0f, 1);
    m->update_sequence(b.data(), static_cast<int>(b.size()));
    run_transport(state, *m);
}
BENCHMARK(BM_PianoRoll1024FollowOff);

// Follow on over two patterns whose loop is 0.75 of a block: every block
// splits at one or two pass boundaries and switches pattern there.
void BM_PianoRoll1024FollowOnPassInBlock(benchmark::State& state) {
    auto m = prepared<DSP_PianoRoll>();
    const std::vector<float> b = piano_roll_blob(true, static_cast<float>(kBeatsPerBlock * 0.75), 2);
    m->update_sequence(b.data(), static_cast<int>(b.size()));
    run_transport(state, *m);
}
BENCHMARK(BM_PianoRoll1024FollowOnPassInBlock);

// The block after a blob of 16 patterns of 1024 notes: the commit copy, the
// note remap and the playing.
void BM_PianoRollFullCommit(benchmark::State& state) {
    auto m = prepared<DSP_PianoRoll>();
    const std::vector<float> b = piano_roll_blob(false, 4.0f, 16);
    global_bpm.store(120.0f);
    g_transport_playing.store(true);
    double beat = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        m->update_sequence(b.data(), static_cast<int>(b.size()));
        g_transport_beat_position.store(beat);
        state.ResumeTiming();
        counted_process(*m, kFrames, kSr);
        beat += kBeatsPerBlock;
        benchmark::DoNotOptimize(m->midi_out[0].count);
    }
    g_transport_playing.store(false);
    per_block(state);
}
BENCHMARK(BM_PianoRollFullCommit);

// Parsing the same blob on the application thread.
void BM_PianoRollParse16x1024(benchmark::State& state) {
    auto m = prepared<DSP_PianoRoll>();
    const std::vector<float> b = piano_roll_blob(false, 4.0f, 16);
    for (auto _ : state) m->update_sequence(b.data(), static_cast<int>(b.size()));
}
BENCHMARK(BM_PianoRollParse16x1024);

// Eight lanes, a hit on every step, 1/64-beat steps: a step every 187.5
// samples, so every block fires eight notes and ends eight.
void BM_PatternSeqEveryStep(benchmark::State& state) {
    auto m = prepared<DSP_PatternSeq>();
    std::vector<float> b = {-7.0f, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    for (int p = 0; p < 16; ++p) {
        b.insert(b.end(), {1.0f / 64.0f, 0, 64});
        for (int l = 0; l < 8; ++l) b.push_back(static_cast<float>(36 + l));
        for (int l = 0; l < 8; ++l) b.push_back(0.0f);
        b.push_back(1.0f);
        for (int s = 0; s < 8 * 64; ++s) b.push_back(0.9f);
    }
    m->update_sequence(b.data(), static_cast<int>(b.size()));
    run_transport(state, *m);
}
BENCHMARK(BM_PatternSeqEveryStep);

// Four tracks with a note on every row of 1/64 beat.
void BM_TrackerEveryRow(benchmark::State& state) {
    auto m = prepared<DSP_Tracker>();
    std::vector<float> b = {-7.0f, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    for (int p = 0; p < 16; ++p) {
        b.insert(b.end(), {1.0f / 64.0f, 0, 64, 1.0f});
        for (int t = 0; t < 4; ++t)
            for (int r = 0; r < 64; ++r) b.insert(b.end(), {static_cast<float>(48 + (r + t) % 24), 80.0f});
    }
    m->update_sequence(b.data(), static_cast<int>(b.size()));
    run_transport(state, *m);
}
BENCHMARK(BM_TrackerEveryRow);

}  // namespace
BENCHMARK_MAIN();
