// Vidad Adidavovo: a sample player that slices its WAV file into a table of
// 100 frames of 2048 samples (no resampling) and plays it with Catmull-Rom
// interpolation across samples and frames, through two per-sample shapers.
// A shaped copy of the table feeds the wavetable display; it is built on the
// reader's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "dsp/smoothed_parameter.h"
#include "modules/samplers/sampler_module.h"
#include "modules/wavetables/published_table.h"
#include "modules/wavetables/tovra_wavetable_osc.h"
#include "reset_request.h"

namespace tovra {

class ZuvirWavetableOsc : public SamplerModule {
public:
    ZuvirWavetableOsc();

    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;
    // Graph lock held: slices the installed sample (or none) into a new table.
    void on_sample_loaded() override;

    // Application thread, without the graph lock.
    void get_wt_snapshot(const WavetableSnapshot& out);

    // The newest slice table (tests; application thread, no load running).
    const float* slice_table() const { return slices_.latest(); }
    float phase(int voice) const { return phase_[voice]; }
    float display_position(int voice) const { return ctl_.display_pos[voice].load(std::memory_order_relaxed); }

private:
    void reset_voices();
    void seed_noise();

    wt::PublishedTable slices_;
    float phase_[kMaxVoices] = {};
    float prev_gate_[kMaxVoices] = {};
    WavetablePlayControls ctl_;
    bool retrig_ = true;
    float phase_start_ = 0.0f;
    float phase_random_ = 0.0f;
    uint32_t noise_[kMaxVoices] = {};
    ResetRequest phase_reset_;
    // Read by the display copy on the application thread: relaxed atomics.
    std::atomic<int32_t> shaper1_{0};
    SmoothedParameter s1_depth_{0.5f};
    SmoothedParameter s1_mod_{0.0f};
    std::atomic<int32_t> shaper2_{0};
    SmoothedParameter s2_depth_{0.5f};
    SmoothedParameter s2_mod_{0.0f};

    // The display copy: the reader's thread only, under display_mutex_.
    std::mutex display_mutex_;
    float display_table_[wt::kTableSize] = {};
    std::atomic<bool> display_dirty_{true};
};

}  // namespace tovra
