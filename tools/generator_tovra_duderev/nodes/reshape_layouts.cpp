/*
 * Works out which inlets and outlets a reshapeable module has from a few whole-number shape
 * values. A type id selects a layout function from a table, and that function reads the values it
 * needs by name through a callback and returns the inlet list and the outlet list. The callback
 * hides the source of the values: a parameter list when a module is reshaped, or a counter running
 * through the combinations when the largest port counts are wanted. The layout functions keep no
 * state, so equal values give equal lists. The install function has to run before node_services()
 * can offer reshaping.
 */
#include "reshape_layouts.h"

#include <algorithm>

#include "module_node.h"
#include "node_types.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"

namespace duderev::nodes {

using catalogue::audio;
using catalogue::control;
using catalogue::midi;

namespace {

// Only Mode 1 means stereo. A module without a Mode parameter reads 0 and so gets its mono layout.
bool stereo(const ShapeValue& v) { return v(QStringLiteral("Mode")) == 1; }
// Count holds a zero-based choice, not the number of channels: with a minimum of 2, a value of 0
// gives 2 channels and a value of 3 gives 5.
int count(const ShapeValue& v, int minimum) { return v(QStringLiteral("Count")) + minimum; }
QString num(int k) { return QString::number(k); }

// The plain Mono or Stereo pair shared by many effects: In -> Out, or L, R -> L, R.
PortLayout mono_stereo_pair(const ShapeValue& v) {
    if (stereo(v)) return {{audio("L"), audio("R")}, {audio("L"), audio("R")}};
    return {{audio("In")}, {audio("Out")}};
}

// The single audio inlet becomes L, R; the shared control inlets follow it.
PortLayout in_then_controls(const ShapeValue& v, const PortList& controls, const PortList& mono_out,
                            const PortList& stereo_out) {
    // The channel inlets come first, so switching between mono and stereo moves each control inlet
    // by one position: the first control is inlet 1 in mono and inlet 2 in stereo, counted from 0.
    PortList in = stereo(v) ? PortList{audio("L"), audio("R")} : PortList{audio("In")};
    in.insert(in.end(), controls.begin(), controls.end());
    return {in, stereo(v) ? stereo_out : mono_out};
}

// Here Mode changes the outlets alone; the inlets are the same list in both modes.
PortLayout fixed_in_mono_or_stereo_out(const ShapeValue& v, const PortList& in) {
    return {in, stereo(v) ? PortList{audio("L"), audio("R")} : PortList{audio("Out")}};
}

// Labels count from 1, so n = 3 with the prefix "Out " gives Out 1, Out 2 and Out 3. An n of 0 or
// less gives an empty list. The make function decides the port type, which lets audio, control and
// midi lists share this loop.
PortList numbered(int n, const QString& prefix, catalogue::PortSpec (*make)(const QString&)) {
    PortList list;
    for (int k = 1; k <= n; ++k) list.push_back(make(prefix + num(k)));
    return list;
}

// Type 0 sends one input to n outputs; any other value selects one of the directions with n inputs
// and a single output. In stereo each numbered channel becomes a neighbouring pair, so n = 2 gives
// 1L, 1R, 2L, 2R on the numbered side.
PortLayout _switch_port_layout(const ShapeValue& v) {
    const bool one_to_n = v(QStringLiteral("Type")) == 0;
    const int n = count(v, SWITCH_MIN_COUNT);
    PortList in, out;
    if (stereo(v)) {
        PortList channels;
        for (int k = 1; k <= n; ++k) {
            channels.push_back(audio(num(k) + "L"));
            channels.push_back(audio(num(k) + "R"));
        }
        if (one_to_n) {
            in = {audio("L"), audio("R")};
            out = channels;
        } else {
            in = channels;
            out = {audio("L"), audio("R")};
        }
    } else if (one_to_n) {
        in = {audio("In")};
        out = numbered(n, QString(), audio);
    } else {
        in = numbered(n, QString(), audio);
        out = {audio("Out")};
    }
    // Mod is the last inlet in all four shapes, so its position depends on the number of audio
    // inlets before it.
    in.push_back(control("Mod"));
    return {in, out};
}

// In stereo the inlets alternate left and right per channel: n = 3 gives six inlets, 1L to 3R, and
// two outlets. In mono it gives three inlets and one Sum.
PortLayout _add_port_layout(const ShapeValue& v) {
    const int n = count(v, ADD_MIN_COUNT);
    if (!stereo(v)) return {numbered(n, QString(), audio), {audio("Sum")}};
    PortList in;
    for (int k = 1; k <= n; ++k) {
        in.push_back(audio(num(k) + "L"));
        in.push_back(audio(num(k) + "R"));
    }
    return {in, {audio("L"), audio("R")}};
}

PortLayout _mix_port_layout(const ShapeValue& v) {
    const int n = count(v, MIX_MIN_COUNT);
    const bool st = stereo(v);
    // A single channel carries no number in its labels, so it has its own case instead of going
    // through the loop below.
    if (n == 1) {
        if (st) return {{audio("L"), audio("R"), control("Mod")}, {audio("L"), audio("R")}};
        return {{audio("In"), control("Mod")}, {audio("Out")}};
    }
    PortList in;
    for (int k = 1; k <= n; ++k) {
        if (st) {
            in.push_back(audio("L " + num(k)));
            in.push_back(audio("R " + num(k)));
        } else {
            in.push_back(audio("In " + num(k)));
        }
        // Each Mod directly follows the audio of its own channel. Two stereo channels give L 1, R
        // 1, Mod 1, L 2, R 2, Mod 2, so a further channel is appended at the end and leaves the
        // earlier inlets in place.
        in.push_back(control("Mod " + num(k)));
    }
    return {in, st ? PortList{audio("L"), audio("R")} : PortList{audio("Out")}};
}

PortLayout _mix_static_port_layout(const ShapeValue& v) {
    const int n = count(v, MIX_STATIC_MIN_COUNT);
    const bool st = stereo(v);
    // One channel has no number to show, and without Mod inlets it is the same as the shared Mono
    // or Stereo pair.
    if (n == 1) return mono_stereo_pair(v);
    PortList in;
    for (int k = 1; k <= n; ++k) {
        if (st) {
            in.push_back(audio("L " + num(k)));
            in.push_back(audio("R " + num(k)));
        } else {
            in.push_back(audio("In " + num(k)));
        }
    }
    return {in, st ? PortList{audio("L"), audio("R")} : PortList{audio("Out")}};
}

// Inputs and Outputs vary independently and share one minimum. Mode and Count play no part here.
PortLayout _mod_matrix_port_layout(const ShapeValue& v) {
    const int inputs = v(QStringLiteral("Inputs")) + MOD_MATRIX_MIN_COUNT;
    const int outputs = v(QStringLiteral("Outputs")) + MOD_MATRIX_MIN_COUNT;
    PortList in;
    // Inputs are lettered and outputs numbered, which tells the two sides of the matrix apart. k =
    // 0 gives A and k = 2 gives C; the labels are letters up to 26 inputs.
    for (int k = 0; k < inputs; ++k) in.push_back(audio(QString(QChar('A' + k))));
    return {in, numbered(outputs, QString(), audio)};
}

// The inlets follow the same pattern as in the mixer, but each channel keeps its own outlets
// instead of being summed. Two stereo channels therefore have six inlets, two of them Mod, and
// four outlets.
PortLayout _switch_on_port_layout(const ShapeValue& v) {
    const int n = count(v, SWITCH_ON_MIN_COUNT);
    const bool st = stereo(v);
    if (n == 1) {
        if (st) return {{audio("L"), audio("R"), control("Mod")}, {audio("L"), audio("R")}};
        return {{audio("In"), control("Mod")}, {audio("Out")}};
    }
    PortList in, out;
    for (int k = 1; k <= n; ++k) {
        if (st) {
            in.push_back(audio("L " + num(k)));
            in.push_back(audio("R " + num(k)));
            out.push_back(audio("L " + num(k)));
            out.push_back(audio("R " + num(k)));
        } else {
            in.push_back(audio("In " + num(k)));
            out.push_back(audio("Out " + num(k)));
        }
        in.push_back(control("Mod " + num(k)));
    }
    return {in, out};
}

PortLayout _poly_port_layout(const ShapeValue& v) {
    const int n = count(v, POLY_MIN_COUNT);
    if (n == 1) return {{audio("Poly")}, {audio("Mono")}};
    return {numbered(n, "Poly ", audio), numbered(n, "Mono ", audio)};
}

// One Gate comes first for the whole module, followed by a Rate Mod for each output. With n = 2
// that makes three inlets and two outlets.
PortLayout _lfo_port_layout(const ShapeValue& v) {
    const int n = count(v, SINE_LFO_MIN_COUNT);
    PortList in{control("Gate")};
    const PortList mods = numbered(n, "Rate Mod ", control);
    in.insert(in.end(), mods.begin(), mods.end());
    return {in, numbered(n, "Out ", control)};
}

// The ports sit on one side only: Type 1 makes them inlets, any other value makes them outlets.
// The labels are the same either way, so a change of Type moves the list across without renaming
// it.
PortLayout link_layout(const ShapeValue& v, int minimum, catalogue::PortSpec (*make)(const QString&)) {
    const PortList ports = numbered(count(v, minimum), QString(), make);
    if (v(QStringLiteral("Type")) == 1) return {ports, {}};
    return {{}, ports};
}

PortLayout _radio_port_layout(const ShapeValue& v) { return link_layout(v, RADIO_MIN_COUNT, audio); }
PortLayout _midi_wireless_port_layout(const ShapeValue& v) {
    return link_layout(v, MIDI_WIRELESS_MIN_COUNT, midi);
}
PortLayout _midi_switch_port_layout(const ShapeValue& v) {
    return {numbered(count(v, MIDI_SWITCH_MIN_COUNT), QString(), midi), {midi("Out")}};
}
PortLayout _midi_parse_cc_port_layout(const ShapeValue& v) {
    return {{midi("MIDI")}, numbered(count(v, MIDI_PARSE_CC_MIN_COUNT), "Out ", control)};
}
PortLayout _osc_client_port_layout(const ShapeValue& v) {
    return {{}, numbered(count(v, OSC_CLIENT_MIN_COUNT), "Out ", control)};
}
PortLayout _osc_server_port_layout(const ShapeValue& v) {
    return {numbered(count(v, OSC_SERVER_MIN_COUNT), "In ", control), {}};
}
PortLayout _data_to_midi_cc_port_layout(const ShapeValue& v) {
    return {numbered(count(v, DATA_TO_MIDI_CC_MIN_COUNT), QString(), control), {midi("MIDI")}};
}

PortLayout _vca_port_layout(const ShapeValue& v) {
    return in_then_controls(v, {control("Mod")}, {audio("Out")}, {audio("L"), audio("R")});
}
// A display takes signal in and passes none on, so the outlet list is empty in both modes.
PortLayout _spectral_port_layout(const ShapeValue& v) {
    if (stereo(v)) return {{audio("L"), audio("R")}, {}};
    return {{audio("In")}, {}};
}
PortLayout _ring_mod_port_layout(const ShapeValue& v) {
    if (stereo(v))
        return {{audio("In L"), audio("In R"), audio("Mod L"), audio("Mod R")}, {audio("L"), audio("R")}};
    return {{audio("In 1"), audio("In 2")}, {audio("Out")}};
}
PortLayout _crossfader_port_layout(const ShapeValue& v) {
    if (stereo(v))
        return {{audio("L 1"), audio("R 1"), audio("L 2"), audio("R 2"), control("Mod")}, {audio("L"), audio("R")}};
    return {{audio("In 1"), audio("In 2"), control("Mod")}, {audio("Out")}};
}
PortLayout _quad_fade_port_layout(const ShapeValue& v) {
    PortList in;
    // The four sources are fixed and do not depend on Count. Stereo gives eight audio inlets and
    // mono four, with X Mod and Y Mod after them.
    for (int k = 1; k <= 4; ++k) {
        if (stereo(v)) {
            in.push_back(audio(num(k) + " L"));
            in.push_back(audio(num(k) + " R"));
        } else {
            in.push_back(audio(num(k)));
        }
    }
    in.push_back(control("X Mod"));
    in.push_back(control("Y Mod"));
    return {in, stereo(v) ? PortList{audio("L"), audio("R")} : PortList{audio("Out")}};
}
PortLayout _svf_port_layout(const ShapeValue& v) {
    // The two FM inlets are audio ports here, while the filter layout that follows declares its FM
    // inlets as control ports.
    const PortList controls{audio("FM 1"), audio("FM 2"), control("KBT"), control("Res Mod")};
    PortList stereo_out;
    // The stereo outlets are grouped by band, LP L, LP R, HP L and so on, eight in all. The order
    // of the bands matches the mono list below, so band b sits at outlet b in mono and at 2b and
    // 2b + 1 in stereo.
    for (const char* band : {"LP", "HP", "BP", "Notch"}) {
        stereo_out.push_back(audio(QString(band) + " L"));
        stereo_out.push_back(audio(QString(band) + " R"));
    }
    return in_then_controls(v, controls, {audio("LP"), audio("HP"), audio("BP"), audio("Notch")}, stereo_out);
}
PortLayout _filter_factory_port_layout(const ShapeValue& v) {
    return in_then_controls(v, {control("FM 1"), control("FM 2"), control("KBT"), control("Res Mod")},
                            {audio("Out")}, {audio("L"), audio("R")});
}
// SC stays a single inlet in stereo, but GR doubles along with the audio: three inlets and four
// outlets, against two and two in mono.
PortLayout _dynamics_engine_port_layout(const ShapeValue& v) {
    return in_then_controls(v, {audio("SC")}, {audio("Out"), control("GR")},
                            {audio("L"), audio("R"), control("GR L"), control("GR R")});
}
PortLayout _macro_fm_port_layout(const ShapeValue& v) {
    return fixed_in_mono_or_stereo_out(v, {control("V/Oct"), control("Pitch Mod"), audio("FM"),
                                           control("Index Mod"), control("Ratio Mod"), control("Level Mod")});
}
PortLayout _super_saw_port_layout(const ShapeValue& v) {
    return fixed_in_mono_or_stereo_out(v, {control("V/Oct"), control("Pitch Mod")});
}
PortLayout _daisy_drip_port_layout(const ShapeValue& v) {
    return fixed_in_mono_or_stereo_out(v, {control("Trigger"), control("Density Mod"), control("Freq Mod")});
}
PortLayout _lofi_reducer_port_layout(const ShapeValue& v) {
    return in_then_controls(v, {control("Freq Mod")}, {audio("Out")}, {audio("L"), audio("R")});
}
PortLayout _delay_multimode_port_layout(const ShapeValue& v) {
    return in_then_controls(v, {control("T-Mod")}, {audio("Out")}, {audio("L"), audio("R")});
}
// Env is a single outlet in both modes, placed after the audio, so it is outlet 1 in mono and
// outlet 2 in stereo, counted from 0.
PortLayout _envelope_vca_multimode_port_layout(const ShapeValue& v) {
    return in_then_controls(v, {control("Gate"), control("Vel")}, {audio("Out"), control("Env")},
                            {audio("L"), audio("R"), control("Env")});
}
PortLayout _envelope_vca_multimode_mod_port_layout(const ShapeValue& v) {
    // Gate and Vel keep the same places as in the layout without modulation inlets; the eight Mod
    // inlets follow them. Together with the audio that makes 11 inlets in mono and 12 in stereo.
    PortList controls{control("Gate"), control("Vel")};
    for (const char* m : {"A Mod", "H Mod", "D Mod", "S Mod", "R Mod", "A Crv Mod", "D Crv Mod", "R Crv Mod"})
        controls.push_back(control(m));
    return in_then_controls(v, controls, {audio("Out"), control("Env")}, {audio("L"), audio("R"), control("Env")});
}
// Only the carrier is doubled in stereo; Mod stays one inlet and stays first.
PortLayout _mda_vocoder_port_layout(const ShapeValue& v) {
    if (stereo(v)) return {{audio("Mod"), audio("Carrier L"), audio("Carrier R")}, {audio("Out L"), audio("Out R")}};
    return {{audio("Mod"), audio("Carrier")}, {audio("Out")}};
}
// These layouts depend on Mode alone. Each keeps a function of its own, so that one family can
// gain a port without changing the others.
PortLayout _graphic_eq_port_layout(const ShapeValue& v) { return mono_stereo_pair(v); }
PortLayout _dc_blocker_port_layout(const ShapeValue& v) { return mono_stereo_pair(v); }
PortLayout _smash_box_port_layout(const ShapeValue& v) { return mono_stereo_pair(v); }
PortLayout _air_pressure_port_layout(const ShapeValue& v) { return mono_stereo_pair(v); }
PortLayout _mutant_wah_port_layout(const ShapeValue& v) { return mono_stereo_pair(v); }
PortLayout _daisy_resonator_port_layout(const ShapeValue& v) { return mono_stereo_pair(v); }
PortLayout _daisy_pitch_shifter_port_layout(const ShapeValue& v) { return mono_stereo_pair(v); }
PortLayout _daisy_wavefolder_port_layout(const ShapeValue& v) { return mono_stereo_pair(v); }
PortLayout _multi_effect_engine_port_layout(const ShapeValue& v) { return mono_stereo_pair(v); }

}  // namespace

// The table is built on the first call and then shared, so the returned reference stays valid
// while the program runs. A new reshapeable family needs an entry here, because the layout
// functions are private to this file and a type without an entry counts as fixed.
const std::map<int, LayoutFn>& _RESHAPEABLE_LAYOUTS() {
    static const std::map<int, LayoutFn> table = {
        {NXN_SWITCH_TYPE, _switch_port_layout},
        {ADD_XN_TYPE, _add_port_layout},
        {MIX_XN_TYPE, _mix_port_layout},
        {MIX_STATIC_XN_TYPE, _mix_static_port_layout},
        {MOD_MATRIX_TYPE, _mod_matrix_port_layout},
        {SWITCH_ON_TYPE, _switch_on_port_layout},
        {POLY_TO_MONO_TYPE, _poly_port_layout},
        {SINE_LFO_XN_TYPE, _lfo_port_layout},
        {RADIO_TYPE, _radio_port_layout},
        {MIDI_WIRELESS_TYPE, _midi_wireless_port_layout},
        {MIDI_SWITCH_TYPE, _midi_switch_port_layout},
        {MIDI_PARSE_CC_TYPE, _midi_parse_cc_port_layout},
        {OSC_CLIENT_TYPE, _osc_client_port_layout},
        {OSC_SERVER_TYPE, _osc_server_port_layout},
        {DATA_TO_MIDI_CC_TYPE, _data_to_midi_cc_port_layout},
        {VCA_TYPE, _vca_port_layout},
        {SPECTRAL_DISPLAY_TYPE, _spectral_port_layout},
        {RING_MOD_TYPE, _ring_mod_port_layout},
        {CROSSFADER_TYPE, _crossfader_port_layout},
        {QUAD_FADE_TYPE, _quad_fade_port_layout},
        {SVF_TYPE, _svf_port_layout},
        {FILTER_FACTORY_TYPE, _filter_factory_port_layout},
        {DYNAMICS_ENGINE_TYPE, _dynamics_engine_port_layout},
        {MACRO_FM_TYPE, _macro_fm_port_layout},
        {SUPER_SAW_TYPE, _super_saw_port_layout},
        {DAISY_DRIP_TYPE, _daisy_drip_port_layout},
        {LOFI_REDUCER_TYPE, _lofi_reducer_port_layout},
        {DELAY_MULTIMODE_TYPE, _delay_multimode_port_layout},
        {ENVELOPE_VCA_MULTIMODE_TYPE, _envelope_vca_multimode_port_layout},
        {ENVELOPE_VCA_MULTIMODE_MOD_TYPE, _envelope_vca_multimode_mod_port_layout},
        {MDA_VOCODER_TYPE, _mda_vocoder_port_layout},
        {GRAPHIC_EQ_TYPE, _graphic_eq_port_layout},
        {DC_BLOCKER_TYPE, _dc_blocker_port_layout},
        {SMASH_BOX_TYPE, _smash_box_port_layout},
        {AIR_PRESSURE_TYPE, _air_pressure_port_layout},
        {MUTANT_WAH_TYPE, _mutant_wah_port_layout},
        {DAISY_RESONATOR_TYPE, _daisy_resonator_port_layout},
        {DAISY_PITCH_SHIFTER_TYPE, _daisy_pitch_shifter_port_layout},
        {DAISY_WAVEFOLDER_TYPE, _daisy_wavefolder_port_layout},
        {MULTI_EFFECT_ENGINE_TYPE, _multi_effect_engine_port_layout},
    };
    return table;
}

std::optional<PortLayout> reshapeable_layout(int type, const ShapeValue& shape) {
    const auto& table = _RESHAPEABLE_LAYOUTS();
    const auto it = table.find(type);
    // An empty result means the type has a fixed layout, which differs from a layout that holds
    // two empty lists.
    if (it == table.end()) return std::nullopt;
    return it->second(shape);
}

int shape_value_in_params(const std::vector<ParamEntry>& params, const QString& name) {
    for (const ParamEntry& p : params) {
        // Icon entries are skipped even when their name matches, and the first remaining entry of
        // that name decides.
        if (p.is_icon() || p.name != name) continue;
        const int value = int(faces::round_half_even(faces::_as_float(p.val, 0.0)));
        // Without options there is no upper bound, so the rounded number is returned as it is. The
        // early return also keeps std::clamp from getting an upper bound of -1, below its lower
        // one.
        if (p.options.isEmpty()) return value;
        // With three options the valid values are 0 to 2, so a stored 7 becomes 2 and a stored -1
        // becomes 0.
        return std::clamp(value, 0, int(p.options.size()) - 1);
    }
    return 0;
}

// Calls the layout for each combination of values and keeps the largest counts. The inlet and
// outlet maxima are tracked separately and may come from different shapes: the switch has most
// inlets in one Type and most outlets in the other. The number of calls is the product of the
// ranges, so ranges of 2 and 3 with the rest at 1 take six calls.
std::pair<int, int> layout_true_max(LayoutFn layout, const std::function<int(const QString&)>& range) {
    const int n = int(_SHAPE_PARAM_NAMES.size());
    std::vector<int> ranges(n), values(n, 0);
    // A range below 1 is raised to 1, so the parameter still takes the value 0 once. With a range
    // of 0 the equality test in the loop below would not be met, because the counter is raised to
    // 1 before it is compared.
    for (int i = 0; i < n; ++i) ranges[i] = std::max(1, range(_SHAPE_PARAM_NAMES[i]));
    // The callback reads values by reference, so each step of the counter shows up in the next
    // layout call without building a new function. A name outside the list reads 0.
    const ShapeValue forced = [&](const QString& name) {
        const auto i = _SHAPE_PARAM_NAMES.indexOf(name);
        return i < 0 ? 0 : values[i];
    };
    int max_in = 0, max_out = 0;
    while (true) {
        const PortLayout shape = layout(forced);
        max_in = std::max(max_in, int(shape.first.size()));
        max_out = std::max(max_out, int(shape.second.size()));
        // The values step like the digits of a counter, last name fastest: a digit that reaches
        // its range returns to 0 and carries to the one before it. With ranges 2 and 3 the pairs
        // run 0 0, 0 1, 0 2, 1 0, 1 1, 1 2. A carry past the first digit leaves i at -1, which
        // ends the search.
        int i = n - 1;
        while (i >= 0 && ++values[i] == ranges[i]) values[i--] = 0;
        if (i < 0) break;
    }
    return {max_in, max_out};
}

void install_reshape_services() {
    NodeServices& s = node_services();
    s.reshape_ports = [](int type, const std::vector<ParamEntry>& params) {
        // The inner function holds params by reference. This holds up because the layout is worked
        // out before the call returns and the result keeps nothing of the callback.
        return reshapeable_layout(type, [&params](const QString& name) { return shape_value_in_params(params, name); });
    };
    // The handler name is passed on unchanged; the node itself decides what to run for it.
    s.reshape_handler = [](ModuleNode& node, const QString& handler) { node.run_reshape_handler(handler); };
}

}  // namespace duderev::nodes
