// MIDI Filter, MIDI Channel Filter, MIDI Latch and MIDI Switch Nx1: what
// passes, channel moves, and the flushes on latch release and source change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi_modules_rig.h"
#include "modules/midi/midi_filters.h"
#include "modules/midi/midi_monitor.h"
#include "node_factory.h"
#include "render_harness.h"

namespace tovra {
namespace {

using test::ev;
using test::feed;
using test::note_off;
using test::note_on;
using test::sent;

TEST(MidiFilters, FactoryBuildsThemPolyAndAnchored) {
    for (int type : {327, 362, 363, 328}) {
        std::unique_ptr<Module> m(create_tovra_node(type));
        ASSERT_NE(m, nullptr) << type;
        EXPECT_EQ(m->type_id, type);
        EXPECT_TRUE(m->is_poly && m->is_anchor) << type;
    }
}

// One message and the parameters that decide its fate. Parameters not listed stay at their
// defaults, and the expected status tells whether the channel was rewritten.
struct FilterCase {
    const char* name;
    std::vector<std::pair<int, float>> params;
    MidiEvent in;
    bool passes;
    uint8_t out_status;  // when it passes
};

class FilterRules : public test::MidiModuleTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterRules, PassOrDrop) {
    const FilterCase& c = GetParam();
    auto f = test::make_midi_module<MidiFilter>();
    for (auto [i, v] : c.params) f->set_param(i, v);
    feed(*f, {c.in});
    f->process(32, 48000.0f);
    const auto out = sent(*f);
    // Stops the test on a wrong count, so the field checks below can index the first event.
    ASSERT_EQ(out.size(), c.passes ? 1u : 0u);
    if (c.passes) {
        EXPECT_EQ(out[0].status, c.out_status);
        EXPECT_EQ(out[0].data1, c.in.data1);
        EXPECT_EQ(out[0].data2, c.in.data2);
        EXPECT_EQ(out[0].frame, c.in.frame) << "the frame offset travels along";
    }
}

// Two windows behave differently. The velocity window applies to note-ons with a velocity above 0,
// so releases still get through and a passed note cannot be left hanging. The key window applies
// to both halves of a note, as the note-on for the same key would have been dropped as well.
// Channels count from 1, so output channel 3 turns 0xB0 into 0xB2. From 0xF0 up the low nibble is
// part of the message type, so clock is left alone.
INSTANTIATE_TEST_SUITE_P(
    MidiFilters, FilterRules,
    ::testing::Values(
        FilterCase{"DefaultsDropProgramChange", {}, ev(0xC0, 5, 0, 3), false, 0},
        FilterCase{"DefaultsPassNotes", {}, note_on(60, 100, 9), true, 0x90},
        FilterCase{"DefaultsPassBendPressureAndCC", {}, ev(0xE4, 1, 64, 2), true, 0xE4},
        FilterCase{"DefaultsPassPolyPressure", {}, ev(0xA1, 60, 5), true, 0xA1},
        FilterCase{"DefaultsPassClock", {}, ev(0xF8, 0, 0), true, 0xF8},
        FilterCase{"ProgramChangeSwitch", {{MidiFilter::kPassProgramChange, 1}}, ev(0xC0, 5, 0), true, 0xC0},
        FilterCase{"ClockSwitchOff", {{MidiFilter::kPassClock, 0}}, ev(0xFA, 0, 0), false, 0},
        FilterCase{"SysExAlwaysPasses", {{MidiFilter::kPassClock, 0}}, ev(0xF0, 1, 2), true, 0xF0},
        FilterCase{"VelocityBelowWindowDropsTheNoteOn", {{MidiFilter::kMinVelocity, 10}}, note_on(60, 5), false, 0},
        FilterCase{"ItsNoteOffStillPasses", {{MidiFilter::kMinVelocity, 10}}, note_off(60), true, 0x80},
        FilterCase{"VelocityZeroNoteOnIsARelease", {{MidiFilter::kMinVelocity, 10}}, note_on(60, 0), true, 0x90},
        FilterCase{"KeyAboveWindowDropsTheNoteOff", {{MidiFilter::kMaxKey, 59}}, note_off(60), false, 0},
        FilterCase{"NotesSwitchOff", {{MidiFilter::kPassNotes, 0}}, note_on(60), false, 0},
        FilterCase{"CCSwitchOff", {{MidiFilter::kPassCC, 0}}, ev(0xB0, 1, 1), false, 0},
        FilterCase{"BendSwitchOff", {{MidiFilter::kPassBend, 0}}, ev(0xE0, 0, 64), false, 0},
        FilterCase{"ChannelPressureSwitchOff", {{MidiFilter::kPassChannelPressure, 0}}, ev(0xD0, 9, 0), false, 0},
        FilterCase{"PolyPressureSwitchOff", {{MidiFilter::kPassPolyPressure, 0}}, ev(0xA0, 60, 9), false, 0},
        FilterCase{"ListenChannelMatches", {{MidiFilter::kListenChannel, 2}}, note_on(60, 100, 0, 1), true, 0x91},
        FilterCase{"ListenChannelOther", {{MidiFilter::kListenChannel, 2}}, note_on(60, 100, 0, 0), false, 0},
        FilterCase{"OutputChannelMovesCC", {{MidiFilter::kOutputChannel, 3}}, ev(0xB0, 7, 1), true, 0xB2},
        FilterCase{"OutputChannelLeavesClock", {{MidiFilter::kOutputChannel, 3}}, ev(0xF8, 0, 0), true, 0xF8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MidiFilters, ChannelFilterListensMovesAndPassesSystemMessages) {
    auto f = test::make_midi_module<MidiChannelFilter>();
    f->set_param(0, 5.0f);
    f->set_param(1, 16.0f);
    // Listening on channel 5 means status nibble 4 and sending on 16 means nibble F, so 0x94
    // leaves as 0x9F and 0xC4 as 0xCF. The note on nibble 3 is dropped. Clock has no channel and
    // passes unchanged, in its original place between the two.
    feed(*f, {note_on(60, 100, 0, 4), note_on(61, 100, 0, 3), ev(0xF8, 0, 0), ev(0xC4, 3, 0)});
    f->process(16, 48000.0f);
    const auto out = sent(*f);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].status, 0x9F);
    EXPECT_EQ(out[1].status, 0xF8);
    EXPECT_EQ(out[2].status, 0xCF);
}

using MidiFilterOutlet = test::MidiModuleTest;

TEST_F(MidiFilterOutlet, SignalOutletIsZeroedForTheRenderedVoices) {
    // With polyphony 3 only voices 0 to 2 are rendered. The fourth row is marked too, and must
    // keep its value to show that the module does not write past the active voices.
    current_polyphony.store(3);
    auto f = test::make_midi_module<MidiFilter>();
    for (int v = 0; v < 4; ++v) f->out(0, v)[5] = 1.0f;
    f->process(16, 48000.0f);
    EXPECT_EQ(f->out(0, 2)[5], 0.0f);
    EXPECT_EQ(f->out(0, 3)[5], 1.0f);
}

// Checks four messages for each channel in order: controllers 123 (all notes off), 64 (sustain)
// and 1 (modulation), then pitch bend at its centre, 0x2000. Controller values are not compared.
// The caller has to make sure that the list holds first + 4 x channels entries, as nothing is
// bounds-checked here: 16 channels from 0 need 64, 15 from 1 need 61.
bool is_reset_block(const std::vector<MidiEvent>& out, size_t first, int channels) {
    for (int ch = 0; ch < channels; ++ch) {
        const size_t i = first + 4 * static_cast<size_t>(ch);
        const uint8_t cc = static_cast<uint8_t>(0xB0 | ch);
        if (out[i].status != cc || out[i].data1 != 123) return false;
        if (out[i + 1].status != cc || out[i + 1].data1 != 64) return false;
        if (out[i + 2].status != cc || out[i + 2].data1 != 1) return false;
        if (out[i + 3].status != (0xE0 | ch) || out[i + 3].data1 != 0 || out[i + 3].data2 != 0x40) return false;
    }
    return true;
}

TEST(MidiLatch, HoldsNoteOffsWhileLatchedAndFlushesOnRelease) {
    auto l = test::make_midi_module<MidiLatch>();
    l->set_param(0, 1.0f);
    feed(*l, {note_on(60), note_on(64, 90, 0, 2), ev(0xB0, 7, 5)});
    l->process(16, 48000.0f);
    EXPECT_EQ(sent(*l).size(), 3u);
    // A release can come in two forms, a note-off or a note-on with velocity 0. Both have to be
    // held back, the second on its own channel.
    feed(*l, {note_off(60), note_on(64, 0, 0, 2)});
    l->process(16, 48000.0f);
    EXPECT_TRUE(sent(*l).empty()) << "note-offs are swallowed while latched";
    l->set_param(0, 0.0f);
    feed(*l, {note_on(67)});
    l->process(16, 48000.0f);
    const auto out = sent(*l);
    // 64 resets fill the queue: neither the held releases nor the new note fit.
    ASSERT_EQ(out.size(), 64u);
    EXPECT_TRUE(is_reset_block(out, 0, 16));
    // Unlatched, messages pass and the marks are gone.
    feed(*l, {note_off(67)});
    l->process(16, 48000.0f);
    ASSERT_EQ(sent(*l).size(), 1u);
}

TEST(MidiLatch, PanicRunsTheFlushAndForgetsTheLatch) {
    auto l = test::make_midi_module<MidiLatch>();
    l->set_param(0, 1.0f);
    feed(*l, {note_on(60)});
    l->process(16, 48000.0f);
    // Something is queued on another inlet first, to show that panic empties the inputs as well.
    // The 64 resets must be in the outlet straight after the call, with no block processed in
    // between.
    l->midi_in[3].push(note_on(1));
    l->panic();
    EXPECT_EQ(l->midi_in[3].count, 0);
    EXPECT_EQ(l->midi_out[0].count, 64);
    // The previous state went back to unlatched: no second flush.
    l->set_param(0, 0.0f);
    feed(*l, {});
    l->process(16, 48000.0f);
    EXPECT_TRUE(sent(*l).empty()) << "the previous state was reset to unlatched";
}

class SwitchMerge : public test::MidiModuleTest {
protected:
    void SetUp() override {
        MidiModuleTest::SetUp();
        sw = test::make_midi_module<MidiSwitchMerge>();
    }
    // Input goes to both inlets in each call, with an empty list where a test gives none. The
    // return value is the whole content of the merged outlet for that block.
    std::vector<MidiEvent> block(const std::vector<MidiEvent>& in0, const std::vector<MidiEvent>& in1 = {}) {
        feed(*sw, in0, 0);
        feed(*sw, in1, 1);
        sw->process(16, 48000.0f);
        return sent(*sw);
    }
    std::unique_ptr<MidiSwitchMerge> sw;
};

// The outlet holds 64 messages: one release for note 60, then 4 resets on each of 15 channels,
// which makes 61. That leaves room for 70, 71 and 72, and the other three new notes are lost. Note
// 62 was already released and needs nothing. Releases come first, so a crowded block cuts new
// input rather than them.
TEST_F(SwitchMerge, ChangingSourceReleasesHeldNotesResetsAndLetsThreeThrough) {
    EXPECT_EQ(block({note_on(60), note_on(62), note_off(62)}, {note_on(40)}).size(), 3u) << "input 1 only";
    sw->set_param(MidiSwitchMerge::kSource, 1.0f);
    std::vector<MidiEvent> in1;
    for (int k = 0; k < 6; ++k) in1.push_back(note_on(70 + k));
    const auto out = block({note_on(50)}, in1);
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(out[0].status, 0x80);
    EXPECT_EQ(out[0].data1, 60) << "only the note still held";
    EXPECT_TRUE(is_reset_block(out, 1, 15));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(out[61 + k].data1, 70 + k);
    EXPECT_EQ(sw->current_source(), 1);
    EXPECT_EQ(sw->midi_in[0].count, 0) << "unselected inputs are discarded";
}

TEST_F(SwitchMerge, SourceIsClampedToTheCount) {
    // With two inputs the highest index is 1, so 7 selects the second input.
    sw->set_param(MidiSwitchMerge::kSource, 7.0f);  // Count 2
    block({});
    EXPECT_EQ(sw->current_source(), 1);
}

TEST_F(SwitchMerge, MergeKeepsClockOfEnabledInputsAndCapsAt64) {
    sw->set_param(MidiSwitchMerge::kMode, 1.0f);
    // No note is held, so the flush is just the resets, 15 x 4 = 60. Taking it in a block of its
    // own keeps the next counts free of it.
    EXPECT_EQ(block({}).size(), 60u) << "entering merge flushes once";
    // Four messages go in and three come out, because only one of the two clock ticks is kept;
    // doubled ticks would make a follower run twice as fast. Messages of the first input precede
    // those of the second.
    const auto out = block({ev(0xF8, 0, 0), note_on(60)}, {ev(0xF8, 0, 0), note_on(61)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].status, 0xF8);
    EXPECT_EQ(out[1].data1, 60);
    EXPECT_EQ(out[2].data1, 61);
    // A 70-message burst (40 + 30) keeps the first 64.
    std::vector<MidiEvent> a, b;
    for (int i = 0; i < 40; ++i) a.push_back(note_on(i));
    for (int i = 0; i < 30; ++i) b.push_back(note_on(100 + i % 20));
    // The first input fills places 0 to 39 and the second the remaining 24, so the last one kept
    // is its message 23, key 100 + 23 mod 20 = 103.
    const auto burst = block(a, b);
    ASSERT_EQ(burst.size(), 64u);
    EXPECT_EQ(burst[39].data1, 39);
    EXPECT_EQ(burst[40].data1, 100);
    EXPECT_EQ(burst[63].data1, 103);
}

TEST_F(SwitchMerge, PatchLoadedInMergeFlushesInItsFirstBlockOnly) {
    sw->set_param(MidiSwitchMerge::kMode, 1.0f);
    // Panic puts the remembered state back to its start while the mode parameter stays on merge,
    // as for a patch loaded that way. The first block sees this as a change and flushes; the
    // second must not.
    sw->panic();
    EXPECT_EQ(block({}).size(), 60u);
    EXPECT_TRUE(block({}).empty());
    // Back to switch mode: another flush.
    sw->set_param(MidiSwitchMerge::kMode, 0.0f);
    EXPECT_EQ(block({}).size(), 60u);
}

TEST_F(SwitchMerge, PanicForgetsHeldNotesAndTheSource) {
    sw->set_param(MidiSwitchMerge::kSource, 1.0f);
    // This block uses up the flush for the change of source, so note 60 is the only thing held
    // when panic comes.
    block({});
    block({}, {note_on(60)});
    sw->panic();
    EXPECT_EQ(sw->current_source(), 0);
    sw->set_param(MidiSwitchMerge::kSource, 0.0f);
    EXPECT_TRUE(block({}).empty()) << "source 0 is current already, nothing owed";
}

// Seventy messages from one keyboard block arrive as the 64 the queues hold.
TEST(MidiFiltersGraph, BurstThroughAFilterIntoTheMonitorKeeps64) {
    test::RenderHarness h;
    h.add(1, 14);
    h.add(2, 327);
    h.add(3, 361);
    h.wire(1, 0, 2, 0);
    h.wire(2, 0, 3, 0);
    h.publish();
    // The controller number counts the messages, so the first data byte shows which ones arrive
    // and in what order.
    for (int i = 0; i < 70; ++i) engine_send_raw_midi(1, 0xB0, static_cast<uint8_t>(i), 1);
    h.render(64);
    auto* mon = static_cast<MidiMonitorNode*>(h.module(3));
    // The buffers have room for more than the 70 messages sent, so a result of 64 comes from the
    // queues and not from the size of the request. Keys 0 to 63 remain: a full queue drops the
    // newest messages and keeps the oldest.
    uint8_t s[100], d1[100], d2[100];
    ASSERT_EQ(mon->fetch_events(s, d1, d2, 100), 64);
    EXPECT_EQ(d1[0], 0);
    EXPECT_EQ(d1[63], 63);
}

}  // namespace
}  // namespace tovra
