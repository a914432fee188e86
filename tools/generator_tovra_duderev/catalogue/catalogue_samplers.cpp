// Samplers: the sample players.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// Builds the whole description in one expression: name, number, flags, help text, inlets, outlets,
// then parameters. The inlet and outlet names are written twice, once with their help text and
// once in the typed port lists. Both copies here use the same spelling and order, so a port that
// is renamed, added or moved has to change in both places.
Blueprint looping_sampler() {
    // The number after each parameter name is separate from its place in the list: Crossfade
    // carries 17 yet sits between Direction (11) and Sample Start (12). Numbers 0 to 17 are each
    // used once, so a new parameter needs 18, wherever it is listed. Low Key and High Key bound
    // each other by display name, so renaming one means editing the other's limit too. Their
    // defaults, 0 and 127, span the full range, and 60 with 60 leaves a single note. Combo
    // defaults count from zero, so Track starts on its second option, "Track", and Playback on
    // "Loop".
    return blueprint(
        "Looping Sampler", 122, {flag::force_poly, flag::has_randomizer, flag::extra_width_col},
        describe("Polyphonic sample player that loops the sample seamlessly while the gate is "
                 "held (or plays it once), with key range, keyboard tracking, start-point "
                 "modulation and a loop de-click crossfade.",
                 {
                     {"V/Oct", "pitch, 1 V per octave"},
                     {"Pitch Mod", "playback-rate modulation, scaled by Pitch Depth"},
                     {"Gate", "plays the sample; Loop keeps looping while it is held"},
                     {"Start Mod", "start-point modulation, scaled by Start Depth"},
                 },
                 {
                     {"L", "left audio output"},
                     {"R", "right audio output"},
                     {"SMP", "sample link: audio and playhead state for a waveform display"},
                 }),
        {control("V/Oct"), control("Pitch Mod"), control("Gate"), control("Start Mod")},
        {audio("L"), audio("R"), smp("SMP")},
        {
            combo("Octave", 0, 3, OCTAVE_OPTIONS()).no_random().tip("Transposition in octaves"),
            knob("Tune", 1, 0, -12, 12, "st").no_random().tip("Transposition in semitones"),
            knob("Fine", 2, 0, -100, 100, "ct").no_random().tip("Fine tuning in cents"),
            knob("Pitch Depth", 3, 0, 0, 1, "%").log_taper()
                .tip("Depth of the Pitch Mod inlet; full depth sweeps about four octaves up"),
            knob("Gain", 4, 0.4, 0, 2).row().tip("Output level"),
            knob("Pan", 5, 0, -1, 1, "%").tip("Pan runs from -1 (left) to +1 (right)"),
            knob("Root Note", 6, 60, 0, 127).integer()
                .tip("The MIDI note at which the sample was recorded"),
            knob("Low Key", 7, 0, 0, 127).integer().at_most("High Key")
                .tip("Lowest note the sampler answers"),
            knob("High Key", 8, 127, 0, 127).integer().at_least("Low Key")
                .tip("Highest note the sampler answers"),
            combo("Track", 9, 1, {"Free", "Track"}).row()
                .tip("Track Free plays at a fixed pitch and Track follows the keyboard"),
            combo("Playback", 10, 0, {"Loop", "Shot"})
                .tip("Playback Loop loops while the gate is held and Shot plays through once"),
            combo("Direction", 11, 0, {"Normal", "Reverse"})
                .tip("Direction Reverse plays from end to start in both playback modes"),
            knob("Crossfade", 17, 0, 0, 100, "ms")
                .tip("The length of a crossfade from the end of the loop into its start that "
                     "removes the click at the loop point (the whole file counts as the loop "
                     "when the file has no loop points"),
            knob("Sample Start", 12, 0, 0, 1, "%").row().tip("Start point in the sample"),
            knob("Start Depth", 16, 0, -1, 1, "%").tip("Depth of the Start Mod inlet"),
            knob("Start Random", 13, 0, 0, 1, "%")
                .tip("Random offset of the start point at each note"),
            combo("Quality", 14, 0, {"High", "Super"})
                .tip("Quality Super is the costlier interpolation with less aliasing"),
            file_picker("Sample", 15, QString()).row().tip("The sample file to play"),
        });
}

// Follows the same layout as the looping sampler but without the forced polyphony flag, and with
// three more control inlets for grain position, density and playhead speed. Each modulation inlet
// has a matching depth knob that starts at 0, so patching a cable changes nothing until that depth
// is raised. Start Depth and Speed Depth run from -1 to 1 and can invert their modulation, while
// the pitch, position and density depths run only from 0 to 1.
Blueprint vidizi_zozizur() {
    // Density and Size together decide how far the grains overlap. At the defaults, 10 grains per
    // second of 100 ms each add up to 1 second of grain per second, so on average one grain sounds
    // at a time; 64 per second at 500 ms gives about 32 at once. Numbers 0 to 17 are each used
    // once but not listed in order: Start Depth (16) and Speed Depth (17) stand before Quality
    // (14) and Sample (15). Keep a parameter's number when moving it to another row, and give a
    // new one 18.
    return blueprint(
        "Vidizi Zozizur", 293, {flag::has_randomizer, flag::wide_module},
        describe("Granular sampler: overlapping short grains read from the loaded sample around "
                 "a moving playhead, with jitter of grain timing, pitch and level, for "
                 "time-stretched stereo textures.",
                 {
                     {"V/Oct", "pitch, 1 V per octave"},
                     {"Pitch Mod", "playback-rate modulation, scaled by Pitch Depth"},
                     {"Gate", "starts the grain emission"},
                     {"Start Mod", "playhead base position, scaled by Start Depth"},
                     {"Pos Mod", "grain scatter around the playhead, scaled by Pos Depth"},
                     {"Dens Mod", "exponential density change, scaled by Dens Depth"},
                     {"Speed Mod", "playhead speed change, scaled by Speed Depth"},
                 },
                 {
                     {"L", "left audio output"},
                     {"R", "right audio output"},
                     {"SMP", "sample link: audio and playhead state for a waveform display"},
                 }),
        {control("V/Oct"), control("Pitch Mod"), control("Gate"), control("Start Mod"),
         control("Pos Mod"), control("Dens Mod"), control("Speed Mod")},
        {audio("L"), audio("R"), smp("SMP")},
        {
            combo("Octave", 0, 3, OCTAVE_OPTIONS()).no_random().tip("Transposition in octaves"),
            knob("Tune", 1, 0, -12, 12, "st").no_random().tip("Transposition in semitones"),
            knob("Fine", 2, 0, -100, 100, "ct").no_random().tip("Fine tuning in cents"),
            knob("Pitch Depth", 3, 0, 0, 1, "%").log_taper()
                .tip("Depth of the Pitch Mod inlet; full depth sweeps about four octaves up"),
            knob("Speed", 4, 1, -2, 2).row()
                .tip("Speed is the playhead's speed and direction (negative plays backwards, 0 "
                     "freezes it), and Speed Mod scaled by Speed Depth shifts it by up to ±2 "
                     "per ±1 V at full depth"),
            knob("Start", 5, 0, 0, 1, "%").tip("Base position of the playhead in the sample"),
            knob("Density", 6, 10, 1, 64)
                .tip("Density is grains per second and Size each grain's length"),
            knob("Size", 7, 100, 10, 500, "ms").tip("Length of each grain"),
            knob("Time Jit", 8, 0, 0, 1, "%").row().tip("Random emission time of each grain"),
            knob("Freq Jit", 9, 0, 0, 1, "%").tip("Random pitch of each grain"),
            knob("Amp Jit", 10, 0, 0, 1, "%").tip("Random level of each grain"),
            knob("Gain", 11, 0.4, 0, 2).tip("Output level"),
            knob("Pos Depth", 12, 0, 0, 1, "%").row().tip("Depth of the Pos Mod inlet"),
            knob("Dens Depth", 13, 0, 0, 1, "%").tip("Depth of the Dens Mod inlet"),
            knob("Start Depth", 16, 0, -1, 1, "%").tip("Depth of the Start Mod inlet"),
            knob("Speed Depth", 17, 0, -1, 1, "%").tip("Depth of the Speed Mod inlet"),
            combo("Quality", 14, 0, {"High", "Super"})
                .tip("Interpolation: Super is costlier with less aliasing"),
            file_picker("Sample", 15, QString()).row().tip("The sample file to play"),
        });
}

// Differs from the looping sampler in that V/Oct only chooses whether a note fires, so the pitch
// comes from Octave, Tune, Fine and the Pitch Mod inlet. One Play Key therefore replaces the low
// and high key pair, and there is no tracking switch. The envelope is part of the module, which is
// why attack, hold, decay and curve parameters appear here and in neither of the other samplers.
Blueprint shot_sampler() {
    // The envelope times add up: the defaults of 1, 0 and 200 ms give a hit of 201 ms, and the
    // maxima of 500, 2000 and 4000 ms give 6.5 seconds. Vel Sense starts at 0, so a patched Vel
    // inlet has no effect until it is raised. Numbers 0 to 18 are each used once, with Sample (15)
    // listed last after Response (18), so the next free number is 19. Tune and Fine together reach
    // 13 semitones either way, 12 from Tune and 1 from the 100 cents of Fine.
    return blueprint(
        "Shot Sampler", 354,
        {flag::force_poly, flag::has_randomizer, flag::wide_module, flag::extra_width_col},
        describe("One-shot sampler for drums and single hits with a complete voice inside: a "
                 "sample player on one key, an attack-hold-decay envelope and a velocity-aware "
                 "amplifier.",
                 {
                     {"V/Oct", "selects whether a note is the Play Key; never changes the pitch"},
                     {"Pitch Mod", "playback-rate modulation, scaled by Pitch Depth"},
                     {"Gate", "fires the hit"},
                     {"Start Mod", "start-point modulation, scaled by Start Depth"},
                     {"Vel", "velocity; unpatched plays at full strength"},
                 },
                 {
                     {"L", "left audio output"},
                     {"R", "right audio output"},
                     {"SMP", "sample link: audio and playhead state for a waveform display"},
                 }),
        {control("V/Oct"), control("Pitch Mod"), control("Gate"), control("Start Mod"),
         control("Vel")},
        {audio("L"), audio("R"), smp("SMP")},
        {
            combo("Octave", 0, 3, OCTAVE_OPTIONS()).no_random().tip("Transposition in octaves"),
            knob("Tune", 1, 0, -12, 12, "st").no_random().tip("Transposition in semitones"),
            knob("Fine", 2, 0, -100, 100, "ct").no_random().tip("Fine tuning in cents"),
            knob("Pitch Depth", 3, 0, 0, 1, "%").log_taper()
                .tip("Depth of the Pitch Mod inlet; full depth sweeps about four octaves up"),
            knob("Vel Sense", 4, 0, 0, 1, "%")
                .tip("Vel Sense scales the hit by the velocity taken at the trigger (0 ignores "
                     "it, and an unpatched Vel plays at full strength)"),
            knob("Gain", 5, 0.4, 0, 2).row().tip("Output level"),
            knob("Pan", 6, 0, -1, 1, "%").tip("Position from -1 (left) to +1 (right)"),
            knob("Play Key", 7, 60, 0, 127).integer()
                .tip("The note that fires the sample; other notes are ignored"),
            combo("Direction", 8, 0, {"Normal", "Reverse"}).tip("Reverse plays from end to start"),
            knob("Attack", 9, 1, 0, 500, "ms").log_taper().row().tip("Envelope attack time"),
            knob("Hold", 10, 0, 0, 2000, "ms").log_taper()
                .tip("Time the envelope holds before the decay"),
            knob("Decay", 11, 200, 1, 4000, "ms").log_taper().tip("Envelope decay time"),
            knob("A Crv", 12, 0, -1, 1)
                .tip("Attack curve: -1 exponential, 0 linear, +1 logarithmic"),
            knob("D Crv", 13, 0, -1, 1)
                .tip("Decay curve: -1 exponential, 0 linear, +1 logarithmic"),
            knob("Sample Start", 14, 0, 0, 1, "%").row().tip("Start point in the sample"),
            knob("Start Depth", 16, 0, -1, 1, "%").tip("Depth of the Start Mod inlet"),
            knob("Start Random", 17, 0, 0, 1, "%")
                .tip("Random offset of the start point at each note"),
            knob("Response", 18, 0, 0, 1, "%")
                .tip("Gain law of the amplifier, from linear (0) to cubic (1)"),
            file_picker("Sample", 15, QString()).row().tip("The sample file to play"),
        });
}

}  // namespace

// The builders above have internal linkage, so other source files reach these modules through this
// function. A new sampler needs its own builder and an entry in this list; without the entry it
// never enters the result.
std::vector<CatalogueItem> catalogue_samplers() {
    // The vector keeps the order written here, and every call builds the three descriptions
    // afresh, with nothing cached between calls. Each Blueprint has to convert implicitly to
    // CatalogueItem for this braced return to compile.
    return {
        looping_sampler(),
        vidizi_zozizur(),
        shot_sampler(),
    };
}

}  // namespace duderev::catalogue
