// Catalogue table of the Oscillators category, with the wave, shaper and
// crossfade lists of the two wavetable oscillators.
#include "catalogue.h"

namespace duderev::catalogue {

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid and repeated calls cost no copy. Entries are chosen by position: the anchors of
// Tovra Wavetable start at 0 ("Sine") and 1 ("Sine Squared T"). Inserting or moving a name shifts
// the number of those behind it, so new names belong at the end.
const QStringList& TLWT_WAVES() {
    static const QStringList waves = {
        "Sine", "Sine Squared T", "Sine FM 0.15", "Sine FM 0.30", "Sine FM 0.50", "Sine PM 0.70",
        "Sine PM 1.50", "Sine PM 3.00", "Sine\u2192Tri Morph", "Sine\u00b2",
        "Sine 2x", "Triangle", "BL Triangle", "Tri+Saw Hybrid", "BL Tri+Saw", "Triangle 2x",
        "BL Triangle 2x", "Saw", "BL Saw", "Exp Saw",
        "Exp\u00d7BL Saw", "Quadratic Saw", "Ramp\u00d7BL Saw", "Saw 2x", "BL Saw 2x", "Square",
        "BL Square", "Square+Tri Mix", "BL Sq+Tri", "Sync Square",
        "BL Sq+Saw", "Square 2x", "BL Square 2x", "Pulse 57%", "BL Pulse 57%", "Pulse 62%",
        "BL Pulse 62%", "Pulse 88%", "BL Pulse 88%", "Pulse 93%",
        "BL Pulse 93%", "Tri-State Pulse", "BL Pulse Deriv", "White Noise", "Pinkish Walk",
        "Brown Walk", "Harm 1+2+3", "Harm 1+2+3+4", "Harm 1+3", "Harm 1+4",
        "Harm 1+5", "Harm 1+7", "Harm 1+3+5", "Harm 1+3+8", "Harm 1+4+7", "Harm 1+6+9", "PM Harm 3",
        "PM Harm 4", "PM Harm 5", "PM Harm 6",
        "PM Harm 7", "PM Harm 8", "AM Harm 3", "AM Harm 4", "AM Harm 5", "AM Harm 6", "AM Harm 7",
        "AM Harm 8", "TX2 Wave", "Gaussian Bell",
        "Chirp", "Exp Chirp", "Sinc Impulse", "Double Sinc", "Tanh Curve", "Damped Sine",
    };
    return waves;
}

// Used unchanged by the three shaper choices of Tovra Wavetable, which start at position 0,
// "None". ZUVIR_SHAPERS() filters this list by name, so an entry added here also turns up there
// unless it is excluded.
const QStringList& TLWT_SHAPERS() {
    static const QStringList shapers = {
        "None", "Log", "Exp", "Bend Up", "Bend Down", "Shape Soft", "Shape Medium", "Shape Hard",
        "Fold", "Clip Soft",
        "Clip Medium", "Clip Hard", "Tube Soft", "Tube Medium", "Tube Hard", "Quantize Soft",
        "Quantize Medium", "Quantize Hard", "Quantize Harsh", "Crush",
        "Harm Add Soft", "Harm Add Med", "Harm Add Hard", "Mirror 1st", "Mirror 2nd",
        "Mix Mirror 1st", "Mix Mirror 2nd", "Sync 2", "Sync 3", "Sync 4",
        "Harmonic Warp", "Phase Warp",
    };
    return shapers;
}

// Filtering keeps the order but closes the gaps, so a position here is not always the same shaper
// as in TLWT_SHAPERS(). Up to "Harm Add Hard" at 22 the two agree; then seven names drop out, and
// "Harmonic Warp" is 30 in the full list but 23 here. Code that turns a position into a shaper has
// to know which list it came from.
const QStringList& ZUVIR_SHAPERS() {
    // The table shapers that also work per sample: no mirrors, no syncs.
    static const QStringList shapers = [] {
        // The names have to match the full list character for character. If one is renamed there
        // but not here, contains() no longer finds it and the shaper slips into the per-sample
        // list without any error.
        const QStringList table_only = {"Mirror 1st", "Mirror 2nd", "Mix Mirror 1st",
                                        "Mix Mirror 2nd", "Sync 2", "Sync 3", "Sync 4"};
        QStringList out;
        // Calling TLWT_SHAPERS() here builds the full list if nothing has asked for it yet, so it
        // does not matter which of the two functions runs first.
        for (const QString& s : TLWT_SHAPERS()) {
            if (!table_only.contains(s)) out << s;
        }
        return out;
    }();
    return shapers;
}

// As with the waves, the position identifies the mode, and Tovra Wavetable starts at position 2,
// "Crossfade". Its description speaks of 28 modes, the length of this list, so adding a mode means
// updating that text too.
const QStringList& TLWT_CROSSFADES() {
    static const QStringList modes = {
        "Off \u2014 W1 Only", "Off \u2014 W2 Only", "Crossfade", "Crossfade Exp", "Crossfade Log",
        "Mix", "Fade In W2", "Fade Out W2", "Mix 75/25", "Mix 65/35",
        "Mix Inverted", "Mix Inv 75/25", "Fade In/Out", "Zigzag Up", "Zigzag Down", "Zigzag Both",
        "Ring Mod 50/50", "Ring Mod 75/25", "Amp Mod 50/50", "Amp Mod 75/25",
        "Morph Phase Shift", "Phase Mod W1\u2192W2", "Phase Mod W2\u2192W1", "Noise Blend",
        "Stutter Mix", "Reverse Cross", "Granular Cross", "Glitch Cross",
    };
    return modes;
}

namespace {

// The pitch group shared by most oscillators.
ParamSpec octave(int idx, const QString& name = QStringLiteral("Octave")) {
    // The default 3 is a position in OCTAVE_OPTIONS(), the fourth entry, not a shift of three
    // octaves. Changing the front of that list would change the starting octave of each oscillator
    // that uses this helper.
    return combo(name, idx, 3, OCTAVE_OPTIONS()).no_random().tip("Octave shift");
}
// The range is two octaves either way. Together with Fine, whose 100 cents are one semitone, the
// pitch can be moved by up to 25 semitones on top of Octave. The name can be replaced for modules
// with two oscillators, such as Multi Dual FM, where "Tune" alone would occur twice.
ParamSpec tune(int idx, const QString& name = QStringLiteral("Tune")) {
    return knob(name, idx, 0, -24, 24, "st").no_random().tip("Transposition in semitones");
}
ParamSpec fine(int idx, const QString& name = QStringLiteral("Fine")) {
    return knob(name, idx, 0, -100, 100, "ct").no_random().tip("Fine tuning in cents");
}
// Pitch Depth and FM Depth with the log taper: linear pitch modulation (full
// depth about four octaves up) and phase modulation from the FM inlet.
ParamSpec pitch_depth(int idx) {
    // Starts at 0, so a cable in Pitch Mod does nothing until the knob is raised. Modules whose
    // pitch modulation has another range or taper, such as Amber Bar, KS Pluck Plus and Speak
    // Machine, declare their own Pitch Depth instead of calling this.
    return knob("Pitch Depth", idx, 0, 0, 1, "%").log_taper().tip("Depth of Pitch Mod");
}
ParamSpec fm_depth(int idx) {
    return knob("FM Depth", idx, 0, 0, 1, "%").log_taper().tip("Phase modulation from FM");
}
// Off by default, so the phase runs freely across gates. Modules that start with Retrig on, or
// that explain it in other words, declare their own toggle.
ParamSpec retrig(int idx) {
    return toggle("Retrig", idx, 0).tip("A rising Gate edge resets the phase to zero");
}
// The depth runs both ways around a default of 0: the inlet is without effect at first, and a
// negative setting inverts it. The inlet argument goes into the tip alone and connects nothing, so
// it has to be kept equal to the port's name by hand.
ParamSpec mod_depth(const QString& name, int idx, const QString& inlet) {
    return knob(name, idx, 0, -1, 1, "%").tip("Depth of the " + inlet + " inlet");
}

// These two roles come first in the inlet help of the pitched oscillators and match the first two
// entries of their port lists, V/Oct and Pitch Mod. Super Saw has no further inlets and passes the
// result on as it is.
PortRoles pitch_roles() {
    return {{"V/Oct", "pitch, 1 V per octave"}, {"Pitch Mod", "pitch modulation"}};
}

// Appends b to a and returns the result. Taking a by value lets the insert work on a private copy,
// so the caller's vector is untouched. T is deduced from the first argument alone, which is why
// callers can write the second one as a plain braced list.
template <typename T>
std::vector<T> joined(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Pitch Depth is declared here rather than through pitch_depth() because full depth means one
// octave per volt and there is no log taper. Decay, Brightness, Mallet and Position start at 0.5,
// the middle of their range, while the two modulation depths start at 0.
Blueprint amber_bar() {
    // Positions 0 to 7 are the eight bar materials and 8 is "Modal". Position is shown for the
    // first group and Structure for 8, so one of the two knobs is visible at any time. A model
    // inserted before "Modal" would require both this range and the {8} on Structure to change.
    const QList<int> bars = index_range(0, 7);
    return blueprint(
        "Amber Bar", 335, {flag::has_randomizer, flag::extra_width_col},
        describe("Struck-bar physical model (marimba, xylophone, vibraphone and stranger bodies): a "
                 "rising Gate edge strikes a bank of tuned modes whose own decay is the envelope.",
                 joined(pitch_roles(), {{"Gate", "a rising edge strikes the bar"},
                                        {"Vel", "mallet strength; unpatched strikes at full strength"},
                                        {"Decay Mod", "ring time modulation"},
                                        {"Bright Mod", "brightness modulation"}}),
                 {{"Out", "the bar"}}),
        {control("V/Oct"), control("Pitch Mod"), control("Gate"), control("Vel"),
         control("Decay Mod"), control("Bright Mod")},
        {audio("Out")},
        {
            octave(0),
            tune(1),
            fine(2),
            combo("Model", 3, 0,
                  {"Marimba", "Xylo", "Vibra", "Agogo", "Wood", "Reso", "Beats", "Clump", "Modal"})
                .row().tip("Eight bar materials with their own mode tunings, then the Modal continuum"),
            knob("Structure", 4, 0.5, 0, 1, "%").show("Model", {8})
                .tip("Stretches the mode series from harmonic through bar-like to bell-like"),
            knob("Decay", 5, 0.5, 0, 1, "%").tip("Ring time around the body's natural length"),
            knob("Brightness", 6, 0.5, 0, 1, "%").tip("Tilts the mode balance dark to bright"),
            knob("Mallet", 7, 0.5, 0, 1, "%").row()
                .tip("Stick hardness: soft is longer and darker, hard short and bright"),
            knob("Position", 8, 0.5, 0, 1, "%").show("Model", bars).tip("Strike point along the bar"),
            combo("Choke", 9, 0, {"Off", "Gate"}).tip("Gate: releasing the gate damps the bar"),
            knob("Pitch Depth", 10, 0, 0, 1, "%").row()
                .tip("Full depth times \u00b11 V is \u00b11 octave"),
            mod_depth("Decay Mod", 11, "Decay Mod"),
            mod_depth("Bright Mod", 12, "Bright Mod"),
        });
}

// The names are organ pipe lengths: half the length sounds an octave higher, so with 8' at 110 Hz,
// 4' is 220 Hz, 2' is 440 Hz and 1' is 880 Hz. The seven registers are four saws and three
// squares, with no square at 1'. Saw 8' alone starts at full level, so a new module sounds as a
// plain sawtooth. Gain is listed before the drawbars but has index 12, after their 5 to 11.
Blueprint daisy_drawbars() {
    return blueprint(
        "Daisy Drawbars", 355, {flag::has_randomizer, flag::wide_module, flag::param_overflow},
        describe("Divide-down organ and string oscillator: one band-limited engine gives seven "
                 "footage registers whose levels are the seven drawbars; every voice is a complete "
                 "bank.",
                 joined(pitch_roles(), {{"Gate", "restarts the waveform while Retrig is on"}}),
                 {{"Out", "the registers mixed"}}),
        {control("V/Oct"), control("Pitch Mod"), control("Gate")}, {audio("Out")},
        {
            octave(0),
            tune(1),
            fine(2),
            knob("Pitch Mod Depth", 3, 0, 0, 1, "%").no_random()
                .tip("Linear pitch modulation from Pitch Mod"),
            toggle("Retrig", 4, 0).tip("A rising Gate edge restarts the waveform at phase zero"),
            knob("Gain", 12, 1, 0, 1, "%").no_random().tip("Level of the whole bank"),
            knob("Saw 8'", 5, 1, 0, 1, "%").row().tip("Sawtooth at the fundamental"),
            knob("Square 8'", 6, 0, 0, 1, "%").tip("Square at the fundamental"),
            knob("Saw 4'", 7, 0, 0, 1, "%").tip("Sawtooth one octave up"),
            knob("Square 4'", 8, 0, 0, 1, "%").tip("Square one octave up"),
            knob("Saw 2'", 9, 0, 0, 1, "%").tip("Sawtooth two octaves up"),
            knob("Square 2'", 10, 0, 0, 1, "%").tip("Square two octaves up"),
            knob("Saw 1'", 11, 0, 0, 1, "%").tip("Sawtooth three octaves up"),
        });
}

// There is no V/Oct inlet, so the roles are written out without pitch_roles(), and pitch is set by
// Freq around its middle position. Density starts at 0.4, which means it rains at once without a
// trigger; at 0 the Trigger inlet is what still makes drops.
Blueprint daisy_drip() {
    return blueprint(
        "Daisy Drip", 334, {flag::has_randomizer, flag::extra_width_col},
        describe("Water-drop and rain generator after a particle model: random collisions excite "
                 "tuned resonators; it rains by itself while Density is above 0, and a rising "
                 "Trigger edge fires one drop.",
                 {{"Trigger", "a rising edge fires one drop"},
                  {"Density Mod", "rain density modulation"},
                  {"Freq Mod", "drop pitch modulation"}},
                 {{"Out", "the rain (L and R in Stereo)"}}),
        {control("Trigger"), control("Density Mod"), control("Freq Mod")}, {audio("Out")},
        {
            mono_stereo(7, "Stereo runs two independent generators"),
            knob("Density", 0, 0.4, 0, 1, "%").tip("How much it rains; at 0 silent unless triggered"),
            knob("Decay", 1, 0.5, 0, 1, "%").tip("Ring time of each drop"),
            knob("Freq", 2, 0.5, 0, 1, "%").tip("Pitch of the drop, about \u00b12 octaves"),
            knob("Tone", 3, 0.5, 0, 1, "%").row().tip("Resonator sharpness: dull plops to ringing plinks"),
            knob("Gain", 4, 0.7, 0, 1, "%").tip("Output level"),
            mod_depth("Density Mod", 5, "Density Mod"),
            mod_depth("Freq Mod", 6, "Freq Mod"),
        });
}

// Position is a fraction of the string's length and stops at 0.5, the middle; on an ideal string,
// plucking at 0.7 excites the same overtones as at 0.3, so the other half would add nothing. The
// lower limit of 0.01 keeps the point off the very end. As in Amber Bar, full Pitch Depth is one
// octave per volt, so the knob is declared here.
Blueprint ks_pluck_plus() {
    return blueprint(
        "KS Pluck Plus", 109, {flag::has_randomizer, flag::extra_width_col},
        describe("Karplus-Strong string model with decay, damping, pluck position and excitation "
                 "colour; Gate plucks.",
                 joined(pitch_roles(), {{"Gate", "a rising edge plucks"},
                                        {"Decay Mod", "decay modulation"},
                                        {"Damp Mod", "damping modulation"},
                                        {"Color Mod", "colour modulation"},
                                        {"Pos Mod", "pluck position modulation"},
                                        {"Vel", "pluck strength; unpatched plucks at full strength"}}),
                 {{"Out", "the string"}}),
        {control("V/Oct"), control("Pitch Mod"), control("Gate"), control("Decay Mod"),
         control("Damp Mod"), control("Color Mod"), control("Pos Mod"), control("Vel")},
        {audio("Out")},
        {
            octave(0),
            tune(1),
            fine(2),
            knob("Decay", 3, 0.98, 0, 1, "%").row().tip("How long the string rings"),
            knob("Damping", 4, 0.5, 0, 1, "%").tip("Absorption of high frequencies over time"),
            knob("Color", 5, 0.5, 0, 1, "%").tip("Hardness of the pluck impulse"),
            knob("Position", 6, 0.1, 0.01, 0.5, "x").tip("Pluck point along the string"),
            knob("Pitch Depth", 7, 0, 0, 1, "%").row()
                .tip("Full depth times \u00b11 V is \u00b11 octave"),
            mod_depth("Decay Mod", 8, "Decay Mod"),
            mod_depth("Damp Mod", 9, "Damp Mod"),
            mod_depth("Color Mod", 10, "Color Mod"),
            mod_depth("Pos Mod", 11, "Pos Mod"),
        });
}

// Both shaper choices take ZUVIR_SHAPERS(), since the shaping is done per sample and the mirrors
// and syncs need a whole table. Each shaper starts at "None" with its depth at 0.5, so the first
// one picked is mixed in half and half. Pos Mod starts at 1, unlike the other depths, so that
// inlet acts at once. A file of 100 frames of 2048 samples holds 204800 samples. Retrig has index
// 16, after the Sample picker at 15, though it is listed much earlier.
Blueprint vidad_adidavovo() {
    return blueprint(
        "Vidad Adidavovo", 429, {flag::has_randomizer, flag::wide_module, flag::extra_width_col},
        describe("Wavetable oscillator on a loaded WAV file of 100 frames of 2048 samples, read with "
                 "4-point interpolation, with two per-sample shapers in series.",
                 joined(pitch_roles(), {{"FM", "phase modulation of the table read"},
                                        {"Gate", "restarts the read while Retrig is on"},
                                        {"Pos Mod", "adds to WT Pos"},
                                        {"Shaper 1 Mod", "modulates Shaper 1's depth"},
                                        {"Shaper 2 Mod", "modulates Shaper 2's depth"}}),
                 {{"Out", "the oscillator"}, {"WT", "the table, for a Display Multimode"}}),
        {control("V/Oct"), control("Pitch Mod"), audio("FM"), control("Gate"), control("Pos Mod"),
         control("Shaper 1 Mod"), control("Shaper 2 Mod")},
        {audio("Out"), wt("WT")},
        {
            octave(0),
            tune(1),
            fine(2),
            pitch_depth(3),
            fm_depth(4),
            knob("WT Pos", 5, 0.5, 0, 1, "%").row().tip("0 first frame, 1 last frame"),
            knob("Pos Mod", 6, 1, 0, 1, "%").tip("Scales the Pos Mod inlet"),
            knob("Phase", 7, 0, 0, 1, "%").tip("Start phase on a retrigger"),
            knob("Phase Random", 8, 0, 0, 1, "%").tip("Random spread added to the start phase"),
            toggle("Retrig", 16, 1, {"Free", "Retrig"})
                .tip("Retrig: a rising Gate edge restarts the read; Free: runs on"),
            combo("Shaper 1", 9, 0, ZUVIR_SHAPERS()).row().span(2).tip("First shaper"),
            knob("S1 Depth", 10, 0.5, 0, 1, "%").tip("Dry/wet of Shaper 1"),
            knob("S1 Mod", 11, 0, 0, 1, "%").tip("Amount of Shaper 1 Mod on Shaper 1's depth"),
            combo("Shaper 2", 12, 0, ZUVIR_SHAPERS()).row().span(2)
                .tip("Second shaper, after Shaper 1"),
            knob("S2 Depth", 13, 0.5, 0, 1, "%").tip("Dry/wet of Shaper 2"),
            knob("S2 Mod", 14, 0, 0, 1, "%").tip("Amount of Shaper 2 Mod on Shaper 2's depth"),
            file_picker("Sample", 15, "").row().tip("WAV file that holds the table"),
        });
}

// O1 uses indices 0 to 8, O2 9 to 17, and the shared FM Mode and Mix follow. The two halves are
// not laid out alike: Shape to Pitch Mod lie 9 apart (0 and 9, 4 and 13), but O2 FM at 14 pushes
// the pulse width and retrigger controls to a distance of 10 (PW is 5 and 15, Retrig 7 and 17).
// Mix starts at -1 and FM 2->1 at 0, so O2 is not heard until one of them is raised.
Blueprint multi_dual_fm() {
    // One list serves both shape choices, so a position means the same waveform in O1 and O2. Both
    // start at 1, "Saw". The first four entries have the order of Multi Osc, and the two noises
    // follow them.
    const QStringList shapes = {"Sine", "Saw", "Triangle", "Square", "White Noise", "Pink Noise"};
    return blueprint(
        "Multi Dual FM", 88, {flag::has_randomizer, flag::extra_width_col},
        describe("Two oscillators, O1 the carrier and O2 the modulator, each with its own waveform, "
                 "pitch, pulse width and retrigger, joined by linear FM or phase modulation, with a "
                 "crossfade between the two at the output.",
                 joined(pitch_roles(), {{"O2 FM", "external FM of O2"},
                                        {"PW Mod", "pulse width modulation"},
                                        {"Gate", "resets the phases that retrigger"}}),
                 {{"Out", "the crossfade of O1 and O2"}}),
        {control("V/Oct"), control("Pitch Mod"), audio("O2 FM"), control("PW Mod"), control("Gate")},
        {audio("Out")},
        {
            combo("O1 Shape", 0, 1, shapes).tip("Waveform of O1"),
            octave(1, "O1 Octave"),
            tune(2, "O1 Tune"),
            fine(3, "O1 Fine"),
            knob("O1 Pitch Mod", 4, 0, -1, 1, "%").row().tip("Depth of Pitch Mod on O1"),
            knob("O1 PW", 5, 0, -1, 1, "%").tip("Pulse width: 0 square, negative narrower"),
            knob("O1 PW Mod", 6, 0, -1, 1, "%").tip("Depth of PW Mod on O1"),
            toggle("O1 Retrig", 7, 1).tip("O1 resets its phase on a gate"),
            knob("FM 2->1", 8, 0, 0, 1, "x").tip("FM index of O2 on O1"),
            combo("O2 Shape", 9, 1, shapes).row().tip("Waveform of O2"),
            octave(10, "O2 Octave"),
            tune(11, "O2 Tune"),
            fine(12, "O2 Fine"),
            knob("O2 Pitch Mod", 13, 0, -1, 1, "%").row().tip("Depth of Pitch Mod on O2"),
            knob("O2 FM", 14, 0, 0, 1, "%").tip("Amount of external FM on O2"),
            knob("O2 PW", 15, 0, -1, 1, "%").tip("Pulse width of O2"),
            knob("O2 PW Mod", 16, 0, -1, 1, "%").tip("Depth of PW Mod on O2"),
            toggle("O2 Retrig", 17, 1).tip("O2 resets its phase on a gate"),
            combo("FM Mode", 18, 0, {"Linear Hz", "Phase Mod"}).row().span(2)
                .tip("Linear Hz changes frequency, Phase Mod the phase angle"),
            knob("Mix", 19, -1, -1, 1, "%").tip("-1 O1 only, +1 O2 only"),
        });
}

// Level Depth starts at 1 while the Index and Ratio depths start at 0: the voice has no envelope,
// so one patched into Level Mod takes effect without turning a knob. Pitch Depth and FM Depth run
// from -1 to 1 here, so they are declared directly instead of through the shared helpers, which
// begin at 0 and use a log taper. The mono/stereo choice is listed first but has the last index,
// 14.
Blueprint macro_fm() {
    return blueprint(
        "Tovra Macro FM", 90, {flag::has_randomizer, flag::wide_module, flag::extra_width_col},
        describe("Six-operator FM voice with six algorithms (Bass, Pad, Tine, Bell, Brass, Drone) "
                 "behind a few macro knobs; it has no envelope of its own.",
                 joined(pitch_roles(), {{"FM", "external phase modulation of every carrier"},
                                        {"Index Mod", "index modulation"},
                                        {"Ratio Mod", "ratio modulation"},
                                        {"Level Mod", "modulator level; patch an envelope here"}}),
                 {{"Out", "the voice (L and R in Stereo)"}}),
        {control("V/Oct"), control("Pitch Mod"), audio("FM"), control("Index Mod"),
         control("Ratio Mod"), control("Level Mod")},
        {audio("Out")},
        {
            mono_stereo(14, "Stereo spreads the carriers over L and R"),
            combo("Algo", 0, 0, {"Bass", "Pad", "Tine", "Bell", "Brass", "Drone"}).tip("Algorithm"),
            octave(1),
            tune(2),
            fine(3),
            knob("Detune", 4, 0.2, 0, 1, "%").row().tip("Thickness"),
            knob("Pitch Depth", 5, 0, -1, 1, "%").tip("Depth of Pitch Mod"),
            knob("FM Depth", 6, 0, -1, 1, "%").tip("Phase modulation index of the external FM"),
            knob("Ratio", 7, 2, 0.5, 8, "x").tip("Frequency multiplier of the modulators"),
            knob("Index", 8, 0.4, 0, 1, "%").tip("Global modulation index; 0 is a pure sine"),
            knob("Feedback", 9, 0, 0, 1, "%").row().tip("Self-feedback of the feedback operator"),
            knob("Mod Level", 10, 1, 0, 1, "%").tip("Amplitude of the modulator stack"),
            knob("Index Depth", 11, 0, -1, 1, "%").tip("Depth of Index Mod"),
            knob("Ratio Depth", 12, 0, -1, 1, "%").tip("Depth of Ratio Mod"),
            knob("Level Depth", 13, 1, -1, 1, "%").tip("Depth of Level Mod"),
        });
}

// Indices run from the fixed controls at 0 to 7, over the ten anchors at 8 to 17, to the shapers
// and crossfade at 18 to 21 and Export at 22. The list is assembled in that order, so here, unlike
// in many other modules, list position and index agree. The last controls follow the signal: each
// wave has its own shaper, then comes the blend, then the main shaper.
Blueprint tovra_wavetable() {
    std::vector<ParamSpec> params = {
        octave(0),
        tune(1),
        fine(2),
        pitch_depth(3),
        fm_depth(4),
        knob("WT Pos", 5, 0.5, 0, 1, "%").row().tip("0 the first anchor, 1 the last"),
        knob("Pos Mod", 6, 1, 0, 1, "%").tip("Scales the WT Pos Mod inlet"),
        toggle("Retrig", 7, 1, {"Free", "Retrig"})
            .tip("Retrig: a rising Gate edge restarts the cycle; Free: runs on"),
    };
    // Five anchors spread evenly over the table lie a quarter apart. The text is used for the tips
    // alone; the array needs one entry per anchor, as the inner loop reads at[a - 1].
    const char* at[] = {"0 %", "25 %", "50 %", "75 %", "100 %"};
    for (int wave = 1; wave <= 2; ++wave) {
        for (int a = 1; a <= 5; ++a) {
            // Wave 1 gets indices 8 to 12 and wave 2 gets 13 to 17; wave 2, anchor 3 is 8 + 5 + 2
            // = 15. The default wave - 1 sets all five anchors of wave 1 to "Sine" and those of
            // wave 2 to "Sine Squared T". With equal anchors neither sequence changes along the
            // table at first, so any movement comes from the crossfade.
            ParamSpec anchor = combo(QStringLiteral("W%1 Anchor %2").arg(wave).arg(a),
                                     8 + 5 * (wave - 1) + (a - 1), wave - 1, TLWT_WAVES())
                                   .span(2)
                                   .tip(QStringLiteral("Wave %1 at %2 of the table")
                                            .arg(wave).arg(QString::fromLatin1(at[a - 1])));
            // Puts each wave's five anchors on a row of their own. The call changes the local
            // spec, so it has to come before the spec is copied into the list.
            if (a == 1) anchor.row();
            params.push_back(anchor);
        }
    }
    params.push_back(combo("W1 Shaper", 18, 0, TLWT_SHAPERS()).row().span(2)
                         .tip("Shapes wave 1 before the blend"));
    params.push_back(combo("W2 Shaper", 19, 0, TLWT_SHAPERS()).span(2)
                         .tip("Shapes wave 2 before the blend"));
    params.push_back(combo("Crossfade", 20, 2, TLWT_CROSSFADES()).span(2)
                         .tip("How wave 1 and wave 2 are blended"));
    params.push_back(combo("Main Shaper", 21, 0, TLWT_SHAPERS()).span(2)
                         .tip("Shapes the blended result"));
    // This is an action that writes a file, not a setting with a value worth keeping, which is why
    // it is marked both no_random and no_snapshot.
    params.push_back(trigger("Export", 22).no_random().no_snapshot()
                         .tip("Writes the current table as a WAV file to Recordings"));
    return blueprint(
        "Tovra Wavetable", 204, {flag::has_randomizer, flag::wide_module, flag::extra_width_col},
        describe("Morphing wavetable oscillator whose 100-frame table is built from two anchor "
                 "sequences of five wave shapes each, shaped, blended by one of 28 crossfade modes "
                 "and shaped again; the table can be exported as a WAV file.",
                 joined(pitch_roles(), {{"FM", "phase modulation of the table read"},
                                        {"Gate", "restarts the cycle while Retrig is on"},
                                        {"WT Pos Mod", "adds to WT Pos"}}),
                 {{"Out", "the oscillator"}, {"WT", "the table, for a Display Multimode"}}),
        {control("V/Oct"), control("Pitch Mod"), audio("FM"), control("Gate"), control("WT Pos Mod")},
        {audio("Out"), wt("WT")}, params);
}

// The default of Shape is one ninth. Read linearly over a sync ratio of 1 to 10 that is 1 + 9 / 9
// = 2, so the synced oscillator starts an octave above its master. The same position gives a fold
// amount of about 1.1 or a distortion of about 0.11 in the other modes. The two Shape Mod knobs
// carry the names of their inlets, so a change to one name should be made in both lists.
Blueprint shaping_osc() {
    return blueprint(
        "Shaping Osc", 94, {flag::has_randomizer, flag::extra_width_col},
        describe("Oscillator with three shaping engines: Sync (hard sync to a hidden master), Fold "
                 "(wavefolder) and PD (phase distortion), all driven by one Shape knob.",
                 joined(pitch_roles(), {{"FM", "phase modulation"},
                                        {"Shape Mod 1", "shape modulation"},
                                        {"Shape Mod 2", "shape modulation, summed with the first"}}),
                 {{"Out", "the oscillator"}}),
        {control("V/Oct"), control("Pitch Mod"), audio("FM"), control("Shape Mod 1"),
         control("Shape Mod 2")},
        {audio("Out")},
        {
            combo("Mode", 0, 0, {"Sync", "Fold", "PD"}).tip("Shaping engine"),
            octave(1),
            tune(2),
            fine(3),
            pitch_depth(4).row(),
            fm_depth(5),
            knob("Shape", 6, 0.111111111, 0, 1, "%")
                .tip("Sync ratio 1 to 10, fold amount 0 to 10, or distortion 0 to 0.95"),
            knob("Shape Mod 1", 7, 0, -1, 1, "%").tip("Depth of Shape Mod 1"),
            knob("Shape Mod 2", 8, 0, -1, 1, "%").tip("Depth of Shape Mod 2"),
        });
}

// The fixed controls use indices 0 to 5 and the partials fill 6 to 29, three each. Parameters and
// inlets are both built in loops over the same eight partials, so a change in their number has to
// be made in both loops as well as in the help text.
Blueprint sine_bank() {
    std::vector<ParamSpec> params = {
        octave(0),
        tune(1),
        fine(2),
        pitch_depth(3).row(),
        fm_depth(4),
        toggle("Retrig", 5, 0).tip("A rising Gate edge resets every partial's phase to zero"),
    };
    // Partial p owns 3p+3, 3p+4 and 3p+5 for ratio, level and AM depth: partial 1 has 6 to 8 and
    // partial 8 has 27 to 29.
    for (int p = 1; p <= 8; ++p) {
        const QString n = QString::number(p);
        // The default ratio is p itself, so the partials start as the harmonic series 1 to 8. The
        // limits of 0.01 and 40 also allow partials below the fundamental and inharmonic ones.
        params.push_back(knob("P" + n + " Ratio", 3 * p + 3, p, 0.01, 40, "x").row().no_random()
                             .tip("Frequency ratio of partial " + n));
        // Only the first partial starts at full level, so a new module sounds a plain sine until
        // another level is raised.
        params.push_back(knob("P" + n + " Level", 3 * p + 4, p == 1 ? 1 : 0, 0, 1, "%")
                             .tip("Level of partial " + n));
        params.push_back(knob("P" + n + " AM Depth", 3 * p + 5, 0, 0, 1, "%")
                             .tip("How far AM " + n + " modulates partial " + n));
    }
    std::vector<PortSpec> inlets = {control("V/Oct"), control("Pitch Mod"), audio("FM"),
                                    control("Gate")};
    // The AM inlets come after the four shared ones, so the inlet of partial p stands at position
    // p + 3, counted from 0: AM 1 at 4 and AM 8 at 11. The names match the "AM n" in the depth
    // tips.
    for (int p = 1; p <= 8; ++p) inlets.push_back(control("AM " + QString::number(p)));
    return blueprint(
        "Sine Bank", 89, {flag::has_randomizer, flag::extra_width_col},
        describe("Additive oscillator of eight sine partials, each with a frequency ratio, a level "
                 "and a depth for its own amplitude-modulation inlet.",
                 joined(pitch_roles(), {{"FM", "phase modulation of all partials"},
                                        {"Gate", "resets the phases while Retrig is on"},
                                        {"AM 1 ... AM 8", "amplitude modulation of each partial"}}),
                 {{"Out", "the partials mixed"}}),
        inlets, {audio("Out")}, params);
}

// The power button takes no index here and the numbering of the rest starts at 1, so Octave, Tune
// and Fine are one higher than in most modules. Model starts at position 1, "SAM". Full Pitch
// Depth bends by seven semitones per volt, a fifth, so the knob is declared here with its own tip.
// Gain goes up to 2 with unity as the default, which leaves room for about 6 dB of boost.
Blueprint speak_machine() {
    return blueprint(
        "Speak Machine", 396, {flag::has_randomizer, flag::extra_width_col},
        describe("Two speech voices: Formant (a pulse through five formant filters) and SAM "
                 "(formant bursts re-struck every glottal cycle, with a consonant attack on every "
                 "gate); the tone keeps sounding after the gate falls.",
                 joined(pitch_roles(), {{"Gate", "starts a syllable"},
                                        {"Sound Mod", "modulates Sound"},
                                        {"Color Mod", "modulates Color"},
                                        {"Vel", "loudness while patched"}}),
                 {{"Out", "the voice"}}),
        {control("V/Oct"), control("Pitch Mod"), control("Gate"), control("Sound Mod"),
         control("Color Mod"), control("Vel")},
        {audio("Out")},
        {
            power_button("Engages or bypasses the module"),
            octave(1),
            tune(2),
            fine(3),
            combo("Model", 4, 1, {"Formant", "SAM"}).row().tip("Speech model"),
            knob("Sound", 5, 0.3, 0, 1).tip("What is spoken: scans the vowels"),
            knob("Color", 6, 0.5, 0, 1).tip("Formant character"),
            knob("Gain", 7, 1, 0, 2, "x").tip("Output level"),
            knob("Pitch Depth", 8, 0, 0, 1).row()
                .tip("Full depth: \u00b11 V at Pitch Mod bends \u00b17 semitones"),
            knob("Sound Depth", 9, 0, -1, 1).tip("Depth of Sound Mod"),
            knob("Color Depth", 10, 0, -1, 1).tip("Depth of Color Mod"),
        });
}

// The inlets are V/Oct and Pitch Mod alone: no gate, so there is no Retrig, and no FM, so there is
// no FM Depth. Detune starts at 0.2 and Mix at 0.5, so the side saws are heard from the start. The
// mono/stereo choice is listed first but numbered last, at 6.
Blueprint super_saw() {
    return blueprint(
        "Super Saw", 93, {flag::has_randomizer, flag::extra_width_col},
        describe("Seven detuned sawtooth oscillators around a centre one, for thick leads and "
                 "pads; in stereo the saws are spread across L and R.",
                 pitch_roles(), {{"Out", "the saws (L and R in Stereo)"}}),
        {control("V/Oct"), control("Pitch Mod")}, {audio("Out")},
        {
            mono_stereo(6, "Mono or stereo output"),
            octave(0),
            tune(1),
            fine(2),
            pitch_depth(3).row(),
            knob("Detune", 4, 0.2, 0, 1, "%").tip("Pitch spread of the stacked saws"),
            knob("Mix", 5, 0.5, 0, 1, "%").tip("Level of the side saws against the centre one"),
        });
}

Blueprint texture_noise() {
    // Positions of Crackle, Decimated, LFSR and Velvet in the Mode list below, the four engines
    // that use Grit. The list is alphabetical, so a new engine in the middle would shift these
    // numbers, and the default 7 ("White") with them. Both grit knobs are hidden at first because
    // 7 is not among them.
    const QList<int> grit_modes = {2, 3, 4, 6};
    return blueprint(
        "Texture Noise", 312, {flag::extra_width_col},
        describe("Noise generator with eight engines: four spectral colours and four textures "
                 "(Crackle, Decimated, LFSR, Velvet) that use Grit.",
                 {{"Grit Mod", "grit modulation"}}, {{"Out", "the noise"}}),
        {control("Grit Mod")}, {audio("Out")},
        {
            combo("Mode", 0, 7,
                  {"Blue", "Brown", "Crackle", "Decimated", "LFSR", "Pink", "Velvet", "White"})
                .tip("Noise engine"),
            knob("Gain", 1, 0.5, 0, 1, "%").tip("Output level"),
            knob("Grit", 2, 0.1, 0, 1, "%").show("Mode", grit_modes)
                .tip("Density, rate or sample rate of the texture"),
            knob("Grit Depth", 3, 0, 0, 1, "%").show("Mode", grit_modes).tip("Depth of Grit Mod"),
        });
}

// PW and PW Mod are shown at Shape position 3, "Square", the one waveform with a pulse width. As
// Shape starts at 1, "Saw", both are hidden in a new module; the PW Mod inlet stays in the port
// list either way.
Blueprint multi_osc() {
    return blueprint(
        "Multi Osc", 6, {flag::has_randomizer, flag::extra_width_col},
        describe("Basic oscillator with a choice of four waveforms and pulse width for the square.",
                 joined(pitch_roles(), {{"FM", "phase modulation"},
                                        {"PW Mod", "pulse width modulation"},
                                        {"Gate", "resets the phase while Retrig is on"}}),
                 {{"Out", "the oscillator"}}),
        {control("V/Oct"), control("Pitch Mod"), audio("FM"), control("PW Mod"), control("Gate")},
        {audio("Out")},
        {
            combo("Shape", 0, 1, {"Sine", "Saw", "Triangle", "Square"}).tip("Waveform"),
            octave(1),
            tune(2),
            fine(3),
            pitch_depth(4).row(),
            fm_depth(5),
            knob("PW", 6, 0, -1, 1, "%").show("Shape", {3})
                .tip("Pulse width: 0 square, negative narrower, positive wider"),
            knob("PW Mod", 7, 0, -1, 1, "%").show("Shape", {3}).tip("Depth of PW Mod"),
            retrig(8),
        });
}

// Saw, Sine and Triangle Osc share one parameter table.
Blueprint basic_osc(const QString& name, int type, const QString& waveform) {
    // The waveform text goes into the description alone; what tells the three modules apart is the
    // type number that the caller passes along with the name. A change to the shared table, such
    // as an index, therefore reaches the saw, sine and triangle modules together.
    return blueprint(
        name, type, {flag::has_randomizer, flag::extra_width_col},
        describe("Basic " + waveform + " oscillator.",
                 joined(pitch_roles(), {{"FM", "phase modulation"},
                                        {"Gate", "resets the phase while Retrig is on"}}),
                 {{"Out", "the oscillator"}}),
        {control("V/Oct"), control("Pitch Mod"), audio("FM"), control("Gate")}, {audio("Out")},
        {octave(0), tune(1), fine(2), pitch_depth(3).row(), fm_depth(4), retrig(5)});
}

// Has the table of basic_osc() up to FM Depth at 4, then puts PW at 5 and PW Mod at 6, so Retrig
// moves from 5 to 7. The same control thus has different indices in the simple oscillators. The
// width knobs need no condition here because the waveform is fixed.
Blueprint square_osc() {
    return blueprint(
        "Square Osc", 5, {flag::has_randomizer, flag::extra_width_col},
        describe("Basic square oscillator with pulse width.",
                 joined(pitch_roles(), {{"FM", "phase modulation"},
                                        {"PW Mod", "pulse width modulation"},
                                        {"Gate", "resets the phase while Retrig is on"}}),
                 {{"Out", "the oscillator"}}),
        {control("V/Oct"), control("Pitch Mod"), audio("FM"), control("PW Mod"), control("Gate")},
        {audio("Out")},
        {
            octave(0),
            tune(1),
            fine(2),
            pitch_depth(3).row(),
            fm_depth(4),
            knob("PW", 5, 0, -1, 1, "%").tip("Pulse width: 0 square, negative narrower, positive wider"),
            knob("PW Mod", 6, 0, -1, 1, "%").tip("Depth of PW Mod"),
            retrig(7),
        });
}

}  // namespace

// Returns two groups instead of the flat list that catalogue_mixers() gives; both forms fit the
// same item type. The modules in a group keep the order written here, and a builder that is not
// named in one of the two lists does not reach the catalogue. The three modules from basic_osc()
// get their type numbers at this point: sine 0, saw 1 and triangle 4. Those numbers must not clash
// with the ones written in the other builders, such as 5 for Square Osc and 6 for Multi Osc.
std::vector<CatalogueItem> catalogue_oscillators() {
    return {
        subcategory("Complex",
                    {
                        amber_bar(),
                        daisy_drawbars(),
                        daisy_drip(),
                        ks_pluck_plus(),
                        vidad_adidavovo(),
                        multi_dual_fm(),
                        macro_fm(),
                        tovra_wavetable(),
                        shaping_osc(),
                        sine_bank(),
                        speak_machine(),
                        super_saw(),
                        texture_noise(),
                    }),
        subcategory("Simple",
                    {
                        multi_osc(),
                        basic_osc("Saw Osc", 1, "sawtooth"),
                        basic_osc("Sine Osc", 0, "sine"),
                        square_osc(),
                        basic_osc("Triangle Osc", 4, "triangle"),
                    }),
    };
}

}  // namespace duderev::catalogue
