// Capsule boundary and wireless modules: what they copy, for which voices,
// and that they carry signal through the real block render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine_globals.h"
#include "modules/capsules/wireless.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "render_harness.h"
#include "test_modules.h"
#include "tests/support/engine/poly_scope.h"

namespace tovra {
namespace {

// Checks which voices, channels, frames and MIDI events the capsule walls and wireless modules
// copy, first on single modules and then in a rendered graph. The single-module copy tests take a
// module from `make`, which gives inputs a recognisable pattern and outputs this sentinel, so an
// untouched sample can be told from a copied or cleared one. They then set parameters, polyphony
// and awake voices as needed, run one block and compare. The last test wires the audio modules
// between a constant source and the output and checks the level that arrives.
constexpr float kSentinel = 7.0f;

using ModulePtr = std::unique_ptr<Module>;

ModulePtr make(int type) {
    ModulePtr m(create_tovra_node(type));
    // An unknown type gives a null pointer back, before any buffer is touched.
    if (!m) return m;
    m->allocate_ports(16, 16);
    // The fill treats the 16 output ports as one contiguous run of voices times frames, so it must
    // follow allocate_ports and use the same port count.
    std::fill_n(m->out_buffers, size_t{16} * kMaxVoices * kMaxFrames, kSentinel);
    for (int p = 0; p < 16; ++p)
        for (int v = 0; v < kMaxVoices; ++v)
            for (int i = 0; i < kMaxFrames; ++i) m->in(p, v)[i] = 100.0f * p + v + 0.001f * i;
    return m;
}

TEST(CapsuleModules, ConstructorFlags) {
    struct Case {
        int type;
        bool anchor;
        bool skips_idle;
    };
    // In each row exactly one of the two flags is set: a module that anchors does not skip idle
    // voices.
    for (const Case& c : {Case{298, false, true}, Case{299, false, true}, Case{322, true, false},
                          Case{323, true, false}, Case{300, false, true}, Case{324, true, false}}) {
        ModulePtr m(create_tovra_node(c.type));
        ASSERT_NE(m, nullptr) << c.type;
        EXPECT_EQ(m->type_id, c.type);
        EXPECT_TRUE(m->is_poly) << c.type;
        EXPECT_EQ(m->is_anchor, c.anchor) << c.type;
        EXPECT_EQ(m->skips_idle_voices, c.skips_idle) << c.type;
    }
}

// Which voices an audio copy writes: awake ones in range (receivers and the
// capsule walls) or every voice in range (a transmitter). Polyphony 3; voices
// 0 and 2 awake; voice 3 is beyond the polyphony.
TEST(CapsuleModules, AudioCopyVoiceRange) {
    test::PolyScope poly(3);
    struct Case {
        const char* name;
        int type;
        float radio_type;  // < 0: no Type parameter
        bool poly_flag;
        std::vector<int> copied;
    };
    const std::vector<Case> cases = {
        {"CapsuleIn", 298, -1, true, {0, 2}},
        {"CapsuleOut", 299, -1, true, {0, 2}},
        {"CapsuleInMono", 298, -1, false, {0}},
        {"Receiver", 300, 0, true, {0, 2}},
        {"Transmitter", 300, 1, true, {0, 1, 2}},
        {"OtherTypeCopiesLikeTransmitter", 300, 2, true, {0, 1, 2}},
        {"TransmitterMono", 300, 1, false, {0}},
    };
    for (const Case& c : cases) {
        ModulePtr m = make(c.type);
        if (c.radio_type >= 0) m->set_param(Radio::kType, c.radio_type);
        // Set after the Type parameter, so the mono cases have the last word on the flag; with it
        // off, only voice 0 is copied.
        m->is_poly = c.poly_flag;
        // Voice 1 stays asleep to tell a receiver from a transmitter. Voice 3 is awake, so its
        // untouched output proves the polyphony limit and not mere sleep.
        awake_of(*m)[0] = awake_of(*m)[2] = awake_of(*m)[3] = true;
        m->process(32, 48000.0f);
        for (int v = 0; v < 4; ++v) {
            const bool want = std::find(c.copied.begin(), c.copied.end(), v) != c.copied.end();
            for (int i = 0; i < 32; ++i) {
                if (want)
                    ASSERT_EQ(m->out(0, v)[i], m->in(0, v)[i]) << c.name << " voice " << v;
                else
                    ASSERT_EQ(m->out(0, v)[i], kSentinel) << c.name << " voice " << v;
            }
            EXPECT_EQ(m->out(0, v)[32], kSentinel) << c.name << ": only the block is copied";
        }
        EXPECT_EQ(m->out(1, 0)[0], kSentinel) << c.name << ": one channel by default";
    }
}

TEST(CapsuleModules, RadioTypeSetsAnchorAndIdleFlags) {
    Radio r(300);
    r.set_param(Radio::kType, 1);
    EXPECT_TRUE(r.is_anchor);
    EXPECT_FALSE(r.skips_idle_voices);
    // 0.4 counts as 0. Coming after Type 1, it also shows that both flags are switched back and
    // not just set once.
    r.set_param(Radio::kType, 0.4f);
    EXPECT_FALSE(r.is_anchor);
    EXPECT_TRUE(r.skips_idle_voices);
    // Type 2 gets the receiver's flags, although its process() copies sleeping voices as a
    // transmitter does.
    r.set_param(Radio::kType, 2);
    EXPECT_FALSE(r.is_anchor);
    EXPECT_TRUE(r.skips_idle_voices);
}

TEST(CapsuleModules, WirelessCountCopiesThatManyChannels) {
    test::PolyScope poly(1);
    struct Case {
        float value;
        int channels;
    };
    // Count is one less than the number of channels, rounded and held to 1 to 16: 3 gives 4, -2
    // gives 1, 40 gives 16. 2.5 rounds up to 3 and gives 4, where truncation would give 3.
    for (const Case& c : {Case{0, 1}, Case{3, 4}, Case{-2, 1}, Case{15, 16}, Case{40, 16}, Case{2.5f, 4}}) {
        ModulePtr m = make(300);
        m->set_param(Radio::kCount, c.value);
        EXPECT_EQ(static_cast<Radio*>(m.get())->channel_count(), c.channels) << c.value;
        // The module still has its default Type, a receiver, which would copy nothing for a
        // sleeping voice.
        awake_of(*m)[0] = true;
        m->process(8, 48000.0f);
        for (int ch = 0; ch < 16; ++ch) {
            const float want = ch < c.channels ? m->in(ch, 0)[5] : kSentinel;
            EXPECT_EQ(m->out(ch, 0)[5], want) << "count " << c.value << " channel " << ch;
        }

        ModulePtr midi = make(324);
        midi->set_param(MidiWireless::kCount, c.value);
        EXPECT_EQ(static_cast<MidiWireless*>(midi.get())->channel_count(), c.channels) << c.value;
    }
}

// Event k differs from its neighbours in each compared field: k = 20 has status 0x94, data 20 and
// 107, frame 60. Keep n at 128 or less, or 127 - k goes below zero and wraps.
std::vector<MidiEvent> numbered_events(int n) {
    std::vector<MidiEvent> e;
    for (int k = 0; k < n; ++k)
        e.push_back(MidiEvent{static_cast<uint8_t>(0x90 | (k % 16)), static_cast<uint8_t>(k), static_cast<uint8_t>(127 - k),
                              0, k * 3});
    return e;
}

void expect_same_queue(const MidiQueue& got, const std::vector<MidiEvent>& want, const char* what) {
    // The count is checked first because the loop indexes by the wanted size. A failed ASSERT
    // leaves only this helper, and the calling test carries on.
    ASSERT_EQ(got.count, static_cast<int>(want.size())) << what;
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got.events[k].status, want[k].status) << what << " " << k;
        EXPECT_EQ(got.events[k].data1, want[k].data1) << what << " " << k;
        EXPECT_EQ(got.events[k].data2, want[k].data2) << what << " " << k;
        EXPECT_EQ(got.events[k].frame, want[k].frame) << what << " " << k;
    }
}

// MIDI boundaries pass a full queue of 64 events in order with their frame
// offsets, and clear output 0's audio for every voice in range, awake or not.
TEST(CapsuleModules, MidiBoundaryCopiesQueueAndSilencesAudio) {
    test::PolyScope poly(3);
    for (int type : {322, 323}) {
        ModulePtr m = make(type);
        const std::vector<MidiEvent> events = numbered_events(kMidiQueueSize);
        for (const MidiEvent& e : events) m->midi_in[0].push(e);
        m->midi_in[1].push(MidiEvent{0x80, 1, 2, 0, 0});
        awake_of(*m)[0] = true;
        // The events' frames run up to 63 * 3 = 189, far past this block of 16, so the copy must
        // neither drop nor clamp late offsets.
        m->process(16, 48000.0f);
        expect_same_queue(m->midi_out[0], events, "queue 0");
        EXPECT_EQ(m->midi_out[1].count, 0) << "only queue 0 crosses a capsule wall";
        for (int v = 0; v < 3; ++v) EXPECT_EQ(m->out(0, v)[15], 0.0f) << type << " voice " << v;
        EXPECT_EQ(m->out(0, 3)[0], kSentinel) << "voice beyond the polyphony";
        EXPECT_EQ(m->out(0, 0)[16], kSentinel) << "only the block is cleared";
    }
}

TEST(CapsuleModules, MidiWirelessCopiesCountQueues) {
    ModulePtr m = make(324);
    m->set_param(MidiWireless::kCount, 2);  // three channels
    std::vector<std::vector<MidiEvent>> sent(16);
    for (int q = 0; q < 16; ++q) {
        // Queue q gets q + 1 events, so a copy taken from the wrong queue already fails on its
        // count.
        sent[q] = numbered_events(q + 1);
        for (const MidiEvent& e : sent[q]) m->midi_in[q].push(e);
    }
    // No voice is woken first: the queues belong to the module and not to a voice.
    m->process(16, 48000.0f);
    for (int q = 0; q < 3; ++q) expect_same_queue(m->midi_out[q], sent[q], "copied queue");
    for (int q = 3; q < 16; ++q) EXPECT_EQ(m->midi_out[q].count, 0) << q;
    EXPECT_EQ(m->out(0, 0)[0], kSentinel) << "no audio plane is touched";
}

// Through the real render: a mono source enters a capsule, passes a VCA
// inside, leaves it, and a wireless link carries it on to the output.
TEST(CapsuleGraph, SignalCrossesWallsAndWirelessLink) {
    test::RenderHarness h;
    engine_set_max_polyphony(1);
    auto* src = new test::ProbeModule();
    src->output_value = 0.5f;
    src->is_anchor = true;
    h.add_module(1, src);
    h.add(2, 298);  // Capsule In
    h.add(3, 9);    // VCA inside
    h.add(4, 299);  // Capsule Out
    h.add(5, 300);  // Wireless Tx
    h.add(6, 300);  // Wireless Rx
    h.add(7, 3);    // Audio Output
    h.param(3, 0, 1.0f);
    // Only node 5 is made a transmitter; node 6 keeps the default Type and receives.
    h.param(5, Radio::kType, 1);
    h.wire(1, 0, 2, 0);
    h.wire(2, 0, 3, 0);
    h.wire(3, 0, 4, 0);
    h.wire(4, 0, 5, 0);
    h.wire(5, 0, 6, 0);  // the link cable the application publishes
    h.wire(6, 0, 7, 0);
    // The order runs from source to output, so each module finds its input already computed in the
    // same block.
    h.publish({1, 2, 3, 4, 5, 6, 7});
    const std::vector<float> left = h.render_channel(100, 256, 0);
    // 0.5 * 0.8 * cos(pi / 4) is about 0.2828. The walls, the VCA at 1 and the wireless pair must
    // add no gain or loss of their own; a signal summed twice would give about 0.566.
    const float expected = 0.5f * 0.8f * std::cos(3.1415927f / 4.0f);
    EXPECT_NEAR(left.back(), expected, 1e-4f);
}

}  // namespace
}  // namespace tovra
