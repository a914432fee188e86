// MIDI Script: pass-through, the callbacks, the scheduler, the log ring, the
// compile with its sandbox and budget, the event object and the host table.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "dsp_midiscript/midi_script_node.h"
#include "engine_globals.h"
#include "midi_modules_rig.h"
#include "render_harness.h"
#include "test_modules.h"
#include "thread_cpu.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::ev;

// Emits the events it was given, once, at the next block.
class FeederModule : public Module {
public:
    FeederModule() {
        type_id = 9101;
        is_anchor = true;
    }
    void process(int, float) override {
        // Starts from an empty queue, so nothing from the previous block goes out again.
        midi_out[0].count = 0;
        for (const MidiEvent& e : next) midi_out[0].push(e);
        next.clear();
    }
    // Filled by the fixture's block() before a render and emptied by the process call that sends
    // it.
    std::vector<MidiEvent> next;
};

// One drained record. The levels checked in these tests are 0 for the script's own lines, 1 for
// errors and 2 for the notice that the scheduler is full.
struct LogRecord {
    int level;
    std::string text;
};

class MidiScriptGraph : public test::MidiModuleTest {
protected:
    void SetUp() override {
        MidiModuleTest::SetUp();
        h = std::make_unique<test::RenderHarness>(48000.0f);
        // The fixture keeps plain pointers to these two modules and never deletes them; they are
        // used only while the harness exists.
        feeder = new FeederModule;
        recorder = new test::MidiRecorderModule;
        h->add_module(1, feeder);
        h->add(2, 365);
        h->add_module(3, recorder);
        // The chain is feeder, script node, recorder, so what the recorder receives is exactly
        // what the script node sent.
        h->wire(1, 0, 2, 0);
        h->wire(2, 0, 3, 0);
        h->publish();
    }
    void TearDown() override {
        // The graph goes before the globals are restored, so no node of this test is left when
        // they change back.
        h.reset();
        MidiModuleTest::TearDown();
    }

    // The cast is unchecked: id 2 has to stay the script node added in SetUp.
    MidiScriptNode* node() { return static_cast<MidiScriptNode*>(h->module(2)); }

    // Compiles into node 2 through the public engine call. error is overwritten each time, so a
    // test must read it before the next compile, and it holds at most 255 characters.
    bool compile(const std::string& code, const std::string& macros = "") {
        char err[256] = "";
        const bool ok = engine_compile_midi_script(2, macros.c_str(), code.c_str(), err, sizeof err) == 1;
        error = err;
        return ok;
    }

    // Renders one block and returns only the messages of that block, because the recorder is
    // cleared before rendering.
    std::vector<MidiEvent> block(const std::vector<MidiEvent>& in = {}, int frames = 256) {
        feeder->next = in;
        recorder->received.clear();
        h->render(frames);
        return recorder->received;
    }

    // Reads whole records up to capacity bytes; those that do not fit stay queued for the next
    // call.
    std::vector<LogRecord> drain(int capacity = 8192) {
        std::vector<char> buf(static_cast<size_t>(capacity));
        const int n = engine_poll_midi_script_log(2, buf.data(), capacity);
        std::vector<LogRecord> out;
        size_t pos = 0;
        for (int i = 0; i < n; ++i) {
            LogRecord r{static_cast<uint8_t>(buf[pos]), std::string(&buf[pos + 1])};
            pos += r.text.size() + 2;
            out.push_back(r);
        }
        return out;
    }

    std::unique_ptr<test::RenderHarness> h;
    FeederModule* feeder = nullptr;
    test::MidiRecorderModule* recorder = nullptr;
    std::string error;
};

// Compares the four fields that ev takes as arguments and leaves out the one it fixes at zero.
bool same(const MidiEvent& a, const MidiEvent& b) {
    return a.status == b.status && a.data1 == b.data1 && a.data2 == b.data2 && a.frame == b.frame;
}

// Sends every message back as it came. Note messages sent this way count as sounding just like
// those from tovra.note_on, which the recompile test depends on.
const char* kEcho = R"(
function on_midi(e) tovra.send_midi(e:status(), e:data1(), e:data2(), e:frame()) end
)";

TEST_F(MidiScriptGraph, WithoutAScriptTenEventsPassUnchanged) {
    std::vector<MidiEvent> in;
    for (int i = 0; i < 10; ++i) in.push_back(ev(static_cast<uint8_t>(0x90 + i), 60 + i, 100 - i, i * 20));
    const auto out = block(in);
    ASSERT_EQ(out.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(same(out[i], in[i])) << i;
    // The sample clock stands still while there is no script; with one it advances by the block
    // length, as the next test shows.
    EXPECT_EQ(node()->clock(), 0);
}

TEST_F(MidiScriptGraph, EchoThroughOnMidiKeepsEventsAndFrames) {
    ASSERT_TRUE(compile(kEcho)) << error;
    // The frames are out of order on purpose (5, 17, 200, 3), so the sort on output is visible.
    std::vector<MidiEvent> in = {ev(0x90, 60, 100, 5), ev(0xB3, 7, 99, 17), ev(0xE0, 0, 64, 200), ev(0xF8, 0, 0, 3)};
    auto out = block(in);
    ASSERT_EQ(out.size(), 4u);
    // Sorted by frame on the way out.
    EXPECT_TRUE(same(out[0], in[3]));
    EXPECT_TRUE(same(out[1], in[0]));
    EXPECT_TRUE(same(out[2], in[1]));
    EXPECT_TRUE(same(out[3], in[2]));
    EXPECT_EQ(node()->clock(), 256);
}

// Any compiled script ends the pass-through, even an empty one: from then on only what the script
// sends goes out.
TEST_F(MidiScriptGraph, ScriptWithoutOnMidiSendsNothing) {
    ASSERT_TRUE(compile("-- nothing"));
    EXPECT_TRUE(block({ev(0x90, 60, 100)}).empty());
}

TEST_F(MidiScriptGraph, RecompileReleasesSoundingNotesFirstInChannelAndNoteOrder) {
    ASSERT_TRUE(compile(kEcho));
    // Note 64 is started twice on one channel and counts as two, so it needs two note-offs later.
    block({ev(0x93, 50, 90), ev(0x90, 64, 100), ev(0x90, 62, 100), ev(0x90, 64, 80)});
    EXPECT_EQ(node()->sounding_count(0, 64), 2);
    ASSERT_TRUE(compile("function on_block() tovra.note_on(1, 70, 100, 0) end"));
    const auto out = block();
    ASSERT_EQ(out.size(), 5u);
    // One note-off per counted note-on, channel 1 before channel 4 and low notes before high,
    // although channel 4 was played first.
    const MidiEvent want[4] = {ev(0x80, 62, 0, 0), ev(0x80, 64, 0, 0), ev(0x80, 64, 0, 0), ev(0x83, 50, 0, 0)};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(same(out[i], want[i])) << i;
    // The new script already runs in the block that carries the releases, and its own note follows
    // them at the same frame.
    EXPECT_TRUE(same(out[4], ev(0x90, 70, 100, 0)));
    EXPECT_EQ(node()->sounding_count(0, 64), 0);
    EXPECT_EQ(node()->sounding_count(0, 70), 1);
}

TEST_F(MidiScriptGraph, NoteSchedulesItsNoteOffFromTheBlockStart) {
    ASSERT_TRUE(compile(R"(
        local done = false
        function on_block() if not done then done = true; tovra.note(1, 60, 100, 480, 10) end end)"));
    const auto first = block();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(same(first[0], ev(0x90, 60, 100, 10)));
    const auto second = block();
    ASSERT_EQ(second.size(), 1u);
    // The note starts at frame 10 and lasts 480, so its end is due at 490 from the start of the
    // first block, which is frame 234 of the second.
    EXPECT_TRUE(same(second[0], ev(0x80, 60, 0, 490 - 256)));
    EXPECT_EQ(node()->sounding_count(0, 60), 0);
}

TEST_F(MidiScriptGraph, SeventyMessagesLeaveAsTheSixtyFourLowestFrames) {
    ASSERT_TRUE(compile(R"(
        function on_block()
            for i = 0, 69 do tovra.cc(1, i, 1, 100 - (i // 2)) end
        end)"));
    const auto out = block();
    ASSERT_EQ(out.size(), 64u);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1].frame, out[i].frame);
    // Message i sits at frame 100 - i // 2, so the last two, 68 and 69, share the lowest frame,
    // 66. The six that are cut are 0 to 5, at frames 100 down to 98.
    EXPECT_EQ(out.front().frame, 100 - 34);
    // Equal frames keep their emission order: 69 before... 68 was emitted first.
    EXPECT_EQ(out[0].data1, 68);
    EXPECT_EQ(out[1].data1, 69);
}

TEST_F(MidiScriptGraph, NoteOffsCutByTheOutputLimitGoOutInTheNextBlock) {
    ASSERT_TRUE(compile(R"(
        local n = 0
        function on_block() n = n + 1; if n == 1 then for k = 0, 69 do tovra.note_on(1, k, 100) end end end)"));
    EXPECT_EQ(block().size(), 64u);  // six note-ons never went out
    ASSERT_TRUE(compile(R"(
        local n = 0
        function on_block() n = n + 1; if n == 1 then for k = 0, 69 do tovra.note_on(2, k, 100) end end end)"));
    // 64 released at once, and the 64 new note-ons are cut: no new counts.
    auto out = block();
    // The releases of the old script go ahead of the new script's notes and use up all 64 places
    // of the block.
    ASSERT_EQ(out.size(), 64u);
    for (const MidiEvent& e : out) EXPECT_EQ(e.status, 0x80);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(node()->sounding_count(0, k), 0);
    for (int k = 64; k < 70; ++k) EXPECT_EQ(node()->sounding_count(0, k), 0) << "never sent, never counted";
}

TEST_F(MidiScriptGraph, EndlessOnInitFailsAfterTheBudgetAndTheOldScriptRuns) {
    ASSERT_TRUE(compile(kEcho));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(compile("function on_init() while true do end end"));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound shows that the script really used its budget instead of failing early; the
    // wide upper bound only allows for slow machines.
    EXPECT_GE(ms, 45.0);
    EXPECT_LT(ms, 2000.0);
    EXPECT_NE(error.find("Tovra MIDI Script: call exceeded 50 ms wall-clock budget (potential infinite loop)"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("stack traceback:"), std::string::npos) << error;

    EXPECT_FALSE(compile("while true do end")) << "the top level runs under the budget too";
    EXPECT_NE(error.find("wall-clock budget"), std::string::npos) << error;

    EXPECT_FALSE(compile("function on_midi(e) end\nlocal x = = 1"));
    // rfind with position 0 tests for a prefix. Lua names the chunk after its first source line,
    // and the 2 is the line of the syntax error.
    EXPECT_EQ(error.rfind("[string \"function on_midi(e) end...\"]:2:", 0), 0u) << error;
    // After three failed compiles the echo script is still in place and answers.
    const auto out = block({ev(0x90, 61, 1, 7)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(same(out[0], ev(0x90, 61, 1, 7)));
}

TEST_F(MidiScriptGraph, CompileFailuresCarryTheirTexts) {
    struct Case {
        const char* code;
        const char* starts;
    };
    // Failures of different kinds: error values that are not plain messages, a callback name bound
    // to a number, source that cannot be loaded and a function the sandbox leaves out.
    const Case cases[] = {
        {"function on_init() error({}) end",
         "An unknown error has triggered the default error handler\nstack traceback:"},
        {"function on_init() error(42) end", "An unknown error has triggered the default error handler"},
        {"on_init = 5", "attempt to call a number value"},
        {"\27Lua", "[string \"\27Lua\"]"},
        {"load('x=1')", "[string \"load('x=1')\"]:1: attempt to call a nil value (global 'load')"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(compile(c.code)) << c.code;
        EXPECT_NE(error.find(c.starts), std::string::npos) << c.code << " -> " << error;
    }
    // A wrong on_midi passes the compile because nothing calls it until an event arrives; the
    // failure then goes to the log, not to error.
    EXPECT_TRUE(compile("on_midi = 5"));
    block({ev(0x90, 1, 1)});
    const auto log = drain();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 1);
    EXPECT_NE(log[0].text.find("attempt to call a number value"), std::string::npos) << log[0].text;
}

TEST_F(MidiScriptGraph, DrainKeepsTheNewest63AndCutsLongLines) {
    ASSERT_TRUE(compile(R"(
        local n = 0
        function on_block() if n == 0 then n = 1; for i = 1, 70 do tovra.log("line", i) end end end)"));
    block();
    auto log = drain();
    ASSERT_EQ(log.size(), 63u);
    EXPECT_EQ(log.front().text, "line 8");
    EXPECT_EQ(log.back().text, "line 70");
    EXPECT_EQ(log.back().level, 0);

    ASSERT_TRUE(compile("function on_init() tovra.log(string.rep('x', 300)) end"));
    // Lines logged by on_init can be read straight after the compile, with no block rendered in
    // between.
    log = drain();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, std::string(191, 'x'));
}

TEST_F(MidiScriptGraph, DrainStopsBeforeARecordThatDoesNotFit) {
    ASSERT_TRUE(compile("function on_init() tovra.log('aaaa') tovra.log('bbbb') tovra.log('cccc') end"));
    // Each record takes 1 + 4 + 1 = 6 bytes, so two fill 12 of the 13. The third would need 18 in
    // total and is left for the next call instead of being cut.
    auto log = drain(13);  // two records of 6 bytes
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].text, "bbbb");
    log = drain();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "cccc");
}

TEST_F(MidiScriptGraph, OnMidiFailureDropsTheRestOfTheBlockOnly) {
    ASSERT_TRUE(compile(R"(
        function on_midi(e)
            if e:note() == 3 then error("boom") end
            tovra.note_on(1, e:note(), 1)
        end)"));
    std::vector<MidiEvent> in;
    for (int i = 1; i <= 5; ++i) in.push_back(ev(0x90, static_cast<uint8_t>(i), 1));
    // Notes 1 and 2 were sent before the error at 3, and they still go out; 4 and 5 never reach
    // the script.
    EXPECT_EQ(block(in).size(), 2u);
    const auto log = drain();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 1);
    EXPECT_NE(log[0].text.find("boom"), std::string::npos);
    // Removes note 3. The other four all come through, so the error did not disable on_midi for
    // later blocks.
    in.erase(in.begin() + 2);
    EXPECT_EQ(block(in).size(), 4u);
}

TEST_F(MidiScriptGraph, PrintGoesToTheLogNotStdout) {
    ASSERT_TRUE(compile("function on_block() print('hello', 1, true) end"));
    block();
    const auto log = drain();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 0);
    // print separates its arguments with tabs, while tovra.log uses spaces.
    EXPECT_EQ(log[0].text, "hello\t1\ttrue");
}

TEST_F(MidiScriptGraph, ASelfReschedulingCallbackEndsTheBlock) {
    // The callback puts itself back with no delay, so it is due again at once and the block would
    // never end without a limit. Since on_block logs a count above zero in the very first block,
    // due callbacks run before on_block.
    ASSERT_TRUE(compile(R"(
        local count = 0
        local function again() count = count + 1; tovra.schedule_in_samples(0, again) end
        function on_init() tovra.schedule_in_samples(0, again) end
        function on_block() tovra.log(count) end)"));
    block();
    const auto log = drain();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_GT(std::stoi(log[0].text), 0);
    EXPECT_LE(std::stoi(log[0].text), 4096);
}

// Scripts that would hold the render thread block after block: each sounds
// one note first, then runs out of its block budget (or its scheduling pass
// limit) three blocks in a row and is stopped, with its note released and
// one log line, until a compile brings a working script.
struct MidiRunaway {
    const char* name;
    const char* code;
};

// Each script behaves on its first call and misbehaves afterwards, so there is one sounding note
// to release when it is stopped.
const MidiRunaway kMidiRunaways[] = {
    {"endless on_block", R"(
        local n = 0
        function on_block()
            n = n + 1
            if n == 1 then tovra.note_on(1, 60, 100, 0) return end
            while true do end
        end)"},
    {"endless on_midi", R"(
        local n = 0
        function on_midi(e)
            n = n + 1
            if n == 1 then tovra.note_on(1, 60, 100, 0) return end
            while true do end
        end)"},
    {"self-rescheduling callback", R"(
        local started = false
        local function again() tovra.schedule_in_samples(0, again) end
        function on_block()
            if started then return end
            started = true
            tovra.note_on(1, 60, 100, 0)
            tovra.schedule_in_samples(0, again)
        end)"},
};

// Sixteen of the last 32 blocks over the budget stop the script.
TEST_F(MidiScriptGraph, RunawayScriptsStopAfterHalfTheirBlocksAndReleaseTheirNotes) {
    // The budget named is the block's share (2.67 ms here) less what the
    // rest of the block's script work took, a little under it on a slow build.
    const std::string stop_head = "Tovra MIDI Script: stopped after 16 of the last 32 blocks over the ";
    const std::string stop_tail = " ms budget or failing; recompile the script to run it again";
    // Checks both ends of the line and leaves the number between them open. The length test makes
    // sure the two ends do not overlap and that something stands between them.
    const auto is_stop_line = [&](const std::string& text) {
        return text.size() > stop_head.size() + stop_tail.size() && text.rfind(stop_head, 0) == 0 &&
               text.compare(text.size() - stop_tail.size(), stop_tail.size(), stop_tail) == 0;
    };
    for (const MidiRunaway& r : kMidiRunaways) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(compile(kEcho)) << error;
        // One block of the echo script and a drain clear away notes and log records left by the
        // previous runaway.
        block();
        drain();
        ASSERT_TRUE(compile(r.code)) << error;
        // Only the on_midi script needs an event in each block to overrun; the other two have no
        // on_midi, so the event has no effect on them.
        const std::vector<MidiEvent> poke = {ev(0x90, 61, 1, 0)};
        const auto first = block(poke);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_TRUE(same(first[0], ev(0x90, 60, 100, 0)));
        // The block above was within budget, so these fifteen bring the count to fifteen, one
        // short of the limit.
        for (int b = 0; b < 15; ++b) {
            EXPECT_TRUE(block(poke).empty()) << b;
            EXPECT_FALSE(node()->context()->stopped) << b;
        }
        // CPU time of this thread is compared, not wall time, so being paused by the system does
        // not distort the result.
        double overrun_s = test::thread_cpu_seconds();
        const auto stopping = block(poke);
        overrun_s = test::thread_cpu_seconds() - overrun_s;
        // The sixteenth block over its limit releases the note and nothing else.
        ASSERT_EQ(stopping.size(), 1u);
        EXPECT_TRUE(same(stopping[0], ev(0x80, 60, 0, 0)));
        EXPECT_EQ(node()->sounding_count(0, 60), 0);
        EXPECT_TRUE(node()->context()->stopped);
        // Stopped: nothing of the script runs, so many blocks together cost
        // less than the one that overran.
        double stopped_s = test::thread_cpu_seconds();
        for (int b = 0; b < 10; ++b) EXPECT_TRUE(block(poke).empty());
        stopped_s = test::thread_cpu_seconds() - stopped_s;
        EXPECT_LT(stopped_s, overrun_s);
        const auto log = drain();
        int stops = 0;
        for (const LogRecord& l : log) {
            EXPECT_EQ(l.level, 1) << l.text;
            stops += is_stop_line(l.text);
        }
        EXPECT_EQ(stops, 1);
        // Sixteen overruns with one record each, plus the stop line, make 17 at most.
        EXPECT_LE(log.size(), 17u) << "one record per overrun block and the stop";

        ASSERT_TRUE(compile(kEcho)) << error;
        // A successful compile lifts the stop, and the new script handles events in its first
        // block.
        const auto back = block({ev(0x90, 64, 90, 3)});
        ASSERT_EQ(back.size(), 1u);
        EXPECT_TRUE(same(back[0], ev(0x90, 64, 90, 3)));
        EXPECT_FALSE(node()->context()->stopped);
    }
}

// A block that overruns once or twice, then behaves, keeps its script.
TEST_F(MidiScriptGraph, TwoOverrunsInARowDoNotStopTheScript) {
    ASSERT_TRUE(compile(R"(
        local n = 0
        function on_block()
            n = n + 1
            if n == 2 or n == 3 or n == 5 or n == 6 then while true do end end
            tovra.note_on(1, 60, 100, 0)
        end)"));
    for (int b = 1; b <= 7; ++b) {
        const auto out = block();
        // Four overruns in seven blocks stay far below sixteen. The endless loop comes before the
        // note in the script, so an overrun block sends nothing.
        const bool overran = b == 2 || b == 3 || b == 5 || b == 6;
        EXPECT_EQ(out.size(), overran ? 0u : 1u) << b;
    }
    EXPECT_FALSE(node()->context()->stopped);
    EXPECT_EQ(drain().size(), 4u);
}

TEST_F(MidiScriptGraph, ARunawayScriptMeetsTheMemoryCap) {
    // The table keeps every string reachable, so the collector cannot free them and memory has to
    // run into the cap.
    ASSERT_TRUE(compile(R"(
        local t = {}
        function on_block() for i = 1, 1000000 do t[#t + 1] = string.rep("x", 100000) .. i end end)"));
    block();
    auto log = drain();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].text.find("not enough memory"), std::string::npos) << log[0].text;
    // The same cap holds during a compile, where it makes the compile fail instead of adding a log
    // record.
    EXPECT_FALSE(compile("local t = {} for i = 1, 1e6 do t[i] = string.rep('y', 100000) .. i end"));
    EXPECT_NE(error.find("not enough memory"), std::string::npos) << error;
}

// Notes sent at the top level or from on_init are dropped, not held for the first block, and are
// not counted as sounding. That is why the second compile has nothing to release.
TEST_F(MidiScriptGraph, NotesFromTheTopLevelAreNeverSentNorReleased) {
    ASSERT_TRUE(compile("tovra.note_on(1, 60, 100) function on_init() tovra.note_on(1, 61, 100) end"));
    EXPECT_TRUE(block().empty());
    EXPECT_EQ(node()->sounding_count(0, 60), 0);
    ASSERT_TRUE(compile(""));
    EXPECT_TRUE(block().empty());
}

TEST_F(MidiScriptGraph, NoteBeatsOffIsSentWhenTheTransportStopsOrIsLate) {
    ASSERT_TRUE(compile(R"(
        local n = 0
        function on_block() n = n + 1; if n == 1 then tovra.note_beats(1, 60, 100, 100) end end)"));
    g_transport_playing.store(true);
    ASSERT_EQ(block().size(), 1u);
    EXPECT_TRUE(block().empty());
    // The note-off is due 100 beats on, which may never come with the transport stopped, so
    // stopping sends it at frame 0 of the next block.
    g_transport_playing.store(false);
    const auto out = block();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(same(out[0], ev(0x80, 60, 0, 0)));

    ASSERT_TRUE(compile(R"(
        local n = 0
        function on_block() n = n + 1; if n == 1 then tovra.note_beats(1, 62, 100, 1) end end)"));
    // The transport is put back to beat 0 before it starts, so this note-off is due at beat 1.
    g_transport_beat_position.store(0.0);
    g_transport_playing.store(true);
    auto first = block();
    ASSERT_EQ(first.size(), 1u);  // the note-on; note 60 was released already
    g_transport_beat_position.store(500.0);  // a jump far past the note-off
    const auto late = block();
    // The due beat was jumped over, not reached. The note-off is still sent, at the start of the
    // block, so the note does not hang.
    ASSERT_EQ(late.size(), 1u);
    EXPECT_TRUE(same(late[0], ev(0x80, 62, 0, 0)));
}

TEST_F(MidiScriptGraph, GcRequestAndPanicReachTheContext) {
    // The hundred callbacks are due 100000 samples ahead and the test renders only a few blocks of
    // 256, so they are still pending when the panic comes.
    ASSERT_TRUE(compile(R"(
        function on_init() for i = 1, 100 do tovra.schedule_in_samples(100000, function() end) end end
        function on_block() local junk = {} for i = 1, 1000 do junk[i] = {} end end)"));
    for (int i = 0; i < 4; ++i) block();
    LuaContext* ctx = node()->context();
    const int before = lua_gc(ctx->L(), LUA_GCCOUNT);
    engine_gc_midi_script(2, 1000);
    engine_gc_midi_script(2, 256);
    block();
    // LUA_GCCOUNT is in kilobytes. The margin of 64 covers the garbage that the block itself
    // creates.
    EXPECT_LT(lua_gc(ctx->L(), LUA_GCCOUNT), before + 64);
    // A collection must leave scheduled callbacks alone.
    EXPECT_EQ(ctx->sample_heap.size(), 100u);
    engine_panic();
    block();
    EXPECT_TRUE(ctx->sample_heap.empty());
    // Panic returns every scheduler slot, and there are 4096 of them.
    EXPECT_EQ(ctx->slot_free.size(), 4096u);
}

// The event object: one incoming message per row, its methods as the script
// sees them.
TEST_F(MidiScriptGraph, EventObjectMethods) {
    ASSERT_TRUE(compile(R"(
        function on_midi(e)
            tovra.log(e:type(), e:channel(), e:note(), e:velocity(), e:value(), e:program(),
                      e:is_note_on(), e:is_note_off(), e:is_cc(), e:is_pitchbend(), e:is_aftertouch(),
                      e:is_poly_aftertouch(), e:status(), e:frame())
        end)"));
    struct Row {
        MidiEvent in;
        const char* line;
    };
    // A note-on with velocity 0 keeps the type note_on but answers as a note-off. Pitch bend joins
    // both data bytes, so 0x00 and 0x40 give 64 * 128 = 8192, the centre. Channel aftertouch takes
    // its value from the first byte. A system message still reports a channel from its low four
    // bits: 0xF8 gives 8 + 1 = 9.
    const Row rows[] = {
        {ev(0x90, 60, 0, 1), "note_on 1 60 0 0 60 false true false false false false 144 1"},
        {ev(0x85, 64, 40, 2), "note_off 6 64 40 0 64 false true false false false false 133 2"},
        {ev(0xE0, 0x00, 0x40, 3), "pitchbend 1 0 64 8192 0 false false false true false false 224 3"},
        {ev(0xE0, 0x7F, 0x7F, 4), "pitchbend 1 127 127 16383 127 false false false true false false 224 4"},
        {ev(0xD3, 0x40, 0, 5), "aftertouch 4 64 0 64 64 false false false false true false 211 5"},
        {ev(0xA0, 60, 100, 6), "poly_aftertouch 1 60 100 100 60 false false false false false true 160 6"},
        {ev(0xC5, 10, 0, 7), "program_change 6 10 0 0 10 false false false false false false 197 7"},
        {ev(0xB0, 7, 100, 8), "cc 1 7 100 100 7 false false true false false false 176 8"},
        {ev(0xF8, 0, 0, 9), "raw 9 0 0 0 0 false false false false false false 248 9"},
    };
    std::vector<MidiEvent> in;
    for (const Row& r : rows) in.push_back(r.in);
    block(in);
    const auto log = drain();
    ASSERT_EQ(log.size(), std::size(rows));
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].text, rows[i].line);
}

TEST_F(MidiScriptGraph, EventObjectBeatAndMisuse) {
    // Each misuse gets a block of its own, because an error in on_midi drops the remaining events
    // of that block.
    ASSERT_TRUE(compile(R"(
        local kept
        function on_midi(e)
            if e:note() == 1 then
                kept = e
                tovra.log(string.format("%.7f", e:beat()))
                e.note = 61
                tovra.log(e:note(), tostring(e.nonsense))
            elseif e:note() == 2 then
                tovra.log(kept:note())
                e.nonsense = 1
            elseif e:note() == 3 then
                e.type()
            else
                MidiEvent.new()
            end
        end)"));
    g_transport_beat_position.store(4.0);
    block({ev(0x90, 1, 1, 128)});
    block({ev(0x90, 2, 1, 0)});
    block({ev(0x90, 3, 1, 0)});
    block({ev(0x90, 4, 1, 0)});
    const auto log = drain();
    // Two records come from the first block, a line and an error from the second, and one error
    // from each of the last two.
    ASSERT_EQ(log.size(), 6u);
    // The beat includes the event's frame: 128 / 24000 of a beat at 120 BPM and 48 kHz, added to
    // 4.
    EXPECT_EQ(log[0].text, "4.0053333");
    // Assigning to e.note neither fails nor replaces the method, and reading an unknown name gives
    // nil.
    EXPECT_EQ(log[1].text, "1 nil");
    EXPECT_EQ(log[2].text, "2") << "a kept object shows the later event";
    EXPECT_NE(log[3].text.find("sol: cannot set (new_index) into this object: no defined new_index operation on usertype"),
              std::string::npos);
    EXPECT_EQ(log[4].level, 1);
    EXPECT_NE(log[4].text.find("self"), std::string::npos) << log[4].text;
    EXPECT_NE(log[5].text.find("sol: cannot call this constructor (tagged as non-constructible)"), std::string::npos);
}

// The host table's conversions, run as a script: every failed check logs.
TEST_F(MidiScriptGraph, HostTableTable) {
    // check compares the number type as well as the value, so 60 and 60.0 do not match. The script
    // runs inside the compile, before the node has rendered a block, so its conversions use 44100
    // Hz and not the harness rate: one beat at 120 BPM is 22050 samples. Handles count up from 1,
    // and tovra.note uses one for its note-off, which is why the next callback gets 3.
    ASSERT_TRUE(compile(R"(
        local function check(name, got, want)
            if got ~= want or math.type(got) ~= math.type(want) then
                tovra.log("FAIL", name, tostring(got), tostring(want))
            end
        end
        local t = tovra
        check("n2n C4", t.note_name_to_number("C4"), 60)
        check("n2n Db4", t.note_name_to_number("Db4"), 61)
        check("n2n c#4", t.note_name_to_number("c#4"), 61)
        check("n2n Cb4", t.note_name_to_number("Cb4"), 59)
        check("n2n DB4", t.note_name_to_number("DB4"), -1)
        check("n2n H4", t.note_name_to_number("H4"), -1)
        check("n2n C", t.note_name_to_number("C"), -1)
        check("n2n C#", t.note_name_to_number("C#"), -1)
        check("n2n C 4", t.note_name_to_number("C 4"), 60)
        check("n2n C4xyz", t.note_name_to_number("C4xyz"), 60)
        check("n2n empty", t.note_name_to_number(""), -1)
        check("n2n C-1", t.note_name_to_number("C-1"), 0)
        check("n2n G9", t.note_name_to_number("G9"), 127)
        check("n2n B#9", t.note_name_to_number("B#9"), 132)
        check("name 60", t.note_number_to_name(60), "C4")
        check("name 70", t.note_number_to_name(70), "A#4")
        check("name -1", t.note_number_to_name(-1), "")
        check("name 128", t.note_number_to_name(128), "")
        check("name none", t.note_number_to_name(), "C-1")
        check("now", t.now_samples(), 0.0)
        check("b2s", t.beats_to_samples(2), 44100.0)
        check("s2b", t.samples_to_beats(22050), 1.0)
        check("ms2s", t.ms_to_samples(1000), 44100.0)
        check("s2ms", t.samples_to_ms(441), 10.0)
        check("bpm", t.transport.bpm, 120.0)
        check("Bpm", t.transport.Bpm, nil)
        check("playing", t.transport.is_playing, false)
        check("spb", t.transport.samples_per_beat, 22050.0)
        check("same table", t.transport, __tovra_transport)
        check("param in init", t.params[1], 0.0)
        check("first handle", t.schedule_in_samples(10, function() end), 1)
        t.note(1, 60, 100, 10)
        check("after note", t.schedule_in_samples(10, function() end), 3)
        check("nil fn", t.schedule_in_samples(10, nil), 0)
        check("cancel", t.cancel(3), true)
        check("cancel again", t.cancel(3), false)
        check("cancel 0", t.cancel(0), false)
        for _, g in ipairs({"load", "dofile", "loadfile", "require", "collectgarbage", "bit32", "utf8",
                            "coroutine", "io", "debug", "package", "os", "loadstring"}) do
            check("absent " .. g, _G[g], nil)
        end
        check("base", base, _G)
        t.transport.bpm = 90
        check("hidden bpm", __tovra_transport.bpm, 90)
        t.log("a", 1, 2.5, true, nil, {})
        t.log(1000000, 1234567, 0.1)
        t.log("done")
    )", "a:0,b:9,c:-1,d:x,e:3z,:4,f"));
    const auto log = drain();
    ASSERT_FALSE(log.empty());
    for (const LogRecord& r : log) EXPECT_EQ(r.text.rfind("FAIL", 0), std::string::npos) << r.text;
    ASSERT_EQ(log.size(), 3u);
    // Values that are not numbers, strings or booleans, here nil and a table, are logged as <obj>.
    EXPECT_EQ(log[0].text, "a 1 2.5 true <obj> <obj>");
    // Numbers are logged with six significant digits, so 1234567 loses its last digit.
    EXPECT_EQ(log[1].text, "1e+06 1.23457e+06 0.1");
    const auto& names = node()->context()->macro_names;
    // Three of the seven entries survive. Trailing text after the number is ignored (e:3z gives 3)
    // and an empty name is allowed; indexes 9 and -1, the entry without a number and the one
    // without a colon are dropped.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], (std::pair<std::string, int32_t>("a", 0)));
    EXPECT_EQ(names[1], (std::pair<std::string, int32_t>("e", 3)));
    EXPECT_EQ(names[2], (std::pair<std::string, int32_t>("", 4)));
}

TEST_F(MidiScriptGraph, SendersClampAndMask) {
    ASSERT_TRUE(compile(R"(
        function on_block()
            tovra.note_on(0, -5, 300)
            tovra.note_on(17, 1, 1)
            tovra.send_midi(0x90, 200, 300, 1)
            tovra.send_midi(0xF8, 0, 0, 2)
            tovra.pitchbend(1, 0, 3)
            tovra.pitchbend(1, 100000, 4)
            tovra.pitchbend(1, -8192, 5)
            tovra.cc(1, 7, 64, -3)
            tovra.cc(1, 8, 64, 10000)
            tovra.cc(1, 9, 64, "5")
            tovra.program_change(3, 10, 6)
            tovra.note_off_with_velocity(1, 60, 33, 7)
            tovra.params.x = nil
        end)", "x:3"));
    const auto out = block();
    // Channel, note and velocity of the named senders are clamped: channel 0 becomes 1, 17 becomes
    // 16 and velocity 300 becomes 127. send_midi masks to seven bits instead, so 200 becomes 72
    // and 300 becomes 44. Bend is signed around the centre 8192. Frames are held within the block,
    // so -3 becomes 0 and 10000 becomes 255, and a frame given as a string counts as 0.
    const MidiEvent want[] = {ev(0x90, 0, 127, 0), ev(0x9F, 1, 1, 0),   ev(0xB0, 7, 64, 0),  ev(0xB0, 9, 64, 0),
                              ev(0x90, 72, 44, 1), ev(0xF8, 0, 0, 2),   ev(0xE0, 0, 0x40, 3), ev(0xE0, 0x7F, 0x7F, 4),
                              ev(0xE0, 0, 0, 5),   ev(0xC2, 10, 0, 6),  ev(0x80, 60, 33, 7), ev(0xB0, 8, 64, 255)};
    ASSERT_EQ(out.size(), std::size(want));
    for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(same(out[i], want[i])) << i;
    // Sounding notes are counted under the key that was really sent: 72 after masking here, 0
    // after clamping below.
    EXPECT_EQ(node()->sounding_count(0, 72), 1);
    EXPECT_EQ(node()->sounding_count(0, 0), 1);
}

TEST_F(MidiScriptGraph, ParamsFollowMacrosFromTheNextBlock) {
    ASSERT_TRUE(compile(R"(
        function on_block()
            tovra.log(tovra.params.cut, tovra.params[4], tovra.params[1.5], tovra.params[0], tovra.params[9],
                      tovra.params.nope, tovra.params[{}])
        end)", "cut:3,other:1"));
    h->param(2, 3, 0.5f);
    h->param(2, 1, 0.25f);
    h->param(2, 8, 0.75f);
    block();
    const auto log = drain();
    ASSERT_EQ(log.size(), 1u);
    // Numeric indexes start at 1, so params[4] reads parameter 3, the same one as the name cut.
    // The index 1.5 reads as 2, which is parameter 1. Index 9 gives 0 although parameter 8 was
    // set, and unknown names and other keys give 0 as well.
    EXPECT_EQ(log[0].text, "0.5 0.5 0.25 0 0 0 0");
}

// Driven directly: the sample rate changes between blocks.
TEST(MidiScriptNodeDirect, RateChangeRescalesPendingSampleItems) {
    auto n = test::make_midi_module<MidiScriptNode>();
    ASSERT_TRUE(n->compile_script("", R"(
        function on_init() tovra.schedule_in_samples(1064, function() tovra.note_on(1, 60, 100, 0) end) end)"))
        << n->last_error;
    n->process(64, 44100.0f);
    EXPECT_EQ(n->midi_out[0].count, 0);
    int64_t at = -1;
    for (int b = 0; b < 40 && at < 0; ++b) {
        // The clock is read before process advances it, so start plus the event's frame is the
        // absolute time of the note.
        const int64_t start = n->clock();
        n->process(64, 48000.0f);
        if (n->midi_out[0].count > 0) at = start + n->midi_out[0].events[0].frame;
    }
    // The first block used 64 of the 1064 samples. The remaining 1000 are stretched to the new
    // rate, 1000 * 48000 / 44100 = 1088, and counted from sample 64.
    EXPECT_EQ(at, 64 + 1088);
    LuaContext* ctx = MidiScriptNode::graveyard_take();
    MidiScriptNode::graveyard_dispose(ctx);
}

TEST(MidiScriptNodeDirect, ScheduledNoteAtAFrameAndFullScheduler) {
    auto n = test::make_midi_module<MidiScriptNode>();
    // The 4096 callbacks take every scheduler slot and are due too far ahead to free any. Both
    // notes then lack a slot for their note-off and are dropped, and the last call returns 0, the
    // handle that means failure.
    ASSERT_TRUE(n->compile_script("", R"(
        local first = true
        function on_block()
            if first then
                first = false
                for i = 1, 4096 do tovra.schedule_in_samples(1e9, function() end) end
                tovra.note(1, 60, 100, 10)
                tovra.note(1, 61, 100, 10)
                tovra.log(tovra.schedule_in_ms(1, function() end))
            end
        end)"))
        << n->last_error;
    // A long block: its budget (half of it) leaves the 4096 calls time to finish.
    n->process(kMaxFrames, 44100.0f);
    char buf[512];
    int records = 0;
    n->log_drain(buf, sizeof buf, &records);
    // The drain packs two records: level, "0" and its zero fill bytes 0 to 2, so the second
    // record's level is at 3 and its text at 4. The dropped notes are reported together in one
    // notice, after the script's own line.
    ASSERT_EQ(records, 2);
    EXPECT_STREQ(buf + 1, "0");
    EXPECT_EQ(buf[3], 2);
    EXPECT_STREQ(buf + 4, "scheduler full: dropped 2 note(s) this block (raise rate / shorten durations)");
}

TEST(MidiScriptNodeDirect, RetiredContextsWaitForTheNextBlock) {
    // The graveyard is static and so shared by all nodes; contexts left by earlier tests are
    // cleared before this one counts on it.
    MidiScriptNode::graveyard_dispose(MidiScriptNode::graveyard_take());
    auto n = test::make_midi_module<MidiScriptNode>();
    ASSERT_TRUE(n->compile_script("", ""));
    // The second compile replaces the first script's context, and that retires it.
    ASSERT_TRUE(n->compile_script("", ""));
    // Nothing renders: the retired context goes at once.
    MidiScriptNode::graveyard_dispose(MidiScriptNode::graveyard_take());
    EXPECT_EQ(MidiScriptNode::graveyard_take(), nullptr);
}

TEST_F(MidiScriptGraph, GcWhileAudioRunsWaitsForTheNextBlock) {
    ASSERT_TRUE(compile("function on_block() local junk = {} for i = 1, 2000 do junk[i] = {} end end"));
    for (int i = 0; i < 4; ++i) block();
    LuaContext* ctx = node()->context();
    // The baseline is taken before the request, so any collection done inside the engine call
    // would show as a different count.
    const int before = lua_gc(ctx->L(), LUA_GCCOUNT);
    g_is_audio_running.store(true);
    engine_gc_midi_script(2, 256);
    EXPECT_EQ(lua_gc(ctx->L(), LUA_GCCOUNT), before) << "not on the calling thread";
    // The flag only made the engine believe that audio was running. The request stays pending
    // after it is lowered, and the block rendered below serves it.
    g_is_audio_running.store(false);
    // The block's own garbage comes after the step; the step itself freed some.
    feeder->next.clear();
    h->render(256);
    EXPECT_LT(lua_gc(ctx->L(), LUA_GCCOUNT), before + 150);
}

// A context retired while a block still runs it survives until that block
// has ended or a later one has begun.
TEST(MidiScriptNodeDirect, RetiredContextOutlivesTheBlockRunningIt) {
    MidiScriptNode::graveyard_dispose(MidiScriptNode::graveyard_take());
    auto n = test::make_midi_module<MidiScriptNode>();
    // The endless loop holds each block for its full budget, which leaves time to replace the
    // script while it is still running.
    ASSERT_TRUE(n->compile_script("", "function on_block() while true do end end"));
    // Blocks of 100 ms: the script's budget is half of that.
    n->process(64, 640.0f);  // first block: makes the next one an ordinary one
    const auto t0 = std::chrono::steady_clock::now();
    std::thread render([&] { n->process(64, 640.0f); });  // runs its 50 ms budget
    // Gives the render thread time to enter the block, so the compile retires a context that is in
    // use.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(n->compile_script("", ""));
    // Tries to destroy the context while the other thread may still be inside it. The request has
    // to be put off, and then the context can be taken from the graveyard again just below.
    MidiScriptNode::graveyard_dispose(MidiScriptNode::graveyard_take());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    LuaContext* deferred = MidiScriptNode::graveyard_take();
    render.join();
    // Below 45 ms the 50 ms block was still running when the attempt was made, so only then is a
    // deferred context certain.
    if (ms < 45.0) {
        EXPECT_NE(deferred, nullptr);
    } else {
        // A slow build compiled past the block's end; destruction was then allowed.
        MidiScriptNode::graveyard_dispose(deferred);
        GTEST_SKIP() << "compile took " << ms << " ms";
    }
    // The render thread has been joined, so no block uses the context any more, and this time it
    // is destroyed.
    MidiScriptNode::graveyard_dispose(deferred);
    EXPECT_EQ(MidiScriptNode::graveyard_take(), nullptr);
    char buf[1024];
    int records = 0;
    n->log_drain(buf, sizeof buf, &records);
    // One overrun from each of the two blocks. The log belongs to the node and not to the context,
    // so the records outlast the change of script.
    EXPECT_EQ(records, 2);
    // The budget is what the block's share leaves once the other script work
    // of the block is counted: 50 ms, or a little under it on a slow build.
    const std::string line(buf + 1);
    EXPECT_NE(line.find("call exceeded the block's "), std::string::npos) << line;
    EXPECT_NE(line.find(" ms budget"), std::string::npos) << line;
}

}  // namespace
}  // namespace tovra
