// The assistant's theme tools over the real main window and a temporary user
// Themes folder: value checks, the theme file they write, overwrite and
// rename rules, and that an applied theme restyles the window.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDirIterator>
#include <QImage>

#include "qt_test_support.h"
#include "tool_window_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/claude/patch_themes.h"
#include "tools/generator_tovra_duderev/claude/tools.h"
#include "settings/version.h"
#include "tools/generator_tovra_duderev/node_constants.h"

using namespace duderev;
using namespace duderev::claude;
using duderev::test::process_events;
using duderev::test::QtFixture;
using duderev::test::read_file;
using duderev::test::ShownToolWindow;
namespace nc = duderev::node_constants;

namespace {

// Runs the tools through dispatch on the canvas of a tool inside a shown main window, because they
// reach the theme manager from there. Tests then look at the files on disk, the tool replies and
// the live look, which can differ when only one of them was updated.
class ClaudeThemesTest : public QtFixture {
protected:
    void SetUp() override {
        shown = std::make_unique<ShownToolWindow>();
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use the
        // tool without checking it.
        ASSERT_NE(shown->tool, nullptr);
        themes_dir = home.app_dir() + "/Themes";
        // Makes sure the manager really works in the temporary home before any test writes,
        // overwrites or renames a theme there.
        ASSERT_EQ(shown->window.theme_manager()->user_dir(), themes_dir);
    }
    void TearDown() override {
        // The window is destroyed before the base fixture takes down what it runs on.
        shown.reset();
        QtFixture::TearDown();
    }
    Json call(const std::string& name, const Json& input) {
        static const SchemaMap none;
        return dispatch(name, input, shown->tool->canvas, none);
    }
    // Writes behind the theme manager's back, as a user copying a file in would. A test that needs
    // the manager to know the theme must call load_themes afterwards. The assertion inside ends
    // only this helper, not the calling test.
    void write_file(const QString& relative, const Json& doc) {
        const QString path = themes_dir + "/" + relative;
        // Creates subfolders such as "Mine" on the way, since opening a file for writing does not
        // make its folder.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(doc.dump()));
    }
    static Json theme_doc(const std::string& name, Json colors) {
        return Json{{"theme_name", name}, {"patch_type", "theme"}, {"colors", std::move(colors)}};
    }
    // Lists whatever lies in the folder and its subfolders, including backups, so an exact
    // comparison also catches leftovers.
    QStringList files() const {
        QStringList out;
        QDirIterator it(themes_dir, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) out << QDir(themes_dir).relativeFilePath(it.next());
        // The directory iterator promises no order, so sorting is needed for comparison with a
        // fixed list.
        out.sort();
        return out;
    }
    std::unique_ptr<ShownToolWindow> shown;
    QString themes_dir;
};

// The form a value must have depends on its key: "#ff112233" passes for COLOR_KNOB_FACE and fails
// for COLOR_BG_MID, and "#112233" the other way round. Whole numbers must be integers in the Json
// itself, so 2.0 and true are refused although both could be converted.
TEST_F(ClaudeThemesTest, EveryRefusedValueIsReportedAndNothingIsWritten) {
    struct Case {
        const char* key;
        Json value;
        // Compared as a prefix, so the two messages that go on to list the options are cut short
        // here and do not change with each new style or font.
        std::string error;  // empty: the value passes
    };
    const std::vector<Case> cases = {
        {"COLOR_AUDIO", "#112233", "COLOR_AUDIO: functional key — not themeable (signal-flow legibility); remove it."},
        {"COLOR_NOPE", "#112233", "COLOR_NOPE: not a themeable key (see list_theme_vocabulary)."},
        {"GRID_THICKNESS", 9, "GRID_THICKNESS: 9 out of range [1, 8]"},
        {"GRID_THICKNESS", true, "GRID_THICKNESS: expected an integer, got True"},
        {"GRID_THICKNESS", 2.0, "GRID_THICKNESS: expected an integer, got 2.0"},
        {"NODE_CORNER_RADIUS", 0, ""},
        {"COLOR_KNOB_FACE", "#112233", "COLOR_KNOB_FACE: expected an '#AARRGGBB' colour (alpha-first), got '#112233'"},
        {"COLOR_KNOB_FACE", "#ff112233", ""},
        {"COLOR_BG_MID", "#ff112233", "COLOR_BG_MID: expected a '#RRGGBB' colour, got '#ff112233'"},
        {"COLOR_BG_MID", "#AbCdEf", ""},
        {"NODE_BG_GRADIENT_NORMAL", Json::array({"#111111", "#222222", "#333333"}),
         "NODE_BG_GRADIENT_NORMAL: expected a 2-item ['#TOP','#BOTTOM'] gradient, got ['#111111', '#222222', "
         "'#333333']"},
        {"NODE_BG_GRADIENT_NORMAL", Json::array({"#111111", "#ff222222"}),
         "NODE_BG_GRADIENT_NORMAL: expected a 2-item ['#TOP','#BOTTOM'] gradient, got ['#111111', '#ff222222']"},
        {"NODE_BG_GRADIENT_NORMAL", Json::array({"#111111", "#222222"}), ""},
        {"KNOB_STYLE", "default green", "KNOB_STYLE: 'default green' is not a registered style (options: ['Default "
                                        "Black', "},
        {"KNOB_STYLE", "Default Green", ""},
        {"TOGGLE_STYLE", "Basic 3 Pink", ""},
        {"KNOB_STYLE", 3, "KNOB_STYLE: expected a style name string, got 3"},
        {"FONT_APP", "system-mono", ""},
        {"FONT_APP", "Nowhere Sans", "FONT_APP: 'Nowhere Sans' is not a bundled font (options: ['system', "
                                     "'system-mono'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
        // One good value beside the tested one: a single refusal stops the whole map.
        const Json r = call("write_theme", {{"name", "Probe"}, {"colors", {{"COLOR_SELECTION", "#00ff00"}, {c.key, c.value}}}});
        if (c.error.empty()) {
            EXPECT_EQ(r["ok"], true) << r.dump();
            // Two keys are the good COLOR_SELECTION and the tested one.
            EXPECT_EQ(r["keys_written"], 2);
            // The file must go before the next case, because a refused case checks that no
            // Probe.json exists.
            ASSERT_TRUE(QFile::remove(themes_dir + "/Probe.json"));
            // The result is not checked, since a backup need not exist.
            QFile::remove(themes_dir + "/Probe.json.bak");
            continue;
        }
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["wrote"], false);
        // Exactly one error: the good value beside the tested one must not be reported.
        ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
        EXPECT_EQ(r["errors"][0].get<std::string>().rfind(c.error, 0), 0u) << r["errors"][0];
        EXPECT_FALSE(QFileInfo::exists(themes_dir + "/Probe.json"));
    }
    // Every error of a map is listed, in the order passed.
    const Json r = call("write_theme", {{"name", "Probe"}, {"colors", {{"COLOR_MIDI", "#000000"}, {"GRID_THICKNESS", 0}}}});
    // The first error is for COLOR_MIDI, a key refused whatever its value; checking goes on past
    // it and also finds that 0 is below the range of 1 to 8.
    ASSERT_EQ(r["errors"].size(), 2u);
    EXPECT_EQ(r["errors"][1], "GRID_THICKNESS: 0 out of range [1, 8]");
    EXPECT_EQ(r["note"], "Nothing written. Fix the values (list_theme_vocabulary has the allowed types/options) and retry.");
}

// These refusals answer with a single "error" text, unlike bad values, which come as an "errors"
// list.
TEST_F(ClaudeThemesTest, RefusedNamesAndMapsAnswerTheirError) {
    struct Case {
        Json input;
        std::string error;
    };
    // "../up" is refused because of its slash, so the name is never used as a path.
    const std::string chars = "theme name contains invalid characters (/ \\ : * ? \" < > |)";
    for (const Case& c : std::vector<Case>{
             {{{"name", "   "}, {"colors", {{"COLOR_BG_MID", "#000000"}}}}, "a non-empty theme name is required"},
             {{{"name", 7}, {"colors", {{"COLOR_BG_MID", "#000000"}}}}, "a non-empty theme name is required"},
             {{{"name", "../up"}, {"colors", {{"COLOR_BG_MID", "#000000"}}}}, chars},
             {{{"name", "a|b"}, {"colors", {{"COLOR_BG_MID", "#000000"}}}}, chars},
             {{{"name", "Fine"}, {"colors", Json::object()}}, "write_theme needs a non-empty 'colors' object"},
             {{{"name", "Fine"}, {"colors", Json::array({"#000000"})}}, "write_theme needs a non-empty 'colors' object"},
         })
        EXPECT_EQ(call("write_theme", c.input)["error"], c.error) << c.input.dump();
    // Checked once after all cases: no file of any name was written, not just none under the
    // expected one.
    EXPECT_TRUE(files().isEmpty());
}

TEST_F(ClaudeThemesTest, WrittenThemeFileHasItsKeyOrderIndentAndTextAsItIs) {
    // Outer spaces are trimmed but an extension is not. The ".json" belongs to the name, so the
    // file on disk ends in ".json.json" and the theme is later asked for with one ".json".
    const Json r = call("write_theme", {{"name", "  Nuit Étoilée.json "},
                                        {"colors", {{"GRID_THICKNESS", 3}, {"COLOR_BG_MID", "#102030"}}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["saved"], "Nuit Étoilée.json");
    EXPECT_EQ(r["activated"], false);
    EXPECT_EQ(r["note"], "Saved to your Themes folder; apply it with apply_theme or the Theme menu.");
    // A partial map is fine; the rest is listed, sorted.
    const auto& missing = r["missing_aesthetic_keys"];
    EXPECT_FALSE(std::count(missing.begin(), missing.end(), Json("COLOR_BG_MID")));
    EXPECT_TRUE(std::count(missing.begin(), missing.end(), Json("COLOR_SELECTION")));
    EXPECT_TRUE(std::is_sorted(missing.begin(), missing.end()));

    EXPECT_EQ(files(), QStringList{"Nuit Étoilée.json.json"});
    const QString text = read_file(themes_dir + "/Nuit Étoilée.json.json");
    // The whole text is fixed: two-space indent, accented letters unescaped, no line end after the
    // last brace, and the colours in the order passed instead of sorted. The version is asked for
    // at run time, so a new release does not break the test.
    const std::string expected = "{\n  \"theme_name\": \"Nuit Étoilée.json\",\n  \"patch_type\": \"theme\",\n"
                                 "  \"app_version\": \"" + get_app_version().toStdString() +
                                 "\",\n  \"colors\": {\n    \"GRID_THICKNESS\": 3,\n    \"COLOR_BG_MID\": \"#102030\"\n  }\n}";
    EXPECT_EQ(text.toStdString(), expected);

    // The manager serves it at once.
    const Json stored = call("get_theme", {{"name", "Nuit Étoilée.json"}});
    // "stored" marks colours read from a saved theme; asking without a name gives the "live" ones.
    EXPECT_EQ(stored["source"], "stored");
    EXPECT_EQ(stored["colors"], (Json{{"GRID_THICKNESS", 3}, {"COLOR_BG_MID", "#102030"}}));
}

TEST_F(ClaudeThemesTest, OverwriteReplacesTheFileThatDeclaresTheNameAndKeepsTheOldOne) {
    // The file name differs from the declared name on purpose: the file to overwrite is found by
    // its "theme_name", not by its path.
    write_file("Mine/Older.json", theme_doc("Dusk", {{"COLOR_BG_MID", "#111111"}}));
    // The file was written directly, so the manager has to scan the folder before it can list
    // "Dusk".
    shown->window.theme_manager()->load_themes();
    // A subfolder theme is not at the top level: it counts as factory for display.
    const Json listed = call("list_themes", Json::object());
    bool seen = false;
    for (const Json& t : listed["themes"])
        if (t["name"] == "Dusk") {
            seen = true;
            EXPECT_EQ(t["origin"], "factory");
        }
    // Without this, a list that lacks "Dusk" would pass, because the loop would check nothing.
    EXPECT_TRUE(seen) << listed.dump();

    const Json r = call("write_theme", {{"name", "Dusk"}, {"colors", {{"COLOR_BG_MID", "#222222"}}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    // No "Dusk.json" appears at the top level: the new colours go into the old file in its
    // subfolder, and the former content stays beside it as ".bak".
    EXPECT_EQ(files(), (QStringList{"Mine/Older.json", "Mine/Older.json.bak"}));
    EXPECT_EQ(Json::parse(read_file(themes_dir + "/Mine/Older.json").toStdString())["colors"]["COLOR_BG_MID"], "#222222");
    EXPECT_EQ(Json::parse(read_file(themes_dir + "/Mine/Older.json.bak").toStdString())["colors"]["COLOR_BG_MID"],
              "#111111");
    EXPECT_EQ(call("get_theme", {{"name", "Dusk"}})["colors"]["COLOR_BG_MID"], "#222222");

    // A new name lands at the top level and shows as a user theme.
    ASSERT_EQ(call("write_theme", {{"name", "Dawn"}, {"colors", {{"COLOR_BG_MID", "#333333"}}}})["ok"], true);
    EXPECT_TRUE(QFileInfo::exists(themes_dir + "/Dawn.json"));
    for (const Json& t : call("list_themes", Json::object())["themes"])
        if (t["name"] == "Dawn") EXPECT_EQ(t["origin"], "user");
}

TEST_F(ClaudeThemesTest, AFailedWriteLeavesTheStoredThemeWhole) {
    write_file("Dusk.json", theme_doc("Dusk", {{"COLOR_BG_MID", "#111111"}}));
    // Kept as text to compare the whole file later, so even a change of layout by the failed write
    // would show.
    const auto before = read_file(themes_dir + "/Dusk.json");
    // The temporary file cannot be made: a folder holds its name.
    ASSERT_TRUE(QDir().mkpath(themes_dir + "/Dusk.json.tmp"));
    const Json r = call("write_theme", {{"name", "Dusk"}, {"colors", {{"COLOR_BG_MID", "#222222"}}}});
    EXPECT_EQ(r["error"].get<std::string>().rfind("write failed: ", 0), 0u) << r.dump();
    // A failed write is reported with "error" and no "ok" key at all, so a caller must not expect
    // ok = false here.
    EXPECT_FALSE(r.contains("ok"));
    EXPECT_EQ(read_file(themes_dir + "/Dusk.json"), before);
    // Clears the first obstacle so that the rename is blocked only by the one made for its new
    // name.
    ASSERT_TRUE(QDir(themes_dir + "/Dusk.json.tmp").removeRecursively());
    // The same for a rename: the source stays.
    ASSERT_TRUE(QDir().mkpath(themes_dir + "/Dawn.json.tmp"));
    const Json renamed = call("rename_theme", {{"old_name", "Dusk"}, {"new_name", "Dawn"}});
    EXPECT_EQ(renamed["error"].get<std::string>().rfind("couldn't write 'Dawn': ", 0), 0u) << renamed.dump();
    // Shows the order inside a rename: the new file has to be written before the old one is
    // removed. The other way round, a failed write would lose the theme.
    EXPECT_EQ(read_file(themes_dir + "/Dusk.json"), before);
    EXPECT_FALSE(QFileInfo::exists(themes_dir + "/Dawn.json"));
}

// Searches subfolders for files that declare the name and picks by modification time, with the
// path deciding ties.
TEST_F(ClaudeThemesTest, ExistingThemeFileTakesTheNewestDeclaration) {
    write_file("a/One.json", theme_doc("Twin", Json::object()));
    write_file("b/Two.json", theme_doc("Twin", Json::object()));
    // This one is valid Json but a text, and Broken.json is no Json at all. Neither may stop the
    // search or raise an error. Writing it also creates the folder "c" that the next file needs.
    write_file("c/Bad.json", Json("not an object"));
    QFile broken(themes_dir + "/c/Broken.json");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("{ not json");
    broken.close();
    // Both files get this same time. Left alone, they could differ by the moment between the two
    // writes and there would be no tie to test.
    const QDateTime older = QDateTime::currentDateTime().addSecs(-60);
    for (const QString& f : {QStringLiteral("a/One.json"), QStringLiteral("b/Two.json")}) {
        QFile file(themes_dir + "/" + f);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(older, QFileDevice::FileModificationTime));
    }
    // Equal times: the first path wins.
    EXPECT_EQ(_existing_theme_file(themes_dir, "Twin"), themes_dir + "/a/One.json");
    QFile two(themes_dir + "/b/Two.json");
    ASSERT_TRUE(two.open(QIODevice::ReadWrite));
    // Now 60 seconds newer than a/One.json, so the time outweighs the path order.
    ASSERT_TRUE(two.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime));
    EXPECT_EQ(_existing_theme_file(themes_dir, "Twin"), themes_dir + "/b/Two.json");
    // Names match by exact case, and no match gives an empty path, as does a missing folder.
    EXPECT_EQ(_existing_theme_file(themes_dir, "twin"), QString());
    EXPECT_EQ(_existing_theme_file(themes_dir + "/missing", "Twin"), QString());
}

TEST_F(ClaudeThemesTest, ApplyNeedsTheExactNameAndSwitchesTheLiveTheme) {
    // Only the case differs from "Graphite". The refusal lists the available names, so the caller
    // can retry with the right one.
    const Json wrong = call("apply_theme", {{"name", "graphite"}});
    EXPECT_EQ(wrong["error"], "no theme named 'graphite'");
    const auto& available = wrong["available"];
    EXPECT_TRUE(std::count(available.begin(), available.end(), Json("Graphite")));
    EXPECT_TRUE(std::count(available.begin(), available.end(), Json("Tovra Default")));

    EXPECT_EQ(call("apply_theme", {{"name", "Graphite"}}), (Json{{"ok", true}, {"applied", "Graphite"}}));
    // The live constants are changed, not just the setting checked next, which is what restores
    // the choice later.
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#333333");
    EXPECT_EQ(shown->window.settings_manager()->get("current_theme"), "Graphite");
    const Json listed = call("list_themes", Json::object());
    EXPECT_EQ(listed["active"], "Graphite");
    // Checks each entry, so a second theme still marked active would fail.
    for (const Json& t : listed["themes"]) EXPECT_EQ(t["active"], t["name"] == "Graphite");

    const Json live = call("get_theme", Json::object());
    EXPECT_EQ(live["source"], "live");
    // Live colours carry no name, even right after a named theme was applied; the active name is
    // in list_themes.
    EXPECT_EQ(live["name"], nullptr);
    EXPECT_EQ(live["colors"]["COLOR_BG_MID"], "#333333");
    // The live set also holds functional keys, which write_theme refuses. Its colours can't be
    // passed back to write_theme unfiltered.
    EXPECT_TRUE(live["colors"].contains("COLOR_AUDIO"));
}

TEST_F(ClaudeThemesTest, RenameMovesUserThemesOnlyAndKeepsTheActiveOneApplied) {
    // With "activate" one call both saves and applies, and the note says so.
    ASSERT_EQ(call("write_theme", {{"name", "Dusk"}, {"colors", {{"COLOR_BG_MID", "#123456"}}}, {"activate", true}})["note"],
              "Saved to your Themes folder and applied.");
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#123456");
    // Exists only as a name that is taken, for the clash case below, and is renamed itself at the
    // end.
    write_file("Other.json", theme_doc("Other", Json::object()));

    struct Case {
        Json input;
        std::string error;
    };
    // New names are trimmed before they are compared, so " Dusk " counts as the same name. Name
    // errors begin with "old name: " or "new name: " because the call carries two names.
    for (const Case& c : std::vector<Case>{
             {{{"old_name", "Tovra Default"}, {"new_name", "Mine"}},
              "'Tovra Default' is a built-in theme (or doesn't exist) — only user themes can be renamed. Use "
              "write_theme to save a copy under a new name."},
             {{{"old_name", "Graphite"}, {"new_name", "Mine"}},
              "'Graphite' is a built-in theme (or doesn't exist) — only user themes can be renamed. Use write_theme to "
              "save a copy under a new name."},
             {{{"old_name", "Dusk"}, {"new_name", "Other"}}, "a theme named 'Other' already exists — choose a different name"},
             {{{"old_name", "Dusk"}, {"new_name", " Dusk "}}, "the new name is the same as the old name"},
             {{{"old_name", "Dusk"}, {"new_name", "a:b"}},
              "new name: theme name contains invalid characters (/ \\ : * ? \" < > |)"},
             {{{"old_name", ""}, {"new_name", "x"}}, "old name: a non-empty theme name is required"},
         })
        EXPECT_EQ(call("rename_theme", c.input)["error"], c.error) << c.input.dump();

    const Json r = call("rename_theme", {{"old_name", "Dusk"}, {"new_name", "Evening"}});
    // The whole reply is compared. "was_active" tells the state before the rename and "reapplied"
    // what was done about it.
    EXPECT_EQ(r, (Json{{"ok", true}, {"renamed_from", "Dusk"}, {"renamed_to", "Evening"}, {"was_active", true},
                       {"reapplied", true}}));
    // The old file is gone and no backup is left, unlike an overwrite.
    EXPECT_EQ(files(), (QStringList{"Evening.json", "Other.json"}));
    const Json doc = Json::parse(read_file(themes_dir + "/Evening.json").toStdString());
    EXPECT_EQ(doc["theme_name"], "Evening");
    // The rename keeps the key order of the file, with the name first.
    EXPECT_EQ(doc.begin().key(), "theme_name");
    // The setting has to follow the rename, or it would go on naming a theme that no longer
    // exists.
    EXPECT_EQ(shown->window.settings_manager()->get("current_theme"), "Evening");
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#123456");

    // An inactive theme is renamed without touching the live look.
    EXPECT_EQ(call("rename_theme", {{"old_name", "Other"}, {"new_name", "Else"}})["reapplied"], false);
    // Still "Evening": renaming another theme must not switch to it.
    EXPECT_EQ(shown->window.settings_manager()->get("current_theme"), "Evening");
}

TEST_F(ClaudeThemesTest, VocabularyAnnotatesStylesByTheColourTheyPaint) {
    const Json v = call("list_theme_vocabulary", Json::object());
    ASSERT_EQ(v["ok"], true);
    // Flattens the categories into one lookup by key, so the checks don't depend on which category
    // a key is listed in.
    std::map<std::string, Json> keys;
    for (const Json& cat : v["categories"])
        for (const Json& k : cat["keys"]) keys[k["key"]] = k;
    EXPECT_EQ(keys["GRID_THICKNESS"]["range"], Json::array({1, 8}));
    EXPECT_EQ(keys["FONT_APP"]["options"][0], "system");
    struct Case {
        const char* key;
        const char* style;
        const char* accent;
    };
    // An accent is "theme", a fixed "#rrggbb" colour or "fixed". The style's name does not decide
    // which: "Default Green" is "theme" for knobs while "TL Standard 1 Green" is "#00e700" and
    // "Zelk Green" is "fixed".
    for (const Case& c : {Case{"KNOB_STYLE", "Default Green", "theme"}, Case{"KNOB_STYLE", "Default Pink", "#ff007f"},
                          Case{"KNOB_STYLE", "TL Standard 1 Green", "#00e700"},
                          Case{"KNOB_STYLE", "TL Standard 3 Green", "#0bff6d"},
                          Case{"KNOB_STYLE", "Zelk Green", "fixed"}, Case{"BUTTON_STYLE", "Default Green", "theme"},
                          Case{"BUTTON_STYLE", "Ilvane 1 Green", "#00ff66"},
                          Case{"TOGGLE_STYLE", "Basic 4 Green", "#0bff6d"}, Case{"TOGGLE_STYLE", "TLZ Pink", "fixed"},
                          Case{"BUTTON_STYLE", "Default Pink", "#ff007f"}, Case{"LED_STYLE", "Default Pink", "#ff007f"},
                          Case{"LED_STYLE", "Default Green", "theme"}, Case{"TRIGGER_STYLE", "Default Pink", "#ff007f"},
                          Case{"TRIGGER_STYLE", "Default Blue", "#00f3ff"}}) {
        // Indexing the map with a missing key would quietly create an empty entry, so a missing
        // key is reported by name first.
        ASSERT_TRUE(keys.count(c.key)) << c.key;
        EXPECT_EQ(keys[c.key]["option_accents"][c.style], c.accent) << c.key << " " << c.style;
    }
    const Json& options = keys["KNOB_STYLE"]["options"];
    // An exact count: adding or removing a knob style means updating it. The same goes for the
    // functional keys below.
    EXPECT_EQ(options.size(), 37u);
    EXPECT_TRUE(std::is_sorted(options.begin(), options.end()));
    EXPECT_EQ(v["functional_keys_readonly"].size(), 12u);
}

TEST_F(ClaudeThemesTest, ACanvasOutsideTheMainWindowGetsTheNonRetryableError) {
    // Built alone, with no main window around it from which a theme manager could be reached.
    canvas::DuderevCanvas loose;
    static const SchemaMap none;
    for (const char* tool : {"list_themes", "get_theme", "list_theme_vocabulary", "write_theme", "apply_theme",
                             "rename_theme"}) {
        // The empty input would be refused by write_theme for its missing name. Getting the
        // internal error instead shows that the theme system is looked for before the input is
        // checked.
        const Json r = dispatch(tool, Json::object(), &loose, none);
        // Tells the caller that sending the same call again cannot help.
        EXPECT_EQ(r["retryable"], false) << tool;
        EXPECT_EQ(r["error"].get<std::string>().rfind("internal: the theme system isn't reachable from here", 0), 0u);
    }
}

TEST_F(ClaudeThemesTest, AnAppliedThemeRestylesTheWindow) {
    QWidget& window = shown->window;
    // Taken before the theme is written, because the call below also activates it.
    const QImage before = window.grab().toImage();
    const Json r = call("write_theme", {{"name", "Violet Hour"},
                                        {"colors",
                                         {{"COLOR_BG_DARK", "#2a0a3a"},
                                          {"COLOR_BG_MID", "#4a1a6a"},
                                          {"COLOR_BG_DEEP", "#1a0020"},
                                          {"COLOR_SELECTION", "#ff00aa"},
                                          {"KNOB_STYLE", "Default Pink"}}},
                                        {"activate", true}});
    ASSERT_EQ(r["activated"], true) << r.dump();
    // Lets pending style and paint events run, so the second picture shows the finished look.
    process_events();
    const QImage after = window.grab().toImage();
    // The pictures are for looking at by eye; whether saving works does not affect the result.
    after.save("/tmp/claude_theme_applied.png");
    before.save("/tmp/claude_theme_before.png");
    // The loop uses the same coordinates in both pictures, so a different size would make the
    // comparison meaningless or read outside one of them.
    ASSERT_EQ(before.size(), after.size());
    // The central widget's background is the mid background colour.
    long changed = 0;
    // Every eighth pixel in both directions is enough and keeps the loop short. An 800 by 600
    // window gives 100 * 75 = 7500 samples, of which more than 1875, a quarter, must differ. The
    // share is well below the whole because some areas may keep their colours.
    for (int y = 0; y < after.height(); y += 8)
        for (int x = 0; x < after.width(); x += 8)
            if (after.pixel(x, y) != before.pixel(x, y)) ++changed;
    EXPECT_GT(changed, (after.width() / 8) * (after.height() / 8) / 4);
    // The pixel count alone doesn't say which colour arrived; this ties the change to the theme's
    // COLOR_BG_MID.
    EXPECT_TRUE(window.styleSheet().contains("#4a1a6a"));
}

}  // namespace
