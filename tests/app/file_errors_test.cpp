// What a user sees when a patch file cannot be opened or saved, and what a
// patch naming modules this build does not know keeps. Every case goes
// through the toolbar's open, save and save-as buttons (and the window's
// quit) of the program's main window with the real engine library: the
// prompt names the file and the reason, the open patch stays as it was and
// the file on disk stays unchanged or whole.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <fcntl.h>
#include <unistd.h>

#include "qt_test_support.h"
#include "tool_test_support.h"
#include "tool_window_support.h"
#include "settings/overlay_prompt.h"
#include "settings/version.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/placeholder_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

using namespace duderev;
using namespace duderev::test;
namespace pd = duderev::patch_documents;

namespace {

// A read-only kernel file that refuses writing even to the superuser, and
// a device that is always full: a save's temporary file linked to one of
// them fails the way a protected folder or a full disk does.
const char* const kRefusesWrites = "/sys/kernel/uevent_seqnum";
const char* const kAlwaysFull = "/dev/full";

// Returns the errno met on opening `path` for writing and writing one byte, or 0 when both work. A
// refusal can show at either step: a read-only file already fails in open, while a full device
// opens and fails on the write. Without O_CREAT a missing path is not created and gives ENOENT.
int open_for_write_error(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    const char byte = 'x';
    // The error is taken before ::close, which may set errno itself.
    const int code = ::write(fd, &byte, 1) < 0 ? errno : 0;
    ::close(fd);
    return code;
}

// Plain copies of the texts on an overlay, so a Prompt can still be read after the overlay was
// closed.
struct Prompt {
    QString title;
    QString message;
    QStringList buttons;
};

// Shows the program's window for each test and replaces the two file dialogs, so a test sets
// next_open or next_save first and then clicks the button that asks for a path. After the click,
// prompt() runs the pending events and reads what the user would see, and click() answers it.
class FileErrorsTest : public QtFixture {
protected:
    void SetUp() override {
        shown = std::make_unique<ShownToolWindow>();
        tool = shown->tool;
        ASSERT_NE(tool, nullptr);
        // An ASSERT in SetUp keeps the test body from running, so the tests can use tool and docs
        // without checking them again.
        ASSERT_NE(tool->engine_lib, nullptr) << "the real engine library is needed";
        docs = tool->documents;
        ASSERT_NE(docs, nullptr);
        // Both dialog replacements capture the fixture and read the member when they are called,
        // so a path set just before a click is the one returned. One test can thus use several
        // paths in turn.
        docs->open_file_dialog = [this](const QString&, const QString&, const QString&) { return next_open; };
        docs->save_file_dialog = [this](const QString&, const QString&, const QString&) { return next_save; };
        folder = home.path() + "/patches";
        QDir().mkpath(folder);
    }
    void TearDown() override {
        // Work still queued by the last click runs while the tool and its window exist.
        process_events();
        // After a quit the QPointer is null and the condition ends there. Otherwise the tool is
        // unloaded while its window is still alive, and only if it is still the current one. The
        // window goes next and the base fixture last.
        if (tool && shown->window._current_tool() == tool) tool->on_unload();
        shown.reset();
        QtFixture::TearDown();
    }

    // The prompt on show over the tool, or an empty title when there is none.
    Prompt prompt() const {
        // A button may only queue its work, as the toolbar's save does, so the events run first.
        // Without this the prompt of a save just clicked could be missed.
        process_events();
        Prompt p;
        for (OverlayPrompt* overlay : tool->findChildren<OverlayPrompt*>()) {
            // Overlays that are hidden but still children of the tool are skipped. If two were
            // visible, the later title and message would replace the earlier ones while the
            // buttons of both would add up, so a check of the exact button list notices a second
            // prompt.
            if (!overlay->isVisible()) continue;
            if (auto* title = overlay->findChild<QLabel*>("Title")) p.title = title->text();
            if (auto* message = overlay->findChild<QLabel*>("Msg")) p.message = message->text();
            for (QPushButton* button : overlay->findChildren<QPushButton*>()) p.buttons << button->text();
        }
        return p;
    }
    void click(const QString& label) { click_prompt_button(tool, label); }

    // A small wired patch saved to `name` and open, unmodified.
    QString open_saved_patch(const QString& name) {
        canvas::DuderevCanvas* view = tool->canvas;
        nodes::ModuleNode* osc = view->add_node("Sine Osc", 9000, 9500);
        nodes::ModuleNode* out = view->add_node("Audio Output", 9500, 9500);
        // ASSERT macros need a void function, so this one uses EXPECT and then guards the port
        // access itself. A module that could not be added fails the test without a null pointer
        // being followed.
        EXPECT_TRUE(osc && out);
        if (osc && out) view->_connect_ports(osc->outlet_ports[0], out->inlet_ports[0], view->current_scene());
        view->broadcast_graph();
        const QString path = folder + "/" + name;
        // Saving through the document code makes the path the current file and leaves the patch
        // clean, which the tests use as their starting state.
        EXPECT_TRUE(docs->_write_save_file(path).value("ok", false));
        EXPECT_FALSE(tool->_is_dirty);
        return path;
    }
    Json patch_content() const {
        // The comparison takes in the modules and wires alone, so a difference elsewhere in the
        // canvas state does not count as a changed patch.
        const Json state = tool->canvas->get_state();
        return Json{{"nodes", state["nodes"]}, {"wires", state["wires"]}};
    }
    int log_count(const QString& needle, const QString& level) const {
        // Counts over the whole log, so a test with several cases takes the count before the click
        // and expects one more after it.
        return count_log_lines(*tool->context, needle, level);
    }

    std::unique_ptr<ShownToolWindow> shown;
    QPointer<GeneratorTovraDuderevTool> tool;  // gone once a quit went through
    // A plain pointer taken from the tool: unlike `tool` it does not turn null when the tool is
    // destroyed, so it must not be used after a quit.
    PatchDocuments* docs = nullptr;
    QString folder;
    QString next_open;
    QString next_save;
};

// ---------------------------------------------------------------- loading

TEST_F(FileErrorsTest, AFailedOpenNamesTheFileAndTheReasonAndKeepsTheOpenPatch) {
    const QString open_path = open_saved_patch("Open.json");
    const QByteArray open_bytes = read_file(open_path);
    const QByteArray valid = open_bytes;

    QByteArray noise(1 << 16, '\0');
    // The fixed seed gives the same 65536 bytes on each run, so the reason shown for them cannot
    // change from run to run.
    QRandomGenerator generator(78);
    for (char& c : noise) c = char(generator.bounded(256));

    // One file that cannot be opened. `make` creates it at the path it is given, or does nothing
    // for the missing file; `reason` is a part of the expected message, and `level` also selects
    // which log line is counted.
    struct Case {
        const char* label;
        const char* file;
        std::function<void(const QString&)> make;
        const char* reason;
        const char* level;
    };
    const Case cases[] = {
        {"missing", "Gone.json", [](const QString&) {}, "the file does not exist", "ERROR"},
        {"a folder", "Folder.json", [](const QString& p) { QDir().mkpath(p); }, "it is a folder, not a file",
         "ERROR"},
        {"random bytes", "Noise.json", [&](const QString& p) { write_text(p, noise); },
         "its content is not valid JSON text", "ERROR"},
        {"truncated", "Cut.json", [&](const QString& p) { write_text(p, valid.left(valid.size() / 2)); },
         "it is cut short", "ERROR"},
        {"empty", "Empty.json", [](const QString& p) { write_text(p, ""); }, "the file is empty", "ERROR"},
        {"a module preset", "Module.json",
         [](const QString& p) { write_text(p, R"({"cpp_type": 9, "name": "VCA", "params": []})"); },
         "looks like a module preset", "WARN"},
        {"not a record", "List.json", [](const QString& p) { write_text(p, "[1, 2, 3]"); },
         "it holds no patch record", "ERROR"},
        {"a damaged module list", "Damaged.json",
         [](const QString& p) { write_text(p, R"({"canvas": {"nodes": [{"base_name": "VCA", "id": 1}]}})"); },
         "its content is damaged", "ERROR"},
        {"too large", "Huge.json",
         [](const QString& p) {
             // A sparse file: larger than any patch without filling the disk.
             QFile f(p);
             // An ASSERT here leaves the lambda, not the test, which then goes on to the open with
             // whatever file there is.
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // One byte over the limit, the smallest size past it. resize extends the file without
             // writing its content.
             ASSERT_TRUE(f.resize(pd::MAX_DOCUMENT_BYTES + 1));
         },
         "it is too large for a patch", "ERROR"},
    };
    // Taken once for all the cases: no failed open may change the patch, so a case that did would
    // also make the cases after it fail.
    const Json before = patch_content();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = folder + "/" + c.file;
        c.make(path);
        const QByteArray bad_bytes = read_file(path);
        // `level` is a C string, so one side is made a QString to compare the text and not the
        // pointers. The ERROR cases share one log text and their lines add up, hence the count
        // before the click.
        const int lines = log_count(c.level == QString("WARN") ? "Invalid Tovra file" : "Tovra load failed", c.level);
        next_open = path;
        tool->toolbar->load_btn->click();
        const Prompt p = prompt();
        EXPECT_EQ(p.title, "LOAD FAILED");
        EXPECT_TRUE(p.message.contains(QString("'%1' could not be opened: ").arg(c.file))) << p.message.toStdString();
        EXPECT_TRUE(p.message.contains(c.reason)) << p.message.toStdString();
        EXPECT_TRUE(p.message.contains("The open patch is unchanged.")) << p.message.toStdString();
        EXPECT_EQ(p.buttons, QStringList{"OK"});
        // The log line stays beside the prompt.
        EXPECT_EQ(log_count(c.level == QString("WARN") ? "Invalid Tovra file" : "Tovra load failed", c.level),
                  lines + 1);
        click("OK");
        EXPECT_TRUE(prompt().title.isEmpty());
        EXPECT_EQ(patch_content(), before);
        // The failed path must not become the current file, or the next Save would write the open
        // patch over the file that could not be read.
        EXPECT_EQ(tool->_current_file_path, open_path);
        EXPECT_FALSE(tool->_is_dirty);
        EXPECT_EQ(read_file(path), bad_bytes);
        EXPECT_EQ(read_file(open_path), open_bytes);
    }
}

// The Library opens a preset together with its patch: a patch that cannot be
// opened says why there too, and its preset is not applied to the open one.
TEST_F(FileErrorsTest, APresetWhosePatchCannotBeOpenedSaysWhy) {
    const QString open_path = open_saved_patch("Open.json");
    const Json before = patch_content();
    const QString bad = folder + "/Cut.json";
    // Forty bytes end inside the record, so the patch is incomplete JSON. The preset below is
    // complete, which leaves the patch as the cause of the failure.
    write_text(bad, read_file(open_path).left(40));
    const QString preset = folder + "/Cut Presets/Bright.json";
    QDir().mkpath(folder + "/Cut Presets");
    write_text(preset, R"({"params": []})");

    // Called directly, since the toolbar's open button takes only a patch path and not a preset
    // with it.
    tool->_safe_load_tovra_then_preset(bad, preset);
    const Prompt p = prompt();
    EXPECT_EQ(p.title, "LOAD FAILED");
    EXPECT_TRUE(p.message.contains("'Cut.json' could not be opened: ")) << p.message.toStdString();
    EXPECT_TRUE(p.message.contains("The open patch is unchanged.")) << p.message.toStdString();
    click("OK");
    EXPECT_EQ(patch_content(), before);
    EXPECT_EQ(tool->_current_file_path, open_path);
    EXPECT_FALSE(tool->_is_dirty);
}

TEST_F(FileErrorsTest, APatchFromANewerVersionOpensAndSaysSo) {
    const QString path = folder + "/Future.json";
    write_text(path, R"({"app_version": "999.0.0", "patch_type": "tovra", "canvas": {"nodes": []}})");
    next_open = path;
    tool->toolbar->load_btn->click();
    const Prompt p = prompt();
    EXPECT_EQ(p.title, "LOADED WITH PROBLEMS");
    EXPECT_TRUE(p.message.contains("saved by a newer version (999.0.0)")) << p.message.toStdString();
    // Unlike a failed open, this one has gone through: the file is already the current one while
    // the prompt is still up.
    EXPECT_EQ(tool->_current_file_path, path);
    EXPECT_EQ(log_count("was saved by version 999.0.0, newer than this one", "WARN"), 1);
    click("OK");
}

// A patch stamped with this build's own version (the one the build and the
// plug-in carry) is not from a newer one: it opens without a prompt.
TEST_F(FileErrorsTest, APatchOfThisVersionOpensWithoutAPrompt) {
    // The stamp below comes from the build's macro and the program compares with its own version.
    // If the two differed, the test would not be about this version, so it stops here.
    ASSERT_EQ(get_app_version(), TOVRA_PROJECT_VERSION);
    const QString path = folder + "/Current.json";
    write_text(path, QStringLiteral(R"({"app_version": "%1", "patch_type": "tovra", "canvas": {"nodes": []}})")
                         .arg(TOVRA_PROJECT_VERSION)
                         .toUtf8());
    next_open = path;
    tool->toolbar->load_btn->click();
    // An empty title stands for no visible overlay.
    EXPECT_EQ(prompt().title, "");
    EXPECT_EQ(tool->_current_file_path, path);
    EXPECT_EQ(log_count("newer than this one", "WARN"), 0);
}

// ---------------------------------------------------------------- saving

TEST_F(FileErrorsTest, AFailedSaveSaysWhyKeepsThePatchUnsavedAndTheFileWhole) {
    // The cases below rest on these two files failing in exactly these ways. On a system where
    // they do not, the test stops here and not at a misleading prompt text.
    ASSERT_EQ(open_for_write_error(kRefusesWrites), EACCES);
    ASSERT_EQ(open_for_write_error(kAlwaysFull), ENOSPC);
    const QString path = open_saved_patch("Kit.json");
    const QByteArray kept = read_file(path);
    write_text(folder + "/a file", "not a folder");

    // One save that must fail. With `tmp_link` the folder is fine and the temporary file is what
    // fails; without it the target's folder is itself unusable.
    struct Case {
        const char* label;
        bool in_place;             // the Save button on the open file; else Save As to `target`
        QString target;
        const char* tmp_link;      // what the save's temporary file is linked to, if anything
        const char* reason;
    };
    const Case cases[] = {
        {"no permission", true, path, kRefusesWrites, "there is no permission to write in that folder"},
        {"disk full", true, path, kAlwaysFull, "the disk is full"},
        {"folder gone", false, folder + "/gone/Kit.json", nullptr, "the folder does not exist"},
        {"folder is a file", false, folder + "/a file/Kit.json", nullptr, "is a file, not a folder"},
    };
    // The open patch now has three modules and the file on disk two, so a file that was written
    // anyway would differ from `kept`.
    tool->canvas->add_node("VCA", 9000, 9800);
    tool->_mark_dirty();
    const Json edited = patch_content();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString tmp = c.target + ".tmp";
        // The save writes to the target's name plus ".tmp", so a link placed there beforehand
        // sends its bytes to the kernel file. QFile::link fails if the name exists, so this also
        // checks that the case before left nothing behind: both linked cases use Kit.json.tmp.
        if (c.tmp_link) ASSERT_TRUE(QFile::link(c.tmp_link, tmp));
        const int lines = log_count("Tovra save failed: ", "ERROR");
        if (c.in_place) {
            tool->toolbar->save_btn->click();
        } else {
            next_save = c.target;
            tool->toolbar->save_as_btn->click();
        }
        const Prompt p = prompt();
        EXPECT_EQ(p.title, "SAVE FAILED");
        EXPECT_TRUE(p.message.contains(QString("'%1' could not be saved: ").arg(QFileInfo(c.target).fileName())))
            << p.message.toStdString();
        EXPECT_TRUE(p.message.contains(c.reason)) << p.message.toStdString();
        EXPECT_TRUE(p.message.contains("The patch is still unsaved")) << p.message.toStdString();
        EXPECT_EQ(p.buttons, (QStringList{"CANCEL", QString("SAVE AS\u2026")}));
        EXPECT_EQ(log_count("Tovra save failed: ", "ERROR"), lines + 1);
        click("Cancel");
        EXPECT_TRUE(prompt().title.isEmpty());
        EXPECT_TRUE(tool->_is_dirty);
        EXPECT_EQ(tool->toolbar->tovras_btn->text(), "Kit*");
        // This matters for the Save As cases: a target that could not be written must not replace
        // Kit.json as the current file.
        EXPECT_EQ(tool->_current_file_path, path);
        EXPECT_EQ(patch_content(), edited);
        EXPECT_EQ(read_file(path), kept);
        // exists() follows a link and reports on its target, so isSymLink() is needed to notice a
        // link that was left behind.
        EXPECT_FALSE(QFileInfo(tmp).exists() || QFileInfo(tmp).isSymLink());
        // The in-place cases have the open file itself as target, and it must exist. For the Save
        // As cases nothing may appear at the target.
        EXPECT_FALSE(QFileInfo::exists(c.target) && c.target != path);
    }

    // Save As from the prompt writes the patch elsewhere, whole.
    ASSERT_TRUE(QFile::link(kAlwaysFull, path + ".tmp"));
    tool->toolbar->save_btn->click();
    ASSERT_EQ(prompt().title, "SAVE FAILED");
    // Set only now, as the dialog is asked when the prompt's button is clicked. The Save before it
    // wrote to the open file without needing a path.
    next_save = folder + "/Elsewhere.json";
    click(QString("Save As\u2026"));
    EXPECT_TRUE(prompt().title.isEmpty());
    EXPECT_FALSE(tool->_is_dirty);
    EXPECT_EQ(tool->_current_file_path, next_save);
    EXPECT_EQ(read_file(path), kept);
    const Json written = Json::parse(read_file(next_save).toStdString());
    // Sine Osc, Audio Output and the VCA added after the first save: the rescued file holds the
    // edit, while Kit.json keeps its two modules.
    EXPECT_EQ(written["canvas"]["nodes"].size(), 3u);
    // Removes the link itself and not the device it points to. If the failed save has already
    // taken it away, the call just returns false.
    QFile::remove(path + ".tmp");
}

TEST_F(FileErrorsTest, AQuitWhoseSaveFailsStopsAndSaysSo) {
    const QString path = open_saved_patch("Quit.json");
    const QByteArray kept = read_file(path);
    tool->canvas->add_node("VCA", 9000, 9800);
    tool->_mark_dirty();
    // The same way to a full disk as in the save test: the temporary file of Quit.json is linked
    // to the full device.
    ASSERT_TRUE(QFile::link(kAlwaysFull, path + ".tmp"));

    // The window refuses to close while there are unsaved changes and asks first, so close()
    // returns false and the prompt decides how the quit goes on.
    EXPECT_FALSE(shown->window.close());
    ASSERT_EQ(prompt().title, "UNSAVED CHANGES");
    click("Save");
    Prompt p = prompt();
    EXPECT_EQ(p.title, "SAVE FAILED");
    EXPECT_TRUE(p.message.contains("'Quit.json' could not be saved: the disk is full.")) << p.message.toStdString();
    EXPECT_TRUE(p.message.contains("The quit was stopped")) << p.message.toStdString();
    click("Cancel");
    // Gives a quit that was still queued the chance to run, so that the checks below would notice
    // it.
    process_events();
    EXPECT_TRUE(shown->window.isVisible());
    // A confirmation left over from the stopped quit would let the next close pass without asking
    // about the unsaved patch.
    EXPECT_FALSE(shown->window.quit_confirmed());
    EXPECT_EQ(shown->window._current_tool(), tool);
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_EQ(read_file(path), kept);

    // The second try saves elsewhere from the prompt, and the quit goes on.
    // (The failed write removed the temporary file's link.)
    ASSERT_TRUE(QFile::link(kAlwaysFull, path + ".tmp"));
    EXPECT_FALSE(shown->window.close());
    click("Save");
    ASSERT_EQ(prompt().title, "SAVE FAILED");
    next_save = folder + "/Rescued.json";
    click(QString("Save As\u2026"));
    // The close follows the save through the event loop, so the test waits for it. From here on
    // the tool may be gone, and the remaining checks read only files.
    EXPECT_TRUE(wait_until([&] { return !shown->window.isVisible(); }));
    EXPECT_EQ(Json::parse(read_file(next_save).toStdString())["canvas"]["nodes"].size(), 3u);
    EXPECT_EQ(read_file(path), kept);
    QFile::remove(path + ".tmp");
}

// ---------------------------------------------------------------- unknown modules

// A module record as a later version might write it, with keys this build
// does not know, and an interior unknown module inside a capsule.
Json unknown_module_patch() {
    // The record mixes forms that a rewrite would easily alter: a port given as a bare string
    // among objects, parameters without a range, an integer too large for 32 bits, a very small
    // number, escaped non-ASCII text, and a position with a fractional x and an integer y.
    const Json flux = Json::parse(R"({
        "base_name": "Quantum Flux", "name": "My Flux", "cpp_type": 31999,
        "inlets": [{"name": "In", "type": "audio"}, {"name": "Warp", "type": "control"}, "midi"],
        "outlets": [{"name": "Out L", "type": "audio"}, {"name": "Out R", "type": "audio"}],
        "params": [{"name": "Depth", "min": 0.0, "max": 1.0, "val": 0.37, "log": false, "is_int": false,
                    "engine_idx": 0},
                   {"name": "Mode", "val": 2.0, "engine_idx": 1},
                   {"name": "Label", "val": "Stra\u00dfe \u2192 out", "widget": "text", "engine_idx": 2}],
        "mappings": [{"base_name": "Depth", "auto_expose": true, "auto_name": "Flux Depth", "auto_id": 7,
                      "preset_bind": true, "ui_expose": true, "engine_idx": 0}],
        "is_flipped": false, "is_masked": false,
        "sequence_data": [1.0, 0.5, 3.25],
        "future_state": {"seed": 1234567890123, "curve": [0.1, 0.2, 1e-7]},
        "id": 3, "x": 9300.5, "y": 9700
    })");
    // Its ports are bare strings throughout, and it lies inside the capsule, so it is reached only
    // through the capsule's inner_nodes.
    const Json inner_unknown = Json::parse(R"({
        "base_name": "Inner Mystery", "cpp_type": 32000, "inlets": ["audio"], "outlets": ["audio"],
        "params": [], "id": 12, "x": 100, "y": 200, "extra": "kept"})");
    Json capsule = {{"base_name", "Capsule"}, {"name", "Capsule"}, {"id", 10}, {"x", 8600.0}, {"y", 9400.0},
                    {"params", Json::array()},  {"inner_nodes", Json::array({inner_unknown})},
                    {"inner_wires", Json::array()}};
    const Json nodes = Json::array({
        {{"base_name", "Sine Osc"}, {"id", 1}, {"x", 9000.0}, {"y", 9500.0}},
        {{"base_name", "Audio Output"}, {"id", 2}, {"x", 9800.0}, {"y", 9500.0}},
        flux,
        capsule,
    });
    // Port numbers count from 0, so dst_port 1 of module 3 is Warp. Module 3 has two outlets, 0
    // and 1, which makes src_port 5 invalid, and no module has id 99. The load keeps the first two
    // wires and reports the others in this order.
    const Json wires = Json::array({
        {{"src", 1}, {"src_port", 0}, {"dst", 3}, {"dst_port", 1}, {"kind", 0}},  // osc -> flux Warp
        {{"src", 3}, {"src_port", 1}, {"dst", 2}, {"dst_port", 0}, {"kind", 0}},  // flux Out R -> output
        {{"src", 3}, {"src_port", 5}, {"dst", 2}, {"dst_port", 1}, {"kind", 0}},  // no such outlet
        {{"src", 99}, {"src_port", 0}, {"dst", 2}, {"dst_port", 1}, {"kind", 0}},  // no such module
    });
    return pd::build_patch_document("1.0.0", "Mystery",
                                    {{"poly_index", 7}, {"master_vol", 80}, {"master_bpm", 120.0},
                                     {"canvas", {{"nodes", nodes}, {"wires", wires}}},
                                     {"nks", pd::default_nks_map()}, {"tags", pd::default_patch_tags()}});
}

// Finds a record on the given level only, not inside a capsule, and returns null when there is
// none. The pointer leads into `nodes`, so that Json must outlive its use. A record without an id
// counts as -1.
const Json* node_with_id(const Json& nodes, int id) {
    for (const Json& n : nodes)
        if (n.value("id", -1) == id) return &n;
    return nullptr;
}

// The wires with module `id` at either end, as sorted text, so two lists compare equal whatever
// order the wires were saved in.
QStringList wires_touching(const Json& wires, int id) {
    QStringList out;
    for (const Json& w : wires)
        if (w.value("src", -1) == id || w.value("dst", -1) == id) out << QString::fromStdString(w.dump());
    out.sort();
    return out;
}

TEST_F(FileErrorsTest, UnknownModulesStayAsSilentPlaceholdersAndSaveBackByteForByte) {
    const QString original = folder + "/Mystery.json";
    write_text(original, pd::dump_document(unknown_module_patch()));
    const QByteArray original_bytes = read_file(original);

    next_open = original;
    tool->toolbar->load_btn->click();
    const Prompt p = prompt();
    EXPECT_EQ(p.title, "LOADED WITH PROBLEMS");
    // The count takes in the unknown module inside the capsule, not just the one on the main
    // canvas.
    EXPECT_TRUE(p.message.contains("2 modules are of types this build does not know (Quantum Flux, Inner Mystery)"))
        << p.message.toStdString();
    EXPECT_TRUE(p.message.contains("kept as placeholders")) << p.message.toStdString();
    EXPECT_TRUE(p.message.contains("2 wires were dropped")) << p.message.toStdString();
    EXPECT_TRUE(p.message.contains("3 \u2192 2, 99 \u2192 2")) << p.message.toStdString();
    EXPECT_EQ(p.buttons, QStringList{"OK"});
    click("OK");
    // The per-module line and one line for the dropped wires.
    EXPECT_EQ(log_count("Unknown module 'Quantum Flux'", "WARN"), 1);
    EXPECT_EQ(log_count("Unknown module 'Inner Mystery'", "WARN"), 1);
    EXPECT_EQ(log_count("Dropped 2 wires on load: a module or port it names is missing (3 \u2192 2, 99 \u2192 2)",
                        "WARN"),
              1);
    // Dropping the two wires does not count as an edit, so the user is not asked to save a patch
    // that was only opened.
    EXPECT_FALSE(tool->_is_dirty);

    // The placeholder: at its place, titled by its type, with the record's ports and wires.
    nodes::PlaceholderNode* flux = nullptr;
    // Keeps the last placeholder found in the main scene. The name and id checks below make sure
    // it is the outer module and not the capsule's inner one.
    for (QGraphicsItem* item : tool->canvas->root_scene->items())
        if (auto* node = dynamic_cast<nodes::PlaceholderNode*>(item)) flux = node;
    ASSERT_NE(flux, nullptr);
    EXPECT_EQ(flux->base_name, "Quantum Flux");
    EXPECT_EQ(flux->node_id, 3);
    EXPECT_EQ(flux->pos(), QPointF(9300.5, 9700));
    // The sizes are asserted because the lines below index into the lists. The third inlet is the
    // bare string "midi", which becomes the port's type.
    ASSERT_EQ(flux->inlet_ports.size(), 3);
    ASSERT_EQ(flux->outlet_ports.size(), 2);
    EXPECT_EQ(flux->inlet_ports[1]->port_name, "Warp");
    EXPECT_EQ(flux->inlet_ports[2]->port_type, "midi");
    EXPECT_EQ(flux->inlet_ports[1]->wires.size(), 1);
    // Out R keeps its one valid wire; the wire naming outlet 5 must not end up on another outlet.
    EXPECT_EQ(flux->outlet_ports[1]->wires.size(), 1);
    // The body reaches below the last outlet, so the height follows the number of ports in the
    // record.
    EXPECT_GT(flux->height, flux->outlet_ports.back()->pos().y());

    // Silent: the engine holds the two known modules and no wire of the placeholder.
    EXPECT_EQ(tool->_active_cpp_nodes, (std::set<int>{1, 2}));
    EXPECT_TRUE(tool->_active_cpp_wires.empty());

    // Saves a picture of the placeholder to the path in this variable; when it is unset or empty
    // the step is skipped and no check depends on it.
    const QString shot = qEnvironmentVariable("PLACEHOLDER_SHOT");
    if (!shot.isEmpty()) {
        tool->canvas->centerOn(flux);
        process_events();
        shown->window.grab().save(shot);
    }

    // Save, load again, save again: the records and wires come back as loaded.
    const QString first = folder + "/First.json";
    const QString second = folder + "/Second.json";
    next_save = first;
    tool->toolbar->save_as_btn->click();
    // Besides checking for a failure, prompt() runs the queued save, so First.json is written
    // before it is opened below.
    ASSERT_TRUE(prompt().title.isEmpty()) << prompt().message.toStdString();
    next_open = first;
    tool->toolbar->load_btn->click();
    // First.json still holds the unknown modules, so opening it brings the prompt up again.
    click("OK");
    next_save = second;
    tool->toolbar->save_as_btn->click();
    process_events();  // the button's save runs after its handler
    EXPECT_EQ(read_file(original), original_bytes);

    const Json loaded = Json::parse(original_bytes.toStdString())["canvas"];
    for (const QString& file : {first, second}) {
        SCOPED_TRACE(file.toStdString());
        const Json saved = Json::parse(read_file(file).toStdString())["canvas"];
        const Json* before = node_with_id(loaded["nodes"], 3);
        const Json* after = node_with_id(saved["nodes"], 3);
        ASSERT_TRUE(before && after);
        // The text is compared and not the values: as values 9700 and 9700.0 are equal, but they
        // are written differently. Non-ASCII characters are escaped, so a difference there shows
        // as plain text.
        EXPECT_EQ(after->dump(4, ' ', true), before->dump(4, ' ', true));
        const Json* capsule = node_with_id(saved["nodes"], 10);
        ASSERT_NE(capsule, nullptr);
        EXPECT_EQ((*capsule)["inner_nodes"][0].dump(), node_with_id(loaded["nodes"], 10)->at("inner_nodes")[0].dump());
        // The two wires that had their ports; the dropped ones stay dropped.
        QStringList expected = wires_touching(loaded["wires"], 3);
        // Three loaded wires touch module 3. The one at index 2 names outlet 5 and was dropped,
        // which leaves two; the wire from 99 to 2 does not touch it and is not in the list.
        expected.removeAll(QString::fromStdString(loaded["wires"][2].dump()));
        EXPECT_EQ(wires_touching(saved["wires"], 3), expected);
    }
    // Two saves must neither lose the unknown key nor write it a second time beside the kept one.
    EXPECT_EQ(read_file(second).count("\"future_state\""), 1);

    // Moving the placeholder moves only its place in the record.
    flux = nullptr;
    for (QGraphicsItem* item : tool->canvas->root_scene->items())
        if (auto* node = dynamic_cast<nodes::PlaceholderNode*>(item)) flux = node;
    ASSERT_NE(flux, nullptr);
    flux->setPos(9400, 9720);
    // get_state() returns a temporary that lives to the end of this statement, so the record is
    // copied out here and no pointer into it is kept.
    const Json moved = *node_with_id(tool->canvas->get_state()["nodes"], 3);
    Json expected = *node_with_id(loaded["nodes"], 3);
    // A moved item reports its position as floating point, so y turns from the integer 9700 into
    // 9720.0 in the text. Each other key must stay as it was loaded.
    expected["x"] = 9400.0;
    expected["y"] = 9720.0;
    EXPECT_EQ(moved.dump(), expected.dump());
}

}  // namespace
