// Catalogue table of the MIDI category: effects, parsers, utilities and the
// port modules.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// A first label followed by the channels "1" to "16".
QStringList channel_choices(const char* first) {
    // The extra label takes position 0, which makes the position of each channel equal to its
    // number: channel 1 is 1 and channel 16 is 16. The filters rely on 0 meaning no particular
    // channel.
    return QStringList{QString::fromLatin1(first)} + count_options(1, 16);
}

// "Count >= k": option index k-1 or more of a Count with `count` options.
QList<int> count_at_least(int k, int count) { return index_range(k - 1, count - 1); }

// The description spells out the number of patterns, so it has to be changed along with the Mode
// list, which has nineteen entries now.
Blueprint arpeggiator() {
    // Division defaults to position 10 of TEMPO_DIVISIONS(), the same entry the LFO table names
    // kQuarter; a change to that list affects both tables. Gate Len can't go below 0.05, so a step
    // keeps at least a twentieth of its length. Latch concerns released keys, while Hold concerns
    // the length of each sounding note.
    return blueprint(
        "Arpeggiator", 349, {flag::has_randomizer},
        describe("Turns held chords into tempo-synced note sequences in one of nineteen patterns "
                 "over one to four octaves.",
                 {{"MIDI", "the chords to play"}}, {{"Out", "the arpeggiated notes"}}),
        {midi("MIDI")}, {midi("Out")},
        {
            power_button("Switches the arpeggiator in and out"),
            combo("Division", 1, 10, TEMPO_DIVISIONS()).row().tip("Step length"),
            combo("Mode", 2, 0,
                  {"Up", "Down", "UpDown", "DownUp", "Up & Down", "Down & Up", "Converge", "Diverge",
                   "Con & Diverge", "Pinky Up", "Pinky UpDown", "Thumb Up", "Thumb UpDown",
                   "As Played", "As Played Rev", "Chord", "Random", "Random Other", "Random Once"})
                .span(2).tip("Pattern"),
            combo("Octaves", 3, 0, {"1", "2", "3", "4"}).tip("Octave range of the pattern"),
            knob("Gate Len", 4, 0.5, 0.05, 1, "%").row().tip("Share of each step the note sounds"),
            knob("Swing", 5, 0, 0, 1, "%").tip("Delays the even-numbered steps"),
            toggle("Latch", 6, 0).tip("Keeps the pattern playing after the keys are released"),
            toggle("Hold", 7, 0).no_random().tip("Keeps each step's note sounding until the chord ends"),
        });
}

// Bend Range is set in semitones but the outlet is in octaves, so a full bend gives range / 12:
// the default of 2 yields about 0.167, and 12 yields exactly 1.
Blueprint midi_parse_extras() {
    // Channel is a number knob here and not a list; 0 stands for all channels and 1 to 16 for a
    // single one.
    return blueprint(
        "MIDI Parse Extras", 318, {flag::poly_absorber},
        describe("Turns pitch bend and channel aftertouch into two control signals, one value for "
                 "all voices.",
                 {{"MIDI", "MIDI to read"}},
                 {{"Bend", "pitch bend in octaves, scaled by Bend Range"},
                  {"Ch AT", "channel aftertouch, 0 to 1"}}),
        {midi("MIDI")}, {control("Bend"), control("Ch AT")},
        {
            knob("Channel", 0, 0, 0, 16).integer().tip("0 listens to all channels"),
            knob("Smoothing", 1, 5, 0, 100, "ms").tip("Ramp time of both outlets"),
            knob("Bend Range", 2, 2, 2, 12, "st").integer().tip("Semitones of a full bend"),
        });
}

Blueprint midi_parse_cc() {
    // Channel and Smoothing take indices 0 and 1, the sixteen CC knobs 2 to 17, and Count 18.
    // Count is listed first all the same, because list order and index are independent.
    std::vector<ParamSpec> params = {
        combo("Count", 18, 0, count_options(1, 16)).no_random().tip("Number of outlets"),
        knob("Channel", 0, 0, 0, 16).integer().tip("0 listens to all channels"),
        knob("Smoothing", 1, 5, 0, 100, "ms").tip("Ramp time of every outlet"),
    };
    for (int k = 1; k <= 16; ++k) {
        // The index is k + 1 and the default controller number is k, so CC #5 has index 6 and
        // starts on controller 5. It appears for option positions 4 to 15, which are counts 5 to
        // 16. For k = 1 the range covers every option, so the first knob needs no special case.
        ParamSpec cc = knob(QStringLiteral("CC #%1").arg(k), k + 1, k, 0, 127).integer()
                           .show("Count", count_at_least(k, 16))
                           .tip(QStringLiteral("Controller number read at Out %1").arg(k));
        // Starts a new row at 1, 5, 9 and 13, giving four knobs per row. With Count at 4 or less,
        // the last three rows have nothing to show.
        if (k % 4 == 1) cc.row();
        params.push_back(cc);
    }
    std::vector<PortSpec> outlets;
    // The outlet names follow the same numbering as the CC labels, so Out 7 carries the controller
    // chosen by CC #7.
    for (int k = 1; k <= 16; ++k) outlets.push_back(control(QStringLiteral("Out %1").arg(k)));
    return blueprint(
        "MIDI Parse CC xN", 428, {flag::collapse_hidden_rows, flag::poly_absorber},
        describe("Turns up to sixteen chosen controller numbers into control signals from 0 to 1.",
                 {{"MIDI", "MIDI to read"}},
                 {{"Out 1 ... Out 16", "the controller chosen by CC #1 ... CC #16"}}),
        {midi("MIDI")}, outlets, params);
}

Blueprint data_to_midi_cc() {
    // Indices form blocks by kind: Channel 0, the CC knobs 1 to 16, the Pol toggles 17 to 32 and
    // Count 33. Channel starts at 1 and has no 0 for all channels, since a message is sent on one
    // specific channel.
    std::vector<ParamSpec> params = {
        combo("Count", 33, 0, count_options(1, 16)).no_random().tip("Number of inlets"),
        knob("Channel", 0, 1, 1, 16).integer().tip("MIDI channel of every message sent"),
    };
    for (int k = 1; k <= 16; ++k) {
        // The index is k itself, with no shift as in midi_parse_cc(), because only Channel comes
        // before the block.
        ParamSpec cc = knob(QStringLiteral("CC #%1").arg(k), k, k, 0, 127).integer()
                           .show("Count", count_at_least(k, 16))
                           .tip(QStringLiteral("Controller number sent for inlet %1").arg(k));
        // Each pass adds two controls, so a break on every second pass again gives four per row.
        if (k % 2 == 1) cc.row();
        params.push_back(cc);
        // Each Pol toggle is listed right after its CC knob although their indices are 16 apart:
        // inlet 3 uses 3 and 19. Both carry the same Count condition, so a pair appears and
        // disappears together. The default of 1 is "Bi", under which an input of -1 gives 0 and an
        // input of 1 gives 127.
        params.push_back(toggle(QStringLiteral("Pol %1").arg(k), 16 + k, 1, {"Uni", "Bi"})
                             .show("Count", count_at_least(k, 16))
                             .tip("Uni maps 0 to 1, Bi maps -1 to 1 onto 0 to 127"));
    }
    std::vector<PortSpec> inlets;
    // Inlets are labelled with bare numbers, unlike the "Out k" names of the CC parser.
    for (int k = 1; k <= 16; ++k) inlets.push_back(control(QString::number(k)));
    // Because an inlet sends only when its 7-bit value changes, a movement smaller than one step,
    // about 1/127 of the range, may produce no message.
    return blueprint(
        "Data To MIDI CC xN", 801, {flag::collapse_hidden_rows, flag::poly_absorber},
        describe("Packs up to sixteen control inlets into controller messages on one MIDI outlet; "
                 "an inlet sends only when its 7-bit value changes.",
                 {{"1 ... 16", "values to send as controllers"}}, {{"MIDI", "the controller messages"}}),
        inlets, {midi("MIDI")}, params);
}

// The key and velocity limits work in pairs: at_most() on the lower knob and at_least() on the
// upper one name each other. Renaming a knob therefore means changing its partner's reference too.
Blueprint midi_parse_core() {
    // Both ranges default to the full 0 to 127, so no note is excluded until a limit is moved.
    // With V/Oct at 1 V per octave, a semitone is 1/12 V, while Note gives the plain key number.
    return blueprint(
        "MIDI Parse Core", 319, {flag::extra_width_col, flag::force_poly},
        describe("The standard voice allocator: turns notes into per-voice pitch, note number, "
                 "gate, velocity and polyphonic aftertouch, with voice stealing, retrigger rules "
                 "and glide.",
                 {{"MIDI", "notes to allocate"}},
                 {{"V/Oct", "pitch, 1 V per octave"},
                  {"Note", "note number, 0 to 127"},
                  {"Gate", "1 while the key is held"},
                  {"Vel", "velocity, 0 to 1"},
                  {"Poly AT", "the voice's key pressure, 0 to 1"}}),
        {midi("MIDI")},
        {control("V/Oct"), control("Note"), control("Gate"), control("Vel"), control("Poly AT")},
        {
            knob("Min Key", 0, 0, 0, 127).integer().at_most("Max Key").tip("Lowest note played"),
            knob("Max Key", 1, 127, 0, 127).integer().at_least("Min Key").tip("Highest note played"),
            knob("Min Vel", 2, 0, 0, 127).integer().at_most("Max Vel")
                .tip("Least velocity that triggers a note"),
            knob("Max Vel", 3, 127, 0, 127).integer().at_least("Min Vel")
                .tip("Velocity limit of triggered notes"),
            combo("Steal Mode", 4, 0, {"Oldest", "Newest", "Lowest", "Highest"}).row()
                .tip("Voice that gives way when every voice is busy"),
            toggle("No Repeat", 5, 0).tip("A held note does not retrigger"),
            combo("Retrig", 6, 0, {"Poly", "Mono", "Legato"}).tip("How overlapping notes retrigger"),
            knob("Glide Time", 7, 0, 0, 2000, "ms").log_taper().tip("Portamento time; 0 no glide"),
        });
}

// Both combos default to position 0, "Any" and "Original", so a new module passes all channels
// without moving them.
Blueprint midi_channel_filter() {
    // The inlet has no label, so the description lists it as "(unnamed)"; if the port gets a name,
    // that text must follow.
    return blueprint(
        "MIDI Channel Filter", 362, {flag::force_poly},
        describe("Passes one MIDI channel (or all) and can move the messages to another channel; "
                 "system messages always pass.",
                 {{"(unnamed)", "MIDI to filter"}}, {{"Out", "the passed messages"}}),
        {bare_port(PortType::Midi)}, {midi("Out")},
        {
            combo("Listen Ch", 0, 0, channel_choices("Any")).tip("Channel that passes"),
            combo("Output Ch", 1, 0, channel_choices("Original")).tip("Channel the messages leave on"),
        });
}

// Latch starts off, so notes pass with their note-offs until it is switched on. Turning it off
// again has to release everything, or the notes whose note-offs were held back would go on
// sounding.
Blueprint midi_latch() {
    return blueprint(
        "MIDI Latch", 363, {flag::force_poly},
        describe("Sustains the notes played while Latch is on by holding back their note-offs.",
                 {{"In", "MIDI to latch"}}, {{"Out", "the latched MIDI"}}),
        {midi("In")}, {midi("Out")},
        {toggle("Latch", 0, 0).tip("Holds notes; turning it off releases everything")});
}

// Three kinds of limit act together: the channel, the message type, and the key and velocity
// ranges that apply to notes. The channel combos work as in midi_channel_filter(), with position 0
// meaning no restriction and no change, but are labelled differently.
Blueprint midi_filter() {
    // Pass Prg Chg is the only pass toggle that defaults to off, so a new module drops program
    // changes and lets the other listed kinds through. The Min and Max knobs refer to each other
    // by name.
    return blueprint(
        "MIDI Filter", 327, {flag::force_poly},
        describe("Blocks chosen kinds of message, limits the key and velocity ranges of notes and "
                 "can move messages to another channel.",
                 {{"In", "MIDI to filter"}}, {{"Out", "the passed messages"}}),
        {midi("In")}, {midi("Out")},
        {
            combo("Listen Ch", 0, 0, channel_choices("Omni")).tip("Channel that passes"),
            combo("Output Ch", 1, 0, channel_choices("As Input")).tip("Channel the messages leave on"),
            toggle("Pass Clock", 2, 1).tip("Lets clock and transport messages through"),
            toggle("Pass Prg Chg", 3, 0).tip("Lets program changes through"),
            knob("Min Key", 4, 0, 0, 127).integer().row().at_most("Max Key").tip("Lowest note passed"),
            knob("Max Key", 5, 127, 0, 127).integer().at_least("Min Key").tip("Highest note passed"),
            knob("Min Vel", 6, 0, 0, 127).integer().at_most("Max Vel").tip("Least velocity passed"),
            knob("Max Vel", 7, 127, 0, 127).integer().at_least("Min Vel").tip("Greatest velocity passed"),
            toggle("Pass Notes", 8, 1).row().tip("Lets note-on and note-off through"),
            toggle("Pass CC", 9, 1).tip("Lets controller changes through"),
            toggle("Pass Bend", 10, 1).tip("Lets pitch bend through"),
            toggle("Pass Ch AT", 11, 1).tip("Lets channel pressure through"),
            toggle("Pass Poly AT", 12, 1).tip("Lets key pressure through"),
        });
}

Blueprint midi_switch() {
    // Index plan: Mode 0, Source 1, the clock toggles 2 to 17, Count 18. Count defaults to
    // position 1, which is two inputs and agrees with the two choices in Source. Source belongs to
    // Switch mode, position 0.
    std::vector<ParamSpec> params = {
        combo("Mode", 0, 0, {"Switch", "Merge"}).no_random().tip("Route one input, or merge all"),
        combo("Count", 18, 1, count_options(1, 16)).no_random().tip("Number of inputs"),
        combo("Source", 1, 0, {"1", "2"}).show("Mode", {0}).tip("Input routed in Switch mode"),
    };
    for (int k = 1; k <= 16; ++k) {
        // Only input 1 passes its clock by default, so merging several sources doesn't mix their
        // clock and transport messages at once. The toggle needs Merge, position 1, and a Count of
        // at least k: the one for input 3 has index 4 and needs three or more inputs.
        ParamSpec clock = toggle(QStringLiteral("Clock %1").arg(k), k + 1, k == 1 ? 1 : 0)
                              .show("Mode", {1}).show("Count", count_at_least(k, 16))
                              .tip(QStringLiteral("Passes clock and transport from input %1 when merging")
                                       .arg(k));
        // One row break, before the first toggle, separates the clock group from the mode controls
        // above it.
        if (k == 1) clock.row();
        params.push_back(clock);
    }
    // The two inlets listed match the default Count of 2, so that default and this list should be
    // changed together.
    return blueprint(
        "MIDI Switch Nx1", 328, {flag::collapse_hidden_rows, flag::force_poly},
        describe("Routes one of 1 to 16 MIDI inputs to its output (Switch) or merges all of them "
                 "(Merge), with a clock pass switch per input in Merge mode.",
                 {{"1 ... 16", "MIDI inputs"}}, {{"Out", "the routed or merged MIDI"}}),
        {midi("1"), midi("2")}, {midi("Out")}, params);
}

// Ends the MIDI path: it has no outlet, and the log is its only result. The power button governs
// only the fetching of new events; emptying the log is left to Clear, at index 1.
Blueprint midi_monitor() {
    return blueprint(
        "MIDI Monitor", 361, {flag::no_randomizer, flag::poly_absorber},
        describe("Shows a scrolling log of the MIDI events at its input.",
                 {{"In", "MIDI to show"}}, {}),
        {midi("In")}, {},
        {
            power_button("Fetches new events while on"),
            trigger("Clear", 1).tip("Empties the log"),
        });
}

Blueprint daw_to_midi() {
    // The root_only and singleton flags express the rule given in the description, one instance
    // and only on the top level. The module has no inlets and no adjustable parameter, just an
    // icon, so there is nothing to randomize either.
    return blueprint(
        "DAW to MIDI", 390,
        {flag::force_poly, flag::root_only, flag::singleton, flag::no_export, flag::no_randomizer},
        describe("The patch's entry point for the MIDI that the DAW bridge plug-in receives from "
                 "its host; one per patch, on the top level only.",
                 {}, {{"MIDI", "the host's MIDI"}}),
        {}, {midi("MIDI")}, {icon("fa5s.sign-in-alt")});
}

// A source: the inlet list is empty and the stream enters from the system port chosen by Port.
// Nothing here selects a channel or message type; that is the job of the filter modules further
// along.
Blueprint midi_in_raw() {
    return blueprint(
        "MIDI In Raw", 127, {flag::force_poly, flag::no_export},
        describe("Streams one of the system's MIDI input ports into the graph, unfiltered.",
                 {}, {{"MIDI", "the port's MIDI"}}),
        {}, {midi("MIDI")}, {midi_port("Port", 0).tip("MIDI input port")});
}

// The mirror image of midi_in_raw(), with the inlet and outlet lists swapped. It uses
// midi_output_port() where the other uses midi_port(), and the two must not be exchanged, since
// input and output ports are separate sets.
Blueprint midi_out_raw() {
    return blueprint(
        "MIDI Out Raw", 800, {flag::force_poly, flag::no_export},
        describe("Sends the MIDI stream at its input, unchanged, to one of the system's MIDI "
                 "output ports.",
                 {{"MIDI", "MIDI to send"}}, {}),
        {midi("MIDI")}, {}, {midi_output_port("Port", 0).tip("MIDI output port")});
}

Blueprint virtual_keyboard() {
    // Defaults are option positions and not the values shown: 2 selects "3" for Octaves and
    // "Large" for Size. Shift starts at position 3 of OCTAVE_OPTIONS(), so a change to that shared
    // list can move the starting transposition.
    return blueprint(
        "Virtual Keyboard", 14, {flag::force_poly, flag::no_export, flag::has_keyboard},
        describe("An on-screen piano keyboard on the module face that plays notes into the graph.",
                 {}, {{"MIDI", "the played notes"}}),
        {}, {midi("MIDI")},
        {
            combo("Octaves", 0, 2, {"1", "2", "3"}).tip("Visible octaves"),
            combo("Shift", 1, 3, OCTAVE_OPTIONS()).tip("Transposition in octaves"),
            combo("Size", 2, 2, {"Small", "Medium", "Large", "Huge", "Giant"}).tip("Keyboard size"),
        });
}

}  // namespace

// Mixes groups and single modules at one level: the last four entries stand outside any
// subcategory. A builder is reachable from other source files only through this function, because
// the builders have internal linkage.
std::vector<CatalogueItem> catalogue_midi() {
    return {
        subcategory("Effects", {arpeggiator()}),
        subcategory("Parsers",
                    {midi_parse_extras(), midi_parse_cc(), data_to_midi_cc(), midi_parse_core()}),
        subcategory("Utilities",
                    {midi_channel_filter(), midi_latch(), midi_filter(), midi_switch(),
                     midi_monitor()}),
        daw_to_midi(),
        midi_in_raw(),
        midi_out_raw(),
        virtual_keyboard(),
    };
}

}  // namespace duderev::catalogue
