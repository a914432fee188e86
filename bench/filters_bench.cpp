// Filter modules: nanoseconds per voice-sample (counter "ns/voice-sample")
// for the State Variable Filter, the DC Blocker and every engine and option
// of the Filter Factory, mono and stereo, settled and with the cutoff moved by
// FM on every sample. At 16 voices by default; the "groups" set compares 8
// awake voices (one full group of lanes) with 7 (every lane alone) in mono.
// BM_FilterLadder and BM_FilterLadderFormer time the vintage ladder and its
// former arithmetic in one run, at 16, 3 and 1 voices.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine_globals.h"
#include "module_types.h"
#include "modules/filters/filter_factory.h"
#include "modules/filters/state_variable_filter.h"
#include "module.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using tovra::Module;

constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

struct Config {
    const char* name;
    int type;
    std::vector<std::pair<int, float>> params;  // engine index, value
    int fm_depth_index;                          // -1: no cutoff to modulate
    int mode_index;
    int group;                                   // lanes per group, 0: no groups
};

const std::vector<Config>& configs() {
    static const std::vector<Config> c = [] {
        std::vector<Config> v;
        const char* svf_names[] = {"SVF ZDF 2p", "SVF ZDF 4p", "SVF CHM 2p", "SVF CHM 4p"};
        for (int i = 0; i < 4; ++i)
            v.push_back({svf_names[i], 2, {{1, float(i / 2)}, {2, float(i % 2)}, {3, 1500.0f}, {4, 0.6f}}, 5, 8, 8});
        v.push_back({"DC Blocker", 118, {}, -1, 1, 0});
        auto ff = [&](const char* name, std::vector<std::pair<int, float>> p, bool lockstep) {
            v.push_back({name, 45, std::move(p), 23, 26, lockstep ? 8 : 0});
        };
        ff("FF SV ZDF 2p", {{1, 0}, {2, 0}, {4, 0.6f}}, true);
        ff("FF SV ZDF 4p", {{1, 0}, {2, 1}, {4, 0.6f}}, true);
        ff("FF SV CHM 2p", {{1, 1}, {2, 0}, {4, 0.6f}}, true);
        ff("FF SV CHM 4p", {{1, 1}, {2, 1}, {4, 0.6f}}, true);
        ff("FF biquad", {{1, 8}, {6, 0.6f}}, false);
        ff("FF diode", {{1, 13}, {9, 0.6f}}, false);
        ff("FF TL-10", {{1, 14}, {9, 0.6f}}, false);
        ff("FF comb", {{1, 19}}, false);
        ff("FF vintage 2p", {{1, 12}, {7, 0}, {9, 0.6f}}, true);
        ff("FF vintage 4p", {{1, 12}, {7, 1}, {9, 0.6f}}, true);
        v[v.size() - 1].group = v[v.size() - 2].group = 4;  // double-precision groups of 4
        const char* butter[] = {"FF butter 2p", "FF butter 4p", "FF butter 6p", "FF butter 8p"};
        const char* cheby[] = {"FF cheby 2p", "FF cheby 4p", "FF cheby 6p", "FF cheby 8p"};
        for (int o = 0; o < 4; ++o) ff(butter[o], {{1, 15}, {11, float(o)}}, true);
        for (int o = 0; o < 4; ++o) ff(cheby[o], {{1, 17}, {13, float(o)}}, true);
        ff("FF formant", {{1, 20}, {18, 1.5f}}, true);
        ff("FF tilt", {{1, 21}, {21, 0.5f}}, true);
        ff("FF 1P LP", {{1, 22}}, true);
        ff("FF 1P HP", {{1, 23}}, true);
        ff("FF 1P AP", {{1, 24}}, true);
        return v;
    }();
    return c;
}

// Noise into every awake voice's input, a slow sine into its FM input, the
// smoothers settled; then times blocks of kFrames per voice-sample.
void feed_and_time(benchmark::State& state, Module& m, int voices, int fm_port, int frames = kFrames) {
    uint32_t seed = 1;
    for (int v = 0; v < voices; ++v) {
        awake_of(m)[v] = true;
        for (int i = 0; i < tovra::kMaxFrames; ++i) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            const float noise = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
            m.in(0, v)[i] = 0.5f * noise;
            m.in(1, v)[i] = 0.5f * std::sin(0.013f * i + v);
            m.in(fm_port, v)[i] = std::sin(0.002f * i + 0.7f * v);
        }
    }
    for (int b = 0; b < 200; ++b) m.process(kFrames, kSr);  // smoothers settle
    for (auto _ : state) {
        m.process(frames, kSr);
        benchmark::DoNotOptimize(m.out(0, 0)[frames - 1]);
    }
    state.counters["ns/voice-sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * voices * frames * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// How the vintage ladder runs: as it does, its groups of four lanes each
// through the block on its own, or in its former arithmetic.
enum class Ladder { Default, Apart, Former };

// args: config, stereo, modulated, awake voices.
void run_filter(benchmark::State& state, Ladder ladder) {
    const Config& c = configs()[static_cast<size_t>(state.range(0))];
    const bool stereo = state.range(1) != 0;
    const bool modulated = state.range(2) != 0;
    const int voices = static_cast<int>(state.range(3));
    state.SetLabel(c.name);
    tovra::current_polyphony.store(voices);
    std::unique_ptr<Module> m(tovra::create_tovra_node(c.type));
    m->allocate_ports(16, 16);
    for (const auto& [index, value] : c.params) m->set_param(index, value);
    if (ladder == Ladder::Apart) static_cast<tovra::RBJBiquad*>(m.get())->use_ladder_groups_apart(true);
    if (ladder == Ladder::Former) static_cast<tovra::RBJBiquad*>(m.get())->use_ladder_former(true);
    m->set_param(c.mode_index, stereo ? 1.0f : 0.0f);
    if (c.fm_depth_index >= 0) m->set_param(c.fm_depth_index, modulated ? 0.3f : 0.0f);
    feed_and_time(state, *m, voices, stereo ? 2 : 1);
}
void BM_Filter(benchmark::State& state) { run_filter(state, Ladder::Default); }

void all_filters(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cfg", "stereo", "mod", "voices"});
    for (size_t i = 0; i < configs().size(); ++i)
        for (int stereo : {0, 1})
            for (int mod : {0, 1}) b->Args({static_cast<int64_t>(i), stereo, mod, 16});
}
BENCHMARK(BM_Filter)->Apply(all_filters);

// One full group against lanes alone, per voice-sample: 8 and 7 awake voices
// in mono (4 and 3 for the double-precision vintage ladder).
void BM_FilterGroups(benchmark::State& state) { BM_Filter(state); }
void group_filters(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cfg", "stereo", "mod", "voices"});
    for (size_t i = 0; i < configs().size(); ++i)
        if (const int g = configs()[i].group)
            for (int voices : {g, g - 1}) b->Args({static_cast<int64_t>(i), 0, 0, voices});
}
BENCHMARK(BM_FilterGroups)->Apply(group_filters);

// The vintage ladder with its groups of four each on its own, beside
// BM_Filter's two groups side by side (the same samples).
void BM_FilterLadderApart(benchmark::State& state) { run_filter(state, Ladder::Apart); }
void ladder_filters(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cfg", "stereo", "mod", "voices"});
    for (size_t i = 0; i < configs().size(); ++i)
        if (configs()[i].type == tovra::module_type::RBJBiquad && configs()[i].group == 4)
            for (int stereo : {0, 1})
                for (int mod : {0, 1}) b->Args({static_cast<int64_t>(i), stereo, mod, 16});
}
BENCHMARK(BM_FilterLadderApart)->Apply(ladder_filters);

// The vintage ladder now (BM_FilterLadder) and in its former arithmetic
// (BM_FilterLadderFormer), one run beside the other: mono and stereo,
// settled and modulated, at 16 voices and at 1 and 3 (lanes alone).
void BM_FilterLadder(benchmark::State& state) { run_filter(state, Ladder::Default); }
void BM_FilterLadderFormer(benchmark::State& state) { run_filter(state, Ladder::Former); }
void ladder_forms(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cfg", "stereo", "mod", "voices"});
    for (size_t i = 0; i < configs().size(); ++i)
        if (configs()[i].type == tovra::module_type::RBJBiquad && configs()[i].group == 4)
            for (int voices : {16, 3, 1})
                for (int mod : {0, 1}) b->Args({static_cast<int64_t>(i), 0, mod, voices});
}
BENCHMARK(BM_FilterLadder)->Apply(ladder_forms);
BENCHMARK(BM_FilterLadderFormer)->Apply(ladder_forms);

// The reference patch's State Variable Filter (ZDF, 2 poles, 2000 Hz,
// resonance 0.7, FM 1 depth 0.2 from a sine per voice, only LP wired) at 16
// and 1 voices, in blocks of 256 and 64 frames; plain 1: the plain lock-step
// form (the same samples).
void BM_SvfReference(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    const bool plain = state.range(1) != 0;
    const int frames = static_cast<int>(state.range(2));
    tovra::current_polyphony.store(voices);
    std::unique_ptr<Module> m(tovra::create_tovra_node(2));
    m->allocate_ports(16, 16);
    for (const auto& [index, value] : std::vector<std::pair<int, float>>{{3, 2000.0f}, {4, 0.7f}, {5, 0.2f}})
        m->set_param(index, value);
    static_cast<tovra::SVF*>(m.get())->use_plain_lanes(plain);
    set_outlets_wired(*m, 1u);
    feed_and_time(state, *m, voices, 1, frames);
}
void svf_reference_cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"voices", "plain", "frames"});
    for (int frames : {256, 64})
        for (int voices : {16, 8, 1})
            for (int plain : {0, 1}) b->Args({voices, plain, frames});
}
BENCHMARK(BM_SvfReference)->Apply(svf_reference_cases);

// The reference patch's State Variable Filter (ZDF, 2 poles, 2000 Hz,
// resonance 0.7, only LP wired) at 1, 4 and 16 voices, blocks of 256: fm 0
// settled (FM 1 depth 0), 1 FM 1 depth 0.2 from a sine of 0.3 Hz + 0.05 Hz x
// voice as the patch's LFOs (each block the same 256 frames), 2 the same
// depth from a sine of 15 Hz.
void BM_SvfVoices(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    const int fm = static_cast<int>(state.range(1));
    tovra::current_polyphony.store(voices);
    std::unique_ptr<Module> m(tovra::create_tovra_node(2));
    m->allocate_ports(16, 16);
    for (const auto& [index, value] :
         std::vector<std::pair<int, float>>{{3, 2000.0f}, {4, 0.7f}, {5, fm == 0 ? 0.0f : 0.2f}})
        m->set_param(index, value);
    set_outlets_wired(*m, 1u);
    // Every block reads the same rows: noise, and 256 frames of the sine
    // from phase `voice` radians.
    uint32_t seed = 1;
    for (int v = 0; v < voices; ++v) {
        awake_of(*m)[v] = true;
        const double hz = fm == 2 ? 15.0 : 0.3 + 0.05 * v;
        for (int i = 0; i < kFrames; ++i) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            m->in(0, v)[i] = 0.5f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
            m->in(1, v)[i] = static_cast<float>(std::sin(2.0 * M_PI * hz * i / kSr + v));
        }
    }
    for (int b = 0; b < 200; ++b) m->process(kFrames, kSr);  // smoothers settle
    for (auto _ : state) {
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    state.counters["ns/voice-sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * voices * kFrames * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void svf_voice_cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"voices", "fm"});
    for (int voices : {16, 4, 1})
        for (int fm : {0, 1, 2}) b->Args({voices, fm});
}
BENCHMARK(BM_SvfVoices)->Apply(svf_voice_cases);

}  // namespace
BENCHMARK_MAIN();
