// Scripts: the user-programmable modules.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// The eight macro values, by macro number, then the script text. A saved
// script module always carries these nine entries, whatever its script
// declares; the node shows the controls the script declares instead.
std::vector<ParamSpec> macro_values_and_code() {
    // Each call returns a new list, so the two script modules share the same layout but no data.
    std::vector<ParamSpec> params;
    // The loop bound is tied to the number 8 given to the script text below: a ninth macro would
    // take number 8 as well and collide with it.
    for (int macro = 0; macro < 8; ++macro) {
        // Name and number both count from zero, so the first pass gives M_Float_0 with number 0
        // and the last gives M_Float_7 with number 7.
        params.push_back(knob(QStringLiteral("M_Float_%1").arg(macro), macro, 0, 0, 1)
                             .tip(QStringLiteral("Value of script control %1").arg(macro)));
    }
    // Added after the loop so that list position and number agree for all nine entries.
    params.push_back(
        text(QStringLiteral("Code"), 8, QString()).tip(QStringLiteral("The script text")));
    return params;
}

// Inlets and outlets carry the same eight names, so a name alone does not identify a port; its
// direction is needed too.
Blueprint dsp_script() {
    // The typed port lists repeat the names and order of the help text, four audio ports then four
    // control ports on each side, and both must change together.
    return blueprint(
        "DSP Script", 360, {flag::no_randomizer},
        describe("Live-coded DSP module: the user writes per-sample processing in the DSP "
                 "Script dialect, which is compiled while the patch runs and reads the four "
                 "audio and four control inputs and writes the outputs.",
                 {
                     {"L", "left audio, read by the script"},
                     {"R", "right audio, read by the script"},
                     {"Aux 1", "auxiliary audio 1"},
                     {"Aux 2", "auxiliary audio 2"},
                     {"CV 1", "control input 1"},
                     {"CV 2", "control input 2"},
                     {"CV 3", "control input 3"},
                     {"CV 4", "control input 4"},
                 },
                 {
                     {"L", "left audio, written by the script"},
                     {"R", "right audio, written by the script"},
                     {"Aux 1", "auxiliary audio 1"},
                     {"Aux 2", "auxiliary audio 2"},
                     {"CV 1", "control output 1"},
                     {"CV 2", "control output 2"},
                     {"CV 3", "control output 3"},
                     {"CV 4", "control output 4"},
                 }),
        {audio("L"), audio("R"), audio("Aux 1"), audio("Aux 2"), control("CV 1"), control("CV 2"),
         control("CV 3"), control("CV 4")},
        {audio("L"), audio("R"), audio("Aux 1"), audio("Aux 2"), control("CV 1"), control("CV 2"),
         control("CV 3"), control("CV 4")},
        macro_values_and_code());
}

// Uses the same nine parameters as the DSP module but has one MIDI port each way, and unlike that
// module it sets the forced polyphony flag.
Blueprint midi_script() {
    return blueprint(
        "MIDI Script", 365, {flag::force_poly, flag::no_randomizer},
        describe("Live-coded MIDI processor in Lua with the engine's MIDI Script API "
                 "(sample-accurate scheduling, transport-locked callbacks), for custom "
                 "arpeggiators, step sequencers and MIDI transforms, with up to eight controls "
                 "declared in the script.",
                 {{"MIDI", "MIDI handed to the script"}},
                 {{"Out", "MIDI the script sends"}}),
        {midi("MIDI")},
        {midi("Out")},
        macro_values_and_code());
}

}  // namespace

// Script builders are private to this source file, so a new one becomes available only once it is
// listed here.
std::vector<CatalogueItem> catalogue_scripts() {
    return {
        dsp_script(),
        midi_script(),
    };
}

}  // namespace duderev::catalogue
