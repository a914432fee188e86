// Runaway scripts in a patch that plays to a real JACK server: the sine
// beside them keeps its blocks in time, the script goes silent with its log
// line and a good script brings it back; and a JACK server that goes away
// while a script is busy ends the engine's audio without ending the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devices/jack_server.h"
#include "devices/log_capture.h"
#include "dsp_midiscript/midi_script_node.h"
#include "dsp_script/dsp_script_node.h"
#include "engine_globals.h"
#include "module.h"
#include "module_types.h"
#include "render_harness.h"
#include "tests/support/engine/wait.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::wait_for;

using test::JackServer;
using test::LogCapture;
using test::RenderHarness;

constexpr int kRate = 48000;
constexpr int kPeriod = 256;
constexpr double kBlocksPerSecond = static_cast<double>(kRate) / kPeriod;

enum { kSine = 1, kOutput = 2, kTicker = 3, kScript = 4, kSink = 5 };

// Counts the blocks the engine renders, and sends one MIDI message into the
// script at every block (a note-on, then its note-off, and so on).
class Ticker : public Module {
public:
    Ticker() {
        type_id = 9201;
        is_anchor = true;
    }
    void process(int, float) override {
        const uint64_t n = blocks.fetch_add(1, std::memory_order_relaxed);
        midi_out[0].count = 0;
        midi_out[0].push(MidiEvent{static_cast<uint8_t>(n % 2 ? 0x80 : 0x90), 61, 90, 0, 0});
    }
    std::atomic<uint64_t> blocks{0};
};

// Records whether the MIDI it was sent held anything since the last look.
class MidiSink : public Module {
public:
    MidiSink() {
        type_id = 9202;
        is_anchor = true;
        writes_no_midi = true;
    }
    void process(int, float) override {
        if (midi_in[0].count > 0) received.fetch_add(midi_in[0].count, std::memory_order_relaxed);
        midi_in[0].count = 0;
    }
    std::atomic<int> received{0};
};

class ScriptsOnJack : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!server_.start(why, kRate, kPeriod)) GTEST_SKIP() << "jackd cannot start here: " << why;
    }
    void TearDown() override {
        engine_stop_audio();
        h_.reset();
        server_.stop();
    }

    // Sine into the output, the ticker into the script, the script into the sink.
    void build(int script_type) {
        h_ = std::make_unique<RenderHarness>(static_cast<float>(kRate));
        engine_set_max_polyphony(1);
        ticker_ = new Ticker;
        sink_ = new MidiSink;
        h_->add(kSine, 0);
        h_->add(kOutput, 3);
        h_->add_module(kTicker, ticker_);
        if (script_type == tovra::module_type::DSPScriptNode) {
            h_->add(kScript, 360, 8, 8);
            engine_set_node_flags(kScript, 1, 0, 0);
        } else {
            h_->add(kScript, 365);
        }
        h_->add_module(kSink, sink_);
        h_->wire(kSine, 0, kOutput, 0);
        h_->wire(kSine, 0, kOutput, 1);
        h_->wire(kTicker, 0, kScript, 0);
        h_->wire(kScript, 0, kSink, 0);
        h_->publish();
    }

    bool start_audio() { return engine_start_audio("Jack: system", kRate, kPeriod) == 1; }

    // Blocks rendered over `seconds` of wall time.
    double blocks_over(double seconds) {
        const uint64_t b0 = ticker_->blocks.load();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return static_cast<double>(ticker_->blocks.load() - b0) * seconds / s;
    }

    bool compile_dsp(const char* proc, const char* mem = "") {
        char err[256] = "";
        const bool ok = engine_compile_script(kScript, mem, "", "", proc, err, sizeof err) == 1;
        error_ = err;
        return ok;
    }
    bool compile_midi(const char* code) {
        char err[256] = "";
        const bool ok = engine_compile_midi_script(kScript, "", code, err, sizeof err) == 1;
        error_ = err;
        return ok;
    }
    std::vector<std::string> midi_log() {
        std::vector<char> buf(8192);
        const int n = engine_poll_midi_script_log(kScript, buf.data(), static_cast<int>(buf.size()));
        std::vector<std::string> lines;
        size_t pos = 0;
        for (int i = 0; i < n; ++i) {
            lines.emplace_back(&buf[pos + 1]);
            pos += lines.back().size() + 2;
        }
        return lines;
    }
    // The DSP Script's first output, voice 0, at the last frame of a block.
    float dsp_out() { return h_->module(kScript)->out(0, 0)[kPeriod - 1]; }

    JackServer server_;
    std::unique_ptr<RenderHarness> h_;
    Ticker* ticker_ = nullptr;
    MidiSink* sink_ = nullptr;
    std::string error_;
};

struct RunawayCase {
    const char* name;
    int type;
    const char* mem;
    const char* code;
    // Blocks the script may hold up before it is silenced: a DSP Script stops
    // within its first block's budget; a MIDI Script after three blocks of at
    // most 50 ms each.
    double late_blocks;
};

const RunawayCase kCases[] = {
    {"endless while", 360, "", "var n := 0; while (n >= 0) { n += 1 }; out1 := 1", 2},
    {"deep nested for", 360, "",
     "var k := 0; for (var i := 0; i < 1000000; i += 1) { for (var j := 0; j < 1000000; j += 1) "
     "{ for (var m := 0; m < 1000000; m += 1) { k += 1 } } }; out1 := 1",
     2},
    {"huge vector fill", 360, "big[1048576]:0", "big := in1 + 1; out1 := big[3]", 2},
    {"endless on_block", 365, "", "function on_block() while true do end end", 3 * 0.05 * kBlocksPerSecond + 2},
    {"endless on_midi", 365, "", "function on_midi(e) while true do end end", 3 * 0.05 * kBlocksPerSecond + 2},
    {"self-rescheduling callback", 365, "",
     "local function again() tovra.schedule_in_samples(0, again) end\n"
     "function on_block() tovra.schedule_in_samples(0, again) end",
     3 * 0.05 * kBlocksPerSecond + 2},
};

const char* kGoodMidi = "function on_midi(e) tovra.send_midi(e:status(), e:data1(), e:data2(), e:frame()) end";

TEST_F(ScriptsOnJack, RunawayScriptsLeaveTheSineInTimeAndGoSilent) {
    for (const RunawayCase& c : kCases) {
        SCOPED_TRACE(c.name);
        build(c.type);
        LogCapture log;
        if (c.type == tovra::module_type::DSPScriptNode) {
            ASSERT_TRUE(compile_dsp("out1 := 0.5")) << error_;
        } else {
            ASSERT_TRUE(compile_midi(kGoodMidi)) << error_;
        }
        ASSERT_TRUE(start_audio());
        ASSERT_TRUE(wait_for([&] { return ticker_->blocks.load() > 20; }, 5000)) << "the stream renders nothing";
        // What this machine renders now, with a good script in the patch.
        const double window = 1.5;
        const double baseline = blocks_over(window);
        ASSERT_GT(baseline, 0.5 * window * kBlocksPerSecond) << "the server itself runs far behind";
        if (c.type == tovra::module_type::DSPScriptNode) {
            EXPECT_EQ(dsp_out(), 0.5f);
        } else {
            sink_->received.store(0);
            ASSERT_TRUE(wait_for([&] { return sink_->received.load() > 0; }, 2000));
        }

        engine_drain_rt_log();
        log.clear();
        if (c.type == tovra::module_type::DSPScriptNode) {
            ASSERT_TRUE(compile_dsp(c.code, c.mem)) << error_;
        } else {
            ASSERT_TRUE(compile_midi(c.code)) << error_;
        }
        // The blocks of the runaway's window fall short of the baseline by no
        // more than the blocks it may hold up, with a quarter of the window as
        // margin for a loaded machine (a script that held the thread would
        // leave a small fraction of them).
        const double during = blocks_over(window);
        EXPECT_GE(during, baseline - c.late_blocks - 0.25 * window * kBlocksPerSecond)
            << "baseline " << baseline << " blocks";

        if (c.type == tovra::module_type::DSPScriptNode) {
            auto* dsp = static_cast<DSPScriptNode*>(h_->module(kScript));
            EXPECT_TRUE(dsp->is_muted());
            EXPECT_EQ(dsp_out(), 0.0f);
            engine_drain_rt_log();
            EXPECT_EQ(log.count("DSP Script node 4 exceeded its time budget and was muted", 2), 1) << log.dump();
            ASSERT_TRUE(compile_dsp("out1 := 0.25")) << error_;
            EXPECT_TRUE(wait_for([&] { return dsp_out() == 0.25f; }, 2000));
        } else {
            const std::vector<std::string> lines = midi_log();
            EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                 "Tovra MIDI Script: stopped after 3 blocks in a row over the 50 ms budget; "
                                 "recompile the script to run it again"),
                      1);
            sink_->received.store(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(sink_->received.load(), 0) << "a stopped script sends nothing";
            ASSERT_TRUE(compile_midi(kGoodMidi)) << error_;
            EXPECT_TRUE(wait_for([&] { return sink_->received.load() > 0; }, 2000));
        }
        engine_stop_audio();
        h_.reset();
    }
}

// The JACK server goes away while the render thread is deep in a script:
// JACK cancels its thread, the thread takes the cancellation at the end of
// its block, the audio ends and the process carries on and plays again.
TEST_F(ScriptsOnJack, ServerStopDuringABusyScriptEndsTheAudioAndTheProcessGoesOn) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        build(360);
        // Busy for a good part of every block, yet well within its budget on
        // a loaded machine.
        ASSERT_TRUE(compile_dsp("var n := 0; while (n < 50) { n += 1 }; out1 := n")) << error_;
        ASSERT_TRUE(start_audio());
        ASSERT_TRUE(wait_for([&] { return ticker_->blocks.load() > 50; }, 5000));
        EXPECT_FALSE(static_cast<DSPScriptNode*>(h_->module(kScript))->is_muted());
        server_.stop();
        // The render thread has ended: no block begins any more.
        uint64_t last = ticker_->blocks.load();
        EXPECT_TRUE(wait_for(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const uint64_t now = ticker_->blocks.load();
                const bool still = now == last;
                last = now;
                return still;
            },
            5000));
        // The stop neither waits for ever on the ended stream nor fails.
        engine_stop_audio();
        EXPECT_FALSE(g_is_audio_running.load());
        // The engine still answers, and a new server plays again.
        EXPECT_EQ(compile_dsp("out1 := 1"), true) << error_;
        h_.reset();
        std::string why;
        ASSERT_TRUE(server_.start(why, kRate, kPeriod)) << why;
        build(360);
        ASSERT_TRUE(compile_dsp("out1 := 1")) << error_;
        ASSERT_TRUE(start_audio());
        EXPECT_TRUE(wait_for([&] { return ticker_->blocks.load() > 20; }, 5000));
        EXPECT_TRUE(wait_for([&] { return dsp_out() == 1.0f; }, 2000));
        engine_stop_audio();
        h_.reset();
    }
}

}  // namespace
}  // namespace tovra
