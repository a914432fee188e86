// The patch loader against damaged and hostile files: each either loads or
// is refused with one clear log line, never crashes, and a refused file
// leaves the open patch, its file name and its modified mark as they were.
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/navigation.h"

using namespace duderev;
using namespace duderev::test;

namespace {

// Drives the loader through a table: each row gives a file's bytes, whether the load must succeed
// and the log line it must leave. One test walks the rows with a single tool, so each round first
// rebuilds the same two-module patch, saves it and marks it modified. It then writes the row's
// bytes to one reused path, loads that path and looks only at the log lines added since. A refused
// row is compared with the rebuilt patch, and a loaded row must show the new path, settings within
// their ranges and a fresh history.
struct LoaderCase {
    const char* label;
    QByteArray text;  // the file's bytes; a null array means no file at all
    bool loads;
    // The test wraps this in brackets, so "WARN" has to appear as "[WARN]" in the same line as the
    // fragment.
    const char* level;     // of the line that must appear
    const char* fragment;  // part of that line
};

// The brackets balance, so the text is well-formed JSON and only its depth can get it refused.
// With 2 levels the result is {"canvas": {"nodes": [[]]}}.
QByteArray deep_nesting(int levels) {
    return "{\"canvas\": {\"nodes\": " + QByteArray(levels, '[') + QByteArray(levels, ']') + "}}";
}

// A complete node, spliced into the row with the huge volume so that the file holds a real module
// as well as the extreme number.
const QByteArray MODULE_ONE = R"({"base_name": "VCA", "id": 1, "x": 0, "y": 0, "params": []})";

// Refused rows come first, then the rows that load, among them one that loads with a warning.
// Their order carries no meaning, since the test resets the patch before each. The empty file is
// "" and the missing one is QByteArray(); the first is empty but not null, and the test relies on
// that difference.
std::vector<LoaderCase> cases() {
    return {
        {"empty file", "", false, "ERROR", "Tovra load failed: parse error"},
        {"truncated", R"({"canvas": {"nodes": [{"base_name": "VCA", "x": 1)", false, "ERROR",
         "Tovra load failed: parse error"},
        {"not JSON", "hello", false, "ERROR", "Tovra load failed: parse error"},
        {"invalid UTF-8", "{\"canvas\": {}, \"tags\": {\"comment\": \"\xff\xfe\"}}", false, "ERROR",
         "Tovra load failed: parse error"},
        {"missing file", QByteArray(), false, "ERROR", "Tovra load failed: [Errno 2]"},
        {"list at the top", "[1, 2]", false, "ERROR", "Tovra load failed: the document is not a JSON object"},
        {"text at the top", R"("canvas")", false, "ERROR", "Tovra load failed: the document is not a JSON object"},
        {"module file", R"({"cpp_type": 12, "name": "VCA", "params": []})", false, "WARN",
         "Invalid Tovra file: 'case.json'. This looks like a module preset."},
        {"canvas is a list", R"({"canvas": []})", false, "ERROR", "Tovra load failed: 'canvas' must be an object"},
        {"canvas is null", R"({"canvas": null})", false, "ERROR", "Tovra load failed: 'canvas' must be an object"},
        {"nodes is an object", R"({"canvas": {"nodes": {}}})", false, "ERROR",
         "Tovra load failed: 'nodes' must be a list"},
        {"node is a number", R"({"canvas": {"nodes": [5]}})", false, "ERROR",
         "Tovra load failed: 'nodes' holds an entry"},
        {"node without a position", R"({"canvas": {"nodes": [{"base_name": "VCA", "id": 1}]}})", false, "ERROR",
         "Tovra load failed: "},
        {"node id as text", R"({"canvas": {"nodes": [{"base_name": "VCA", "id": "one", "x": 0, "y": 0}]}})", false,
         "ERROR", "Tovra load failed: "},
        {"params not a list", R"({"canvas": {"nodes": [{"base_name": "VCA", "id": 1, "x": 0, "y": 0, "params": 5}]}})",
         false, "ERROR", "Tovra load failed: 'params' of a module"},
        {"inner nodes not a list",
         R"({"canvas": {"nodes": [{"base_name": "Capsule", "id": 1, "x": 0, "y": 0, "inner_nodes": "x"}]}})", false,
         "ERROR", "Tovra load failed: 'inner_nodes' must be a list"},
        {"wires not a list", R"({"canvas": {"nodes": [], "wires": "x"}})", false, "ERROR",
         "Tovra load failed: 'wires' must be a list"},
        {"voices as text", R"({"poly_index": "eight", "canvas": {}})", false, "ERROR",
         "Tovra load failed: 'poly_index' must be a number"},
        {"voices as a fraction", R"({"poly_index": 2.5, "canvas": {}})", false, "ERROR",
         "Tovra load failed: 'poly_index' must be a whole number"},
        {"voices beyond any count", R"({"poly_index": 1e30, "canvas": {}})", false, "ERROR",
         "Tovra load failed: 'poly_index' must be a whole number"},
        {"volume as text", R"({"master_vol": "loud", "canvas": {}})", false, "ERROR",
         "Tovra load failed: 'master_vol' must be a number"},
        {"volume as a flag", R"({"master_vol": true, "canvas": {}})", false, "ERROR",
         "Tovra load failed: 'master_vol' must be a number"},
        {"tempo overflowing a double", R"({"master_bpm": 1e400, "canvas": {}})", false, "ERROR",
         "Tovra load failed: number overflow"},
        {"NaN", R"({"master_vol": NaN, "canvas": {}})", false, "ERROR", "Tovra load failed: parse error"},
        {"Infinity", R"({"master_bpm": Infinity, "canvas": {}})", false, "ERROR", "Tovra load failed: parse error"},
        {"deep nesting", deep_nesting(100000), false, "ERROR", "Tovra load failed: the document is nested deeper"},
        {"unknown module", R"({"canvas": {"nodes": [{"base_name": "No Such Module", "id": 1, "x": 0, "y": 0}]}})", true,
         "WARN", "Unknown module 'No Such Module'"},
        {"huge volume", R"({"master_vol": 1e300, "canvas": {"nodes": [)" + MODULE_ONE + "]}}", true, "INFO",
         "Tovra loaded: case.json"},
        {"negative voices", R"({"poly_index": -5, "canvas": {}})", true, "INFO", "Tovra loaded: case.json"},
        {"null values", R"({"poly_index": null, "master_vol": null, "master_bpm": null, "canvas": {}})", true, "INFO",
         "Tovra loaded: case.json"},
        {"tags as a list", R"({"canvas": {}, "tags": [1, 2]})", true, "INFO", "Tovra loaded: case.json"},
        {"map as text", R"({"canvas": {}, "nks": "none"})", true, "INFO", "Tovra loaded: case.json"},
        {"extra keys", R"({"canvas": {}, "future_key": {"a": [1, 2, 3]}})", true, "INFO", "Tovra loaded: case.json"},
    };
}

class PatchLoaderTableTest : public QtFixture {
protected:
    void SetUp() override {
        // The bundle has to exist first, because the tool is built on a pointer to its context.
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        ASSERT_NE(tool->documents, nullptr);
    }
    void TearDown() override {
        // The reverse of the set-up: the tool goes while the context it was given is still alive.
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    QStringList module_names() const {
        // Kept in a named variable because the loop below refers into it; looping straight over a
        // member of the returned temporary could leave the reference dangling.
        const Json state = tool->canvas->get_state();
        QStringList names;
        for (const Json& node : state["nodes"]) names << QString::fromStdString(node.value("base_name", std::string()));
        return names;
    }

    // Declared before the tool, so that member destruction, which runs in reverse, also ends the
    // tool first.
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(PatchLoaderTableTest, EveryFileLoadsOrIsRefusedWithOneClearLine) {
    const QString previous = tool->tovras_dir + "/Previous.json";
    const QString path = home.path() + "/case.json";
    // A failed EXPECT lets the remaining rows run, while a failed ASSERT in the preparation ends
    // the whole test.
    for (const LoaderCase& c : cases()) {
        // All rows share the same checks, so the label is what tells in a failure message which
        // row it came from.
        SCOPED_TRACE(c.label);
        // The open patch: two modules, saved, then modified.
        tool->documents->_new_tovra_now();
        tool->canvas->add_node("VCA", 0, 0);
        tool->canvas->add_node("VCA", 300, 0);
        // The save gives the open patch a file name, which a refused load must later leave in
        // place.
        ASSERT_TRUE(tool->documents->_write_save_file(previous).value("ok", false));
        // Changed after the save, so the refused branch can look for this value as an edit of the
        // open patch.
        tool->toolbar->vol_dial->setValue(33);
        tool->_mark_dirty();
        // Counted after the preparation, so that lines logged by the reset and the save are not
        // taken for the loader's.
        const int lines_before = bundle->lines().size();

        // The previous row's file may still be there; without this the missing-file row would load
        // old bytes. The result is ignored, as there may be nothing to remove.
        QFile::remove(path);
        // Tests for null and not for empty, so the empty-file row still creates a file of zero
        // bytes.
        if (!c.text.isNull()) {
            // Local to this block on purpose: its destructor flushes and closes the file before
            // the loader opens it.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.text);
        }
        const Json result = tool->documents->_load_tovra(path);
        const QStringList added = bundle->lines().mid(lines_before);

        // Checked for both outcomes, since a refusal that returns early must lower the flag too.
        EXPECT_FALSE(tool->_is_loading);
        EXPECT_EQ(result.value("ok", false), c.loads) << result.dump();
        const QString level_tag = QString("[%1]").arg(c.level);
        bool found = false;
        // Level and fragment must share one line; the right text logged at another level does not
        // count.
        for (const QString& line : added) found = found || (line.contains(c.fragment) && line.contains(level_tag));
        EXPECT_TRUE(found) << added.join("\n").toStdString();
        if (c.loads) {
            EXPECT_EQ(tool->_current_file_path, path);
            EXPECT_FALSE(tool->_is_dirty);
            // The row with -5 voices loads, so the index has to end up within 0 to 15 whatever the
            // file says.
            EXPECT_GE(tool->_current_poly_idx, 0);
            EXPECT_LE(tool->_current_poly_idx, 15);
            // For the row with volume 1e300, which must not reach the dial unlimited.
            EXPECT_LE(tool->toolbar->vol_dial->value, 100.0);
            // The loaded state is the only history entry; steps from the patch before it are gone.
            EXPECT_EQ(tool->_history.size(), 1u);
        } else {
            // One line for the refusal; the open patch is untouched.
            int problems = 0;
            // Each line adds 0 or 1, so a second complaint about the same file would fail the
            // check below.
            for (const QString& line : added) problems += line.contains("[ERROR]") || line.contains("[WARN]");
            EXPECT_EQ(problems, 1) << added.join("\n").toStdString();
            EXPECT_EQ(module_names(), (QStringList{"VCA", "VCA"}));
            EXPECT_EQ(tool->_current_file_path, previous);
            EXPECT_TRUE(tool->_is_dirty);
            EXPECT_EQ(tool->toolbar->vol_dial->value, 33);
        }
    }
}

}  // namespace
