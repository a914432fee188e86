// The quick search's filtering per keystroke over the catalogue and 1,000
// user module entries (against the catalogue alone), and a screenshot capped
// at 4096 pixels of a 500-module patch (against a 50-module one).
#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

#include "settings/logger.h"
#include "settings/settings.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/canvas/node_search_popup.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/tool_context.h"

namespace {

using Json = nlohmann::ordered_json;

// Drives two canvas tools directly, without input events. The search benchmark feeds the popup's
// filter a repeating cycle of twelve texts: a growing query, an emptied field, then a second
// query, so the average mixes narrow results with the unfiltered list. The screenshot benchmark
// fills a complete tool, whose settings and log live in a temporary directory, and captures its
// canvas repeatedly.
void BM_QuickSearchKeystroke(benchmark::State& state) {
    const int user_entries = int(state.range(0));
    Json cache = Json::object();
    for (int i = 0; i < user_entries; ++i)
        cache["Folder " + std::to_string(i % 20)].push_back(
            Json{{"name", "Patch Module " + std::to_string(i)}, {"path", "/m/" + std::to_string(i) + ".json"}});
    duderev::canvas::NodeSearchPopup popup(nullptr, duderev::catalogue::MODULE_REGISTRY(), cache);
    const QStringList typing{"s", "sa", "saw", "saw ", "saw s", "saw su", "saw sup", "saw super", "", "m", "mo", "mod"};
    int i = 0;
    for (auto _ : state) {
        // The position carries over between iterations and wraps from "mod" back to "s".
        popup._update_list(typing[i++ % typing.size()]);
        benchmark::DoNotOptimize(popup.list_widget);
    }
    state.counters["entries"] = double(popup.all_nodes.size());
}
BENCHMARK(BM_QuickSearchKeystroke)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ScreenshotOfAPatch(benchmark::State& state) {
    const int modules = int(state.range(0));
    QTemporaryDir dir;
    duderev::SettingsManager settings(dir.path() + "/settings.json", nullptr);
    duderev::LogManager logs(nullptr, dir.path() + "/log.txt");
    duderev::ToolContext context(nullptr, dir.path(), dir.path() + "/settings.json", &settings, &logs, nullptr, nullptr);
    duderev::GeneratorTovraDuderevTool tool(&context);
    tool.canvas->set_grid(0);
    const char* names[] = {"VCA", "Sine Osc", "State Variable Filter", "Mix xN"};
    // Rows of 25 with the four module types in turn: 50 modules make 2 rows, 500 make 20, the last
    // module standing at x 11600, y 11500.
    for (int i = 0; i < modules; ++i)
        tool.canvas->add_node(names[i % 4], 2000.0 + 400.0 * (i % 25), 2000.0 + 500.0 * (i / 25), nullptr, false);
    // One broadcast after all modules are placed, kept out of the timed loop.
    tool.canvas->broadcast_graph();
    int width = 0, height = 0;
    for (auto _ : state) {
        const Json result = tool._capture_canvas_png("bench");
        // A result without these keys gives 0, which would show up in the counters.
        width = result.value("width", 0);
        height = result.value("height", 0);
    }
    state.counters["width"] = width;
    state.counters["height"] = height;
}
BENCHMARK(BM_ScreenshotOfAPatch)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

// The platform default is set before the QApplication exists, so the benchmarks also run on a
// machine without a display.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
