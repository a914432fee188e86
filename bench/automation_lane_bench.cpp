// The Automation Lane on the UI thread: the feed array of a full bank (16
// patterns of 25 nodes over real loops, 9,867 floats, built on every release
// of a drag), the saved array for comparison, the 2,561-point curve path the
// lane builds on every node edit or resize, and one paint of the lane.
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include "qt_bench_main.h"
#include "tools/generator_tovra_duderev/automation_ui/automation_lane_widget.h"

namespace {

using namespace duderev::automation_ui;

void fill_bank(AutomationLaneModel& m) {
    for (std::size_t p = 0; p < m._patterns.size(); ++p) {
        LanePattern& pat = m._patterns[p];
        pat.nodes.clear();
        for (int i = 0; i < 25; ++i)
            pat.nodes.push_back({i * 2.5, ((i * 7 + int(p)) % 11) / 10.0, i % 11, ((i % 5) - 2) / 2.0});
        pat.loop_start = double(p % 4);
        pat.loop_length = 16.0 + double(p);
    }
    m._sync_live_refs();
}

void BM_GetDataFullBank(benchmark::State& state) {
    AutomationLaneModel m;
    fill_bank(m);
    std::size_t size = 0;
    for (auto _ : state) {
        const auto data = m.get_data();
        size = data.size();
        benchmark::DoNotOptimize(data.data());
    }
    state.counters["floats"] = double(size);
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_GetDataFullBank)->Unit(benchmark::kMicrosecond);

void BM_GetSaveDataFullBank(benchmark::State& state) {
    AutomationLaneModel m;
    fill_bank(m);
    for (auto _ : state) benchmark::DoNotOptimize(m.get_save_data().data());
}
BENCHMARK(BM_GetSaveDataFullBank)->Unit(benchmark::kMicrosecond);

void BM_CurvePath25Nodes(benchmark::State& state) {
    AutomationLaneModel m;
    fill_bank(m);
    AutomationLaneWidget widget(&m);
    widget.resize(564, 460);
    for (auto _ : state) {
        widget.lane->_rebuild_curve_path();
        benchmark::DoNotOptimize(widget.lane->curve_path().size());
    }
    state.SetItemsProcessed(state.iterations() * 2561);
}
BENCHMARK(BM_CurvePath25Nodes)->Unit(benchmark::kMicrosecond);

// One paint of the lane's viewport with the path already built (the common
// case: a selection repaint), at zoom 100 % and at 20 % (the whole lane shown).
void BM_PaintLane(benchmark::State& state) {
    AutomationLaneModel m;
    fill_bank(m);
    AutomationLaneWidget widget(&m);
    widget.resize(564, 460);
    widget.show();
    widget.zoom_slider->setValue(int(state.range(0)));
    widget.lane->_rebuild_curve_path();
    QImage image(widget.lane->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        widget.lane->viewport()->render(&image);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_PaintLane)->Arg(100)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return duderev::bench::run_qt_benchmarks(argc, argv); }
