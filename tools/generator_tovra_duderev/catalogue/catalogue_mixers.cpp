// Catalogue table of the Mixers category: summing, blending, panning, routing
// and gating. The port lists are the default shapes; the reshapeable ones
// rebuild theirs from Mode, Count, Type, Inputs and Outputs.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// The numbers are the positions of "Mix" and "Atten" in the Type lists of Mix xN and Mix Static
// xN. The show() conditions compare against them, so reordering either list without changing these
// constants would bring up the wrong knob.
constexpr int kMix = 0;
constexpr int kAtten = 1;


// The wording fits a knob that runs from -1 to 1 and rests at 0, which is how the callers build
// theirs: -1 is silence, 0 unity and +1 is +24 dB, a factor of about 15.8. A knob with another
// range or law needs its own text.
QString bipolar_gain_tip(const QString& what) {
    return what + QStringLiteral(": centre is unity, left silence, right +24 dB");
}

// The number after a parameter's name is its index, which does not depend on its place in the
// list: Gain is 0, Count 1, the mono/stereo choice 2 and Type 3, although Gain is listed last.
// Count starts at entry 0 of "2 to 8", so at two inputs, and the two default inlets have to agree
// with that.
Blueprint add_xn() {
    return blueprint(
        "Add xN", 54, {},
        describe("Transparent summing mixer for 2 to 8 inputs, mono or stereo, with one gain on "
                 "the sum.",
                 {{"1 ... 8", "inputs to sum (1L, 1R ... in Stereo)"}},
                 {{"Sum", "the sum (L and R in Stereo)"}}),
        {audio("1"), audio("2")}, {audio("Sum")},
        {
            mono_stereo(2),
            combo("Count", 1, 0, count_options(2, 8)).tip("Number of inputs"),
            combo("Type", 3, 0, {"Clean", "Divide"}).no_random().no_snapshot()
                .tip("Clean adds the inputs untouched, Divide divides the sum by the input count"),
            knob("Gain", 0, 0, -1, 1, "%").tip(bipolar_gain_tip("Gain on the sum")),
        });
}

// Mix and Depth both start at 0, so a new module gives the equal blend and Mod has no effect until
// Depth is turned. As Depth runs from -1 to 1, a negative setting shifts the mix the opposite way.
Blueprint crossfader() {
    return blueprint(
        "Crossfader", 70, {flag::has_randomizer},
        describe("Blends two sources, mono or stereo pairs, with a mix position that a control "
                 "input shifts.",
                 {{"In 1", "first source (L 1, R 1 in Stereo)"},
                  {"In 2", "second source (L 2, R 2 in Stereo)"},
                  {"Mod", "shifts the mix"}},
                 {{"Out", "the blend (L and R in Stereo)"}}),
        {audio("In 1"), audio("In 2"), control("Mod")}, {audio("Out")},
        {
            mono_stereo(2),
            knob("Mix", 0, 0, -1, 1, "%").tip("-1 source 1 only, +1 source 2 only, 0 an equal blend"),
            knob("Depth", 1, 0, -1, 1, "%").tip("How far Mod shifts the mix"),
        });
}

// Indices run without a gap: Type 0, then three per channel up to 15, then mono/stereo 16 and
// Count 17. Raising the channel limit would run into 16 and 17, so those two would have to move as
// well. Count starts at entry 1, two channels, which matches the two In and Mod pairs in the
// default inlets.
Blueprint mix_xn() {
    std::vector<ParamSpec> params = {
        mono_stereo(16),
        combo("Type", 0, 0, {"Mix", "Atten"}).no_random()
            .tip("Gain law of all channels: Mix bipolar gain, Atten cut only"),
        combo("Count", 17, 1, count_options(1, 5)).no_random().tip("Number of channels"),
    };
    // Channel c owns the indices 3c-2, 3c-1 and 3c for gain, level and depth: channel 1 has 1 to
    // 3, channel 2 has 4 to 6 and channel 5 has 13 to 15.
    for (int c = 1; c <= 5; ++c) {
        const QString n = QString::number(c);
        ParamSpec gain = knob("Gain " + n, 3 * c - 2, 0, -1, 1, "%");
        ParamSpec level = knob("Level " + n, 3 * c - 1, 1, 0, 1, "%");
        ParamSpec depth = knob("Depth " + n, 3 * c, 0, -1, 1, "%");
        if (c > 1) {
            // Count is compared by list position, not by channel number, and position i means i+1
            // channels. Channel 3 therefore shows at positions 2 to 4, which are 3, 4 and 5
            // channels. Channel 1 needs no such condition because the smallest count is one. The
            // loop goes through pointers so that the three local specs are changed, not copies of
            // them.
            for (ParamSpec* p : {&gain, &level, &depth}) p->show("Count", index_range(c - 1, 4));
        }
        // Gain and level are separate parameters that name the same slot, 3c-2, which is the
        // gain's own index; for channel 2 both name slot 4. Their Type conditions exclude each
        // other, so the two do not compete for the place.
        gain.show("Type", {kMix}).in_slot(3 * c - 2).row()
            .tip(bipolar_gain_tip("Gain of channel " + n));
        level.show("Type", {kAtten}).in_slot(3 * c - 2).tip("Level of channel " + n + "; 1 is unity");
        depth.tip("How far Mod " + n + " shifts the channel's gain or level");
        // The specs are copied into the list here, so any condition, slot or tip has to be set
        // before this point; a later change to the locals would not reach the list.
        for (ParamSpec* p : {&gain, &level, &depth}) params.push_back(*p);
    }
    return blueprint(
        "Mix xN", 500, {flag::has_randomizer, flag::collapse_hidden_rows},
        describe("Mixer or attenuator for 1 to 5 channels, mono or stereo, each channel with its "
                 "own level knob, modulation inlet and modulation depth.",
                 {{"In 1 ... In 5", "channel inputs (L and R per channel in Stereo)"},
                  {"Mod 1 ... Mod 5", "channel level modulation"}},
                 {{"Out", "the mix (L and R in Stereo)"}}),
        {audio("In 1"), control("Mod 1"), audio("In 2"), control("Mod 2")}, {audio("Out")}, params);
}

// Same scheme as Mix xN with two parameters per channel instead of three: Type 0, channels 1 to
// 16, mono/stereo 17, Count 18. Count again starts at entry 1, so two channels for the two default
// inlets.
Blueprint mix_static_xn() {
    std::vector<ParamSpec> params = {
        mono_stereo(17),
        combo("Type", 0, 0, {"Mix", "Atten"}).no_random()
            .tip("Gain law of all channels: Mix bipolar gain, Atten cut only"),
        combo("Count", 18, 1, count_options(1, 8)).no_random().tip("Number of channels"),
    };
    // Channel c takes index 2c-1 for gain and 2c for level, so channel 8 ends at 15 and 16, just
    // below the mono/stereo choice.
    for (int c = 1; c <= 8; ++c) {
        const QString n = QString::number(c);
        ParamSpec gain = knob("Gain " + n, 2 * c - 1, 0, -1, 1, "%");
        ParamSpec level = knob("Level " + n, 2 * c, 1, 0, 1, "%");
        if (c > 1) {
            for (ParamSpec* p : {&gain, &level}) p->show("Count", index_range(c - 1, 7));
        }
        gain.show("Type", {kMix}).tip(bipolar_gain_tip("Gain of channel " + n));
        level.show("Type", {kAtten}).tip("Level of channel " + n + "; 1 is unity");
        // Starts a new row at channels 1 and 5, giving two rows of four. Both knobs get the mark
        // because Type decides which of them is visible, and the visible one has to open the row.
        if (c == 1 || c == 5) {
            gain.row();
            level.row();
        }
        params.push_back(gain);
        params.push_back(level);
    }
    return blueprint(
        "Mix Static xN", 501, {flag::has_randomizer, flag::collapse_hidden_rows},
        describe("Mixer or attenuator for 1 to 8 channels, mono or stereo, without modulation "
                 "inputs: one level knob per channel.",
                 {{"In 1 ... In 8", "channel inputs (L and R per channel in Stereo)"}},
                 {{"Out", "the mix (L and R in Stereo)"}}),
        {audio("In 1"), audio("In 2")}, {audio("Out")}, params);
}

// The 64 depths fill indices 0 to 63 and the two size choices follow at 64 and 65. The full grid
// is declared whatever the size; smaller sizes hide cells instead of renumbering them, so a cell
// keeps its index when the matrix is resized.
Blueprint mod_matrix() {
    std::vector<ParamSpec> params = {
        combo("Inputs", 64, 0, count_options(2, 8)).no_random().tip("Number of inputs (columns)"),
        combo("Outputs", 65, 0, count_options(2, 8)).no_random().tip("Number of outputs (rows)"),
    };
    for (int o = 1; o <= 8; ++o) {
        // Outputs count from 1 but inputs from 0, hence the index 8 * (o - 1) + c. Output 3 with
        // input B (c = 1) gives 8 * 2 + 1 = 17, named "Depth 3B".
        for (int c = 0; c < 8; ++c) {
            const QChar letter = QChar('A' + c);
            ParamSpec depth = knob(QStringLiteral("Depth %1%2").arg(o).arg(letter), 8 * (o - 1) + c,
                                   0, 0, 1, "%")
                                  .tip(QStringLiteral("How much of input %1 reaches output %2")
                                           .arg(letter).arg(o));
            // Position 0 of both size lists means two, so the first two rows and columns carry no
            // condition. Row 3 needs positions 1 to 6, sizes 3 to 8. The next line uses c - 1
            // rather than o - 2 because c counts from 0: column C is c = 2 and also needs
            // positions 1 to 6. A cell outside the 2 by 2 corner may carry both conditions.
            if (o >= 3) depth.show("Outputs", index_range(o - 2, 6));
            if (c >= 2) depth.show("Inputs", index_range(c - 1, 6));
            if (c == 0) depth.row();
            params.push_back(depth);
        }
    }
    return blueprint(
        "Mod Matrix", 502, {flag::has_randomizer, flag::param_overflow, flag::collapse_hidden_rows},
        describe("Routing matrix of 2 to 8 inputs by 2 to 8 outputs; each output is the sum of "
                 "all inputs, each scaled by its own depth. A new matrix passes nothing.",
                 {{"A ... H", "inputs (columns)"}}, {{"1 ... 8", "outputs (rows)"}}),
        {audio("A"), audio("B")}, {audio("1"), audio("2")}, params);
}

Blueprint panner() {
    return blueprint(
        "Panner", 71, {flag::has_randomizer},
        describe("Places a mono signal in the stereo field, by hand or by a control signal.",
                 {{"In", "signal to place"}, {"Mod", "moves the position"}},
                 {{"L", "left output"}, {"R", "right output"}}),
        {audio("In"), control("Mod")}, stereo_ports(),
        {knob("Pan", 0, 0, -1, 1, "").tip("-1 hard left, +1 hard right")});
}

// The signs follow the screen: X grows to the right and Y grows upwards, so X = -1 with Y = +1 is
// source 1 and X = +1 with Y = -1 is source 4. Index 4 belongs to the mono/stereo choice, which is
// why the gains start at 5.
Blueprint quad_fade() {
    return blueprint(
        "Quad Fade", 342, {flag::has_randomizer, flag::wide_module},
        describe("Blends four sources on an equal-power XY pad (1 top left, 2 top right, 3 bottom "
                 "left, 4 bottom right), with a static pre-gain per source.",
                 {{"1 ... 4", "the sources (1 L, 1 R ... in Stereo)"},
                  {"X Mod", "moves X"},
                  {"Y Mod", "moves Y"}},
                 {{"Out", "the blend (L and R in Stereo)"}}),
        {audio("1"), audio("2"), audio("3"), audio("4"), control("X Mod"), control("Y Mod")},
        {audio("Out")},
        {
            mono_stereo(4),
            knob("X Pos", 0, 0, -1, 1, "%").tip("-1 left column (1 and 3), +1 right column (2 and 4)"),
            knob("Y Pos", 1, 0, -1, 1, "%").tip("+1 top row (1 and 2), -1 bottom row (3 and 4)"),
            knob("X Depth", 2, 0, -1, 1, "%").tip("How far X Mod moves X"),
            knob("Y Depth", 3, 0, -1, 1, "%").tip("How far Y Mod moves Y"),
            knob("Gain 1", 5, 0, -1, 1, "%").row().tip(bipolar_gain_tip("Pre-gain of source 1")),
            knob("Gain 2", 6, 0, -1, 1, "%").tip(bipolar_gain_tip("Pre-gain of source 2")),
            knob("Gain 3", 7, 0, -1, 1, "%").tip(bipolar_gain_tip("Pre-gain of source 3")),
            knob("Gain 4", 8, 0, -1, 1, "%").tip(bipolar_gain_tip("Pre-gain of source 4")),
        });
}

// Selected offers two entries because Count starts at two channels, and the ports likewise show
// the 1xN form with two destinations. These three defaults have to agree with one another.
Blueprint switch_nxn() {
    return blueprint(
        "Switch NxN", 19, {flag::wide_module, flag::extra_width_col},
        describe("Voltage-controlled router: 1xN sends one source to the selected one of N "
                 "destinations, Nx1 passes the selected one of N sources, with a click-free "
                 "crossfade on every change.",
                 {{"In", "source (1xN), or the numbered sources (Nx1)"},
                  {"Mod", "selects the channel, 0 to 1 over all channels"}},
                 {{"1 ... 7", "destinations (1xN), or Out (Nx1)"}}),
        {audio("In"), control("Mod")}, {audio("1"), audio("2")},
        {
            combo("Type", 1, 0, {"1xN", "Nx1"}).tip("Which side is switched"),
            mono_stereo(2),
            combo("Count", 3, 0, count_options(2, 7)).tip("Channels on the switched side"),
            combo("Selected", 0, 0, {"1", "2"}).tip("Active channel while Mod is unpatched"),
            knob("Fade", 4, 4, 0, 50, "ms").log_taper().tip("Crossfade time; 0 switches hard"),
        });
}

// With a switch worth 1 or 0 and a threshold of 0.5, Mod can override either state: an On channel
// with Mod at -0.6 sums to 0.4 and is muted, an Off channel with Mod at 0.5 passes. The Count
// conditions are list positions, so {2, 3} on channel 3 means three or four channels.
Blueprint switch_on_xn() {
    return blueprint(
        "Switch On xN", 18, {flag::collapse_hidden_rows},
        describe("Control-gated mute for 1 to 4 channels, mono or stereo; a channel passes while "
                 "its On switch plus its Mod value is at least 0.5.",
                 {{"In", "channel input (In 1, In 2 ... with several channels)"},
                  {"Mod", "forces the channel on (positive) or off (negative)"}},
                 {{"Out", "channel output (Out 1, Out 2 ...)"}}),
        {audio("In"), control("Mod")}, {audio("Out")},
        {
            mono_stereo(6),
            combo("Type", 5, 0, {"All", "Single"})
                .tip("All: one switch gates every channel; Single: one switch per channel"),
            combo("Count", 7, 0, count_options(1, 4)).tip("Number of channels"),
            toggle("On", 0, 1).show("Type", {0}).tip("Passes every channel"),
            toggle("On 1", 1, 1).show("Type", {1}).row().tip("Passes channel 1"),
            toggle("On 2", 2, 1).show("Type", {1}).show("Count", {1, 2, 3}).tip("Passes channel 2"),
            toggle("On 3", 3, 1).show("Type", {1}).show("Count", {2, 3}).tip("Passes channel 3"),
            toggle("On 4", 4, 1).show("Type", {1}).show("Count", {3}).tip("Passes channel 4"),
        });
}

// Bias starts at 0, so a new VCA has no baseline level and relies on Mod. In Exp the fourth power
// makes low control values very quiet: 0.5 becomes 0.0625, about -24 dB.
Blueprint vca() {
    return blueprint(
        "VCA", 9, {flag::has_randomizer},
        describe("Voltage-controlled amplifier, mono or stereo, with a linear or exponential "
                 "response and a bias level that sounds without any control signal.",
                 {{"In", "signal to amplify (L and R in Stereo)"}, {"Mod", "gain control"}},
                 {{"Out", "the amplified signal (L and R in Stereo)"}}),
        {audio("In"), control("Mod")}, {audio("Out")},
        {
            mono_stereo(2),
            combo("Response", 1, 0, {"Linear", "Exp"})
                .tip("Linear: bipolar control; Exp: unipolar control to the fourth power"),
            knob("Bias", 0, 0, 0, 1, "%").tip("Baseline level with no control signal"),
        });
}

}  // namespace

// Calls each builder once and returns the blueprints in the order written here. A new mixer needs
// its builder above and an entry in this list; without the entry it would not be part of the
// result.
std::vector<CatalogueItem> catalogue_mixers() {
    return {
        add_xn(),      crossfader(), mix_xn(),     mix_static_xn(), mod_matrix(),
        panner(),      quad_fade(),  switch_nxn(), switch_on_xn(),  vca(),
    };
}

}  // namespace duderev::catalogue
