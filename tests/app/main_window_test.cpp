/*
 * Runs the real main window through start-up, docking, logging, tool loading and shutdown, and
 * checks its widgets, the settings file and the log file on disk. Tests build the window mostly
 * through make_window(), which can hand back a TestTool whose flags decide how loading, unloading
 * and the quit question turn out. TestTreePanel records what the window pushes into a browser
 * dock. Restart tests close one window and build another over the same home folder, so saved
 * settings carry the state across. Much of the work is queued, so checks often follow
 * process_events(). The last tests call sync_factory_snapshots() directly on folders they build
 * themselves.
 */
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QGraphicsBlurEffect>
#include <QRegularExpression>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <stdexcept>

#include "app/main_window.h"
#include "app/startup_files.h"
#include "qt_test_support.h"
#include "settings/user_preset_templates.h"
#include "settings/app_paths.h"
#include "settings/version.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/presets/script_presets.h"

using namespace duderev;
using duderev::test::process_events;
using duderev::test::QtFixture;
using duderev::test::read_file;
using duderev::test::wait_until;
using Json = nlohmann::ordered_json;

namespace {

// A tool that answers the unload question like the modular tool: at once
// when clean, later (through the test) when dirty.
class TestTool : public BaseTool {
public:
    TestTool(ToolContext* ctx, QWidget* parent) : BaseTool(ctx, parent) {}

    bool offers_confirm_unload() const override { return offers_confirm; }
    // A clean tool calls on_ok before this method returns, so the window is re-entered from inside
    // its own question. A dirty tool answers nothing and keeps both callbacks until the test calls
    // one of them.
    void confirm_unload(std::function<void()> on_ok, std::function<void()> on_cancel) override {
        // Counted before the dirty check, so a question still waiting for its answer is included.
        ++confirm_calls;
        if (!dirty) {
            on_ok();
            return;
        }
        // Moved into members because the parameters end with this call, while the test answers
        // later. A further question would replace the waiting pair.
        pending_ok = std::move(on_ok);
        pending_cancel = std::move(on_cancel);
    }
    void on_load() override {
        // Counted before the throw, so a failed load still shows as attempted; on_unload() does
        // the same.
        ++load_calls;
        if (throw_on_load) throw std::runtime_error("engine library broken");
    }
    void on_unload() override {
        ++unload_calls;
        if (throw_on_unload) throw std::runtime_error("watchdog stuck");
        // Written from inside the unload step, so finding this line in the log file shows that the
        // log was still open while the tool shut down.
        context->log("Shutdown: on_unload completed");
    }
    void request_cancel() override { ++cancel_calls; }
    Json patch_tags() const override { return tags; }

    bool offers_confirm = true;
    bool dirty = false;
    bool throw_on_load = false;
    bool throw_on_unload = false;
    int confirm_calls = 0, load_calls = 0, unload_calls = 0, cancel_calls = 0;
    // Empty until a dirty tool has been asked; a test can check that before calling them.
    std::function<void()> pending_ok, pending_cancel;
    Json tags = nullptr;
};

// A Browser panel with a filter box, a library splitter and call counters.
class TestTreePanel : public TreeDockPanel {
public:
    // The splitter gets two panes because the browser test sets two sizes and restores the saved
    // state into another splitter with two panes.
    TestTreePanel(bool pinned, QWidget* parent) : TreeDockPanel(pinned, parent) {
        auto* layout = new QVBoxLayout(this);
        combo = new QComboBox(this);
        combo->addItems({"All", "Audio", "MIDI", "Control"});
        split = new QSplitter(this);
        split->addWidget(new QWidget());
        split->addWidget(new QWidget());
        layout->addWidget(combo);
        layout->addWidget(split);
        resize(300, 300);
    }
    QComboBox* filter_combo() override { return combo; }
    QVariant filter_mode() const override { return mode; }
    // Stores the mode and does nothing else, so refreshes counts just the refresh_tree() calls
    // made by the window.
    void set_filter_mode(const QVariant& m) override { mode = m; }
    void refresh_tree() override { ++refreshes; }
    void apply_tag_state(const Json& t) override { applied_tags = t; }
    QSplitter* lib_split() override { return split; }
    // Gives tests a public way to ask for the pin swap, as this panel has no pin button of its
    // own.
    void pin() { request_pin_toggle(); }

    QComboBox* combo;
    QSplitter* split;
    QVariant mode;
    int refreshes = 0;
    Json applied_tags = nullptr;
};

// Fixture for the window tests. Settings and log live below the fixture's home folder, so a test
// can prepare files before the window starts and read them back afterwards.
class MainWindowTest : public QtFixture {
protected:
    QString app_dir() const { return home.app_dir(); }
    QString settings_path() const { return app_dir() + "/Tovra Lorvi - Sorvanta Duderev.json"; }
    QString log_path() const { return app_dir() + "/Tovra Lorvi - Sorvanta Duderev.log"; }

    // Reads and parses the file again on each call, so a check sees what reached the disk and not
    // what the window holds in memory. Text that is not valid JSON throws and fails the test.
    Json settings_file() const { return Json::parse(read_file(settings_path()).toStdString()); }
    // Call this before make_window(), since the window reads its settings while it is being built.
    // The file is closed when f goes out of scope, so the bytes are written by the time this
    // returns.
    void write_settings(const Json& doc) {
        QDir().mkpath(app_dir());
        QFile f(settings_path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(doc.dump(2)));
    }
    QString log_text() const { return QString::fromUtf8(read_file(log_path())); }

    // Without tool_out the factory stays empty and the window has no tool, so close() succeeds at
    // once. With it, the factory stores the new tool through the pointer, and the caller's
    // variable must live until the window is built.
    std::unique_ptr<MainAppWindow> make_window(TestTool** tool_out = nullptr, bool tool_throws = false) {
        ToolFactory factory;
        if (tool_out) {
            factory = [tool_out, tool_throws](ToolContext* ctx, QWidget* parent) -> BaseTool* {
                // Thrown before the assignment, so the caller's pointer keeps its old value.
                if (tool_throws) throw std::runtime_error("constructor failed");
                *tool_out = new TestTool(ctx, parent);
                return *tool_out;
            };
        }
        auto w = std::make_unique<MainAppWindow>(factory);
        // Replaces the process exit with a recorder; otherwise a force quit would end the whole
        // test run. The lambda holds the fixture, so the window must not outlive it.
        w->hard_exit = [this](int status) { exit_codes.push_back(status); };
        return w;
    }

    // Matches the caption exactly, capitals included. The result is null when no prompt is open or
    // no button has that text.
    static QPushButton* prompt_button(MainAppWindow& w, const QString& text) {
        if (!w.close_prompt()) return nullptr;
        for (QPushButton* b : w.close_prompt()->card()->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    // Looks the label up by its object name. An empty string means that no prompt is open.
    static QString prompt_title(MainAppWindow& w) {
        return w.close_prompt() ? w.close_prompt()->card()->findChild<QLabel*>("Title")->text() : QString();
    }

    // Stays empty as long as hard_exit has not been called, which is how tests tell a normal close
    // from a forced one.
    std::vector<int> exit_codes;
};

TEST_F(MainWindowTest, FirstStartBuildsTheUserFolderAndOpensMaximized) {
    // The test means something only if the folder is absent beforehand, so it stops here
    // otherwise.
    ASSERT_FALSE(QFileInfo::exists(app_dir()));
    auto w = make_window();
    process_events();
    for (const char* sub : {"Themes", "Fonts", "MIDI Scripts", "DSP Scripts", "Presets/Stream", "Presets/RTL-SDR",
                            "Recordings", "Snapshots"})
        EXPECT_TRUE(QFileInfo(app_dir() + "/" + sub).isDir()) << sub;
    EXPECT_EQ(read_file(app_dir() + "/Presets/Stream/Stream In User URLs.txt"), QByteArray(kStreamUserFileTemplate));
    EXPECT_EQ(read_file(app_dir() + "/Presets/RTL-SDR/RTL-SDR Presets.txt"), QByteArray(kRtlUserFileTemplate));
    // The stamp holds the plain version text. Later starts compare it with the running version to
    // decide whether the factory snapshots are copied again.
    EXPECT_EQ(read_file(app_dir() + "/Snapshots/.factory_version"), get_app_version().toUtf8());
    // The two script preset kinds point at those folders.
    const auto& kinds = presets::script::SCRIPT_PATHS();
    ASSERT_EQ(kinds.count("midi"), 1u);
    EXPECT_EQ(kinds.at("midi").user, app_dir() + "/MIDI Scripts");
    EXPECT_EQ(kinds.at("midi").extension, ".lua");
    EXPECT_TRUE(kinds.at("midi").factory.endsWith("assets/factory/script/midi"));
    ASSERT_EQ(kinds.count("dsp"), 1u);
    EXPECT_EQ(kinds.at("dsp").user, app_dir() + "/DSP Scripts");
    EXPECT_EQ(kinds.at("dsp").extension, ".txt");

    const Json settings = settings_file();
    EXPECT_EQ(settings.size(), 39u);
    // ordered_json keeps the keys in file order, so begin() is the first key written and not the
    // first in the alphabet.
    EXPECT_EQ(settings.begin().key(), "audio_device_index");
    EXPECT_EQ(settings, SettingsManager::_default_settings());

    EXPECT_EQ(w->windowTitle(), "Tovra Lorvi - Sorvanta Duderev " + get_app_version());
    // Without a version file the title must fall back to 0.1.0, so the literal is checked only in
    // that case.
    if (!QFileInfo::exists(resource_path("version.json")))
        EXPECT_EQ(w->windowTitle(), "Tovra Lorvi - Sorvanta Duderev 0.1.0");
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->isMaximized());
    EXPECT_EQ(w->minimumSize(), QSize(1200, 700));
    EXPECT_EQ(w->log_view(), w->log_view_detached());
    EXPECT_FALSE(w->log_view_detached()->isVisible());

    // INFO lines can reach the disk later than they are logged, so the test polls for the welcome
    // line before it splits the file.
    ASSERT_TRUE(wait_until([&] { return log_text().contains("Welcome to Sorvanta Duderev"); }));
    const QStringList lines = log_text().split('\n', Qt::SkipEmptyParts);
    const QRegularExpression format(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(INFO|WARN|ERROR)\] )");
    // Each line must open with a bracketed date and time, then one of three levels in brackets,
    // then a space.
    for (const QString& line : lines) EXPECT_TRUE(format.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(lines[0].endsWith("[INFO] Welcome to Sorvanta Duderev"));
    EXPECT_TRUE(log_text().contains(
        QString("[INFO] Installing factory module snapshots (version %1)...").arg(get_app_version())));
}

// A theme with values outside their kind or range: each refused value is
// said on screen at start-up and none of them is drawn.
TEST_F(MainWindowTest, RefusedThemeValuesAreSaidOnScreenAndNotDrawn) {
    QDir().mkpath(app_dir() + "/Themes");
    QFile theme(app_dir() + "/Themes/Bad Values.json");
    ASSERT_TRUE(theme.open(QIODevice::WriteOnly));
    // Three values are bad in different ways: 1e308 does not fit an integer, 25 is one past the
    // upper limit of 24, and the colour has five hex digits. The fourth value is good and shows
    // that bad neighbours do not discard the whole theme.
    theme.write(R"({"theme_name": "Bad Values", "colors": {"GRID_THICKNESS": 1e308, "NODE_CORNER_RADIUS": 25,
                   "COLOR_BG_MID": "#12345", "COLOR_UI_DARK": "#202020"}})");
    theme.close();
    Json settings = SettingsManager::_default_settings();
    settings["current_theme"] = "Bad Values";
    write_settings(settings);
    auto w = make_window();
    process_events();
    namespace nc = duderev::node_constants;
    EXPECT_EQ(nc::integer("GRID_THICKNESS"), nc::default_value("GRID_THICKNESS").get<int>());
    EXPECT_EQ(nc::integer("NODE_CORNER_RADIUS"), nc::default_value("NODE_CORNER_RADIUS").get<int>());
    EXPECT_EQ(nc::text("COLOR_BG_MID"), QString::fromStdString(nc::default_value("COLOR_BG_MID").get<std::string>()));
    EXPECT_EQ(nc::text("COLOR_UI_DARK"), "#202020");
    const QList<OverlayPrompt*> prompts = w->findChildren<OverlayPrompt*>();
    // The three refused values share one prompt; they do not open one each.
    ASSERT_EQ(prompts.size(), 1);
    // The message may be spread over several labels, so the texts are joined before searching.
    QStringList texts;
    for (QLabel* label : prompts[0]->card()->findChildren<QLabel*>()) texts << label->text();
    const QString shown = texts.join("\n");
    for (const char* part : {"Theme Values Refused", "Theme 'Bad Values'", "GRID_THICKNESS = 1e+308",
                             "expected a whole number", "NODE_CORNER_RADIUS = 25", "from 0 to 24", "COLOR_BG_MID",
                             "theme editor"})
        EXPECT_TRUE(shown.contains(part, Qt::CaseInsensitive)) << part << "\n" << shown.toStdString();
    // A value that was accepted must not be listed among the refused ones.
    EXPECT_FALSE(shown.contains("COLOR_UI_DARK"));
    prompts[0]->primary_button()->click();
    process_events();
    EXPECT_TRUE(w->findChildren<OverlayPrompt*>().isEmpty());
    // The node constants are global to the process, so the applied theme colour would otherwise
    // leak into later tests.
    nc::reset_all();
}

TEST_F(MainWindowTest, ExistingPresetListIsNeverOverwritten) {
    const QString list = app_dir() + "/Presets/Stream/Stream In User URLs.txt";
    QDir().mkpath(QFileInfo(list).absolutePath());
    {
        // The inner scope closes the file, so its content is on disk before the window looks for
        // it.
        QFile f(list);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("\"Mine\", \"http://example.invalid/s\"\n");
    }
    auto w = make_window();
    EXPECT_EQ(read_file(list), "\"Mine\", \"http://example.invalid/s\"\n");
}

TEST_F(MainWindowTest, UnreadableSettingsAreReplacedWithOneWarning) {
    QDir().mkpath(app_dir());
    {
        QFile f(settings_path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Valid JSON, but an array where the settings need an object, so parsing alone would not
        // reject it.
        f.write("[1,2]");
    }
    auto w = make_window();
    process_events();
    EXPECT_EQ(settings_file(), SettingsManager::_default_settings());
    // The rejected bytes are kept next to the new file, so the user can still recover them.
    EXPECT_EQ(read_file(settings_path() + ".bak"), "[1,2]");
    const QString log = log_text();  // WARN lines are on disk at once
    EXPECT_EQ(log.count("[WARN] Settings file read error; falling back to defaults: "), 1);
}

TEST_F(MainWindowTest, WindowStateFollowsTheSavedFlags) {
    // Taken from a real window and hex encoded, the form in which the settings store it.
    QByteArray geometry;
    {
        auto first = make_window();
        // The first start opens maximized, so the window must leave that state before it can take
        // a chosen size.
        first->showNormal();
        first->setGeometry(40, 50, 1300, 820);
        process_events();
        geometry = first->saveGeometry().toHex();
    }
    struct Case {
        bool fullscreen;
        bool maximized;
        bool with_geometry;
        bool expect_fullscreen;
        bool expect_maximized;
        bool visible_after_construction;
    };
    // Row by row: full screen wins over maximized; the maximized flag alone is followed; with no
    // flag and no geometry the window falls back to maximized; geometry alone leaves the window
    // hidden after construction, to be shown at its saved size.
    const Case cases[] = {
        {true, true, true, true, false, true},
        {false, true, true, false, true, true},
        {false, false, false, false, true, true},
        {false, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        Json s = SettingsManager::_default_settings();
        s["window_is_fullscreen"] = c.fullscreen;
        s["window_is_maximized"] = c.maximized;
        if (c.with_geometry) s["window_geometry"] = geometry.toStdString();
        write_settings(s);
        auto w = make_window();
        EXPECT_EQ(w->isVisible(), c.visible_after_construction);
        // Needed for the last row, which starts hidden. For the other rows it checks that a
        // further show() does not undo the restored state.
        w->show();
        process_events();
        EXPECT_EQ(w->isFullScreen(), c.expect_fullscreen);
        EXPECT_EQ(w->isMaximized(), c.expect_maximized);
        // The saved size can be compared only in the normal state; in the other two the screen
        // sets the size.
        if (!c.expect_fullscreen && !c.expect_maximized) EXPECT_EQ(w->size(), QSize(1300, 820));
    }
}

TEST_F(MainWindowTest, PinningTheOpenLogSavesItsGeometryAndShowsTheSameLines) {
    auto w = make_window();
    w->show();
    // Eighty lines are more than a panel 150 pixels high can show, so the scroll position checked
    // below has a meaning.
    for (int i = 0; i < 80; ++i) w->log_manager()->log(QString("line %1").arg(i));
    process_events();
    w->_toggle_logger_window(true);
    LogView* detached = w->log_view_detached();
    EXPECT_TRUE(detached->isVisible());
    // Set just before pinning, because the swap has to save the floating window's geometry at that
    // moment.
    detached->setGeometry(100, 120, 640, 300);
    process_events();

    QTest::mouseClick(detached->pin_btn, Qt::LeftButton);
    process_events();
    LogView* pinned = w->log_view_pinned();
    EXPECT_EQ(w->log_view(), pinned);
    EXPECT_FALSE(detached->isVisible());
    EXPECT_TRUE(pinned->isVisible());
    EXPECT_EQ(pinned->height(), 150);
    EXPECT_TRUE(pinned->text->toPlainText().endsWith("line 79"));
    // The panel must open scrolled to the newest line and not to the top.
    EXPECT_EQ(pinned->text->verticalScrollBar()->value(), pinned->text->verticalScrollBar()->maximum());
    EXPECT_EQ(settings_file()["log_view_pinned"], true);
    const Json saved = settings_file()["log_window_geometry"];
    ASSERT_TRUE(saved.is_string());
    // Restores the saved bytes into a scratch widget, so the test compares a size and not Qt's
    // internal format.
    QWidget probe;
    probe.restoreGeometry(QByteArray::fromHex(QByteArray::fromStdString(saved.get<std::string>())));
    EXPECT_EQ(probe.size(), QSize(640, 300));

    // The toolbar toggle while pinned only hides and shows the bottom panel.
    w->_toggle_logger_window(false);
    EXPECT_FALSE(pinned->isVisible());
    w->_toggle_logger_window(true);
    EXPECT_TRUE(pinned->isVisible());
    // Hiding and showing the pinned panel must not overwrite the geometry kept for the floating
    // one.
    EXPECT_EQ(settings_file()["log_window_geometry"], saved);

    // The second pin click goes back, shown, with the key holding that mode.
    QTest::mouseClick(pinned->pin_btn, Qt::LeftButton);
    process_events();
    EXPECT_EQ(w->log_view(), detached);
    EXPECT_TRUE(detached->isVisible());
    EXPECT_FALSE(pinned->isVisible());
    EXPECT_EQ(settings_file()["log_view_pinned"], false);
    w->log_manager()->log("after swap");
    process_events();
    EXPECT_TRUE(detached->text->toPlainText().endsWith("after swap"));
}

TEST_F(MainWindowTest, ClosingTheDetachedLogOnlyHidesIt) {
    auto w = make_window();
    w->show();
    int closed = 0;
    QObject::connect(w->log_view_detached(), &DockPanel::window_closed, [&] { ++closed; });
    w->_toggle_logger_window(true);
    // close() returns false because the panel refuses the close event and hides itself, yet
    // window_closed is still emitted.
    EXPECT_FALSE(w->log_view_detached()->close());
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(w->log_view_detached()->isVisible());
    // QPointer turns null when its object is deleted, so this would catch a deletion that was
    // queued by the close and ran with the events.
    QPointer<LogView> still(w->log_view_detached());
    process_events();
    EXPECT_FALSE(still.isNull());
}

TEST_F(MainWindowTest, DockStateReopensOnlyWhenPinnedAndVisible) {
    struct Case {
        bool pin;
        bool open_at_quit;
        bool open_at_next_start;
    };
    // Pinned and open comes back open, pinned and closed stays closed. Detached and open is saved
    // as visible but still starts closed, so log_view_visible alone does not decide.
    const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const Case& c : cases) {
        // Each case starts from default settings, otherwise the pin state of the previous one
        // would carry over.
        QFile::remove(settings_path());
        {
            auto w = make_window();
            w->show();
            if (c.pin) w->_on_pin_toggled(true);
            w->_toggle_logger_window(c.open_at_quit);
            process_events();
            ASSERT_TRUE(w->close());
        }
        const Json s = settings_file();
        EXPECT_EQ(s["log_view_pinned"], c.pin);
        EXPECT_EQ(s["log_view_visible"], c.open_at_quit);
        // The floating geometry is written at quit even when the pinned panel is the active one.
        EXPECT_TRUE(s["log_window_geometry"].is_string());
        auto next = make_window();
        next->show();
        process_events();
        EXPECT_EQ(next->log_view() == next->log_view_pinned(), c.pin);
        EXPECT_EQ(next->log_view()->isVisible(), c.open_at_next_start);
        EXPECT_FALSE(next->log_view_detached()->isVisible());
        ASSERT_TRUE(next->close());
    }
}

TEST_F(MainWindowTest, WindowGeometryPersistsAcrossARestart) {
    {
        auto w = make_window();
        w->showNormal();
        w->setGeometry(30, 40, 1250, 760);
        process_events();
        ASSERT_TRUE(w->close());
    }
    EXPECT_EQ(settings_file()["window_is_maximized"], false);
    auto next = make_window();
    EXPECT_FALSE(next->isVisible());  // shown only by the entry function
    next->show();
    process_events();
    EXPECT_EQ(next->size(), QSize(1250, 760));
}

TEST_F(MainWindowTest, LogBoxesStayInStepOnBothPanelsAndPersist) {
    auto w = make_window();
    LogView* active = w->log_view();
    LogView* other = w->log_view_pinned();
    // One click changes both panels and the file at once, with no need to quit first.
    active->warn_chk->setChecked(false);
    EXPECT_FALSE(other->warn_chk->isChecked());
    EXPECT_EQ(settings_file()["log_show_warn"], false);
    w->log_manager()->log("hidden", "WARN");
    w->log_manager()->log("shown", "INFO");
    process_events();
    EXPECT_FALSE(active->text->toPlainText().contains("hidden"));
    // This time the change comes from the panel that is not active, so the link has to work in
    // both directions.
    other->color_chk->setChecked(true);
    EXPECT_TRUE(active->color_chk->isChecked());
    EXPECT_EQ(settings_file()["log_color_enabled"], true);
    ASSERT_TRUE(w->close());

    auto next = make_window();
    EXPECT_FALSE(next->log_view_detached()->warn_chk->isChecked());
    EXPECT_FALSE(next->log_view_pinned()->warn_chk->isChecked());
    EXPECT_TRUE(next->log_view_pinned()->color_chk->isChecked());
    // A box nobody touched must keep its default after the restart.
    EXPECT_TRUE(next->log_view_detached()->info_chk->isChecked());
}

TEST_F(MainWindowTest, LogCommandsClearCopyAndSave) {
    auto w = make_window();
    w->log_manager()->log("alpha", "WARN");
    process_events();
    QTest::mouseClick(w->log_view()->copy_btn, Qt::LeftButton);
    // Copying also logs a line of its own. The clipboard must end with the earlier line, so the
    // text is taken before that message is added.
    EXPECT_TRUE(QGuiApplication::clipboard()->text().endsWith("[WARN] alpha"));
    process_events();
    EXPECT_TRUE(w->log_view()->text->toPlainText().endsWith("[INFO] Copied log to clipboard"));

    const QString target = home.path() + "/export.txt";
    // Takes the path directly, so no file dialog opens.
    w->_save_log_to(target);
    process_events();
    EXPECT_TRUE(QString::fromUtf8(read_file(target)).contains("[WARN] alpha"));
    EXPECT_TRUE(w->log_view()->text->toPlainText().endsWith("[INFO] Saved log to: " + target));
    // The parent folder does not exist, so opening the file fails. The failure has to appear as a
    // log line.
    w->_save_log_to(home.path() + "/missing/dir/x.txt");
    process_events();
    EXPECT_TRUE(w->log_view()->text->toPlainText().contains("[ERROR] Failed to save log: "));

    QTest::mouseClick(w->log_view()->clear_btn, Qt::LeftButton);
    EXPECT_TRUE(w->log_view()->text->toPlainText().isEmpty());
    // Clearing empties the file on disk too, not just the view.
    EXPECT_TRUE(read_file(log_path()).isEmpty());
}

TEST_F(MainWindowTest, BrowserDockSwapsCarryTheFilterAndTags) {
    TestTool* tool = nullptr;
    auto w = make_window(&tool);
    w->show();
    w->_toggle_tree_window(true);  // nothing installed yet: nothing happens
    w->_switch_active_tree_view(true, true);
    EXPECT_EQ(w->tree_view(), nullptr);

    // Both panels are children of the tool, so Qt deletes them with it.
    auto* pinned = new TestTreePanel(true, tool);
    auto* detached = new TestTreePanel(false, tool);
    w->install_tree_dock(pinned, detached);
    EXPECT_EQ(w->tree_view(), detached);
    EXPECT_FALSE(detached->isVisible());

    tool->tags = Json{{"Types", Json::array({"Bass"})}};
    w->_toggle_tree_window(true);
    EXPECT_TRUE(detached->isVisible());
    int changes = 0;
    // Listens on the panel about to be shown. A signal here would make the filter react as if the
    // user had picked an entry during the swap.
    QObject::connect(pinned->combo, &QComboBox::currentIndexChanged, [&] { ++changes; });
    detached->combo->setCurrentIndex(2);
    // The mode is set apart from the combo index, so the test shows that both are carried over
    // separately.
    detached->mode = "midi";
    detached->pin();
    process_events();
    EXPECT_EQ(w->tree_view(), pinned);
    EXPECT_TRUE(pinned->isVisible());
    EXPECT_FALSE(detached->isVisible());
    EXPECT_EQ(pinned->combo->currentIndex(), 2);
    EXPECT_EQ(changes, 0);  // copied without a change signal
    EXPECT_EQ(pinned->mode, QVariant("midi"));
    // One swap causes exactly one refresh of the panel that becomes active.
    EXPECT_EQ(pinned->refreshes, 1);
    EXPECT_EQ(pinned->applied_tags, tool->tags);
    EXPECT_EQ(settings_file()["tree_view_pinned"], true);
    EXPECT_TRUE(settings_file()["tree_window_geometry"].is_string());

    // Detached and open at quit: saved as visible, not reopened next time.
    pinned->pin();
    process_events();
    EXPECT_TRUE(detached->isVisible());
    // Uneven sizes, so the splitter is no longer in an even layout when its state is saved.
    detached->split->setSizes({40, 260});
    // The tool is asked first, so the window is still open when close() returns; it goes away
    // during the event processing that follows.
    w->close();
    process_events();
    ASSERT_FALSE(w->isVisible());
    const Json s = settings_file();
    EXPECT_EQ(s["tree_view_pinned"], false);
    EXPECT_EQ(s["tree_view_visible"], true);
    ASSERT_TRUE(s["tree_library_split_state"].is_string());
    QSplitter probe;
    probe.addWidget(new QWidget());
    probe.addWidget(new QWidget());
    // restoreState() returns false for bytes it does not recognise, so this shows that the hex
    // text is a real splitter state.
    EXPECT_TRUE(probe.restoreState(
        QByteArray::fromHex(QByteArray::fromStdString(s["tree_library_split_state"].get<std::string>()))));

    TestTool* next_tool = nullptr;
    auto next = make_window(&next_tool);
    next->show();
    auto* p2 = new TestTreePanel(true, next_tool);
    auto* d2 = new TestTreePanel(false, next_tool);
    next->install_tree_dock(p2, d2);
    EXPECT_EQ(next->tree_view(), d2);
    EXPECT_FALSE(d2->isVisible());
    EXPECT_FALSE(p2->isVisible());
}

TEST_F(MainWindowTest, AssistantDockSwapsByVisibilityAlone) {
    TestTool* tool = nullptr;
    auto w = make_window(&tool);
    w->show();
    process_events();
    auto* pinned = new DockPanel(true, tool);
    auto* detached = new DockPanel(false, tool);
    w->install_claude_dock(pinned, detached);
    // The test opens neither panel itself; the swap alone shows the pinned one.
    w->_on_claude_pin_toggled(true);
    EXPECT_EQ(w->claude_view(), pinned);
    EXPECT_TRUE(pinned->isVisible());
    w->_on_claude_pin_toggled(true);  // same mode: nothing happens
    EXPECT_TRUE(pinned->isVisible());
    w->close();
    process_events();
    ASSERT_FALSE(w->isVisible());
    const Json s = settings_file();
    EXPECT_EQ(s["claude_view_pinned"], true);
    EXPECT_EQ(s["claude_view_visible"], true);

    TestTool* next_tool = nullptr;
    auto next = make_window(&next_tool);
    next->show();
    process_events();
    auto* p2 = new DockPanel(true, next_tool);
    auto* d2 = new DockPanel(false, next_tool);
    next->install_claude_dock(p2, d2);
    EXPECT_EQ(next->claude_view(), p2);
    // Installing the docks is enough to reopen a panel saved as pinned and visible; no toggle is
    // needed.
    EXPECT_TRUE(p2->isVisible());
}

TEST_F(MainWindowTest, QuitWithACleanPatchUnloadsSavesAndEndsTheLog) {
    TestTool* tool = nullptr;
    auto w = make_window(&tool);
    w->show();
    process_events();
    EXPECT_FALSE(w->close());  // the tool agreed; the window closes on the next turn
    EXPECT_TRUE(w->quit_confirmed());
    process_events();
    EXPECT_FALSE(w->isVisible());
    // The queued second close finds the quit already confirmed and does not ask the tool again.
    EXPECT_EQ(tool->confirm_calls, 1);
    EXPECT_EQ(w->_current_tool(), nullptr);
    const Json s = settings_file();
    EXPECT_TRUE(s["window_geometry"].is_string());
    EXPECT_EQ(s["window_is_maximized"], true);
    const QStringList lines = log_text().split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    // No later step of the shutdown may add a line, so the tool's own message ends the file.
    EXPECT_TRUE(lines.last().endsWith("[INFO] Shutdown: on_unload completed"));
}

TEST_F(MainWindowTest, QuitCancelledAtTheUnsavedPromptKeepsEverything) {
    TestTool* tool = nullptr;
    auto w = make_window(&tool);
    w->show();
    process_events();
    tool->dirty = true;
    // The raw bytes are kept, so even a rewrite that changed only the formatting would be noticed.
    const QByteArray before = read_file(settings_path());
    EXPECT_FALSE(w->close());
    ASSERT_TRUE(tool->pending_cancel);
    // Answers as the user would with Cancel: no unload, no save, and the log stays open.
    tool->pending_cancel();
    process_events();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(tool->unload_calls, 0);
    EXPECT_EQ(read_file(settings_path()), before);
    EXPECT_TRUE(w->log_manager()->file_open());

    // The next close asks again.
    EXPECT_FALSE(w->close());
    // The cancel also ended the waiting state. If it had not, this close would be ignored and the
    // count would stay at 1.
    EXPECT_EQ(tool->confirm_calls, 2);
}

TEST_F(MainWindowTest, SecondCloseWhileTheToolAsksIsIgnoredAndCleanupRunsOnce) {
    TestTool* tool = nullptr;
    auto w = make_window(&tool);
    w->show();
    process_events();
    tool->dirty = true;
    EXPECT_FALSE(w->close());
    EXPECT_FALSE(w->close());
    // The second close() was swallowed while the first question was open, so the tool was asked
    // only once.
    EXPECT_EQ(tool->confirm_calls, 1);
    tool->pending_ok();  // "Discard"
    process_events();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(tool->unload_calls, 1);
    const QByteArray saved = read_file(settings_path());
    // Changes the geometry after the cleanup. If a second cleanup saved again, the file would
    // differ from the bytes read above.
    w->showNormal();
    w->resize(1400, 900);
    w->_do_final_cleanup();
    EXPECT_EQ(read_file(settings_path()), saved);
    EXPECT_EQ(tool->unload_calls, 1);
}

TEST_F(MainWindowTest, CloseWhileRunningAsksAndForceCancelsThenCloses) {
    TestTool* tool = nullptr;
    auto w = make_window(&tool);
    w->show();
    process_events();
    w->context()->set_running(true, "Rendering");
    EXPECT_EQ(w->tool_host()->status_label->text(), "Rendering");
    EXPECT_TRUE(w->tool_host()->status_label->isVisible());

    EXPECT_FALSE(w->close());
    EXPECT_EQ(prompt_title(*w), "OPERATION IN PROGRESS");
    OverlayPrompt* first = w->close_prompt();
    EXPECT_FALSE(w->close());  // a second request while the prompt is open changes nothing
    EXPECT_EQ(w->close_prompt(), first);
    // The content behind the prompt is blurred while it is open, and the effect must be gone once
    // the prompt is answered.
    EXPECT_TRUE(qobject_cast<QGraphicsBlurEffect*>(w->centralWidget()->graphicsEffect()));

    QTest::mouseClick(prompt_button(*w, "DON'T QUIT"), Qt::LeftButton);
    process_events();
    EXPECT_EQ(w->close_prompt(), nullptr);
    EXPECT_EQ(tool->cancel_calls, 0);
    // Declining leaves no shutdown pending, so the end of the operation would not close the window
    // later.
    EXPECT_FALSE(w->shutdown_requested());
    EXPECT_EQ(w->centralWidget()->graphicsEffect(), nullptr);

    EXPECT_FALSE(w->close());
    QTest::mouseClick(prompt_button(*w, "CANCEL OPERATION & QUIT"), Qt::LeftButton);
    process_events();
    EXPECT_EQ(tool->cancel_calls, 1);
    EXPECT_TRUE(w->shutdown_requested());
    ASSERT_NE(w->cancel_timer(), nullptr);
    EXPECT_TRUE(w->cancel_timer()->isActive());
    // The operation gets 6000 milliseconds to stop before the window asks again.
    EXPECT_EQ(w->cancel_timer()->interval(), 6000);
    EXPECT_TRUE(w->isVisible());

    // The end of the operation is what completes the requested quit. The status label hides at
    // once, while the window closes only when events are processed.
    w->context()->set_running(false);
    EXPECT_FALSE(w->tool_host()->status_label->isVisible());
    process_events();
    EXPECT_FALSE(w->isVisible());
    // The tool is asked about unloading once, although close() was called several times while the
    // operation ran.
    EXPECT_EQ(tool->confirm_calls, 1);
    EXPECT_TRUE(exit_codes.empty());
}

TEST_F(MainWindowTest, StillRunningAfterTheTimeoutOffersForceQuit) {
    TestTool* tool = nullptr;
    auto w = make_window(&tool);
    w->show();
    process_events();
    w->context()->set_running(true);
    // Without a text of its own, a running operation shows the default label.
    EXPECT_EQ(w->tool_host()->status_label->text(), "Working\u2026");
    EXPECT_FALSE(w->close());
    QTest::mouseClick(prompt_button(*w, "CANCEL OPERATION & QUIT"), Qt::LeftButton);
    process_events();
    // Stopped so that it cannot fire by itself. The test calls the timeout handler directly and
    // does not wait six seconds.
    w->cancel_timer()->stop();

    w->_on_cancel_timeout();
    EXPECT_EQ(prompt_title(*w), "STILL RUNNING");
    QTest::mouseClick(prompt_button(*w, "KEEP WAITING"), Qt::LeftButton);
    process_events();
    // Waiting on neither exits nor withdraws the shutdown request, so the window can still close
    // when the operation ends.
    EXPECT_TRUE(exit_codes.empty());
    EXPECT_TRUE(w->shutdown_requested());
    EXPECT_FALSE(w->cancel_timer()->isActive());  // no further timeout

    w->_on_cancel_timeout();
    QTest::mouseClick(prompt_button(*w, "FORCE QUIT"), Qt::LeftButton);
    process_events();  // the card's answer runs after its click handler
    EXPECT_EQ(exit_codes, std::vector<int>{0});
    // A forced quit goes straight to the exit call and skips the tool's unload, which might hang
    // with the operation still running.
    EXPECT_EQ(tool->unload_calls, 0);
}

TEST_F(MainWindowTest, TimeoutAfterTheOperationEndedDoesNothing) {
    TestTool* tool = nullptr;
    auto w = make_window(&tool);
    // Nothing is running here, as when the operation ends just before the timeout. The handler
    // must then not open a prompt.
    w->_on_cancel_timeout();
    EXPECT_EQ(w->close_prompt(), nullptr);
}

TEST_F(MainWindowTest, ToolFailuresAreLoggedAndTheShellKeepsGoing) {
    {
        TestTool* tool = nullptr;
        auto w = make_window(&tool, /*tool_throws=*/true);
        process_events();
        EXPECT_EQ(w->_current_tool(), nullptr);
        const QStringList log = w->log_manager()->tail(100);
        // A failure gives two ERROR lines: one says where it happened, the other gives the
        // exception type with its message.
        EXPECT_TRUE(log.filter("[ERROR] Tool error in tool constructor: constructor failed").size() == 1);
        EXPECT_TRUE(log.filter("[ERROR] std::runtime_error: constructor failed").size() == 1);
        // No tool was built, so there is nobody to ask and the close is accepted at once.
        EXPECT_TRUE(w->close());
    }
    {
        TestTool* tool = nullptr;
        // The flags must be set inside the factory, because on_load() has already run by the time
        // the window's constructor returns.
        ToolFactory factory = [&tool](ToolContext* ctx, QWidget* parent) -> BaseTool* {
            tool = new TestTool(ctx, parent);
            tool->throw_on_load = true;
            tool->throw_on_unload = true;
            return tool;
        };
        MainAppWindow w(factory);
        w.show();
        process_events();
        // A tool that failed to load stays in place and is still asked and unloaded at quit.
        EXPECT_EQ(w._current_tool(), tool);
        EXPECT_EQ(w.log_manager()->tail(100, {"ERROR"}).filter("Tool error in on_load: engine library broken").size(), 1);
        EXPECT_FALSE(w.close());
        process_events();
        EXPECT_FALSE(w.isVisible());
        EXPECT_TRUE(log_text().contains("[ERROR] Tool error in on_unload (shutdown): watchdog stuck"));
        // The exception from on_unload() must not cut the cleanup short: the settings are still
        // saved and the log is still closed.
        EXPECT_TRUE(settings_file()["window_geometry"].is_string());
        EXPECT_FALSE(w.log_manager()->file_open());
    }
}

TEST_F(MainWindowTest, UnhandledExceptionsAreLoggedAndTheApplicationRuns) {
    auto w = make_window();
    struct Thrower : QObject {
        bool event(QEvent* e) override {
            // Thrown from inside event delivery, so it leaves through the application object,
            // which has to catch it for the test to go on.
            if (e->type() == QEvent::User) throw std::logic_error("stray failure");
            return QObject::event(e);
        }
    } thrower;
    // Qt owns and deletes a posted event, so it has to come from the heap.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    process_events();
    const QStringList errors = w->log_manager()->tail(10, {"ERROR"});
    ASSERT_EQ(errors.size(), 2);
    EXPECT_TRUE(errors[0].endsWith("[ERROR] Unhandled exception: stray failure"));
    EXPECT_TRUE(errors[1].endsWith("[ERROR] std::logic_error: stray failure"));
}

TEST_F(MainWindowTest, ToolIsBuiltInTheContentAreaWithTheContext) {
    TestTool* tool = nullptr;
    auto w = make_window(&tool);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->parentWidget(), w->tool_host()->tool_content);
    // Already 1 without processing events, so loading is part of building the window.
    EXPECT_EQ(tool->load_calls, 1);
    EXPECT_EQ(tool->context, w->context());
    EXPECT_EQ(w->context()->app_documents_dir, app_dir());
    EXPECT_EQ(w->context()->settings_path, settings_path());
    EXPECT_EQ(ShellWindow::of(tool), w.get());
    // The tool reaches the log panel through its context, with the same result as the window's own
    // toggle.
    w->context()->toggle_logger(true);
    EXPECT_TRUE(w->log_view_detached()->isVisible());
}

// One starting state and its expected outcome. expect_log is null in the cases where nothing may
// be logged.
struct SnapshotCase {
    const char* name;
    const char* stamp;  // nullptr: no stamp file
    bool has_source;
    bool expect_sync;
    const char* expect_log;
};

class SnapshotSyncTest : public QtFixture {
protected:
    // Creates the parent folders first, so a test can lay out a nested tree one file at a time.
    void put(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QString source() const { return home.path() + "/factory"; }
    QString target() const { return home.path() + "/Snapshots"; }
    std::vector<std::pair<QString, QString>> lines;
    // Stores the level first and the message second, the reverse of the callback's parameters; the
    // checks on lines rely on that order.
    LogFunction log = [this](const QString& m, const QString& l) { lines.emplace_back(l, m); };
};

TEST_F(SnapshotSyncTest, StampDecidesWhetherFactoryFoldersAreReplaced) {
    // A missing stamp counts as a first install, an equal one stops the copy and a different one
    // starts it. The stamp " 1.9.3\n" is logged as 1.9.3, so surrounding white space is dropped.
    // Without a source folder nothing is copied, even though 1.0.0 differs from 2.0.0.
    const SnapshotCase cases[] = {
        {"first", nullptr, true, true, "Installing factory module snapshots (version 2.0.0)..."},
        {"same", "2.0.0", true, false, nullptr},
        {"other", " 1.9.3\n", true, true,
         "New version detected (1.9.3 -> 2.0.0) \u2014 syncing factory module snapshots..."},
        {"no source", "1.0.0", false, false, nullptr},
    };
    for (const SnapshotCase& c : cases) {
        // The cases share one home folder, so it is emptied first or the files and stamp of the
        // last case would remain.
        QDir(home.path()).removeRecursively();
        QDir().mkpath(home.path());
        lines.clear();
        if (c.has_source) {
            put(source() + "/VCA/warm.json", "{\"v\": 2}");
            put(source() + "/VCA/deep/nested.json", "{}");
            put(source() + "/Reverb/hall.json", "{}");
            // Lies beside the module folders and not in one, so the copy must pass over it.
            put(source() + "/loose_file.json", "{}");
        }
        // Missing from the source, so it shows whether the Factory folder is replaced as a whole
        // or merely added to.
        put(target() + "/VCA/Factory/old.json", "{\"v\": 1}");
        put(target() + "/VCA/User/mine.json", "{\"mine\": true}");
        // A module the source does not have; its Factory folder must be left as it is.
        put(target() + "/Orphan/Factory/keep.json", "{}");
        if (c.stamp) put(target() + "/.factory_version", c.stamp);

        EXPECT_EQ(sync_factory_snapshots(source(), target(), "2.0.0", log), c.expect_sync) << c.name;
        if (c.expect_sync) {
            EXPECT_FALSE(QFileInfo::exists(target() + "/VCA/Factory/old.json")) << c.name;
            EXPECT_EQ(read_file(target() + "/VCA/Factory/warm.json"), "{\"v\": 2}") << c.name;
            EXPECT_TRUE(QFileInfo::exists(target() + "/VCA/Factory/deep/nested.json")) << c.name;
            EXPECT_TRUE(QFileInfo::exists(target() + "/Reverb/Factory/hall.json")) << c.name;
            EXPECT_FALSE(QFileInfo::exists(target() + "/loose_file.json")) << c.name;
            EXPECT_EQ(read_file(target() + "/.factory_version"), "2.0.0") << c.name;
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0], std::make_pair(QString("INFO"), QString(c.expect_log))) << c.name;
        } else {
            EXPECT_TRUE(QFileInfo::exists(target() + "/VCA/Factory/old.json")) << c.name;
            EXPECT_TRUE(lines.empty()) << c.name;
        }
        // Checked for both outcomes: the User folder next to Factory is never touched.
        EXPECT_EQ(read_file(target() + "/VCA/User/mine.json"), "{\"mine\": true}") << c.name;
        EXPECT_TRUE(QFileInfo::exists(target() + "/Orphan/Factory/keep.json")) << c.name;
    }
}

// The stamp alone decides, not the folder's content, so a Factory folder the user deleted stays
// away until the version changes.
TEST_F(SnapshotSyncTest, SameStampLeavesADeletedFactoryFolderAlone) {
    put(source() + "/VCA/warm.json", "{}");
    put(target() + "/.factory_version", "2.0.0");
    EXPECT_FALSE(sync_factory_snapshots(source(), target(), "2.0.0", log));
    EXPECT_FALSE(QFileInfo::exists(target() + "/VCA/Factory"));
}

TEST_F(SnapshotSyncTest, OneFailingModuleIsLoggedAndTheRestFollow) {
    put(source() + "/Alpha/a.json", "{}");
    put(source() + "/Beta/b.json", "{}");
    // A plain file with the module's name blocks creating the folder below it, which makes this
    // one module fail.
    put(target() + "/Alpha", "a plain file where the module folder should be");
    EXPECT_TRUE(sync_factory_snapshots(source(), target(), "2.0.0", log));
    // The first line is the install message and the second the warning for the failed module; the
    // working module adds none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].first, "WARN");
    EXPECT_TRUE(lines[1].second.startsWith("Factory snapshot sync failed for 'Alpha': "));
    EXPECT_TRUE(QFileInfo::exists(target() + "/Beta/Factory/b.json"));
    // The stamp is written in spite of the failure, so the next start with the same version does
    // not try the failed module again.
    EXPECT_EQ(read_file(target() + "/.factory_version"), "2.0.0");
}

}  // namespace
