// Instruments › Drums: the drum voices a gate plays.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// Builds the clap voice as a flat table with no show conditions, so its whole panel of eleven
// controls is visible at once. The row() calls cut it into three rows: Power to Bursts, Spacing to
// Tail Curve, then Tail to Gain. Engine indexes run 0 to 10 in list order, but they are written
// out, so moving a line changes the panel and not the parameter the engine reads.
Blueprint clapper_slapper() {
    // The role texts in describe() and the port lists are separate data. The names V/Oct, Gate and
    // Vel have to match what voice_inlets() creates, or the help text would describe ports the
    // module does not have. Bursts is stepped and kept from the randomiser because it is a count:
    // at the default 3 with Spacing 10 ms, the pre-bursts take about 30 ms before the final 20 ms
    // discharge.
    return blueprint(
        "Clapper Slapper", 385, {flag::strict_mono, flag::export_true},
        describe("Hand-clap voice: one band-passed noise source feeds two parallel amplitude "
                 "paths, a burst-train body envelope (several fast discharges, like several "
                 "hands) and a smooth decaying tail.",
                 {
                     {"V/Oct", "moves the band-pass centre across the keyboard"},
                     {"Gate", "a rising edge triggers the clap"},
                     {"Vel", "velocity; unpatched plays at full strength"},
                 },
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            power_button(),
            knob("Freq", 1, 1000, 500, 4000, "Hz").log_taper()
                .tip("Freq is the band-pass centre, and V/Oct moves it across the keyboard"),
            knob("Res", 2, 0.7, 0, 0.95).tip("Res narrows the band"),
            knob("Bursts", 3, 3, 1, 4).integer().no_random()
                .tip("Bursts is the number of fast pre-bursts before the final discharge and "
                     "Spacing the length of each"),
            knob("Spacing", 4, 10, 4, 30, "ms").row().tip("Length of each pre-burst"),
            knob("Body Decay", 5, 20, 5, 80, "ms").tip("The length of the final discharge"),
            knob("Tail Decay", 6, 100, 20, 500, "ms").log_taper().tip("Length of the smooth tail"),
            knob("Tail Curve", 7, -0.5, -1, 1).tip("-1 exponential, 0 linear, +1 logarithmic"),
            knob("Tail", 8, 0.5, 0, 1, "%").row()
                .tip("The tail's level against the body, which runs at unity"),
            knob("Vel Sens", 9, 0.25, 0, 1, "%")
                .tip("0 ignores velocity; 1 scales the hit by velocity along a constant-decibel "
                     "curve"),
            knob("Gain", 10, 1, 0, 2).tip("Output level"),
        });
}

// Splits the kick into two envelopes with a decay and a curve each: Freq Decay and Freq Curve
// shape the pitch sweep, Amp Decay and Amp Curve the loudness. By default the pitch envelope (375
// ms) is longer than the amplitude one (120 ms), so the hit fades while the pitch is still
// falling.
Blueprint cyan_kick() {
    // Phase defaults to 0.01 of a cycle, where a sine stands at about 0.06 of its peak, so the
    // onset is nearly silent; 0.25 would start at full height and click. Knobs with the unit "%"
    // store fractions from 0 to 1, so a default of 0.95 means 95 and not 0.95 percent.
    return blueprint(
        "Cyan Kick", 382, {flag::strict_mono, flag::export_true},
        describe("Kick drum voice: a sine oscillator swept by a fast pitch envelope, a click "
                 "transient and shapeable decay curves.",
                 {
                     {"V/Oct", "tracks the base frequency"},
                     {"Gate", "a rising edge triggers the kick"},
                     {"Vel", "velocity; unpatched plays at full strength"},
                 },
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            power_button(),
            knob("Freq", 1, 110, 20, 200, "Hz").log_taper().no_random()
                .tip("Freq is the base frequency and V/Oct tracks it"),
            knob("Phase", 2, 0.01, 0, 1, "%")
                .tip("The oscillator's start phase at every gate as a fraction of a cycle (0 "
                     "and 0.5 start at silence, 0.25 and 0.75 at a peak, which adds a low click)"),
            knob("Freq Decay", 3, 375, 1, 1000, "ms").log_taper()
                .tip("Length of the pitch envelope"),
            knob("Freq Curve", 4, -0.2, -1, 1).row()
                .tip("-1 exponential, 0 linear, +1 logarithmic"),
            knob("Freq Mod", 5, 0.95, 0, 1, "%").tip("Depth of the pitch envelope"),
            knob("Amp Decay", 6, 120, 10, 1000, "ms").log_taper()
                .tip("Length of the amplitude decay"),
            knob("Amp Curve", 7, -0.51, -1, 1).tip("-1 exponential, 0 linear, +1 logarithmic"),
            knob("Vel Sens", 8, 0.25, 0, 1, "%").row()
                .tip("0 ignores velocity; 1 scales the hit by velocity along a constant-decibel "
                     "curve"),
            knob("Snap", 9, 0.1, 0, 1, "%").tip("The level of the high click transient"),
            knob("Gain", 10, 1, 0, 2).tip("Output level"),
        });
}

// Keeps one set of controls per voice and lets Type choose which are shown. Entries with the same
// slot key have conditions that cannot hold together, so a slot has at most one visible control.
// With Type 3 the panel shows Freq (index 5), Tone, Dirtiness, FM Env Amt and FM Env Decay beside
// the six common controls; with Type 2 slot 6 stays empty.
Blueprint daisy_drum() {
    // Five entries are called Freq, with indexes 2 to 6 and a range and default per voice, so the
    // name alone does not identify one: param_named("Freq") returns the first, the analog kick's.
    // Use the engine index to reach the others. The numbers in show() are positions in the Type
    // options, so reordering those options means changing the conditions too.
    return blueprint(
        "Daisy Drum", 384, {flag::strict_mono, flag::export_true},
        describe("Five drum-machine voices of the DaisySP drum family behind one Type selector: "
                 "two analog-style resonator models (kick and snare), a metallic hat of six "
                 "square waves and noise, and two FM-style models (kick and snare); only the "
                 "selected voice is computed.",
                 {
                     {"V/Oct", "scales the selected voice's Freq"},
                     {"Gate", "a rising edge triggers the hit; velocity is taken at that edge"},
                     {"Vel", "velocity; unpatched plays at full strength"},
                 },
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            button("Power", 0, 1).tip("Switches the module on or off"),
            combo("Type", 1, 0,
                  {"Analog Kick", "Analog Snare", "Synth Hat", "Synth Kick", "Synth Snare"})
                .span(2).tip("Drum voice; only the selected voice sounds"),
            knob("Freq", 2, 50, 20, 400, "Hz").show("Type", {0}).in_slot(1).row()
                .tip("Pitch of the selected voice"),
            knob("Freq", 3, 200, 60, 800, "Hz").show("Type", {1}).in_slot(1)
                .tip("Pitch of the selected voice"),
            knob("Freq", 4, 3000, 500, 8000, "Hz").show("Type", {2}).in_slot(1)
                .tip("Pitch of the selected voice"),
            knob("Freq", 5, 100, 30, 500, "Hz").show("Type", {3}).in_slot(1)
                .tip("Pitch of the selected voice"),
            knob("Freq", 6, 200, 60, 800, "Hz").show("Type", {4}).in_slot(1)
                .tip("Pitch of the selected voice"),
            knob("Decay", 7, 0.3, 0, 1, "%").tip("The hit length on each voice's own law"),
            knob("Accent", 8, 0.5, 0, 1, "%")
                .tip("Each voice's own drive of level and bite together, independent of velocity"),
            knob("Tone", 9, 0.5, 0, 1, "%").show("Type", {0, 1, 2, 3}).in_slot(4)
                .tip("The brightness or mode balance"),
            knob("Fm Amount", 10, 0.1, 0, 1, "%").show("Type", {4}).in_slot(4)
                .tip("The pitch-sweep depth of the FM snare"),
            knob("Attack FM", 11, 0.35, 0, 1, "%").show("Type", {0}).in_slot(5)
                .tip("The pitch-up at the hit of the analog kick"),
            knob("Snappy", 12, 0.7, 0, 1, "%").show("Type", {1, 4}).in_slot(5)
                .tip("The noise-burst level of the snares"),
            knob("Noisiness", 13, 0.8, 0, 1, "%").show("Type", {2}).in_slot(5)
                .tip("Noisiness blends clocked noise into the hat"),
            knob("Dirtiness", 14, 0.3, 0, 1, "%").show("Type", {3}).in_slot(5)
                .tip("Dirtiness adds phase-noise grit to the FM kick"),
            knob("Self FM", 15, 0.15, 0, 1, "%").show("Type", {0}).in_slot(6).row()
                .tip("Self FM is the analog kick's amplitude-coupled feedback FM, which rings "
                     "it above Freq as it decays (0 tracks pitch exactly)"),
            knob("FM Env Amt", 16, 0.6, 0, 1, "%").show("Type", {3}).in_slot(6)
                .tip("Depth of the FM kick's pitch-drop envelope"),
            knob("FM Env Decay", 17, 0.3, 0, 1, "%").show("Type", {3})
                .tip("Length of the FM kick's pitch-drop envelope"),
            knob("Vel Sens", 18, 0.25, 0, 1, "%")
                .tip("0 ignores velocity; 1 scales the hit by velocity along a constant-decibel "
                     "curve"),
            knob("Gain", 19, 1, 0, 2).tip("Output level"),
        });
}

// Has two separate sources of chance, both at 0 by default, so an untouched module repeats the
// same settings on each hit. Decay Rand varies the length; Cutoff Rand sets how far the filter
// moves, and Rand Rate how often, with 0 Hz tying the draw to the gate.
Blueprint hello_perc() {
    // The Filter Type options pair two slopes with three kinds, so the index divides cleanly:
    // index / 2 gives LP, BP or HP, and the remainder gives 12 or 24 dB. Index 3, for example, is
    // 1 remainder 1, the 24 dB band-pass. Keep that pattern, and add new options at the end, since
    // the stored value is the index.
    return blueprint(
        "Hello Perc", 383, {flag::strict_mono, flag::export_true},
        describe("Percussive noise voice through a multimode state-variable filter, with a "
                 "random decay length per hit and sample-and-hold randomization of the cutoff.",
                 {
                     {"V/Oct", "moves the cutoff by the KBT amount"},
                     {"Gate", "a rising edge triggers the hit"},
                     {"Vel", "velocity; unpatched plays at full strength"},
                 },
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            power_button(),
            knob("Decay", 1, 250, 10, 2000, "ms").log_taper().tip("Length of the hit"),
            knob("Curve", 2, -0.5, -1, 1).tip("-1 exponential, 0 linear, +1 logarithmic"),
            knob("Decay Rand", 3, 0, 0, 1, "%")
                .tip("Decay Rand adds a random offset to the decay length at every hit"),
            combo("Filter Type", 4, 0,
                  {"12dB LP", "24dB LP", "12dB BP", "24dB BP", "12dB HP", "24dB HP"}).row()
                .tip("Slope and kind of the state-variable filter"),
            knob("Cutoff", 5, 2000, 20, 20000, "Hz").log_taper().tip("Filter cutoff"),
            knob("Res", 6, 0.2, 0, 0.99).tip("Filter resonance"),
            knob("Env Mod", 7, 0.5, -1, 1).tip("The bipolar depth of the envelope on the cutoff"),
            knob("KBT", 8, 0, -1, 1).row()
                .tip("KBT is the bipolar amount by which V/Oct moves the cutoff"),
            knob("Cutoff Rand", 9, 0, 0, 1)
                .tip("Cutoff Rand is the depth and Rand Rate the rate of the sample-and-hold "
                     "randomizer on the cutoff, which at 0 Hz draws once per hit"),
            knob("Rand Rate", 10, 0, 0, 50, "Hz")
                .tip("Rate of the cutoff randomizer; 0 Hz draws once per hit"),
            knob("Vel Sens", 11, 0.5, 0, 1, "%")
                .tip("0 ignores velocity; 1 scales the hit by velocity along a constant-decibel "
                     "curve"),
            knob("Gain", 12, 1, 0, 2).tip("Output level"),
        });
}

}  // namespace

// Returns a list with a single item, the group itself, because the assembly joins this list with
// the one from catalogue_synths() under Instruments.
std::vector<CatalogueItem> catalogue_drums() {
    // The order here is the menu order and is unrelated to the type ids, which run 385, 382, 384,
    // 383. A builder above that is not called in this list would not appear in the catalogue. Each
    // Blueprint turns into a CatalogueItem through the implicit constructor.
    return {
        subcategory("Drums", {
            clapper_slapper(),
            cyan_kick(),
            daisy_drum(),
            hello_perc(),
        }),
    };
}

}  // namespace duderev::catalogue
