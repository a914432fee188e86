// Maximizer: a stereo look-ahead loudness maximizer. The input is driven by
// Pre Gain and held at the Ceiling by a gain envelope that is already down
// when a transient arrives: the audio passes a look-ahead delay as long as
// the attack. The envelope is an 8-section cascaded peak holder feeding a
// 4-stage cascaded one-pole smoother; the delay changes length by a linear
// crossfade between two read taps. The output is late by the look-ahead (no
// latency compensation). Voice 0 only: the input voices are summed first.
//
// Ports: in 0 L, 1 R; out 0 L, 1 R.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "modules/dynamics/dynamics_common.h"
#include "modules/effects/effect_common.h"

namespace tovra {

class Maximizer : public Module {
public:
    enum Param { kPower = 0, kPreGain = 1, kCeiling = 2, kAttack = 3, kHold = 4, kRelease = 5 };
    static constexpr int kRing = 65536;
    static constexpr uint64_t kMaxLookahead = 65532;
    static constexpr int kHoldSections = 8;
    static constexpr int kSmoothStages = 4;

    Maximizer();
    ~Maximizer() override;
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock: values are clamped to their
    // ranges; non-finite values are refused.
    void set_param(int index, float value) override;
    // Application thread: the next block resets the limiter, sets the
    // pre-gain and ceiling smoothers to their targets and snaps Power.
    void panic() override;

    // The look-ahead in samples (render thread state).
    uint64_t lookahead() const { return lim_->D; }

    // Everything the limiter keeps, allocated once by the constructor.
    struct State {
        float ring_l[kRing];
        float ring_r[kRing];
        uint16_t write = 0;
        uint64_t D = 0, n = 1024;
        double inc = 1.0 / 1024.0;
        uint64_t tap_a = 0, tap_b = 0;
        double xf = 0.0, step = 1.0 / 1024.0;
        bool fresh = true;
        uint64_t hold_count[kHoldSections];
        double hold_value[kHoldSections];
        uint64_t h = 0;
        double smooth[kSmoothStages];
        double ca = 0.0, cr = 0.0;
        double pre_gain = 0.0, ceiling = 0.0, c20 = 0.0;
        float cached_attack = -1.0f, cached_hold = -1.0f, cached_release = -1.0f, cached_sr = 0.0f;
        float sum_l[kMaxFrames], sum_r[kMaxFrames];
        float drive_l[kMaxFrames], drive_r[kMaxFrames];
        double env[kMaxFrames], gain[kMaxFrames], ceil_row[kMaxFrames];
    };

private:
    void reset_limiter();
    void update_derived(float sr);

    std::unique_ptr<State> lim_;
    fx::PowerFade power_;
    std::atomic<float> pre_gain_db_{0.0f}, ceiling_db_{-0.3f}, attack_ms_{10.0f}, hold_ms_{0.0f}, release_ms_{50.0f};
    ResetRequest panic_req_;
    dyn::BypassRun bypass_;
};

}  // namespace tovra
