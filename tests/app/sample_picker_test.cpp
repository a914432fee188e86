// The sample folder picker: one listing order with the engine, the steps,
// the nested popup, plain mode, and a sample chosen in a patch's sample folder
// that survives save and reload on the real tool.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine_src/src/module_types.h"
#include "engine_src/src/modules/samplers/sample_listing.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/audio_ui.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;
using faces::NodeFilePicker;

namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders, then writes four bytes, so the tests here depend on names
// and paths and not on audio content. The ASSERT needs a void function, and when it fails it
// leaves only this helper; the calling test runs on.
void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("RIFF");
}

// The tree of the edge case list: two subfolders and two own samples.
void make_tree(const QString& root) {
    // The names are picked to separate sort rules: k10 against k2 for numbers inside names,
    // Snare.WAV against a.wav for letter case, and Pads, which holds no sample of its own but only
    // a subfolder that does.
    for (const char* name : {"Kicks/k10.wav", "Kicks/k2.wav", "Snare.WAV", "a.wav", "Pads/Soft/p1.wav"})
        touch(root + "/" + name);
    // Neither this file nor the next may show up in a listing: one has another extension, the
    // other is nothing but the extension.
    touch(root + "/notes.txt");
    touch(root + "/.wav");
}

// At each level the subfolders come before the folder's own files, numbers compare by value (k2
// before k10) and case is ignored (a.wav before Snare.WAV, which plain byte order would reverse).
// The tests below use the positions 0 to 4 in this list as sample indices.
const QStringList kTreeOrder{"Kicks/k2.wav", "Kicks/k10.wav", "Pads/Soft/p1.wav", "a.wav", "Snare.WAV"};

// The engine's listing of a folder, root-relative.
QStringList engine_listing(const QString& root) {
    QStringList out;
    // The relative path is worked out on the text alone, so symbolic links in it are not resolved,
    // and generic_string gives forward slashes. That makes the result directly comparable with the
    // picker's own list.
    for (const std::string& f : tovra::sample_listing::flatten_dir(root.toStdString()))
        out << QString::fromStdString(fs::path(f).lexically_relative(root.toStdString()).generic_string());
    return out;
}

class SamplePickerTest : public QtFixture {};

TEST_F(SamplePickerTest, TreeListsSubfoldersFirstAsTheEngineDoes) {
    const QString root = home.path() + "/Lib";
    make_tree(root);
    EXPECT_EQ(NodeFilePicker::_flatten_tree(root), kTreeOrder);
    // A trailing slash on the root must not change the relative names.
    EXPECT_EQ(NodeFilePicker::_flatten_tree(root + "/"), kTreeOrder);
    EXPECT_EQ(engine_listing(root), kTreeOrder);

    // A link back up the tree and one deep chain: the walk ends and both sides agree.
    fs::create_directory_symlink(root.toStdString(), (root + "/Pads/loop").toStdString());
    // The chain is Deep/d0 down to d39 with z.wav at the bottom. Since no listed sample lies under
    // Deep, the expected list is still exactly the one from before the link and the chain were
    // added.
    QString deep = root + "/Deep";
    for (int i = 0; i < 40; ++i) deep += QStringLiteral("/d%1").arg(i);
    touch(deep + "/z.wav");
    const QStringList picker = NodeFilePicker::_flatten_tree(root);
    EXPECT_EQ(picker, engine_listing(root));
    EXPECT_EQ(picker, kTreeOrder) << picker.join(",").toStdString();
    EXPECT_FALSE(picker.join(",").contains("z.wav")) << "deeper than the engine lists";
    EXPECT_FALSE(picker.join(",").contains("loop/")) << "the link cycle is not entered";
}

TEST_F(SamplePickerTest, NestedMapShowsFoldersThenSamplesInListOrder) {
    NodeFilePicker picker("Sample", QString(), 0);
    // The list is set by hand, so the menu tree is built from these strings alone and no folder
    // has to exist on disk.
    picker.file_list = kTreeOrder;
    const faces::SampleMenuTree tree = picker._build_menu_tree();
    ASSERT_EQ(tree.size(), 4u);
    EXPECT_EQ(tree[0].name, "Kicks");
    EXPECT_TRUE(tree[0].folder);
    EXPECT_EQ(tree[1].name, "Pads");
    EXPECT_EQ(tree[2].name, "a.wav");
    // The index is the position in file_list, not the row in the menu: a.wav is the third
    // top-level row, but three samples inside folders precede it in the list, so its index is 3.
    EXPECT_EQ(tree[2].index, 3);
    EXPECT_EQ(tree[3].name, "Snare.WAV");
    ASSERT_EQ(tree[1].children.size(), 1u);
    EXPECT_EQ(tree[1].children[0].name, "Soft");
    EXPECT_EQ(tree[1].children[0].children[0].index, 2);
    EXPECT_EQ(tree[0].children[1].name, "k10.wav");
    EXPECT_EQ(tree[0].children[1].index, 1);

    // A name first seen as a file and later as a folder becomes the folder, in place.
    picker.file_list = {"x", "x/y.wav"};
    const faces::SampleMenuTree replaced = picker._build_menu_tree();
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_TRUE(replaced[0].folder);
    // The entry "x" at position 0 gives way to the folder, while its child keeps position 1 from
    // the list. Indices are therefore not renumbered when an entry is replaced.
    EXPECT_EQ(replaced[0].children[0].index, 1);
}

TEST_F(SamplePickerTest, FolderChoiceStepsWrapAndClear) {
    const QString root = home.path() + "/Lib";
    make_tree(root);
    // The last argument comes back as the first argument of fileSelected, which is checked below
    // with the value 3.
    NodeFilePicker picker("Sample", QString(), 3);
    QSignalSpy files(&picker, &NodeFilePicker::fileSelected);
    QSignalSpy values(&picker, &NodeFilePicker::valueChanged);

    picker.set_folder(root);
    EXPECT_EQ(picker.sample_root, root);
    EXPECT_EQ(picker.file_list, kTreeOrder);
    EXPECT_EQ(picker.combo->count(), 5);
    EXPECT_EQ(picker.value, root + "/Kicks/k2.wav");
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0][0].toInt(), 3);
    EXPECT_EQ(files[0][1].toString(), root + "/Kicks/k2.wav");

    picker._on_next_clicked();
    EXPECT_EQ(picker.value, root + "/Kicks/k10.wav");
    picker._on_prev_clicked();
    picker._on_prev_clicked();
    EXPECT_EQ(picker.current_index, 4) << "< on the first entry wraps to the last";
    EXPECT_EQ(picker.value, root + "/Snare.WAV");
    picker._on_next_clicked();
    EXPECT_EQ(picker.value, root + "/Kicks/k2.wav") << "> on the last wraps to the first";
    // One signal came from set_folder and one from each of the four steps, including the two that
    // wrapped around.
    EXPECT_EQ(files.size(), 5);
    EXPECT_EQ(values.size(), 0) << "root mode reports files only";

    // The same root again keeps the current sample; a rebuild emits nothing.
    picker._on_next_clicked();
    picker.set_folder(root);
    EXPECT_EQ(picker.value, root + "/Kicks/k10.wav");
    // Drops the signals of the step and of the repeated set_folder, so the zero expected further
    // down covers just the two external updates.
    files.clear();
    picker.update_value_external(root + "/Pads/Soft/p1.wav");
    EXPECT_EQ(picker.current_index, 2);
    EXPECT_EQ(picker.combo->currentIndex(), 2);
    picker.update_value_external("/elsewhere/x.wav");
    EXPECT_EQ(picker.value, root + "/Kicks/k2.wav") << "a value outside the root falls back to the first sample";
    EXPECT_EQ(files.size(), 0);

    // A folder without any sample: the value stays, the signal carries it with the new root.
    QDir().mkpath(home.path() + "/Empty/Sub");
    // The folder does exist and has a subfolder, but nothing to list. One signal still goes out,
    // so a listener must expect a path that does not lie under the new root.
    picker.set_folder(home.path() + "/Empty");
    EXPECT_TRUE(picker.file_list.isEmpty());
    EXPECT_EQ(picker.sample_root, home.path() + "/Empty");
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files.last()[1].toString(), root + "/Kicks/k2.wav");

    // A root that is gone shows the stored file's name alone.
    picker.sample_root = home.path() + "/Gone";
    picker.update_value_external(home.path() + "/Gone/k.wav");
    EXPECT_TRUE(picker.file_list.isEmpty());
    EXPECT_EQ(picker.combo->count(), 1);
    EXPECT_EQ(picker.combo->itemText(0), "k.wav");
    picker._on_next_clicked();
    // The box shows one entry, but file_list is empty, so there is nothing to step through.
    EXPECT_EQ(files.size(), 1);

    picker._on_clear_clicked();
    EXPECT_TRUE(picker.value.isEmpty());
    EXPECT_TRUE(picker.sample_root.isEmpty());
    EXPECT_EQ(picker.combo->count(), 0);
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files.last()[1].toString(), QString());

    // One entry: the steps change nothing and emit nothing.
    QDir().mkpath(home.path() + "/One");
    touch(home.path() + "/One/only.wav");
    picker.set_folder(home.path() + "/One");
    files.clear();
    picker._on_next_clicked();
    picker._on_prev_clicked();
    EXPECT_EQ(files.size(), 0);
}

TEST_F(SamplePickerTest, PlainModeListsOneFolderAndSendsThePosition) {
    const QString dir = home.path() + "/Plain";
    for (const char* f : {"b2.wav", "b10.wav", "A1.WAV", ".wav", "c.txt"}) touch(dir + "/" + f);
    // A folder whose name ends in .wav must not be listed as a sample.
    QDir().mkpath(dir + "/sub.wav");
    NodeFilePicker picker("Sample", QString(), 1);
    QSignalSpy values(&picker, &NodeFilePicker::valueChanged);
    picker.update_value_external(dir + "/b2.wav");
    EXPECT_EQ(picker.file_list, (QStringList{"A1.WAV", "b2.wav", "b10.wav"}));
    EXPECT_EQ(picker.current_index, 1);
    EXPECT_EQ(picker.value, dir + "/b2.wav");
    EXPECT_EQ(values.size(), 0);
    picker._on_next_clicked();
    ASSERT_EQ(values.size(), 1);
    // The value sent is the index divided by the last index. With three files, b10.wav at index 2
    // gives 2/2 = 1.0, and stepping back to b2.wav at index 1 gives 1/2 = 0.5.
    EXPECT_DOUBLE_EQ(values[0][1].toDouble(), 1.0);
    EXPECT_EQ(picker.value, dir + "/b10.wav");
    picker._on_prev_clicked();
    EXPECT_DOUBLE_EQ(values[1][1].toDouble(), 0.5);

    const QString single = home.path() + "/Single";
    touch(single + "/s.wav");
    touch(single + "/t.wav");
    picker.update_value_external(single);
    EXPECT_EQ(picker.value, single + "/s.wav") << "a folder selects its first file";
    QFile::remove(single + "/t.wav");
    picker.update_value_external(single + "/s.wav");
    // QComboBox reports an index only when it changes, so the selection is taken away first and
    // then set to 0 again. With a single file the last index is 0, and the position must come out
    // as 0.0 rather than as a division by zero.
    picker.combo->setCurrentIndex(-1);
    picker.combo->setCurrentIndex(0);
    EXPECT_DOUBLE_EQ(values.last()[1].toDouble(), 0.0);

    picker.update_value_external("nowhere/x.wav");
    EXPECT_EQ(picker.combo->count(), 1);
    EXPECT_EQ(picker.combo->itemText(0), "x.wav");
}

TEST_F(SamplePickerTest, LongEntriesAreCutForTheListBox) {
    EXPECT_EQ(NodeFilePicker::_display_text(QString(27, 'a')), QString(27, 'a'));
    // 25 characters plus the two dots make 27, the same length that the line above shows passing
    // uncut.
    EXPECT_EQ(NodeFilePicker::_display_text(QString(30, 'b')), QString(25, 'b') + "..");
}

TEST_F(SamplePickerTest, TheListBoxOpensTheNestedPopupInRootMode) {
    const QString root = home.path() + "/Lib";
    make_tree(root);
    QGraphicsScene scene;
    // Allocated with new because the scene takes ownership in addItem and deletes the picker when
    // it goes out of scope.
    auto* picker = new NodeFilePicker("Sample", QString(), 0);
    scene.addItem(picker);
    picker->set_folder(root);
    QSignalSpy files(picker, &NodeFilePicker::fileSelected);
    picker->combo->showPopup();
    EXPECT_TRUE(picker->_nested_popup.isNull()) << "opens on the next turn of the event loop";
    ASSERT_TRUE(wait_until([&] { return !picker->_nested_popup.isNull(); }));
    faces::_NestedSamplePopup* popup = picker->_nested_popup;
    QTreeWidget* tree = popup->tree;
    ASSERT_EQ(tree->topLevelItemCount(), 4);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), "Kicks");
    EXPECT_EQ(tree->topLevelItem(1)->text(0), "Pads");
    EXPECT_EQ(tree->topLevelItem(2)->text(0), "a.wav");
    EXPECT_EQ(tree->topLevelItem(3)->text(0), "Snare.WAV");
    EXPECT_FALSE(tree->topLevelItem(1)->isExpanded());
    EXPECT_EQ(popup->width(), 260);
    // Each visible row adds 20 to a fixed 4: four closed rows give 84, and the fifth row shown
    // after Pads opens gives 104.
    EXPECT_EQ(popup->height(), 4 * 20 + 4);
    // Opening Pads shows Soft; its height follows.
    emit tree->itemClicked(tree->topLevelItem(1), 0);
    EXPECT_TRUE(tree->topLevelItem(1)->isExpanded());
    EXPECT_EQ(tree->topLevelItem(1)->child(0)->text(0), "Soft");
    EXPECT_EQ(popup->height(), 5 * 20 + 4);
    emit tree->itemClicked(tree->topLevelItem(3), 0);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0][1].toString(), root + "/Snare.WAV");
    EXPECT_EQ(picker->current_index, 4);
    // The popup goes away while events are processed, so the popup and tree pointers must not be
    // used after this line.
    process_events();
    EXPECT_TRUE(picker->_nested_popup.isNull()) << "a pick closes the popup";

    // Plain mode opens the ordinary list.
    picker->_on_clear_clicked();
    touch(home.path() + "/P/x.wav");
    picker->update_value_external(home.path() + "/P/x.wav");
    picker->combo->showPopup();
    process_events();
    EXPECT_TRUE(picker->_nested_popup.isNull());
    // The node is raised while its list is open and drops back to 1000 once the list is hidden.
    EXPECT_EQ(picker->zValue(), 9999);
    picker->combo->hidePopup();
    EXPECT_EQ(picker->zValue(), 1000);
}

// ---- with the tool and a saved patch

class SamplePickerToolTest : public QtFixture {
protected:
    void SetUp() override {
        FakeEngine::reset();
        bundle = std::make_unique<ToolContextBundle>(home);
        make_tool();
    }
    void TearDown() override {
        // The chooser is shared beyond this fixture, and the test's lambdas capture its local
        // variables by reference, so the saved one must be put back before another test can call
        // it. The tool is destroyed before the bundle because it was built on the bundle's
        // context.
        NodeFilePicker::folder_chooser() = saved_chooser;
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    void make_tool() {
        // Destroys the old tool before the new one is built; assigning alone would keep both alive
        // for a moment. The bundle stays, so settings carry over from one tool to the next.
        tool.reset();
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->resize(1200, 800);
        tool->engine_lib = FakeEngine::make();
    }
    // Returns the first match, so a test should have one Shot Sampler in the scene. The result is
    // null if there is none or if its "Sample" control is not a file picker.
    NodeFilePicker* picker_of_only_sampler() {
        for (QGraphicsItem* item : tool->canvas->current_scene()->items())
            if (auto* n = dynamic_cast<nodes::ModuleNode*>(item); n && n->cpp_type == tovra::module_type::ShotSampler)
                return qobject_cast<NodeFilePicker*>(n->control_named("Sample"));
        return nullptr;
    }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    NodeFilePicker::FolderChooser saved_chooser = NodeFilePicker::folder_chooser();
};

TEST_F(SamplePickerToolTest, AStepInThePatchSampleFolderIsSavedRelativeAndPlaysAfterReload) {
    const QString a = home.path() + "/A";
    const QString patch = a + "/Kit.json";
    QDir().mkpath(a);
    // Saving first gives the patch a location. The sample folder used below, Kit Samples, sits
    // beside Kit.json, and stored paths are relative to the folder holding both.
    ASSERT_TRUE(tool->documents->_write_save_file(patch).value("ok", false));
    const QString drums = a + "/Kit Samples/Drums";
    make_tree(drums);

    nodes::ModuleNode* node = tool->canvas->add_node("Shot Sampler", 100, 100);
    ASSERT_NE(node, nullptr);
    NodeFilePicker* picker = picker_of_only_sampler();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->_resolve_main_app(), tool->canvas->main_app);

    // Browse starts in the patch's sample folder and remembers the choice.
    QStringList asked;
    NodeFilePicker::folder_chooser() = [&](QWidget*, const QString& title, const QString& start) {
        asked << title << start;
        return drums;
    };
    // Forgets the engine calls made while the node was added, so the loads examined below come
    // from browsing and stepping.
    FakeEngine::reset();
    picker->browse_btn->click();
    EXPECT_EQ(asked, (QStringList{"Select Sample Folder", a + "/Kit Samples"}));
    EXPECT_EQ(bundle->settings->get("last_sample_dir"), drums.toStdString());
    EXPECT_EQ(picker->sample_root, "Kit Samples/Drums");
    EXPECT_EQ(picker->value, "Kit Samples/Drums/Kicks/k2.wav");
    picker->_on_next_clicked();
    picker->_on_next_clicked();
    EXPECT_EQ(picker->value, "Kit Samples/Drums/Pads/Soft/p1.wav");
    const auto loads = FakeEngine::only({"load_sample_rooted"});
    ASSERT_FALSE(loads.empty());
    EXPECT_EQ(loads.back(), "load_sample_rooted(" + std::to_string(node->node_id) +
                                ",Kit Samples/Drums,Kit Samples/Drums/Pads/Soft/p1.wav)");
    ASSERT_TRUE(tool->documents->_write_save_file(patch).value("ok", false));

    // Without a patch folder to start from, Browse starts at the last folder chosen.
    make_tool();
    tool->canvas->add_node("Shot Sampler", 100, 100);
    asked.clear();
    NodeFilePicker::folder_chooser() = [&](QWidget*, const QString& title, const QString& start) {
        asked << title << start;
        // An empty result stands for a cancelled dialog; only the starting folder matters here.
        return QString();
    };
    picker_of_only_sampler()->browse_btn->click();
    EXPECT_EQ(asked, (QStringList{"Select Sample Folder", drums}));

    // A fresh tool loads the patch: the same sample is selected and loaded,
    // and it is the one the engine's own listing has at that position.
    make_tool();
    FakeEngine::reset();
    ASSERT_TRUE(tool->documents->_load_tovra(patch).value("ok", false));
    // The earlier picker was destroyed with its tool, so the pointer has to be looked up again.
    picker = picker_of_only_sampler();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->sample_root, "Kit Samples/Drums");
    EXPECT_EQ(picker->value, "Kit Samples/Drums/Pads/Soft/p1.wav");
    EXPECT_EQ(picker->current_index, 2);
    EXPECT_EQ(picker->combo->currentText(), "Pads/Soft/p1.wav");
    const auto reloads = FakeEngine::only({"load_sample_rooted"});
    ASSERT_FALSE(reloads.empty());
    // The search text starts at the comma after the node id, so the check does not depend on which
    // id the reloaded node gets.
    EXPECT_NE(reloads.back().find(",Kit Samples/Drums,Kit Samples/Drums/Pads/Soft/p1.wav)"), std::string::npos)
        << reloads.back();
    // value() yields an empty string for an index out of range, so a wrong position fails the
    // comparison instead of reading past the list.
    EXPECT_EQ(engine_listing(drums).value(picker->current_index), "Pads/Soft/p1.wav");

    // A folder outside the patch's sample folders is stored absolute.
    const QString outside = home.path() + "/Elsewhere";
    make_tree(outside);
    picker->set_folder(outside);
    EXPECT_EQ(picker->sample_root, outside);
    EXPECT_EQ(picker->value, outside + "/Kicks/k2.wav");
}

}  // namespace
