// Snapshots of the modular tool: writing one from a live module, applying it
// back (by engine index or by position, with the skips), cycling through a
// module kind's factory and user snapshots, and the paths the dialog-free
// calls accept.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;
using nodes::ModuleNode;

namespace {

// Drives snapshots of one module through the tool: saving, applying, browsing and cycling, with
// real files in the module kind's folder under `snapshots_dir`. The fixture puts a VCA on the
// canvas and replaces both file dialogs by a stub that notes how it was called and answers with
// `next_path`, so a test sets that path before it calls a browse or save handler. Results are then
// read back from the module's controls, from the Json answers, from the log and from the tool's
// history and dirty flag.
class ToolSnapshotsTest : public QtFixture {
protected:
    void SetUp() override {
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        // The stub notes title and start folder as one string, such as "Load Snapshot @ <folder>",
        // and returns `next_path` as it is at the moment of the call, because the lambda captures
        // the fixture and not the value.
        tool->documents->save_file_dialog = [this](const QString& title, const QString& start, const QString&) {
            dialogs << title + " @ " + start;
            return next_path;
        };
        tool->documents->open_file_dialog = tool->documents->save_file_dialog;
        vca = tool->canvas->add_node("VCA", 10000, 10000);
        ASSERT_NE(vca, nullptr);
    }
    void TearDown() override {
        // The tool goes first because it was built on the bundle's context; the dialog stubs held
        // by its documents go with it.
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    // Builds <snapshots_dir>/<module kind>/<rel>, so "User/a.json" is the user snapshot a.json of
    // the VCA unless another kind is given.
    QString snap(const QString& rel, const QString& base = QStringLiteral("VCA")) const {
        return QDir(tool->snapshots_dir).filePath(base + "/" + rel);
    }
    static void write(const QString& path, const Json& doc) {
        // The Factory, User and module kind folders need not exist yet, and opening a file for
        // writing does not create them.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray::fromStdString(doc.dump()));
    }
    // Finds a control by its engine index, not by its place in `knobs`. It reports with
    // ADD_FAILURE because the fatal ASSERT macros only work in functions that return void.
    faces::FaceControl* control(ModuleNode* node, int engine_idx) const {
        for (faces::FaceControl* c : node->knobs)
            if (c->engine_idx == engine_idx) return c;
        ADD_FAILURE() << "no control " << engine_idx;
        return nullptr;
    }
    // Without an argument this reads the fixture's own VCA.
    double bias(ModuleNode* node = nullptr) const { return control(node ? node : vca, 0)->current_value().toDouble(); }
    // A VCA snapshot whose Bias (engine index 0) is `value`.
    static Json bias_snapshot(double value) {
        // The smallest file the tool accepts here: the two type fields and a params array, with
        // the value tied to its control by `engine_idx`.
        return Json{{"patch_type", "snapshot"},
                    {"snapshot_type", "VCA"},
                    {"params", Json::array({Json{{"val", value}, {"engine_idx", 0}}})}};
    }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    ModuleNode* vca = nullptr;
    QString next_path;
    QStringList dialogs;
};

TEST_F(ToolSnapshotsTest, CyclingMergesFactoryAndUserAndWraps) {
    write(snap("Factory/a.json"), bias_snapshot(0.1));
    write(snap("Factory/b.json"), bias_snapshot(0.2));
    write(snap("User/a.json"), bias_snapshot(0.3));
    write(snap("User/notes.txt"), bias_snapshot(0.9));
    const struct {
        int direction;
        double bias;
        const char* key;
    } steps[] = {{+1, 0.1, "Factory/a.json"}, {+1, 0.2, "Factory/b.json"}, {+1, 0.3, "User/a.json"},
                 {+1, 0.1, "Factory/a.json"}, {-1, 0.3, "User/a.json"},    {-1, 0.2, "Factory/b.json"}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.key);
        tool->_handle_cycle_snapshot(vca, s.direction);
        EXPECT_NEAR(bias(), s.bias, 1e-9);
        // The cursor keeps the folder along with the file name, which tells Factory/a.json and
        // User/a.json apart.
        EXPECT_EQ(vca->snapshot_cursor, s.key);
    }
    // At least one, not exactly one: the steps above load User/a.json twice.
    EXPECT_GE(bundle->count_containing("Snapshot loaded: User/a.json (1 params)", "INFO"), 1);

    // Back from a fresh module takes the last entry.
    ModuleNode* fresh = tool->canvas->add_node("VCA", 11000, 10000);
    tool->_handle_cycle_snapshot(fresh, -1);
    EXPECT_NEAR(bias(fresh), 0.3, 1e-9);

    // The cursor's file gone: forward starts over.
    QFile::remove(snap("Factory/b.json"));
    vca->snapshot_cursor = "Factory/b.json";
    tool->_handle_cycle_snapshot(vca, +1);
    // The remaining files are Factory/a.json and User/a.json. Going on from the place of the lost
    // file would give User/a.json, so the result shows that the cycle starts from the first entry.
    EXPECT_EQ(vca->snapshot_cursor, "Factory/a.json");

    ModuleNode* other = tool->canvas->add_node("Poly To Mono", 12000, 10000);
    // This kind has no snapshot files, so the call only logs a warning with the folder it
    // searched.
    tool->_handle_cycle_snapshot(other, +1);
    EXPECT_EQ(bundle->count_containing("No snapshots to cycle for 'Poly To Mono' (looked in " +
                                           QDir(tool->snapshots_dir).filePath("Poly To Mono") + ").",
                                       "WARN"),
              1);
}

TEST_F(ToolSnapshotsTest, ApplyingSkipsWhatTheModuleDoesNotTakeAndResetsTheHistory) {
    // Mode (engine index 2) carries snapshot false; Bias loses its preset binding.
    vca->param_mappings[size_t(vca->knobs.indexOf(control(vca, 0)))].preset_bind = false;
    const double mode_before = control(vca, 2)->current_value().toDouble();
    // Six entries, of which only engine index 1 is applied. Index 2 and index 0 are barred by
    // their mappings, 77 belongs to no control, and the last two are not usable records. The log
    // counts 3 skipped, so two of the five entries left out are not counted at all.
    write(snap("User/mix.json"), Json{{"patch_type", "snapshot"},
                                       {"snapshot_type", "VCA"},
                                       {"params", Json::array({Json{{"val", 1}, {"engine_idx", 2}},
                                                               Json{{"val", 1}, {"engine_idx", 1}},
                                                               Json{{"val", 0.7}, {"engine_idx", 0}},
                                                               Json{{"val", 0.5}, {"engine_idx", 77}},
                                                               Json{{"no_val", 1}}, Json("junk")})}});
    // Two states are pushed so that the history holds something the load can throw away.
    tool->_push_state();
    tool->_push_state();
    next_path = snap("User/mix.json");
    // Cleared so that a set flag afterwards can only come from the load.
    tool->_is_dirty = false;
    tool->_handle_browse_snapshot(vca);
    ASSERT_EQ(dialogs.size(), 1);
    // Loading starts in the module kind's folder, whereas saving starts in its User folder.
    EXPECT_EQ(dialogs[0], "Load Snapshot @ " + QDir(tool->snapshots_dir).filePath("VCA"));
    EXPECT_EQ(bundle->count_containing("Snapshot loaded: mix.json (1 applied / 3 skipped)", "INFO"), 1);
    EXPECT_DOUBLE_EQ(control(vca, 1)->current_value().toDouble(), 1.0);
    EXPECT_DOUBLE_EQ(control(vca, 2)->current_value().toDouble(), mode_before);
    EXPECT_DOUBLE_EQ(bias(), 0.0);
    EXPECT_TRUE(tool->_is_dirty);
    // Both flags must be down again after the load; one left standing would keep the tool in its
    // loading state or its history blocked.
    EXPECT_FALSE(tool->_is_loading_preset);
    EXPECT_FALSE(tool->_block_history);
    // The history is replaced, not extended: one state remains, and the undo below leaves the
    // loaded value of 1 in place.
    ASSERT_EQ(tool->_history.size(), 1u);
    EXPECT_EQ(tool->_history_index, 0);
    tool->undo();
    EXPECT_DOUBLE_EQ(control(vca, 1)->current_value().toDouble(), 1.0) << "undo has nothing to go back to";
}

TEST_F(ToolSnapshotsTest, WithoutEngineIndexesTheFileAppliesByPosition) {
    Json params = Json::array();
    // One value per control in the order of `knobs`, with no index in the file. Only the place of
    // engine index 0 holds 0.4, so a shift by one position would leave Bias at 0.
    for (faces::FaceControl* c : vca->knobs) params.push_back(Json{{"val", c->engine_idx == 0 ? 0.4 : 0.0}});
    write(snap("User/pos.json"), Json{{"patch_type", "snapshot"}, {"snapshot_type", "VCA"}, {"params", params}});
    const Json result = tool->_apply_snapshot_to_node(vca, snap("User/pos.json"));
    ASSERT_TRUE(result.value("ok", false)) << result.dump();
    EXPECT_NEAR(bias(), 0.4, 1e-9);
}

// Engine index 0 of this module is a parameter that decides its shape. The snapshot asks for 5,
// but the value is skipped, and both the control and the number of inlets stay as they were.
TEST_F(ToolSnapshotsTest, ShapeParametersOfReshapeableModulesStay) {
    ModuleNode* poly = tool->canvas->add_node("Poly To Mono", 12000, 10000);
    ASSERT_NE(poly, nullptr);
    const int inlets = int(poly->inlet_ports.size());
    const QString file = snap("User/wide.json", "Poly To Mono");
    write(file, Json{{"patch_type", "snapshot"},
                     {"snapshot_type", "Poly To Mono"},
                     {"params", Json::array({Json{{"val", 5}, {"engine_idx", 0}}})}});
    const Json result = tool->_apply_snapshot_to_node(poly, file);
    // A file of which nothing could be applied still counts as a success; the numbers tell what
    // happened.
    EXPECT_EQ(result, (Json{{"ok", true}, {"applied", 0}, {"skipped", 1}}));
    EXPECT_DOUBLE_EQ(control(poly, 0)->current_value().toDouble(), 0.0);
    EXPECT_EQ(int(poly->inlet_ports.size()), inlets);
}

TEST_F(ToolSnapshotsTest, RefusedFilesNameTheReason) {
    const QString folder = QDir(tool->snapshots_dir).filePath("VCA");
    write(snap("User/delay.json"), Json{{"patch_type", "snapshot"}, {"snapshot_type", "Delay"}, {"params", Json::array()}});
    write(snap("User/preset.json"), Json{{"patch_type", "preset"}, {"params", Json::array()}});
    write(snap("User/noparams.json"), Json{{"patch_type", "snapshot"}, {"snapshot_type", "VCA"}});
    // Each file breaks one rule. preset.json does have a params array, so only its type can be the
    // reason, and elsewhere.json is never written, which shows that the folder is checked before
    // the file is read.
    const struct {
        QString path;
        std::string error;
    } cases[] = {
        {snap("User/delay.json"), "snapshot is for 'Delay', not 'VCA' — load it into a Delay module"},
        {snap("User/preset.json"), "'preset.json' is not a snapshot file"},
        {snap("User/noparams.json"), "'noparams.json' has no params"},
        {QDir(home.path()).filePath("elsewhere.json"),
         "snapshot path must lie inside '" + folder.toStdString() + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(tool->_apply_snapshot_to_node(vca, c.path), (Json{{"error", c.error}}));
    }
    // Here the path is allowed but there is no file. Only the start of the message is compared,
    // since `rfind(text, 0) == 0` means that the string begins with the text.
    EXPECT_TRUE(tool->_apply_snapshot_to_node(vca, snap("User/missing.json"))["error"].get<std::string>().rfind(
                    "read failed: ", 0) == 0);
    // Through the browse dialog, outside paths are the user's own choice.
    write(QDir(home.path()).filePath("mine.json"), bias_snapshot(0.25));
    next_path = QDir(home.path()).filePath("mine.json");
    tool->_handle_browse_snapshot(vca);
    EXPECT_NEAR(bias(), 0.25, 1e-9);
    // The dialog lifts only the rule about the folder; a snapshot for another module kind is still
    // refused, and the reason goes to the log as an error.
    next_path = snap("User/delay.json");
    tool->_handle_browse_snapshot(vca);
    EXPECT_EQ(bundle->count_containing("Snapshot load failed: snapshot is for 'Delay', not 'VCA'", "ERROR"), 1);
}

TEST_F(ToolSnapshotsTest, SavingWritesTheSnapshotEnvelope) {
    control(vca, 0)->update_value_external(0.6);
    next_path = snap("User/saved.json");
    tool->_handle_save_snapshot(vca);
    ASSERT_EQ(dialogs.size(), 1);
    // The user's own snapshots are kept apart from the factory ones, so the save dialog opens in
    // the User folder.
    EXPECT_EQ(dialogs[0], "Save Snapshot @ " + QDir(tool->snapshots_dir).filePath("VCA/User"));
    EXPECT_EQ(bundle->count_containing("Snapshot saved: saved.json", "INFO"), 1);
    QFile f(next_path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const Json doc = Json::parse(f.readAll().toStdString());
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    // Must be fatal: the next check forms `begin() + 4`, which needs at least four keys.
    ASSERT_GE(keys.size(), 4u);
    // The order of the keys is part of the file format. It is not alphabetical, as base_name comes
    // after snapshot_type, so a Json type that sorts its keys would fail here.
    EXPECT_EQ((std::vector<std::string>(keys.begin(), keys.begin() + 4)),
              (std::vector<std::string>{"app_version", "patch_type", "snapshot_type", "base_name"}));
    EXPECT_EQ(doc["snapshot_type"], "VCA");

    // Applied into another VCA it brings the value.
    ModuleNode* other = tool->canvas->add_node("VCA", 11000, 10000);
    // The round trip: the 0.6 set on the first VCA must arrive in a second one through the saved
    // file.
    EXPECT_TRUE(tool->_apply_snapshot_to_node(other, next_path).value("ok", false));
    EXPECT_NEAR(bias(other), 0.6, 1e-9);

    // The dialog-free write keeps to the module kind's folder.
    EXPECT_EQ(tool->_write_snapshot_file(vca, QDir(home.path()).filePath("x.json")),
              (Json{{"error", "snapshot path must lie inside '" +
                                  QDir(tool->snapshots_dir).filePath("VCA").toStdString() + "'"}}));
    EXPECT_FALSE(QFileInfo::exists(QDir(home.path()).filePath("x.json")));
    // The Deep folder does not exist beforehand, so the write has to create the missing folders.
    const Json ok = tool->_write_snapshot_file(vca, snap("User/Deep/y.json"));
    EXPECT_EQ(ok, (Json{{"ok", true}, {"path", snap("User/Deep/y.json").toStdString()}, {"snapshot_type", "VCA"}}));
    // The text of this path begins with the VCA folder, but the ".." leads out of it into Delay.
    // It is refused, so the check has to look at the resolved path and not merely at its
    // beginning.
    EXPECT_EQ(tool->_write_snapshot_file(vca, snap("../Delay/User/z.json"))["error"].get<std::string>().rfind(
                  "snapshot path must lie inside", 0),
              0u);

    // The envelope is built without a tool or module. With an empty params array all six keys are
    // still present, params last.
    const Json envelope = GeneratorTovraDuderevTool::_build_snapshot_envelope("VCA", 9, Json::array());
    std::vector<std::string> env_keys;
    for (const auto& [k, v] : envelope.items()) env_keys.push_back(k);
    EXPECT_EQ(env_keys, (std::vector<std::string>{"app_version", "patch_type", "snapshot_type", "base_name",
                                                  "cpp_type", "params"}));
}

}  // namespace
