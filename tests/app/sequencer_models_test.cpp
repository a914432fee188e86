// The headless sequencer models: their new arrays, every array they write
// loading back to itself, the truncated, older and foreign layouts, the note
// mappings in and out, and the answers of the control operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tools/generator_tovra_duderev/helpers/sequencer_models.h"
#include "tools/generator_tovra_duderev/pattern_seq/pattern_seq_model.h"
#include "tools/generator_tovra_duderev/piano_roll/piano_roll_model.h"
#include "tools/generator_tovra_duderev/tracker/tracker_model.h"

using namespace duderev;
using helpers::MidiNote;
using nodes::Sequence;
using pattern_seq::PatternSeqModel;
using pattern_seq::PatternSeqModelSmall;
using piano_roll::PianoRollModel;
using tracker::TrackerModel;

namespace {

// A count of zero gives an empty sequence.
Sequence repeat(const Sequence& part, int times) {
    Sequence out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The first array is taken by value, so the caller's stays as it was and calls can be nested to
// build header, patterns and tail in one expression.
Sequence cat(Sequence a, const Sequence& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Sequence head(const Sequence& s, std::size_t n) { return Sequence(s.begin(), s.begin() + std::ptrdiff_t(n)); }

// The defaults, velocity 0.8 and channel 0, show up in the expected records and dumped notes
// below, so changing them here changes those checks as well.
MidiNote note(double start, double length, int pitch, double velocity = 0.8, int channel = 0) {
    return MidiNote{start, length, pitch, velocity, channel};
}

// Comparing text and not values makes the order of the keys, and the difference between 4 and 4.0,
// part of the check.
std::string dump(const nodes::SequencerModel::Json& j) { return j.dump(); }

// ---- new arrays

TEST(SequencerModels, NewArraysHaveTheirDocumentedForm) {
    // Ten header values and 16 patterns of three values give 58. The third value of a pattern is
    // its note count, so an empty pattern ends there.
    PianoRollModel roll;
    EXPECT_EQ(roll.get_data(), cat({1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, repeat({0.0, 4.0, 0.0}, 16)));
    EXPECT_EQ(roll.get_data().size(), 58u);

    PatternSeqModel seq;
    // Step length, one further value and the loop of 16 come first, then the eight lane pitches
    // and nine zeros. That makes 20 values per pattern and 10 + 16 * 20 = 330 in all; the 512 step
    // values of 8 lanes by 64 steps are left out while they are empty.
    const Sequence body8{0.25, 0, 16, 36, 38, 40, 41, 43, 45, 47, 48, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(seq.get_data(), cat({-7.0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, repeat(body8, 16)));
    EXPECT_EQ(seq.get_data().size(), 330u);
    EXPECT_EQ(seq.get_save_data(), seq.get_data());

    // With a single lane a pattern shrinks to 6 values, so the array has 10 + 16 * 6 = 106. Its
    // first value, -8 where the larger model has -7, tells the two layouts apart.
    PatternSeqModelSmall small;
    EXPECT_EQ(small.get_data(), cat({-8.0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, repeat({0.25, 0, 16, 36, 0, 0}, 16)));
    EXPECT_EQ(small.get_data().size(), 106u);

    // Four values per empty pattern give 10 + 16 * 4 = 74. The marker -7 is the same as the
    // Pattern Sequencer's, so it does not by itself say which model wrote an array.
    TrackerModel tracker;
    EXPECT_EQ(tracker.get_data(), cat({-7.0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, repeat({0.25, 0, 64, 0}, 16)));
    EXPECT_EQ(tracker.get_data().size(), 74u);

    // The factory builds each type's model; other types have none.
    EXPECT_EQ(helpers::build_sequencer_model(350)->get_data().size(), 58u);
    EXPECT_EQ(helpers::build_sequencer_model(353)->get_data().size(), 106u);
    EXPECT_EQ(helpers::build_sequencer_model(356)->get_data().size(), 330u);
    EXPECT_EQ(helpers::build_sequencer_model(357)->get_data().size(), 74u);
    EXPECT_EQ(helpers::build_sequencer_model(358), nullptr);
    EXPECT_EQ(helpers::build_sequencer_model(10), nullptr);
}

TEST(SequencerModels, OneLitStepSendsOnlyThatPatternInFull) {
    PatternSeqModel seq;
    // _edit_pat follows the selected pattern, so the step below lands in pattern 2.
    seq.select_pattern(2);
    seq._edit_pat()[std::size_t(seq._VEL_OFFSET + 5)] = 0.8;
    // One step that is not zero adds the whole block of 512 to its own pattern: 330 + 512 = 842.
    // The other 15 patterns stay short.
    EXPECT_EQ(seq.get_data().size(), 842u);
    TrackerModel tracker;
    // _cell gives the index of a cell's note value, and the velocity is the next one. The note
    // here stays at its empty value, yet the velocity alone must count as content or it would be
    // lost on saving.
    tracker._edit_pat()[TrackerModel::_cell(3, 10) + 1] = 40;  // a velocity on an empty cell
    EXPECT_EQ(tracker.get_data().size(), 74u + 512u);
    TrackerModel off;
    off.select_pattern(15);
    // -2 is the OFF mark and -1 an empty cell, so a negative note value does not always mean there
    // is nothing to send.
    off._edit_pat()[TrackerModel::_cell(0, 0)] = -2.0;  // a lone OFF
    EXPECT_EQ(off.get_data().size(), 74u + 512u);
}

// ---- every array a model wrote loads back to itself

void fill_random(PianoRollModel& m, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (auto& p : m._patterns) {
        const int n = int(u(rng) * 6);
        // The third value must equal the number of four-value records that follow, because loading
        // uses it to find the next pattern. n runs from 0 to 5, so patterns without notes occur
        // too.
        p = {std::floor(u(rng) * 8), 1 + std::floor(u(rng) * 16), double(n)};
        // Records are start, length, pitch and velocity, added in no order of start. Loading has
        // to keep them as they stand, without sorting.
        for (int k = 0; k < n; ++k) p.insert(p.end(), {u(rng) * 64, 0.25 + u(rng), std::floor(u(rng) * 128), u(rng)});
    }
}

template <class Model>
void fill_random_steps(Model& m, std::mt19937& rng, int stride_from, int stride_to) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t p = 0; p < m._patterns.size(); ++p) {
        // About four patterns in ten stay as they are, so short and full patterns are mixed and
        // the reader has to work out each pattern's length from the data.
        if (u(rng) < 0.4) continue;
        auto& pat = m._patterns[p];
        // Neither value is the one a new pattern has, so losing them on the way would show.
        pat[0] = 0.125;
        pat[1] = 3;
        // Callers start at 3 to leave the pattern's leading values alone. Pitches, velocities and
        // mutes all get whole numbers from 0 to 98, which shows that loading does not clamp them.
        for (int i = stride_from; i < stride_to; ++i)
            if (u(rng) < 0.1) pat[std::size_t(i)] = std::floor(u(rng) * 99);
    }
}

// Every field gets a value other than the one in a new model, so a field that is dropped or
// swapped with another changes the array. All are within range; the edit index, for example, must
// lie in 0..15 or it is read as 0.
void set_header(helpers::SequencerHeaderModel& m) {
    m._power = false;
    m._mode = 1;
    m._size_idx = 1;
    m._follow = true;
    m._order = 2;
    m._start_pattern = 3;
    m._end_pattern = 9;
    m._repeats = 5;
    m._edit_index = 7;
}

TEST(SequencerModels, EveryArrayAModelWroteLoadsBackToItself) {
    // A fixed seed repeats the same arrays on each run, so a failure can be reproduced.
    std::mt19937 rng(46);
    for (int round = 0; round < 5; ++round) {
        PianoRollModel roll;
        set_header(roll);
        // The scroll flag exists in the Piano Roll's header only and starts as true, so it is
        // turned here and not in set_header.
        roll._scroll = false;
        fill_random(roll, rng);
        // Loading goes into a new model, so equal arrays can only come from what load_data took
        // over.
        PianoRollModel roll2;
        EXPECT_EQ(roll2.load_data(roll.get_data()), std::optional<bool>(true));
        EXPECT_EQ(roll2.get_data(), roll.get_data());

        PatternSeqModel seq;
        set_header(seq);
        fill_random_steps(seq, rng, 3, seq._PATTERN_FLOATS);
        PatternSeqModel seq2;
        EXPECT_EQ(seq2.load_data(seq.get_data()), std::optional<bool>(true));
        EXPECT_EQ(seq2.get_data(), seq.get_data());

        PatternSeqModelSmall small;
        set_header(small);
        fill_random_steps(small, rng, 3, small._PATTERN_FLOATS);
        PatternSeqModelSmall small2;
        EXPECT_TRUE(*small2.load_data(small.get_data()));
        EXPECT_EQ(small2.get_data(), small.get_data());

        TrackerModel tracker;
        set_header(tracker);
        fill_random_steps(tracker, rng, 3, TrackerModel::_PATTERN_FLOATS);
        TrackerModel tracker2;
        // The tracker's load_data gives no value whether or not it accepted the array, so only the
        // data check below tells success from refusal.
        EXPECT_EQ(tracker2.load_data(tracker.get_data()), std::nullopt);
        EXPECT_EQ(tracker2.get_data(), tracker.get_data());
    }
}

// ---- truncated, older and foreign arrays

// What load_data answered and what the model then sends.
struct Outcome {
    std::optional<bool> result;
    Sequence data;
};

// The forwarding reference lets a case pass a temporary model, either new or filled in advance.
// The data is read after a refusal as well, to show that the model still holds what it had.
template <class Model>
Outcome load_into(const Sequence& data, Model&& model) {
    Outcome o;
    o.result = model.load_data(data);
    o.data = model.get_data();
    return o;
}

TEST(SequencerModels, TruncatedAndForeignArraysGiveTheDocumentedResults) {
    // Values in the order power, mode, size, follow, order, start, end, repeats, edit index,
    // scroll, mostly different from a new model's, so a header that was ignored would show.
    const Sequence roll_header{1, 1, 0, 1, 1, 2, 3, 4, 5, 0};
    const Sequence empty_roll = PianoRollModel().get_data();
    PatternSeqModel fresh_seq;
    const Sequence empty_seq = fresh_seq.get_data();
    const Sequence seq_default = fresh_seq._default_pattern_flat();
    const std::size_t seq_full = std::size_t(fresh_seq._PATTERN_FLOATS);
    PatternSeqModel lit;
    // One velocity in each pattern forces the full form everywhere: 20 leading values and 512
    // steps, 532 in all. The cuts below can then be computed as 10 + 4 * 532 plus an offset into
    // the fifth pattern.
    for (auto& p : lit._patterns) p[std::size_t(lit._VEL_OFFSET)] = 0.5;  // every pattern 532 floats
    const Sequence lit_array = lit.get_data();
    const Sequence empty_tracker = TrackerModel().get_data();
    TrackerModel lit_tracker;
    // Indices 3 and 4 are the note and velocity of track 0, row 0, directly after the pattern's
    // three leading values. Each pattern then takes 4 + 512 = 516 values in the array.
    for (auto& p : lit_tracker._patterns) p[3] = 60, p[4] = 50;
    const Sequence lit_tracker_array = lit_tracker.get_data();

    // A Piano Roll pattern whose count says 5 while 9 floats follow its three.
    const Sequence short_notes = cat(cat(roll_header, {0, 4, 5}), repeat({1, 1, 60, 1}, 2));
    const Sequence expected_short = cat(cat(cat(roll_header, {0, 4, 2}), repeat({1, 1, 60, 1}, 2)),
                                        repeat({0.0, 4.0, 0.0}, 15));
    // A dense full-pattern layout with header, an edit-index layout, a bare pattern.
    Sequence dense = cat({0, 1, 0, 1, 2, 3, 4, 5, 6}, repeat(seq_default, 16));
    // Skips the nine header values, then the pattern's three leading ones.
    dense[9 + 3] = 50;  // pattern 0's first lane pitch
    // One edit index and 16 * 531 pattern values, 8497 in all; the length is what separates this
    // layout from the one with a header.
    Sequence edit_layout = cat({4}, repeat(seq_default, 16));
    // One pattern of 531 with 10 spare zeros, 541 values, which is too short for the other dense
    // layouts.
    const Sequence bare = cat(seq_default, Sequence(10, 0.0));

    // Holds a finished result and not an action: every load runs while the table is being built,
    // before the first check. The models are therefore separate, and no case can affect another.
    struct Case {
        const char* what;
        Outcome got;
        std::optional<bool> result;
        Sequence expected;
    };
    // Refused arrays must leave the model as it was, while accepted ones fill what is missing with
    // defaults. Header numbers become 32-bit integers with care: NaN gives 0, 1e30 gives
    // 2147483647 and -1e30 gives -2147483648, where a plain cast would be undefined.
    const Case cases[] = {
        {"piano roll: 9 floats refused", load_into(head(empty_roll, 9), PianoRollModel()), false, empty_roll},
        {"piano roll: header only, every pattern default", load_into(roll_header, PianoRollModel()), true,
         cat(roll_header, repeat({0.0, 4.0, 0.0}, 16))},
        {"piano roll: a count past the end shrinks", load_into(short_notes, PianoRollModel()), true, expected_short},
        {"piano roll: a negative count reads as 0, edit 16 as 0",
         load_into(cat({1, 0, 0, 0, 0, 0, 0, 0, 16, 1}, {0, 4, -3, 9, 9}), PianoRollModel()), true,
         cat({1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, repeat({0.0, 4.0, 0.0}, 16))},
        {"piano roll: NaN and huge header values saturate",
         load_into(cat({1, std::nan(""), 1e30, 0, -1e30, std::numeric_limits<double>::infinity(), 0, 0, 0, 1},
                       Sequence{}),
                   PianoRollModel()),
         true, cat({1, 0, 2147483647.0, 0, -2147483648.0, 2147483647.0, 0, 0, 0, 1}, repeat({0.0, 4.0, 0.0}, 16))},
        {"pattern seq: 9 compact values refused", load_into(head(empty_seq, 9), PatternSeqModel()), false, empty_seq},
        {"pattern seq: a Pattern Small array refused", load_into(PatternSeqModelSmall().get_data(), PatternSeqModel()),
         false, empty_seq},
        {"pattern small: a Pattern Sequencer array refused",
         load_into(empty_seq, PatternSeqModelSmall()), false, PatternSeqModelSmall().get_data()},
        {"pattern seq: another negative marker refused", load_into(cat({-3.0}, head(empty_seq, 400)), PatternSeqModel()),
         false, empty_seq},
        {"pattern seq: cut inside pattern 5's metadata", load_into(head(lit_array, 10 + 4 * 532 + 7), PatternSeqModel()),
         true, [&] {
             // The cut leaves 7 of the 20 leading values of the fifth pattern. That is too few to
             // read it, so it stays a default pattern and only the first four are lit.
             PatternSeqModel m;
             for (int p = 0; p < 4; ++p) m._patterns[std::size_t(p)][std::size_t(m._VEL_OFFSET)] = 0.5;
             return m.get_data();
         }()},
        {"pattern seq: cut inside pattern 5's steps", load_into(head(lit_array, 10 + 4 * 532 + 20 + 3), PatternSeqModel()),
         true, [&] {
             // Here the 20 leading values are whole and three steps follow. Those are kept, the
             // missing 509 read as 0, and so the fifth pattern's first step is lit as well.
             PatternSeqModel m;
             for (int p = 0; p < 5; ++p) m._patterns[std::size_t(p)][std::size_t(m._VEL_OFFSET)] = 0.5;
             return m.get_data();
         }()},
        {"pattern seq: 8505 values, dense with header", load_into(dense, PatternSeqModel()), true, [&] {
             PatternSeqModel m;
             // The header values 0, 1, 0, 1, 2, 3, 4, 5 in turn. The size of 0 is already the
             // default and is not set.
             m._power = false, m._mode = 1, m._follow = true, m._order = 2, m._start_pattern = 3, m._end_pattern = 4, m._repeats = 5;
             m._edit_index = 6;
             // The one pitch that was changed shows that the patterns begin right after nine
             // header values, not one place earlier or later.
             m._patterns[0][3] = 50;
             return m.get_data();
         }()},
        {"pattern seq: 8497 values, the edit-index layout", load_into(edit_layout, PatternSeqModel()), true, [&] {
             PatternSeqModel m;
             // All patterns are defaults, so the edit index is the only difference from a new
             // model.
             m._edit_index = 4;
             return m.get_data();
         }()},
        {"pattern seq: 8504 values, still the edit-index layout", load_into(head(dense, 8504), PatternSeqModel()), true,
         [&] {
             // At one value short of 8505 the shorter layout applies and the rest of the header is
             // taken for pattern data.
             PatternSeqModel m;  // first value 0: edit index 0; patterns shifted by 8 header values
             // This pattern begins with the eight header values 1, 0, 1, 2, 3, 4, 5, 6 and goes on
             // with the first 523 values of the real pattern 0.
             Sequence p(dense.begin() + 1, dense.begin() + 1 + std::ptrdiff_t(seq_full));
             m._patterns[0] = p;
             // Each pattern starts k * 531 values after index 1. The last one ends at 8497, and
             // the 7 values left over are ignored.
             for (int k = 1; k < 16; ++k)
                 m._patterns[std::size_t(k)] =
                     Sequence(dense.begin() + 1 + std::ptrdiff_t(k * seq_full),
                              dense.begin() + 1 + std::ptrdiff_t((k + 1) * seq_full));
             return m.get_data();
         }()},
        {"pattern seq: 541 values, pattern 1 only", load_into(bare, [] {
             PatternSeqModel m;
             // The model is not new on purpose: loading a single pattern must also put the edit
             // index back to 0 and clear what pattern 3 held.
             m._edit_index = 9;
             m._patterns[3][20] = 1.0;
             return m;
         }()),
         true, empty_seq},
        {"pattern seq: 530 values refused", load_into(head(bare, 530), PatternSeqModel()), false, empty_seq},
        {"tracker: 9 compact values change nothing", load_into(head(empty_tracker, 9), TrackerModel()), std::nullopt,
         empty_tracker},
        {"tracker: 8248 dense values change nothing",
         load_into(Sequence(8248, 1.0), TrackerModel()), std::nullopt, empty_tracker},
        {"tracker: cut inside pattern 5's cells", load_into(head(lit_tracker_array, 10 + 4 * 516 + 4 + 100), TrackerModel()),
         std::nullopt, [&] {
             // 100 of the 512 cell values of the fifth pattern are there. Its lit cell is the very
             // first one, so it survives and the cells after the cut are empty.
             TrackerModel m;
             for (int p = 0; p < 5; ++p) m._patterns[std::size_t(p)][3] = 60, m._patterns[std::size_t(p)][4] = 50;
             return m.get_data();
         }()},
        {"tracker: 8300 dense values load their first 8249", load_into([] {
             // Nine header values and 16 patterns of 515 make 8249. The edit index of 20 is out of
             // range and is read as 0.
             Sequence d = cat({1, 1, 1, 0, 1, 2, 3, 4, 20}, repeat(TrackerModel::_default_pattern_flat(), 16));
             // The first note cell of pattern 2, at 9 + 1030 + 3 = 1042; the line below sets its
             // velocity.
             d[9 + 515 * 2 + 3] = 64;
             d[9 + 515 * 2 + 4] = 99;
             // Adds 51 values of 5 at the end, which must not reach any pattern.
             d.resize(8300, 5.0);
             return d;
         }(), TrackerModel()),
         std::nullopt, [] {
             TrackerModel m;
             // The edit index is not listed because it stays at 0.
             m._mode = 1, m._size_idx = 1, m._order = 1, m._start_pattern = 2, m._end_pattern = 3, m._repeats = 4;
             m._patterns[2][3] = 64;
             m._patterns[2][4] = 99;
             return m.get_data();
         }()},
    };
    // The result and the data are checked apart, because a model could answer correctly and still
    // have changed, or the reverse.
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.result, c.result) << c.what;
        EXPECT_EQ(c.got.data, c.expected) << c.what;
    }
}

TEST(SequencerModels, LoadingClearsMirroringWhereTheMemberSaysSo) {
    PianoRollModel roll;
    roll._mirroring = true;
    // Each model loads its own array, so the mirroring flag is the only thing the call can change.
    roll.load_data(roll.get_data());
    EXPECT_FALSE(roll._mirroring);
    TrackerModel tracker;
    tracker._mirroring = true;
    tracker.load_data(tracker.get_data());
    EXPECT_FALSE(tracker._mirroring);
    PatternSeqModel seq;
    seq._mirroring = true;
    seq.load_data(seq.get_data());
    // Unlike the other two, the Pattern Sequencer keeps the flag through a load, so callers must
    // not count on load_data to end mirroring.
    EXPECT_TRUE(seq._mirroring);
    // A mirroring view never writes the edit pattern.
    roll._mirroring = true;
    roll.commit_from_view({1, 2, 0});
    // The default pattern is still there; the view's {1, 2, 0} was dropped.
    EXPECT_EQ(roll._patterns[0], (Sequence{0, 4, 0}));
}

// ---- notes

TEST(PianoRollNotes, ApplyFiltersSortsAndKeepsTheLoop) {
    PianoRollModel m;
    // The values 8 and 16 are not the defaults, so the check below can tell that applying notes
    // replaces the records but keeps the pattern's own settings.
    m._patterns[0] = {8, 16, 0};
    const auto result = m.apply_notes({note(255.9, 1, 60), note(256.0, 1, 60), note(3, 1, 128), note(1, 1, 64),
                                       note(1, 1, 62, 0.5), note(0, 0, 70, 2.0), note(-1, 1, 40, 0.3, 1)},
                                      std::nullopt);
    // First the notes taken, then those dropped. Starts must be below 256 and pitches at most 127,
    // so the note at 256.0 and the one with pitch 128 are out.
    EXPECT_EQ(result, (std::vector<int>{5, 2}));
    // Records are sorted by start and then by pitch, so 62 comes before 64 at beat 1. A negative
    // start, a length of 0 and a velocity of 2.0 are stored unchanged.
    EXPECT_EQ(m._patterns[0], (Sequence{8, 16, 5, -1, 1, 40, 0.3, 0, 0, 70, 2.0, 1, 1, 62, 0.5, 1, 1, 64, 0.8, 255.9,
                                        1, 60, 0.8}));
    // Dumped in record order, all on channel 0.
    const auto notes = m.dump_notes();
    ASSERT_EQ(notes.size(), 5u);
    // The note came in on channel 1. Records have no place for a channel, so it is lost on the way
    // through the model.
    EXPECT_EQ(notes[0], note(-1, 1, 40, 0.3, 0));
    EXPECT_EQ(notes[4], note(255.9, 1, 60, 0.8, 0));
    // With channels [1] a channel-0 note is ignored, not counted.
    EXPECT_EQ(m.apply_notes({note(0, 1, 60, 0.8, 0), note(1, 1, 61, 0.8, 1)}, std::vector<int>{1}),
              (std::vector<int>{1, 0}));
    // A record cut inside a note dumps the whole notes only.
    m._patterns[0] = {0, 4, 3, 0, 1, 60, 1, 1, 1};
    EXPECT_EQ(m.dump_notes().size(), 1u);
}

TEST(PatternSeqNotes, TheMostUsedPitchesTakeTheLanes) {
    PatternSeqModel m;
    std::vector<MidiNote> notes;
    // Nine pitches: 60 three times, 50..55 twice, 71 and 70 once (71 first).
    for (int i = 0; i < 3; ++i) notes.push_back(note(i, 0.25, 60));
    for (int p = 50; p <= 55; ++p)
        for (int i = 0; i < 2; ++i) notes.push_back(note(4 + i, 0.25, p));
    // The order of these two lines matters. Both pitches occur once and compete for the eighth
    // lane, and the one seen first gets it.
    notes.push_back(note(10, 0.25, 71));
    notes.push_back(note(11, 0.25, 70));
    // 17 notes went in and the single note on pitch 70 has no lane, which leaves 16 applied and 1
    // dropped.
    EXPECT_EQ(m.apply_notes(notes, std::nullopt), (std::vector<int>{16, 1}));
    const Sequence& p = m._patterns[0];
    // The use count only picks the pitches; the lanes are then filled from the lowest pitch up, so
    // 60 is not first although it is used most.
    EXPECT_EQ(Sequence(p.begin() + 3, p.begin() + 11), (Sequence{50, 51, 52, 53, 54, 55, 60, 71}));

    // Halves go to the even step; the louder of two notes on a cell wins and
    // both count; step 64 and later is dropped; velocities clamp to 0.01..1.
    PatternSeqModel r;
    // At 0.25 beats per step, 0.625 is step 2.5 and goes to 2, and 0.875 is 3.5 and goes to 4. The
    // note at 16.0 would be step 64 and pitch 300 is out of range, so 5 are applied and 2 dropped.
    EXPECT_EQ(r.apply_notes({note(0.625, 0.25, 36, 0.3), note(0.875, 0.25, 36, 0.4), note(0.5, 0.25, 36, 0.9),
                             note(16.0, 0.25, 36), note(15.75, 0.25, 36, 5.0), note(0.0, 0.25, 36, 0.0),
                             note(1.0, 0.25, 300)},
                            std::nullopt),
              (std::vector<int>{5, 2}));
    const Sequence& q = r._patterns[0];
    // Each lane takes 64 velocities in a row, whatever the loop length is.
    const auto vel = [&](int lane, int step) { return q[std::size_t(r._VEL_OFFSET + 64 * lane + step)]; };
    EXPECT_EQ(vel(0, 2), 0.9);
    EXPECT_EQ(vel(0, 4), 0.4);
    EXPECT_EQ(vel(0, 63), 1.0);
    // A velocity of 0 is raised to 0.01, because 0 in a step means that there is no note.
    EXPECT_EQ(vel(0, 0), 0.01);
    // Three pitches write lanes 1 to 3 and keep the later lanes' pitches.
    EXPECT_EQ(Sequence(q.begin() + 3, q.begin() + 11), (Sequence{36, 38, 40, 41, 43, 45, 47, 48}));
    PatternSeqModel t;
    // An old step in the last lane, which gets no pitch from the notes below. It must still be
    // cleared, or it would play along with the new notes.
    t._patterns[0][std::size_t(t._VEL_OFFSET + 64 * 7 + 3)] = 0.5;
    t.apply_notes({note(0, 1, 70), note(0, 1, 30), note(0, 1, 50)}, std::nullopt);
    EXPECT_EQ(Sequence(t._patterns[0].begin() + 3, t._patterns[0].begin() + 11),
              (Sequence{30, 50, 70, 41, 43, 45, 47, 48}));
    EXPECT_EQ(t._patterns[0][std::size_t(t._VEL_OFFSET + 64 * 7 + 3)], 0.0);
}

TEST(PatternSeqNotes, DumpWalksLanesThenSteps) {
    PatternSeqModel m;
    Sequence& p = m._edit_pat();
    // Start and length are the step number and one step, each times this value. At 0.5, step 2
    // starts at beat 1.0.
    p[0] = 0.5;
    p[3] = 200;  // lane 0: out-of-range pitch, no notes
    p[std::size_t(m._VEL_OFFSET + 1)] = 0.7;
    p[std::size_t(m._MUTE_OFFSET + 1)] = 1.0;  // lane 1 muted: still dumped
    // Step 40 lies beyond the loop of 16 and is dumped all the same. It is set before step 2 to
    // show that the result is ordered by step, not by writing.
    p[std::size_t(m._VEL_OFFSET + 64 + 40)] = 1.5;
    p[std::size_t(m._VEL_OFFSET + 64 + 2)] = 0.2;
    const auto notes = m.dump_notes();
    ASSERT_EQ(notes.size(), 2u);
    // Lane 1 has the default pitch 38, and the lane number becomes the channel.
    EXPECT_EQ(notes[0], note(1.0, 0.5, 38, 0.2, 1));
    // Step 40 times 0.5 is beat 20, and the velocity of 1.5 is limited to 1.0.
    EXPECT_EQ(notes[1], note(20.0, 0.5, 38, 1.0, 1));
}

TEST(TrackerNotes, DumpFollowsStartsAndOffs) {
    TrackerModel m;
    Sequence& p = m._edit_pat();
    // A loop of 16 rows, shorter than the notes set below, to show that it does not cut them.
    p[2] = 16;
    auto set = [&](int t, int r, double n, double v) {
        p[TrackerModel::_cell(t, r)] = n;
        p[TrackerModel::_cell(t, r) + 1] = v;
    };
    set(0, 0, 60, 99);   // runs to row 64, whatever the loop
    set(1, 0, 62, 50);   // a pitch with velocity 0 runs through
    set(1, 4, 70, 0);
    set(1, 8, -2, 0);    // OFF
    set(1, 9, -2, 0);    // OFF without a note: nothing
    set(2, 3, 64, 200);  // velocity clamps to 99
    set(2, 4, 65.5, 33); // two starts on adjacent rows; 65.5 rounds to 66
    set(2, 6, 300, 10);  // not a start
    const auto notes = m.dump_notes();
    ASSERT_EQ(notes.size(), 4u);
    // No OFF and no further start on this track, so the note lasts all 64 rows: 64 * 0.25 = 16
    // beats.
    EXPECT_EQ(notes[0], note(0, 16.0, 60, 1.0, 0));
    // The OFF on row 8 ends it after 8 * 0.25 = 2 beats. The cell on row 4 has velocity 0, so it
    // neither starts a note nor ends this one.
    EXPECT_EQ(notes[1], note(0, 2.0, 62, 50 / 99.0, 1));
    // A new start on the same track ends the note before it: row 3 to row 4 is one row, 0.25
    // beats.
    EXPECT_EQ(notes[2], note(0.75, 0.25, 64, 1.0, 2));
    // From row 4 to row 64 is 60 rows, 15 beats. Pitch 300 on row 6 is no start, so it does not
    // cut the note short.
    EXPECT_EQ(notes[3], note(1.0, 15.0, 66, 33 / 99.0, 2));
}

TEST(TrackerNotes, ApplyMapsChannelsToTracksAndCountsDrops) {
    TrackerModel m;
    // Without a channel list: channels 9, 0, 3, 12, 7 give tracks 0, 3, 7, 9.
    const auto r = m.apply_notes({note(0, 0.25, 60, 0.8, 9), note(0, 0.25, 61, 0.8, 0), note(0, 0.25, 62, 0.8, 3),
                                  note(0, 0.25, 63, 0.8, 12), note(0, 0.25, 64, 0.8, 7)},
                                 std::nullopt);
    // In order: notes placed, collisions, and notes dropped. Channels take the four tracks in
    // ascending order whatever the order of the notes, so channel 12, the fifth, finds none.
    EXPECT_EQ(r, (std::vector<int>{4, 0, 1}));
    const Sequence& p = m._patterns[0];
    EXPECT_EQ(p[TrackerModel::_cell(0, 0)], 61);
    EXPECT_EQ(p[TrackerModel::_cell(1, 0)], 62);
    EXPECT_EQ(p[TrackerModel::_cell(2, 0)], 64);
    EXPECT_EQ(p[TrackerModel::_cell(3, 0)], 60);
    EXPECT_EQ(p[TrackerModel::_cell(0, 1)], -2.0);  // the OFF one row later

    // Channels [5, 2]; halves to the even row; collisions; OFF rules.
    TrackerModel n;
    // With a list, its order decides: channel 5 is track 0 and channel 2 is track 1. Beat 0.125 is
    // row 0.5 and goes to 0, while 0.375 is row 1.5 and goes to 2.
    const auto s = n.apply_notes({note(0.125, 1.0, 60, 0.5, 5), note(0.375, 0.125, 61, 1.0, 2),
                                  note(0.0, 0.25, 62, 0.5, 5), note(15.75, 2.0, 63, 0.01, 2),
                                  note(16.0, 1.0, 64, 0.5, 5), note(1.0, 0.5, 128, 0.5, 5),
                                  note(1.0, 0.5, 65, 0.5, 1)},
                                 std::vector<int>{5, 2});
    // Placed are 60, 61 and 63. Pitch 62 meets 60 on track 0, row 0 and is the one collision.
    // Dropped are the note on row 64, the one with pitch 128 and the one on channel 1, which is
    // not in the list; the Piano Roll would not count that last one.
    EXPECT_EQ(s, (std::vector<int>{3, 1, 3}));
    const Sequence& q = n._patterns[0];
    // Both notes on this cell have velocity 0.5, and the one given first stays.
    EXPECT_EQ(q[TrackerModel::_cell(0, 0)], 60);
    EXPECT_EQ(q[TrackerModel::_cell(0, 0) + 1], 50);  // 49.5 to the even 50
    // The end at beat 1.125 is row 4.5, which also goes to the even row.
    EXPECT_EQ(q[TrackerModel::_cell(0, 4)], -2.0);
    EXPECT_EQ(q[TrackerModel::_cell(1, 2)], 61);
    EXPECT_EQ(q[TrackerModel::_cell(1, 2) + 1], 99);
    EXPECT_EQ(q[TrackerModel::_cell(1, 3)], -1.0);    // end rounds to its start row 2: no OFF
    EXPECT_EQ(q[TrackerModel::_cell(1, 63) + 1], 1);  // velocity at least 1; end row past 63, no OFF
    EXPECT_EQ(q[0], 0.25);
    EXPECT_EQ(q[2], 64);
}

// ---- control answers

TEST(SequencerModels, ControlAnswersHaveTheirKeysAndTexts) {
    // The calls share one model and build on each other, so their order matters: read_controls
    // further down reports what the earlier calls have set.
    PianoRollModel roll;
    EXPECT_EQ(dump(roll.loop_info()), R"({"length":4.0,"unit":"beats","resolution_beats":0.25})");
    EXPECT_EQ(dump(roll.set_loop(0)), R"({"applied":0.25,"unit":"beats","valid_values":null})");
    EXPECT_EQ(dump(roll.set_loop(1000)), R"({"applied":256.0,"unit":"beats","valid_values":null})");
    // A mode out of range does not keep the present one; it becomes 0.
    EXPECT_EQ(dump(roll.set_mode(2)), R"({"applied":0})");
    EXPECT_EQ(dump(roll.set_mode(1)), R"({"applied":1})");
    EXPECT_EQ(dump(roll.select_pattern(16)), R"({"error":"pattern index 16 out of range 0..15"})");
    EXPECT_EQ(dump(roll.select_pattern(-1)), R"({"error":"pattern index -1 out of range 0..15"})");
    // The two refused selections must not have moved the edit index.
    EXPECT_EQ(roll._edit_index, 0);
    roll._mirroring = true;
    EXPECT_EQ(dump(roll.select_pattern(3)), R"({"applied":3})");
    // Picking a pattern ends mirroring, so later edits from the view are written again.
    EXPECT_FALSE(roll._mirroring);
    EXPECT_EQ(dump(roll.set_follow(true)), R"({"applied":true})");
    // Arguments are order, start, end and repeats; one without a value leaves its setting alone.
    // Here 20 is limited to 15 and 12 to 7.
    EXPECT_EQ(dump(roll.set_follow_actions(std::nullopt, 20.0, std::nullopt, 12.0)),
              R"({"applied":{"order":0,"start":15,"end":0,"repeats":7}})");
    // Fractions are cut off, so 2.9 becomes 2, and -4 is raised to 0. The start of 15 and the
    // repeats of 7 are still those of the call before.
    EXPECT_EQ(dump(roll.set_follow_actions(-4.0, std::nullopt, 2.9, std::nullopt)),
              R"({"applied":{"order":0,"start":15,"end":2,"repeats":7}})");
    EXPECT_EQ(dump(roll.read_controls()),
              R"({"mode":1,"mode_name":"Play","follow":true,"order":0,"start_pattern":15,"end_pattern":2,)"
              R"("repeats":7,"edit_index":3,"playing_index":0,"num_patterns":16})");
    EXPECT_EQ(*roll.reserved_view_size(), QSizeF(564, 460));
    roll._size_idx = 1;
    EXPECT_EQ(*roll.reserved_view_size(), QSizeF(1128, 920));
    // A size index without a matching size falls back to the first one, so a bad value in a saved
    // array still gives a usable view.
    roll._size_idx = 5;
    EXPECT_EQ(*roll.reserved_view_size(), QSizeF(564, 460));

    PatternSeqModel seq;
    EXPECT_EQ(dump(seq.loop_info()), R"({"length":16,"unit":"steps","resolution_beats":0.25})");
    std::string one_to_64;
    for (int i = 1; i <= 64; ++i) one_to_64 += (i > 1 ? "," : "") + std::to_string(i);
    // Halves go to the even number here too, so 2.5 becomes 2 but 3.5 becomes 4. The ends are held
    // to 1 and 64.
    for (auto [asked, applied] : {std::pair{0.0, 1}, {100.0, 64}, {2.5, 2}, {3.5, 4}}) {
        EXPECT_EQ(dump(seq.set_loop(asked)),
                  R"({"applied":)" + std::to_string(applied) + R"(,"unit":"steps","valid_values":[)" + one_to_64 + "]}");
        EXPECT_EQ(seq.loop_length, applied);
    }
    // Repeats go up to 15 in this model, against 7 in the Piano Roll.
    EXPECT_EQ(dump(seq.set_follow_actions(5.0, std::nullopt, std::nullopt, 20.0)),
              R"({"applied":{"order":2,"start":0,"end":0,"repeats":15}})");
    // With nothing playing this model answers -1, where the Piano Roll above gives 0.
    EXPECT_EQ(seq.read_controls()["playing_index"], -1);
    seq._patterns[4][0] = 0.125;
    seq._patterns[4][3] = 60;
    seq._patterns[4][std::size_t(seq._MUTE_OFFSET + 2)] = 1.0;
    // The pattern was written behind the model's back, so resolution, pitches and muted_lanes only
    // follow once it is selected.
    seq.select_pattern(4);
    EXPECT_EQ(seq.resolution, 0.125);
    EXPECT_EQ(seq.pitches[0], 60);
    EXPECT_TRUE(seq.muted_lanes[2]);
    EXPECT_EQ(*seq.reserved_view_size(), QSizeF(1920, 470));
    EXPECT_EQ(*PatternSeqModelSmall().reserved_view_size(), QSizeF(1920, 260));

    TrackerModel tracker;
    EXPECT_EQ(dump(tracker.loop_info()), R"({"length":64,"unit":"steps","resolution_beats":0.25})");
    // The nearest of 16, 32 and 64 is taken, and the lower one when two are equally near: 24 gives
    // 16 and 48 gives 32. NaN has no nearest value and gives 16.
    for (auto [asked, applied] : {std::pair{40.0, 32}, {100.0, 64}, {-5.0, 16}, {24.0, 16}, {48.0, 32}, {std::nan(""), 16}})
        EXPECT_EQ(dump(tracker.set_loop(asked)),
                  R"({"applied":)" + std::to_string(applied) + R"(,"unit":"steps","valid_values":[16,32,64]})");
    EXPECT_EQ(tracker.set_follow_actions(std::nullopt, std::nullopt, std::nullopt, 12.0)["applied"]["repeats"], 7);
    EXPECT_EQ(*tracker.reserved_view_size(), QSizeF(564, 470));
    tracker._size_idx = 1;
    EXPECT_EQ(*tracker.reserved_view_size(), QSizeF(1128, 940));
}

}  // namespace
