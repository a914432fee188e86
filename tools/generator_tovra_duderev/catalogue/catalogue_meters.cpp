// Catalogue table of the Meters category: the probe and the displays.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// The positions don't follow the size: "Tiny" comes last, at 2. The three displays pass 0 as the
// default and so start on "Small".
QStringList display_sizes() { return {"Small", "Big", "Tiny"}; }

// Shared by the three display modules, and given no index here. The lists that use it number their
// other controls from 1 and leave 0 unused.
ParamSpec display_power() {
    return power_button("Switches the display on; off blanks it");
}

// An endpoint in the signal path: the outlet list is empty, so the results appear only on the
// module itself. Mode has no show() conditions attached to it.
Blueprint debug_box() {
    return blueprint(
        "Debug Box", 197, {flag::passive, flag::no_export},
        describe("A diagnostic readout of the signal at In: Probe shows the current and peak value, "
                 "Range the minimum, maximum, DC offset and NaN or infinite values, Pulse the "
                 "trigger count and the gate length.",
                 {{"In", "signal to measure"}}, {}),
        {audio("In")}, {},
        {
            power_button("Measures while on; off freezes the readout"),
            combo("Mode", 1, 0, {"Probe", "Range", "Pulse"}).no_random().tip("What the readout shows"),
        });
}

// Mode decides which other controls appear, through show() conditions that hold positions in its
// option list: 0 is Modulation, 4 is Radio. Inserting or reordering a mode means updating each of
// those numbers. The inlets are listed in the same order as the modes they feed.
Blueprint display_multimode() {
    // Five controls share slot 3, which works because each is bound to a different mode. Radio
    // needs three cells, so WF Min and WF Max add slots 4 and 5. Two controls are both named "View
    // Mode"; only their indices, 4 and 5, and their conditions on modes 2 and 3 tell them apart,
    // so a lookup by name would be ambiguous.
    return blueprint(
        "Display Multimode", 416, {flag::passive, flag::no_export, flag::wide_module},
        describe("One display with five modes, each fed by its own inlet: Modulation (a scope of "
                 "the control signal), Envelope (the shape of the wired envelope module), Waveform "
                 "(the wired sampler's sample and playheads), Wavetable (the wired oscillator's "
                 "table) and Radio (waterfall and spectrum of the RTL-SDR Radio).",
                 {{"Mod", "control signal for the Modulation scope"},
                  {"Env", "an envelope module's Env outlet"},
                  {"SMP", "a sampler's SMP outlet"},
                  {"WT", "a wavetable oscillator's WT outlet"},
                  {"RF", "the RTL-SDR Radio's RF outlet"}},
                 {}),
        {control("Mod"), control("Env"), smp("SMP"), wt("WT"), spectrum("RF")}, {},
        {
            display_power(),
            combo("Mode", 1, 0, {"Modulation", "Envelope", "Waveform", "Wavetable", "Radio"})
                .span(2).no_random().tip("Display mode"),
            knob("Disp Gain", 2, 0, -24, 24, "dB").show("Mode", {0}).row().in_slot(3)
                .tip("Scales the modulation scope"),
            toggle("Fill", 3, 0).show("Mode", {1}).in_slot(3).no_random()
                .tip("Tints the area under the envelope"),
            combo("View Mode", 4, 0, {"Single", "Split"}).show("Mode", {2}).in_slot(3).no_random()
                .tip("Mono sum, or left and right in two lanes"),
            combo("View Mode", 5, 0, {"2D", "3D"}).show("Mode", {3}).in_slot(3).no_random()
                .tip("Current frame, or the whole table as a wireframe"),
            knob("Zoom", 7, 1, 1, 32).log_taper().show("Mode", {4}).in_slot(3).no_random()
                .tip("Magnifies the waterfall around the tuned frequency"),
            knob("WF Min", 8, -100, -120, -20, "dB").show("Mode", {4}).in_slot(4).no_random()
                .tip("Floor of the waterfall colours"),
            knob("WF Max", 9, 0, -80, 0, "dB").show("Mode", {4}).in_slot(5).no_random()
                .tip("Ceiling of the waterfall colours"),
            combo("Size", 6, 0, display_sizes()).no_random().tip("Display size"),
        });
}

Blueprint spectral_display() {
    // Positions in the Display list below: 0 is Analyzer, 3 Oscilloscope and 4 Spectrogram.
    // Quality and Disp Gain are shown only for these, and stay hidden for the two meters and the
    // tuner. The numbers must follow any change to that list.
    const QList<int> analyzer_scope_spectrogram = {0, 3, 4};
    // Here the Display combo drives the show() conditions, while Mode only chooses mono or stereo;
    // in Display Multimode it is Mode that drives them. The list order differs from the index
    // order, since Mode has 7 and Freeze has 1, so an index belongs to its control and not to its
    // place in the list.
    return blueprint(
        "Spectral Display", 406, {flag::passive, flag::no_export, flag::wide_module},
        describe("An audio display with six renderings: Analyzer, Meter Reduce, Meter VU, "
                 "Oscilloscope, Spectrogram and Tuner.",
                 {{"In", "signal to show (L and R in Stereo)"}}, {}),
        {audio("In")}, {},
        {
            display_power(),
            combo("Mode", 7, 0, {"Mono", "Stereo"}).no_snapshot().no_random()
                .tip("Mono or stereo input"),
            combo("Display", 5, 0,
                  {"Analyzer", "Meter Reduce", "Meter VU", "Oscilloscope", "Spectrogram", "Tuner"})
                .span(2).no_random().tip("Rendering"),
            toggle("Freeze", 1, 0).row().no_random().tip("Holds the picture"),
            combo("Quality", 2, 1, {"Eco", "HD"}).show("Display", analyzer_scope_spectrogram)
                .tip("FFT of 512 (Eco) or 2048 (HD) points, and the scope's drawing quality"),
            knob("Disp Gain", 3, 0, -40, 40, "dB").show("Display", analyzer_scope_spectrogram)
                .tip("Shifts the display floor, or amplifies the scope trace"),
            combo("Tuner Mode", 6, 0, {"Fast", "Precision"}).show("Display", {5}).no_random()
                .tip("Fast zero-crossing or cent-accurate detection"),
            combo("Size", 4, 0, display_sizes()).no_random().tip("Display size"),
        });
}

// The stereo pair arrives on two separate inlets, X and Y, which serve as left and right or as two
// unrelated signals depending on Mode. No control has a show() condition, so the set stays the
// same in each rendering. Mode defaults to position 1, "Gonio".
Blueprint vector_scope() {
    return blueprint(
        "Vector Scope", 415, {flag::passive, flag::no_export, flag::wide_module},
        describe("A stereo display: a phase-correlation meter, a goniometer of stereo width and "
                 "phase, or an XY plot of two signals.",
                 {{"X", "left channel, or the X signal"}, {"Y", "right channel, or the Y signal"}},
                 {}),
        {audio("X"), audio("Y")}, {},
        {
            display_power(),
            toggle("Freeze", 1, 0).no_random().tip("Holds the picture"),
            knob("Disp Gain", 2, 0, -24, 24, "dB").tip("Display gain"),
            combo("Size", 3, 0, display_sizes()).no_random().tip("Display size"),
            combo("Mode", 4, 1, {"Correlation", "Gonio", "XY"}).no_random().tip("Rendering"),
        });
}

}  // namespace

// The four modules are listed directly, without a subcategory() around them, so the category has a
// single level.
std::vector<CatalogueItem> catalogue_meters() {
    return {
        debug_box(),
        display_multimode(),
        spectral_display(),
        vector_scope(),
    };
}

}  // namespace duderev::catalogue
