/*
 * Maps a numeric type id to a freshly built module. A constant table holds one row per type with
 * its names, its base and a pointer to its creator; the creators are declared here as weak
 * references, so a build may omit some. Lookups binary-search the table, and create_tovra_node()
 * builds from the row found or answers null. validate_node_factory() builds and deletes the
 * available types to check table and constructors against each other. The two exported functions
 * at the end give callers the range of ids to try and the flag bits of a type.
 */
#include "node_factory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "module_types.h"
#include "resident_pages.h"
#include "tovra_api.h"

namespace tovra {

// Creators of every class of the table. Each family defines its own; one that
// is not part of this build stays null (weak reference).
Module* tovra_create_SineOscRetrig() __attribute__((weak, visibility("hidden")));
// An undefined weak function links without an error and its address compares equal to null, which
// is how a row can tell that its class is absent. The cost is that a creator whose name differs
// from the declaration here also links quietly: the row then counts as not built. Hidden
// visibility keeps the symbol inside this binary, so a creator in another shared library does not
// fill the gap.
Module* tovra_create_SawOscRetrig() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SVF() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AudioOutput() __attribute__((weak, visibility("hidden")));
Module* tovra_create_TriOscRetrig() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SquareOscRetrig() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MultiOscRetrig() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MultimodeEnvelope() __attribute__((weak, visibility("hidden")));
Module* tovra_create_VCA() __attribute__((weak, visibility("hidden")));
Module* tovra_create_PolyToMono() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AudioInput() __attribute__((weak, visibility("hidden")));
Module* tovra_create_VirtualKeyboardMod() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SwitchOn() __attribute__((weak, visibility("hidden")));
Module* tovra_create_NxNSwitch() __attribute__((weak, visibility("hidden")));
Module* tovra_create_ConstantFloat() __attribute__((weak, visibility("hidden")));
Module* tovra_create_PitchControl() __attribute__((weak, visibility("hidden")));
Module* tovra_create_RingModulator() __attribute__((weak, visibility("hidden")));
Module* tovra_create_LofiReducer() __attribute__((weak, visibility("hidden")));
// The catalogue calls this Filter Factory. Class and catalogue name are separate columns and need
// not resemble each other, so look a module up by its catalogue name in the table first and take
// the class from there.
Module* tovra_create_RBJBiquad() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AddXN() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SampleAndHold() __attribute__((weak, visibility("hidden")));
Module* tovra_create_CVTools() __attribute__((weak, visibility("hidden")));
Module* tovra_create_Crossfader() __attribute__((weak, visibility("hidden")));
Module* tovra_create_Panner() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DelayMultimode() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MultiDualFMOsc() __attribute__((weak, visibility("hidden")));
// Its row, like those of SuperSawOsc and TovraReverbStereo, notes 32-byte alignment.
// validate_node_factory() and engine_get_node_flags() destroy instances with a plain delete
// through a Module pointer, so the allocation made in the creator has to be one that this delete
// can release.
Module* tovra_create_SineBankOsc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MacroFMOsc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SuperSawOsc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_ShapingOsc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_KSPluckPlus() __attribute__((weak, visibility("hidden")));
Module* tovra_create_ChorusMod() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DCBlocker() __attribute__((weak, visibility("hidden")));
// The first of four classes with SamplerModule as their base in the table; the others are
// RorevaSampler, ShotSampler and ZuvirWavetableOsc. The creators return Module* all the same, so a
// caller that wants the sampler interface has to cast down, knowing the type.
Module* tovra_create_LoopingSampler() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiInRaw() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AutoPanMod() __attribute__((weak, visibility("hidden")));
Module* tovra_create_GraphicEQ3() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SawUpLFOPlus() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SawDnLFOPlus() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MultiLFO() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SquareLFOPlus() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MultiLFOEnv() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SineLFOPlus() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MultimodeVCA() __attribute__((weak, visibility("hidden")));
// Its row gives MultimodeEnvelope as the base, not Module. It has to end up with a type_id of its
// own: left with the one its base class reports, it would fail the check in
// validate_node_factory().
Module* tovra_create_MultimodeEnvelopeMod() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MultimodeVCAMod() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DebugBox() __attribute__((weak, visibility("hidden")));
Module* tovra_create_TriLFOPlus() __attribute__((weak, visibility("hidden")));
Module* tovra_create_TovraWavetableOsc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DualDelay() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MutantWah() __attribute__((weak, visibility("hidden")));
Module* tovra_create_TovraReverbStereo() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MdaVocoder() __attribute__((weak, visibility("hidden")));
Module* tovra_create_KineticLFO() __attribute__((weak, visibility("hidden")));
Module* tovra_create_RorevaGranulator() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MapLFO() __attribute__((weak, visibility("hidden")));
Module* tovra_create_RorevaSampler() __attribute__((weak, visibility("hidden")));
Module* tovra_create_CapsuleIn() __attribute__((weak, visibility("hidden")));
Module* tovra_create_CapsuleOut() __attribute__((weak, visibility("hidden")));
Module* tovra_create_Radio() __attribute__((weak, visibility("hidden")));
Module* tovra_create_LFSRNoise() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiParseExtras() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiParseCore() __attribute__((weak, visibility("hidden")));
Module* tovra_create_CapsuleMidiIn() __attribute__((weak, visibility("hidden")));
Module* tovra_create_CapsuleMidiOut() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiWireless() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiFilter() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiSwitchMerge() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DaisyDrip() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AmberBar() __attribute__((weak, visibility("hidden")));
Module* tovra_create_CopperChime() __attribute__((weak, visibility("hidden")));
Module* tovra_create_VelvetPad() __attribute__((weak, visibility("hidden")));
Module* tovra_create_CloudReverb() __attribute__((weak, visibility("hidden")));
Module* tovra_create_BigReverb() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AirGalactic() __attribute__((weak, visibility("hidden")));
Module* tovra_create_CompExpander() __attribute__((weak, visibility("hidden")));
Module* tovra_create_QuadFade() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DaisyWavefolder() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AirPressure() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AirTakeCare() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AirToTapeNine() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AirGlitchShifter() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AirClearCoat() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiArpeggiator() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DSP_PianoRoll() __attribute__((weak, visibility("hidden")));
Module* tovra_create_KV5Acid() __attribute__((weak, visibility("hidden")));
Module* tovra_create_PiMini() __attribute__((weak, visibility("hidden")));
// Has a row and a creator of its own, yet the row says it is built as DSP_PatternSeq with (353, 1,
// -8.0), where that class's default constructor stands for (356, 8, -7.0). A change to
// DSP_PatternSeq therefore reaches two type ids.
Module* tovra_create_DSP_PatternSeqSmall() __attribute__((weak, visibility("hidden")));
Module* tovra_create_ShotSampler() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DaisyDrawbars() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DSP_PatternSeq() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DSP_Tracker() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DSP_Rava() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DSP_AutoLane() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DSPScriptNode() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiMonitorNode() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiChannelFilter() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiLatch() __attribute__((weak, visibility("hidden")));
Module* tovra_create_KV5Beast() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiScriptNode() __attribute__((weak, visibility("hidden")));
Module* tovra_create_BeatMechanic() __attribute__((weak, visibility("hidden")));
Module* tovra_create_Maximizer() __attribute__((weak, visibility("hidden")));
Module* tovra_create_BeerBottle() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AcousticLoom() __attribute__((weak, visibility("hidden")));
Module* tovra_create_StringLoom() __attribute__((weak, visibility("hidden")));
Module* tovra_create_CyanBell() __attribute__((weak, visibility("hidden")));
Module* tovra_create_RandomGateGen() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DSP_CyanKick() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DSP_HelloPerc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DSP_DaisyDrum() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DSP_ClapSlap() __attribute__((weak, visibility("hidden")));
Module* tovra_create_PluginDawToMidi() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MdaDX10() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MdaJX10() __attribute__((weak, visibility("hidden")));
Module* tovra_create_EnvelopeFollower() __attribute__((weak, visibility("hidden")));
Module* tovra_create_PingSynth() __attribute__((weak, visibility("hidden")));
Module* tovra_create_PlankBass() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SpeakMachine() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SpectrumAnalyzer() __attribute__((weak, visibility("hidden")));
Module* tovra_create_GoniometerStereo() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DisplayMultimode() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiParseCC() __attribute__((weak, visibility("hidden")));
// Defined by the TOVRA_DEFINE_CREATOR line that closes zuvir_wavetable_osc.cpp. The constructor
// there sets type_id to 429, so the module_type constant used by this class's row has to be 429 as
// well.
Module* tovra_create_ZuvirWavetableOsc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SineLFOBank() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SmashBoxFx() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MixXN() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MixStaticXN() __attribute__((weak, visibility("hidden")));
Module* tovra_create_ModMatrixXN() __attribute__((weak, visibility("hidden")));
Module* tovra_create_Math() __attribute__((weak, visibility("hidden")));
Module* tovra_create_TovraPhaser() __attribute__((weak, visibility("hidden")));
Module* tovra_create_GameController() __attribute__((weak, visibility("hidden")));
Module* tovra_create_GameSensors() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DaisyResonator() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DaisyPitchShifter() __attribute__((weak, visibility("hidden")));
Module* tovra_create_OscClient() __attribute__((weak, visibility("hidden")));
Module* tovra_create_OscServer() __attribute__((weak, visibility("hidden")));
Module* tovra_create_OscMonitor() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MarketTicker() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MidiOutRaw() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DataToMidiCC() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AudioStreamIn() __attribute__((weak, visibility("hidden")));
Module* tovra_create_RtlSdr() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AudioRecording() __attribute__((weak, visibility("hidden")));
// A new class needs three edits in this file: a declaration in this list, a row at the place its
// id gives it in kFactoryTable, and a higher count in the static_assert. The order of the
// declarations themselves does not matter.
Module* tovra_create_WorldClockLFO() __attribute__((weak, visibility("hidden")));

namespace {

// One row per type id: the id named in module_types.h, the catalogue name,
// the class (which also names its creator), its base and how it is built.
#define TOVRA_FACTORY_ROW(Class, catalogue_name, base_name, construction) \
    { module_type::Class, catalogue_name, #Class, base_name, construction, &tovra_create_##Class }

// Rows have to stand in ascending order of type_id, each id once, because factory_entry() searches
// by halving; a row out of place may not be found although its creator exists. The macro pastes
// the class name into three things, the module_type constant, the class string and the creator's
// symbol, so these cannot drift apart within a row. In this file only type_id and create steer
// anything: the base and construction columns are text, and changing them does not change how a
// module is built.
const FactoryEntry kFactoryTable[] = {
    TOVRA_FACTORY_ROW(SineOscRetrig, "Sine Osc", "Module", "default"),
    TOVRA_FACTORY_ROW(SawOscRetrig, "Saw Osc", "Module", "default"),
    TOVRA_FACTORY_ROW(SVF, "State Variable Filter", "Module", "default"),
    TOVRA_FACTORY_ROW(AudioOutput, "Audio Output", "Module", "default"),
    TOVRA_FACTORY_ROW(TriOscRetrig, "Triangle Osc", "Module", "default"),
    TOVRA_FACTORY_ROW(SquareOscRetrig, "Square Osc", "Module", "default"),
    TOVRA_FACTORY_ROW(MultiOscRetrig, "Multi Osc", "Module", "default"),
    TOVRA_FACTORY_ROW(MultimodeEnvelope, "Envelope Multimode", "Module", "default"),
    TOVRA_FACTORY_ROW(VCA, "VCA", "Module", "default"),
    TOVRA_FACTORY_ROW(PolyToMono, "Poly To Mono", "Module", "default"),
    TOVRA_FACTORY_ROW(AudioInput, "Audio Input", "Module", "default"),
    TOVRA_FACTORY_ROW(VirtualKeyboardMod, "Virtual Keyboard", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(SwitchOn, "Switch On xN", "Module", "(18)"),
    TOVRA_FACTORY_ROW(NxNSwitch, "Switch NxN", "Module", "(19)"),
    TOVRA_FACTORY_ROW(ConstantFloat, "Constant Float", "Module", "default"),
    TOVRA_FACTORY_ROW(PitchControl, "Pitch Control", "Module", "default"),
    TOVRA_FACTORY_ROW(RingModulator, "Ring Modulator", "Module", "default"),
    TOVRA_FACTORY_ROW(LofiReducer, "Lofi Reducer", "Module", "default"),
    TOVRA_FACTORY_ROW(RBJBiquad, "Filter Factory", "Module", "default"),
    TOVRA_FACTORY_ROW(AddXN, "Add xN", "Module", "(54)"),
    TOVRA_FACTORY_ROW(SampleAndHold, "Sample and Hold", "Module", "default"),
    TOVRA_FACTORY_ROW(CVTools, "CV Tools", "Module", "default"),
    TOVRA_FACTORY_ROW(Crossfader, "Crossfader", "Module", "default"),
    TOVRA_FACTORY_ROW(Panner, "Panner", "Module", "default"),
    TOVRA_FACTORY_ROW(DelayMultimode, "Delay Multimode", "Module", "default"),
    TOVRA_FACTORY_ROW(MultiDualFMOsc, "Multi Dual FM", "Module", "default"),
    TOVRA_FACTORY_ROW(SineBankOsc, "Sine Bank", "Module", "32-byte aligned"),
    TOVRA_FACTORY_ROW(MacroFMOsc, "Tovra Macro FM", "Module", "default"),
    TOVRA_FACTORY_ROW(SuperSawOsc, "Super Saw", "Module", "32-byte aligned"),
    TOVRA_FACTORY_ROW(ShapingOsc, "Shaping Osc", "Module", "default"),
    TOVRA_FACTORY_ROW(KSPluckPlus, "KS Pluck Plus", "Module", "default"),
    TOVRA_FACTORY_ROW(ChorusMod, "Multi Effect Engine", "Module", "default"),
    TOVRA_FACTORY_ROW(DCBlocker, "DC Blocker Filter", "Module", "default"),
    TOVRA_FACTORY_ROW(LoopingSampler, "Looping Sampler", "SamplerModule", "default"),
    TOVRA_FACTORY_ROW(MidiInRaw, "MIDI In Raw", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(AutoPanMod, "Auto Pan", "Module", "default"),
    TOVRA_FACTORY_ROW(GraphicEQ3, "Graphic EQ", "Module", "default"),
    TOVRA_FACTORY_ROW(SawUpLFOPlus, "Saw Up LFO+", "Module", "default"),
    TOVRA_FACTORY_ROW(SawDnLFOPlus, "Saw Dn LFO+", "Module", "default"),
    TOVRA_FACTORY_ROW(MultiLFO, "Multi LFO", "Module", "default"),
    TOVRA_FACTORY_ROW(SquareLFOPlus, "Square LFO+", "Module", "default"),
    TOVRA_FACTORY_ROW(MultiLFOEnv, "Multi LFO Env", "Module", "default"),
    TOVRA_FACTORY_ROW(SineLFOPlus, "Sine LFO+", "Module", "default"),
    TOVRA_FACTORY_ROW(MultimodeVCA, "Envelope VCA Multimode", "Module", "default"),
    TOVRA_FACTORY_ROW(MultimodeEnvelopeMod, "Envelope Multimode Mod", "MultimodeEnvelope", "default"),
    TOVRA_FACTORY_ROW(MultimodeVCAMod, "Envelope VCA Multimode Mod", "MultimodeVCA", "default"),
    TOVRA_FACTORY_ROW(DebugBox, "Debug Box", "Module", "default"),
    TOVRA_FACTORY_ROW(TriLFOPlus, "Triangle LFO+", "Module", "default"),
    TOVRA_FACTORY_ROW(TovraWavetableOsc, "Tovra Wavetable", "Module", "default"),
    TOVRA_FACTORY_ROW(DualDelay, "Dual Delay", "Module", "default"),
    TOVRA_FACTORY_ROW(MutantWah, "Mutant Wah", "Module", "default"),
    TOVRA_FACTORY_ROW(TovraReverbStereo, "Tovra Reverb", "Module", "32-byte aligned"),
    TOVRA_FACTORY_ROW(MdaVocoder, "MDA Vocoder", "Module", "default"),
    TOVRA_FACTORY_ROW(KineticLFO, "Kinetic LFO", "Module", "default"),
    TOVRA_FACTORY_ROW(RorevaGranulator, "Rururu Granulator Filter", "Module", "default"),
    TOVRA_FACTORY_ROW(MapLFO, "Map LFO", "Module", "default"),
    TOVRA_FACTORY_ROW(RorevaSampler, "Vidizi Zozizur", "SamplerModule", "default"),
    TOVRA_FACTORY_ROW(CapsuleIn, "Capsule In", "Module", "default"),
    TOVRA_FACTORY_ROW(CapsuleOut, "Capsule Out", "Module", "default"),
    TOVRA_FACTORY_ROW(Radio, "Wireless", "Module", "(300)"),
    TOVRA_FACTORY_ROW(LFSRNoise, "Texture Noise", "Module", "default"),
    TOVRA_FACTORY_ROW(MidiParseExtras, "MIDI Parse Extras", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(MidiParseCore, "MIDI Parse Core", "MidiParseBase", "default"),
    TOVRA_FACTORY_ROW(CapsuleMidiIn, "Capsule MIDI In", "Module", "default"),
    TOVRA_FACTORY_ROW(CapsuleMidiOut, "Capsule MIDI Out", "Module", "default"),
    TOVRA_FACTORY_ROW(MidiWireless, "MIDI Wireless", "Module", "default"),
    TOVRA_FACTORY_ROW(MidiFilter, "MIDI Filter", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(MidiSwitchMerge, "MIDI Switch Nx1", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(DaisyDrip, "Daisy Drip", "Module", "default"),
    TOVRA_FACTORY_ROW(AmberBar, "Amber Bar", "Module", "default"),
    TOVRA_FACTORY_ROW(CopperChime, "Copper Chime", "Module", "default"),
    TOVRA_FACTORY_ROW(VelvetPad, "Vedari Rez", "Module", "default"),
    TOVRA_FACTORY_ROW(CloudReverb, "Cloud Reverb", "Module", "default"),
    TOVRA_FACTORY_ROW(BigReverb, "Big Reverb", "Module", "default"),
    TOVRA_FACTORY_ROW(AirGalactic, "Air Galactic Reverb", "Module", "default"),
    TOVRA_FACTORY_ROW(CompExpander, "Dynamics Engine", "Module", "default"),
    TOVRA_FACTORY_ROW(QuadFade, "Quad Fade", "Module", "default"),
    TOVRA_FACTORY_ROW(DaisyWavefolder, "Daisy Wavefolder", "Module", "default"),
    TOVRA_FACTORY_ROW(AirPressure, "Air Pressure", "Module", "default"),
    TOVRA_FACTORY_ROW(AirTakeCare, "Air Take Care", "Module", "default"),
    TOVRA_FACTORY_ROW(AirToTapeNine, "Air To Tape Nine", "Module", "default"),
    TOVRA_FACTORY_ROW(AirGlitchShifter, "Air Glitch Shifter", "Module", "default"),
    TOVRA_FACTORY_ROW(AirClearCoat, "Air Clear Coat", "Module", "default"),
    TOVRA_FACTORY_ROW(MidiArpeggiator, "Arpeggiator", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(DSP_PianoRoll, "Piano Roll", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(KV5Acid, "KV5 Acid", "Module", "default"),
    TOVRA_FACTORY_ROW(PiMini, "Pi Mini", "Module", "default"),
    TOVRA_FACTORY_ROW(DSP_PatternSeqSmall, "Pattern Small", "DSP_PatternSeq", "built as DSP_PatternSeq with (353, 1, -8.0)"),
    TOVRA_FACTORY_ROW(ShotSampler, "Shot Sampler", "SamplerModule", "default"),
    TOVRA_FACTORY_ROW(DaisyDrawbars, "Daisy Drawbars", "Module", "default"),
    TOVRA_FACTORY_ROW(DSP_PatternSeq, "Pattern Sequencer", "MidiBase", "default constructor = (356, 8, -7.0)"),
    TOVRA_FACTORY_ROW(DSP_Tracker, "Tracker", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(DSP_Rava, "Voro Vodaz", "Module", "default"),
    TOVRA_FACTORY_ROW(DSP_AutoLane, "Automation Lane", "Module", "default"),
    TOVRA_FACTORY_ROW(DSPScriptNode, "DSP Script", "Module", "default"),
    TOVRA_FACTORY_ROW(MidiMonitorNode, "MIDI Monitor", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(MidiChannelFilter, "MIDI Channel Filter", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(MidiLatch, "MIDI Latch", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(KV5Beast, "KV5 Beast", "Module", "default"),
    TOVRA_FACTORY_ROW(MidiScriptNode, "MIDI Script", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(BeatMechanic, "Beat Mechanic", "Module", "default"),
    TOVRA_FACTORY_ROW(Maximizer, "Maximizer", "Module", "default"),
    TOVRA_FACTORY_ROW(BeerBottle, "Beer Bottle", "Module", "default"),
    TOVRA_FACTORY_ROW(AcousticLoom, "Acoustic Loom", "Module", "default"),
    TOVRA_FACTORY_ROW(StringLoom, "String Loom", "Module", "default"),
    TOVRA_FACTORY_ROW(CyanBell, "Cyan Bell", "Module", "default"),
    TOVRA_FACTORY_ROW(RandomGateGen, "Random Gate", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(DSP_CyanKick, "Cyan Kick", "Module", "default"),
    TOVRA_FACTORY_ROW(DSP_HelloPerc, "Hello Perc", "Module", "default"),
    TOVRA_FACTORY_ROW(DSP_DaisyDrum, "Daisy Drum", "Module", "default"),
    TOVRA_FACTORY_ROW(DSP_ClapSlap, "Clapper Slapper", "Module", "default"),
    TOVRA_FACTORY_ROW(PluginDawToMidi, "DAW to MIDI", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(MdaDX10, "MDA DX FM", "Module", "default"),
    TOVRA_FACTORY_ROW(MdaJX10, "MDA JX SN", "Module", "default"),
    TOVRA_FACTORY_ROW(EnvelopeFollower, "Envelope Follower", "Module", "default"),
    TOVRA_FACTORY_ROW(PingSynth, "Ping Synth", "Module", "default"),
    TOVRA_FACTORY_ROW(PlankBass, "Plank Bass", "Module", "default"),
    TOVRA_FACTORY_ROW(SpeakMachine, "Speak Machine", "Module", "default"),
    TOVRA_FACTORY_ROW(SpectrumAnalyzer, "Spectral Display", "Module", "default"),
    TOVRA_FACTORY_ROW(GoniometerStereo, "Vector Scope", "Module", "default"),
    TOVRA_FACTORY_ROW(DisplayMultimode, "Display Multimode", "Module", "default"),
    TOVRA_FACTORY_ROW(MidiParseCC, "MIDI Parse CC xN", "MidiParseCCBase", "default"),
    TOVRA_FACTORY_ROW(ZuvirWavetableOsc, "Vidad Adidavovo", "SamplerModule", "default"),
    TOVRA_FACTORY_ROW(SineLFOBank, "Sine LFO xN", "Module", "default"),
    TOVRA_FACTORY_ROW(SmashBoxFx, "Smash Box", "Module", "default"),
    TOVRA_FACTORY_ROW(MixXN, "Mix xN", "Module", "(500)"),
    TOVRA_FACTORY_ROW(MixStaticXN, "Mix Static xN", "Module", "(501)"),
    TOVRA_FACTORY_ROW(ModMatrixXN, "Mod Matrix", "Module", "(502)"),
    TOVRA_FACTORY_ROW(Math, "Math and Logic", "Module", "default"),
    TOVRA_FACTORY_ROW(TovraPhaser, "Tovra Phaser", "Module", "default"),
    TOVRA_FACTORY_ROW(GameController, "Game Controller", "Module", "default"),
    TOVRA_FACTORY_ROW(GameSensors, "Game Sensors", "Module", "default"),
    TOVRA_FACTORY_ROW(DaisyResonator, "Daisy Resonator", "Module", "default"),
    TOVRA_FACTORY_ROW(DaisyPitchShifter, "Daisy Pitch Shifter", "Module", "default"),
    TOVRA_FACTORY_ROW(OscClient, "OSC Client xN", "Module", "default"),
    TOVRA_FACTORY_ROW(OscServer, "OSC Server xN", "Module", "default"),
    TOVRA_FACTORY_ROW(OscMonitor, "OSC Monitor", "Module", "default"),
    TOVRA_FACTORY_ROW(MarketTicker, "Market Ticker", "Module", "default"),
    TOVRA_FACTORY_ROW(MidiOutRaw, "MIDI Out Raw", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(DataToMidiCC, "Data To MIDI CC xN", "MidiBase", "default"),
    TOVRA_FACTORY_ROW(AudioStreamIn, "Audio Stream In", "Module", "default"),
    TOVRA_FACTORY_ROW(RtlSdr, "RTL-SDR Radio", "Module", "default"),
    TOVRA_FACTORY_ROW(AudioRecording, "Audio Recording", "Module", "default"),
    TOVRA_FACTORY_ROW(WorldClockLFO, "World Clock", "Module", "default"),
};

#undef TOVRA_FACTORY_ROW

// Taken from the array itself, so the search range, the reported size and the check below follow
// when rows are added or removed.
constexpr int kFactoryRows = static_cast<int>(sizeof(kFactoryTable) / sizeof(kFactoryTable[0]));
// Stops the build when a row is added or lost without a deliberate change of the number. It counts
// rows whether or not their creators are present, so leaving a module family out of a build does
// not trip it.
static_assert(kFactoryRows == 144, "the factory knows 144 type ids");

}  // namespace

// Hands out the constant table itself, which lives as long as the process and is not to be freed.
// No row marks the end, so walk it with factory_table_size(). A row's create may be null; test it
// before calling.
const FactoryEntry* factory_table() { return kFactoryTable; }
int factory_table_size() { return kFactoryRows; }

// Finds the row of a type id by binary search, in about 8 comparisons for 144 rows. Null means the
// id has no row; a row that comes back may still have a null create. The pointer refers to the
// constant table.
const FactoryEntry* factory_entry(int type_id) {
    const FactoryEntry* end = kFactoryTable + kFactoryRows;
    // Gives the first row whose id is not below type_id. For an id that falls in a gap this is the
    // next higher row, and for one above the last row it is end.
    const FactoryEntry* it = std::lower_bound(kFactoryTable, end, type_id,
        [](const FactoryEntry& e, int id) { return e.type_id < id; });
    // The test against end comes first because end must not be read; the id test then rejects the
    // neighbour found for a gap.
    return (it != end && it->type_id == type_id) ? it : nullptr;
}

// Builds a new instance, owned by the caller, who deletes it. An unknown id and a class left out
// of this build both give null; use factory_entry() to tell them apart.
Module* create_tovra_node(int type_id) {
    const FactoryEntry* e = factory_entry(type_id);
    if (!e || !e->create) return nullptr;
    return e->create();
}

// The last id tried, inclusive: validate_node_factory() goes through 0 to 1000, which is 1001 ids.
// A type numbered above this would still be created on request, but the scan would not count it,
// and the validation would abort because fewer types resolved than creators exist. Raise this
// before using such an id.
int tovra_factory_scan_max() { return 1000; }

// Tries each id in the scan range through create_tovra_node(), so it tests the search, the
// creators and the constructors together. It ends the process on the first wrong type_id or on a
// short count, and otherwise returns the number of types built. Constructors and destructors run
// for real, with whatever they acquire.
int validate_node_factory() {
    const int scan_max = tovra_factory_scan_max();
    int count = 0;
    for (int id = 0; id <= scan_max; ++id) {
        Module* m = create_tovra_node(id);
        // Gaps in the numbering and classes not in this build are both passed over; the comparison
        // after the loop notices a creator that was never reached.
        if (!m) continue;
        // The constructor sets type_id and the table sets id, independently of each other. If they
        // differ, a node made for one type would present itself as another.
        if (m->type_id != id) {
            std::fprintf(stderr,
                "\n[FATAL] node_factory mismatch: requested type %d, but the constructed instance reports type %d. "
                "Either the factory's `if (type == %d) return new XClass();` is wrong, or XClass's constructor sets "
                "the wrong type. Fix one or the other before continuing.\n\n",
                id, m->type_id, id);
            // abort() need not flush open streams, so the message is pushed out first.
            std::fflush(stderr);
            delete m;
            std::abort();
        }
        ++count;
        delete m;
    }
    // Counts the creators the linker actually supplied, so the expected total adapts to a build
    // with fewer modules instead of being fixed at 144.
    int built = 0;
    for (const FactoryEntry& e : kFactoryTable) built += e.create ? 1 : 0;
    // Each resolved id stands for one row with a creator, so the two counts are equal when all is
    // in order. With 140 creators present and one row the search cannot reach, count is 139 and
    // the process stops. Two rows with creators under the same id have the same effect, since a
    // lookup returns only one of them.
    if (count < built) {
        std::fprintf(stderr,
            "\n[FATAL] node_factory only resolved %d types in 0..%d. Expected at least %d. Did the factory get truncated?\n\n",
            count, scan_max, built);
        std::fflush(stderr);
        std::abort();
    }
    return count;
}

}  // namespace tovra

using tovra::Module;

// Lets a caller list the types: call engine_get_node_flags() for each id from 0 up to and
// including this value and skip those that give -1.
TOVRA_API int engine_get_factory_scan_max(void) { return tovra::tovra_factory_scan_max(); }

// Reads the flags from a real instance, because they are set on the object and the table rows do
// not list them. Each successful call therefore pays for a full construction and destruction; a
// caller that needs the flags often should keep them.
TOVRA_API int engine_get_node_flags(int type_id) {
    // The instance is read and deleted: it needs no resident memory.
    const tovra::ScratchBuild scratch;
    Module* m = tovra::create_tovra_node(type_id);
    // In two's complement -1 has all bits set, so a caller has to test for it before masking out
    // single flags. A type without any flag gives 0, which is a valid answer.
    if (!m) return -1;
    // Each flag has a fixed power of two, so values add without overlap: a poly module that is
    // also a gate source, with no other flag, gives 16 + 64 = 80. ZuvirWavetableOsc sets is_poly
    // in its constructor, so its result includes 64. Callers rely on these numbers, so an existing
    // flag has to keep its bit and a new one would take 128.
    int bits = 0;
    if (m->is_anchor) bits |= 1;
    if (m->is_passive) bits |= 2;
    if (m->has_tail) bits |= 4;
    if (m->voice_sink) bits |= 8;
    if (m->gate_source) bits |= 16;
    if (m->reports_activity) bits |= 32;
    if (m->is_poly) bits |= 64;
    delete m;
    return bits;
}
