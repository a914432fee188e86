// The bridge core through a recording fake host against the real engine,
// which runs in the driver process: block hand-over, arbitration between
// instances, host MIDI, slot automation both ways, names, and the log.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/shm_memory.h"
#include "bridge/shm_ring.h"
#include "bridge_core.h"
#include "fake_host.h"
#include "idle_thread.h"
#include "log.h"
#include "plugin_test_support.h"
#include "tests/support/engine/wait.h"

using namespace sorvanta;
using namespace sorvanta::test;
using namespace tovra::bridge;

namespace {

struct Dirs {
    std::string runtime = tovra::test::make_runtime_dir("plugin_core");
    std::string state = tovra::test::make_runtime_dir("plugin_state");
};

// One private runtime folder and one state folder for the whole program: the
// blocks are mapped and the log opened once per process.
Dirs& dirs() {
    static Dirs d = [] {
        Dirs x;
        ::setenv("XDG_RUNTIME_DIR", x.runtime.c_str(), 1);
        ::setenv("XDG_STATE_HOME", x.state.c_str(), 1);
        return x;
    }();
    return d;
}

class CleanUp : public ::testing::Environment {
public:
    void TearDown() override {
        std::system(("rm -rf '" + dirs().runtime + "' '" + dirs().state + "'").c_str());
    }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new CleanUp);

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int count_lines_with(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// A bridge instance with its fake host.
struct Instance {
    FakeHost host;
    std::unique_ptr<BridgeCore> core = std::make_unique<BridgeCore>(host);
    std::vector<float> left, right;

    // n-frame blocks; the output is appended to left and right.
    void run(int blocks, int n = 256) {
        std::vector<float> l(static_cast<size_t>(n)), r(static_cast<size_t>(n));
        float* out[2] = {l.data(), r.data()};
        for (int b = 0; b < blocks; ++b) {
            core->process(nullptr, out, n);
            left.insert(left.end(), l.begin(), l.end());
            right.insert(right.end(), r.begin(), r.end());
        }
    }
    std::vector<float> take_left() {
        std::vector<float> v;
        v.swap(left);
        right.clear();
        return v;
    }
};

class BridgeCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dirs();
        // Each test may run in a process of its own: map the blocks first.
        ASSERT_TRUE(ipc_init_control_block());
        ASSERT_TRUE(ipc_init_pipeline());
    }

    void start_engine() { engine_ = std::make_unique<EngineDriver>(dirs().runtime); }
    void stop_engine() { engine_.reset(); }
    EngineDriver& engine() { return *engine_; }

    static TovraControlBlock& control() { return *g_ipc_control.load(); }
    static TovraPipelineMemory& pipe() { return *g_ipc_pipeline.load(); }

    // Waits (up to 2 s) until the driver reports what `done` wants.
    template <typename F>
    static bool eventually(F done) {
        return tovra::test::wait_for(done, 2000);
    }

    std::unique_ptr<EngineDriver> engine_;
};

TEST_F(BridgeCoreTest, ForwardsEachHostBlockAndPlaysTheEngineSine) {
    start_engine();
    Instance a;
    ASSERT_TRUE(a.core->is_active());
    EXPECT_EQ(a.host.latency, 0);
    a.host.time = HostTimeInfo{133.0, 8.0, true};
    a.run(80);
    const std::vector<float> l = a.left, r = a.right;
    EXPECT_TRUE(a.core->connected());
    EXPECT_NEAR(tone_hz(l, 48000.0), 440.0, 2.0);
    EXPECT_NEAR(tone_hz(r, 48000.0), 440.0, 2.0);
    EXPECT_GT(rms(std::vector<float>(l.end() - 8192, l.end())), 0.02);
    EXPECT_EQ(a.core->blocks(), 80u);
    EXPECT_LE(a.core->spin_timeouts(), 2u);  // a loaded machine may miss the 8 ms budget once
    // The host's transport reached the engine.
    const PeerReply st = engine().send("state");
    EXPECT_EQ(st.str("playing"), "1");
    EXPECT_EQ(st.num("bpm"), 133.0);
    EXPECT_GE(st.num("served"), 80.0);
    EXPECT_EQ(control().frames.load(), 256u);
    EXPECT_EQ(control().sample_rate.load(), 48000.0);

    // One output channel connected: the right ring is still consumed.
    a.host.outputs = 1;
    a.take_left();
    a.run(4);
    EXPECT_EQ(peak_abs(a.right), 0.0);
    EXPECT_GT(peak_abs(a.left), 0.01);
    EXPECT_EQ(ring_queued(pipe().audio_out_r), ring_queued(pipe().audio_out_l));

    // The editor's status follows at the next idle pass.
    a.core->on_idle();
    EXPECT_EQ(a.core->editor_status(), EditorStatus::Connected);
}

TEST_F(BridgeCoreTest, WithoutTheEngineEveryBlockIsSilentAndWaits) {
    Instance a;
    EXPECT_TRUE(a.core->is_active());
    EXPECT_EQ(a.core->editor_status(), EditorStatus::Connecting);
    a.run(20);
    EXPECT_EQ(peak_abs(a.left), 0.0);
    EXPECT_FALSE(a.core->connected());
    EXPECT_EQ(a.core->blocks(), 0u);
    a.core->on_idle();
    EXPECT_EQ(a.core->editor_status(), EditorStatus::Waiting);

    // The engine arrives: the first block empties the rings and forwards.
    start_engine();
    a.take_left();
    a.run(60);
    EXPECT_TRUE(a.core->connected());
    EXPECT_NEAR(tone_hz(a.left, 48000.0), 440.0, 2.0);
    // And leaves again: silence from the next block on.
    stop_engine();
    a.take_left();
    a.run(5);
    EXPECT_EQ(peak_abs(a.left), 0.0);
    EXPECT_FALSE(a.core->connected());
}

TEST_F(BridgeCoreTest, ASecondInstanceIsSilentAndTakesOverWhenTheFirstIsDestroyed) {
    start_engine();
    auto a = std::make_unique<Instance>();
    Instance b;
    ASSERT_TRUE(a->core->is_active());
    EXPECT_TRUE(b.core->inactive());
    EXPECT_NE(a->core->instance_id(), b.core->instance_id());
    EXPECT_EQ(control().instance_id.load(), a->core->instance_id());
    a->run(40);
    b.run(40);
    EXPECT_EQ(peak_abs(b.left), 0.0);
    EXPECT_NEAR(tone_hz(a->left, 48000.0), 440.0, 2.0);
    b.core->on_idle();
    EXPECT_EQ(b.core->editor_status(), EditorStatus::Inactive);

    a.reset();
    EXPECT_EQ(control().instance_id.load(), 0u);
    b.core->on_idle();  // promotion
    EXPECT_TRUE(b.core->is_active());
    EXPECT_FALSE(b.core->inactive());
    b.take_left();
    b.run(60);
    EXPECT_NEAR(tone_hz(b.left, 48000.0), 440.0, 2.0);
    EXPECT_GE(count_lines_with(read_file(brlog_path()), "OnIdle: auto-promoted (singleton vacated, instance_id=" +
                                                           std::to_string(b.core->instance_id()) + ")"),
              1);
}

TEST_F(BridgeCoreTest, TakeOverMovesOwnershipAtOnceAndTheDisplacedOneGoesSilent) {
    start_engine();
    Instance a, b;
    a.run(10);
    b.core->take_over();
    EXPECT_EQ(control().instance_id.load(), b.core->instance_id());
    EXPECT_TRUE(b.core->is_active());
    const std::string line = "UI: Take Over claimed singleton (displaced id=" + std::to_string(a.core->instance_id()) +
                             ", my instance_id=" + std::to_string(b.core->instance_id()) + ")";
    EXPECT_EQ(count_lines_with(read_file(brlog_path()), line), 1);
    // Clicking again while owning does nothing and logs nothing.
    b.core->take_over();
    EXPECT_EQ(count_lines_with(read_file(brlog_path()), line), 1);

    const int64_t heartbeat = control().heartbeat_ms.load();
    a.take_left();
    a.run(3);
    EXPECT_EQ(peak_abs(a.left), 0.0);
    EXPECT_TRUE(a.core->inactive());
    EXPECT_EQ(control().heartbeat_ms.load(), heartbeat);  // the displaced one wrote nothing
    b.run(60);
    EXPECT_NEAR(tone_hz(b.left, 48000.0), 440.0, 2.0);
    // Destroying the inactive one leaves the owner field alone.
    a.core.reset();
    EXPECT_EQ(control().instance_id.load(), b.core->instance_id());
}

TEST_F(BridgeCoreTest, AnInstanceThatIsNotTheOwnerTouchesNoRing) {
    start_engine();
    Instance a, b;
    a.run(5);
    // a loses the field while the application is away, so it is neither
    // inactive nor connected when the application returns.
    engine().send("server 0");
    b.core->take_over();
    a.run(1);
    EXPECT_FALSE(a.core->connected());
    EXPECT_FALSE(a.core->inactive());
    engine().send("server 1");
    // Audio and MIDI queued for the owner stay where they are.
    const float samples[100] = {0.25f};
    ASSERT_EQ(ring_push_many(pipe().audio_out_l, samples, 100), 100);
    ASSERT_EQ(ring_push_many(pipe().audio_out_r, samples, 100), 100);
    const uint64_t read_l = pipe().audio_out_l.read.load(), midi_w = pipe().midi_ring.write.load();
    a.core->queue_midi(0, 0x90, 60, 100);
    a.run(1);
    EXPECT_TRUE(a.core->inactive());
    EXPECT_EQ(pipe().audio_out_l.read.load(), read_l);
    EXPECT_EQ(pipe().midi_ring.write.load(), midi_w);
    EXPECT_EQ(a.core->midi_queued(), 1);
    ring_drain(pipe().audio_out_l);
    ring_drain(pipe().audio_out_r);
}

TEST_F(BridgeCoreTest, HostMidiReachesDawToMidiInOrder) {
    start_engine();
    Instance a;
    a.run(2);
    a.core->queue_midi(40, 0x80, 60, 0);
    a.core->queue_midi(10, 0x90, 60, 100);
    a.core->queue_midi(10, 0x90, 64, 90);
    a.run(2);
    EXPECT_EQ(a.core->midi_queued(), 0);
    std::vector<std::vector<double>> got;
    ASSERT_TRUE(eventually([&] {
        const PeerReply r = engine().send("midi");
        for (auto& item : reply_items(r)) got.push_back(item);
        return got.size() >= 3;
    }));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::vector<double>{144, 60, 100}));
    EXPECT_EQ(got[1], (std::vector<double>{144, 64, 90}));
    EXPECT_EQ(got[2], (std::vector<double>{128, 60, 0}));
}

TEST_F(BridgeCoreTest, TheMidiQueueKeepsItsCapacityAndDropsTheNewest) {
    Instance a;  // no engine: everything stays queued
    for (int i = 0; i < kMidiQueueCapacity + 10; ++i) a.core->queue_midi(i % 7, 0x90, i % 128, 1);
    EXPECT_EQ(a.core->midi_queued(), kMidiQueueCapacity);
    EXPECT_EQ(a.core->midi_dropped(), 10u);
    a.core->reset();
    EXPECT_EQ(a.core->midi_queued(), 0);

    MidiQueue q(4);
    for (int off : {5, 1, 5, 0}) q.add(QueuedMidi{off, 0x90, static_cast<uint8_t>(off * 10 + q.size()), 0});
    EXPECT_FALSE(q.add(QueuedMidi{0, 0x90, 99, 0}));
    std::vector<int> order;
    for (; !q.empty(); q.pop()) order.push_back(q.front().data1);
    EXPECT_EQ(order, (std::vector<int>{3, 11, 50, 52}));  // by offset, equal offsets in arrival order
}

TEST_F(BridgeCoreTest, ASlotMoveReachesItsTargetAndEchoesOfApplicationMovesAreDropped) {
    start_engine();
    engine().send("target 12 1 1 -12 12 0");
    Instance a;
    a.run(2);
    a.core->on_param_change(12, 0.75, ParamSource::Host, 17);
    EXPECT_EQ(pipe().automation_ring.elements[(pipe().automation_ring.write.load() - 1) % kRingFrames].frame, 17);
    a.run(2);
    std::vector<std::vector<double>> applied;
    ASSERT_TRUE(eventually([&] {
        for (auto& item : reply_items(engine().send("applied"))) applied.push_back(item);
        return !applied.empty();
    }));
    EXPECT_EQ(applied.front(), (std::vector<double>{12, 0.75}));
    // Tune +6 semitones: the sine moves to 440 * 2^(1/2).
    a.take_left();
    a.run(80);
    EXPECT_NEAR(tone_hz(a.left, 48000.0), 440.0 * std::sqrt(2.0), 3.0);

    // The application moves slot 12 to 0.25: the host is told in one gesture.
    engine().send("publish 12 0.25");
    a.host.clear();
    a.core->on_idle();
    ASSERT_EQ(a.host.changes.size(), 1u);
    EXPECT_EQ(a.host.changes[0].slot, 12);
    EXPECT_FLOAT_EQ(a.host.changes[0].value, 0.25);
    EXPECT_EQ(a.host.calls, (std::vector<std::string>{"begin 12", "change 12", "end 12"}));
    EXPECT_FLOAT_EQ(a.core->param_value(12), 0.25);
    const uint64_t before = pipe().automation_ring.write.load();
    a.core->on_param_change(12, 0.2502, ParamSource::Host, 0);  // the host's echo
    EXPECT_EQ(pipe().automation_ring.write.load(), before);
    a.core->on_param_change(12, 0.2506, ParamSource::Host, 0);
    EXPECT_EQ(pipe().automation_ring.write.load(), before + 1);
    // The editor's own changes and slots out of range go nowhere.
    a.core->on_param_change(12, 0.9, ParamSource::Editor, 0);
    a.core->on_param_change(512, 0.9, ParamSource::Host, 0);
    EXPECT_EQ(pipe().automation_ring.write.load(), before + 1);
    // A value for slot 600 is consumed without effect.
    engine().send("publish 600 0.5");
    ring_push(pipe().published_values, ShmPublishedValue{600, 0, 0.5f, 0});
    a.host.clear();
    a.core->on_idle();
    EXPECT_TRUE(a.host.changes.empty());
    EXPECT_EQ(ring_queued(pipe().published_values), 0u);
}

TEST_F(BridgeCoreTest, RenamingFollowsTheGenerationAndKeepsEveryValue) {
    start_engine();
    Instance a;
    EXPECT_EQ(a.host.names[7], "Slot 0007");
    EXPECT_EQ(a.host.names[511], "Slot 0511");
    a.core->on_param_change(3, 0.9, ParamSource::Host, 0);
    a.run(2);  // the engine maps the pipeline when it serves its first block
    engine().send("name 3 Filter Cutoff");
    engine().send("name 4 ");
    engine().send("finish");
    a.host.clear();
    a.core->on_idle();
    EXPECT_EQ(a.host.names[3], "Filter Cutoff");
    EXPECT_EQ(a.host.names[4], "Slot 0004");
    EXPECT_EQ(a.host.names_set, kNumParams);
    EXPECT_EQ(a.host.count("details"), 1);
    EXPECT_FLOAT_EQ(a.core->param_value(3), 0.9);
    EXPECT_TRUE(a.host.changes.empty());
    // No new generation: nothing renamed, the host not told again.
    a.host.clear();
    a.core->on_idle();
    EXPECT_EQ(a.host.names_set, 0);
    EXPECT_EQ(a.host.count("details"), 0);
    // A new instance takes the published names at construction.
    Instance b;
    EXPECT_EQ(b.host.names[3], "Filter Cutoff");
    // "Refresh Names" only asks the host to re-read.
    a.host.clear();
    a.core->force_host_reload();
    EXPECT_EQ(a.host.count("details"), 1);
    EXPECT_EQ(a.host.names_set, 0);
    EXPECT_EQ(count_lines_with(read_file(brlog_path()), "ForceHostReload requested by user"), 1);
}

TEST_F(BridgeCoreTest, AStaleOwnerIsFreedOnlyAfter51MsAndTwoOfItsBlocks) {
    struct Case {
        int64_t age_ms;
        uint32_t frames;
        double rate;
        bool freed;
    };
    const Case cases[] = {
        {20, 256, 48000, false}, {60, 256, 48000, true},   {60, 4096, 44100, false},
        {150, 4096, 44100, false}, {200, 4096, 44100, true}, {60, 256, 0.0, true},
    };
    constexpr uint32_t kOther = 0x1234;
    for (const Case& c : cases) {
        control().instance_id.store(kOther);
        control().heartbeat_ms.store(wall_clock_ms());
        Instance b;
        ASSERT_TRUE(b.core->inactive());
        control().frames.store(c.frames);
        control().sample_rate.store(c.rate);
        control().heartbeat_ms.store(wall_clock_ms() - c.age_ms);
        b.core->on_idle();
        EXPECT_EQ(control().instance_id.load() == 0, c.freed)
            << c.age_ms << " ms, " << c.frames << " frames at " << c.rate;
        EXPECT_TRUE(b.core->inactive());  // promotion waits for the next pass
        b.core->on_idle();
        EXPECT_EQ(b.core->is_active(), c.freed);
        EXPECT_EQ(control().instance_id.load(), c.freed ? b.core->instance_id() : kOther);
    }
    control().instance_id.store(0);
    control().sample_rate.store(48000);
}

TEST_F(BridgeCoreTest, TheRenderThreadCountsAndTheIdlePassWritesTheDiagLine) {
    start_engine();
    Instance a;
    const std::string before = read_file(brlog_path());
    a.run(1024, 64);
    EXPECT_EQ(count_lines_with(read_file(brlog_path()), "DIAG sync:"), count_lines_with(before, "DIAG sync:"));
    // The engine's count of lock-delayed blocks, as its last answer left it.
    control().lock_delayed_blocks.store(7);
    a.core->on_idle();
    control().lock_delayed_blocks.store(0);
    const std::string after = read_file(brlog_path());
    EXPECT_EQ(count_lines_with(after, "DIAG sync: blocks=1024 "), 1 + count_lines_with(before, "DIAG sync: blocks=1024 "));
    // The sync line ends with the block size; the engine's counter follows on
    // a line of its own.
    const std::regex lines(R"(\d\d:\d\d:\d\d\.\d{3}  DIAG sync: blocks=1024 spin_timeouts=\d+ ring_over=\d+ )"
                           R"(ring_under=\d+ nFrames=64\n\d\d:\d\d:\d\d\.\d{3}  DIAG lock: lock_delayed=7\n$)");
    EXPECT_TRUE(std::regex_search(after, lines)) << after.substr(after.size() > 400 ? after.size() - 400 : 0);
    a.core->on_idle();
    EXPECT_EQ(read_file(brlog_path()), after);
    a.core->reset();
    EXPECT_EQ(a.core->blocks(), 0u);
}

// Holds the host's render thread 60 ms, far past the 8 ms budget, as a
// preempted host thread would be; says when the hold has begun.
std::atomic<bool> g_host_held{false};

void hold_host_thread(int) {
    g_host_held.store(true);
    timespec t{0, 60 * 1000 * 1000};
    while (::nanosleep(&t, &t) != 0) {
    }
}

TEST_F(BridgeCoreTest, AnAnswerThatCameWhileTheHostThreadWasHeldIsNoTimeout) {
    // This test plays the engine's half. Each block: the request is seen, the
    // host's thread is held past the 8 ms budget, and the answer comes
    // during the hold. The block then has its audio; it was not lost.
    struct sigaction sa {};
    sa.sa_handler = hold_host_thread;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    control().block_request.store(0);  // nothing left over from another test
    control().block_done.store(0);
    control().app_live.store(1);
    constexpr int kBlocks = 6;
    Instance a;
    const pthread_t host_thread = ::pthread_self();
    std::atomic<int> answered{0};
    std::thread engine_half([&] {
        for (int b = 0; b < kBlocks; ++b) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (control().block_request.load() != 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (control().block_request.load() != 1) return;
            g_host_held.store(false);
            ::pthread_kill(host_thread, SIGUSR1);
            // The answer comes while the host's thread is held.
            const auto held_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!g_host_held.load() && std::chrono::steady_clock::now() < held_by)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::vector<float> block(256, 0.25f);
            ring_push_many(pipe().audio_out_l, block.data(), 256);
            ring_push_many(pipe().audio_out_r, block.data(), 256);
            control().block_request.store(0);
            control().block_done.store(1);
            answered.fetch_add(1);
        }
    });
    a.run(kBlocks);
    engine_half.join();
    control().app_live.store(0);
    ::sigaction(SIGUSR1, &old, nullptr);

    ASSERT_EQ(answered.load(), kBlocks);
    EXPECT_EQ(a.core->spin_timeouts(), 0u);
    EXPECT_EQ(a.core->ring_under(), 0u);
    ASSERT_EQ(a.left.size(), static_cast<size_t>(kBlocks * 256));
    EXPECT_EQ(*std::min_element(a.left.begin(), a.left.end()), 0.25f);
}

TEST_F(BridgeCoreTest, AfterALateAnswerTheNextBlocksPlayTheirOwnAudio) {
    // This test plays the engine's half: block 0 gets no answer within the
    // budget, its answer comes afterwards, and every later block is answered
    // at once with a level of its own. A late block's frames must not push
    // every later block back by one.
    control().block_request.store(0);  // nothing left over from another test
    control().block_done.store(0);
    control().app_live.store(1);
    Instance a;
    a.run(1);
    EXPECT_EQ(a.core->spin_timeouts(), 1u);
    auto answer = [&](float level) {
        std::vector<float> block(256, level);
        ring_push_many(pipe().audio_out_l, block.data(), 256);
        ring_push_many(pipe().audio_out_r, block.data(), 256);
        control().block_request.store(0);
        control().block_done.store(1);
    };
    answer(0.9f);  // block 0's answer, late
    constexpr int kBlocks = 4;
    std::atomic<int> answered{0};
    std::thread engine_half([&] {
        for (int b = 1; b <= kBlocks; ++b) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (control().block_request.load() != 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (control().block_request.load() != 1) return;
            answer(0.1f * static_cast<float>(b));
            answered.fetch_add(1);
        }
    });
    a.run(kBlocks);
    engine_half.join();
    control().app_live.store(0);

    ASSERT_EQ(answered.load(), kBlocks);
    EXPECT_EQ(a.core->spin_timeouts(), 1u);
    ASSERT_EQ(a.left.size(), static_cast<size_t>((kBlocks + 1) * 256));
    ASSERT_EQ(a.right.size(), a.left.size());
    for (int b = 0; b <= kBlocks; ++b) {
        const float level = 0.1f * static_cast<float>(b);
        for (const std::vector<float>* channel : {&a.left, &a.right}) {
            const auto first = channel->begin() + b * 256;
            EXPECT_EQ(*std::min_element(first, first + 256), level) << "block " << b;
            EXPECT_EQ(*std::max_element(first, first + 256), level) << "block " << b;
        }
    }
    EXPECT_EQ(a.core->ring_over(), 256u);  // the dropped late block, once
    EXPECT_EQ(ring_queued(pipe().audio_out_l), 0u);
    EXPECT_EQ(ring_queued(pipe().audio_out_r), 0u);
}

TEST_F(BridgeCoreTest, OfflineRenderEmptiesTheRingsOnceAndTheStuckFlagIsCleared) {
    start_engine();
    Instance a;
    a.run(4);
    const float junk[300] = {};
    ring_push_many(pipe().audio_out_l, junk, 300);
    ring_push_many(pipe().audio_out_r, junk, 300);
    a.host.is_offline = true;
    a.run(1);
    EXPECT_EQ(ring_queued(pipe().audio_out_l), 0u);  // the block took exactly its own frames
    EXPECT_EQ(control().is_offline_rendering.load(), 1);
    EXPECT_EQ(engine().send("state").str("offline"), "1");
    // The host stops calling after the render: the idle pass clears the
    // flag once the heartbeat is 251 ms old.
    a.core->on_idle();
    EXPECT_EQ(control().is_offline_rendering.load(), 1);
    control().heartbeat_ms.store(wall_clock_ms() - 300);
    a.core->on_idle();
    EXPECT_EQ(control().is_offline_rendering.load(), 0);
    EXPECT_GE(count_lines_with(read_file(brlog_path()), "OnIdle: cleared stuck is_offline_rendering"), 1);
}

TEST_F(BridgeCoreTest, OneIdleThreadServesEveryInstanceAndCarriesOutCommands) {
    start_engine();
    auto a = std::make_unique<Instance>();
    auto b = std::make_unique<Instance>();
    IdleCommands ca, cb;
    EXPECT_FALSE(idle_thread::running());
    idle_thread::register_core(a->core.get(), &ca);
    idle_thread::register_core(b->core.get(), &cb);
    EXPECT_TRUE(idle_thread::running());
    cb.take_over.store(true);
    EXPECT_TRUE(eventually([&] { return control().instance_id.load() == b->core->instance_id(); }));
    const unsigned long long passes = idle_thread::passes();
    EXPECT_TRUE(eventually([&] { return idle_thread::passes() >= passes + 3; }));
    idle_thread::unregister_core(a->core.get());
    EXPECT_TRUE(idle_thread::running());
    idle_thread::unregister_core(b->core.get());
    EXPECT_FALSE(idle_thread::running());
}

// The log in a fresh process each: where it goes and what it refuses.
int run_probe(const std::string& state_home, const std::string& home) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (state_home.empty()) ::unsetenv("XDG_STATE_HOME");
        else ::setenv("XDG_STATE_HOME", state_home.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::execl(SORVANTA_LOG_PROBE, SORVANTA_LOG_PROBE, "probe line", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(BridgeLog, PrivateFolderAndFileAndNoFollowedLink) {
    const std::string root = tovra::test::make_runtime_dir("plugin_log");
    // Default: ~/.local/state/SorvantaBridge, folder 0700, file 0600.
    run_probe("", root);
    const std::string file = root + "/.local/state/SorvantaBridge/sorvantabridge.log";
    struct stat fs {}, ds {};
    ASSERT_EQ(::stat(file.c_str(), &fs), 0);
    ASSERT_EQ(::stat((root + "/.local/state/SorvantaBridge").c_str(), &ds), 0);
    EXPECT_EQ(fs.st_mode & 0777, 0600u);
    EXPECT_EQ(ds.st_mode & 0777, 0700u);
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("\n=== SorvantaBridge session start ===\n"), 0u);
    EXPECT_NE(text.find("  probe line\n"), std::string::npos);
    // hh:mm:ss.mmm, two spaces, the message.
    const size_t line = text.find("  probe line");
    const std::string stamp = text.substr(line - 12, 12);
    EXPECT_EQ(stamp[2], ':');
    EXPECT_EQ(stamp[5], ':');
    EXPECT_EQ(stamp[8], '.');
    run_probe("", root);
    EXPECT_EQ(count_lines_with(read_file(file), "session start"), 2);  // appended

    // A planted link is not followed; nothing falls back to /tmp.
    const std::string state = root + "/state";
    ::mkdir(state.c_str(), 0700);
    ::mkdir((state + "/SorvantaBridge").c_str(), 0700);
    const std::string victim = root + "/victim";
    { std::ofstream(victim) << "keep\n"; }
    ASSERT_EQ(::symlink(victim.c_str(), (state + "/SorvantaBridge/sorvantabridge.log").c_str()), 0);
    run_probe(state, root);
    EXPECT_EQ(read_file(victim), "keep\n");
    // A folder link is not followed either.
    const std::string state2 = root + "/state2";
    ::mkdir(state2.c_str(), 0700);
    ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (state2 + "/SorvantaBridge").c_str()), 0);
    ::mkdir((root + "/elsewhere").c_str(), 0700);
    run_probe(state2, root);
    struct stat es {};
    EXPECT_NE(::stat((root + "/elsewhere/sorvantabridge.log").c_str(), &es), 0);
    std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
