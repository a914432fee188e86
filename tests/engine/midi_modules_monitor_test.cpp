// MIDI Monitor capture ring and Random Gate clock, die and releases.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "io/midi_in_ring.h"
#include "io/midi_ports.h"
#include "midi_modules_rig.h"
#include "modules/midi/midi_monitor.h"
#include "modules/midi/random_gate.h"
#include "node_factory.h"
#include "render_harness.h"

namespace tovra {
namespace {

using test::ev;
using test::feed;
using test::sent;

// Drives a MIDI capture node and a random note generator block by block through their own process
// calls, with one last test through a rendered graph. The capture tests number their control
// changes, so a lost, repeated or misplaced message shows up as a break in the ids read back. The
// generator tests turn block-relative frames into running times, so note spacing can be checked
// across block borders. They rely on the base fixture for a stopped transport at 120 BPM, and on
// its restoring the engine globals afterwards.
class Monitor : public ::testing::Test {
protected:
    void SetUp() override { mon = test::make_midi_module<MidiMonitorNode>(); }
    // Captures n control changes numbered from first, 64 per block.
    void capture(int first, int n) {
        while (n > 0) {
            const int k = n < 64 ? n : 64;
            std::vector<MidiEvent> in;
            for (int i = 0; i < k; ++i) {
                // The id is split into two 7-bit halves because MIDI data bytes stop at 127: id
                // 300 becomes data1 44 and data2 2, and fetch rebuilds it as 44 | (2 << 7) = 300.
                const int id = first + i;
                in.push_back(ev(0xB0, static_cast<uint8_t>(id & 0x7F), static_cast<uint8_t>(id >> 7)));
            }
            feed(*mon, in);
            mon->process(32, 48000.0f);
            // The node must empty its input queue even when powered off, since the power test also
            // captures through here.
            EXPECT_EQ(mon->midi_in[0].count, 0);
            first += k;
            n -= k;
        }
    }
    std::vector<int> fetch(int maximum) {
        // The buffers hold 300 entries, so maximum must not exceed that.
        std::vector<uint8_t> s(300), a(300), b(300);
        const int n = mon->fetch_events(s.data(), a.data(), b.data(), maximum);
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) ids.push_back(a[i] | (b[i] << 7));
        return ids;
    }
    std::unique_ptr<MidiMonitorNode> mon;
};

TEST_F(Monitor, KeepsTheNewest256OldestFirst) {
    capture(0, 300);
    const auto ids = fetch(300);
    ASSERT_EQ(ids.size(), 256u);
    // Of 300 captured ids the first 44 were overwritten, which leaves 44 to 299.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(ids[i], 44 + i);
    // Fetching consumes: a message handed out once is gone from the ring.
    EXPECT_TRUE(fetch(10).empty());
}

TEST_F(Monitor, FetchesInChunks) {
    capture(0, 120);
    // Declarators in one declaration are evaluated left to right, so a, b and c are successive
    // chunks of 50, 50 and the remaining 20.
    auto a = fetch(50), b = fetch(50), c = fetch(50);
    ASSERT_EQ(a.size(), 50u);
    ASSERT_EQ(b.size(), 50u);
    ASSERT_EQ(c.size(), 20u);
    EXPECT_EQ(a.front(), 0);
    EXPECT_EQ(b.front(), 50);
    EXPECT_EQ(c.back(), 119);
    EXPECT_TRUE(fetch(0).empty());
    EXPECT_EQ(mon->fetch_events(nullptr, nullptr, nullptr, 5), 0);
}

TEST_F(Monitor, PowerOffDiscardsAndClearEmpties) {
    mon->set_param(MidiMonitorNode::kPower, 0.0f);
    capture(0, 10);
    mon->set_param(MidiMonitorNode::kPower, 1.0f);
    EXPECT_TRUE(fetch(50).empty()) << "nothing kept for later";
    capture(0, 10);
    // Clear acts on the value written: 0 leaves the ten messages in place, 1 empties the ring.
    mon->set_param(MidiMonitorNode::kClear, 0.0f);
    EXPECT_EQ(mon->captured_count(), 10);
    mon->set_param(MidiMonitorNode::kClear, 1.0f);
    EXPECT_EQ(mon->captured_count(), 0);
    capture(0, 3);
    mon->panic();
    EXPECT_EQ(mon->captured_count(), 0);
}

TEST_F(Monitor, ConcurrentFetchSeesEveryMessageOnce) {
    std::vector<int> got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // The flag is read before the count. Once it is true the writer has finished, so an empty
        // ring then means nothing more can come; the other order could quit between the two reads
        // and miss the last block.
        while (!done.load() || mon->captured_count() > 0)
            for (int id : fetch(50)) got.push_back(id);
    });
    for (int b = 0; b < 200; ++b) {
        capture(b * 10, 10);
        std::this_thread::yield();
    }
    done.store(true);
    // The reader fills got without a lock, so it may only be examined after the join.
    reader.join();
    // The ring can lose the oldest only when it overflows, which 10 per block never does here.
    ASSERT_LE(got.size(), 2000u);
    // Strictly rising ids rule out both repeats and reordering.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
}

class RandomGate : public test::MidiModuleTest {
protected:
    void SetUp() override {
        MidiModuleTest::SetUp();
        gate = test::make_midi_module<RandomGateGen>();
    }
    struct Stamped {
        long t;
        MidiEvent e;
    };
    // Renders the given frames and stamps each message with its frame since the start of the test.
    // now carries on between calls, so times from separate runs can be compared. The last block is
    // shortened: 48000 frames are 93 blocks of 512 and one of 384.
    std::vector<Stamped> run(long frames, float sr = 48000.0f, int block = 512) {
        std::vector<Stamped> all;
        while (frames > 0) {
            const int n = frames < block ? static_cast<int>(frames) : block;
            gate->process(n, sr);
            for (const MidiEvent& e : sent(*gate)) all.push_back({now + e.frame, e});
            now += n;
            frames -= n;
        }
        return all;
    }
    std::unique_ptr<RandomGateGen> gate;
    long now = 0;
};

TEST_F(RandomGate, FreeClockFiresEverySecondForGateLength) {
    gate->set_param(RandomGateGen::kProbability, 1.0f);
    // Only the probability is set, so rate, key, velocity and gate length are the defaults: one
    // note a second, held 4800 frames, which is 100 ms at 48 kHz.
    const auto out = run(4 * 48000);
    // The starting phase is arbitrary, so the first note can come almost a second in; three whole
    // on and off pairs still fit.
    ASSERT_GE(out.size(), 6u);
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        EXPECT_EQ(out[i].e.status, 0x90);
        EXPECT_EQ(out[i].e.data1, 60);
        EXPECT_EQ(out[i].e.data2, 100);
        EXPECT_EQ(out[i + 1].e.status, 0x80);
        EXPECT_EQ(out[i + 1].t - out[i].t, 4800);
        if (i > 0) EXPECT_NEAR(static_cast<double>(out[i].t - out[i - 2].t), 48000.0, 1.0);
    }
}

TEST_F(RandomGate, LongGateIsRestartedWithOffThenOnInOneFrame) {
    gate->set_param(RandomGateGen::kProbability, 1.0f);
    gate->set_param(RandomGateGen::kRate, 10.0f);
    // At 10 Hz a trigger comes every 4800 frames while the gate lasts 24000, so each new trigger
    // finds the previous note still sounding. The off has to go first, or it would cut the note
    // just started.
    gate->set_param(RandomGateGen::kGateLength, 500.0f);
    const auto out = run(48000);
    // The first trigger gives a lone note-on and the nine after it give two messages each: 1 + 9 *
    // 2 = 19.
    ASSERT_GE(out.size(), 19u);
    for (size_t i = 1; i + 1 < out.size(); i += 2) {
        EXPECT_EQ(out[i].e.status, 0x80);
        EXPECT_EQ(out[i + 1].e.status, 0x90);
        EXPECT_EQ(out[i].t, out[i + 1].t);
    }
}

TEST_F(RandomGate, ProbabilityZeroNeverFires) {
    gate->set_param(RandomGateGen::kProbability, 0.0f);
    gate->set_param(RandomGateGen::kRate, 20.0f);
    EXPECT_TRUE(run(48000).empty());
}

TEST_F(RandomGate, SyncedClockWrapsOnBeatsOnlyWhileTheTransportRuns) {
    gate->set_param(RandomGateGen::kProbability, 1.0f);
    gate->set_param(RandomGateGen::kSync, 1.0f);
    gate->set_param(RandomGateGen::kDivision, 10.0f);
    g_transport_playing.store(false);
    EXPECT_TRUE(run(48000).empty()) << "stopped: no note starts";
    g_transport_playing.store(true);
    // Starting at beat 0 the first frame counts as a wrap (the frozen phase
    // is higher), then every beat: 24000 frames at 120 BPM.
    std::vector<Stamped> ons;
    for (int b = 0; b < 190; ++b) {  // about four beats
        // The position is moved by hand before each single block, as no transport runs here. Block
        // 46 starts at 23552 / 24000 of a beat and crosses beat 1 at its frame 448.
        g_transport_beat_position.store(b * 512.0 / 24000.0);
        for (const Stamped& s : run(512))
            if (s.e.status == 0x90) ons.push_back(s);
    }
    ASSERT_GE(ons.size(), 4u);
    for (size_t i = 1; i < ons.size(); ++i) EXPECT_NEAR(static_cast<double>(ons[i].t - ons[i - 1].t), 24000.0, 1.0);
}

TEST_F(RandomGate, InstancesStartApartAndPanicReseeds) {
    auto other = test::make_midi_module<RandomGateGen>();
    EXPECT_NE(gate->random_state(), other->random_state());
    EXPECT_NE(gate->phase(), other->phase());
    EXPECT_GE(gate->phase(), 0.0);
    EXPECT_LT(gate->phase(), 1.0);
    const uint32_t state = gate->random_state();
    const double phase = gate->phase();
    gate->panic();
    EXPECT_NE(gate->random_state(), state);
    EXPECT_NE(gate->phase(), phase);
}

TEST_F(RandomGate, PanicWhileSoundingReleasesTheNoteInTheNextBlock) {
    gate->set_param(RandomGateGen::kProbability, 1.0f);
    gate->set_param(RandomGateGen::kRate, 20.0f);
    gate->set_param(RandomGateGen::kGateLength, 2000.0f);
    // 4800 frames are two clock periods at 20 Hz, so a note has started, and the two-second gate
    // keeps it on.
    run(48000 / 10);
    ASSERT_TRUE(gate->gate_on());
    gate->panic();
    EXPECT_FALSE(gate->gate_on());
    // With no new triggers possible, the only message that can follow is the release owed by the
    // panic.
    gate->set_param(RandomGateGen::kProbability, 0.0f);
    auto out = run(512);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].e.status, 0x80);
    EXPECT_EQ(out[0].e.data1, 60);
    EXPECT_EQ(out[0].e.frame, 0);
    EXPECT_TRUE(run(512).empty());
    // A panic with no note sounding owes nothing.
    gate->panic();
    EXPECT_TRUE(run(512).empty());
}

TEST_F(RandomGate, ParametersAreClamped) {
    gate->set_param(RandomGateGen::kProbability, 5.0f);
    gate->set_param(RandomGateGen::kRate, -3.0f);  // 0.0001 Hz: the clock barely moves
    gate->set_param(RandomGateGen::kGateLength, 1e12f);
    // One second at 0.0001 Hz moves the phase by 0.0001, so it can wrap once at most, and the huge
    // gate keeps the matching note-off out of this run.
    EXPECT_LE(run(48000).size(), 1u);
    gate->set_param(RandomGateGen::kRate, std::numeric_limits<float>::quiet_NaN());
    gate->set_param(RandomGateGen::kDivision, 1e9f);
    EXPECT_LE(run(4800).size(), 2u);
}

TEST(RandomGateGraph, PanicReleasesTheNoteAtTheOutputPort) {
    uint64_t p;
    // The output ring is global, so messages left by earlier tests are dropped first.
    while (g_midi_out_ring.pop(p)) {
    }
    test::RenderHarness h;
    h.add(1, 381);
    h.add(2, 800);
    h.param(1, RandomGateGen::kProbability, 1.0f);
    h.param(1, RandomGateGen::kRate, 20.0f);
    h.param(1, RandomGateGen::kGateLength, 2000.0f);
    // This value comes back as the port number of the released note at the end.
    h.param(2, 0, 3.0f);
    h.wire(1, 0, 2, 0);
    h.publish();
    // 5120 frames hold two triggers at 20 Hz. The second releases and restarts the note, so the
    // newest message is a note-on.
    for (int i = 0; i < 10; ++i) h.render(512);
    std::vector<MidiInRingEvent> sent_ring;
    while (g_midi_out_ring.pop(p)) sent_ring.push_back(unpack_midi_entry(p));
    ASSERT_FALSE(sent_ring.empty());
    EXPECT_EQ(sent_ring.back().status, 0x90);
    // Set before the panic, so no fresh trigger can join the release in the next block.
    h.param(1, RandomGateGen::kProbability, 0.0f);
    engine_panic();
    h.render(512);
    sent_ring.clear();
    while (g_midi_out_ring.pop(p)) sent_ring.push_back(unpack_midi_entry(p));
    ASSERT_EQ(sent_ring.size(), 1u);
    EXPECT_EQ(sent_ring[0].status, 0x80);
    EXPECT_EQ(sent_ring[0].data1, 60);
    EXPECT_EQ(sent_ring[0].port, 3);
}

}  // namespace
}  // namespace tovra
