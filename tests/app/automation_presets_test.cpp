// Host automation against the real engine and the plug-in's side of the
// bridge (the bridge peer), and patch presets: the file, the load with its
// skip rules and log lines, stepping, the patches menu and the path rule.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "painted_text.h"
#include "peer_client.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

using namespace duderev;
using namespace duderev::test;

namespace {

// Slot calls of the real library counted by name; the real function still runs.
struct SlotCalls {
    // The map lives in a function-local static, so counts outlive a test step. Clear it before
    // each step you measure. Reading a missing key with [] adds it with the value 0, which would
    // make a later comparison of the whole map fail.
    static std::map<std::string, int>& counts() {
        static std::map<std::string, int> c;
        return c;
    }
    // The real functions are kept in statics because the replacements below are captureless
    // lambdas stored as plain function pointers, and such lambdas have no other place to keep
    // state. This also means that only one library can be wrapped at a time.
    static inline void (*publish)(int, const char*) = nullptr;
    static inline void (*clear)(int) = nullptr;
    static inline void (*finish)() = nullptr;
    static inline void (*set_target)(int, int, int, float, float, int) = nullptr;
    static inline void (*clear_target)(int) = nullptr;
    static inline float (*value)(int, float) = nullptr;

    // Saves the real pointers first, then swaps in the counting wrappers. Call it once per loaded
    // library: a second call would save the wrappers themselves as the real functions, and they
    // would then call themselves without end.
    static void install(EngineLibrary& lib) {
        publish = lib.engine_publish_slot_name;
        clear = lib.engine_clear_slot_name;
        finish = lib.engine_publish_finish;
        set_target = lib.engine_set_slot_target;
        clear_target = lib.engine_clear_slot_target;
        value = lib.engine_publish_param_value;
        // The comma operator counts first and forwards second, so a call is recorded before the
        // real function runs.
        lib.engine_publish_slot_name = [](int s, const char* n) { ++counts()["name"], publish(s, n); };
        lib.engine_clear_slot_name = [](int s) { ++counts()["clear_name"], clear(s); };
        lib.engine_publish_finish = [] { ++counts()["finish"], finish(); };
        lib.engine_set_slot_target = [](int s, int n, int p, float a, float b, int c) {
            ++counts()["target"], set_target(s, n, p, a, b, c);
        };
        lib.engine_clear_slot_target = [](int s) { ++counts()["clear_target"], clear_target(s); };
        // This one hands the real function's result back, because its caller receives a float.
        lib.engine_publish_param_value = [](int s, float v) {
            ++counts()["value"];
            return value(s, v);
        };
    }
};

// Gives two lowercase hex digits per byte, the form in which the peer reports names: "Cut" becomes
// "437574". An empty text gives an empty string.
std::string hex(const std::string& text) {
    std::string out;
    char buf[4];
    // The bytes are taken as unsigned char. A negative plain char would widen to an int such as
    // ffffffc3 and would not fit the two digits expected here.
    for (unsigned char c : text) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// The initialiser runs once per process, so later calls return the same folder and leave the
// environment alone.
const std::string& runtime_dir() {
    static const std::string dir = [] {
        const std::string d = tovra::test::make_runtime_dir("automation");
        ::setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
        return d;
    }();
    return dir;
}

class AutomationBridgeTest : public QtFixture {};

TEST_F(AutomationBridgeTest, SlotsReachThePlugInAndValuesTravelBothWays) {
    // Called for its side effect: XDG_RUNTIME_DIR has to be set before on_load() brings in the
    // engine, so that this process and the peer, which gets the same path below, meet in one
    // folder.
    runtime_dir();
    ToolContextBundle bundle(home);
    auto tool = std::make_unique<GeneratorTovraDuderevTool>(bundle.context.get());
    tool->on_load();
    ASSERT_NE(tool->engine_lib, nullptr);
    ASSERT_NE(tool->engine_lib->engine_publish_slot_name, nullptr);
    // Has to follow on_load(), which fills engine_lib, and come before the first sync, or early
    // calls would go uncounted.
    SlotCalls::install(*tool->engine_lib);
    tovra::test::PeerProcess peer(runtime_dir());
    ASSERT_EQ(peer.send("attach").str("pipeline"), "1");
    // A DAW connects: the engine maps the bridge memory with its first block.
    EngineLibrary& lib = *tool->engine_lib;
    ASSERT_TRUE(lib.engine_set_power && lib.engine_set_daw_mode);
    lib.engine_set_power(1);
    lib.engine_set_daw_mode(1);
    peer.send("claim 1");
    bool first = false;
    // Allows up to three requests for a block and stops at the first that reports done as "1", so
    // one missed block does not fail the test.
    for (int i = 0; i < 3 && !first; ++i) first = peer.send("block 256 48000 120 0 0 0 500").str("done") == "1";
    ASSERT_TRUE(first);
    tool->_transition_to_daw_mode();

    nodes::ModuleNode* filter = tool->canvas->add_node("State Variable Filter", 100, 100);
    ASSERT_NE(filter, nullptr);
    int cutoff = -1;
    // The knob is looked up by name, and its position then serves as the index into param_mappings
    // and as the position sent with parameter_changed.
    for (int i = 0; i < filter->knobs.size(); ++i)
        if (filter->knobs[i]->name == "Cutoff") cutoff = i;
    ASSERT_GE(cutoff, 0);
    auto* knob = qobject_cast<faces::NodeKnob*>(filter->knobs[cutoff]);
    // The expected numbers further down hold only for a log knob from 20 to 20000, so the range is
    // checked before it is relied on.
    ASSERT_TRUE(knob && knob->is_log && knob->min_val == 20 && knob->max_val == 20000);

    // Exposing at slot 5: the name reaches the plug-in with one generation step.
    const double gen0 = peer.send("name 5").num("gen");
    // A reference into the node's own table: each later change to m is what the next sync sees.
    nodes::ParamMapping& m = filter->param_mappings[size_t(cutoff)];
    m.auto_expose = true;
    m.auto_id = 5;
    m.auto_name = "Cut";
    SlotCalls::counts().clear();
    tool->_sync_automation_slots();
    tovra::test::PeerReply name = peer.send("name 5");
    EXPECT_EQ(name.str("name"), hex("Cut"));
    EXPECT_EQ(name.num("gen"), gen0 + 1);
    // Comparing the whole map also proves what was not called: no clearing of names or targets and
    // no value sent.
    EXPECT_EQ(SlotCalls::counts(), (std::map<std::string, int>{{"finish", 1}, {"name", 1}, {"target", 1}}));

    // Nothing changed: nothing is called.
    SlotCalls::counts().clear();
    tool->_sync_automation_slots();
    EXPECT_TRUE(SlotCalls::counts().empty());
    EXPECT_EQ(peer.send("name 5").num("gen"), gen0 + 1);

    // A knob move goes out in the knob's own travel: 2517.5 on 20..20000 log is 0.5.
    peer.send("values 256");
    // The log travel is a cube law: (2517.5 - 20) / 19980 = 0.125, and the cube root of 0.125 is
    // 0.5.
    emit tool->canvas->parameter_changed(filter->node_id, cutoff, 2517.5);
    tovra::test::PeerReply values = peer.send("values 16");
    EXPECT_EQ(values.str("n"), "1");
    ASSERT_EQ(values.words.size(), 1u);
    // The word has the form "5:0.5", slot before value. Cutting two characters works because the
    // slot number has a single digit.
    EXPECT_NEAR(std::stod(values.words[0].substr(2)), 0.5, 1e-6);
    EXPECT_EQ(values.words[0].substr(0, 2), "5:");
    // With the minimum equal to the maximum there is no range to divide by, and the position has
    // to come out as 0 rather than as NaN or infinity.
    EXPECT_DOUBLE_EQ(GeneratorTovraDuderevTool::automation_position(5.0, 3.0, 3.0, false), 0.0);

    // A host value applied by the engine moves the knob (cubed), silently.
    peer.send("auto 5 0.5");
    bool served = false;
    for (int i = 0; i < 3 && !served; ++i) served = peer.send("block 256 48000 120 0 0 0 500").str("done") == "1";
    ASSERT_TRUE(served);
    QSignalSpy echoed(tool->canvas, &canvas::DuderevCanvas::parameter_changed);
    SlotCalls::counts().clear();
    // The drain is called directly, so the test does not depend on a timer firing.
    tool->ui_tick->_drain_applied_automation();
    // The reverse of the step above: 0.5 cubed is 0.125, and 20 + 0.125 * 19980 = 2517.5.
    EXPECT_NEAR(knob->value, 20 + 0.125 * 19980, 1e-3);
    // If the knob reported this change as a user move, the value would be published back to the
    // host that had just sent it.
    EXPECT_EQ(echoed.count(), 0);
    EXPECT_EQ(SlotCalls::counts()["value"], 0);

    // DAW-mode entry writes every name and target again.
    SlotCalls::counts().clear();
    // The mapping has not changed since the last sync, and a plain sync would therefore call
    // nothing. Entering the mode must write regardless. With one exposed parameter, each count is
    // 1.
    tool->_transition_to_daw_mode();
    EXPECT_EQ(SlotCalls::counts()["name"], 1);
    EXPECT_EQ(SlotCalls::counts()["target"], 1);
    EXPECT_EQ(SlotCalls::counts()["finish"], 1);

    // Removing the last exposed parameter clears its name and target, one finish.
    SlotCalls::counts().clear();
    // auto_id stays 5. Turning auto_expose off is enough for the sync to notice that the slot is
    // no longer used.
    m.auto_expose = false;
    tool->_sync_automation_slots();
    EXPECT_EQ(SlotCalls::counts(),
              (std::map<std::string, int>{{"clear_name", 1}, {"clear_target", 1}, {"finish", 1}}));
    EXPECT_EQ(peer.send("name 5").str("len"), "0");
    // Slots out of range or unassigned are never published.
    for (int bad : {-1, 512, -7}) {
        m.auto_expose = true;
        m.auto_id = bad;
        SlotCalls::counts().clear();
        tool->_sync_automation_slots();
        emit tool->canvas->parameter_changed(filter->node_id, cutoff, 1000.0);
        EXPECT_TRUE(SlotCalls::counts().empty()) << bad;
    }
    // Undoes the set-up in reverse: the peer's claim goes first, then DAW mode, then power.
    peer.send("release 1");
    lib.engine_set_daw_mode(0);
    lib.engine_set_power(0);
}

TEST_F(AutomationBridgeTest, HoldingAnExposedKnobSuspendsItsSlot) {
    ToolContextBundle bundle(home);
    auto tool = std::make_unique<GeneratorTovraDuderevTool>(bundle.context.get());
    // Static because the captureless lambda below has to reach it. It is cleared at the start
    // since its contents would survive into a repeated run of the test.
    static std::vector<std::pair<int, int>> grabs;
    grabs.clear();
    // No on_load() here: the test puts in its own EngineLibrary and fills the one function it
    // watches, so no real engine is needed.
    tool->engine_lib = std::make_unique<EngineLibrary>();
    tool->engine_lib->engine_set_slot_user_grabbed = [](int slot, int on) { grabs.emplace_back(slot, on); };
    nodes::ModuleNode* vca = tool->canvas->add_node("VCA", 100, 100);
    ASSERT_NE(vca, nullptr);
    vca->param_mappings[2].auto_expose = true;
    vca->param_mappings[2].auto_id = 9;
    emit tool->canvas->knob_grab_state_changed(vca->node_id, 2, true);
    emit tool->canvas->knob_grab_state_changed(vca->node_id, 2, false);
    emit tool->canvas->knob_grab_state_changed(vca->node_id, 1, true);  // not exposed
    // The order matters as well as the content: the slot is grabbed with 1 and then released with
    // 0. The pairs carry slot 9 from auto_id, not the knob position 2.
    EXPECT_EQ(grabs, (std::vector<std::pair<int, int>>{{9, 1}, {9, 0}}));
}

// ---------------------------------------------------------------- presets

class PresetTest : public QtFixture {
protected:
    // Sets the current patch path directly instead of loading a patch. The preset folder sits next
    // to the patch and is named after it, so Kit.json goes with "Kit Presets". Only the path is
    // set here; a test that needs the folder creates it.
    void SetUp() override {
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        patch = home.path() + "/Kit.json";
        // The temporary QFile closes at the end of the statement and leaves an empty Kit.json
        // behind.
        QFile(patch).open(QIODevice::WriteOnly);
        tool->_current_file_path = patch;
        presets = home.path() + "/Kit Presets";
    }
    // The tool was built with a pointer to the bundle's context, so it has to go before the
    // bundle, and both before the base fixture is torn down.
    void TearDown() override {
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    // Creates a preset that loads without changing a value, along with its parent folders, so
    // "sub/c.json" works as it stands. A failed assertion leaves only this helper; the calling
    // test carries on.
    void touch(const QString& rel) {
        const QString path = QDir(presets).filePath(rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"params\": []}");
    }
    // Strips the temporary home folder, which differs from run to run, so that tests can compare
    // against fixed names.
    QStringList relative(const QStringList& paths) const {
        QStringList out;
        for (const QString& p : paths) out << QDir(presets).relativeFilePath(p);
        return out;
    }
    QString toolbar_label() const { return tool->toolbar->presets_btn->text(); }
    // Separators show up as "--", which lets one list comparison check entries, grouping and order
    // together.
    static QStringList titles(QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("--") : a->text());
        return out;
    }
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    QString patch, presets;
};

TEST_F(PresetTest, SaveWritesTheKeysInOrderAndLoadAppliesThem) {
    nodes::ModuleNode* vca = tool->canvas->add_node("VCA", 100, 100);
    ASSERT_NE(vca, nullptr);
    auto* knob = qobject_cast<faces::NodeKnob*>(vca->knobs[2]);
    ASSERT_NE(knob, nullptr);
    knob->update_value_external(0.25);
    // Rows 0 and 1 are unbound so that row 2, the knob set above, is the only one saved.
    vca->param_mappings[0].preset_bind = false;
    vca->param_mappings[1].preset_bind = false;
    const QString path = presets + "/Bright.json";
    QDir().mkpath(presets);
    EXPECT_TRUE(tool->_save_preset(path).contains("ok"));
    const Json doc = Json::parse(read_file(path).toStdString());
    std::vector<std::string> keys;
    // Walks the keys as stored. The expected list is not alphabetical, so the check also relies on
    // Json keeping insertion order.
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "patch_type", "preset_format", "tovra_name", "saved_at",
                                              "params", "sequences"}));
    EXPECT_EQ(doc["preset_format"], 2);
    EXPECT_EQ(doc["patch_type"], "preset");
    EXPECT_EQ(doc["tovra_name"], "Kit");
    ASSERT_EQ(doc["params"].size(), 1u);  // the unbound rows are left out
    std::vector<std::string> entry_keys;
    for (auto it = doc["params"][0].begin(); it != doc["params"][0].end(); ++it) entry_keys.push_back(it.key());
    EXPECT_EQ(entry_keys, (std::vector<std::string>{"node_id", "cpp_type", "engine_idx", "param_idx", "param_name",
                                                    "value"}));
    EXPECT_EQ(read_file(path).mid(0, 6), QByteArray("{\n    "));  // indent 4
    EXPECT_EQ(bundle->count_containing("Preset saved: Bright.json (1 params, 0 sequences)", "INFO"), 1);
    EXPECT_EQ(toolbar_label(), "Bright");

    // Change it, load it back: the value returns, undo has nothing to undo.
    knob->update_value_external(0.75);
    // Two pushes give the history something to lose. Without them, the size of 1 after the load
    // would not prove that the load resets it.
    tool->_push_state();
    tool->_push_state();
    tool->_load_preset(path);
    EXPECT_DOUBLE_EQ(knob->value, 0.25);
    EXPECT_EQ(bundle->count_containing("Preset loaded: Bright.json (1 params, 0 sequences)", "INFO"), 1);
    EXPECT_EQ(tool->_history.size(), 1u);
    EXPECT_EQ(tool->_history_index, 0);
    // Loading a preset changes the patch relative to its file, so it counts as an unsaved change
    // even though the undo history starts afresh.
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_EQ(toolbar_label(), "Bright");
    // The user's next knob turn ends the link.
    emit tool->canvas->parameter_changed(vca->node_id, 2, 0.5);
    EXPECT_EQ(tool->_current_preset_path, "");
    EXPECT_EQ(toolbar_label(), "Presets");
}

TEST_F(PresetTest, LoadSkipsWhatNoLongerFitsAndSaysSo) {
    nodes::ModuleNode* vca = tool->canvas->add_node("VCA", 100, 100);
    const catalogue::Blueprint* mixer_bp = catalogue::find_blueprint_by_type(501);
    nodes::ModuleNode* mixer = tool->canvas->add_node(mixer_bp->name, 400, 100);
    ASSERT_TRUE(vca && mixer);
    // indexOf gives -1 when the control is missing. The check below stops that from being used as
    // an index into knobs.
    const int count_pos = int(mixer->knobs.indexOf(mixer->control_named("Count")));
    ASSERT_GE(count_pos, 0);
    const int inlets = int(mixer->inlet_ports.size());
    QDir().mkpath(presets);
    const QString path = presets + "/Mixed.json";
    // In order: a value that fits, a node id that does not exist, a real node with another
    // cpp_type, a node id that is text instead of a number, and a Count that changes the module's
    // ports. Good entries stand on both sides of the bad ones, so a skip must not end the load.
    Json params = Json::array({
        Json{{"node_id", vca->node_id}, {"cpp_type", vca->cpp_type}, {"engine_idx", vca->knobs[2]->engine_idx},
             {"param_idx", 2}, {"param_name", "Bias"}, {"value", 0.5}},
        Json{{"node_id", 999}, {"cpp_type", 1}, {"param_idx", 0}, {"param_name", "Gone"}, {"value", 1}},
        Json{{"node_id", vca->node_id}, {"cpp_type", 12345}, {"param_idx", 0}, {"param_name", "Mode"}, {"value", 1}},
        Json{{"node_id", "abc"}, {"cpp_type", 1}, {"param_idx", 0}, {"value", 1}},
        Json{{"node_id", mixer->node_id}, {"cpp_type", mixer->cpp_type}, {"engine_idx", mixer->knobs[count_pos]->engine_idx},
             {"param_idx", count_pos}, {"param_name", "Count"}, {"value", 3}},
    });
    // The patch name differs from "Kit" on purpose. That leads to a warning, yet the entries are
    // still applied.
    Json doc{{"tovra_name", "Other"}, {"params", params}, {"sequences", Json::array()}};
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(doc.dump()));
    // Closing flushes the data. The load opens the file by its path and could otherwise read it
    // incomplete.
    f.close();
    tool->_load_preset(path);
    EXPECT_DOUBLE_EQ(faces::_as_float(vca->knobs[2]->current_value()), 0.5);
    // The Count went the face's way: the mixer has the ports of its new channel count.
    EXPECT_DOUBLE_EQ(faces::_as_float(mixer->control_named("Count")->current_value()), 3.0);
    EXPECT_GT(int(mixer->inlet_ports.size()), inlets);
    EXPECT_EQ(bundle->count_containing("Preset 'Mixed.json' was saved for tovra 'Other' but current tovra is 'Kit'.",
                                       "WARN"),
              1);
    EXPECT_EQ(bundle->count_containing("Preset skip: node 999 no longer exists (was 'Gone').", "WARN"), 1);
    EXPECT_EQ(bundle->count_containing(QString("Preset skip: node %1 type changed (12345 → %2); param 'Mode' not applied.")
                                           .arg(vca->node_id)
                                           .arg(vca->cpp_type),
                                       "WARN"),
              1);
    EXPECT_EQ(bundle->count_containing("Preset entry malformed: ", "WARN"), 1);
    // Five entries: two applied, three skipped (the malformed one among them).
    EXPECT_EQ(bundle->count_containing(
                  "Preset loaded: Mixed.json (params 2 applied / 3 skipped, sequences 0 applied / 0 skipped)", "INFO"),
              1);
}

// A shape value in a preset goes the way a pick on the face goes: the ports
// are rebuilt, the cables follow, the graph is published once before the value
// reaches the engine, and the module paints its new port labels.
TEST_F(PresetTest, ShapeEntriesRebuildThePortsBeforeTheOtherValues) {
    nodes::ModuleNode* source = tool->canvas->add_node("VCA", 100, 100);
    nodes::ModuleNode* vca = tool->canvas->add_node("VCA", 400, 100);
    ASSERT_TRUE(source && vca);
    // Gives the module a cable on its first inlet before the load, so there is something to follow
    // the rebuilt port.
    tool->canvas->_connect_ports(source->outlet_ports[0], vca->inlet_ports[0], tool->canvas->root_scene);
    const int mode_pos = int(vca->knobs.indexOf(vca->control_named("Mode")));
    const int bias_pos = int(vca->knobs.indexOf(vca->control_named("Bias")));
    ASSERT_GE(mode_pos, 0);
    ASSERT_GE(bias_pos, 0);
    // Builds an entry that matches the module as it is now, taking engine_idx from the knob itself
    // so that only the value is new.
    auto entry = [&](int pos, const char* name, double value) {
        return Json{{"node_id", vca->node_id}, {"cpp_type", vca->cpp_type}, {"engine_idx", vca->knobs[pos]->engine_idx},
                    {"param_idx", pos}, {"param_name", name}, {"value", value}};
    };
    // The value first and the shape last in the file; one entry of each kind of skip.
    Json params = Json::array({entry(bias_pos, "Bias", 0.4), entry(mode_pos, "Mode", 1),
                               Json{{"node_id", vca->node_id}, {"cpp_type", vca->cpp_type}, {"engine_idx", 9999},
                                    {"param_idx", 0}, {"value", 1}},
                               Json::array({1, 2})});
    QDir().mkpath(presets);
    const QString path = presets + "/Stereo.json";
    // This file has neither a patch name nor a sequences key, and the load has to cope without
    // them.
    write_text(path, QByteArray::fromStdString(Json{{"params", params}}.dump()));

    // Both signals write to one list, which makes their relative order visible. Separate counters
    // could not show that the graph came first.
    std::vector<std::string> order;
    QObject::connect(tool->canvas, &canvas::DuderevCanvas::graph_changed, [&] { order.push_back("graph"); });
    QObject::connect(tool->canvas, &canvas::DuderevCanvas::parameter_changed, [&](int id, int pos, double) {
        if (id == vca->node_id) order.push_back(pos == mode_pos ? "mode" : "value");
    });
    tool->_load_preset(path);

    // Bias stands before Mode in the file but is applied after it. A second "graph" entry would
    // mean that the graph had been published more than once.
    EXPECT_EQ(order, (std::vector<std::string>{"graph", "mode", "value"}));
    QStringList inlets;
    for (nodes::PortItem* p : vca->inlet_ports) inlets << p->port_name;
    EXPECT_EQ(inlets, (QStringList{"L", "R", "Mod"}));
    ASSERT_EQ(vca->inlet_ports[0]->wires.size(), 1) << "the cable on In moved to L";
    EXPECT_EQ(vca->inlet_ports[0]->wires[0]->start_port, source->outlet_ports[0]);
    // The knob is fetched from the module again after the load, not through a pointer kept from
    // before the rebuild.
    EXPECT_DOUBLE_EQ(faces::_as_float(vca->knobs[bias_pos]->current_value()), 0.4);
    // The two skips are the entry with engine_idx 9999, whose node and type do match, and the
    // entry that is an array instead of an object.
    EXPECT_EQ(bundle->count_containing(
                  "Preset loaded: Stereo.json (params 2 applied / 2 skipped, sequences 0 applied / 0 skipped)", "INFO"),
              1);
    // What the face shows: the labels of the ports it now has.
    const QStringList painted = test::painted_texts(test::painted_runs(vca));
    EXPECT_EQ(painted.count("L"), 2) << painted.join("|").toStdString();  // an input and an output
    EXPECT_EQ(painted.count("R"), 2) << painted.join("|").toStdString();
    EXPECT_TRUE(painted.contains("Mod"));
    EXPECT_FALSE(painted.contains("In"));
    EXPECT_FALSE(painted.contains("Out"));
}

TEST_F(PresetTest, StepsFollowTheMenuOrderAndWrap) {
    touch("a.json");
    touch("b.json");
    touch("sub/c.json");
    // Folders come before files, at the cost of plain alphabetical order: sub/c.json precedes
    // a.json.
    EXPECT_EQ(relative(tool->_flat_preset_paths()), (QStringList{"sub/c.json", "a.json", "b.json"}));
    const struct {
        int direction;
        const char* expected;
    } steps[] = {{+1, "sub/c.json"}, {+1, "a.json"}, {+1, "b.json"}, {+1, "sub/c.json"}, {-1, "b.json"}};
    // With no current preset, the first +1 lands on the first entry. The fourth step wraps from
    // b.json to sub/c.json, and the -1 after it wraps back to b.json.
    for (const auto& s : steps) {
        tool->_on_preset_step(s.direction);
        EXPECT_EQ(QDir(presets).relativeFilePath(tool->_current_preset_path), s.expected);
    }
    tool->_current_preset_path.clear();
    // Going backwards with no current preset starts from the end of the list.
    tool->_on_preset_step(-1);
    EXPECT_EQ(QDir(presets).relativeFilePath(tool->_current_preset_path), "b.json");
    // The caller owns the menu that is returned, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(tool->_build_presets_menu());
    EXPECT_EQ(titles(menu.get()), (QStringList{"sub", "--", "a", "b"}));
}

TEST_F(PresetTest, PatchesMenuMergesTheTreesInNaturalOrder) {
    tool->tovras_dir = home.path() + "/user";
    tool->factory_tovras_dir = home.path() + "/factory";
    auto make = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
    };
    // Both trees empty.
    {
        std::unique_ptr<QMenu> menu(tool->_build_tovras_menu());
        EXPECT_EQ(titles(menu.get()), (QStringList{"Recents…", "--", "(No tovras)"}));
    }
    // Acid.json exists at the same relative path in both trees and must appear once, while
    // Sub.json comes from the factory tree alone.
    make(tool->tovras_dir + "/Bass/Acid.json");
    make(tool->factory_tovras_dir + "/Bass/Acid.json");
    make(tool->factory_tovras_dir + "/Bass/Sub.json");
    // Neither a preset folder nor an empty folder may show up in the patches menu, so these two
    // are here to be left out.
    make(tool->tovras_dir + "/Kit Presets/x.json");
    QDir().mkpath(tool->tovras_dir + "/Empty");
    for (const char* n : {"Kick10.json", "kick3.json", "Kick2.json"}) make(tool->tovras_dir + "/" + n);
    tool->_current_file_path = tool->tovras_dir + "/kick3.json";
    std::unique_ptr<QMenu> menu(tool->_build_tovras_menu());
    EXPECT_EQ(titles(menu.get()), (QStringList{"Recents…", "--", "Bass", "--", "Kick2", "kick3", "Kick10"}));
    // Index 2 follows from the list just checked: "Recents…" and a separator come before "Bass".
    QMenu* bass = menu->actions()[2]->menu();
    ASSERT_NE(bass, nullptr);
    EXPECT_EQ(titles(bass), (QStringList{"Acid", "Sub"}));
    // Covers the separators and the folder entry too: the current patch is the only checked action
    // at this level.
    for (QAction* a : menu->actions()) EXPECT_EQ(a->isChecked(), a->text() == "kick3") << a->text().toStdString();
    // Digits compare as numbers and case is ignored. A plain byte comparison would give Kick10,
    // Kick2, kick3.
    EXPECT_TRUE(GeneratorTovraDuderevTool::natural_less("Kick2", "kick3"));
    EXPECT_TRUE(GeneratorTovraDuderevTool::natural_less("kick3", "Kick10"));
}

TEST_F(PresetTest, AssistantPathsStayInsideThePresetFolder) {
    QDir().mkpath(presets);
    touch("inside.json");
    const QString outside = home.path() + "/outside.json";
    QFile(outside).open(QIODevice::WriteOnly);
    // The link's own path lies inside the folder while its target lies outside, so comparing path
    // text alone would accept it. The rule has to look at where the link leads.
    QFile::link(outside, presets + "/link.json");
    // Four ways out: an absolute path elsewhere, a climb through "..", the link, and a bare
    // relative path. Saving and loading both have to refuse each of them.
    for (const QString& bad : {outside, presets + "/../outside.json", presets + "/link.json", QString("../x.json")}) {
        EXPECT_TRUE(tool->_save_preset(bad, false).contains("error")) << bad.toStdString();
        EXPECT_TRUE(tool->_load_preset(bad, false).contains("error")) << bad.toStdString();
    }
    // fresh.json does not exist yet, so the path rule must also accept a file that is about to be
    // created.
    EXPECT_TRUE(tool->_save_preset(presets + "/fresh.json", false).contains("ok"));
    EXPECT_TRUE(tool->_load_preset(presets + "/inside.json", false).contains("ok"));
    // Without a patch file every preset control is off and saving is refused.
    tool->_current_file_path.clear();
    tool->_refresh_preset_ui_state();
    EXPECT_FALSE(tool->toolbar->presets_btn->isEnabled());
    // The same folder was accepted a few lines up, so this refusal comes from the missing patch
    // path and not from the location.
    EXPECT_TRUE(tool->_save_preset(presets + "/x.json", false).contains("error"));
}

}  // namespace
