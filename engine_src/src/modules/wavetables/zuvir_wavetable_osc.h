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
    // Voice v while the table holds only zeros and nothing can lift its
    // output: its gate and shaper inlets are known to be zero. Writes the
    // constant the shapers make of silence and moves the phase as the full
    // render would, sample by sample, so that nothing after differs.
    bool render_silent_voice(int v, int frames, float y_value, float base, float pd, float fmax, float inv_sr,
                             float wt_pos, float pos_mod);
    // Notes whether the slice table at t holds only zeros; the loading thread
    // notes a table before it publishes it.
    // The phases of the silent voices whose pitch inlets are silent too, all
    // at once with each voice's one step.
    void advance_steady_phases(int frames);
    void note_table(const float* t, bool silent);
    bool noted_silent(const float* t) const;

    wt::PublishedTable slices_;
    // Per slice table, by address: whether it holds only zeros. Written for
    // the table being filled, read for the one being played (never the same).
    struct TableNote {
        std::atomic<const float*> table{nullptr};
        std::atomic<bool> silent{false};
    };
    TableNote table_notes_[3];
    // Render thread: the table last played and whether it holds only zeros.
    const float* played_table_ = nullptr;
    bool played_silent_ = false;
    int steady_count_ = 0;
    int steady_voice_[kMaxVoices] = {};
    float steady_dt_[kMaxVoices] = {};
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
