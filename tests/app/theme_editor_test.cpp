/*
 * Drives the theme editor inside a real MainAppWindow, with simulated clicks and with its dialogs
 * replaced by lambdas that answer at once. The fixture opens the editor through the window, and
 * tests then look up controls by table key and edit through them. An edit lands in the shared
 * node_constants table straight away, so its effect is checked there, in the window's stylesheet,
 * in the editor's title and dirty state, and, after a save, in the Themes folder. The colour
 * picker is one static hook shared by the colour buttons, so the fixture puts the original back
 * after each test.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest/QTest>

#include "app/main_window.h"
#include "qt_test_support.h"
#include "settings/theme.h"
#include "settings/theme_editor.h"
#include "settings/theme_schema.h"
#include "tools/generator_tovra_duderev/faces/style_registries.h"

using namespace duderev;
using duderev::test::process_events;
using duderev::test::QtFixture;
using duderev::test::read_file;
using Json = nlohmann::ordered_json;
namespace nc = duderev::node_constants;

namespace {

// Counts the refresh walks that reach the main window.
class RefreshCounter : public QWidget, public ThemedWidget {
public:
    using QWidget::QWidget;
    void _apply_theme() override { ++calls; }
    // Compared as a difference around one action, because picks made earlier in a test may already
    // have raised it.
    int calls = 0;
};

// One recorded call of the editor's message dialog; the kind tells a refused path ("warning") from
// a failed write ("error").
struct Message {
    QString kind, title, text;
};

// The dialog lambdas capture this fixture, so they read its members when they are called. A test
// can therefore change close_choice or chosen_path after the editor is open.
class ThemeEditorTest : public QtFixture {
protected:
    void SetUp() override {
        window = std::make_unique<MainAppWindow>();
        // The central widget owns the counter, so the pointer dangles once the window is reset.
        // Sitting below the central widget is also what puts it in the way of the refresh walk.
        counter = new RefreshCounter(window->centralWidget());
    }
    void TearDown() override {
        // The picker outlives the window and the test; without this line the last lambda set by
        // pick() would still answer in the next test.
        ColorButton::picker() = saved_picker;
        window.reset();
        QtFixture::TearDown();
    }

    // Each call installs the default stubs again, so a test that swapped close_prompt for its own
    // lambda gets the counting one back with the next open_editor().
    ThemeEditor* open_editor() {
        window->_show_theme_editor();
        auto* editor = qobject_cast<ThemeEditor*>(window->theme_editor());
        EXPECT_NE(editor, nullptr);
        editor->dialogs.message = [this](QWidget*, const QString& kind, const QString& title, const QString& text) {
            messages.push_back({kind, title, text});
        };
        // Counts the prompts so that a test can tell a silent close from one that asked.
        editor->dialogs.close_prompt = [this](QWidget*) {
            ++prompts;
            return close_choice;
        };
        // Keeps the proposed path for inspection and answers with chosen_path; a null chosen_path
        // acts as a cancelled file dialog.
        editor->dialogs.save_path = [this](QWidget*, const QString&, const QString& seed, const QString&) {
            seen_seed = seed;
            return chosen_path;
        };
        return editor;
    }
    // Finds a control by table key and checks its widget type. A gtest ASSERT can't be used in a
    // function that returns a value, so a wrong key or type is reported here and null still goes
    // back to the caller.
    template <class T>
    T* control(ThemeEditor* editor, const char* key) {
        auto* c = qobject_cast<T*>(editor->control(key));
        EXPECT_NE(c, nullptr) << key;
        return c;
    }
    void pick(ColorButton* button, const QString& hex) {
        // The colour is captured by value, because the lambda stays installed after this call
        // returns. The click that follows runs it synchronously, so the edit is done when pick()
        // ends.
        ColorButton::picker() = [hex](QWidget*, const QString&, bool) { return hex; };
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QString themes_dir() const { return window->app_dir() + "/Themes"; }
    Json settings_on_disk() const { return Json::parse(read_file(window->settings_path()).toStdString()); }
    // The name serves as both file name and theme_name. An ASSERT failing here ends only this
    // helper, not the test that called it.
    void write_user_theme(const QString& name, const Json& colors) {
        QFile f(themes_dir() + "/" + name + ".json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(Json({{"theme_name", name.toStdString()}, {"colors", colors}}).dump()));
    }

    std::unique_ptr<MainAppWindow> window;
    RefreshCounter* counter = nullptr;
    std::vector<Message> messages;
    int prompts = 0;
    // With KeepEditing as the default, a prompt that a test did not expect leaves the editor open,
    // which shows up in its checks.
    ThemeEditor::CloseChoice close_choice = ThemeEditor::CloseChoice::KeepEditing;
    QString chosen_path;
    QString seen_seed;
    // Initialised while the fixture is constructed, before pick() can replace the hook.
    ColorButton::Picker saved_picker = ColorButton::picker();
};

TEST_F(ThemeEditorTest, OpeningAndClosingCleanWritesOnlyTheGeometry) {
    // The whole settings file is kept, so that any key changed by merely opening and closing the
    // editor is noticed.
    const Json before = settings_on_disk();
    ThemeEditor* editor = open_editor();
    EXPECT_EQ(editor->windowTitle(), QString::fromUtf8("Theme Editor \u2014 Tovra Default"));
    EXPECT_FALSE(editor->discard_btn()->isEnabled());
    // A second request must hand back the editor that is already open, not build another one.
    window->_show_theme_editor();
    EXPECT_EQ(window->theme_editor(), editor);

    editor->close();
    process_events();
    EXPECT_EQ(window->theme_editor(), nullptr);
    EXPECT_EQ(prompts, 0);
    Json after = settings_on_disk();
    EXPECT_TRUE(after["theme_editor_geometry"].is_string());
    EXPECT_EQ(after["theme_editor_is_maximized"], false);
    // Both geometry keys come off both sides, since the earlier file may or may not have had them;
    // whatever remains must be equal.
    after.erase("theme_editor_geometry");
    after.erase("theme_editor_is_maximized");
    Json expected = before;
    expected.erase("theme_editor_geometry");
    expected.erase("theme_editor_is_maximized");
    EXPECT_EQ(after, expected);
}

TEST_F(ThemeEditorTest, AnEditRecoloursAtOnceAndDiscardReturnsToTheSnapshot) {
    write_user_theme("Navy", {{"COLOR_BG_MID", "#000040"}});
    // Runs once from the built-in theme and once from a user file, so that Discard is seen to
    // return to the theme that was open. For Navy that is #000040, not the default #2e2e2e. The
    // window existed before Navy.json was written, so switching to it also relies on late files
    // being found.
    for (const char* snapshot : {"Tovra Default", "Navy"}) {
        window->_on_theme_changed(snapshot);
        const QString original = nc::text("COLOR_BG_MID");
        EXPECT_EQ(original, QString(snapshot) == "Navy" ? "#000040" : "#2e2e2e");
        ThemeEditor* editor = open_editor();
        auto* button = control<ColorButton>(editor, "COLOR_BG_MID");
        EXPECT_EQ(button->color_hex(), original);

        pick(button, "#102030");
        EXPECT_EQ(nc::text("COLOR_BG_MID"), "#102030");
        // The table alone could change without a repaint; the stylesheet shows that the edit
        // reached the window.
        EXPECT_TRUE(window->styleSheet().contains("#102030"));
        EXPECT_EQ(editor->windowTitle(), QString::fromUtf8("Theme Editor \u2014 %1 *").arg(snapshot));
        EXPECT_TRUE(editor->discard_btn()->isEnabled());

        QTest::mouseClick(editor->discard_btn(), Qt::LeftButton);
        EXPECT_EQ(nc::text("COLOR_BG_MID"), original) << snapshot;
        EXPECT_EQ(button->color_hex(), original);
        EXPECT_FALSE(window->styleSheet().contains("#102030"));
        EXPECT_EQ(editor->windowTitle(), QString::fromUtf8("Theme Editor \u2014 %1").arg(snapshot));
        EXPECT_FALSE(editor->discard_btn()->isEnabled());
        editor->close();
        process_events();
        // Discard left nothing unsaved, so closing must not have asked.
        EXPECT_EQ(prompts, 0);
    }
}

TEST_F(ThemeEditorTest, ResettingAGradientRestoresBothStopsWithOneCommit) {
    ThemeEditor* editor = open_editor();
    auto* gradient = control<GradientControl>(editor, "NODE_BG_GRADIENT_NORMAL");
    pick(gradient->top, "#ff0000");
    pick(gradient->bottom, "#00ff00");
    // A gradient is stored as a two-element array with the top stop first.
    EXPECT_EQ(nc::get("NODE_BG_GRADIENT_NORMAL"), Json({"#ff0000", "#00ff00"}));

    // Both stops differ from the default here, yet the reset may cost only one refresh: with 5
    // walks before it, 6 are expected after it, not 7.
    const int walks = counter->calls;
    editor->_reset_row("NODE_BG_GRADIENT_NORMAL");
    EXPECT_EQ(counter->calls, walks + 1);
    EXPECT_EQ(nc::get("NODE_BG_GRADIENT_NORMAL"), nc::default_value("NODE_BG_GRADIENT_NORMAL"));
    EXPECT_EQ(gradient->values(), (QStringList{"#2e2e2e", "#1f1f1f"}));
    // Nothing to restore: no commit.
    editor->_reset_row("NODE_BG_GRADIENT_NORMAL");
    EXPECT_EQ(counter->calls, walks + 1);

    auto* corner = control<QComboBox>(editor, "NODE_CORNER_RADIUS");
    EXPECT_EQ(corner->count(), 25);
    corner->setCurrentText("20");
    // The combo box holds text, but the table must get the number 20; the string "20" would not
    // compare equal.
    EXPECT_EQ(nc::get("NODE_CORNER_RADIUS"), Json(20));
    editor->_reset_row("NODE_CORNER_RADIUS");
    EXPECT_EQ(nc::get("NODE_CORNER_RADIUS"), Json(8));
    EXPECT_EQ(corner->currentText(), "8");
}

TEST_F(ThemeEditorTest, AnUnregisteredFontShowsAsAnExtraLastItem) {
    // The theme names a font family the list does not offer. The editor has to show it all the
    // same, or the box would display a font that is not the one in the table.
    write_user_theme("Odd Font", {{"FONT_APP", "No Such Family Qq"}});
    window->_on_theme_changed("Odd Font");
    ThemeEditor* editor = open_editor();
    auto* fonts = control<QComboBox>(editor, "FONT_APP");
    EXPECT_EQ(fonts->itemText(0), "system");
    EXPECT_EQ(fonts->itemText(1), "system-mono");
    EXPECT_EQ(fonts->itemText(fonts->count() - 1), "No Such Family Qq");
    EXPECT_EQ(fonts->currentText(), "No Such Family Qq");
    // The theme sets only FONT_APP, so the other lists must still show their defaults.
    EXPECT_EQ(control<QComboBox>(editor, "FONT_MONO")->currentText(), "system");
    EXPECT_EQ(control<QComboBox>(editor, "KNOB_STYLE")->currentText(), "Zelk Green");
}

TEST_F(ThemeEditorTest, TriggerStyleOffersTheTriggerRegistrySorted) {
    // Registers the style names before the editor opens, so that they are there when its list is
    // filled.
    faces::install_style_registries();
    ThemeEditor* editor = open_editor();
    auto* list = control<QComboBox>(editor, "TRIGGER_STYLE");
    ASSERT_NE(list, nullptr);
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
    EXPECT_EQ(items, (QStringList{"Default Black", "Default Blue", "Default Green", "Default Orange", "Default Pink",
                                  "Default Purple", "Default Red", "Default White", "Default Yellow"}));
    // The current value stands third in the sorted list, so this also shows that the box selects
    // by value instead of resting on its first item.
    EXPECT_EQ(list->currentText(), "Default Green");
}

TEST_F(ThemeEditorTest, SaveChecksWhereTheFileGoes) {
    const QString outside = home.path() + "/elsewhere";
    QDir().mkpath(outside);
    // A link inside the Themes folder that leads out of it. A path through it starts with the
    // right folder as text and still ends up elsewhere, so comparing prefixes would not be enough.
    ASSERT_TRUE(QFile::link(outside, themes_dir() + "/link_out"));
    const QString containment = "Themes must be saved inside your themes folder so they appear in the Themes menu:\n";
    struct Case {
        QString chosen;
        QString theme_name;  // empty: refused
        QString error_start;
    };
    // The theme name comes from the file name: a missing extension is accepted, ".JSON" counts as
    // one, and "  Spaced  " is trimmed to "Spaced". The folders sub/deeper do not exist yet, so
    // saving there has to create them. The refused paths leave the folder directly, through "..",
    // or through the link; the last two yield no usable name.
    const std::vector<Case> cases = {
        {themes_dir() + "/sub/deeper/My Theme.json", "My Theme", ""},
        {themes_dir() + "/Plain", "Plain", ""},
        {themes_dir() + "/Upper.JSON", "Upper", ""},
        {themes_dir() + "/  Spaced  .json", "Spaced", ""},
        {outside + "/Out.json", "", containment},
        {themes_dir() + "/../Escape.json", "", containment},
        {themes_dir() + "/link_out/Linked.json", "", containment},
        {themes_dir() + "/.json", "", "Theme name cannot be empty."},
        {themes_dir() + "/.hidden.json", "", "Theme name cannot be empty."},
    };
    for (const Case& c : cases) {
        messages.clear();
        // A successful save makes the new theme current, so each case first goes back to the same
        // starting point.
        window->_on_theme_changed("Tovra Default");
        ThemeEditor* editor = open_editor();
        // An unsaved edit is needed, or the is_dirty() checks below would say nothing about the
        // save.
        pick(control<ColorButton>(editor, "COLOR_TEXT_DIM"), "#445566");
        chosen_path = c.chosen;
        const bool saved = editor->_on_save();
        EXPECT_EQ(saved, !c.theme_name.isEmpty()) << c.chosen.toStdString();
        if (saved) {
            EXPECT_TRUE(messages.empty());
            EXPECT_FALSE(editor->is_dirty());
            EXPECT_EQ(editor->windowTitle(), QString::fromUtf8("Theme Editor \u2014 %1").arg(c.theme_name));
            EXPECT_EQ(window->settings_manager()->get("current_theme", nullptr), Json(c.theme_name.toStdString()));
            EXPECT_TRUE(window->theme_manager()->themes().count(c.theme_name));
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].kind, "warning");
            EXPECT_EQ(messages[0].title, "Save Theme");
            EXPECT_TRUE(messages[0].text.startsWith(c.error_start)) << messages[0].text.toStdString();
            // A refused save must keep the edits, so that the user can choose another path.
            EXPECT_TRUE(editor->is_dirty());
        }
        // After a refusal the editor is still dirty and would prompt; answering Discard closes it,
        // and the next case gets a fresh editor.
        editor->dialogs.close_prompt = [](QWidget*) { return ThemeEditor::CloseChoice::Discard; };
        editor->close();
        process_events();
    }
    // The message alone does not prove that nothing was written, so each of the three outside
    // targets is looked for on disk. "Themes/../Escape.json" would land directly in the app
    // folder.
    EXPECT_FALSE(QFileInfo::exists(outside + "/Out.json"));
    EXPECT_FALSE(QFileInfo::exists(window->app_dir() + "/Escape.json"));
    EXPECT_FALSE(QFileInfo::exists(outside + "/Linked.json"));
}

TEST_F(ThemeEditorTest, SavedDocumentHoldsEveryThemableKeyAndBecomesCurrent) {
    ThemeEditor* editor = open_editor();
    EXPECT_EQ(editor->snapshot_name(), "Tovra Default");
    // An eight-digit colour, to show that the leading pair survives the trip to the file and back.
    pick(control<ColorButton>(editor, "COLOR_KNOB_FACE"), "#80aabbcc");
    control<QCheckBox>(editor, "NODE_BG_USE_GRADIENT")->setChecked(true);
    chosen_path = themes_dir() + "/Saved One.json";
    ASSERT_TRUE(editor->_on_save());
    // The dialog is seeded with the name of the theme being edited, placed in the Themes folder.
    EXPECT_EQ(seen_seed, themes_dir() + "/Tovra Default.json");

    const Json doc = Json::parse(read_file(chosen_path).toStdString());
    EXPECT_EQ(doc["theme_name"], "Saved One");
    EXPECT_EQ(doc["patch_type"], "theme");
    EXPECT_TRUE(doc["app_version"].is_string());
    const Json& colors = doc["colors"];
    // Equal size here and contains() for each key below together mean that the file holds exactly
    // the themable keys, including those the user never touched.
    EXPECT_EQ(colors.size(), theme_schema::AESTHETIC_KEYS().size());
    for (const std::string& key : theme_schema::AESTHETIC_KEYS()) {
        ASSERT_TRUE(colors.contains(key)) << key;
        // check_value() answers with an empty string when a value is acceptable for its key.
        EXPECT_EQ(theme_schema::check_value(key, colors[key]), "") << key;
    }
    EXPECT_EQ(colors["COLOR_KNOB_FACE"], "#80aabbcc");
    EXPECT_EQ(colors["NODE_BG_USE_GRADIENT"], true);
    // Also shows that saving leaves no helper file beside the theme.
    EXPECT_EQ(QDir(themes_dir()).entryList(QDir::Files), QStringList{"Saved One.json"});

    // Applying the saved theme after another one gives the same values back.
    window->_on_theme_changed("Tovra Default");
    EXPECT_EQ(nc::text("COLOR_KNOB_FACE"), "#0ddf61ff");
    window->_on_theme_changed("Saved One");
    EXPECT_EQ(nc::text("COLOR_KNOB_FACE"), "#80aabbcc");
    EXPECT_TRUE(nc::flag("NODE_BG_USE_GRADIENT"));
}

TEST_F(ThemeEditorTest, AFailedWriteReportsAndLeavesTheOldFile) {
    write_user_theme("Keep", {{"COLOR_BG_MID", "#777777"}});
    const QByteArray old_text = read_file(themes_dir() + "/Keep.json");
    // A folder that already has the target's name makes the write fail whatever the user's
    // permissions are.
    QDir().mkpath(themes_dir() + "/Blocked.json");
    ThemeEditor* editor = open_editor();
    pick(control<ColorButton>(editor, "COLOR_BG_MID"), "#abcdef");
    chosen_path = themes_dir() + "/Blocked.json";
    EXPECT_FALSE(editor->_on_save());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, "error");
    EXPECT_TRUE(messages[0].text.startsWith("Could not write theme file:\n"));
    EXPECT_TRUE(editor->is_dirty());

    // The same editor, still dirty after the failure, now saves over an existing theme without
    // being reopened.
    chosen_path = themes_dir() + "/Keep.json";
    ASSERT_TRUE(editor->_on_save());
    const Json doc = Json::parse(read_file(chosen_path).toStdString());
    EXPECT_EQ(doc["colors"]["COLOR_BG_MID"], "#abcdef");
    EXPECT_NE(read_file(chosen_path), old_text);
    // QDir::Files leaves out the Blocked.json folder, so any remnant of the failed write would
    // show here.
    EXPECT_EQ(QDir(themes_dir()).entryList(QDir::Files), QStringList{"Keep.json"});
}

TEST_F(ThemeEditorTest, ClosingWhileDirtyFollowsTheChoice) {
    struct Case {
        ThemeEditor::CloseChoice choice;
        QString chosen_path;  // for Save; empty cancels the file dialog
        bool closes;
        QString bg_after;
    };
    // Choosing Save and then cancelling the file dialog must act like KeepEditing: the editor
    // stays open and the edit stays in force. Discard brings back #2e2e2e, while a completed save
    // closes the editor and keeps #0f0f0f.
    const std::vector<Case> cases = {
        {ThemeEditor::CloseChoice::KeepEditing, "", false, "#0f0f0f"},
        {ThemeEditor::CloseChoice::Save, "", false, "#0f0f0f"},
        {ThemeEditor::CloseChoice::Discard, "", true, "#2e2e2e"},
        {ThemeEditor::CloseChoice::Save, "Closed.json", true, "#0f0f0f"},
    };
    for (const Case& c : cases) {
        window->_on_theme_changed("Tovra Default");
        prompts = 0;
        ThemeEditor* editor = open_editor();
        pick(control<ColorButton>(editor, "COLOR_BG_MID"), "#0f0f0f");
        close_choice = c.choice;
        chosen_path = c.chosen_path.isEmpty() ? QString() : themes_dir() + "/" + c.chosen_path;
        QTest::mouseClick(editor->done_btn(), Qt::LeftButton);
        process_events();
        EXPECT_EQ(prompts, 1);
        // Once the window has let go of the editor, the local pointer must not be used; that is
        // why only the branch for an open editor touches it.
        EXPECT_EQ(window->theme_editor() == nullptr, c.closes);
        EXPECT_EQ(nc::text("COLOR_BG_MID"), c.bg_after);
        if (!c.closes) {
            EXPECT_TRUE(editor->is_dirty());
            // Closes the leftover editor without changing close_choice; the next open_editor()
            // installs the counting prompt again.
            editor->dialogs.close_prompt = [](QWidget*) { return ThemeEditor::CloseChoice::Discard; };
            editor->close();
            process_events();
        }
    }
}

// Writes three images to /tmp for viewing by eye. The automatic checks cover only that the images
// can be saved and that no horizontal scroll bar is needed at a width of 640.
TEST_F(ThemeEditorTest, Screenshot) {
    window->_on_theme_changed("Midnight");
    ThemeEditor* editor = open_editor();
    editor->resize(640, 720);
    editor->show();
    process_events();
    EXPECT_TRUE(editor->grab().save("/tmp/theme_editor.png"));
    auto* scroll = editor->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // A widget that is not shown reports isVisible() as false, so this check means something only
    // after show() and the event run above.
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    scroll->ensureWidgetVisible(editor->control("NODE_BG_GRADIENT_FLIPPED"));
    process_events();
    EXPECT_TRUE(editor->grab().save("/tmp/theme_editor_mid.png"));
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    process_events();
    EXPECT_TRUE(editor->grab().save("/tmp/theme_editor_end.png"));
    editor->close();
}

}  // namespace
