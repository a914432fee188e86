// MIDI modules per block at 16 voices: the voice allocator (MIDI Parse Core)
// with a busy note stream and with settled voices, and the arpeggiator over
// a 16-key chord across four octaves.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine_globals.h"
#include "modules/midi/arpeggiator.h"
#include "modules/midi/midi_parse.h"
#include "render/node_access.h"

namespace {

using namespace tovra;

constexpr int kVoices = 16;
constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

template <class T>
std::unique_ptr<T> prepared() {
    auto m = std::make_unique<T>();
    m->allocate_ports(16, 16);
    for (int v = 0; v < kVoices; ++v) awake_of(*m)[v] = true;
    return m;
}

void per_block(benchmark::State& state) {
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Every block: 16 releases and 16 new notes spread over the block, with glide.
void BM_AllocatorBusy(benchmark::State& state) {
    current_polyphony.store(kVoices);
    auto m = prepared<MidiParseCore>();
    m->set_param(MidiParseBase::kRetrig, 0.0f);
    m->set_param(MidiParseBase::kGlideTime, 50.0f);
    int base = 36;
    for (auto _ : state) {
        MidiQueue& q = m->midi_in[0];
        q.count = 0;
        for (int k = 0; k < kVoices; ++k) q.push(MidiEvent{0x80, static_cast<uint8_t>(base + k), 0, 0, k * 8});
        base = base == 36 ? 60 : 36;
        for (int k = 0; k < kVoices; ++k) q.push(MidiEvent{0x90, static_cast<uint8_t>(base + k), 100, 0, 128 + k * 8});
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, kVoices - 1)[kFrames - 1]);
    }
    per_block(state);
}
BENCHMARK(BM_AllocatorBusy);

// Sixteen held notes, no messages: gate, pitch and values rewritten every block.
void BM_AllocatorHeld(benchmark::State& state) {
    current_polyphony.store(kVoices);
    auto m = prepared<MidiParseCore>();
    m->set_param(MidiParseBase::kRetrig, 0.0f);
    for (int k = 0; k < kVoices; ++k) m->midi_in[0].push(MidiEvent{0x90, static_cast<uint8_t>(48 + k), 100, 0, 0});
    for (auto _ : state) {
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(2, kVoices - 1)[kFrames - 1]);
    }
    per_block(state);
}
BENCHMARK(BM_AllocatorHeld);

// Sixteen released, settled voices: the cheap path.
void BM_AllocatorSettled(benchmark::State& state) {
    current_polyphony.store(kVoices);
    auto m = prepared<MidiParseCore>();
    m->set_param(MidiParseBase::kRetrig, 0.0f);
    m->process(kFrames, kSr);
    m->process(kFrames, kSr);
    for (auto _ : state) {
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[0]);
    }
    per_block(state);
}
BENCHMARK(BM_AllocatorSettled);

// A 16-key chord over four octaves (64 entries) stepping at "1/64" with the
// given mode; the chord is re-pressed every 64 blocks to include rebuilds.
void BM_Arpeggiator(benchmark::State& state) {
    current_polyphony.store(kVoices);
    global_bpm.store(300.0f);
    auto m = prepared<MidiArpeggiator>();
    m->set_param(MidiArpeggiator::kDivision, 22.0f);
    m->set_param(MidiArpeggiator::kOctaves, 3.0f);
    m->set_param(MidiArpeggiator::kMode, static_cast<float>(state.range(0)));
    int n = 0;
    for (auto _ : state) {
        MidiQueue& q = m->midi_in[0];
        q.count = 0;
        if ((n++ & 63) == 0)
            for (int k = 0; k < kVoices; ++k) q.push(MidiEvent{0x90, static_cast<uint8_t>(36 + 3 * k), 100, 0, 0});
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->midi_out[0].count);
    }
    per_block(state);
}
BENCHMARK(BM_Arpeggiator)
    ->Arg(MidiArpeggiator::kUp)
    ->Arg(MidiArpeggiator::kConAndDiverge)
    ->Arg(MidiArpeggiator::kChord)
    ->Arg(MidiArpeggiator::kRandomOnce);

}  // namespace

BENCHMARK_MAIN();
