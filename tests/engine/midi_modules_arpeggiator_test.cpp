// Arpeggiator: the sequences of every mode as played on its MIDI outlet,
// step timing (gate length, minimum gate, swing, transport), latch, hold,
// bypass, and the releases owed after a panic or removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dsp/tempo_sync.h"
#include "io/midi_in_ring.h"
#include "io/midi_ports.h"
#include "midi_modules_rig.h"
#include "modules/midi/arpeggiator.h"
#include "node_factory.h"
#include "render_harness.h"

namespace tovra {
namespace {

using test::ev;
using test::feed;
using test::note_off;
using test::note_on;
using A = MidiArpeggiator;

constexpr float kSr = 48000.0f;
// A 1500-frame step spans about 5.9 of these blocks, so step starts and gate ends fall at changing
// offsets inside a block and the step phase has to carry over from one block to the next.
constexpr int kBlock = 256;
constexpr int kDiv64th = 22;  // "1/64": 1500 frames per step at 120 BPM and 48 kHz
constexpr int kStep = 1500;

struct Sent {
    long t;  // frames since the first block
    MidiEvent e;
};

// Drives one arpeggiator block by block and keeps a running clock, so tests can compare events
// from different blocks on one time line. It starts at the 1/64 division with no extra octaves. A
// test that calls process() itself would leave the clock behind, so input goes through block() and
// run().
class Arpeggiator : public test::MidiModuleTest {
protected:
    void SetUp() override {
        MidiModuleTest::SetUp();
        arp = test::make_midi_module<MidiArpeggiator>();
        arp->set_param(A::kDivision, kDiv64th);
        arp->set_param(A::kOctaves, 0.0f);
    }
    // One block with the given input; returns what it sent, stamped with absolute time.
    std::vector<Sent> block(const std::vector<MidiEvent>& input = {}, int frames = kBlock) {
        feed(*arp, input);
        arp->process(frames, kSr);
        std::vector<Sent> out;
        // Event frames count from the start of their own block. Adding the clock before it
        // advances makes them absolute: frame 220 of the sixth full block becomes 5 x 256 + 220 =
        // 1500.
        for (const MidiEvent& e : test::sent(*arp)) out.push_back({now + e.frame, e});
        now += frames;
        return out;
    }
    // Plays on without input in full blocks plus a shorter last one, so exactly the requested
    // frames pass: 1500 gives five blocks of 256 and one of 220. Zero or a negative count renders
    // nothing and returns an empty list.
    std::vector<Sent> run(long frames) {
        std::vector<Sent> all;
        while (frames > 0) {
            const int n = frames < kBlock ? static_cast<int>(frames) : kBlock;
            for (const Sent& s : block({}, n)) all.push_back(s);
            frames -= n;
        }
        return all;
    }
    // The whole status byte is compared, so this lists note-ons on channel 1 only. One sent on
    // another channel would be missing here and show up as a count or pitch mismatch.
    static std::vector<int> ons(const std::vector<Sent>& s) {
        std::vector<int> v;
        for (const Sent& x : s)
            if (x.e.status == 0x90) v.push_back(x.e.data1);
        return v;
    }
    static std::vector<Sent> only(const std::vector<Sent>& s, uint8_t status) {
        std::vector<Sent> v;
        for (const Sent& x : s)
            if (x.e.status == status) v.push_back(x);
        return v;
    }
    std::unique_ptr<MidiArpeggiator> arp;
    long now = 0;
};

// One row of the mode table. The sequence is written from entry 0, although playback begins at
// entry 1. The name becomes part of the test's name, so it has to be unique and made of letters
// and digits. An empty sequence means the mode must stay silent.
struct ModeCase {
    const char* name;
    int mode;
    float octaves;
    std::vector<int> keys;  // pressed in this order, in one block
    std::vector<int> sequence;
};

class ArpModes : public Arpeggiator, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ArpModes, PlaysTheSequenceFromEntryOne) {
    const ModeCase& c = GetParam();
    arp->set_param(A::kMode, static_cast<float>(c.mode));
    arp->set_param(A::kOctaves, c.octaves);
    std::vector<MidiEvent> in;
    // The keys arrive on channel index 3 (status 0x93) with velocity 90, so the later checks can
    // tell that the output is moved to channel 1 and that the velocity is taken from the input.
    for (int k : c.keys) in.push_back(note_on(k, 90, 0, 3));
    std::vector<Sent> out = block(in);
    const size_t len = c.sequence.size();
    ASSERT_EQ(static_cast<size_t>(arp->sequence_length()), len);
    // Together with the block already rendered this makes 2 x len x 1500 frames. With the first
    // step at frame 0 that holds two full passes, so the wrap is covered too. For an empty
    // sequence the count is -256 and nothing more is rendered, which leaves the first block as the
    // one checked for silence.
    for (const Sent& s : run(static_cast<long>(2 * len) * kStep - kBlock)) out.push_back(s);
    const std::vector<int> played = ons(out);
    if (len == 0) {
        EXPECT_TRUE(out.empty());
        return;
    }
    // This size check guards the indexing below. With the sequence 60, 64, 67 the expected notes
    // are 64, 67, 60, 64, 67, 60: step k reads entry k mod 3, so entry 0 is first heard on step 3.
    ASSERT_GE(played.size(), 2 * len);
    // The first step after a reset is step 1.
    for (size_t k = 1; k <= 2 * len; ++k) EXPECT_EQ(played[k - 1], c.sequence[k % len]) << "step " << k;
    for (const Sent& s : out) {
        EXPECT_EQ(s.e.status & 0x0F, 0) << "everything leaves on channel 1";
        if (s.e.status == 0x90) EXPECT_EQ(s.e.data2, 90) << "velocity of the last key";
    }
}

// The rows fix how each mode treats its end notes. UpDown plays them once per pass, so four keys
// give 2 x 4 - 2 = 6 entries, while UpAndDown doubles them and three keys give 6. The Pinky modes
// put the lowest note before each other note, the Thumb modes the highest. Converge alternates
// from the outside inwards, top first; Diverge starts in the middle and takes the lower neighbour
// first. An octave copy above 127 is dropped: 120 + 12 = 132 leaves 60, 120, 72.
INSTANTIATE_TEST_SUITE_P(
    Arpeggiator, ArpModes,
    ::testing::Values(
        ModeCase{"Up", A::kUp, 0, {60, 64, 67}, {60, 64, 67}},
        ModeCase{"UpSortsThePressOrder", A::kUp, 0, {67, 60, 64}, {60, 64, 67}},
        ModeCase{"UpTwoOctaves", A::kUp, 1, {60, 64, 67}, {60, 64, 67, 72, 76, 79}},
        ModeCase{"UpSkipsNotesAbove127", A::kUp, 1, {60, 120}, {60, 120, 72}},
        ModeCase{"Down", A::kDown, 0, {60, 64, 67}, {67, 64, 60}},
        ModeCase{"UpDown", A::kUpDown, 0, {60, 64, 67, 72}, {60, 64, 67, 72, 67, 64}},
        ModeCase{"UpDownOfTwo", A::kUpDown, 0, {60, 64}, {60, 64}},
        ModeCase{"DownUp", A::kDownUp, 0, {60, 64, 67, 72}, {72, 67, 64, 60, 64, 67}},
        ModeCase{"UpAndDown", A::kUpAndDown, 0, {60, 64, 67}, {60, 64, 67, 67, 64, 60}},
        ModeCase{"DownAndUp", A::kDownAndUp, 0, {60, 64, 67}, {67, 64, 60, 60, 64, 67}},
        ModeCase{"Converge", A::kConverge, 0, {60, 62, 64, 65, 67}, {67, 60, 65, 62, 64}},
        ModeCase{"Diverge", A::kDiverge, 0, {60, 62, 64, 65, 67}, {64, 62, 65, 60, 67}},
        ModeCase{"ConAndDiverge", A::kConAndDiverge, 0, {60, 62, 64, 65, 67}, {67, 60, 65, 62, 64, 62, 65, 60, 67}},
        ModeCase{"PinkyUp", A::kPinkyUp, 0, {60, 64, 67}, {60, 64, 60, 67}},
        ModeCase{"PinkyUpOfOne", A::kPinkyUp, 0, {60}, {60}},
        ModeCase{"PinkyUpDown", A::kPinkyUpDown, 0, {60, 64, 67, 72}, {60, 64, 60, 67, 60, 72, 60, 67, 60, 64}},
        ModeCase{"ThumbUp", A::kThumbUp, 0, {60, 64, 67}, {67, 64, 67, 60}},
        ModeCase{"ThumbUpDown", A::kThumbUpDown, 0, {60, 64, 67, 72}, {72, 67, 72, 64, 72, 60, 72, 64, 72, 67}},
        ModeCase{"AsPlayedKeepsThePressOrder", A::kAsPlayed, 1, {67, 60}, {67, 60, 79, 72}},
        ModeCase{"AsPlayedRev", A::kAsPlayedRev, 0, {67, 60, 64}, {64, 60, 67}},
        ModeCase{"ModeBeyondTheListIsSilent", 19, 0, {60, 64}, {}},
        ModeCase{"NegativeModeIsSilent", -1, 0, {60, 64}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first block's output is discarded, and with it the chord at frame 0. The run covers frames
// 256 to 3255, so the steps at 1500 and 3000 give the four note-ons. The keys are pressed as 64
// then 60 and must come out in that order, not sorted.
TEST_F(Arpeggiator, ChordSendsEveryEntryAtOnce) {
    arp->set_param(A::kMode, A::kChord);
    block({note_on(64), note_on(60)});
    const auto out = only(run(2 * kStep), 0x90);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[0].e.data1, 64);
    EXPECT_EQ(out[1].e.data1, 60);
    EXPECT_EQ(out[0].t, out[1].t);
    EXPECT_EQ(out[2].t - out[0].t, kStep);
}

TEST_F(Arpeggiator, RandomModesDrawFromTheSequence) {
    const std::vector<int> keys = {60, 62, 64, 65};
    for (int mode : {A::kRandom, A::kRandomOther, A::kRandomOnce}) {
        // Each mode gets a new module, so no counter, held key or sounding note carries over from
        // the mode before. The fixture configured only the module it built, so division and
        // octaves have to be set again.
        arp = test::make_midi_module<MidiArpeggiator>();
        arp->set_param(A::kDivision, kDiv64th);
        arp->set_param(A::kOctaves, 0.0f);
        arp->set_param(A::kMode, static_cast<float>(mode));
        std::vector<MidiEvent> in;
        for (int k : keys) in.push_back(note_on(k));
        auto out = block(in);
        for (const Sent& s : run(40L * kStep)) out.push_back(s);
        const auto played = ons(out);
        ASSERT_GE(played.size(), 40u) << mode;
        for (int n : played) EXPECT_NE(std::find(keys.begin(), keys.end(), n), keys.end()) << mode;
        if (mode == A::kRandomOther)
            for (size_t i = 1; i < played.size(); ++i) EXPECT_NE(played[i], played[i - 1]) << "no repeats";
        if (mode == A::kRandomOnce)
            for (size_t i = 0; i + 4 <= 40; i += 4) {
                // The ten groups of four start at the first note played, so a pass must line up
                // with the first step after a reset. Sorting removes the random order, and the
                // comparison with the key list works because that list is ascending.
                std::vector<int> bag(played.begin() + i, played.begin() + i + 4);
                std::sort(bag.begin(), bag.end());
                EXPECT_EQ(bag, keys) << "each pass plays every note once";
            }
    }
}

// At full length the end of a gate and the start of the next step fall on the same frame, and the
// order of the two events matters: with a single held key, a note-off sent after the new note-on
// would cut the new note. The loop stops one short of the end because the last event has no
// successor to compare with.
TEST_F(Arpeggiator, FullGateLengthReleasesAtTheNextStepStart) {
    arp->set_param(A::kGateLength, 1.0f);
    auto out = block({note_on(60), note_on(64)});
    for (const Sent& s : run(3 * kStep)) out.push_back(s);
    // Note-offs come only at step starts, each just before the next note-on.
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i].e.status != 0x80) continue;
        EXPECT_EQ(out[i + 1].e.status, 0x90);
        EXPECT_EQ(out[i + 1].t, out[i].t);
    }
    EXPECT_GE(only(out, 0x80).size(), 2u);
}

// One timing case. The fraction is what should be measured, which differs from the requested gate
// length when the minimum gate takes over.
struct GateCase {
    const char* name;
    float bpm;
    int division;
    float gate_len;
    double expected_fraction;  // of a step
};

class ArpGates : public Arpeggiator, public ::testing::WithParamInterface<GateCase> {};

TEST_P(ArpGates, NoteLengthIsTheGateFraction) {
    const GateCase& c = GetParam();
    global_bpm.store(c.bpm);
    arp->set_param(A::kDivision, static_cast<float>(c.division));
    arp->set_param(A::kGateLength, c.gate_len);
    // The expected step length comes from the same sync helper and tempo that the case selects:
    // 24000 frames for division 10 at 120 BPM, and 600 frames for 1/64 at 300 BPM.
    const double step = kSr / sync_rate_hz(c.division, c.bpm);
    auto out = block({note_on(60)});
    for (const Sent& s : run(static_cast<long>(3 * step))) out.push_back(s);
    const auto on = only(out, 0x90), off = only(out, 0x80);
    ASSERT_GE(on.size(), 2u);
    ASSERT_GE(off.size(), 2u);
    // One key in a single-note mode makes note-ons and note-offs alternate, so equal indices
    // belong to the same note. At 300 BPM the requested 0.05 of 600 frames would be 30 frames, but
    // 8 ms is 384, hence 0.64. In the quarter-note case 0.05 is 1200 frames, well above the
    // minimum. The tolerance allows for rounding to whole frames.
    EXPECT_NEAR(static_cast<double>(off[1].t - on[1].t), c.expected_fraction * step, 2.0);
    EXPECT_NEAR(static_cast<double>(on[1].t - on[0].t), step, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Arpeggiator, ArpGates,
                         ::testing::Values(GateCase{"Half", 120, kDiv64th, 0.5f, 0.5},
                                           GateCase{"Short", 120, 10, 0.05f, 0.05},
                                           // 12.5 ms steps: the 8 ms minimum (0.64 of a step) wins.
                                           GateCase{"MinimumGateWins", 300, kDiv64th, 0.05f, 0.64}),
                         [](const auto& info) { return std::string(info.param.name); });

// Traced at 1500 frames per step: the odd steps start at 750 and 3750, the even ones at 1500 and
// 4500. The gaps therefore alternate between 750 and 2250 frames while each pair still takes two
// steps. The even note keeps its plain gate of 0.8 x 1500 = 1200 frames.
TEST_F(Arpeggiator, SwingDelaysOddStepsAndTheirGateEnd) {
    arp->set_param(A::kSwing, 1.0f);
    arp->set_param(A::kGateLength, 0.8f);
    auto out = block({note_on(60)});
    for (const Sent& s : run(4 * kStep)) out.push_back(s);
    const auto on = only(out, 0x90), off = only(out, 0x80);
    ASSERT_GE(on.size(), 4u);
    // Step 1 (odd) starts half a step late, step 2 on time.
    EXPECT_NEAR(static_cast<double>(on[1].t - on[0].t), 0.5 * kStep, 1.0);
    EXPECT_NEAR(static_cast<double>(on[2].t - on[1].t), 1.5 * kStep, 1.0);
    // Odd gate end: 0.5 + (1 - 0.5) x 0.8 = 0.9 of the step, 0.4 after its late start.
    EXPECT_NEAR(static_cast<double>(off[0].t - on[0].t), 0.4 * kStep, 2.0);
    EXPECT_NEAR(static_cast<double>(off[1].t - on[1].t), 0.8 * kStep, 2.0);
}

TEST_F(Arpeggiator, RunningTransportLocksStepsToTheBeat) {
    g_transport_playing.store(true);
    g_transport_beat_position.store(0.9);  // a quarter-note step ("1/4") wraps at beat 1
    arp->set_param(A::kDivision, 10.0f);
    // The block is long enough to contain the beat, so the position stored once above is enough
    // and the module has to advance the phase itself inside the block. A 256-frame block would end
    // long before frame 2400.
    const auto out = block({note_on(60)}, 4096);
    const auto on = only(out, 0x90);
    ASSERT_GE(on.size(), 1u);
    // The first step starts with the block at phase 0.9; the next one waits for
    // the beat, 0.1 beat = 2400 frames later.
    ASSERT_GE(on.size(), 2u);
    EXPECT_EQ(on[0].t, 0);
    EXPECT_NEAR(static_cast<double>(on[1].t), 2400.0, 1.0);
}

// Follows the latch through its states: a full release keeps the chord, the next key replaces it,
// and a further key joins because 67 is still down. The real key state has to be tracked all the
// while, since switching the latch off falls back to it.
TEST_F(Arpeggiator, LatchKeepsAReleasedChordUntilTheNextOne) {
    arp->set_param(A::kLatch, 1.0f);
    block({note_on(60), note_on(64)});
    block({note_off(60), note_off(64)});
    ASSERT_EQ(arp->sequence_length(), 2);
    EXPECT_FALSE(ons(run(3 * kStep)).empty()) << "the released chord keeps playing";
    block({note_on(67)});
    EXPECT_EQ(arp->sequence_length(), 1) << "a new chord after a full release replaces it";
    block({note_on(72)});
    EXPECT_EQ(arp->sequence_length(), 2) << "keys added while one is held join";
    // Latch off: back to the keys actually held (67 and 72).
    arp->set_param(A::kLatch, 0.0f);
    block({note_off(67)});
    EXPECT_EQ(arp->sequence_length(), 1);
    auto out = block({note_off(72)});
    EXPECT_EQ(arp->sequence_length(), 0);
    EXPECT_EQ(arp->playing_count(), 0);
}

// No key event arrives after the latch goes off, so the module has to notice the parameter change
// in its next block by itself. Otherwise the latched note would go on with no key left to release
// it.
TEST_F(Arpeggiator, LatchOffWithNoKeysStopsTheSequence) {
    arp->set_param(A::kLatch, 1.0f);
    block({note_on(60)});
    run(kStep);
    block({note_off(60)});
    arp->set_param(A::kLatch, 0.0f);
    const auto out = block();
    EXPECT_EQ(arp->sequence_length(), 0);
    EXPECT_EQ(arp->playing_count(), 0);
    EXPECT_TRUE(ons(run(2 * kStep)).empty());
}

TEST_F(Arpeggiator, HoldAccumulatesUntilAllKeysAreUp) {
    arp->set_param(A::kHold, 1.0f);
    auto out = block({note_on(60), note_on(64)});
    // Six more steps pass over a two-note sequence, so each entry comes round several times. A
    // note that already sounds must not be sent again, which is why just two note-ons are
    // expected. 64 comes first because playback begins at entry 1.
    for (const Sent& s : run(6 * kStep)) out.push_back(s);
    EXPECT_EQ(ons(out), (std::vector<int>{64, 60})) << "each note once, on successive steps";
    EXPECT_TRUE(only(out, 0x80).empty());
    EXPECT_EQ(arp->playing_count(), 2);
    out = block({note_off(60)});
    EXPECT_TRUE(only(out, 0x80).empty());
    out = block({note_off(64)});
    const auto offs = only(out, 0x80);
    ASSERT_EQ(offs.size(), 2u);
    EXPECT_EQ(arp->playing_count(), 0);
}

TEST_F(Arpeggiator, PowerOffReleasesAndPassesThroughThenPowerOnReleasesThePassedNotes) {
    block({note_on(60), note_on(64)});
    run(kStep / 4);  // step 1 plays 64
    ASSERT_EQ(arp->playing_count(), 1);
    arp->set_param(A::kPower, 0.0f);
    // The order of the output matters: the release owed for 64 goes out at frame 0, ahead of the
    // passed events at frames 7 and 9, so the sounding note ends before the new input is heard.
    // The note on channel index 2 keeps its status 0x92, unlike arpeggiated notes, which move to
    // channel 1.
    auto out = block({note_on(50, 70, 7, 2), ev(0xB0, 7, 99, 9)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].e.status, 0x80);
    EXPECT_EQ(out[0].e.data1, 64);
    EXPECT_EQ(out[0].e.frame, 0);
    EXPECT_EQ(out[1].e.status, 0x92) << "input passes unchanged";
    EXPECT_EQ(out[1].e.frame, 7);
    EXPECT_EQ(out[2].e.status, 0xB0);
    EXPECT_EQ(arp->sequence_length(), 0);
    arp->set_param(A::kPower, 1.0f);
    out = block({ev(0xB0, 7, 100)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].e.status, 0x80);
    EXPECT_EQ(out[0].e.data1, 50);
    EXPECT_EQ(out[1].e.status, 0xB0) << "controllers pass while engaged too";
    EXPECT_TRUE(block({note_off(50)}).empty()) << "the pass-through note was settled";
}

TEST_F(Arpeggiator, ReleasingOneKeyContinuesAtTheCurrentCounter) {
    block({note_on(60), note_on(64), note_on(67)});
    // Rendering stops at frame 2990, ten frames before step 3 is due at 3000. The key release at
    // the start of the next block has therefore already shortened the sequence when the step
    // plays.
    run(2 * kStep - kBlock - 10);  // steps 1 and 2 played
    ASSERT_EQ(arp->step_counter(), 2);
    // Step 3 falls into this block and reads entry 3 mod 2 of the new sequence (64, 67).
    const auto out = block({note_off(60)});
    // Entry 3 mod 2 = 1 is 67. A counter restarted at step 1 would pick the same entry, so the
    // pitch alone proves nothing; the counter check after it tells the two apart.
    EXPECT_EQ(ons(out), std::vector<int>{67});
    EXPECT_EQ(arp->step_counter(), 3);
}

TEST_F(Arpeggiator, PanicSendsTheOwedReleasesInTheNextBlock) {
    block({note_on(60), note_on(64)});
    run(kStep / 4);
    ASSERT_EQ(arp->playing_count(), 1);
    // Panic clears the sequence and the playing notes at once, yet the note-off is delivered by
    // the next block. The module has to remember what it owes separately from its count of playing
    // notes, which already reads 0 here.
    arp->panic();
    EXPECT_EQ(arp->sequence_length(), 0);
    EXPECT_EQ(arp->playing_count(), 0);
    const auto out = block();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].e.status, 0x80);
    EXPECT_EQ(out[0].e.data1, 64);
    EXPECT_EQ(out[0].e.frame, 0);
    EXPECT_TRUE(block().empty()) << "sent once";
}

TEST_F(Arpeggiator, RemovalReleasesThePlayingNotes) {
    arp->set_param(A::kMode, A::kChord);
    block({note_on(60), note_on(64)});
    run(kStep / 4);
    // Emptying the outlet by hand leaves only what the removal hook writes. No block is processed
    // afterwards, so the two note-offs have to be put there by the hook itself.
    arp->midi_out[0].count = 0;
    arp->on_will_remove();
    const auto out = test::sent(*arp);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].status, 0x80);
    EXPECT_EQ(out[1].status, 0x80);
    EXPECT_EQ(arp->playing_count(), 0);
}

// Behind MIDI Out Raw: a panic in the middle of a note must not leave it hanging.
TEST(ArpeggiatorGraph, PanicReleasesTheNoteAtTheOutputPort) {
    // The output ring is global and outlives a test, so it is emptied once before the graph is
    // built. Later calls then return just the events sent since the previous one.
    auto drain = [] {
        std::vector<MidiInRingEvent> v;
        uint64_t p;
        while (g_midi_out_ring.pop(p)) v.push_back(unpack_midi_entry(p));
        return v;
    };
    drain();
    test::RenderHarness h;
    h.add(1, 14);
    h.add(2, 349);
    h.add(3, 800);
    h.param(2, A::kDivision, kDiv64th);
    h.param(2, A::kOctaves, 0.0f);
    h.param(3, 0, 4.0f);
    h.wire(1, 0, 2, 0);
    h.wire(2, 0, 3, 0);
    h.publish();
    engine_send_raw_midi(1, 0x90, 62, 100);
    // Two blocks make 512 frames, well inside the 1500-frame step, so the ring holds the note-on
    // alone when the panic comes. The release has to pass through both the arpeggiator and the
    // output module in the one block rendered after it.
    h.render(256);
    h.render(256);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 0x90);
    engine_panic();
    h.render(256);
    sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 0x80);
    EXPECT_EQ(sent[0].data1, 62);
    EXPECT_EQ(sent[0].port, 4);
}

}  // namespace
}  // namespace tovra
