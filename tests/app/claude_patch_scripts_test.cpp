// The assistant's script tools: the guides with the factory examples of a
// temporary factory folder, the memory lint, and compiles on the real engine
// whose verdict comes back through the canvas log.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "canvas_test_support.h"
#include "settings/app_paths.h"
#include "tools/generator_tovra_duderev/claude/patch_scripts.h"
#include "tools/generator_tovra_duderev/claude/tools.h"
#include "tools/generator_tovra_duderev/faces/dsp_script.h"
#include "tools/generator_tovra_duderev/faces/midi_script.h"
#include "tools/generator_tovra_duderev/presets/script_presets.h"
#include "tovra_api.h"

namespace duderev::test {
namespace {

using claude::Json;
namespace sp = duderev::presets::script;

// Creates missing parent folders first, because opening a file for writing does not. A failed
// ASSERT leaves only this helper; the test calling it carries on.
void put(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

class ScriptGuideTest : public QtFixture {
protected:
    void SetUp() override {
        // SCRIPT_PATHS() gives a reference to a table shared by the whole process. It is copied
        // before register_kind overwrites its entries and put back in TearDown, or later tests
        // would look into a temporary folder that has been deleted.
        saved = sp::SCRIPT_PATHS();
        const QString root = factory.path();
        // The files are chosen for the lookup rules: two stems that differ only in case, one
        // upper-case extension that must still count, and one .md file that must not.
        put(root + "/dsp/Delay.txt", "@process\nout1 := in1;\n");
        put(root + "/dsp/Filters/State Variable.TXT", "// svf\n");
        put(root + "/dsp/Filters/delay.txt", "// a second delay, met later\n");
        put(root + "/dsp/notes.md", "not a script");
        put(root + "/midi/Arp.lua", "function on_midi(e) end\n");
        sp::register_kind("dsp", root + "/dsp", root + "/user_dsp", ".txt");
        sp::register_kind("midi", root + "/midi", root + "/user_midi", ".lua");
        // Lies in the user folder only, so asking for "Mine" shows that this folder is not
        // searched.
        put(root + "/user_dsp/Mine.txt", "// the user's own\n");
    }
    void TearDown() override {
        sp::SCRIPT_PATHS() = saved;
        QtFixture::TearDown();
    }
    // Passes a null canvas, since the guide is answered from the script folders without a live
    // patch.
    static Json guide(const Json& input) {
        static const claude::SchemaMap none;
        return claude::dispatch("get_script_guide", input, nullptr, none);
    }
    QTemporaryDir factory;
    std::map<QString, sp::KindRecord> saved;
};

TEST_F(ScriptGuideTest, KindsExamplesAndTheirLookup) {
    const Json midi = guide({{"kind", " MIDI "}});
    EXPECT_EQ(midi["ok"], true);
    EXPECT_EQ(midi["kind"], "midi");
    EXPECT_EQ(midi["module"], "MIDI Script");
    EXPECT_EQ(midi["factory_examples"], Json::array({"Arp"}));
    EXPECT_EQ(midi["how_to_fetch_example"],
              "call get_script_guide(kind=\"midi\", example=\"<name from factory_examples>\") to read a complete, "
              "idiomatic Factory Script and adapt it");
    EXPECT_FALSE(midi.contains("example"));
    EXPECT_NE(midi["guide"].get<std::string>().find("on_transport"), std::string::npos);

    // An unknown word, a number and null all get the same message; a wrong type is answered, not
    // thrown.
    for (const Json& bad : {Json("lua"), Json(3), Json()})
        EXPECT_EQ(guide({{"kind", bad}})["error"],
                  "get_script_guide kind must be 'dsp' (ExprTk DSP Script) or 'midi' (Lua MIDI Script)");

    // Sub-folders are walked in name order; the first "delay" met wins, user scripts are never examples.
    const Json dsp = guide({{"kind", "dsp"}, {"example", "  delay "}});
    // The two delay files give one entry, and State Variable.TXT is listed without its extension.
    EXPECT_EQ(dsp["factory_examples"], Json::array({"Delay", "State Variable"}));
    // "name" repeats the request with its blanks trimmed, while the code comes from the matching
    // file, here the top-level Delay.txt.
    EXPECT_EQ(dsp["example"], (Json{{"name", "delay"}, {"code", "@process\nout1 := in1;\n"}}));
    EXPECT_EQ(guide({{"kind", "dsp"}, {"example", "state variable"}})["example"]["code"], "// svf\n");

    const Json missing = guide({{"kind", "dsp"}, {"example", "Mine"}});
    // An unknown example does not fail the call: "ok" stays true and the problem is reported in a
    // key of its own.
    EXPECT_EQ(missing["ok"], true);
    EXPECT_EQ(missing["example_error"], "no Factory Script named 'Mine' for DSP Script. Available: Delay, State Variable");

    // A dropped-in file shows at the next call; an empty factory says so.
    put(factory.path() + "/midi/Strum.lua", "-- strum\n");
    EXPECT_EQ(guide({{"kind", "midi"}})["factory_examples"], Json::array({"Arp", "Strum"}));
    // Registering the kind again replaces its folders, here with one that does not exist; that
    // must read as having no examples, not as an error.
    sp::register_kind("midi", factory.path() + "/nowhere", "", ".lua");
    const Json empty = guide({{"kind", "midi"}, {"example", "Arp"}});
    EXPECT_EQ(empty["factory_examples_note"], "no Factory Scripts visible (the preset store isn't available here)");
    EXPECT_EQ(empty["example_error"], "no Factory Script named 'Arp' for MIDI Script. Available: (none visible)");
}

TEST(ScriptMemoryLint, OneDeclarationPerMemoryLine) {
    struct Case {
        const char* source;
        std::vector<std::string> errors;
    };
    // The offending line is quoted after this text with its outer blanks removed but otherwise as
    // written.
    const std::string msg = "@memory declares more than one variable on one line — put exactly ONE var/array per line: ";
    // A var and an array on one line count as two declarations. Text after "//" is dropped before
    // counting, so a commented-out declaration is free. The keywords count only as whole words:
    // "variance" and "arrays" contain them and add nothing. A following section such as @init ends
    // the memory block.
    for (const Case& c : std::vector<Case>{
             {"@memory\nvar a := 0; var b := 0;\n@process\nout1 := a;", {msg + "'var a := 0; var b := 0;'"}},
             {"@memory\n  var a := 0; array buf[4]  \n", {msg + "'var a := 0; array buf[4]'"}},
             {"@memory\nvar a := 0; // var b := 0;\n", {}},
             {"@memory\n// var a := 0; var b := 0;\nvar c := 1\n", {}},
             {"@memory\nvar variance := 0\narray arrays[2]\n", {}},
             // Outside @memory nothing is counted.
             {"@process\nvar a := 0; var b := 0;\n", {}},
             {"@memory\nvar a := 0\n@init\nvar b := 1; var c := 2;\n", {}},
         })
        EXPECT_EQ(claude::lint_dsp_memory(c.source), c.errors) << c.source;
}

// The engine's own objects behind the canvas's engine binding.
class CompileScriptTest : public CanvasFixture {
protected:
    // The base fixture comes first; after it, only the script entry points of its engine binding
    // are pointed at the real engine, and the rest stays as the fixture left it.
    void SetUp() override {
        CanvasFixture::SetUp();
        faces::install_script_faces();
        host.lib.engine_compile_script = &::engine_compile_script;
        host.lib.engine_set_node_flags = &::engine_set_node_flags;
        host.lib.engine_compile_midi_script = &::engine_compile_midi_script;
        host.lib.engine_gc_midi_script = &::engine_gc_midi_script;
        host.lib.engine_poll_midi_script_log = &::engine_poll_midi_script_log;
    }
    // Compiles still running are waited for before the engine's nodes are cleared, as they may yet
    // deliver to them. The hook for building module nodes is shared state and is emptied so that
    // script faces do not show up in other tests.
    void TearDown() override {
        faces::wait_for_script_compiles();
        ::engine_clear_all_nodes();
        nodes::node_services().build_module_node = nullptr;
        CanvasFixture::TearDown();
    }
    // Adds the module to the canvas and then registers the same id with the engine itself, inside
    // a graph update that is published at the end. Without an engine node under that id a compiled
    // script would have nowhere to go.
    nodes::ModuleNode* engine_module(const QString& name, int type) {
        nodes::ModuleNode* node = add(name);
        ::engine_begin_graph_update();
        ::engine_add_node(node->node_id, type);
        ::engine_mark_graph_published();
        // Waiting with the event loop running also keeps the log lines of that compile out of the
        // verdict a test asks for next.
        QTest::qWait(250);  // the first compile of the default script
        return node;
    }
    // A null node stands for an id that is not in the patch, 999. The code is Json so that
    // something other than text can be sent, and the elapsed time is handed back only when asked
    // for.
    Json compile(nodes::ModuleNode* node, const Json& code, qint64* waited = nullptr) {
        QElapsedTimer t;
        t.start();
        static const claude::SchemaMap none;
        const Json r = claude::dispatch("compile_script", {{"node_id", node ? node->node_id : 999}, {"code", code}},
                                        canvas.get(), none);
        if (waited) *waited = t.elapsed();
        return r;
    }
};

TEST_F(CompileScriptTest, MidiScriptAnswersAsSoonAsItsSuccessLineArrives) {
    nodes::ModuleNode* midi = engine_module("MIDI Script", 365);
    qint64 waited = 0;
    const Json r = compile(midi, "function on_midi(e) tovra.send_midi(e:status(), e:data1(), e:data2(), e:frame()) end",
                           &waited);
    EXPECT_EQ(r, (Json{{"ok", true},
                       {"compiled", true},
                       {"kind", "midi"},
                       {"node", {{"id", midi->node_id}, {"name", "MIDI Script"}}},
                       {"message", "Compiled and deployed to MIDI Script."}}));
    // Staying below the limit shows that the tool returned on the engine's success line and did
    // not sit out the whole wait.
    EXPECT_LT(waited, claude::COMPILE_WAIT_MS);

    // A Lua error keeps its whole line.
    const Json bad = compile(midi, "x = = 1");
    EXPECT_EQ(bad["compiled"], false);
    ASSERT_EQ(bad["errors"].size(), 1u) << bad.dump();
    EXPECT_EQ(bad["errors"][0].get<std::string>().rfind("Lua error in node [MIDI Script]: ", 0), 0u);
    EXPECT_EQ(bad["hint"], "Fix the error(s) and call compile_script again with the corrected source.");
    // The verdict was read before the republication cleared the flag.
    EXPECT_FALSE(midi->has_error);
}

TEST_F(CompileScriptTest, DspVerdictsLintAndStructuralErrors) {
    nodes::ModuleNode* dsp = engine_module("DSP Script", 360);
    // Compiles leave lines in this log, so an unchanged count after the lint refusal shows that
    // the source was not passed on.
    const int sends_before = int(logs.size());

    // Two declarations on one memory line never reach the node.
    const Json lint = compile(dsp, "@memory\nvar a := 0; var b := 0;\n@process\nout1 := a + b;");
    EXPECT_EQ(lint["compiled"], false);
    EXPECT_EQ(lint["hint"], "Put exactly one var/array per @memory line, then call compile_script again.");
    EXPECT_EQ(int(logs.size()), sends_before);

    // ... unless the second one stands after "//".
    const Json ok = compile(dsp, "@memory\nvar a := 0; // var b := 0;\n@process\nout1 := a + in1;");
    EXPECT_EQ(ok["compiled"], true) << ok.dump();
    EXPECT_EQ(ok["message"], "Compiled and deployed to DSP Script.");

    // An unbalanced bracket fails at once, without waiting for the engine.
    qint64 waited = 0;
    const Json bracket = compile(dsp, "@process\nout1 := (in1 * 2;", &waited);
    EXPECT_EQ(bracket["compiled"], false);
    EXPECT_LT(waited, claude::COMPILE_WAIT_MS);
    ASSERT_FALSE(bracket["errors"].empty());
    // The node's prefix is stripped from DSP errors, whereas the MIDI test expects its "Lua error
    // in node" prefix to stay.
    EXPECT_EQ(bracket["errors"][0].get<std::string>().find("Script Error in node ["), std::string::npos);

    // The engine's text without the node's prefix.
    const Json failing = compile(dsp, "@process\nout1 := undefined_thing * 2;");
    EXPECT_EQ(failing["compiled"], false);
    ASSERT_EQ(failing["errors"].size(), 1u) << failing.dump();
    const std::string text = failing["errors"][0];
    EXPECT_EQ(text.find("Script Error in node ["), std::string::npos) << text;
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(dsp->has_error);

    // Warnings come stripped too.
    const Json warned = compile(dsp, "@config\n@param wobble\n@process\nout1 := in1 * 0.5;");
    EXPECT_EQ(warned["compiled"], true) << warned.dump();
    ASSERT_FALSE(warned["warnings"].empty()) << warned.dump();
    EXPECT_EQ(warned["warnings"][0], "@param syntax not recognized (ignored): @param wobble");

    // The same source again: the node does not resend, the wait runs out.
    const Json same = compile(dsp, "@config\n@param wobble\n@process\nout1 := in1 * 0.5;");
    EXPECT_EQ(same["compiled"], true);
    // Silence until the limit is read as "already live", which is why the message differs from
    // that of a fresh compile.
    EXPECT_EQ(same["message"], "No change — DSP Script already has this exact source compiled and live.");
}

TEST_F(CompileScriptTest, AModuleDeletedDuringTheWaitIsReportedGone) {
    nodes::ModuleNode* dsp = engine_module("DSP Script", 360);
    // Copied beforehand, because the node is deleted during the call and must not be read through
    // its pointer afterwards.
    const int id = dsp->node_id;
    // The user deletes the module while the tool waits for its verdict.
    QTimer::singleShot(20, canvas.get(), [this, dsp] {
        // delete_selected works on the whole selection, so it is narrowed to this one module
        // first. The timer can fire at all only because the tool's wait keeps the event loop
        // running; the tool must therefore look the node up again before it uses it.
        canvas->scene()->clearSelection();
        dsp->setSelected(true);
        canvas->delete_selected();
    });
    const Json r = compile(dsp, "@process\nout1 := in1 * 0.25;");
    EXPECT_EQ(r["error"], "no node with id " + std::to_string(id) + " in the current patch") << r.dump();
}

// The examples the guides point to compile as they ship, without a warning.
TEST_F(CompileScriptTest, EveryFactoryExampleCompilesCleanly) {
    // A plain auto makes a copy, not a reference, so the table can be restored from it after the
    // two kinds have been pointed at the shipped folders.
    const auto saved = sp::SCRIPT_PATHS();
    sp::register_kind("dsp", resource_path("assets/factory/script/dsp"), "", ".txt");
    sp::register_kind("midi", resource_path("assets/factory/script/midi"), "", ".lua");
    nodes::ModuleNode* dsp = engine_module("DSP Script", 360);
    nodes::ModuleNode* midi = engine_module("MIDI Script", 365);
    for (const auto& [kind, node] : {std::pair{QString("dsp"), dsp}, std::pair{QString("midi"), midi}}) {
        const auto examples = claude::factory_examples(kind);
        // Guards against a wrong or empty folder, with which the loop below would check nothing
        // and still pass.
        EXPECT_GE(examples.size(), 3u) << kind.toStdString();
        for (const auto& [name, path] : examples) {
            // Takes the source from the guide's answer instead of the file, so what is compiled is
            // the text the model would be given.
            const Json code = claude::get_script_guide(kind.toStdString(), name.toStdString())["example"]["code"];
            ASSERT_TRUE(code.is_string()) << name.toStdString();
            const Json r = compile(node, code);
            EXPECT_EQ(r["compiled"], true) << name.toStdString() << ": " << r.dump();
            EXPECT_FALSE(r.contains("warnings")) << name.toStdString() << ": " << r.dump();
            // The exact message also rules out the "No change" answer, which reports "compiled" as
            // true without a new compile having taken place.
            EXPECT_EQ(r["message"], "Compiled and deployed to " + node->name.toStdString() + ".") << name.toStdString();
        }
    }
    sp::SCRIPT_PATHS() = saved;
}

TEST_F(CompileScriptTest, RefusedArguments) {
    nodes::ModuleNode* vca = add("VCA");
    ASSERT_NE(vca, nullptr);
    EXPECT_EQ(compile(vca, "x")["error"],
              "node " + std::to_string(vca->node_id) +
                  " (VCA) is not a DSP Script or MIDI Script module; compile_script only targets those. Use "
                  "add_module('DSP Script' or 'MIDI Script') first.");
    // The VCA is the wrong kind of module as well, yet the answer speaks of the code: the type of
    // the source is checked before the module.
    EXPECT_EQ(compile(vca, 5)["error"], "compile_script needs the script source as a string in `code`");
    EXPECT_EQ(compile(nullptr, "x")["error"], "no node with id 999 in the current patch");
}

}  // namespace
}  // namespace duderev::test
