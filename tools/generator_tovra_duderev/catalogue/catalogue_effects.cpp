// Effects: the Dynamics and Reverbs subcategories, then the plain effects.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// The roles of the stereo pairs of most effects.
PortRoles stereo_in_roles() { return {{"L", "left audio input"}, {"R", "right audio input"}}; }
// Used with stereo_in_roles() by modules whose ports come from stereo_ports() on both sides, and
// on its own by Auto Pan and Dual Delay, whose inlets differ. The names L and R must stay equal to
// those of stereo_ports(), since describe() takes its text from here and not from the ports.
PortRoles stereo_out_roles() { return {{"L", "left audio output"}, {"R", "right audio output"}}; }

// Gives each of the three generations its own entries, so a setting made for one is not carried
// into another. Press 4 shows indexes 2, 5, 8 and 10 in slots 1 to 4, Press 5 shows 3, 6, 9, 11,
// 12 and 13 in slots 1 to 6, and Press 6 shows just 4 and 7 in slots 1 and 2.
Blueprint air_pressure() {
    // Mode stands second in the table but has engine index 36, away from the run 0 to 13 of the
    // other controls, so list position must not be taken for the index here. The port lists give
    // the Mono form, which agrees with Mode's default. Type is kept from the randomiser and out of
    // snapshots because a change of generation clears the compressor state.
    return blueprint(
        "Air Pressure", 344, {flag::strict_mono, flag::has_randomizer, flag::param_overflow},
        describe("Compressor offering the Airwindows Pressure feedback design in three "
                 "generations, selected by Type (Press 4, Press 5, Press 6); each generation "
                 "has a full set of controls of its own, and all three share one level detector "
                 "that follows the louder of the two channels. Mode Stereo turns the ports into "
                 "L and R in and out, with one detector for both.",
                 {{"In", "audio input"}},
                 {{"Out", "audio output"}}),
        {audio("In")},
        {audio("Out")},
        {
            power_button(),
            mono_stereo(36, "Stereo adds the second inlet and outlet; one detector follows the louder "
                            "of L and R in both forms"),
            combo("Type", 1, 0, {"Press 4", "Press 5", "Press 6"}).no_random().no_snapshot()
                .tip("The three generations hold separate settings; a change of generation "
                     "clears the compressor state"),
            knob("Pressure", 2, 0, 0, 1, "%").show("Type", {0}).in_slot(1).row()
                .tip("Drops the internal threshold while adding makeup gain"),
            knob("Pressure", 3, 0, 0, 1, "%").show("Type", {1}).in_slot(1)
                .tip("Drops the internal threshold while adding makeup gain"),
            knob("Compress", 4, 0, 0, 1, "%").show("Type", {2}).in_slot(1)
                .tip("Drops the internal threshold and speeds up the adaptive timing"),
            knob("Speed", 5, 0.2, 0, 1, "%").show("Type", {0}).in_slot(2)
                .tip("Release character; the timing still adapts itself"),
            knob("Speed", 6, 0.25, 0, 1, "%").show("Type", {1}).in_slot(2)
                .tip("Release character; the timing still adapts itself"),
            knob("Ratio", 7, 1, 0, 1, "%").show("Type", {2}).in_slot(2)
                .tip("Blend of the compressed, sine-folded signal against the dry input"),
            knob("Mewiness", 8, 1, 0, 1, "%").show("Type", {0}).in_slot(3)
                .tip("Knee character, bipolar about the centre: above it softer, below it harder"),
            knob("Mewiness", 9, 1, 0, 1, "%").show("Type", {1}).in_slot(3)
                .tip("Knee reference; the knee itself follows the program through PawClaw"),
            knob("Output Gain", 10, 1, 0, 1, "%").show("Type", {0}).in_slot(4)
                .tip("Trim into the sine shaper that softens the peaks"),
            knob("PawClaw", 11, 0.5, 0, 1, "%").show("Type", {1}).in_slot(4)
                .tip("Makes the knee follow the program slew, one way below the centre and the "
                     "other above it"),
            knob("Output", 12, 0.5, 0, 1, "%").show("Type", {1}).in_slot(5)
                .tip("Output gain, up to 4 times at maximum, into the safety clipper at -0.4 dB"),
            knob("Dry/Wet", 13, 1, 0, 1, "%").show("Type", {1}).in_slot(6)
                .tip("Blend ahead of the safety clipper"),
        });
}

// Groups the table by slot and not by effect, so the panel of one Type has to be gathered from
// across the list. The De-Esser, for instance, uses 3, 9, 15, 20, 24, 28, 32, 34 and 35 in slots 1
// to 9, while the Limiter has three controls and the Transient Shaper two. Within a slot each Type
// appears at most once; a new entry must keep that, or two controls would claim one place.
Blueprint dynamics_engine() {
    // A label can change its meaning with the Type. Attack is a time in milliseconds for four of
    // the effects but a gain in dB for the Transient Shaper, and Listen sits in slot 7, 8 or 6
    // depending on the effect. The SC inlet matters to the four effects that have a Listen entry,
    // and there only after it is moved off Internal. As a number for Ratio: with Threshold -12 dB
    // and 4:1, a 0 dB input lies 12 dB over and comes out 3 dB over, at -9 dB.
    return blueprint(
        "Dynamics Engine", 341,
        {flag::strict_mono, flag::has_randomizer, flag::extra_width_col,
         flag::collapse_hidden_rows},
        describe("Dynamics processor with six independent effects selected by Type: Compressor, "
                 "De-Esser (compression keyed by a tunable band-pass), Expander, Limiter, Noise "
                 "Gate and Transient Shaper, with a sidechain inlet and a gain-reduction CV "
                 "outlet; in Stereo the two channels share linked detection. Mode Stereo gives "
                 "L, R and SC in and L, R, GR L and GR R out.",
                 {{"In", "audio input"}, {"SC", "sidechain key, used when Listen is set to SC"}},
                 {{"Out", "audio output"}, {"GR", "gain-reduction CV"}}),
        {audio("In"), audio("SC")},
        {audio("Out"), control("GR")},
        {
            power_button(),
            mono_stereo(36, "Stereo adds the second audio inlet and outlet and a second gain-reduction "
                            "outlet"),
            combo("Type", 1, 0,
                  {"Compressor", "De-Esser", "Expander", "Limiter", "Noise Gate",
                   "Transient Shaper"}).span(2).tip("Each Type keeps its own parameters"),
            knob("Threshold", 2, -12, -80, 0, "dB").show("Type", {0}).in_slot(1).row()
                .tip("Gain reduction above this level"),
            knob("Threshold", 3, -20, -60, 0, "dB").show("Type", {1}).in_slot(1)
                .tip("Level in the detection band"),
            knob("Threshold", 4, -12, -80, 0, "dB").show("Type", {2}).in_slot(1)
                .tip("Gain reduction below this level"),
            knob("Threshold", 5, -6, -36, 0, "dB").show("Type", {3}).in_slot(1)
                .tip("Level where peaks are caught"),
            knob("Threshold", 6, -40, -80, 0, "dB").show("Type", {4}).in_slot(1)
                .tip("Level that opens the gate"),
            knob("Attack", 7, 0, -24, 24, "dB").show("Type", {5}).in_slot(1)
                .tip("Boost or cut of the transients"),
            knob("Ratio", 8, 4, 1, 20, "x").show("Type", {0}).in_slot(2)
                .tip("Compression ratio above Threshold"),
            knob("Ratio", 9, 6, 1, 20, "x").show("Type", {1}).in_slot(2)
                .tip("Applied to the full band while the detection band exceeds Threshold"),
            knob("Ratio", 10, 4, 1, 20, "x").show("Type", {2}).in_slot(2)
                .tip("Expansion ratio below Threshold"),
            knob("Release", 11, 50, 10, 2000, "ms").log_taper().show("Type", {3}).in_slot(2)
                .tip("Recovery after a caught peak"),
            knob("Floor", 12, -80, -80, 0, "dB").show("Type", {4}).in_slot(2)
                .tip("Attenuation while the gate is closed"),
            knob("Sustain", 13, 0, -24, 24, "dB").show("Type", {5}).in_slot(2)
                .tip("Boost or cut of the body and tail"),
            knob("Attack", 14, 10, 0.1, 500, "ms").log_taper().show("Type", {0}).in_slot(3)
                .tip("Time the gain reduction takes to set in"),
            knob("Attack", 15, 1, 0.1, 50, "ms").log_taper().show("Type", {1}).in_slot(3)
                .tip("Time the gain reduction takes to set in"),
            knob("Attack", 16, 10, 0.1, 500, "ms").log_taper().show("Type", {2}).in_slot(3)
                .tip("Time the expansion takes to set in"),
            knob("Ceiling", 17, -0.1, -24, 0, "dB").show("Type", {3}).in_slot(3)
                .tip("Absolute output maximum"),
            knob("Attack", 18, 1, 0.1, 100, "ms").log_taper().show("Type", {4}).in_slot(3)
                .tip("Gate opening time"),
            knob("Release", 19, 100, 10, 2000, "ms").log_taper().show("Type", {0}).in_slot(4)
                .tip("Time the gain takes to recover"),
            knob("Release", 20, 30, 5, 500, "ms").log_taper().show("Type", {1}).in_slot(4)
                .tip("Time the gain takes to recover"),
            knob("Release", 21, 100, 10, 2000, "ms").log_taper().show("Type", {2}).in_slot(4)
                .tip("Time the gain takes to recover"),
            knob("Hold", 22, 10, 0, 500, "ms").log_taper().show("Type", {4}).in_slot(4)
                .tip("Time the gate stays open after the level falls below Threshold"),
            knob("Makeup", 23, 0, 0, 24, "dB").show("Type", {0}).in_slot(5)
                .tip("Fixed gain after compression"),
            knob("Frequency", 24, 6500, 2000, 15000, "Hz").log_taper().show("Type", {1}).in_slot(5)
                .tip("Centre of the detection band-pass"),
            knob("Range", 25, -24, -60, 0, "dB").show("Type", {2}).in_slot(5)
                .tip("Maximum gain reduction below Threshold"),
            knob("Release", 26, 100, 10, 2000, "ms").log_taper().show("Type", {4}).in_slot(5)
                .tip("Time the gate takes to fall back to Floor"),
            combo("Detect", 27, 0, {"Peak", "RMS"}).show("Type", {0}).in_slot(6)
                .tip("Peak or RMS detection"),
            knob("Q", 28, 2, 0.5, 8).show("Type", {1}).in_slot(6)
                .tip("Sharpness of the detection band-pass"),
            combo("Detect", 29, 0, {"Peak", "RMS"}).show("Type", {2}).in_slot(6)
                .tip("Peak or RMS detection"),
            combo("Listen", 30, 0, {"Internal", "SC"}).show("Type", {4}).in_slot(6)
                .tip("Internal keys from the main input, SC from the SC inlet"),
            combo("Listen", 31, 0, {"Internal", "SC"}).show("Type", {0}).in_slot(7)
                .tip("Internal keys from the main input, SC from the SC inlet"),
            knob("Range", 32, -12, -24, 0, "dB").show("Type", {1}).in_slot(7)
                .tip("Maximum gain reduction"),
            combo("Listen", 33, 0, {"Internal", "SC"}).show("Type", {2}).in_slot(7)
                .tip("Internal keys from the main input, SC from the SC inlet"),
            combo("Listen", 34, 0, {"Internal", "SC"}).show("Type", {1}).in_slot(8)
                .tip("Internal keys from the main input, SC from the SC inlet"),
            combo("Monitor", 35, 0, {"Off", "Detect"}).show("Type", {1}).in_slot(9)
                .tip("Detect replaces the output by the band-passed detection signal"),
        });
}

// Has fixed stereo ports and no Mode entry, so its port lists hold for the whole life of the
// module. Pre Gain and Ceiling work as a pair: a peak at 0 dB driven by 6 dB against a Ceiling of
// -0.3 dB needs 6.3 dB of gain reduction.
Blueprint maximizer() {
    // Attack is also the delay of the module, because the audio waits while the gain envelope
    // settles. The default 10 ms is 480 samples at 48 kHz, and moving the knob shifts the output
    // in time against parallel paths. The lower limit of 1 ms means some look-ahead is always
    // present.
    return blueprint(
        "Maximizer", 367, {flag::strict_mono, flag::has_randomizer},
        describe("Look-ahead loudness maximizer for a stereo bus: Pre Gain drives the signal "
                 "into a gain envelope (cascaded peak holders feeding cascaded one-pole "
                 "smoothers) that holds the output at Ceiling, while the audio runs through a "
                 "look-ahead delay that aligns it exactly with the gain envelope.",
                 stereo_in_roles(),
                 stereo_out_roles()),
        stereo_ports(),
        stereo_ports(),
        {
            power_button(),
            knob("Pre Gain", 1, 0, -12, 24, "dB")
                .tip("Drive into the maximizer (the loudness control)"),
            knob("Ceiling", 2, -0.3, -60, 0, "dB").tip("Output maximum at which peaks are held"),
            knob("Attack", 3, 10, 1, 50, "ms").log_taper().row()
                .tip("Envelope attack and look-ahead: the output is delayed by exactly this time"),
            knob("Hold", 4, 0, 0, 50, "ms").tip("Extends the peak plateau before the release"),
            knob("Release", 5, 50, 5, 1000, "ms").log_taper().tip("Gain recovery after a peak"),
        });
}

// Keeps the room choice in one combo and leaves just the blend beside it, since each room is a
// fixed design with no size or decay control. The combo spans two columns to give the longer room
// names space.
Blueprint air_clear_coat() {
    // The value of Select is an option index from 0 to 16, so the default 16 is the last and
    // largest room, "Hall 1541". Inserting a room in the middle would shift the meaning of stored
    // values after it. Dry/Wet starts at 1, the end where the dry signal is trimmed, which suits a
    // send; it is kept from the randomiser so that a random room does not also change the level
    // balance.
    return blueprint(
        "Air Clear Coat", 348, {flag::strict_mono, flag::has_randomizer},
        describe("Concert-hall reverb offering seventeen fixed rooms of the Airwindows "
                 "ClearCoat design (sixteen delay lines through cascaded Householder scatter "
                 "stages, with a sub-bass tightener), chosen by Select.",
                 stereo_in_roles(),
                 stereo_out_roles()),
        stereo_ports(),
        stereo_ports(),
        {
            power_button(),
            combo("Select", 1, 16,
                  {"Room 96", "Club 107", "Club 135", "Club 143", "Club 166", "Club 189",
                   "Club 225", "Club 252", "Club 255", "Club 323", "Theater 427", "Theater 470",
                   "Theater 606", "Theater 643", "Hall 809", "Hall 984", "Hall 1541"}).span(2)
                .tip("Seventeen fixed rooms named by seat count; switching rooms clears the tail"),
            knob("Dry/Wet", 2, 1, 0, 1, "%").no_random()
                .tip("Submix law: at the centre dry and wet are both at full level; below the "
                     "centre the wet is trimmed, above it the dry"),
        });
}

// Arranges the controls along the signal path more than by importance: Detune acts on the vibrato
// at the input, Bigness on the twelve delay lines behind it, which are three blocks of four, and
// Brightness on both sides of the tank. Replace governs how much of the old tail makes way for new
// input.
Blueprint air_galactic_reverb() {
    // Replace at 0 and a low Mix are different ways to lose the new sound: the first closes the
    // reverb input while the tail goes on, the second lowers the wet signal. Mix alone is excluded
    // from randomising among the five knobs. Bigness starts at its maximum, so a fresh module uses
    // the longest delay lines.
    return blueprint(
        "Air Galactic Reverb", 340, {flag::strict_mono, flag::has_randomizer},
        describe("Very large modulated pad reverb of the Airwindows Galactic design: its input "
                 "passes a slowly drifting vibrato made of two sines and then three scatter "
                 "blocks in series, twelve undersampled delay lines in all, that feed each "
                 "channel back into the other; Replace at 0 freezes the tail.",
                 stereo_in_roles(),
                 stereo_out_roles()),
        stereo_ports(),
        stereo_ports(),
        {
            power_button(),
            knob("Mix", 1, 0.5, 0, 1).no_random().tip("Dry/wet balance on a cube law"),
            knob("Replace", 2, 0.5, 0, 1)
                .tip("Rate at which new input replaces the tail; 0 closes the input and freezes "
                     "the tail"),
            knob("Brightness", 3, 0.5, 0, 1).row()
                .tip("One pair of matching tone filters, one ahead of the tank and one behind it"),
            knob("Detune", 4, 0.5, 0, 1).tip("Depth of the drifting vibrato at the input"),
            knob("Bigness", 5, 1, 0, 1)
                .tip("Sets the length of all twelve delay lines; turning it while sound plays "
                     "changes them in audible steps"),
        });
}

// Needs three knobs because the eight lines share their settings: Size is the feedback of all of
// them and Cutoff the damping in each loop. Cutoff works once per pass, so the highs fade faster
// than the lows even when Size is high.
Blueprint big_reverb() {
    // Read as a plain loop gain, the default Size of 0.93 leaves about 0.48 of the level after ten
    // passes, and 1 leaves all of it. That upper limit is allowed on purpose by the range, so a
    // tail can be held without end. The tip passed to power_button() replaces the standard text,
    // because switching off here means the dry signal and not silence.
    return blueprint(
        "Big Reverb", 339, {flag::strict_mono, flag::has_randomizer},
        describe("Big-hall reverb of the sndkit Bigverb design: eight feedback delay lines "
                 "cross-coupled through one junction, each with a one-pole low-pass in its loop "
                 "and a random-walk wobble of its read point; Size at 1 makes the junction "
                 "lossless and the tail endless.",
                 stereo_in_roles(),
                 stereo_out_roles()),
        stereo_ports(),
        stereo_ports(),
        {
            power_button("Off passes the dry input"),
            knob("Mix", 1, 0.5, 0, 1, "%").no_random().tip("Dry/wet balance"),
            knob("Size", 2, 0.93, 0, 1, "%")
                .tip("Loop feedback of all eight lines; at 1 nothing is lost and the tail never "
                     "ends"),
            knob("Cutoff", 3, 10000, 20, 20000, "Hz").log_taper()
                .tip("One-pole low-pass inside every delay loop"),
        });
}

// Spreads 47 controls over four pages. Six stay visible on each page: Power, Page, the three bus
// levels and In Mix. Main adds 11 controls, Early 10, Late 12 and EQ 8. No slots are used; instead
// each page starts with a row() entry, and the hidden rows are folded away by the blueprint's
// flag. Page is a view setting and is kept from the randomiser, so hidden controls go on acting on
// the sound.
Blueprint cloud_reverb() {
    // Engine indexes 0 to 46 are each used once but do not follow the list, so a new control needs
    // a free number and not the next position. Several names occur on both Early and Late, such as
    // Decay (12, the fade of the taps, and 29, the T60) and Stages (16 and 24); a lookup by name
    // finds the Early one. The seeds scale the base times: Delay 37.6 ms gives early stages of
    // 3.76 to 37.6 ms, and Size 96.08 ms gives late lines of about 48 to 144 ms. Early starts at
    // -30 dB, which mutes its bus.
    return blueprint(
        "Cloud Reverb", 338,
        {flag::strict_mono, flag::has_randomizer, flag::collapse_hidden_rows,
         flag::param_overflow, flag::wide_module},
        describe("Ambient stereo reverb of the Cloud Seed 2.0 design whose two independent "
                 "channels take their structure from four integer seeds: input cut filters, "
                 "predelay, up to 256 early taps, up to 12 allpass diffusion stages, then up to "
                 "12 modulated late delay lines with shelving EQ in the loop and a decay of up "
                 "to 60 s.",
                 stereo_in_roles(),
                 stereo_out_roles()),
        stereo_ports(),
        stereo_ports(),
        {
            power_button("Off passes the dry input"),
            combo("Page", 46, 0, {"Main", "Early", "Late", "EQ"}).no_random()
                .tip("Chooses which group of controls is shown and nothing else; parameters of "
                     "hidden pages keep working"),
            knob("Dry", 7, -3.88, -30, 0, "dB").no_random()
                .tip("Dry bus level; -30 dB mutes the bus"),
            knob("Early", 8, -30, -30, 0, "dB").no_random()
                .tip("Early-reflection bus level; -30 dB mutes the bus"),
            knob("Late", 9, -10.16, -30, 0, "dB").no_random()
                .tip("Late-reverb bus level; -30 dB mutes the bus"),
            knob("In Mix", 4, 0.23, 0, 1, "%")
                .tip("Blend of L and R into each other ahead of the reverb; 1 feeds both sides "
                     "the mono sum"),
            knob("Predelay", 13, 0, 0, 500, "ms").log_taper().show("Page", {0}).row()
                .tip("Delay ahead of the reverb"),
            button("Interp", 1, 1).show("Page", {0}).no_random()
                .tip("Interpolated reads of the modulated delays; off gives stepped reads"),
            button("Low Cut On", 2, 1).show("Page", {0}).tip("Switches the input low cut on"),
            knob("Low Cut", 5, 339.94, 20, 1000, "Hz").log_taper().show("Page", {0})
                .tip("Input low-cut frequency"),
            button("High Cut On", 3, 0).show("Page", {0}).tip("Switches the input high cut on"),
            knob("High Cut", 6, 2040.01, 400, 20000, "Hz").log_taper().show("Page", {0})
                .tip("Input high-cut frequency"),
            knob("Tap Seed", 42, 333, 0, 999).integer().show("Page", {0}).row()
                .tip("Seed of the early-tap pattern"),
            knob("Dif Seed", 43, 184, 0, 999).integer().show("Page", {0})
                .tip("Seed of the early diffusion structure"),
            knob("Delay Seed", 44, 218, 0, 999).integer().show("Page", {0})
                .tip("Seed of the late-line lengths and modulation"),
            knob("Post Seed", 45, 365, 0, 999).integer().show("Page", {0})
                .tip("Seed of the late in-line diffusers"),
            knob("Cross Seed", 41, 0, 0, 1, "%").show("Page", {0})
                .tip("Blend of the two sides’ seeded structures: 0 independent, 1 identical"),
            button("Taps On", 10, 0).show("Page", {1}).row()
                .tip("Switches the multitap early reflections on"),
            knob("Count", 11, 50, 1, 256).integer().show("Page", {1}).tip("Number of early taps"),
            knob("Length", 14, 986.83, 10, 1000, "ms").show("Page", {1})
                .tip("Time span of the taps"),
            knob("Decay", 12, 1, 0, 1, "%").show("Page", {1})
                .tip("Fade of the later taps across the span"),
            button("Diffuse On", 15, 0).show("Page", {1}).row()
                .tip("Switches the early allpass diffusion on"),
            knob("Stages", 16, 4, 1, 12).integer().show("Page", {1}).tip("Series allpass stages"),
            knob("Delay", 17, 37.6, 10, 100, "ms").show("Page", {1})
                .tip("Base time of the early allpasses; each stage uses a seed-chosen fraction "
                     "of it between 0.1 and 1.0"),
            knob("Feedback", 19, 0.77, 0, 1, "%").show("Page", {1}).tip("Allpass feedback"),
            knob("Mod Amt", 18, 0.36, 0, 2.5, "ms").show("Page", {1})
                .tip("Depth of the diffusion delay modulation"),
            knob("Mod Rate", 20, 0.11, 0, 5, "Hz").log_taper().show("Page", {1})
                .tip("Rate of the diffusion delay modulation"),
            combo("Mode", 21, 1, {"Pre", "Post"}).show("Page", {2}).row()
                .tip("Where each late line is tapped: Pre ahead of its diffuser and EQ, Post "
                     "after them"),
            knob("Lines", 22, 12, 1, 12).integer().show("Page", {2})
                .tip("Number of parallel late lines"),
            knob("Size", 25, 96.08, 20, 1000, "ms").log_taper().show("Page", {2})
                .tip("Base time of the late lines; each line uses a seed-chosen multiple of it "
                     "between 0.5 and 1.5"),
            knob("Decay", 29, 4.8, 0.05, 60, "s").log_taper().show("Page", {2})
                .tip("Decay time (T60)"),
            knob("Mod Amt", 26, 0.68, 0, 2.5, "ms").show("Page", {2})
                .tip("Depth of the late-line modulation"),
            knob("Mod Rate", 30, 0.09, 0, 5, "Hz").log_taper().show("Page", {2})
                .tip("Rate of the late-line modulation"),
            button("Diffuse On", 23, 1).show("Page", {2}).row()
                .tip("Switches each late line’s own diffuser on"),
            knob("Stages", 24, 4, 1, 8).integer().show("Page", {2})
                .tip("Allpass stages inside each late line"),
            knob("Dif Delay", 27, 31.6, 10, 100, "ms").show("Page", {2})
                .tip("Base delay of the in-line diffusers"),
            knob("Dif FB", 31, 0.85, 0, 1, "%").show("Page", {2})
                .tip("Feedback of the in-line diffusers"),
            knob("Dif Mod", 28, 0.37, 0, 2.5, "ms").show("Page", {2})
                .tip("Depth of the in-line diffuser modulation"),
            knob("Dif Rate", 32, 0.06, 0, 5, "Hz").log_taper().show("Page", {2})
                .tip("Rate of the in-line diffuser modulation"),
            button("Lo Shelf On", 33, 0).show("Page", {3}).row()
                .tip("Switches the low shelf inside every late loop on"),
            knob("Lo Freq", 36, 193.71, 20, 1000, "Hz").log_taper().show("Page", {3})
                .tip("Low-shelf corner"),
            knob("Lo Gain", 39, -8.88, -20, 0, "dB").show("Page", {3}).tip("Low-shelf cut"),
            button("Hi Shelf On", 34, 1).show("Page", {3})
                .tip("Switches the high shelf inside every late loop on"),
            knob("Hi Freq", 37, 4517.84, 400, 20000, "Hz").log_taper().show("Page", {3})
                .tip("High-shelf corner"),
            knob("Hi Gain", 40, -4.64, -20, 0, "dB").show("Page", {3}).tip("High-shelf cut"),
            button("Lowpass On", 35, 0).show("Page", {3}).row()
                .tip("Switches the one-pole low-pass inside every late loop on"),
            knob("Cutoff", 38, 18654.1, 400, 20000, "Hz").log_taper().show("Page", {3})
                .tip("Cutoff of the in-loop low-pass"),
        });
}

// Holds five separate reverbs behind one selector. Horizon and Plate use four controls each,
// Spring five, Tovra ten and Zimmer eleven, and together they take the indexes 2 to 35 once each.
// The show conditions test the parameter named Mode, which here selects the algorithm; the module
// has no mono and stereo entry, whose name would be the same and would make that test ambiguous.
Blueprint tovra_reverb() {
    // Equal labels do not promise equal units. Hi Cut is a frequency in Hz for Tovra but an amount
    // from 0 to 1 for Zimmer, and Size is a fraction for the first two algorithms and a factor of
    // 0.5 to 2 for Zimmer. Tension maps 0 to 50% and 1 to 150% of the tank's delay, so the default
    // 0.5 lies at its base length on a straight scale. FB stops at 0.95, below 1, so that the
    // pre-delay echoes die away.
    return blueprint(
        "Tovra Reverb", 287,
        {flag::strict_mono, flag::has_randomizer, flag::extra_width_col,
         flag::collapse_hidden_rows},
        describe("Stereo reverb with five algorithms selected by Mode: Horizon (feedback delay "
                 "network with a Householder matrix and modulated tap reads), Tovra (parallel "
                 "combs and series allpasses whose read points are modulated, with pre-delay, "
                 "several early-reflection taps and high and low cuts behind the tail), Plate "
                 "(Dattorro plate), Spring (parametric spring with three pre-tuned tanks) and "
                 "Zimmer (feedback delay network with a tank input drive, pre-delay feedback "
                 "and filters after the tank). Each algorithm keeps its own parameters and "
                 "state, so switching keeps the knob positions of every algorithm.",
                 stereo_in_roles(),
                 stereo_out_roles()),
        stereo_ports(),
        stereo_ports(),
        {
            power_button(),
            combo("Mode", 1, 0, {"Horizon", "Tovra", "Plate", "Spring", "Zimmer"}).no_random()
                .tip("Each algorithm keeps its own parameters and state"),
            knob("Mix", 17, 0.5, 0, 1, "%").show("Mode", {0}).in_slot(1).tip("Dry/wet balance"),
            knob("Mix", 33, 0.3, 0, 1, "%").show("Mode", {1}).in_slot(1).tip("Dry/wet balance"),
            knob("Mix", 19, 0.5, 0, 1, "%").show("Mode", {2}).in_slot(1).tip("Dry/wet balance"),
            knob("Mix", 23, 0.5, 0, 1, "%").show("Mode", {3}).in_slot(1).tip("Dry/wet balance"),
            knob("Mix", 34, 0.5, 0, 1, "%").show("Mode", {4}).in_slot(1).tip("Dry/wet balance"),
            knob("Size", 2, 0.5, 0, 1, "%").show("Mode", {0}).in_slot(2).row()
                .tip("Size of the delay network"),
            knob("Pre", 3, 20, 0, 200, "ms").show("Mode", {1}).in_slot(2)
                .tip("Pre-delay ahead of the tail"),
            knob("Pre", 4, 0.5, 0, 200, "ms").show("Mode", {2}).in_slot(2)
                .tip("Pre-delay ahead of the diffusers"),
            knob("Tension", 5, 0.5, 0, 1, "%").show("Mode", {3}).in_slot(2)
                .tip("Spring length: 0 is 50% of the tank’s base delay, 1 is 150%"),
            knob("Pre", 6, 10, 0, 500, "ms").show("Mode", {4}).in_slot(2)
                .tip("Pre-delay ahead of the tail"),
            knob("Decay", 7, 0.5, 0, 1, "%").show("Mode", {0}).in_slot(3)
                .tip("Feedback decay of the network"),
            knob("Size", 8, 0.7, 0, 1, "%").show("Mode", {1}).in_slot(3)
                .tip("Scales the comb delay times; independent of Decay"),
            knob("Decay", 9, 0.5, 0, 1, "%").show("Mode", {2}).in_slot(3).tip("Tank decay"),
            knob("Boing", 10, 0, 0, 1, "%").show("Mode", {3}).in_slot(3)
                .tip("Drive of the input transducer, applied once ahead of the feedback loop"),
            knob("Size", 11, 1, 0.5, 2, "x").show("Mode", {4}).in_slot(3)
                .tip("Scales the room dimensions"),
            knob("Mod", 12, 0.5, 0, 1, "%").show("Mode", {0}).in_slot(4)
                .tip("Modulation depth of the network taps"),
            knob("Decay", 13, 0.7, 0, 1, "%").show("Mode", {1}).in_slot(4)
                .tip("Comb feedback (tail length); independent of Size"),
            knob("Damp", 14, 0.5, 0, 1, "%").show("Mode", {2}).in_slot(4)
                .tip("High damping in the tank"),
            knob("Decay", 15, 0.5, 0, 1, "%").show("Mode", {3}).in_slot(4)
                .tip("Spring feedback gain: 0 about 150 ms T60, 1 several seconds; the ceiling "
                     "depends on Type"),
            knob("Decay", 16, 0.5, 0, 1, "%").show("Mode", {4}).in_slot(4).tip("Tail length"),
            knob("Diffuse", 18, 0.6, 0, 1, "%").show("Mode", {1}).in_slot(5)
                .tip("Allpass feedback: low grainy, high smooth"),
            combo("Type", 20, 0, {"Guitar", "Hybrid", "Long"}).show("Mode", {3}).in_slot(5)
                .no_random().tip("Pre-tuned spring tanks: Guitar short, Hybrid medium, Long deep"),
            knob("Diffuse", 21, 0.5, 0, 1, "%").show("Mode", {4}).in_slot(5)
                .tip("How fast the echoes build up"),
            knob("Damp", 22, 0.5, 0, 1, "%").show("Mode", {1}).in_slot(6)
                .tip("High damping inside the tail"),
            knob("Damp", 24, 0.5, 0, 1, "%").show("Mode", {4}).in_slot(6)
                .tip("High damping over time"),
            knob("Hi Cut", 25, 12000, 1000, 20000, "Hz").log_taper().show("Mode", {1}).in_slot(7)
                .tip("Low-pass after the tail"),
            knob("Hi Cut", 26, 0.5, 0, 1, "%").show("Mode", {4}).in_slot(7)
                .tip("High attenuation in the tail"),
            knob("LF Cut", 27, 80, 20, 1000, "Hz").log_taper().show("Mode", {1}).in_slot(8)
                .tip("High-pass after the tail"),
            knob("Lo Shelf", 28, 0.5, 0, 1, "%").show("Mode", {4}).in_slot(8)
                .tip("Low attenuation in the tail"),
            knob("Mod Depth", 29, 0.5, 0, 1, "%").show("Mode", {1}).in_slot(9)
                .tip("How far the comb read points wander; the left and right modulators are a "
                     "quarter cycle apart"),
            knob("Mod", 30, 0.5, 0, 1, "%").show("Mode", {4}).in_slot(9)
                .tip("Modulation of the tail"),
            knob("Mod Rate", 31, 0.3, 0, 1, "%").show("Mode", {1}).in_slot(10)
                .tip("Speed of the comb modulators"),
            knob("FB", 32, 0, 0, 0.95, "%").show("Mode", {4}).in_slot(10)
                .tip("Pre-delay feedback (rhythmic pre-echoes)"),
            knob("Reverb", 35, 1, 0, 1, "%").show("Mode", {4}).in_slot(11)
                .tip("Drive into the tank; at 0 no new input enters and the tail decays"),
        });
}

// Sets the pitch with two knobs that add up: Note moves in whole semitones and Trim fills in up to
// one semitone either side. Both rest at their centre, so the default setting asks for no shift at
// all and the effect is heard once one of them moves.
Blueprint air_glitch_shifter() {
    // Note stores a fraction and not semitones: 0, 0.5 and 1 stand for -12, 0 and +12, so on a
    // straight scale 0.75 is +6. Anything that sets this value from outside has to convert first.
    // Feedback runs through the same buffer that is being shifted, so each round is shifted again,
    // and Tighten shortens that buffer for input and feedback alike.
    return blueprint(
        "Air Glitch Shifter", 347, {flag::strict_mono, flag::has_randomizer},
        describe("Character pitch shifter of the Airwindows GlitchShifter design: the signal is "
                 "held in a buffer of integer samples and a table of 256 entries records its "
                 "zero crossings; when the shifted read position reaches the end of its range "
                 "it jumps to the logged crossing whose recent history fits the output's course "
                 "best; feedback is fed back into that same buffer.",
                 stereo_in_roles(),
                 stereo_out_roles()),
        stereo_ports(),
        stereo_ports(),
        {
            power_button(),
            knob("Note", 1, 0.5, 0, 1, "%")
                .tip("Pitch in semitones, snapped: 0 is -12, the centre is 0, 1 is +12; "
                     "downward shifts run at half speed"),
            knob("Trim", 2, 0.5, 0, 1, "%")
                .tip("Fine pitch of plus or minus 1 semitone around Note (the centre is 0)"),
            knob("Tighten", 3, 0.5, 0, 1, "%").row()
                .tip("Shrinks the working buffer from about 1.5 s to a few samples and makes "
                     "splices prefer recent crossings more strongly"),
            knob("Feedback", 4, 0, 0, 1, "%")
                .tip("Regeneration inside the shifter buffer, bounded by a hard clip"),
            knob("Dry/Wet", 5, 0.5, 0, 1, "%").no_random().tip("Blend against the dry input"),
        });
}

// Sets the vibrato in the first row and the space it moves in with the second: Speed, Rando and
// Depth drive the sweep, Regen feeds the scatter blocks, while Derez and Buffer change their
// resolution and size. Output and Dry/Wet come last in the path.
Blueprint air_take_care() {
    // Output acts ahead of the blend, so turning it down lowers the wet part and leaves the dry
    // signal alone; it is not a master level. Derez has its neutral point at the centre, and the
    // default 0.5 therefore means full resolution, with a different kind of reduction on either
    // side. Dry/Wet is left out of randomising, while Output is not.
    return blueprint(
        "Air Take Care", 345, {flag::strict_mono, flag::has_randomizer},
        describe("Nine-voice undersampled ensemble of the Airwindows TakeCare design, between a "
                 "chorus and a small hall: nine delay taps are swept by a vibrato whose speed "
                 "is drawn anew each cycle and pass scatter blocks in series whose feedback "
                 "crosses between them; the left and right chains are built differently, so the "
                 "width is part of the effect.",
                 stereo_in_roles(),
                 stereo_out_roles()),
        stereo_ports(),
        stereo_ports(),
        {
            power_button(),
            knob("Speed", 1, 0.15, 0, 1, "%").tip("Vibrato rate on a steep curve"),
            knob("Rando", 2, 0.5, 0, 1, "%")
                .tip("Random change of the vibrato speed from one cycle to the next"),
            knob("Depth", 3, 0.5, 0, 1, "%").tip("Vibrato depth across the nine taps"),
            knob("Regen", 4, 0.5, 0, 1, "%").tip("Feedback crossing between the scatter blocks"),
            knob("Derez", 5, 0.5, 0, 1, "%").row()
                .tip("Undersampling: the centre is full resolution, left steps in whole "
                     "subdivisions, right is continuous"),
            knob("Buffer", 6, 0.5, 0, 1, "%")
                .tip("Size of the ensemble; glides (bends pitch) when moved"),
            knob("Output", 7, 1, 0, 1, "%").tip("Wet-path level ahead of the Dry/Wet blend"),
            knob("Dry/Wet", 8, 0.5, 0, 1, "%").no_random()
                .tip("Square-law blend; the wet part fades in over about a quarter second"),
        });
}

// Follows the stages of the tape path from Input through companding, transport, bias and head to
// Output. There is no dry/wet control, so the whole signal passes through the tape and the
// character is set by how far each knob is from its rest position.
Blueprint air_to_tape_nine() {
    // All nine knobs start at 0.5, but that is not the same as neutral for each. It is unity for
    // Input and Output, matched companding for Tilt and no bias error for Bias, while Flutter and
    // Head Bump are already active there and need 0 to be removed. The square laws give numbers:
    // Input at 1 is four times unity, and Head Freq at 0.5 is 25 + 175 x 0.25, about 69 Hz.
    return blueprint(
        "Air To Tape Nine", 346, {flag::strict_mono, flag::has_randomizer},
        describe("Tape machine of the Airwindows ToTape9 design in nine serial stages: input "
                 "drive, companding of the highs (an encode and decode pair), wow and flutter "
                 "on a random walk, a nine-stage bias cascade, hysteresis, an oversampled soft "
                 "clip, a tunable head bump and a slew-tracked output clip. The left and right "
                 "channels run on a common flutter clock, with their wow moving against each "
                 "other.",
                 stereo_in_roles(),
                 stereo_out_roles()),
        stereo_ports(),
        stereo_ports(),
        {
            power_button(),
            knob("Input", 1, 0.5, 0, 1, "%")
                .tip("Drive into the tape on a square law; 0.5 is unity"),
            knob("Tilt", 2, 0.5, 0, 1, "%")
                .tip("Balance of the encode and decode companding of the highs; the centre is "
                     "matched"),
            knob("Shape", 3, 0.5, 0, 1, "%").tip("Corner of the companding filters"),
            knob("Flutter", 4, 0.5, 0, 1, "%")
                .tip("Wow and flutter depth on a steep curve; 0 stops the transport modulation"),
            knob("Flut Speed", 5, 0.5, 0, 1, "%").row().tip("Flutter rate"),
            knob("Bias", 6, 0.5, 0, 1, "%")
                .tip("The centre is neutral; below it underbias, above it overbias"),
            knob("Head Bump", 7, 0.5, 0, 1, "%")
                .tip("Drive and mix of the head bump; 0 removes it"),
            knob("Head Freq", 8, 0.5, 0, 1, "%")
                .tip("Head-bump frequency: 25 Hz at 0 to 200 Hz at 1 on a square law"),
            knob("Output", 9, 0.5, 0, 1, "%").no_random()
                .tip("Trim into the final clip; 0.5 is unity"),
        });
}

// Has one inlet and two outlets by nature, so it carries no Mode entry and mixes a single
// audio("In") with stereo_ports(). That is also why it writes its own inlet role and shares just
// the outlet roles with the stereo effects.
Blueprint auto_pan() {
    // Rate counts full sweeps, there and back: the default 2 Hz takes 500 ms per round, and the
    // range runs from 10 s at 0.1 Hz to 50 ms at 20 Hz. Depth sets how far the sweep goes and Mix
    // how much of it is heard, so either one at 0 takes the movement away.
    return blueprint(
        "Auto Pan", 169, {flag::strict_mono, flag::has_randomizer},
        describe("LFO auto-panner that sweeps a mono input back and forth across a stereo pair.",
                 {{"In", "mono audio input"}},
                 stereo_out_roles()),
        {audio("In")},
        stereo_ports(),
        {
            power_button(),
            knob("Rate", 1, 2, 0.1, 20, "Hz").tip("Rate of the panning LFO"),
            knob("Depth", 2, 0.5, 0, 1, "%").tip("Panning depth"),
            knob("Mix", 3, 0.5, 0, 1, "%").tip("Dry/wet balance"),
        });
}

// Lays the controls out in the order of one event, a row per step: when and what to grab
// (Interval, Offset, Grid, Variation), how it is decided and how long it lasts (Mode, No Trpl,
// Chance, Gate, Repeat), how the repeats sound, and how they are mixed. Repeat goes round the
// decision step, since it ignores Chance, Interval and Gate.
Blueprint beat_mechanic() {
    // The combos store option indexes: Interval 2 is "1 Bar" and Grid 9 is "1/16". Variation
    // counts in those indexes, so Grid 9 with Variation 2 can land on 7 to 11, from "1/8D" to
    // "1/16T", which makes the order of the Grid options part of the sound. The default Gate of 7
    // sixteenths holds the grab and six repeats at that Grid. With Decay 0.25 the repeats fall to
    // 0.75, then 0.5625. Repeat is a latch and is kept from the randomiser, which could otherwise
    // leave it running.
    return blueprint(
        "Beat Mechanic", 366, {flag::strict_mono, flag::has_randomizer, flag::wide_module},
        describe("Stutter and repeat engine for a stereo bus that follows the master transport "
                 "and tempo: on each Interval boundary, with probability Chance, it captures a "
                 "slice one Grid long and plays it again at the Grid rate until the Gate length "
                 "has passed; the repeats can be pitched down, faded and band-filtered, and "
                 "Repeat holds a capture running from the moment it is switched on.",
                 stereo_in_roles(),
                 stereo_out_roles()),
        stereo_ports(),
        stereo_ports(),
        {
            power_button(),
            combo("Interval", 1, 2,
                  {"4 Bars", "2 Bars", "1 Bar", "1/2", "1/4", "1/8", "1/16", "1/32"})
                .tip("How often a slice can be grabbed, on the transport grid"),
            knob("Offset", 2, 0, 0, 15, "/16").integer()
                .tip("Grab point after the Interval boundary, in sixteenths"),
            combo("Grid", 3, 9,
                  {"1/2", "1/2D", "1/2T", "1/4", "1/4D", "1/4T", "1/8", "1/8D", "1/8T", "1/16",
                   "1/16D", "1/16T", "1/32", "1/32D", "1/32T", "1/64", "1/64D", "1/64T", "1/128",
                   "1/256"}).tip("Slice length and repeat rate"),
            knob("Variation", 4, 0, 0, 10).integer()
                .tip("How many Grid options either side of Grid a re-roll may land on"),
            combo("Mode", 5, 0, {"Trigger", "1/4", "1/8", "1/16", "Auto"}).row()
                .tip("Moment of the Variation re-roll: Trigger on each grab, 1/4, 1/8 and 1/16 "
                     "on that beat grid, Auto ahead of each single repeat"),
            toggle("No Trpl", 6, 0, {"Trpl OK", "No Trpl"})
                .tip("No Trpl folds triplet grid values to the next lower straight value"),
            knob("Chance", 7, 1, 0, 1, "%").tip("Probability that an Interval boundary grabs"),
            knob("Gate", 8, 7, 1, 16, "/16").integer()
                .tip("Length in sixteenths of the whole event, counted from the grab point and "
                     "covering the grab and its repeats"),
            toggle("Repeat", 9, 0, {"Off", "Repeat"}).no_random()
                .tip("Latch: grabs at once and repeats until released, ignoring Chance, "
                     "Interval and Gate"),
            knob("Pitch", 10, 0, 0, 12, "st").integer().row()
                .tip("Repeats play lower by resampling, without time correction"),
            knob("Pitch Decay", 11, 0, 0, 1, "%")
                .tip("Each further repeat sounds lower than the one before"),
            toggle("Filter", 12, 0, {"Off", "On"}).tip("Band filter on the repeats only"),
            knob("Filter Freq", 13, 1000, 50, 12000, "Hz").log_taper()
                .tip("Centre of the passed band"),
            knob("Filter Width", 14, 4, 0.5, 8, "oct").tip("Width of the passed band in octaves"),
            combo("Mix Mode", 15, 0, {"Mix", "Ins", "Gate"}).row()
                .tip("Mix: dry signal plus repeats; Ins: dry silenced whenever a repeat plays; "
                     "Gate: repeats alone"),
            knob("Volume", 16, 1, 0, 2, "x").tip("Level of the repeats"),
            knob("Decay", 17, 0, 0, 1, "%")
                .tip("Each repeat is (1 - Decay) times the previous one"),
        });
}

// Lists the Mono ports, and Mode turns them into a pair when it is set to Stereo. The same Shift
// and Fun values then feed two shifters, and since the wander of each is random, Fun is the
// control that makes the two sides differ.
Blueprint daisy_pitch_shifter() {
    // Shift is in semitones and has no integer() modifier, so values between the semitones can be
    // set for fine detuning. The ratio is 2 to the power of Shift / 12: 12 doubles the frequency,
    // -12 halves it and 7 gives about 1.5. Mix starts at 0.5, so a shifted copy sounds together
    // with the dry input until it is raised.
    return blueprint(
        "Daisy Pitch Shifter", 543, {flag::strict_mono, flag::has_randomizer},
        describe("Time-domain delay-line pitch shifter of the DaisySP PitchShifter design, with "
                 "a warble that grows with the interval and a random delay wander (Fun). Mode "
                 "Stereo turns the ports into L and R in and out.",
                 {{"In", "audio input"}},
                 {{"Out", "audio output"}}),
        {audio("In")},
        {audio("Out")},
        {
            power_button("Off passes the input dry"),
            mono_stereo(1, "Stereo runs two independent shifters; Shift and Fun serve both"),
            knob("Mix", 2, 0.5, 0, 1, "%").tip("Dry/wet balance"),
            knob("Shift", 3, 0, -12, 12, "st").row().tip("Transposition in semitones"),
            knob("Fun", 4, 0, 0, 1, "%")
                .tip("Random wander of the delay, heard as flutter-like detune; with two "
                     "shifters in Stereo it also spreads the image"),
        });
}

// Describes a body that is struck by the input and does not sound by itself. Freq sets where the
// modes are tuned, Structure how they are spaced, and Brightness and Decay how they ring. Mode has
// engine index 1 here, in step with its list position, unlike in several other effects.
Blueprint daisy_resonator() {
    // Detune depends on the text "Mode" matching the name that mono_stereo() gives its entry, with
    // 1 standing for Stereo. If either name changed, the condition would find no selector and
    // Detune would stay hidden. It offsets just the right resonator, so Freq remains the exact
    // pitch of the left one.
    return blueprint(
        "Daisy Resonator", 542, {flag::strict_mono, flag::has_randomizer},
        describe("Modal resonator of the DaisySP design: the input strikes up to 24 tuned "
                 "resonant modes, giving bell, bar, string or membrane bodies shaped by "
                 "Structure, Brightness and Decay; in Stereo a second resonator, offset by "
                 "Detune, serves the right channel. Mode Stereo turns the ports into L and R in "
                 "and out.",
                 {{"In", "audio input"}},
                 {{"Out", "audio output"}}),
        {audio("In")},
        {audio("Out")},
        {
            power_button("Off passes the input dry"),
            mono_stereo(1, "Stereo runs two independent resonators; all other controls serve both"),
            knob("Mix", 2, 0.5, 0, 1, "%").tip("Dry/wet balance"),
            knob("Detune", 3, 0, 0, 1, "%").show("Mode", {1})
                .tip("Offsets the right resonator’s pitch against the left"),
            knob("Freq", 4, 440, 20, 8000, "Hz").log_taper().row()
                .tip("Fundamental the modes are tuned around"),
            knob("Structure", 5, 0.5, 0, 1, "%").tip("Inharmonicity of the modes"),
            knob("Brightness", 6, 0.5, 0, 1, "%").tip("How much energy the higher modes keep"),
            knob("Decay", 7, 0.5, 0, 1, "%").tip("Ring time of the body"),
        });
}

// Leaves out the strict_mono flag that many effects here carry, so absorbs_polyphony() is false
// and each voice reaches a folder of its own. Adding the flag would change the sound of chords,
// because folding a sum is not the same as summing folded voices.
Blueprint daisy_wavefolder() {
    // Offset is added before Gain, so it is multiplied as well. An input of 0.5 with Offset 0.25
    // and Gain 2 becomes 1.5, which lies 0.5 over the limit and is reflected back to 0.5. At the
    // default Gain of 1 and Offset 0, a signal within plus or minus 1 passes without a fold. Gain
    // at 0 silences the folded part, since it is the crossing point between normal and inverted
    // drive.
    return blueprint(
        "Daisy Wavefolder", 343, {flag::has_randomizer, flag::wide_module},
        describe("Triangle wavefolder of the DaisySP design: every crossing of plus or minus 1 "
                 "reflects the driven signal back, Gain runs through zero, Offset skews the "
                 "folds, and an always-on blocker removes the resulting DC. Polyphonic: each "
                 "voice is folded on its own. Mode Stereo turns the ports into L and R in and "
                 "out.",
                 {{"In", "audio input"}},
                 {{"Out", "audio output"}}),
        {audio("In")},
        {audio("Out")},
        {
            power_button(),
            mono_stereo(1, "Stereo gives each of L and R its own folder"),
            knob("Gain", 2, 1, -8, 8, "x")
                .tip("Fold drive; nothing folds within plus or minus 1; below zero the signal "
                     "is inverted before folding"),
            knob("Offset", 3, 0, -1, 1)
                .tip("DC offset ahead of the gain; the resulting DC is removed by a built-in "
                     "blocker"),
            knob("Dry/Wet", 4, 1, 0, 1, "%").no_random().tip("Blend against the dry input"),
        });
}

// Uses two independent selectors. Sync decides whether slot 11 holds the free Time or the tempo
// Division, and Type decides which tone control fills slot 3: Tone, Shimmer, Spread or Color. Echo
// has no entry for slot 3. Conditions look up their selector by name, so Time and Division may
// stand in the table ahead of the Sync toggle they depend on.
Blueprint delay_multimode() {
    // The empty flag list leaves the defaults in force: no randomiser, exportable, and polyphony
    // not absorbed. Slot keys are labels of their own and not engine indexes; slot 11 holds
    // indexes 3 and 4, while index 11 is Mix. Feedback ends at 0.99 so that the repeats still
    // shrink. A Time of 250 ms under full Time Depth moves between 125 and 500 ms for 1 V either
    // way. High Cut lists types 0, 2 and 3, so a new Type has to be added there to show it.
    return blueprint(
        "Delay Multimode", 77, {},
        describe("Delay with five characters selected by Type (Echo, BBD, Shim, Tap, Tape), a "
                 "free or tempo-synced time, exponential CV on the time, and wet-path low and "
                 "high cuts. Mode Stereo gives L, R and T-Mod in and L and R out.",
                 {
                     {"In", "audio input"},
                     {"T-Mod", "exponential CV on the delay time, scaled by Time Depth"},
                 },
                 {{"Out", "audio output"}}),
        {audio("In"), control("T-Mod")},
        {audio("Out")},
        {
            power_button(),
            mono_stereo(1, "Stereo runs both channels with one Type and one set of controls"),
            combo("Type", 2, 0, {"Echo", "BBD", "Shim", "Tap", "Tape"}).no_random()
                .tip("Echo clean digital, BBD bucket-brigade, Shim octave-up shimmer, Tap three "
                     "rhythmic taps, Tape tape echo"),
            knob("Time", 3, 250, 1, 2000, "ms").log_taper().show("Sync", {0}).in_slot(11).row()
                .tip("Free delay time"),
            combo("Division", 4, 10, TEMPO_DIVISIONS()).show("Sync", {1}).in_slot(11)
                .tip("Tempo division while Sync is on"),
            knob("Feedback", 5, 0.5, 0, 0.99, "%").tip("Repeats fed back into the delay"),
            knob("Tone", 6, 0.5, 0, 1, "%").show("Type", {1}).in_slot(3).tip("Bucket-brigade tone"),
            knob("Shimmer", 7, 0.5, 0, 1, "%").show("Type", {2}).in_slot(3)
                .tip("Blend of the octave-up layer into the feedback"),
            knob("Spread", 8, 0.5, 0, 1, "%").show("Type", {3}).in_slot(3)
                .tip("Level of the second and third taps"),
            knob("Color", 9, 0.5, 0, 1, "%").show("Type", {4}).in_slot(3).tip("Tape tone"),
            knob("Drive", 10, 1, 1, 2, "x").show("Type", {4})
                .tip("Tape saturation in the delay path"),
            knob("Mix", 11, 0.5, 0, 1, "%").tip("Dry/wet balance"),
            toggle("Sync", 12, 0).row().tip("Locks the time to the master tempo"),
            knob("Low Cut", 13, 20, 20, 2000, "Hz").log_taper().tip("Low cut on the wet signal"),
            knob("High Cut", 14, 20000, 200, 20000, "Hz").log_taper().show("Type", {0, 2, 3})
                .tip("High cut on the wet signal; hidden for BBD and Tape, whose own tone "
                     "control (Tone, Color) does that job"),
            knob("Time Depth", 15, 0, 0, 1, "%")
                .tip("Depth of the T-Mod inlet: plus or minus 1 V at full depth is plus or "
                     "minus 1 octave of the time"),
        });
}

// Repeats one group per side, made of a time, a division and a sync toggle, each with its own
// selector and slot: Sync L with slot 20, Sync R with slot 21. The sides can therefore differ;
// with Sync L on and Sync R off the panel shows Div L beside Time R. The selector names have to
// match the toggles letter for letter.
Blueprint dual_delay() {
    // The inlets are written out because two control ports follow the audio pair, and
    // stereo_ports() gives just L and R. The default times of 250 and 375 ms stand in the ratio 2
    // to 3, so the two sides interlock at once. Each mod inlet has its own depth knob, and both
    // start at 0, so a patched cable has no effect until the matching depth is raised. The module
    // has no Mode entry and is not marked strict_mono.
    return blueprint(
        "Dual Delay", 259, {flag::has_randomizer},
        describe("Stereo delay with independent left and right times, each free or "
                 "tempo-synced, ping-pong and crossfeed routing, drive, drift, width and an "
                 "exponential CV on each side's time.",
                 {
                     {"L", "left audio input"},
                     {"R", "right audio input"},
                     {"T-L Mod", "exponential CV on the left time, scaled by T-L Depth"},
                     {"T-R Mod", "exponential CV on the right time, scaled by T-R Depth"},
                 },
                 stereo_out_roles()),
        {audio("L"), audio("R"), control("T-L Mod"), control("T-R Mod")},
        stereo_ports(),
        {
            power_button(),
            knob("Time L", 1, 250, 1, 2000, "ms").log_taper().show("Sync L", {0}).in_slot(20).row()
                .tip("Left delay time while Sync L is off"),
            combo("Div L", 2, 10, TEMPO_DIVISIONS()).show("Sync L", {1}).in_slot(20)
                .tip("Left division while Sync L is on"),
            toggle("Sync L", 3, 0).tip("Locks the left time to the master tempo"),
            knob("Time R", 4, 375, 1, 2000, "ms").log_taper().show("Sync R", {0}).in_slot(21)
                .tip("Right delay time while Sync R is off"),
            combo("Div R", 5, 12, TEMPO_DIVISIONS()).show("Sync R", {1}).in_slot(21)
                .tip("Right division while Sync R is on"),
            toggle("Sync R", 6, 0).tip("Locks the right time to the master tempo"),
            knob("Feedback", 7, 0.5, 0, 0.99, "%").tip("Repeats fed back into the delay lines"),
            toggle("Ping Pong", 8, 0).tip("Alternates the repeats between the channels"),
            knob("Crossfeed", 9, 0, 0, 1, "%").tip("Feeds each channel’s delay into the other"),
            knob("Low Cut", 10, 20, 20, 2000, "Hz").log_taper().tip("Low cut on the wet signal"),
            knob("High Cut", 11, 20000, 200, 20000, "Hz").log_taper()
                .tip("High cut on the wet signal"),
            knob("Drive", 12, 1, 1, 2, "x").tip("Saturation in the delay path"),
            knob("Drift", 13, 0, 0, 1, "%").row().tip("Random time modulation (wow and flutter)"),
            knob("Width", 14, 1, 0, 1, "%").tip("Stereo separation of the delay lines"),
            knob("Mix", 15, 0.5, 0, 1, "%").tip("Dry/wet balance"),
            knob("T-L Depth", 16, 0, 0, 1, "%")
                .tip("Depth of the T-L Mod inlet: plus or minus 1 V at full depth is plus or "
                     "minus 1 octave"),
            knob("T-R Depth", 17, 0, 0, 1, "%")
                .tip("Depth of the T-R Mod inlet: plus or minus 1 V at full depth is plus or "
                     "minus 1 octave"),
        });
}

// Holds four band layouts in one table, interleaved by slot. The 3-Band form takes indexes 2, 5
// and 8, the 5-Band form 3, 6, 9, 11 and 13, the 8-Band form eight of its own and Bracket 18 to
// 21. A gain set in one layout is therefore not carried to another, even where both have a band at
// the same frequency.
Blueprint graphic_eq() {
    // Frequencies serve as names and repeat between layouts: "1 kHz" exists as index 5, 9 and 14,
    // so a search by name finds the 3-Band one. HP Poles and LP Poles store an option index into
    // the texts "1" to "8", so their default 1 means two stages and not one. The corners start at
    // 20 Hz and 20 kHz, which leaves Bracket wide open. A band at 24 dB multiplies its range by
    // about 16.
    return blueprint(
        "Graphic EQ", 170,
        {flag::strict_mono, flag::has_randomizer, flag::extra_width_col,
         flag::collapse_hidden_rows},
        describe("Equalizer with four Types: fixed-frequency peaking layouts of 3, 5 and 8 "
                 "bands of plus or minus 24 dB each, named by their centre frequencies, and "
                 "Bracket, a high-pass and low-pass pair with 1 to 8 one-pole stages each. Mode "
                 "Stereo turns the ports into L and R in and out.",
                 {{"In", "audio input"}},
                 {{"Out", "audio output"}}),
        {audio("In")},
        {audio("Out")},
        {
            button("Power", 0, 1).tip("Off mixes the unprocessed signal back in"),
            mono_stereo(22, "Stereo adds the second inlet and outlet"),
            combo("Type", 1, 2, {"3-Band", "5-Band", "8-Band", "Bracket"})
                .tip("Band layout: 3, 5 or 8 fixed bands, or a high-pass and low-pass pair"),
            knob("250 Hz", 2, 0, -24, 24, "dB").show("Type", {0}).in_slot(1).row()
                .tip("Boost or cut at 250 Hz"),
            knob("100 Hz", 3, 0, -24, 24, "dB").show("Type", {1}).in_slot(1)
                .tip("Boost or cut at 100 Hz"),
            knob("63 Hz", 4, 0, -24, 24, "dB").show("Type", {2}).in_slot(1)
                .tip("Boost or cut at 63 Hz"),
            knob("HP Freq", 18, 20, 20, 20000, "Hz").log_taper().show("Type", {3}).in_slot(1)
                .tip("Corner of the high-pass"),
            knob("1 kHz", 5, 0, -24, 24, "dB").show("Type", {0}).in_slot(2)
                .tip("Boost or cut at 1 kHz"),
            knob("300 Hz", 6, 0, -24, 24, "dB").show("Type", {1}).in_slot(2)
                .tip("Boost or cut at 300 Hz"),
            knob("125 Hz", 7, 0, -24, 24, "dB").show("Type", {2}).in_slot(2)
                .tip("Boost or cut at 125 Hz"),
            combo("HP Poles", 19, 1, count_options(1, 8)).show("Type", {3}).in_slot(2)
                .tip("Number of cascaded one-pole stages"),
            knob("4 kHz", 8, 0, -24, 24, "dB").show("Type", {0}).in_slot(3)
                .tip("Boost or cut at 4 kHz"),
            knob("1 kHz", 9, 0, -24, 24, "dB").show("Type", {1}).in_slot(3)
                .tip("Boost or cut at 1 kHz"),
            knob("250 Hz", 10, 0, -24, 24, "dB").show("Type", {2}).in_slot(3)
                .tip("Boost or cut at 250 Hz"),
            knob("LP Freq", 20, 20000, 20, 20000, "Hz").log_taper().show("Type", {3}).in_slot(3)
                .tip("Corner of the low-pass"),
            knob("3 kHz", 11, 0, -24, 24, "dB").show("Type", {1}).in_slot(4)
                .tip("Boost or cut at 3 kHz"),
            knob("500 Hz", 12, 0, -24, 24, "dB").show("Type", {2}).in_slot(4)
                .tip("Boost or cut at 500 Hz"),
            combo("LP Poles", 21, 1, count_options(1, 8)).show("Type", {3}).in_slot(4)
                .tip("Number of cascaded one-pole stages"),
            knob("10 kHz", 13, 0, -24, 24, "dB").show("Type", {1}).in_slot(5)
                .tip("Boost or cut at 10 kHz"),
            knob("1 kHz", 14, 0, -24, 24, "dB").show("Type", {2}).in_slot(5)
                .tip("Boost or cut at 1 kHz"),
            knob("2 kHz", 15, 0, -24, 24, "dB").show("Type", {2}).in_slot(6)
                .tip("Boost or cut at 2 kHz"),
            knob("4 kHz", 16, 0, -24, 24, "dB").show("Type", {2}).in_slot(7)
                .tip("Boost or cut at 4 kHz"),
            knob("8 kHz", 17, 0, -24, 24, "dB").show("Type", {2}).in_slot(8)
                .tip("Boost or cut at 8 kHz"),
        });
}

// Puts the two reductions in the order they are applied, Bits first and then Freq, followed by the
// depth of the one modulation inlet. Mode comes second in the list but has index 4, so Bits, in
// third place, is still engine index 1.
Blueprint lofi_reducer() {
    // Each bit halves or doubles the number of levels: 16 bits give 65536, 8 bits 256. Bits is not
    // marked integer(), so the steps between whole depths can be used too. Freq is a clock rate:
    // at 12 kHz in a 48 kHz stream each sample is held for four. With Freq Depth at 1, one volt
    // moves the default 48 kHz clock to 24 or 96 kHz. Freq is excluded from randomising, Bits is
    // not.
    return blueprint(
        "Lofi Reducer", 41, {flag::wide_module, flag::has_randomizer},
        describe("Bit-depth reduction followed in series by sample-rate decimation, with an "
                 "exponential CV on the decimation clock; bit depth has no modulation inlet. "
                 "Mode Stereo gives L, R and Freq Mod in and L and R out.",
                 {
                     {"In", "audio input"},
                     {"Freq Mod", "exponential CV on the decimation clock, scaled by Freq Depth"},
                 },
                 {{"Out", "audio output"}}),
        {audio("In"), control("Freq Mod")},
        {audio("Out")},
        {
            power_button(),
            mono_stereo(4, "Stereo shares one decimation clock, with a sample-and-hold per channel"),
            knob("Bits", 1, 16, 1, 32, "bit")
                .tip("Bit-depth reduction; continuous, no modulation inlet"),
            knob("Freq", 2, 48000, 1, 96000, "Hz").log_taper().no_random().tip("Decimation clock"),
            knob("Freq Depth", 3, 0, 0, 1, "%")
                .tip("Depth of the Freq Mod inlet: plus or minus 1 V at full depth is plus or "
                     "minus 1 octave on the clock"),
        });
}

// Takes two different sounds, so the order of the audio inlets has a meaning: Mod supplies the
// band levels and Carrier the tone they shape. Swap exchanges the two roles without rewiring. In
// Stereo the carrier is doubled and the modulator is not, which keeps both outlets under the same
// articulation.
Blueprint mda_vocoder() {
    // The five knobs of the second row have fixed slots 1 to 5 and no conditions, so each slot
    // belongs to one control for good. Quality stores an index, and its default 1 is "16 Band".
    // Gain spans a factor of 0.1 to 10, which leaves room to make up for the level change that
    // Filter Q brings. Power fades to the carrier when off, so the module is not silent then.
    return blueprint(
        "MDA Vocoder", 288,
        {flag::wide_module, flag::strict_mono, flag::has_randomizer, flag::extra_width_col},
        describe("Channel vocoder of the mda Vocoder design with 8 or 16 bands: the modulator "
                 "and the carrier each run through a bank of band filters tuned alike; the "
                 "followed level of each modulator band scales the same carrier band, and the "
                 "scaled bands are added up; further controls set the follower speed, the "
                 "handling of the top band and the output level. Mode Stereo gives Mod, Carrier "
                 "L and Carrier R in and Out L and Out R out.",
                 {
                     {"Mod", "modulator, the voice whose band levels are followed"},
                     {"Carrier", "carrier, the sound the bands shape"},
                 },
                 {{"Out", "vocoded audio"}}),
        {audio("Mod"), audio("Carrier")},
        {audio("Out")},
        {
            power_button("Off fades over to the unprocessed carrier"),
            mono_stereo(1, "Stereo adds a second carrier inlet and a second outlet; one modulator "
                           "drives both channels"),
            combo("Quality", 2, 1, {"8 Band", "16 Band"})
                .tip("Number of analysis and synthesis bands"),
            button("Swap", 3, 0)
                .tip("Exchanges the roles of the Mod and Carrier inlets (Carrier L in Stereo)"),
            knob("Gain", 4, 0, -20, 20, "dB")
                .tip("Output level; the loudness also follows Filter Q"),
            knob("Hi Thru", 5, 0.4, 0, 1, "%").in_slot(1).row()
                .tip("Share of the modulator’s raw high band passed to the output"),
            knob("Hi Band", 6, 0.4, 0, 1, "%").in_slot(2).tip("Level of the vocoded high band"),
            knob("Envelope", 7, 1602.24, 14, 10000, "ms").log_taper().in_slot(3)
                .tip("Envelope-follower time per band; 14 ms is the lower limit"),
            knob("Filter Q", 8, 0.55, 0, 1, "%").in_slot(4).tip("Band-filter resonance"),
            knob("Mid Freq", 9, 1000, 200, 1600, "Hz").log_taper().in_slot(5)
                .tip("Shifts the whole filter bank"),
        });
}

// Fills slots 1 to 5 from thirteen effects, with the indexes 2 to 51 used once each. Effects have
// different numbers of controls: Frequency Shifter stops after slot 2, Analog Octaver after slot
// 3, and Chorus goes on to slot 5. When adding an effect, append its name to the Type options and
// use its position in the conditions; inserting it earlier would shift the numbers of the effects
// behind it.
Blueprint multi_effect_engine() {
    // The Stereo knobs carry two conditions, and both must hold: the right Type, and Mode at 1.
    // Six effects have one (types 1, 2, 3, 6, 8 and 12), so Chorus shows five controls in Stereo
    // and four in Mono. Color means something different in each place, such as a crossover for
    // Harmonic Tremolo and the LFO shape for Tremolo. Shift adds the same number of Hz to each
    // partial: 440 and 880 Hz moved by 100 become 540 and 980, which are no longer an octave
    // apart. Type defaults to 1, Chorus.
    return blueprint(
        "Multi Effect Engine", 110, {flag::strict_mono, flag::extra_width_col},
        describe("Thirteen modulation and pedal effects selected by Type, each with its own "
                 "parameters and state, so switching keeps every effect's knob positions: "
                 "Analog Octaver, Chorus, Dimension Chorus, Flanger, Frequency Shifter, Green "
                 "Shrieker (overdrive), Harmonic Tremolo, Octa Vex (octave fuzz), Phaser, "
                 "Rotary Speaker, String Ensemble, Treble Pusher (treble booster) and Tremolo. "
                 "Mode Stereo turns the ports into L and R in and out.",
                 {{"In", "audio input"}},
                 {{"Out", "audio output"}}),
        {audio("In")},
        {audio("Out")},
        {
            power_button(),
            mono_stereo(52, "Stereo adds the second inlet and outlet; Type and the other controls "
                            "serve both channels"),
            combo("Type", 1, 1,
                  {"Analog Octaver", "Chorus", "Dimension Chorus", "Flanger", "Frequency Shifter",
                   "Green Shrieker", "Harmonic Tremolo", "Octa Vex", "Phaser", "Rotary Speaker",
                   "String Ensemble", "Treble Pusher", "Tremolo"}).span(2).no_random()
                .tip("Each Type keeps its own parameters"),
            knob("Direct", 2, 1, 0, 1, "%").show("Type", {0}).in_slot(1).row()
                .tip("Level of the direct signal"),
            knob("Rate", 3, 1, 0.1, 20, "hz").show("Type", {1}).in_slot(1)
                .tip("Rate of the chorus LFO"),
            combo("Sub-Mode", 4, 1, {"Mode 1", "Mode 2", "Mode 3", "Mode 4"}).show("Type", {2})
                .in_slot(1).no_random().tip("Preset mode of the Dimension Chorus"),
            knob("Rate", 5, 1, 0.1, 20, "hz").show("Type", {3}).in_slot(1)
                .tip("Rate of the flanger LFO"),
            knob("Shift", 6, 0, -5000, 5000, "Hz").show("Type", {4}).in_slot(1)
                .tip("Frequency shift, up or down"),
            knob("Drive", 7, 10, 1, 100, "x").log_taper().show("Type", {5}).in_slot(1)
                .tip("Overdrive gain"),
            knob("Rate", 8, 1, 0.1, 20, "hz").show("Type", {6}).in_slot(1)
                .tip("Rate of the tremolo LFO"),
            knob("Pre-Gain", 9, 2, 1, 10, "x").show("Type", {7}).in_slot(1)
                .tip("Gain ahead of the fuzz"),
            knob("Rate", 10, 1, 0.1, 20, "hz").show("Type", {8}).in_slot(1)
                .tip("Rate of the phaser LFO"),
            knob("Speed", 11, 0, 0, 1, "x").show("Type", {9}).in_slot(1)
                .tip("Rotor speed from slow (0) to fast (1)"),
            knob("Rate", 12, 1, 0.1, 3, "x").show("Type", {10}).in_slot(1)
                .tip("Speed of the ensemble modulation"),
            knob("Boost", 13, 5, 1, 50, "x").log_taper().show("Type", {11}).in_slot(1)
                .tip("Treble boost"),
            knob("Rate", 14, 1, 0.1, 20, "hz").show("Type", {12}).in_slot(1)
                .tip("Rate of the tremolo LFO"),
            knob("Oct Up", 15, 0.5, 0, 1, "%").show("Type", {0}).in_slot(2)
                .tip("Level of the octave-up voice"),
            knob("Depth", 16, 0.5, 0, 1, "%").show("Type", {1}).in_slot(2)
                .tip("Chorus modulation depth"),
            knob("Mix", 17, 0.5, 0, 1, "%").show("Type", {2}).in_slot(2).tip("Dry/wet balance"),
            knob("Depth", 18, 0.5, 0, 1, "%").show("Type", {3}).in_slot(2)
                .tip("Flanger modulation depth"),
            knob("Mix", 19, 0.5, 0, 1, "%").show("Type", {4}).in_slot(2).tip("Dry/wet balance"),
            knob("Tone", 20, 0.5, 0, 1, "%").show("Type", {5}).in_slot(2)
                .tip("Tone of the overdrive"),
            knob("Depth", 21, 0.5, 0, 1, "%").show("Type", {6}).in_slot(2).tip("Tremolo depth"),
            knob("Fuzz", 22, 10, 1, 100, "x").log_taper().show("Type", {7}).in_slot(2)
                .tip("Fuzz amount"),
            knob("Depth", 23, 0.5, 0, 1, "%").show("Type", {8}).in_slot(2)
                .tip("Phaser modulation depth"),
            knob("Speed Glide", 24, 0.5, 0, 1, "%").show("Type", {9}).in_slot(2)
                .tip("Glide of rotor speed changes; 0 switches at once"),
            knob("Depth", 25, 0.5, 0, 1, "%").show("Type", {10}).in_slot(2)
                .tip("Ensemble modulation depth"),
            knob("Freq", 26, 1000, 20, 10000, "Hz").log_taper().show("Type", {11}).in_slot(2)
                .tip("Corner frequency of the boosted band"),
            knob("Depth", 27, 0.5, 0, 1, "%").show("Type", {12}).in_slot(2).tip("Tremolo depth"),
            knob("Oct Down", 28, 0.5, 0, 1, "%").show("Type", {0}).in_slot(3)
                .tip("Level of the octave-down voice"),
            knob("Color", 29, 0, 0, 1, "%").show("Type", {1}).in_slot(3)
                .tip("Tone colour of the chorus"),
            knob("Color", 30, 0, 0, 1, "%").show("Type", {3}).in_slot(3)
                .tip("Tone colour of the flanger"),
            knob("Level", 31, 1, 0, 2, "x").show("Type", {5}).in_slot(3).tip("Output level"),
            knob("Color", 32, 0, 0, 1, "%").show("Type", {6}).in_slot(3)
                .tip("Crossover frequency, 100 Hz to 4 kHz"),
            knob("Filter", 33, 0.5, 0, 1, "%").show("Type", {7}).in_slot(3)
                .tip("Tone filter after the fuzz"),
            knob("Color", 34, 0, 0, 1, "%").show("Type", {8}).in_slot(3)
                .tip("Tone colour of the phaser"),
            knob("Balance", 35, 0.5, 0, 1, "%").show("Type", {9}).in_slot(3)
                .tip("Balance of horn and drum rotor"),
            knob("Mix", 36, 0.5, 0, 1, "%").show("Type", {10}).in_slot(3).tip("Dry/wet balance"),
            knob("Bite", 37, 0.5, 0, 1, "%").show("Type", {11}).in_slot(3)
                .tip("Edge of the treble boost"),
            knob("Color", 38, 0, 0, 1, "%").show("Type", {12}).in_slot(3)
                .tip("LFO shape from sine (0) to square (1)"),
            knob("Mix", 39, 0.5, 0, 1, "%").show("Type", {1}).in_slot(4).tip("Dry/wet balance"),
            knob("Mix", 40, 0.5, 0, 1, "%").show("Type", {3}).in_slot(4).tip("Dry/wet balance"),
            knob("Mix", 41, 0.5, 0, 1, "%").show("Type", {6}).in_slot(4).tip("Dry/wet balance"),
            knob("Level", 42, 1, 0, 2, "x").show("Type", {7}).in_slot(4).tip("Output level"),
            knob("Mix", 43, 0.5, 0, 1, "%").show("Type", {8}).in_slot(4).tip("Dry/wet balance"),
            knob("Mix", 44, 1, 0, 1, "%").show("Type", {9}).in_slot(4).tip("Dry/wet balance"),
            knob("Mix", 45, 0.5, 0, 1, "%").show("Type", {12}).in_slot(4).tip("Dry/wet balance"),
            knob("Stereo", 46, 0.5, 0, 1, "%").show("Type", {1}).show("Mode", {1}).in_slot(5)
                .tip("L/R LFO phase offset"),
            knob("Stereo", 47, 0.5, 0, 1, "%").show("Type", {3}).show("Mode", {1}).in_slot(5)
                .tip("L/R LFO phase offset"),
            knob("Stereo", 48, 0.5, 0, 1, "%").show("Type", {6}).show("Mode", {1}).in_slot(5)
                .tip("L/R LFO phase offset"),
            knob("Stereo", 49, 0.5, 0, 1, "%").show("Type", {8}).show("Mode", {1}).in_slot(5)
                .tip("L/R LFO phase offset"),
            knob("Stereo", 50, 0.5, 0, 1, "%").show("Type", {12}).show("Mode", {1}).in_slot(5)
                .tip("L/R LFO phase offset"),
            knob("Stereo", 51, 0.5, 0, 1, "%").show("Type", {2}).show("Mode", {1}).in_slot(5)
                .tip("L/R tap-LFO phase offset"),
        });
}

// Splits the filter sweep into a base and a reach: Manual sets where it rests and Sens how far the
// input level pushes it up from there, with Attack and Release shaping the movement. The engine
// indexes jump in list order (7, 8, 1, 9, 2, and so on) but cover 0 to 9 once each, so the next
// free one is 10.
Blueprint mutant_wah() {
    // The knob named Stereo is separate from the Stereo option of Mode and is shown just when that
    // option is chosen. It moves the two filters in opposite directions from the shared envelope:
    // at its maximum of about one octave, a cutoff of 1000 Hz becomes roughly 707 Hz on one side
    // and 1414 Hz on the other. Manual covers a little over two octaves. Mix starts at 1, so the
    // filtered signal is heard alone.
    return blueprint(
        "Mutant Wah", 264, {flag::wide_module, flag::strict_mono, flag::has_randomizer},
        describe("Envelope filter (auto-wah): the input level sweeps a resonant filter up from "
                 "the Manual base point, with three filter types; Stereo links the envelope and "
                 "filters each channel apart. Mode Stereo turns the ports into L and R in and "
                 "out.",
                 {{"In", "audio input"}},
                 {{"Out", "audio output"}}),
        {audio("In")},
        {audio("Out")},
        {
            power_button(),
            mono_stereo(7, "Stereo: one envelope, taken from both channels, drives a separate filter "
                           "on each channel"),
            combo("Type", 8, 0, {"2-LP", "4-LP", "BP"})
                .tip("2-LP 12 dB/oct low-pass, 4-LP 24 dB/oct low-pass, BP resonant band-pass"),
            knob("Sens", 1, 0.5, 0, 1, "%")
                .tip("Amount by which louder input raises the filter above Manual"),
            knob("Manual", 9, 0, 0, 1, "%")
                .tip("Base of the sweep: 0 about 450 Hz, 1 about 2.2 kHz"),
            knob("Attack", 2, 10, 1, 500, "ms").log_taper().row().tip("Opening speed"),
            knob("Release", 3, 100, 1, 1000, "ms").log_taper().tip("Closing speed"),
            knob("Res", 4, 0.5, 0, 1, "%").tip("Resonance depth"),
            knob("Mix", 5, 1, 0, 1, "%").tip("Dry/wet balance"),
            knob("Stereo", 6, 0.5, 0, 1, "%").show("Mode", {1})
                .tip("Detunes the L and R filters symmetrically about the envelope cutoff, up "
                     "to about one octave apart"),
        });
}

// Offers three ways to widen the image that do not replace each other: Stereo shifts the phase
// between the LFOs, Detune lets their rates differ, and Bias moves the right allpass centre even
// when the sweep stands still. Rate and Depth describe the common movement that these start from.
Blueprint tovra_phaser() {
    // Stages stores an option index, so its default 0 means 4 stages. The offset set by Stereo
    // stays put just while Detune is 0. With Rate 0.2 Hz and Detune at 1 the right LFO runs at
    // 0.22 Hz, and the two pass through all phase relations once in 50 s. Feedback is limited to
    // 0.95 to keep the loop around the allpass chain below unity.
    return blueprint(
        "Tovra Phaser", 539, {flag::strict_mono, flag::has_randomizer},
        describe("Stereo phaser of 4, 6 or 8 allpass stages with separate left and right LFOs "
                 "(the right one detunable), a static L/R LFO phase offset and a per-channel "
                 "allpass bias for tonal width independent of the modulation.",
                 stereo_in_roles(),
                 stereo_out_roles()),
        stereo_ports(),
        stereo_ports(),
        {
            power_button(),
            combo("Stages", 1, 0, {"4", "6", "8"}).tip("Number of allpass stages"),
            knob("Rate", 2, 0.2, 0.05, 10, "Hz").tip("Rate of the left LFO"),
            knob("Depth", 3, 0.8, 0, 1, "%").tip("Sweep depth of the LFOs"),
            knob("Feedback", 4, 0.5, 0, 0.95, "%").row().tip("Resonance of the allpass chain"),
            knob("Stereo", 5, 0.5, 0, 1, "%")
                .tip("Static L/R LFO phase offset: 0.5 is 90 degrees, 1 is 180 degrees"),
            knob("Detune", 6, 0, 0, 1, "%").tip("Rate detune of the right LFO, up to +10%"),
            knob("Bias", 7, 0, -1, 1, "%")
                .tip("Right-channel allpass centre offset against the left"),
            knob("Mix", 8, 0.5, 0, 1, "%").tip("Dry/wet balance"),
        });
}

// Has no level or mix control, because the product of the two inputs is the whole output. If
// either input is silent, so is the result. For two sines of 440 and 100 Hz, the output holds 340
// and 540 Hz and neither of the original tones.
Blueprint ring_modulator() {
    // The roles name the inlets In 1 and In 2, as in the Mono port list; the description text has
    // to spell out the four Stereo names because the blueprint lists one form. With an empty flag
    // list the module shows no randomiser, which fits a table whose two entries are both left
    // alone by it.
    return blueprint(
        "Ring Modulator", 39, {},
        describe("Multiplies a carrier by a modulator, giving the sum and difference "
                 "frequencies, in Mono or Stereo; Power and Mode are its only parameters. Mode "
                 "Stereo gives In L, In R (carrier) and Mod L, Mod R (modulator) in and L and R "
                 "out.",
                 {{"In 1", "carrier"}, {"In 2", "modulator"}},
                 {{"Out", "product of carrier and modulator"}}),
        {audio("In 1"), audio("In 2")},
        {audio("Out")},
        {
            power_button(),
            mono_stereo(1, "Changing Mode rebuilds the ports"),
        });
}

// Uses two levels of choice, with Category as the selector for the four effect combos that share
// slot 2. The chosen effect is the pair of Category and that group's combo: Category 3 with Drive
// at 2 is Germanium. Each combo keeps its own value while hidden, so returning to a group brings
// back the effect last chosen there.
Blueprint smash_box() {
    // Option numbers start at 0 in each group, so the value of a combo says nothing without its
    // Category. The groups hold five effects each and Drive six, which makes the 21. Category and
    // the four combos are all excluded from randomising, as are Power and Mode, so the randomiser
    // is left with Amount alone. Amount starts at 0, where the effect is transparent, so a new
    // module does not change the signal until it is raised.
    return blueprint(
        "Smash Box", 460, {flag::wide_module, flag::strict_mono, flag::has_randomizer},
        describe("Single-knob effect host with 21 effects in four categories: Category picks "
                 "the group, that group's combo picks the effect, and Amount drives it; the "
                 "effects not selected do no processing. Mode Stereo turns the ports into L and "
                 "R in and out.",
                 {{"In", "audio input"}},
                 {{"Out", "audio output"}}),
        {audio("In")},
        {audio("Out")},
        {
            power_button(),
            mono_stereo(7, "Stereo adds the second inlet and outlet, with independent state per channel"),
            combo("Category", 1, 0, {"Chaos", "Color", "Crush", "Drive"}).no_random()
                .tip("Picks which effect combo is shown"),
            combo("Chaos", 2, 0, {"Chaos", "Crumble", "Fold", "Shred", "Warp"})
                .show("Category", {0}).in_slot(2).no_random().tip("Effect of the Chaos group"),
            combo("Color", 3, 0, {"Air", "Bloom", "Fat", "Glue", "Smash"}).show("Category", {1})
                .in_slot(2).no_random().tip("Effect of the Color group"),
            combo("Crush", 4, 0, {"Decimate", "Lo-Fi", "Spank", "Phone", "Vinyl"})
                .show("Category", {2}).in_slot(2).no_random().tip("Effect of the Crush group"),
            combo("Drive", 5, 0, {"Distort", "Fuzz", "Germanium", "Overdrive", "Tape", "Tube"})
                .show("Category", {3}).in_slot(2).no_random().tip("Effect of the Drive group"),
            knob("Amount", 6, 0, 0, 1, "%")
                .tip("The single control of the selected effect: 0 transparent, 1 maximum"),
        });
}

}  // namespace

// Returns the items directly under the Effects category: two groups with three and five modules,
// then eighteen modules without a group. The module path differs accordingly: Maximizer lies under
// "Effects" and "Dynamics", while Auto Pan lies under "Effects" alone.
std::vector<CatalogueItem> catalogue_effects() {
    // The braces can mix groups and modules because both become a CatalogueItem, the groups
    // through subcategory() and the blueprints through the implicit constructor. The order of the
    // calls is the menu order. A new effect needs its builder above and a call here; the builder
    // alone adds nothing to the catalogue. Moving a module into a group changes its path but not
    // its name or type id, which are the keys of the two lookup functions.
    return {
        subcategory("Dynamics", {
            air_pressure(),
            dynamics_engine(),
            maximizer(),
        }),
        subcategory("Reverbs", {
            air_clear_coat(),
            air_galactic_reverb(),
            big_reverb(),
            cloud_reverb(),
            tovra_reverb(),
        }),
        air_glitch_shifter(),
        air_take_care(),
        air_to_tape_nine(),
        auto_pan(),
        beat_mechanic(),
        daisy_pitch_shifter(),
        daisy_resonator(),
        daisy_wavefolder(),
        delay_multimode(),
        dual_delay(),
        graphic_eq(),
        lofi_reducer(),
        mda_vocoder(),
        multi_effect_engine(),
        mutant_wah(),
        tovra_phaser(),
        ring_modulator(),
        smash_box(),
    };
}

}  // namespace duderev::catalogue
