// Graphic EQ: three fixed layouts of peaking bands (3, 5 or 8 bands, each
// +-24 dB) or "Bracket", a high-pass and a low-pass of 1 to 8 one-pole
// stages each. Voice 0 only: the input voices are summed first. Stereo runs
// a left/right pair through the same settings with separate filter states.
// Each layout keeps its own eight gains, so returning to a Type restores it.
#pragma once

#include <atomic>

#include "modules/effects/effect_common.h"

namespace tovra {

// Mono:   inlet 0 In;          outlet 0 Out.
// Stereo: inlets 0 L, 1 R;     outlets 0 L, 1 R.
class GraphicEQ3 : public Module {
public:
    enum Param { kPower = 0, kType = 1, kFirstGain = 2, kLastGain = 17, kHpFreq = 18, kHpPoles, kLpFreq, kLpPoles, kMode };
    enum Type { k3Band = 0, k5Band = 1, k8Band = 2, kBracket = 3 };
    static constexpr int kBands = 8;
    static constexpr int kLayouts = 3;
    static constexpr int kMaxStages = 8;

    GraphicEQ3();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock. A Type change asks for
    // configure().
    void set_param(int index, float value) override;
    // Application thread: the render thread snaps the smoothers and clears
    // every filter state at the start of its next block.
    void panic() override;
    // Application thread: selects the layout of `type`. The render thread
    // writes the layout's band frequencies and clears every filter state at
    // the start of its next block (the cached gains and coefficients stay).
    void configure(int type);

    // The (layout, band) a gain parameter index 2..17 addresses; false for
    // any other index.
    static bool gain_slot(int index, int& layout, int& band);
    // The active Type (render thread's view).
    int active_type() const { return active_type_; }

private:
    struct Band {
        float freq = 1000.0f;
        float q = 1.0f;
        float cached_gain = -999.0f;
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        float cached_freq = -1.0f;
        float cached_sr = -1.0f;
        float sin_w = 0.0f, cos_w = 1.0f;
        float zl1 = 0.0f, zl2 = 0.0f, zr1 = 0.0f, zr2 = 0.0f;
        bool recompute = true;

        void clear() {
            zl1 = zl2 = zr1 = zr2 = 0.0f;
            recompute = true;
        }
        void update(float gain_db, float sr);
    };
    // A one-pole coefficient G = t / (1 + t) cached per frequency and rate.
    struct StageCoef {
        float freq = -1.0f;
        float sr = 0.0f;
        float g = 0.0f;
        float get(float f, float rate);
    };

    void apply_configure(int type);
    void clear_filters();
    void run_bands(int frames, float sample_rate, bool stereo);
    void run_bracket(int frames, float sample_rate, bool stereo);

    fx::PowerFade power_;
    int active_type_ = k3Band;
    Band bands_[kBands];
    SmoothedParameter gains_[kLayouts][kBands];
    SmoothedParameter hp_freq_{20.0f};
    SmoothedParameter lp_freq_{20000.0f};
    fx::IntParam hp_stages_{2};
    fx::IntParam lp_stages_{2};
    float hp_l_[kMaxStages] = {}, hp_r_[kMaxStages] = {};
    float lp_l_[kMaxStages] = {}, lp_r_[kMaxStages] = {};
    StageCoef hp_coef_;
    StageCoef lp_coef_;
    // Written by set_param and configure (application thread).
    fx::IntParam type_{k3Band};
    std::atomic<bool> stereo_{false};
    ResetRequest configure_;
    ResetRequest reset_;
    float x_l_[kMaxFrames] = {};
    float x_r_[kMaxFrames] = {};
};

}  // namespace tovra
