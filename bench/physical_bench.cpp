// The physical models at 16 voices and 256-frame blocks: nanoseconds per
// voice-sample (counter "ns/voice-sample") for each model, each loom model and
// the Amber bar presets against the Modal body, with settled smoothers and
// with a parameter gliding every block; and the block in which 16 String Loom
// Basic voices pluck at once.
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
#include "module_types.h"
#include "modules/physical/amber_bar.h"
#include "modules/physical/ks_pluck_plus.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using tovra::Module;

constexpr int kVoices = 16;
constexpr int kFrames = 256;
constexpr float kSr = 48000.0f;

using Params = std::vector<std::pair<int, float>>;

// Every voice awake at its own pitch (V/Oct on input 0), the gate held high
// on `gate_port`, the other inputs silent; parameters applied and settled.
// Flush-to-zero set, as the engine's block render sets it: a string that has
// rung out would otherwise be timed in denormals.
std::unique_ptr<Module> prepared(int type, int gate_port, const Params& params) {
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
    std::unique_ptr<Module> m(tovra::create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int v = 0; v < kVoices; ++v) {
        for (int i = 0; i < tovra::kMaxFrames; ++i) {
            m->in(0, v)[i] = -1.0f + 0.125f * v;
            m->in(gate_port, v)[i] = 1.0f;
        }
        awake_of(*m)[v] = true;
    }
    set_inlets_wired(*m, true, m->mod_input_wired());
    for (const auto& [index, value] : params) m->set_param(index, value);
    m->panic();
    return m;
}

// glide_index >= 0: that parameter alternates between two values every block,
// so its smoother never settles.
// old_form: KS Pluck Plus one voice at a time, Amber Bar with its plain
// coefficients; alone: Amber Bar one voice at a time.
void run(benchmark::State& state, int type, int gate_port, Params params, int glide_index, float lo, float hi,
         bool old_form = false, bool alone = false) {
    tovra::current_polyphony.store(kVoices);
    auto m = prepared(type, gate_port, params);
    namespace type_ids = tovra::module_type;
    if (old_form && type == type_ids::KSPluckPlus) static_cast<tovra::KSPluckPlus*>(m.get())->use_scalar_voices(true);
    if (old_form && type == type_ids::AmberBar) static_cast<tovra::AmberBar*>(m.get())->use_plain_coefficients(true);
    if (alone && type == type_ids::AmberBar) static_cast<tovra::AmberBar*>(m.get())->use_scalar_voices(true);
    for (int i = 0; i < 50; ++i) m->process(kFrames, kSr);
    int n = 0;
    for (auto _ : state) {
        if (glide_index >= 0) m->set_param(glide_index, (n++ & 1) ? hi : lo);
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    state.counters["ns/voice-sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kVoices * kFrames * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void settled(benchmark::State& state, int type, int gate_port, Params params) {
    run(state, type, gate_port, std::move(params), -1, 0.0f, 0.0f);
}
// Fine (cents) glides between -30 and +30 on every model.
void gliding(benchmark::State& state, int type, int gate_port, int fine_index, Params params) {
    run(state, type, gate_port, std::move(params), fine_index, -30.0f, 30.0f);
}

// KS Pluck Plus (gate 2, Fine 2): the settled block skips the smoothers and
// reuses the pitch cache; the gliding one tunes the loop on chords of the glide.
// Eight voices run side by side; the _OneAtATime cases run the voice-by-voice
// form in the same run.
BENCHMARK_CAPTURE(settled, KSPluckPlus_Settled, 109, 2, Params{});
BENCHMARK_CAPTURE(gliding, KSPluckPlus_Gliding, 109, 2, 2, Params{});
void ks_one_at_a_time(benchmark::State& state, int glide_index) {
    run(state, 109, 2, Params{}, glide_index, -30.0f, 30.0f, true);
}
BENCHMARK_CAPTURE(ks_one_at_a_time, KSPluckPlus_Settled_OneAtATime, -1);
BENCHMARK_CAPTURE(ks_one_at_a_time, KSPluckPlus_Gliding_OneAtATime, 2);
// The gliding string with the exact tuning of every frame (no chords).
void ks_every_frame(benchmark::State& state) {
    tovra::current_polyphony.store(kVoices);
    auto m = prepared(109, 2, Params{});
    static_cast<tovra::KSPluckPlus*>(m.get())->use_pitch_spans(false);
    for (int i = 0; i < 50; ++i) m->process(kFrames, kSr);
    int n = 0;
    for (auto _ : state) {
        m->set_param(2, (n++ & 1) ? 30.0f : -30.0f);
        m->process(kFrames, kSr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    state.counters["ns/voice-sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kVoices * kFrames * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ks_every_frame)->Name("KSPluckPlus_Gliding_EveryFrame");
// Daisy Drip (gate 0; Freq 2 glides): mono and stereo rain at Density 0.6.
BENCHMARK_CAPTURE(settled, DaisyDrip_Mono_Settled, 334, 0, Params{{0, 0.6f}});
BENCHMARK_CAPTURE(settled, DaisyDrip_Stereo_Settled, 334, 0, Params{{0, 0.6f}, {7, 1.0f}});
void drip_gliding(benchmark::State& state) { run(state, 334, 0, Params{{0, 0.6f}}, 2, 0.3f, 0.7f); }
BENCHMARK(drip_gliding)->Name("DaisyDrip_Mono_Gliding");
// Amber Bar (gate 2, Fine 2): the eight presets and the Modal body.
BENCHMARK_CAPTURE(settled, AmberBar_Marimba_Settled, 335, 2, Params{{3, 0.0f}});
BENCHMARK_CAPTURE(settled, AmberBar_Xylo_Settled, 335, 2, Params{{3, 1.0f}});
BENCHMARK_CAPTURE(settled, AmberBar_Vibra_Settled, 335, 2, Params{{3, 2.0f}});
BENCHMARK_CAPTURE(settled, AmberBar_Agogo_Settled, 335, 2, Params{{3, 3.0f}});
BENCHMARK_CAPTURE(settled, AmberBar_Wood_Settled, 335, 2, Params{{3, 4.0f}});
BENCHMARK_CAPTURE(settled, AmberBar_Reso_Settled, 335, 2, Params{{3, 5.0f}});
BENCHMARK_CAPTURE(settled, AmberBar_Beats_Settled, 335, 2, Params{{3, 6.0f}});
BENCHMARK_CAPTURE(settled, AmberBar_Clump_Settled, 335, 2, Params{{3, 7.0f}});
BENCHMARK_CAPTURE(settled, AmberBar_Modal_Settled, 335, 2, Params{{3, 8.0f}});
BENCHMARK_CAPTURE(gliding, AmberBar_Marimba_Gliding, 335, 2, 2, Params{{3, 0.0f}});
BENCHMARK_CAPTURE(gliding, AmberBar_Modal_Gliding, 335, 2, 2, Params{{3, 8.0f}});
// The same with every coefficient worked out again mode by mode (the plain
// form), in the same run.
void amber_plain(benchmark::State& state, float model) { run(state, 335, 2, Params{{3, model}}, 2, -30.0f, 30.0f, true); }
BENCHMARK_CAPTURE(amber_plain, AmberBar_Marimba_Gliding_Plain, 0.0f);
BENCHMARK_CAPTURE(amber_plain, AmberBar_Modal_Gliding_Plain, 8.0f);
// Eight voices run side by side in vector lanes; these run one voice at a
// time (the same samples), in the same run.
void amber_alone(benchmark::State& state, float model, int glide_index) {
    run(state, 335, 2, Params{{3, model}}, glide_index, -30.0f, 30.0f, false, true);
}
BENCHMARK_CAPTURE(amber_alone, AmberBar_Marimba_Settled_OneAtATime, 0.0f, -1);
BENCHMARK_CAPTURE(amber_alone, AmberBar_Modal_Settled_OneAtATime, 8.0f, -1);
BENCHMARK_CAPTURE(amber_alone, AmberBar_Marimba_Gliding_OneAtATime, 0.0f, 2);
BENCHMARK_CAPTURE(amber_alone, AmberBar_Modal_Gliding_OneAtATime, 8.0f, 2);
// Beer Bottle (gate 1, Fine 2): no settled shortcut; smoothing goes to rows.
BENCHMARK_CAPTURE(settled, BeerBottle_Settled, 368, 1, Params{});
BENCHMARK_CAPTURE(gliding, BeerBottle_Gliding, 368, 1, 2, Params{});
// Acoustic Loom (gate 1, Fine 3), each model.
BENCHMARK_CAPTURE(settled, AcousticLoom_Clarinet_Settled, 369, 1, Params{{0, 0.0f}});
BENCHMARK_CAPTURE(settled, AcousticLoom_Sax_Settled, 369, 1, Params{{0, 1.0f}});
BENCHMARK_CAPTURE(settled, AcousticLoom_Bowed_Settled, 369, 1, Params{{0, 2.0f}});
BENCHMARK_CAPTURE(settled, AcousticLoom_Tonal_Settled, 369, 1, Params{{0, 3.0f}});
BENCHMARK_CAPTURE(gliding, AcousticLoom_Clarinet_Gliding, 369, 1, 3, Params{{0, 0.0f}});
BENCHMARK_CAPTURE(gliding, AcousticLoom_Sax_Gliding, 369, 1, 3, Params{{0, 1.0f}});
BENCHMARK_CAPTURE(gliding, AcousticLoom_Bowed_Gliding, 369, 1, 3, Params{{0, 2.0f}, {13, 0.3f}});
BENCHMARK_CAPTURE(gliding, AcousticLoom_Tonal_Gliding, 369, 1, 3, Params{{0, 3.0f}});
// String Loom (gate 1, Fine 3), each model.
BENCHMARK_CAPTURE(settled, StringLoom_Basic_Settled, 370, 1, Params{{0, 0.0f}});
BENCHMARK_CAPTURE(settled, StringLoom_Stiff_Settled, 370, 1, Params{{0, 1.0f}});
BENCHMARK_CAPTURE(settled, StringLoom_Sitar_Settled, 370, 1, Params{{0, 2.0f}});
BENCHMARK_CAPTURE(settled, StringLoom_Twang_Settled, 370, 1, Params{{0, 3.0f}});
BENCHMARK_CAPTURE(gliding, StringLoom_Basic_Gliding, 370, 1, 3, Params{{0, 0.0f}});
BENCHMARK_CAPTURE(gliding, StringLoom_Stiff_Gliding, 370, 1, 3, Params{{0, 1.0f}});
BENCHMARK_CAPTURE(gliding, StringLoom_Sitar_Gliding, 370, 1, 3, Params{{0, 2.0f}});
BENCHMARK_CAPTURE(gliding, StringLoom_Twang_Gliding, 370, 1, 3, Params{{0, 3.0f}});

// The block in which 16 Basic voices pluck at once at 20 Hz: each fills
// sr/f - 0.5 line ticks inside its first frame (2399 at 48 kHz; at 384 kHz
// the fill reaches its cap of 16382). Counted per block (ms/block).
void pluck_block(benchmark::State& state, float sr) {
    tovra::current_polyphony.store(kVoices);
    auto m = prepared(370, 1, Params{{0, 0.0f}, {1, 0.0f}});  // Octave -3, V/Oct set below
    for (int v = 0; v < kVoices; ++v)
        for (int i = 0; i < tovra::kMaxFrames; ++i) m->in(0, v)[i] = -5.0f;  // 440 / 2^8 -> held at 20 Hz
    for (auto _ : state) {
        state.PauseTiming();
        for (int v = 0; v < kVoices; ++v) m->in(1, v)[0] = 0.0f;  // a fall before the block's rise
        m->process(1, sr);
        for (int v = 0; v < kVoices; ++v) m->in(1, v)[0] = 1.0f;
        state.ResumeTiming();
        m->process(kFrames, sr);
        benchmark::DoNotOptimize(m->out(0, 0)[kFrames - 1]);
    }
    state.counters["ms/block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(pluck_block, StringLoom_Basic_16Plucks_48k, 48000.0f);
BENCHMARK_CAPTURE(pluck_block, StringLoom_Basic_16Plucks_384k, 384000.0f);

}  // namespace

BENCHMARK_MAIN();
