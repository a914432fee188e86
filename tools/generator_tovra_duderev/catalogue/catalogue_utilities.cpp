// Catalogue table of the Utilities category.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// Each show() index counts into the option list of the row it names, so Type 0 with Mode 1 (Knob,
// Unipolar) reveals the second Value knob, the one ranging from 0 to 1. The four value rows share
// slot 1 and their conditions exclude one another, so one of them is visible at a time. The two
// knobs have the same label and differ by the number after it, 1 or 2, which no other row here
// repeats.
Blueprint constant_float() {
    return blueprint(
        "Constant Float", 30, {},
        describe("A static control source whose control is a knob, a latching switch or a trigger "
                 "button, over a bipolar (-1 to 1) or unipolar (0 to 1) range.",
                 {}, {{"Out", "the constant value"}}),
        {}, {control("Out")},
        {
            combo("Type", 3, 0, {"Knob", "Switch", "Trigger"}).tip("Kind of control"),
            combo("Mode", 0, 0, {"Bipolar", "Unipolar"}).tip("Output range"),
            knob("Value", 1, 0, -1, 1).show("Type", {0}).show("Mode", {0}).in_slot(1)
                .tip("Output value"),
            knob("Value", 2, 0, 0, 1).show("Type", {0}).show("Mode", {1}).in_slot(1)
                .tip("Output value"),
            toggle("Switch", 4, 0).show("Type", {1}).in_slot(1)
                .tip("On gives 1, off the rest value"),
            trigger("Trigger", 5).show("Type", {2}).in_slot(1)
                .tip("Gives 1 while pressed, the rest value after release"),
        });
}

// The show() indices follow the order of the Operation list: 0 is Audio To Gate, 2 Gate Length, 4
// Rectifier, 5 Slew Limiter and 6 Uni Bi. Inserting or reordering an option shifts them, so the
// conditions must change with it. Operations 1 and 3, Feedback Buffer and Pitch Quantizer, match
// no condition and show only the selector.
Blueprint cv_tools() {
    // Rows in slot cvt1 or cvt2 replace one another as Operation changes. Audio To Gate fills both
    // with Threshold and Time, Slew Limiter fills both with Rise and Fall, and Gate Length uses
    // cvt1 alone. Both rows labelled Mode sit in cvt1 but carry the numbers 4 and 7. By its tip, a
    // Threshold of 0.5 opens the gate at 0.5 and closes it at 0.25.
    return blueprint(
        "CV Tools", 69, {flag::no_randomizer, flag::collapse_hidden_rows},
        describe("Seven control-signal tools behind one Operation selector; its Feedback Buffer "
                 "operation is the one place through which a feedback loop may close.",
                 {{"In", "signal to process"}}, {{"Out", "the processed signal"}}),
        {audio("In")}, {audio("Out")},
        {
            combo("Operation", 0, 0,
                  {"Audio To Gate", "Feedback Buffer", "Gate Length", "Pitch Quantizer", "Rectifier",
                   "Slew Limiter", "Uni Bi"})
                .span(2).tip("Tool applied between In and Out"),
            knob("Threshold", 1, 0.5, 0, 1, "v").show("Operation", {0}).row().in_slot("cvt1")
                .tip("Level that opens the gate; it closes at half of it"),
            knob("Length", 3, 100, 1, 10000, "ms").log_taper().show("Operation", {2}).in_slot("cvt1")
                .tip("Gate length after each rising edge"),
            combo("Mode", 4, 0, {"Normal", "Full", "Half", "Invert Full", "Invert Half"})
                .show("Operation", {4}).in_slot("cvt1").tip("Rectifier form"),
            knob("Rise", 5, 100, 0, 2000, "ms").log_taper().show("Operation", {5}).in_slot("cvt1")
                .tip("Glide time upward"),
            knob("Time", 2, 50, 1, 1000, "ms").log_taper().show("Operation", {0}).in_slot("cvt2")
                .tip("Shortest time the gate stays open"),
            knob("Fall", 6, 100, 0, 2000, "ms").log_taper().show("Operation", {5}).in_slot("cvt2")
                .tip("Glide time downward"),
            combo("Mode", 7, 0, {"Bi to Uni", "Uni to Bi"}).show("Operation", {6}).in_slot("cvt1")
                .tip("Direction of the range mapping"),
        });
}

// The input is declared as audio and the output as control, which marks the change from a signal
// to its level. Gain comes after the detection, so a full-scale input reads about 2 with Gain at
// its maximum of 2 and 0 with Gain at 0.
Blueprint envelope_follower() {
    return blueprint(
        "Envelope Follower", 393, {flag::strict_mono},
        describe("Follows the level of the audio at In as a control signal: full-wave rectified, "
                 "fast attack, a release that starts slow after a peak and speeds up; a full-scale "
                 "input reads about 1 before Gain.",
                 {{"In", "audio to follow"}}, {{"Env", "the level as a control signal"}}),
        {audio("In")}, {control("Env")},
        {
            power_button("Engages or bypasses the module"),
            knob("Attack", 1, 5, 0.1, 500, "ms").log_taper().tip("Rise time"),
            knob("Release", 2, 150, 1, 5000, "ms").log_taper().tip("Fall time"),
            knob("Gain", 3, 1, 0, 2, "x").tip("Output gain"),
        });
}

// Operand order matters for Divide, Greater Than, Modulo and Subtract, so swapping the A and B
// ports would change their results. The default index 0 selects Add, and putting another name
// first in the list would change that default.
Blueprint math_and_logic() {
    return blueprint(
        "Math and Logic", 537, {},
        describe("One of thirteen arithmetic, boolean and comparison operations on A and B, per "
                 "sample and per voice, for any kind of signal.",
                 {{"A", "first operand"}, {"B", "second operand (unused by Negate and NOT)"}},
                 {{"Out", "the result"}}),
        {audio("A"), audio("B")}, {audio("Out")},
        {
            combo("Operation", 0, 0,
                  {"Add", "AND", "Divide", "Greater Than", "Max", "Min", "Modulo", "Multiply",
                   "Negate", "NOT", "OR", "Subtract", "XOR"})
                .span(2).tip("Operation on A and B"),
        });
}

// V/Oct names both an input and an output, which the separate port lists keep apart. With 1 V per
// octave, a Tune of 12 st amounts to 1 V, and Fine reaches one semitone either way at 100 ct.
// Pitch Depth starts at 0, so a connected Pitch Mod has no effect until the knob is raised.
Blueprint pitch_control() {
    // The Octave default is an index into OCTAVE_OPTIONS(), not a number of octaves: 3 picks the
    // fourth entry, so a change to that shared list can move the default.
    return blueprint(
        "Pitch Control", 31, {flag::no_randomizer, flag::extra_width_col},
        describe("A shared pitch front end (octave, tune, fine, pitch bend and pitch modulation) "
                 "that puts out one V/Oct signal to drive a group of oscillators together.",
                 {{"V/Oct", "pitch in, 1 V per octave"},
                  {"Bend", "pitch bend in octaves"},
                  {"Pitch Mod", "pitch modulation, scaled by Pitch Depth"}},
                 {{"V/Oct", "the resulting pitch"}}),
        {control("V/Oct"), control("Bend"), control("Pitch Mod")}, {control("V/Oct")},
        {
            combo("Octave", 0, 3, OCTAVE_OPTIONS()).no_random().tip("Octave shift"),
            knob("Tune", 1, 0, -24, 24, "st").no_random().tip("Transposition in semitones"),
            knob("Fine", 2, 0, -100, 100, "ct").no_random().tip("Fine tuning in cents"),
            knob("Pitch Depth", 3, 0, 0, 1, "%").log_taper().tip("Depth of Pitch Mod"),
        });
}

// Rate and Division share slot 30: Sync at 0 (Free) shows Rate in Hz, Sync at 1 shows the tempo
// division. Both conditions name the Sync row although it is declared after them.
Blueprint random_gate() {
    // Division defaults to index 10, the eleventh entry of TEMPO_DIVISIONS(), so that list must
    // keep at least eleven entries. At the default 1 Hz and a Probability of 0.5, about one gate
    // every two seconds results on average.
    return blueprint(
        "Random Gate", 381, {flag::has_randomizer},
        describe("A clock that fires MIDI gates at random with a set probability; Sync locks the "
                 "clock, not the chance, to the master tempo.",
                 {}, {{"MIDI Out", "the generated notes"}}),
        {}, {midi("MIDI Out")},
        {
            knob("Rate", 0, 1, 0.01, 20, "Hz").log_taper().show("Sync", {0}).in_slot(30)
                .tip("Clock rate"),
            combo("Division", 1, 10, TEMPO_DIVISIONS()).show("Sync", {1}).in_slot(30)
                .tip("Tempo-synced clock"),
            toggle("Sync", 2, 0, {"Free", "Sync"}).tip("Free rate or tempo division"),
            knob("Probability", 3, 0.5, 0, 1, "%").tip("Chance of a gate at each clock pulse"),
            knob("Gate Len", 4, 100, 10, 2000, "ms").log_taper().tip("How long each note is held"),
        });
}

// There are no parameters to set, and the last list holds just an icon. Changes at In between two
// rising edges of Trig do not reach Out.
Blueprint sample_and_hold() {
    return blueprint(
        "Sample and Hold", 68, {},
        describe("At each rising edge of Trig, takes the value at In and holds it at Out until the "
                 "next rising edge.",
                 {{"In", "signal to sample"}, {"Trig", "a rising edge takes a sample"}},
                 {{"Out", "the held value"}}),
        {audio("In"), control("Trig")}, {audio("Out")}, {icon("fa5s.magnet")});
}

// The 8 passed to paged_text must agree with the eight pages promised in the description. There
// are no ports, so the page text is the whole content.
Blueprint text_book() {
    return blueprint(
        "Text Book", -3, {flag::no_randomizer, flag::no_export},
        describe("A notebook of eight numbered pages on the canvas, for longer patch "
                 "documentation.",
                 {}, {}),
        {}, {}, {paged_text("Book", 0, 8, 20).tip("Page text")});
}

// Like the notebook it has no ports and is marked no_export. The capsule behaviour hangs on the
// exact title \"Capsule Description\", so that wording must stay in step with whatever matches it.
Blueprint text_label() {
    return blueprint(
        "Text Label", -2, {flag::no_randomizer, flag::no_export},
        describe("A text note on the canvas, edited by a double click. Named \"Capsule "
                 "Description\" inside a capsule, it supplies the capsule's description.",
                 {}, {}),
        {}, {}, {text("Text", 0, "Double-click to add a comment...").tip("Note text")});
}

}  // namespace

// The builders have internal linkage, so a new one reaches the catalogue only by being added to
// this list. Entries stand in alphabetical order of their titles, ignoring case, and the
// blueprints are built anew on each call.
std::vector<CatalogueItem> catalogue_utilities() {
    return {
        constant_float(), cv_tools(),       envelope_follower(), math_and_logic(), pitch_control(),
        random_gate(),    sample_and_hold(), text_book(),        text_label(),
    };
}

}  // namespace duderev::catalogue
