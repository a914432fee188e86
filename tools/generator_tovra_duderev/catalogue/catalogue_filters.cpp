// Catalogue table of the Filters category.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {


// The position of an entry is the Type option index that the family helpers and the four
// single-type constants below refer to, and through them the show("Type", ...) conditions in
// filter_factory(). Inserting or moving an entry shifts what follows: a new one placed directly
// before "Comb" would take 19 and push Comb to 20, leaving kComb on the newcomer. Adding at the
// end keeps the existing numbers.
QStringList filter_factory_types() {
    return {
        "SV LP ZDF", "SV LP CHM", "SV HP ZDF", "SV HP CHM", "SV BP ZDF", "SV BP CHM", "SV NT ZDF",
        "SV NT CHM", "RBJ LP",    "RBJ HP",    "RBJ BP",    "RBJ NT",    "Vintage LP", "Diode LP",
        "TL-10 LP",  "Butter LP", "Butter HP", "Cheby LP",  "Cheby HP",  "Comb",      "Formant",
        "Tilt",      "1P LP",     "1P HP",     "1P AP",
    };
}

// Type option indexes of each Filter Factory family.
QList<int> state_variable() { return index_range(0, 7); }
// Both bounds belong to the range: 8 to 11 are the four RBJ entries, directly after the eight SV
// entries 0 to 7.
QList<int> rbj() { return index_range(8, 11); }
// The three ladder types share one cutoff, resonance and drive setting, but only the first of
// them, index 12, also gets a Poles choice, which is why kVintage names it separately.
QList<int> ladder() { return index_range(12, 14); }
QList<int> butterworth() { return {15, 16}; }
QList<int> chebyshev() { return {17, 18}; }
// The families and the single types 19 to 21 together cover 0 to 24 without a gap or an overlap. A
// type that belonged to two families would show two controls in the same slot.
QList<int> one_pole() { return index_range(22, 24); }
constexpr int kVintage = 12;
// A type with settings of its own needs no family helper; show() takes it as a one-element list,
// {kComb}.
constexpr int kComb = 19;
constexpr int kFormant = 20;
constexpr int kTilt = 21;

// Builds the cutoff knob of one family, in slot 2 and tied to the given Type indexes. Each call
// needs its own idx, because seven knobs in the same module are named "Cutoff" and the name cannot
// tell them apart. The condition finds the Type combo by its text, so renaming that combo means
// changing this line too.
ParamSpec cutoff(int idx, QList<int> types, const QString& what) {
    // The list was passed by value, so moving it into show() leaves nothing of the caller's
    // changed.
    return knob("Cutoff", idx, 1000, 20, 20000, "hz").log_taper().show("Type", std::move(types))
        .in_slot(2).tip(what);
}

// The port lists hold the single In and Out; the left and right pair that the texts mention
// belongs to the Stereo setting of the switch at index 1.
Blueprint dc_blocker() {
    return blueprint(
        "DC Blocker Filter", 118, {flag::no_randomizer},
        describe("Removes DC offset and sub-audible drift, so that waveforms centre on zero again.",
                 {{"In", "signal to clean (L and R in Stereo)"}},
                 {{"Out", "the signal without DC (L and R in Stereo)"}}),
        {audio("In")}, {audio("Out")},
        {
            power_button("Engages or bypasses the module"),
            mono_stereo(1),
        });
}

// Declares a set of controls per family and lets the Type combo choose which are shown. Slot 1
// holds the poles, slot 2 the frequency or vowel, slot 3 the resonance or its counterpart, slot 4
// the ladder drive. With Type 12, Vintage LP, the shown ones are indexes 7, 8, 9 and 10; with Type
// 15, Butter LP, just 11 and 12, since that family has no slot 3 control. Within a slot no two
// conditions may share a Type index.
Blueprint filter_factory() {
    const QStringList two_four = {"2 Poles", "4 Poles"};
    // The third argument of a combo is an option index, not a pole count: the default 1 means "4
    // Poles" in this list and in the shorter one, and the state variable family's 0 means "2
    // Poles".
    const QStringList up_to_eight = {"2 Poles", "4 Poles", "6 Poles", "8 Poles"};
    // Indexes 1 to 26 are each used once, in an order that differs from the list order, which sets
    // the layout. A new parameter can take 27 without renumbering the others.
    return blueprint(
        "Filter Factory", 45, {flag::wide_module},
        describe("One filter with 25 responses from nine families (state variable, cookbook "
                 "biquad, ladder, Butterworth, Chebyshev, comb, formant, tilt, one pole); each "
                 "family keeps its own settings.",
                 {{"In", "signal to filter (L and R in Stereo)"},
                  {"FM 1", "exponential cutoff modulation"},
                  {"FM 2", "exponential cutoff modulation"},
                  {"KBT", "key tracking pitch"},
                  {"Res Mod", "resonance (comb: feedback) modulation"}},
                 {{"Out", "the filtered signal (L and R in Stereo)"}}),
        {audio("In"), control("FM 1"), control("FM 2"), control("KBT"), control("Res Mod")},
        {audio("Out")},
        {
            power_button("Engages or bypasses the module"),
            mono_stereo(26),
            combo("Type", 1, 0, filter_factory_types()).span(2).tip("Filter response"),
            combo("Poles", 2, 0, two_four).show("Type", state_variable()).in_slot(1)
                .tip("Four poles cascade two identical resonant two-pole sections"),
            combo("Poles", 7, 1, two_four).show("Type", {kVintage}).in_slot(1)
                .tip("Ladder slope"),
            combo("Poles", 11, 1, up_to_eight).show("Type", butterworth()).in_slot(1)
                .tip("Butterworth order"),
            combo("Poles", 13, 1, up_to_eight).show("Type", chebyshev()).in_slot(1)
                .tip("Chebyshev order"),
            cutoff(3, state_variable(), "Cutoff frequency").row(),
            cutoff(5, rbj(), "Cutoff frequency"),
            cutoff(8, ladder(), "Cutoff frequency"),
            cutoff(12, butterworth(), "Cutoff frequency"),
            cutoff(14, chebyshev(), "Cutoff frequency"),
            knob("Freq", 16, 440, 20, 2000, "hz").log_taper().show("Type", {kComb}).in_slot(2)
                .tip("Resonant frequency of the comb"),
            knob("Vowel", 18, 0, 0, 4).show("Type", {kFormant}).in_slot(2)
                .tip("Morphs through the vowels A, E, I, O, U"),
            cutoff(20, {kTilt}, "Centre frequency of the tilt"),
            cutoff(22, one_pole(), "Cutoff frequency"),
            knob("Resonance", 4, 0.2, 0, 1, "%").show("Type", state_variable()).in_slot(3)
                .tip("Resonance"),
            knob("Resonance", 6, 0.2, 0, 1, "%").show("Type", rbj()).in_slot(3)
                .tip("Resonance, mapped onto Q 0.5 to 24"),
            knob("Resonance", 9, 0.2, 0, 1, "%").show("Type", ladder()).in_slot(3)
                .tip("Ladder resonance"),
            knob("Ripple", 15, 1, 0.1, 5, "dB").show("Type", chebyshev()).in_slot(3)
                .tip("Passband ripple"),
            knob("Feedback", 17, 0.5, -0.99, 0.99).show("Type", {kComb}).in_slot(3)
                .tip("Comb feedback; negative values invert the comb"),
            knob("Resonance", 19, 0.5, 0, 0.99).show("Type", {kFormant}).in_slot(3)
                .tip("Formant resonance"),
            knob("Tilt", 21, 0, -1, 1, "%").show("Type", {kTilt}).in_slot(3)
                .tip("Positive boosts highs and cuts lows, negative the reverse"),
            knob("Drive", 10, 1, 0.1, 10).show("Type", ladder()).in_slot(4)
                .tip("Ladder input drive"),
            knob("FM 1 Depth", 23, 0, -1, 1).row().tip("Exponential cutoff modulation from FM 1"),
            knob("FM 2 Depth", 24, 0, -1, 1).tip("Exponential cutoff modulation from FM 2"),
            knob("KBT Depth", 25, 0, -1, 1).tip("Key tracking from KBT"),
        });
}

// Unlike the Filter Factory, this module has one set of controls for both voicings, so nothing
// depends on a show() condition. Its FM inlets are audio ports, where the factory declares control
// ports. The channel switch stands second in the list but has the last index, 8.
Blueprint state_variable_filter() {
    return blueprint(
        "State Variable Filter", 2, {flag::has_randomizer, flag::extra_width_col},
        describe("State-variable filter with simultaneous low-pass, high-pass, band-pass and notch "
                 "outputs, in two voicings (ZDF clean, CHM warmer) and with two or four poles.",
                 {{"In", "signal to filter (L and R in Stereo)"},
                  {"FM 1", "audio-rate cutoff modulation"},
                  {"FM 2", "audio-rate cutoff modulation"},
                  {"KBT", "key tracking pitch"},
                  {"Res Mod", "resonance modulation"}},
                 {{"LP", "low-pass"}, {"HP", "high-pass"}, {"BP", "band-pass"}, {"Notch", "notch"}}),
        {audio("In"), audio("FM 1"), audio("FM 2"), control("KBT"), control("Res Mod")},
        {audio("LP"), audio("HP"), audio("BP"), audio("Notch")},
        {
            power_button("Engages or bypasses the module"),
            mono_stereo(8),
            combo("Algo", 1, 0, {"ZDF", "CHM"}).tip("ZDF: clean and stable; CHM: warmer and grittier"),
            combo("Poles", 2, 0, {"2 Poles", "4 Poles"}).tip("12 or 24 dB per octave"),
            knob("Cutoff", 3, 1000, 20, 20000, "Hz").log_taper().row().tip("Cutoff frequency"),
            knob("Resonance", 4, 0.2, 0, 1, "%").tip("Resonance"),
            knob("FM 1 Depth", 5, 0, -1, 1, "%").tip("Audio-rate frequency modulation from FM 1"),
            knob("FM 2 Depth", 6, 0, -1, 1, "%").tip("The same from FM 2, summed with FM 1"),
            knob("KBT Depth", 7, 0, -1, 1, "%").tip("How far the cutoff follows the pitch at KBT"),
        });
}

// The module is stereo by nature, with separate L and R ports and no channel switch. The depth
// knobs default to 0, so a cable at a modulation inlet has no effect until its depth is raised.
// With Rate at its default of 50 Hz and full depth, the factor of 0.25 to 4 gives 12.5 to 200
// grains per second.
Blueprint granulator() {
    return blueprint(
        "Rururu Granulator Filter", 290, {flag::has_randomizer, flag::extra_width_col},
        describe("Granular processor that cuts the live stereo input into short overlapping grains, "
                 "each placed at a random point of the stereo field, with jittered pitch, spawn "
                 "rate and delay tap.",
                 {{"L", "left input"},
                  {"R", "right input"},
                  {"Pitch Mod", "grain pitch modulation"},
                  {"Delay Mod", "delay tap modulation"},
                  {"Rate Mod", "spawn rate modulation"}},
                 {{"L", "left output"}, {"R", "right output"}}),
        {audio("L"), audio("R"), control("Pitch Mod"), control("Delay Mod"), control("Rate Mod")},
        stereo_ports(),
        {
            power_button("Engages or bypasses the module"),
            toggle("HD Mode", 1, 0).tip("Grain overlap 8 instead of 4"),
            knob("Pitch", 2, 0, -24, 24, "st").tip("Grain transposition"),
            knob("Pitch Jit", 3, 0, 0, 1, "%").tip("Random pitch per grain"),
            knob("Rate", 4, 50, 0.1, 1000, "Hz").log_taper().row().tip("Grains spawned per second"),
            knob("Rate Jit", 5, 0.3, 0, 1, "%").tip("Random spread of the spawn rate"),
            knob("Delay", 6, 1, 0, 500, "ms").log_taper()
                .tip("How far back in the live buffer grains read"),
            knob("Delay Jit", 7, 0.15, 0, 1, "%").tip("Random spread of the delay tap"),
            knob("Pitch Depth", 8, 0, 0, 1, "%").row()
                .tip("Full depth: \u00b11 V at Pitch Mod moves pitch \u00b124 semitones"),
            knob("Delay Depth", 9, 0, 0, 1, "%")
                .tip("Full depth: \u00b11 V at Delay Mod moves the tap \u00b11000 ms"),
            knob("Rate Depth", 10, 0, 0, 1, "%")
                .tip("Full depth: \u00b11 V at Rate Mod scales the rate by 0.25 to 4"),
            knob("Mix", 11, 0.5, 0, 1, "%").tip("0 dry, 1 fully granular"),
            knob("Gain", 12, 0, -24, 24, "dB").tip("Trim of the wet signal"),
        });
}

}  // namespace

// The builders above are local to this source file, so a new filter module reaches the catalogue
// only when its builder is also listed here. The items are built afresh on each call.
std::vector<CatalogueItem> catalogue_filters() {
    return {
        dc_blocker(),
        filter_factory(),
        state_variable_filter(),
        granulator(),
    };
}

}  // namespace duderev::catalogue
