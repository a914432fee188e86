// The filter and tone effects at 48 kHz and 256-frame blocks: Mutant Wah per
// type (Mono and Stereo), Graphic EQ (3, 5 and 8 bands and Bracket at 8 + 8
// stages, settled and with every smoother moving), Daisy Resonator (Mono,
// Stereo, settled and moving), Tovra Phaser at 8 stages, in nanoseconds per
// stereo sample (one frame of the voice-0 output, counter "ns/frame"); Daisy
// Wavefolder per voice-sample at 16 voices. The resonator's six 4-lane
// batches against a plain loop over the 24 modes, with the tunings made
// every sample (a moving block) or once (a settled block), "ns/sample".
//
// Counters read as ns per unit (the library prints the inverted rate with an
// "s" suffix).
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>

#include "effect_bench_util.h"
#include "engine_globals.h"
#include "module.h"
#include "modules/effects/daisy_resonator.h"
#include "modules/effects/graphic_eq.h"
#include "node_factory.h"

namespace {

using tovra::Module;

constexpr int kVoices = 16;
constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

std::unique_ptr<Module> prepared(int type, int voices) {
    return tovra::bench::prepared_effect(type, voices, 2);
}

void report(benchmark::State& state, const char* name, double units_per_block) {
    state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()) * units_per_block * 1e-9,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Renders blocks; `each_block` (when given) runs before every block with a
// flag that flips each time, to keep smoothers moving.
void run(benchmark::State& state, Module& m, int voices, const std::function<void(Module&, bool)>& each_block = {}) {
    tovra::current_polyphony.store(voices);
    for (int i = 0; i < 40; ++i) m.process(kFrames, kSr);  // past the first glide
    bool flip = false;
    for (auto _ : state) {
        if (each_block) each_block(m, flip = !flip);
        m.process(kFrames, kSr);
        benchmark::DoNotOptimize(m.out(0, 0)[kFrames - 1]);
    }
    report(state, voices > 1 ? "ns/voice-sample" : "ns/frame", double{kFrames} * voices);
}

// Mutant Wah; arg 0 = Type (0 "2-LP", 1 "4-LP", 2 "BP"), arg 1 = Stereo.
void BM_MutantWah(benchmark::State& state) {
    auto m = prepared(264, 4);
    m->set_param(8, static_cast<float>(state.range(0)));
    m->set_param(7, static_cast<float>(state.range(1)));
    m->set_param(6, 0.7f);
    m->set_param(5, 1.0f);
    m->panic();
    run(state, *m, 1);
}
BENCHMARK(BM_MutantWah)->ArgNames({"type", "stereo"})->ArgsProduct({{0, 1, 2}, {0, 1}});

// Graphic EQ in Stereo; arg 0 = Type (0 3-Band, 1 5-Band, 2 8-Band,
// 3 Bracket at 8 + 8 stages), arg 1 = moving (a gain or HP Freq glides).
void BM_GraphicEQ(benchmark::State& state) {
    auto m = prepared(170, 4);
    const int type = static_cast<int>(state.range(0));
    m->set_param(22, 1.0f);
    m->set_param(1, static_cast<float>(type));
    for (int i = 2; i <= 17; ++i) m->set_param(i, static_cast<float>(i % 5) * 3.0f - 6.0f);
    m->set_param(18, 200.0f);
    m->set_param(19, 7.0f);
    m->set_param(20, 9000.0f);
    m->set_param(21, 7.0f);
    m->panic();
    // Moving: every gain of the layout, or in Bracket both cutoffs, glide
    // towards a new target each block.
    auto glide = [type](Module& eq, bool flip) {
        if (type == 3) {
            eq.set_param(18, flip ? 100.0f : 800.0f);
            eq.set_param(20, flip ? 9000.0f : 4000.0f);
            return;
        }
        for (int i = 2; i <= 17; ++i) {
            int layout = 0, band = 0;
            if (tovra::GraphicEQ3::gain_slot(i, layout, band) && layout == type) eq.set_param(i, flip ? -12.0f : 12.0f);
        }
    };
    if (state.range(1) != 0) run(state, *m, 1, glide);
    else run(state, *m, 1);
}
BENCHMARK(BM_GraphicEQ)->ArgNames({"type", "moving"})->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

// Daisy Resonator; arg 0 = Stereo, arg 1 = moving (Freq glides).
void BM_DaisyResonator(benchmark::State& state) {
    auto m = prepared(542, 4);
    m->set_param(1, static_cast<float>(state.range(0)));
    m->set_param(3, 0.5f);
    m->panic();
    if (state.range(1) != 0) run(state, *m, 1, [](Module& r, bool flip) { r.set_param(4, flip ? 200.0f : 300.0f); });
    else run(state, *m, 1);
}
BENCHMARK(BM_DaisyResonator)->ArgNames({"stereo", "moving"})->ArgsProduct({{0, 1}, {0, 1}});

// Tovra Phaser at 8 stages.
void BM_TovraPhaser(benchmark::State& state) {
    auto m = prepared(539, 4);
    m->set_param(1, 2.0f);
    m->set_param(2, 2.0f);
    m->panic();
    run(state, *m, 1);
}
BENCHMARK(BM_TovraPhaser);

// Daisy Wavefolder, 16 voices; arg 0 = Stereo.
void BM_DaisyWavefolder(benchmark::State& state) {
    auto m = prepared(343, kVoices);
    m->set_param(1, static_cast<float>(state.range(0)));
    m->set_param(2, 4.0f);
    m->set_param(3, 0.2f);
    m->panic();
    run(state, *m, kVoices);
}
BENCHMARK(BM_DaisyWavefolder)->ArgName("stereo")->Arg(0)->Arg(1);

// One bank of 24 modes: the 4-lane batches against the same arithmetic one
// mode at a time; arg 0 = tunings made every sample (1, as a moving block
// does) or once (0, as a settled block does).
void BM_ResonatorBankVector(benchmark::State& state) {
    tovra::DaisyResonator::Bank bank;
    tovra::DaisyResonator::Modes modes;
    tovra::DaisyResonator::BankTuning tuning;
    tovra::DaisyResonator::make_modes(0.005f, 0.5f, 0.5f, 0.5f, modes);
    tovra::DaisyResonator::tune_bank(modes, tuning);
    const bool retune = state.range(0) != 0;
    float x = 1.0f, f0 = 0.005f;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            const float in = x * 1e-3f + (i == 0 ? 1.0f : 0.0f);
            x = retune ? tovra::DaisyResonator::ProcessSample(bank, in, f0, 0.5f, 0.5f, 0.5f)
                       : tovra::DaisyResonator::run_bank(bank, tuning, in);
            f0 += 1e-9f;
        }
        benchmark::DoNotOptimize(x);
    }
    report(state, "ns/sample", kFrames);
}
BENCHMARK(BM_ResonatorBankVector)->ArgName("retune")->Arg(0)->Arg(1);

void BM_ResonatorBankScalar(benchmark::State& state) {
    tovra::ScalarResonatorBank bank;
    tovra::DaisyResonator::Modes modes;
    tovra::DaisyResonator::make_modes(0.005f, 0.5f, 0.5f, 0.5f, modes);
    bank.tune(modes);
    const bool retune = state.range(0) != 0;
    float x = 1.0f, f0 = 0.005f;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            const float in = x * 1e-3f + (i == 0 ? 1.0f : 0.0f);
            x = retune ? bank.process(in, f0, 0.5f, 0.5f, 0.5f) : bank.run(in);
            f0 += 1e-9f;
        }
        benchmark::DoNotOptimize(x);
    }
    report(state, "ns/sample", kFrames);
}
BENCHMARK(BM_ResonatorBankScalar)->ArgName("retune")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
