// The sequencer family through the C interface and the real block render:
// Piano Roll timing and note bookkeeping, the pattern chain, the step clocks
// of the Pattern Sequencer and Tracker, the Automation Lane's curve, the
// Voro Vodaz game, and blobs that must change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/peer_client.h"
#include "bridge/shm_memory.h"
#include "engine_globals.h"
#include "modules/midi/midi_parse.h"
#include "modules/sequencers/auto_lane.h"
#include "modules/sequencers/pattern_seq.h"
#include "modules/sequencers/piano_roll.h"
#include "modules/sequencers/rava.h"
#include "modules/sequencers/tracker.h"
#include "render_harness.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::RenderHarness;

// Node ids of the rig's graph. Tests that build their own harness may use 1, 2 and 3 for other
// modules.
constexpr int kSrc = 1, kSeq = 2, kParse = 3;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Control signals for the Gate, Reset and Move inlets, as functions of the
// absolute sample.
class ControlSource : public Module {
public:
    ControlSource() {
        type_id = 9300;
        is_anchor = true;
    }
    void process(int frames, float) override {
        // pos runs on across blocks, so a signal is a function of the absolute sample and lines up
        // with SeqRig::pos. An inlet without a function gets 0.
        for (int f = 0; f < frames; ++f, ++pos)
            for (int p = 0; p < 3; ++p) out(p, 0)[f] = signal[p] ? signal[p](pos) : 0.0f;
    }
    // Index 0 is the Gate, 1 the Reset and 2 the Move inlet; SeqRig wires each to the sequencer
    // inlet of the same number.
    std::function<float(int64_t)> signal[3];
    int64_t pos = 0;
};

// One MIDI event with its absolute sample, which is block_start + frame. on() accepts only status
// 0x90, so anything else in the log counts as a note-off.
struct Logged {
    int64_t sample;
    int port;
    uint8_t status;
    uint8_t note;
    uint8_t velocity;
    int frame;
    int64_t block_start;
    bool on() const { return status == 0x90; }
};

// A sequencer at node 2 fed by the control source at node 1, its outlet 0
// read by MIDI Parse Core at node 3; logs every MIDI event with its sample.
class SeqRig {
public:
    // outlets is the number of MIDI outlets to log; the Tracker tests pass 4, one for each track.
    // Only outlet 0 reaches MIDI Parse Core, so the gate record follows that outlet alone.
    explicit SeqRig(int type, int outlets = 1) : outlets_(outlets) {
        engine_set_max_polyphony(1);
        source = new ControlSource();
        h.add_module(kSrc, source);
        h.add(kSeq, type);
        h.add(kParse, 319);
        for (int p = 0; p < 3; ++p) h.wire(kSrc, p, kSeq, p);
        h.wire(kSeq, 0, kParse, 0);
        h.publish({kSrc, kSeq, kParse});
    }

    // Hands over a blob through the C interface; the tests see its effect from the next rendered
    // block on.
    void blob(const std::vector<float>& b) { engine_update_sequence(kSeq, b.data(), static_cast<int>(b.size())); }
    Module* module() { return h.module(kSeq); }
    template <class T>
    T* as() {
        return static_cast<T*>(h.module(kSeq));
    }

    // Renders until `samples` more samples have run, in blocks of `frames`.
    void run(int64_t samples, int frames = 256) {
        // Runs whole blocks, so it can overshoot: run(130000) at 256 frames renders 508 blocks, or
        // 130,048 samples. Calls that ask for a boundary minus 256 still stop short of that
        // boundary after the rounding.
        for (int64_t done = 0; done < samples; done += frames) block(frames);
    }
    void block(int frames = 256) {
        // The queues are read straight after the render, while they hold this block's events. pos
        // moves on only after the logging, so it is the block's first sample both here and for
        // signals that read it during the render.
        h.render(frames);
        Module* m = module();
        for (int p = 0; p < outlets_; ++p)
            for (int i = 0; i < m->midi_out[p].count; ++i) {
                const MidiEvent& e = m->midi_out[p].events[i];
                log.push_back({pos + e.frame, p, e.status, e.data1, e.data2, e.frame, pos});
            }
        const float* g = h.module(kParse)->out(MidiParseCore::kGate, 0);
        gate.insert(gate.end(), g, g + frames);
        pos += frames;
    }

    // Filters the log by note-on or note-off; -1 for note or port means any.
    std::vector<Logged> events(bool on, int note = -1, int port = -1) const {
        std::vector<Logged> r;
        for (const Logged& e : log)
            if (e.on() == on && (note < 0 || e.note == note) && (port < 0 || e.port == port)) r.push_back(e);
        return r;
    }
    // Samples at which the Parse Core gate rises (from >= `from`).
    std::vector<int64_t> gate_edges(bool rising) const {
        std::vector<int64_t> r;
        for (size_t i = 1; i < gate.size(); ++i)
            if ((gate[i] >= 0.5f) != (gate[i - 1] >= 0.5f) && (gate[i] >= 0.5f) == rising)
                r.push_back(static_cast<int64_t>(i));
        // A gate already high at sample 0 has no earlier sample to compare with, so it is added by
        // hand as a rise at 0.
        if (!gate.empty() && rising && gate[0] >= 0.5f) r.insert(r.begin(), 0);
        return r;
    }
    void ui(double& playhead, int& advancing, int& active) { engine_get_seq_ui_state(kSeq, &playhead, &advancing, &active); }

    RenderHarness h;
    ControlSource* source = nullptr;
    std::vector<Logged> log;
    std::vector<float> gate;
    int64_t pos = 0;

private:
    int outlets_;
};

// The control header: power, mode, size, follow, order, start, end, repeats, edit.
struct Header {
    // Power and transport mode are on by default; mode 0 selects the Gate clock. Follow switches
    // the chain on, and repeats counts extra passes, so 1 plays a pattern twice. The size field is
    // sent as 0.
    float power = 1, mode = 1, follow = 0, order = 0, start = 0, end = 0, repeats = 0, edit = 0;
    std::vector<float> floats() const { return {power, mode, 0.0f, follow, order, start, end, repeats, edit}; }
};

struct PrNote {
    float start, length, pitch, velocity;
};
struct PrPattern {
    float loop_start = 0, loop_length = 4;
    std::vector<PrNote> notes;
};

// Layout: nine header floats, one for scroll, then 16 patterns of loop start, loop length, note
// count and four floats a note. Pattern 0's first note therefore starts at index 13, and a blob
// without notes has 10 + 16 * 3 = 58 floats. Tests that poke single indices depend on these
// positions.
std::vector<float> piano_roll_blob(const Header& hd, const std::vector<PrPattern>& patterns) {
    std::vector<float> b = hd.floats();
    b.push_back(1.0f);  // scroll
    for (int p = 0; p < 16; ++p) {
        const PrPattern pat = p < static_cast<int>(patterns.size()) ? patterns[static_cast<size_t>(p)] : PrPattern{0, 0, {}};
        b.insert(b.end(), {pat.loop_start, pat.loop_length, static_cast<float>(pat.notes.size())});
        for (const PrNote& n : pat.notes) b.insert(b.end(), {n.start, n.length, n.pitch, n.velocity});
    }
    return b;
}

struct StepPat {
    float step_length = 0.25f, offset = 0, loop = 16;
    std::vector<float> pitch = {36, 38, 40, 41, 43, 45, 47, 48};
    std::vector<float> mute = std::vector<float>(8, 0.0f);
    std::vector<std::vector<float>> vel;  // per lane, 64 steps (empty: no steps)
};

// Writes the compact form: a marker (-7 for eight lanes, -8 for one), the header, then for each
// pattern three timing values, a pitch and a mute per lane, and a flag that says whether a step
// block follows. With eight lanes a pattern takes 20 floats without steps and 532 with them.
std::vector<float> pattern_seq_blob(const Header& hd, const std::vector<StepPat>& patterns, int lanes = 8,
                                    float marker = -7.0f) {
    std::vector<float> b = {marker};
    const std::vector<float> h = hd.floats();
    b.insert(b.end(), h.begin(), h.end());
    for (int p = 0; p < 16; ++p) {
        const StepPat pat = p < static_cast<int>(patterns.size()) ? patterns[static_cast<size_t>(p)] : StepPat{};
        b.insert(b.end(), {pat.step_length, pat.offset, pat.loop});
        for (int l = 0; l < lanes; ++l) b.push_back(pat.pitch[static_cast<size_t>(l)]);
        for (int l = 0; l < lanes; ++l) b.push_back(pat.mute[static_cast<size_t>(l)]);
        b.push_back(pat.vel.empty() ? 0.0f : 1.0f);
        // The step block has a fixed size of 64 values a lane, so lanes the test leaves out are
        // filled with zeros. A lane that is given must hold all 64 values.
        if (!pat.vel.empty())
            for (int l = 0; l < lanes; ++l)
                for (int s = 0; s < 64; ++s)
                    b.push_back(l < static_cast<int>(pat.vel.size()) ? pat.vel[static_cast<size_t>(l)][static_cast<size_t>(s)] : 0.0f);
    }
    return b;
}

// A lane of 64 steps that is silent except at the listed ones; an index must lie in 0..63.
std::vector<float> steps(std::initializer_list<int> hits, float v = 1.0f) {
    std::vector<float> s(64, 0.0f);
    for (int i : hits) s[static_cast<size_t>(i)] = v;
    return s;
}

// Cells use note -1 for an empty row and -2 for OFF; velocity runs from 0 to 99.
struct TrkPat {
    float step_length = 0.25f, offset = 0, loop = 64;
    // (track, row, note, velocity)
    std::vector<std::array<float, 4>> cells;
};

// Ten floats of marker and header, then four floats a pattern, followed by 512 cell values only
// when the pattern has cells. An empty pattern costs 4 floats and a filled one 516.
std::vector<float> tracker_blob(const Header& hd, const std::vector<TrkPat>& patterns) {
    std::vector<float> b = {-7.0f};
    const std::vector<float> h = hd.floats();
    b.insert(b.end(), h.begin(), h.end());
    for (int p = 0; p < 16; ++p) {
        const TrkPat pat = p < static_cast<int>(patterns.size()) ? patterns[static_cast<size_t>(p)] : TrkPat{};
        b.insert(b.end(), {pat.step_length, pat.offset, pat.loop, pat.cells.empty() ? 0.0f : 1.0f});
        if (pat.cells.empty()) continue;
        std::vector<float> cells(512);
        for (int i = 0; i < 256; ++i) {
            // Rows without a cell must say -1, because a note value of 0 would be a real pitch.
            cells[static_cast<size_t>(2 * i)] = -1.0f;
            cells[static_cast<size_t>(2 * i + 1)] = 0.0f;
        }
        for (const auto& c : pat.cells) {
            // Cells are stored track by track, 64 rows each, as note and velocity pairs: track 3,
            // row 1 is cell 193, at index 386.
            const size_t k = static_cast<size_t>(c[0] * 64 + c[1]) * 2;
            cells[k] = c[2];
            cells[k + 1] = c[3];
        }
        b.insert(b.end(), cells.begin(), cells.end());
    }
    return b;
}

struct LanePat {
    float loop_start = 0, loop_length = 4;
    std::vector<float> values;
};

// Layout: nine header floats, scroll, polarity, then loop start, loop length, node count and node
// values for each of 16 patterns, and 16 closing floats. Nodes are 0..1 values spread over the
// loop.
std::vector<float> auto_lane_blob(const Header& hd, const std::vector<LanePat>& patterns, float polarity = 0.0f) {
    std::vector<float> b = hd.floats();
    b.push_back(0.0f);  // scroll
    b.push_back(polarity);
    for (int p = 0; p < 16; ++p) {
        const LanePat pat = p < static_cast<int>(patterns.size()) ? patterns[static_cast<size_t>(p)] : LanePat{0, 0, {}};
        b.insert(b.end(), {pat.loop_start, pat.loop_length, static_cast<float>(pat.values.size())});
        b.insert(b.end(), pat.values.begin(), pat.values.end());
    }
    for (int p = 0; p < 16; ++p) b.push_back(0.0f);  // the editor's node bodies
    return b;
}

// 120 BPM at 48 kHz: 24,000 samples a beat.
constexpr int64_t kBeat = 24000;

void play_from(double beat) {
    // The beat is written after the start, so the next block begins at the requested position.
    engine_transport_play(1);
    g_transport_beat_position.store(beat);
}

// ---------------------------------------------------------------- Piano Roll

TEST(SeqPianoRoll, GateFollowsTheNoteToTheFrameAndLoops) {
    SeqRig rig(350);
    rig.blob(piano_roll_blob(Header{}, {{0, 4, {{1.0f, 0.5f, 60, 0.8f}}}}));
    play_from(0.0);
    // Beat 1 is sample 24,000 and the half-beat length ends the note at 36,000. The four-beat loop
    // brings it back at beat 5, sample 120,000, which this run still covers.
    rig.run(130000);
    const std::vector<int64_t> up = rig.gate_edges(true), down = rig.gate_edges(false);
    ASSERT_GE(up.size(), 2u);
    ASSERT_GE(down.size(), 1u);
    EXPECT_NEAR(static_cast<double>(up[0]), 24000.0, 1.0);
    EXPECT_NEAR(static_cast<double>(down[0]), 36000.0, 1.0);
    EXPECT_NEAR(static_cast<double>(up[1]), 120000.0, 1.0);
    const std::vector<Logged> ons = rig.events(true);
    ASSERT_EQ(ons.size(), 2u);
    EXPECT_EQ(ons[0].note, 60);
    // Velocity is scaled by 127 and truncated: 0.8 gives 101.6 and is sent as 101.
    EXPECT_EQ(ons[0].velocity, static_cast<int>(0.8f * 127.0f));
    double ph;
    int adv, act;
    rig.ui(ph, adv, act);
    EXPECT_NEAR(ph, static_cast<double>(rig.pos - 256) / kBeat, 1e-6) << "the playhead is the block's first beat";
    EXPECT_EQ(adv, 1);
    EXPECT_EQ(act, 0);
    engine_transport_play(0);
    // The stop reaches the UI state only through a block, so one has to be rendered before the
    // playhead reads -1.
    rig.block();
    rig.ui(ph, adv, act);
    EXPECT_EQ(ph, -1.0);
    EXPECT_EQ(adv, 0);
}

TEST(SeqPianoRoll, LoopedNotesFollowOffPlayAtWholeLoopsFromTheLoopStart) {
    SeqRig rig(350);
    // A note at beat 0 plays at 0, 4, 8; one at beat 4 plays at 4 and 8 but not at 0.
    rig.blob(piano_roll_blob(Header{}, {{0, 4, {{0.0f, 0.25f, 60, 1}, {4.0f, 0.25f, 62, 1}}}}));
    play_from(0.0);
    // Nine beats take in the passes at 0, 4 and 8. With follow off a note repeats at its own beat
    // plus whole loops, so the note at beat 4 first sounds at 4 and has no earlier pass.
    rig.run(9 * kBeat);
    std::vector<int64_t> at60, at62;
    for (const Logged& e : rig.events(true, 60)) at60.push_back(e.sample);
    for (const Logged& e : rig.events(true, 62)) at62.push_back(e.sample);
    ASSERT_EQ(at60.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(static_cast<double>(at60[k]), 4.0 * k * kBeat, 1.0);
    ASSERT_EQ(at62.size(), 2u);
    EXPECT_NEAR(static_cast<double>(at62[0]), 4.0 * kBeat, 1.0);
    EXPECT_NEAR(static_cast<double>(at62[1]), 8.0 * kBeat, 1.0);
    // ... and is ended each time a quarter beat later, not left hanging.
    const std::vector<Logged> off62 = rig.events(false, 62);
    ASSERT_EQ(off62.size(), 2u);
    EXPECT_NEAR(static_cast<double>(off62[0].sample), 4.25 * kBeat, 1.0);
    EXPECT_NEAR(static_cast<double>(off62[1].sample), 8.25 * kBeat, 1.0);
    // Arguments: the note's beat, the block's first beat, beats per frame, frames, loop start and
    // loop length. From beat 0.99 the note at 1.0 is 0.01 beat away, which is 240 frames. Beat
    // 4.99 is the same place one loop later.
    EXPECT_NEAR(DSP_PianoRoll::local_to_frame(1.0, 0.99, 1.0 / kBeat, 256, 0.0, 4.0), 240, 1);
    EXPECT_NEAR(DSP_PianoRoll::local_to_frame(1.0, 4.99, 1.0 / kBeat, 256, 0.0, 4.0), 240, 1);
    // A note at beat 4 is not due at beat 0, hence -1; at beat 8 it is exactly one loop past its
    // own position, hence frame 0.
    EXPECT_EQ(DSP_PianoRoll::local_to_frame(4.0, 0.0, 1.0 / kBeat, 256, 0.0, 4.0), -1);
    EXPECT_EQ(DSP_PianoRoll::local_to_frame(4.0, 8.0, 1.0 / kBeat, 256, 0.0, 4.0), 0);
}

TEST(SeqPianoRoll, FollowOffANoteWellPastTheLoopEndNeverPlays) {
    SeqRig rig(350);
    rig.blob(piano_roll_blob(Header{}, {{0, 4, {{0.0f, 0.25f, 60, 1}, {6.0f, 0.25f, 62, 1}}}}));
    play_from(0.0);
    // Thirteen beats hold the passes at 0, 4, 8 and 12. The first note plays in each of them,
    // while the note at beat 6, two beats past the loop end, stays silent. A note exactly at the
    // end does play, as the test above shows.
    rig.run(13 * kBeat);
    EXPECT_EQ(rig.events(true, 60).size(), 4u);
    EXPECT_TRUE(rig.events(true, 62).empty());
}

TEST(SeqPianoRoll, FollowOnANoteAtTheLoopEndNeverPlays) {
    SeqRig rig(350);
    Header hd;
    // With follow on a pass covers the loop start up to but not including its end. The note at
    // beat 4 of a four-beat loop therefore falls outside, unlike with follow off.
    hd.follow = 1;
    rig.blob(piano_roll_blob(hd, {{0, 4, {{0.0f, 0.5f, 60, 1}, {4.0f, 0.5f, 72, 1}}}}));
    play_from(0.0);
    rig.run(13 * kBeat);
    EXPECT_EQ(rig.events(true, 60).size(), 4u) << "passes at 0, 4, 8, 12";
    EXPECT_TRUE(rig.events(true, 72).empty());
}

// A note that starts in the loop and ends past its end is ended at the loop's
// end, in both follow modes (it used to hang until the next flush).
TEST(SeqPianoRoll, ANoteRunningPastTheLoopEndEndsThere) {
    for (float follow : {0.0f, 1.0f}) {
        SCOPED_TRACE(follow);
        SeqRig rig(350);
        Header hd;
        hd.follow = follow;
        rig.blob(piano_roll_blob(hd, {{0, 4, {{3.0f, 3.0f, 60, 1}}}}));
        play_from(0.0);
        // The note starts at beat 3 and would last until beat 6, but the loop ends at 4. Nine
        // beats show two whole rounds: on at 3 and 7, off at 4 and 8.
        rig.run(9 * kBeat);
        const std::vector<Logged> ons = rig.events(true, 60), offs = rig.events(false, 60);
        ASSERT_EQ(ons.size(), 2u);
        ASSERT_GE(offs.size(), 2u);
        EXPECT_NEAR(static_cast<double>(ons[0].sample), 3.0 * kBeat, 1.0);
        EXPECT_NEAR(static_cast<double>(offs[0].sample), 4.0 * kBeat, 1.0);
        EXPECT_NEAR(static_cast<double>(ons[1].sample), 7.0 * kBeat, 1.0);
        EXPECT_NEAR(static_cast<double>(offs[1].sample), 8.0 * kBeat, 1.0);
    }
}

// A note as long as the loop restarts on every pass: its note-off and its
// next note-on fall on the same frame, the note-off first.
TEST(SeqPianoRoll, ANoteAsLongAsTheLoopRestartsEveryPassNoteOffFirst) {
    for (float follow : {0.0f, 1.0f}) {
        SCOPED_TRACE(follow);
        SeqRig rig(350);
        Header hd;
        hd.follow = follow;
        rig.blob(piano_roll_blob(hd, {{0, 1, {{0.0f, 1.0f, 60, 1}}}}));
        play_from(0.0);
        // Passes begin at beats 0, 1, 2 and 3; the extra 256 samples bring in the last one.
        rig.run(3 * kBeat + 256);
        const std::vector<Logged> ons = rig.events(true, 60);
        ASSERT_EQ(ons.size(), 4u);
        // The log keeps the order of sending. When two neighbours share a sample the first must be
        // the note-off, or a receiver would end the note that has just restarted.
        for (size_t i = 1; i < rig.log.size(); ++i) {
            ASSERT_LE(rig.log[i - 1].sample, rig.log[i].sample);
            if (rig.log[i - 1].sample == rig.log[i].sample) EXPECT_FALSE(rig.log[i - 1].on()) << "note-off first";
        }
        for (size_t k = 1; k < ons.size(); ++k) EXPECT_NEAR(static_cast<double>(ons[k].sample), k * kBeat, 1.0);
    }
}

TEST(SeqPianoRoll, UnchangedBlobKeepsTheNoteAMovedNoteEndsAtTheNextBlock) {
    SeqRig rig(350);
    const std::vector<float> blob = piano_roll_blob(Header{}, {{0, 4, {{0.0f, 2.0f, 60, 1}}}});
    rig.blob(blob);
    play_from(0.0);
    // Half a beat into a two-beat note, so a note-off seen from here on comes from the blob and
    // not from the note's length.
    rig.run(kBeat / 2);
    ASSERT_EQ(rig.events(true, 60).size(), 1u);
    rig.blob(blob);
    rig.run(2560);
    EXPECT_TRUE(rig.events(false, 60).empty()) << "a re-sent blob keeps the note";
    std::vector<float> moved = blob;
    // Index 13 is ten floats of header and scroll plus the pattern's three own values. Moving the
    // start by a thousandth of a beat is enough to make it a different note.
    moved[13] = 0.001f;  // pattern 0, note 0, start
    rig.blob(moved);
    const int64_t next_block = rig.pos;
    rig.block();
    const std::vector<Logged> offs = rig.events(false, 60);
    ASSERT_EQ(offs.size(), 1u);
    EXPECT_EQ(offs[0].sample, next_block);
    EXPECT_EQ(offs[0].frame, 0);
}

TEST(SeqPianoRoll, ThirtyThreeOverlappingNotesSendThirtyTwoNoteOns) {
    SeqRig rig(350);
    PrPattern pat{0, 4, {}};
    // Pitches 40 to 72, all at beat 0 and all two beats long, so they compete for the 32 sounding
    // slots in the same frame. The last one, 72, loses.
    for (int i = 0; i < 33; ++i) pat.notes.push_back({0.0f, 2.0f, static_cast<float>(40 + i), 1});
    rig.blob(piano_roll_blob(Header{}, {pat}));
    play_from(0.0);
    rig.run(kBeat);
    EXPECT_EQ(rig.events(true).size(), 32u);
    EXPECT_EQ(rig.as<DSP_PianoRoll>()->sounding(), 32);
    EXPECT_TRUE(rig.events(true, 40 + 32).empty()) << "the 33rd found no slot";
    // Two more beats pass the notes' end at beat 2, so each sounding note has sent its note-off by
    // then.
    rig.run(2 * kBeat);
    EXPECT_EQ(rig.events(false).size(), 32u);
    EXPECT_TRUE(rig.events(false, 40 + 32).empty()) << "nothing to end for the note never sent";
}

TEST(SeqPianoRoll, GateModeClockRunsOnlyWhileTheGateIsHighAndResetRewinds) {
    SeqRig rig(350);
    Header hd;
    hd.mode = 0;
    rig.blob(piano_roll_blob(hd, {{0, 4, {{0.0f, 0.25f, 60, 1}, {1.0f, 0.25f, 62, 1}}}}));
    // The gate is read once a block: high over [2560, 14848) and from 51200 on.
    rig.source->signal[0] = [](int64_t n) { return (n >= 2560 && n < 14848) || n >= 51200 ? 1.0f : 0.0f; };
    rig.run(2560 + 3 * kBeat);
    // 2560, 14,848 and 51,200 are multiples of 256, so a gate read once a block sees each change
    // at the exact sample. The clock covers 12,288 samples in the first window; the remaining
    // 11,712 put the note of beat 1 at 51,200 + 11,712 = 62,912.
    const std::vector<Logged> on60 = rig.events(true, 60), on62 = rig.events(true, 62);
    ASSERT_EQ(on60.size(), 1u);
    EXPECT_EQ(on60[0].sample, 2560);
    ASSERT_EQ(on62.size(), 1u);
    EXPECT_NEAR(static_cast<double>(on62[0].sample), 51200.0 + (kBeat - (14848 - 2560)), 1.0)
        << "the clock paused while low";
    // A Reset edge rewinds the clock to 0: the note at 0 plays again.
    rig.source->signal[1] = [&](int64_t n) { return n >= rig.pos ? 1.0f : 0.0f; };
    rig.run(256);
    EXPECT_EQ(rig.events(true, 60).size(), 2u);
}

// ------------------------------------------------------ Pattern Sequencer

TEST(SeqPatternSeq, EveryStepFiresANoteOfEightTenthsOfAStep) {
    SeqRig rig(356);
    StepPat pat;
    pat.vel = {std::vector<float>(64, 0.5f)};
    rig.blob(pattern_seq_blob(Header{}, {pat}));
    play_from(0.0);
    // A step of a quarter beat is 6,000 samples, so two beats hold eight steps. Stopping a block
    // early keeps the ninth out of the count.
    rig.run(kBeat * 2 - 256);
    const std::vector<Logged> ons = rig.events(true, 36), offs = rig.events(false, 36);
    ASSERT_EQ(ons.size(), 8u);
    for (size_t i = 0; i < ons.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(ons[i].sample), 6000.0 * i, 1.0);
        // 0.5 * 127 is 63.5, truncated to 63.
        EXPECT_EQ(ons[i].velocity, 63);
    }
    ASSERT_GE(offs.size(), 7u);
    // The note length is 0.8 of a step: 0.8 * 6,000 = 4,800 samples.
    for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(static_cast<double>(offs[i].sample - ons[i].sample), 4800.0, 1.0);
}

TEST(SeqPatternSeq, OffsetShiftsTheStepsAndStepsAbove63AreSilent) {
    SeqRig rig(356);
    StepPat pat;
    pat.offset = 4;
    pat.vel = {steps({4, 19, 20}), steps({63})};
    // The offset adds to the loop step, so a loop of 16 reads steps 50 to 65. Step 63 comes at
    // loop step 13, steps 64 and 65 do not exist and stay silent, and lane 0's hits at 4, 19 and
    // 20 are out of reach.
    pat.offset = 50;  // steps 50..65 of each lane
    rig.blob(pattern_seq_blob(Header{}, {pat}));
    play_from(0.0);
    rig.run(kBeat * 4);
    const std::vector<Logged> lane1 = rig.events(true, 38);
    ASSERT_EQ(lane1.size(), 1u);
    EXPECT_NEAR(static_cast<double>(lane1[0].sample), 13 * 6000.0, 1.0) << "step 63 is loop step 13";
    EXPECT_TRUE(rig.events(true, 36).empty());
    // Now the loop reads steps 4 to 19: step 4 falls on loop step 0 and step 19 on loop step 15.
    // Four beats are exactly one pass.
    pat.offset = 4;
    rig.blob(pattern_seq_blob(Header{}, {pat}));
    rig.run(kBeat * 4);
    std::vector<int64_t> at;
    for (const Logged& e : rig.events(true, 36)) at.push_back((e.sample - 4 * kBeat) / 6000);
    EXPECT_EQ(at, (std::vector<int64_t>{0, 15})) << "steps 4 and 19; step 20 lies outside the loop";
}

TEST(SeqPatternSeq, AMutedLaneEndsItsNoteAtTheNextBlock) {
    SeqRig rig(356);
    StepPat pat;
    // A one-beat step makes the note last 0.8 beat, or 19,200 samples. A note-off right after the
    // mute at 2,560 can only come from the mute.
    pat.step_length = 1.0f;
    pat.vel = {steps({0})};
    rig.blob(pattern_seq_blob(Header{}, {pat}));
    play_from(0.0);
    rig.run(2560);
    ASSERT_EQ(rig.events(true, 36).size(), 1u);
    pat.mute[0] = 1.0f;
    rig.blob(pattern_seq_blob(Header{}, {pat}));
    const int64_t next = rig.pos;
    rig.block();
    const std::vector<Logged> offs = rig.events(false, 36);
    ASSERT_EQ(offs.size(), 1u);
    EXPECT_EQ(offs[0].sample, next);
}

TEST(SeqPatternSeq, GateModeFirstStepFiresAtOnceLaterStepsWithTheGate) {
    SeqRig rig(356);
    Header hd;
    hd.mode = 0;
    StepPat pat;
    pat.vel = {steps({0, 1})};
    rig.blob(pattern_seq_blob(hd, {pat}));
    // The gate stays low here, so the clock rests at 0. Step 0 is still due at that position and
    // fires in the first frame, while the playhead stays hidden until a gate has been seen.
    rig.run(20 * 256);
    ASSERT_EQ(rig.events(true, 36).size(), 1u);
    EXPECT_EQ(rig.events(true, 36)[0].sample, 0) << "step 0 under a resting clock";
    double ph;
    int adv, act;
    rig.ui(ph, adv, act);
    EXPECT_EQ(ph, -1.0) << "no gate since the reset";
    const int64_t from = rig.pos;
    // The clock starts with the next block, so step 1 follows 6,000 samples after it. The
    // playhead, taken at the last block's start, has then just passed 0.25 beat.
    rig.source->signal[0] = [](int64_t) { return 1.0f; };
    rig.run(6000 + 512);
    ASSERT_EQ(rig.events(true, 36).size(), 2u);
    EXPECT_NEAR(static_cast<double>(rig.events(true, 36)[1].sample), from + 6000.0, 1.0);
    rig.ui(ph, adv, act);
    EXPECT_GT(ph, 0.25);
    EXPECT_EQ(adv, 1);
}

TEST(SeqPatternSeq, CompactAllRestPatternsCarryPitchAndMutes) {
    for (int lanes : {8, 1}) {
        SCOPED_TRACE(lanes);
        RenderHarness h;
        // Type 356 has eight lanes and type 353 has one; each expects its own marker.
        h.add(kSeq, lanes == 8 ? 356 : 353);
        h.publish();
        StepPat pat;
        pat.pitch = {60, 61, 62, 63, 64, 65, 66, 67};
        pat.mute = {1, 0, 1, 0, 0, 0, 0, 1};
        std::vector<float> b = pattern_seq_blob(Header{}, {pat}, lanes, lanes == 8 ? -7.0f : -8.0f);
        // A pattern without steps takes 3 + 8 + 8 + 1 = 20 floats with eight lanes and 3 + 1 + 1 +
        // 1 = 6 with one, after ten floats of marker and header.
        EXPECT_EQ(b.size(), 10u + 16u * (lanes == 8 ? 20u : 6u));
        engine_update_sequence(kSeq, b.data(), static_cast<int>(b.size()));
        h.render(64);
        const auto& p = static_cast<DSP_PatternSeq*>(h.module(kSeq))->committed(0);
        for (int l = 0; l < lanes; ++l) {
            EXPECT_EQ(p.pitch[l], 60 + l);
            EXPECT_EQ(p.mute[l], pat.mute[static_cast<size_t>(l)] > 0.5f);
        }
    }
}

// --------------------------------------------------------------- Tracker

TEST(SeqTracker, RowsPlayNotesAndOffsOnTheirOwnOutlets) {
    SeqRig rig(357, 4);
    TrkPat pat;
    pat.loop = 8;
    // The fraction of a note is dropped, so 60.7 plays 60. Velocities 99, 50 and 0 come out as
    // 127, 64 and 1: even a zero makes a real note-on, since MIDI reads velocity 0 as a note-off.
    pat.cells = {{0, 0, 60.7f, 99}, {1, 0, 62, 50}, {2, 0, 64, 0}, {3, 0, 130, 99},  // 130 is a rest
                 {0, 2, -2, 0},     {1, 4, 65, 99}, {3, 1, 70, 99}};
    rig.blob(tracker_blob(Header{}, {pat}));
    play_from(0.0);
    // Eight rows of 6,000 samples make two beats. The extra block plays row 0 again, which is why
    // track 0 has two note-ons, and track 1 three, counting its note on row 4.
    rig.run(2 * kBeat + 256);  // one pass of 8 rows and the first row again
    const std::vector<Logged> t0 = rig.events(true, -1, 0), t1 = rig.events(true, -1, 1), t2 = rig.events(true, -1, 2),
                              t3 = rig.events(true, -1, 3);
    ASSERT_EQ(t0.size(), 2u);
    EXPECT_EQ(t0[0].note, 60);
    EXPECT_EQ(t0[0].velocity, 127);
    ASSERT_EQ(t1.size(), 3u);
    EXPECT_EQ(t1[0].velocity, 64);
    EXPECT_EQ(t1[1].note, 65);
    ASSERT_EQ(t2.size(), 2u);
    EXPECT_EQ(t2[0].velocity, 1);
    ASSERT_EQ(t3.size(), 1u) << "row 0 of track 3 is a rest";
    EXPECT_EQ(t3[0].note, 70);
    const std::vector<Logged> off0 = rig.events(false, -1, 0);
    ASSERT_GE(off0.size(), 1u);
    EXPECT_NEAR(static_cast<double>(off0[0].sample), 2 * 6000.0, 1.0) << "OFF on row 2";
    // Track 2's row-0 note holds through the pass and is ended by itself,
    // note-off first, on its own outlet.
    const std::vector<Logged> off2 = rig.events(false, -1, 2);
    ASSERT_EQ(off2.size(), 1u);
    EXPECT_EQ(off2[0].sample, t2[1].sample);
    // The order is checked for each outlet on its own, because the rig logs a block outlet by
    // outlet and the mixed log need not be in time order.
    for (int port = 0; port < 4; ++port) {
        std::vector<Logged> mine;
        for (const Logged& e : rig.log)
            if (e.port == port) mine.push_back(e);
        for (size_t i = 1; i < mine.size(); ++i)
            if (mine[i].sample == mine[i - 1].sample) EXPECT_FALSE(mine[i - 1].on()) << port;
    }
}

// ------------------------------------------------------- Automation Lane

std::vector<float> lane_output(SeqRig& rig, int64_t samples, int frames = 256) {
    // Collects output 0 block by block. It returns whole blocks, so the vector can be longer than
    // asked, and its index is the sample counted from the call.
    std::vector<float> out;
    for (int64_t done = 0; done < samples; done += frames) {
        rig.block(frames);
        const float* o = rig.module()->out(0, 0);
        out.insert(out.end(), o, o + frames);
    }
    return out;
}

TEST(SeqAutoLane, SmoothingApproachesAStepByThreeTenthsASample) {
    SeqRig rig(359);
    rig.blob(auto_lane_blob(Header{}, {{0, 4, {1.0f}}}));
    play_from(0.0);
    const std::vector<float> out = lane_output(rig, 256);
    // Each sample closes 0.3 of the remaining gap to the target: from 0 toward 1 that is 0.3, then
    // 0.3 + 0.3 * 0.7 = 0.51, then 0.51 + 0.3 * 0.49 = 0.657.
    EXPECT_NEAR(out[0], 0.3f, 1e-6f);
    EXPECT_NEAR(out[1], 0.51f, 1e-6f);
    EXPECT_NEAR(out[2], 0.657f, 1e-6f);
    rig.blob(auto_lane_blob(Header{}, {{0, 4, {1.0f}}}, 1.0f));
    const std::vector<float> bi = lane_output(rig, 256);
    // Bipolar maps a value v to 2v - 1, so 1 stays 1 and the 0.5 used for an empty lane becomes 0.
    EXPECT_NEAR(bi.back(), 1.0f, 1e-5f);
    rig.blob(auto_lane_blob(Header{}, {{0, 4, {}}}, 1.0f));
    EXPECT_NEAR(lane_output(rig, 2560).back(), 0.0f, 1e-5f) << "no nodes: 0.5, bipolar 0";
}

TEST(SeqAutoLane, FollowOffPhaseRestartsAtTheLoopStartAndRestsBeforeIt) {
    SeqRig rig(359);
    std::vector<float> ramp(512);
    for (int i = 0; i < 512; ++i) ramp[static_cast<size_t>(i)] = static_cast<float>(i) / 511.0f;
    rig.blob(auto_lane_blob(Header{}, {{2, 4, ramp}}));
    play_from(0.0);
    // The loop runs from beat 2 to beat 6. Beat 4 is half way, so the ramp reads 0.5 there; before
    // beat 2 the output rests at the ramp's first value.
    const std::vector<float> out = lane_output(rig, 11 * kBeat);
    EXPECT_NEAR(out[static_cast<size_t>(kBeat)], 0.0f, 1e-4f) << "before the loop start";
    EXPECT_NEAR(out[static_cast<size_t>(4 * kBeat)], 0.5f, 1e-3f);
    EXPECT_NEAR(out[static_cast<size_t>(6 * kBeat - 10)], 1.0f, 1e-3f);
    // Sixty samples after the wrap the smoothing has forgotten the old value (0.7^60 is
    // negligible), and the ramp itself has risen only 60 / 96,000 of its height.
    EXPECT_NEAR(out[static_cast<size_t>(6 * kBeat + 60)], 0.0f, 1e-3f) << "wrapped at beat 6";
    EXPECT_NEAR(out[static_cast<size_t>(10 * kBeat + 60)], 0.0f, 1e-3f) << "and at beat 10";
}

TEST(SeqAutoLane, ChainSwitchesAtTheBlockAfterTheLastPass) {
    SeqRig rig(359);
    Header hd;
    hd.follow = 1;
    hd.end = 1;
    // One repeat means two passes, so each one-beat pattern holds for two beats.
    hd.repeats = 1;
    rig.blob(auto_lane_blob(hd, {{0, 1, {0.2f}}, {0, 1, {0.8f}}}));
    play_from(0.0);
    const std::vector<float> out = lane_output(rig, 5 * kBeat);
    // Two passes of pattern 0 end at beat 2 (sample 48,000, inside the block
    // of 48,128 - 256); pattern 1 starts with the next block.
    EXPECT_NEAR(out[48127], 0.2f, 1e-5f);
    // The first smoothed sample after the switch is 0.2 + 0.3 * 0.6 = 0.38, so a value above 0.35
    // shows that pattern 1 started in this very frame.
    EXPECT_GT(out[48128], 0.35f);
    EXPECT_NEAR(out[48128 + 100], 0.8f, 1e-5f);
    // Its own two passes from that block's beat, then pattern 0 again.
    // They end in the block [96000, 96256).
    const size_t back = 96256;
    EXPECT_NEAR(out[back - 1], 0.8f, 1e-5f);
    EXPECT_NEAR(out[back + 100], 0.2f, 1e-5f);
}

// ---------------------------------------------------------- chain table

// Pattern p of the chain plays note 60 + p at its first beat; each pattern
// is one beat long.
std::vector<PrPattern> chain_patterns() {
    std::vector<PrPattern> pats;
    for (int p = 0; p < 16; ++p) pats.push_back({0, 1, {{0.0f, 0.5f, static_cast<float>(60 + p), 1}}});
    return pats;
}

std::vector<int> played_patterns(const SeqRig& rig, int64_t from = 0) {
    // Turns the note-ons from a given sample on back into pattern numbers, using the pitches that
    // chain_patterns() gives out.
    std::vector<int> r;
    for (const Logged& e : rig.events(true))
        if (e.sample >= from) r.push_back(e.note - 60);
    return r;
}

// The order of the chain: patterns played at beats 0, 1, 2, ... (one-beat patterns).
TEST(SeqChain, OrderOfPatterns) {
    // The range runs between the smaller and the larger of Start and End, but the chain begins at
    // Start: 5 with End 2 plays 5 first, then wraps to 2. Start 20 becomes 15, and End 14 then
    // leaves 15, 14, 15. With two patterns, Random Other has just one choice each time, so its
    // result can be tested as a fixed sequence.
    struct Case {
        const char* name;
        float order, start, end, repeats;
        std::vector<int> played;
    } cases[] = {
        {"Start 5 and End 2 play 2..5", 0, 5, 2, 0, {5, 2, 3, 4, 5, 2, 3, 4, 5}},
        {"Start 20 is clamped to 15", 0, 20, 14, 0, {15, 14, 15}},
        {"Repeats 3 plays each pattern four times", 0, 0, 1, 3, {0, 0, 0, 0, 1, 1, 1, 1, 0}},
        {"Random Other never repeats in a two-pattern range", 2, 3, 4, 0, {3, 4, 3, 4, 3, 4, 3, 4}},
        {"a one-pattern range plays that pattern", 2, 7, 7, 0, {7, 7, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeqRig rig(350);
        Header hd;
        // The chain runs only with follow on; with it off the edit pattern would play throughout.
        hd.follow = 1;
        hd.order = c.order;
        hd.start = c.start;
        hd.end = c.end;
        hd.repeats = c.repeats;
        rig.blob(piano_roll_blob(hd, chain_patterns()));
        play_from(0.0);
        // One beat for each expected pattern, less a block, so that the following pass does not
        // enter the log.
        rig.run(static_cast<int64_t>(c.played.size()) * kBeat - 256);
        EXPECT_EQ(played_patterns(rig), c.played);
        // Each pass starts at its boundary frame, inside a block.
        const std::vector<Logged> ons = rig.events(true);
        for (size_t k = 0; k < ons.size(); ++k) EXPECT_NEAR(static_cast<double>(ons[k].sample), k * kBeat, 1.0) << k;
    }
}

// The step sequencers switch patterns at the boundary sample; the switch ends
// no note (a Tracker note holds into the next pattern, a step's note keeps
// its 0.8 step).
TEST(SeqChain, StepSequencersSwitchAtTheSampleAndKeepTheirNotes) {
    {
        SeqRig rig(357, 4);
        Header hd;
        hd.follow = 1;
        hd.end = 1;
        TrkPat a, b;
        a.loop = b.loop = 4;  // one beat
        // Pattern a starts a note on track 0 and has no OFF for it. Pattern b puts its OFF on row
        // 2, half a beat in, so the note must live across the switch at beat 1 and end at 1.5.
        a.cells = {{0, 0, 60, 99}};
        b.cells = {{1, 0, 62, 99}, {0, 2, -2, 0}};
        rig.blob(tracker_blob(hd, {a, b}));
        play_from(0.0);
        rig.run(2 * kBeat - 256);
        const std::vector<Logged> on62 = rig.events(true, 62, 1), off60 = rig.events(false, 60, 0);
        ASSERT_EQ(on62.size(), 1u);
        EXPECT_NEAR(static_cast<double>(on62[0].sample), kBeat, 1.0);
        ASSERT_EQ(off60.size(), 1u);
        EXPECT_NEAR(static_cast<double>(off60[0].sample), 1.5 * kBeat, 1.0) << "held into pattern 1 until its OFF";
    }
    {
        SeqRig rig(356);
        Header hd;
        hd.follow = 1;
        hd.end = 1;
        StepPat a, b;
        a.step_length = b.step_length = 1.0f / 4.0f;
        a.loop = b.loop = 4;
        // Step 3 hits at beat 0.75 and its note lasts 0.8 of a quarter beat, to 0.95. Pattern b
        // then hits lane 1 at beat 1, and that note ends at 1.2.
        a.vel = {steps({3})};
        b.vel = {std::vector<float>(64, 0.0f), steps({0})};
        rig.blob(pattern_seq_blob(hd, {a, b}));
        play_from(0.0);
        rig.run(kBeat + 2560);
        const std::vector<Logged> on38 = rig.events(true, 38), off36 = rig.events(false, 36);
        ASSERT_EQ(on38.size(), 1u);
        EXPECT_NEAR(static_cast<double>(on38[0].sample), kBeat, 1.0);
        ASSERT_EQ(off36.size(), 1u);
        EXPECT_NEAR(static_cast<double>(off36[0].sample), 0.95 * kBeat, 1.0) << "0.8 step after the step-3 hit";
        // The first run stops at about beat 1.1, before lane 1's note-off, so the rest of the
        // second beat is rendered before it is checked.
        rig.run(kBeat - 2560);
        std::vector<Logged> off38 = rig.events(false, 38);
        ASSERT_EQ(off38.size(), 1u);
        EXPECT_NEAR(static_cast<double>(off38[0].sample), 1.2 * kBeat, 1.0);
    }
}

// Transport and Reset cases of the chain and the step clocks.
TEST(SeqChain, Cases) {
    // Each case is a function of its own: an ASSERT that fails returns from that lambda only, and
    // the remaining cases still run.
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a host-beat rewind ends notes at frame 0 and restarts at Start",
         [] {
             SeqRig rig(350);
             Header hd;
             hd.follow = 1;
             hd.start = 1;
             hd.end = 3;
             std::vector<PrPattern> pats = chain_patterns();
             // At the default half beat, pattern 2's note would end at beat 1.5 on its own and the
             // rewind would have nothing to cut.
             for (PrPattern& p : pats) p.notes[0].length = 1.0f;  // sounding when the rewind comes
             rig.blob(piano_roll_blob(hd, pats));
             play_from(0.0);
             rig.run(kBeat + kBeat / 2);
             EXPECT_EQ(played_patterns(rig), (std::vector<int>{1, 2}));
             // Writing a smaller beat than the last block's end is what the sequencer sees as a
             // rewind. The store happens between blocks, so the next block starts at beat 0.
             g_transport_beat_position.store(0.0);
             const int64_t at = rig.pos;
             rig.block();
             std::vector<Logged> offs = rig.events(false, 62);
             ASSERT_FALSE(offs.empty());
             EXPECT_EQ(offs.back().sample, at);
             EXPECT_EQ(played_patterns(rig, at), (std::vector<int>{1}));
         }},
        {"a stop and resume at the same beat goes on",
         [] {
             SeqRig rig(350);
             Header hd;
             hd.follow = 1;
             hd.end = 3;
             rig.blob(piano_roll_blob(hd, chain_patterns()));
             play_from(0.0);
             rig.run(kBeat + kBeat / 2);
             engine_transport_play(0);
             // While stopped the beat stands still, the playhead reads -1 and pattern 1 stays
             // active. On resume the chain finds the beat where it left it and goes on with
             // patterns 2 and 3 at beats 2 and 3.
             rig.run(2560);
             double ph;
             int adv, act;
             rig.ui(ph, adv, act);
             EXPECT_EQ(ph, -1.0);
             EXPECT_EQ(act, 1);
             engine_transport_play(1);
             rig.run(2 * kBeat);
             EXPECT_EQ(played_patterns(rig), (std::vector<int>{0, 1, 2, 3}));
         }},
        {"the Pattern Sequencer's step under a resumed playhead does not fire again",
         [] {
             SeqRig rig(356);
             StepPat pat;
             pat.step_length = 1.0f;
             pat.vel = {std::vector<float>(64, 1.0f)};
             rig.blob(pattern_seq_blob(Header{}, {pat}));
             play_from(0.0);
             // Stops in the middle of step 0, so the resumed clock is still on a step that has
             // already fired. Only a rewind may fire it again, which the end of this case checks.
             rig.run(kBeat / 2);
             engine_transport_play(0);
             rig.run(2560);
             engine_transport_play(1);
             rig.run(kBeat);
             std::vector<int64_t> at;
             for (const Logged& e : rig.events(true, 36)) at.push_back(e.sample);
             ASSERT_EQ(at.size(), 2u);
             EXPECT_EQ(at[0], 0);
             // The clock stood still while stopped: step 1 fires half a beat after the resume.
             EXPECT_NEAR(static_cast<double>(at[1]), static_cast<double>(kBeat) + 2560.0, 256.0);
             // A rewind to beat 0 fires step 0 at once.
             g_transport_beat_position.store(0.0);
             const int64_t rewind = rig.pos;
             rig.block();
             ASSERT_EQ(rig.events(true, 36).size(), 3u);
             EXPECT_EQ(rig.events(true, 36)[2].sample, rewind);
         }},
        {"a Reset edge in mid-block fires step 0 at that sample and keeps the pattern",
         [] {
             SeqRig rig(356);
             Header hd;
             hd.mode = 0;
             hd.follow = 1;
             hd.end = 1;
             StepPat a, b;
             a.step_length = b.step_length = 1.0f / 16.0f;  // one-beat patterns
             a.vel = {steps({0})};
             b.vel = {std::vector<float>(), steps({0})};
             // Lane 0 is there only to put the hit on lane 1, but it needs its 64 zeros because
             // pattern_seq_blob() reads that many from each lane it is given.
             b.vel[0] = std::vector<float>(64, 0.0f);
             rig.blob(pattern_seq_blob(hd, {a, b}));
             rig.source->signal[0] = [](int64_t) { return 1.0f; };
             rig.run(kBeat + kBeat / 2);  // into pattern 1
             double ph;
             int adv, act;
             rig.ui(ph, adv, act);
             ASSERT_EQ(act, 1);
             // The edge sits 100 samples into the block. The step clock must honour it at that
             // frame, whereas the Piano Roll reads its inlets once a block.
             const int64_t edge = rig.pos + 100;
             rig.source->signal[1] = [edge](int64_t n) { return n >= edge ? 1.0f : 0.0f; };
             rig.block();
             const std::vector<Logged> ons = rig.events(true, 38);
             ASSERT_FALSE(ons.empty());
             EXPECT_EQ(ons.back().sample, edge);
             EXPECT_EQ(ons.back().frame, 100);
             rig.ui(ph, adv, act);
             EXPECT_EQ(act, 1) << "the chain keeps its pattern";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// ------------------------------------------------ blobs that change nothing

TEST(SeqBlobs, ForeignOrShortBlobsChangeNothing) {
    RenderHarness h;
    h.add(1, 356);
    h.add(2, 357);
    h.add(3, 353);
    h.publish();
    auto send = [](int id, const std::vector<float>& b) {
        engine_update_sequence(id, b.data(), static_cast<int>(b.size()));
    };
    StepPat pat;
    pat.step_length = 0.5f;
    pat.vel = {steps({3}, 0.7f)};
    send(1, pattern_seq_blob(Header{}, {pat}));
    TrkPat trk;
    trk.step_length = 0.5f;
    trk.cells = {{0, 3, 61, 40}};
    send(2, tracker_blob(Header{}, {trk}));
    // Commits the good blobs first. The checks after the bad ones look for these values, so they
    // tell a rejected blob from one that was read and reset to defaults.
    h.render(64);
    auto* ps = static_cast<DSP_PatternSeq*>(h.module(1));
    auto* tr = static_cast<DSP_Tracker*>(h.module(2));
    ASSERT_EQ(ps->committed(0).step_length, 0.5f);
    ASSERT_EQ(tr->committed(0).step_length, 0.5f);

    StepPat small;
    small.step_length = 2.0f;
    send(1, pattern_seq_blob(Header{}, {small}, 1, -8.0f));  // a Pattern Small blob
    send(3, pattern_seq_blob(Header{}, {small}, 8, -7.0f));  // and the reverse
    // The full form has no marker: nine header floats, then 16 patterns of 3 + 8 + 8 + 512 = 531
    // values, 8,505 in all. One value less must be turned down as a whole.
    send(1, std::vector<float>(16 * 531 + 9 - 1, 2.0f));     // full form one value short
    send(1, {-3.0f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});          // an unknown marker
    // The full tracker form is 9 + 16 * (3 + 512) = 8,249 floats; this is one short.
    send(2, std::vector<float>(8248, 3.0f));                 // full-form tracker, short
    h.render(64);
    EXPECT_EQ(ps->committed(0).step_length, 0.5f);
    EXPECT_EQ(ps->committed(0).velocity[0][3], 0.7f);
    EXPECT_EQ(static_cast<DSP_PatternSeq*>(h.module(3))->committed(0).step_length, 0.25f);
    EXPECT_EQ(tr->committed(0).step_length, 0.5f);
    EXPECT_EQ(tr->committed(0).cells[0][3][0], 61.0f);

    // The same forms at full length are read.
    std::vector<float> full(16 * 531 + 9, 0.0f);
    // Index 9 is the first value after the header, pattern 0's step length; two further on is its
    // loop length in steps.
    full[9] = 0.125f;
    full[9 + 2] = 8.0f;
    send(1, full);
    std::vector<float> tfull(8249, 3.0f);
    send(2, tfull);
    h.render(64);
    EXPECT_EQ(ps->committed(0).step_length, 0.125f);
    EXPECT_EQ(ps->committed(0).loop_steps, 8);
    EXPECT_EQ(tr->committed(0).step_length, 3.0f);
    EXPECT_EQ(tr->committed(0).loop_rows, 3);
}

TEST(SeqBlobs, PianoRollCountsAreCutToTheBlobAndToTheLimit) {
    RenderHarness h;
    h.add(1, 350);
    h.publish();
    auto* pr = static_cast<DSP_PianoRoll*>(h.module(1));
    // Pattern 0 declares 2000 notes: 1024 are kept, pattern 1 is read after all 2000.
    std::vector<float> b = Header{}.floats();
    b.push_back(0.0f);
    b.insert(b.end(), {0.0f, 4.0f, 2000.0f});
    // Pitch 200 and velocity 2 are out of range on purpose and must come back as 127 and 1. The
    // reader keeps 1,024 notes but must still step over all 2,000, or pattern 1 would be read out
    // of the middle of this list.
    for (int i = 0; i < 2000; ++i) b.insert(b.end(), {static_cast<float>(i) * 0.001f, 0.1f, 200.0f, 2.0f});
    // Pattern 1: loop start 1, length 2, one note. Its pitch of -4 is raised to 0. The blob ends
    // here, so pattern 2 and later are empty.
    b.insert(b.end(), {1.0f, 2.0f, 1.0f, 0.5f, 0.25f, -4.0f, -1.0f});
    engine_update_sequence(1, b.data(), static_cast<int>(b.size()));
    h.render(64);
    EXPECT_EQ(pr->committed(0).count, 1024);
    EXPECT_EQ(pr->committed(0).notes[0].pitch, 127.0f);
    EXPECT_EQ(pr->committed(0).notes[0].velocity, 1.0f);
    EXPECT_EQ(pr->committed(1).loop_start, 1.0f);
    ASSERT_EQ(pr->committed(1).count, 1);
    EXPECT_EQ(pr->committed(1).notes[0].pitch, 0.0f);
    EXPECT_EQ(pr->committed(2).count, 0);

    // Exactly 10 floats empty every pattern; fewer change nothing.
    const std::vector<float> bare = {1, 1, 0, 0, 0, 0, 0, 0, 7, 0};
    // The same array is sent twice with different counts. Nine floats miss the scroll value, so
    // the blob is ignored and the 1,024 notes stay; ten are a complete blob without patterns.
    engine_update_sequence(1, bare.data(), 9);
    h.render(64);
    EXPECT_EQ(pr->committed(0).count, 1024);
    engine_update_sequence(1, bare.data(), 10);
    h.render(64);
    EXPECT_EQ(pr->committed(0).count, 0);
    EXPECT_EQ(pr->header().edit, 7);
}

// Blob floats come from patch files: NaN, infinities and huge values become
// saturated integers, and no count or position indexes past the blob.
TEST(SeqBlobs, HostileFloatsSaturateAndStayInsideTheBlob) {
    const float hostile[] = {kNaN, kInf, -kInf, 1e30f, -1e30f};
    for (float x : hostile) {
        SCOPED_TRACE(x);
        RenderHarness h;
        h.add(1, 350);
        h.add(2, 356);
        h.add(3, 357);
        h.add(4, 359);
        h.add(5, 358);
        h.add(6, 353);
        h.publish();
        engine_transport_play(1);
        // Every value of a plausible blob of each kind replaced in turn.
        auto poison = [&](int id, std::vector<float> b) {
            // The first 40 floats cover the marker or header and the start of the pattern data,
            // where the counts, loops and timing values sit. A shorter blob, like the eight
            // settings of Voro Vodaz, is covered whole.
            for (size_t i = 0; i < std::min<size_t>(b.size(), 40); ++i) {
                std::vector<float> c = b;
                c[i] = x;
                engine_update_sequence(id, c.data(), static_cast<int>(c.size()));
                // A render after each blob makes the module take it in and play from it, so a bad
                // value is tested in the clock and note code as well as in the reader.
                h.render(128);
            }
        };
        StepPat sp;
        sp.vel = {steps({0, 1, 2})};
        TrkPat tp;
        tp.cells = {{0, 0, 60, 99}, {1, 1, -2, 0}};
        // Both clock modes are tried, since the beat comes from the Gate clock in one and from the
        // transport in the other.
        for (float mode : {0.0f, 1.0f}) {
            Header hd;
            hd.mode = mode;
            hd.follow = 1;
            hd.end = 2;
            poison(1, piano_roll_blob(hd, {{0, 1, {{0, 0.5f, 60, 1}, {0.5f, 2, 61, 1}}}, {0, 2, {{0, 1, 62, 1}}}}));
            poison(2, pattern_seq_blob(hd, {sp, sp}));
            poison(3, tracker_blob(hd, {tp, tp}));
            poison(4, auto_lane_blob(hd, {{0, 1, {0.1f, 0.9f}}, {0, 2, {0.5f}}}));
            poison(6, pattern_seq_blob(hd, {sp}, 1, -8.0f));
        }
        poison(5, {1, 5, 1, 1, 0, 60, 62, 64});
        const std::vector<float>& out = h.render(256);
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
        ASSERT_TRUE(std::isfinite(h.module(4)->out(0, 0)[0]));
        for (int id = 1; id <= 6; ++id) {
            double ph = 0;
            int adv = 0, act = 0;
            engine_get_seq_ui_state(id, &ph, &adv, &act);
            // Node 5 is Voro Vodaz, which has no sequencer state and answers -1, so it is left out
            // of the range check.
            EXPECT_TRUE(std::isfinite(ph) || id == 5) << id;
            EXPECT_TRUE(id == 5 || (act >= 0 && act < 16)) << id;
        }
        // The header saturates: an edit index of x is 0 (NaN) or a bound.
        std::vector<float> b = piano_roll_blob(Header{}, {});
        // Index 8 is the header's edit pattern. NaN and negative values become 0; infinity and
        // 1e30 stop at 15, the last pattern.
        b[8] = x;
        b[12] = x;  // pattern 0's count
        engine_update_sequence(1, b.data(), static_cast<int>(b.size()));
        h.render(64);
        auto* pr = static_cast<DSP_PianoRoll*>(h.module(1));
        EXPECT_EQ(pr->header().edit, x > 0 ? 15 : 0);
        // A huge count keeps what fits; the next pattern would start past the end.
        EXPECT_EQ(pr->committed(0).count, x > 0 ? (58 - 13) / 4 : 0);
        EXPECT_EQ(pr->committed(1).count, 0);
        EXPECT_EQ(pr->committed(1).loop_length, x > 0 ? 0.0f : 0.0f);
    }
}

// ------------------------------------------------------------ Voro Vodaz

void rava_settings(int id, std::vector<float> s) { engine_update_sequence(id, s.data(), static_cast<int>(s.size())); }

TEST(SeqRava, TicksEvery2400SamplesAndTheServeWaits60Ticks) {
    SeqRig rig(358);
    float bx, by, rx, bl;
    int rs, bs, st = -1;
    auto state = [&] {
        EXPECT_EQ(engine_get_rava_state(kSeq, &bx, &by, &rx, &bl, &rs, &bs, &st), 1);
        return st;
    };
    // Speed 3 is the default: 20 ticks a second, 2,400 samples a tick.
    rig.run(144000 - 100, 100);
    EXPECT_EQ(state(), DSP_Rava::kServe);
    rig.block(100);
    EXPECT_EQ(state(), DSP_Rava::kPlaying) << "the 60th tick ends the serve";
    EXPECT_EQ(by, 200.0f);
    rig.run(2400 - 100, 100);
    EXPECT_EQ(state(), DSP_Rava::kPlaying);
    EXPECT_EQ(by, 200.0f);
    rig.block(100);
    state();
    EXPECT_NE(by, 200.0f) << "the ball moves at tick 61";
    const float y61 = by;
    rig.run(2400, 100);
    state();
    // The ball moves by the same amount in ticks 61 and 62, so its speed does not change in free
    // flight.
    EXPECT_NEAR(by - y61, y61 - 200.0f, 1e-3f) << "one tick later";
    EXPECT_EQ(engine_get_rava_state(kParse, &bx, &by, &rx, &bl, &rs, &bs, &st), 0) << "not a Voro Vodaz";
}

TEST(SeqRava, TopScoreFiresThePointAndTheWinInOneBlock) {
    SeqRig rig(358);
    // Play mode with the blue paddle parked at the left wall; speed 5.
    rig.source->signal[2] = [](int64_t) { return -1.0f; };
    // In order: play mode, speed 5, top score 3, running, no reset, and the notes for the two
    // kinds of point and for the win.
    rava_settings(kSeq, {1, 5, 3, 1, 0, 60, 62, 64});
    bool won = false;
    // The winning block is not known in advance, so the loop looks at each block's new note-ons
    // until note 64 appears. The limit of 4,000 blocks keeps a game that does not end from hanging
    // the test.
    for (int b = 0; b < 4000 && !won; ++b) {
        const size_t before = rig.log.size();
        rig.block(4096);
        std::vector<int> ons;
        for (size_t i = before; i < rig.log.size(); ++i)
            if (rig.log[i].on()) ons.push_back(rig.log[i].note);
        if (std::find(ons.begin(), ons.end(), 64) != ons.end()) {
            won = true;
            EXPECT_TRUE(std::find(ons.begin(), ons.end(), 60) != ons.end() ||
                        std::find(ons.begin(), ons.end(), 62) != ons.end());
            float bx, by, rx, bl;
            int rs = -1, bs = -1, st;
            engine_get_rava_state(kSeq, &bx, &by, &rx, &bl, &rs, &bs, &st);
            // The scores are already back at 0 in the block that sends the win, so the final score
            // cannot be read from here.
            EXPECT_EQ(rs, 0);
            EXPECT_EQ(bs, 0);
            EXPECT_EQ(bl, 0.0f) << "Move -1 parks the blue paddle at 0";
        }
    }
    EXPECT_TRUE(won);
    rig.block(4096);
    const size_t points = rig.events(true, 60).size() + rig.events(true, 62).size();
    // The first side to reach 3 wins, so a game has between 3 points (3 to 0) and 5 points (3 to
    // 2).
    EXPECT_GE(points, 3u);
    EXPECT_LE(points, 5u);
    // Every note lasts 5 ms (240 frames) and ends with the number it began with.
    for (const Logged& on : rig.events(true)) {
        bool ended = false;
        for (const Logged& off : rig.events(false, on.note))
            if (off.sample == on.sample + 4096 + 239) ended = true;
        EXPECT_TRUE(ended) << int(on.note);
    }
}

// A settings blob that changes the note numbers while a note sounds does not
// hang it: the note-off carries the number the note-on was sent with.
TEST(SeqRava, ANoteEndsWithItsOwnNumberAfterTheSettingsChange) {
    SeqRig rig(358);
    rig.source->signal[2] = [](int64_t) { return -1.0f; };
    rava_settings(kSeq, {1, 5, 0, 1, 0, 60, 62, 64});
    // Plays until the first note-on, then changes the numbers at once, while that note still waits
    // for its note-off.
    for (int b = 0; b < 4000 && rig.events(true).empty(); ++b) rig.block(4096);
    ASSERT_FALSE(rig.events(true).empty());
    const Logged on = rig.events(true)[0];
    rava_settings(kSeq, {1, 5, 0, 1, 0, 10, 11, 12});
    rig.block(4096);
    const std::vector<Logged> offs = rig.events(false);
    ASSERT_EQ(offs.size(), 1u);
    EXPECT_EQ(offs[0].note, on.note);
}

TEST(SeqRava, StartEdgesPauseAndResumeResetWhileStoppedLeavesItIdle) {
    SeqRig rig(358);
    float bx, by, rx, bl;
    int rs, bs, st;
    auto ball_y = [&] {
        engine_get_rava_state(kSeq, &bx, &by, &rx, &bl, &rs, &bs, &st);
        return by;
    };
    rig.run(62 * 2400, 2400);  // one tick a block; the ball moves from tick 61
    ball_y();
    ASSERT_EQ(st, DSP_Rava::kPlaying);
    auto pulse = [&] {
        // The start sample is copied because rig.pos moves on while the signal is in use. The
        // pulse is high for one block and low after it, so each call gives exactly one rising
        // edge.
        const int64_t at = rig.pos;
        rig.source->signal[0] = [at](int64_t n) { return n >= at && n < at + 2400 ? 1.0f : 0.0f; };
    };
    pulse();
    rig.block(2400);
    // Read after the block that carries the edge, so it is the position at which the ball must now
    // stay for ten ticks.
    const float paused_y = ball_y();
    rig.run(10 * 2400, 2400);
    EXPECT_EQ(ball_y(), paused_y) << "paused";
    pulse();
    rig.block(2400);
    EXPECT_NE(ball_y(), paused_y) << "resumed";
    // Running off, then a face Reset: idle with the ball hidden.
    rava_settings(kSeq, {0, 3, 10, 0, 1, 60, 62, 64});
    rig.block(2400);
    ball_y();
    EXPECT_EQ(st, DSP_Rava::kIdle);
    // The reset flag is still 1 from the blob before, so the only change is running going from 0
    // to 1, and that is what must start the serve.
    rava_settings(kSeq, {0, 3, 10, 1, 1, 60, 62, 64});
    rig.block(2400);
    ball_y();
    EXPECT_EQ(st, DSP_Rava::kServe) << "running rises and serves";
}

TEST(SeqRava, PaddleSpinAndSpeedUp) {
    DSP_Rava r;
    // The paddle spans 160 to 240. A hit at an end sets the sideways speed to 8; with vy 6 the
    // total is 10, and adding 0.25 scales both parts by 10.25 / 10, giving vx 8.2. A centre hit
    // has no sideways part and goes from 6 to 6.25. At 18 nothing is added.
    struct Case {
        float ball_x, vy, vx_expect, speed_expect;
    } cases[] = {
        {200.0f, 6.0f, 0.0f, 6.25f},                                   // centre: straight back, 0.25 faster
        {160.0f, 6.0f, -8.0f * 10.25f / 10.0f, 10.25f},                // left end
        {240.0f, 6.0f, 8.0f * 10.25f / 10.0f, 10.25f},                 // right end
        {200.0f, 18.0f, 0.0f, 18.0f},                                  // no speed-up at 18
    };
    for (const Case& c : cases) {
        r.set_ball(c.ball_x, 300.0f, 0.0f, c.vy);
        r.apply_paddle_spin(160.0f, c.ball_x);
        EXPECT_NEAR(r.ball_vx(), c.vx_expect, 1e-4f) << c.ball_x;
        EXPECT_NEAR(std::hypot(r.ball_vx(), r.ball_vy()), c.speed_expect, 1e-4f) << c.ball_x;
        // The ball came in moving down, so it must leave the paddle moving up.
        EXPECT_LT(r.ball_vy(), 0.0f);
    }
}

// ------------------------------------------------------------ C interface

TEST(SeqQueries, MissingAndForeignNodesAnswerMinusOne) {
    RenderHarness h;
    h.add(1, 358);
    h.add(2, 359);
    h.publish();
    // Node 1 is a Voro Vodaz and node 99 does not exist. The outputs start at 5 so that the test
    // sees them being overwritten.
    for (int id : {1, 99}) {
        double ph = 5;
        int adv = 5, act = 5;
        engine_get_seq_ui_state(id, &ph, &adv, &act);
        EXPECT_EQ(ph, -1.0);
        EXPECT_EQ(adv, -1);
        EXPECT_EQ(act, -1);
    }
    // A caller may ask for only some of the values, so null outputs have to be skipped.
    engine_get_seq_ui_state(2, nullptr, nullptr, nullptr);
    double ph = 5;
    engine_get_seq_ui_state(2, &ph, nullptr, nullptr);
    EXPECT_EQ(ph, -1.0) << "a lane that has not run";
    EXPECT_EQ(engine_get_rava_state(99, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(engine_get_rava_state(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    const float blob[8] = {0, 3, 10, 1, 0, 60, 62, 64};
    engine_update_sequence(99, blob, 8);  // a missing node: nothing
    // A null pointer with a count of 8: nothing may be read from it.
    engine_update_sequence(1, nullptr, 8);
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

// ------------------------------------------------- modules driven directly

template <class T>
std::unique_ptr<T> bare(T* raw) {
    // Wraps a module without any graph around it: the ports are allocated by hand, and the test
    // calls process() and fills the inlets itself.
    std::unique_ptr<T> m(raw);
    m->allocate_ports(16, 16);
    return m;
}

// Fixture for modules that run without the harness. Tempo, transport state and beat are
// process-wide globals, so they are saved in SetUp and put back in TearDown; otherwise a test here
// would change the start conditions of later ones.
class SeqDirect : public ::testing::Test {
protected:
    void SetUp() override {
        bpm_ = global_bpm.load();
        playing_ = g_transport_playing.load();
        beat_ = g_transport_beat_position.load();
        global_bpm.store(120.0f);
        g_transport_playing.store(true);
        g_transport_beat_position.store(0.0);
    }
    void TearDown() override {
        global_bpm.store(bpm_);
        g_transport_playing.store(playing_);
        g_transport_beat_position.store(beat_);
    }
    // One block on the transport, which then advances.
    template <class T>
    void block(T& m, int frames = 256) {
        // The module sees the beat of the block's first frame, and the beat moves on afterwards:
        // 256 frames at 120 BPM add about 0.0107 beat. Tests that call process() directly leave
        // the transport where it is, so each of their blocks sees the same beat.
        m.process(frames, 48000.0f);
        if (g_transport_playing.load())
            g_transport_beat_position.store(g_transport_beat_position.load() + frames * (global_bpm.load() / 60.0 / 48000.0));
    }
    static std::vector<MidiEvent> sent(const Module& m, int port = 0) {
        // Copies the queue, so the result stays valid when a later block refills it.
        return std::vector<MidiEvent>(m.midi_out[port].events, m.midi_out[port].events + m.midi_out[port].count);
    }

private:
    float bpm_ = 120.0f;
    bool playing_ = false;
    double beat_ = 0.0;
};

// The writer fills the staged area while blocks commit it: every commit is
// one whole blob, never a mix of two.
TEST_F(SeqDirect, ACommitNeverMixesTwoBlobs) {
    auto m = bare(new DSP_PianoRoll());
    // The blobs differ in both note count (200 or 300) and pitch (60 or 70), so any pattern or
    // note shows which blob it came from.
    std::vector<float> a = piano_roll_blob(Header{}, std::vector<PrPattern>(16, {0, 4, std::vector<PrNote>(200, {0, 1, 60, 1})}));
    std::vector<float> b = piano_roll_blob(Header{}, std::vector<PrPattern>(16, {0, 4, std::vector<PrNote>(300, {0, 1, 70, 1})}));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            const std::vector<float>& x = (i & 1) ? a : b;
            m->update_sequence(x.data(), static_cast<int>(x.size()));
        }
    });
    int mixed = 0;
    for (int i = 0; i < 3000; ++i) {
        m->process(64, 48000.0f);
        const int count = m->committed(0).count;
        // Pattern 0's count says which blob this commit should be; every other pattern and each
        // note is then compared with it.
        const float pitch = count == 300 ? 70.0f : 60.0f;
        for (int p = 0; p < 16; ++p) {
            const auto& pat = m->committed(p);
            if (pat.count != count && pat.count != 0) ++mixed;
            for (int k = 0; k < pat.count; ++k)
                if (pat.notes[k].pitch != pitch) {
                    ++mixed;
                    break;
                }
        }
    }
    // The writer uses the module and both blobs, so it has to be stopped and joined before they go
    // out of scope.
    stop.store(true);
    writer.join();
    EXPECT_EQ(mixed, 0);
}

TEST_F(SeqDirect, TempoZeroKeepsNotesAndShowsNoPlayhead) {
    auto m = bare(new DSP_PianoRoll());
    const std::vector<float> blob = piano_roll_blob(Header{}, {{0, 4, {{0.0f, 2.0f, 60, 1}}}});
    m->update_sequence(blob.data(), static_cast<int>(blob.size()));
    block(*m);
    ASSERT_EQ(m->sounding(), 1);
    global_bpm.store(0.0f);
    // At tempo 0 no beat passes, so the note cannot reach its end. It stays sounding without a
    // note-off, and the playhead is hidden as when stopped.
    block(*m);
    EXPECT_EQ(m->sounding(), 1);
    EXPECT_TRUE(sent(*m).empty());
    EXPECT_EQ(m->ui.playhead.load(), -1.0);
    EXPECT_EQ(m->ui.advancing.load(), 0);
    // Power off ends it at frame 0.
    std::vector<float> off = blob;
    // Index 0 is power. The tempo is restored along with it, so the note-off is seen in a block
    // with a running clock.
    off[0] = 0.0f;
    m->update_sequence(off.data(), static_cast<int>(off.size()));
    global_bpm.store(120.0f);
    block(*m);
    ASSERT_EQ(sent(*m).size(), 1u);
    EXPECT_EQ(sent(*m)[0].status, 0x80);
    EXPECT_EQ(sent(*m)[0].frame, 0);
    EXPECT_EQ(m->sounding(), 0);
}

TEST_F(SeqDirect, PanicForgetsNotesWithoutNoteOffsRemovalEndsThem) {
    auto pr = bare(new DSP_PianoRoll());
    auto ps = bare(new DSP_PatternSeq());
    auto tr = bare(new DSP_Tracker());
    const std::vector<float> b1 = piano_roll_blob(Header{}, {{0, 4, {{0.0f, 2.0f, 60, 1}}}});
    StepPat sp;
    sp.step_length = 1.0f;
    sp.vel = {steps({0})};
    const std::vector<float> b2 = pattern_seq_blob(Header{}, {sp});
    TrkPat tp;
    // Notes on tracks 0 and 3, to show that each note-off leaves by its own track's outlet.
    tp.cells = {{0, 0, 60, 90}, {3, 0, 61, 90}};
    const std::vector<float> b3 = tracker_blob(Header{}, {tp});
    pr->update_sequence(b1.data(), static_cast<int>(b1.size()));
    ps->update_sequence(b2.data(), static_cast<int>(b2.size()));
    tr->update_sequence(b3.data(), static_cast<int>(b3.size()));
    pr->process(256, 48000.0f);
    ps->process(256, 48000.0f);
    tr->process(256, 48000.0f);
    ASSERT_EQ(pr->sounding(), 1);
    ASSERT_EQ(ps->lane_note(0), 36);
    ASSERT_EQ(tr->track_note(3), 61);
    for (Module* m : {static_cast<Module*>(pr.get()), static_cast<Module*>(ps.get()), static_cast<Module*>(tr.get())}) {
        // The queues still hold the note-ons of the last block. They are emptied first, so
        // whatever is counted afterwards was sent by the removal.
        for (auto& q : m->midi_out) q.count = 0;
        m->on_will_remove();
    }
    EXPECT_EQ(sent(*pr).size(), 1u);
    EXPECT_EQ(sent(*ps).size(), 1u);
    EXPECT_EQ(sent(*tr, 0).size(), 1u);
    EXPECT_EQ(sent(*tr, 3).size(), 1u);
    EXPECT_EQ(sent(*tr, 3)[0].status, 0x80);
    EXPECT_EQ(sent(*tr, 3)[0].data1, 61);

    // Sounding again, then a panic: forgotten without a note-off.
    g_transport_beat_position.store(0.0);
    auto pr2 = bare(new DSP_PianoRoll());
    pr2->update_sequence(b1.data(), static_cast<int>(b1.size()));
    pr2->process(256, 48000.0f);
    ASSERT_EQ(pr2->sounding(), 1);
    // The sounding list is emptied by the panic itself. The later removal then finds no note to
    // end, which is why the cleared queue stays empty.
    pr2->panic();
    EXPECT_EQ(pr2->sounding(), 0);
    pr2->midi_out[0].count = 0;
    pr2->on_will_remove();
    EXPECT_TRUE(sent(*pr2).empty());
}

TEST_F(SeqDirect, SwitchingFollowOnRestartsTheChainAtStart) {
    auto m = bare(new DSP_PianoRoll());
    Header hd;
    hd.edit = 6;
    hd.start = 3;
    hd.end = 4;
    // Both temporary vectors live until the call returns, so the pointer from data() is valid
    // throughout it.
    m->update_sequence(piano_roll_blob(hd, chain_patterns()).data(), static_cast<int>(piano_roll_blob(hd, chain_patterns()).size()));
    // Moves the transport to about beat 0.107. A restarted pass that took the song's beat as its
    // position would then show that value and not 0.
    for (int i = 0; i < 10; ++i) block(*m);
    EXPECT_EQ(m->ui.active_pattern.load(), 6) << "follow off plays the edit pattern";
    hd.follow = 1;
    const std::vector<float> on = piano_roll_blob(hd, chain_patterns());
    m->update_sequence(on.data(), static_cast<int>(on.size()));
    block(*m);
    EXPECT_EQ(m->ui.active_pattern.load(), 3);
    EXPECT_NEAR(m->ui.playhead.load(), 0.0, 1e-12) << "the pass starts at this block's beat";
}

// In Gate mode the Piano Roll reads its inlets at frame 0: with the gate low
// a Reset edge rewinds the clock and ends notes but leaves the chain.
TEST_F(SeqDirect, PianoRollResetWhileTheGateIsLowLeavesTheChain) {
    auto m = bare(new DSP_PianoRoll());
    Header hd;
    hd.mode = 0;
    hd.follow = 1;
    hd.end = 2;
    std::vector<PrPattern> pats = chain_patterns();
    const std::vector<float> blob = piano_roll_blob(hd, pats);
    m->update_sequence(blob.data(), static_cast<int>(blob.size()));
    // Fills a whole block of the Gate inlet (0) and the Reset inlet (1) with constants, so changes
    // happen only between blocks.
    auto set = [&](float gate, float reset) {
        for (int f = 0; f < 256; ++f) {
            m->in(0, 0)[f] = gate;
            m->in(1, 0)[f] = reset;
        }
    };
    set(1, 0);
    // 25,600 samples with the gate high carry the clock past beat 1, at sample 24,000, where the
    // chain moves from pattern 0 to 1.
    for (int i = 0; i < 100; ++i) m->process(256, 48000.0f);  // past beat 1: pattern 1
    ASSERT_EQ(m->ui.active_pattern.load(), 1);
    set(0, 0);
    m->process(256, 48000.0f);
    set(0, 1);
    m->process(256, 48000.0f);
    EXPECT_EQ(m->chain().free_beat, 0.0);
    EXPECT_EQ(m->ui.active_pattern.load(), 1);
    EXPECT_EQ(m->ui.advancing.load(), 0);
    // The gate rises with Reset still high: no new edge, the chain goes on.
    set(1, 1);
    m->process(256, 48000.0f);
    EXPECT_EQ(m->ui.active_pattern.load(), 1);
    // A Reset edge with the gate high restarts at Start.
    set(1, 0);
    // Reset has to go low for a block first, or the next high would not be an edge.
    m->process(256, 48000.0f);
    set(1, 1);
    m->process(256, 48000.0f);
    EXPECT_EQ(m->ui.active_pattern.load(), 0);
}

TEST_F(SeqDirect, AutoLaneStopAndStartAtTheSameBeatRestartsTheChain) {
    auto m = bare(new DSP_AutoLane());
    Header hd;
    hd.follow = 1;
    hd.start = 2;
    hd.end = 3;
    const std::vector<float> blob = auto_lane_blob(hd, {{0, 1, {0}}, {0, 1, {0}}, {0, 0.01f, {0.2f}}, {0, 0.01f, {0.8f}}});
    m->update_sequence(blob.data(), static_cast<int>(blob.size()));
    // A loop of 0.01 beat is 240 samples, shorter than the block of 256, so each block completes a
    // pass and the next one switches. Patterns 0 and 1 only fill the places before Start 2.
    for (int i = 0; i < 4; ++i) block(*m);  // one pass of 0.01 beat a block: 2, 3, 2, 3
    EXPECT_EQ(m->ui.active_pattern.load(), 3);
    g_transport_playing.store(false);
    // block() does not move the beat while the transport is stopped, so the restart comes at the
    // same beat. The Piano Roll goes on with its chain in that case; the lane begins again at
    // pattern 2.
    block(*m);
    EXPECT_EQ(m->ui.playhead.load(), -1.0);
    g_transport_playing.store(true);
    block(*m);
    EXPECT_EQ(m->ui.active_pattern.load(), 2) << "the lane's stop clears its chain";
    EXPECT_EQ(m->pass_count(), 1) << "counted from the restart";
}

TEST_F(SeqDirect, TrackerCompactBodiesAndCuts) {
    auto m = bare(new DSP_Tracker());
    TrkPat full;
    full.step_length = 0.5f;
    full.cells = {{2, 5, 64, 10}};
    // Ten floats of marker and header, 4 for the empty pattern 0, 4 + 512 for pattern 1 and 4 for
    // each of the other 14.
    std::vector<float> b = tracker_blob(Header{}, {TrkPat{0.125f, 2, 32, {}}, full});
    EXPECT_EQ(b.size(), 10u + 4u + 516u + 14u * 4u) << "an empty pattern travels as 4 floats";
    m->update_sequence(b.data(), static_cast<int>(b.size()));
    m->process(64, 48000.0f);
    EXPECT_EQ(m->committed(0).step_length, 0.125f);
    EXPECT_EQ(m->committed(0).offset, 2);
    EXPECT_EQ(m->committed(0).loop_rows, 32);
    EXPECT_EQ(m->committed(1).cells[2][5][0], 64.0f);
    // Cut inside pattern 1's cells: it keeps its rows' timing but no cells,
    // and every later pattern takes the defaults.
    b.resize(10 + 4 + 200);
    m->update_sequence(b.data(), static_cast<int>(b.size()));
    m->process(64, 48000.0f);
    EXPECT_EQ(m->committed(1).step_length, 0.5f);
    EXPECT_EQ(m->committed(1).cells[2][5][0], -1.0f);
    EXPECT_EQ(m->committed(2).loop_rows, 64);
    EXPECT_EQ(m->committed(2).step_length, 0.25f);
}

TEST_F(SeqDirect, PatternSeqCompactCutStepBlockDefaultsTheRest) {
    auto m = bare(new DSP_PatternSeq());
    StepPat a, b;
    a.step_length = 0.5f;
    b.step_length = 0.75f;
    b.vel = {steps({1}, 0.4f)};
    std::vector<float> blob = pattern_seq_blob(Header{}, {a, b, a});
    // Pattern 0 takes 20 floats and pattern 1's timing, pitches, mutes and flag another 20,
    // leaving 100 of its 512 step values. The hit at step 1 lies within those 100, yet it must not
    // be used; pattern 2 gets the defaults although the blob once described it.
    blob.resize(10 + 20 + 20 + 100);  // pattern 1's steps cut short
    m->update_sequence(blob.data(), static_cast<int>(blob.size()));
    m->process(64, 48000.0f);
    EXPECT_EQ(m->committed(0).step_length, 0.5f);
    EXPECT_EQ(m->committed(1).step_length, 0.75f);
    EXPECT_EQ(m->committed(1).velocity[0][1], 0.0f) << "cut steps are zeroed";
    EXPECT_EQ(m->committed(2).step_length, 0.25f) << "the rest of the blob is spent";
}

TEST_F(SeqDirect, RavaPanicIdlesAndTheNextBlockServes) {
    auto m = bare(new DSP_Rava());
    for (int i = 0; i < 4; ++i) m->process(4096, 48000.0f);
    m->panic();
    EXPECT_EQ(m->state(), DSP_Rava::kIdle);
    // The running setting is untouched by the panic, so the next block sees it as newly switched
    // on and serves.
    m->process(256, 48000.0f);
    EXPECT_EQ(m->state(), DSP_Rava::kServe) << "running rises after a panic";
    EXPECT_EQ(m->snapshot.state.load(), DSP_Rava::kServe);
}

}  // namespace
}  // namespace tovra

// ------------------------------------------------------ the host's transport

namespace tovra {
namespace {

// The bridge maps its blocks once per process: the folder of the first
// service started here is the one every peer must use.
class SeqBridgeEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        // Runs after all tests. If another test file started the service, started_here() is empty
        // and neither the service nor its folder is touched.
        if (started_here().empty()) return;
        // The service is stopped before its folder is deleted.
        engine_stop_ipc_server();
        std::error_code ec;
        std::filesystem::remove_all(started_here(), ec);
    }
    // The folder of a service this file started.
    static std::string& started_here() {
        // A static inside a function is built on first use, so it does not depend on the order in
        // which global objects are set up.
        static std::string dir;
        return dir;
    }
};
::testing::Environment* const g_seq_bridge_env = ::testing::AddGlobalTestEnvironment(new SeqBridgeEnvironment);

std::string bridge_runtime_dir() {
    // Starts a service only when none is running. The folder goes into the environment first, so
    // that the service and the peers find the same one; with a service already up, its folder is
    // taken from the environment as it stands.
    if (bridge::g_ipc_control.load() == nullptr) {
        const std::string d = test::make_runtime_dir("sequencers");
        ::setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
        engine_start_ipc_server();
        SeqBridgeEnvironment::started_here() = d;
    }
    const char* d = std::getenv("XDG_RUNTIME_DIR");
    return d ? d : "";
}

// The host plays from beat 0 and jumps back to 0 after a beat and a half:
// the sounding note ends at frame 0 of the rewound block and the chain
// restarts at Start there.
TEST(SeqBridge, AHostBeatRewindEndsNotesAtFrameZeroAndRestartsAtStart) {
    const std::string dir = bridge_runtime_dir();
    ASSERT_NE(bridge::g_ipc_control.load(), nullptr);
    RenderHarness h;
    h.add(kSeq, 350);
    h.add(kParse, 319);
    h.wire(kSeq, 0, kParse, 0);
    h.publish();
    Header hd;
    hd.follow = 1;
    hd.start = 1;
    hd.end = 3;
    std::vector<PrPattern> pats = chain_patterns();
    // A full beat of length keeps pattern 2's note, begun at beat 1, sounding at the jump from
    // beat 1.5.
    for (PrPattern& p : pats) p.notes[0].length = 1.0f;
    const std::vector<float> blob = piano_roll_blob(hd, pats);
    engine_update_sequence(kSeq, blob.data(), static_cast<int>(blob.size()));
    const bool power = g_engine_power_on.load();
    engine_set_power(1);
    engine_set_daw_mode(1);
    {
        // The inner scope ends the peer process before host mode is switched off below.
        test::PeerProcess peer(dir);
        ASSERT_EQ(peer.send("attach").str("pipeline"), "1");
        peer.send("claim 1");
        bool served = false;
        // The first blocks may not be served yet, so up to three are sent with the transport
        // stopped. No note can start in them, and the log begins with the first playing block.
        for (int i = 0; i < 3 && !served; ++i) served = peer.send("block 256 48000 120 0 0 0 300").str("done") == "1";
        ASSERT_TRUE(served);
        std::vector<Logged> log;
        int64_t pos = 0;
        auto host_block = [&](double beat) {
            char args[96];
            // Seventeen significant digits carry a double through text without loss, so the engine
            // gets the exact beat and does not take a rounding error for a jump.
            std::snprintf(args, sizeof args, "block 256 48000 120 1 0 %.17g", beat);
            ASSERT_EQ(peer.send(args).str("done"), "1");
            // Read only after the peer reports the block as done, when the queue holds that
            // block's events.
            const MidiQueue& q = h.module(kSeq)->midi_out[0];
            for (int i = 0; i < q.count; ++i)
                log.push_back({pos + q.events[i].frame, 0, q.events[i].status, q.events[i].data1, q.events[i].data2,
                               q.events[i].frame, pos});
            pos += 256;
        };
        double beat = 0.0;
        // 141 blocks of 256 samples are 36,096, just past beat 1.5: patterns 1 and 2 have each
        // started once.
        for (int b = 0; b < 141; ++b, beat += 256.0 / kBeat) host_block(beat);  // to beat 1.5
        const int64_t rewind = pos;
        host_block(0.0);
        // One block more after the jump, to show that the restarted pattern does not fire a second
        // time.
        host_block(256.0 / kBeat);
        peer.send("release 1");

        std::vector<int> before, after;
        for (const Logged& e : log)
            if (e.on()) (e.sample < rewind ? before : after).push_back(e.note - 60);
        EXPECT_EQ(before, (std::vector<int>{1, 2}));
        EXPECT_EQ(after, (std::vector<int>{1})) << "restarted at Start";
        bool ended = false;
        for (const Logged& e : log)
            if (!e.on() && e.note == 62 && e.sample == rewind) ended = true;
        EXPECT_TRUE(ended) << "pattern 2's note ends at frame 0 of the rewound block";
        for (const Logged& e : log)
            if (e.on() && e.sample >= rewind) EXPECT_EQ(e.frame, 0);
    }
    // Host mode goes off first, then the power state found at the start is put back for the tests
    // that follow.
    engine_set_daw_mode(0);
    engine_set_power(power ? 1 : 0);
}

}  // namespace
}  // namespace tovra
