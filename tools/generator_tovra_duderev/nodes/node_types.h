// Type ids with special handling in the node model, and the channel-count
// ranges of the families whose ports follow a Count selector.
#pragma once

#include <QString>
#include <QStringList>

namespace duderev::nodes {

// rebuild_ports_from_params compares cpp_type with this id to decide whether the "Selected" list
// must be refilled after the ports change. Ids are plain ints, so two constants with the same
// value would silently share such a branch.
inline constexpr int NXN_SWITCH_TYPE = 19;
// Belongs to NXN_SWITCH_TYPE, not to SWITCH_ON_TYPE, which has its own range below. The minimum is
// added to the Count value to get the number of "Selected" options: Count 0 gives 0 + 2 = 2
// options, Count 3 gives 5. Changing it shifts the meaning of Count values already stored.
inline constexpr int SWITCH_MIN_COUNT = 2;
inline constexpr int ADD_XN_TYPE = 54;
inline constexpr int ADD_MIN_COUNT = 2;
inline constexpr int MIX_XN_TYPE = 500;
inline constexpr int MIX_MIN_COUNT = 1, MIX_MAX_COUNT = 5;
inline constexpr int MIX_STATIC_XN_TYPE = 501;
// The upper limit here is 8 against 5 for MIX_XN_TYPE, so the two ranges cannot stand in for each
// other.
inline constexpr int MIX_STATIC_MIN_COUNT = 1, MIX_STATIC_MAX_COUNT = 8;
inline constexpr int MOD_MATRIX_TYPE = 502;
inline constexpr int MOD_MATRIX_MIN_COUNT = 2, MOD_MATRIX_MAX_COUNT = 8;
inline constexpr int SWITCH_ON_TYPE = 18;
inline constexpr int SWITCH_ON_MIN_COUNT = 1, SWITCH_ON_MAX_COUNT = 4;
inline constexpr int POLY_TO_MONO_TYPE = 12;
inline constexpr int POLY_MIN_COUNT = 1, POLY_MAX_COUNT = 16;
inline constexpr int SINE_LFO_XN_TYPE = 432;
inline constexpr int SINE_LFO_MIN_COUNT = 1, SINE_LFO_MAX_COUNT = 12;
inline constexpr int RADIO_TYPE = 300;
inline constexpr int RADIO_MIN_COUNT = 1, RADIO_MAX_COUNT = 16;
inline constexpr int MIDI_WIRELESS_TYPE = 324;
inline constexpr int MIDI_WIRELESS_MIN_COUNT = 1, MIDI_WIRELESS_MAX_COUNT = 16;
// After a port rebuild this id selects the refill of the "Source" list, as NXN_SWITCH_TYPE does
// for "Selected".
inline constexpr int MIDI_SWITCH_TYPE = 328;
// With a minimum of 1, Count 0 gives one "Source" option and Count 15 gives 16, the maximum.
inline constexpr int MIDI_SWITCH_MIN_COUNT = 1, MIDI_SWITCH_MAX_COUNT = 16;
inline constexpr int MIDI_PARSE_CC_TYPE = 428;
inline constexpr int MIDI_PARSE_CC_MIN_COUNT = 1, MIDI_PARSE_CC_MAX_COUNT = 16;
inline constexpr int OSC_CLIENT_TYPE = 600;
inline constexpr int OSC_CLIENT_MIN_COUNT = 1, OSC_CLIENT_MAX_COUNT = 16;
inline constexpr int OSC_SERVER_TYPE = 601;
inline constexpr int OSC_SERVER_MIN_COUNT = 1, OSC_SERVER_MAX_COUNT = 16;
inline constexpr int DATA_TO_MIDI_CC_TYPE = 801;
inline constexpr int DATA_TO_MIDI_CC_MIN_COUNT = 1, DATA_TO_MIDI_CC_MAX_COUNT = 16;

inline constexpr int VCA_TYPE = 9;
inline constexpr int SPECTRAL_DISPLAY_TYPE = 406;
inline constexpr int GRAPHIC_EQ_TYPE = 170;
inline constexpr int CV_TOOLS_TYPE = 69;
inline constexpr int RING_MOD_TYPE = 39;
inline constexpr int CROSSFADER_TYPE = 70;
inline constexpr int QUAD_FADE_TYPE = 342;
inline constexpr int AIR_PRESSURE_TYPE = 344;
inline constexpr int DC_BLOCKER_TYPE = 118;
inline constexpr int SVF_TYPE = 2;
inline constexpr int FILTER_FACTORY_TYPE = 45;
inline constexpr int SMASH_BOX_TYPE = 460;
inline constexpr int DYNAMICS_ENGINE_TYPE = 341;
inline constexpr int TOVRA_REVERB_TYPE = 287;
inline constexpr int CLOUD_REVERB_TYPE = 338;
inline constexpr int MACRO_FM_TYPE = 90;
inline constexpr int SUPER_SAW_TYPE = 93;
inline constexpr int MUTANT_WAH_TYPE = 264;
inline constexpr int DAISY_RESONATOR_TYPE = 542;
inline constexpr int DAISY_PITCH_SHIFTER_TYPE = 543;
inline constexpr int DAISY_DRIP_TYPE = 334;
inline constexpr int LOFI_REDUCER_TYPE = 41;
inline constexpr int DAISY_WAVEFOLDER_TYPE = 343;
inline constexpr int DELAY_MULTIMODE_TYPE = 77;
inline constexpr int ENVELOPE_VCA_MULTIMODE_TYPE = 191;
inline constexpr int ENVELOPE_VCA_MULTIMODE_MOD_TYPE = 193;
inline constexpr int MULTI_EFFECT_ENGINE_TYPE = 110;
inline constexpr int MDA_VOCODER_TYPE = 288;
// This id and the next two are negative while the other ids here are positive, so they cannot
// coincide with them. Code that stores a type must therefore use a signed integer.
inline constexpr int TEXT_LABEL_TYPE = -2;
inline constexpr int TEXT_BOOK_TYPE = -3;
inline constexpr int CAPSULE_TYPE = -1;

inline constexpr int AUDIO_OUTPUT_TYPE = 3;
inline constexpr int AUDIO_INPUT_TYPE = 13;
inline constexpr int AUDIO_STREAM_IN_TYPE = 900;
inline constexpr int CAPSULE_IN_TYPE = 298;
inline constexpr int CAPSULE_OUT_TYPE = 299;
inline constexpr int CAPSULE_MIDI_IN_TYPE = 322;
inline constexpr int CAPSULE_MIDI_OUT_TYPE = 323;
inline constexpr int DSP_SCRIPT_TYPE = 360;
inline constexpr int MIDI_SCRIPT_TYPE = 365;

// The sequencer ids are not one unbroken run: 351, 352, 354 and 355 have no constant here. Test
// membership with is_sequencer_type rather than with a range.
inline constexpr int PIANO_ROLL_TYPE = 350;
inline constexpr int PATTERN_SMALL_TYPE = 353;
inline constexpr int PATTERN_SEQUENCER_TYPE = 356;
inline constexpr int TRACKER_TYPE = 357;
inline constexpr int VORO_VODAZ_TYPE = 358;
inline constexpr int AUTOMATION_LANE_TYPE = 359;

inline constexpr int VECTOR_SCOPE_TYPE = 415;
inline constexpr int DISPLAY_MULTIMODE_TYPE = 416;
inline constexpr int DEBUG_BOX_TYPE = 197;
inline constexpr int MIDI_MONITOR_TYPE = 361;
inline constexpr int OSC_MONITOR_TYPE = 602;
inline constexpr int MARKET_TICKER_TYPE = 700;
inline constexpr int WORLD_CLOCK_TYPE = 903;

// Unlike the ids, this string is built at program start, so it cannot serve in a constant
// expression such as a case label.
inline const QString CAPSULE_DESCRIPTION_NAME = QStringLiteral("Capsule Description");

// Widget kinds that are not snapshot content.
inline const QStringList NON_SNAPSHOT_WIDGETS = {
    QStringLiteral("led"),    QStringLiteral("file"),    QStringLiteral("icon"),
    QStringLiteral("button"), QStringLiteral("trigger"), QStringLiteral("midi_port"),
    QStringLiteral("midi_output_port")};

// The six sequencer types, the Rava included.
inline bool is_sequencer_type(int type) {
    // A new sequencer id has to be added to this list by hand. Doing so also makes
    // is_model_sequencer_type answer true for it, since that test starts from this one.
    return type == PIANO_ROLL_TYPE || type == PATTERN_SMALL_TYPE || type == PATTERN_SEQUENCER_TYPE ||
           type == TRACKER_TYPE || type == VORO_VODAZ_TYPE || type == AUTOMATION_LANE_TYPE;
}

// The five sequencers that hold a model and build their editor late.
inline bool is_model_sequencer_type(int type) {
    // Takes everything the wider test accepts except VORO_VODAZ_TYPE: 350 gives true, 358 gives
    // false. Another sequencer without a model would need its own exclusion here.
    return is_sequencer_type(type) && type != VORO_VODAZ_TYPE;
}

}  // namespace duderev::nodes
