// Every way the user opens a patch, a preset or a snapshot (the patches
// menu, its recent files, the presets menu, the Browser's Library, a drop on
// the canvas, a snapshot arrow, the unsaved-changes card) asks for the work
// from inside a widget's handler. The work turns the event loop while it
// builds; run on the handler's own stack, that loop deletes the closed menu
// under its own mouse release. Here every factory patch is opened through
// each path, three times, with the build turning the loop at every step, and
// each load must start only after the handler that asked for it returned.
//
// The PatchesMenuUnderMemcheck case also runs under valgrind (ctest
// handler_loads_memcheck): no invalid read or write.
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <map>
#include <memory>

#include "app/startup_files.h"
#include "render_harness.h"
#include "settings/app_paths.h"
#include "settings/overlay_prompt.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"

using namespace duderev;
using namespace duderev::test;
using duderev::tree::BindingTreeWindow;
using Json = nlohmann::ordered_json;

namespace {

// The engine functions of this program itself (it exports them).
std::unique_ptr<EngineLibrary> in_process_engine() {
    auto lib = std::make_unique<EngineLibrary>();
    lib->handle = dlopen(nullptr, RTLD_NOW);
    lib->bind_all();
    return lib;
}

bool same_file(const QString& a, const QString& b) {
    return !a.isEmpty() && QFileInfo(a).canonicalFilePath() == QFileInfo(b).canonicalFilePath();
}

class HandlerLoads : public QtFixture {
protected:
    void SetUp() override {
        tovra::test::RenderHarness::reset_engine();
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->resize(1400, 900);
        tool->show();
        process_events();
        auto lib = in_process_engine();
        ASSERT_NE(lib->engine_add_node, nullptr) << "the test program does not export the engine functions";
        lib->engine_init();
        tool->engine_lib = std::move(lib);
        apply_engine_feature_flags(*tool, tool->engine_lib.get());
        canvas = tool->canvas;
        ASSERT_NE(canvas, nullptr);
        // The build turns the event loop at every step it offers to.
        canvas->build_pump_interval_ms = 0;
        tool->on_patch_work_start = [this](const QString& what) {
            started << what;
            if (in_handler) inside << what + " (in " + handler + ")";
        };
        patches = json_files_below(tool->factory_tovras_dir);
        ASSERT_GE(patches.size(), 20);
    }
    void TearDown() override {
        if (tool) {
            tool->on_patch_work_start = nullptr;
            tool->engine_lib.reset();
        }
        tool.reset();
        bundle.reset();
        tovra::test::RenderHarness::reset_engine();
        QtFixture::TearDown();
    }

    // Runs `act` as the handler named `name`: what it asks for must wait.
    void as_handler(const QString& name, const std::function<void()>& act) {
        handler = name;
        in_handler = true;
        act();
        in_handler = false;
    }
    // Lets queued work run until the canvas is built and `done` holds.
    bool settle(const std::function<bool()>& done) {
        for (int i = 0; i < 400; ++i) {
            process_events();
            if (!canvas->building() && done()) return true;
            QTest::qWait(5);
        }
        return false;
    }
    // The last lines of the tool's log, for a failure's message.
    std::string log_tail() const {
        const QStringList all = bundle->lines();
        return all.mid(std::max(0, int(all.size()) - 8)).join('\n').toStdString();
    }
    QString name_of(const QString& path) const {
        return QDir(tool->factory_tovras_dir).relativeFilePath(path);
    }

    QMenu* open_popup() const {
        for (QMenu* m : tool->findChildren<QMenu*>())
            if (m->isVisible() && m->parent() == tool.get()) return m;
        return nullptr;
    }
    static QAction* action_titled(QMenu* menu, const QString& text) {
        for (QAction* a : menu->actions())
            if (a->text() == text) return a;
        return nullptr;
    }
    // Clicks `action` in `menu` with the mouse, as the user does.
    void click(QMenu* menu, QAction* action, const QString& name) {
        const QPoint at = menu->actionGeometry(action).center();
        as_handler(name, [&] { QTest::mouseClick(menu, Qt::LeftButton, {}, at); });
    }
    // Opens the menu shown by the toolbar button and walks `path` (submenu
    // titles, then the item) with the mouse.
    bool click_through(const std::function<void()>& press_button, const QStringList& path, const QString& name) {
        as_handler(name + " button", press_button);
        process_events();
        QMenu* menu = open_popup();
        if (!menu) return false;
        for (int i = 0; i < path.size(); ++i) {
            QAction* a = action_titled(menu, path[i]);
            if (!a) {
                menu->close();
                return false;
            }
            if (i + 1 == path.size()) {
                click(menu, a, name);
                return true;
            }
            menu->setActiveAction(a);
            a->menu()->popup(menu->mapToGlobal(menu->actionGeometry(a).topRight()));
            process_events();
            menu = a->menu();
        }
        return false;
    }
    // The patches menu path of a factory file: its folders, then its stem.
    QStringList menu_path_of(const QString& path) const {
        QStringList parts = name_of(path).split('/');
        parts.last() = QFileInfo(path).completeBaseName();
        return parts;
    }
    void press_patches_button() { emit tool->toolbar->tovras_menu_requested(); }
    void press_presets_button() { emit tool->toolbar->presets_menu_requested(); }

    // Marks the patch edited, so that the next load asks first.
    void edit_patch() {
        tool->_is_dirty = false;
        tool->_mark_dirty();
        ASSERT_TRUE(tool->_is_dirty);
    }
    // Answers the open unsaved-changes card with `label`, by mouse.
    bool answer_card(const QString& label) {
        process_events();
        for (OverlayPrompt* p : tool->findChildren<OverlayPrompt*>()) {
            if (!p->isVisible()) continue;
            for (QPushButton* b : p->findChildren<QPushButton*>())
                if (b->text().compare(label, Qt::CaseInsensitive) == 0) {
                    as_handler("the card's " + label, [&] { QTest::mouseClick(b, Qt::LeftButton); });
                    return true;
                }
        }
        return false;
    }

    BindingTreeWindow* browser() const { return dynamic_cast<BindingTreeWindow*>(tool->tree_view_detached); }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    canvas::DuderevCanvas* canvas = nullptr;
    QStringList patches;
    QStringList started, inside;
    QString handler;
    bool in_handler = false;
};

TEST_F(HandlerLoads, EveryPathOpensEveryFactoryPatchAfterItsHandlerReturned) {
    ASSERT_TRUE(sync_factory_snapshots(resource_path("assets/factory/snapshots"), tool->snapshots_dir, "0.0.1",
                                       [](const QString&, const QString&) {}));
    BindingTreeWindow* library = browser();
    ASSERT_NE(library, nullptr);
    library->show();
    QTest::mouseClick(library->tab_buttons[BindingTreeWindow::_PAGE_LIBRARY], Qt::LeftButton);
    process_events();

    struct Path {
        QString name;
        std::function<bool(const QString& patch)> open;  // false: the path could not be taken
    };
    const std::vector<Path> paths = {
        {"patches menu", [&](const QString& p) {
             return click_through([&] { press_patches_button(); }, menu_path_of(p), "patches menu");
         }},
        {"recent files", [&](const QString& p) {
             return click_through([&] { press_patches_button(); },
                                  {QStringLiteral("Recents\u2026"), QFileInfo(p).fileName()}, "recent files");
         }},
        {"Browser Library", [&](const QString& p) {
             for (int i = 0; i < library->lib_results->count(); ++i) {
                 QListWidgetItem* item = library->lib_results->item(i);
                 if (item->text() != QFileInfo(p).completeBaseName()) continue;
                 as_handler("Browser double-click", [&] { emit library->lib_results->itemDoubleClicked(item); });
                 return true;
             }
             return false;
         }},
        {"drop", [&](const QString& p) {
             QMimeData mime;
             mime.setUrls({QUrl::fromLocalFile(p)});
             const QPointF at(200, 200);
             // The drag enters first: the toolkit delivers a drop only to the widget it entered.
             QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
             QCoreApplication::sendEvent(canvas->viewport(), &enter);
             QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
             as_handler("drop", [&] { QCoreApplication::sendEvent(canvas->viewport(), &drop); });
             return enter.isAccepted() && drop.isAccepted();
         }},
    };

    for (int round = 0; round < 3; ++round) {
        for (const QString& patch : patches) {
            const std::string name = name_of(patch).toStdString();
            for (const Path& path : paths) {
                SCOPED_TRACE(name + " through the " + path.name.toStdString() + ", round " +
                             std::to_string(round + 1));
                // In the second round each load meets the unsaved-changes card first.
                if (round == 1) edit_patch();
                tool->_current_file_path.clear();
                const int before = int(started.size());
                ASSERT_TRUE(path.open(patch));
                if (round == 1) ASSERT_TRUE(answer_card("Discard"));
                ASSERT_TRUE(settle([&] { return same_file(tool->_current_file_path, patch); })) << log_tail();
                EXPECT_GT(started.size(), before) << "no load started";
            }

            // The presets menu: the factory holds no presets, so the patch is
            // kept as the user's own copy with one preset of its own.
            const QString copy = QDir(tool->tovras_dir).filePath(QFileInfo(patch).fileName());
            ASSERT_TRUE(tool->_write_save_file(copy).value("ok", false)) << name << log_tail();
            const QString preset = QDir(tool->_compute_preset_dir()).filePath("Mine.json");
            QDir().mkpath(tool->_compute_preset_dir());
            ASSERT_TRUE(tool->_save_preset(preset).contains("ok")) << name;
            tool->_current_preset_path.clear();
            ASSERT_TRUE(click_through([&] { press_presets_button(); }, {"Mine"}, "presets menu")) << name;
            ASSERT_TRUE(settle([&] { return same_file(tool->_current_preset_path, preset); })) << name;
            // And a snapshot arrow.
            for (nodes::ModuleNode* node : canvas->all_modules()) {
                if (!QFileInfo(tool->_snapshot_folder(node->base_name)).isDir()) continue;
                const QString cursor = node->snapshot_cursor;
                as_handler("snapshot arrow", [&] { emit canvas->cycle_snapshot_requested(node, +1); });
                ASSERT_TRUE(settle([&] { return node->snapshot_cursor != cursor; })) << name;
                break;
            }
            tool->_is_dirty = false;
        }
    }
    EXPECT_TRUE(inside.isEmpty()) << "started inside the handler that asked for it:\n"
                                  << inside.join('\n').toStdString();
    EXPECT_GE(started.size(), 3 * patches.size() * paths.size());
    EXPECT_FALSE(started.filter(QRegularExpression("^preset ")).isEmpty()) << "no preset menu was taken";
    EXPECT_FALSE(started.filter(QRegularExpression("^snapshot ")).isEmpty()) << "no snapshot arrow was taken";
}

// The toolbar's patches menu, clicked with the mouse, opens two factory
// patches, one after the unsaved-changes card: run under memcheck too.
TEST_F(HandlerLoads, PatchesMenuUnderMemcheck) {
    for (const QString& patch : {patches.front(), patches.back()}) {
        SCOPED_TRACE(name_of(patch).toStdString());
        const bool ask = patch == patches.back();
        if (ask) edit_patch();
        ASSERT_TRUE(click_through([&] { press_patches_button(); }, menu_path_of(patch), "patches menu"));
        if (ask) ASSERT_TRUE(answer_card("Discard"));
        ASSERT_TRUE(settle([&] { return same_file(tool->_current_file_path, patch); }));
    }
    EXPECT_TRUE(inside.isEmpty()) << inside.join('\n').toStdString();
    EXPECT_EQ(started.size(), 2);
}

// ---- large generated patches

// The nodes and wires of one level with every id moved by `offset`.
void shift_ids(Json& nodes, Json& wires, int offset) {
    for (Json& n : nodes) {
        n["id"] = n["id"].get<int>() + offset;
        if (n.contains("inner_nodes")) {
            Json none = Json::array();
            shift_ids(n["inner_nodes"], n.contains("inner_wires") ? n["inner_wires"] : none, offset);
        }
    }
    for (Json& w : wires)
        for (const char* key : {"src", "dst", "start_node", "end_node"})
            if (w.contains(key) && w[key].is_number()) w[key] = w[key].get<int>() + offset;
}

// `copies` copies of a patch's canvas side by side in one patch, as a user
// building a large patch from one piece would.
Json copied_patch(const Json& document, int copies) {
    Json out = document;
    Json nodes = Json::array(), wires = Json::array();
    for (int k = 0; k < copies; ++k) {
        Json n = document["canvas"].value("nodes", Json::array());
        Json w = document["canvas"].value("wires", Json::array());
        shift_ids(n, w, 10000 * (k + 1));
        for (Json& node : n) node["x"] = node["x"].get<double>() + 3000.0 * (k % 5);
        for (Json& node : n) node["y"] = node["y"].get<double>() + 2000.0 * (k / 5);
        for (Json& node : n) nodes.push_back(node);
        for (Json& wire : w) wires.push_back(wire);
    }
    out["canvas"]["nodes"] = nodes;
    out["canvas"]["wires"] = wires;
    return out;
}

class LargePatches : public HandlerLoads {};

// Generated patches of 150 modules and more (a factory patch copied until
// it holds that many, its one-per-patch Audio Output and its capsules
// copied too) are saved and opened again: every module and every wire is
// still there, and what may not stand where it was saved is said on screen.
TEST_F(LargePatches, SavedAndReopenedKeepEveryModuleAndWire) {
    int tested = 0;
    for (const QString& source : patches) {
        const Json document = patch_documents::read_json_file(source)["document"];
        const size_t per_copy = node_count(document["canvas"]);
        bool has_capsule = false, has_output = false;
        walk_nodes(document["canvas"]["nodes"], [&](const Json& n) {
            has_capsule = has_capsule || n.contains("inner_nodes");
            has_output = has_output || n.value("base_name", std::string()) == "Audio Output";
        });
        if (!(has_capsule || (has_output && tested == 0))) continue;
        ++tested;
        SCOPED_TRACE(name_of(source).toStdString());
        const int copies = int((150 + per_copy - 1) / per_copy) + 1;
        const Json big = copied_patch(document, copies);
        const size_t nodes = node_count(big["canvas"]), wires = wire_count(big["canvas"]);
        ASSERT_GE(nodes, 150u);
        const QString generated = QDir(tool->tovras_dir).filePath("Generated.json");
        patch_documents::atomic_json_dump(generated, big);

        const QString saved = QDir(tool->tovras_dir).filePath("Generated Saved.json");
        for (const QString& path : {generated, saved}) {
            SCOPED_TRACE(QFileInfo(path).fileName().toStdString());
            ASSERT_TRUE(tool->documents->_load_tovra(path).value("ok", false)) << log_tail();
            process_events();
            const Json state = canvas->get_state();
            EXPECT_EQ(node_count(state), nodes);
            EXPECT_EQ(wire_count(state), wires);
            ASSERT_TRUE(tool->documents->_write_save_file(saved).value("ok", false)) << log_tail();
            const Json written = patch_documents::read_json_file(saved)["document"];
            EXPECT_EQ(node_count(written["canvas"]), nodes);
            EXPECT_EQ(wire_count(written["canvas"]), wires);
        }
        if (has_output) {
            PatchDocuments::LoadOutcome outcome;
            ASSERT_TRUE(tool->documents->_load_tovra(saved, &outcome).value("ok", false));
            EXPECT_TRUE(outcome.problems.join(' ').contains("Audio Output")) << outcome.problems.join('\n').toStdString();
        }
    }
    EXPECT_GE(tested, 2);
}

// A checksum of every file below `folder`, by relative path.
std::map<QString, QByteArray> checksums(const QString& folder) {
    std::map<QString, QByteArray> sums;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        sums[QDir(folder).relativeFilePath(path)] = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    }
    return sums;
}

// An edited factory patch is saved through the unsaved-changes card and
// through Save: each time the dialog starts in the user's Tovras folder, the
// file lands there and nothing under the factory folder changes; a save
// aimed at the factory folder is refused and is not remembered as the
// folder to start in.
TEST_F(HandlerLoads, SavingAFactoryPatchWritesOnlyIntoTheUsersFolder) {
    const QString factory = QFileInfo(tool->factory_tovras_dir).absolutePath();  // assets/factory
    const auto before = checksums(factory);
    ASSERT_FALSE(before.empty());
    QStringList asked_at;
    QString answer;  // empty: take the proposed path
    tool->documents->save_file_dialog = [&](const QString&, const QString& start, const QString&) {
        asked_at << start;
        return answer.isEmpty() ? start : answer;
    };
    auto open_factory = [&](const QString& patch) {
        tool->_safe_load_tovra(patch);
        ASSERT_TRUE(settle([&] { return same_file(tool->_current_file_path, patch); }));
    };
    const QString first = patches.front(), second = patches.back();

    // Enter on the card (its Save) while another patch is asked for.
    open_factory(first);
    edit_patch();
    tool->_safe_load_tovra(second);
    process_events();
    OverlayPrompt* card = nullptr;
    for (OverlayPrompt* p : tool->findChildren<OverlayPrompt*>())
        if (p->isVisible()) card = p;
    ASSERT_NE(card, nullptr);
    as_handler("Enter on the card", [&] { QTest::keyClick(card, Qt::Key_Return); });
    ASSERT_TRUE(settle([&] { return same_file(tool->_current_file_path, second); }));
    const QString saved_first = QDir(tool->tovras_dir).filePath(QFileInfo(first).fileName());
    ASSERT_EQ(asked_at.size(), 1);
    EXPECT_EQ(asked_at[0], saved_first);
    EXPECT_TRUE(QFileInfo::exists(saved_first));

    // Save on the toolbar.
    edit_patch();
    as_handler("the Save button", [&] { emit tool->toolbar->patch_save_requested(); });
    ASSERT_TRUE(settle([&] { return !tool->_is_dirty; }));
    const QString saved_second = QDir(tool->tovras_dir).filePath(QFileInfo(second).fileName());
    ASSERT_EQ(asked_at.size(), 2);
    EXPECT_EQ(asked_at[1], saved_second);
    EXPECT_TRUE(same_file(tool->_current_file_path, saved_second));
    EXPECT_TRUE(inside.isEmpty()) << inside.join('\n').toStdString();

    // A path chosen inside the factory folder is refused, said on screen, and not remembered.
    open_factory(first);
    edit_patch();
    answer = QDir(tool->factory_tovras_dir).filePath("Mine.json");
    tool->_save_tovra();
    process_events();
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_FALSE(QFileInfo::exists(answer));
    EXPECT_EQ(QFileInfo(tool->_last_tovra_save_dir).canonicalFilePath(), QFileInfo(tool->tovras_dir).canonicalFilePath());
    bool said = false;
    for (OverlayPrompt* p : tool->findChildren<OverlayPrompt*>())
        for (QLabel* l : p->findChildren<QLabel*>())
            if (p->isVisible() && l->text().contains("read-only")) said = true;
    EXPECT_TRUE(said) << "the refusal was not shown";
    // A module and a snapshot aimed there are refused too.
    nodes::ModuleNode* some = canvas->all_modules().value(0);
    ASSERT_NE(some, nullptr);
    answer = QDir(tool->factory_tovras_dir).filePath("Module.json");
    tool->_handle_save_module(some->serialize());
    EXPECT_FALSE(QFileInfo::exists(answer));
    EXPECT_EQ(bundle->count_containing("Module save failed: ", "ERROR"), 1);
    EXPECT_TRUE(tool->_write_snapshot_file(some, QDir(factory).filePath("snapshots/Mine.json"), true).contains("error"));
    EXPECT_EQ(checksums(factory), before);

    // A remembered start folder inside the factory folder is not kept by the next start.
    bundle->context->set_setting("last_tovra_save_dir", tool->factory_tovras_dir.toStdString());
    GeneratorTovraDuderevTool next(bundle->context.get());
    EXPECT_EQ(next._last_tovra_save_dir, next.tovras_dir);
}

}  // namespace
