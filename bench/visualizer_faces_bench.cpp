// The visualizer faces on the UI thread: one spectrogram row at Big and Tiny
// (cost per column, heap calls per update), the oscilloscope's path rebuild
// from 2048 samples, the goniometer painting 2048 points into an image, and
// the envelope shape rendered at 512 points.
#include <QByteArray>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "bench_canvas_host.h"
#include "qt_bench_main.h"
#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/analyzers.h"
#include "tools/generator_tovra_duderev/faces/envelope.h"
#include "tools/generator_tovra_duderev/faces/fft.h"
#include "tools/generator_tovra_duderev/faces/goniometer.h"
#include "tools/generator_tovra_duderev/faces/visualizer_faces.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

// Every heap call of the program, counted so that a benchmark can report the
// calls its timed loop made.
namespace {
long long g_heap_calls = 0;
}

void* operator new(std::size_t n) {
    ++g_heap_calls;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ++g_heap_calls;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace duderev;
using namespace duderev::faces;

constexpr int kSizeBig = 1, kSizeTiny = 2;

// A tool stand-in bound to a stub engine that answers the spectrum.
class BenchHost : public bench::BenchCanvasHost {
public:
    bool _has_get_spectrum() const override { return true; }
};

void stub_spectrum(int, int, float* l, float* r) {
    for (int i = 0; i < 1024; ++i) l[i] = r[i] = -100.0f + float((i * 7) % 100);
}

// A 2048-sample stereo test signal around a ring of 8192.
std::vector<float> ring_signal(double phase_step, double gain) {
    std::vector<float> ring(8192);
    for (int i = 0; i < 8192; ++i) ring[size_t(i)] = float(gain * std::sin(i * phase_step));
    return ring;
}

// One spectrogram update (engine read, row colouring, scroll) of a face at
// the size option, shown in a canvas view so its visibility gate passes.
void BM_SpectrogramUpdate(benchmark::State& state) {
    BenchHost host;
    host.lib.engine_get_spectrum = &stub_spectrum;
    install_visualizer_faces();
    canvas::DuderevCanvas canvas(&host);
    canvas.resize(1600, 1200);
    nodes::ModuleNode* dm = canvas.add_node("Display Multimode", 0, 0, nullptr, true, nullptr);
    if (!dm) {
        state.SkipWithError("no Display Multimode");
        return;
    }
    auto* face = new SpectrogramUIItem(dm->node_id, false, int(state.range(0)), dm);
    face->setPos(0, 0);
    canvas.centerOn(face);
    face->update_spectrum();  // the first update reaches the engine
    if (face->polls != 1) {
        state.SkipWithError("the face did not reach the engine");
        return;
    }
    const long long heap_before = g_heap_calls;
    for (auto _ : state) {
        face->update_spectrum();
        benchmark::DoNotOptimize(face->_pixels.data());
    }
    const long long heap_calls = g_heap_calls - heap_before;
    state.counters["width_px"] = face->img_w;
    state.counters["height_px"] = face->img_h;
    state.counters["heap_calls_per_update"] = double(heap_calls) / double(state.iterations());
    // Columns per second: equal across sizes when the cost follows the width.
    state.SetItemsProcessed(state.iterations() * face->img_w);
}
BENCHMARK(BM_SpectrogramUpdate)->ArgName("size")->Arg(kSizeBig)->Arg(kSizeTiny)->Unit(benchmark::kMicrosecond);

// The oscilloscope's traces rebuilt from 2048 samples (Big, stereo and mono).
void BM_ScopeSetBuffers(benchmark::State& state) {
    ScopeItem scope(1, state.range(0) != 0, kSizeBig);
    const std::vector<float> l = ring_signal(0.02, 0.8), r = ring_signal(0.031, 0.6);
    const long long heap_before = g_heap_calls;
    for (auto _ : state) {
        scope.set_buffers(l.data(), r.data(), 1000);
        benchmark::DoNotOptimize(scope.path_l.elementCount());
    }
    state.counters["samples"] = scope.samples;
    state.counters["heap_calls_per_update"] = double(g_heap_calls - heap_before) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * scope.samples);
}
BENCHMARK(BM_ScopeSetBuffers)->ArgName("stereo")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The goniometer (and the XY plot) painting its last 2048 points into an image.
void BM_GoniometerPaint(benchmark::State& state) {
    VectorScopeUIItem gonio(1, kSizeBig, state.range(0) != 0);
    const std::vector<float> l = ring_signal(0.02, 0.8), r = ring_signal(0.023, 0.7);
    gonio.ring_l = l;
    gonio.ring_r = r;
    gonio.write_pos = 4096;
    const QRectF box = gonio.boundingRect();
    QImage image(box.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::black);
        QPainter p(&image);
        gonio.paint(&p, nullptr, nullptr);
        p.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["points"] = VectorScopeUIItem::N;
    state.SetItemsProcessed(state.iterations() * VectorScopeUIItem::N);
}
BENCHMARK(BM_GoniometerPaint)->ArgName("xy")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The envelope shape at 512 points through the face's type dispatch: the
// ADSR mode of an envelope module, linear (0), analog (1) and curved (2).
void BM_EnvelopeRender512(benchmark::State& state) {
    const int kind = int(state.range(0));
    const int type = kind == 2 ? 192 : 8;
    std::vector<double> v(22, 0.0);
    v[0] = 3;                                       // ADSR
    v[4] = 3.7, v[8] = 500, v[10] = 0.6, v[11] = 100;  // A, D, S, R
    v[12] = kind;
    v[16] = 0.5, v[20] = -0.5, v[21] = 0.3;  // the curves
    if (!EnvelopeDisplayUIItem::_render_for_type(type, v, 512)) {
        state.SkipWithError("no shape for this type");
        return;
    }
    size_t points = 0;
    for (auto _ : state) {
        auto shape = EnvelopeDisplayUIItem::_render_for_type(type, v, 512);
        points = shape->points.size();
        benchmark::DoNotOptimize(shape->points.data());
    }
    state.counters["points"] = double(points);
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_EnvelopeRender512)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return duderev::bench::run_qt_benchmarks(argc, argv); }
