// The engine's bridge service against the peer process that plays the
// plug-in: blocks, host state, automation, host MIDI, reconnect and names.
#include <gtest/gtest.h>

#include <ctime>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_service.h"
#include "bridge/peer_client.h"
#include "bridge/shm_memory.h"
#include "dsp/fast_math.h"
#include "effects_rig.h"
#include "lock_holder.h"
#include "engine_globals.h"
#include "module_types.h"
#include "render/render_owner.h"
#include "render_harness.h"
#include "spectrum_test_util.h"
#include "test_modules.h"
#include "tests/support/engine/wait.h"
#include "tovra_api.h"

using namespace tovra;
using tovra::test::PeerProcess;
using tovra::test::PeerReply;
using tovra::test::ProbeModule;
using tovra::test::RenderHarness;

namespace {

constexpr int kProbe = 1, kMidi = 2, kOut = 3;

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void capture_log(const char* message, int) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.emplace_back(message);
}

int log_count(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    int n = 0;
    for (const std::string& s : g_log) n += s == text;
    return n;
}

class BridgeEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (started()) engine_stop_ipc_server();
        if (!dir().empty()) std::system(("rm -rf '" + dir() + "'").c_str());
    }
    static bool& started() {
        static bool s = false;
        return s;
    }
    static std::string& dir() {
        static std::string d;
        return d;
    }
};
::testing::Environment* const g_bridge_env = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

// The engine side maps its blocks once per process: one private folder for
// every test here, the service started on first use.
const std::string& engine_runtime_dir() {
    static const std::string dir = [] {
        const std::string d = tovra::test::make_runtime_dir("service");
        ::setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
        engine_start_ipc_server();
        BridgeEnvironment::started() = true;
        BridgeEnvironment::dir() = d;
        return d;
    }();
    return dir;
}

class BridgeService : public ::testing::Test {
protected:
    void SetUp() override {
        engine_runtime_dir();
        ASSERT_NE(bridge::g_ipc_control.load(), nullptr);
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        engine_set_logger(&capture_log);
        harness_ = std::make_unique<RenderHarness>(48000.0f);
        probe_ = new ProbeModule();
        probe_->output_value = 0.5f;
        harness_->add_module(kProbe, probe_);
        harness_->add(kMidi, 390);
        harness_->add(kOut, 3);
        harness_->wire(kProbe, 0, kOut, 0);
        harness_->wire(kProbe, 0, kOut, 1);
        harness_->publish({kProbe, kMidi, kOut});
        engine_set_power(1);
        engine_set_daw_mode(1);
        peer_ = std::make_unique<PeerProcess>(engine_runtime_dir());
        ASSERT_EQ(peer_->send("attach").str("pipeline"), "1");
        peer_->send("claim 1");
        // The first block may find the heartbeat stale from an earlier test
        // and be taken for a reconnect.
        bool served = false;
        for (int i = 0; i < 3 && !served; ++i) served = block("256 48000 120 0 0 0 300").str("done") == "1";
        ASSERT_TRUE(served);
        peer_->send("drain_out");
    }

    void TearDown() override {
        if (peer_) peer_->send("release 1");
        peer_.reset();
        engine_set_daw_mode(0);
        engine_set_power(0);
        for (int s = 0; s < bridge::kSlotCount; ++s) {
            engine_clear_slot_target(s);
            engine_set_slot_user_grabbed(s, 0);
        }
        int slots[256];
        float values[256];
        while (engine_drain_applied_automation(slots, values, nullptr, 256) > 0) {
        }
        harness_.reset();
        engine_set_logger(nullptr);
    }

    // "frames rate bpm playing offline beat [timeout_ms] [pop]"
    // Request and reply pass through another process, which ThreadSanitizer
    // cannot follow: storing the control pointer again (the service loads it
    // before each block) orders what this thread did before the block, and
    // loading the answer's flag orders this thread after the block.
    PeerReply block(const std::string& args) { return serve("block " + args); }
    // Any peer command that has blocks served, ordered in the same way.
    PeerReply serve(const std::string& command, int timeout_ms = 20000) {
        bridge::g_ipc_control.store(bridge::g_ipc_control.load(), std::memory_order_release);
        PeerReply r = peer_->send(command, timeout_ms);
        (void)bridge::g_ipc_control.load()->block_done.load(std::memory_order_acquire);
        return r;
    }

    // `blocks` blocks of 256 frames at the host rate, the host input `pulse`
    // ("input ..." arguments) in block `pulse_block` and `bed` in the others;
    // returns the left and right host outputs.
    std::pair<std::vector<double>, std::vector<double>> pulse_run(int rate, int blocks, int pulse_block,
                                                                  const std::string& pulse,
                                                                  const std::string& bed) {
        const std::string args = "256 " + std::to_string(rate) + " 120 0 0 0";
        std::vector<double> l, r;
        // The service leaves the first request after a long pause in the
        // heartbeat unanswered (it takes it for a host that reconnects), and
        // a rebuild of the chain on a loaded machine can make that pause: a
        // warm-up block of the bed, not recorded, comes first.
        peer_->send("input " + bed);
        bool warm = false;
        for (int i = 0; i < 3 && !warm; ++i) warm = block(args + " 300").str("done") == "1";
        if (!warm) {
            ADD_FAILURE() << "the warm-up block at " << rate << " Hz was not served";
            return {l, r};
        }
        peer_->send("drain_out");
        for (int b = 0; b < blocks; ++b) {
            peer_->send("input " + (b == pulse_block ? pulse : bed));
            const PeerReply reply = block(args);
            if (reply.str("done") != "1") {
                // One lost block fails the case; waiting out the rest would take minutes.
                ADD_FAILURE() << "block " << b << " at " << rate << " Hz was not served";
                break;
            }
            const std::vector<double> bl = reply.list("l"), br = reply.list("r");
            l.insert(l.end(), bl.begin(), bl.end());
            r.insert(r.end(), br.begin(), br.end());
        }
        return {l, r};
    }

    std::unique_ptr<RenderHarness> harness_;
    ProbeModule* probe_ = nullptr;
    std::unique_ptr<PeerProcess> peer_;
};

TEST_F(BridgeService, RendersEachRequestedBlockAndCountsItOnce) {
    const float expected = 0.5f * 0.70710677f * 0.8f;
    const uint64_t before = engine_get_blocks_served();
    for (int i = 1; i <= 4; ++i) {
        const PeerReply r = block("256 48000 120 1 0 0");
        ASSERT_EQ(r.str("done"), "1");
        EXPECT_EQ(static_cast<uint64_t>(r.num("served")), before + static_cast<uint64_t>(i));
        EXPECT_EQ(engine_get_blocks_served(), before + static_cast<uint64_t>(i));
        const std::vector<double> l = r.list("l"), rr = r.list("r");
        ASSERT_EQ(l.size(), 256u);
        ASSERT_EQ(rr.size(), 256u);
        for (size_t k = 0; k < l.size(); ++k) {
            ASSERT_FLOAT_EQ(static_cast<float>(l[k]), expected) << k;
            ASSERT_FLOAT_EQ(static_cast<float>(rr[k]), expected) << k;
        }
    }
    EXPECT_EQ(probe_->last_frames, 256);
    EXPECT_EQ(peer_->send("ctl").str("req"), "0");
}

TEST_F(BridgeService, PowerOffAnswersSilenceAndLeavesHostStateAlone) {
    block("256 48000 100 0 0 0");
    ASSERT_FLOAT_EQ(global_bpm.load(), 100.0f);
    engine_set_power(0);
    const int calls = probe_->process_calls;
    const PeerReply r = block("300 48000 150 1 0 8");
    ASSERT_EQ(r.str("done"), "1");
    EXPECT_EQ(r.list("queued"), (std::vector<double>{300, 300}));
    for (double v : r.list("l")) ASSERT_EQ(v, 0.0);
    for (double v : r.list("r")) ASSERT_EQ(v, 0.0);
    EXPECT_EQ(probe_->process_calls, calls) << "nothing renders with the power off";
    EXPECT_FLOAT_EQ(global_bpm.load(), 100.0f);
    EXPECT_FALSE(g_transport_playing.load());
}

TEST_F(BridgeService, FrameCountsOutsideTheRangeRender256) {
    for (const char* frames : {"0", "5000", "4097"}) {
        SCOPED_TRACE(frames);
        const PeerReply r = block(std::string(frames) + " 48000 120 0 0 0 2000 0");
        ASSERT_EQ(r.str("done"), "1");
        EXPECT_EQ(r.list("queued"), (std::vector<double>{256, 256}));
        EXPECT_EQ(probe_->last_frames, 256);
        peer_->send("drain_out");
    }
    const PeerReply r = block("4096 48000 120 0 0 0 2000 0");
    EXPECT_EQ(r.list("queued"), (std::vector<double>{4096, 4096}));
}

TEST_F(BridgeService, HostTempoOutsideTheRunnableRangeKeepsTheLastGoodTempo) {
    struct Case {
        const char* bpm;
        float expect;
    } cases[] = {{"140", 140.0f}, {"0", 140.0f},    {"-90", 140.0f}, {"nan", 140.0f}, {"inf", 140.0f},
                 {"19.9", 140.0f}, {"300.5", 140.0f}, {"20", 20.0f},   {"300", 300.0f}, {"1e9", 300.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bpm);
        ASSERT_EQ(block(std::string("256 48000 ") + c.bpm + " 1 0 4").str("done"), "1");
        EXPECT_FLOAT_EQ(global_bpm.load(), c.expect);
    }
    EXPECT_TRUE(g_transport_playing.load());
}

TEST_F(BridgeService, HostPositionAndPlayingAreTakenEachBlock) {
    block("256 48000 120 1 0 16.5");
    EXPECT_TRUE(g_transport_playing.load());
    // The render advances the position after the modules ran.
    EXPECT_NEAR(g_transport_beat_position.load(), 16.5 + 120.0 / 60.0 / 48000.0 * 256, 1e-9);
    block("256 48000 120 0 0 3");
    EXPECT_FALSE(g_transport_playing.load());
    EXPECT_DOUBLE_EQ(g_transport_beat_position.load(), 3.0);
}

TEST_F(BridgeService, AutomationReachesSlotTargetsAndIsRecorded) {
    engine_set_slot_target(0, kProbe, 3, 100.0f, 1100.0f, 1);
    engine_set_slot_target(1, kProbe, 4, 0.0f, 10.0f, 0);
    engine_set_slot_target(2, kProbe, 5, 0.0f, 10.0f, 0);
    engine_set_slot_user_grabbed(2, 1);
    engine_set_slot_target(4, 999, 1, 0.0f, 1.0f, 0);  // node gone

    struct Case {
        const char* name;
        int slot;
        const char* value;
        bool sets;
        int param;
        float param_value;
        bool records;
        float recorded;
    } cases[] = {
        {"cubic slot", 0, "0.5", true, 3, 225.0f, true, 0.5f},
        {"above 1 clamps", 0, "1.3", true, 3, 1100.0f, true, 1.0f},
        {"below 0 clamps", 1, "-2", true, 4, 0.0f, true, 0.0f},
        {"linear slot", 1, "0.25", true, 4, 2.5f, true, 0.25f},
        {"grabbed slot", 2, "0.7", false, 0, 0, false, 0},
        {"slot without target", 3, "0.7", false, 0, 0, false, 0},
        {"target node missing", 4, "0.6", false, 0, 0, true, 0.6f},
        {"slot above 511", 600, "0.7", false, 0, 0, false, 0},
        {"not a number", 1, "nan", false, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probe_->last_param = {-1, 0.0f};
        peer_->send("auto " + std::to_string(c.slot) + " " + c.value);
        ASSERT_EQ(block("256 48000 120 0 0 0").str("done"), "1");
        if (c.sets) {
            EXPECT_EQ(probe_->last_param.first, c.param);
            EXPECT_FLOAT_EQ(probe_->last_param.second, c.param_value);
        } else {
            EXPECT_EQ(probe_->last_param.first, -1);
        }
        int slots[8] = {}, sources[8] = {-1, -1};
        float values[8] = {};
        const int n = engine_drain_applied_automation(slots, values, sources, 8);
        ASSERT_EQ(n, c.records ? 1 : 0);
        if (c.records) {
            EXPECT_EQ(slots[0], c.slot);
            EXPECT_FLOAT_EQ(values[0], c.recorded);
            EXPECT_EQ(sources[0], 0);
        }
    }
}

TEST_F(BridgeService, AtMost512AutomationEventsPerBlock) {
    engine_set_slot_target(9, kProbe, 1, 0.0f, 1.0f, 0);
    ASSERT_EQ(peer_->send("auto_fill 600 9 0.5").words.at(0), "600");
    std::vector<int> slots(1024);
    std::vector<float> values(1024);
    block("256 48000 120 0 0 0");
    EXPECT_EQ(engine_drain_applied_automation(slots.data(), values.data(), nullptr, 1024), 512);
    block("256 48000 120 0 0 0");
    EXPECT_EQ(engine_drain_applied_automation(slots.data(), values.data(), nullptr, 1024), 88);
}

TEST_F(BridgeService, DrainingAppliedValuesWithoutRoomTakesNothing) {
    engine_set_slot_target(9, kProbe, 1, 0.0f, 1.0f, 0);
    peer_->send("auto 9 0.5");
    block("256 48000 120 0 0 0");
    int slots[4];
    float values[4];
    EXPECT_EQ(engine_drain_applied_automation(slots, values, nullptr, 0), 0);
    EXPECT_EQ(engine_drain_applied_automation(slots, nullptr, nullptr, 4), 0);
    EXPECT_EQ(engine_drain_applied_automation(nullptr, values, nullptr, 4), 0);
    EXPECT_EQ(engine_drain_applied_automation(slots, values, nullptr, 4), 1) << "the record waited";
}

TEST_F(BridgeService, DawToMidiDeliversAtMost64EventsPerBlockWithClamps) {
    Module* midi = harness_->module(kMidi);
    ASSERT_NE(midi, nullptr);
    ASSERT_EQ(peer_->send("midi_fill 100 144 100 10").words.at(0), "100");
    block("256 48000 120 0 0 0");
    ASSERT_EQ(midi->midi_out[0].count, 64);
    EXPECT_EQ(midi->midi_out[0].events[0].data1, 0);
    EXPECT_EQ(midi->midi_out[0].events[63].data1, 63);
    EXPECT_EQ(midi->midi_out[0].events[63].frame, 10);
    block("256 48000 120 0 0 0");
    ASSERT_EQ(midi->midi_out[0].count, 36);
    EXPECT_EQ(midi->midi_out[0].events[0].data1, 64);
    block("256 48000 120 0 0 0");
    EXPECT_EQ(midi->midi_out[0].count, 0);

    peer_->send("midi 144 200 200 -5");
    peer_->send("midi 128 60 0 900");
    block("256 48000 120 0 0 0");
    ASSERT_EQ(midi->midi_out[0].count, 2);
    const MidiEvent a = midi->midi_out[0].events[0], b = midi->midi_out[0].events[1];
    EXPECT_EQ(a.status, 144);
    EXPECT_EQ(a.data1, 127);
    EXPECT_EQ(a.data2, 127);
    EXPECT_EQ(a.frame, 0);
    EXPECT_EQ(b.status, 128);
    EXPECT_EQ(b.frame, 255);
}

TEST_F(BridgeService, HostInputIsStagedForTheAudioInput) {
    // 300 queued for a 256-frame block: the oldest 44 are discarded.
    peer_->send("input 2 44 9 9");
    peer_->send("input 2 256 0.25 -0.5");
    block("256 48000 120 0 0 0");
    EXPECT_EQ(g_audio_input_channels_active.load(), 2);
    EXPECT_FLOAT_EQ(g_audio_input_staging[0][0], 0.25f);
    EXPECT_FLOAT_EQ(g_audio_input_staging[1][255], -0.5f);
    // Fewer than the block: the rest of each row is silence.
    peer_->send("input 1 100 0.75 0.75");
    block("256 48000 120 0 0 0");
    EXPECT_EQ(g_audio_input_channels_active.load(), 1);
    EXPECT_FLOAT_EQ(g_audio_input_staging[0][99], 0.75f);
    EXPECT_EQ(g_audio_input_staging[0][100], 0.0f);
    EXPECT_EQ(g_audio_input_staging[1][255], 0.0f);
    peer_->send("input 0 0 0 0");
    block("256 48000 120 0 0 0");
    EXPECT_EQ(g_audio_input_channels_active.load(), 0);
}

TEST_F(BridgeService, RateChangesAndOfflineStartsResetThePatchOnce) {
    struct Step {
        const char* args;
        int resets;
    } steps[] = {
        {"256 48000 120 0 0 0", 0},  {"256 44100 120 0 0 0", 1}, {"256 44100 120 0 0 0", 0},
        {"256 44100 120 0 1 0", 1},  {"256 44100 120 0 1 0", 0}, {"256 44100 120 0 0 0", 0},
        {"256 44100 120 0 1 0", 1},  {"256 48000 120 0 0 0", 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args);
        const int before = probe_->panics;
        ASSERT_EQ(block(s.args).str("done"), "1");
        EXPECT_EQ(probe_->panics - before, s.resets);
    }
    EXPECT_EQ(engine_get_render_state(), 0);
}

// While the host renders offline and no block is waiting, the service thread
// sleeps between its polls instead of yielding: a yielding real-time thread
// would take a whole core from the host. The process's CPU time over an idle
// stretch shows it (this thread sleeps meanwhile; the peer is another process).
TEST_F(BridgeService, OfflineIdlePollingLeavesTheProcessorFree) {
    ASSERT_EQ(block("256 48000 120 0 1 0").str("done"), "1");
    ASSERT_EQ(engine_get_render_state(), 1);
    timespec c0{}, c1{};
    const auto w0 = std::chrono::steady_clock::now();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) * 1e-9;
    // A spinning thread shows about 1.0; the polling sleeps about 0.25 here.
    EXPECT_LT(cpu / wall, 0.6) << "CPU " << cpu << " s in " << wall << " s";
    // Offline blocks are still answered.
    EXPECT_EQ(block("256 48000 120 0 1 0").str("done"), "1");
    EXPECT_EQ(block("256 48000 120 0 0 0").str("done"), "1");
}

TEST_F(BridgeService, TheResetAtAnOfflineStartKeepsTheHostMidiOfThatBlock) {
    Module* midi = harness_->module(kMidi);
    peer_->send("midi 144 60 100 0");
    block("256 48000 120 0 1 0");
    EXPECT_EQ(midi->midi_out[0].count, 1);
    EXPECT_EQ(engine_get_render_state(), 1);
    block("256 48000 120 0 0 0");
}

TEST_F(BridgeService, ReconnectAfterAStaleHeartbeatRestartsTheRings) {
    ASSERT_EQ(block("256 48000 120 0 0 0 2000 0").str("done"), "1");  // leaves 256 in each output ring
    // The heartbeat stands still for longer than the service allows (shortened
    // here from the two seconds it waits otherwise), then moves again.
    {
        ASSERT_EQ(heartbeat_stale_ms(), kHeartbeatStaleMs);
        struct StaleAfter {
            explicit StaleAfter(int64_t ms) { set_heartbeat_stale_ms(ms); }
            ~StaleAfter() { set_heartbeat_stale_ms(kHeartbeatStaleMs); }
        } stale_after(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    peer_->send("midi 144 60 100 0");
    peer_->send("auto 5 0.5");
    const PeerReply lost = block("256 48000 120 0 0 0 300 0");
    EXPECT_EQ(lost.str("done"), "0") << "the block of the reconnect is not answered";
    const PeerReply c = peer_->send("counters");
    EXPECT_EQ(c.list("out_l"), (std::vector<double>{0, 0}));
    EXPECT_EQ(c.list("out_r"), (std::vector<double>{0, 0}));
    const std::vector<double> midi = c.list("midi"), autom = c.list("auto");
    EXPECT_EQ(midi[0], midi[1]);
    EXPECT_EQ(autom[0], autom[1]);
    EXPECT_EQ(peer_->send("ctl").str("req"), "0");
    EXPECT_EQ(log_count("IPC: heartbeat resumed after stale period \xE2\x80\x94 drained rings for clean bridge "
                        "reconnect."),
              1);
    EXPECT_EQ(block("256 48000 120 0 0 0").str("done"), "1");
    EXPECT_EQ(log_count("IPC: heartbeat resumed after stale period \xE2\x80\x94 drained rings for clean bridge "
                        "reconnect."),
              1);
}

TEST_F(BridgeService, OutsideDawModeRequestsWaitUnanswered) {
    engine_set_daw_mode(0);
    const uint64_t served = engine_get_blocks_served();
    EXPECT_EQ(block("256 48000 120 0 0 0 100").str("done"), "0");
    EXPECT_EQ(engine_ipc_process_block(), 0);
    EXPECT_EQ(engine_get_blocks_served(), served);
    engine_set_daw_mode(1);
    // The waiting request is served once DAW mode is back.
    tovra::test::wait_for([&] { return engine_get_blocks_served() != served; }, 1000);
    EXPECT_EQ(engine_get_blocks_served(), served + 1);
}

TEST_F(BridgeService, TheApplicationCanServeABlockWhileTheServiceIsStopped) {
    engine_stop_ipc_server();
    EXPECT_EQ(peer_->send("ctl").str("live"), "0");
    const uint64_t served = engine_get_blocks_served();
    peer_->send("raise");
    EXPECT_EQ(engine_ipc_process_block(), 1);
    EXPECT_EQ(engine_ipc_process_block(), 0) << "answered once";
    EXPECT_EQ(engine_get_blocks_served(), served + 1);
    const PeerReply c = peer_->send("ctl");
    EXPECT_EQ(c.str("req"), "0");
    EXPECT_EQ(c.str("done"), "1");
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
    }
    engine_start_ipc_server();
    EXPECT_EQ(peer_->send("ctl").str("live"), "1");
    // The new service thread reports how its real-time request went.
    const char* lines[] = {
        "IPC: thread elevated to SCHED_FIFO real-time policy.",
        "IPC: SCHED_FIFO policy set failed; thread runs at default priority \xE2\x80\x94 DAW-mode audio snappiness "
        "may degrade.",
        "IPC: SCHED_FIFO priority range unavailable; cannot elevate IPC thread priority.",
    };
    const auto reported = [&] {
        int n = 0;
        for (const char* l : lines) n += log_count(l);
        return n;
    };
    tovra::test::wait_for([&] { return reported() != 0; }, 1000);
    EXPECT_EQ(reported(), 1);
}

TEST_F(BridgeService, HeartbeatAndRenderStateAreReadFromTheControlBlock) {
    peer_->send("fixhb 1700000000123");
    block("256 48000 120 0 0 0");
    EXPECT_EQ(engine_get_ipc_heartbeat(), 1700000000123LL);
    peer_->send("fixhb off");
    block("256 48000 120 0 0 0");
    EXPECT_GT(engine_get_ipc_heartbeat(), 1700000000123LL);
}

TEST_F(BridgeService, SlotNamesAndValuesReachThePlugIn) {
    const std::string seventy(70, 'n');
    engine_publish_slot_name(3, seventy.c_str());
    engine_publish_slot_name(4, nullptr);
    engine_publish_slot_name(512, "ignored");
    engine_publish_slot_name(-1, "ignored");
    const uint64_t gen = static_cast<uint64_t>(peer_->send("name 3").num("gen"));
    engine_publish_finish();

    PeerReply r = peer_->send("name 3");
    EXPECT_EQ(r.str("read"), "1");
    EXPECT_EQ(r.str("len"), "59");
    std::string hex;
    for (int i = 0; i < 59; ++i) hex += "6e";  // 'n'
    EXPECT_EQ(r.str("name"), hex);
    EXPECT_EQ(static_cast<uint64_t>(r.num("seq")) % 2, 0u) << "sequence even after the write";
    EXPECT_EQ(static_cast<uint64_t>(r.num("gen")), gen + 1);
    EXPECT_EQ(peer_->send("name 4").str("len"), "0");

    const uint64_t seq_before = static_cast<uint64_t>(peer_->send("name 3").num("seq"));
    engine_clear_slot_name(3);
    r = peer_->send("name 3");
    EXPECT_EQ(r.str("len"), "0");
    EXPECT_EQ(static_cast<uint64_t>(r.num("seq")), seq_before + 2);

    EXPECT_FLOAT_EQ(engine_publish_param_value(7, 1.7f), 1.0f);
    EXPECT_FLOAT_EQ(engine_publish_param_value(8, -0.5f), 0.0f);
    EXPECT_FLOAT_EQ(engine_publish_param_value(600, 1.7f), 1.7f) << "bad slot: unchanged, nothing pushed";
    r = peer_->send("values 10");
    EXPECT_EQ(r.str("n"), "2");
    EXPECT_EQ(r.words, (std::vector<std::string>{"7:1", "8:0"}));

    // A full value ring drops the value but still answers it clamped.
    for (int i = 0; i < 4096; ++i) engine_publish_param_value(1, 0.5f);
    const double pub_write = peer_->send("counters").list("pub")[0];
    EXPECT_FLOAT_EQ(engine_publish_param_value(1, 3.0f), 1.0f);
    EXPECT_EQ(peer_->send("counters").list("pub")[0], pub_write);
}

TEST_F(BridgeService, StartingTheServiceClearsNamesAndTheApplicationRings) {
    engine_publish_slot_name(10, "Drive");
    engine_publish_finish();
    engine_publish_param_value(10, 0.5f);
    peer_->send("auto 10 0.5");
    const uint64_t seq = static_cast<uint64_t>(peer_->send("name 10").num("seq"));
    engine_start_ipc_server();  // already running: resets the fields only
    const PeerReply n = peer_->send("name 10");
    EXPECT_EQ(n.str("len"), "0");
    EXPECT_EQ(n.str("gen"), "0");
    const uint64_t after = static_cast<uint64_t>(n.num("seq"));
    EXPECT_EQ(after % 2, 0u);
    EXPECT_GT(after, seq);
    const PeerReply c = peer_->send("counters");
    EXPECT_EQ(c.list("auto"), (std::vector<double>{0, 0}));
    EXPECT_EQ(c.list("pub"), (std::vector<double>{0, 0}));
}

TEST_F(BridgeService, ClearingTheGraphIsRefusedWhileTheBridgeRenders) {
    ASSERT_EQ(render_owner(), RenderSource::Bridge);
    engine_clear_all_nodes();
    EXPECT_NE(harness_->module(kProbe), nullptr);
    engine_set_daw_mode(0);
    EXPECT_EQ(render_owner(), RenderSource::Device);
    engine_clear_all_nodes();
    EXPECT_EQ(harness_->module(kProbe), nullptr);
    probe_ = nullptr;
}

TEST_F(BridgeService, ChangingTheGraphWhileTheBridgeRendersIsSafe) {
    // The peer keeps blocks coming while the application republishes.
    std::atomic<bool> stop{false};
    std::thread host([&] {
        while (!stop.load()) block("128 48000 120 1 0 0 500");
    });
    for (int i = 0; i < 50; ++i) {
        harness_->add(100 + i, 3);
        harness_->publish();
        engine_clear_all_nodes();  // refused while the bridge renders
        harness_->remove(100 + i);
        harness_->publish();
        engine_set_master_volume(i % 2 ? 0.5f : 0.8f);
    }
    stop.store(true);
    host.join();
    EXPECT_NE(harness_->module(kProbe), nullptr);
    EXPECT_EQ(block("256 48000 120 0 0 0").str("done"), "1");
}

}  // namespace

namespace {

// The first frame at or after `from` above `level` in magnitude, or -1.
int64_t onset(const std::vector<double>& x, int64_t from, double level) {
    for (int64_t i = from; i < static_cast<int64_t>(x.size()); ++i)
        if (std::fabs(x[static_cast<size_t>(i)]) > level) return i;
    return -1;
}

}  // namespace

// Host input through the delays at each host rate, one pulse block on the
// left over a quiet bed that keeps the chain awake. Dual Delay with Ping
// Pong returns it first on the right after Time L (100 ms), then on the left
// after a further Time R (150 ms); Delay Multimode synced to the host's
// 120 BPM at Division 10 echoes it half a second later (at 192 kHz the
// longest delay, 95996 samples, is shorter). High Cut sits above every
// rate's band (its coefficient clamps at 1), so the edges arrive unsmeared.
TEST_F(BridgeService, HostInputThroughTheDelays) {
    constexpr int kIn = 10, kDelay = 11, kBlock = 256, kPulseBlock = 4;
    harness_->unwire(kProbe, 0, kOut, 0);
    harness_->unwire(kProbe, 0, kOut, 1);
    harness_->add(kIn, 13);
    harness_->wire(kIn, 0, kDelay, 0);
    harness_->wire(kIn, 1, kDelay, 1);
    harness_->wire(kDelay, 0, kOut, 0);
    harness_->wire(kDelay, 1, kOut, 1);
    // Renders 0.6 s at the rate; returns the left and right host outputs.
    auto pulse_response = [&](int rate) {
        return pulse_run(rate, static_cast<int>(0.6 * rate) / kBlock, kPulseBlock, "2 256 0.5 0.0001",
                         "2 256 0.0001 0.0001");
    };
    const int64_t at = kPulseBlock * kBlock;
    for (const int type : {259, 77}) {
        harness_->remove(kDelay);
        harness_->add(kDelay, type);
        harness_->wire(kIn, 0, kDelay, 0);
        harness_->wire(kIn, 1, kDelay, 1);
        harness_->wire(kDelay, 0, kOut, 0);
        harness_->wire(kDelay, 1, kOut, 1);
        using Params = std::vector<std::pair<int, float>>;
        const Params params =
            type == module_type::DualDelay
                ? Params{{1, 100.0f}, {4, 150.0f}, {7, 0.5f}, {8, 1.0f}, {15, 0.5f}, {11, 96000.0f}}
                : Params{{1, 1.0f}, {12, 1.0f}, {5, 0.0f}, {11, 0.5f}, {14, 96000.0f}};
        for (const auto& [i, v] : params) harness_->param(kDelay, i, v);
        harness_->publish({kProbe, kMidi, kIn, kDelay, kOut});
        for (const int rate : {44100, 48000, 96000, 192000}) {
            SCOPED_TRACE(std::to_string(type) + " at " + std::to_string(rate));
            const auto [l, r] = pulse_response(rate);
            ASSERT_EQ(onset(l, 0, 0.05), at) << "the dry pulse on the left, in its own block";
            if (type == module_type::DualDelay) {
                const int64_t tl = std::lround(0.1 * rate), tr = std::lround(0.15 * rate);
                EXPECT_EQ(onset(r, 0, 0.05), at + tl) << "first on the right";
                EXPECT_EQ(onset(l, at + kBlock, 0.05), at + tl + tr) << "then on the left";
            } else {
                EXPECT_EQ(onset(l, at + kBlock, 0.05), at + std::min<int64_t>(rate / 2, 95996)) << "the synced echo";
                EXPECT_LT(onset(r, 0, 0.05), 0) << "nothing on the right";
            }
        }
    }
}

// Host input through Tovra Reverb at each host rate: Spring Guitar, Tension
// 0.5, Mix 1 (smoothers snapped by a panic). A pulse block on both inputs
// comes back only after the 70 ms spring loop (its first samples are spread
// out by the allpass stages), on the left first (the right loop is 3 %
// longer), and the output stays finite.
TEST_F(BridgeService, HostInputThroughTheSpringReverb) {
    constexpr int kIn = 10, kReverb = 11, kBlock = 256, kPulseBlock = 4;
    harness_->unwire(kProbe, 0, kOut, 0);
    harness_->unwire(kProbe, 0, kOut, 1);
    harness_->add(kIn, 13);
    harness_->add(kReverb, 287);
    harness_->wire(kIn, 0, kReverb, 0);
    harness_->wire(kIn, 1, kReverb, 1);
    harness_->wire(kReverb, 0, kOut, 0);
    harness_->wire(kReverb, 1, kOut, 1);
    for (const auto& [i, v] : std::vector<std::pair<int, float>>{{1, 3.0f}, {20, 0.0f}, {5, 0.5f}, {23, 1.0f}})
        harness_->param(kReverb, i, v);
    harness_->publish({kProbe, kMidi, kIn, kReverb, kOut});
    for (const int rate : {44100, 48000, 96000, 192000}) {
        SCOPED_TRACE(rate);
        harness_->module(kReverb)->panic();
        const auto [l, r] =
            pulse_run(rate, static_cast<int>(0.3 * rate) / kBlock, kPulseBlock, "2 256 0.5 0.5", "2 256 0 0");
        const int64_t at = kPulseBlock * kBlock;
        const int64_t loop = static_cast<int64_t>(0.07 * rate);
        const int64_t first_l = onset(l, 0, 1e-6), first_r = onset(r, 0, 1e-6);
        EXPECT_GE(first_l, at + loop - 1) << "nothing before the loop delay";
        EXPECT_LT(first_l, at + loop + rate / 100);
        EXPECT_GT(first_r, first_l + loop / 50) << "the right loop is longer";
        for (double v : l) ASSERT_TRUE(std::isfinite(v));
        EXPECT_GT(onset(l, at + loop, 0.01), 0) << "a tail, not a trace";
    }
}

// Tone gains through the filter effects at each host rate: a 1 kHz sine
// through the Graphic EQ's 8-band 1 kHz slider at +-24 dB, and a sine at the
// Mutant Wah's "BP" centre (+10 dB, 3.1623), each against the same chain
// with the effect's Power off (which passes the input exactly).
TEST_F(BridgeService, HostRatesThroughTheGraphicEqAndTheWah) {
    constexpr int kSine = 10, kFx = 11, kBlock = 256;
    double hz = 1000.0, rate_hz = 48000.0;
    auto* sine = new tovra::test::ScriptedSource(
        [&](int, int64_t f) { return static_cast<float>(0.01 * std::sin(2.0 * M_PI * hz * static_cast<double>(f) / rate_hz)); }, 1);
    sine->armed = true;
    harness_->unwire(kProbe, 0, kOut, 0);
    harness_->unwire(kProbe, 0, kOut, 1);
    harness_->add_module(kSine, sine);
    const float wah_centre = 450.0f * tovra::fast_exp2(2.3f * 0.6f);
    const struct {
        int type;
        std::vector<std::pair<int, float>> params;
        double hz, want_db;
    } cases[] = {
        {170, {{1, 2.0f}, {14, 24.0f}}, 1000.0, 24.0},
        {170, {{1, 2.0f}, {14, -24.0f}}, 1000.0, -24.0},
        {264, {{1, 0.0f}, {4, 0.8f}, {5, 1.0f}, {8, 2.0f}, {9, 0.6f}}, wah_centre, 20.0 * std::log10(3.1623)},
    };
    for (const auto& c : cases) {
        harness_->remove(kFx);
        harness_->add(kFx, c.type);
        harness_->wire(kSine, 0, kFx, 0);
        harness_->wire(kFx, 0, kOut, 0);
        for (const auto& [i, v] : c.params) harness_->param(kFx, i, v);
        harness_->publish({kProbe, kMidi, kSine, kFx, kOut});
        hz = c.hz;
        for (const int rate : {44100, 48000, 96000, 192000}) {
            SCOPED_TRACE(std::to_string(c.type) + " at " + std::to_string(rate));
            rate_hz = rate;
            auto level = [&](float power) {
                harness_->param(kFx, 0, power);
                harness_->module(kFx)->panic();
                const std::string args = std::to_string(kBlock) + " " + std::to_string(rate) + " 120 0 0 0";
                std::vector<float> l;
                for (int b = 0; b < static_cast<int>(0.25 * rate) / kBlock; ++b) {
                    const PeerReply reply = block(args);
                    EXPECT_EQ(reply.str("done"), "1");
                    for (double v : reply.list("l")) l.push_back(static_cast<float>(v));
                }
                return tovra::test::tone_amplitude(l, l.size() / 2, hz, rate);
            };
            const double dry = level(0.0f);
            ASSERT_GT(dry, 0.001);
            EXPECT_NEAR(20.0 * std::log10(level(1.0f) / dry), c.want_db, 0.1);
        }
    }
}

// Host input through the four Air effects at each host rate, one pulse block
// over a quiet bed. Every one answers with a finite, audible output (Take
// Care at Dry/Wet 0.5, as its lines start 8192 ticks long); Clear
// Coat (Room 96, wet only) steps its network once every floor(rate / 44100)
// samples, so its first echo comes that many times later in frames.
TEST_F(BridgeService, HostInputThroughTheAirEffects) {
    constexpr int kIn = 10, kFx = 11, kBlock = 256, kPulseBlock = 4;
    harness_->unwire(kProbe, 0, kOut, 0);
    harness_->unwire(kProbe, 0, kOut, 1);
    harness_->add(kIn, 13);
    const int64_t at = kPulseBlock * kBlock;
    int64_t echo_44k = -1;
    for (const int type : {348, 346, 347, 345}) {
        harness_->remove(kFx);
        harness_->add(kFx, type);
        harness_->wire(kIn, 0, kFx, 0);
        harness_->wire(kIn, 1, kFx, 1);
        harness_->wire(kFx, 0, kOut, 0);
        harness_->wire(kFx, 1, kOut, 1);
        if (type == module_type::AirClearCoat) {
            harness_->param(kFx, 1, 0.0f);
            harness_->param(kFx, 2, 1.0f);
        }
        if (type == module_type::AirTakeCare) harness_->param(kFx, 8, 0.5f);
        harness_->publish({kProbe, kMidi, kIn, kFx, kOut});
        for (const int rate : {44100, 48000, 96000, 192000}) {
            SCOPED_TRACE(std::to_string(type) + " at " + std::to_string(rate));
            harness_->module(kFx)->panic();
            const auto [l, r] = pulse_run(rate, static_cast<int>(0.2 * rate) / kBlock, kPulseBlock, "2 256 0.5 0.5",
                                          "2 256 0.0001 0.0001");
            for (double v : l) ASSERT_TRUE(std::isfinite(v));
            for (double v : r) ASSERT_TRUE(std::isfinite(v));
            EXPECT_GT(onset(l, at, 0.01), 0) << "the pulse is heard";
            EXPECT_GT(onset(r, at, 0.01), 0);
            if (type == module_type::AirClearCoat) {
                const int64_t echo = onset(l, at, 0.001) - at;
                ASSERT_GT(echo, 0) << "nothing before the network's delay";
                const int64_t cycle_end = std::min(4, std::max(1, rate / 44100));
                if (rate == 44100) echo_44k = echo;
                else EXPECT_NEAR(static_cast<double>(echo), static_cast<double>(echo_44k * cycle_end), 2.0 * cycle_end);
            }
        }
    }
}

// Beat Mechanic on the host's transport at each host rate: 120 BPM, Interval
// 1/4, Grid 1/16, Gate 4, Chance 1, Mix Mode Gate. The host input is a
// staircase of 32-frame steps; each beat is silent while its first
// sixteenth is captured, then the slice repeats every sixteenth.
TEST_F(BridgeService, BeatMechanicStuttersOnTheHostTransport) {
    constexpr int kIn = 10, kStutter = 11, kBlock = 256, kStep = 32;
    harness_->unwire(kProbe, 0, kOut, 0);
    harness_->unwire(kProbe, 0, kOut, 1);
    harness_->add(kIn, 13);
    harness_->add(kStutter, 366);
    harness_->wire(kIn, 0, kStutter, 0);
    harness_->wire(kIn, 1, kStutter, 1);
    harness_->wire(kStutter, 0, kOut, 0);
    harness_->wire(kStutter, 1, kOut, 1);
    for (const auto& [i, v] : std::vector<std::pair<int, float>>{{1, 4.0f}, {3, 9.0f}, {8, 4.0f}, {7, 1.0f}, {15, 2.0f}})
        harness_->param(kStutter, i, v);
    harness_->publish({kProbe, kMidi, kIn, kStutter, kOut});
    auto level = [](int64_t step) { return 0.2 + 0.001 * static_cast<double>(step % 500); };
    for (const int rate : {44100, 48000, 96000, 192000}) {
        SCOPED_TRACE(rate);
        const int64_t beat = rate / 2;
        const int64_t slice = std::lround(beat / 4.0);
        const int blocks = static_cast<int>(beat * 3 / 2 / kBlock);
        std::vector<double> l;
        for (int b = -4; b < blocks; ++b) {
            for (int c = 0; c < kBlock / kStep; ++c) {
                const double v = level(std::max(b, 0) * (kBlock / kStep) + c);
                peer_->send("input 2 " + std::to_string(kStep) + " " + std::to_string(v) + " " + std::to_string(v));
            }
            // Four stopped blocks first wake the chain; then the host plays from beat 0.
            const bool play = b >= 0;
            const double at = play ? b * kBlock * 2.0 / rate : 0.0;
            char pos[64];
            std::snprintf(pos, sizeof pos, "%.17g", at);
            const PeerReply reply = block(std::to_string(kBlock) + " " + std::to_string(rate) + " 120 " +
                                          (play ? "1" : "0") + " 0 " + pos);
            ASSERT_EQ(reply.str("done"), "1");
            if (play) {
                const std::vector<double> bl = reply.list("l");
                l.insert(l.end(), bl.begin(), bl.end());
            }
        }
        ASSERT_GT(static_cast<int64_t>(l.size()), beat + slice);
        for (int64_t n = 0; n < slice; ++n) ASSERT_EQ(l[static_cast<size_t>(n)], 0.0) << n;
        // The first repetition is the captured input at a fixed gain.
        const double gain = l[static_cast<size_t>(slice)] / level(0);
        EXPECT_GT(gain, 0.1);
        for (int64_t j = 0; j < slice; ++j)
            ASSERT_NEAR(l[static_cast<size_t>(slice + j)], gain * level(j / kStep), 1e-6) << j;
        for (int64_t n = 2 * slice; n < beat - 2; ++n)
            ASSERT_EQ(l[static_cast<size_t>(n)], l[static_cast<size_t>(n - slice)]) << n;
        // The next beat grabs again.
        for (int64_t n = beat + 1; n < beat + slice - 1; ++n) ASSERT_EQ(l[static_cast<size_t>(n)], 0.0) << n;
        EXPECT_NE(l[static_cast<size_t>(beat + slice + 1)], 0.0);
    }
}

// Host input through the Multi Effect Engine's Stereo Flanger at each host
// rate: Depth 1, Rate 0.1 Hz, Mix 1, Width 0 (smoothers snapped by a panic),
// so the sweep starts near the middle of its 1 to 10 ms range. A pulse block
// on both inputs comes back on both outputs after that delay (1,056 samples
// and more at 192 kHz, beyond a line sized for 96 kHz), and not before.
TEST_F(BridgeService, HostInputThroughTheMultiEffectFlanger) {
    constexpr int kIn = 10, kFx = 11, kBlock = 256, kPulseBlock = 4;
    harness_->unwire(kProbe, 0, kOut, 0);
    harness_->unwire(kProbe, 0, kOut, 1);
    harness_->add(kIn, 13);
    harness_->add(kFx, 110);
    harness_->wire(kIn, 0, kFx, 0);
    harness_->wire(kIn, 1, kFx, 1);
    harness_->wire(kFx, 0, kOut, 0);
    harness_->wire(kFx, 1, kOut, 1);
    for (const auto& [i, v] :
         std::vector<std::pair<int, float>>{{1, 3.0f}, {52, 1.0f}, {5, 0.1f}, {18, 1.0f}, {40, 1.0f}, {47, 0.0f}})
        harness_->param(kFx, i, v);
    harness_->publish({kProbe, kMidi, kIn, kFx, kOut});
    for (const int rate : {44100, 48000, 96000, 192000}) {
        SCOPED_TRACE(rate);
        harness_->module(kFx)->panic();
        const auto [l, r] = pulse_run(rate, static_cast<int>(0.05 * rate) / kBlock, kPulseBlock, "2 256 0.5 0.5",
                                      "2 256 0 0");
        const int64_t at = kPulseBlock * kBlock;
        const double lfo = std::sin(2.0 * M_PI * 0.1 * at / rate);
        const double delay = rate * (0.001 + 0.0045 * (1.0 + lfo));
        for (const auto* ch : {&l, &r}) {
            EXPECT_NEAR(static_cast<double>(onset(*ch, 0, 0.05)), at + delay, 3.0 + 1e-4 * rate);
            for (double v : *ch) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

// The application holds one of the engine's locks for 50 ms at a time, again
// and again, while the host asks for blocks at its pace and automation waits
// in the ring: no block waits for a lock (a render that did would answer at
// least one block late per hold; the peer itself may be held up now and then
// on a loaded machine), and the automation arrives once the lock is free.
TEST_F(BridgeService, NoBlockWaitsForALockTheApplicationHolds) {
    engine_set_slot_target(9, kProbe, 1, 0.0f, 1.0f, 0);
    float value = 0.0f;
    for (const tovra::test::NamedLock& l : tovra::test::render_side_locks()) {
        SCOPED_TRACE(l.name);
        const uint64_t delayed = engine_get_lock_delayed_blocks();
        value += 0.25f;
        peer_->send("auto_fill 100 9 " + std::to_string(value));
        PeerReply bench;
        int holds = 0;
        {
            tovra::test::LockHolder holder(*l.lock);
            bench = serve("bench 256 300 " + std::to_string(std::chrono::microseconds(tovra::test::kLateBlock).count()),
                          60000);
            holder.stop();
            holds = holder.holds();
        }
        ASSERT_TRUE(bench.ok) << bench.line;
        EXPECT_GE(holds, 5);
        EXPECT_EQ(bench.num("timeouts"), 0.0);
        EXPECT_LT(bench.num("late") * 2, holds) << bench.line;
        EXPECT_EQ(engine_get_lock_delayed_blocks(), delayed);

        ASSERT_EQ(block("256 48000 120 0 0 0").str("done"), "1");
        int slots[256];
        float values[256];
        int applied = 0;
        for (int n; (n = engine_drain_applied_automation(slots, values, nullptr, 256)) > 0;) applied += n;
        EXPECT_EQ(applied, 100);
        EXPECT_EQ(probe_->last_param, (std::pair<int, float>{1, value}));
        peer_->send("drain_out");
    }
}
