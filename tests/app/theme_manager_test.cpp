/*
 * Tests the theme path from files on disk to repainted widgets. The fixture writes theme files
 * into a built-in and a user folder below a temporary directory, builds a ThemeManager on them and
 * collects its log lines. Applying a theme changes the shared node_constants table; a separate
 * live-change call then restyles the window, its widgets and the active tool. The first tests
 * cover scanning, sorting, name collisions and the filtering of values, and the later ones the
 * refresh walk and the generated stylesheets.
 */
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QProxyStyle>
#include <QStyle>
#include <QTemporaryDir>

#include <stdexcept>

#include "app/input_filters.h"
#include "qt_test_support.h"
#include "settings/app_paths.h"
#include "settings/theme.h"
#include "settings/theme_schema.h"
#include "tools/base_tool.h"

using namespace duderev;
using duderev::test::QtFixture;
using Json = nlohmann::ordered_json;
namespace nc = duderev::node_constants;

namespace {

class ThemeManagerTest : public QtFixture {
protected:
    // Neither folder exists until write() or a test creates it, so missing folders are the
    // starting state.
    QString internal() const { return dirs.path() + "/internal"; }
    QString user() const { return dirs.path() + "/user"; }

    // Writes `text` at root/relative and sets its modification time.
    QString write(const QString& root, const QString& relative, const QByteArray& text,
                  const QDateTime& mtime = QDateTime()) {
        const QString path = QDir(root).filePath(relative);
        // Creates the root as well as any subfolder, so callers can name nested paths at once.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        // The time is set through a second handle after the first is closed; otherwise flushing
        // the text could stamp the file with the current time again. An invalid date leaves the
        // time of writing.
        if (mtime.isValid()) {
            QFile touch(path);
            EXPECT_TRUE(touch.open(QIODevice::ReadWrite));
            EXPECT_TRUE(touch.setFileTime(mtime, QFileDevice::FileModificationTime));
        }
        return path;
    }
    QString write_theme(const QString& root, const QString& relative, const QString& name, const Json& colors,
                        const QDateTime& mtime = QDateTime()) {
        const Json doc = {{"theme_name", name.toStdString()}, {"colors", colors}};
        return write(root, relative, QByteArray::fromStdString(doc.dump()), mtime);
    }
    // Clears the log first, so that the lines belong to this manager alone. Without a user folder
    // the manager gets an empty path for it.
    std::unique_ptr<ThemeManager> make_manager(bool with_user = true) {
        lines.clear();
        return std::make_unique<ThemeManager>(internal(), with_user ? user() : QString(),
                                              [this](const QString& line) { lines << line; });
    }
    QStringList lines_containing(const QString& part) const { return lines.filter(part); }

    // Removes the folders and their files when the fixture is destroyed.
    QTemporaryDir dirs;
    QStringList lines;
};

TEST_F(ThemeManagerTest, EmptyOrMissingFoldersGiveOnlyTheFallback) {
    // The first pass has no folders at all and the second has empty ones; neither may log
    // anything.
    for (bool create : {false, true}) {
        if (create) {
            QDir().mkpath(internal());
            QDir().mkpath(user());
        }
        auto m = make_manager();
        EXPECT_EQ(m->get_theme_names(), QStringList{"Tovra Default"});
        // In the tree a leaf maps its label to the theme name, while a folder is a nested object.
        EXPECT_EQ(m->get_theme_tree(), Json({{"Tovra Default", "Tovra Default"}}));
        EXPECT_TRUE(lines.isEmpty());
    }
}

TEST_F(ThemeManagerTest, NamesSortNaturallyAndFilesDroppedInLaterShowUp) {
    for (const char* name : {"Theme 10", "theme 2", "Theme 1", "Alpha", "Theme 02b"})
        write_theme(user(), QString(name) + ".json", name, Json::object());
    auto m = make_manager();
    // Numbers sort by value and letters without regard to case. "theme 2" comes before "Theme 02b"
    // because 2 and 02 are equal and the longer name then goes last; plain text order would put
    // "Theme 10" ahead of both "2" and "02b" only by accident of characters.
    EXPECT_EQ(m->get_theme_names(),
              (QStringList{"Alpha", "Theme 1", "theme 2", "Theme 02b", "Theme 10", "Tovra Default"}));
    // Written after the manager was built, so asking for the names has to look at the folder
    // again.
    write_theme(user(), "late.json", "Theme 9", Json::object());
    EXPECT_TRUE(m->get_theme_names().contains("Theme 9"));

    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    // "x007" and "x7" are less in neither direction: the comparison treats them as equal, which
    // keeps it consistent for sorting.
    for (const Case& c : {Case{"Theme 2", "Theme 10", true}, Case{"Theme 10", "Theme 2", false},
                          Case{"9 pastels", "10 pastels", true}, Case{"abc", "ABD", true}, Case{"a", "a1", true},
                          Case{"x007", "x7", false}, Case{"x7", "x007", false}})
        EXPECT_EQ(natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST_F(ThemeManagerTest, BadFilesAreReportedAndSkippedWhileTheRestLoads) {
    write(internal(), "a_broken.json", "{ not json");
    write(internal(), "b_bad_utf8.json", "{\"theme_name\": \"\xff\xfe\", \"colors\": {}}");
    write(internal(), "c_name_number.json", R"({"theme_name": 5, "colors": {}})");
    write(internal(), "d_colors_list.json", R"({"theme_name": "Listy", "colors": []})");
    write(internal(), "e_no_colors.json", R"({"theme_name": "Half"})");
    write(internal(), "f_array.json", R"([1, 2])");
    write(internal(), "g_not_a_theme.txt", R"({"theme_name": "Text", "colors": {}})");
    // The one good file sorts last by name, so a scan in name order that gave up at a bad file
    // would miss it.
    write_theme(internal(), "z_good.json", "Good", Json::object());
    auto m = make_manager();
    QStringList names;
    for (const auto& kv : m->themes()) names << kv.first;
    EXPECT_EQ(names, (QStringList{"Good", "Tovra Default"}));
    // Only four of the seven unusable files are reported. The object without colors, the top-level
    // array and the .txt file are passed over silently, as not being themes at all.
    const QStringList failed = lines_containing("Failed to load theme ");
    EXPECT_EQ(failed.size(), 4) << lines.join("\n").toStdString();
    for (const char* file : {"a_broken.json", "b_bad_utf8.json", "c_name_number.json", "d_colors_list.json"})
        EXPECT_EQ(failed.filter(file).size(), 1) << file;
}

TEST_F(ThemeManagerTest, NewestFileWinsACollisionWithinOneFolderTree) {
    // Both times lie in the past, an hour and a minute ago, so the order does not depend on how
    // fast the test writes.
    const QDateTime old_time = QDateTime::currentDateTime().addSecs(-3600);
    const QDateTime new_time = QDateTime::currentDateTime().addSecs(-60);
    struct Case {
        QDateTime first_time, second_time;
        const char* winner;
        const char* line;
    };
    // The first two cases let the newer file win from either position. With equal times the file
    // met later, b/dup.json, wins and is logged as replacing the other.
    for (const Case& c : {Case{new_time, old_time, "#111111", "is older than"},
                          Case{old_time, new_time, "#222222", "replaces older"},
                          Case{old_time, old_time, "#222222", "replaces older"}}) {
        // Starts each case from an empty tree, so that no file or time is carried over.
        QDir(internal()).removeRecursively();
        write_theme(internal(), "a/dup.json", "Dup", {{"COLOR_BG_MID", "#111111"}}, c.first_time);
        write_theme(internal(), "b/dup.json", "Dup", {{"COLOR_BG_MID", "#222222"}}, c.second_time);
        // No user folder here: both files sit in one tree, where a repeated name counts as a
        // collision.
        auto m = make_manager(false);
        ASSERT_EQ(lines_containing("Theme name collision: 'Dup'").size(), 1) << lines.join("\n").toStdString();
        EXPECT_EQ(lines_containing(c.line).size(), 1);
        m->apply_theme("Dup");
        EXPECT_EQ(nc::text("COLOR_BG_MID"), c.winner);
        // When the later file wins, both folders keep a leaf.
        const Json tree = m->theme_tree();
        EXPECT_TRUE(tree["a"].contains("Dup"));
        EXPECT_EQ(tree["b"].contains("Dup"), QString(c.line) == "replaces older");
    }
}

TEST_F(ThemeManagerTest, UserThemeReplacesBuiltInSilentlyAndFoldersMerge) {
    // Mint exists in both trees under different folders. Both leaves stay in the menu tree, but a
    // leaf holds only a name, so either one leads to the user's version with #bbbbbb.
    write_theme(internal(), "pastels/Mint.json", "Mint", {{"COLOR_BG_MID", "#aaaaaa"}});
    write_theme(internal(), "pastels/Rose.json", "Rose", Json::object());
    write_theme(user(), "mine/Mint.json", "Mint", {{"COLOR_BG_MID", "#bbbbbb"}});
    write_theme(user(), "pastels/Sky.json", "Sky", Json::object());
    // Even the fallback theme can be replaced by a user file of the same name.
    write_theme(user(), "Tovra Default.json", "Tovra Default", {{"COLOR_BG_MID", "#cccccc"}});
    auto m = make_manager();
    // A user theme overriding a built-in one is normal use, unlike two files of one name within
    // the same tree.
    EXPECT_TRUE(lines_containing("collision").isEmpty());
    const Json tree = m->get_theme_tree();
    // Objects in ordered_json compare in order, so this checks the position of the merged entry as
    // well as its presence.
    EXPECT_EQ(tree["pastels"], Json({{"Mint", "Mint"}, {"Rose", "Rose"}, {"Sky", "Sky"}}));
    EXPECT_EQ(tree["mine"], Json({{"Mint", "Mint"}}));
    m->apply_theme("Mint");
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#bbbbbb");
    m->apply_theme("Tovra Default");
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#cccccc");
}

TEST_F(ThemeManagerTest, AFolderWinsOverALeafOfTheSameName) {
    write_theme(internal(), "Dusk.json", "Dusk", {{"COLOR_BG_MID", "#101010"}});
    write_theme(internal(), "Dusk/Inner.json", "Inner", Json::object());
    // Repeats the leaf in the user tree, so that merging the trees is also shown not to overwrite
    // the folder.
    write_theme(user(), "Dusk.json", "Dusk", {{"COLOR_BG_MID", "#101010"}});
    auto m = make_manager();
    const Json tree = m->get_theme_tree();
    ASSERT_TRUE(tree["Dusk"].is_object());
    EXPECT_EQ(tree["Dusk"], Json({{"Inner", "Inner"}}));
    // The theme has lost its place in the tree but must still be found by name.
    m->apply_theme("Dusk");
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#101010");
}

TEST_F(ThemeManagerTest, ApplyRestoresDefaultsAndUnknownNamesFallBack) {
    // A sets two keys that B leaves out; any of them still holding A's value after B is applied
    // would be a leftover.
    write_theme(user(), "A.json", "A", {{"KNOB_STYLE", "Chrome"}, {"COLOR_TEXT_DIM", "#123456"}});
    write_theme(user(), "B.json", "B", {{"COLOR_BG_MID", "#654321"}});
    auto m = make_manager();
    m->apply_theme("A");
    EXPECT_EQ(nc::text("KNOB_STYLE"), "Chrome");
    m->apply_theme("B");
    EXPECT_EQ(nc::text("KNOB_STYLE"), "Zelk Green");
    EXPECT_EQ(nc::text("COLOR_TEXT_DIM"), "#a0a0a0");
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#654321");
    // An unknown name must give the defaults instead of leaving B's colours in place.
    m->apply_theme("No Such Theme");
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#2e2e2e");
    // A file dropped in since the last scan applies at once, whatever the case of its extension.
    write_theme(user(), "sub/Late.JSON", "Late", {{"COLOR_BG_MID", "#0000aa"}});
    m->apply_theme("Late");
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#0000aa");
}

TEST_F(ThemeManagerTest, OnlyThemableKeysOfTheRightKindAreWritten) {
    // The accepted form depends on the key: eight digits are fine for COLOR_KNOB_FACE but not for
    // COLOR_GRID. A corner radius of 0 is a real value and must not be read as unset, and a
    // gradient with a single stop is refused as a whole.
    const Json colors = {
        // Themable and well-formed: written.
        {"COLOR_BG_MID", "#010203"},
        {"COLOR_KNOB_FACE", "#80ff0000"},
        {"NODE_BG_GRADIENT_NORMAL", {"#111111", "#222222"}},
        {"NODE_BG_USE_GRADIENT", true},
        {"NODE_CORNER_RADIUS", 0},
        {"FONT_MONO", "DejaVu Sans Mono"},
        // Themable but of the wrong kind: skipped.
        {"COLOR_BG_DEEP", 12},
        {"COLOR_BG_DARK", "red"},
        {"COLOR_GRID", "#80112233"},
        {"NODE_BG_GRADIENT_FLIPPED", {"#111111"}},
        {"GRID_THICKNESS", 99},
        {"KNOB_STYLE", ""},
        {"LED_STYLE", Json::array()},
        {"FONT_APP", "Evil\"; } QWidget { background: url(x)"},
        {"COLOR_SELECTION", nullptr},
        // Entries that themes may not touch.
        {"ASSET_ENGINE_CORE", "/tmp/evil"},
        {"URL_HOMEPAGE", "http://evil.example/"},
        {"APP_NAME", "Other"},
        {"UI_TICK_INTERVAL_MS", 1},
        {"COLOR_AUDIO", "#000000"},
        // Unknown: ignored.
        {"NOT_AN_ENTRY", "#ffffff"},
    };
    write_theme(user(), "Mixed.json", "Mixed", colors);
    auto m = make_manager();
    // These two are compared with their values from before the theme was applied, not with the
    // table's defaults.
    const Json before_core = nc::get("ASSET_ENGINE_CORE");
    const Json before_url = nc::get("URL_HOMEPAGE");
    m->apply_theme("Mixed");

    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#010203");
    EXPECT_EQ(nc::text("COLOR_KNOB_FACE"), "#80ff0000");
    EXPECT_EQ(nc::get("NODE_BG_GRADIENT_NORMAL"), Json({"#111111", "#222222"}));
    EXPECT_TRUE(nc::flag("NODE_BG_USE_GRADIENT"));
    EXPECT_EQ(nc::integer("NODE_CORNER_RADIUS"), 0);
    EXPECT_EQ(nc::text("FONT_MONO"), "DejaVu Sans Mono");

    for (const char* key : {"COLOR_BG_DEEP", "COLOR_BG_DARK", "COLOR_GRID", "NODE_BG_GRADIENT_FLIPPED",
                            "GRID_THICKNESS", "KNOB_STYLE", "LED_STYLE", "FONT_APP", "COLOR_SELECTION",
                            "APP_NAME", "UI_TICK_INTERVAL_MS", "COLOR_AUDIO"})
        EXPECT_EQ(nc::get(key), nc::default_value(key)) << key;
    EXPECT_EQ(nc::get("ASSET_ENGINE_CORE"), before_core);
    EXPECT_EQ(nc::get("URL_HOMEPAGE"), before_url);
    // Nine values of the wrong kind plus five protected entries make 14 lines; the unknown key
    // adds none, as the next check confirms.
    EXPECT_EQ(lines_containing("Theme 'Mixed'").size(), 14) << lines.join("\n").toStdString();
    EXPECT_TRUE(lines_containing("NOT_AN_ENTRY").isEmpty());
}

TEST_F(ThemeManagerTest, DefaultsSnapshotIsTakenAtCreation) {
    // Set before the manager exists, so it becomes the default that later themes are restored to.
    // The #ffffff set afterwards must not get into that snapshot.
    nc::set("COLOR_BG_MID", "#0a0b0c");
    auto m = make_manager();
    nc::set("COLOR_BG_MID", "#ffffff");
    m->apply_theme("Tovra Default");
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#0a0b0c");
    const Json& cache = m->default_cache();
    // COLOR_AUDIO is in the snapshot although a theme may not set it, so the snapshot covers more
    // than the themable keys.
    for (const char* key : {"COLOR_AUDIO", "COLOR_AUTOLANE_GRID", "NODE_BG_USE_GRADIENT", "TOGGLE_STYLE", "FONT_APP",
                            "GRID_THICKNESS"})
        EXPECT_TRUE(cache.contains(key)) << key;
    // Entries outside the snapshot are not reset when a theme is applied.
    for (const char* key : {"UI_TICK_INTERVAL_MS", "APP_NAME", "URL_HOMEPAGE", "KNOB_WIDTH"})
        EXPECT_FALSE(cache.contains(key)) << key;
}

TEST_F(ThemeManagerTest, FactoryThemesLoadCleanly) {
    lines.clear();
    ThemeManager m(resource_path("settings/themes"), {},
                   [this](const QString& line) { lines << line; });
    const QStringList names = m.get_theme_names();
    // The fallback is listed even without any files, and a missing folder is not logged. At least
    // two names therefore show that the shipped folder was really read.
    EXPECT_GE(names.size(), 2);
    // Values are checked when a theme is applied, so loading alone would not bring out a bad
    // entry.
    for (const QString& name : names) m.apply_theme(name);
    EXPECT_TRUE(lines.isEmpty()) << lines.join("\n").toStdString();
}

// ---- refresh pipeline

class ThemedLabel : public QLabel, public ThemedWidget {
public:
    using QLabel::QLabel;
    // Copies the table value into its text, which shows that the table was already updated when
    // the widget was called.
    void _apply_theme() override {
        ++calls;
        setText(nc::text("COLOR_BG_MID"));
    }
    int calls = 0;
};

// Throws on each refresh, to show that one broken widget does not keep the others from being
// restyled.
class FailingThemed : public QWidget, public ThemedWidget {
public:
    using QWidget::QWidget;
    void _apply_theme() override {
        ++calls;
        throw std::runtime_error("broken widget");
    }
    int calls = 0;
};

// Does not derive from ThemedWidget, so the refresh can reach its method only by name through Qt's
// meta-object. That needs Q_OBJECT, and with it the moc include at the end of this source file.
class SlotThemed : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    Q_INVOKABLE void _apply_theme() { ++calls; }
    int calls = 0;
};

class ThemingTool : public BaseTool {
public:
    using BaseTool::BaseTool;
    // Says that this tool wants the call; the method below is what the refresh then has to run.
    bool offers_apply_theme_to_widgets() const override { return true; }
    void apply_theme_to_widgets() override { ++calls; }
    int calls = 0;
};

TEST_F(ThemeManagerTest, LiveChangeRestylesWindowWidgetsAndTool) {
    write_theme(user(), "Blue.json", "Blue", {{"COLOR_BG_MID", "#000080"}});
    auto m = make_manager();
    QMainWindow window;
    auto* central = new QWidget(&window);
    window.setCentralWidget(central);
    // Created before the label, so a walk in child order meets the throwing widget first.
    auto* failing = new FailingThemed(central);
    auto* label = new ThemedLabel(central);
    // Nested below the label, so the walk must go further down than the direct children of the
    // central widget.
    auto* slot = new SlotThemed(label);
    ThemingTool tool(nullptr, central);

    // Changes the table only. The counts of exactly 1 below, taken after both calls, show that the
    // widgets are refreshed once, not once per call.
    m->apply_theme("Blue");
    m->apply_live_theme_change(&window, &tool);
    EXPECT_EQ(failing->calls, 1);
    EXPECT_EQ(label->calls, 1);
    EXPECT_EQ(label->text(), "#000080");
    EXPECT_EQ(slot->calls, 1);
    EXPECT_EQ(tool.calls, 1);
    // The test never names the central widget; the refresh does.
    EXPECT_EQ(central->objectName(), "MainAppWindow");
    EXPECT_TRUE(window.styleSheet().contains("background-color: #000080"));
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");

    m->apply_theme("Tovra Default");
    // With no active tool the rest of the window must still be refreshed.
    m->apply_live_theme_change(&window, nullptr);
    EXPECT_EQ(label->text(), "#2e2e2e");
    EXPECT_FALSE(window.styleSheet().contains("#000080"));
}

TEST_F(ThemeManagerTest, ThemedStyleKeepsTheTooltipDelayProxy) {
    // Starts from a base style other than Fusion, so that the change of base below can be seen.
    install_tooltip_delay_style("Windows");
    QStyle* proxy = QApplication::style();
    ASSERT_NE(qobject_cast<TooltipDelayStyle*>(proxy), nullptr);
    QWidget window;
    // The second pass finds Fusion already in place and must neither replace the proxy nor lose
    // its delay.
    for (int pass = 0; pass < 2; ++pass) {
        ThemeManager::apply_theme_stylesheet(&window);
        EXPECT_EQ(QApplication::style(), proxy);
        // The base below the proxy is exchanged while the proxy object itself stays, which is what
        // keeps the tooltip delay of 2000 ms.
        EXPECT_EQ(qobject_cast<QProxyStyle*>(proxy)->baseStyle()->name().toLower(), "fusion");
        EXPECT_EQ(proxy->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 2000);
    }
}

TEST_F(ThemeManagerTest, GlobalStylesheetFollowsTheTable) {
    // Changes the table directly, with no manager or theme involved, as the stylesheet is built
    // from the current table values.
    nc::set("COLOR_TOOLTIP_BG", "#123123");
    nc::set("COLOR_CONTROL", "#00aa00");
    nc::set("FONT_APP", "DejaVu Serif");
    const QString css = ThemeManager::theme_stylesheet();
    EXPECT_TRUE(css.contains("QToolTip {\n    background-color: #123123;"));
    EXPECT_TRUE(css.contains("QSlider::groove:horizontal { background: #00aa00;"));
    EXPECT_TRUE(css.contains("font-family: \"DejaVu Serif\""));
    EXPECT_TRUE(css.contains("padding: 4px 6px; border-radius: 4px;"));
    // A placeholder left in the text would mean that a colour name was not substituted.
    EXPECT_FALSE(css.contains("{MID}"));
}

TEST_F(ThemeManagerTest, ComboStylesheetDefaultsAndOptions) {
    // The arguments are background, text, border, hover background and hover text, in the same
    // order as the fields set further down. The scroll bar colours are derived from them: the
    // track takes the background #101010, the handle the border #505050, and the hovered handle
    // #404040.
    const QString plain = combo_stylesheet("#101010", "#e0e0e0", "#505050", "#404040", "#ffffff");
    for (const char* part :
         {"background-color: #101010; color: #e0e0e0; border: 1px solid #505050; border-radius: 2px; font-size: 10px;",
          "padding: 4px; combobox-popup: 0;", "QComboBox::drop-down { border: none; width: 0px; }",
          "QAbstractItemView::item { padding: 4px; }",
          "item:selected { background-color: #404040; color: #ffffff; }",
          "QScrollBar:vertical { background: #101010; width: 10px;",
          "QScrollBar::handle:vertical { background: #505050; min-height: 20px; border-radius: 3px; margin: 1px; }",
          "QScrollBar::handle:vertical:hover { background: #404040; }"})
        EXPECT_TRUE(plain.contains(part)) << part;
    // Without a font weight the property is left out entirely instead of being written with an
    // empty value.
    EXPECT_FALSE(plain.contains("font-weight"));

    // Repeats the five colours and then sets each option away from its default. Showing the
    // drop-down removes the zero width, and its left border reuses the border colour #505050. The
    // popup text and the scroll track stop following the main colours once they have values of
    // their own.
    ComboStyle s;
    s.background = "#101010";
    s.text = "#e0e0e0";
    s.border = "#505050";
    s.hover_background = "#404040";
    s.hover_text = "#ffffff";
    s.hide_dropdown = false;
    s.dropdown_left_border = true;
    s.font_weight = "bold";
    s.popup_text = "#abcdef";
    s.scroll_track = "#010101";
    s.scroll_width_px = 8;
    const QString custom = combo_stylesheet(s);
    for (const char* part :
         {"QComboBox::drop-down { border: none; border-left: 1px solid #505050; }", "font-weight: bold;",
          "QComboBox QAbstractItemView { background-color: #101010; color: #abcdef;",
          "QScrollBar:vertical { background: #010101; width: 8px;"})
        EXPECT_TRUE(custom.contains(part)) << part;
}

}  // namespace

#include "theme_manager_test.moc"
