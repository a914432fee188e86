// Cloud Reverb: an ambient stereo reverb of two independent seeded channels
// (CsReverbChannel, left and right). The inputs are blended into each other
// ahead of them (In Mix), three output buses (dry, early, late) have levels
// in dB, and Power crossfades to the plain input. Voice 0 only: the input
// voices are summed first.
//
// A channel parameter can rebuild structure (ring clears, reseeding, redrawn
// delays), so set_param queues it and the render thread applies it, in call
// order, at the start of its next block.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "modules/effects/effect_common.h"
#include "modules/reverbs/cloud_channel.h"
#include "param_queue.h"

namespace tovra {

// Inlets 0 L, 1 R; outlets 0 L, 1 R (voice 0).
class CloudReverb : public Module {
public:
    enum Param { kPower = 0, kInMix = 4, kDry = 7, kEarly = 8, kLate = 9, kPage = 46, kParams = 47 };
    static constexpr float kGuardLimit = 50.0f;

    // The catalogue's default of every parameter but Power and Page, in index
    // order: the application sends them when it adds the module (the
    // channels themselves start from all zeros); tests and benches use them.
    static const std::pair<int, float> kCatalogueDefaults[cloud::kParamCount];

    CloudReverb();
    void process(int frames, float sample_rate) override;
    // Application thread: clamps as the catalogue ranges say; non-finite
    // values are refused. Channel parameters wait for the next block.
    void set_param(int index, float value) override;
    // Application thread: the render thread clears both channels, snaps the
    // smoothers and hands the bus levels over again at its next block.
    void panic() override { reset_.raise(); }

    const CsReverbChannel& channel(int side) const { return side == 0 ? channels_->left : channels_->right; }
    float power_level() const { return power_.power.current; }
    int64_t guard_trips() const { return guard_trips_; }
    int64_t queue_spills() const { return queue_.spills(); }
    // Tests and benchmarks: both channels in the forms their eight-frame
    // forms reproduce.
    void use_plain_forms(bool on) {
        channels_->left.use_plain_forms(on);
        channels_->right.use_plain_forms(on);
    }

private:
    struct Channels {
        CsReverbChannel left{kCsLeft};
        CsReverbChannel right{kCsRight};
    };
    void clear_channels();
    void run_chunk(int from, int n, float sr);

    fx::PowerFade power_;
    SmoothedParameter in_mix_{0.2347f}, dry_{-3.882f}, early_{-30.0f}, late_{-10.158f};
    float handed_early_ = -1000.0f, handed_late_ = -1000.0f;
    float channel_rate_ = 0.0f;
    float dry_db_ = -1000.0f, dry_lin_ = 0.0f;  // the Dry gain of the last smoothed value
    bool bypass_cleared_ = false;
    ResetRequest reset_;
    ParamQueue<256, cloud::kParamCount> queue_;
    std::unique_ptr<Channels> channels_;
    int64_t guard_trips_ = 0;
    float dry_l_[kMaxFrames] = {};
    float dry_r_[kMaxFrames] = {};
    float in_l_[cloud::kMaxChunk] = {}, in_r_[cloud::kMaxChunk] = {};
    float wet_l_[cloud::kMaxChunk] = {}, wet_r_[cloud::kMaxChunk] = {};
    float power_at_[cloud::kMaxChunk] = {}, dry_gain_[cloud::kMaxChunk] = {};
};

}  // namespace tovra
