// The sequencer models' whole-array round trip on their largest forms: the
// editors send the whole array on every drag step, and the node reads it
// back from the model for the engine and the patch.
#include <benchmark/benchmark.h>

#include <cmath>

#include "tools/generator_tovra_duderev/pattern_seq/pattern_seq_model.h"
#include "tools/generator_tovra_duderev/piano_roll/piano_roll_model.h"
#include "tools/generator_tovra_duderev/tracker/tracker_model.h"

namespace {

using duderev::nodes::Sequence;

// Every pattern of every lane with lit steps: 8522 floats.
duderev::pattern_seq::PatternSeqModel full_pattern_seq() {
    duderev::pattern_seq::PatternSeqModel m;
    for (auto& p : m._patterns)
        for (int i = m._VEL_OFFSET; i < m._PATTERN_FLOATS; i += 3) p[std::size_t(i)] = 0.8;
    return m;
}

// Every pattern holding cells: 8266 floats.
duderev::tracker::TrackerModel full_tracker() {
    duderev::tracker::TrackerModel m;
    for (auto& p : m._patterns)
        for (int r = 0; r < duderev::tracker::ROWS; r += 2) p[duderev::tracker::TrackerModel::_cell(r % 4, r)] = 60;
    return m;
}

// Sixteen patterns of 1024 notes each.
duderev::piano_roll::PianoRollModel full_piano_roll() {
    duderev::piano_roll::PianoRollModel m;
    for (auto& p : m._patterns) {
        p = {0.0, 64.0, 1024.0};
        for (int k = 0; k < 1024; ++k) p.insert(p.end(), {k * 0.25, 0.25, double(36 + k % 48), 0.8});
    }
    return m;
}

template <class Model>
void get_data(benchmark::State& state, Model m) {
    for (auto _ : state) {
        Sequence data = m.get_data();
        benchmark::DoNotOptimize(data.data());
    }
    state.counters["floats"] = double(m.get_data().size());
}

template <class Model>
void load_data(benchmark::State& state, Model m) {
    const Sequence data = m.get_data();
    Model target;
    for (auto _ : state) {
        auto result = target.load_data(data);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.counters["floats"] = double(data.size());
}

void BM_PatternSeqGetData(benchmark::State& s) { get_data(s, full_pattern_seq()); }
void BM_PatternSeqLoadData(benchmark::State& s) { load_data(s, full_pattern_seq()); }
void BM_TrackerGetData(benchmark::State& s) { get_data(s, full_tracker()); }
void BM_TrackerLoadData(benchmark::State& s) { load_data(s, full_tracker()); }
void BM_PianoRollGetData(benchmark::State& s) { get_data(s, full_piano_roll()); }
void BM_PianoRollLoadData(benchmark::State& s) { load_data(s, full_piano_roll()); }

BENCHMARK(BM_PatternSeqGetData);
BENCHMARK(BM_PatternSeqLoadData);
BENCHMARK(BM_TrackerGetData);
BENCHMARK(BM_TrackerLoadData);
BENCHMARK(BM_PianoRollGetData);
BENCHMARK(BM_PianoRollLoadData);

}  // namespace

BENCHMARK_MAIN();
