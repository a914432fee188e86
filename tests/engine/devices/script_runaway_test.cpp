// Runaway scripts in a patch that plays to a real JACK server: the sine
// beside them keeps its blocks in time, the script goes silent with its log
// line and a good script brings it back; and a JACK server that goes away
// while a script is busy ends the engine's audio without ending the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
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

enum { kSine = 1, kOutput = 2, kTicker = 3, kScript = 4, kSink = 5, kFirstExtraScript = 100 };

// Counts the blocks the engine renders, and sends one MIDI message into the
// script at every block (a note-on, then its note-off, and so on).
class Ticker : public Module {
public:
    Ticker() {
        type_id = 9201;
        is_anchor = true;
    }
    void process(int, float) override {
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        const int64_t last = last_us.exchange(now, std::memory_order_relaxed);
        if (last > 0 && now - last > longest_gap_us.load(std::memory_order_relaxed))
            longest_gap_us.store(now - last, std::memory_order_relaxed);
        const uint64_t n = blocks.fetch_add(1, std::memory_order_relaxed);
        midi_out[0].count = 0;
        midi_out[0].push(MidiEvent{static_cast<uint8_t>(n % 2 ? 0x80 : 0x90), 61, 90, 0, 0});
    }
    std::atomic<uint64_t> blocks{0};
    // The longest time between the starts of two blocks.
    std::atomic<int64_t> last_us{0};
    std::atomic<int64_t> longest_gap_us{0};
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
    void SetUp() override { restart_server(kPeriod); }
    void restart_server(int period) {
        server_.stop();
        period_ = period;
        std::string why;
        if (!server_.start(why, kRate, period)) GTEST_SKIP() << "jackd cannot start here: " << why;
    }
    double blocks_per_second() const { return static_cast<double>(kRate) / period_; }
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

    bool start_audio() { return engine_start_audio("Jack: system", kRate, period_) == 1; }

    // Blocks rendered over `seconds` of wall time.
    double blocks_over(double seconds) {
        const uint64_t b0 = ticker_->blocks.load();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return static_cast<double>(ticker_->blocks.load() - b0) * seconds / s;
    }

    bool compile_dsp(const char* proc, const char* mem = "", int id = kScript) {
        char err[256] = "";
        const bool ok = engine_compile_script(id, mem, "", "", proc, err, sizeof err) == 1;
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
    float dsp_out(int id = kScript) { return h_->module(id)->out(0, 0)[period_ - 1]; }

    JackServer server_;
    int period_ = kPeriod;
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
    // within its first block's budget; a MIDI Script after 16 blocks of half
    // a block each.
    double late_blocks;
};

const RunawayCase kCases[] = {
    {"endless while", 360, "", "var n := 0; while (n >= 0) { n += 1 }; out1 := 1", 2},
    {"deep nested for", 360, "",
     "var k := 0; for (var i := 0; i < 1000000; i += 1) { for (var j := 0; j < 1000000; j += 1) "
     "{ for (var m := 0; m < 1000000; m += 1) { k += 1 } } }; out1 := 1",
     2},
    {"huge vector fill", 360, "big[1048576]:0", "big := in1 + 1; out1 := big[3]", 2},
    {"endless on_block", 365, "", "function on_block() while true do end end", 10},
    {"endless on_midi", 365, "", "function on_midi(e) while true do end end", 10},
    {"self-rescheduling callback", 365, "",
     "local function again() tovra.schedule_in_samples(0, again) end\n"
     "function on_block() tovra.schedule_in_samples(0, again) end",
     10},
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
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) {
                                        return l.rfind("Tovra MIDI Script: stopped after 16 of the last 32 blocks "
                                                       "over the 2.67 ms budget or failing",
                                                       0) == 0;
                                    }),
                      1)
                << (lines.empty() ? std::string() : lines.back());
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

int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A DSP Script that counts to k at every sample.
std::string counting_script(int k) {
    return "var n := 0; while (n < " + std::to_string(k) + ") { n += 1 }; out1 := 1";
}

// Many DSP Scripts, each well under its own budget, together far over the
// block: the scripts' total keeps the sine in time, and the nodes that need
// the most are muted for it, with their line and their state saying why.
TEST_F(ScriptsOnJack, ManyScriptsUnderTheirOwnBudgetKeepTheSineInTime) {
    struct Case {
        int period;
        int nodes;
    };
    const Case cases[] = {{256, 8}, {256, 32}, {64, 8}, {64, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.period) + " frames, " + std::to_string(c.nodes) + " scripts");
        restart_server(c.period);
        if (IsSkipped()) return;
        build(360);
        std::vector<int> ids;
        for (int i = 0; i < c.nodes; ++i) {
            ids.push_back(kFirstExtraScript + i);
            h_->add(ids.back(), 360, 8, 8);
            engine_set_node_flags(ids.back(), 1, 0, 0);
        }
        h_->publish();
        for (int id : ids) ASSERT_TRUE(compile_dsp("out1 := 1", "", id)) << error_;

        // What one script counting to k costs here, against the block's
        // script total: the patch's block with it, less the block without.
        const int probe_k = 200;
        auto best_block = [&] {
            h_->render(c.period);
            int64_t best = INT64_MAX;
            for (int b = 0; b < 20; ++b) {
                const int64_t t0 = thread_cpu_ns();
                h_->render(c.period);
                best = std::min(best, thread_cpu_ns() - t0);
            }
            return best;
        };
        const int64_t without = best_block();
        ASSERT_TRUE(compile_dsp(counting_script(probe_k).c_str(), "", ids[0])) << error_;
        const int64_t best = std::max<int64_t>(best_block() - without, 1);
        ASSERT_FALSE(static_cast<DSPScriptNode*>(h_->module(ids[0]))->is_muted());
        const double total_ns = 0.5 * c.period * 1e9 / kRate;
        const int k = std::max(1, static_cast<int>(probe_k * 0.7 * total_ns / static_cast<double>(best)));
        for (int id : ids) ASSERT_TRUE(compile_dsp("out1 := 1", "", id)) << error_;

        LogCapture log;
        ASSERT_TRUE(start_audio());
        ASSERT_TRUE(wait_for([&] { return ticker_->blocks.load() > 20; }, 5000)) << "the stream renders nothing";
        const double window = 1.5;
        const double baseline = blocks_over(window);
        ASSERT_GT(baseline, 0.5 * window * blocks_per_second()) << "the server itself runs far behind";

        engine_drain_rt_log();
        log.clear();
        for (int id : ids) ASSERT_TRUE(compile_dsp(counting_script(k).c_str(), "", id)) << error_;
        const double during = blocks_over(window);
        EXPECT_GE(during, 0.9 * baseline) << "k " << k << ", baseline " << baseline << " blocks";

        int for_total = 0, muted = 0;
        for (int id : ids) {
            auto* node = static_cast<DSPScriptNode*>(h_->module(id));
            if (node->is_muted()) ++muted;
            if (node->mute_reason() == ScriptMute::kTotalBudget) ++for_total;
        }
        // At 0.7 of the total each, at most one of them fits. The total mutes
        // them, though on a loaded machine a node's own limit (what the others
        // leave it) can catch some first.
        EXPECT_GE(muted, c.nodes - 1);
        EXPECT_GE(for_total, 1);
        engine_drain_rt_log();
        EXPECT_EQ(log.count_containing("was muted: all scripts together exceeded the block's time budget"), for_total)
            << log.dump();
        // The sine's own script keeps playing.
        EXPECT_FALSE(static_cast<DSPScriptNode*>(h_->module(kScript))->is_muted() &&
                     static_cast<DSPScriptNode*>(h_->module(kScript))->mute_reason() == ScriptMute::kOwnBudget);
        engine_stop_audio();
        h_.reset();
    }
}

// MIDI Scripts that cost a block every block, most blocks, or fail every
// block: each is stopped within a second, and the blocks after that come in
// time.
TEST_F(ScriptsOnJack, SlowMidiScriptsAreStoppedWithinASecond) {
    struct Case {
        const char* name;
        const char* code;
    };
    const Case scripts[] = {
        {"slow on_block", "function on_block() local s = 0 for i = 1, 300000000 do s = s + i end end"},
        {"endless in two blocks of three",
         "local n = 0\nfunction on_block() n = n + 1 if n % 3 ~= 0 then while true do end end end"},
        {"recursing without end", "local function f(x) return f(x + 1) + 1 end\nfunction on_block() f(0) end"},
        {"recursing on every note", "local function f(x) return 1 + f(x) end\nfunction on_midi(e) f(1) end"},
    };
    for (int period : {256, 64}) {
        restart_server(period);
        if (IsSkipped()) return;
        for (const Case& c : scripts) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(period) + " frames");
            build(365);
            ASSERT_TRUE(compile_midi(kGoodMidi)) << error_;
            ASSERT_TRUE(start_audio());
            ASSERT_TRUE(wait_for([&] { return ticker_->blocks.load() > 20; }, 5000)) << "the stream renders nothing";
            const double baseline = blocks_over(1.0);
            ASSERT_GT(baseline, 0.5 * blocks_per_second()) << "the server itself runs far behind";
            midi_log();

            ASSERT_TRUE(compile_midi(c.code)) << error_;
            const auto t0 = std::chrono::steady_clock::now();
            bool stopped = false;
            std::vector<std::string> seen;
            while (!stopped && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
                for (const std::string& line : midi_log()) {
                    seen.push_back(line);
                    if (line.rfind("Tovra MIDI Script: stopped", 0) == 0) stopped = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ASSERT_TRUE(stopped) << "last line: " << (seen.empty() ? "" : seen.back());
            EXPECT_LT(took, 1.0);
            EXPECT_GE(blocks_over(1.0), 0.9 * baseline);
            engine_stop_audio();
            h_.reset();
        }
    }
}

// One evaluation that runs long without a loop (hundreds of statements over
// a whole array) holds the render thread no more than about a block: the
// budget is asked between its statements.
TEST_F(ScriptsOnJack, OneLongEvaluationHoldsTheBlockAboutABlockAtMost) {
    std::string in_place, two_arrays;
    for (int i = 0; i < 200; ++i) {
        in_place += "big += 1; ";
        two_arrays += "big += other; ";
    }
    in_place += "out1 := big[3]";
    two_arrays += "out1 := big[3]";
    const std::pair<const char*, std::string> scripts[] = {{"in place", in_place}, {"two arrays", two_arrays}};
    for (int period : {256, 64}) {
        restart_server(period);
        if (IsSkipped()) return;
        for (const auto& [name, code] : scripts) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(period) + " frames");
            build(360);
            ASSERT_TRUE(compile_dsp("out1 := 0.5", "big[1048576]:0,other[1048576]:0")) << error_;
            ASSERT_TRUE(start_audio());
            ASSERT_TRUE(wait_for([&] { return ticker_->blocks.load() > 20; }, 5000));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ticker_->longest_gap_us.store(0);
            const int64_t before = ticker_->longest_gap_us.load();
            ASSERT_TRUE(compile_dsp(code.c_str(), "big[1048576]:0,other[1048576]:0")) << error_;
            auto* node = static_cast<DSPScriptNode*>(h_->module(kScript));
            EXPECT_TRUE(wait_for([&] { return node->is_muted(); }, 2000));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double block_us = period * 1e6 / kRate;
            // Two block periods between block starts are one block lost; a
            // few milliseconds more allow for a loaded machine.
            EXPECT_LT(ticker_->longest_gap_us.load(), 2 * block_us + 8000) << "before " << before;
            engine_stop_audio();
            h_.reset();
        }
    }
}

// A script whose init fills a large table plays on through every reset the
// application makes: a panic, an audio stop and start, and a load (audio
// stopped, a panic, the patch built anew, audio started), mono and with 16
// voices.
TEST_F(ScriptsOnJack, ResetsNeverMuteAScriptThatCompiled) {
    const char* mem = "tab[65536]:0";
    const char* init = "for (var i := 0; i < 65536; i += 1) { tab[i] := i / 65536 }";
    const char* proc = "out1 := tab[32768] + 0.25";
    auto compile_table = [&] {
        char err[256] = "";
        const bool ok = engine_compile_script(kScript, mem, "", init, proc, err, sizeof err) == 1;
        error_ = err;
        return ok;
    };
    enum class Reset { kPanic, kAudioOffOn, kLoad };
    const std::pair<Reset, const char*> resets[] = {
        {Reset::kPanic, "panic"}, {Reset::kAudioOffOn, "audio stop and start"}, {Reset::kLoad, "load"}};
    for (int voices : {1, 16}) {
        SCOPED_TRACE(std::to_string(voices) + " voices");
        build(360);
        engine_set_max_polyphony(voices);
        ASSERT_TRUE(compile_table()) << error_;
        ASSERT_TRUE(start_audio());
        ASSERT_TRUE(wait_for([&] { return dsp_out() == 0.75f; }, 2000));
        for (const auto& [kind, name] : resets) {
            SCOPED_TRACE(name);
            for (int round = 0; round < 3; ++round) {
                if (kind == Reset::kPanic) {
                    engine_panic();
                } else {
                    engine_panic();
                    engine_stop_audio();
                    if (kind == Reset::kLoad) {
                        h_.reset();
                        build(360);
                        engine_set_max_polyphony(voices);
                        ASSERT_TRUE(compile_table()) << error_;
                    }
                    ASSERT_TRUE(start_audio());
                }
                const uint64_t b0 = ticker_->blocks.load();
                ASSERT_TRUE(wait_for([&] { return ticker_->blocks.load() > b0 + 40; }, 3000));
                auto* node = static_cast<DSPScriptNode*>(h_->module(kScript));
                EXPECT_FALSE(node->is_muted());
                EXPECT_TRUE(wait_for([&] { return dsp_out() == 0.75f && !node->reset_queued(); }, 2000));
            }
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
