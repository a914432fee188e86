// Port lists, shared ports, identity swaps and the MIDI-out worker, on a fake
// port system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "devices/log_capture.h"
#include "engine_graph.h"
#include "io/midi_ports.h"
#include "render_harness.h"
#include "tests/support/engine/wait.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::wait_for;

using test::LogCapture;

// Checks how the engine lists, opens, shares and closes MIDI ports, using a fake port system so
// that no device is needed. A test sets the fake's names, calls the count function to make the
// engine list them again, then routes nodes to indexes and compares the fake's open counters with
// the engine's port maps and routing tables. Output tests also start the worker through
// engine_init, push into the MIDI-out ring and read the bytes the fake recorded. The engine's maps
// are read under g_audio_mutex; the record of sent bytes has the fake's own mutex, because the
// worker thread writes it.
struct Sent {
    std::vector<uint8_t> bytes;
};

// A port system whose ports the test lists, breaks and watches.
class FakeMidi : public MidiBackend {
public:
    // Port numbers run through names first and then hidden, so with one listed name hidden[0] is
    // port 1. A reopen shows as opens rising while open_now stays the same, since opens never
    // falls.
    struct Side {
        std::vector<std::string> names;   // what a listing shows (without the API prefix)
        std::vector<std::string> hidden;  // ports that exist beyond the listed ones
        std::map<int, int> fail_opens;    // port -> number of opens that fail
        std::map<int, int> opens;         // port -> successful opens
        int open_now = 0;                 // ports currently open
    };

    // Counts itself in and out through its lifetime, so open_now tells a test whether the engine
    // really destroyed the handle. It refers to the fake's Side and must be gone before the fake
    // is.
    class In : public MidiInHandle {
    public:
        explicit In(Side& s) : side_(s) { ++side_.open_now; }
        ~In() override { --side_.open_now; }

    private:
        Side& side_;
    };

    // The destructor sets an atomic flag because the last reference may be dropped on the worker
    // thread while the test thread polls for it.
    class Out : public MidiOutHandle {
    public:
        Out(FakeMidi& f, int port) : fake_(f), port_(port) { ++fake_.out.open_now; }
        ~Out() override {
            --fake_.out.open_now;
            fake_.out_destroyed.store(true);
        }
        // Raises in_send before waiting, so a test can tell that the worker is inside the call.
        // The wait releases the mutex, which lets the test take it to clear hold_send. The bytes
        // are copied because the pointer belongs to the caller.
        void send(const uint8_t* bytes, size_t count) override {
            std::unique_lock<std::mutex> lk(fake_.mutex);
            fake_.in_send.store(true);
            fake_.cv.wait(lk, [this] { return !fake_.hold_send; });
            fake_.sent.push_back({port_, std::vector<uint8_t>(bytes, bytes + count)});
            fake_.in_send.store(false);
            fake_.cv.notify_all();
        }

    private:
        FakeMidi& fake_;
        int port_;
    };

    // Hidden ports are left out, and an empty name stays empty instead of turning into a bare
    // prefix.
    void enumerate(bool output, std::vector<MidiPortSlot>& ports) override {
        const Side& s = output ? out : in;
        for (size_t i = 0; i < s.names.size(); ++i)
            ports.push_back({s.names[i].empty() ? "" : "Fake: " + s.names[i], 0, static_cast<unsigned>(i)});
    }
    // Accepts hidden ports as well as listed ones: with one of each the total is 2, so index 1
    // resolves and index 7 does not.
    bool resolve(bool output, int index, MidiPortSlot& where) override {
        const Side& s = output ? out : in;
        const int total = static_cast<int>(s.names.size() + s.hidden.size());
        if (index < 0 || index >= total) return false;
        where.api = 0;
        where.local = static_cast<unsigned>(index);
        return true;
    }
    // Each refused attempt uses up one of the port's fail_opens, so 1 lets a retry succeed and 2
    // defeats the retry as well. The name is looked up at the moment of opening, which is how an
    // index can turn out to belong to another device than before.
    bool try_open(Side& s, unsigned local, std::string& name) {
        const int port = static_cast<int>(local);
        if (s.fail_opens[port] > 0) {
            --s.fail_opens[port];
            return false;
        }
        const size_t n = s.names.size();
        if (local < n) name = "Fake: " + s.names[local];
        else if (local - n < s.hidden.size()) name = "Fake: " + s.hidden[local - n];
        else return false;
        ++s.opens[port];
        return true;
    }
    // An input handle passes to the engine as a raw pointer, and open_now falls only when the
    // engine deletes it. Outputs are shared pointers, so a send in progress can keep one alive.
    MidiInHandle* open_input(const MidiPortSlot& where, int, std::string& name) override {
        return try_open(in, where.local, name) ? new In(in) : nullptr;
    }
    std::shared_ptr<MidiOutHandle> open_output(const MidiPortSlot& where, std::string& name) override {
        if (!try_open(out, where.local, name)) return nullptr;
        return std::make_shared<Out>(*this, static_cast<int>(where.local));
    }

    Side in, out;
    std::mutex mutex;
    std::condition_variable cv;
    bool hold_send = false;
    std::atomic<bool> in_send{false};
    std::atomic<bool> out_destroyed{false};
    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
};

// Gives 0 for a port with no entry in the map, so a closed port and an unused one read the same.
int use_count(std::unordered_map<int, SharedMidiPort*>& ports, int port) {
    SpinGuard g(g_audio_mutex);
    auto it = ports.find(port);
    return it == ports.end() ? 0 : it->second->use_count;
}

// Returns -100 when the node has no entry at all, which keeps that apart from a stored -1, the
// routing of a node that was detached or whose open failed.
int routed(std::unordered_map<int, int>& routing, int node) {
    SpinGuard g(g_audio_mutex);
    auto it = routing.find(node);
    return it == routing.end() ? -100 : it->second;
}

class MidiPorts : public ::testing::Test {
protected:
    // Closing the output stops the worker, so nothing else is popping while leftover messages are
    // drained here. The fake is installed only after ports from earlier tests have been closed.
    void SetUp() override {
        engine_close_midi_input();
        engine_close_midi_output();
        uint64_t stale;
        while (g_midi_out_ring.pop(stale)) {
        }
        set_midi_backend_for_testing(&fake);
    }
    // Ports must close while the fake still exists, because their handles update its counters when
    // destroyed.
    void TearDown() override {
        engine_close_midi_input();
        engine_close_midi_output();
        set_midi_backend_for_testing(nullptr);
    }
    FakeMidi fake;
    LogCapture log;
};

TEST(MidiHygiene, BlanksLaterDuplicatesAndLogsTheEnumeration) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> after;
        std::string line;
        // Duplicates are blanked in place, not erased, so the later entries keep their indexes. In
        // the third case the "A" at 2 and at 4 are blanked, giving 2 ghosts; entry 3 was empty
        // already and is not counted. Blanking also raises the log level from 1 to 2.
        int level;
    } cases[] = {
        {{}, {}, "MIDI input enumeration:", 1},
        {{"A", "B"}, {"A", "B"}, "MIDI input enumeration: [0] A [1] B", 1},
        {{"A", "B", "A", "", "A"},
         {"A", "B", "", "", ""},
         "MIDI input enumeration: [0] A [1] B [2] (blank) [3] (blank) [4] (blank)  \xE2\x80\x94 2 ghost duplicate(s) "
         "blanked (held-open-across-replug)",
         2},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::vector<std::string> names = c.names;
        tvo_midi_cache_hygiene(names, "input");
        EXPECT_EQ(names, c.after);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].first, c.line);
        EXPECT_EQ(log.lines()[0].second, c.level);
    }
}

// The application lists the inputs and the outputs on two threads at once
// (beside a load), each reporting the MIDI APIs that do not start: however
// the two threads meet, each API and direction is reported once.
TEST(MidiListing, AnUnavailableApiIsReportedOnceWhenBothDirectionsListAtOnce) {
    constexpr int kApis = 12;  // more than RtMidi knows: unknown numbers share one slot
    std::vector<int> reports[2];
    std::atomic<int> ready{0};
    // Each thread waits until both have arrived, so the first calls overlap as much as possible.
    // It keeps only the API numbers for which its own call was told to report.
    auto list = [&ready](bool output, std::vector<int>& firsts) {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        for (int round = 0; round < 50; ++round)
            for (int api = 0; api < kApis; ++api)
                if (first_unavailable_report(output, api)) firsts.push_back(api);
    };
    std::thread inputs(list, false, std::ref(reports[0]));
    std::thread outputs(list, true, std::ref(reports[1]));
    inputs.join();
    outputs.join();
    for (bool output : {false, true}) {
        // A repeated number makes the list longer than its set. The test does not demand a report
        // for each number, since the unknown ones share a slot and only the first of them can get
        // one.
        std::vector<int>& firsts = reports[output ? 1 : 0];
        const std::set<int> distinct(firsts.begin(), firsts.end());
        EXPECT_EQ(distinct.size(), firsts.size()) << "an API reported twice, output " << output;
        for (int api = 0; api < kApis; ++api) EXPECT_FALSE(first_unavailable_report(output, api));
    }
}

TEST_F(MidiPorts, ListsNamesAndCopiesThemLikeEveryNameGetter) {
    fake.in.names = {"Keys", "Pads", "Keys"};
    ASSERT_EQ(engine_get_midi_input_count(), 3);
    EXPECT_TRUE(log.has("MIDI input enumeration: [0] Fake: Keys [1] Fake: Pads [2] (blank)  \xE2\x80\x94 1 ghost "
                        "duplicate(s) blanked (held-open-across-replug)",
                        2));
    char buf[16];
    // Filling with 'x' makes the zero padding visible: "Fake: Pads" takes bytes 0 to 9, so 10 to
    // 15 must have been cleared.
    std::memset(buf, 'x', sizeof buf);
    engine_get_midi_input_name(1, buf, sizeof buf);
    EXPECT_STREQ(buf, "Fake: Pads");
    for (size_t i = std::strlen(buf); i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0);
    engine_get_midi_input_name(2, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    // Index 3 is one past the list and gives an empty string, just as the blanked duplicate at
    // index 2 does.
    engine_get_midi_input_name(3, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    engine_get_midi_input_name(0, buf, 5);
    EXPECT_STREQ(buf, "Fake");
    std::memset(buf, 'x', sizeof buf);
    engine_get_midi_input_name(0, buf, 1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'x');
    engine_get_midi_input_name(0, buf, 0);
    EXPECT_EQ(buf[1], 'x');
}

TEST_F(MidiPorts, TwoNodesShareOnePortWithAUseCount) {
    fake.in.names = {"Keys"};
    ASSERT_EQ(engine_get_midi_input_count(), 1);
    EXPECT_EQ(engine_set_node_midi_port(1, 0), 1);
    EXPECT_EQ(engine_set_node_midi_port(2, 0), 1);
    EXPECT_EQ(fake.in.opens[0], 1);
    EXPECT_EQ(fake.in.open_now, 1);
    EXPECT_EQ(use_count(g_active_midi_ports, 0), 2);

    // Routing again to the port in use changes nothing.
    EXPECT_EQ(engine_set_node_midi_port(2, 0), 1);
    EXPECT_EQ(fake.in.opens[0], 1);
    EXPECT_EQ(use_count(g_active_midi_ports, 0), 2);

    // Routing to -1 detaches the node and counts as success. The port stays open while the count
    // goes from 2 to 1 and closes when it reaches 0.
    EXPECT_EQ(engine_set_node_midi_port(1, -1), 1);
    EXPECT_EQ(routed(g_node_midi_routing, 1), -1);
    EXPECT_EQ(fake.in.open_now, 1);
    EXPECT_EQ(use_count(g_active_midi_ports, 0), 1);
    EXPECT_EQ(engine_set_node_midi_port(2, -1), 1);
    EXPECT_EQ(fake.in.open_now, 0);
    EXPECT_EQ(use_count(g_active_midi_ports, 0), 0);
}

TEST_F(MidiPorts, MovingANodeReleasesItsPreviousPort) {
    fake.in.names = {"Keys", "Pads"};
    engine_get_midi_input_count();
    ASSERT_EQ(engine_set_node_midi_port(1, 0), 1);
    ASSERT_EQ(engine_set_node_midi_port(1, 1), 1);
    // The old port had one holder, so moving that node away must close it as well as open the new
    // one.
    EXPECT_EQ(use_count(g_active_midi_ports, 0), 0);
    EXPECT_EQ(use_count(g_active_midi_ports, 1), 1);
    EXPECT_EQ(fake.in.open_now, 1);
    EXPECT_EQ(routed(g_node_midi_routing, 1), 1);
}

TEST_F(MidiPorts, RemovingTheLastNodeClosesThePort) {
    fake.in.names = {"Keys"};
    test::RenderHarness h;
    h.add(5, 127);
    h.add(6, 127);
    engine_get_midi_input_count();
    ASSERT_EQ(engine_set_node_midi_port(5, 0), 1);
    ASSERT_EQ(engine_set_node_midi_port(6, 0), 1);
    // The node is removed without being routed to -1 first, so the removal itself has to give up
    // its hold on the port.
    h.remove(5);
    EXPECT_EQ(use_count(g_active_midi_ports, 0), 1);
    h.remove(6);
    EXPECT_EQ(fake.in.open_now, 0);
}

// The index keeps its number but now names another device: the old port is
// retired, the new one opened, and its holders carry over.
TEST_F(MidiPorts, IdentitySwapReopensAndKeepsTheHolders) {
    fake.in.names = {"Keys"};
    engine_get_midi_input_count();
    ASSERT_EQ(engine_set_node_midi_port(1, 0), 1);
    ASSERT_EQ(engine_set_node_midi_port(2, 0), 1);

    fake.in.names = {"Drums", "Keys"};  // "Keys" is still listed, so the rescan keeps its port
    ASSERT_EQ(engine_get_midi_input_count(), 2);
    EXPECT_EQ(fake.in.open_now, 1);

    // Node 1 is already on index 0, but the open port is named "Keys" and the index now stands for
    // "Drums", so this call reopens instead of doing nothing. The count stays 2 because node 1 was
    // one of the holders.
    EXPECT_EQ(engine_set_node_midi_port(1, 0), 1);
    EXPECT_EQ(fake.in.opens[0], 2);
    EXPECT_EQ(fake.in.open_now, 1);
    EXPECT_EQ(use_count(g_active_midi_ports, 0), 2);
    EXPECT_EQ(routed(g_node_midi_routing, 2), 0);

    // A third node joins through the same kind of swap and adds itself.
    fake.in.names = {"Synth", "Drums"};
    // "Drums" is still listed, now at index 1, so the rescan keeps the port open under index 0.
    // Routing node 3 then swaps it for "Synth": two holders carry over and node 3 makes three.
    engine_get_midi_input_count();
    EXPECT_EQ(engine_set_node_midi_port(3, 0), 1);
    EXPECT_EQ(use_count(g_active_midi_ports, 0), 3);
}

TEST_F(MidiPorts, FailingOpenIsRetriedOnceThenReported) {
    fake.in.names = {"Keys", "Pads"};
    engine_get_midi_input_count();
    ASSERT_EQ(engine_set_node_midi_port(1, 1), 1);

    fake.in.fail_opens[0] = 1;  // the retry succeeds
    EXPECT_EQ(engine_set_node_midi_port(2, 0), 1);
    EXPECT_EQ(fake.in.opens[0], 1);

    fake.in.fail_opens[0] = 2;
    // Node 2 must let go of port 0 first. Otherwise node 1 would join the port that is already
    // open and the two failures would never be used.
    engine_set_node_midi_port(2, -1);
    log.clear();
    EXPECT_EQ(engine_set_node_midi_port(1, 0), 0);
    EXPECT_TRUE(log.has("Failed to open requested MIDI port (after retry).", 2));
    EXPECT_EQ(routed(g_node_midi_routing, 1), -1);
    EXPECT_EQ(use_count(g_active_midi_ports, 1), 0);  // its previous port was released
    EXPECT_EQ(fake.in.open_now, 0);
}

TEST_F(MidiPorts, FailedSwapLeavesTheHoldersWithoutAPort) {
    fake.in.names = {"Keys"};
    engine_get_midi_input_count();
    ASSERT_EQ(engine_set_node_midi_port(1, 0), 1);
    ASSERT_EQ(engine_set_node_midi_port(2, 0), 1);
    fake.in.names = {"Drums", "Keys"};
    engine_get_midi_input_count();
    fake.in.fail_opens[0] = 2;
    log.clear();
    EXPECT_EQ(engine_set_node_midi_port(1, 0), 0);
    EXPECT_TRUE(log.has("MIDI identity swap: stale port retired but fresh open FAILED after retry; holders released "
                        "until reassert.",
                        2));
    EXPECT_EQ(fake.in.open_now, 0);
    // The node that asked for the swap is set to -1, while the other holder keeps its index with
    // no open port behind it.
    EXPECT_EQ(routed(g_node_midi_routing, 1), -1);
    EXPECT_EQ(routed(g_node_midi_routing, 2), 0);  // keeps its index, receives nothing
}

TEST_F(MidiPorts, IndexBeyondTheListOpensWhatTheBackendHas) {
    fake.in.names = {"Keys"};
    fake.in.hidden = {"Late"};
    engine_get_midi_input_count();
    // Index 1 lies past the one-name list but the backend resolves it, and the stored name is the
    // one reported by the open.
    EXPECT_EQ(engine_set_node_midi_port(1, 1), 1);
    {
        SpinGuard g(g_audio_mutex);
        ASSERT_EQ(g_active_midi_ports.count(1), 1u);
        EXPECT_EQ(static_cast<OpenMidiPort*>(g_active_midi_ports[1])->name, "Fake: Late");
    }
    EXPECT_EQ(engine_set_node_midi_port(2, 7), 0);
    EXPECT_TRUE(log.has("Failed to open requested MIDI port (after retry).", 2));
}

TEST_F(MidiPorts, RescanRetiresPortsThatVanished) {
    fake.in.names = {"Keys", "Pads"};
    engine_get_midi_input_count();
    ASSERT_EQ(engine_set_node_midi_port(1, 0), 1);
    ASSERT_EQ(engine_set_node_midi_port(2, 1), 1);
    // "Pads" moves from index 1 to 0, yet its port survives, because the rescan looks for the
    // port's name in the list and not for its old position. Only "Keys" is retired.
    fake.in.names = {"Pads"};
    log.clear();
    EXPECT_EQ(engine_get_midi_input_count(), 1);
    EXPECT_TRUE(log.has("MIDI input: retired orphaned/ghost handle(s) during rescan.", 2));
    EXPECT_EQ(fake.in.open_now, 1);
    EXPECT_EQ(routed(g_node_midi_routing, 1), 0);  // keeps its index

    fake.in.names = {};
    engine_get_midi_input_count();
    EXPECT_EQ(fake.in.open_now, 0);
    // Both ports are gone by now, so another scan has nothing to retire and must not log the
    // message again.
    log.clear();
    engine_get_midi_input_count();
    EXPECT_FALSE(log.has("MIDI input: retired orphaned/ghost handle(s) during rescan.", 2));
}

TEST_F(MidiPorts, CloseForgetsEveryPortAndRouting) {
    fake.in.names = {"Keys"};
    fake.out.names = {"Synth"};
    engine_get_midi_input_count();
    engine_get_midi_output_count();
    ASSERT_EQ(engine_set_node_midi_port(1, 0), 1);
    ASSERT_EQ(engine_set_node_midi_output_port(2, 0), 1);
    engine_close_midi_input();
    EXPECT_EQ(fake.in.open_now, 0);
    EXPECT_EQ(fake.out.open_now, 1);
    // Closing removes the routing entry itself, hence -100 and not the -1 of a detached node. The
    // output side is untouched until its own close call.
    EXPECT_EQ(routed(g_node_midi_routing, 1), -100);
    engine_close_midi_output();
    EXPECT_EQ(fake.out.open_now, 0);
    EXPECT_EQ(routed(g_node_midi_output_routing, 2), -100);
}

TEST_F(MidiPorts, OutputSideUsesItsOwnTexts) {
    fake.out.names = {"Synth", "Synth"};
    engine_get_midi_output_count();
    EXPECT_TRUE(log.has("MIDI output enumeration: [0] Fake: Synth [1] (blank)  \xE2\x80\x94 1 ghost duplicate(s) "
                        "blanked (held-open-across-replug)",
                        2));
    // The call below uses up both failures, in its first attempt and its retry, so the same
    // request succeeds when made again.
    fake.out.fail_opens[0] = 2;
    EXPECT_EQ(engine_set_node_midi_output_port(1, 0), 0);
    EXPECT_TRUE(log.has("Failed to open requested MIDI OUTPUT port (after retry).", 2));
    ASSERT_EQ(engine_set_node_midi_output_port(1, 0), 1);
    fake.out.names = {"Other"};
    log.clear();
    engine_get_midi_output_count();
    EXPECT_TRUE(log.has("MIDI output: retired orphaned/ghost handle(s) during rescan.", 2));
}

TEST_F(MidiPorts, WorkerSendsEachMessageWithItsOwnLength) {
    fake.out.names = {"Synth"};
    engine_get_midi_output_count();
    ASSERT_EQ(engine_set_node_midi_output_port(1, 0), 1);
    engine_init();
    // The port is the last argument. Of the six messages three must reach the fake; the ones that
    // are skipped must not stop the worker from getting to the tune request at the end.
    ASSERT_TRUE(engine_midi_out_ring_push(0x90, 60, 100, 0));
    ASSERT_TRUE(engine_midi_out_ring_push(0xC3, 7, 0, 0));    // program change: two bytes
    ASSERT_TRUE(engine_midi_out_ring_push(0xF0, 1, 2, 0));    // a cut system exclusive is not sent
    ASSERT_TRUE(engine_midi_out_ring_push(0x90, 61, 100, 5)); // no port open there
    ASSERT_TRUE(engine_midi_out_ring_push(0x90, 62, 100, -1));
    ASSERT_TRUE(engine_midi_out_ring_push(0xF6, 0, 0, 0));    // tune request: one byte
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(fake.mutex);
        return fake.sent.size() >= 3;
    }));
    // The wait above ends at three messages. This pause gives a wrongly sent fourth time to arrive
    // before the exact count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> g(fake.mutex);
    ASSERT_EQ(fake.sent.size(), 3u);
    EXPECT_EQ(fake.sent[0].second, (std::vector<uint8_t>{0x90, 60, 100}));
    EXPECT_EQ(fake.sent[1].second, (std::vector<uint8_t>{0xC3, 7}));
    EXPECT_EQ(fake.sent[2].second, (std::vector<uint8_t>{0xF6}));
}

TEST_F(MidiPorts, WorkerStartsOnceAndAgainAfterClose) {
    engine_init();
    MidiOutWorker& w = midi_out_worker();
    ASSERT_EQ(w.started.load(), 1);
    // An unchanged id shows that the second engine_init kept the running thread. After the close
    // the thread is no longer joinable, which it has to be before a new one is assigned, since
    // assigning over a joinable std::thread ends the process.
    const std::thread::id first = w.thread.get_id();
    engine_init();
    EXPECT_EQ(w.thread.get_id(), first);
    engine_close_midi_output();
    EXPECT_EQ(w.started.load(), 0);
    EXPECT_FALSE(w.thread.joinable());
    engine_init();
    EXPECT_EQ(w.started.load(), 1);
    EXPECT_TRUE(w.thread.joinable());
}

// The application thread drops the port while the worker is in the middle of
// sending on it: the port object lives until the send has finished.
TEST_F(MidiPorts, PortOutlivesASendInFlight) {
    fake.out.names = {"Synth"};
    engine_get_midi_output_count();
    ASSERT_EQ(engine_set_node_midi_output_port(1, 0), 1);
    engine_init();
    {
        // The lock is held only for this block, because send needs the same mutex to get as far as
        // raising in_send.
        std::lock_guard<std::mutex> g(fake.mutex);
        fake.hold_send = true;
    }
    ASSERT_TRUE(engine_midi_out_ring_push(0x90, 60, 100, 0));
    ASSERT_TRUE(wait_for([&] { return fake.in_send.load(); }));
    // Takes the port out of the engine's map while the worker is held inside send. The count drops
    // to 0 at once, but the handle must not be destroyed yet.
    EXPECT_EQ(engine_set_node_midi_output_port(1, -1), 1);
    EXPECT_EQ(use_count(g_active_midi_output_ports, 0), 0);
    EXPECT_FALSE(fake.out_destroyed.load());
    {
        std::lock_guard<std::mutex> g(fake.mutex);
        fake.hold_send = false;
    }
    fake.cv.notify_all();
    // The handle is destroyed on another thread some time after the send returns, so the flag is
    // polled and not checked once.
    EXPECT_TRUE(wait_for([&] { return fake.out_destroyed.load(); }));
    std::lock_guard<std::mutex> g(fake.mutex);
    EXPECT_EQ(fake.sent.size(), 1u);
}

}  // namespace
}  // namespace tovra
