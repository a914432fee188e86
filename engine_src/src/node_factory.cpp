#include "node_factory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "resident_pages.h"
#include "tovra_api.h"

namespace tovra {

// Creators of every class of the table. Each family defines its own; one that
// is not part of this build stays null (weak reference).
Module* tovra_create_SineOscRetrig() __attribute__((weak, visibility("hidden")));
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
Module* tovra_create_RBJBiquad() __attribute__((weak, visibility("hidden")));
Module* tovra_create_AddXN() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SampleAndHold() __attribute__((weak, visibility("hidden")));
Module* tovra_create_CVTools() __attribute__((weak, visibility("hidden")));
Module* tovra_create_Crossfader() __attribute__((weak, visibility("hidden")));
Module* tovra_create_Panner() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DelayMultimode() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MultiDualFMOsc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SineBankOsc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_MacroFMOsc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_SuperSawOsc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_ShapingOsc() __attribute__((weak, visibility("hidden")));
Module* tovra_create_KSPluckPlus() __attribute__((weak, visibility("hidden")));
Module* tovra_create_ChorusMod() __attribute__((weak, visibility("hidden")));
Module* tovra_create_DCBlocker() __attribute__((weak, visibility("hidden")));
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
Module* tovra_create_WorldClockLFO() __attribute__((weak, visibility("hidden")));

namespace {

const FactoryEntry kFactoryTable[] = {
    {0, "Sine Osc", "SineOscRetrig", "Module", "default", &tovra_create_SineOscRetrig},
    {1, "Saw Osc", "SawOscRetrig", "Module", "default", &tovra_create_SawOscRetrig},
    {2, "State Variable Filter", "SVF", "Module", "default", &tovra_create_SVF},
    {3, "Audio Output", "AudioOutput", "Module", "default", &tovra_create_AudioOutput},
    {4, "Triangle Osc", "TriOscRetrig", "Module", "default", &tovra_create_TriOscRetrig},
    {5, "Square Osc", "SquareOscRetrig", "Module", "default", &tovra_create_SquareOscRetrig},
    {6, "Multi Osc", "MultiOscRetrig", "Module", "default", &tovra_create_MultiOscRetrig},
    {8, "Envelope Multimode", "MultimodeEnvelope", "Module", "default", &tovra_create_MultimodeEnvelope},
    {9, "VCA", "VCA", "Module", "default", &tovra_create_VCA},
    {12, "Poly To Mono", "PolyToMono", "Module", "default", &tovra_create_PolyToMono},
    {13, "Audio Input", "AudioInput", "Module", "default", &tovra_create_AudioInput},
    {14, "Virtual Keyboard", "VirtualKeyboardMod", "MidiBase", "default", &tovra_create_VirtualKeyboardMod},
    {18, "Switch On xN", "SwitchOn", "Module", "(18)", &tovra_create_SwitchOn},
    {19, "Switch NxN", "NxNSwitch", "Module", "(19)", &tovra_create_NxNSwitch},
    {30, "Constant Float", "ConstantFloat", "Module", "default", &tovra_create_ConstantFloat},
    {31, "Pitch Control", "PitchControl", "Module", "default", &tovra_create_PitchControl},
    {39, "Ring Modulator", "RingModulator", "Module", "default", &tovra_create_RingModulator},
    {41, "Lofi Reducer", "LofiReducer", "Module", "default", &tovra_create_LofiReducer},
    {45, "Filter Factory", "RBJBiquad", "Module", "default", &tovra_create_RBJBiquad},
    {54, "Add xN", "AddXN", "Module", "(54)", &tovra_create_AddXN},
    {68, "Sample and Hold", "SampleAndHold", "Module", "default", &tovra_create_SampleAndHold},
    {69, "CV Tools", "CVTools", "Module", "default", &tovra_create_CVTools},
    {70, "Crossfader", "Crossfader", "Module", "default", &tovra_create_Crossfader},
    {71, "Panner", "Panner", "Module", "default", &tovra_create_Panner},
    {77, "Delay Multimode", "DelayMultimode", "Module", "default", &tovra_create_DelayMultimode},
    {88, "Multi Dual FM", "MultiDualFMOsc", "Module", "default", &tovra_create_MultiDualFMOsc},
    {89, "Sine Bank", "SineBankOsc", "Module", "32-byte aligned", &tovra_create_SineBankOsc},
    {90, "Tovra Macro FM", "MacroFMOsc", "Module", "default", &tovra_create_MacroFMOsc},
    {93, "Super Saw", "SuperSawOsc", "Module", "32-byte aligned", &tovra_create_SuperSawOsc},
    {94, "Shaping Osc", "ShapingOsc", "Module", "default", &tovra_create_ShapingOsc},
    {109, "KS Pluck Plus", "KSPluckPlus", "Module", "default", &tovra_create_KSPluckPlus},
    {110, "Multi Effect Engine", "ChorusMod", "Module", "default", &tovra_create_ChorusMod},
    {118, "DC Blocker Filter", "DCBlocker", "Module", "default", &tovra_create_DCBlocker},
    {122, "Looping Sampler", "LoopingSampler", "SamplerModule", "default", &tovra_create_LoopingSampler},
    {127, "MIDI In Raw", "MidiInRaw", "MidiBase", "default", &tovra_create_MidiInRaw},
    {169, "Auto Pan", "AutoPanMod", "Module", "default", &tovra_create_AutoPanMod},
    {170, "Graphic EQ", "GraphicEQ3", "Module", "default", &tovra_create_GraphicEQ3},
    {183, "Saw Up LFO+", "SawUpLFOPlus", "Module", "default", &tovra_create_SawUpLFOPlus},
    {184, "Saw Dn LFO+", "SawDnLFOPlus", "Module", "default", &tovra_create_SawDnLFOPlus},
    {185, "Multi LFO", "MultiLFO", "Module", "default", &tovra_create_MultiLFO},
    {186, "Square LFO+", "SquareLFOPlus", "Module", "default", &tovra_create_SquareLFOPlus},
    {189, "Multi LFO Env", "MultiLFOEnv", "Module", "default", &tovra_create_MultiLFOEnv},
    {190, "Sine LFO+", "SineLFOPlus", "Module", "default", &tovra_create_SineLFOPlus},
    {191, "Envelope VCA Multimode", "MultimodeVCA", "Module", "default", &tovra_create_MultimodeVCA},
    {192, "Envelope Multimode Mod", "MultimodeEnvelopeMod", "MultimodeEnvelope", "default", &tovra_create_MultimodeEnvelopeMod},
    {193, "Envelope VCA Multimode Mod", "MultimodeVCAMod", "MultimodeVCA", "default", &tovra_create_MultimodeVCAMod},
    {197, "Debug Box", "DebugBox", "Module", "default", &tovra_create_DebugBox},
    {198, "Triangle LFO+", "TriLFOPlus", "Module", "default", &tovra_create_TriLFOPlus},
    {204, "Tovra Wavetable", "TovraWavetableOsc", "Module", "default", &tovra_create_TovraWavetableOsc},
    {259, "Dual Delay", "DualDelay", "Module", "default", &tovra_create_DualDelay},
    {264, "Mutant Wah", "MutantWah", "Module", "default", &tovra_create_MutantWah},
    {287, "Tovra Reverb", "TovraReverbStereo", "Module", "32-byte aligned", &tovra_create_TovraReverbStereo},
    {288, "MDA Vocoder", "MdaVocoder", "Module", "default", &tovra_create_MdaVocoder},
    {289, "Kinetic LFO", "KineticLFO", "Module", "default", &tovra_create_KineticLFO},
    {290, "Rururu Granulator Filter", "RorevaGranulator", "Module", "default", &tovra_create_RorevaGranulator},
    {291, "Map LFO", "MapLFO", "Module", "default", &tovra_create_MapLFO},
    {293, "Vidizi Zozizur", "RorevaSampler", "SamplerModule", "default", &tovra_create_RorevaSampler},
    {298, "Capsule In", "CapsuleIn", "Module", "default", &tovra_create_CapsuleIn},
    {299, "Capsule Out", "CapsuleOut", "Module", "default", &tovra_create_CapsuleOut},
    {300, "Wireless", "Radio", "Module", "(300)", &tovra_create_Radio},
    {312, "Texture Noise", "LFSRNoise", "Module", "default", &tovra_create_LFSRNoise},
    {318, "MIDI Parse Extras", "MidiParseExtras", "MidiBase", "default", &tovra_create_MidiParseExtras},
    {319, "MIDI Parse Core", "MidiParseCore", "MidiParseBase", "default", &tovra_create_MidiParseCore},
    {322, "Capsule MIDI In", "CapsuleMidiIn", "Module", "default", &tovra_create_CapsuleMidiIn},
    {323, "Capsule MIDI Out", "CapsuleMidiOut", "Module", "default", &tovra_create_CapsuleMidiOut},
    {324, "MIDI Wireless", "MidiWireless", "Module", "default", &tovra_create_MidiWireless},
    {327, "MIDI Filter", "MidiFilter", "MidiBase", "default", &tovra_create_MidiFilter},
    {328, "MIDI Switch Nx1", "MidiSwitchMerge", "MidiBase", "default", &tovra_create_MidiSwitchMerge},
    {334, "Daisy Drip", "DaisyDrip", "Module", "default", &tovra_create_DaisyDrip},
    {335, "Amber Bar", "AmberBar", "Module", "default", &tovra_create_AmberBar},
    {336, "Copper Chime", "CopperChime", "Module", "default", &tovra_create_CopperChime},
    {337, "Vedari Rez", "VelvetPad", "Module", "default", &tovra_create_VelvetPad},
    {338, "Cloud Reverb", "CloudReverb", "Module", "default", &tovra_create_CloudReverb},
    {339, "Big Reverb", "BigReverb", "Module", "default", &tovra_create_BigReverb},
    {340, "Air Galactic Reverb", "AirGalactic", "Module", "default", &tovra_create_AirGalactic},
    {341, "Dynamics Engine", "CompExpander", "Module", "default", &tovra_create_CompExpander},
    {342, "Quad Fade", "QuadFade", "Module", "default", &tovra_create_QuadFade},
    {343, "Daisy Wavefolder", "DaisyWavefolder", "Module", "default", &tovra_create_DaisyWavefolder},
    {344, "Air Pressure", "AirPressure", "Module", "default", &tovra_create_AirPressure},
    {345, "Air Take Care", "AirTakeCare", "Module", "default", &tovra_create_AirTakeCare},
    {346, "Air To Tape Nine", "AirToTapeNine", "Module", "default", &tovra_create_AirToTapeNine},
    {347, "Air Glitch Shifter", "AirGlitchShifter", "Module", "default", &tovra_create_AirGlitchShifter},
    {348, "Air Clear Coat", "AirClearCoat", "Module", "default", &tovra_create_AirClearCoat},
    {349, "Arpeggiator", "MidiArpeggiator", "MidiBase", "default", &tovra_create_MidiArpeggiator},
    {350, "Piano Roll", "DSP_PianoRoll", "MidiBase", "default", &tovra_create_DSP_PianoRoll},
    {351, "KV5 Acid", "KV5Acid", "Module", "default", &tovra_create_KV5Acid},
    {352, "Pi Mini", "PiMini", "Module", "default", &tovra_create_PiMini},
    {353, "Pattern Small", "DSP_PatternSeqSmall", "DSP_PatternSeq", "built as DSP_PatternSeq with (353, 1, -8.0)", &tovra_create_DSP_PatternSeqSmall},
    {354, "Shot Sampler", "ShotSampler", "SamplerModule", "default", &tovra_create_ShotSampler},
    {355, "Daisy Drawbars", "DaisyDrawbars", "Module", "default", &tovra_create_DaisyDrawbars},
    {356, "Pattern Sequencer", "DSP_PatternSeq", "MidiBase", "default constructor = (356, 8, -7.0)", &tovra_create_DSP_PatternSeq},
    {357, "Tracker", "DSP_Tracker", "MidiBase", "default", &tovra_create_DSP_Tracker},
    {358, "Voro Vodaz", "DSP_Rava", "Module", "default", &tovra_create_DSP_Rava},
    {359, "Automation Lane", "DSP_AutoLane", "Module", "default", &tovra_create_DSP_AutoLane},
    {360, "DSP Script", "DSPScriptNode", "Module", "default", &tovra_create_DSPScriptNode},
    {361, "MIDI Monitor", "MidiMonitorNode", "MidiBase", "default", &tovra_create_MidiMonitorNode},
    {362, "MIDI Channel Filter", "MidiChannelFilter", "MidiBase", "default", &tovra_create_MidiChannelFilter},
    {363, "MIDI Latch", "MidiLatch", "MidiBase", "default", &tovra_create_MidiLatch},
    {364, "KV5 Beast", "KV5Beast", "Module", "default", &tovra_create_KV5Beast},
    {365, "MIDI Script", "MidiScriptNode", "MidiBase", "default", &tovra_create_MidiScriptNode},
    {366, "Beat Mechanic", "BeatMechanic", "Module", "default", &tovra_create_BeatMechanic},
    {367, "Maximizer", "Maximizer", "Module", "default", &tovra_create_Maximizer},
    {368, "Beer Bottle", "BeerBottle", "Module", "default", &tovra_create_BeerBottle},
    {369, "Acoustic Loom", "AcousticLoom", "Module", "default", &tovra_create_AcousticLoom},
    {370, "String Loom", "StringLoom", "Module", "default", &tovra_create_StringLoom},
    {380, "Cyan Bell", "CyanBell", "Module", "default", &tovra_create_CyanBell},
    {381, "Random Gate", "RandomGateGen", "MidiBase", "default", &tovra_create_RandomGateGen},
    {382, "Cyan Kick", "DSP_CyanKick", "Module", "default", &tovra_create_DSP_CyanKick},
    {383, "Hello Perc", "DSP_HelloPerc", "Module", "default", &tovra_create_DSP_HelloPerc},
    {384, "Daisy Drum", "DSP_DaisyDrum", "Module", "default", &tovra_create_DSP_DaisyDrum},
    {385, "Clapper Slapper", "DSP_ClapSlap", "Module", "default", &tovra_create_DSP_ClapSlap},
    {390, "DAW to MIDI", "PluginDawToMidi", "MidiBase", "default", &tovra_create_PluginDawToMidi},
    {391, "MDA DX FM", "MdaDX10", "Module", "default", &tovra_create_MdaDX10},
    {392, "MDA JX SN", "MdaJX10", "Module", "default", &tovra_create_MdaJX10},
    {393, "Envelope Follower", "EnvelopeFollower", "Module", "default", &tovra_create_EnvelopeFollower},
    {394, "Ping Synth", "PingSynth", "Module", "default", &tovra_create_PingSynth},
    {395, "Plank Bass", "PlankBass", "Module", "default", &tovra_create_PlankBass},
    {396, "Speak Machine", "SpeakMachine", "Module", "default", &tovra_create_SpeakMachine},
    {406, "Spectral Display", "SpectrumAnalyzer", "Module", "default", &tovra_create_SpectrumAnalyzer},
    {415, "Vector Scope", "GoniometerStereo", "Module", "default", &tovra_create_GoniometerStereo},
    {416, "Display Multimode", "DisplayMultimode", "Module", "default", &tovra_create_DisplayMultimode},
    {428, "MIDI Parse CC xN", "MidiParseCC", "MidiParseCCBase", "default", &tovra_create_MidiParseCC},
    {429, "Vidad Adidavovo", "ZuvirWavetableOsc", "SamplerModule", "default", &tovra_create_ZuvirWavetableOsc},
    {432, "Sine LFO xN", "SineLFOBank", "Module", "default", &tovra_create_SineLFOBank},
    {460, "Smash Box", "SmashBoxFx", "Module", "default", &tovra_create_SmashBoxFx},
    {500, "Mix xN", "MixXN", "Module", "(500)", &tovra_create_MixXN},
    {501, "Mix Static xN", "MixStaticXN", "Module", "(501)", &tovra_create_MixStaticXN},
    {502, "Mod Matrix", "ModMatrixXN", "Module", "(502)", &tovra_create_ModMatrixXN},
    {537, "Math and Logic", "Math", "Module", "default", &tovra_create_Math},
    {539, "Tovra Phaser", "TovraPhaser", "Module", "default", &tovra_create_TovraPhaser},
    {540, "Game Controller", "GameController", "Module", "default", &tovra_create_GameController},
    {541, "Game Sensors", "GameSensors", "Module", "default", &tovra_create_GameSensors},
    {542, "Daisy Resonator", "DaisyResonator", "Module", "default", &tovra_create_DaisyResonator},
    {543, "Daisy Pitch Shifter", "DaisyPitchShifter", "Module", "default", &tovra_create_DaisyPitchShifter},
    {600, "OSC Client xN", "OscClient", "Module", "default", &tovra_create_OscClient},
    {601, "OSC Server xN", "OscServer", "Module", "default", &tovra_create_OscServer},
    {602, "OSC Monitor", "OscMonitor", "Module", "default", &tovra_create_OscMonitor},
    {700, "Market Ticker", "MarketTicker", "Module", "default", &tovra_create_MarketTicker},
    {800, "MIDI Out Raw", "MidiOutRaw", "MidiBase", "default", &tovra_create_MidiOutRaw},
    {801, "Data To MIDI CC xN", "DataToMidiCC", "MidiBase", "default", &tovra_create_DataToMidiCC},
    {900, "Audio Stream In", "AudioStreamIn", "Module", "default", &tovra_create_AudioStreamIn},
    {901, "RTL-SDR Radio", "RtlSdr", "Module", "default", &tovra_create_RtlSdr},
    {902, "Audio Recording", "AudioRecording", "Module", "default", &tovra_create_AudioRecording},
    {903, "World Clock", "WorldClockLFO", "Module", "default", &tovra_create_WorldClockLFO},
};

constexpr int kFactoryRows = static_cast<int>(sizeof(kFactoryTable) / sizeof(kFactoryTable[0]));
static_assert(kFactoryRows == 144, "the factory knows 144 type ids");

}  // namespace

const FactoryEntry* factory_table() { return kFactoryTable; }
int factory_table_size() { return kFactoryRows; }

const FactoryEntry* factory_entry(int type_id) {
    const FactoryEntry* end = kFactoryTable + kFactoryRows;
    const FactoryEntry* it = std::lower_bound(kFactoryTable, end, type_id,
        [](const FactoryEntry& e, int id) { return e.type_id < id; });
    return (it != end && it->type_id == type_id) ? it : nullptr;
}

Module* create_tovra_node(int type_id) {
    const FactoryEntry* e = factory_entry(type_id);
    if (!e || !e->create) return nullptr;
    return e->create();
}

int tovra_factory_scan_max() { return 1000; }

int validate_node_factory() {
    const int scan_max = tovra_factory_scan_max();
    int count = 0;
    for (int id = 0; id <= scan_max; ++id) {
        Module* m = create_tovra_node(id);
        if (!m) continue;
        if (m->type_id != id) {
            std::fprintf(stderr,
                "\n[FATAL] node_factory mismatch: requested type %d, but the constructed instance reports type %d. "
                "Either the factory's `if (type == %d) return new XClass();` is wrong, or XClass's constructor sets "
                "the wrong type. Fix one or the other before continuing.\n\n",
                id, m->type_id, id);
            std::fflush(stderr);
            delete m;
            std::abort();
        }
        ++count;
        delete m;
    }
    int built = 0;
    for (const FactoryEntry& e : kFactoryTable) built += e.create ? 1 : 0;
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

TOVRA_API int engine_get_factory_scan_max(void) { return tovra::tovra_factory_scan_max(); }

TOVRA_API int engine_get_node_flags(int type_id) {
    // The instance is read and deleted: it needs no resident memory.
    const tovra::ScratchBuild scratch;
    Module* m = tovra::create_tovra_node(type_id);
    if (!m) return -1;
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
