// Switch NxN: one source to one of N destinations (1xN) or one of N sources
// to one destination (Nx1), N from 2 to 7, picked by a knob or a 0..1 CV on
// the Mod inlet (always the last inlet), with a crossfade of Fade ms.
#pragma once

#include <atomic>

#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

class NxNSwitch : public Module {
public:
    static constexpr int kMaxChannels = 7;
    enum Param { kSelected = 0, kType = 1, kMode = 2, kCount = 3, kFade = 4 };

    explicit NxNSwitch(int type);
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Render thread: the voice chooses its channel again, without a fade.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: every voice is reset the same way at the start of the next block.
    void panic() override;

    // Points the base's second special port at the Mod inlet of the current
    // shape. Application thread, under the graph lock.
    void recompute_mod_port();

    int channel_count() const { return count_.load(std::memory_order_relaxed); }
    int selection(int voice) const { return voices_[voice].selection; }
    float gain(int voice, int channel) const { return voices_[voice].gain[channel]; }

private:
    struct VoiceState {
        int selection = -1;  // channel the gains move toward, -1: not yet chosen
        int pending = -1;    // Nx1 choice waiting for its confirmation
        int hold_off = 0;    // blocks left before the pending choice applies
        float gain[kMaxChannels] = {};
        bool settled = false;
    };

    void reset_voice(int voice);

    std::atomic<float> selected_{0.0f};
    std::atomic<int> type_{0};  // 0 = 1xN, else Nx1
    std::atomic<int> mode_{0};  // 1 = Stereo, else Mono
    std::atomic<int> count_{2};
    std::atomic<float> fade_ms_{0.0f};
    VoiceState voices_[kMaxVoices];
    ResetRequest reset_;
    SilentRows silent_;
};

}  // namespace tovra
