// Drives a synth voice through the real block render: the drums' scripted
// source writes V/Oct, Gate and Vel per voice and frame into the voice's
// inlets 0..2, and its gates wake and release the voices as they would from
// a keyboard.
#pragma once

#include "drums_test_rig.h"

namespace tovra::test {

struct VoiceRig : DrumRig {
    using Fn = DrumScriptSource::Fn;

    VoiceRig(int type, int voices, bool patch_vel = true, float sr = 48000.0f) : DrumRig(type, voices, patch_vel, sr) {
        src->row_gates = true;
    }
    Module* voice = drum;
};

}  // namespace tovra::test
