// Copper Chime: a four-operator phase-modulation chime. Per voice two
// modulator-carrier pairs detuned apart, a linear ADSR on the level and a
// brightness envelope with its own decay on the modulation index; one
// module-wide vibrato.
#pragma once

#include "module.h"
#include "modules/synths/voice_conventions.h"
#include "reset_request.h"

namespace tovra {

class CopperChime : public Module {
public:
    CopperChime();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;
    bool is_voice_internally_active(int voice) const override;

protected:
    enum Param : int {
        kPower,
        kTune,
        kGain,
        kRatio,
        kDetune,
        kIndex,
        kIndexEnv,
        kVibRate,
        kVibDepth,
        kAttack,
        kDecay,
        kSustain,
        kRelease,
        kBrightDecay,
        kVelocity,
        kParamCount
    };
    synth::SmootherBank<kParamCount> sm_;
    float vib_phase_ = 0.0f;

    // The four phase increments of a pitch p (octaves from 440 Hz, tune and
    // vibrato in), a detune, a ratio and a rate.
    struct Increments {
        float inc[4] = {};
    };
    struct Voice {
        float phase[4] = {};  // carrier 1, modulator 1, carrier 2, modulator 2
        float mem1 = 0.0f, mem2 = 0.0f;
        synth::SegmentEnvelope amp, bright;
        synth::VoiceGate gate;
        synth::NoteVelocity vel;
        BlockMemo<4, Increments> increments;
    };
    // Voice v's increments for pitch p, detune det and ratio at rate sr,
    // kept while their key holds.
    static Increments increments_of(Voice& v, float p, float det, float ratio, float sr);
    // True when voice v is silent through this block whatever its phases:
    // both envelopes idle at zero and no gate rising.
    bool voice_at_rest(const Voice& v, int vi, int frames) const;
    // The block of a module whose every voice rests and whose controls stand
    // still, done at once; false (nothing done) otherwise.
    bool rest_whole_block(int frames, float sr, const bool (&resting)[kMaxVoices]);
    Voice voices_[kMaxVoices];

public:
    // Cleared, a voice at rest is rendered in full like a sounding one (the
    // output and the state are the same either way).
    bool skip_resting_voices = true;

protected:
    // panic() arrives on the application thread; the reset runs at block start.
    ResetRequest reset_;
};

}  // namespace tovra
