// Smash Box: a one-knob host of 21 inner effects in four categories (Chaos,
// Color, Crush, Drive). Only the selected effect of the current Mode runs;
// the host sums the input voices onto voice 0, feeds the effect zeros while
// its ring-out lasts, blends it with the dry signal by Amount (linear or
// equal-power law) after a 5 Hz DC blocker, and fades Power over 4096 samples.
//
// Threads: set_param and panic arrive on the application thread while
// process may be running the inner effect. Power, Category, the effect
// choices, Mode and panic are queued and carried out, with the panics they
// cause, at the start of the next block in call order; Amount only writes
// atomic targets and takes effect at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/smash/smash_members.h"
#include "resident_pages.h"

namespace tovra {

class SmashBoxFx : public Module, public VoiceState {
public:
    enum Param { kPower = 0, kCategory = 1, kChaos = 2, kColor = 3, kCrush = 4, kDrive = 5, kAmount = 6, kMode = 7 };
    static constexpr int kMembers = 21;
    static constexpr int kFadeSamples = 4096;

    struct MemberInfo {
        const char* option;
        float ring_out_ms;
        bool equal_power;
    };
    static const MemberInfo kMemberTable[kMembers];
    static constexpr int kCategoryFirst[4] = {0, 5, 10, 15};
    static constexpr int kCategoryCount[4] = {5, 5, 5, 6};

    SmashBoxFx();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void panic() override;

    // Render-side state, for inspection.
    int selected_index() const { return selected_.load(std::memory_order_relaxed); }
    bool stereo() const { return stereo_.load(std::memory_order_relaxed); }
    float ring_out_left_ms() const { return ring_timer_ms_; }
    int fade_countdown() const { return countdown_; }
    smash::SmashInner& member(int index, bool stereo_form) { return stereo_form ? *stereo_tab_[index] : *mono_tab_[index]; }
    // Heap bytes the members reserved (the delay rings for 192 kHz).
    size_t reserved_bytes() const;

private:
    // Every member's rings of those voices.
    void touch_voices(int from, int to) override;
    struct Command {
        int32_t index;  // a parameter index, or -1 for panic
        float value;
    };
    static constexpr uint32_t kQueueSize = 256;

    void push(int32_t index, float value);
    void drain();
    void apply(int32_t index, float value);
    void recompute_selected();
    void panic_now();
    smash::SmashInner& active() { return member(selected_index(), stereo()); }
    void send_amount(smash::SmashInner& m) const;

    // Inner effects in member-table order, the mono set first.
    smash::ChaosFx chaos_;
    smash::CrumbleFx crumble_;
    smash::FoldFx fold_;
    smash::ShredFx shred_;
    smash::WarpFx warp_;
    smash::AirFx air_;
    smash::BloomFx bloom_;
    smash::FatFx fat_;
    smash::GlueFx glue_;
    smash::SmashFx smash_;
    smash::DecimateFx decimate_;
    smash::LoFiFx lofi_;
    smash::SpankFx spank_;
    smash::TelephoneFx phone_;
    smash::VinylFx vinyl_;
    smash::DistHardFx dist_;
    smash::FuzzFx fuzz_;
    smash::GermaniumFx germanium_;
    smash::OverdriveFx overdrive_;
    smash::TapeFx tape_;
    smash::TubeFx tube_;
    smash::ChaosFxStereo chaos_st_;
    smash::CrumbleFxStereo crumble_st_;
    smash::FoldFxStereo fold_st_;
    smash::ShredFxStereo shred_st_;
    smash::WarpFxStereo warp_st_;
    smash::AirFxStereo air_st_;
    smash::BloomFxStereo bloom_st_;
    smash::FatFxStereo fat_st_;
    smash::GlueFxStereo glue_st_;
    smash::SmashFxStereo smash_st_;
    smash::DecimateFxStereo decimate_st_;
    smash::LoFiFxStereo lofi_st_;
    smash::SpankFxStereo spank_st_;
    smash::TelephoneFxStereo phone_st_;
    smash::VinylFxStereo vinyl_st_;
    smash::DistHardFxStereo dist_st_;
    smash::FuzzFxStereo fuzz_st_;
    smash::GermaniumFxStereo germanium_st_;
    smash::OverdriveFxStereo overdrive_st_;
    smash::TapeFxStereo tape_st_;
    smash::TubeFxStereo tube_st_;
    smash::SmashInner* mono_tab_[kMembers];
    smash::SmashInner* stereo_tab_[kMembers];

    // Application thread -> render thread.
    Command queue_[kQueueSize] = {};
    std::atomic<uint32_t> q_head_{0};  // next slot the application writes
    std::atomic<uint32_t> q_tail_{0};  // next slot the render reads
    // When the queue is full: the latest value per index and the indices
    // (bit 8: a panic) carried out after the queued commands.
    std::atomic<float> latest_[8] = {};
    std::atomic<uint32_t> overflow_{0};
    std::atomic<float> raw_amount_{0.0f};
    SmoothedParameter amount_smooth_{0.0f};

    // Written by the render thread only (the two atomics are read by set_param).
    std::atomic<int> selected_{0};
    std::atomic<bool> stereo_{false};
    int category_ = 0;
    int choice_[4] = {};
    SmoothedParameter power_smooth_{1.0f};
    bool power_on_ = true;
    int countdown_ = 0;
    bool reset_ = false;
    float ring_timer_ms_ = 0.0f;
    float dc_in_[3][kMaxVoices] = {};   // mono form, then stereo left and right
    float dc_out_[3][kMaxVoices] = {};
    float stage_in_[2][kMaxFrames] = {};
    float stage_out_[2][kMaxFrames] = {};
};

}  // namespace tovra
