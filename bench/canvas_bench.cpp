// Graph publication of a large patch: 500 modules (100 of them reshapeable),
// 1,000 wires, and one long chain placed back to front so that the walk meets
// every chain wire before the one that feeds it. Also a 200-module paste and
// the host-automation slot sync of a 500-module patch.
#include <QApplication>
#include <QGraphicsScene>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "settings/logger.h"
#include "settings/settings.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/tool_context.h"
#include "tools/generator_tovra_duderev/canvas/graph_publication.h"
#include "tools/generator_tovra_duderev/canvas/polyphony.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace {

using duderev::nodes::ModuleNode;
using duderev::nodes::PortItem;
using duderev::nodes::WireItem;

// Builds one synthetic scene on first use and times the code that walks it: the whole publication,
// the polyphony pass alone, and the publication with declared port limits. The paste and slot sync
// benchmarks use their own objects instead, a bare canvas and a complete tool with a stubbed
// engine library. Counters give sizes and call counts beside the times, which shows whether a run
// did the intended amount of work.
constexpr int kModules = 500;
constexpr int kWires = 1000;
constexpr int kReshapeable = 100;

struct LargePatch {
    QGraphicsScene root;
    int wire_count = 0;

    LargePatch() {
        // Without an index the scene keeps no search tree up to date while the modules and wires
        // are added.
        root.setItemIndexMethod(QGraphicsScene::NoIndex);
        root.setSceneRect(0, 0, 20000, 20000);
        // Has to come before the first node is made, so that numbering does not depend on modules
        // built earlier in the process.
        ModuleNode::set_node_counter(0);
        // Chain position 0 is the voice source; 1..100 are VCAs (their ports
        // reshape), the rest alternate between two fixed-port modules.
        std::vector<ModuleNode*> chain(kModules);
        for (int i = kModules - 1; i >= 0; --i) {
            const char* name = i == 0 ? "Virtual Keyboard"
                               : i <= kReshapeable ? "VCA"
                               : (i % 2) ? "Math and Logic"
                                         : "Sample and Hold";
            // The names chosen above must match catalogue entries, because the blueprint is read
            // straight away.
            const duderev::catalogue::Blueprint* bp = duderev::catalogue::find_blueprint(name);
            auto* node = new ModuleNode(bp->name, bp->inlets, bp->outlets, bp->type,
                                        duderev::nodes::param_entries_of(*bp), bp);
            root.addItem(node);
            // Fifty modules to a row: position 123 lands in column 23 of row 2, at x 920, y 600.
            node->setPos(40.0 * (i % 50), 300.0 * (i / 50));
            chain[i] = node;
        }
        // Wires are also made from the end: 498 to 499 first, 0 to 1 last, 499 in all. Indexing by
        // chain position keeps this independent of the order in which the modules were created.
        for (int i = kModules - 2; i >= 0; --i) connect(chain[i]->outlet_ports[0], chain[i + 1]->inlet_ports[0]);
        // Forward cross links into the second inlets keep the patch free of loops.
        std::uint32_t seed = 12345;
        // A linear congruential step on an unsigned 32-bit value, which wraps by definition. With
        // the fixed seed, every run draws the same links.
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        // The count already stands at 499 from the chain, so this adds 501 links. Repeated pairs
        // are not filtered out, and one inlet may collect several wires.
        while (wire_count < kWires) {
            const int from = int(next() % (kModules - 1));
            // With from at most 498, the divisor is at least 1 and the target stays within from +
            // 1 to 499. For from = 498 the remainder is 0 and the target is 499. A target always
            // lies further along the chain than its source, so no cycle can form.
            const int to = from + 1 + int(next() % (kModules - 1 - from));
            connect(chain[from]->outlet_ports[0], chain[to]->inlet_ports[1]);
        }
    }

    // Joins two ports by hand: the wire needs its end port, and both ports must list the wire, or
    // a walk from one side would miss it. The path is updated only once both ends are known. The
    // scene takes ownership of the wire.
    void connect(PortItem* out, PortItem* in) {
        auto* w = new WireItem(out);
        w->end_port = in;
        root.addItem(w);
        out->wires.push_back(w);
        in->wires.push_back(w);
        w->update_path();
        ++wire_count;
    }
};

LargePatch& patch() {
    static LargePatch instance;
    return instance;
}

void BM_PublishLargePatch(benchmark::State& state) {
    LargePatch& p = patch();
    // One publisher serves all iterations, so anything it keeps between publications carries over.
    duderev::canvas::GraphPublisher publisher;
    for (auto _ : state) {
        duderev::canvas::GraphPublication pub = publisher.publish(&p.root);
        benchmark::DoNotOptimize(pub.order.data());
    }
    // An extra publication outside the timed loop supplies the counters, since those made inside
    // it are gone by now.
    const auto pub = publisher.publish(&p.root);
    state.counters["nodes"] = double(pub.nodes.size());
    state.counters["wires"] = double(pub.wires.size());
}
BENCHMARK(BM_PublishLargePatch)->Unit(benchmark::kMillisecond);

void BM_PolyphonyLargePatch(benchmark::State& state) {
    LargePatch& p = patch();
    // The item list and the id index are gathered once, before timing, so the loop measures the
    // polyphony pass alone. Items that are not modules, such as wires, stay out of the index.
    const QList<QGraphicsItem*> items = duderev::canvas::_get_all_items(&p.root);
    QHash<int, ModuleNode*> index;
    for (QGraphicsItem* item : items)
        if (ModuleNode* m = duderev::canvas::as_module(item)) index.insert(m->node_id, m);
    for (auto _ : state) duderev::canvas::_update_polyphony(items, index);
}
BENCHMARK(BM_PolyphonyLargePatch)->Unit(benchmark::kMillisecond);

// The same publication with the engine's port sizes declared: every
// reshapeable module probes its shapes afresh, without a cache.
void BM_PublishLargePatchDeclaredMaximum(benchmark::State& state) {
    LargePatch& p = patch();
    duderev::canvas::GraphPublisher publisher;
    publisher.set_max_ports([](const ModuleNode& node) { return node.max_ports(); });
    for (auto _ : state) {
        duderev::canvas::GraphPublication pub = publisher.publish(&p.root);
        benchmark::DoNotOptimize(pub.order.data());
    }
}
BENCHMARK(BM_PublishLargePatchDeclaredMaximum)->Unit(benchmark::kMillisecond);

// A paste of 200 modules joined by 300 wires, with its one publication.
void BM_Paste200Modules(benchmark::State& state) {
    using Json = nlohmann::ordered_json;
    Json nodes = Json::array(), wires = Json::array();
    for (int i = 0; i < 200; ++i)
        nodes.push_back(Json{{"base_name", "VCA"}, {"orig_id", i}, {"x", 40.0 * (i % 20)}, {"y", 300.0 * (i / 20)}});
    // A chain through all 200, then 101 forward links into the second inlets.
    for (int i = 0; i < 300; ++i) {
        const bool chain = i < 199;
        // The first cross link, i = 199, starts at 7363 % 198 = 37 and ends at 38 + 2189 % 162 =
        // 121. Sources stop at 197 and targets at 199, so each link points forward to an existing
        // module.
        const int from = chain ? i : (i * 37) % 198;
        const int to = chain ? i + 1 : from + 1 + (i * 11) % (199 - from);
        wires.push_back(Json{{"src_orig", from}, {"src_port", 0}, {"dst_orig", to},
                             {"dst_port", chain ? 0 : 1}, {"kind", 0}});
    }
    const Json doc{{"type", "tovra_clipboard"}, {"nodes", nodes}, {"wires", wires}};
    duderev::canvas::DuderevCanvas canvas;
    int publications = 0;
    QObject::connect(&canvas, &duderev::canvas::DuderevCanvas::graph_changed, [&publications] { ++publications; });
    for (auto _ : state) {
        state.PauseTiming();
        canvas.clear_canvas();
        // Reset after the clear, so that signals from emptying the canvas are not counted and the
        // counter holds the last paste only.
        publications = 0;
        state.ResumeTiming();
        canvas.paste_document(doc);
    }
    state.counters["publications"] = publications;
}
BENCHMARK(BM_Paste200Modules)->Unit(benchmark::kMillisecond);

// The host-automation slot sync over a 500-module patch with 512 exposed
// slots: an unchanged sync compares names and targets and calls nothing.
struct SlotCallCount {
    // Static, so the stub lambdas can count without capturing anything and stay convertible to
    // plain function pointers.
    static inline int calls = 0;
};

void BM_SyncAutomationSlotsUnchanged(benchmark::State& state) {
    // Declared first and therefore destroyed last, after the objects that were given paths inside
    // it.
    QTemporaryDir dir;
    duderev::SettingsManager settings(dir.path() + "/settings.json", nullptr);
    duderev::LogManager logs(nullptr, dir.path() + "/log.txt");
    duderev::ToolContext context(nullptr, dir.path(), dir.path() + "/settings.json", &settings, &logs, nullptr, nullptr);
    duderev::GeneratorTovraDuderevTool tool(&context);
    auto lib = std::make_unique<duderev::EngineLibrary>();
    lib->engine_publish_slot_name = [](int, const char*) { ++SlotCallCount::calls; };
    lib->engine_clear_slot_name = [](int) { ++SlotCallCount::calls; };
    lib->engine_publish_finish = [] { ++SlotCallCount::calls; };
    lib->engine_set_slot_target = [](int, int, int, float, float, int) { ++SlotCallCount::calls; };
    lib->engine_clear_slot_target = [](int) { ++SlotCallCount::calls; };
    tool.engine_lib = std::move(lib);
    int exposed = 0;
    for (int i = 0; i < 500; ++i) {
        ModuleNode* node = tool.canvas->add_node("VCA", 40.0 * (i % 50), 300.0 * (i / 50), nullptr, false);
        for (auto& m : node->param_mappings) {
            // Leaves only the inner loop: once 512 slots are exposed, the remaining modules are
            // still added, without exposed parameters.
            if (exposed >= 512) break;
            m.auto_expose = true;
            m.auto_id = exposed;
            // The increment comes after the id was taken, so id and name agree: id 5 is "Slot 5".
            m.auto_name = QString("Slot %1").arg(exposed++);
        }
    }
    tool._sync_automation_slots();  // the first sync publishes everything
    // Drops the calls of the first sync. The counter is then a total over all timed iterations,
    // not an average.
    SlotCallCount::calls = 0;
    for (auto _ : state) tool._sync_automation_slots();
    state.counters["exposed"] = exposed;
    state.counters["engine_calls"] = SlotCallCount::calls;
}
BENCHMARK(BM_SyncAutomationSlotsUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Must precede the QApplication, which picks its platform plug-in on construction. A value set
    // by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Qt and the benchmark library have each removed their own arguments by now, so a leftover one
    // ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
