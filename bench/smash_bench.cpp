// Smash Box members and host at 256-frame blocks: nanoseconds per sample
// ("ns/sample", per channel sample of voice 0) of each of the 21 members, mono
// and stereo, at 48 kHz (N = 4) and 192 kHz (N = 1); the oversampled stage
// alone at N = 4, 2 and 1; the compressor gain of eight voices as one lane
// group against the scalar loop; the host with a member selected against the
// member alone (the 41 unselected members are never called); and the bytes
// one Smash Box reserves (counter "bytes").
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine_globals.h"
#include "modules/smash/os_stage.h"
#include "modules/smash/smash_box.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using tovra::SmashBoxFx;
namespace smash = tovra::smash;

constexpr int kFrames = 256;

void report(benchmark::State& state, double samples_per_block) {
    state.counters["ns/sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * samples_per_block * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::unique_ptr<SmashBoxFx> make_box() {
    std::unique_ptr<SmashBoxFx> m(static_cast<SmashBoxFx*>(tovra::create_tovra_node(460)));
    m->allocate_ports(16, 16);
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < tovra::kMaxFrames; ++i) m->in(p, 0)[i] = 0.6f * std::sin(0.013f * i + p);
        in_signal_of(*m)[p][0] = true;
    }
    return m;
}

// One member driven as the host drives it; args: member index, stereo, rate.
void BM_Member(benchmark::State& state) {
    tovra::current_polyphony.store(1);
    auto box = make_box();
    const bool stereo = state.range(1) != 0;
    const float sr = static_cast<float>(state.range(2));
    smash::SmashInner& fx = box->member(static_cast<int>(state.range(0)), stereo);
    std::vector<float> in(2 * 16 * tovra::kMaxFrames), out(in.size());
    for (int i = 0; i < tovra::kMaxFrames; ++i) {
        in[i] = 0.6f * std::sin(0.013f * i);
        in[16 * tovra::kMaxFrames + i] = 0.5f * std::sin(0.011f * i);
    }
    fx.bind(in.data(), out.data());
    fx.voice_on[0] = 1;
    fx.set_param(1, 0.7f);
    fx.amount.snap();
    for (int b = 0; b < 8; ++b) fx.process(kFrames, sr);
    for (auto _ : state) {
        fx.process(kFrames, sr);
        benchmark::DoNotOptimize(out[kFrames - 1]);
    }
    report(state, kFrames * (stereo ? 2.0 : 1.0));
    state.SetLabel(SmashBoxFx::kMemberTable[state.range(0)].option);
}
BENCHMARK(BM_Member)
    ->ArgNames({"member", "stereo", "sr"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 20, 1), {0, 1}, {48000, 192000}});

// The stage step alone, Butterworth set, for N = 4, 2 and 1 (rates 48, 96, 192 kHz).
template <class Curve>
void stage(benchmark::State& state, const Curve& c) {
    const float sr = static_cast<float>(state.range(0));
    const int n = smash::os_factor(sr);
    const smash::OsCoefs k = smash::butterworth_set(sr, n);
    smash::OsBank b;
    float x = 0.0f, acc = 0.0f;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            x = x > 0.9f ? -0.9f : x + 0.0137f;
            acc += smash::os_drive_step(x, b, 0, n, k, c);
        }
        benchmark::DoNotOptimize(acc);
    }
    report(state, kFrames);
}
void BM_StageHardClip(benchmark::State& state) { stage(state, smash::HardClip{10.0f, 0.1f}); }
void BM_StageTubeWarm(benchmark::State& state) { stage(state, smash::TubeWarm{5.0f, 0.2f}); }
BENCHMARK(BM_StageHardClip)->ArgName("sr")->Arg(48000)->Arg(96000)->Arg(192000);
BENCHMARK(BM_StageTubeWarm)->ArgName("sr")->Arg(48000)->Arg(96000)->Arg(192000);

// The compressor gain of a group of eight voices: one vector evaluation
// (arg 1) against eight scalar ones (arg 0). Counter per voice-sample.
void BM_CompressorGainEightVoices(benchmark::State& state) {
    alignas(32) float env[8];
    for (int j = 0; j < 8; ++j) env[j] = 0.2f + 0.05f * j;
    const bool lanes = state.range(0) != 0;
    for (auto _ : state) {
        for (int j = 0; j < 8; ++j) env[j] = env[j] > 0.9f ? 0.2f : env[j] + 0.001f;
        if (lanes) {
            const smash::vf8 g = smash::compressor_gain(smash::load8(env), 0.12589253f, -0.6f);
            benchmark::DoNotOptimize(g);
        } else {
            float g[8];
            for (int j = 0; j < 8; ++j) g[j] = smash::compressor_gain(env[j], 0.12589253f, -0.6f);
            benchmark::DoNotOptimize(g);
        }
    }
    report(state, 8);
}
BENCHMARK(BM_CompressorGainEightVoices)->ArgName("lanes")->Arg(0)->Arg(1);

// The whole host with a member selected (arg 0: member index, arg 1: stereo)
// at 48 kHz: compare with BM_Member of the same member; the rest is the
// host's fold, mix, DC blocker and smoothers.
void BM_Box(benchmark::State& state) {
    tovra::current_polyphony.store(1);
    auto box = make_box();
    const int idx = static_cast<int>(state.range(0));
    const int c = idx < 5 ? 0 : idx < 10 ? 1 : idx < 15 ? 2 : 3;
    box->set_param(SmashBoxFx::kMode, static_cast<float>(state.range(1)));
    box->set_param(SmashBoxFx::kCategory, static_cast<float>(c));
    box->set_param(SmashBoxFx::kChaos + c, static_cast<float>(idx - SmashBoxFx::kCategoryFirst[c]));
    box->set_param(SmashBoxFx::kAmount, 0.7f);
    for (int b = 0; b < 8; ++b) box->process(kFrames, 48000.0f);
    for (auto _ : state) {
        box->process(kFrames, 48000.0f);
        benchmark::DoNotOptimize(box->out(0, 0)[kFrames - 1]);
    }
    report(state, kFrames * (state.range(1) ? 2.0 : 1.0));
    state.SetLabel(SmashBoxFx::kMemberTable[idx].option);
}
BENCHMARK(BM_Box)->ArgNames({"member", "stereo"})->ArgsProduct({{0, 6, 9, 15, 20}, {0, 1}});

// Construction of one Smash Box, with the bytes its members reserve.
void BM_BoxConstruction(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::unique_ptr<SmashBoxFx> m(new SmashBoxFx());
        bytes = m->reserved_bytes() + sizeof(SmashBoxFx);
        benchmark::DoNotOptimize(m.get());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BoxConstruction)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
