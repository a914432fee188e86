// Catalogue table of the Envelopes category: the multimode envelope and its
// VCA form, each with a modulated variant.
#include "catalogue.h"

namespace duderev::catalogue {

namespace {

// Shape option indexes of the envelope selector.
enum Shape { AD = 0, AR = 1, AHD = 2, ADSR = 3 };
// Position of "Curved" in the option list of curve_selector, counted from 0. Reordering that list
// means changing this number too, or the curve knobs would be tied to another option.
constexpr int kCurved = 2;

// The order must match the Shape enum, since a shape's position here is the value the show()
// conditions test. ADSR is fourth, so it has index 3.
QStringList shapes() { return {"AD", "AR", "AHD", "ADSR"}; }

// Common form of the time knobs: 3 to 5000 ms on a log taper, tied to a single shape.
// shape_selector must be the exact name of the combo that offers the shapes, "Mode" or "Type"
// here. Knobs of different shapes can share a slot because only one shape is selected at a time.
ParamSpec stage_time(const QString& name, int idx, double val, const QString& shape_selector,
                     int shape, int slot, const QString& what) {
    return knob(name, idx, val, 3, 5000, "ms").log_taper().show(shape_selector, {shape})
        .in_slot(slot).tip(what);
}

// The eleven stage knobs (engine indexes 1 to 11, slots 1 to 4): every shape
// keeps its own times.
std::vector<ParamSpec> stage_knobs(const QString& sel, bool first_starts_row) {
    // Built apart from the list because row() has to be applied before the knob is copied into the
    // returned vector. With the default ADSR shape, the knobs tied to the selection are indexes 4,
    // 8, 10 and 11, in slots 1, 2, 3 and 4.
    ParamSpec first = stage_time("A", 1, 3.7, sel, AD, 1, "Attack time (AD)");
    if (first_starts_row) first.row();
    return {
        first,
        stage_time("A", 2, 3.7, sel, AR, 1, "Attack time (AR)"),
        stage_time("A", 3, 3.7, sel, AHD, 1, "Attack time (AHD)"),
        stage_time("A", 4, 3.7, sel, ADSR, 1, "Attack time (ADSR)"),
        stage_time("D", 5, 500, sel, AD, 2, "Decay time (AD)"),
        stage_time("R", 6, 100, sel, AR, 2, "Release time after the gate ends (AR)"),
        stage_time("H", 7, 100, sel, AHD, 2, "Hold time at full level (AHD)"),
        stage_time("D", 8, 500, sel, ADSR, 2, "Decay time to the sustain level (ADSR)"),
        stage_time("D", 9, 500, sel, AHD, 3, "Decay time after the hold (AHD)"),
        knob("S", 10, 0.85, 0, 1, "%").show(sel, {ADSR}).in_slot(3)
            .tip("Sustain level while the gate is held (ADSR)"),
        stage_time("R", 11, 100, sel, ADSR, 4, "Release time after the gate ends (ADSR)"),
    };
}

// The nine curve knobs from engine index `base` on, in three slots. With a
// Curve selector they show only while it is on "Curved".
std::vector<ParamSpec> curve_knobs(const QString& sel, int base, int first_slot,
                                   bool needs_curved, bool first_starts_row) {
    // One curve knob without its engine index, which comes from its position in the table.
    struct Row {
        const char* name;
        int shape;
        int slot_offset;
        const char* what;
    };
    // The order fixes the engine indexes, so moving or inserting a row renumbers those after it.
    // With base 13, "A Crv" for AD gets 13, "D Crv" for AD gets 17 and "R Crv" for ADSR gets 21.
    // AHD has no entry for its hold stage.
    const Row rows[] = {
        {"A Crv", AD, 0, "Attack curve (AD)"},     {"A Crv", AR, 0, "Attack curve (AR)"},
        {"A Crv", AHD, 0, "Attack curve (AHD)"},   {"A Crv", ADSR, 0, "Attack curve (ADSR)"},
        {"D Crv", AD, 1, "Decay curve (AD)"},      {"R Crv", AR, 1, "Release curve (AR)"},
        {"D Crv", AHD, 1, "Decay curve (AHD)"},    {"D Crv", ADSR, 1, "Decay curve (ADSR)"},
        {"R Crv", ADSR, 2, "Release curve (ADSR)"},
    };
    std::vector<ParamSpec> params;
    int idx = base;
    // Slots are counted from first_slot: 5 gives slots 5 to 7, and 9 gives slots 9 to 11,
    // following the stage knobs' 1 to 4.
    for (const Row& r : rows) {
        ParamSpec p = knob(r.name, idx++, 0, -1, 1).show(sel, {r.shape})
                          .in_slot(first_slot + r.slot_offset)
                          .tip(QString::fromLatin1(r.what) +
                               QStringLiteral(": 0 straight, positive exponential, negative logarithmic"));
        // Adds a second condition to the shape condition set above. The name must equal the one
        // given in curve_selector, and the form must contain that selector.
        if (needs_curved) p.show("Curve", {kCurved});
        params.push_back(p);
    }
    // Marks the element inside the vector, as push_back stored copies. The table is never empty,
    // so front() is valid.
    if (first_starts_row) params.front().row();
    return params;
}

// The index is a parameter because the two forms with this selector place it differently: 12 in
// the plain envelope, 14 in the VCA, where 12 and 13 are already used.
ParamSpec curve_selector(int idx) {
    return combo("Curve", idx, 0, {"Linear", "Analog", "Curved"}).row()
        .tip("Segment shaping: constant rate, RC-style, or bent by the curve knobs");
}

// The depth knobs of the Mod forms, from engine index `base` on.
std::vector<ParamSpec> depth_knobs(int base) {
    // Eight knobs on consecutive indexes, in the same order as stage_mod_inlets. They have no
    // show() condition, so one set serves all four shapes. A time depth of 2 octaves means a
    // factor of four in time, while sustain and curve depths are plain offsets.
    return {
        knob("A Depth", base, 0, -2, 2).row().tip("Attack time modulation, in octaves of time"),
        knob("H Depth", base + 1, 0, -2, 2).tip("Hold time modulation, in octaves of time"),
        knob("D Depth", base + 2, 0, -2, 2).tip("Decay time modulation, in octaves of time"),
        knob("S Depth", base + 3, 0, -1, 1).tip("Added to the sustain level"),
        knob("R Depth", base + 4, 0, -2, 2).tip("Release time modulation, in octaves of time"),
        knob("A Crv Depth", base + 5, 0, -1, 1).row().tip("Added to the attack curve"),
        knob("D Crv Depth", base + 6, 0, -1, 1).tip("Added to the decay curve"),
        knob("R Crv Depth", base + 7, 0, -1, 1).tip("Added to the release curve"),
    };
}

// Both Mod forms append these after their own inlets, so Gate, or In, Gate and Vel, keep the
// leading positions.
std::vector<PortSpec> stage_mod_inlets() {
    return {control("A Mod"), control("H Mod"), control("D Mod"), control("S Mod"),
            control("R Mod"), control("A Crv Mod"), control("D Crv Mod"), control("R Crv Mod")};
}

// The keys repeat the inlet names of stage_mod_inlets letter for letter; rename a port in both
// places.
PortRoles stage_mod_roles() {
    return {{"A Mod", "attack time modulation"}, {"H Mod", "hold time modulation"},
            {"D Mod", "decay time modulation"},  {"S Mod", "sustain level modulation"},
            {"R Mod", "release time modulation"}, {"A Crv Mod", "attack curve modulation"},
            {"D Crv Mod", "decay curve modulation"}, {"R Crv Mod", "release curve modulation"}};
}

// Also used for port roles, so it serves any vector element type. Both arguments must have the
// same element type, and they must not be the same vector, because inserting a vector's own range
// into itself is undefined.
template <typename T>
void append(std::vector<T>& to, const std::vector<T>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Engine indexes run without a gap: Mode 0, stage knobs 1 to 11, Curve 12, curve knobs 13 to 21.
Blueprint envelope_multimode() {
    std::vector<ParamSpec> params = {
        combo("Mode", 0, ADSR, shapes()).tip("Envelope shape"),
    };
    append(params, stage_knobs("Mode", false));
    params.push_back(curve_selector(12));
    append(params, curve_knobs("Mode", 13, 5, true, false));
    return blueprint("Envelope Multimode", 8, {flag::has_randomizer, flag::wide_module},
                     describe("Gate-driven envelope generator with four shapes (AD, AR, AHD, ADSR) "
                              "and three kinds of segment shaping.",
                              {{"Gate", "starts the envelope; its end starts the release"}},
                              {{"Env", "the envelope, 0 to 1"}}),
                     {control("Gate")}, {control("Env")}, params);
}

Blueprint envelope_multimode_mod() {
    std::vector<ParamSpec> params = {
        combo("Mode", 0, ADSR, shapes()).tip("Envelope shape"),
    };
    append(params, stage_knobs("Mode", false));
    // There is no Curve selector in this form, so needs_curved is false and index 12 stays unused.
    // Keeping base 13 gives the curve knobs the same indexes as in the plain form. The first knob
    // starts the row that the selector would otherwise start.
    append(params, curve_knobs("Mode", 13, 5, false, true));
    // 22 follows the last curve knob at 21, so the depth knobs take 22 to 29.
    append(params, depth_knobs(22));
    std::vector<PortSpec> inlets = {control("Gate")};
    append(inlets, stage_mod_inlets());
    PortRoles roles = {{"Gate", "starts the envelope; its end starts the release"}};
    append(roles, stage_mod_roles());
    return blueprint("Envelope Multimode Mod", 192,
                     {flag::has_randomizer, flag::extra_width_col, flag::wide_module},
                     describe("Envelope Multimode with a modulation inlet and a depth knob for every "
                              "stage time, the sustain level and the three curves; each stage takes "
                              "its modulation when it begins.",
                              roles, {{"Env", "the envelope, 0 to 1"}}),
                     inlets, {control("Env")}, params);
}

// Knobs shared by both VCA forms. List order differs from index order here: mono_stereo comes
// first but is given 24, the number after the curve knobs at 15 to 23. Response and Vel Sens take
// 12 and 13, directly after the stage knobs' 1 to 11.
std::vector<ParamSpec> vca_head() {
    return {
        mono_stereo(24),
        combo("Type", 0, ADSR, shapes()).tip("Envelope shape"),
        combo("Response", 12, 0, {"Linear", "Exponential"}).tip("Gain response of the amplifier"),
        knob("Vel Sens", 13, 0, 0, 1).tip("0 ignores velocity; 1 makes the level follow Vel"),
    };
}

// Returned by value, so the Mod form can extend its own copy with the modulation roles.
PortRoles vca_inlet_roles() {
    return {{"In", "signal to amplify (L and R in Stereo)"},
            {"Gate", "starts the envelope; its end starts the release"},
            {"Vel", "velocity, 0 to 1"}};
}

PortRoles vca_outlet_roles() {
    return {{"Out", "the amplified signal (L and R in Stereo)"}, {"Env", "the raw envelope"}};
}

Blueprint envelope_vca_multimode() {
    std::vector<ParamSpec> params = vca_head();
    // The selector is called "Type" in the VCA forms, and the same name has to go to both knob
    // builders. Passing true puts the first stage knob on a new row, below the four head controls.
    append(params, stage_knobs("Type", true));
    params.push_back(curve_selector(14));
    append(params, curve_knobs("Type", 15, 9, true, false));
    return blueprint("Envelope VCA Multimode", 191, {flag::has_randomizer},
                     describe("Amplifier whose gain follows a multimode envelope, with velocity "
                              "sensitivity and a linear or exponential response, in mono or stereo; "
                              "also puts out the raw envelope.",
                              vca_inlet_roles(), vca_outlet_roles()),
                     {audio("In"), control("Gate"), control("Vel")}, {audio("Out"), control("Env")},
                     params);
}

Blueprint envelope_vca_multimode_mod() {
    std::vector<ParamSpec> params = vca_head();
    append(params, stage_knobs("Type", true));
    // Index 14 is left unused because this form has no Curve selector; the curve knobs stay at 15
    // to 23 as in the plain VCA.
    append(params, curve_knobs("Type", 15, 9, false, true));
    // Starts at 25 because 24 is taken by mono_stereo in vca_head; the depth knobs end at 32.
    append(params, depth_knobs(25));
    std::vector<PortSpec> inlets = {audio("In"), control("Gate"), control("Vel")};
    append(inlets, stage_mod_inlets());
    PortRoles roles = vca_inlet_roles();
    append(roles, stage_mod_roles());
    return blueprint("Envelope VCA Multimode Mod", 193,
                     {flag::has_randomizer, flag::extra_width_col, flag::wide_module},
                     describe("Envelope VCA Multimode with a modulation inlet and a depth knob for "
                              "every stage time, the sustain level and the three curves.",
                              roles, vca_outlet_roles()),
                     inlets, {audio("Out"), control("Env")}, params);
}

}  // namespace

// The builders above have internal linkage, so an envelope form reaches other source files only
// through this list.
std::vector<CatalogueItem> catalogue_envelopes() {
    return {
        envelope_multimode(),
        envelope_multimode_mod(),
        envelope_vca_multimode(),
        envelope_vca_multimode_mod(),
    };
}

}  // namespace duderev::catalogue
