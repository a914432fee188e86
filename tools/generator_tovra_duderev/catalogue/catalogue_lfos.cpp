// Catalogue table of the LFOs category.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// kFree and kSync are positions in the list free_sync() returns, and show() conditions compare the
// Sync toggle against them. Reordering those labels without changing these two values would show
// the Division cell in free mode and the Rate cell in sync mode.
constexpr int kFree = 0;
constexpr int kSync = 1;
// Default option index into TEMPO_DIVISIONS(), not a note length. An entry inserted before
// position 10 in that list would shift the default of each Division combo here without any compile
// error.
constexpr int kQuarter = 10;  // "1/4"

// "Free" must stay at position 0 and "Sync" at 1 to agree with kFree and kSync.
QStringList free_sync() { return {"Free", "Sync"}; }
// The Retrig toggles that use these labels pass 1 as their default, so they start on "Retrig".
QStringList free_retrig() { return {"Free", "Retrig"}; }

// Rate and Division share one cell; Sync picks which of them shows.
std::vector<ParamSpec> rate_division_sync(int rate_idx, const QString& what) {
    // Uses three consecutive parameter indices, so a caller continues at rate_idx + 3: a start of
    // 1 takes 1, 2 and 3, and the next control is 4. Rate and Division can both claim slot 30
    // because their Sync conditions exclude each other. Sync defaults to 0, so Rate is the one
    // visible at first.
    return {
        knob("Rate", rate_idx, 1, 0.01, 100, "Hz").log_taper().show("Sync", {kFree}).in_slot(30)
            .tip(what),
        combo("Division", rate_idx + 1, kQuarter, TEMPO_DIVISIONS()).show("Sync", {kSync})
            .in_slot(30).tip("Tempo-synced rate"),
        toggle("Sync", rate_idx + 2, 0, free_sync()).tip("Free rate or tempo division"),
    };
}

// Keeps the order of both lists, with the new specs after the existing ones. The two arguments
// must be different vectors, since inserting a vector's own range into itself is undefined.
template <typename T>
void append(std::vector<T>& to, const std::vector<T>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Shared by both Multi LFO builders, so a change here alters the two modules together. Their
// Waveform default of 0 selects "Sine".
QStringList lfo_waveforms() {
    return {"Sine", "Square", "Saw Up", "Saw Dwn", "Triangle", "S&H", "Smooth"};
}

// Index plan: Type is 0, the rate group 1 to 3, the four constants 4 to 7 and their depths 8 to
// 11. Each depth thus sits four above the constant it belongs to, as with B at 5 and B Depth at 9.
Blueprint kinetic_lfo() {
    std::vector<ParamSpec> params = {
        combo("Type", 0, 0, {"Lorenz", "R\u00f6ssler"}).no_random().tip("Attractor"),
    };
    // Starting at 1 leaves index 0 to Type and makes 4 the first free index for the constants.
    append(params, rate_division_sync(1, "Orbit speed, about one lobe per second at 1 Hz"));
    append(params, std::vector<ParamSpec>{
        knob("A", 4, 0.375, 0, 1, "%").row().tip("First constant, inside the stability window"),
        knob("B", 5, 0.36, 0, 1, "%").tip("Second constant, inside the stability window"),
        knob("C", 6, 0.394, 0, 1, "%").tip("Third constant, inside the stability window"),
        knob("Dt", 7, 0.5, 0, 1, "%").tip("Integrator character: fine steps low, coarse steps high"),
        knob("A Depth", 8, 0, -1, 1, "%").row().tip("Depth of A Mod"),
        knob("B Depth", 9, 0, -1, 1, "%").tip("Depth of B Mod"),
        knob("C Depth", 10, 0, -1, 1, "%").tip("Depth of C Mod"),
        knob("Dt Depth", 11, 0, -1, 1, "%").tip("Depth of Dt Mod"),
    });
    // The names given to describe() repeat those in the two port lists, so renaming a port means
    // changing both places.
    return blueprint("Kinetic LFO", 289, {flag::has_randomizer},
                     describe("Chaotic modulator: a Lorenz or R\u00f6ssler attractor integrated per "
                              "voice, whose three state variables are the outputs.",
                              {{"Gate", "a rising edge re-seeds the attractor"},
                               {"A Mod", "modulates A"},
                               {"B Mod", "modulates B"},
                               {"C Mod", "modulates C"},
                               {"Dt Mod", "modulates Dt"}},
                              {{"X", "first state variable, -1 to 1"},
                               {"Y", "second state variable, -1 to 1"},
                               {"Z", "third state variable, -1 to 1"}}),
                     {control("Gate"), control("A Mod"), control("B Mod"), control("C Mod"),
                      control("Dt Mod")},
                     {control("X"), control("Y"), control("Z")}, params);
}

// Smooth takes index 4, directly after the rate group, which moves A and B to 5 and 6. With only
// two constants, the depths follow at an offset of two, at 7 and 8.
Blueprint map_lfo() {
    std::vector<ParamSpec> params = {
        combo("Type", 0, 0, {"Duffing", "H\u00e9non"}).no_random().tip("Map"),
    };
    append(params, rate_division_sync(1, "Steps per second"));
    append(params, std::vector<ParamSpec>{
        knob("Smooth", 4, 0, 0, 1, "%").tip("0 holds each step; higher values glide"),
        knob("A", 5, 0.786, 0, 1, "%").row().tip("First map constant, inside the stability window"),
        knob("B", 6, 0.5, 0, 1, "%").tip("Second map constant, inside the stability window"),
        knob("A Depth", 7, 0, -1, 1, "%").tip("Depth of A Mod"),
        knob("B Depth", 8, 0, -1, 1, "%").tip("Depth of B Mod"),
    });
    return blueprint("Map LFO", 291, {flag::has_randomizer},
                     describe("Discrete-time chaotic modulator: a Duffing or H\u00e9non map iterated "
                              "once per rate tick, holding its output between steps.",
                              {{"Gate", "a rising edge re-seeds the map"},
                               {"A Mod", "modulates A, sampled at each step"},
                               {"B Mod", "modulates B, sampled at each step"}},
                              {{"X", "the map's leading coordinate"},
                               {"Y", "its value one step earlier"}}),
                     {control("Gate"), control("A Mod"), control("B Mod")},
                     {control("X"), control("Y")}, params);
}

// Port texts shared by both Multi LFO builders. Each of them lists its control ports separately,
// with these same three names in this order, so the two places must change together.
PortRoles multi_lfo_inlets() {
    return {{"Gate", "restarts the cycle while Retrig is on"},
            {"Rate Mod", "rate modulation"},
            {"KBT", "pitch for keyboard tracking"}};
}

// Indices run without a gap from 0 for Waveform to 7 for KBT Depth, with the rate group on 1 to 3.
Blueprint multi_lfo() {
    std::vector<ParamSpec> params = {
        combo("Waveform", 0, 0, lfo_waveforms()).tip("Waveform"),
    };
    append(params, rate_division_sync(1, "Rate"));
    append(params, std::vector<ParamSpec>{
        toggle("Retrig", 4, 1, free_retrig()).row().tip("A gate restarts the cycle at Phase"),
        knob("Phase", 5, 0, 0, 1, "%").tip("Start phase, as a fraction of the cycle"),
        knob("Rate Depth", 6, 0, -1, 1, "%").tip("Depth of Rate Mod"),
        knob("KBT Depth", 7, 0, -1, 1, "%").tip("Keyboard tracking from KBT"),
    });
    return blueprint("Multi LFO", 185, {flag::has_randomizer},
                     describe("Multi-waveform LFO with tempo sync, retrigger with a start phase, rate "
                              "modulation and keyboard tracking.",
                              multi_lfo_inlets(), {{"Out", "the LFO"}}),
                     {control("Gate"), control("Rate Mod"), control("KBT")}, {control("Out")},
                     params);
}

// Matches multi_lfo() up to Phase at index 5, then diverges: 6 to 8 hold Delay, Fade In and Fade
// Out, which pushes the depths to 9 and 10. Index 6 is therefore Rate Depth in one module and
// Delay in the other, so values can't be carried over by index alone.
Blueprint multi_lfo_env() {
    std::vector<ParamSpec> params = {
        combo("Waveform", 0, 0, lfo_waveforms()).tip("Waveform"),
    };
    append(params, rate_division_sync(1, "Rate"));
    append(params, std::vector<ParamSpec>{
        toggle("Retrig", 4, 1, free_retrig()).row().tip("A gate restarts the cycle at Phase"),
        knob("Phase", 5, 0, 0, 1, "%").tip("Start phase, as a fraction of the cycle"),
        knob("Delay", 6, 0, 0, 5000, "ms").tip("Time after the gate before the fade-in starts"),
        knob("Fade In", 7, 0, 0, 5000, "ms").tip("Time up to the full level"),
        knob("Fade Out", 8, 0, 0, 5000, "ms").tip("Time down to zero after the gate ends"),
        knob("Rate Depth", 9, 0, -1, 1, "%").row().tip("Depth of Rate Mod"),
        knob("KBT Depth", 10, 0, -1, 1, "%").tip("Keyboard tracking from KBT"),
    });
    return blueprint("Multi LFO Env", 189, {flag::has_randomizer},
                     describe("Multi LFO with an amplitude envelope keyed by the gate: a delay, a "
                              "fade-in, the full level while the gate is held, and a fade-out.",
                              multi_lfo_inlets(), {{"Out", "the LFO"}}),
                     {control("Gate"), control("Rate Mod"), control("KBT")}, {control("Out")},
                     params);
}

Blueprint sine_lfo_bank() {
    // Count comes first in the list but has index 60, the first one after the twelve lanes of five
    // parameters, which fill 0 to 59. Its default of 7 is an option position and means 8 lanes.
    std::vector<ParamSpec> params = {
        combo("Count", 60, 7, count_options(1, 12)).row().no_random().tip("Number of lanes"),
    };
    for (int k = 1; k <= 12; ++k) {
        const QString n = QString::number(k);
        // Lane k owns indices 5k-5 to 5k-1: lane 1 has 0 to 4, lane 3 has 10 to 14 and lane 12 has
        // 55 to 59. A sixth parameter per lane would need a new stride and a new index for Count.
        const int idx = 5 * k - 5;
        // The lane number is part of each label because show() refers to controls by name; "Sync
        // 3" must govern lane 3 alone.
        ParamSpec rate = knob("Rate " + n, idx, 1, 0.01, 100, "Hz").log_taper();
        ParamSpec div = combo("Div " + n, idx + 1, kQuarter, TEMPO_DIVISIONS());
        ParamSpec sync = toggle("Sync " + n, idx + 2, 0, free_sync());
        ParamSpec retrig = toggle("Retrig " + n, idx + 3, 1, free_retrig());
        ParamSpec depth = knob("RM Depth " + n, idx + 4, 0, -1, 1, "%");
        // Lane 1 needs no condition, as the smallest Count is 1. Lane 3 is shown for option
        // positions 2 to 11, which are counts 3 to 12.
        if (k > 1) {
            for (ParamSpec* p : {&rate, &div, &sync, &retrig, &depth}) p->show("Count", index_range(k - 1, 11));
        }
        // Each lane gets its own shared slot, from 100 for lane 1 to 111 for lane 12. One fixed
        // slot, as in rate_division_sync(), would put the rates of all lanes in the same cell.
        rate.show("Sync " + n, {kFree}).in_slot(99 + k).row().tip("Rate of lane " + n);
        div.show("Sync " + n, {kSync}).in_slot(99 + k).tip("Tempo-synced rate of lane " + n);
        sync.tip("Free rate or tempo division for lane " + n);
        retrig.tip("A rising edge at Gate resets lane " + n);
        depth.tip("Depth of Rate Mod " + n);
        // The specs are copied into the list here, so later edits to the locals would not reach
        // it. The order matches the index offsets 0 to 4.
        for (ParamSpec* p : {&rate, &div, &sync, &retrig, &depth}) params.push_back(*p);
    }
    return blueprint("Sine LFO xN", 432,
                     {flag::has_randomizer, flag::extra_width_col, flag::collapse_hidden_rows},
                     describe("Bank of 1 to 12 independent sine LFOs sharing one gate, each with its "
                              "own rate or division, sync, retrigger and rate-modulation depth.",
                              {{"Gate", "resets the lanes that retrigger"},
                               {"Rate Mod 1 ... 12", "rate modulation of each lane"}},
                              {{"Out 1 ... 12", "one sine per lane"}}),
                     {control("Gate"), control("Rate Mod 1")}, {control("Out 1")}, params);
}

// Builds the five single-waveform modules, which differ only in the three arguments. The waveform
// text opens the description sentence, so it must be a capitalised adjective, as in
// "Falling-sawtooth LFO with tempo sync".
Blueprint simple_plus(const QString& name, int type, const QString& waveform) {
    // There is no waveform choice in front, so the rate group starts at 0 and Retrig follows at 3.
    std::vector<ParamSpec> params = rate_division_sync(0, "Rate");
    params.push_back(toggle("Retrig", 3, 1, {"Off", "On"}).tip("A gate resets the phase to zero"));
    params.push_back(knob("Rate Depth", 4, 0, -1, 1, "%").tip("Depth of Rate Mod"));
    return blueprint(name, type, {flag::has_randomizer, flag::extra_width_col},
                     describe(waveform + QStringLiteral(" LFO with tempo sync, retrigger and rate "
                                                        "modulation."),
                              {{"Gate", "resets the phase while Retrig is on"},
                               {"Rate Mod", "rate modulation"}},
                              {{"Out", "the LFO"}}),
                     {control("Gate"), control("Rate Mod")}, {control("Out")}, params);
}

}  // namespace

// Each call runs the builders again and returns a fresh list by value. A new builder has no effect
// until it is entered in one of these groups.
std::vector<CatalogueItem> catalogue_lfos() {
    return {
        subcategory("Complex",
                    {kinetic_lfo(), map_lfo(), multi_lfo(), multi_lfo_env(), sine_lfo_bank()}),
        subcategory("Simple Plus",
                    {
                        simple_plus("Saw Dn LFO+", 184, "Falling-sawtooth"),
                        simple_plus("Saw Up LFO+", 183, "Rising-sawtooth"),
                        simple_plus("Sine LFO+", 190, "Sine"),
                        simple_plus("Square LFO+", 186, "Square-wave"),
                        simple_plus("Triangle LFO+", 198, "Triangle-wave"),
                    }),
    };
}

}  // namespace duderev::catalogue
