// The assistant's snapshot tools through dispatch on the real tool and the
// catalogue's module schema: key and name rules, listing and lookup across
// the Factory and User folders, saving and applying live modules, authored
// snapshots whose values are refused rather than clamped, the per-mode
// parameter names, and Automation Lane patterns composed in a fresh model.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/automation_ui/automation_lane_model.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/claude/patch_snapshots.h"
#include "tools/generator_tovra_duderev/claude/tools.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;
namespace ps = duderev::claude::patch_snapshots;

namespace {

// Json::parse throws on malformed text, so a damaged snapshot fails the test here and does not
// pass on as an empty document.
Json parse_file(const QString& path) { return Json::parse(read_file(path).toStdString()); }

const claude::SchemaMap& schema() {
    // Built from the real catalogue on first use and then shared by all tests in the process, so
    // it has to stay read-only.
    static const claude::SchemaMap map = claude::index_schema(claude::build_module_schema());
    return map;
}

TEST(ClaudeSnapshotRules, NamesKeysValuesAndPolarity) {
    // A row sets either clean or error, and the null one tells the loop which half of the returned
    // pair to compare. The first row shows the whole clean-up: outer spaces go, the backslash
    // becomes a slash and the extension is removed whatever its case.
    const struct {
        Json key;
        const char* clean;
        const char* error;
    } keys[] = {
        {" User\\warm.JSON ", "User/warm", nullptr},
        {"Factory/pads/glass", "Factory/pads/glass", nullptr},
        {"../User/x", nullptr, "name can't contain '..' or empty path segments"},
        {"User//x", nullptr, "name can't contain '..' or empty path segments"},
        {"/etc/passwd", nullptr, "name can't be an absolute path"},
        {"C:warm", nullptr, "name can't be an absolute path"},
        {"\\\\server\\x", nullptr, "name can't be an absolute path"},
        {"", nullptr, "name is empty"},
        {3, nullptr, "name must be text"},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key.dump());
        const auto [clean, error] = ps::_safe_relkey(k.key);
        // The branch is needed as well as convenient: building a std::string from a null pointer
        // is undefined behaviour.
        if (k.clean)
            EXPECT_EQ(clean, std::optional<std::string>(k.clean));
        else
            EXPECT_EQ(error, k.error);
    }
    // New names: a backslash is an ordinary character, a slash is refused.
    EXPECT_EQ(ps::_safe_name("a\\b").first, std::optional<std::string>("a\\b"));
    // An existing key may contain subfolders, but a new name is a single file name, so the slash
    // accepted by _safe_relkey is an error here.
    EXPECT_EQ(ps::_safe_name("a/b").second, "name can't contain a path separator or '..'");

    const Json knob = {{"name", "Bias"}, {"widget", "knob"}, {"min", 0.0}, {"max", 1.0}};
    const Json combo = {{"name", "Type"}, {"widget", "combo"}, {"options", {"Comp", "Gate", "Limit"}}};
    const struct {
        // A reference to one of the two Json locals above, so they have to be declared before this
        // table and outlive it.
        const Json& param;
        Json value;
        std::optional<double> clean;
        const char* error;
    } values[] = {
        {knob, 0.25, 0.25, nullptr},
        {knob, 1.5, std::nullopt, "Bias: 1.5 above max 1.0"},
        {knob, -1, std::nullopt, "Bias: -1 below min 0.0"},
        {knob, true, std::nullopt, "Bias: expected a number, got True"},
        {knob, "0.5", std::nullopt, "Bias: expected a number, got '0.5'"},
        {combo, 2.7, 2.0, nullptr},
        {combo, " limit ", 2.0, nullptr},
        {combo, true, 1.0, nullptr},
        {combo, 3, std::nullopt, "Type: option index 3 out of range 0..2"},
        {combo, "Duck", std::nullopt, "Type: 'Duck' is not an option (Comp, Gate, Limit)"},
        {combo, Json::array(), std::nullopt, "Type: expected an option index or label, got []"},
    };
    // The same value can be judged differently by widget. True is refused for a knob but means
    // index 1 for a combo, and 2.7 is cut to index 2. A label matches after trimming and without
    // regard to case, so " limit " also gives 2.
    for (const auto& v : values) {
        SCOPED_TRACE(v.value.dump());
        const auto [clean, error] = ps::_check_param_value(v.param, v.value);
        // A refused value must come back as nullopt and not as the nearest allowed number: 1.5 on
        // a 0 to 1 knob gives no value at all.
        EXPECT_EQ(clean, v.clean);
        if (v.error) EXPECT_EQ(error, v.error);
    }
    // An empty optional means the polarity was not understood, which differs from false for
    // unipolar. The boolean true and the text "0" are accepted, while the number 1 is not.
    const struct {
        Json value;
        std::optional<bool> bipolar;
    } polarities[] = {{true, true}, {" BI ", true}, {"unipolar", false}, {"0", false}, {1, std::nullopt},
                      {"sideways", std::nullopt}};
    for (const auto& p : polarities) EXPECT_EQ(ps::_coerce_lane_polarity(p.value), p.bipolar) << p.value.dump();
}

// Runs the real tool over a home folder, so the tests can check the files a call leaves on disk as
// well as its answer. Calls go through dispatch with the catalogue schema.
class ClaudePatchSnapshotsTest : public QtFixture {
protected:
    void SetUp() override {
        FakeEngine::reset();
        // The bundle comes first because the tool is built on a raw pointer to its context.
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
    }
    void TearDown() override {
        // The tool goes before the bundle, so the context it points to is still alive while it is
        // destroyed.
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    Json call(const std::string& name, const Json& input) {
        return claude::dispatch(name, input, tool->canvas, schema());
    }
    // Paths below the snapshots folder start with the module type, then User or Factory, then
    // optional subfolders, as in "VCA/Factory/pads/Glass.json".
    QString snap(const QString& rel) const { return tool->snapshots_dir + "/" + rel; }

    // Declared before the tool so that, if TearDown has not reset them, the reverse order of
    // member destruction still removes the tool first.
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(ClaudePatchSnapshotsTest, KeysListFactoryFirstAndLookupsRefuseAmbiguityAndEscapes) {
    nodes::ModuleNode* vca = tool->canvas->add_node("VCA", 100, 100);
    ASSERT_NE(vca, nullptr);
    ASSERT_EQ(call("save_snapshot", {{"node_id", vca->node_id}, {"name", "warm"}})["saved"], "warm");
    ASSERT_TRUE(QFileInfo(snap("VCA/User/warm.json")).isFile());
    const Json saved = parse_file(snap("VCA/User/warm.json"));
    EXPECT_EQ(saved["patch_type"], "snapshot");
    EXPECT_EQ(saved["snapshot_type"], "VCA");
    // QFile::copy does not create missing folders, so the Factory tree has to exist before the
    // copies below.
    QDir().mkpath(snap("VCA/Factory/pads"));
    // Copies of one saved file give two keys with the same base name, so the lookups below differ
    // only in how the name is resolved, not in content.
    QFile::copy(snap("VCA/User/warm.json"), snap("VCA/Factory/warm.json"));
    QFile::copy(snap("VCA/User/warm.json"), snap("VCA/Factory/pads/Glass.json"));
    // A backup lies next to the snapshots and must not show up in the listing.
    write_text(snap("VCA/User/warm.json.bak"), "{}");

    EXPECT_EQ(call("list_snapshots", {{"module", " VCA "}}),
              (Json{{"ok", true}, {"module", "VCA"}, {"snapshots", {"Factory/pads/Glass", "Factory/warm", "User/warm"}}}));
    // An unknown module type gives an empty list, whereas a name that could not be a folder gives
    // an error.
    EXPECT_EQ(call("list_snapshots", {{"module", "No Such"}})["snapshots"], Json::array());
    EXPECT_EQ(call("list_snapshots", {{"module", "a/b"}})["error"],
              "module name: name can't contain a path separator or '..'");

    const Json id = vca->node_id;
    // The bare name matches regardless of case and in both folders, so "WARM" finds two files. The
    // tool then lists the candidates and loads neither.
    Json r = call("load_snapshot", {{"node_id", id}, {"name", "WARM"}});
    EXPECT_EQ(r["error"], "'WARM' matches more than one snapshot for VCA — pass the full relative key");
    EXPECT_EQ(r["matches"], (Json{"Factory/warm.json", "User/warm.json"}));
    // A key with its folder is unambiguous even when written with a backslash and the extension.
    r = call("load_snapshot", {{"node_id", id}, {"name", "User\\warm.json"}});
    EXPECT_EQ(r.value("loaded", ""), "User/warm") << r.dump();
    EXPECT_EQ(r["module"], "VCA");
    // Shows that parameters were really applied: finding the file alone would also satisfy the
    // "loaded" check.
    EXPECT_GT(r.value("applied", 0), 0) << r.dump();
    // A bare name is also found in a subfolder, here Factory/pads. The answer repeats the name as
    // it was asked for, not the file's own spelling.
    EXPECT_EQ(call("load_snapshot", {{"node_id", id}, {"name", "glass"}})["loaded"], "glass");
    r = call("load_snapshot", {{"node_id", id}, {"name", "cold"}});
    EXPECT_EQ(r["error"], "no snapshot named 'cold' for VCA");
    // A failed lookup offers every key there is, the three files listed earlier, with the backup
    // again left out.
    EXPECT_EQ(r["available"].size(), 3u);
    // One name climbs out of the folder, one is an absolute path and one has a drive-like prefix.
    // Only the presence of an error is checked, since the exact texts are covered by the rules
    // test.
    for (const char* bad : {"../VCA/User/warm", "/tmp/warm", "x:warm"})
        EXPECT_TRUE(call("load_snapshot", {{"node_id", id}, {"name", bad}}).contains("error")) << bad;
    EXPECT_EQ(call("load_snapshot", {{"node_id", 999}, {"name", "warm"}})["error"],
              "no module on the canvas with node_id 999");

    nodes::ModuleNode* script = tool->canvas->add_node("DSP Script", 400, 100);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(call("save_snapshot", {{"node_id", script->node_id}, {"name", "s"}})["error"],
              "Script modules (DSP Script / MIDI Script) don't support snapshots");

    // A rename keeps the subfolder, Factory included.
    r = call("rename_snapshot", {{"module", "VCA"}, {"old_name", "glass"}, {"new_name", "Ice"}});
    // Only the last part of the key changes: Factory/pads/Glass becomes Factory/pads/Ice, although
    // the caller gave neither folder.
    EXPECT_EQ(r, (Json{{"ok", true}, {"module", "VCA"}, {"renamed_from", "glass"}, {"renamed_to", "Factory/pads/Ice"}}));
    EXPECT_EQ(call("rename_snapshot", {{"module", "VCA"}, {"old_name", "User/warm"}, {"new_name", "x/y"}})["error"],
              "new name: name can't contain a path separator or '..'");
    EXPECT_EQ(call("rename_snapshot", {{"module", "VCA"}, {"old_name", "User/warm"}, {"new_name", "warm"}})["error"],
              "the new name is the same as the old name");
    EXPECT_EQ(call("rename_snapshot", {{"module", "Nope"}, {"old_name", "a"}, {"new_name", "b"}})["error"],
              "no snapshots saved for 'Nope'");
}

TEST_F(ClaudePatchSnapshotsTest, AuthoredSnapshotsAreCheckedAgainstTheSchemaAndNeverClamped) {
    const std::string note =
        "Nothing written. Fix the values (get_module_spec has each param's range/options; pass \"mode\" for a "
        "multi-algorithm module) and retry.";
    // The module name is matched without regard to case: "vca" ends up as the VCA type.
    Json r = call("create_snapshot", {{"module", "vca"}, {"name", "Loud"}, {"params", {{"Bias", 1.2}}}});
    EXPECT_EQ(r, (Json{{"ok", false}, {"wrote", false}, {"errors", {"Bias: 1.2 above max 1.0"}}, {"note", note}}));
    EXPECT_FALSE(QFileInfo::exists(snap("VCA/User/Loud.json")));

    // Type is acceptable here but Knee is not, and one bad value refuses the whole snapshot. The
    // next call leaves Knee out and succeeds, which pins the refusal on that value.
    r = call("create_snapshot",
             {{"module", "Dynamics Engine"}, {"name", "Exp"}, {"params", {{"type", 2.7}, {"Knee", true}}}});
    EXPECT_EQ(r["ok"], false);
    r = call("create_snapshot", {{"module", "Dynamics Engine"}, {"name", "Exp"}, {"params", {{"type", 2.7}}}});
    ASSERT_EQ(r["ok"], true) << r.dump(2);
    // The file lists the parameters in the module's order with their proper names: "type" was
    // passed in lower case and is stored as "Type", with 2.7 cut to the option index 2.
    const Json dyn = parse_file(snap("Dynamics Engine/User/Exp.json"));
    EXPECT_EQ(dyn["params"][2]["name"], "Type");
    EXPECT_EQ(dyn["params"][2]["val"], 2.0);

    // One name per mode: the mode picks the variant and sets the controller.
    r = call("create_snapshot", {{"module", "Tovra Reverb"}, {"name", "Wet"}, {"params", {{"Mix", 0.4}}}});
    EXPECT_EQ(r["errors"], (Json{"'Mix' exists once per mode (Horizon, Tovra, Plate, Spring, Zimmer) — pass \"mode\" "
                                 "to say which one"}));
    r = call("create_snapshot",
             {{"module", "Tovra Reverb"}, {"name", "Wet"}, {"params", {{"Mix", 0.4}}}, {"mode", "PLATE"}});
    // One parameter was passed but two are counted, because choosing a mode also sets the Mode
    // parameter.
    ASSERT_EQ(r, (Json{{"ok", true}, {"wrote", true}, {"saved", "Wet"}, {"module", "Tovra Reverb"}, {"params_set", 2}}));
    const QString wet = snap("Tovra Reverb/User/Wet.json");
    // Fixes the file format: four spaces of indentation, with app_version as the first key.
    EXPECT_TRUE(read_file(wet).startsWith("{\n    \"app_version\""));
    const Json doc = parse_file(wet);
    EXPECT_EQ(doc["snapshot_type"], "Tovra Reverb");
    // Plate is third in the list of modes, so its index counted from zero is 2.
    EXPECT_EQ(doc["params"][1], (Json{{"name", "Mode"}, {"val", 2.0}, {"widget", "combo"}}));
    EXPECT_EQ(doc["params"][4]["val"], 0.4);   // the Plate variant
    EXPECT_EQ(doc["params"][2]["val"], 0.5);   // the others at their defaults
    // The engine index is a detail of the schema and must not leak into the saved file.
    EXPECT_FALSE(doc["params"][4].contains("engine_idx"));
    r = call("create_snapshot",
             {{"module", "Tovra Reverb"}, {"name", "Wet"}, {"params", {{"Mix", 0.4}}}, {"mode", "Cave"}});
    EXPECT_EQ(r["errors"], (Json{"mode 'Cave' is not a valid Mode (Horizon, Tovra, Plate, Spring, Zimmer)"}));

    // Overwriting keeps the old file as a backup.
    const QByteArray first = read_file(wet);
    // This call addresses the module as "287" and lands on the same Wet.json, as the backup and
    // the new content below show. With no parameters given, everything falls back to its default,
    // including Mode at 0.
    ASSERT_EQ(call("create_snapshot", {{"module", "287"}, {"name", "Wet"}, {"params", Json::object()}})["ok"], true);
    EXPECT_EQ(read_file(wet + ".bak"), first);
    EXPECT_EQ(parse_file(wet)["params"][1]["val"], 0.0);

    const struct {
        Json input;
        std::string error;
    } refusals[] = {
        {{{"module", "VCA"}, {"name", "x"}, {"params", Json::array()}}, "params must be an object of {param_name: value}"},
        {{{"module", "Kazoo"}, {"name", "x"}, {"params", Json::object()}},
         "no module type named 'Kazoo' (see the MODULE INDEX / get_module_spec)"},
        {{{"module", "DSP Script"}, {"name", "x"}, {"params", Json::object()}},
         "Script modules (DSP Script / MIDI Script) don't support snapshots"},
    };
    // Comparing the whole answer shows that these requests stop at a bare error, without the ok,
    // wrote and errors fields used for bad values.
    for (const auto& c : refusals) EXPECT_EQ(call("create_snapshot", c.input), (Json{{"error", c.error}}));
    r = call("create_snapshot", {{"module", "VCA"}, {"name", "x"}, {"params", {{"Volume", 1}}}});
    // Braces around a single string make a one-element array in this Json type, which is the shape
    // of the errors list.
    EXPECT_EQ(r["errors"], Json{"'Volume': not a parameter of this module"});
}

TEST_F(ClaudePatchSnapshotsTest, LanePatternsAreComposedInAFreshModelAndCutToSixteen) {
    Json patterns = Json::array();
    // Each pattern starts at 0.1 * (i % 10), so a slot can be recognised by its first value: slot
    // 15 gives 0.5. The second value, 1.5, is deliberately above the lane's range.
    for (int i = 0; i < 18; ++i)
        patterns.push_back(Json{{"nodes", {{{"beat", 0}, {"value", 0.1 * (i % 10)}}, {{"beat", 2}, {"value", 1.5}}}},
                                {"loop_length", 8}});
    // From here three slots get odd content: no nodes, not an object at all, and one node without
    // a value. They check that a bad pattern does not shift the slots after it.
    patterns[1] = Json{{"nodes", Json::array()}};
    patterns[2] = "not an object";
    patterns[3]["nodes"].push_back({{"beat", 1}});  // no value: dropped
    Json r = call("create_automation_snapshot", {{"name", "Swells"}, {"patterns", patterns}, {"polarity", "BI"}});
    ASSERT_EQ(r["ok"], true) << r.dump(2);
    EXPECT_EQ(r["module"], "Automation Lane");
    // Of 18 patterns the first 16 are kept. The one that is not an object is not counted as
    // written, which leaves 15; the one with an empty node list does count.
    EXPECT_EQ(r["patterns_written"], 15);
    EXPECT_EQ(r["patterns_dropped"], 2);
    EXPECT_EQ(r["note"], "2 extra pattern(s) dropped — a lane has 16 patterns.");
    EXPECT_EQ(r["polarity"], "bipolar");
    EXPECT_EQ(r["nodes_dropped"], 1);
    // Thirteen untouched patterns have two nodes each, the empty one gets a single default node,
    // and the one with the incomplete node keeps its two good ones: 26 + 1 + 2 = 29.
    EXPECT_EQ(r["nodes_applied"], 13 * 2 + 1 + 2);

    const Json doc = parse_file(snap("Automation Lane/User/Swells.json"));
    EXPECT_EQ(doc["params"], Json::array());
    // The saved numbers are decoded by the lane's own model, so the test does not depend on how
    // the sequence data is laid out.
    automation_ui::AutomationLaneModel lane;
    helpers::Sequence data;
    for (const Json& v : doc["sequence_data"]) data.push_back(v.get<double>());
    // load_data returns an optional; an empty one is taken as success here, and only an explicit
    // false fails.
    ASSERT_TRUE(lane.load_data(data).value_or(true));
    EXPECT_EQ(lane.read_controls()["polarity"], "bipolar");
    // Slots count from 0 here. Slots 1 and 2 have to show the state of a fresh lane, one node at
    // 0.5 and a loop of 4, although one was an empty list and the other no object. Slot 15 is the
    // last that fits.
    const struct {
        int slot;
        size_t nodes;
        double first_value, loop;
    } expect[] = {{0, 2, 0.0, 8.0}, {1, 1, 0.5, 4.0}, {2, 1, 0.5, 4.0}, {15, 2, 0.5, 8.0}};
    for (const auto& e : expect) {
        SCOPED_TRACE(e.slot);
        lane.select_pattern(e.slot);
        const Json curve = lane.dump_curve();
        // The size is asserted first because the lines below index into the nodes of a const Json.
        ASSERT_EQ(curve["nodes"].size(), e.nodes);
        EXPECT_DOUBLE_EQ(curve["nodes"][0]["value"].get<double>(), e.first_value);
        if (e.nodes == 2) EXPECT_DOUBLE_EQ(curve["nodes"][1]["value"].get<double>(), 1.0);  // clamped by the lane
        EXPECT_DOUBLE_EQ(curve["loop_length"].get<double>(), e.loop);
    }

    // The patterns are the ones accepted above, so the refusal comes from the polarity alone. Here
    // a bad polarity stops the whole call, while set_automation_curve only adds a note and carries
    // on.
    EXPECT_EQ(call("create_automation_snapshot", {{"name", "X"}, {"patterns", patterns}, {"polarity", 1}})["error"],
              "polarity must be \"unipolar\" or \"bipolar\"");
    EXPECT_EQ(call("create_automation_snapshot", {{"name", "X"}, {"patterns", Json::array()}})["error"],
              "patterns must be a non-empty list of {nodes:[...], loop_length?} objects");
    // Neither refused call may leave a file behind under the name they shared.
    EXPECT_FALSE(QFileInfo::exists(snap("Automation Lane/User/X.json")));
}

}  // namespace
