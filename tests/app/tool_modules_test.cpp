// Module files of the modular tool: the live list of the user's module files
// (and how the canvas menu and the quick search show it), saving and loading
// one module, and JSON files dropped onto the canvas and onto the tool.
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileSystemWatcher>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

#include "settings/overlay_prompt.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/canvas/node_search_popup.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;
using nodes::ModuleNode;

namespace {

// Runs the tool against module and patch files written to a scratch home folder and checks the
// outcome on the canvas, in the log and in the remembered paths. SetUp builds a context and a tool
// on top of it, then swaps both file dialogs for a function that notes the request and answers
// with next_path. A test sets next_path, writes its files with the helpers, calls a tool handler
// or sends an event, and then looks at the scene. Work the tool puts off, such as opening a
// dialog, needs process_events() before it can be checked.
class ToolModulesTest : public QtFixture {
protected:
    void SetUp() override {
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        // The tests compare node positions with exact points, so no grid may shift them.
        tool->canvas->set_grid(0);
        tool->documents->save_file_dialog = [this](const QString& title, const QString& start, const QString&) {
            dialogs << title + " @ " + start;
            return next_path;
        };
        // Both dialogs share one log and one answer; a test tells them apart by the title at the
        // start of the entry.
        tool->documents->open_file_dialog = tool->documents->save_file_dialog;
    }
    void TearDown() override {
        // The tool was built with a raw pointer to the bundle's context, so it must go before the
        // bundle.
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    QString modules(const QString& rel = QString()) const {
        return rel.isEmpty() ? tool->modules_dir : QDir(tool->modules_dir).filePath(rel);
    }
    // Creates missing parent folders and returns the path, so a call can stand directly as an
    // argument. The file is flushed and closed when f goes out of scope, before the caller uses
    // it.
    static QString write(const QString& path, const QByteArray& text) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return path;
    }
    static Json read(const QString& path) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return Json::parse(f.readAll().toStdString());
    }
    // Counts top-level nodes only; a ModuleNode with a parent item is left out.
    int modules_on_canvas() const {
        int n = 0;
        for (QGraphicsItem* i : tool->canvas->root_scene->items())
            if (!i->parentItem() && dynamic_cast<ModuleNode*>(i)) ++n;
        return n;
    }
    // Saves the tool's present state as a full patch. Tests that later check _current_file_path
    // clear it after this call, so that the value they see can only come from the load.
    QString patch_file(const QString& name) {
        const QString path = QDir(home.path()).filePath(name);
        EXPECT_TRUE(tool->_write_save_file(path).value("ok", false));
        return path;
    }

    // Declared before the tool, so that reverse destruction order also removes the tool first.
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    // The answer to the next dialog; empty stands for Cancel.
    QString next_path;
    QStringList dialogs;
};

TEST_F(ToolModulesTest, TheScanListsModuleFilesByFolder) {
    const QString kick = write(modules("Drums/Kick.json"), R"({"cpp_type": 3, "name": "Big Kick"})");
    // Without a "name" the entry takes the file's base name, here "Top", and the ending matches in
    // capitals too.
    const QString top = write(modules("Top.JSON"), R"({"cpp_type": 1})");
    // The "canvas" key marks a patch, so this file stays out of the list despite its "cpp_type".
    write(modules("Patch.json"), R"({"cpp_type": 1, "canvas": {}})");
    write(modules("Drums/broken.json"), "{");
    write(modules("readme.txt"), R"({"cpp_type": 1})");
    // A link back to the top folder is walked no more than once.
    ASSERT_EQ(::symlink(QFile::encodeName(modules()).constData(), QFile::encodeName(modules("Drums/loop")).constData()), 0);
    tool->_scan_user_modules();
    // Keys are folders relative to the modules folder, with "" for the folder itself. The link
    // must add no "Drums/loop" entry, and the patch, the broken file and the text file must leave
    // no trace.
    const Json expected = {{"", Json::array({Json{{"name", "Top"}, {"path", top.toStdString()}}})},
                           {"Drums", Json::array({Json{{"name", "Big Kick"}, {"path", kick.toStdString()}}})}};
    EXPECT_EQ(tool->user_module_cache, expected) << tool->user_module_cache.dump(2);
    // At least one, since every further scan may log the broken file again.
    EXPECT_GE(bundle->count_containing("Failed to parse potential user module broken.json: ", "WARN"), 1);
    // QFileSystemWatcher does not descend into subfolders, so each one has to be added by itself.
    EXPECT_TRUE(tool->_file_watcher->directories().contains(modules("Drums")));

    // The canvas menu: User Modules > Drums > Big Kick.
    std::unique_ptr<QMenu> menu(tool->canvas->_build_canvas_menu());
    QMenu* user = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "User Modules") user = a->menu();
    ASSERT_NE(user, nullptr);
    QStringList entries;
    QMenu* drums = nullptr;
    for (QAction* a : user->actions()) {
        entries << a->text();
        if (a->text() == "Drums") drums = a->menu();
    }
    // Modules of the top folder sit directly in the menu, ahead of the folder submenus.
    EXPECT_EQ(entries, (QStringList{"Top", "Drums"}));
    ASSERT_NE(drums, nullptr);
    ASSERT_EQ(drums->actions().size(), 1);
    EXPECT_EQ(drums->actions()[0]->text(), "Big Kick");

    // The quick search.
    canvas::NodeSearchPopup popup(nullptr, catalogue::MODULE_REGISTRY(), tool->user_module_cache);
    EXPECT_TRUE(popup.all_nodes.contains("[User] Big Kick"));
    EXPECT_EQ(popup.user_node_map.value("[User] Big Kick"), kick);
}

// Never calls the scan itself: the cache may change only through the file watcher, whose signals
// arrive while wait_until runs.
TEST_F(ToolModulesTest, ANewFolderIsPickedUpWithoutARestart) {
    ASSERT_TRUE(tool->user_module_cache.empty());
    const QString kick = write(modules("Drums/Kick.json"), R"({"cpp_type": 3, "name": "Big Kick"})");
    ASSERT_TRUE(wait_until([&] { return tool->user_module_cache.contains("Drums"); }, 5000));
    EXPECT_EQ(tool->user_module_cache["Drums"][0]["name"], "Big Kick");
    // Adding a file to Drums leaves the listing of the top folder unchanged, so this is noticed
    // only if the first rescan also began to watch Drums.
    write(modules("Drums/Snare.json"), R"({"cpp_type": 3, "name": "Snare"})");
    ASSERT_TRUE(wait_until([&] { return tool->user_module_cache["Drums"].size() == 2; }, 5000));
}

TEST_F(ToolModulesTest, SaveThenLoadAModuleFile) {
    ModuleNode* vca = tool->canvas->add_node("VCA", 10000, 10000);
    ASSERT_NE(vca, nullptr);
    vca->name = "My VCA";
    next_path = QDir(home.path()).filePath("Saved/My VCA.json");
    QDir().mkpath(QFileInfo(next_path).absolutePath());
    tool->canvas->_emit_save_module(vca);
    EXPECT_TRUE(dialogs.empty());  // the dialog opens after the menu's handler has returned
    process_events();
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_EQ(dialogs[0], "Save Module Preset @ " + tool->modules_dir);
    const Json saved = read(next_path);
    // Order matters here: sorted by name, "base_name" would come between "app_version" and
    // "patch_type". The checks below hold only if those two are written first and Json keeps the
    // order of the file.
    std::vector<std::string> keys;
    for (const auto& [k, v] : saved.items()) keys.push_back(k);
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[0], "app_version");
    EXPECT_EQ(keys[1], "patch_type");
    EXPECT_EQ(saved["patch_type"], "module");
    EXPECT_EQ(saved["base_name"], "VCA");
    EXPECT_EQ(saved["name"], "My VCA");
    EXPECT_EQ(bundle->count_containing("Module saved: My VCA.json", "INFO"), 1);
    EXPECT_EQ(tool->_last_module_save_dir, QFileInfo(next_path).absolutePath());
    EXPECT_EQ(bundle->context->get_setting("last_module_save_dir", ""), QFileInfo(next_path).absolutePath().toStdString());

    // Loading through the menu's path places it at the point.
    tool->_is_dirty = false;
    tool->_handle_load_module(QPointF(12000, 11000), next_path);
    ASSERT_EQ(modules_on_canvas(), 2);
    ModuleNode* placed = nullptr;
    for (QGraphicsItem* i : tool->canvas->root_scene->items())
        if (auto* n = dynamic_cast<ModuleNode*>(i); n && n != vca && !i->parentItem()) placed = n;
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->pos(), QPointF(12000, 11000));
    EXPECT_EQ(placed->name, "My VCA");
    // The file was saved from vca, which is still on the canvas, so the loaded copy needs an id of
    // its own.
    EXPECT_NE(placed->node_id, vca->node_id);
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_EQ(bundle->count_containing("Module loaded: My VCA.json", "INFO"), 1);
    EXPECT_EQ(tool->_last_module_load_dir, QFileInfo(next_path).absolutePath());

    // "Load Module..." asks first; Cancel does nothing.
    dialogs.clear();
    next_path.clear();
    // An empty path makes the handler ask through the dialog; the call above passed a path and
    // skipped it.
    tool->_handle_load_module(QPointF(0, 0), QString());
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_TRUE(dialogs[0].startsWith("Load Module Preset @ "));
    EXPECT_EQ(modules_on_canvas(), 2);
}

TEST_F(ToolModulesTest, APatchOfferedAsAModuleIsRefused) {
    const QString patch = patch_file("Song.json");
    // Emptied so that a count of 0 shows the refused file placed nothing.
    tool->canvas->clear_canvas();
    next_path = patch;
    tool->_handle_load_module(QPointF(10000, 10000), QString());
    EXPECT_EQ(modules_on_canvas(), 0);
    EXPECT_EQ(bundle->count_containing("Invalid Module file: 'Song.json'. This looks like a full Tovra patch.", "WARN"), 1);
    // Here the path is given, so no dialog is involved. Text that does not parse is logged as an
    // error, while a readable file of the wrong kind is only a warning.
    tool->_handle_load_module(QPointF(10000, 10000), write(QDir(home.path()).filePath("bad.json"), "[1,"));
    EXPECT_EQ(bundle->count_containing("Failed to load module: ", "ERROR"), 1);
}

TEST_F(ToolModulesTest, FilesDroppedOnTheCanvas) {
    // A module file, its ending in capitals, lands at the drop point.
    const QString module = write(QDir(home.path()).filePath("Kick.JSON"),
                                 R"({"base_name": "VCA", "name": "Dropped", "cpp_type": 1, "params": []})");
    tool->_on_canvas_file_dropped(module, QPointF(10400, 10200));
    ASSERT_EQ(modules_on_canvas(), 1);
    EXPECT_EQ(bundle->count_containing("Spawning module from Kick.JSON", "INFO"), 1);
    for (QGraphicsItem* i : tool->canvas->root_scene->items())
        if (auto* n = dynamic_cast<ModuleNode*>(i); n && !i->parentItem()) {
            EXPECT_EQ(n->pos(), QPointF(10400, 10200));
            EXPECT_EQ(n->name, "Dropped");
        }
    // "canvas" without "poly_index" is no patch: handed to the canvas, which places nothing.
    tool->_on_canvas_file_dropped(write(QDir(home.path()).filePath("odd.json"), R"({"canvas": {}})"), QPointF());
    EXPECT_EQ(modules_on_canvas(), 1);
    // The message is logged even though no node results, so it tells of the attempt and not of
    // success.
    EXPECT_EQ(bundle->count_containing("Spawning module from odd.json", "INFO"), 1);

    // A patch goes through the unsaved-changes prompt.
    const QString patch = patch_file("Song.json");
    tool->_current_file_path.clear();
    // Unsaved changes are what brings up the prompt; the path is cleared to show when the patch
    // really loads.
    tool->_mark_dirty();
    tool->_on_canvas_file_dropped(patch, QPointF());
    EXPECT_EQ(bundle->count_containing("Loading full Tovra patch: Song.json", "INFO"), 1);
    process_events();
    auto* prompt = tool->findChild<OverlayPrompt*>();
    ASSERT_NE(prompt, nullptr) << "the unsaved changes are asked about first";
    // The log line above already names the patch, yet nothing is loaded until the prompt is
    // answered.
    EXPECT_TRUE(tool->_current_file_path.isEmpty());
    QPushButton* discard = nullptr;
    for (QPushButton* b : prompt->findChildren<QPushButton*>())
        if (b->text().compare("Discard", Qt::CaseInsensitive) == 0) discard = b;
    ASSERT_NE(discard, nullptr);
    discard->click();
    process_events();
    EXPECT_EQ(tool->_current_file_path, patch);

    tool->_on_canvas_file_dropped(QDir(home.path()).filePath("missing.json"), QPointF());
    EXPECT_EQ(bundle->count_containing("Failed to read dropped file: ", "ERROR"), 1);
}

TEST_F(ToolModulesTest, FilesDroppedOnTheToolOutsideTheCanvas) {
    const QString patch = patch_file("Song.json");
    const QString module = write(QDir(home.path()).filePath("m.json"), R"({"base_name": "VCA", "cpp_type": 1})");
    tool->_current_file_path.clear();
    // With no unsaved changes the patch drop below loads without a prompt.
    tool->_is_dirty = false;
    // Sends the enter and the drop straight to the tool, the drop even when the enter was refused,
    // and returns the tool's verdict on the enter. The events keep only a pointer to mime, so it
    // has to outlive both calls.
    auto drop = [&](const QString& path) {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tool.get(), &enter);
        QDropEvent ev(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tool.get(), &ev);
        process_events();
        return enter.isAccepted();
    };
    // The enter is accepted for a module file as well; it is turned down only at the drop, with a
    // warning and no new node.
    EXPECT_TRUE(drop(module));
    EXPECT_EQ(bundle->count_containing("Drag-and-drop ignored: JSON is not a full Tovra patch. Module dropping "
                                       "requires dropping directly onto the canvas!",
                                       "WARN"),
              1);
    EXPECT_EQ(modules_on_canvas(), 0);
    EXPECT_TRUE(drop(patch));
    EXPECT_EQ(bundle->count_containing("Drag-and-drop detected full Tovra patch: Song.json", "INFO"), 1);
    EXPECT_EQ(tool->_current_file_path, patch);
    EXPECT_FALSE(drop(write(QDir(home.path()).filePath("n.txt"), "x")));
}

}  // namespace
