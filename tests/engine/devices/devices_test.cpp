// The engine against a real JACK server: the audio stream renders the patch
// to JACK, and MIDI travels in from and out to JACK ports. The probe side is
// a plain JACK client of this process.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devices/jack_server.h"
#include "devices/log_capture.h"
#include "engine_globals.h"
#include "engine_graph.h"
#include "engine_log.h"
#include "io/controller_ring.h"
#include "io/midi_ports.h"
#include "lock_holder.h"
#include "render_harness.h"
#include "tests/support/engine/wait.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::wait_for;

using test::JackServer;
using test::LogCapture;
using test::RenderHarness;

// Runs the engine's audio stream and its MIDI ports against one jackd that a gtest environment
// starts before the first test, with a second JACK client observing the far end. A test in the
// Devices fixture builds a patch in a RenderHarness, opens the stream or routes a MIDI port, and
// then polls atomics filled by the probe's JACK callback or by a module inside the patch. Shutdown
// runs from the inside out: the fixture closes the engine's stream and ports, its probe client
// closes next, and the server stops last.
JackServer& server() {
    static JackServer s;
    return s;
}

bool& server_ok() {
    static bool ok = false;
    return ok;
}

std::string& server_problem() {
    static std::string why;
    return why;
}

class JackEnvironment : public ::testing::Environment {
public:
    // The result is stored instead of asserted, so where jackd cannot start, each Devices test
    // skips with the reason rather than failing.
    void SetUp() override { server_ok() = server().start(server_problem()); }
    void TearDown() override {
        engine_stop_audio();
        engine_close_midi_input();
        engine_close_midi_output();
        server().stop();
    }
};

// Registration happens during static initialization, but SetUp runs only inside RUN_ALL_TESTS.
// gtest takes ownership of the environment, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new JackEnvironment);

// The test's own JACK client: two audio inputs that record, a MIDI output
// that sends what the test queues and a MIDI input that records.
class Probe {
public:
    // 16384 frames are 64 periods of 256, about a third of a second at 48 kHz. Both capture
    // vectors are allocated at this size up front, so the callback never grows them.
    static constexpr int kCapture = 16384;

    Probe() {
        // JackNoStartServer makes the open fail instead of launching a server. A null client skips
        // the rest of the setup and shows up as ok() == false.
        client_ = jack_client_open("tovra_probe", JackNoStartServer, nullptr);
        if (!client_) return;
        in_l_ = jack_port_register(client_, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        in_r_ = jack_port_register(client_, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        midi_out_ = jack_port_register(client_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        midi_in_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        // The ports are registered and the callback is set before activation, because process()
        // may run on JACK's thread as soon as jack_activate is called and it uses the ports
        // without checking them.
        jack_set_process_callback(client_, &Probe::process, this);
        jack_activate(client_);
    }
    ~Probe() {
        if (client_) {
            // Deactivating first ends the callbacks, which hold a raw pointer to this object.
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    bool ok() const { return client_ != nullptr; }
    jack_client_t* client() { return client_; }

    // Nothing resets captured_, so a probe records one capture in its life. Once the buffers are
    // full the callback stops writing, and left() and right() can be read without a lock.
    void start_capture() { capturing_.store(true); }
    int captured() const { return captured_.load(); }
    const std::vector<float>& left() const { return left_; }
    const std::vector<float>& right() const { return right_; }

    void send_note_on(uint8_t note) {
        // The note is stored before the flag, so a callback that takes the flag finds the note.
        // Two calls before the next period send one message, carrying the later note.
        pending_note_.store(note);
        send_.store(true);
    }

    struct Received {
        std::vector<uint8_t> bytes;
    };
    int received_count() const { return received_count_.load(); }
    // i must be below received_count(); the entries beyond it may still be written by the
    // callback.
    const Received& received(int i) const { return received_[i]; }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Probe*>(arg);
        if (self->capturing_.load()) {
            const auto* l = static_cast<const float*>(jack_port_get_buffer(self->in_l_, frames));
            const auto* r = static_cast<const float*>(jack_port_get_buffer(self->in_r_, frames));
            int at = self->captured_.load();
            // The second condition drops whatever does not fit: at 256 frames the 64th period
            // fills the buffers exactly and later ones write nothing.
            for (jack_nframes_t i = 0; i < frames && at < kCapture; ++i, ++at) {
                self->left_[at] = l[i];
                self->right_[at] = r[i];
            }
            // The count is published after the samples, so a reader that sees n frames can read
            // all n.
            self->captured_.store(at);
        }
        void* out = jack_port_get_buffer(self->midi_out_, frames);
        // JACK needs a MIDI output buffer cleared in every cycle before it is written, whether or
        // not there is something to send.
        jack_midi_clear_buffer(out);
        // The exchange takes the request and clears it in one step, so each request goes out in a
        // single period, at frame 0.
        if (self->send_.exchange(false)) {
            const uint8_t msg[3] = {0x90, self->pending_note_.load(), 100};
            jack_midi_event_write(out, 0, msg, 3);
        }
        void* in = jack_port_get_buffer(self->midi_in_, frames);
        const uint32_t n = jack_midi_get_event_count(in);
        for (uint32_t i = 0; i < n; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, in, i) != 0) continue;
            const int at = self->received_count_.load();
            // received_ has 64 slots, and further messages are dropped. The bytes are filled in
            // before the count rises, for the same reason as with the audio.
            if (at >= 64) break;
            self->received_[at].bytes.assign(e.buffer, e.buffer + e.size);
            self->received_count_.store(at + 1);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* in_l_ = nullptr;
    jack_port_t* in_r_ = nullptr;
    jack_port_t* midi_out_ = nullptr;
    jack_port_t* midi_in_ = nullptr;
    std::atomic<bool> capturing_{false};
    std::atomic<int> captured_{0};
    std::vector<float> left_ = std::vector<float>(kCapture);
    std::vector<float> right_ = std::vector<float>(kCapture);
    std::atomic<bool> send_{false};
    std::atomic<uint8_t> pending_note_{60};
    Received received_[64];
    std::atomic<int> received_count_{0};
};

class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_ok()) GTEST_SKIP() << "jackd cannot start here: " << server_problem();
        ASSERT_TRUE(probe_.ok());
    }
    void TearDown() override {
        engine_stop_audio();
        engine_close_midi_input();
        engine_close_midi_output();
    }

    // Finds the first device or port whose whole name equals wanted, or returns -1. The callers
    // assert on that before using the index.
    static int index_of(int count, void (*name_of)(int, char*, int), const std::string& wanted) {
        char buf[256];
        for (int i = 0; i < count; ++i) {
            name_of(i, buf, sizeof buf);
            if (wanted == buf) return i;
        }
        return -1;
    }

    // gtest builds a new fixture for each test, so every test starts with a new client and
    // counters at zero. The probe outlives TearDown and is closed in the fixture's destructor.
    Probe probe_;
};

// The patch a user hears first: a sine into the audio output.
void build_sine_patch(RenderHarness& h) {
    // One voice, with the sine's single output wired to both inputs of the output node, so left
    // and right carry the same signal.
    engine_set_max_polyphony(1);
    h.add(1, 0);
    h.add(2, 3);
    h.wire(1, 0, 2, 0);
    h.wire(1, 0, 2, 1);
    h.publish();
}

TEST_F(Devices, JackIsListedAndOpensByItsName) {
    const int outputs = engine_get_audio_output_count();
    const int jack = index_of(outputs, &engine_get_audio_output_name, "Jack: system");
    ASSERT_GE(jack, 0);
    EXPECT_GE(index_of(engine_get_audio_input_count(), &engine_get_audio_input_name, "Jack: system"), 0);
    LogCapture log;
    ASSERT_EQ(engine_start_audio("Jack: system", 48000, 256), 1);
    EXPECT_TRUE(g_is_audio_running.load());
    EXPECT_EQ(g_audio_input_channels_active.load(), 2) << [&] {
        std::string all;
        for (const auto& l : log.lines()) all += "\n" + l.first;
        return all;
    }();
    EXPECT_TRUE(log.has(std::string(kInterfacePrefix) + "Audio stream started successfully.", 1));
    engine_stop_audio();
    // The second stop has to be a no-op: the count below expects the "stopped" line once after two
    // calls.
    engine_stop_audio();
    EXPECT_EQ(log.count(std::string(kInterfacePrefix) + "RtAudio stream stopped.", 1), 1);
    EXPECT_FALSE(g_is_audio_running.load());

    // An unknown name falls back to the default device, which is JACK's here.
    log.clear();
    ASSERT_EQ(engine_start_audio("No Such Card", 48000, 256), 1);
    EXPECT_TRUE(log.has("Audio device name match failed for 'No Such Card'; falling back to backend default.", 2));
}

// What the stream delivers to JACK is, sample for sample, what the offline
// render of the same patch produces.
TEST_F(Devices, StreamOnJackMatchesTheOfflineRender) {
    constexpr int kBlock = 256;
    // 6 seconds, or 1125 blocks and 288000 frames. The live stream starts rendering before the
    // probe is connected, so the capture begins at an unknown offset, and the reference must reach
    // well past it.
    constexpr int kOfflineBlocks = 48000 * 6 / kBlock;
    std::vector<float> offline_l, offline_r;
    {
        RenderHarness h;
        build_sine_patch(h);
        for (int b = 0; b < kOfflineBlocks; ++b) {
            const std::vector<float>& out = h.render(kBlock);
            for (int i = 0; i < kBlock; ++i) {
                // The harness returns interleaved stereo, so frame i sits at 2i and 2i + 1.
                offline_l.push_back(out[2 * i]);
                offline_r.push_back(out[2 * i + 1]);
            }
        }
    }
    float peak = 0.0f;
    for (float s : offline_l) peak = std::max(peak, std::fabs(s));
    ASSERT_GT(peak, 0.05f) << "the patch makes no sound";

    RenderHarness h;
    build_sine_patch(h);
    ASSERT_EQ(engine_start_audio("Jack: system", 48000, kBlock), 1);
    // The returned array ends with a null pointer and must be released with jack_free, so the
    // names are copied out first.
    const char** ports = jack_get_ports(probe_.client(), "^SorvantaDuderev.*:outport", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    ASSERT_NE(ports, nullptr);
    std::vector<std::string> names;
    for (int i = 0; ports[i]; ++i) names.push_back(ports[i]);
    jack_free(ports);
    ASSERT_EQ(names.size(), 2u);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(jack_connect(probe_.client(), names[0].c_str(), "tovra_probe:in_l"), 0);
    ASSERT_EQ(jack_connect(probe_.client(), names[1].c_str(), "tovra_probe:in_r"), 0);
    probe_.start_capture();
    ASSERT_TRUE(wait_for([&] { return probe_.captured() >= Probe::kCapture; }, 5000));
    // Stopped here because the harness is destroyed at the end of the test body, before TearDown
    // runs, and the stream must not render a patch that is gone.
    engine_stop_audio();

    // Every JACK period that reached the probe is a stretch of the offline
    // render, exactly, and the stretches follow each other in render order.
    // A loaded machine can miss a period (an xrun), so some may be absent.
    const std::vector<float>& live_l = probe_.left();
    const std::vector<float>& live_r = probe_.right();
    float live_peak = 0.0f;
    for (float v : live_l) live_peak = std::max(live_peak, std::fabs(v));
    ASSERT_GT(live_peak, 0.05f) << "nothing reached the JACK port";
    // Tells whether one captured period equals the offline render from frame o on, in both
    // channels. Offsets outside the render give false, so the caller may pass last + kBlock
    // without checking it.
    auto matches_at = [&](int chunk, int o) {
        if (o < 0 || o + kBlock > static_cast<int>(offline_l.size())) return false;
        for (int i = 0; i < kBlock; ++i) {
            const int at = chunk * kBlock + i;
            if (std::fabs(offline_l[o + i] - live_l[at]) > 1e-6f || std::fabs(offline_r[o + i] - live_r[at]) > 1e-6f)
                return false;
        }
        return true;
    };
    constexpr int kChunks = Probe::kCapture / kBlock;
    int matched = 0;
    int last = -1;
    bool in_order = true;
    for (int chunk = 0; chunk < kChunks; ++chunk) {
        bool silent = true;
        for (int i = 0; i < kBlock && silent; ++i) silent = live_l[chunk * kBlock + i] == 0.0f;
        if (silent) continue;  // before the connection took effect, or a missed period
        int found = -1;
        // The expected successor is tried first: after a match at 5120 that is 5376. A periodic
        // signal can match at several offsets, and the scan from 0 returns the earliest, which
        // could look like a step back.
        if (last >= 0 && matches_at(chunk, last + kBlock)) found = last + kBlock;
        for (int o = 0; found < 0 && o + kBlock <= static_cast<int>(offline_l.size()); ++o)
            if (matches_at(chunk, o)) found = o;
        if (found < 0 || found == last) continue;  // a missed period may repeat the last one
        if (found < last) in_order = false;
        last = found;
        ++matched;
    }
    // With 64 chunks at least 48 must match; silent and repeated periods use up the other 16.
    EXPECT_GE(matched, kChunks * 3 / 4) << "the JACK output is not the offline render";
    EXPECT_TRUE(in_order);
}

TEST_F(Devices, NoteFromAJackPortReachesMidiInRaw) {
    RenderHarness h;
    h.add(1, 127);
    h.add(2, 127);
    h.publish();
    const int port = index_of(engine_get_midi_input_count(), &engine_get_midi_input_name, "Jack: tovra_probe:midi_out");
    ASSERT_GE(port, 0);
    ASSERT_EQ(engine_set_node_midi_port(1, port), 1);
    ASSERT_EQ(engine_set_node_midi_port(2, port), 1);
    {
        SpinGuard g(g_audio_mutex);
        // Both nodes share one open port, so the map has a single entry whose use_count is 2.
        ASSERT_EQ(g_active_midi_ports.count(port), 1u);
        EXPECT_EQ(g_active_midi_ports[port]->use_count, 2);
    }
    h.render(256);
    probe_.send_note_on(64);
    bool arrived = false;
    ASSERT_TRUE(wait_for(
        [&] {
            // No audio stream runs in this test, so these calls are what moves the engine forward,
            // one block per poll.
            h.render(256);
            const MidiQueue& q = h.module(1)->midi_out[0];
            arrived = q.count == 1 && q.events[0].status == 0x90 && q.events[0].data1 == 64 && q.events[0].data2 == 100;
            // More than one event also ends the wait, leaving arrived false, so a duplicate fails
            // at once instead of timing out.
            return arrived || q.count > 1;
        },
        3000));
    EXPECT_TRUE(arrived);
    EXPECT_EQ(h.module(2)->midi_out[0].count, 1);

    // Unrouting one node keeps the port open for the other.
    ASSERT_EQ(engine_set_node_midi_port(1, -1), 1);
    {
        SpinGuard g(g_audio_mutex);
        ASSERT_EQ(g_active_midi_ports.count(port), 1u);
        EXPECT_EQ(g_active_midi_ports[port]->use_count, 1);
    }
}

TEST_F(Devices, MidiOutRawReachesAJackPort) {
    engine_init();
    RenderHarness h;
    const int port =
        index_of(engine_get_midi_output_count(), &engine_get_midi_output_name, "Jack: tovra_probe:midi_in");
    ASSERT_GE(port, 0);
    h.add(1, 14);
    h.add(2, 800);
    h.param(2, 0, static_cast<float>(port));
    h.wire(1, 0, 2, 0);
    h.publish();
    ASSERT_EQ(engine_set_node_midi_output_port(2, port), 1);
    h.render(256);
    // Sent first, so a clock message that got through would take slot 0 and upset the comparisons
    // below.
    engine_send_raw_midi(1, 0xF8, 0, 0);  // clock: never sent
    engine_send_raw_midi(1, 0x90, 60, 100);
    engine_send_raw_midi(1, 0xC0, 5, 0);
    h.render(256);
    ASSERT_TRUE(wait_for([&] { return probe_.received_count() >= 2; }, 3000));
    // The wait ends at the second message. These 30 ms, more than five periods, give an unwanted
    // third one time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(probe_.received_count(), 2);
    EXPECT_EQ(probe_.received(0).bytes, (std::vector<uint8_t>{0x90, 60, 100}));
    // A program change has one data byte, so the unused third argument must not reach the wire.
    EXPECT_EQ(probe_.received(1).bytes, (std::vector<uint8_t>{0xC0, 5}));
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

// Counts the blocks that reach it late: more than kLateBlock after the
// block's start (the render's own record).
class BlockClock : public Module {
public:
    BlockClock() {
        type_id = 9010;
        is_anchor = true;
    }
    void process(int, float) override {
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        // Time from the recorded start of the block to this module's turn, which includes any wait
        // for a lock in between.
        const int64_t waited = now - g_hid_state.block_start_ns.load(std::memory_order_acquire);
        if (waited > std::chrono::nanoseconds(test::kLateBlock).count()) late.fetch_add(1, std::memory_order_relaxed);
        blocks.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<int> late{0};
    std::atomic<int> blocks{0};
};

// The application holds one of the engine's locks for 50 ms at a time, again
// and again, while the stream renders on JACK: the device callback never
// waits for it (a render that did would be late at least once per hold), and
// no block is counted as delayed by a lock.
TEST_F(Devices, TheStreamNeverWaitsForALockTheApplicationHolds) {
    auto* clock = new BlockClock();
    RenderHarness h;
    build_sine_patch(h);
    h.add_module(3, clock);
    // The clock is listed ahead of the sine and the output.
    h.publish({3, 1, 2});
    ASSERT_EQ(engine_start_audio("Jack: system", 48000, 256), 1);
    ASSERT_TRUE(wait_for([&] { return clock->blocks.load() >= 20; }, 5000)) << "the stream renders no block";
    for (const test::NamedLock& l : test::render_side_locks()) {
        SCOPED_TRACE(l.name);
        const uint64_t delayed = engine_get_lock_delayed_blocks();
        clock->late.store(0);
        const int before = clock->blocks.load();
        int holds = 0;
        {
            test::LockHolder holder(*l.lock);
            // 20 holds of 50 ms take at least a second. The result is not checked here because the
            // hold count is asserted below.
            wait_for([&] { return holder.holds() >= 20; }, 10000);
            holder.stop();
            holds = holder.holds();
        }
        EXPECT_GE(holds, 20);
        // About 200 periods of 5.3 ms went by; a loaded machine may miss some.
        EXPECT_GT(clock->blocks.load() - before, 100);
        // With 20 holds at most 9 late blocks pass, which leaves room for scheduling hiccups,
        // while a render that waited would collect 20 or more.
        EXPECT_LT(clock->late.load() * 2, holds);
        EXPECT_EQ(engine_get_lock_delayed_blocks(), delayed);
    }
    // The stream must end before the harness and the clock go out of scope.
    engine_stop_audio();
}

}  // namespace
}  // namespace tovra
