// Synth voices II: nanoseconds per voice-sample at 16 voices and 256-frame
// blocks for Pi Mini (Feed and Super), MDA DX FM, MDA JX SN, Ping Synth (each
// wave) and Plank Bass; the Plank Bass block in which all 16 voices pluck the
// lowest note at once; and Pi Mini's ladder with its six std::tanh per
// voice-frame against the effects' fast tanh, a tanh from one expm1 and an odd
// rational fit, each with its largest error.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dsp/fast_math.h"
#include "engine_globals.h"
#include "modules/effects/effect_common.h"
#include "modules/synths/mda_dx10.h"
#include "modules/synths/mda_jx10.h"
#include "modules/synths/pi_mini.h"
#include "modules/synths/ping_synth.h"
#include "modules/synths/plank_bass.h"
#include "synth_bench_util.h"

namespace {

using namespace tovra;

constexpr int kFrames = 256;
constexpr int kVoices = 16;
constexpr float kSr = 48000.0f;

template <class M>
std::unique_ptr<M> make_module() {
    return bench::voice_module<M>(kVoices, 3);
}

// Voice v plays a chord tone, 1 s held and 0.1 s off, staggered by v / 16 of
// the cycle, so that some voices are always in attack or release.
void fill_notes(Module& m, long t0) {
    constexpr long kCycle = 52800, kOff = 4800;
    for (int v = 0; v < kVoices; ++v) {
        const long offset = static_cast<long>(v) * kCycle / kVoices;
        for (int i = 0; i < kFrames; ++i) {
            const long t = t0 + i + offset;
            m.in(0, v)[i] = -1.0f + static_cast<float>(v % 8) * 0.25f;
            m.in(1, v)[i] = (t % kCycle) < kCycle - kOff ? 1.0f : 0.0f;
            m.in(2, v)[i] = 0.8f;
        }
    }
}

void run_voices(benchmark::State& state, Module& m) {
    // One cycle of warm-up so every voice has started.
    bench::run_voice_blocks(state, m, kVoices, kFrames, kSr, [](Module& mod, long t) { fill_notes(mod, t); }, 52800);
}

// range(1) = 1: the ladder with the library tanh, 2: every voice frame by
// frame (the eight-lane form's old form), for comparison in one run.
void BM_PiMini16(benchmark::State& state) {
    auto m = make_module<PiMini>();
    m->set_param(1, static_cast<float>(state.range(0)));
    m->use_library_tanh(state.range(1) == 1);
    m->use_scalar_voices(state.range(1) == 2);
    run_voices(state, *m);
    static const char* const kForm[] = {"", " library tanh", " frame by frame"};
    state.SetLabel(std::string(state.range(0) ? "Super" : "Feed") + kForm[state.range(1)]);
}

void BM_MdaDX16(benchmark::State& state) {
    auto m = make_module<MdaDX10>();
    m->set_param(8, 0.5f);
    run_voices(state, *m);
}

void BM_MdaJX16(benchmark::State& state) {
    auto m = make_module<MdaJX10>();
    m->set_param(4, 0.3f);
    run_voices(state, *m);
}

void BM_PingSynth16(benchmark::State& state) {
    static const char* const kWave[] = {"Sine", "Triangle", "Saw", "Square", "White", "Pink"};
    auto m = make_module<PingSynth>();
    m->set_param(4, static_cast<float>(state.range(0)));
    m->set_param(5, 2000.0f);
    run_voices(state, *m);
    state.SetLabel(kWave[state.range(0)]);
}

void BM_PlankBass16(benchmark::State& state) {
    auto m = make_module<PlankBass>();
    m->set_param(1, 3.0f);
    run_voices(state, *m);
}

// All 16 voices pluck the lowest note (sr / 8190 Hz: an 8190-sample burst
// each) on the first frame of the timed block; a block of low gates between.
void BM_PlankBassPluckAll16(benchmark::State& state) {
    auto m = make_module<PlankBass>();
    m->set_param(1, 0.0f);
    auto fill = [&](float gate) {
        for (int v = 0; v < kVoices; ++v)
            for (int i = 0; i < kFrames; ++i) {
                m->in(0, v)[i] = -10.0f;
                m->in(1, v)[i] = gate;
                m->in(2, v)[i] = 1.0f;
            }
    };
    for (auto _ : state) {
        state.PauseTiming();
        fill(0.0f);
        m->process(kFrames, kSr);
        fill(1.0f);
        state.ResumeTiming();
        m->process(kFrames, kSr);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_voice_sample"] =
        benchmark::Counter(static_cast<double>(kVoices) * kFrames,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    current_polyphony.store(8);
}

// Pi Mini's ladder alone: 16 voices x 256 frames of a saw at 110 Hz through
// four tanh stages with a doubled tanh at the input (six per voice-frame).
template <float (*Tanh)(float)>
void ladder(benchmark::State& state) {
    float s[kVoices][4] = {}, w[kVoices][4] = {};
    std::vector<float> x(kFrames);
    for (int i = 0; i < kFrames; ++i) x[i] = 2.0f * std::fmod(i * 110.0f / kSr, 1.0f) - 1.0f;
    const float g = 0.12f, res4 = 3.2f, drive = 3.0f;
    for (auto _ : state) {
        for (int v = 0; v < kVoices; ++v) {
            float* st = s[v];
            float* wt = w[v];
            for (int i = 0; i < kFrames; ++i) {
                const float t = Tanh(Tanh(drive * x[i] - res4 * st[3]));
                st[0] += g * (t - wt[0]);
                wt[0] = Tanh(st[0]);
                st[1] += g * (wt[0] - wt[1]);
                wt[1] = Tanh(st[1]);
                st[2] += g * (wt[1] - wt[2]);
                wt[2] = Tanh(st[2]);
                st[3] += g * (wt[2] - wt[3]);
                wt[3] = Tanh(st[3]);
            }
        }
        benchmark::DoNotOptimize(s);
    }
    state.counters["ns_per_voice_sample"] =
        benchmark::Counter(static_cast<double>(kVoices) * kFrames,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

float std_tanh(float u) { return std::tanh(u); }
float fast_tanh(float u) { return dsp_simd::fast_tanh(u); }
// tanh from one expm1: e = e^(2|u|) - 1, tanh = e / (e + 2); no cancellation
// near 0, so it keeps std::tanh's accuracy to a few ulp.
float expm1_tanh(float u) {
    const float e = std::expm1(2.0f * std::fmin(std::fabs(u), 10.0f));
    return std::copysign(e / (e + 2.0f), u);
}

// The rational fit the Pi Mini ladder uses (dsp/fast_math.h).
float rational_tanh(float u) { return tovra::rational_tanh(u); }

// Largest absolute and relative error against the double tanh over -10..10.
template <float (*Tanh)(float)>
void tanh_error(benchmark::State& state) {
    double abs_err = 0.0, rel_err = 0.0;
    for (int k = -200000; k <= 200000; ++k) {
        const float u = static_cast<float>(k) * 5e-5f;
        const double ref = std::tanh(static_cast<double>(u));
        const double d = std::fabs(static_cast<double>(Tanh(u)) - ref);
        abs_err = std::fmax(abs_err, d);
        if (ref != 0.0) rel_err = std::fmax(rel_err, d / std::fabs(ref));
    }
    state.counters["max_abs_error"] = abs_err;
    state.counters["max_rel_error"] = rel_err;
}

void BM_PiMiniLadderStdTanh(benchmark::State& state) {
    ladder<std_tanh>(state);
    tanh_error<std_tanh>(state);
}
void BM_PiMiniLadderFastTanh(benchmark::State& state) {
    ladder<fast_tanh>(state);
    tanh_error<fast_tanh>(state);
}
void BM_PiMiniLadderExpm1Tanh(benchmark::State& state) {
    ladder<expm1_tanh>(state);
    tanh_error<expm1_tanh>(state);
}
void BM_PiMiniLadderRationalTanh(benchmark::State& state) {
    ladder<rational_tanh>(state);
    tanh_error<rational_tanh>(state);
}

}  // namespace

BENCHMARK(BM_PiMini16)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Args({0, 2})->Args({1, 2});
BENCHMARK(BM_MdaDX16);
BENCHMARK(BM_MdaJX16);
BENCHMARK(BM_PingSynth16)->DenseRange(0, 5);
BENCHMARK(BM_PlankBass16);
BENCHMARK(BM_PlankBassPluckAll16);
BENCHMARK(BM_PiMiniLadderStdTanh);
BENCHMARK(BM_PiMiniLadderFastTanh);
BENCHMARK(BM_PiMiniLadderExpm1Tanh);
BENCHMARK(BM_PiMiniLadderRationalTanh);

BENCHMARK_MAIN();
