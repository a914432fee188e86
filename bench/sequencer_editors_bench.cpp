// The step and tracker editors on the UI thread: one step edit of the 8-lane
// Pattern Sequencer (the capture of the grid into the model and the compact
// array of up to 8522 floats that the engine is sent), against the model's
// array alone, the same edit with the viewport repaint it causes (the counter
// says how many step items were painted again), and one paint of the tracker
// grid at a 64-row loop, whole and as the view shows it.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <benchmark/benchmark.h>

#include "qt_bench_main.h"
#include "tools/generator_tovra_duderev/pattern_seq/pattern_seq_widget.h"
#include "tools/generator_tovra_duderev/tracker/tracker_widget.h"

namespace {

using duderev::pattern_seq::PatternSeqWidget;
using duderev::pattern_seq::StepItem;
using duderev::tracker::TrackerCell;
using duderev::tracker::TrackerWidget;

// Every pattern full, so the compact array is at its longest (9 + 1 + 16 x 532 floats).
void fill_all_patterns(PatternSeqWidget& w) {
    auto& m = w.model();
    for (auto& p : m._patterns)
        for (std::size_t i = std::size_t(m._VEL_OFFSET); i < p.size(); ++i) p[i] = (i % 3) ? 0.5 : 0.0;
    w._apply_flat_to_view(m._edit_pat());
}

void BM_StepEditL8(benchmark::State& state) {
    PatternSeqWidget w;
    fill_all_patterns(w);
    StepItem* step = w.grid->steps[3][17];
    std::size_t floats = 0;
    for (auto _ : state) {
        step->velocity = step->velocity > 0.0 ? 0.0 : 0.8;
        w._emit_changed();
        const auto data = w.get_data();
        floats = data.size();
        benchmark::DoNotOptimize(data.data());
    }
    state.counters["floats"] = double(floats);
}
BENCHMARK(BM_StepEditL8)->Unit(benchmark::kMicrosecond);

// The model's array alone: what the capture adds is the difference.
void BM_ModelGetDataL8(benchmark::State& state) {
    PatternSeqWidget w;
    fill_all_patterns(w);
    for (auto _ : state) {
        const auto data = w.model().get_data();
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_ModelGetDataL8)->Unit(benchmark::kMicrosecond);

void BM_StepEditWithRepaint(benchmark::State& state) {
    PatternSeqWidget w;
    fill_all_patterns(w);
    w.show();
    QApplication::processEvents();
    StepItem* step = w.grid->steps[3][9];
    int repainted = 0;
    for (auto _ : state) {
        for (auto& lane : w.grid->steps)
            for (StepItem* s : lane) s->paints = 0;
        step->velocity = step->velocity > 0.0 ? 0.0 : 0.8;
        step->refresh();  // as a gesture does
        w._emit_changed();
        QApplication::processEvents();
        repainted = 0;
        for (auto& lane : w.grid->steps)
            for (StepItem* s : lane) repainted += s->paints > 0 ? 1 : 0;
    }
    state.counters["items_repainted"] = repainted;
}
BENCHMARK(BM_StepEditWithRepaint)->Unit(benchmark::kMicrosecond);

void fill_tracker(TrackerWidget& w) {
    for (int t = 0; t < duderev::tracker::TRACKS; ++t)
        for (int r = 0; r < duderev::tracker::ROWS; ++r)
            w.grid->steps[std::size_t(t)][std::size_t(r)] =
                (r + t) % 3 == 0 ? TrackerCell{double(36 + r), 80} : (r % 7 == 0 ? TrackerCell{-2, 0} : TrackerCell{});
    w.grid->update();
}

// All 64 rows painted at once (a zoomed-out or Big view of the whole grid).
void BM_TrackerGridPaintAll64(benchmark::State& state) {
    TrackerWidget w;
    fill_tracker(w);
    QImage image(duderev::tracker::TOTAL_W, 64 * duderev::tracker::ROW_H, QImage::Format_ARGB32_Premultiplied);
    QStyleOptionGraphicsItem option;
    option.exposedRect = w.grid->boundingRect();
    for (auto _ : state) {
        QPainter p(&image);
        w.grid->paint(&p, &option, nullptr);
    }
}
BENCHMARK(BM_TrackerGridPaintAll64)->Unit(benchmark::kMicrosecond);

// What the view paints: the 16 visible rows of the 64-row loop.
void BM_TrackerViewPaint64(benchmark::State& state) {
    TrackerWidget w;
    fill_tracker(w);
    w.show();
    QWidget* viewport = w.view->viewport();
    QImage image(viewport->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&image);
        viewport->render(&p);
    }
}
BENCHMARK(BM_TrackerViewPaint64)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return duderev::bench::run_qt_benchmarks(argc, argv); }
