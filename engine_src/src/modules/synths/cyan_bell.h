// Cyan Bell: a two-operator phase-modulation voice with self-feedback and
// cross-modulation, through a damped feedback comb per voice (its frequency
// moved by the Comb Mod inlet) and a pitch-tracking high-pass, under one
// curved ADSR that also scales the modulation depth.
#pragma once

#include <cstdint>

#include "module.h"
#include "modules/synths/voice_conventions.h"
#include "reset_request.h"

namespace tovra {

class CyanBell : public Module {
public:
    CyanBell();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;
    bool is_voice_internally_active(int voice) const override;

    static constexpr int kCombLength = 4096;
    static constexpr int kCombModPort = 3;

protected:
    enum Param : int {
        kPower,
        kTune,
        kHpTrack,
        kGain,
        kCarCoarse,
        kCarFine,
        kCarFb,
        kModCoarse,
        kModFine,
        kModFb,
        kFmDepth,
        kCrossMod,
        kEnvFm,
        kCombCut,
        kCombRes,
        kCombDamp,
        kCombDepth,
        kAttack,
        kDecay,
        kSustain,
        kRelease,
        kASlope,
        kDrSlope,
        kVelocity,
        kParamCount
    };
    synth::SmootherBank<kParamCount> sm_;

    struct Voice {
        float car_phase = 0.0f, mod_phase = 0.0f;
        float c1 = 0.0f, c2 = 0.0f, m1 = 0.0f, m2 = 0.0f;
        synth::SegmentEnvelope env;
        synth::VoiceGate gate;
        synth::NoteVelocity vel;
        int write = 0;
        float damp = 0.0f;
        float hp_z = 0.0f;
        // Values worked out from the pitch, the Comb Mod input and the
        // controls, kept while those hold (a held note, a silent voice).
        struct Pitch {
            float rc = 1.0f, car_inc = 0.0f, mod_inc = 0.0f;
        };
        struct CombDelay {
            int di = 1;
            float df = 0.0f;
        };
        BlockMemo<4, Pitch> pitch;
        BlockMemo<4, CombDelay> comb_delay;
        BlockMemo<3, float> high_pass;
        // The resonator's filter and operator memories (not the phases).
        void clear_ringing() {
            c1 = c2 = m1 = m2 = 0.0f;
            write = 0;
            damp = hp_z = 0.0f;
        }
    };
    Voice voices_[kMaxVoices];
    // 16 x 4096 floats, zero-filled (and so touched) by the constructor.
    float comb_[kMaxVoices][kCombLength] = {};
    // panic() arrives on the application thread; the reset runs at block start.
    ResetRequest reset_;
};

}  // namespace tovra
