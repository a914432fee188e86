// MIDI In Raw, Virtual Keyboard and MIDI Out Raw, alone and in the render.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "engine_globals.h"
#include "engine_graph.h"
#include "io/midi_in_ring.h"
#include "io/midi_ports.h"
#include "modules/midi/midi_parse.h"
#include "modules/midi/midi_port_nodes.h"
#include "node_factory.h"
#include "render_harness.h"

namespace tovra {
namespace {

void drain_out_ring() {
    uint64_t p;
    while (g_midi_out_ring.pop(p)) {
    }
}

std::vector<MidiInRingEvent> take_out_ring() {
    std::vector<MidiInRingEvent> v;
    uint64_t p;
    while (g_midi_out_ring.pop(p)) v.push_back(unpack_midi_entry(p));
    return v;
}

template <class T>
std::unique_ptr<T> make_node() {
    auto m = std::make_unique<T>();
    m->allocate_ports(16, 16);
    return m;
}

TEST(MidiPortNodes, FactoryBuildsTheThreeWithTheirFlags) {
    for (int type : {14, 127, 800}) {
        std::unique_ptr<Module> m(create_tovra_node(type));
        ASSERT_NE(m, nullptr) << type;
        EXPECT_EQ(m->type_id, type);
        EXPECT_TRUE(m->is_poly);
        EXPECT_TRUE(m->is_anchor);
        EXPECT_NE(dynamic_cast<MidiBase*>(m.get()), nullptr);
        EXPECT_EQ(engine_get_node_flags(type), 1 | 64);
    }
}

class PendingSources : public ::testing::TestWithParam<int> {};

TEST_P(PendingSources, SeventyMessagesBetweenBlocksKeepTheFirst64AtFrameZero) {
    std::unique_ptr<Module> owner(create_tovra_node(GetParam()));
    auto* node = static_cast<PendingMidiSource*>(owner.get());
    node->allocate_ports(16, 16);
    for (int v = 0; v < kMaxVoices; ++v)
        for (int i = 0; i < 128; ++i) node->out(0, v)[i] = 1.0f;
    for (int i = 0; i < 70; ++i) node->add_event(0x90, static_cast<uint8_t>(i), 100);
    node->process(128, 48000.0f);
    const MidiQueue& q = node->midi_out[0];
    ASSERT_EQ(q.count, 64);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(q.events[i].status, 0x90);
        EXPECT_EQ(q.events[i].data1, i);
        EXPECT_EQ(q.events[i].data2, 100);
        EXPECT_EQ(q.events[i].frame, 0);
    }
    const int voices = node->voice_count();
    for (int v = 0; v < kMaxVoices; ++v)
        EXPECT_EQ(node->out(0, v)[127], v < voices ? 0.0f : 1.0f) << "voice " << v;
    // The pending list was emptied: the next block emits nothing.
    node->process(128, 48000.0f);
    EXPECT_EQ(node->midi_out[0].count, 0);
}

// A reset (audio start, a host rate change, a panic) does not lose a note
// played just before it: the next block emits it.
TEST_P(PendingSources, PanicKeepsWaitingMessagesForTheNextBlock) {
    std::unique_ptr<Module> owner(create_tovra_node(GetParam()));
    auto* node = static_cast<PendingMidiSource*>(owner.get());
    node->allocate_ports(16, 16);
    node->add_event(0x90, 60, 100);
    node->panic();
    node->process(64, 48000.0f);
    ASSERT_EQ(node->midi_out[0].count, 1);
    EXPECT_EQ(node->midi_out[0].events[0].status, 0x90);
    EXPECT_EQ(node->midi_out[0].events[0].data1, 60);
    node->process(64, 48000.0f);
    EXPECT_EQ(node->midi_out[0].count, 0);
}

INSTANTIATE_TEST_SUITE_P(KeyboardAndMidiIn, PendingSources, ::testing::Values(14, 127));

// A note played on the Virtual Keyboard just before a reset (audio start
// panics every module; so does a host rate change) is heard at the first
// block after it, while audio runs or not.
TEST(MidiPortNodes, NoteQueuedBeforeAResetPlaysInTheNextBlock) {
    for (bool running : {false, true}) {
        SCOPED_TRACE(running);
        tovra::test::RenderHarness h;
        h.add(1, 14);
        h.add(2, 319);
        h.wire(1, 0, 2, 0);
        h.publish();
        h.render(256);
        g_is_audio_running.store(running);
        engine_send_raw_midi(1, 0x90, 60, 100);
        engine_panic();
        h.render(256);
        g_is_audio_running.store(false);
        auto* parse = static_cast<MidiParseCore*>(h.module(2));
        EXPECT_GT(parse->out(MidiParseCore::kGate, 0)[255], 0.5f) << "the note's gate is high";
    }
}

TEST(MidiPortNodes, SourceWithoutOutputRowsStillEmitsMidi) {
    auto node = std::make_unique<MidiInRaw>();
    node->allocate_ports(0, 0);
    node->add_event(0xB0, 1, 2);
    node->process(64, 48000.0f);
    EXPECT_EQ(node->midi_out[0].count, 1);
}

TEST(MidiPortNodes, PortParameterTruncatesAndRejectsNonsense) {
    struct Case {
        float value;
        int port;
    } cases[] = {{2.7f, 2}, {0.0f, 0}, {-0.5f, 0}, {-1.0f, -1}, {-7.0f, -1},
                 {std::numeric_limits<float>::quiet_NaN(), -1}, {std::numeric_limits<float>::infinity(), -1},
                 {1e12f, -1}};
    for (const Case& c : cases) {
        MidiOutRaw out;
        MidiInRaw in;
        out.set_param(0, c.value);
        in.set_param(0, c.value);
        EXPECT_EQ(out.port_index, c.port) << c.value;
        EXPECT_EQ(in.port_index, c.port) << c.value;
        out.set_param(1, 5.0f);  // other indexes are ignored
        EXPECT_EQ(out.port_index, c.port);
    }
}

TEST(MidiPortNodes, MidiOutRawPassesAllButRealTimeWithItsPort) {
    drain_out_ring();
    auto node = make_node<MidiOutRaw>();
    node->set_param(0, 4.0f);
    node->midi_in[0].push(MidiEvent{0xF8, 0, 0, 0, 0});
    node->midi_in[0].push(MidiEvent{0x90, 60, 100, 0, 12});
    node->midi_in[0].push(MidiEvent{0xFC, 0, 0, 0, 0});
    node->midi_in[0].push(MidiEvent{0xC1, 9, 0, 0, 0});
    node->process(64, 48000.0f);
    const auto sent = take_out_ring();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].status, 0x90);
    EXPECT_EQ(sent[0].data1, 60);
    EXPECT_EQ(sent[0].data2, 100);
    EXPECT_EQ(sent[0].port, 4);
    EXPECT_EQ(sent[1].status, 0xC1);
    EXPECT_EQ(sent[1].port, 4);

    node->set_param(0, -1.0f);
    node->process(64, 48000.0f);
    EXPECT_TRUE(take_out_ring().empty());
}

// A message from an input port goes through the render's MIDI dispatch into
// the MIDI In Raw node routed to that port, along a wire into MIDI Out Raw
// and into the MIDI-out ring, all in one block.
TEST(MidiPortNodes, InputPortReachesTheOutRingThroughTheGraph) {
    drain_out_ring();
    g_midi_in_ring.reset();
    test::RenderHarness h;
    h.add(1, 127);
    h.add(2, 127);
    h.add(3, 800);
    h.param(3, 0, 6.0f);
    h.wire(1, 0, 3, 0);
    {
        SpinGuard g(g_audio_mutex);
        g_node_midi_routing[1] = 2;
        g_node_midi_routing[2] = 5;
        g_graph_dirty.store(true);
    }
    h.publish();
    h.render(64);
    g_midi_in_ring.push(0x92, 64, 90, 2);
    g_midi_in_ring.push(0x93, 65, 91, 5);  // routed to node 2, which feeds nothing
    g_midi_in_ring.push(0x94, 66, 92, 9);  // no node on this port
    h.render(64);
    const auto sent = take_out_ring();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 0x92);
    EXPECT_EQ(sent[0].data1, 64);
    EXPECT_EQ(sent[0].data2, 90);
    EXPECT_EQ(sent[0].port, 6);
    EXPECT_EQ(g_midi_in_ring.pending(), 0u);
    EXPECT_EQ(h.module(2)->midi_out[0].count, 1);
    {
        SpinGuard g(g_audio_mutex);
        g_node_midi_routing.clear();
    }
}

}  // namespace
}  // namespace tovra
