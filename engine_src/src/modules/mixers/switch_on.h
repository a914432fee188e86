// Switch On xN: one to four CV-gated mutes. A channel passes while its switch
// plus its Mod CV is at least 0.5, with a 1.5 ms linear ramp on each change.
#pragma once

#include <atomic>

#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

class SwitchOn : public Module {
public:
    static constexpr int kMaxChannels = 4;
    enum Param { kAll = 0, kChannel1 = 1, kType = 5, kMode = 6, kCount = 7 };  // channels 1..4

    explicit SwitchOn(int type);
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Render thread: the voice's ramps jump to the switch positions.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: every ramp jumps to its switch at the start of the next block.
    void panic() override;

    int channel_count() const { return count_.load(std::memory_order_relaxed); }
    float ramp(int channel, int voice) const { return ramp_[channel][voice]; }

private:
    // True when the sources of channels [0, count) of voice v are all known to be zero.
    bool quiet_voice(int v, int count, bool stereo) const;
    void jump_to_switches(int voice);

    std::atomic<float> all_state_{1.0f};
    std::atomic<float> channel_state_[kMaxChannels] = {{1.0f}, {1.0f}, {1.0f}, {1.0f}};
    std::atomic<int> type_{0};  // 0 = All, else Single
    std::atomic<bool> stereo_{false};
    std::atomic<int> count_{1};
    float ramp_[kMaxChannels][kMaxVoices];
    ResetRequest reset_;
    SilentRows silent_;
};

}  // namespace tovra
