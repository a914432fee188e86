// Envelope family: time per voice-sample at 16 voices, 256-frame blocks,
// with staggered gates so every stage of every mode is crossed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine_globals.h"
#include "modules/envelopes/envelope_follower.h"
#include "modules/envelopes/multimode_envelope.h"
#include "modules/envelopes/multimode_vca.h"
#include "render/node_access.h"

namespace {

using namespace tovra;

constexpr int kVoices = 16;
constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;
constexpr int kPeriod = 9600;  // gate high for the first half of 200 ms

template <class M>
std::unique_ptr<M> make_module() {
    auto m = std::make_unique<M>();
    m->allocate_ports(16, 16);
    m->is_poly = true;
    for (bool& a : awake_of(*m)) a = true;
    return m;
}

// A 5 ms, D 50 ms, H 20 ms, S 0.5, R 50 ms and curve amounts in every column.
void set_knobs(Module& m, int mode, int curve, int curve_index, int first_curve_amount) {
    m.set_param(0, static_cast<float>(mode));
    m.set_param(curve_index, static_cast<float>(curve));
    for (int i = 1; i <= 4; ++i) m.set_param(i, 5.0f);
    for (int i : {5, 6, 8, 9, 11}) m.set_param(i, 50.0f);
    m.set_param(7, 20.0f);
    m.set_param(10, 0.5f);
    for (int k = 0; k < 9; ++k) m.set_param(first_curve_amount + k, k % 2 ? -0.4f : 0.6f);
}

// The gate planes of two periods of blocks, worked out ahead so that the
// timed loop only copies them in; voice v runs v/16 of a period behind.
constexpr int kGateBlocks = 2 * kPeriod / kFrames;
static_assert(kGateBlocks * kFrames == 2 * kPeriod, "the gate blocks repeat every two periods");

const std::vector<float>& gate_blocks() {
    static const std::vector<float> g = [] {
        std::vector<float> all(static_cast<size_t>(kGateBlocks) * kVoices * kFrames);
        for (int b = 0; b < kGateBlocks; ++b)
            for (int v = 0; v < kVoices; ++v) {
                const long offset = static_cast<long>(v) * kPeriod / kVoices;
                for (int i = 0; i < kFrames; ++i) {
                    const long t = static_cast<long>(b) * kFrames + i;
                    all[(static_cast<size_t>(b) * kVoices + v) * kFrames + i] =
                        ((t + offset) % kPeriod) < kPeriod / 2 ? 1.0f : 0.0f;
                }
            }
        return all;
    }();
    return g;
}

// Fills the gate plane of block b.
void fill_gates(Module& m, int gate_port, long b) {
    const float* src = gate_blocks().data() + static_cast<size_t>(b % kGateBlocks) * kVoices * kFrames;
    for (int v = 0; v < kVoices; ++v) std::memcpy(m.in(gate_port, v), src + static_cast<size_t>(v) * kFrames, sizeof(float) * kFrames);
}

void fill_audio(Module& m, int port) {
    for (int v = 0; v < kVoices; ++v) {
        float* x = m.in(port, v);
        for (int i = 0; i < kFrames; ++i) x[i] = (i % 64) < 32 ? 0.5f : -0.5f;
    }
}

template <class M>
void run_blocks(benchmark::State& state, M& m, int gate_port) {
    current_polyphony.store(kVoices);
    gate_blocks();
    long b = 0;
    for (auto _ : state) {
        fill_gates(m, gate_port, b++);
        m.process(kFrames, kSr);
        benchmark::ClobberMemory();
    }
    state.counters["per_voice_sample"] = benchmark::Counter(
        static_cast<double>(kVoices) * kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// scalar 1: every voice on its own, the form before the voices ran eight at
// a time (the same samples), for a before/after in one run.
void BM_MultimodeEnvelope(benchmark::State& state) {
    auto m = make_module<MultimodeEnvelope>();
    set_knobs(*m, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 12, 13);
    m->use_scalar_voices(state.range(2) != 0);
    run_blocks(state, *m, 0);
}

void BM_MultimodeVCA(benchmark::State& state) {
    auto m = make_module<MultimodeVCA>();
    set_knobs(*m, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 14, 15);
    const bool stereo = state.range(2) != 0;
    m->set_param(24, stereo ? 1.0f : 0.0f);
    m->set_param(12, 1.0f);  // exponential response
    m->set_param(13, 0.5f);
    fill_audio(*m, 0);
    if (stereo) fill_audio(*m, 1);
    run_blocks(state, *m, stereo ? 2 : 1);
}

void BM_MultimodeEnvelopeMod(benchmark::State& state) {
    auto m = make_module<MultimodeEnvelopeMod>();
    set_knobs(*m, static_cast<int>(state.range(0)), kCurveCurved, 12, 13);
    for (int k = 0; k < 8; ++k) m->set_param(22 + k, 0.5f);
    for (int p = 1; p <= 8; ++p)
        for (int v = 0; v < kVoices; ++v)
            for (int i = 0; i < kFrames; ++i) m->in(p, v)[i] = 0.25f * static_cast<float>(v % 4);
    run_blocks(state, *m, 0);
}

void BM_EnvelopeFollower(benchmark::State& state) {
    auto m = make_module<EnvelopeFollower>();
    fill_audio(*m, 0);
    current_polyphony.store(kVoices);
    for (auto _ : state) {
        m->process(kFrames, kSr);
        benchmark::ClobberMemory();
    }
    state.counters["per_voice_sample"] = benchmark::Counter(
        static_cast<double>(kVoices) * kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The envelope as the reference patch plays it: linear AD, A 5 ms, D 400 ms,
// every voice struck together every 500 ms (the gate high for the first
// half), at 16 and 1 voices.
void BM_MultimodeEnvelopeChord(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    constexpr int kChordPeriod = 24000;
    constexpr int kBlocks = 375;  // 375 x 256 frames: four periods
    static const std::vector<float> gate = [] {
        std::vector<float> g(static_cast<size_t>(kBlocks) * kFrames);
        for (size_t t = 0; t < g.size(); ++t) g[t] = (t % kChordPeriod) < kChordPeriod / 2 ? 1.0f : 0.0f;
        return g;
    }();
    auto m = make_module<MultimodeEnvelope>();
    m->set_param(0, 0.0f);
    m->set_param(1, 5.0f);
    m->set_param(5, 400.0f);
    m->set_param(12, 0.0f);
    current_polyphony.store(voices);
    long b = 0;
    for (auto _ : state) {
        const float* src = gate.data() + static_cast<size_t>(b++ % kBlocks) * kFrames;
        for (int v = 0; v < voices; ++v) std::memcpy(m->in(0, v), src, sizeof(float) * kFrames);
        m->process(kFrames, kSr);
        benchmark::ClobberMemory();
    }
    state.counters["per_voice_sample"] = benchmark::Counter(
        static_cast<double>(voices) * kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Modes AD 0, AR 1, AHD 2, ADSR 3; curves Linear 0, Analog 1, Curved 2.
BENCHMARK(BM_MultimodeEnvelope)->ArgNames({"mode", "curve", "scalar"})->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}, {0, 1}});
BENCHMARK(BM_MultimodeVCA)->ArgNames({"mode", "curve", "stereo"})->ArgsProduct({{0, 1, 2, 3}, {0, 2}, {0, 1}});
BENCHMARK(BM_MultimodeEnvelopeMod)->ArgNames({"mode"})->DenseRange(0, 3);
BENCHMARK(BM_EnvelopeFollower);
BENCHMARK(BM_MultimodeEnvelopeChord)->ArgName("voices")->Arg(16)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
