// The Piano Roll editor on the UI thread with 1024 notes: the capture of the
// view into a pattern record (every edit pays one), the projection of a
// record into the view (pattern switches, loads, mirroring), and one paint of
// the roll zoomed out to 17 %.
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "qt_bench_main.h"
#include "tools/generator_tovra_duderev/piano_roll/piano_roll_widget.h"

namespace {

using duderev::nodes::Sequence;
using duderev::piano_roll::PianoRollWidget;

// 1024 notes spread over the first 64 beats and two octaves.
Sequence record_of_1024(int shift = 0) {
    Sequence r{0.0, 16.0, 1024.0};
    for (int k = 0; k < 1024; ++k)
        r.insert(r.end(), {k * 0.0625, 0.25, double(48 + (k * 7 + shift) % 24), (k % 10) / 10.0});
    return r;
}

void BM_CaptureCurrentFlat(benchmark::State& state) {
    PianoRollWidget widget;
    widget._apply_flat_to_view(record_of_1024());
    for (auto _ : state) benchmark::DoNotOptimize(widget._capture_current_flat());
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_CaptureCurrentFlat)->Unit(benchmark::kMicrosecond);

// Switching between two patterns of 1024 notes each (mirroring, pattern switches).
void BM_ApplyFlatToView(benchmark::State& state) {
    PianoRollWidget widget;
    const Sequence records[2] = {record_of_1024(0), record_of_1024(5)};
    int i = 0;
    for (auto _ : state) widget._apply_flat_to_view(records[i ^= 1]);
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_ApplyFlatToView)->Unit(benchmark::kMicrosecond);

// Between an empty pattern and one of 1024 notes: every note item is made or removed.
void BM_ApplyFlatToViewFromEmpty(benchmark::State& state) {
    PianoRollWidget widget;
    const Sequence records[2] = {record_of_1024(), Sequence{0.0, 4.0, 0.0}};
    int i = 0;
    for (auto _ : state) widget._apply_flat_to_view(records[i ^= 1]);
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_ApplyFlatToViewFromEmpty)->Unit(benchmark::kMicrosecond);

void BM_PaintRollAtZoom17(benchmark::State& state) {
    PianoRollWidget widget;
    widget.resize(564, 460);
    widget.show();
    widget._apply_flat_to_view(record_of_1024());
    widget.h_zoom->setValue(17);
    widget.v_zoom->setValue(100);
    widget.roll->centerOn(0, (127 - 60) * duderev::piano_roll::KEY_H);
    QWidget* viewport = widget.roll->viewport();
    QImage image(viewport->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&image);
        viewport->render(&p);
    }
}
BENCHMARK(BM_PaintRollAtZoom17)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return duderev::bench::run_qt_benchmarks(argc, argv); }
