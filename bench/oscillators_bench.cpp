// The oscillator family at 16 voices and 256-frame blocks: nanoseconds per
// voice-sample (counter "ns/voice-sample") for each oscillator and each of
// its Modes, algorithms (mono and stereo) and noise engines, once settled and
// once with a parameter gliding all the time, beside the plain Saw Osc. The
// Texture Noise spectral engines are also measured at 7 and 8 awake voices
// (the 8-voice lanes).
#include <benchmark/benchmark.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "modules/oscillators/macro_fm_osc.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using tovra::Module;

constexpr int kVoices = 16;
constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

using Params = std::vector<std::pair<int, float>>;

// A module with every voice awake, its inputs filled with slow, differing
// signals (V/Oct spread over an octave, small modulations, gates switching
// every 100 frames on the gate inlet) and the parameters applied.
std::unique_ptr<Module> prepared(int type, const Params& params, int voices) {
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero, as the engine's block render sets it
#endif
    std::unique_ptr<Module> m(tovra::create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int p = 0; p < 16; ++p)
        for (int v = 0; v < kVoices; ++v)
            for (int i = 0; i < tovra::kMaxFrames; ++i) {
                float x = 0.1f * std::sin(0.01f * i + p + 0.3f * v);
                if (p == 0) x = v / 16.0f;
                if (p == m->gate_port) x = static_cast<float>((i / 100 + v) & 1);
                m->in(p, v)[i] = x;
            }
    for (int v = 0; v < kVoices; ++v) awake_of(*m)[v] = v < voices;
    set_inlets_wired(*m, true, m->mod_input_wired());
    for (const auto& [index, value] : params) m->set_param(index, value);
    return m;
}

// glide_index >= 0: that parameter's target flips every block, so its
// smoother never settles.
void bench(benchmark::State& state, int type, Params params, int glide_index, int voices, bool frame_by_frame = false) {
    auto m = prepared(type, params, voices);
    if (frame_by_frame) static_cast<tovra::MacroFMOsc*>(m.get())->use_scalar_voices(true);
    tovra::current_polyphony.store(kVoices);
    for (int i = 0; i < 400; ++i) m->process(kFrames, kSr);  // smoothers settle
    float glide = 0.0f;
    for (auto _ : state) {
        if (glide_index >= 0) {
            glide = glide == 0.2f ? 0.6f : 0.2f;
            m->set_param(glide_index, glide);
        }
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    state.counters["ns/voice-sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * voices * kFrames * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Registers one case settled and gliding (the glide on parameter g).
#define OSC_CASE(name, type, params, g)                                  \
    BENCHMARK_CAPTURE(bench, name##_Settled, type, params, -1, kVoices); \
    BENCHMARK_CAPTURE(bench, name##_Gliding, type, params, g, kVoices)

// The reference: Saw Osc (Fine gliding).
OSC_CASE(SawOsc, 1, Params{}, 2);

// Saw Osc as the reference patch plays it: each voice a key of the chord
// held over the block (V/Oct constant, no pitch or phase modulation, gate
// high), so every voice takes the lanes of constant inputs; at 16 and 1 voices.
void saw_held(benchmark::State& state) {
    static const int kChord[16] = {36, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79, 84, 88, 91, 96, 100};
    const int voices = static_cast<int>(state.range(0));
    auto m = prepared(1, Params{}, voices);
    for (int p = 0; p < 4; ++p)
        for (int v = 0; v < kVoices; ++v)
            for (int i = 0; i < tovra::kMaxFrames; ++i)
                m->in(p, v)[i] = p == 0 ? (kChord[v] - 60) / 12.0f : p == m->gate_port ? 1.0f : 0.0f;
    tovra::current_polyphony.store(kVoices);
    for (int i = 0; i < 400; ++i) m->process(kFrames, kSr);
    for (auto _ : state) {
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    state.counters["ns/voice-sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * voices * kFrames * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(saw_held)->Name("SawOsc_HeldChord")->ArgName("voices")->Arg(16)->Arg(1);

// Shaping Osc: each Mode, Shape gliding.
OSC_CASE(ShapingOsc_Sync, 94, (Params{{0, 0.0f}, {6, 0.4f}}), 6);
OSC_CASE(ShapingOsc_Fold, 94, (Params{{0, 1.0f}, {6, 0.4f}}), 6);
OSC_CASE(ShapingOsc_PD, 94, (Params{{0, 2.0f}, {6, 0.4f}}), 6);

// Sine Bank: all eight partials sounding, AM off and on; P3 Ratio gliding.
const Params kBank = {{7, 1.0f}, {10, 0.5f}, {13, 0.5f}, {16, 0.5f}, {19, 0.5f}, {22, 0.5f}, {25, 0.5f}, {28, 0.5f}};
Params bank_am() {
    Params p = kBank;
    for (int k = 0; k < 8; ++k) p.push_back({8 + 3 * k, 0.3f});
    return p;
}
OSC_CASE(SineBank, 89, kBank, 12);
OSC_CASE(SineBank_AM, 89, bank_am(), 12);

// Daisy Drawbars: a full registration, Saw 4' gliding.
OSC_CASE(DaisyDrawbars, 355, (Params{{6, 0.5f}, {7, 0.5f}, {9, 0.5f}, {11, 0.5f}}), 7);

// Super Saw: Mono and Stereo, Detune gliding (tables rebuilt every frame).
OSC_CASE(SuperSaw_Mono, 93, (Params{{6, 0.0f}}), 4);
OSC_CASE(SuperSaw_Stereo, 93, (Params{{6, 1.0f}}), 4);

// Multi Dual FM: both FM modes over a saw pair, a square pair and the noises; Mix gliding.
OSC_CASE(DualFM_LinearSaw, 88, (Params{{18, 0.0f}, {19, 0.0f}}), 19);
OSC_CASE(DualFM_PhaseModSine, 88, (Params{{18, 1.0f}, {0, 0.0f}, {9, 0.0f}, {19, 0.0f}}), 19);
OSC_CASE(DualFM_Square, 88, (Params{{0, 3.0f}, {9, 3.0f}, {19, 0.0f}}), 19);
OSC_CASE(DualFM_PinkWhite, 88, (Params{{0, 5.0f}, {9, 4.0f}, {19, 0.0f}}), 19);

// Tovra Macro FM: every algorithm, mono and stereo, Detune gliding.
#define MACRO_CASES(name, algo)                                                        \
    OSC_CASE(MacroFM_##name##_Mono, 90, (Params{{0, algo}, {4, 0.2f}, {9, 0.3f}}), 4); \
    OSC_CASE(MacroFM_##name##_Stereo, 90, (Params{{0, algo}, {4, 0.2f}, {9, 0.3f}, {14, 1.0f}}), 4)
MACRO_CASES(Bass, 0.0f);
MACRO_CASES(Pad, 1.0f);
MACRO_CASES(Tine, 2.0f);
MACRO_CASES(Bell, 3.0f);
MACRO_CASES(Brass, 4.0f);
MACRO_CASES(Drone, 5.0f);
// Eight voices run side by side in vectors; these run the frame-by-frame form
// in the same run, for comparison.
void macro_frame_by_frame(benchmark::State& state, Params params, int glide_index) {
    bench(state, 90, std::move(params), glide_index, kVoices, true);
}
BENCHMARK_CAPTURE(macro_frame_by_frame, MacroFM_Bass_Mono_Settled_FrameByFrame, (Params{{0, 0.0f}, {4, 0.2f}, {9, 0.3f}}), -1);
BENCHMARK_CAPTURE(macro_frame_by_frame, MacroFM_Bell_Stereo_Settled_FrameByFrame,
                  (Params{{0, 3.0f}, {4, 0.2f}, {9, 0.3f}, {14, 1.0f}}), -1);
BENCHMARK_CAPTURE(macro_frame_by_frame, MacroFM_Bass_Mono_Gliding_FrameByFrame, (Params{{0, 0.0f}, {4, 0.2f}, {9, 0.3f}}), 4);

// Texture Noise: every engine, Gain gliding.
OSC_CASE(TextureNoise_Blue, 312, (Params{{0, 0.0f}}), 1);
OSC_CASE(TextureNoise_Brown, 312, (Params{{0, 1.0f}}), 1);
OSC_CASE(TextureNoise_Crackle, 312, (Params{{0, 2.0f}, {2, 0.5f}}), 1);
OSC_CASE(TextureNoise_Decimated, 312, (Params{{0, 3.0f}, {2, 0.5f}}), 1);
OSC_CASE(TextureNoise_LFSR, 312, (Params{{0, 4.0f}, {2, 0.5f}}), 1);
OSC_CASE(TextureNoise_Pink, 312, (Params{{0, 5.0f}}), 1);
OSC_CASE(TextureNoise_Velvet, 312, (Params{{0, 6.0f}, {2, 0.5f}}), 1);
OSC_CASE(TextureNoise_White, 312, (Params{{0, 7.0f}}), 1);

// The spectral engines at 7 awake voices (one by one) and 8 (one group of lanes).
BENCHMARK_CAPTURE(bench, TextureNoise_Pink_7Voices, 312, (Params{{0, 5.0f}}), -1, 7);
BENCHMARK_CAPTURE(bench, TextureNoise_Pink_8Voices, 312, (Params{{0, 5.0f}}), -1, 8);
BENCHMARK_CAPTURE(bench, TextureNoise_Brown_7Voices, 312, (Params{{0, 1.0f}}), -1, 7);
BENCHMARK_CAPTURE(bench, TextureNoise_Brown_8Voices, 312, (Params{{0, 1.0f}}), -1, 8);
BENCHMARK_CAPTURE(bench, TextureNoise_White_7Voices, 312, (Params{{0, 7.0f}}), -1, 7);
BENCHMARK_CAPTURE(bench, TextureNoise_White_8Voices, 312, (Params{{0, 7.0f}}), -1, 8);

}  // namespace

BENCHMARK_MAIN();
