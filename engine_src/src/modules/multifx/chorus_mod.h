// Multi Effect Engine: one module holding thirteen effects, of which the Type
// parameter selects the one that runs. Every effect keeps its own knobs and
// state while another runs; Mode chooses the mono (In to Out) or the stereo
// (L, R to L, R) form. Voice 0 only: the input voices are summed first.
#pragma once

#include <cstdint>

#include "modules/effects/effect_common.h"
#include "modules/multifx/ensemble_fx.h"
#include "modules/multifx/modulation_fx.h"
#include "modules/multifx/pedal_fx.h"
#include "modules/multifx/rotary_shifter_fx.h"

namespace tovra {

class ChorusMod : public Module {
public:
    // Type values, in catalogue order.
    enum Effect {
        kAnalogOctaver = 0,
        kChorus,
        kDimensionChorus,
        kFlanger,
        kFrequencyShifter,
        kGreenShrieker,
        kHarmonicTremolo,
        kOctaVex,
        kPhaser,
        kRotarySpeaker,
        kStringEnsemble,
        kTreblePusher,
        kTremolo,
        kEffectCount
    };
    static constexpr int kParamCount = 53;
    enum Param { kPower = 0, kType = 1, kSpeedGlide = 24, kMode = 52 };

    ChorusMod();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock. Non-finite values are refused.
    void set_param(int index, float value) override;
    // Application thread: the render thread snaps every smoother and returns
    // every effect's signal state to its start at its next block.
    void panic() override;

    // Benchmarks and tests: run the moving path even when every smoother has
    // arrived (the two give the same samples).
    bool always_step = false;
    // Whether the last processed block ran on the settled path.
    bool last_block_settled() const { return last_settled_; }

    // State views for tests.
    int effect() const { return effect_type_.load(); }
    float modulation_phase() const { return mod_.phase; }
    float chorus_triangle(int k) const { return mod_.taps[k].tri; }
    float horn_phase() const { return rotary_.horn_phase; }
    float horn_rate_hz() const { return 0.66f + 6.0f * rotary_.speed.current; }
    float rotor_glide_ms() const { return rotary_.glide_ms.load(std::memory_order_relaxed); }
    float shifter_phase() const { return shifter_.phase; }

private:
    template <class E>
    void run(E& e, int frames, float sr, bool stereo);
    // Calls fn with the selected effect (its mono and stereo routines).
    template <class F>
    void with_effect(int type, F&& fn);
    template <int M, class F>
    void with_member(F& fn);
    void reset_state();

    fx::IntParam effect_type_{0};
    fx::PowerFade power_;
    fx::IntParam stereo_mode_{0};
    mfx::ModFamily mod_;
    mfx::OctaverEffect octaver_;
    mfx::DimensionEffect dimension_;
    mfx::ShifterEffect shifter_;
    mfx::EnsembleEffect ensemble_;
    mfx::RotaryEffect rotary_;
    mfx::ShriekerEffect shrieker_;
    mfx::VexEffect vex_;
    mfx::PusherEffect pusher_;
    ResetRequest reset_;
    bool last_settled_ = false;
    // Block scratch: the gathered inputs, and outputs that have no port row.
    float in_l_[kMaxFrames] = {};
    float in_r_[kMaxFrames] = {};
    float spare_out_[2][kMaxFrames] = {};
};

}  // namespace tovra
