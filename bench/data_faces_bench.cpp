// The Display Multimode's data children on the UI thread: one wavetable
// scope tick (the 100 x 2048 table copied from the engine, 819,200 bytes,
// and both decimations) at Small and Big, the scope's 3D paint, and the
// waveform display painting the Big size with 144 heads (grains and
// playheads) over the 2048-bucket envelope. Each should stay well under a
// tenth of the 33 ms UI tick.
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "app/application.h"
#include "bench_canvas_host.h"
#include "qt_bench_main.h"
#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/data_faces.h"
#include "tools/generator_tovra_duderev/faces/display_multimode.h"
#include "tools/generator_tovra_duderev/faces/visualizer_faces.h"
#include "tools/generator_tovra_duderev/faces/waveform_display.h"
#include "tools/generator_tovra_duderev/faces/wavetable_scope.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace {

using namespace duderev;
using namespace duderev::faces;

using BenchHost = bench::BenchCanvasHost;

const std::vector<float>& source_table() {
    static const std::vector<float> table = [] {
        std::vector<float> t(100 * 2048);
        for (int f = 0; f < 100; ++f)
            for (int s = 0; s < 2048; ++s)
                t[size_t(f) * 2048 + size_t(s)] = float(std::sin(2 * M_PI * s / 2048.0 * (1 + f / 25.0)));
        return t;
    }();
    return table;
}

// The engine's answer: the whole table copied, as the oscillator's snapshot does.
void stub_wavetable(int, float* table, float* positions, int* frames, int* size, float* pos, float* depth) {
    std::memcpy(table, source_table().data(), source_table().size() * sizeof(float));
    for (int v = 0; v < 16; ++v) positions[v] = 0.37f;
    *frames = 100;
    *size = 2048;
    *pos = 0.37f;
    *depth = 0.0f;
}

void BM_WavetableScopeTick(benchmark::State& state) {
    BenchHost host;
    host.lib.engine_get_wavetable = &stub_wavetable;
    install_visualizer_faces();
    install_data_faces();
    canvas::DuderevCanvas canvas(&host);
    canvas.resize(1600, 1200);
    nodes::ModuleNode* dm = canvas.add_node("Display Multimode", 0, 0, nullptr, true, nullptr);
    if (!dm) {
        state.SkipWithError("no Display Multimode");
        return;
    }
    auto* scope = new WavetableScopeUIItem(dm->node_id, int(state.range(0)), dm);
    canvas.centerOn(scope);
    scope->tl_viz_tick();
    if (!scope->_has_data) {
        state.SkipWithError("the scope did not take the table");
        return;
    }
    for (auto _ : state) {
        scope->tl_viz_tick();
        benchmark::DoNotOptimize(scope->_cache_3d.values.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 100 * 2048 * 4);
}
BENCHMARK(BM_WavetableScopeTick)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_WavetableScopePaint3D(benchmark::State& state) {
    WavetableScopeUIItem scope(1, int(state.range(0)));
    scope._build_decimation_caches(source_table().data(), 100, 2048);
    scope._has_data = true;
    scope._last_frame_count = 100;
    // Without a hosting module the view mode reads 2D; time the 3D rows directly.
    QImage img(int(scope.width), int(scope.height), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, true);
        for (int j = 0; j < scope._cache_3d.rows; ++j) p.drawPolyline(scope.wire_point_row(j));
        p.end();
        benchmark::DoNotOptimize(img.bits());
    }
}
BENCHMARK(BM_WavetableScopePaint3D)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_WaveformPaintBig144Heads(benchmark::State& state) {
    WaveformDisplayUIItem wf(1, 1);
    wf._has_source = true;
    wf._cached_version = 1;
    wf._total_frames = 96000;
    wf._has_loop = true;
    wf._loop_start = 24000;
    wf._loop_end = 72000;
    for (int i = 0; i < 2048; ++i) {
        const float v = float(0.8 * std::sin(i * 0.05));
        wf._env_min.push_back(-std::abs(v));
        wf._env_max.push_back(std::abs(v));
    }
    std::vector<DisplayHead> heads;
    for (int i = 0; i < 144; ++i) {
        const bool grain = i % 9 != 0;  // 16 voices' playheads, 128 grains
        heads.push_back({float((i * 37) % 144) / 144.0f, grain ? 0.2f + 0.005f * float(i) : 1.0f, grain ? 1 : 0,
                         i % 18 == 0 ? 1 : 0});
    }
    wf.set_heads(heads.data(), int(heads.size()));
    QImage img(700, 500, QImage::Format_ARGB32_Premultiplied);
    const bool new_version_each_paint = state.range(0) != 0;
    for (auto _ : state) {
        if (new_version_each_paint) wf._cached_version += 1;  // the envelope picture is drawn again
        QPainter p(&img);
        wf.paint(&p, nullptr, nullptr);
        p.end();
        benchmark::DoNotOptimize(img.bits());
    }
    state.counters["grains"] = double(wf._grains.size());
    state.counters["playheads"] = double(wf._playheads.size());
}
BENCHMARK(BM_WaveformPaintBig144Heads)->ArgName("new_version")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) { return duderev::bench::run_qt_benchmarks(argc, argv); }
