// Mix xN: one to five polyphonic channels, each with a bipolar gain (Mix) or
// a unipolar level (Atten) plus depth times its own Mod inlet, mono or stereo.
#pragma once

#include <atomic>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

class MixXN : public Module {
public:
    static constexpr int kMaxChannels = 5;
    enum Param { kType = 0, kMode = 16, kCount = 17 };
    // Per channel c from 0: gain at 1 + 3c, level at 2 + 3c, depth at 3 + 3c.

    explicit MixXN(int type);
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: snaps the smoothers at the start of the next block.
    void panic() override;

    int channel_count() const { return count_.load(std::memory_order_relaxed); }

private:
    void snap_all();
    void render_gliding(int frames, float sr, int count, bool atten, bool stereo, int voices);
    void render_cached(int frames, int count, bool atten, bool stereo, int voices);
    void render_static(int frames, int count, bool atten, bool stereo, int voices);

    std::atomic<int> count_{2};
    std::atomic<int> mode_{0};  // 0 = Mono, else Stereo
    std::atomic<int> type_{0};  // 0 = Mix, else Atten
    SmoothedParameter gain_[kMaxChannels];
    SmoothedParameter depth_[kMaxChannels];
    SmoothedParameter level_[kMaxChannels] = {SmoothedParameter(1.0f), SmoothedParameter(1.0f),
                                              SmoothedParameter(1.0f), SmoothedParameter(1.0f),
                                              SmoothedParameter(1.0f)};
    // Mix-law cache of the settled, modulated path, per channel and voice.
    float last_control_[kMaxChannels][kMaxVoices];
    float cached_gain_[kMaxChannels][kMaxVoices] = {};
    ResetRequest reset_;
    SilentRows silent_;
    // Per-frame base, depth and (unmodulated glide) gain rows of the block,
    // and one voice's control values and gains; zeroed here, so that their
    // pages are first written by the application thread.
    float base_row_[kMaxChannels][kMaxFrames] = {};
    float depth_row_[kMaxChannels][kMaxFrames] = {};
    float control_row_[kMaxFrames] = {};
    float gain_row_[kMaxFrames] = {};
    float shared_gain_row_[kMaxChannels][kMaxFrames] = {};
};

}  // namespace tovra
