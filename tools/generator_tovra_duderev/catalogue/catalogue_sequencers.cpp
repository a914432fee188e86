// Sequencers: no catalogue parameters; each node carries its own editor and
// sends its state as a sequence blob.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// This is the one sequencer whose outlet is a control port. The other five send MIDI, so its curve
// can drive a control inlet directly. The role labels "Gate", "Reset" and "Out" repeat the port
// names below them, so rename both together or the text will describe a port that no longer
// exists.
Blueprint automation_lane() {
    return blueprint(
        "Automation Lane", 359, {flag::passive, flag::no_export, flag::extra_width_col},
        describe("Drawable, looping modulation lane: nodes placed on a curve, with a curve type "
                 "per segment, played back as a continuous control signal for any control inlet.",
                 {
                     {"Gate", "in Gate mode a high level advances the lane, a low one pauses it"},
                     {"Reset", "a rising edge rewinds to the start of the loop"},
                 },
                 {{"Out", "the lane value, unipolar or bipolar"}}),
        {control("Gate"), control("Reset")},
        {control("Out")},
        {});
}

// The eight lanes share a single MIDI outlet and are told apart by pitch, one pitch per lane.
// Nothing in the port list changes if lanes are added, but the wording of the description and of
// the "Out" role does.
Blueprint pattern_sequencer() {
    return blueprint(
        "Pattern Sequencer", 356, {flag::passive, flag::no_export, flag::extra_width_col},
        describe("Eight-lane grid step sequencer for drums and rhythmic triggers: each lane is "
                 "one pitch, each step a hit with its own velocity, sent as MIDI gates.",
                 {
                     {"Gate", "in Gate mode a high level runs playback, a low one pauses it"},
                     {"Reset", "a rising edge rewinds to the start of the loop"},
                 },
                 {{"Out", "MIDI gates of the eight lanes"}}),
        {control("Gate"), control("Reset")},
        {midi("Out")},
        {});
}

// Inlets, outlet type and flags match Pattern Sequencer, so a change to the Gate or Reset
// behaviour text belongs in both.
Blueprint pattern_small() {
    return blueprint(
        "Pattern Small", 353, {flag::passive, flag::no_export, flag::extra_width_col},
        describe("The one-lane form of the Pattern Sequencer, for a single rhythmic trigger "
                 "line.",
                 {
                     {"Gate", "in Gate mode a high level runs playback, a low one pauses it"},
                     {"Reset", "a rising edge rewinds to the start of the loop"},
                 },
                 {{"Out", "MIDI gates of the lane"}}),
        {control("Gate"), control("Reset")},
        {midi("Out")},
        {});
}

// It carries force_poly where the other five sequencers carry passive, which fits the chords it
// can send. Swapping the flag for passive to match its neighbours would drop that distinction.
Blueprint piano_roll() {
    return blueprint(
        "Piano Roll", 350, {flag::force_poly, flag::no_export, flag::extra_width_col},
        describe("Piano-roll sequencer with free note entry for melodies, chords and rhythms, "
                 "sending a MIDI note stream.",
                 {
                     {"Gate", "in Gate mode a high level runs playback, a low one pauses it"},
                     {"Reset", "a rising edge rewinds to the start of the loop"},
                 },
                 {{"MIDI", "the note stream"}}),
        {control("Gate"), control("Reset")},
        {midi("MIDI")},
        {});
}

// Each track has its own outlet because a track is monophonic: a three-note chord needs three
// tracks and so three of the outlets. The order of the midi() entries must stay in step with the
// role list, 1 to 4.
Blueprint tracker() {
    return blueprint(
        "Tracker", 357, {flag::passive, flag::no_export, flag::extra_width_col},
        describe("Four-track vertical tracker programmed from the keyboard with note-on and OFF "
                 "commands; each track is monophonic and has its own MIDI outlet, so stacked "
                 "notes go on separate tracks.",
                 {
                     {"Gate", "in Gate mode a high level runs playback, a low one pauses it"},
                     {"Reset", "a rising edge rewinds to the start of the loop"},
                 },
                 {
                     {"1", "MIDI of track 1"},
                     {"2", "MIDI of track 2"},
                     {"3", "MIDI of track 3"},
                     {"4", "MIDI of track 4"},
                 }),
        {control("Gate"), control("Reset")},
        {midi("1"), midi("2"), midi("3"), midi("4")},
        {});
}

// Unlike the others here it has no Gate inlet and no extra_width_col flag, since a game rather
// than a step editor makes the notes. Move has a meaning only in Play mode.
Blueprint voro_vodaz() {
    return blueprint(
        "Voro Vodaz", 358, {flag::passive, flag::no_export},
        describe("Non-deterministic note source: a vertical paddle-and-ball game runs inside "
                 "the module (red, the top player, is always the computer; blue is the bottom "
                 "player) and fires MIDI notes on scores and wins.",
                 {
                     {"Start", "an edge starts or resumes the game"},
                     {"Reset", "an edge resets the game"},
                     {"Move", "in Play mode the blue paddle position, -1 left to +1 right"},
                 },
                 {{"MIDI Out", "notes fired on scores and wins"}}),
        {control("Start"), control("Reset"), control("Move")},
        {midi("MIDI Out")},
        {});
}

}  // namespace

// The builders above have internal linkage, so a new sequencer reaches the catalogue only when it
// is called in this list. The vector keeps the order written here, which does not follow the
// numbers passed to blueprint().
std::vector<CatalogueItem> catalogue_sequencers() {
    return {
        automation_lane(),
        pattern_sequencer(),
        pattern_small(),
        piano_roll(),
        tracker(),
        voro_vodaz(),
    };
}

}  // namespace duderev::catalogue
