// The script module faces: reading DSP Script and MIDI Script texts, the
// deferred and skipped sends (on a recording engine binding), controls kept by
// index, the saved form and its restore, the layout, the runtime log poll,
// and end-to-end compiles on the real engine.
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/canvas/polyphony.h"
#include "tools/generator_tovra_duderev/faces/dsp_script.h"
#include "tools/generator_tovra_duderev/faces/midi_script.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/faces/script_parsing.h"
#include "tovra_api.h"

namespace duderev::test {
namespace {

// The face as it paints itself, on a transparent picture of its size.
template <class Face>
QImage picture_of(Face* face) {
    // Calling paint() directly draws this item alone: Qt paints child items in a scene pass, so a
    // module's controls and code editor do not show in the picture. The null option and widget
    // mean that paint() must not rely on either.
    QImage picture(int(face->width), int(face->height), QImage::Format_ARGB32_Premultiplied);
    // A QImage built from a size starts with undefined pixels, so without the fill the parts the
    // face leaves unpainted would hold noise.
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    face->paint(&painter, nullptr, nullptr);
    return picture;
}

// Keeps a picture under TOVRA_TEST_SHOTS, when it is set, for a look at it.
void keep_shot(const QImage& picture, const QString& name) {
    // QImage::save does not create directories, so the one named by the variable must already
    // exist. The result of the save is ignored, so a failed picture does not fail a test.
    if (const char* dir = std::getenv("TOVRA_TEST_SHOTS")) picture.save(QString(dir) + "/" + name);
}

// The longest the event loop stood still while the watch runs: the largest
// gap between the ticks of a 10 ms timer.
class LoopGapWatch {
public:
    LoopGapWatch() {
        ticker_.setInterval(10);
        // restart() returns the milliseconds since the last start and starts again at once, so one
        // call closes a gap and opens the next. Ticks at 10, 20 and 95 ms give gaps of 10, 10 and
        // 75, and largest_ ends at 75.
        QObject::connect(&ticker_, &QTimer::timeout, [this] { largest_ = std::max(largest_, int(since_.restart())); });
        since_.start();
        ticker_.start();
    }
    // Time since the last tick is not counted: a stall shows up once a tick has followed it.
    // Callers therefore let the event loop run between the work they watch and this call.
    int stop() {
        ticker_.stop();
        return largest_;
    }

private:
    QTimer ticker_;
    QElapsedTimer since_;
    int largest_ = 0;
};

using faces::MidiScriptNode;
using faces::ScriptNode;
using Kind = faces::ScriptControlSpec::Kind;

// ---------------------------------------------------------------- parsing

QString config(const QStringList& lines) { return "@config\n" + lines.join('\n'); }

TEST(DspScriptParse, ControlLinesTakeIndexesAndWarn) {
    QStringList nine;
    // One arg() call replaces both %1 marks, so the lines run from k0 "K0" to k8 "K8", one more
    // than the eight controls a script may have.
    for (int i = 0; i < 9; ++i) nine << QStringLiteral("@param knob k%1 \"K%1\" 0.5 0 1").arg(i);
    const auto parsed = faces::parse_dsp_script(config(nine));
    ASSERT_EQ(parsed.controls.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(parsed.controls[size_t(i)].index, i);
    ASSERT_EQ(parsed.warnings.size(), 1);
    EXPECT_EQ(parsed.warnings[0],
              "@param ignored — script node supports max 8 params, this would be #9: @param knob k8 \"K8\" 0.5 0 1");
    // The macro list pairs each variable with its control index. The ninth line is dropped from it
    // too; the warning counts from one (#9) although the variable is k8.
    EXPECT_EQ(parsed.payload.macro_csv, "k0:0,k1:1,k2:2,k3:3,k4:4,k5:5,k6:6,k7:7");

    // One @config line with the warning it should raise and the number of controls it should make,
    // 0 or 1. The trailing knob that the loop adds is not counted here.
    struct Case {
        QString line;
        QString warning;  // empty: none
        int controls;
    };
    const std::vector<Case> cases = {
        {"@param knob a \"A\" 0.5 0", "@param knob expects 3 numbers (default min max): @param knob a \"A\" 0.5 0", 0},
        {"@param knob a \"A\" x 0 1", "@param knob expects 3 numbers (default min max): @param knob a \"A\" x 0 1", 0},
        {"@param knob a \"A\" 0.5 0 1 extra", "", 1},
        {"@param button a \"A\" 1", "@param syntax not recognized (ignored): @param button a \"A\" 1", 0},
        {"@param slider a \"A\" 1 0 2", "@param syntax not recognized (ignored): @param slider a \"A\" 1 0 2", 0},
        {"@param switch s \"S\" 1", "", 1},
        {"@param switch s \"S\" on", "@param switch expects a number (default): @param switch s \"S\" on", 0},
        {"@param combo c \"C\" 1 ['x', 'y']", "", 1},
        {"@param combo c \"C\" 1 [x]", "@param combo options malformed: @param combo c \"C\" 1 [x] (", 0},
        {"@param combo c \"C\" 1.2.3 [\"x\"]",
         "@param combo options malformed: @param combo c \"C\" 1.2.3 [\"x\"] (could not convert string to float: '1.2.3')",
         0},
        {"@param combo c \"C\" x", "@param combo expects: <default> [\"a\",\"b\",...]: @param combo c \"C\" x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // The good knob appended after the case line serves as a probe: the index it receives
        // shows whether the line before it used one up.
        const auto p = faces::parse_dsp_script(config({c.line, "@param knob after \"After\" 0 0 1"}));
        ASSERT_EQ(int(p.controls.size()), c.controls + 1);
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(p.warnings.isEmpty());
        } else {
            ASSERT_EQ(p.warnings.size(), 1);
            // Only the start is compared because the malformed-options message ends in a bracketed
            // parser detail. The [x] row stops at the opening bracket and leaves that detail open,
            // while the 1.2.3 row spells it out.
            EXPECT_TRUE(p.warnings[0].startsWith(c.warning)) << p.warnings[0].toStdString();
        }
        // A rejected knob, switch or combo line still takes its index; an
        // unrecognised one takes none.
        const bool takes_index = c.controls == 1 || !c.warning.contains("not recognized");
        // A knob line with two numbers makes no control, yet "after" gets index 1. The slider line
        // is not recognised at all, so "after" gets index 0.
        EXPECT_EQ(p.controls.back().index, takes_index ? 1 : 0);
    }

    const auto two = faces::parse_dsp_script(config({"@param knob a \"A\" 0.5 0", "@param knob b \"B\" 0 0 1"}));
    // The rejected knob a keeps its macro entry as well as its index, so b stays at 1 although it
    // is the only control made. Giving b index 0 here would tie it to another engine parameter.
    EXPECT_EQ(two.payload.macro_csv, "a:0,b:1");
    // Single and double quotes may be mixed in one option list, and text after the closing bracket
    // is ignored. The default is kept as written: 2.0 stays 2.0 although the two options have
    // positions 0 and 1.
    const auto combo = faces::parse_dsp_script(config({"@param combo c \"Mode\" 2 ['Sine', \"Saw\"] tail"}));
    ASSERT_EQ(combo.controls.size(), 1u);
    EXPECT_EQ(combo.controls[0].kind, Kind::Combo);
    EXPECT_EQ(combo.controls[0].options, QStringList({"Sine", "Saw"}));
    EXPECT_EQ(combo.controls[0].default_val, 2.0);
}

TEST(DspScriptParse, SectionsFlagsAndMemory) {
    // A @param line before any directive is process code.
    const auto early = faces::parse_dsp_script("@param knob g \"G\" 1 0 2\n@config\nanchor = true");
    EXPECT_TRUE(early.controls.empty());
    // Text ahead of the first directive goes to the process code as it stands, so a @param line
    // there declares nothing. The @config that follows is still read.
    EXPECT_EQ(early.payload.proc_code, "@param knob g \"G\" 1 0 2");
    EXPECT_TRUE(early.payload.anchor);

    // Keys and values match in any letter case, and a trailing semicolon or // comment is
    // tolerated. When a flag is given twice the later line wins, so passive ends up false.
    const auto flags = faces::parse_dsp_script(
        "@config\npoly = TRUE\nAnchor = False;\ntail=true // note\npassive = true\npassive = false\n@process\nout1 := in1;");
    // poly has three states: true, false and not given. The two checks below keep them apart: an
    // unknown word such as "yes" leaves it empty, while "false" is stored as a real choice.
    EXPECT_EQ(flags.payload.poly, std::optional<bool>(true));
    EXPECT_FALSE(flags.payload.anchor);
    EXPECT_TRUE(flags.payload.tail);
    EXPECT_FALSE(flags.payload.passive);
    EXPECT_FALSE(faces::parse_dsp_script("@config\npoly = yes").payload.poly.has_value());
    EXPECT_EQ(faces::parse_dsp_script("@config\npoly = false").payload.poly, std::optional<bool>(false));

    const auto mem = faces::parse_dsp_script(
        "@init\nk := 1;\n@memory\nvar f := sr/2;\nvar a := -.5e2\nvar p := pi;\narray buf[48000];\n"
        "var t := 0.00001;\nvar big := 1e16;;\nvar w := 3\narray z [ 007 ];\nfoo bar\n@param knob q \"Q\" 0 0 1");
    // Values that are plain numbers or pi are written straight into the memory list: -.5e2 becomes
    // -50.0 and 3 becomes 3.0. sr/2 is not a constant, so f starts at 0 and its assignment moves
    // to the init code. The array size 007 is normalised to 7, and a doubled or absent semicolon
    // makes no difference.
    EXPECT_EQ(mem.payload.mem_csv, "f:0,a:-50.0,p:3.141592653589793,buf[48000]:0,t:1e-05,big:1e+16,w:3.0,z[7]:0");
    // The assignment moved out of @memory goes ahead of the @init text, although @init comes first
    // in the source. Init code that reads f therefore finds it already set.
    EXPECT_EQ(mem.payload.init_code, "f := sr/2;\nk := 1;");
    // @param counts as a control line inside @config. In the @memory section it is an unrecognised
    // line like "foo bar", so both warn and no control is made.
    ASSERT_EQ(mem.warnings.size(), 2);
    EXPECT_EQ(mem.warnings[0], "@memory line not recognized (ignored): foo bar");
    EXPECT_EQ(mem.warnings[1], "@memory line not recognized (ignored): @param knob q \"Q\" 0 0 1");
    EXPECT_TRUE(mem.controls.empty());
    // These two pin the number format: 0.0001 is still written in plain decimals, while 0.00001
    // above turns into 1e-05. A large number below 1e16 also keeps its plain form with its
    // fraction.
    EXPECT_EQ(faces::script_number_text(0.0001), "0.0001");
    EXPECT_EQ(faces::script_number_text(123456789012345.6), "123456789012345.6");
}

TEST(DspScriptParse, AutomaticSemicolons) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A closing brace gets a semicolon when more code follows it. None is added before else,
    // before another closing brace, before an existing semicolon or at the end of the text. The
    // look-ahead skips line breaks and comments, and matches else as a whole word, so "elsewhere"
    // still gets one.
    const Case cases[] = {
        {"if (x) { y := 1 } z := 2;", "if (x) { y := 1 }; z := 2;"},
        {"if (x) { y := 1 } else { y := 2 };", "if (x) { y := 1 } else { y := 2 };"},
        {"if (x) { y := 1 }\n  // note\n else { y := 2 }", "if (x) { y := 1 }\n  // note\n else { y := 2 }"},
        {"{ { a } }", "{ { a } }"},
        {"{ a };", "{ a };"},
        {"{ a } elsewhere := 1;", "{ a }; elsewhere := 1;"},
        {"{ a } // end", "{ a } // end"},
        {"{ a }\nb := 1;", "{ a };\nb := 1;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(faces::_auto_inject_semicolons(c.in), c.out) << c.in;
        // Text that follows the rule passes unchanged.
        EXPECT_EQ(faces::_auto_inject_semicolons(c.out), c.out) << c.out;
    }
}

TEST(DspScriptParse, BalanceMessages) {
    struct Case {
        const char* code;
        std::optional<QString> error;
    };
    // Brackets inside comments and strings do not count, and a string left open swallows the rest
    // of its text, so its "(" raises nothing. In the fourth row the braces and round brackets pair
    // up, which leaves "[" as the one reported.
    const std::vector<Case> cases = {
        {"x := (1 + 2];", QString("@process: '(' closed by ']' (mismatched)")},
        {"x := ((1 + 2);", QString("@process: unclosed '('")},
        {"x := 1);", QString("@process: unmatched closing ')'")},
        {"x := [ { (1) };", QString("@process: unclosed '['")},
        {"x := 1; // )", std::nullopt},
        {"s := \")\"; x := (1);", std::nullopt},
        {"s := \"(; x := 1;", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(faces::_validate_balanced(c.code, "@process"), c.error) << c.code;
    const auto parsed = faces::parse_dsp_script("@init\nx := (1;\n@process\ny := 2);");
    // The sections are checked separately: the "(" left open in @init is not closed by the ")" in
    // @process. Both errors are reported, in section order, rather than stopping at the first.
    EXPECT_EQ(parsed.errors, QStringList({"@init: unclosed '('", "@process: unmatched closing ')'"}));
}

TEST(MidiScriptParse, DeclarationsInComments) {
    const auto one = faces::parse_midi_script("-- @param knob cut \"Cutoff\" 0.5 0 1\nlocal x = 1");
    ASSERT_EQ(one.controls.size(), 1u);
    EXPECT_EQ(one.controls[0].label, "Cutoff");
    EXPECT_EQ(one.macro_csv, "cut:0");
    const auto typed = faces::parse_midi_script(
        "-- @param knob depth \"Depth\" 0.25 0 1\nfunction on_init() tovra.log(\"hi\", tovra.params.depth) end");
    ASSERT_EQ(typed.controls.size(), 1u);
    EXPECT_EQ(typed.controls[0].default_val, 0.25);
    // The same declaration without the leading Lua comment dashes is ordinary script text and
    // makes no control.
    EXPECT_TRUE(faces::parse_midi_script("@param knob cut \"Cutoff\" 0.5 0 1").controls.empty());

    QString nine;
    // No space is needed between the dashes and @param. The ninth switch goes over the limit of
    // eight and is left out.
    for (int i = 0; i < 9; ++i) nine += QStringLiteral("--@param switch s%1 \"S%1\" 1\n").arg(i);
    EXPECT_EQ(faces::parse_midi_script(nine).controls.size(), 8u);

    // A declaration that makes no control takes no index and no macro entry.
    const auto skipped = faces::parse_midi_script(
        "-- @param knob a \"A\" 0.5 0\n-- @param knob b \"B\" 1 0 2\n-- @param combo c \"C\" -1 ['x','y']");
    // Here the numbering differs from DSP Script: the rejected knob a is skipped altogether, so b
    // gets index 0 and c index 1. The combo's default of -1 is kept as written and not clamped to
    // the option list.
    ASSERT_EQ(skipped.controls.size(), 2u);
    EXPECT_EQ(skipped.controls[0].index, 0);
    EXPECT_EQ(skipped.controls[0].var, "b");
    EXPECT_EQ(skipped.controls[1].default_val, -1.0);
    EXPECT_EQ(skipped.macro_csv, "b:0,c:1");

    // The directive name alone is enough, with or without a value. A name used twice is listed
    // once, and @anchor comes before @poly in the notice although the text has them the other way
    // round.
    EXPECT_EQ(faces::midi_flag_notice(faces::midi_flag_directives("-- @poly true\n--@anchor false\n-- @poly")),
              "MIDI Script: flag directive(s) ignored (@anchor, @poly) — engine flags are fixed for this module type.");
    // Unlike the flag keys of a DSP Script's @config, these names are matched with their letter
    // case.
    EXPECT_TRUE(faces::midi_flag_directives("-- @Anchor true").isEmpty());
}

// ---------------------------------------------------------------- the faces on a recording engine

struct Recorded {
    std::vector<std::vector<std::string>> compiles;  // mem, macros, init, proc
    // One entry per call, holding the node id and then the three flag values in the order the
    // engine function takes them.
    std::vector<std::vector<int>> flags;
    std::vector<std::pair<std::string, std::string>> midi_compiles;  // macros, code
    // 1 stands for success. With another value both compile recorders also copy error_text to the
    // caller, so a test sets the two together to stage a failure.
    int compile_result = 1;
    std::string error_text;
    // These are handed out by the next poll, which empties the list. Fill it again before a
    // further poll that should find something.
    std::vector<std::string> poll_records;  // level byte + text each
    int gc_calls = 0;
    int mute_state = 0;
};
// The engine binding holds plain function pointers, which cannot carry a fixture pointer, so the
// recorders reach their state through this one static object. SetUp resets it, since it outlives a
// single test.
Recorded& rec() {
    static Recorded r;
    return r;
}

// The call is recorded even when it is set to fail, so the counts in the tests include failed
// compiles. For a forced send this runs on a worker, so wait for the compile to finish before
// reading the record.
int rec_compile(int, const char* mem, const char* macros, const char* init, const char* proc, char* error, int n) {
    rec().compiles.push_back({mem, macros, init, proc});
    // The error text is written on failure alone, and at most n - 1 bytes of it, which leaves the
    // buffer's last byte as the caller set it.
    if (rec().compile_result != 1) std::strncpy(error, rec().error_text.c_str(), size_t(n - 1));
    return rec().compile_result;
}
void rec_flags(int id, int a, int t, int p) { rec().flags.push_back({id, a, t, p}); }
int rec_midi_compile(int, const char* macros, const char* code, char* error, int n) {
    rec().midi_compiles.push_back({macros, code});
    if (rec().compile_result != 1) std::strncpy(error, rec().error_text.c_str(), size_t(n - 1));
    return rec().compile_result;
}
int rec_mute_state(int) { return rec().mute_state; }
void rec_gc(int, int steps) { rec().gc_calls += steps == 64 ? 1 : 1000; }
// Packs the records back to back as level byte, text and a closing zero, and returns how many
// there are, not how many bytes. "\x01" "oops" followed by "\x02" "hm" gives 01 o o p s 00 02 h m
// 00 and returns 2. As a level may itself be zero, a reader has to take the level byte before it
// looks for the end of the text.
int rec_poll(int, char* buffer, int length) {
    int at = 0, n = 0;
    for (const std::string& r : rec().poll_records) {
        std::memcpy(buffer + at, r.data(), r.size());
        at += int(r.size());
        buffer[at++] = 0;
        ++n;
    }
    rec().poll_records.clear();
    return n;
}

class ScriptFaces : public CanvasFixture {
protected:
    // The base fixture goes first because it prepares the host whose entries are replaced here.
    // The recorder is reset before a module is added, so the counts of a test start from zero.
    void SetUp() override {
        CanvasFixture::SetUp();
        faces::install_script_faces();
        rec() = Recorded();
        host.lib.engine_compile_script = &rec_compile;
        host.lib.engine_set_node_flags = &rec_flags;
        host.lib.engine_compile_midi_script = &rec_midi_compile;
        host.lib.engine_gc_midi_script = &rec_gc;
        host.lib.engine_poll_midi_script_log = &rec_poll;
        host.lib.engine_script_mute_state = &rec_mute_state;
    }
    void TearDown() override {
        // A compile still running on a worker may use the host and the recorder, so it has to end
        // before the base fixture takes them down. Clearing the build hook afterwards keeps the
        // script faces out of tests that do not install them.
        faces::wait_for_script_compiles();
        nodes::node_services().build_module_node = nullptr;
        CanvasFixture::TearDown();
    }
    ScriptNode* dsp() {
        // The cast gives null if the canvas built some other class for this name. The check is an
        // EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
        auto* node = dynamic_cast<ScriptNode*>(add("DSP Script"));
        EXPECT_NE(node, nullptr);
        return node;
    }
    // Keeps the order in which the messages were logged, so back() is the newest one of that level
    // and front() the oldest.
    std::vector<QString> logged(const QString& level) const {
        std::vector<QString> out;
        for (const auto& [m, l] : logs)
            if (l == level) out.push_back(m);
        return out;
    }
    // The default of 200 ms outlasts the 150 ms for which an unforced send is held back. qWait
    // keeps the event loop running meanwhile, which the timers need in order to fire.
    static void settle(int ms = 200) { QTest::qWait(ms); }
    // A forced send compiles on a worker: its result is on the face once the
    // event loop has brought it back.
    static void wait_compiled(faces::ScriptModuleNode* node) {
        EXPECT_TRUE(QTest::qWaitFor([node] { return !node->compile_running(); }, 5000));
    }
};

TEST_F(ScriptFaces, CanvasBuildsTheScriptClassesWithTheDefaultScripts) {
    ScriptNode* node = dsp();
    ASSERT_TRUE(node);
    ASSERT_EQ(node->knobs.size(), 1);
    EXPECT_EQ(node->knobs[0]->name, "Gain");
    EXPECT_EQ(node->code_editor->get_code(), ScriptNode::default_script());
    EXPECT_EQ(node->width, 580.0);
    auto* midi = dynamic_cast<MidiScriptNode*>(add("MIDI Script"));
    ASSERT_TRUE(midi);
    QStringList labels;
    for (auto* c : midi->knobs) labels << c->name;
    EXPECT_EQ(labels, QStringList({"Rate", "Pattern", "Gate", "Octaves", "Channel"}));
    EXPECT_EQ(midi->code_editor->compile_btn->text(), "Compile Lua");
    settle();
    // The construction compile goes out 150 ms later, once the node sits on the canvas.
    ASSERT_EQ(rec().compiles.size(), 1u);
    // The recorded order is memory, macros, init and process. The init text is empty because the
    // default script's one variable starts from a constant, so no assignment has to move there.
    EXPECT_EQ(rec().compiles[0], (std::vector<std::string>{"my_state:0.0", "gain:0", "",
                                                            "out1 := in1 * gain;\nout2 := in2 * gain;"}));
    EXPECT_EQ(rec().flags, (std::vector<std::vector<int>>{{node->node_id, 0, 0, 0}}));
    ASSERT_EQ(rec().midi_compiles.size(), 1u);
    EXPECT_EQ(rec().midi_compiles[0].first, "rate:0,pattern:1,gate:2,octaves:3,ch:4");
    const auto debug = logged("DEBUG");
    // Two modules were compiled but one line is expected: the DEBUG summary belongs to DSP Script
    // sends, and MIDI Script writes none.
    ASSERT_EQ(debug.size(), 1u);
    // proc_len counts characters: two lines of 19 and the line break between them make 39.
    EXPECT_EQ(debug[0], "[DSP Script] compiling: mem=my_state:0.0 | macros=gain:0 | init_len=0 | proc_len=39 | "
                        "flags=anchor:0 tail:0 passive:0");
    const auto info = logged("INFO");
    EXPECT_NE(std::find(info.begin(), info.end(), "Script compiled & deployed successfully to node [DSP Script]."),
              info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "Lua script compiled & deployed to node [MIDI Script]."),
              info.end());
}

TEST_F(ScriptFaces, DeferralSignatureAndForcedSends) {
    ScriptNode* node = dsp();
    settle();
    rec().compiles.clear();
    // Two calls 100 ms apart send only the second, 150 ms after it.
    node->compile_script("@process\nout1 := in1;");
    QTest::qWait(100);
    node->compile_script("@process\nout1 := in2;");
    QTest::qWait(100);
    // Measured from the first call, this is 200 ms in. The first send would have gone out at 150
    // ms had the second call not replaced it, and the second is not due until 250 ms. The next
    // wait ends at about 320 ms, past that point.
    EXPECT_TRUE(rec().compiles.empty());
    settle(120);
    ASSERT_EQ(rec().compiles.size(), 1u);
    EXPECT_EQ(rec().compiles[0][3], "out1 := in2;");
    // A burst costs one compile; the same text again is skipped.
    for (int i = 0; i < 10; ++i) node->compile_script("@process\nout1 := in2 * 0.5;");
    settle();
    // One compile from the step before plus one for the ten calls: each call restarts the delay,
    // so the burst leaves a single send.
    EXPECT_EQ(rec().compiles.size(), 2u);
    node->compile_script("@process\nout1 := in2 * 0.5;");
    settle();
    EXPECT_EQ(rec().compiles.size(), 2u);
    // ... unless the last compile failed.
    rec().compile_result = 0;
    rec().error_text = "bad thing";
    node->compile_script("@process\nout1 := nope;");
    settle();
    EXPECT_TRUE(node->has_error);
    EXPECT_EQ(logged("ERROR").back(), "Script Error in node [DSP Script]: bad thing");
    node->compile_script("@process\nout1 := nope;");
    settle();
    // The count goes from 2 to 4: the failed text was sent, then sent again unchanged. A failed
    // compile must not arm the skip, or pressing on with the same text would leave the module
    // without a fresh answer from the engine.
    EXPECT_EQ(rec().compiles.size(), 4u);
    // A publication clears the error colours.
    canvas->broadcast_graph();
    // The publication clears the mark although nothing was compiled again, so has_error alone does
    // not tell whether the last compile succeeded.
    EXPECT_FALSE(node->has_error);
    // Forced: at once, even for the accepted text; a later call voids a pending send.
    rec().compile_result = 1;
    node->compile_script("@process\nout1 := in1 * 2;");
    node->compile_script("@process\nout1 := in1 * 2;", true);
    // This holds however fast the worker is: the compile counts as running until its result has
    // come back through the event loop, which has not turned since the call.
    EXPECT_TRUE(node->compile_running());
    wait_compiled(node);
    EXPECT_EQ(rec().compiles.size(), 5u);
    settle();
    // The wait runs past the 150 ms of the unforced call made just before the forced one. A count
    // still at 5 shows that the pending send was dropped and not merely late.
    EXPECT_EQ(rec().compiles.size(), 5u);
    // Balance errors send nothing and mark the module.
    node->compile_script("@process\nout1 := (in1;");
    settle();
    // The bracket check runs ahead of the engine call, so the count stays at 5 while the face is
    // marked and the log gets the message in the same form as an engine error.
    EXPECT_EQ(rec().compiles.size(), 5u);
    EXPECT_TRUE(node->has_error);
    EXPECT_EQ(logged("ERROR").back(), "Script Error in node [DSP Script]: @process: unclosed '('");
}

TEST_F(ScriptFaces, WarningsPolyOverrideAndControlValuesByIndex) {
    ScriptNode* node = dsp();
    std::vector<std::tuple<int, int, double>> changes;
    QObject::connect(canvas.get(), &canvas::DuderevCanvas::parameter_changed,
                     [&](int id, int p, double v) { changes.emplace_back(id, p, v); });
    node->compile_script(
        "@config\npoly = false\n@param knob a \"A\" 0.1 0 1\n@param knob bad \"Bad\" 1 2\n@param knob b \"B\" 0.2 0 1\n"
        "@process\nout1 := in1 * a * b;");
    // Checked without waiting: the text is parsed and the controls are rebuilt inside
    // compile_script(), and only the engine call is deferred.
    EXPECT_EQ(logged("WARNING").back(),
              "Script Warning in node [DSP Script]: @param knob expects 3 numbers (default min max): "
              "@param knob bad \"Bad\" 1 2");
    ASSERT_EQ(node->knobs.size(), 2);
    // a takes index 0, the rejected "bad" uses up 1 and b gets 2. A control's position in knobs
    // and its engine index therefore differ, and code that addresses the engine must use p_idx.
    EXPECT_EQ(node->knobs[1]->p_idx, 2);
    EXPECT_TRUE(canvas::has_script_mono_override(node));
    // Each new control reports its value once, under its script index.
    ASSERT_GE(changes.size(), 2u);
    // b reports its default of 0.2 because no earlier control stood at index 2 to hand a value on.
    EXPECT_EQ(changes.back(), std::make_tuple(node->node_id, 2, 0.2));
    // Index 0 kept the value the default script's Gain had.
    EXPECT_DOUBLE_EQ(faces::_as_float(node->knobs[0]->current_value()), 0.5);
    static_cast<faces::NodeKnob*>(node->knobs[0])->update_value_external(0.3);
    static_cast<faces::NodeKnob*>(node->knobs[1])->update_value_external(0.7);
    // The publication sends each control under its script index.
    canvas->broadcast_graph();
    const Json& params = published.back().nodes[0]["params"];
    ASSERT_EQ(params.size(), 2u);
    // The published list is packed, so b sits at position 1 and carries its real index in
    // engine_idx. Taking the position for the index would send 0.7 to the wrong parameter.
    EXPECT_EQ(params[1]["engine_idx"], 2);
    EXPECT_DOUBLE_EQ(params[1]["val"].get<double>(), 0.7);
    // Deleting the first line: the remaining knob (now index 0) takes index 0's old value.
    node->compile_script("@config\n@param knob b \"B\" 0.2 0 1\n@process\nout1 := in1 * b;");
    ASSERT_EQ(node->knobs.size(), 1);
    // b stood at 0.7 under index 2, but its line now takes index 0 and so picks up a's 0.3. Values
    // follow the index and not the variable name; only the default comes from the new line.
    EXPECT_DOUBLE_EQ(faces::_as_float(node->knobs[0]->current_value()), 0.3);
    EXPECT_EQ(node->knobs[0]->default_val.toDouble(), 0.2);
    // The new text has no poly line, so the override set by the earlier one is withdrawn and does
    // not linger.
    EXPECT_FALSE(canvas::has_script_mono_override(node));
}

TEST_F(ScriptFaces, SavedRecordRestoresValuesVisibilityAndCode) {
    ScriptNode* node = dsp();
    node->compile_script("@config\n@param knob a \"A\" 0.1 0 1\n@param combo m \"M\" 1 ['x','y','z']\n@process\nout1 := in1 * a;");
    static_cast<faces::NodeKnob*>(node->knobs[0])->update_value_external(0.9);
    static_cast<faces::NodeCombo*>(node->knobs[1])->update_value_external(2.0);
    node->code_editor->set_script_visible(false);
    const Json saved = node->serialize();
    // Eight value slots, M_Float_0 onwards, plus the Code entry. The number of slots is fixed
    // whatever the script declares, and a slot without a control, such as the last, is saved as 0.
    ASSERT_EQ(saved["params"].size(), 9u);
    EXPECT_EQ(saved["params"][0]["name"], "M_Float_0");
    EXPECT_DOUBLE_EQ(saved["params"][0]["val"].get<double>(), 0.9);
    EXPECT_DOUBLE_EQ(saved["params"][1]["val"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(saved["params"][7]["val"].get<double>(), 0.0);
    EXPECT_EQ(saved["params"][8]["name"], "Code");
    EXPECT_EQ(saved["params"][8]["widget"], "text");
    // engine_idx is part of the published graph but not of the saved form, where the place in the
    // list is already the index.
    EXPECT_FALSE(saved["params"][0].contains("engine_idx"));
    EXPECT_EQ(saved["script_visible"], false);

    // add_node takes a pointer to a record it may change, so it is given a copy and not the const
    // original.
    Json record = saved;
    auto* back = dynamic_cast<ScriptNode*>(canvas->add_node("DSP Script", 300, 300, &record, false));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code_editor->get_code(), node->code_editor->get_code());
    ASSERT_EQ(back->knobs.size(), 2);
    // The saved values have to go in after the restored code has built the controls; otherwise the
    // defaults 0.1 and 1 would stand here. The default itself still comes from the code, as the
    // check two lines down shows.
    EXPECT_DOUBLE_EQ(faces::_as_float(back->knobs[0]->current_value()), 0.9);
    EXPECT_DOUBLE_EQ(faces::_as_float(back->knobs[1]->current_value()), 2.0);
    EXPECT_EQ(back->knobs[0]->default_val.toDouble(), 0.1);
    EXPECT_FALSE(back->code_editor->_script_visible);
    EXPECT_FALSE(back->code_editor->script_btn->isChecked());
}

TEST_F(ScriptFaces, LayoutCollapsesToTheToolbarAndKeepsThePortColumn) {
    ScriptNode* node = dsp();
    const double expanded = node->height;
    node->code_editor->script_btn->click();
    EXPECT_FALSE(node->code_editor->_script_visible);
    // With the script hidden the editor shrinks to its toolbar, 34 high. The same number returns
    // in the height sums below.
    EXPECT_EQ(node->code_editor->boundingRect().height(), 34.0);
    namespace nc = node_constants;
    ASSERT_EQ(node->inlet_ports.size(), 8);
    // The eighth port sits seven spacings below the first. Its radius and a margin of 20 are added
    // so that the bottom port stays inside the frame.
    const double port_floor =
        nc::real("PORT_OFFSET_Y") + 7 * nc::real("PORT_SPACING_Y") + nc::real("PORT_RADIUS") + 20;
    const double below_editor = node->code_editor->pos().y() + 34 + 20;
    EXPECT_LT(node->height, expanded);
    // The larger of the two limits decides: the port column, or the collapsed editor with the same
    // margin of 20. Without the first a collapsed module could end above its lowest ports.
    EXPECT_DOUBLE_EQ(node->height, std::max(port_floor, below_editor));
    EXPECT_GE(node->height, port_floor);
    // The ports stay on the edges, the editor centred.
    EXPECT_EQ(node->outlet_ports[7]->pos().x(), node->width);
    // The editor is 490 wide, so at the starting width of 580 it has 45 free on either side.
    EXPECT_DOUBLE_EQ(node->code_editor->pos().x(), (node->width - 490) / 2);
    // The MIDI face has no floor.
    auto* midi = dynamic_cast<MidiScriptNode*>(add("MIDI Script"));
    midi->code_editor->set_script_visible(false);
    // Just the editor's lower edge and the margin count here, with no minimum taken from a port
    // column.
    EXPECT_DOUBLE_EQ(midi->height, midi->code_editor->pos().y() + 34 + 20);
}

TEST_F(ScriptFaces, PresetReplaceAsksWhenEditsAreUncompiled) {
    ScriptNode* node = dsp();
    faces::NodeCodeEditor* ed = node->code_editor;
    int asked = 0;
    bool answer = false;
    // Stands in for the question put to the user, so that no dialog blocks the test, and counts
    // how often it is asked.
    ed->confirm_replace = [&] {
        ++asked;
        return answer;
    };
    ed->_on_preset_chosen("a.txt", "out1 := 0;");
    // The editor still holds the text last compiled, so there is nothing to lose and the preset
    // goes in without a question.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(ed->get_code(), "out1 := 0;");
    ed->editor->setPlainText("edited");
    ed->_on_preset_chosen("b.txt", "out1 := 1;");
    EXPECT_EQ(asked, 1);
    // A refusal leaves the typed text untouched; the preset is loaded only after a yes.
    EXPECT_EQ(ed->get_code(), "edited");
    answer = true;
    ed->_on_preset_chosen("b.txt", "out1 := 1;");
    EXPECT_EQ(ed->get_code(), "out1 := 1;");
    // A preset is not compiled until Compile is pressed.
    EXPECT_NE(node->script_code, "out1 := 1;");
    ed->compile_btn->click();
    // The click updates script_code at once, with no wait, even when the engine call itself comes
    // later.
    EXPECT_EQ(node->script_code, "out1 := 1;");
}

TEST_F(ScriptFaces, MidiSendsEveryTimeAndPollsTheRuntimeLog) {
    auto* midi = dynamic_cast<MidiScriptNode*>(add("MIDI Script"));
    ASSERT_TRUE(midi);
    settle();
    rec().midi_compiles.clear();
    logs.clear();
    const QString code = "-- @anchor true\n-- @poly false\n-- @param knob g \"G\" 1 0 2\nfunction on_init() end";
    for (int i = 0; i < 3; ++i) midi->compile_script(code);
    settle();
    wait_compiled(midi);
    ASSERT_EQ(rec().midi_compiles.size(), 1u);
    EXPECT_EQ(rec().midi_compiles[0].first, "g:0");
    // The whole source goes to the engine, declarations included: they are Lua comments, so they
    // need not be cut out.
    EXPECT_EQ(rec().midi_compiles[0].second, code.toStdString());
    midi->compile_script(code);
    settle();
    wait_compiled(midi);
    EXPECT_EQ(rec().midi_compiles.size(), 2u);  // no signature skip
    // Four calls but two notices: the notice goes with a send, so the three calls that were merged
    // into one produce it once.
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         std::make_pair(QString("MIDI Script: flag directive(s) ignored (@anchor, @poly) — engine "
                                                "flags are fixed for this module type."),
                                        QString("INFO"))),
              2);

    logs.clear();
    // The odd spellings are needed. A literal that begins with a zero byte would be taken for an
    // empty string, so its length is given. A \x escape swallows the hex digits that follow it, so
    // "\x02careful" would read "ca" as part of the number; the byte is joined on separately. With
    // "oops" and "odd" this does not arise, as o is not a hex digit.
    rec().poll_records = {std::string("\x00", 1) + "ready", "\x01oops", std::string(1, '\x02') + "careful", "\x07odd"};
    midi->_poll_runtime_log();
    EXPECT_GE(rec().gc_calls, 1);
    // Level 0 is INFO, 1 is ERROR and 2 is WARN; an unknown level such as 7 falls back to INFO, so
    // the record is not lost.
    EXPECT_EQ(logs, (std::vector<std::pair<QString, QString>>{{"[MIDI Script] ready", "INFO"},
                                                              {"[MIDI Script] oops", "ERROR"},
                                                              {"[MIDI Script] careful", "WARN"},
                                                              {"[MIDI Script] odd", "INFO"}}));
    // An error raised while the script runs marks the face just as a failed compile does.
    EXPECT_TRUE(midi->has_error);
    // The timer polls by itself.
    logs.clear();
    rec().poll_records = {std::string("\x00", 1) + "tick"};
    settle(300);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().first, "[MIDI Script] tick");
    // Leaving the scene stops the poll.
    ASSERT_TRUE(midi->_log_poll_timer);
    // The scene is fetched first because removeItem() leaves the item without one, and
    // midi->scene() would then return null.
    QGraphicsScene* scene = midi->scene();
    scene->removeItem(midi);
    EXPECT_EQ(midi->_log_poll_timer, nullptr);
    // removeItem() hands ownership of the item to the caller. Putting it back lets the scene own
    // and delete it again.
    scene->addItem(midi);
}

// A script the engine muted says why on its face, in its tooltip and in the
// log; the next successful compile takes the notice away.
TEST_F(ScriptFaces, AMutedScriptSaysWhyOnItsFace) {
    struct Case {
        int state;
        const char* notice;
    };
    const Case cases[] = {
        {1, "Muted: the script exceeded its time budget; recompile to play again"},
        {2, "Muted: all scripts together exceeded the block's time budget; recompile to play again"},
    };
    ScriptNode* node = dsp();
    settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        logs.clear();
        rec().mute_state = c.state;
        // Polled by hand so that the result can be checked at once, without waiting for the timer.
        node->_poll_mute_state();
        EXPECT_EQ(node->mute_notice, QString(c.notice));
        EXPECT_EQ(node->toolTip(), QString(c.notice));
        EXPECT_TRUE(node->has_error);
        // The notice is logged when the state changes and not on every poll; otherwise a muted
        // script would fill the log for as long as the timer runs.
        EXPECT_EQ(logged("WARNING"), std::vector<QString>{QString("[DSP Script] ") + c.notice});
        // Asked again, the same state logs nothing more.
        node->_poll_mute_state();
        EXPECT_EQ(logged("WARNING").size(), 1u);

        keep_shot(picture_of(node), QString("muted_dsp_script_%1.png").arg(c.state));

        // The state has to go back to 0 before the compile: a poll that still found the script
        // muted would bring the notice back.
        rec().mute_state = 0;
        // The state number in the text makes the two rounds compile different code, and forcing it
        // sends the text at once.
        node->compile_script("@process\nout1 := " + QString::number(c.state) + ";", true);
        wait_compiled(node);
        EXPECT_TRUE(node->mute_notice.isEmpty());
        EXPECT_FALSE(node->has_error);
    }
    // The poll runs by itself once a compile succeeded.
    logs.clear();
    rec().mute_state = 2;
    // Nothing is polled by hand here, so a notice can come from the timer alone.
    settle(400);
    EXPECT_EQ(node->mute_notice, QString(cases[1].notice));
}

// ---------------------------------------------------------------- the real engine

class ScriptFacesOnEngine : public ScriptFaces {
protected:
    // Runs the recording setup first and then points the compile, flag, garbage collection and log
    // entries at the real engine. The mute state stays with the recorder, which reports 0, so
    // these tests see no mute notice even after an overrun.
    void SetUp() override {
        ScriptFaces::SetUp();
        host.lib.engine_compile_script = &::engine_compile_script;
        host.lib.engine_set_node_flags = &::engine_set_node_flags;
        host.lib.engine_compile_midi_script = &::engine_compile_midi_script;
        host.lib.engine_gc_midi_script = &::engine_gc_midi_script;
        host.lib.engine_poll_midi_script_log = &::engine_poll_midi_script_log;
    }
    void TearDown() override {
        // Running compiles must end before the engine drops its modules. The base TearDown waits
        // as well, but by then the modules are already gone.
        faces::wait_for_script_compiles();
        ::engine_clear_all_nodes();
        ScriptFaces::TearDown();
    }
    static void engine_node(int id, int type) {
        ::engine_begin_graph_update();
        ::engine_add_node(id, type);
        ::engine_mark_graph_published();
    }
};

TEST_F(ScriptFacesOnEngine, DefaultScriptsCompileAndErrorsReachTheLog) {
    ScriptNode* node = dsp();
    auto* midi = dynamic_cast<MidiScriptNode*>(add("MIDI Script"));
    // Puts the module into the engine's graph under the face's own id, by which the compile
    // addresses it. This has to happen before the event loop turns, since the compile from
    // construction goes out 150 ms after the face is made.
    engine_node(node->node_id, 360);
    engine_node(midi->node_id, 365);
    settle();
    wait_compiled(node);
    wait_compiled(midi);
    const auto info = logged("INFO");
    EXPECT_NE(std::find(info.begin(), info.end(), "Script compiled & deployed successfully to node [DSP Script]."),
              info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "Lua script compiled & deployed to node [MIDI Script]."),
              info.end());
    EXPECT_TRUE(logged("ERROR").empty());
    EXPECT_FALSE(node->has_error);

    node->compile_script("@process\nout1 := undefined_thing * 2;");
    settle();
    ASSERT_FALSE(logged("ERROR").empty());
    EXPECT_TRUE(logged("ERROR").back().startsWith("Script Error in node [DSP Script]: ")) << logged("ERROR").back().toStdString();
    // The text after the prefix comes from the engine. The test requires that there is some but
    // not its wording, so engine messages can change freely.
    EXPECT_GT(logged("ERROR").back().size(), QString("Script Error in node [DSP Script]: ").size());
    EXPECT_TRUE(node->has_error);
    canvas->broadcast_graph();
    EXPECT_FALSE(node->has_error);

    midi->compile_script("x = = 1");
    settle();
    wait_compiled(midi);
    EXPECT_TRUE(logged("ERROR").back().startsWith("Lua error in node [MIDI Script]: ")) << logged("ERROR").back().toStdString();
    EXPECT_TRUE(midi->has_error);

    // Runtime records reach the log at their levels.
    logs.clear();
    midi->compile_script("-- @param knob m \"M\" 3 0 9\nfunction on_init() tovra.log('ready', tovra.params.m) end");
    settle();
    wait_compiled(midi);
    midi->_poll_runtime_log();
    bool seen = false;
    // Searches the log instead of taking its last line: the timer may have fetched the record
    // during the waits above, with other messages logged around it.
    for (const auto& [m, l] : logs) seen = seen || (m.startsWith("[MIDI Script] ready") && l == "INFO");
    EXPECT_TRUE(seen);
}

// Init texts that never end fail at the engine's time limit, with the message
// on the face, while the event loop goes on turning; sends made during the
// compile are coalesced so that only the newest text compiles next.
TEST_F(ScriptFacesOnEngine, EndlessInitCompilesOffTheEventLoopAndFailsOnTheFace) {
    ScriptNode* node = dsp();
    engine_node(node->node_id, 360);
    settle();
    ASSERT_FALSE(node->has_error);
    struct Case {
        const char* name;
        const char* init;
    };
    // The for loops are finite on paper, but 1e9 times 1e9 rounds cannot end within the limit, so
    // they serve as endless ones. The nesting makes sure that a time check reaches inner loops
    // too.
    const Case cases[] = {
        {"nested while", "var n := 0; while (1) { while (1) { n += 1 } };"},
        {"nested for", "var n := 0; for (var i := 0; i < 1e9; i += 1) { for (var j := 0; j < 1e9; j += 1) "
                       "{ n += 1 } };"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Started before the send, so that a compile_script() that blocked its caller would show
        // up as a gap as well.
        LoopGapWatch gaps;
        QElapsedTimer took;
        took.start();
        node->compile_script(QStringLiteral("@init\n%1\n@process\nout1 := 1;").arg(c.init), true);
        EXPECT_TRUE(node->compile_running());
        keep_shot(picture_of(node), "compiling_dsp_script.png");
        // Two more texts while it runs: the first is replaced by the second.
        node->compile_script("@process\nout1 := 2;", true);
        node->compile_script("@process\nout1 := 3;", true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !logged("ERROR").empty(); }, 5000));
        // The engine gives up after 1000 ms; the rest of the 2000 is slack for slow machines.
        EXPECT_LT(took.elapsed(), 2000);
        EXPECT_EQ(logged("ERROR").front(),
                  "Script Error in node [DSP Script]: Init Error: the init text ran longer than the 1000 ms limit");
        // Must be read before the next wait: the newest text compiles right after this failure,
        // and its success clears the mark.
        EXPECT_TRUE(node->has_error);
        // The newest text follows at once, the one between is never sent.
        wait_compiled(node);
        const int largest_gap = gaps.stop();
        std::string key = std::string("largest_gap_ms_") + c.name;
        // The name becomes an attribute in gtest's XML report, where spaces do not belong: "nested
        // while" gives largest_gap_ms_nested_while.
        std::replace(key.begin(), key.end(), ' ', '_');
        RecordProperty(key, largest_gap);
        // A compile on the event loop would leave a gap of about 1000 ms, ten times this bound,
        // while ordinary jitter around the 10 ms tick stays well below it.
        EXPECT_LE(largest_gap, 100);
        EXPECT_FALSE(node->has_error);
        ASSERT_TRUE(node->_last_compile_signature);
        EXPECT_EQ(node->_last_compile_signature->proc_code, "out1 := 3;");
        // A DEBUG line is written per send. Two means the endless text and the newest one; the
        // text replaced in between would have made it three.
        EXPECT_EQ(logged("DEBUG").size(), 2u);
    }
}

// A MIDI Script whose on_init never ends fails at the engine's time limit
// with the message on the face and in the log, while the event loop goes on
// turning; a send made during the compile follows it.
TEST_F(ScriptFacesOnEngine, EndlessMidiInitCompilesOffTheEventLoopAndFails) {
    auto* midi = dynamic_cast<MidiScriptNode*>(add("MIDI Script"));
    ASSERT_TRUE(midi);
    engine_node(midi->node_id, 365);
    settle();
    wait_compiled(midi);
    ASSERT_FALSE(midi->has_error);
    struct Case {
        const char* name;
        const char* on_init;
    };
    // The three Lua loop forms. The last one also allocates a table on each round, so the limit
    // has to hold while the garbage collector is at work.
    const Case cases[] = {
        {"while", "while true do end"},
        {"nested", "local n = 0 while true do for i = 1, math.huge do n = n + i end end"},
        {"repeat", "repeat local t = {} until false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        LoopGapWatch gaps;
        midi->compile_script(QStringLiteral("function on_init() %1 end").arg(c.on_init), true);
        // The send returns at once; the result is not there yet.
        EXPECT_TRUE(midi->compile_running());
        EXPECT_TRUE(logged("ERROR").empty());
        keep_shot(picture_of(midi), "compiling_midi_script.png");
        // Sent while the endless text is still compiling, so it waits its turn and does not cut
        // the running compile short.
        midi->compile_script("function on_init() end", true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !logged("ERROR").empty(); }, 5000));
        const QString error = logged("ERROR").front();
        EXPECT_TRUE(error.startsWith("Lua error in node [MIDI Script]: ")) << error.toStdString();
        EXPECT_TRUE(error.contains("wall-clock budget (potential infinite loop)")) << error.toStdString();
        EXPECT_TRUE(midi->has_error);
        // The text sent meanwhile compiles next and clears the error.
        wait_compiled(midi);
        const int largest_gap = gaps.stop();
        std::string key = std::string("largest_gap_ms_midi_") + c.name;
        RecordProperty(key, largest_gap);
        EXPECT_LE(largest_gap, 100);
        EXPECT_FALSE(midi->has_error);
        const auto info = logged("INFO");
        // The log was cleared at the start of the round, so the one success belongs to the text
        // sent during the compile. The endless one must not report any.
        EXPECT_EQ(std::count(info.begin(), info.end(), "Lua script compiled & deployed to node [MIDI Script]."), 1);
    }
}

// A face removed while its compile runs drops the result: deleted alone (the
// engine keeps a removed module until its compile has returned) or with the
// whole canvas (the engine's clear waits for the compile first).
TEST_F(ScriptFacesOnEngine, RemovingTheFaceDuringACompileDropsItsResult) {
    // Binds the real clear, so that emptying the canvas reaches the engine that is running the
    // compile.
    host.lib.engine_clear_all_nodes = &::engine_clear_all_nodes;
    for (const bool whole_canvas : {false, true}) {
        SCOPED_TRACE(whole_canvas ? "canvas cleared" : "module deleted");
        ScriptNode* node = dsp();
        engine_node(node->node_id, 360);
        settle();
        logs.clear();
        node->compile_script("@init\nvar n := 0; while (1) { while (1) { n += 1 } };\n@process\nout1 := 1;", true);
        ASSERT_TRUE(node->compile_running());
        if (whole_canvas) {
            canvas->clear_canvas();
        } else {
            ::engine_begin_graph_update();
            ::engine_remove_node(node->node_id);
            ::engine_mark_graph_published();
            // delete_selected() works on the selection, so it is emptied first to make this module
            // the only one removed.
            canvas->scene()->clearSelection();
            node->setSelected(true);
            canvas->delete_selected();
        }
        // From here on node may point to a deleted face, so nothing below touches it.
        faces::wait_for_script_compiles();
        // The worker has ended, but its result travels through the event loop. A short turn gives
        // a result that was not dropped the chance to log its error before the check.
        settle(50);
        EXPECT_TRUE(logged("ERROR").empty());
    }
}

}  // namespace
}  // namespace duderev::test

namespace duderev::test {
namespace {
// Rebuilding a script's controls adds and removes child items while the
// module is on the canvas; the saved module order stays the creation order.
TEST_F(ScriptFaces, RecompileKeepsTheSavedModuleOrder) {
    std::vector<nodes::ModuleNode*> nodes;
    for (const char* n : {"VCA", "DSP Script", "VCA", "MIDI Script", "VCA", "VCA"})
        nodes.push_back(add(n, 300, 300 + 400 * double(nodes.size())));
    // Reads the ids in the order the saved state lists them, which is the order that must survive
    // a recompile.
    auto order = [&] {
        std::vector<int> ids;
        const Json state = canvas->get_state();
        for (const Json& n : state["nodes"]) ids.push_back(n["id"].get<int>());
        return ids;
    };
    const auto before = order();
    EXPECT_EQ(before, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    auto* d = dynamic_cast<ScriptNode*>(nodes[1]);
    // The unchanged text is enough, because forcing it skips the comparison with the last accepted
    // script and runs the compile again.
    d->compile_script(d->script_code, true);
    wait_compiled(d);
    auto* m = dynamic_cast<MidiScriptNode*>(nodes[3]);
    // Replaces the default script's five controls with a single combo, so child items are both
    // removed and added while later modules already sit on the canvas.
    m->compile_script("-- @param combo a \"A\" 0 ['x']", true);
    wait_compiled(m);
    EXPECT_EQ(order(), before);
}
}  // namespace
}  // namespace duderev::test
