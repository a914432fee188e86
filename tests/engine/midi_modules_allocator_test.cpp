// MIDI Parse Core: voice allocation, stealing, rotation, mono and legato
// rules, channel-wide values and the rendered gate and pitch outlets.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "midi_modules_rig.h"
#include "modules/midi/midi_parse.h"
#include "node_factory.h"
#include "render_harness.h"

namespace tovra {
namespace {

using test::ev;
using test::feed;
using test::note_off;
using test::note_on;

// Default block length, and the length of every gate string below: character i stands for frame i.
// An event at frame 5 therefore shows up at the sixth character.
constexpr int kFrames = 16;
// Rate handed to each direct `process` call. The expected glide coefficient is worked out from it
// too, so the two have to stay the same.
constexpr float kSr = 48000.0f;

// Drives one parser directly, without a graph. Polyphony is the shared `current_polyphony`, not a
// member of the core, so a test stores it and sets the parameters before the block whose notes
// depend on them.
class MidiAllocator : public test::MidiModuleTest {
protected:
    void SetUp() override {
        MidiModuleTest::SetUp();
        core = test::make_midi_module<MidiParseCore>();
    }
    // Queues the events, then renders once, so event frames count from the start of this block.
    // State carries over from one call to the next; an empty list just lets time pass. With fewer
    // than 16 frames, only the samples below `frames` are new in the outlets.
    void block(const std::vector<MidiEvent>& events, int frames = kFrames) {
        feed(*core, events);
        core->process(frames, kSr);
    }
    // The gate outlet of a voice over the first 16 frames, as '0'/'1'.
    std::string gate(int v) const {
        // Thresholds at 0.5 and returns text, so a failed comparison shows at which frame the gate
        // differs.
        std::string s;
        for (int i = 0; i < kFrames; ++i) s += core->out(MidiParseCore::kGate, v)[i] > 0.5f ? '1' : '0';
        return s;
    }
    std::unique_ptr<MidiParseCore> core;
};

TEST_F(MidiAllocator, FactoryBuildsItWithItsFlagsAndLegatoStart) {
    std::unique_ptr<Module> m(create_tovra_node(319));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type_id, 319);
    EXPECT_TRUE(m->is_poly && m->is_anchor && m->gate_source && m->reports_activity);
    // Until the application sends its values the module runs in Legato: one voice.
    current_polyphony.store(4);
    // With room for four voices, the second key still takes over voice 0. Frames 0 to 2 keep the
    // closed gate from before the block, frame 3 is the one-frame gap and the gate is open from
    // frame 4.
    block({note_on(60), note_on(64, 100, 3)});
    EXPECT_EQ(core->voice_key(0), 64);
    // Only the last change of the block shows: the first key's retrigger gap, at the second's frame.
    EXPECT_EQ(gate(0), "0000111111111111");
    EXPECT_EQ(core->voice_key(1), -1);
}

// The rows of `blocks` together press four keys, which fill voices 0 to 3 in order of pressing.
// Splitting them over rows gives the voices different ages; one row gives them equal ages.
struct StealCase {
    const char* name;
    float steal_mode;
    std::vector<std::vector<int>> blocks;  // keys pressed, one block per row
    int new_key;
    int expected_voice;  // -1: the note is ignored
};

class StealRules : public MidiAllocator, public ::testing::WithParamInterface<StealCase> {};

TEST_P(StealRules, FifthKeyOnFourVoices) {
    const StealCase& c = GetParam();
    current_polyphony.store(4);
    // Retrig 0 is Poly, the mode in which each new key looks for its own voice; 1 is Mono and 2 is
    // Legato in the cases further down.
    core->set_param(MidiParseBase::kRetrig, 0.0f);
    core->set_param(MidiParseBase::kStealMode, c.steal_mode);
    for (const auto& keys : c.blocks) {
        std::vector<MidiEvent> evs;
        for (int k : keys) evs.push_back(note_on(k));
        block(evs);
    }
    // The keys before the steal, so that the voices not chosen can be shown to keep theirs.
    int before[4];
    for (int v = 0; v < 4; ++v) before[v] = core->voice_key(v);
    // Pressed at frame 5 while the four gates are open, so the stolen voice's one-frame gap is the
    // zero at index 5.
    block({note_on(c.new_key, 100, 5)});
    // An expected voice of -1 matches no index, so the ignored-note case sends all four voices
    // through the else branch and requires each to keep its key.
    for (int v = 0; v < 4; ++v) {
        if (v == c.expected_voice) {
            EXPECT_EQ(core->voice_key(v), c.new_key) << "voice " << v;
            EXPECT_EQ(gate(v), "1111101111111111") << "a stolen voice retriggers in Poly";
            EXPECT_EQ(core->last_assigned_voice(), v);
        } else {
            EXPECT_EQ(core->voice_key(v), before[v]) << "voice " << v;
        }
    }
    // The key is held even when no rule could place it.
    EXPECT_EQ(core->held_key_count(), 5);
}

// With rows 64, 60, 67, 62 the voices 0 to 3 hold those keys in that order. Oldest then takes
// voice 0 and newest voice 3, while lowest takes voice 1 (key 60) and highest voice 2 (key 67).
INSTANTIATE_TEST_SUITE_P(Allocator, StealRules,
                         ::testing::Values(
                             // All four pressed in one block share age 0: highest-numbered voice among equals.
                             StealCase{"OldestSameBlock", 0, {{60, 62, 64, 65}}, 67, 3},
                             StealCase{"NewestSameBlock", 1, {{60, 62, 64, 65}}, 67, 3},
                             StealCase{"OldestAcrossBlocks", 0, {{64}, {60}, {67}, {62}}, 70, 0},
                             StealCase{"NewestAcrossBlocks", 1, {{64}, {60}, {67}, {62}}, 70, 3},
                             StealCase{"Lowest", 2, {{64}, {60}, {67}, {62}}, 70, 1},
                             StealCase{"Highest", 3, {{64}, {60}, {67}, {62}}, 70, 2},
                             // Lowest ignores age: voice 2 holds the lowest key.
                             StealCase{"LowestSameBlock", 2, {{65, 62, 60, 64}}, 67, 2},
                             StealCase{"UnknownRuleIgnoresTheNote", 4, {{60, 62, 64, 65}}, 67, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MidiAllocator, FreeVoicesRotateFromTheLastAssigned) {
    current_polyphony.store(4);
    core->set_param(MidiParseBase::kRetrig, 0.0f);
    block({note_on(60), note_on(62), note_on(64)});  // voices 0, 1, 2
    block({note_off(60)});                           // voice 0 free, voice 3 never used
    // Releasing a key does not move the rotation point: it stays at voice 2, where the last note
    // was placed.
    ASSERT_EQ(core->last_assigned_voice(), 2);
    // Voice 0 is free as well, but the search starts after voice 2 and so reaches voice 3 first.
    block({note_on(70)});
    EXPECT_EQ(core->voice_key(3), 70);
    block({note_on(72)});
    EXPECT_EQ(core->voice_key(0), 72) << "the search wraps to voice 0";
    // A released key is forgotten by its voice; a released voice gets the next note only in turn.
    block({note_off(62), note_off(64)});
    // Voices 1 and 2 are both free now. The last note went to voice 0, so voice 1 is next in turn.
    block({note_on(74)});
    EXPECT_EQ(core->voice_key(1), 74);
}

// One step of a scenario: what goes in, and what voice 0 must show once the block is rendered.
struct MonoBlock {
    std::vector<MidiEvent> events;
    const char* gate;  // voice 0 over the first 16 frames
    int target_key;    // -1: no key held by voice 0
    bool gliding;      // pitch still on its way at the end of the block
};

// The blocks run in order on the same core, so each expectation builds on the keys, gate and pitch
// left by the block before.
struct MonoCase {
    const char* name;
    float retrig;
    float glide_ms;
    std::vector<MonoBlock> blocks;
};

class MonoRules : public MidiAllocator, public ::testing::WithParamInterface<MonoCase> {};

TEST_P(MonoRules, GateGapsAndGlide) {
    const MonoCase& c = GetParam();
    // Polyphony stays at four on purpose: that only voice 0 plays must come from the Mono or
    // Legato mode, not from a lack of voices.
    current_polyphony.store(4);
    core->set_param(MidiParseBase::kRetrig, c.retrig);
    core->set_param(MidiParseBase::kGlideTime, c.glide_ms);
    for (size_t b = 0; b < c.blocks.size(); ++b) {
        const MonoBlock& mb = c.blocks[b];
        block(mb.events);
        EXPECT_EQ(gate(0), mb.gate) << "block " << b;
        EXPECT_EQ(core->voice_key(0), mb.target_key) << "block " << b;
        if (mb.target_key >= 0) {
            // One unit per octave with key 69 at zero: key 60 gives -9/12 = -0.75 and key 64 gives
            // -5/12, about -0.417.
            const float target = (mb.target_key - 69) / 12.0f;
            EXPECT_FLOAT_EQ(core->voice_target_pitch(0), target) << "block " << b;
            // An exact comparison on purpose: a voice that jumped must sit on the target itself. A
            // 100 ms glide is nowhere near done after 16 frames, a third of a millisecond, so it
            // still differs.
            EXPECT_EQ(core->voice_current_pitch(0) != target, mb.gliding) << "block " << b;
            // The last rendered sample must agree with the pitch the core carries into the next
            // block.
            EXPECT_FLOAT_EQ(core->out(MidiParseCore::kVOct, 0)[kFrames - 1], core->voice_current_pitch(0));
        }
        for (int v = 1; v < 4; ++v) EXPECT_EQ(core->voice_key(v), -1) << "one voice only";
    }
}

// The first note of a phrase has its gap at frame 0 and jumps to pitch even with a glide time set,
// as there is no held key to glide from. Mono adds a gap at each later change of key; Legato
// leaves the gate open. Releasing the last key at frame 7 closes the gate from index 7 on.
INSTANTIATE_TEST_SUITE_P(
    Allocator, MonoRules,
    ::testing::Values(MonoCase{"MonoGlidesAndRetriggers",
                               1.0f,
                               100.0f,
                               {{{note_on(60)}, "0111111111111111", 60, false},
                                {{note_on(64, 100, 10)}, "1111111111011111", 64, true},
                                // Releasing 64 gives the voice back to the held 60, with another gap.
                                {{note_off(64, 5)}, "1111101111111111", 60, true},
                                {{note_off(60, 7)}, "1111111000000000", -1, false}}},
                      MonoCase{"MonoWithoutGlideJumps",
                               1.0f,
                               0.0f,
                               {{{note_on(60)}, "0111111111111111", 60, false},
                                {{note_on(64, 100, 10)}, "1111111111011111", 64, false}}},
                      MonoCase{"LegatoGlidesWithoutGaps",
                               2.0f,
                               100.0f,
                               {{{note_on(60)}, "0111111111111111", 60, false},
                                {{note_on(64, 100, 10)}, "1111111111111111", 64, true},
                                {{note_off(64, 5)}, "1111111111111111", 60, true},
                                {{note_off(60, 7)}, "1111111000000000", -1, false},
                                // A new phrase jumps and retriggers again.
                                {{note_on(67, 100, 2)}, "0001111111111111", 67, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MidiAllocator, MonoGlideStartsFromThePreviousPitch) {
    core->set_param(MidiParseBase::kRetrig, 1.0f);
    core->set_param(MidiParseBase::kGlideTime, 100.0f);
    block({note_on(60)});
    // A one-frame block renders exactly one glide step, which can be checked against the formula.
    block({note_on(64, 100, 0)}, 1);
    // One-pole smoothing with the glide time as time constant: 0.1 s at 48 kHz is 4800 samples, so
    // c is about 1/4800, or 0.000208.
    const float c = 1.0f - std::exp(-1.0f / (0.1f * kSr));
    // The step goes from key 60 at -0.75 towards key 64 at -5/12, a distance of 1/3, and so moves
    // about 0.000069. The tolerance is far below that, so a pitch that stood still or jumped would
    // fail.
    EXPECT_NEAR(core->out(MidiParseCore::kVOct, 0)[0], -0.75f + c * (-5.0f / 12.0f + 0.75f), 1e-6f);
}

TEST_F(MidiAllocator, VoiceCountDropFromPolyToMonoClosesTheUpperVoices) {
    current_polyphony.store(4);
    core->set_param(MidiParseBase::kRetrig, 0.0f);
    block({note_on(60), note_on(62)});
    core->set_param(MidiParseBase::kRetrig, 1.0f);
    // No events here: the mode change alone has to close voice 1 when the next block is processed.
    // Voice 0 keeps 60, although 62 was pressed later and is still held.
    block({});
    EXPECT_EQ(gate(1), "0000000000000000") << "closed at frame 0";
    EXPECT_EQ(core->voice_key(1), -1);
    EXPECT_EQ(core->voice_key(0), 60);
}

// Changes a single limit per case. `held` counts the keys the core regards as down, so an ignored
// note must leave no trace there either.
struct WindowCase {
    const char* name;
    int param;
    float value;
    std::vector<MidiEvent> events;
    int held;
    bool voice0_open;
};

class NoteWindows : public MidiAllocator, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(NoteWindows, AcceptOrIgnore) {
    const WindowCase& c = GetParam();
    current_polyphony.store(2);
    core->set_param(MidiParseBase::kRetrig, 0.0f);
    core->set_param(c.param, c.value);
    block(c.events);
    EXPECT_EQ(core->held_key_count(), c.held);
    // Reads the voice's gate state at the end of the block rather than the outlet, so gaps within
    // the block do not matter.
    EXPECT_EQ(core->voice_gate[0] > 0.5f, c.voice0_open);
}

// Limits are inclusive: with a minimum velocity of 10, 10 sounds and 9 is ignored. Velocity zero
// counts as a release even when the minimum is 0, so the first case ends with no key held.
INSTANTIATE_TEST_SUITE_P(
    Allocator, NoteWindows,
    ::testing::Values(
        WindowCase{"VelocityZeroReleases", MidiParseBase::kMinVel, 0, {note_on(60), note_on(60, 0, 3)}, 0, false},
        WindowCase{"VelocityBelowWindow", MidiParseBase::kMinVel, 10, {note_on(60, 9)}, 0, false},
        WindowCase{"VelocityAtWindowEdge", MidiParseBase::kMinVel, 10, {note_on(60, 10)}, 1, true},
        WindowCase{"VelocityAboveWindow", MidiParseBase::kMaxVel, 90, {note_on(60, 91)}, 0, false},
        WindowCase{"KeyBelowWindow", MidiParseBase::kMinKey, 48, {note_on(47)}, 0, false},
        WindowCase{"KeyAboveWindow", MidiParseBase::kMaxKey, 72, {note_on(73)}, 0, false},
        WindowCase{"ReleaseOfUnsoundedKey", MidiParseBase::kMinVel, 0, {note_on(60), note_off(61)}, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MidiAllocator, NoRepeatRestrikesTheSoundingVoice) {
    current_polyphony.store(4);
    core->set_param(MidiParseBase::kRetrig, 0.0f);
    core->set_param(MidiParseBase::kNoRepeat, 1.0f);
    block({note_on(60, 127)});
    // A different velocity from the first strike, so the outlet can show that the restrike took
    // effect.
    block({note_on(60, 64, 4)});
    EXPECT_EQ(core->voice_key(0), 60);
    EXPECT_EQ(core->voice_key(1), -1) << "no second voice for the same key";
    EXPECT_EQ(gate(0), "1111011111111111");
    // Read at frame 0 although the restrike comes at frame 4: the new velocity fills the whole
    // block, and only the gate is placed at the event's frame.
    EXPECT_FLOAT_EQ(core->out(MidiParseCore::kVelocity, 0)[0], 64.0f / 127.0f);
    // Without No Repeat the same key takes a second voice.
    core->set_param(MidiParseBase::kNoRepeat, 0.0f);
    block({note_on(60, 64)});
    EXPECT_EQ(core->voice_key(1), 60);
}

// The two 7-bit halves form msb * 128 + lsb, from which the centre 8192 is taken before dividing
// by 8192. 0x40, 0x00 gives 0; 0x7F, 0x7F is 16383 and gives 8191/8192; 0, 0 gives -1. Full scale
// is thus reached only downwards.
struct BendCase {
    uint8_t lsb, msb;
    float expected;
};

class PitchBend : public MidiAllocator, public ::testing::WithParamInterface<BendCase> {};

TEST_P(PitchBend, FourteenBitsAroundTheCentre) {
    current_polyphony.store(3);
    // Status 0xE5 is a pitch bend on the sixth MIDI channel, so the test also shows that bends are
    // not limited to the first.
    block({ev(0xE5, GetParam().lsb, GetParam().msb)});
    for (int v = 0; v < 3; ++v) EXPECT_FLOAT_EQ(core->voice_pitch_bend[v], GetParam().expected);
    EXPECT_EQ(core->voice_pitch_bend[3], 0.0f) << "voices above the polyphony are left alone";
}

INSTANTIATE_TEST_SUITE_P(Allocator, PitchBend,
                         ::testing::Values(BendCase{0x00, 0x40, 0.0f}, BendCase{0x7F, 0x7F, 8191.0f / 8192.0f},
                                           BendCase{0x00, 0x00, -1.0f}));

TEST_F(MidiAllocator, ChannelWideValuesAndPolyPressure) {
    current_polyphony.store(2);
    core->set_param(MidiParseBase::kRetrig, 0.0f);
    // The notes come first, so that voice 1 already holds key 64 when the key pressure for 64
    // arrives. Controller 1 and channel pressure, the latter sent on another channel, reach both
    // voices, whereas key pressure reaches just the voice with that key.
    block({note_on(60), note_on(64), ev(0xB0, 1, 127), ev(0xD3, 64, 0), ev(0xA0, 64, 127), ev(0xC0, 5, 0)});
    for (int v = 0; v < 2; ++v) {
        EXPECT_FLOAT_EQ(core->voice_mod_wheel[v], 1.0f);
        EXPECT_FLOAT_EQ(core->voice_channel_pressure[v], 64.0f / 127.0f);
    }
    EXPECT_FLOAT_EQ(core->voice_poly_pressure[0], 0.0f);
    EXPECT_FLOAT_EQ(core->voice_poly_pressure[1], 1.0f);
    EXPECT_FLOAT_EQ(core->out(MidiParseCore::kPolyPressure, 1)[kFrames - 1], 1.0f);
    // The note outlet carries the plain key number, unlike the pitch outlet with its octave scale.
    EXPECT_FLOAT_EQ(core->out(MidiParseCore::kNote, 1)[0], 64.0f);
}

TEST_F(MidiAllocator, AllNotesOffClosesGatesAtItsFrameAndSustainDoesNothing) {
    current_polyphony.store(3);
    core->set_param(MidiParseBase::kRetrig, 0.0f);
    block({note_on(60), note_on(64)});
    block({ev(0xB0, 64, 127, 2)});
    EXPECT_EQ(gate(0), "1111111111111111") << "sustain is not interpreted";
    // Controller 123 is All Notes Off. At frame 6 it leaves indices 0 to 5 open and closes the
    // rest.
    block({ev(0xB0, 123, 0, 6)});
    EXPECT_EQ(gate(0), "1111110000000000");
    EXPECT_EQ(gate(1), "1111110000000000");
    EXPECT_EQ(gate(2), "0000000000000000");
    EXPECT_EQ(core->held_key_count(), 0);
    // The forgotten keys do not come back in Mono.
    core->set_param(MidiParseBase::kRetrig, 1.0f);
    // When 67 is released, Mono would hand voice 0 back to a key still held. Ending at -1 shows
    // that 60 and 64 are gone from the held keys too.
    block({note_on(67), note_off(67, 3)});
    EXPECT_EQ(core->voice_key(0), -1);
}

TEST_F(MidiAllocator, OnlyTheLastGateChangeOfABlockIsRendered) {
    current_polyphony.store(1);
    core->set_param(MidiParseBase::kRetrig, 0.0f);
    block({note_on(60)});
    // The close at frame 3 is replaced by the later change at frame 9, so frames 3 to 8 stay open
    // and only the new note's gap is seen.
    block({note_off(60, 3), note_on(62, 100, 9)});
    EXPECT_EQ(gate(0), "1111111110111111");
}

TEST_F(MidiAllocator, ChangeFrameBeyondTheBlockHoldsTheSnapshot) {
    // Frame 40 lies past the 16 rendered frames. The whole block keeps the closed gate from
    // before, and the next one starts open.
    block({note_on(60, 100, 40)});
    EXPECT_EQ(gate(0), "0000000000000000");
    block({});
    EXPECT_EQ(gate(0), "1111111111111111") << "the gap fell outside the block and is not repeated";
}

TEST_F(MidiAllocator, SettledVoicesKeepTheirOutletsAndActivityFollowsTheGate) {
    current_polyphony.store(2);
    core->set_param(MidiParseBase::kRetrig, 0.0f);
    block({note_on(60)});
    EXPECT_TRUE(core->is_voice_internally_active(0));
    EXPECT_FALSE(core->is_voice_internally_active(1));
    // Indices outside the voice range, here -1 and 16, must answer false.
    EXPECT_FALSE(core->is_voice_internally_active(-1));
    EXPECT_FALSE(core->is_voice_internally_active(16));
    // The release needs a block of its own; the empty one after it brings the voice to rest, after
    // which its outlets are left alone.
    block({note_off(60)});
    block({});  // settles
    // Planted straight into the outlet buffer: it survives the next block only if `process` skips
    // writing this voice.
    core->out(MidiParseCore::kNote, 0)[0] = 123.0f;
    block({});
    EXPECT_EQ(core->out(MidiParseCore::kNote, 0)[0], 123.0f) << "a settled voice is not rewritten";
    EXPECT_FALSE(core->is_voice_internally_active(0));
}

TEST_F(MidiAllocator, PanicForgetsEverything) {
    current_polyphony.store(2);
    core->set_param(MidiParseBase::kRetrig, 0.0f);
    // Gives panic something to clear: a held key, a full downward bend and a raised mod wheel,
    // each of which would otherwise fail a check below.
    block({note_on(60), ev(0xE0, 0, 0), ev(0xB0, 1, 127)});
    core->panic();
    EXPECT_EQ(core->held_key_count(), 0);
    EXPECT_EQ(core->last_assigned_voice(), -1);
    EXPECT_EQ(core->voice_key(0), -1);
    EXPECT_EQ(core->voice_gate[0], 0.0f);
    EXPECT_EQ(core->voice_pitch_bend[0], 0.0f);
    EXPECT_EQ(core->voice_mod_wheel[0], 0.0f);
    EXPECT_EQ(core->voice_current_pitch(0), 0.0f);
    // Without the reset of the last assigned voice, the rotation would go on from voice 0 and put
    // this note on voice 1.
    block({note_on(62)});
    EXPECT_EQ(core->voice_key(0), 62) << "rotation restarts at voice 0";
}

// In the render the allocator's gate wakes the voices it plays downstream,
// and they fall asleep again once released (the output then ramps what a
// sleeping voice left there to zero within 5 ms, 240 frames).
TEST(MidiAllocatorGraph, KeyboardNotesReachTheOutputOnTheirVoices) {
    test::RenderHarness h;
    engine_set_max_polyphony(4);
    h.add(1, 14);   // Virtual Keyboard
    h.add(2, 319);  // MIDI Parse Core
    h.add(3, 3);    // Audio Output
    // The module starts in Legato, which would play only one of the two keys; Poly gives each its
    // own voice.
    h.param(2, MidiParseBase::kRetrig, 0.0f);
    h.wire(1, 0, 2, 0);
    // Velocity is patched straight to the output, so the output level directly shows which voices
    // are being summed.
    h.wire(2, MidiParseCore::kVelocity, 3, 0);
    h.publish();
    h.render(64);
    // The buffer holds two values per frame, so index 2 * 63 is the first value of the last of 64
    // frames.
    EXPECT_EQ(h.render(64)[2 * 63], 0.0f);
    // Expected gain from outlet to output, about 0.566. Velocities 40 and 50 together then give
    // 90/127 * 0.566, about 0.401, and 50 alone about 0.223.
    const float law = 0.8f * std::cos(3.1415927f * 0.25f);
    engine_send_raw_midi(1, 0x90, 60, 40);
    engine_send_raw_midi(1, 0x90, 64, 50);
    h.render(64);
    EXPECT_NEAR(h.render(64)[2 * 63], 90.0f / 127.0f * law, 1e-5f) << "both voices summed";
    engine_send_raw_midi(1, 0x80, 60, 0);
    // Six blocks are 384 frames, longer than the 240-frame ramp, so what the released voice left
    // behind has faded before the next block is measured.
    for (int i = 0; i < 6; ++i) h.render(64);
    EXPECT_NEAR(h.render(64)[2 * 63], 50.0f / 127.0f * law, 1e-5f) << "the released voice sleeps";
    engine_send_raw_midi(1, 0x80, 64, 0);
    for (int i = 0; i < 8; ++i) h.render(64);
    // Compared exactly: once both voices sleep and the ramp has ended, the output must be true
    // zero and not just very quiet.
    EXPECT_EQ(h.render(64)[2 * 63], 0.0f);
}

}  // namespace
}  // namespace tovra
