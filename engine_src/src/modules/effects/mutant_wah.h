// Mutant Wah: an envelope follower on the input sweeps a resonant
// state-variable filter between about 450 Hz and 2.2 kHz ("2-LP", "4-LP" or
// "BP"), with a manual offset for the sweep and a dry/wet mix. Voice 0 only:
// the input voices are summed first. Stereo follows one envelope over both
// channels and spreads the two cutoffs around it by the Stereo width.
#pragma once

#include <atomic>

#include "modules/effects/effect_common.h"

namespace tovra {

// Mono:   inlet 0 In;          outlet 0 Out.
// Stereo: inlets 0 L, 1 R;     outlets 0 L, 1 R.
class MutantWah : public Module {
public:
    enum Param { kPower = 0, kSens, kAttack, kRelease, kRes, kMix, kStereo, kMode, kType, kManual };
    enum Type { k2Lp = 0, k4Lp = 1, kBp = 2 };

    MutantWah();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the render thread snaps the smoothers and zeroes
    // both modes' envelopes and filters at the start of its next block.
    void panic() override;

    // The envelope of the mode last rendered (Mono or Stereo).
    float envelope(bool stereo) const { return stereo ? stereo_.env : mono_.env; }
    // Tests: every block through the follower and filters, silent or not.
    void use_full_loop(bool on) { full_loop_ = on; }

private:
    // Two trapezoidal state-variable filters in series (the second one only
    // for "4-LP").
    struct Filter {
        float s1 = 0.0f, s2 = 0.0f;  // first filter's integrators
        float t1 = 0.0f, t2 = 0.0f;  // second filter's integrators
    };
    struct MonoState {
        float env = 0.0f;
        Filter f;
    };
    struct StereoState {
        float env = 0.0f;
        Filter l, r;
    };
    // An envelope coefficient recomputed only when its time or the rate changes.
    struct CoefCache {
        float ms = -1.0f;
        float sr = 0.0f;
        float coef = 0.0f;
        float get(float time_ms, float rate);
    };

    void reset_state();
    static float wet(int type, float x, float g, float k, Filter& f);
    // True when the gathered inputs and the follower and filters the type
    // uses all hold +0: every filter output is then +0, the state stays as
    // it is and the outlets give the dry and wet mix of silence.
    bool quiet(bool stereo, int type, int frames) const;

    fx::PowerFade power_;
    SmoothedParameter sens_{0.5f};
    SmoothedParameter attack_{10.0f};
    SmoothedParameter release_{100.0f};
    SmoothedParameter res_{0.5f};
    SmoothedParameter mix_{0.5f};
    SmoothedParameter manual_{0.0f};
    SmoothedParameter width_{0.0f};
    MonoState mono_;
    CoefCache attack_cache_;
    CoefCache release_cache_;
    StereoState stereo_;
    fx::IntParam type_{k2Lp};
    std::atomic<bool> stereo_mode_{false};
    ResetRequest reset_;
    float x_l_[kMaxFrames] = {};
    float x_r_[kMaxFrames] = {};
    bool full_loop_ = false;
};

}  // namespace tovra
