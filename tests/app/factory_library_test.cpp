// The factory library that ships in assets/factory: every patch opens
// through the editor's own load path against the engine built into this
// program, keeps every module and wire, and plays (its sequencers running,
// a chord on its keyboards, a tone on its audio input) at a sane level;
// every module snapshot applies whole to its own module. A broken file
// fails with its name.
//
// The disabled case Compose is the workshop the library was made in: it
// builds each patch of a recipe file with the assistant's own tool calls on
// the live canvas and saves it with the editor's save, prints its level,
// and writes the snapshots of the recipe with the assistant's snapshot
// author. Run it by hand from the checkout (TOVRA_FACTORY_ONLY limits it to
// the names holding a text, TOVRA_FACTORY_RENDERS keeps each render):
//   tests/app/fixtures/factory_recipes.py /tmp/recipes.json
//   TOVRA_FACTORY_RECIPES=/tmp/recipes.json TOVRA_FACTORY_OUT=$PWD/assets/factory \
//     build/tests/app/factory_library_test --gtest_also_run_disabled_tests --gtest_filter='*Compose*'
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "engine_globals.h"
#include "engine_graph.h"
#include "modules/synths/velvet_pad.h"
#include "render/process_audio.h"
#include "reaper.h"
#include "render_harness.h"
#include "settings/app_paths.h"
#include "settings/overlay_prompt.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/claude/patch_reader.h"
#include "tools/generator_tovra_duderev/claude/patch_validator.h"
#include "tools/generator_tovra_duderev/claude/tools.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/tree/library_index.h"
#include "app/startup_files.h"

using namespace duderev;
using namespace duderev::test;

namespace {

constexpr float kRate = 48000.0f;
constexpr int kBlock = 256;
constexpr int kVirtualKeyboard = 14;
constexpr int kVedariRez = 337;

// ---- the engine of this program, bound the way the tool binds the library

std::mutex& engine_log_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& engine_warnings() {
    static std::vector<std::string> lines;
    return lines;
}
void capture_engine_log(const char* text, int level) {
    if (level < 2 || !text) return;
    std::lock_guard<std::mutex> lock(engine_log_mutex());
    engine_warnings().push_back(text);
}
std::vector<std::string> take_engine_warnings() {
    ::engine_drain_rt_log();
    std::lock_guard<std::mutex> lock(engine_log_mutex());
    std::vector<std::string> out;
    out.swap(engine_warnings());
    return out;
}

// The engine functions of this program itself (it exports them), bound into
// an engine library as start-up binds the shared one.
std::unique_ptr<EngineLibrary> in_process_engine() {
    auto lib = std::make_unique<EngineLibrary>();
    lib->handle = dlopen(nullptr, RTLD_NOW);
    lib->bind_all();
    return lib;
}

struct Level {
    bool finite = true;
    double rms_db = -200.0;
    double peak_db = -200.0;
    // The largest sample-to-sample step of either channel while the chord is
    // held, in the half second after its note-off, over all that plays before
    // the transport stops, and in the second after the stop (every
    // sequencer's notes end, every keyboard's too).
    bool chord = false;
    double held_step = 0.0;
    double release_step = 0.0;
    double played_step = 0.0;
    double stop_step = 0.0;
};

double to_db(double v) { return v > 0.0 ? 20.0 * std::log10(v) : -200.0; }

// The resource folder of the factory library, as the application finds it.
QString factory_root() { return resource_path(QStringLiteral("assets/factory")); }

// A tool on the real engine of this program, which renders offline on the
// test's own thread.
class EngineTool : public QtFixture {
protected:
    void SetUp() override {
        tovra::test::RenderHarness::reset_engine();
        take_engine_warnings();
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->resize(1400, 900);
        process_events();
        auto lib = in_process_engine();
        ASSERT_NE(lib->engine_add_node, nullptr) << "the test program does not export the engine functions";
        lib->engine_set_logger(&capture_engine_log);
        lib->engine_init();
        tool->engine_lib = std::move(lib);
        apply_engine_feature_flags(*tool, tool->engine_lib.get());
        canvas = tool->canvas;
        ASSERT_NE(canvas, nullptr);
    }
    void TearDown() override {
        if (tool) {
            tool->engine_lib->engine_set_logger(nullptr);
            tool->engine_lib.reset();
        }
        tool.reset();
        bundle.reset();
        tovra::test::RenderHarness::reset_engine();
        QtFixture::TearDown();
    }

    // Renders `seconds` with the transport playing: a chord held on every
    // Virtual Keyboard from 0.1 s to 3 s, a plucked tone on the audio input;
    // then the transport stops and all notes end, and `after_stop` seconds
    // more are rendered for the steps at the stop.
    Level render(double seconds, const std::vector<int>& chord = {48, 60, 64, 67, 71},
                 std::vector<float>* left = nullptr, double after_stop = 0.0) {
        std::vector<int> keyboards;
        for (nodes::ModuleNode* n : canvas->all_modules())
            if (n->cpp_type == kVirtualKeyboard) keyboards.push_back(n->node_id);
        wait_for_pad_tables();
        ::engine_transport_rewind();
        ::engine_transport_play(1);
        tovra::g_audio_input_channels_active.store(2);
        const int blocks = int(seconds * kRate / kBlock);
        const int stop_blocks = int(after_stop * kRate / kBlock);
        const int on_block = int(0.1 * kRate / kBlock);
        const int held_block = int(0.3 * kRate / kBlock);
        const int off_block = int(3.0 * kRate / kBlock);
        const int release_end = int(3.5 * kRate / kBlock);
        std::vector<float> out(size_t(kBlock) * 2);
        double sum = 0.0, peak = 0.0;
        long long frames = 0;
        Level level;
        double phase = 0.0;
        float last[2] = {0.0f, 0.0f};
        level.chord = !keyboards.empty() && !chord.empty();
        for (int b = 0; b < blocks + stop_blocks; ++b) {
            if (b == on_block)
                for (int k : keyboards)
                    for (int note : chord) ::engine_send_raw_midi(k, 0x90, uint8_t(note), 100);
            if (b == off_block)
                for (int k : keyboards)
                    for (int note : chord) ::engine_send_raw_midi(k, 0x80, uint8_t(note), 0);
            if (b == blocks) {
                ::engine_transport_play(0);
                for (int k : keyboards) ::engine_send_raw_midi(k, 0xB0, 123, 0);
            }
            for (int i = 0; i < kBlock; ++i) {
                const long long t = (long long)b * kBlock + i;
                const double since = double(t % 24000) / kRate;  // a pluck every half second
                phase += 196.0 / kRate;
                phase -= std::floor(phase);
                const float v = float(0.3 * std::exp(-since * 6.0) * (2.0 * phase - 1.0));
                tovra::g_audio_input_staging[0][i] = v;
                tovra::g_audio_input_staging[1][i] = v;
            }
            tovra::process_audio(out.data(), 2, kBlock, kRate);
            if (left)
                for (int i = 0; i < kBlock; ++i) left->push_back(out[size_t(i) * 2]);
            double* step = b >= blocks                              ? &level.stop_step
                           : b >= off_block && b < release_end      ? &level.release_step
                           : b >= held_block && b < off_block       ? &level.held_step
                                                                    : nullptr;
            const bool playing = b >= held_block && b < blocks;
            for (size_t i = 0; i < out.size(); ++i) {
                const float s = out[i];
                if (!std::isfinite(s)) level.finite = false;
                peak = std::max(peak, double(std::fabs(s)));
                const double d = std::isfinite(s) ? std::fabs(s - last[i % 2]) : 0.0;
                if (step) *step = std::max(*step, d);
                if (playing) level.played_step = std::max(level.played_step, d);
                last[i % 2] = s;
                if (b < blocks) sum += double(s) * s;
            }
            if (b < blocks) frames += kBlock;
        }
        ::engine_transport_play(0);
        for (int k : keyboards) ::engine_send_raw_midi(k, 0xB0, 123, 0);
        tovra::g_audio_input_channels_active.store(0);
        level.rms_db = to_db(std::sqrt(sum / double(frames * 2)));
        level.peak_db = to_db(peak);
        return level;
    }

    // A pad synthesizer renders its tables on a thread of its own, which its
    // first block starts; a player opening the patch hears it a moment
    // later. Blocks of silence run until every pad has its tables.
    void wait_for_pad_tables() {
        std::vector<int> pads;
        for (nodes::ModuleNode* n : canvas->all_modules())
            if (n->cpp_type == kVedariRez) pads.push_back(n->node_id);
        if (pads.empty()) return;
        std::vector<float> out(size_t(kBlock) * 2);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            bool ready = true;
            {
                tovra::SpinGuard g(tovra::g_audio_mutex);
                for (int id : pads) {
                    auto* pad = dynamic_cast<tovra::VelvetPad*>(tovra::find_node(id));
                    if (pad && pad->render_count() == 0) ready = false;
                }
            }
            if (ready) break;
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "a pad never rendered its tables";
            tovra::process_audio(out.data(), 2, kBlock, kRate);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        tovra::process_audio(out.data(), 2, kBlock, kRate);
    }

    // WARN and ERROR lines of the tool's log and of the engine since the last
    // call. A machine without a MIDI system (the test machines) says so once,
    // whatever the patch; that line is the machine's, not the patch's.
    QStringList take_problems() {
        static const QRegularExpression no_midi_system("MIDI (input|output): \\w+ unavailable");
        QStringList fresh;
        for (const QString& l : bundle->lines("WARN") + bundle->lines("ERROR"))
            if (!seen_.contains(l)) fresh << l;
        seen_ += fresh;
        for (const std::string& l : take_engine_warnings()) fresh << QString::fromStdString(l);
        fresh.removeIf([](const QString& l) { return l.contains(no_midi_system); });
        return fresh;
    }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    canvas::DuderevCanvas* canvas = nullptr;
    QStringList seen_;
};

// ---- the shipped patches

class FactoryPatches : public EngineTool {};

TEST_F(FactoryPatches, EveryPatchLoadsWholeAndPlaysAtASaneLevel) {
    const QString folder = tool->factory_tovras_dir;
    ASSERT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    ASSERT_TRUE(folder.endsWith("assets/factory/tovras")) << folder.toStdString();
    const QStringList files = json_files_below(folder);
    ASSERT_GE(files.size(), 20);
    const claude::SpecMap& spec = claude::registry_spec_map();
    take_problems();

    std::set<QString> families_used;
    std::set<int> types_used;
    std::map<int, QString> category_of;
    std::function<void(const std::vector<catalogue::CatalogueItem>&, const QString&)> index =
        [&](const std::vector<catalogue::CatalogueItem>& items, const QString& category) {
            for (const auto& item : items) {
                if (item.is_blueprint()) {
                    if (item.blueprint->type >= 0) category_of[item.blueprint->type] = category;
                } else {
                    index(item.children, category.isEmpty() ? item.name : category);
                }
            }
        };
    index(catalogue::MODULE_REGISTRY(), QString());

    for (const QString& path : files) {
        const std::string name = QDir(folder).relativeFilePath(path).toStdString();
        SCOPED_TRACE(name);
        const Json read = patch_documents::read_json_file(path);
        ASSERT_TRUE(read.value("ok", false)) << read.dump();
        const Json& doc = read["document"];

        // The validator's verdict: it would load back exactly as written.
        // The validator always reminds of a sample file; the sample must be there.
        const Json verdict = claude::validate_tovra(doc, spec);
        EXPECT_TRUE(verdict["errors"].empty()) << name << ": " << verdict["errors"].dump();
        Json warnings = Json::array();
        for (const Json& w : verdict["warnings"])
            if (w.get<std::string>().find("file param 'Sample' references") == std::string::npos) warnings.push_back(w);
        EXPECT_TRUE(warnings.empty()) << name << ": " << warnings.dump();
        walk_nodes(doc["canvas"]["nodes"], [&](const Json& n) {
            const int type = n.value("cpp_type", -1);
            if (category_of.count(type)) families_used.insert(category_of[type]);
            types_used.insert(type);
            if (type >= 0) EXPECT_GE(::engine_get_node_flags(type), 0) << name << ": engine lacks type " << type;
            for (const Json& p : n.value("params", Json::array())) {
                if (!p.is_object() || p.value("widget", "") != "file" || p.value("val", "").empty()) continue;
                const QString stored = QString::fromStdString(p["val"].get<std::string>());
                EXPECT_TRUE(QDir::isRelativePath(stored)) << name << ": sample stored absolute " << stored.toStdString();
                EXPECT_TRUE(QFileInfo::exists(QFileInfo(path).dir().filePath(stored)))
                    << name << ": missing sample " << stored.toStdString();
            }
        });

        // The editor's own load path: clean log, every module and wire there.
        const Json loaded = tool->documents->_load_tovra(path);
        ASSERT_TRUE(loaded.value("ok", false)) << name << ": " << loaded.dump();
        process_events();
        const QStringList problems = take_problems();
        EXPECT_TRUE(problems.isEmpty()) << name << ":\n" << problems.join("\n").toStdString();
        const Json state = canvas->get_state();
        EXPECT_EQ(node_count(state), node_count(doc["canvas"])) << name;
        EXPECT_EQ(wire_count(state), wire_count(doc["canvas"])) << name;
        const Json& tags = doc["tags"];
        EXPECT_FALSE(tags.value("types", Json::array()).empty()) << name << " has no type tag";
        EXPECT_FALSE(tags.value("characters", Json::array()).empty()) << name << " has no character tag";
        EXPECT_FALSE(tags.value("comment", std::string()).empty()) << name << " has no comment";

        // Offline through the engine. A note that ends fades: no step of the
        // output after the chord's note-off is larger than the largest one of
        // the chord held, none after the transport's stop larger than the
        // largest one of all that played (by more than the quarter by which
        // a noise source's largest step varies between stretches).
        const Level level = render(4.0, {48, 60, 64, 67, 71}, nullptr, 1.0);
        EXPECT_TRUE(level.finite) << name;
        EXPECT_GT(level.rms_db, -50.0) << name << " is silent";
        EXPECT_LT(level.peak_db, 0.0) << name << " clips";
        if (level.chord) EXPECT_LE(level.release_step, 1.25 * level.held_step) << name << " clicks at its note-off";
        EXPECT_LE(level.stop_step, 1.25 * level.played_step) << name << " clicks when the transport stops";
        std::printf("%-48s rms %6.1f dBFS  peak %6.1f dBFS  steps held %.4f off %.4f played %.4f stop %.4f\n",
                    name.c_str(), level.rms_db, level.peak_db, level.held_step, level.release_step, level.played_step,
                    level.stop_step);
        const QStringList after = take_problems();
        EXPECT_TRUE(after.isEmpty()) << name << " while playing:\n" << after.join("\n").toStdString();
    }

    QStringList missing;
    for (const catalogue::CatalogueItem& category : catalogue::MODULE_REGISTRY())
        if (!families_used.count(category.name)) missing << category.name;
    EXPECT_TRUE(missing.isEmpty()) << "families no factory patch uses: " << missing.join(", ").toStdString();

    // A musician learns a module from an example: every engine module type
    // of the catalogue plays in at least one factory patch.
    QStringList unused;
    for (const catalogue::Blueprint* bp : catalogue::all_blueprints())
        if (bp->type >= 0 && !types_used.count(bp->type)) unused << QString("%1 (%2)").arg(bp->name).arg(bp->type);
    EXPECT_TRUE(unused.isEmpty()) << unused.size() << " module types no factory patch uses: "
                                  << unused.join(", ").toStdString();
}

// At the window size the program opens with and at 1600 x 1000, every patch
// opened as the user opens it comes up without a prompt (no "LOADED WITH
// PROBLEMS") and framed at a scale that still draws the module faces; at
// 1600 x 1000 every module is whole in sight too (the widest patches need
// more than the opening window at the faces' scale). TOVRA_FACTORY_RENDERS
// keeps a picture of the window with each patch open.
TEST_F(FactoryPatches, EveryPatchOpensWithItsFacesInSight) {
    const QSize sizes[] = {
        {node_constants::integer("APP_LAYOUT_WIDTH"), node_constants::integer("APP_LAYOUT_HEIGHT")}, {1600, 1000}};
    tool->show();
    const QString renders = qEnvironmentVariable("TOVRA_FACTORY_RENDERS");
    for (const QSize& size : sizes) {
        tool->resize(size);
        process_events();
        const std::string at = std::to_string(size.width()) + " x " + std::to_string(size.height());
        for (const QString& path : json_files_below(tool->factory_tovras_dir)) {
            const std::string name = QDir(tool->factory_tovras_dir).relativeFilePath(path).toStdString() + " at " + at;
            tool->_safe_load_tovra(path);
            process_events();
            ASSERT_EQ(QFileInfo(tool->_current_file_path).canonicalFilePath(), QFileInfo(path).canonicalFilePath())
                << name;
            for (OverlayPrompt* prompt : tool->findChildren<OverlayPrompt*>()) {
                if (!prompt->isVisible()) continue;
                const QLabel* title = prompt->findChild<QLabel*>("Title");
                const QLabel* message = prompt->findChild<QLabel*>("Msg");
                ADD_FAILURE() << name << " opens with the prompt " << (title ? title->text().toStdString() : "")
                              << ": " << (message ? message->text().toStdString() : "");
            }
            EXPECT_GE(canvas->transform().m11(), nodes::ModuleNode::LOW_DETAIL_SCALE)
                << name << " opens at zoom level " << canvas->zoom_level;
            const QRectF shown = canvas->mapToScene(canvas->viewport()->rect()).boundingRect();
            for (QGraphicsItem* item : canvas->current_scene()->items()) {
                if (size != QSize(1600, 1000)) break;
                auto* node = dynamic_cast<nodes::ModuleNode*>(item);
                if (!node || node->parentItem() || !node->isVisible()) continue;
                const QRectF face = node->visible_face_scene_rect();
                EXPECT_TRUE(shown.contains(face))
                    << name << ": " << node->name.toStdString() << " is not whole in sight at zoom level "
                    << canvas->zoom_level;
            }
            if (!renders.isEmpty())
                tool->grab().save(renders + "/" + QFileInfo(path).completeBaseName() + " " +
                                  QString::fromStdString(at) + ".png");
        }
    }
}

// Calls `seen` with every event that reaches `target`.
class EventSpy : public QObject {
public:
    EventSpy(QObject* target, std::function<void(QEvent*)> seen) : target_(target), seen_(std::move(seen)) {
        target_->installEventFilter(this);
    }
    ~EventSpy() override { target_->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
        seen_(e);
        return false;
    }

private:
    QObject* target_;
    std::function<void(QEvent*)> seen_;
};

// Ten wheel notches that arrive within 100 ms, as a mouse sends them, while
// the view paints: the view shows the last notch's scroll position within
// 50 ms of it, on an empty canvas and on a factory patch.
TEST_F(FactoryPatches, TheViewFollowsTheWheelWithinAFrame) {
    tool->resize(1600, 1000);
    tool->show();
    process_events();
    QWidget* port = canvas->viewport();
    struct Painted {
        qint64 at;
        int value;
    };
    std::vector<Painted> paints;
    QElapsedTimer clock;
    clock.start();
    EventSpy spy(port, [&](QEvent* e) {
        if (e->type() == QEvent::Paint) paints.push_back({clock.nsecsElapsed(), canvas->verticalScrollBar()->value()});
    });
    for (const QString& patch : {QString(), tool->factory_tovras_dir + "/Automation/Automated Filter Chords.json"}) {
        SCOPED_TRACE(patch.isEmpty() ? "empty canvas" : patch.toStdString());
        if (!patch.isEmpty()) ASSERT_TRUE(tool->documents->_load_tovra(patch).value("ok", false));
        process_events();
        const int start = canvas->verticalScrollBar()->value();
        paints.clear();
        // The notches come from another thread, as the window system's do.
        std::atomic<qint64> last{0};
        std::thread mouse([&] {
            for (int i = 0; i < 10; ++i) {
                const QPointF at(800, 500);
                QCoreApplication::postEvent(port, new QWheelEvent(at, port->mapToGlobal(at.toPoint()), QPoint(),
                                                                  QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                                                                  Qt::NoScrollPhase, false));
                last = clock.nsecsElapsed();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        mouse.join();
        const int final_value = canvas->verticalScrollBar()->value();
        ASSERT_GT(final_value, start);
        qint64 shown = -1;
        for (const Painted& p : paints)
            if (p.value == final_value) {
                shown = p.at;
                break;
            }
        ASSERT_GE(shown, 0) << "the last scroll position was never painted";
        EXPECT_LT(shown - last, 50'000'000LL) << "shown " << (shown - last) / 1e6 << " ms after the last notch";
    }
}

// ---- the shipped module snapshots

class FactorySnapshots : public EngineTool {};

TEST_F(FactorySnapshots, EverySnapshotAppliesWholeToItsOwnModule) {
    const QString folder = factory_root() + "/snapshots";
    const QStringList files = json_files_below(folder);
    ASSERT_GE(files.size(), 100);
    const claude::SpecMap& spec = claude::registry_spec_map();
    // Installed into the per-user folder as the shell does at start-up.
    ASSERT_TRUE(sync_factory_snapshots(folder, tool->snapshots_dir, "0.0.1", [](const QString&, const QString&) {}));
    std::map<QString, int> per_module;
    for (const QString& path : files) {
        const QString rel = QDir(folder).relativeFilePath(path);
        const std::string name = rel.toStdString();
        SCOPED_TRACE(name);
        const QString module = rel.section('/', 0, 0);
        ++per_module[module];
        const Json read = patch_documents::read_json_file(path);
        ASSERT_TRUE(read.value("ok", false)) << read.dump();
        const Json& doc = read["document"];
        EXPECT_EQ(doc.value("patch_type", ""), "snapshot");
        EXPECT_EQ(QString::fromStdString(doc.value("snapshot_type", "")), module);
        auto entry = spec.find(module.toLower().toStdString());
        ASSERT_NE(entry, spec.end()) << name << ": no module " << module.toStdString();

        // Every stored value names its parameter and lies in its range.
        const Json& params = doc["params"];
        ASSERT_TRUE(params.is_array());
        EXPECT_LE(params.size(), entry->second.params.size()) << name;
        for (size_t i = 0; i < params.size() && i < entry->second.params.size(); ++i) {
            const Json& record = params[i];
            const claude::SpecParam& p = entry->second.params[i];
            if (!record.is_object() || !record.contains("val") || record["val"].is_null()) continue;
            if (record.contains("name")) EXPECT_EQ(record["name"].get<std::string>(), p.name) << name << " #" << i;
            const Json& v = record["val"];
            if (!v.is_number()) continue;
            const double x = v.get<double>();
            if (p.min.is_number()) EXPECT_GE(x, p.min.get<double>()) << name << ": " << p.name << " clamps";
            if (p.max.is_number()) EXPECT_LE(x, p.max.get<double>()) << name << ": " << p.name << " clamps";
            if (p.widget == "combo" && p.options.is_array())
                EXPECT_LT(x, double(p.options.size())) << name << ": " << p.name << " has no such option";
        }

        // Applied through the module header's path to a fresh module of that kind.
        nodes::ModuleNode* node = canvas->add_node(module, 2000, 2000);
        ASSERT_NE(node, nullptr) << name;
        const QString installed = tool->snapshots_dir + "/" + module + "/Factory/" + rel.section('/', 1);
        const Json applied = tool->_apply_snapshot_to_node(node, installed);
        ASSERT_TRUE(applied.value("ok", false)) << name << ": " << applied.dump();
        // A sequencer's snapshot is its pattern; every other one carries values.
        const bool pattern = doc.contains("sequence_data");
        if (pattern) EXPECT_FALSE(doc["sequence_data"].empty()) << name;
        else EXPECT_GT(applied.value("applied", 0), 0) << name;
        int kept_out = 0;  // parameters a snapshot never carries (catalogue flag), counted as skipped
        for (size_t i = 0; i < params.size() && i < entry->second.params.size(); ++i)
            if (params[i].is_object() && params[i].contains("val") && i < node->params.size() &&
                !node->params[i].snapshot)
                ++kept_out;
        EXPECT_LE(applied.value("skipped", 0), kept_out) << name << ": " << applied.dump();
        for (faces::FaceControl* c : node->knobs) {
            const int i = c->p_idx;
            if (i < 0 || size_t(i) >= params.size() || !params[size_t(i)].is_object()) continue;
            const Json& v = params[size_t(i)].value("val", Json());
            if (!v.is_number() || (size_t(i) < node->params.size() && !node->params[size_t(i)].snapshot)) continue;
            EXPECT_DOUBLE_EQ(faces::_as_float(c->current_value()), v.get<double>())
                << name << ": " << c->name.toStdString() << " did not take its value";
        }
        canvas->clear_canvas();
        process_events();
    }
    for (const auto& [module, count] : per_module) {
        EXPECT_GE(count, 3) << module.toStdString();
        EXPECT_LE(count, 8) << module.toStdString();
    }
}

// ---- a first start, as a newcomer meets the library

TEST_F(FactoryPatches, AFirstStartListsOpensAndStepsThroughTheFactoryLibrary) {
    // The shell installs the factory snapshots into the fresh per-user folder.
    QStringList log;
    ASSERT_TRUE(sync_factory_snapshots(factory_root() + "/snapshots", tool->snapshots_dir, "0.0.1",
                                       [&log](const QString& m, const QString&) { log << m; }));

    // The Browser's Library lists every factory patch with its tags.
    const QStringList patches = json_files_below(tool->factory_tovras_dir);
    tree::LibraryIndex index({tool->tovras_dir, tool->factory_tovras_dir});
    index.build();
    int listed = 0;
    for (const tree::LibraryEntry& e : index.entries()) {
        if (!e.is_tovra()) continue;
        ++listed;
        EXPECT_FALSE(e.types().empty()) << e.name.toStdString();
        EXPECT_FALSE(e.characters().empty()) << e.name.toStdString();
    }
    EXPECT_EQ(listed, patches.size());
    EXPECT_TRUE(index.types().contains("Drums"));

    // The patches menu opens the drum kit from the factory folder; it plays.
    std::unique_ptr<QMenu> menu(tool->_build_tovras_menu());
    QMenu* drums = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "Drums") drums = a->menu();
    ASSERT_NE(drums, nullptr);
    QAction* kit = nullptr;
    for (QAction* a : drums->actions())
        if (a->text() == "Pattern Kit") kit = a;
    ASSERT_NE(kit, nullptr);
    kit->trigger();
    process_events();
    const QString kit_path = tool->factory_tovras_dir + "/Drums/Pattern Kit.json";
    ASSERT_EQ(QFileInfo(tool->_current_file_path).canonicalFilePath(), QFileInfo(kit_path).canonicalFilePath());
    take_problems();
    std::vector<float> before;
    EXPECT_GT(render(2.0, {}, &before).rms_db, -50.0);

    // The kick's snapshot arrows step through its factory snapshots, and the kick changes.
    nodes::ModuleNode* kick = nullptr;
    for (nodes::ModuleNode* n : canvas->all_modules())
        if (n->base_name == "Cyan Kick") kick = n;
    ASSERT_NE(kick, nullptr);
    QStringList keys;
    std::vector<std::vector<float>> takes;
    for (int step = 0; step < 4; ++step) {
        tool->_handle_cycle_snapshot(kick, +1);
        process_events();
        keys << kick->snapshot_cursor;
        takes.emplace_back();
        render(2.0, {}, &takes.back());
    }
    EXPECT_EQ(keys, (QStringList{"Factory/Deep 808 Kick.json", "Factory/Punchy Club Kick.json",
                                 "Factory/Tight Techno Kick.json", "Factory/Deep 808 Kick.json"}));
    EXPECT_TRUE(take_problems().isEmpty());
    auto difference_db = [](const std::vector<float>& a, const std::vector<float>& b) {
        double diff = 0.0, ref = 0.0;
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
            diff += double(a[i] - b[i]) * (a[i] - b[i]);
            ref += double(a[i]) * a[i];
        }
        return 10.0 * std::log10((diff + 1e-30) / (ref + 1e-30));
    };
    EXPECT_GT(difference_db(before, takes[0]), -30.0) << "the first snapshot left the kit as it was";
    EXPECT_GT(difference_db(takes[0], takes[1]), -30.0) << "the second snapshot sounds like the first";
    EXPECT_GT(difference_db(takes[1], takes[2]), -30.0) << "the third snapshot sounds like the second";

    // The factory file is read-only: Save goes to Save As, into the user's folder.
    const QByteArray factory_bytes = read_file(kit_path);
    QString asked_at;
    tool->documents->save_file_dialog = [&](const QString&, const QString& start, const QString&) {
        asked_at = start;
        return tool->tovras_dir + "/My Kit.json";
    };
    tool->documents->_save_tovra();
    process_events();
    EXPECT_FALSE(asked_at.isEmpty()) << "saving a factory patch did not ask where to";
    EXPECT_EQ(read_file(kit_path), factory_bytes);
    EXPECT_TRUE(QFileInfo::exists(tool->tovras_dir + "/My Kit.json"));
    EXPECT_EQ(tool->_current_file_path, tool->tovras_dir + "/My Kit.json");
}

// ---- the workshop (disabled: run by hand to rebuild the library)

const claude::SchemaMap& schema() {
    static const claude::SchemaMap map = claude::index_schema(claude::build_module_schema());
    return map;
}

// Replaces every text "$name" by the bound node id, at any depth.
Json bind_ids(const Json& value, const std::map<std::string, int>& ids) {
    if (value.is_string()) {
        const std::string s = value.get<std::string>();
        if (s.size() > 1 && s[0] == '$') {
            auto it = ids.find(s.substr(1));
            if (it != ids.end()) return it->second;
        }
        return value;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& v : value) out.push_back(bind_ids(v, ids));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = bind_ids(it.value(), ids);
        return out;
    }
    return value;
}

class FactoryWorkshop : public EngineTool {};

TEST_F(FactoryWorkshop, DISABLED_Compose) {
    const QString recipes_path = qEnvironmentVariable("TOVRA_FACTORY_RECIPES");
    const QString out = qEnvironmentVariable("TOVRA_FACTORY_OUT");
    ASSERT_FALSE(recipes_path.isEmpty() || out.isEmpty());
    tool->documents->writes_program_folders = true;  // the workshop writes the factory library
    const Json read = patch_documents::read_json_file(recipes_path);
    ASSERT_TRUE(read.value("ok", false)) << read.dump();
    const Json& recipes = read["document"];
    const QString only = qEnvironmentVariable("TOVRA_FACTORY_ONLY");

    if (recipes.contains("specs")) {
        Json dump = Json::object();
        for (const Json& name : recipes["specs"]) dump[name.get<std::string>()] = claude::get_module_spec(schema(), name);
        QFile f(out + "/specs.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(dump.dump(1)));
    }

    for (const Json& recipe : recipes.value("patches", Json::array())) {
        const QString file = QString::fromStdString(recipe["file"].get<std::string>());
        if (!only.isEmpty() && !file.contains(only)) continue;
        SCOPED_TRACE(file.toStdString());
        tool->documents->_new_tovra_now();
        process_events();
        std::map<std::string, int> ids;
        for (const Json& step : recipe["steps"]) {
            const std::string name = step[0].get<std::string>();
            const Json args = bind_ids(step.size() > 1 ? step[1] : Json::object(), ids);
            // A step line typed into a sequencer's own editor, for the one the
            // assistant's sequence tools leave out (Pattern Small).
            if (name == "set_steps") {
                nodes::ModuleNode* node = canvas->active_node_index.at(args["node_id"].get<int>());
                auto* editor = dynamic_cast<helpers::SequencerProxy*>(node->custom_ui_item);
                ASSERT_TRUE(editor && editor->widget_instance()) << file.toStdString() << ": no sequencer editor";
                std::vector<helpers::MidiNote> line;
                for (const Json& n : args["notes"]) {
                    helpers::MidiNote m;
                    m.start_beat = n["start_beat"].get<double>();
                    m.length_beats = n["length_beats"].get<double>();
                    m.pitch = n["pitch"].get<int>();
                    m.velocity = n["velocity"].get<double>();
                    line.push_back(m);
                }
                editor->set_mode(1);
                const std::vector<int> counts = editor->apply_notes(line, std::nullopt);
                EXPECT_TRUE(!counts.empty() && counts[0] == int(line.size())) << file.toStdString() << ": steps dropped";
                if (args.contains("loop")) editor->set_loop(args["loop"].get<double>());
                process_events();
                continue;
            }
            // A channel count set as the user sets it, so the module's ports follow.
            const bool gesture = name == "set_shape";
            const Json result = claude::dispatch(gesture ? "set_param" : name, args, canvas, schema());
            if (gesture && result.contains("ok")) {
                nodes::ModuleNode* node = canvas->active_node_index.at(args["node_id"].get<int>());
                for (faces::FaceControl* c : node->knobs)
                    if (c->name == QString::fromStdString(args["param_name"].get<std::string>()))
                        emit c->valueChanged(c->p_idx, args["value"].get<double>());
            }
            process_events();
            if (result.contains("error") || (result.is_object() && result.value("ok", true) == false))
                ADD_FAILURE() << file.toStdString() << ": " << name << " " << args.dump() << " -> " << result.dump();
            if (step.size() > 2) {
                if (result.contains("node")) ids[step[2].get<std::string>()] = result["node"]["id"].get<int>();
                else if (result.contains("capsule_id")) ids[step[2].get<std::string>()] = result["capsule_id"].get<int>();
                else if (result.contains("node_id")) ids[step[2].get<std::string>()] = result["node_id"].get<int>();
                else ADD_FAILURE() << "no id in " << result.dump();
            }
            if (recipe.value("trace", false)) std::printf("  %s -> %s\n", name.c_str(), result.dump().substr(0, 300).c_str());
        }
        if (recipe.value("scratch", false)) continue;
        const QString path = out + "/tovras/" + file + ".json";
        QDir().mkpath(QFileInfo(path).absolutePath());
        const Json saved = tool->documents->_write_save_file(path);
        ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
        std::vector<float> left;
        const Level level = render(4.0, {48, 60, 64, 67, 71}, &left);
        // For listening: the left channel as raw 32-bit floats at 48 kHz.
        // For looking: the canvas as a picture.
        if (const QString renders = qEnvironmentVariable("TOVRA_FACTORY_RENDERS"); !renders.isEmpty()) {
            QFile raw(renders + "/" + QFileInfo(file).fileName() + ".f32");
            if (raw.open(QIODevice::WriteOnly))
                raw.write(reinterpret_cast<const char*>(left.data()), qint64(left.size() * sizeof(float)));
            const Json shot = claude::dispatch("capture_canvas", Json{{"name", QFileInfo(file).fileName().toStdString()}},
                                               canvas, schema());
            if (shot.contains("path"))
                QFile::copy(QString::fromStdString(shot["path"].get<std::string>()),
                            renders + "/" + QFileInfo(file).fileName() + ".png");
        }
        std::printf("%-40s rms %6.1f dBFS  peak %6.1f dBFS %s\n", file.toStdString().c_str(), level.rms_db,
                    level.peak_db, level.finite ? "" : "NOT FINITE");
        for (const QString& p : take_problems()) std::printf("  problem: %s\n", p.toStdString().c_str());
    }

    for (const Json& snap : recipes.value("snapshots", Json::array())) {
        if (!only.isEmpty() && !QString::fromStdString(snap["module"].get<std::string>()).contains(only)) continue;
        const Json result = claude::dispatch("create_snapshot", snap, canvas, schema());
        if (!result.value("ok", false)) ADD_FAILURE() << snap.dump() << " -> " << result.dump();
        if (qEnvironmentVariableIsSet("TOVRA_FACTORY_TRACE")) std::printf("  %s\n", result.dump().c_str());
    }
    for (const Json& snap : recipes.value("automation_snapshots", Json::array())) {
        if (!only.isEmpty() && !QString("Automation Lane").contains(only)) continue;
        const Json result = claude::dispatch("create_automation_snapshot", snap, canvas, schema());
        if (!result.value("ok", false)) ADD_FAILURE() << snap.dump() << " -> " << result.dump();
    }
    // The authored snapshots land in the user's folder; the factory takes them from there.
    QDirIterator it(tool->snapshots_dir, {QStringLiteral("*.json")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString rel = QDir(tool->snapshots_dir).relativeFilePath(from);
        const QString module = rel.section('/', 0, 0);
        const QString target = out + "/snapshots/" + module + "/" + QFileInfo(from).fileName();
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::remove(target);
        ASSERT_TRUE(QFile::copy(from, target)) << target.toStdString();
    }
}

}  // namespace
