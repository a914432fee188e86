// The Browser's Sample Assets page over a saved patch with samplers (one in a
// capsule) and WAV files made by sox: the rows and their display, missing
// files and their one warning, the row pickers, the row menu, Locate and
// Collect, with audio on a private JACK server for the stop and restart.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>

#include "devices/jack_server.h"
#include "qt_test_support.h"
#include "tool_test_support.h"
#include "tool_window_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/audio_ui.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"
#include "tools/generator_tovra_duderev/tree/sample_assets.h"
#include "tools/tool_context.h"

namespace duderev::test {
namespace {

using nodes::ModuleNode;
using tree::BindingTreeWindow;
using tree::BrowserHooks;
using tree::TableSampleWidget;

// Gives the index of the first File parameter, or -1 when there is none. picker() uses the result
// directly as an index into knobs, so it is only for modules that have a File parameter.
int file_param(const ModuleNode* m) {
    for (size_t i = 0; i < m->params.size(); ++i)
        if (m->params[i].widget == catalogue::WidgetKind::File) return int(i);
    return -1;
}

// Each test gets a shown tool window, its detached browser and a temporary project with four short
// WAV files. The browser's folder, question and launch hooks are swapped for recorders, so no
// dialog blocks a test. A test sets next_folder or answer first, triggers the action, then reads
// dialogs, questions, started or applied.
class SampleAssetsTest : public QtFixture {
protected:
    void SetUp() override {
        // The engine lists its audio devices once per program, so every test
        // runs with the JACK server up; only the audio test needs it.
#ifndef DUDEREV_NO_JACK_TESTS
        jack_up = server_.start(jack_why);
#endif
        shown = std::make_unique<ShownToolWindow>();
        tool = shown->tool;
        ASSERT_NE(tool, nullptr);
        b = dynamic_cast<BindingTreeWindow*>(tool->tree_view_detached);
        ASSERT_NE(b, nullptr);
        // Records what the page sends out for each node, apart from the form the module's own
        // picker ends up storing. Tests use it to tell "re-pointed" from "left alone".
        QObject::connect(tool->canvas, &canvas::DuderevCanvas::file_loaded, tool,
                         [this](int node_id, const QString& path, const QString&) { applied[node_id] = path; });
        // The hooks are one shared instance that outlives the fixture, so the originals are kept
        // here before the lambdas below, which capture this, replace them.
        saved_hooks = BrowserHooks::instance();
        BrowserHooks::instance().choose_folder = [this](QWidget*, const QString& title, const QString& start) {
            dialogs << title;
            starts << start;
            return next_folder;
        };
        BrowserHooks::instance().ask_yes_no = [this](QWidget*, const QString& title, const QString& text) {
            questions << title + "|" + text;
            return answer;
        };
        // Reports success without launching anything. The record is the program, a space, then the
        // arguments joined by '|'.
        BrowserHooks::instance().start_program = [this](const QString& program, const QStringList& args) {
            started << program + " " + args.join('|');
            return true;
        };
        // The patch sits directly in the project folder, so a stored path such as "Song
        // Samples/Kicks/k1.wav" stands for the file of that name under kicks.
        project = QDir(top.path()).filePath("Proj");
        patch_file = project + "/Song.json";
        kicks = project + "/Song Samples/Kicks";
        // The names tell sort orders apart: plain text order puts "Kick 10.wav" before "Kick
        // 2.wav", natural order the other way round. "Sub/deep.wav" adds a nested folder.
        for (const char* name : {"k1.wav", "Kick 2.wav", "Kick 10.wav", "Sub/deep.wav"}) wav(kicks + "/" + name);
    }
    // The order matters: the hooks go back first, since the replacements point into this fixture,
    // then the window closes while the JACK server is still up, and the server stops last.
    void TearDown() override {
        BrowserHooks::instance() = saved_hooks;
        shown.reset();
        QtFixture::TearDown();
        server_.stop();
    }
    // Writes a mono 16-bit sine at 44100 Hz; the default 0.01 s is 441 samples. A different length
    // gives a file with different bytes. A failed ASSERT_ here leaves only this helper, not the
    // test that called it.
    static void wav(const QString& path, double seconds = 0.01) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        const int rc = QProcess::execute("sox", {"-n", "-r", "44100", "-c", "1", "-b", "16", path, "synth",
                                                 QString::number(seconds), "sine", "440"});
        ASSERT_EQ(rc, 0) << path.toStdString();
    }
    // Uses EXPECT_NE because gtest's ASSERT_ macros need a function returning void. Callers that
    // go on to use the node check the pointer themselves where it matters.
    ModuleNode* add(const QString& name, QGraphicsScene* scene = nullptr, double x = 10000, double y = 10000) {
        ModuleNode* node = tool->canvas->add_node(name, x, y, nullptr, true, scene);
        EXPECT_NE(node, nullptr) << name.toStdString();
        return node;
    }
    // Returns null if the knob at that index is some other kind of widget.
    static faces::NodeFilePicker* picker(ModuleNode* m) {
        return dynamic_cast<faces::NodeFilePicker*>(m->knobs[file_param(m)]);
    }
    // The root is stored before the value, so it is already in place when the update runs. An
    // empty root makes a flat reference, a non-empty one a nested reference into that folder. The
    // collect test relies on this call leaving applied empty.
    static void set(ModuleNode* m, const QString& path, const QString& root = {}) {
        picker(m)->sample_root = root;
        picker(m)->update_value_external(path);
    }
    // Writes the patch, then refreshes the page, so the rows read afterwards reflect the modules
    // as just set. A failed write returns before the refresh.
    void save() {
        ASSERT_TRUE(tool->_write_save_file(patch_file).contains("ok"));
        refresh();
    }
    void refresh() {
        b->refresh_tree();
        process_events();
    }
    // A missing item becomes a visible text, so a wrong row or column fails the comparison instead
    // of dereferencing null.
    QString cell(int row, int column) const {
        QTableWidgetItem* item = b->sample_table->item(row, column);
        return item ? item->text() : QString("<no item>");
    }
    // Column 3 is the "Action" column. Tests fetch the widget again after a refresh rather than
    // hold on to an earlier pointer.
    TableSampleWidget* row_picker(int row) const {
        return qobject_cast<TableSampleWidget*>(b->sample_table->cellWidget(row, 3));
    }
    int log_lines_with(const QString& needle, const QString& level) const {
        return count_log_lines(*tool->context, needle, level);
    }
    // The old selection is cleared first because Select only adds to it. With the Rows flag, one
    // index in column 0 selects the whole row, so {0, 2} ends with exactly those two rows.
    void select_rows(std::initializer_list<int> rows) {
        b->sample_table->clearSelection();
        for (int r : rows)
            b->sample_table->selectionModel()->select(b->sample_table->model()->index(r, 0),
                                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // cmp exits with 0 only for identical files. A difference and an unreadable or absent file
    // both give a non-zero code, so both count as false.
    static bool same_bytes(const QString& a, const QString& b) { return QProcess::execute("cmp", {"-s", a, b}) == 0; }
    // Gives the octal mode and the modification time in whole seconds, for example "640
    // 1700000000". A failed stat prints nothing to standard output, so the result is then empty.
    static QString stat_text(const QString& path) {
        QProcess p;
        p.start("stat", {"-c", "%a %Y", path});
        p.waitForFinished();
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // Owns the window. tool and b are plain pointers into it and are valid only until
    // shown.reset() in TearDown.
    std::unique_ptr<ShownToolWindow> shown;
    GeneratorTovraDuderevTool* tool = nullptr;
    BindingTreeWindow* b = nullptr;
    BrowserHooks saved_hooks;
    QTemporaryDir top;
    QString project, patch_file, kicks;
    QString next_folder;
    // The default refuses, so a question a test did not prepare for is answered with no.
    bool answer = false;
    QStringList dialogs, starts, questions, started;
    std::map<int, QString> applied;  // node id -> the last path the page applied
    tovra::test::JackServer server_;
    bool jack_up = false;
    // This text stays as the skip reason when DUDEREV_NO_JACK_TESTS leaves out the start call,
    // which is otherwise handed this string.
    std::string jack_why = "left out of sanitizer builds";
};

// A file the sampler cannot play, chosen as a user would with Browse: the
// engine refuses it, and the sampler's face says why and what to do; a good
// file afterwards clears it.
TEST_F(SampleAssetsTest, ASamplerGivenAFileItCannotUseSaysWhyOnItsFace) {
    ModuleNode* sampler = add("Shot Sampler");
    ASSERT_NE(sampler, nullptr);
    faces::NodeFilePicker* face = picker(sampler);
    ASSERT_NE(face, nullptr);
    // The chooser is shared by all pickers and its replacement captures a local by reference, so
    // it must be put back before the test returns. The ASSERT_ checks after this point sit inside
    // lambdas and leave only those, so the last line is still reached.
    const faces::NodeFilePicker::FolderChooser kept = faces::NodeFilePicker::folder_chooser();
    QString chosen;
    faces::NodeFilePicker::folder_chooser() = [&](QWidget*, const QString&, const QString&) { return chosen; };
    // A WAV whose header lies: its sample rate is 0.
    const auto lying_rate = [](const QString& path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        // Confirms the layout before patching at a fixed offset. The chunk starts at byte 12; 8
        // bytes of chunk header and 4 bytes of format and channel count put the sample rate at 12
        // + 8 + 4 = 24.
        ASSERT_EQ(bytes.mid(12, 4), QByteArray("fmt "));
        bytes.replace(24, 4, QByteArray(4, '\0'));
        // readAll left the position at the end, so without the seek the changed bytes would be
        // appended after the old ones. The length is unchanged, so the write covers the whole
        // file.
        f.seek(0);
        f.write(bytes);
    };
    const struct {
        const char* label;
        std::function<void(const QString&)> spoil;
        const char* on_face;
        const char* in_tooltip;
    } cases[] = {
        {"sample rate 0 in the header", lying_rate, "sample rate 0", "its header gives a sample rate of 0"},
        {"not a sound file",
         [](const QString& path) {
             QFile f(path);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
             f.write("just some text, no sound at all\n");
         },
         "Not a sound file", "it is not a WAV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own folder holding only bad.wav, so browsing to that folder can offer
        // no other file.
        chosen = QDir(top.path()).filePath(QString("Bad %1").arg(c.label));
        const QString file = chosen + "/bad.wav";
        wav(file);
        // Spoiling comes after a real WAV has been written, because the header case needs a valid
        // header to alter. The lambda's QFile closes on return, so the changes are on disk before
        // the click.
        c.spoil(file);
        face->browse_btn->click();
        process_events();
        EXPECT_TRUE(face->label->text().contains(c.on_face)) << face->label->text().toStdString();
        EXPECT_TRUE(face->label->toolTip().contains(c.in_tooltip)) << face->label->toolTip().toStdString();
        EXPECT_TRUE(face->label->toolTip().contains("Pick another file")) << face->label->toolTip().toStdString();
        EXPECT_TRUE(face->label->styleSheet().contains(node_constants::color("COLOR_ERROR").name()));
    }
    chosen = kicks;
    face->browse_btn->click();
    process_events();
    // Once a usable file is loaded, the face goes back to the picker's own name and the tooltip
    // with the reason is emptied.
    EXPECT_EQ(face->label->text(), face->name);
    EXPECT_TRUE(face->label->toolTip().isEmpty());
    faces::NodeFilePicker::folder_chooser() = kept;
}

TEST_F(SampleAssetsTest, RowsFollowTheWalkAndShowRelativeAbsoluteAndMissingFiles) {
    auto* capsule = dynamic_cast<nodes::CapsuleNode*>(add("Capsule"));
    ASSERT_NE(capsule, nullptr);
    // Placed in the capsule's inner scene, not on the main canvas, to check that the page also
    // walks into capsules.
    ModuleNode* inner = add("Looping Sampler", capsule->inner_scene, 0, 0);
    ModuleNode* outer = add("Shot Sampler", nullptr, 10600);
    ModuleNode* empty = add("Shot Sampler", nullptr, 11200);
    ASSERT_TRUE(inner && outer && empty);
    set(inner, "Song Samples/Kicks/k1.wav");
    set(outer, kicks + "/Kick 2.wav");
    set(empty, "");
    save();
    ASSERT_EQ(b->sample_table->rowCount(), 3);
    // The capsule's inner sampler stands at the capsule's place with its own name and id.
    EXPECT_EQ(cell(0, 0), inner->name);
    EXPECT_EQ(cell(0, 1), QString::number(inner->node_id));
    // A relative path is shown without its leading "Song Samples/", and the tooltip carries the
    // full path. The absolute path in the next row is shown unshortened.
    EXPECT_EQ(cell(0, 2), "Kicks/k1.wav");
    EXPECT_EQ(b->sample_table->item(0, 2)->toolTip(), kicks + "/k1.wav");
    EXPECT_EQ(cell(1, 2), kicks + "/Kick 2.wav");
    EXPECT_EQ(cell(2, 2), "<None Loaded>");
    // isHidden looks at the button's own state, whereas isVisible would also depend on whether its
    // parents are on screen.
    EXPECT_TRUE(b->locate_btn->isHidden());
    EXPECT_EQ(b->sample_table->horizontalHeaderItem(3)->text(), "Action");

    // A lost file: shown in the error colour and warned about once.
    ASSERT_TRUE(QFile::rename(kicks + "/k1.wav", kicks + "/k1.bak"));
    refresh();
    // The second refresh meets the same loss again and must not add a warning; the count of 1
    // below covers both.
    refresh();
    const QString warning = QString("Missing sample detected in %1 (ID: %2): Song Samples/Kicks/k1.wav")
                                .arg(inner->name)
                                .arg(inner->node_id);
    EXPECT_EQ(cell(0, 2), "MISSING: k1.wav");
    for (int column = 0; column < 3; ++column)
        EXPECT_EQ(b->sample_table->item(0, column)->foreground().color(), node_constants::color("COLOR_ERROR"));
    EXPECT_NE(b->sample_table->item(1, 2)->foreground().color(), node_constants::color("COLOR_ERROR"));
    EXPECT_EQ(log_lines_with(warning, "WARN"), 1);
    EXPECT_FALSE(b->locate_btn->isHidden());
    // Found and lost again: a second warning, which the log counts as a
    // repeat of the first (no other line came between).
    ASSERT_TRUE(QFile::rename(kicks + "/k1.bak", kicks + "/k1.wav"));
    // This refresh has to see the file present. Without it the page would never notice the
    // recovery, and the next loss would not be a new one.
    refresh();
    ASSERT_TRUE(QFile::rename(kicks + "/k1.wav", kicks + "/k1.bak"));
    refresh();
    EXPECT_EQ(log_lines_with(warning, "WARN"), 1);
    // The repeat note may be written a little later than the refresh, so the test waits for it
    // instead of reading the log at once.
    EXPECT_TRUE(wait_until([&] { return log_lines_with("\u2026 repeated 1 time", "WARN") == 1; }));
}

TEST_F(SampleAssetsTest, NestedRowPickerScansLazilyStepsInNaturalOrderAndWraps) {
    ModuleNode* sampler = add("Shot Sampler");
    set(sampler, "Song Samples/Kicks/Kick 2.wav", "Song Samples/Kicks");
    save();
    TableSampleWidget* w = row_picker(0);
    ASSERT_NE(w, nullptr);
    // Before the first use the picker knows only the stored file, so its combo has that single
    // entry and no folder has been read.
    EXPECT_FALSE(w->scanned);
    EXPECT_TRUE(w->file_list.isEmpty());
    ASSERT_EQ(w->combo->count(), 1);
    EXPECT_EQ(w->combo->itemText(0), "Kick 2.wav");
    w->_ensure_scanned();
    // Folders come before files. Case is ignored, so "k1" sorts before "Kick" ('1' before 'i'),
    // and numbers compare by value, so 2 comes before 10.
    EXPECT_EQ(w->file_list, (QStringList{"Sub/deep.wav", "k1.wav", "Kick 2.wav", "Kick 10.wav"}));
    EXPECT_EQ(w->current_index, 2);
    EXPECT_EQ(picker(sampler)->value, "Song Samples/Kicks/Kick 2.wav");  // scanning applies nothing
    const faces::SampleMenuTree menu = w->_build_menu_tree();
    // One folder and three top-level files make four entries. Each file's index points into
    // file_list, so the nested deep.wav has 0 and "Kick 10.wav" has 3.
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_TRUE(menu[0].folder);
    EXPECT_EQ(menu[0].name, "Sub");
    EXPECT_EQ(menu[0].children.at(0).index, 0);
    EXPECT_EQ(menu[3].index, 3);

    // Steps from index 2 to 3. The root has to survive the step, or the reference would turn from
    // nested into flat.
    QTest::mouseClick(w->next_btn, Qt::LeftButton);
    process_events();
    EXPECT_EQ(picker(sampler)->value, "Song Samples/Kicks/Kick 10.wav");
    EXPECT_EQ(picker(sampler)->sample_root, "Song Samples/Kicks");
    refresh();
    QTest::mouseClick(row_picker(0)->next_btn, Qt::LeftButton);  // the last entry wraps to the first
    process_events();
    EXPECT_EQ(picker(sampler)->value, "Song Samples/Kicks/Sub/deep.wav");
    refresh();
    QTest::mouseClick(row_picker(0)->prev_btn, Qt::LeftButton);  // and back round to the last
    process_events();
    EXPECT_EQ(picker(sampler)->value, "Song Samples/Kicks/Kick 10.wav");
}

TEST_F(SampleAssetsTest, FlatRowPickerKeepsRelativePathsAndReportsAnUnlistableFolder) {
    ModuleNode* sampler = add("Shot Sampler");
    set(sampler, "Song Samples/Kicks/k1.wav");
    save();
    QTest::mouseClick(row_picker(0)->next_btn, Qt::LeftButton);
    process_events();
    // The page applies the relative form; the module's picker keeps its own form.
    EXPECT_EQ(applied[sampler->node_id], "Song Samples/Kicks/Kick 2.wav");
    // Compared as resolved files, because the module's picker may hold the path in a different
    // form from the relative one the page applied.
    EXPECT_EQ(QFileInfo(b->_resolve_absolute_path(picker(sampler)->value)), QFileInfo(kicks + "/Kick 2.wav"));

    // A folder that exists but cannot be listed keeps the stored name with the reason.
    if (::geteuid() == 0) GTEST_SKIP() << "a root user lists every folder";
    // Refreshed before the permissions change, so that the click below works on a picker that has
    // not yet listed the folder.
    refresh();
    // Write permission alone leaves the folder in place but blocks both listing it and entering
    // it.
    QFile::setPermissions(kicks, QFileDevice::WriteOwner);
    TableSampleWidget* w = row_picker(0);
    QTest::mouseClick(w->next_btn, Qt::LeftButton);
    // Restored straight after the click, before any check can end the test, since reaching the
    // files and removing the temporary folder both need access.
    QFile::setPermissions(kicks, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(w->file_list.isEmpty());
    EXPECT_EQ(w->combo->itemText(0), "Kick 2.wav");
    EXPECT_TRUE(w->combo->toolTip().contains(kicks));
    EXPECT_EQ(QFileInfo(b->_resolve_absolute_path(picker(sampler)->value)), QFileInfo(kicks + "/Kick 2.wav"));
}

TEST_F(SampleAssetsTest, ShortNamesLoadButtonAndRowMenu) {
    // The limit is 14 characters. "abcdefghij.wav" has exactly 14 and stays whole;
    // "abcdefghijk.wav" has 15 and becomes its first 11 plus three dots, which is 14 again.
    EXPECT_EQ(TableSampleWidget::_shorten("abcdefghij.wav"), "abcdefghij.wav");
    EXPECT_EQ(TableSampleWidget::_shorten("abcdefghijk.wav"), "abcdefghijk...");
    EXPECT_EQ(TableSampleWidget::_shorten("abcdefghijk.wav").size(), 14);
    EXPECT_EQ(TableSampleWidget::_shorten("abcdefghijk.wav").left(12), "abcdefghijk.");

    ModuleNode* sampler = add("Shot Sampler");
    set(sampler, "Song Samples/Kicks/k1.wav");
    save();
    // The load button on a folder without ".wav" files: the root is set, the path emptied.
    const QString no_wavs = project + "/Song Samples/Empty";
    QDir().mkpath(no_wavs);
    next_folder = no_wavs;
    QTest::mouseClick(row_picker(0)->load_btn, Qt::LeftButton);
    process_events();
    EXPECT_EQ(dialogs.last(), "Select Sample Folder");
    // The dialog opens at the patch's "Song Samples" folder, not at the folder of the row's
    // current file.
    EXPECT_EQ(starts.last(), project + "/Song Samples");
    EXPECT_EQ(picker(sampler)->sample_root, "Song Samples/Empty");
    EXPECT_EQ(picker(sampler)->value, "");
    EXPECT_EQ(cell(0, 2), "<None Loaded>");
    // A row without a sample offers no menu. The position passed in is the centre of the cell, in
    // the table's viewport coordinates.
    EXPECT_EQ(b->_sample_menu(b->sample_table->visualItemRect(b->sample_table->item(0, 2)).center()), nullptr);
    // The load button on the kicks: a nested reference to the first entry.
    next_folder = kicks;
    QTest::mouseClick(row_picker(0)->load_btn, Qt::LeftButton);
    process_events();
    EXPECT_EQ(picker(sampler)->sample_root, "Song Samples/Kicks");
    // Loading a folder selects the first entry of the nested order, and folders come first, hence
    // the file in Sub.
    EXPECT_EQ(picker(sampler)->value, "Song Samples/Kicks/Sub/deep.wav");

    QMenu* menu = b->_sample_menu(b->sample_table->visualItemRect(b->sample_table->item(0, 2)).center());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Reveal in file system");
    EXPECT_TRUE(menu->actions()[0]->isEnabled());
    menu->actions()[0]->trigger();
    // Reveal opens the folder that contains the file, not the file itself. The hook only records
    // the command.
    EXPECT_EQ(started, QStringList{"xdg-open " + kicks + "/Sub"});
    menu->actions()[1]->trigger();  // "Clear sample"
    // The caller owns the returned menu and must delete it.
    delete menu;
    process_events();
    EXPECT_EQ(picker(sampler)->value, "");
    // Clearing drops the root as well, unlike loading a folder without WAV files, which keeps the
    // new root beside an empty path.
    EXPECT_EQ(picker(sampler)->sample_root, "");
}

TEST_F(SampleAssetsTest, LocateMatchesExactNamesWithTheExtensionInAnyCase) {
    ModuleNode* a = add("Shot Sampler");
    ModuleNode* c = add("Shot Sampler", nullptr, 10600);
    ModuleNode* d = add("Shot Sampler", nullptr, 11200);
    set(a, "Old Place/snare.wav");
    set(c, "Old Place/KICK.WAV");
    set(d, "Old Place/Snare.wav");  // only a "snare.wav" exists: names match exactly
    save();
    ASSERT_EQ(b->_missing_samples.size(), 3u);
    const QString found = top.path() + "/Found";
    // Lies one level down, so finding it shows that the search goes into subfolders.
    wav(found + "/deep/snare.wav");
    wav(found + "/KICK.WAV");
    next_folder = found;
    QTest::mouseClick(b->locate_btn, Qt::LeftButton);
    process_events();
    EXPECT_EQ(dialogs.last(), "Select Folder to Search for Missing Samples");
    EXPECT_EQ(picker(a)->value, found + "/deep/snare.wav");  // stored absolute
    EXPECT_EQ(picker(c)->value, found + "/KICK.WAV");
    EXPECT_EQ(picker(d)->value, "Old Place/Snare.wav");
    EXPECT_EQ(log_lines_with("Batch Locate Complete. Recovered 2 of 3 missing files.", "INFO"), 1);
    // The recovered files have left the list without an extra refresh from the test, and only the
    // unmatched "Snare.wav" remains.
    EXPECT_EQ(b->_missing_samples.size(), 1u);
}

TEST_F(SampleAssetsTest, CollectCopiesSharedFilesOnceNumbersCollisionsAndRepointsRelative) {
    ModuleNode* a = add("Shot Sampler");
    ModuleNode* twin = add("Shot Sampler", nullptr, 10600);
    ModuleNode* other = add("Shot Sampler", nullptr, 11200);
    const QString elsewhere = top.path() + "/Elsewhere/k1.wav";
    wav(elsewhere, 0.02);  // a different file of the same name
    // Mode 640 is set on purpose, so the later check can tell a copy that keeps its source's
    // permissions from one made with common defaults such as 644.
    QFile::setPermissions(kicks + "/k1.wav", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    set(a, "Song Samples/Kicks/k1.wav");
    set(twin, kicks + "/k1.wav");
    set(other, elsewhere);
    save();
    const QString dest = project + "/Collected";
    QDir().mkpath(dest);
    next_folder = dest;

    // Without "Rename Collisions" the different file aborts everything.
    select_rows({0, 1, 2});
    b->_collect_samples();
    process_events();
    EXPECT_EQ(log_lines_with("COLLECT ABORTED: Name collision detected for 'k1.wav'. Enable 'Rename Collisions' to "
                             "proceed.",
                             "ERROR"),
              1);
    // The collision is found before any copying starts, so even the file that had no conflict is
    // not there.
    EXPECT_TRUE(QDir(dest).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(applied.empty());

    // Two rows on one file are no collision: one copy, both re-pointed.
    select_rows({0, 1});
    b->_collect_samples();
    process_events();
    EXPECT_EQ(QDir(dest).entryList(QDir::Files), QStringList{"k1.wav"});
    // The destination lies inside the patch's folder, so the new path is stored relative to it.
    // The twin had an absolute path and ends with the same relative one.
    EXPECT_EQ(applied[a->node_id], "Collected/k1.wav");
    EXPECT_EQ(applied[twin->node_id], "Collected/k1.wav");
    EXPECT_TRUE(same_bytes(kicks + "/k1.wav", dest + "/k1.wav"));
    // The copy keeps the source's mode and modification time as well as its bytes.
    EXPECT_EQ(stat_text(dest + "/k1.wav"), stat_text(kicks + "/k1.wav"));
    EXPECT_TRUE(stat_text(dest + "/k1.wav").startsWith("640 "));

    // With "Rename Collisions" the other file gets its own numbered copy.
    b->rename_collisions_chk->setChecked(true);
    select_rows({2});
    b->_collect_samples();
    process_events();
    // "k1.wav" is already taken in the destination by different content, so the suffix _1 goes in
    // before the extension.
    EXPECT_EQ(applied[other->node_id], "Collected/k1_1.wav");
    EXPECT_TRUE(same_bytes(elsewhere, dest + "/k1_1.wav"));
    // One line comes from the shared pair, which counts as 1 file although two rows changed, and
    // one from this copy.
    EXPECT_EQ(log_lines_with("Successfully collected 1 files (0.0 MB) and updated routing.", "INFO"), 2);

    // Files already in the destination copy nothing and only re-point.
    select_rows({0, 1, 2});
    b->_collect_samples();
    process_events();
    // A row's file that already is the destination file does not collide with itself, so even with
    // "Rename Collisions" on no "k1_2.wav" appears.
    EXPECT_EQ(QDir(dest).entryList(QDir::Files), (QStringList{"k1.wav", "k1_1.wav"}));

    // The stored paths go into the saved patch.
    save();
    QFile file(patch_file);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The closing quote in the search text pins the end of the path. The two hits are a and twin;
    // the last check shows that no old path was left behind.
    EXPECT_EQ(text.count("Collected/k1.wav\""), 2);
    EXPECT_EQ(text.count("Collected/k1_1.wav\""), 1);
    EXPECT_FALSE(text.contains("Kicks/k1.wav\""));
}

TEST_F(SampleAssetsTest, CollectFolderKeepsTheNestedStructureAndMovesTheRoot) {
    ModuleNode* sampler = add("Shot Sampler");
    // Added to check that collecting a folder also takes files whose extension is in upper case.
    wav(kicks + "/LOUD.WAV");
    set(sampler, "Song Samples/Kicks/Kick 2.wav", "Song Samples/Kicks");
    save();
    const QString dest = top.path() + "/Out";
    QDir().mkpath(dest);
    next_folder = dest;
    b->collect_folder_chk->setChecked(true);
    // One selected row is enough: with the folder option on, everything under its sample root is
    // copied, not just the row's file.
    select_rows({0});
    b->_collect_samples();
    process_events();
    for (const char* rel : {"k1.wav", "Kick 2.wav", "Kick 10.wav", "Sub/deep.wav", "LOUD.WAV"})
        EXPECT_TRUE(same_bytes(kicks + "/" + rel, dest + "/Kicks/" + rel)) << rel;
    // Outside the patch folder the new paths are absolute.
    EXPECT_EQ(picker(sampler)->value, dest + "/Kicks/Kick 2.wav");
    EXPECT_EQ(picker(sampler)->sample_root, dest + "/Kicks");
}

TEST_F(SampleAssetsTest, LargeTransferAsksAndARefusalChangesNothing) {
    ModuleNode* sampler = add("Shot Sampler");
    const QString big = project + "/big.wav";
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // 500.1 * 1048576 is 524392857 bytes after truncation, which the question rounds back to
        // 500.1 MB. The content plays no part here, only the size.
        ASSERT_TRUE(file.resize(qint64(500.1 * 1048576)));  // sparse
    }
    set(sampler, big);
    save();
    const QString dest = top.path() + "/Out";
    QDir().mkpath(dest);
    next_folder = dest;
    answer = false;
    select_rows({0});
    b->_collect_samples();
    process_events();
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions[0],
              "Large Transfer Warning|You are about to copy 500.1 MB of audio data.\nThis may take some time. Proceed?");
    EXPECT_EQ(log_lines_with("Collection aborted by user due to large transfer size.", "WARN"), 1);
    // This line is logged even when audio is off, so a count of 0 shows that the refusal ended the
    // work before the transfer step.
    EXPECT_EQ(log_lines_with("Stopping audio engine", "INFO"), 0);
    EXPECT_FALSE(QFileInfo::exists(dest + "/big.wav"));
    EXPECT_EQ(picker(sampler)->value, big);
}

TEST_F(SampleAssetsTest, CancellingMidCopyKeepsTheCopiesAndRepointsNothing) {
    ModuleNode* a = add("Shot Sampler");
    ModuleNode* c = add("Shot Sampler", nullptr, 10600);
    set(a, kicks + "/k1.wav");
    set(c, kicks + "/Kick 2.wav");
    save();
    const QString dest = top.path() + "/Out";
    QDir().mkpath(dest);
    next_folder = dest;
    // The user presses Cancel while the first file is being copied.
    BrowserHooks::instance().copy_file = [this](const QString& source, const QString& target) {
        tree::_copy_sample_file(source, target);
        // The first copy is completed before the cancel, so the test can tell that a finished file
        // is kept while the second is never started.
        for (QProgressDialog* progress : b->window()->findChildren<QProgressDialog*>()) progress->cancel();
    };
    // Drops anything recorded so far, so the check for an empty map below speaks only for the
    // cancelled collection.
    applied.clear();
    select_rows({0, 1});
    b->_collect_samples();
    process_events();
    EXPECT_EQ(QDir(dest).entryList(QDir::Files), QStringList{"k1.wav"});
    EXPECT_TRUE(same_bytes(kicks + "/k1.wav", dest + "/k1.wav"));
    EXPECT_EQ(log_lines_with("Sample collection canceled by user mid-transfer.", "WARN"), 1);
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(QFileInfo(picker(a)->value), QFileInfo(kicks + "/k1.wav"));
}

using SampleAssetsJackTest = SampleAssetsTest;

// The alias gives this test a suite name of its own, so it can be filtered separately, while the
// fixture stays the same class.
TEST_F(SampleAssetsJackTest, CollectStopsRunningAudioAndStartsItAgain) {
    if (!jack_up) GTEST_SKIP() << "jackd cannot start here: " << jack_why;
    ModuleNode* sampler = add("Shot Sampler");
    set(sampler, "Song Samples/Kicks/k1.wav");
    save();
    const QString dest = top.path() + "/Out";
    QDir().mkpath(dest);
    next_folder = dest;
    // Audio off stays off.
    select_rows({0});
    b->_collect_samples();
    process_events();
    EXPECT_FALSE(tool->_is_playing);
    EXPECT_EQ(log_lines_with("Restarting audio engine.", "INFO"), 0);
    EXPECT_EQ(picker(sampler)->value, dest + "/k1.wav");

    set(sampler, "Song Samples/Kicks/k1.wav");
    // The first collection left k1.wav in the destination, so the second needs renaming allowed
    // and is expected to end at k1_1.wav.
    b->rename_collisions_chk->setChecked(true);
    refresh();
    ASSERT_TRUE(start_engine_on_jack(tool));
    select_rows({0});
    b->_collect_samples();
    process_events();
    // One line from each collection, since the message appears with audio off too. The restart
    // line below appears once, only for the run where audio was playing.
    EXPECT_EQ(log_lines_with("Stopping audio engine to perform 0.0 MB transfer...", "INFO"), 2);
    EXPECT_EQ(log_lines_with("Restarting audio engine.", "INFO"), 1);
    EXPECT_TRUE(tool->_is_playing);
    EXPECT_EQ(picker(sampler)->value, dest + "/k1_1.wav");
    // Stops the engine while the window and the JACK server still exist; TearDown then takes both
    // away.
    tool->_stop_audio();
}

}  // namespace
}  // namespace duderev::test
