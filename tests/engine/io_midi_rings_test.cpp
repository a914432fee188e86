// The MIDI-in ring (several producers, one consumer), the MIDI-out ring, the
// input callback's filtering and the wire length of outgoing messages.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine_globals.h"
#include "io/midi_in_ring.h"
#include "io/midi_ports.h"
#include "tovra_api.h"

namespace tovra {
namespace {

// The tests run the global MIDI rings and the input callback from the outside: they push events or
// raw messages in, pop them back and compare every field. Both rings carry events packed into 64
// bits, so an entry popped from the output ring is decoded with the input ring's unpack function.
// The rings and the activity flag are globals that outlive a test, so the fixture empties both
// rings before and after each one, and a test may count on a full 255 free slots.
class MidiRings : public ::testing::Test {
protected:
    void SetUp() override {
        g_midi_in_ring.reset();
        drain_out();
        g_midi_activity.store(false);
    }
    void TearDown() override {
        g_midi_in_ring.reset();
        drain_out();
    }
    static void drain_out() {
        uint64_t p;
        while (g_midi_out_ring.pop(p)) {
        }
    }
};

TEST_F(MidiRings, InRingKeeps255InOrderAndRefusesTheNext) {
    // The port doubles as a sequence number because data1 repeats after 128 pushes: i = 200 gives
    // data1 72 but port 200.
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(g_midi_in_ring.push(0x90, static_cast<uint8_t>(i & 0x7F), 1, i));
    // A full ring refuses the new event and overwrites nothing, so the pops below still see ports
    // 0 to 254 and never 999.
    EXPECT_FALSE(g_midi_in_ring.push(0x90, 0, 0, 999));
    MidiInRingEvent e;
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(g_midi_in_ring.pop(e));
        EXPECT_EQ(e.port, i);
        EXPECT_EQ(e.data1, i & 0x7F);
    }
    EXPECT_FALSE(g_midi_in_ring.pop(e));
    // Freed slots are usable again across the wrap.
    for (int round = 0; round < 600; ++round) {
        ASSERT_TRUE(g_midi_in_ring.push(0xB0, 7, 100, -round));
        ASSERT_TRUE(g_midi_in_ring.pop(e));
        EXPECT_EQ(e.port, -round);
    }
}

TEST_F(MidiRings, PackingKeepsEveryFieldIncludingNegativePorts) {
    // The ports reach both ends of int32_t. The lowest is written as a subtraction because
    // 2147483648 does not fit an int before the minus applies.
    struct Case {
        uint8_t s, d1, d2;
        int32_t port;
    } cases[] = {{0x80, 0, 0, 0}, {0xFF, 0xFF, 0xFF, -1}, {0xE3, 0x7F, 0x40, 2147483647}, {0x90, 60, 100, -2147483647 - 1}};
    for (const Case& c : cases) {
        const uint64_t packed = pack_midi_entry(c.s, c.d1, c.d2, c.port);
        // Bits 24 to 31 stay zero even with 0xFF in all three bytes and port -1.
        EXPECT_EQ((packed >> 24) & 0xFF, 0u);
        const MidiInRingEvent e = unpack_midi_entry(packed);
        EXPECT_EQ(e.status, c.s);
        EXPECT_EQ(e.data1, c.d1);
        EXPECT_EQ(e.data2, c.d2);
        EXPECT_EQ(e.port, c.port);
    }
}

// Several input ports push from their own threads while the render pops:
// every event arrives exactly once and each port's events stay in order.
TEST_F(MidiRings, SeveralProducersLoseNothing) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, &go] {
            while (!go.load()) std::this_thread::yield();
            // The counter is split over the message: i = 19999 gives d1 31, d2 28 and status 0x91,
            // and the consumer rebuilds 16384 + 3584 + 31. The low status nibble limits i to 18
            // bits, so kPerProducer must not exceed 262144.
            for (int i = 0; i < kPerProducer; ++i) {
                const uint8_t d1 = static_cast<uint8_t>(i & 0x7F);
                const uint8_t d2 = static_cast<uint8_t>((i >> 7) & 0x7F);
                // 80000 events pass through 255 slots, so a refused push is normal. Retrying the
                // same i keeps the sequence without gaps.
                while (!g_midi_in_ring.push(static_cast<uint8_t>(0x90 | (i >> 14)), d1, d2, p))
                    std::this_thread::yield();
            }
        });
    }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    bool in_order = true;
    go.store(true);
    MidiInRingEvent e;
    while (received < kProducers * kPerProducer) {
        if (!g_midi_in_ring.pop(e)) {
            std::this_thread::yield();
            continue;
        }
        // The port is checked first because it indexes next below.
        ASSERT_GE(e.port, 0);
        ASSERT_LT(e.port, kProducers);
        const int seq = ((e.status & 0x0F) << 14) | (e.data2 << 7) | e.data1;
        if (seq != next[e.port]) in_order = false;
        next[e.port] = seq + 1;
        ++received;
    }
    // After the joins nobody can push any more, so the final pop on an empty ring is conclusive.
    for (auto& t : producers) t.join();
    EXPECT_TRUE(in_order);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
    EXPECT_FALSE(g_midi_in_ring.pop(e));
}

TEST_F(MidiRings, OutRingHolds255Messages) {
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(engine_midi_out_ring_push(0x90, 60, 100, 3));
    EXPECT_FALSE(engine_midi_out_ring_push(0x80, 60, 0, 3));
    uint64_t packed = 0;
    // One pop frees one slot and returns the oldest entry, which lets the last push succeed.
    ASSERT_TRUE(g_midi_out_ring.pop(packed));
    const MidiInRingEvent e = unpack_midi_entry(packed);
    EXPECT_EQ(e.status, 0x90);
    EXPECT_EQ(e.port, 3);
    EXPECT_TRUE(engine_midi_out_ring_push(0x80, 60, 0, 3));
}

TEST_F(MidiRings, InputCallbackFiltersAndCutsMessages) {
    // Bytes a short message lacks are expected as 0, and a longer one keeps its first three.
    struct Case {
        std::vector<unsigned char> bytes;
        bool queued;
        uint8_t s, d1, d2;
    } cases[] = {
        {{0xF8}, false, 0, 0, 0},                          // clock
        {{0xFA}, false, 0, 0, 0},                          // start
        {{0xFE}, false, 0, 0, 0},                          // active sensing
        {{}, false, 0, 0, 0},                              // empty
        {{0xF6}, true, 0xF6, 0, 0},                        // tune request, one byte
        {{0xC2, 5}, true, 0xC2, 5, 0},                     // program change
        {{0x91, 60, 100}, true, 0x91, 60, 100},            // note on
        {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, true, 0xF0, 0x7E, 0x7F},  // sysex, cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.empty() ? -1 : c.bytes[0]);
        g_midi_activity.store(false);
        std::vector<unsigned char> msg = c.bytes;
        // The port number travels in the user-data pointer and must come back as the event's port.
        midi_callback(0.0, &msg, reinterpret_cast<void*>(static_cast<intptr_t>(7)));
        EXPECT_EQ(g_midi_activity.load(), c.queued);
        MidiInRingEvent e;
        // For filtered messages this also proves that the ring stayed empty.
        ASSERT_EQ(g_midi_in_ring.pop(e), c.queued);
        if (!c.queued) continue;
        EXPECT_EQ(e.status, c.s);
        EXPECT_EQ(e.data1, c.d1);
        EXPECT_EQ(e.data2, c.d2);
        EXPECT_EQ(e.port, 7);
    }
    midi_callback(0.0, nullptr, nullptr);
    MidiInRingEvent e;
    EXPECT_FALSE(g_midi_in_ring.pop(e));
}

TEST(MidiMessageLength, SendsOnlyTheBytesTheStatusCarries) {
    // Length 0 covers data bytes (below 0x80) and the sysex markers 0xF0 and 0xF7.
    struct Case {
        uint8_t status;
        int length;
    } cases[] = {{0x00, 0}, {0x7F, 0}, {0x80, 3}, {0x9F, 3}, {0xA0, 3}, {0xB5, 3}, {0xC0, 2}, {0xDF, 2},
                 {0xE0, 3}, {0xF0, 0}, {0xF1, 2}, {0xF2, 3}, {0xF3, 2}, {0xF6, 1}, {0xF7, 0}, {0xF8, 1}, {0xFF, 1}};
    for (const Case& c : cases) EXPECT_EQ(midi_message_length(c.status), c.length) << int(c.status);
}

}  // namespace
}  // namespace tovra
