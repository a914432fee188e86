// Instruments › Synths: the pitched voices a gate plays.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// The roles of a voice's V/Oct, Gate and Vel inlets.
PortRoles voice_roles(const QString& gate = QStringLiteral("a rising edge plays a note")) {
    // Six voices take the default gate text, while Ping Synth, Plank Bass and String Loom pass
    // their own because a falling gate means something different for each of them. Cyan Bell, Pi
    // Mini and the two KV5 voices write the whole map themselves, as they have an extra inlet or
    // need other wording. An edit to the Vel or V/Oct text here therefore does not reach those
    // four, and must be repeated in them.
    return {{"V/Oct", "pitch, 1 V per octave"}, {"Gate", gate}, {"Vel", "velocity; unpatched plays at full strength"}};
}

// The controls after Fine depend on Model through show(), whose numbers are positions in the Model
// option list: 0 Clarinet, 1 Sax, 2 Bowed, 3 Tonal. Reordering the options would attach the wrong
// knobs to each instrument, and a fifth option would show only Model, Octave, Tune and Fine until
// its index is added to the show() lists.
Blueprint acoustic_loom() {
    // Controls that share an in_slot() number must have disjoint show() lists, so that one model
    // never puts two knobs in one cell. Sax, for example, fills slots 1 to 7 with numbers 4, 7,
    // 11, 14, 16, 17 and 18, while Clarinet fills 1 to 5 with 4, 6, 10, 13 and 15. Noise, Vib
    // Rate, Vib Depth and Gain occur twice because they land in different slots per model. The
    // twins have their own numbers but equal ranges and defaults, so change both together.
    return blueprint(
        "Acoustic Loom", 369, {flag::has_randomizer, flag::param_overflow},
        describe("Four waveguide instruments after the STK physical models behind one Model "
                 "selector: Clarinet (reed and bore), Sax (a blown string with a movable blow "
                 "point), Bowed (a bowed string with a violin body) and Tonal (a clarinet bore "
                 "with a register vent and a tonehole that can be closed).",
                 voice_roles(),
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            combo("Model", 0, 0, {"Clarinet", "Sax", "Bowed", "Tonal"}).no_random()
                .tip("Instrument model; held notes restart on the new model"),
            combo("Octave", 1, 3, OCTAVE_OPTIONS()).no_random().tip("Transposition in octaves"),
            knob("Tune", 2, 0, -12, 12, "st").integer().tip("Transposition in semitones"),
            knob("Fine", 3, 0, -100, 100, "ct").tip("Fine tuning in cents"),
            knob("Reed Stiff", 4, 0.5, 0, 1).show("Model", {0, 1, 3}).in_slot(1).row()
                .tip("Stiffness of the reed"),
            knob("Bow Pressure", 5, 0.5, 0, 1).show("Model", {2}).in_slot(1)
                .tip("Bow Pressure 0 lifts the bow"),
            knob("Noise", 6, 0.5, 0, 1, "%").show("Model", {0}).in_slot(2).tip("Breath noise"),
            knob("Reed Aperture", 7, 0.5, 0, 1).show("Model", {1}).in_slot(2)
                .tip("Opening of the reed"),
            knob("Bow Position", 8, 0.127236, 0.02, 0.98).show("Model", {2}).in_slot(2)
                .tip("Bow point along the string"),
            knob("Tonehole", 9, 1, 0, 1, "%").show("Model", {3}).in_slot(2)
                .tip("Tonehole runs from closed to open (open sharpens)"),
            knob("Vib Rate", 10, 5.735, 0, 12, "Hz").show("Model", {0, 2}).in_slot(3)
                .tip("Vibrato rate"),
            knob("Blow Position", 11, 0.2, 0, 1).show("Model", {1}).in_slot(3)
                .tip("Blow point along the string"),
            knob("Register", 12, 0, 0, 1, "%").show("Model", {3}).in_slot(3)
                .tip("Register opens the vent that lifts the bore into its upper register"),
            knob("Vib Depth", 13, 0, 0, 1, "%").show("Model", {0, 2}).in_slot(4)
                .tip("Vibrato depth"),
            knob("Noise", 14, 0.5, 0, 1, "%").show("Model", {1, 3}).in_slot(4).tip("Breath noise"),
            knob("Gain", 15, 1, 0, 2).show("Model", {0, 2}).in_slot(5).tip("Output level"),
            knob("Vib Rate", 16, 5.735, 0, 12, "Hz").show("Model", {1, 3}).in_slot(5)
                .tip("Vibrato rate"),
            knob("Vib Depth", 17, 0, 0, 1, "%").show("Model", {1, 3}).in_slot(6)
                .tip("Vibrato depth"),
            knob("Gain", 18, 1, 0, 2).show("Model", {1, 3}).in_slot(7).tip("Output level"),
        });
}

// Octave is absolute here, so its default cannot be copied from the voices with an Octave combo.
// With 0 V on V/Oct, 3 gives 440 Hz, 2 gives 220 Hz and 0 gives 55 Hz, and at the top 8 gives
// 14080 Hz. Tune and Fine are offsets added to that pitch. No control here is marked no_random(),
// the pitch controls included.
Blueprint beer_bottle() {
    // The control numbers do not follow the list: Breath is 8, Thump 7 and Gain 6, in that order
    // on the panel. When a line moves, its number moves with it. Noise and Breath are two separate
    // noise paths: Noise excites the resonator and is heard through it, Breath is added beside it,
    // so with Noise at 0 some breath still sounds until Breath is 0 too.
    return blueprint(
        "Beer Bottle", 368, {flag::has_randomizer},
        describe("Blown-bottle physical model after the STK blown bottle: a tuned resonator in "
                 "a breath-pressure feedback loop, with its own breath envelope, vibrato, "
                 "breath noise and an onset-pop control.",
                 voice_roles(),
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            knob("Octave", 0, 3, 0, 8).integer()
                .tip("Octave is an integer knob in absolute octaves, not a transposing combo: 3 "
                     "plays A440 at 0 V on V/Oct"),
            knob("Tune", 1, 0, -12, 12, "st").integer().tip("Transposition in semitones"),
            knob("Fine", 2, 0, -100, 100, "ct").tip("Fine tuning in cents"),
            knob("Noise", 3, 0.6667, 0, 1, "%").row()
                .tip("The breath turbulence that drives the resonator and is heard only through "
                     "its narrow resonance (the default is two thirds)"),
            knob("Vib Rate", 4, 5.925, 0, 12, "Hz").tip("Vibrato rate"),
            knob("Vib Depth", 5, 0, 0, 1, "%").tip("Vib Depth acts on the breath pressure"),
            knob("Breath", 8, 0.25, 0, 1, "%")
                .tip("A separate breath-scaled white-noise path, softened at 5 kHz, heard "
                     "beside the resonance (0 = none)"),
            knob("Thump", 7, 0, 0, 1, "%").row()
                .tip("Thump 0 removes the low onset pop with a pitch-tracking filter and 1 "
                     "keeps the unfiltered onset of the reference model. The bottle keeps "
                     "ringing briefly after release"),
            knob("Gain", 6, 1, 0, 2, "x").tip("Output level"),
        });
}

// The defaults make a struck sound without further setting. Sustain is 0, so a held note fades
// over the 4000 ms Decay, and Bright Decay is half as long at 2000 ms, so the tone turns mellow
// before it dies. Releasing the gate early cuts the note with the 40 ms Release. With Index Env at
// 0 the Bright Decay setting no longer matters, because the envelope does not reach the index.
Blueprint copper_chime() {
    // Detune is the distance between the two pairs: the default 8.7 cents at 440 Hz is about 2.2
    // Hz, which is heard as slow beating. Vib Depth starts at 0, so Vib Rate has no audible effect
    // until the depth is raised. Bright Decay and Velocity are numbered 13 and 14 but stand before
    // Attack, number 9, so the panel groups follow the list and not the numbers. A log_taper()
    // knob needs a minimum above zero, which is why the times start at 3 ms.
    return blueprint(
        "Copper Chime", 336, {flag::has_randomizer},
        describe("Four-operator FM chime and tubular bell: two phase-modulation pairs detuned "
                 "against each other and summed, with a fast brightness envelope on the "
                 "modulation index and an ADSR on the amplitude.",
                 voice_roles(),
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            power_button(),
            knob("Tune", 1, 0, -24, 24, "st").no_random().tip("Transposition in semitones"),
            knob("Gain", 2, 1, 0, 2, "x").tip("Output level"),
            knob("Ratio", 3, 1.414, 0.25, 4, "x").log_taper().row()
                .tip("The modulator interval of both pairs (the default 1.414 is close to the "
                     "square root of 2)"),
            knob("Detune", 4, 8.7, 0, 30, "ct")
                .tip("How far apart in cents the two pairs sit, one flat and one sharp"),
            knob("Index", 5, 0.6, 0, 1, "%")
                .tip("Index is the modulation index (strike brightness) and Index Env how much "
                     "the Bright Decay envelope gates it (1: the brightness dies at that rate "
                     "while the note rings"),
            knob("Index Env", 6, 1, 0, 1, "%")
                .tip("How much the Bright Decay envelope gates the index: 1 the brightness dies "
                     "away, 0 it stays"),
            knob("Vib Rate", 7, 2, 0, 12, "Hz").row().tip("Vibrato rate"),
            knob("Vib Depth", 8, 0, 0, 1, "%").tip("Vib Depth reaches ±50 cents at full"),
            knob("Bright Decay", 13, 2000, 3, 8000, "ms").log_taper()
                .tip("Decay of the brightness envelope on the index"),
            knob("Velocity", 14, 0, 0, 1, "%")
                .tip("0 ignores velocity (full level); 1 lets the amplitude follow velocity "
                     "along a musical curve"),
            knob("Attack", 9, 5, 3, 5000, "ms").log_taper().row().tip("Envelope attack time"),
            knob("Decay", 10, 4000, 3, 8000, "ms").log_taper().tip("Envelope decay time"),
            knob("Sustain", 11, 0, 0, 1, "%").tip("Envelope sustain level"),
            knob("Release", 12, 40, 3, 5000, "ms").log_taper().tip("Envelope release time"),
        });
}

// The inlets are spelled out instead of using voice_inlets() because a fourth one, Comb Mod,
// follows the usual three, and for the same reason the role map is written in full. Comb Mod has
// no effect at the default Comb Depth of 0. A negative depth turns its direction round, so a
// rising input then lowers Comb Cut.
Blueprint cyan_bell() {
    // Coarse knobs are whole semitones and the Fine knobs reach 100 cents either way, so together
    // they cover the pitches between steps. Both operators start at 0, a 1:1 ratio. Mod Coarse at
    // 12 puts the modulator an octave up, 2:1, while 7 gives about 1.498:1, which makes nearly
    // harmonic partials that beat slowly. Comb Res stops at 0.99 because it is loop feedback: at 1
    // an undamped comb would not decay, and above 1 it would grow.
    return blueprint(
        "Cyan Bell", 380, {flag::has_randomizer},
        describe("Two-operator phase-modulation voice feeding a resonant comb filter, for "
                 "struck metal, glass and bell timbres, with an ADSR of adjustable slopes.",
                 {
                     {"V/Oct", "pitch, 1 V per octave"},
                     {"Gate", "a rising edge plays a note"},
                     {"Vel", "velocity; unpatched plays at full strength"},
                     {"Comb Mod", "moves Comb Cut exponentially, scaled by Comb Depth"},
                 },
                 {{"Out", "audio output"}}),
        {control("V/Oct"), control("Gate"), control("Vel"), control("Comb Mod")},
        {audio("Out")},
        {
            power_button(),
            knob("Tune", 1, 0, -24, 24, "st").no_random().tip("Transposition in semitones"),
            knob("HP Track", 2, 0.5, 0, 1, "%")
                .tip("HP Track is a high-pass whose frequency follows the V/Oct pitch"),
            knob("Gain", 3, 1, 0, 2, "x").tip("Output level"),
            knob("Car Coarse", 4, 0, -24, 24, "st").integer().row()
                .tip("Carrier tuning in semitones"),
            knob("Car Fine", 5, 0, -100, 100, "ct").tip("Carrier fine tuning"),
            knob("Car FB", 6, 0, 0, 1, "%").tip("Self-feedback of the carrier"),
            knob("Mod Coarse", 7, 0, -24, 24, "st").integer().row()
                .tip("Modulator tuning in semitones"),
            knob("Mod Fine", 8, 0, -100, 100, "ct").tip("Modulator fine tuning"),
            knob("Mod FB", 9, 0, 0, 1, "%").tip("Self-feedback of the modulator"),
            knob("FM Depth", 10, 0.5, 0, 1, "%").row()
                .tip("FM Depth is the modulation of the carrier by the modulator and Cross Mod "
                     "that of the modulator by the carrier"),
            knob("Cross Mod", 11, 0, 0, 1, "%").tip("Modulation of the modulator by the carrier"),
            knob("Env -> FM", 12, 1, 0, 1, "%")
                .tip("Env -> FM is how far the envelope moves FM Depth"),
            knob("Comb Cut", 13, 1000, 20, 20000, "Hz").log_taper().row()
                .tip("Tuning of the comb filter"),
            knob("Comb Res", 14, 0.5, 0, 0.99, "%")
                .tip("Comb Res is the comb's feedback and Comb Damp the high-frequency damping "
                     "in its loop"),
            knob("Comb Damp", 15, 0.5, 0, 1, "%").tip("High damping in the comb loop"),
            knob("Comb Depth", 16, 0, -1, 1, "%")
                .tip("Bipolar depth of the Comb Mod inlet; 0 no modulation"),
            knob("Attack", 17, 10, 3, 5000, "ms").log_taper().row().tip("Envelope attack time"),
            knob("Decay", 18, 500, 3, 5000, "ms").log_taper().tip("Envelope decay time"),
            knob("Sustain", 19, 0.5, 0, 1, "%").tip("Envelope sustain level"),
            knob("Release", 20, 1000, 3, 5000, "ms").log_taper().tip("Envelope release time"),
            knob("A Slope", 21, 0, -1, 1).row()
                .tip("A Slope shapes the attack and DR Slope the decay and release"),
            knob("DR Slope", 22, 0, -1, 1).tip("Shape of the decay and release"),
            knob("Velocity", 23, 0, 0, 1, "%")
                .tip("0 ignores velocity (full level); 1 lets the amplitude follow velocity "
                     "along a musical curve"),
        });
}

// Most knobs here run from 0 to 1 with no unit because they keep the normalized controls of the
// mda DX10, and the real value comes from a curve applied in the voice. Give a knob a range in Hz
// or ms and its default and tip no longer fit that curve. Fine and Gain are the exceptions, in
// cents and as a factor. The flags do not include has_randomizer, although Octave and Fine are
// marked no_random().
Blueprint mda_dx_fm() {
    // The square laws make the defaults hard to read from the number. Ratio 0.842 gives 0.842² ×
    // 40, about 28.4, so the integer part is 28, while half travel gives only 10. LFO Rate 0.414
    // gives 0.414² × 25, about 4.3 Hz. Ratio Fine 0.329 lies below half travel and so is not
    // snapped to a simple fraction. Vibrato is 0 by default, so that LFO rate is heard only after
    // Vibrato is turned up.
    return blueprint(
        "MDA DX FM", 391, {flag::wide_module},
        describe("Two-operator FM synth voice after the mda DX10: one modulator and carrier "
                 "pair with separate carrier and modulator envelopes, LFO vibrato and the "
                 "waveform-richness control, on the DX10's normalized 0-to-1 controls.",
                 voice_roles(),
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            power_button(),
            combo("Octave", 1, 3, OCTAVE_OPTIONS()).no_random().tip("Transposition in octaves"),
            knob("Fine", 2, 0, -100, 100, "ct").no_random().tip("Fine tuning in cents"),
            knob("Ratio", 3, 0.842, 0, 1)
                .tip("The integer part of the modulator-to-carrier ratio, 0 to 40 harmonics "
                     "over its travel on a square law"),
            knob("Ratio Fine", 4, 0.329, 0, 1)
                .tip("The fractional part, which above half travel snaps to 1/4, 1/3, 1/2, 2/3 "
                     "and 3/4"),
            knob("Waveform", 5, 0.447, 0, 1).row()
                .tip("Waveform reshapes the carrier toward brighter waves and also scales the "
                     "note-on level slightly"),
            knob("Mod Init", 6, 0.23, 0, 1)
                .tip("Mod Init is the FM depth at note-on, which falls at the Mod Dec rate "
                     "toward Mod Sus and releases at Mod Rel"),
            knob("Mod Thru", 7, 0, 0, 1)
                .tip("Mod Thru mixes the raw modulator into the output and Vibrato is the "
                     "LFO-to-pitch depth, both on square laws"),
            knob("Vibrato", 8, 0, 0, 1).tip("LFO-to-pitch depth, on a square law"),
            knob("LFO Rate", 9, 0.414, 0, 1).tip("LFO Rate spans 0 to 25 Hz on a square law"),
            knob("Attack", 10, 0, 0, 1).row().tip("Carrier attack; 0 is instant"),
            knob("Decay", 11, 0.65, 0, 1).tip("Carrier decay; above 0.98 the level holds"),
            knob("Release", 12, 0.441, 0, 1).tip("Carrier release"),
            knob("Gain", 13, 1, 0, 2, "x").tip("Output level"),
            knob("Mod Dec", 14, 0.8, 0, 1).row()
                .tip("Rate at which the FM depth falls toward Mod Sus"),
            knob("Mod Sus", 15, 0.05, 0, 1).tip("FM depth held while the note sustains"),
            knob("Mod Rel", 16, 0.8, 0, 1).tip("Release of the FM depth"),
            knob("Mod Vel", 17, 0.9, 0, 1).tip("The velocity-to-FM-depth amount"),
        });
}

// Octave has its own five-entry list here, and its default index 2 selects "0". The voices that
// use OCTAVE_OPTIONS() have index 3 as default, and that index in this list would be "+1", so list
// and default must be changed together. Some settings are taken only at note-on: the second
// oscillator's level from OSC Mix, and the half-cycle lock used for pulse width. A held note does
// not follow those until it is played again.
Blueprint mda_jx_sn() {
    // Several 0 to 1 knobs have a meaning split at the centre. Vibrato at 0.65 is above 0.5, so
    // the default is LFO vibrato and not pulse-width modulation. OSC Fine at 0.25 is halfway down
    // from the centre, and on the cubic law that is (-0.5)³ × 50, about -6 cents, added to the -7
    // semitones of OSC Tune. LFO Rate at 0.81 on its exponential span from 0.02 to 20 Hz comes to
    // a little over 5 Hz. VCF Env starts negative, so the envelope pulls the cutoff down.
    return blueprint(
        "MDA JX SN", 392, {flag::wide_module},
        describe("Two-oscillator virtual-analog voice after the mda JX10: two band-limited saws "
                 "(the second detunable, with pulse-width modulation), noise, a resonant "
                 "state-variable filter with its own envelope and velocity, LFO and keyboard "
                 "tracking, and an amplitude envelope.",
                 voice_roles(),
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            power_button(),
            combo("Octave", 1, 2, {"-2", "-1", "0", "+1", "+2"}).no_random()
                .tip("Transposition in octaves"),
            knob("Fine", 2, 0, -100, 100, "ct").no_random().tip("Fine tuning in cents"),
            knob("OSC Mix", 3, 1, 0, 1, "%")
                .tip("OSC Mix runs from oscillator 1 alone (0) to an even mix of both (1), the "
                     "second oscillator's level taken at note-on"),
            knob("Noise", 4, 0, 0, 1, "%").tip("White noise into the filter on a square law"),
            knob("OSC Tune", 5, -7, -24, 24, "st").integer().row()
                .tip("OSC Tune is the second oscillator's detune in semitones (the default -7 "
                     "is a fifth below) and OSC Fine its fine detune of ±50 cents on a cubic "
                     "law, with small steps near the centre and large ones toward the ends"),
            knob("OSC Fine", 6, 0.25, 0, 1)
                .tip("Fine detune of the second oscillator, up to 50 cents either way"),
            knob("Vibrato", 7, 0.65, 0, 1)
                .tip("Vibrato above its centre is LFO vibrato depth and below it pulse-width "
                     "modulation depth (the second oscillator locked half a cycle away at "
                     "note-on), with neither at the centre"),
            knob("LFO Rate", 8, 0.81, 0, 1)
                .tip("LFO Rate spans 0.02 to 20 Hz on an exponential law and drives both "
                     "Vibrato and VCF LFO"),
            knob("VCF Freq", 9, 0.9, 0, 1, "%").row()
                .tip("The cutoff base, which follows the keyboard"),
            knob("VCF Reso", 10, 0.6, 0, 1, "%")
                .tip("VCF Reso at full makes the filter oscillate within bounds"),
            knob("VCF Env", 11, -76, -100, 100, "%").tip("Filter envelope amount, -100 to 100"),
            knob("VCF LFO", 12, 0, 0, 1, "%").tip("LFO amount on the cutoff"),
            knob("VCF Vel", 13, 0, -100, 100, "%")
                .tip("Filter velocity amount, -100 to 100; below -90 off"),
            knob("VCF Att", 14, 0.9, 0, 1).row().tip("Filter envelope attack"),
            knob("VCF Dec", 15, 0.89, 0, 1).tip("Filter envelope decay"),
            knob("VCF Sus", 16, 0.9, 0, 1).tip("On a square law"),
            knob("VCF Rel", 17, 0.73, 0, 1).tip("Filter envelope release"),
            knob("ENV Att", 18, 0, 0, 1).row()
                .tip("ENV Att 0 is instant and ENV Rel at its minimum is an extra-fast release. "
                     "Amplitude velocity always follows a 36 dB instrument curve. V/Oct 0 V is "
                     "A4, and the pitch follows V/Oct continuously, both oscillators and the "
                     "filter together"),
            knob("ENV Dec", 19, 0.5, 0, 1).tip("Amplitude envelope decay"),
            knob("ENV Sus", 20, 1, 0, 1).tip("Amplitude envelope sustain"),
            knob("ENV Rel", 21, 0.71, 0, 1)
                .tip("Amplitude envelope release; the minimum is an extra-fast release"),
            knob("Gain", 22, 1, 0, 2, "x").tip("Output level"),
        });
}

// Mode swaps two pairs of knobs in the same two cells: Feed (0) shows Harmo and FB, Super (1)
// shows Mix and Detune. Each pair shares its in_slot() number and has opposite show() values, so
// exactly one knob of each pair is visible. A third oscillator circuit would need knobs for slots
// 1 and 2 whose show() lists hold its index, or those cells would have nothing to show.
Blueprint pi_mini() {
    // Vel is described separately from voice_roles() because it goes to both envelopes through Amp
    // Vel and Flt Vel. Both start at 0, so velocity changes nothing until one is raised. FB is
    // limited to ±0.99 because it is a feedback gain, and a magnitude of 1 or more would keep the
    // loop from dying away. Filt Env and Filt KBT are bipolar: below 0 the envelope or the
    // keyboard pulls the cutoff down. Filt Drive starts at its minimum of 1, so it can only add
    // level into the ladder.
    return blueprint(
        "Pi Mini", 352, {flag::has_randomizer, flag::wide_module},
        describe("Compact voice with two selectable oscillator circuits, Feed (a "
                 "self-resonating comb filter used as a feedback oscillator) and Super (a "
                 "detuned supersaw cluster), into a four-pole transistor ladder filter, with "
                 "amplitude and filter envelopes.",
                 {
                     {"V/Oct", "pitch, 1 V per octave"},
                     {"Gate", "triggers both envelopes"},
                     {"Vel", "velocity for the two envelopes, scaled by Amp Vel and Flt Vel"},
                 },
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            power_button(),
            combo("Mode", 1, 0, {"Feed", "Super"}).no_random()
                .tip("Oscillator circuit: Feed comb oscillator or Super saw cluster"),
            combo("Octave", 2, 3, OCTAVE_OPTIONS()).row().no_random()
                .tip("Transposition in octaves"),
            knob("Tune", 3, 0, -12, 12, "st").integer().no_random()
                .tip("Transposition in semitones"),
            knob("Fine", 4, 0, -100, 100, "ct").no_random().tip("Fine tuning in cents"),
            knob("Harmo", 5, 1, 0.1, 10, "x").show("Mode", {0}).in_slot(1)
                .tip("Harmonic multiplier of the comb's tracking frequency"),
            knob("Mix", 6, 0.5, 0, 1, "%").show("Mode", {1}).in_slot(1)
                .tip("Centre saw against the detuned side saws"),
            knob("FB", 7, 0.5, -0.99, 0.99, "%").show("Mode", {0}).in_slot(2)
                .tip("Bipolar feedback of the comb"),
            knob("Detune", 8, 0.2, 0, 1, "%").show("Mode", {1}).in_slot(2)
                .tip("Spread of the side saws"),
            knob("Amp Att", 9, 10, 3, 5000, "ms").log_taper().row()
                .tip("Amplitude envelope attack"),
            knob("Amp Dec", 10, 100, 3, 5000, "ms").log_taper().tip("Amplitude envelope decay"),
            knob("Amp Sus", 11, 0.5, 0, 1, "%").tip("Amplitude envelope sustain"),
            knob("Amp Rel", 12, 200, 3, 5000, "ms").log_taper().tip("Amplitude envelope release"),
            knob("Amp Vel", 13, 0, 0, 1, "%").tip("Velocity sensitivity of the amplitude envelope"),
            knob("Filt Cut", 14, 1000, 20, 20000, "Hz").log_taper().row()
                .tip("Ladder filter cutoff"),
            knob("Filt Res", 15, 0, 0, 0.99, "%").tip("Ladder filter resonance"),
            knob("Filt Env", 16, 0.5, -1, 1, "%").tip("Bipolar filter envelope amount"),
            knob("Filt KBT", 17, 0, -1, 1, "%").tip("Bipolar keyboard tracking of the cutoff"),
            knob("Filt Drive", 18, 1, 1, 10, "x").tip("The input drive into the ladder"),
            knob("Flt Att", 19, 10, 3, 5000, "ms").log_taper().row().tip("Filter envelope attack"),
            knob("Flt Dec", 20, 100, 3, 5000, "ms").log_taper().tip("Filter envelope decay"),
            knob("Flt Sus", 21, 0.5, 0, 1, "%").tip("Filter envelope sustain"),
            knob("Flt Rel", 22, 200, 3, 5000, "ms").log_taper().tip("Filter envelope release"),
            knob("Flt Vel", 23, 0, 0, 1, "%").tip("Velocity sensitivity of the filter envelope"),
            knob("HP Track", 24, 0.5, 0, 1, "%").row()
                .tip("A pitch-tracked high-pass that removes low-end mud"),
            knob("Gain", 25, 1, 0, 2, "x").tip("Output level"),
        });
}

// A note here is only its rising edge. There are no sustain or release controls because the end of
// the gate does nothing, so the length of the sound is set by Decay alone. The role text passed to
// voice_roles() states this in place of the default wording. There is also no Gain knob among the
// controls, unlike the other voices here.
Blueprint ping_synth() {
    // The Wave tip refers to options by index, 0 to 3 pitched and 4 to 5 noise, so a new pitched
    // wave inserted before "White" makes that text wrong and shifts the indices after it. Curve
    // bends the fall without moving its end: at 0 the default 500 ms Decay reaches half level
    // after 250 ms, below 0 it is still louder than that, and above 0 it is already quieter.
    // Retrig starts off, so the oscillator phase differs from ping to ping.
    return blueprint(
        "Ping Synth", 394, {flag::has_randomizer},
        describe("Minimal percussive voice: one oscillator into one decay envelope; every gate "
                 "fires a one-shot ping.",
                 voice_roles("every rising edge fires a ping; the end of the gate is ignored"),
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            power_button(),
            combo("Octave", 1, 2, {"-2", "-1", "0", "+1", "+2"}).no_random()
                .tip("Transposition in octaves"),
            knob("Tune", 2, 0, -24, 24, "st").no_random().tip("Transposition in semitones"),
            knob("Fine", 3, 0, -100, 100, "ct").no_random().tip("Fine tuning in cents"),
            combo("Wave", 4, 0, {"Sine", "Triangle", "Saw", "Square", "White", "Pink"}).row()
                .tip("Wave options 0 to 3 are band-limited pitched waves and options 4 and 5 "
                     "are noise, each voice with its own noise stream, for which V/Oct and "
                     "Retrig have no effect"),
            knob("Decay", 5, 500, 3, 5000, "ms").log_taper()
                .tip("The fall from full level to silence"),
            knob("Curve", 6, 0, -1, 1)
                .tip("Curve below 0 keeps the level up and falls late, 0 falls linearly, and "
                     "above 0 falls quickly and then tails off slowly"),
            toggle("Retrig", 7, 0)
                .tip("Retrig on resets the oscillator phase at every gate, off lets it run free "
                     "across notes (the envelope always restarts)"),
        });
}

// Some controls act on a ringing string and others wait for the next pluck. The tone of Damper and
// the Pickup Pos respond at once, while the ring time and the tuning compensation are fixed when
// the string is plucked. Turning Damper during a note therefore changes its colour but not its
// length. The falling gate matters here, so the gate role is passed in place of the default text.
Blueprint plank_bass() {
    // The burst is one period of noise, so its length follows the pitch: about 18 ms at 55 Hz and
    // 9 ms at 110 Hz. Pick Pos and Pickup Pos stop at 0.5 because a point beyond the middle
    // mirrors one on the near side. Decay is in seconds but Release in milliseconds, so 0.7 and 40
    // are far apart: 700 ms against 40 ms. With Damper at 0.3 a note rings for less than the Decay
    // value, which holds for a fully open damper.
    return blueprint(
        "Plank Bass", 395, {flag::has_randomizer},
        describe("Plucked electric bass on an extended Karplus-Strong string: each pluck "
                 "injects one period of shaped noise into a tuned feedback line with a damper, "
                 "pick and pickup positions, and the falling gate chokes the string.",
                 voice_roles("a rising edge plucks, a falling one chokes the string"),
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            power_button(),
            combo("Octave", 1, 3, OCTAVE_OPTIONS()).no_random().tip("Transposition in octaves"),
            knob("Tune", 2, 0, -24, 24, "st").no_random().tip("Transposition in semitones"),
            knob("Fine", 3, 0, -100, 100, "ct").no_random().tip("Fine tuning in cents"),
            knob("Damper", 4, 0.3, 0, 1).row()
                .tip("Damper changes the tone at once, while the ring time and the tuning "
                     "compensation that it implies are set per pluck (low is dark and short, "
                     "high bright and singing)"),
            knob("Shape", 5, 0.3, 0, 1).tip("The pick hardness"),
            knob("Pick Pos", 6, 0.28, 0.02, 0.5)
                .tip("Pluck point as a fraction of the string; 0.5 is the middle"),
            knob("Pickup Pos", 7, 0.35, 0.05, 0.5)
                .tip("Pickup point as a fraction of the string; responds at once"),
            knob("Decay", 8, 0.7, 0.05, 8, "s").log_taper().row()
                .tip("The ring time to -60 dB at a fully open damper"),
            knob("Release", 9, 40, 5, 500, "ms").log_taper()
                .tip("The choke time when the gate falls"),
            knob("Gain", 10, 1, 0, 2, "x").tip("Output level"),
        });
}

// As in Acoustic Loom, show() holds indices into the Model list and in_slot() lets controls of
// different models share a cell. Basic and Sitar use just Ring (6) and Gain (8). Stiff fills slots
// 1 to 5 with 4, 7, 9, 11 and 13, and Twang slots 1 to 4 with 5, 7, 10 and 12. Ring and Gain are
// declared three times because they move to a later slot when a model has more knobs. Keep the
// ranges and defaults of the copies equal.
Blueprint string_loom() {
    // Sustain is a narrow trim of the loop gain: the default 0.833333 gives 0.97 + 0.03 × 0.833333
    // = 0.995, 0 gives 0.97 and 1 gives 1.0. Loop loss is applied on each trip round the string,
    // so these small differences change the ring time greatly. Basic and Sitar have no Sustain
    // knob. Ring works at the other end of the note, blending between damping at the falling gate
    // and letting the string ring on.
    return blueprint(
        "String Loom", 370, {flag::has_randomizer, flag::param_overflow},
        describe("Four plucked strings after the STK Karplus-Strong family behind one Model "
                 "selector: Basic (the reference pluck), Stiff (stretched, inharmonic partials "
                 "and a movable pickup), Sitar (each note slightly detuned, a string that "
                 "glides, a noisy attack) and Twang (a commuted-synthesis string).",
                 voice_roles("a rising edge plucks the string, a falling one damps it"),
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            combo("Model", 0, 0, {"Basic", "Stiff", "Sitar", "Twang"}).no_random()
                .tip("String model"),
            combo("Octave", 1, 3, OCTAVE_OPTIONS()).no_random().tip("Transposition in octaves"),
            knob("Tune", 2, 0, -12, 12, "st").integer().tip("Transposition in semitones"),
            knob("Fine", 3, 0, -100, 100, "ct").tip("Fine tuning in cents"),
            knob("Pickup Position", 4, 0.4, 0, 1).show("Model", {1}).in_slot(1).row()
                .tip("Pickup point along the string"),
            knob("Pluck Position", 5, 0.4, 0, 1).show("Model", {3}).in_slot(1)
                .tip("Pluck point along the string"),
            knob("Ring", 6, 0, 0, 1, "%").show("Model", {0, 2}).in_slot(1)
                .tip("Release blend: 0 the model damps, 1 the string rings on"),
            knob("Sustain", 7, 0.833333, 0, 1, "%").show("Model", {1, 3}).in_slot(2)
                .tip("Sustain sets the loop gain to 0.97 + 0.03 × value"),
            knob("Gain", 8, 1, 0, 2).show("Model", {0, 2}).in_slot(2).tip("Output level"),
            knob("Stretch", 9, 0.9999, 0, 1).show("Model", {1}).in_slot(3)
                .tip("Stretch stretches the partials sharp"),
            knob("Ring", 10, 0, 0, 1, "%").show("Model", {3}).in_slot(3)
                .tip("Release blend: 0 the model damps, 1 the string rings on"),
            knob("Ring", 11, 0, 0, 1, "%").show("Model", {1}).in_slot(4)
                .tip("Release blend: 0 the model damps, 1 the string rings on"),
            knob("Gain", 12, 1, 0, 2).show("Model", {3}).in_slot(4).tip("Output level"),
            knob("Gain", 13, 1, 0, 2).show("Model", {1}).in_slot(5).tip("Output level"),
        });
}

// Decay belongs to the filter envelope alone, and no control sets the amplitude envelope, so its
// times cannot be changed from the panel. Accent sets only how strong the accent is. What triggers
// it is a high velocity at the Vel inlet, so the knob does nothing audible on soft notes.
Blueprint kv5_acid() {
    // Gain has number 6 but stands last, after Decay with 10. KV5 Beast uses the same names,
    // ranges, defaults and numbers for 1 to 10, so an edit to one of these controls here usually
    // belongs there as well. Resonance stops at 0.99, just short of full scale. Cutoff ends at
    // 2500 Hz, and Env Mod sweeps the filter from the point set there.
    return blueprint(
        "KV5 Acid", 351, {flag::has_randomizer},
        describe("Acid bass voice: a saw or square oscillator driven into an aggressive "
                 "four-pole diode ladder filter with a decaying filter envelope and a built-in "
                 "accent circuit.",
                 {
                     {"V/Oct", "pitch, 1 V per octave"},
                     {"Gate", "triggers the amplitude and filter envelopes"},
                     {"Vel", "velocity; high velocities trigger the accent circuit"},
                 },
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            power_button(),
            combo("Waveform", 1, 0, {"Saw", "Square"}).tip("Oscillator wave"),
            combo("Octave", 2, 3, OCTAVE_OPTIONS()).row().no_random()
                .tip("Transposition in octaves"),
            knob("Tune", 3, 0, -24, 24, "st").no_random().tip("Transposition in semitones"),
            knob("Fine", 4, 0, -100, 100, "ct").no_random().tip("Fine tuning in cents"),
            knob("Accent", 5, 0.5, 0, 1, "%").tip("Intensity of the accent circuit"),
            knob("Cutoff", 7, 500, 20, 2500, "Hz").log_taper().row().tip("Diode ladder cutoff"),
            knob("Resonance", 8, 0.5, 0, 0.99, "%")
                .tip("Filter resonance; raising it also lowers the bass"),
            knob("Env Mod", 9, 0.5, 0, 1, "%")
                .tip("Env Mod is how far the filter envelope sweeps the cutoff and Decay that "
                     "envelope's decay time"),
            knob("Decay", 10, 1000, 10, 3000, "ms").log_taper().tip("Decay of the filter envelope"),
            knob("Gain", 6, 1, 0, 2, "x").tip("Output level"),
        });
}

// Oscillator 1 keeps the plain names and the numbers 1 to 4 from KV5 Acid, and the additions take
// 11 to 21: the second oscillator 11 to 14, Mix 15 and the LFO 16 to 21. The list is arranged by
// panel group instead, so Mix (15) stands directly after the power button. A new control needs a
// number not used in this list, wherever its line is placed.
Blueprint kv5_beast() {
    // LFO Rate and LFO Division name "LFO Sync" in show() although it is declared after them, so
    // the link is by name and renaming the toggle means changing both. Sync starts at 0, so the
    // free rate of 1 Hz is what is shown first. The default of LFO Division, 10, is an index into
    // TEMPO_DIVISIONS(), so it moves if that list is reordered. Full LFO Depth is ±3 octaves, a
    // factor of 8: around a 500 Hz cutoff that spans 62.5 to 4000 Hz, beyond the knob's own 2500
    // Hz top.
    return blueprint(
        "KV5 Beast", 364, {flag::has_randomizer, flag::wide_module},
        describe("KV5 Acid with two independent oscillators (each with its own waveform, "
                 "octave, tune and fine) blended by an equal-power mix, and a syncable LFO on "
                 "the cutoff.",
                 {
                     {"V/Oct", "pitch, 1 V per octave"},
                     {"Gate", "triggers the envelopes; restarts the LFO with LFO Retrig"},
                     {"Vel", "velocity; high velocities trigger the accent circuit"},
                 },
                 {{"Out", "audio output"}}),
        voice_inlets(),
        {audio("Out")},
        {
            power_button().row(),
            knob("Mix", 15, 0, -1, 1)
                .tip("Mix at -1 plays oscillator 1 only, at +1 oscillator 2 only, at 0 both"),
            knob("Accent", 5, 0.5, 0, 1, "%").tip("Intensity of the accent circuit"),
            combo("Waveform", 1, 0, {"Saw", "Square"}).row().tip("Wave of oscillator 1"),
            combo("Octave", 2, 3, OCTAVE_OPTIONS()).no_random().tip("Octave of oscillator 1"),
            knob("Tune", 3, 0, -24, 24, "st").no_random()
                .tip("Tuning of oscillator 1 in semitones"),
            knob("Fine", 4, 0, -100, 100, "ct").no_random().tip("Fine tuning of oscillator 1"),
            combo("Waveform 2", 11, 0, {"Saw", "Square"}).row().tip("Wave of oscillator 2"),
            combo("Octave 2", 12, 3, OCTAVE_OPTIONS()).no_random().tip("Octave of oscillator 2"),
            knob("Tune 2", 13, 0, -24, 24, "st").no_random()
                .tip("Tuning of oscillator 2 in semitones"),
            knob("Fine 2", 14, 0, -100, 100, "ct").no_random().tip("Fine tuning of oscillator 2"),
            knob("Cutoff", 7, 500, 20, 2500, "Hz").log_taper().row().tip("Diode ladder cutoff"),
            knob("Resonance", 8, 0.5, 0, 0.99, "%")
                .tip("Filter resonance; raising it also lowers the bass"),
            knob("Env Mod", 9, 0.5, 0, 1, "%").tip("How far the filter envelope sweeps the cutoff"),
            knob("Decay", 10, 1000, 10, 3000, "ms").log_taper().tip("Decay of the filter envelope"),
            knob("Gain", 6, 1, 0, 2, "x").tip("Output level"),
            combo("LFO Wave", 16, 0, {"Sine", "Triangle", "Saw", "Square"}).row()
                .tip("Wave of the cutoff LFO"),
            knob("LFO Rate", 17, 1, 0.01, 100, "Hz").log_taper().show("LFO Sync", {0}).in_slot(30)
                .tip("Free rate of the cutoff LFO"),
            combo("LFO Division", 18, 10, TEMPO_DIVISIONS()).show("LFO Sync", {1}).in_slot(30)
                .tip("Tempo division of the cutoff LFO"),
            toggle("LFO Sync", 19, 0, {"Free", "Sync"})
                .tip("LFO Sync Free shows LFO Rate and Sync shows LFO Division in the same "
                     "cell, locking the LFO to the master tempo"),
            toggle("LFO Retrig", 20, 1, {"Free", "Retrig"})
                .tip("LFO Retrig restarts the LFO cycle at every rising gate"),
            knob("LFO Depth", 21, 0, 0, 1, "%")
                .tip("LFO Depth at full swings the cutoff by ±3 octaves, the reach of the "
                     "filter envelope"),
        });
}

// The wavetable loops without a seam because an inverse FFT yields a signal that is periodic over
// its own length, so the last sample leads into the first. Random phases keep the harmonics from
// lining up into a pulse. Two renders with different phases but the same magnitudes give left and
// right the same timbre and a wide image, which is why there are two outlets, each with its own
// role.
Blueprint vedari_rez() {
    // Bandwidth is in cents, so its width in Hz grows with the harmonic when Bw Scale is 1. On a
    // 110 Hz note the default 40 cents is about 2.6 Hz wide at the fundamental and about 26 Hz at
    // the tenth harmonic. Lowering Bw Scale narrows the upper bands and leaves the highs less
    // blurred. The Profile default, index 2, is Choir, not the first entry. Velocity is numbered
    // 11 but stands beside Gain, so the next free number is 12.
    return blueprint(
        "Vedari Rez", 337, {flag::has_randomizer},
        describe("Stereo ensemble pad by the PADsynth method: every harmonic of a chosen "
                 "spectral profile is spread into a Gaussian band, every frequency takes a "
                 "random phase, and a single large inverse FFT renders a long, seamlessly "
                 "looping wavetable; left and right are two independent renders of the same "
                 "spectrum.",
                 voice_roles(),
                 {{"L", "left audio output"}, {"R", "right audio output"}}),
        voice_inlets(),
        stereo_ports(),
        {
            power_button(),
            knob("Tune", 1, 0, -24, 24, "st").no_random().tip("Transposition in semitones"),
            knob("Gain", 2, 1, 0, 2, "x").tip("Output level"),
            knob("Velocity", 11, 0, 0, 1, "%")
                .tip("0 ignores velocity (full level); 1 lets the amplitude follow velocity "
                     "along a musical curve"),
            combo("Profile", 3, 2, {"Saw", "Odd", "Choir", "Bright", "Dark"}).row()
                .tip("Profile Saw is the full 1/n series, Odd the hollow odd series, Choir a "
                     "formant-shaped vocal spectrum, Bright a slow roll-off and Dark a fast one"),
            knob("Bandwidth", 4, 40, 1, 120, "ct").log_taper()
                .tip("Each harmonic's band width in cents"),
            knob("Bw Scale", 5, 1, 0, 2, "x")
                .tip("Bw Scale sets how that width grows along the series (1 is proportional to "
                     "frequency, lower keeps the highs focused)"),
            knob("Stretch", 6, 0, 0, 1, "%")
                .tip("Stretch moves the overtones from harmonic (0) toward a stretched, "
                     "inharmonic series (1)"),
            knob("Attack", 7, 400, 3, 8000, "ms").log_taper().row().tip("Envelope attack time"),
            knob("Decay", 8, 1000, 3, 8000, "ms").log_taper().tip("Envelope decay time"),
            knob("Sustain", 9, 0.8, 0, 1, "%").tip("Envelope sustain level"),
            knob("Release", 10, 800, 3, 8000, "ms").log_taper().tip("Envelope release time"),
        });
}

}  // namespace

// Unlike catalogue_sequencers(), which returns its blueprints side by side, this returns a vector
// with one element: the "Synths" subcategory, which holds the thirteen voices. A new voice goes
// inside the inner braces. Placed in the outer ones it would become a sibling of the subcategory.
// The builders have internal linkage, so one that is not called here cannot be reached from
// another file.
std::vector<CatalogueItem> catalogue_synths() {
    // The inner order is written by hand and follows neither the numbers given to blueprint() nor
    // strict alphabetical order, as the two KV5 voices stand between String Loom and Vedari Rez.
    return {
        subcategory("Synths", {
            acoustic_loom(),
            beer_bottle(),
            copper_chime(),
            cyan_bell(),
            mda_dx_fm(),
            mda_jx_sn(),
            pi_mini(),
            ping_synth(),
            plank_bass(),
            string_loom(),
            kv5_acid(),
            kv5_beast(),
            vedari_rez(),
        }),
    };
}

}  // namespace duderev::catalogue
