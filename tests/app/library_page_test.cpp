// The Browser's Library page in the program's main window with the real
// engine library: when the index is built, the facet chips and their single
// choices, the search field, opening patches and presets, the row menu, and
// the two Browser instances keeping their own selections.
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "tool_test_support.h"
#include "tool_window_support.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"
#include "tools/generator_tovra_duderev/tree/flow_layout.h"
#include "tools/generator_tovra_duderev/tree/library_page.h"
#include "tools/generator_tovra_duderev/tree/tree_styles.h"
#include "tools/tool_context.h"

namespace duderev::test {
namespace {

using tree::BindingTreeWindow;
using tree::BrowserHooks;

// Runs the tests against a complete main window with its two browser instances. The raw pointers
// are borrowed from `shown` and are valid only until TearDown resets it. The launcher hook is
// replaced, so that showing a file starts no program on the test machine.
class LibraryPageTest : public QtFixture {
protected:
    void SetUp() override {
        shown = std::make_unique<ShownToolWindow>();
        tool = shown->tool;
        // A failed ASSERT in SetUp makes googletest skip the test body, so the tests can use these
        // pointers without checking them again.
        ASSERT_NE(tool, nullptr);
        // The shipped factory library stays out of these cases: an empty factory folder.
        tool->factory_tovras_dir = home.path() + "/factory";
        QDir().mkpath(tool->factory_tovras_dir);
        // The cast gives null when the view is of another type, which the ASSERT below turns into
        // a clear failure.
        detached = dynamic_cast<BindingTreeWindow*>(tool->tree_view_detached);
        pinned = dynamic_cast<BindingTreeWindow*>(tool->tree_view_pinned);
        ASSERT_TRUE(detached && pinned);
        // The hooks are shared by the whole process, so a copy is kept and put back in TearDown.
        // Otherwise the replacement would remain for later tests.
        saved_hooks = BrowserHooks::instance();
        BrowserHooks::instance().start_program = [this](const QString& program, const QStringList& args) {
            // Arguments are joined with '|', so a path with spaces that was split into several
            // arguments would show up in the recorded text.
            started << program + " " + args.join('|');
            return true;
        };
    }
    void TearDown() override {
        // The replacement captures `this`, so it must be gone before the fixture is. The window is
        // destroyed next, before the base class cleans up.
        BrowserHooks::instance() = saved_hooks;
        shown.reset();
        QtFixture::TearDown();
    }
    // Writes into the user folder of the tool. A file that is written after the page has been
    // scanned stays unseen until a refresh.
    QString write(const QString& rel, const QByteArray& text) {
        const QString path = QDir(tool->tovras_dir).filePath(rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    }
    // Three patches give two brands. Acme has the banks Core and Extra, Zed has Vintage, and only
    // "Acme Lead" has a sub-bank and subtypes, so each choice narrows the lists in a way that can
    // be predicted.
    void write_library() {
        write("Acme Lead.json", R"({"canvas": {}, "tags": {"brand": "Acme", "bank": "Core", "sub_bank": "One",
            "types": ["Lead", "Bass"], "subtypes": [["Lead", "Mono"], ["Bass", "Sub"]], "characters": ["Warm"]}})");
        write("Acme Pad.json", R"({"canvas": {}, "tags": {"brand": "Acme", "bank": "Extra", "types": ["Pad"],
            "characters": ["Dark"]}})");
        write("Zed Keys.json", R"({"canvas": {}, "tags": {"brand": "Zed", "bank": "Vintage", "types": ["Keys"]}})");
    }
    // Lists the chips in layout order and skips items that are not buttons. With `only_checked` it
    // returns just the selected ones.
    static QStringList chips(tree::FlowLayout* flow, bool only_checked = false) {
        QStringList out;
        for (int i = 0; i < flow->count(); ++i)
            if (auto* chip = qobject_cast<QPushButton*>(flow->itemAt(i)->widget()))
                if (!only_checked || chip->isChecked()) out << tree::_chip_label(chip);
        return out;
    }
    // Returns null when no chip has the label. The tests look a chip up again before each click,
    // because a selection can change which chips the flow holds.
    static QPushButton* chip(tree::FlowLayout* flow, const QString& label) {
        for (int i = 0; i < flow->count(); ++i)
            if (auto* c = qobject_cast<QPushButton*>(flow->itemAt(i)->widget()))
                if (tree::_chip_label(c) == label) return c;
        return nullptr;
    }
    static QStringList rows(BindingTreeWindow* b) {
        QStringList out;
        for (int i = 0; i < b->lib_results->count(); ++i) out << b->lib_results->item(i)->text();
        return out;
    }
    // The item belongs to the result list and may be gone after the next filter run, so it is
    // fetched right before use.
    static QListWidgetItem* row(BindingTreeWindow* b, const QString& name) {
        for (int i = 0; i < b->lib_results->count(); ++i)
            if (b->lib_results->item(i)->text() == name) return b->lib_results->item(i);
        return nullptr;
    }
    // Uses a real mouse click, so the signal connection of the tab is tested too, and then lets
    // queued events run.
    void click_library_tab(BindingTreeWindow* b) {
        QTest::mouseClick(b->tab_buttons[BindingTreeWindow::_PAGE_LIBRARY], Qt::LeftButton);
        process_events();
    }
    int log_lines_with(const QString& needle, const QString& level) const {
        return count_log_lines(*tool->context, needle, level);
    }

    std::unique_ptr<ShownToolWindow> shown;
    GeneratorTovraDuderevTool* tool = nullptr;
    BindingTreeWindow* detached = nullptr;
    BindingTreeWindow* pinned = nullptr;
    BrowserHooks saved_hooks;
    QStringList started;
};

TEST_F(LibraryPageTest, AnotherPageScansNothingAndTheLibraryTabScansOnce) {
    write_library();
    // The tree page is selected before the window is shown, so showing it can't open the Library
    // page and start a scan.
    detached->_switch_page(BindingTreeWindow::_PAGE_TREE);
    detached->show();
    process_events();
    EXPECT_EQ(detached->_lib_build_count, 0);
    EXPECT_EQ(detached->lib_results->count(), 0);
    EXPECT_FALSE(detached->_dlc_loaded);
    click_library_tab(detached);
    EXPECT_EQ(detached->_lib_build_count, 1);
    EXPECT_EQ(rows(detached), (QStringList{"Acme Lead", "Acme Pad", "Zed Keys"}));
    EXPECT_TRUE(detached->_dlc_loaded);
    // Neither a second click on the tab nor hiding and showing the window scans again: the count
    // stays at 1.
    click_library_tab(detached);
    detached->hide();
    detached->show();
    process_events();
    EXPECT_EQ(detached->_lib_build_count, 1);
    // A file added later appears only after the refresh button.
    write("Later.json", R"({"canvas": {}})");
    click_library_tab(detached);
    EXPECT_EQ(detached->lib_results->count(), 3);
    // The refresh runs within the click itself, since the counts are checked without processing
    // events first.
    QTest::mouseClick(detached->lib_refresh_btn, Qt::LeftButton);
    EXPECT_EQ(detached->_lib_build_count, 2);
    EXPECT_EQ(detached->lib_results->count(), 4);
    EXPECT_EQ(pinned->_lib_build_count, 0);  // the other instance has its own index
}

TEST_F(LibraryPageTest, BrandBankAndSubBankAreSingleChoicesThatNarrowTheOtherSections) {
    write_library();
    click_library_tab(detached);
    BindingTreeWindow* b = detached;
    EXPECT_EQ(chips(b->lib_brand_flow), (QStringList{"Acme", "Zed"}));
    EXPECT_EQ(chips(b->lib_bank_flow), (QStringList{"Core", "Extra", "Vintage"}));
    // "Acme Lead" has the types Lead and Bass, and it is the one patch with Lead.
    chip(b->lib_type_flow, "Lead")->click();
    process_events();
    EXPECT_EQ(rows(b), QStringList{"Acme Lead"});
    // The type's subtype section appears with its chips.
    ASSERT_GE(b->lib_subtype_block->count(), 2);
    // Core is a bank of Acme. It is selected here so that the change to Zed below has a bank to
    // discard.
    chip(b->lib_bank_flow, "Core")->click();
    process_events();
    EXPECT_EQ(b->_lib_sel_bank.value_or(""), "Core");
    chip(b->lib_brand_flow, "Zed")->click();
    process_events();
    EXPECT_EQ(b->_lib_sel_brand.value_or(""), "Zed");
    // Vintage is the only bank of Zed, so keeping Core would leave a selection that has no chip to
    // undo it.
    EXPECT_FALSE(b->_lib_sel_bank.has_value());
    EXPECT_EQ(chips(b->lib_bank_flow), QStringList{"Vintage"});
    EXPECT_EQ(chips(b->lib_type_flow), QStringList{"Keys"});
    // The selected type still filters although its chip is gone.
    EXPECT_EQ(b->_lib_sel_types, std::set<QString>{"Lead"});
    // The one patch of Zed has the type Keys, so together with the kept type Lead nothing matches.
    EXPECT_EQ(rows(b), QStringList());
    chip(b->lib_brand_flow, "Zed")->click();  // checking the selected chip again clears it
    process_events();
    EXPECT_FALSE(b->_lib_sel_brand.has_value());
    EXPECT_EQ(chips(b->lib_brand_flow, true), QStringList());
    // Clearing the brand leaves the type selection in force, so the list returns to the one Lead
    // patch and not to all three.
    EXPECT_EQ(rows(b), QStringList{"Acme Lead"});
    // Unchecking the type removes its subtype section and selected subtypes.
    b->_lib_on_subtype_toggled("Lead", "Mono", true);
    // If the pair Lead/Mono stayed selected after its section had gone, it would keep narrowing
    // the list with no chip left to uncheck. The three rows at the end show that it doesn't.
    chip(b->lib_type_flow, "Lead")->click();
    process_events();
    EXPECT_TRUE(b->_lib_sel_subtypes.empty());
    EXPECT_EQ(b->lib_subtype_block->count(), 0);
    EXPECT_EQ(rows(b).size(), 3);
}

TEST_F(LibraryPageTest, SearchWaitsForTheTimerAndClearingAppliesAtOnce) {
    write_library();
    click_library_tab(detached);
    BindingTreeWindow* b = detached;
    // Each change of text starts the timer, and the list is filtered on expiry, so quick typing
    // does not filter at each letter.
    b->lib_search->setText("warm");
    EXPECT_TRUE(b->_lib_search_timer->isActive());
    EXPECT_EQ(b->_lib_search_timer->interval(), 180);
    EXPECT_EQ(b->lib_results->count(), 3);  // not filtered on the keystroke
    // Stopping the timer and calling the filter directly saves the wait of 180 ms and keeps the
    // timer from firing later in the test.
    b->_lib_search_timer->stop();
    b->_lib_apply_filter();  // what the expiry does
    // The match comes from the character "Warm", as the word is not part of the patch's name.
    EXPECT_EQ(rows(b), QStringList{"Acme Lead"});
    b->lib_search->clear();
    EXPECT_FALSE(b->_lib_search_timer->isActive());
    EXPECT_EQ(b->lib_results->count(), 3);
    // The reset clears the field without starting a second filter run.
    chip(b->lib_brand_flow, "Zed")->click();
    // This leaves the timer running, so the clear button has a pending search to cancel as well as
    // a brand to reset.
    b->lib_search->setText("keys");
    QTest::mouseClick(b->lib_clear_btn, Qt::LeftButton);
    EXPECT_FALSE(b->_lib_search_timer->isActive());
    EXPECT_TRUE(b->lib_search->text().isEmpty());
    EXPECT_FALSE(b->_lib_sel_brand.has_value());
    EXPECT_EQ(b->lib_results->count(), 3);
}

TEST_F(LibraryPageTest, OpensPatchesPresetsWithTheirParentAndWarnsAboutOrphans) {
    const QString lead = QDir(tool->tovras_dir).filePath("Lead.json");
    // Saves the document that is open in the tool, so Lead.json is a real patch that can be loaded
    // later, unlike the short texts from `write`.
    ASSERT_TRUE(tool->_write_save_file(lead).contains("ok"));
    const QString preset = QDir(tool->tovras_dir).filePath("Lead Presets/Soft.json");
    QDir().mkpath(QFileInfo(preset).absolutePath());
    // The second call in the message runs only on failure, to print the reply of the tool.
    ASSERT_TRUE(tool->_save_preset(preset).contains("ok")) << tool->_save_preset(preset).dump();
    write("Misc/Orphan.json", R"({"params": []})");
    // Starts an empty document, so the current path is blank and a path found later proves that a
    // file was opened.
    tool->_new_tovra();
    process_events();
    tool->_is_dirty = false;
    ASSERT_TRUE(tool->_current_file_path.isEmpty());
    click_library_tab(detached);
    ASSERT_NE(row(detached, "Orphan"), nullptr);

    detached->_lib_on_result_activated(row(detached, "Orphan"));
    EXPECT_EQ(log_lines_with("Cannot load preset 'Orphan': its parent Tovra was not found.", "WARN"), 1);
    // A refused preset must leave the current document alone, so the path is still empty after the
    // warning.
    EXPECT_TRUE(tool->_current_file_path.isEmpty());

    // A preset brings its parent with it: one activation sets both the patch path and the preset
    // path.
    detached->_lib_on_result_activated(row(detached, "Soft"));
    process_events();
    // QFileInfo compares the files and not the text of the paths, so two spellings of one path
    // count as equal.
    EXPECT_EQ(QFileInfo(tool->_current_file_path), QFileInfo(lead));
    EXPECT_EQ(QFileInfo(tool->_current_preset_path), QFileInfo(preset));

    // Without this reset Lead.json would still be the current file from the step before, and the
    // next check would pass without opening anything.
    tool->_new_tovra();
    tool->_is_dirty = false;
    process_events();
    detached->_lib_on_result_activated(row(detached, "Lead"));
    process_events();
    EXPECT_EQ(QFileInfo(tool->_current_file_path), QFileInfo(lead));
    EXPECT_TRUE(tool->_current_preset_path.isEmpty());
}

TEST_F(LibraryPageTest, RowMenuOffersOnlyShowInFileSystemWhichStartsTheLauncherWithTheFolder) {
    // The folder name holds spaces and a semicolon. It has to reach the launcher as one argument,
    // unchanged, which rules out building a shell command line.
    const QString path = write("Deep Folder; rm -rf x/Lead.json", R"({"canvas": {}})");
    click_library_tab(detached);
    QListWidgetItem* item = row(detached, "Lead");
    ASSERT_NE(item, nullptr);
    // The position is in viewport coordinates, the same ones that `visualItemRect` returns.
    QMenu* menu = detached->_lib_result_menu(detached->lib_results->visualItemRect(item).center());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Show in file system");
    menu->actions()[0]->trigger();
    EXPECT_EQ(started, QStringList{"xdg-open " + QFileInfo(path).absolutePath()});
    EXPECT_EQ(log_lines_with("Revealed file in OS explorer: " + path, "INFO"), 1);
    // The caller owns the menu. It is returned without being shown, so the test can trigger the
    // action directly.
    delete menu;
    // One row fills only the top of the list, so a point just above the lower edge hits no item
    // and gives no menu.
    EXPECT_EQ(detached->_lib_result_menu(QPoint(5, detached->lib_results->viewport()->height() - 3)), nullptr);
}

TEST_F(LibraryPageTest, PinnedAndDetachedBrowsersKeepSeparateSelectionsAndIndexes) {
    write_library();
    click_library_tab(detached);
    // Builds the pinned index without opening its page, so both instances hold results before the
    // selection is made in one of them.
    pinned->_lib_ensure_built();
    ASSERT_NE(detached->_lib_index, pinned->_lib_index);
    chip(detached->lib_brand_flow, "Acme")->click();
    process_events();
    EXPECT_EQ(rows(detached), (QStringList{"Acme Lead", "Acme Pad"}));
    EXPECT_FALSE(pinned->_lib_sel_brand.has_value());
    // The pinned list still shows all three patches, so the brand chosen in the other window
    // filtered nothing here.
    EXPECT_EQ(rows(pinned).size(), 3);
    EXPECT_EQ(chips(pinned->lib_brand_flow, true), QStringList());
}

TEST_F(LibraryPageTest, SplitterStateIsRestoredFromTheSettingAndBadTextIsIgnored) {
    // A splitter with the same direction and the same number of panes as the page's own supplies a
    // valid saved state for the setting.
    QSplitter model(Qt::Vertical);
    for (int i = 0; i < 3; ++i) model.addWidget(new QWidget);
    model.resize(300, 600);
    model.setSizes({100, 400, 100});
    // The setting has to be stored before the window is constructed, as the state is checked right
    // after construction. It is kept as hex text because the saved state is binary.
    tool->context->set_setting("tree_library_split_state", model.saveState().toHex().toStdString());
    BindingTreeWindow restored(tool->canvas, tool);
    EXPECT_EQ(restored._lib_split->saveState(), model.saveState());
    tool->context->set_setting("tree_library_split_state", "zz-not-hex");
    BindingTreeWindow fallback(tool->canvas, tool);
    // Text that holds no usable state leaves the default layout: three panes, of which the first
    // can't be collapsed and the last can.
    EXPECT_EQ(fallback._lib_split->count(), 3);
    EXPECT_FALSE(fallback._lib_split->isCollapsible(0));
    EXPECT_TRUE(fallback._lib_split->isCollapsible(2));
}

}  // namespace
}  // namespace duderev::test
