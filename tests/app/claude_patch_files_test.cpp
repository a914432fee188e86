// The assistant's patch and preset file tools, driven through dispatch on the
// real tool and canvas: the name rule, lookup by name across the user and
// factory folders, saves and loads through the tool's own methods with their
// failures answered, the backup kept before an overwrite, the unsaved-changes
// prompt in front of a load or a new patch, and renames that carry the
// presets folder and the open file along.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>

#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "settings/overlay_prompt.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/claude/patch_files.h"
#include "tools/generator_tovra_duderev/claude/tools.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;

namespace {

Json parse_file(const QString& path) { return Json::parse(read_file(path).toStdString()); }

QByteArray patch_with(const QStringList& modules, const QString& name = QString()) {
    Json nodes = Json::array();
    // Braced initialisers are evaluated left to right, so x already sees the raised id: the first
    // module gets id 1 at x 200, the second id 2 at x 300.
    int id = 1;
    for (const QString& m : modules)
        nodes.push_back(Json{{"id", id++}, {"base_name", m.toStdString()}, {"x", 100 * id}, {"y", 100}});
    Json doc = {{"tovra_name", name.toStdString()}, {"canvas", {{"nodes", nodes}, {"wires", Json::array()}}}};
    return QByteArray::fromStdString(doc.dump(2));
}

class ClaudePatchFilesTest : public QtFixture {
protected:
    // The folder paths are members of the tool, so the tool has to exist before the factory folder
    // can be redirected and both folders created. Creating them up front lets listings start from
    // empty folders.
    void SetUp() override {
        FakeEngine::reset();
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->resize(1200, 800);
        tool->factory_tovras_dir = home.path() + "/factory";
        QDir().mkpath(tool->tovras_dir);
        QDir().mkpath(tool->factory_tovras_dir);
    }
    void TearDown() override {
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    Json call(const std::string& name, const Json& input = Json::object()) {
        return claude::dispatch(name, input, tool->canvas, claude::SchemaMap{});
    }
    QString user(const QString& rel) const { return tool->tovras_dir + "/" + rel; }
    QString factory(const QString& rel) const { return tool->factory_tovras_dir + "/" + rel; }
    // Names come in the order of the canvas state, which lets a test tell from the modules which
    // file was loaded. A node without base_name gives an empty entry instead of an exception.
    QStringList module_names() const {
        QStringList names;
        const Json state = tool->canvas->get_state();
        for (const Json& node : state["nodes"])
            names << QString::fromStdString(node.value("base_name", std::string()));
        return names;
    }
    OverlayPrompt* prompt() const { return tool->findChild<OverlayPrompt*>(); }
    // Answers the unsaved-changes prompt by the label on its button, as a user would.
    void click(const QString& label) { click_prompt_button(tool.get(), label); }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(ClaudePatchFilesTest, SaveNamesFollowTheNameRule) {
    // A device name is judged by the part before the first dot and without regard to case, so
    // "con.x" and "Com3.tovra" are refused, while "console" and "com10" merely begin like one and
    // pass. Two dots are refused as the whole name, not inside one, so "a..b" passes. Trimming and
    // dropping the extension come before the empty check: "  .json " leaves nothing.
    const struct {
        // Json instead of text, so that a row can pass the number 5 and meet the type check.
        Json name;
        const char* saved;  // the stem written, or null for a refusal
        const char* error;
    } cases[] = {
        {" Pad.JSON ", "Pad", nullptr},
        {"console", "console", nullptr},
        {"com10", "com10", nullptr},
        {"a..b", "a..b", nullptr},
        {"Deep Bass #2", "Deep Bass #2", nullptr},
        {"lpt1", nullptr, "'lpt1' is a reserved device name on Windows — pick another name"},
        {"con.x", nullptr, "'con.x' is a reserved device name on Windows — pick another name"},
        {"NUL", nullptr, "'NUL' is a reserved device name on Windows — pick another name"},
        {"Com3.tovra", nullptr, "'Com3.tovra' is a reserved device name on Windows — pick another name"},
        {"..", nullptr, "name can't contain a path separator or '..'"},
        {"../x", nullptr, "name can't contain a path separator or '..'"},
        {"a\\b", nullptr, "name can't contain a path separator or '..'"},
        {"  .json ", nullptr, "name is empty"},
        {5, nullptr, "name must be text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.dump());
        const Json result = call("save_tovra", {{"name", c.name}});
        if (c.saved) {
            ASSERT_EQ(result.value("saved", ""), c.saved) << result.dump();
            const QString path = user(QString::fromUtf8(c.saved) + ".json");
            ASSERT_TRUE(QFileInfo(path).isFile());
            // The name inside the document is the cleaned stem, not the text as typed: " Pad.JSON
            // " is stored as "Pad".
            EXPECT_EQ(parse_file(path)["tovra_name"], c.saved);
            // A named save also makes the new file the open one and clears the dirty flag, so each
            // accepted row moves the open path on.
            EXPECT_EQ(tool->_current_file_path, path);
            EXPECT_FALSE(tool->_is_dirty);
        } else {
            EXPECT_EQ(result, (Json{{"error", c.error}}));
        }
    }
    // Nothing was written outside the user folder's top level.
    EXPECT_FALSE(QFileInfo::exists(tool->tovras_dir + "/../x.json"));
    // Names such as "../x" and "a\\b" must not leave a folder behind either.
    EXPECT_EQ(QDir(tool->tovras_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(ClaudePatchFilesTest, SavingWithoutANameNeedsAUserFileAndAnOverwriteKeepsABackup) {
    // With no file open there is no path to fall back on, so a missing name is refused instead of
    // one being made up.
    EXPECT_EQ(call("save_tovra")["error"], "this Tovra hasn't been saved yet — give it a name to save it");

    // Loading a factory patch does set the open path, so the nameless save below is refused for
    // where that file lies, not for lack of a path.
    write_text(factory("Init.json"), patch_with({"VCA"}, "Init"));
    ASSERT_TRUE(call("load_tovra", {{"name", "init"}}).value("ok", false));
    EXPECT_EQ(call("save_tovra")["error"],
              "the open Tovra is a factory Tovra — give it a name to save a copy in your Tovras folder");
    // The same name is allowed because the copy goes into another folder. The open path moves to
    // that copy, which is why the nameless save further down succeeds.
    EXPECT_EQ(call("save_tovra", {{"name", "Init"}})["saved"], "Init");
    EXPECT_EQ(tool->_current_file_path, user("Init.json"));
    const QByteArray first = read_file(user("Init.json"));

    // A second save over the same file keeps the first one beside it.
    tool->canvas->add_node("VCA", 300, 100);
    ASSERT_EQ(call("save_tovra")["saved"], "Init");
    EXPECT_EQ(read_file(user("Init.json.bak")), first);
    EXPECT_EQ(parse_file(user("Init.json"))["canvas"]["nodes"].size(), 2u);
    // A write the tool's own method fails is answered, and the open patch stays.
    QDir().mkpath(user("Taken.json"));
    const Json failed = call("save_tovra", {{"name", "Taken"}});
    ASSERT_TRUE(failed.contains("error")) << failed.dump();
    // Only the prefix is fixed, since the reason after it comes from the failing write.
    EXPECT_EQ(failed["error"].get<std::string>().rfind("save failed: ", 0), 0u) << failed.dump();
    EXPECT_EQ(tool->_current_file_path, user("Init.json"));
    // Cleared away so that the listing below is left with the saved patch alone.
    QDir(user("Taken.json")).removeRecursively();
    // Listings and lookups pass the backup by.
    EXPECT_EQ(call("list_tovras"), (Json{{"ok", true}, {"tovras", {"Init"}}, {"factory", {"Init"}}}));
    // The lookup compares stems without regard to case and returns full paths. Exactly one hit
    // means that Init.json.bak beside the file is not taken for a second match.
    EXPECT_EQ(claude::patch_files::_find_json(tool->tovras_dir, "init"), QStringList{user("Init.json")});
}

TEST_F(ClaudePatchFilesTest, LoadFindsByNameUserFolderFirstAndAnswersFailures) {
    // The user's file lies in a subfolder and holds two VCAs, while its factory namesake holds one
    // Audio Output. The modules on the canvas therefore show which of the two was opened.
    write_text(user("Leads/Mono Lead.json"), patch_with({"VCA", "VCA"}));
    write_text(factory("Mono Lead.json"), patch_with({"Audio Output"}));
    write_text(factory("Strings.json"), patch_with({"Audio Output"}));
    // The names differ only in case and lie in separate folders, so both files can exist on file
    // systems that ignore case.
    write_text(user("A/Twice.json"), patch_with({"VCA"}));
    write_text(user("B/twice.json"), patch_with({"VCA"}));
    write_text(user("Pad.json"), R"({"tovra_name": "Pad", "presets": []})");
    write_text(user("Broken.json"), "{\"canvas\": ");

    Json r = call("load_tovra", {{"name", "mono lead"}});
    EXPECT_EQ(r, (Json{{"ok", true},
                       {"loaded", "Mono Lead"},
                       {"note", "Loaded. The audio engine is stopped — press play when you're ready."}}));
    EXPECT_EQ(module_names(), (QStringList{"VCA", "VCA"}));
    EXPECT_EQ(tool->_current_file_path, user("Leads/Mono Lead.json"));

    // Nothing in the user folder matches, so the search goes on to the factory folder.
    EXPECT_EQ(call("load_tovra", {{"name", "Strings"}})["loaded"], "Strings");
    EXPECT_EQ(module_names(), QStringList{"Audio Output"});

    r = call("load_tovra", {{"name", "TWICE"}});
    EXPECT_EQ(r["error"], "more than one Tovra is named 'TWICE'; rename one or be more specific");
    EXPECT_EQ(r["matches"], (Json{"Twice.json", "twice.json"}));

    r = call("load_tovra", {{"name", "Nothing"}});
    EXPECT_EQ(r["error"], "no Tovra named 'Nothing' found");
    // User names come before factory names. "Twice" and "twice" both stay, since names are merged
    // only when spelt the same, and "Mono Lead" appears once for each folder.
    EXPECT_EQ(r["available"], (Json{"Broken", "Mono Lead", "Pad", "Twice", "twice", "Mono Lead", "Strings"}));

    // What the tool's load refuses is answered, and the open patch stays.
    EXPECT_EQ(call("load_tovra", {{"name", "Pad"}})["error"],
              "'Pad' isn't an Tovra document (it has no 'canvas') — it may be a preset, which load_preset handles");
    r = call("load_tovra", {{"name", "Broken"}});
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"].get<std::string>().rfind("load failed: ", 0), 0u) << r.dump();
    // Strings was the last patch that loaded, so its module and its path must still be in place
    // after the ambiguous, unknown, preset-like and broken names.
    EXPECT_EQ(module_names(), QStringList{"Audio Output"});
    EXPECT_EQ(tool->_current_file_path, factory("Strings.json"));
}

TEST_F(ClaudePatchFilesTest, UnsavedChangesGoThroughThePromptBeforeALoadOrANewPatch) {
    const std::string pending =
        "There were unsaved changes, so the app is asking whether to Save or Discard — make that choice in the app to "
        "finish. A new Tovra stops audio.";
    write_text(user("Kit.json"), patch_with({"Audio Output"}));
    tool->canvas->add_node("VCA", 100, 100);
    // The flag is set and checked explicitly because the prompt hangs on it; the test does not
    // rely on add_node to set it.
    tool->_mark_dirty();
    ASSERT_TRUE(tool->_is_dirty);

    // The call answers while the prompt is still open, with "ok" but no "loaded", and the canvas
    // keeps its VCA. The load itself happens only once the user has chosen.
    EXPECT_EQ(call("load_tovra", {{"name", "Kit"}}), (Json{{"ok", true}, {"note", pending}}));
    EXPECT_EQ(module_names(), QStringList{"VCA"});
    // Cancel drops the pending load altogether, so the tool has to be called again below to bring
    // the prompt back.
    click("Cancel");
    EXPECT_EQ(module_names(), QStringList{"VCA"});

    ASSERT_EQ(call("load_tovra", {{"name", "Kit"}})["note"], pending);
    // Discard carries out the load that was waiting behind the prompt, including the change of
    // open path.
    click("Discard");
    EXPECT_EQ(module_names(), QStringList{"Audio Output"});
    EXPECT_EQ(tool->_current_file_path, user("Kit.json"));

    // The load left the patch unmodified, so it must be marked again for new_tovra to ask.
    tool->_mark_dirty();
    EXPECT_EQ(call("new_tovra"), (Json{{"ok", true}, {"note", pending}}));
    EXPECT_EQ(module_names(), QStringList{"Audio Output"});
    click("Discard");
    EXPECT_EQ(module_names(), QStringList());
    // The empty patch from the discarded one is clean, so this second call goes through without a
    // prompt and gets the other note.
    EXPECT_EQ(call("new_tovra"),
              (Json{{"ok", true}, {"note", "Started a new, empty Tovra. The audio engine is stopped."}}));
}

TEST_F(ClaudePatchFilesTest, RenamingTheOpenPatchMovesItsPresetsAndTheControlsFollow) {
    // Written with an indent of four, so the two-space indent found after the rename shows that
    // the document was rewritten and the file not merely moved.
    write_text(user("Old.json"), QByteArray::fromStdString(
                                     Json{{"app_version", "1"}, {"tovra_name", "Old"}, {"canvas", {{"nodes", Json::array()}}},
                                          {"comment", "Grüße"}}
                                         .dump(4)));
    write_text(user("Old Presets/Soft.json"), R"({"tovra_name": "Old"})");
    ASSERT_TRUE(call("load_tovra", {{"name", "Old"}}).value("ok", false));
    // Sets the open preset directly, so that a path inside the presets folder has to follow when
    // that folder is renamed.
    tool->_current_preset_path = user("Old Presets/Soft.json");

    const Json r = call("rename_tovra", {{"old_name", "Old"}, {"new_name", " New.json"}});
    EXPECT_EQ(r, (Json{{"ok", true},
                       {"renamed_from", "Old"},
                       {"renamed_to", "New"},
                       {"presets_moved", true},
                       {"was_open", true}}));
    EXPECT_FALSE(QFileInfo::exists(user("Old.json")));
    EXPECT_FALSE(QFileInfo::exists(user("New.json.tmp")));
    const QByteArray text = read_file(user("New.json"));
    // Two-space indent, key order kept, non-ASCII as it is.
    EXPECT_TRUE(text.startsWith("{\n  \"app_version\": \"1\",\n  \"tovra_name\": \"New\",")) << text.constData();
    EXPECT_TRUE(text.contains("Grüße"));
    EXPECT_TRUE(QFileInfo(user("New Presets/Soft.json")).isFile());
    EXPECT_EQ(tool->_current_file_path, user("New.json"));
    // The presets folder is derived from the open file's stem, New.json giving "New Presets".
    // Folder and open path must therefore change together, or the tool would look in a folder that
    // no longer exists.
    EXPECT_EQ(tool->_compute_preset_dir(), user("New Presets"));
    EXPECT_TRUE(tool->toolbar->tovras_btn->text().contains("New")) << tool->toolbar->tovras_btn->text().toStdString();
    EXPECT_TRUE(tool->toolbar->presets_btn->text().contains("Soft"));
    // The listing goes by the open patch, so finding Soft here confirms that the moved folder is
    // the one now in use.
    EXPECT_EQ(call("list_presets"), (Json{{"ok", true}, {"presets", {"Soft"}}}));
}

TEST_F(ClaudePatchFilesTest, RenameRefusalsComeInOrderAndWriteNothing) {
    write_text(user("A.json"), patch_with({}));
    write_text(user("B.json"), patch_with({}));
    write_text(user("Sub/Deep.json"), patch_with({}));
    write_text(factory("Bells/Factory Bell.json"), patch_with({}));
    write_text(user("A Presets/x.json"), "{}");
    // A presets folder without a patch of its own. Renaming A to C would otherwise run the two
    // sets of presets together, as A has a folder too.
    write_text(user("C Presets/y.json"), "{}");
    // Valid JSON but not an object, so it parses and still cannot take a tovra_name.
    write_text(user("Notes.json"), "[1, 2]");
    // Names are cleaned before they are compared, so "A" to "A.json" counts as no change. Only the
    // top level of the user folder can be renamed: Deep lies in a subfolder and is reported as
    // missing, although listings show it. A factory name is recognised even in a subfolder and in
    // other case, and gets its own message.
    const struct {
        const char* old_name;
        Json new_name;
        std::string error;
    } cases[] = {
        {"A", 7, "new name: name must be text"},
        {"lpt2", "X", "old name: 'lpt2' is a reserved device name on Windows — pick another name"},
        {"A", "A.json", "the new name is the same as the old name"},
        {"factory bell", "Mine",
         "'factory bell' is a factory Tovra — it can't be renamed. Load it and save a copy under a new name instead."},
        {"Deep", "Shallow", "no user Tovra named 'Deep' to rename"},
        {"A", "B", "an Tovra named 'B' already exists — choose a different name"},
        {"A", "C", "a presets folder for 'C' already exists — choose a different name"},
        {"Notes", "Lists", "'Notes' is not a valid Tovra file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.old_name);
        EXPECT_EQ(call("rename_tovra", {{"old_name", c.old_name}, {"new_name", c.new_name}}), (Json{{"error", c.error}}));
    }
    // Listings reach into every subfolder, presets folders included.
    EXPECT_EQ(call("list_tovras")["tovras"], (Json{"A", "B", "Deep", "Notes", "x", "y"}));
    // A closed patch renames without touching the open one.
    const Json r = call("rename_tovra", {{"old_name", "A"}, {"new_name", "Z"}});
    EXPECT_EQ(r["presets_moved"], true);
    EXPECT_EQ(r["was_open"], false);
    // The name stored in the document follows the file name, for a closed patch as well.
    EXPECT_EQ(parse_file(user("Z.json"))["tovra_name"], "Z");
    EXPECT_TRUE(tool->_current_file_path.isEmpty());
}

TEST_F(ClaudePatchFilesTest, PresetsOfTheOpenPatchSaveLoadAndRenameByName) {
    // Listing without a saved patch is a valid question and answers "ok" with an empty list and a
    // note. Saving, loading and renaming need a presets folder, so they answer with an error.
    EXPECT_EQ(call("list_presets"), (Json{{"ok", true},
                                          {"presets", Json::array()},
                                          {"note", "this Tovra hasn't been saved yet, so it has no presets"}}));
    EXPECT_EQ(call("save_preset", {{"name", "Soft"}})["error"],
              "save the Tovra first — presets are stored alongside a saved Tovra");
    EXPECT_EQ(call("load_preset", {{"name", "Soft"}})["error"], "no Tovra is saved yet, so there are no presets to load");
    EXPECT_EQ(call("rename_preset", {{"old_name", "a"}, {"new_name", "b"}})["error"],
              "no Tovra is saved yet, so there are no presets to rename");

    // An open factory patch has a path but is still refused, since its presets would have to be
    // stored next to it.
    write_text(factory("Fac.json"), patch_with({"VCA"}));
    ASSERT_TRUE(call("load_tovra", {{"name", "Fac"}}).value("ok", false));
    EXPECT_EQ(call("save_preset", {{"name", "Soft"}})["error"],
              "the open Tovra is a factory Tovra — save it into your Tovras folder first, then save presets");

    // Saving the copy makes a user file the open one; from here on presets go to "Kit Presets"
    // beside it.
    ASSERT_EQ(call("save_tovra", {{"name", "Kit"}})["saved"], "Kit");
    EXPECT_EQ(call("list_presets"), (Json{{"ok", true}, {"presets", Json::array()}}));
    EXPECT_EQ(call("save_preset", {{"name", " Soft.json"}}), (Json{{"ok", true}, {"saved", "Soft"}}));
    const QString soft = user("Kit Presets/Soft.json");
    ASSERT_TRUE(QFileInfo(soft).isFile());
    EXPECT_TRUE(parse_file(soft).is_object());
    const QByteArray first = read_file(soft);
    ASSERT_EQ(call("save_preset", {{"name", "Soft"}})["saved"], "Soft");
    EXPECT_EQ(read_file(soft + ".bak"), first);

    // As with patches, a folder of the same name blocks the write and brings out the failure
    // answer.
    QDir().mkpath(user("Kit Presets/Stuck.json"));
    const Json stuck = call("save_preset", {{"name", "Stuck"}});
    EXPECT_EQ(stuck.value("error", "").rfind("preset save failed: ", 0), 0u) << stuck.dump();
    QDir(user("Kit Presets/Stuck.json")).removeRecursively();

    // Reuses the content of a preset the tool has saved, so the load by name below gets a document
    // it accepts.
    write_text(user("Kit Presets/Moods/Dark.json"), read_file(soft));
    // The search goes into subfolders, but the names carry no trace of them: Moods/Dark.json is
    // simply "Dark".
    EXPECT_EQ(call("list_presets")["presets"], (Json{"Dark", "Soft"}));
    EXPECT_EQ(call("load_preset", {{"name", "dark"}}), (Json{{"ok", true}, {"loaded", "Dark"}}));
    Json r = call("load_preset", {{"name", "Bright"}});
    EXPECT_EQ(r, (Json{{"error", "no preset named 'Bright' for this Tovra"}, {"available", {"Dark", "Soft"}}}));

    // A preset in a subfolder stays in it; its content is not touched.
    const QByteArray dark = read_file(user("Kit Presets/Moods/Dark.json"));
    // Unlike a patch, a preset is renamed without being rewritten, so its bytes must stay the
    // same.
    r = call("rename_preset", {{"old_name", "Dark"}, {"new_name", "Darker"}});
    EXPECT_EQ(r, (Json{{"ok", true}, {"renamed_from", "Dark"}, {"renamed_to", "Darker"}}));
    EXPECT_EQ(read_file(user("Kit Presets/Moods/Darker.json")), dark);
    EXPECT_EQ(call("rename_preset", {{"old_name", "Darker"}, {"new_name", "Darker"}})["error"],
              "the new name is the same as the old name");
    // A second Soft in another subfolder leaves the name "soft" with two candidates, and a rename
    // must not pick one by itself.
    write_text(user("Kit Presets/Moods/Soft.json"), "{}");
    EXPECT_EQ(call("rename_preset", {{"old_name", "soft"}, {"new_name", "X"}})["error"],
              "more than one preset is named 'soft'; be more specific");
}

TEST_F(ClaudePatchFilesTest, LogLinesAreClampedAndFilteredByLevel) {
    // With 250 lines there are more than the upper limit of 200, so the row asking for 1000 really
    // meets that limit.
    for (int i = 0; i < 250; ++i) tool->context->log(QStringLiteral("line %1").arg(i), "INFO");
    tool->context->log("bad thing", "ERROR");
    // Counts are forced into 1 to 200: 0 gives 1 and 1000 gives 200. Numeric text is read as a
    // number, 2.9 is cut to 2, and text that is no number gives the default of 30. The level may
    // be one name or a list, in any case; "error" alone finds the single ERROR line.
    const struct {
        Json lines;
        Json level;
        // Compared for equality below, so it is the exact number of lines expected.
        size_t at_most;
    } cases[] = {{0, nullptr, 1}, {1000, nullptr, 200}, {"5", nullptr, 5}, {2.9, nullptr, 2},
                 {"many", nullptr, 30}, {50, "error", 1}, {50, Json{"error", "info"}, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.dump() + " " + c.level.dump());
        process_events();
        Json input = {{"lines", c.lines}};
        // A null level means the key is left out, which is how a call without a filter looks.
        if (!c.level.is_null()) input["level"] = c.level;
        const Json r = call("read_log", input);
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
        EXPECT_EQ(r["lines"].size(), c.at_most);
        EXPECT_EQ(r["count"], c.at_most);
        if (c.level == "error") EXPECT_NE(r["lines"][0].get<std::string>().find("[ERROR] bad thing"), std::string::npos);
    }
}

}  // namespace
