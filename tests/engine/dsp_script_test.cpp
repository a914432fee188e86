// DSP Script: the compile through engine_compile_script (lists, names, error
// texts), the seven functions, the block render (ports, macros, transport,
// voices), the reset, the guards against runaway loops and subscripts, and
// the hand-over of voice sets between the compiling and the render thread.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_cancel.h"
#include "dsp/smoothed_parameter.h"
#include "dsp_script/dsp_script_node.h"
#include "engine_globals.h"
#include "engine_graph.h"
#include "reaper.h"
#include "devices/log_capture.h"
#include "render_harness.h"
#include "thread_cpu.h"
#include "tovra_api.h"

namespace tovra {
namespace {

constexpr int kNode = 2;
// Storage order of a voice's variables.
constexpr int kOut1Var = 8;
constexpr int kBeatVar = 29;

class DspScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        h = std::make_unique<test::RenderHarness>(48000.0f);
        h->add(kNode, 360, 8, 8);
        engine_set_node_flags(kNode, 1, 0, 0);
        h->publish();
        // The first block after a publication clears the outputs of voices
        // that were not active yet; from the second on every voice is live.
        h->render(16);
    }
    void TearDown() override { h.reset(); }

    // A new voice count takes effect in the block after the change: render
    // one so that every voice below it is live.
    void polyphony(int p) {
        engine_set_max_polyphony(p);
        h->render(16);
    }
    void mono() {
        engine_set_poly(kNode, 0);
        h->render(16);
    }

    DSPScriptNode* node() { return static_cast<DSPScriptNode*>(h->module(kNode)); }

    bool compile(const std::string& proc, const std::string& mem = "", const std::string& macros = "",
                 const std::string& init = "") {
        char err[256] = "";
        const bool ok =
            engine_compile_script(kNode, mem.c_str(), macros.c_str(), init.c_str(), proc.c_str(), err, sizeof err) == 1;
        error = err;
        return ok;
    }
    float out(int port, int voice, int frame) { return node()->out(port, voice)[frame]; }
    // Variable `index` of voice v of the running set after the last sample.
    double var(int v, int index) { return DSPScriptNode::voice_variables(node()->live(), v)[index]; }

    std::unique_ptr<test::RenderHarness> h;
    std::string error;
};

TEST_F(DspScriptTest, NothingRunsBeforeTheFirstCompileThenEmptyTextsGiveZeros) {
    // Not ready: process leaves the outputs and a panic is not remembered.
    float* o = node()->out(0, 0);
    o[0] = 0.25f;
    node()->panic();
    node()->process(64, 48000.0f);
    EXPECT_EQ(out(0, 0, 0), 0.25f);
    EXPECT_FALSE(node()->is_ready());

    ASSERT_TRUE(compile("")) << error;
    EXPECT_TRUE(error.empty());
    h->render(64);
    for (int p = 0; p < 8; ++p)
        for (int i = 0; i < 64; ++i) ASSERT_EQ(out(p, 0, i), 0.0f) << p << " " << i;
}

TEST_F(DspScriptTest, RandGivesTheSeededSequenceAgainAfterAPanic) {
    polyphony(16);
    ASSERT_TRUE(compile("out1 := rand()")) << error;
    const double first[] = {0.4100024869790303, 0.6795361614044588, 0.46459856670264343};
    h->render(3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out(0, 0, i), static_cast<float>(first[i])) << i;
    EXPECT_EQ(out(0, 1, 0), static_cast<float>(0.8202275530305757));
    EXPECT_EQ(out(0, 15, 0), static_cast<float>(0.5631210223426139));
    // The block after a panic hands the reset to the background thread,
    // which builds the script again; the rebuilt set runs from the next
    // block on. The first block after a panic outputs silence while the
    // engine finds its voices again: follow the script's own variable, one
    // frame a block.
    engine_panic();
    h->render(1);
    reaper_wait_idle();
    for (int i = 0; i < 3; ++i) {
        h->render(1);
        EXPECT_EQ(static_cast<float>(var(0, kOut1Var)), static_cast<float>(first[i])) << i;
        if (i == 0) EXPECT_EQ(var(15, kOut1Var), 0.5631210223426139);
    }
    // A recompile restarts the sequences too; noise() takes the first value.
    ASSERT_TRUE(compile("out1 := noise(); out2 := rand()")) << error;
    h->render(1);
    EXPECT_EQ(var(0, kOut1Var), std::fma(first[0], 2.0, -1.0));
    EXPECT_EQ(var(0, kOut1Var + 1), first[1]);
}

struct CompileCase {
    const char* what;
    const char* mem;
    const char* macros;
    const char* init;
    const char* proc;
    bool ok;
    const char* error;  // the whole text, or its start when prefix is set
    bool prefix;
};

const CompileCase kCompileCases[] = {
    {"empty", "", "", "", "", true, "", false},
    {"scalar and array", "a:0.5,buf[16]:0", "", "", "out1 := a + buf[]", true, "", false},
    {"empty items", ",,a:1,", "", "", "out1 := a", true, "", false},
    {"item without colon", "junk,a:1", "", "", "out1 := a", true, "", false},
    {"trailing text of a number", "a:1.5xyz", "", "", "out1 := a", true, "", false},
    {"array size 0", "x[0]:0", "", "", "", false, "Array size out of range (1..1048576): x[0]", false},
    {"array too large", "x[1048577]:0", "", "", "", false, "Array size out of range (1..1048576): x[1048577]", false},
    {"array at the limit", "x[1048576]:0", "", "", "out1 := x[]", true, "", false},
    {"brackets too close", "x[]:0", "", "", "", false, "internal: @memory var 'x[]' failed to register", false},
    {"array without a name", "[4]:0", "", "", "", false, "Array with empty name in mem_csv: [4]:0", false},
    {"scalar without a name", ":3", "", "", "", false, "Scalar with empty name in mem_csv: :3", false},
    {"scalar not a number", "a:abc", "", "", "", false, "Failed to parse memory/macro CSV: ", true},
    {"macro list", "", "cut:0,res:1,bad:8,:2", "", "out1 := cut + res", true, "", false},
    {"macro not a number", "", "cut:x", "", "", false, "Failed to parse memory/macro CSV: ", true},
    {"reserved scalar", "sr:1", "", "", "", false,
     "Reserved name 'sr' (built-in variable/function) \xE2\x80\x94 rename the @memory var", false},
    {"reserved array", "clip[4]:0", "", "", "", false,
     "Reserved name 'clip' (built-in variable/function) \xE2\x80\x94 rename the @memory array", false},
    {"reserved macro", "", "beat:0", "", "", false,
     "Reserved name 'beat' (built-in variable/function) \xE2\x80\x94 rename the @param", false},
    {"reserved in capitals", "IN1:0", "", "", "", false,
     "Reserved name 'IN1' (built-in variable/function) \xE2\x80\x94 rename the @memory var", false},
    {"reserved mixed case", "", "Rand_Range:2", "", "", false,
     "Reserved name 'Rand_Range' (built-in variable/function) \xE2\x80\x94 rename the @param", false},
    {"scalars before arrays", "buf[2]:0,pi:1", "", "", "", false,
     "Reserved name 'pi' (built-in variable/function) \xE2\x80\x94 rename the @memory var", false},
    {"library function name", "sin:1", "", "", "", false, "internal: @memory var 'sin' failed to register", false},
    {"library refuses an array", "for[2]:0", "", "", "", false, "internal: @memory array 'for' failed to register",
     false},
    {"same macro twice", "", "m:0,m:1", "", "", false, "internal: @param 'm' failed to register", false},
    {"same name in another case", "a:1", "A:0", "", "", false, "internal: @param 'A' failed to register", false},
    {"init syntax", "", "", "out1 := (", "", false, "Init Error: ", true},
    {"process unknown symbol", "", "", "", "out1 := nosuch", false, "Process Error: ", true},
    {"function argument count", "", "", "", "out1 := rand(1)", false, "Process Error: ", true},
    {"no library constants", "", "", "", "out1 := epsilon", false, "Process Error: ", true},
    {"every function", "", "", "",
     "out1 := rand() + rand_range(1, 2) + noise() + lerp(1, 2, 3) + wrap(1, 2) + clip(3) + changed(1)", true, "",
     false},
    {"pi is a variable", "", "", "pi := 3", "out1 := pi", true, "", false},
};

TEST_F(DspScriptTest, CompileCasesGiveTheirResultAndText) {
    for (const CompileCase& c : kCompileCases) {
        SCOPED_TRACE(c.what);
        const bool ok = compile(c.proc, c.mem, c.macros, c.init);
        EXPECT_EQ(ok, c.ok) << error;
        if (c.prefix)
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        else
            EXPECT_EQ(error, c.error);
        if (c.prefix) EXPECT_GT(error.size(), std::string(c.error).size()) << "the library's diagnostic follows";
    }
}

// Init texts that would never end fail the compile at the time limit, soon,
// with the limit named; the script that ran before runs on.
TEST_F(DspScriptTest, InitTextsPastTheTimeLimitFailTheCompile) {
    const char* const inits[] = {
        "var n := 0; while (1) { while (1) { n += 1 } }",
        "var n := 0; for (var i := 0; i < 1e9; i += 1) { for (var j := 0; j < 1e9; j += 1) "
        "{ for (var k := 0; k < 1e9; k += 1) { n += 1 } } }",
        "var n := 0; repeat repeat n += 1 until (0) until (0)",
    };
    polyphony(16);
    ASSERT_TRUE(compile("out1 := 0.5")) << error;
    for (const char* init : inits) {
        SCOPED_TRACE(init);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(compile("out1 := 1", "", "", init));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(error, "Init Error: the init text ran longer than the 1000 ms limit");
        EXPECT_LT(s, 2.0);
        h->render(4);
        EXPECT_EQ(out(0, 0, 3), 0.5f);
    }
}

// Scripts whose voices would need more memory than the limit fail before
// the second voice is built, with what they need; the process grows by less
// than the limit, and the script that ran before runs on.
TEST_F(DspScriptTest, ScriptsOverTheMemoryLimitFailTheCompile) {
    std::string statements, arrays, uses;
    for (int i = 0; i < 40; ++i) {
        statements += "big := big * 2 + in1; ";
        arrays += (i ? "," : "") + std::string("a") + std::to_string(i) + "[1048576]:0";
        uses += "a" + std::to_string(i) + "[1] + ";
    }
    struct Case {
        const char* what;
        std::string mem, proc;
    };
    const Case cases[] = {
        {"40 vector statements", "big[1048576]:0", statements + "out1 := big[1]"},
        {"40 arrays", arrays, "out1 := " + uses + "0"},
    };
    polyphony(16);
    ASSERT_TRUE(compile("out1 := 0.5")) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        EXPECT_FALSE(compile(c.proc, c.mem));
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        EXPECT_EQ(error.rfind("Compile Error: the script needs ", 0), 0u) << error;
        EXPECT_NE(error.find(" MB, the limit is 512 MB"), std::string::npos) << error;
        EXPECT_LT((after.ru_maxrss - before.ru_maxrss) / 1024, 512) << "peak MB grown";
        h->render(4);
        EXPECT_EQ(out(0, 0, 3), 0.5f);
        EXPECT_EQ(out(0, 15, 3), 0.5f);
    }
}

TEST_F(DspScriptTest, MemoryListsReachEveryVoice) {
    polyphony(16);
    ASSERT_TRUE(compile("out1 := a; out2 := buf[]; out3 := b", "a:0.5,buf[16]:0,b: 2.5e1")) << error;
    h->render(1);
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(out(0, v, 0), 0.5f) << v;
        EXPECT_EQ(out(1, v, 0), 16.0f) << v;
        EXPECT_EQ(out(2, v, 0), 25.0f) << v;
    }
}

struct FunctionCase {
    const char* expr;
    double expected;  // NaN: the result is NaN
};

const FunctionCase kFunctionCases[] = {
    {"wrap(7.5, 2)", 1.5},     {"wrap(-0.5, 2)", 1.5},   {"wrap(3, 0)", 0.0},        {"wrap(3, -1)", 0.0},
    {"wrap(3, z / z)", NAN},   {"wrap(1 / z, 2)", NAN},  {"wrap(-1e-20, 1)", 1.0},   {"clip(1.5)", 1.0},
    {"clip(-3)", -1.0},        {"clip(0.25)", 0.25},     {"clip(z / z)", NAN},       {"lerp(0, 10, 1.5)", 15.0},
    {"lerp(2, 4, -1)", 0.0},   {"rand_range(5, 5)", 5.0}, {"rand_range(5, 5) + rand()", 5.0 + 0.6795361614044588},
    {"rand_range(3, 1)", 3.0 - 2.0 * 0.4100024869790303},
};

TEST_F(DspScriptTest, FunctionEdges) {
    for (const FunctionCase& c : kFunctionCases) {
        SCOPED_TRACE(c.expr);
        ASSERT_TRUE(compile(std::string("out1 := ") + c.expr, "z:0")) << error;
        h->render(1);
        const double got = var(0, kOut1Var);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << got;
        else
            EXPECT_DOUBLE_EQ(got, c.expected);
    }
}

TEST_F(DspScriptTest, ChangedReportsRisingEdgesFromALowStart) {
    struct Run {
        std::vector<float> in;
        std::vector<float> expected;
    };
    const Run runs[] = {{{0, 1, 1, 0, 1}, {0, 1, 0, 0, 1}}, {{0.5f, 0.6f}, {0, 1}}, {{1, 1}, {1, 0}}};
    for (const Run& r : runs) {
        ASSERT_TRUE(compile("out1 := changed(in1)")) << error;
        float* in = node()->in(0, 0);
        for (size_t i = 0; i < r.in.size(); ++i) in[i] = r.in[i];
        h->render(static_cast<int>(r.in.size()));
        for (size_t i = 0; i < r.in.size(); ++i) EXPECT_EQ(out(0, 0, static_cast<int>(i)), r.expected[i]) << i;
    }
    // A NaN argument reports nothing, and neither does the call after it; a
    // reset starts low again.
    ASSERT_TRUE(compile("out1 := changed(seq[k]); k := k + 1", "k:0,z:0,seq[3]:0", "",
                        "seq[0] := z / z; seq[1] := 1; seq[2] := 1"))
        << error;
    for (int round = 0; round < 2; ++round) {
        h->render(3);
        EXPECT_EQ(out(0, 0, 0), 0.0f);
        EXPECT_EQ(out(0, 0, 1), 0.0f);
        EXPECT_EQ(out(0, 0, 2), 0.0f);
        engine_panic();
        h->render(1);
        reaper_wait_idle();
    }
}

TEST_F(DspScriptTest, PortsMapToTheVariablesAndNonFiniteValuesBecomeZero) {
    ASSERT_TRUE(compile("out1 := in1 + 1; out2 := in2; out3 := in3; out4 := in4; out_cv1 := cv1; "
                        "out_cv2 := cv2; out_cv3 := cv3; out_cv4 := cv4 * 2"))
        << error;
    for (int p = 0; p < 8; ++p) node()->in(p, 0)[0] = 0.125f * static_cast<float>(p + 1);
    node()->in(0, 0)[1] = NAN;
    node()->in(7, 0)[1] = INFINITY;
    h->render(2);
    EXPECT_EQ(out(0, 0, 0), 1.125f);
    for (int p = 1; p < 7; ++p) EXPECT_EQ(out(p, 0, 0), 0.125f * static_cast<float>(p + 1)) << p;
    EXPECT_EQ(out(7, 0, 0), 2.0f);
    EXPECT_EQ(out(0, 0, 1), 1.0f) << "a NaN input reads as 0";
    EXPECT_EQ(out(7, 0, 1), 0.0f) << "an infinite input reads as 0";

    ASSERT_TRUE(compile("out1 := 1 / z; out2 := -1 / z; out3 := z / z; out4 := 1e300; out_cv1 := -1e300", "z:0"))
        << error;
    h->render(4);
    for (int p = 0; p < 5; ++p)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out(p, 0, i), 0.0f) << p << " " << i;
    EXPECT_TRUE(std::isinf(var(0, kOut1Var))) << "the variable keeps its value";

    // Outputs are cleared before every evaluation.
    ASSERT_TRUE(compile("out2 := 5")) << error;
    h->render(4);
    ASSERT_TRUE(compile("out1 := 1")) << error;
    h->render(4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out(1, 0, i), 0.0f);
}

TEST_F(DspScriptTest, VoicesFollowThePolyFlagAndTheRestStayUntouched) {
    polyphony(4);
    for (int v = 0; v < 16; ++v) node()->out(0, v)[0] = -7.0f;
    ASSERT_TRUE(compile("out1 := v; out2 := polyphony")) << error;
    h->render(8);
    for (int v = 0; v < 4; ++v) {
        EXPECT_EQ(out(0, v, 0), static_cast<float>(v));
        EXPECT_EQ(out(1, v, 7), 4.0f);
    }
    for (int v = 4; v < 16; ++v) EXPECT_EQ(out(0, v, 0), -7.0f) << v;

    engine_set_poly(kNode, 0);
    node()->out(0, 1)[0] = -7.0f;
    h->render(8);
    EXPECT_EQ(out(1, 0, 0), 1.0f);
    EXPECT_EQ(out(0, 1, 0), -7.0f);
}

TEST_F(DspScriptTest, MacrosGlideWithTheSharedSmootherAndLandOnTheTarget) {
    engine_set_param(kNode, 3, 1.0f);
    engine_set_param(kNode, 8, 5.0f);
    engine_set_param(kNode, -1, 5.0f);
    ASSERT_TRUE(compile("out1 := m; out2 := other", "", "m:3,other:0")) << error;
    SmoothedParameter ref;
    ref.set(1.0f);
    const float coef = smoothing_coef(48000.0f);
    bool landed = false;
    for (int block = 0; block < 48 && !landed; ++block) {
        h->render(256);
        for (int i = 0; i < 256; ++i) {
            ref.prepare(48000.0f, coef);
            ASSERT_EQ(out(0, 0, i), ref.advance()) << block << " " << i;
            ASSERT_EQ(out(1, 0, i), 0.0f);
        }
        landed = out(0, 0, 255) == 1.0f;
    }
    EXPECT_TRUE(landed);
    EXPECT_GT(out(0, 0, 0), 0.99f);
    engine_set_param(kNode, 3, NAN);
    EXPECT_EQ(node()->macros[3].get_target(), 1.0f);
    for (int m = 0; m < 8; ++m)
        if (m != 3) EXPECT_EQ(node()->macros[m].get_target(), 0.0f) << m;
}

TEST_F(DspScriptTest, BeatStepsPerSampleWhilePlaying) {
    ASSERT_TRUE(compile("out1 := beat * 1000; out2 := playing")) << error;
    h->render(64);
    h->render(64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out(0, 0, i), out(0, 0, 0));
    EXPECT_EQ(out(1, 0, 63), 0.0f);

    engine_transport_play(1);
    h->render(64);
    const double start = engine_get_transport_beat();
    h->render(64);
    const double step = 120.0 / 60.0 / 48000.0;
    for (int i = 0; i < 64; ++i)
        EXPECT_NEAR(out(0, 0, i), (start + step * i) * 1000.0, 1e-5) << i;
    EXPECT_DOUBLE_EQ(var(0, kBeatVar), start + step * 63);
    EXPECT_EQ(out(1, 0, 0), 1.0f);
    engine_transport_play(0);
}

TEST_F(DspScriptTest, AFailedCompileLeavesTheScriptAndItsResetValues) {
    ASSERT_TRUE(compile("a := a + 1; out1 := a", "a:0.25")) << error;
    h->render(4);
    EXPECT_EQ(out(0, 0, 3), 4.25f);
    EXPECT_FALSE(compile("a := a +", "a:7"));
    EXPECT_EQ(error.rfind("Process Error: ", 0), 0u) << error;
    EXPECT_FALSE(compile("", "", "", "out1 := )"));
    EXPECT_EQ(error.rfind("Init Error: ", 0), 0u) << error;
    h->render(1);
    EXPECT_EQ(out(0, 0, 0), 5.25f) << "the old script keeps running";
    engine_panic();
    h->render(1);
    reaper_wait_idle();
    h->render(1);
    EXPECT_EQ(var(0, kOut1Var), 1.25) << "the reset uses the running script's declared value";
}

TEST_F(DspScriptTest, ResetRunsTheInitTextAndClearsMemory) {
    polyphony(2);
    ASSERT_TRUE(compile("buf[1] := buf[1] + 1; a := a + 1; out1 := a; out2 := buf[1]; out3 := rand()",
                        "a:0.5,buf[4]:0", "", "a := a * 2 + v"))
        << error;
    h->render(16);
    // The build leaves the voice variables as stored: a fresh set reads v as 0.
    EXPECT_EQ(out(0, 0, 0), 2.0f);
    EXPECT_EQ(out(0, 1, 0), 2.0f);
    const float first_rand = out(2, 0, 0);
    EXPECT_EQ(out(1, 0, 15), 16.0f);
    engine_panic();
    engine_panic();
    h->render(0);  // a block without frames still carries out the reset
    h->render(1);
    reaper_wait_idle();
    h->render(1);
    EXPECT_EQ(var(0, kOut1Var), 2.0);
    EXPECT_EQ(var(1, kOut1Var), 3.0) << "the reset's init run sees the last v";
    EXPECT_EQ(var(0, kOut1Var + 1), 1.0);
    EXPECT_EQ(static_cast<float>(var(0, kOut1Var + 2)), first_rand);
}

TEST_F(DspScriptTest, SubscriptsLandOnTheNearestElement) {
    ASSERT_TRUE(compile("buf[in1 + 1000] := 3; buf[-5 - in1] := 1; buf[z / z] := buf[0] + 1; "
                        "out1 := buf[3]; out2 := buf[0]; out3 := BUF[1 / z]; out4 := buf[-1 / z]; "
                        "var w[3] := {1, 2, 3}; out_cv1 := w[in1 + 10] + w[in1 - 10]; "
                        "out_cv2 := buf[buf[3] - 0.5]; out_cv3 := buf[]",
                        "buf[4]:0,z:0"))
        << error;
    h->render(1);
    EXPECT_EQ(out(0, 0, 0), 3.0f);
    EXPECT_EQ(out(1, 0, 0), 2.0f);
    EXPECT_EQ(out(2, 0, 0), 3.0f);
    EXPECT_EQ(out(3, 0, 0), 2.0f);
    EXPECT_EQ(out(4, 0, 0), 4.0f);
    EXPECT_EQ(out(5, 0, 0), 0.0f);
    EXPECT_EQ(out(6, 0, 0), 4.0f);
    // A literal subscript is still checked when the text compiles.
    EXPECT_FALSE(compile("out1 := buf[4]", "buf[4]:0"));
    EXPECT_EQ(error.rfind("Process Error: ", 0), 0u) << error;
}

// Scripts that would hold the render thread: each spends its first block's
// budget, is silent from then on with one log line naming the node, and a
// compile of a good script brings the node back.
struct Runaway {
    const char* name;
    const char* mem;
    const char* proc;
};

const Runaway kRunaways[] = {
    {"endless while", "", "var n := 0; while (n >= 0) { n += 1 }; out1 := 1"},
    {"endless for", "", "var k := 0; for (var i := 0; i >= 0; i += 1) { k += 1 }; out1 := 1"},
    {"for without a condition", "", "var k := 0; for (var i := 0; ; i += 1) { k += i }; out1 := 1"},
    {"endless repeat", "", "var r := 0; repeat r += 1 until (r < 0); out1 := 1"},
    {"deep nested for", "",
     "var k := 0; for (var i := 0; i < 1000000; i += 1) { for (var j := 0; j < 1000000; j += 1) "
     "{ for (var m := 0; m < 1000000; m += 1) { k += 1 } } }; out1 := 1"},
    {"huge vector fill", "big[1048576]:0", "big := in1 + 1; out1 := big[7]"},
    {"vector fill in a loop", "big[1048576]:0", "for (var i := 0; i < 1000; i += 1) { big := i }; out1 := 1"},
};

TEST_F(DspScriptTest, RunawayScriptsAreMutedUntilTheNextCompile) {
    test::LogCapture log;
    polyphony(4);
    for (const Runaway& r : kRunaways) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(compile("out1 := 0.5")) << error;
        h->render(256);
        ASSERT_EQ(out(0, 0, 255), 0.5f);
        engine_drain_rt_log();
        log.clear();
        ASSERT_TRUE(compile(r.proc, r.mem)) << error;
        EXPECT_FALSE(node()->is_muted());
        const double t0 = test::thread_cpu_seconds();
        h->render(256);
        const double first_s = test::thread_cpu_seconds() - t0;
        EXPECT_TRUE(node()->is_muted());
        for (int v = 0; v < 4; ++v)
            for (int i = 0; i < 256; ++i) ASSERT_EQ(out(0, v, i), 0.0f) << v << " " << i;
        // Later blocks stay silent and no longer run the script: many of them
        // together take a small part of what its first block took.
        const double t1 = test::thread_cpu_seconds();
        for (int b = 0; b < 20; ++b) h->render(256);
        const double later_s = test::thread_cpu_seconds() - t1;
        EXPECT_LT(later_s, first_s) << "the muted script still runs";
        for (int i = 0; i < 256; ++i) ASSERT_EQ(out(0, 0, i), 0.0f);
        // A reset does not wake it either.
        node()->panic();
        h->render(256);
        EXPECT_EQ(out(0, 0, 0), 0.0f);
        engine_drain_rt_log();
        EXPECT_EQ(log.count("DSP Script node 2 exceeded its time budget and was muted", 2), 1) << log.dump();

        ASSERT_TRUE(compile("out1 := 0.25")) << error;
        h->render(256);
        EXPECT_FALSE(node()->is_muted());
        EXPECT_EQ(out(0, 0, 0), 0.25f);
        EXPECT_EQ(out(0, 3, 255), 0.25f);
    }
}

TEST_F(DspScriptTest, LoopsEndAtTheirCapAndAWholeArrayLoopCompletes) {
    mono();
    // A block four seconds long has a budget above what the loops need: only
    // the cap of each loop ends them, and a loop over a whole array of the
    // largest size completes.
    ASSERT_TRUE(compile("var n := 0; while (n >= 0) { n += 1 }; var k := 0; for (var i := 0; i >= 0; i += 1) { k += 1 }; "
                        "var r := 0; repeat r += 1 until (r < 0); "
                        "for (var i := 0; i < big[]; i += 1) { big[i] := 1 }; "
                        "out1 := n; out2 := k; out3 := r; out4 := sum(big)",
                        "big[1048576]:0"))
        << error;
    node()->process(1, 0.25f);
    EXPECT_FALSE(node()->is_muted());
    EXPECT_GE(out(0, 0, 0), 1048576.0f);
    EXPECT_LE(out(0, 0, 0), 4194304.0f);
    EXPECT_EQ(out(1, 0, 0), out(0, 0, 0));
    EXPECT_GE(out(2, 0, 0), 1048576.0f);
    EXPECT_EQ(out(3, 0, 0), 1048576.0f);
    // Loops that finish keep their exact counts in an ordinary block.
    ASSERT_TRUE(compile("var k := 0; for (var i := 0; i < 100; i += 1) { k += 1 }; var w := 0; "
                        "while (w < 7) { w += 1 }; var r := 0; repeat r += 1 until (r >= 3); "
                        "for (var j := 0; j < 3; j += 1) { for (var m := 0; m < 4; m += 1) { k += 1 } }; "
                        "out1 := k; out2 := w; out3 := r"))
        << error;
    h->render(64);
    EXPECT_EQ(out(0, 0, 63), 112.0f);
    EXPECT_EQ(out(1, 0, 63), 7.0f);
    EXPECT_EQ(out(2, 0, 63), 3.0f);
    EXPECT_FALSE(node()->is_muted());
}

// A thread cancelled while it evaluates a script (as JACK cancels its
// process thread when the server goes away) ends: the cancellation passes
// the evaluation's exception handlers instead of being swallowed, which
// aborts the process.
TEST_F(DspScriptTest, ACancelledRenderThreadEndsInsideTheScript) {
    mono();
    ASSERT_TRUE(compile("var n := 0; while (n < 100000) { n += 1 }; out1 := n")) << error;
    DSPScriptNode* n = node();
    auto cancel_mid_script = [n] {
        // At one frame a second the budget lets it run for seconds.
        auto render = [](void* node) { static_cast<DSPScriptNode*>(node)->process(64, 1.0f); };
        void* const ended = test::cancel_while_looping(render, n, std::chrono::milliseconds(50), nullptr);
        std::exit(ended == PTHREAD_CANCELED ? 0 : 3);
    };
    // A fresh process for the child: a forked copy of this one cannot load
    // what the cancellation needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cancel_mid_script(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DspScriptTest, InitTextSeesTheSetsLastSample) {
    polyphony(2);
    // Both sets are fresh for the first two compiles: the construction values.
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(compile("out1 := s; out2 := w", "s:0,w:0", "", "s := sr; w := v + 10")) << error;
        h->render(1);
        EXPECT_EQ(out(0, 0, 0), 44100.0f);
        EXPECT_EQ(out(0, 1, 0), 44100.0f);
        EXPECT_EQ(out(1, 1, 0), 10.0f);
    }
    ASSERT_TRUE(compile("out1 := s; out2 := w", "s:0,w:0", "", "s := sr; w := v + 10")) << error;
    h->render(1);
    EXPECT_EQ(out(0, 0, 0), 48000.0f);
    EXPECT_EQ(out(1, 1, 0), 11.0f);
}

TEST_F(DspScriptTest, ErrorTextIsCutToTheBuffer) {
    char err[12];
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(engine_compile_script(kNode, "sr:1", "", "", "", err, 8), 0);
    EXPECT_EQ(std::string(err), "Reserve");
    EXPECT_EQ(err[8], 'x');
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(engine_compile_script(kNode, "", "", "", "", err, 8), 1);
    EXPECT_EQ(err[0], 'x') << "success leaves the buffer";
    EXPECT_EQ(engine_compile_script(kNode, "sr:1", "", "", "", err, 0), 0);
    EXPECT_EQ(engine_compile_script(kNode, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(engine_compile_script(99, "", "", "", "", err, sizeof err), 0);
}

// A script slow enough that one block outlasts several compiles.
const char* kSlowProcess = "var n := 0; while (n < 500000) { n += 1 }; out1 := n";
constexpr int kSrVar = 24;

TEST_F(DspScriptTest, ACompileWaitsUntilTheSetItRebuildsIsNoLongerRendered) {
    mono();
    // At one frame a second every frame's share of the block budget is far
    // above what the slow script spends.
    constexpr float kSlowRate = 1.0f;
    h->set_sample_rate(kSlowRate);
    // The block must outlast one compile, yet end well inside the wait a compile allows: size it from
    // how long one slow frame and one compile take on this machine now.
    ASSERT_TRUE(compile(kSlowProcess)) << error;
    auto t0 = std::chrono::steady_clock::now();
    h->render(1);
    const double frame_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(compile(kSlowProcess)) << error;
    const double compile_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int kFrames = std::clamp(static_cast<int>(std::ceil(4.0 * compile_s / frame_s)), 2, 64);
    std::atomic<bool> block_done{false};
    std::thread render([&] {
        h->render(kFrames);
        block_done.store(true);
    });
    // The block has begun once it set the rate of voice 0 (44100 before).
    const volatile double* sr = DSPScriptNode::voice_variables(node()->live(), 0) + kSrVar;
    while (*sr != kSlowRate) std::this_thread::yield();
    const bool built = compile("out1 := 2");  // builds the other set and swaps
    const bool swapped_during_block = !block_done.load();
    const bool rebuilt = compile("out1 := 3");  // rebuilds the set the block reads
    render.join();
    ASSERT_TRUE(built && rebuilt) << error;
    EXPECT_TRUE(swapped_during_block) << "the block ended before the swap: nothing was tested";
    // Every frame of that block ran the slow script.
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(out(0, 0, i), 500000.0f) << i;
    EXPECT_FALSE(node()->is_muted());
    h->render(1);
    EXPECT_EQ(out(0, 0, 0), 3.0f);
}

TEST_F(DspScriptTest, RemovalWaitsForTheCompileAndTheNextCallFreesTheSets) {
    engine_set_poly(kNode, 0);
    DSPScriptNode* n = node();
    std::atomic<int> result{-1};
    std::thread compiler([&] {
        char err[256] = "";
        result = engine_compile_script(kNode, "", "", "var n := 0; while (n < 1000000) { n += 1 }", "out1 := 1", err, sizeof err);
    });
    // The compile takes some tens of milliseconds; on a loaded machine this
    // thread may not run again before it ends, which fails the case rather
    // than waiting for ever.
    while (!n->compiling.load() && result.load() < 0) std::this_thread::yield();
    if (!n->compiling.load()) {
        compiler.join();
        FAIL() << "the compile ended before this thread saw it start";
    }
    h->remove(kNode);
    h->publish();
    for (int i = 0; i < 3 && n->compiling.load(); ++i) {
        h->render(16);
        SpinGuard g(g_audio_mutex);
        if (n->compiling.load()) EXPECT_EQ(find_node(kNode), n) << "removed while compiling";
    }
    compiler.join();
    EXPECT_EQ(result.load(), 1);
    h->render(16);
    h->render(16);
    reaper_wait_idle();
    {
        SpinGuard g(g_audio_mutex);
        EXPECT_EQ(find_node(kNode), nullptr);
    }
    EXPECT_FALSE(DSPScriptNode::graveyard_empty());
    char err[32] = "";
    EXPECT_EQ(engine_compile_script(777, "", "", "", "", err, sizeof err), 0);
    EXPECT_TRUE(DSPScriptNode::graveyard_empty());
}

}  // namespace
}  // namespace tovra
