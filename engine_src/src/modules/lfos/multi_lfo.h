// Multi LFO: the polyphonic seven-waveform LFO with random shapes, phase
// retrigger, rate modulation and keyboard tracking; and Multi LFO Env, the
// same LFO under a gate-keyed delay / fade-in / fade-out envelope.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "modules/lfos/lfo_common.h"
#include "module.h"

namespace tovra {

class MultiLfoBase : public Module {
public:
    enum Waveform { kSine = 0, kSquare, kSawUp, kSawDown, kTriangle, kSampleHold, kSmoothRandom, kWaveformCount };
    enum Input { kGateIn = 0, kRateModIn = 1, kTrackIn = 2 };
    enum Output { kOut = 0 };
    // Parameters the two modules share, at the same indices.
    enum SharedParam { kWaveform = 0, kRate = 1, kDivision = 2, kSync = 3, kRetrig = 4, kPhase = 5 };
    enum Stage { kIdle = 0, kDelay, kFadeIn, kSustain, kFadeOut, kFinished };

    // Render thread: phase catch-up at the base rate and one new random pair;
    // an envelope in delay or a fade counts the time asleep too.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: re-seeding and the phase restart happen at the next block.
    void panic() override;

    float phase(int voice) const { return static_cast<float>(phase_[voice]); }
    float random_current(int voice) const { return random_current_[voice]; }
    float random_next(int voice) const { return random_next_[voice]; }
    int stage(int voice) const { return stage_[voice]; }
    float level(int voice) const { return level_[voice]; }
    // Tests, bench: every voice works out its own rate and increment frame by
    // frame and the sine frame by frame too (the same samples).
    void use_frame_by_frame(bool on) { frame_by_frame_ = on; }

protected:
    explicit MultiLfoBase(int type_id);

    // Application thread: the shared parameters; false for another index.
    bool set_shared_param(int index, float value);

    template <bool kEnvelope>
    void render(int frames, float sample_rate);
    template <bool kEnvelope>
    void sine_voices_four_at_once(int start, int n, int voices, const double* increment, bool* done);

    SmoothedParameter rate_depth_{0.0f};
    SmoothedParameter track_depth_{0.0f};
    SmoothedParameter delay_ms_{0.0f};
    SmoothedParameter fade_in_ms_{0.0f};
    SmoothedParameter fade_out_ms_{0.0f};

private:
    void seed_voices();
    void update_randoms(int voice);
    void apply_pending_reset();
    float base_rate_now() const;

    double phase_[kMaxVoices] = {};
    float last_gate_[kMaxVoices] = {};
    float random_current_[kMaxVoices] = {};
    float random_next_[kMaxVoices] = {};
    uint32_t random_state_[kMaxVoices] = {};
    int32_t stage_[kMaxVoices] = {};
    float stage_time_[kMaxVoices] = {};
    float level_[kMaxVoices] = {};
    float release_level_[kMaxVoices] = {};

    SmoothedParameter rate_{1.0f};
    std::atomic<int32_t> waveform_{kSine};
    std::atomic<int32_t> sync_{0};
    std::atomic<int32_t> division_{10};
    std::atomic<int32_t> retrig_{1};
    std::atomic<float> phase_offset_{0.0f};
    ResetRequest reset_;
    bool frame_by_frame_ = false;
};

class MultiLFO final : public MultiLfoBase {
public:
    enum Param { kRateDepth = 6, kTrackDepth = 7 };

    MultiLFO();
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock; non-finite values are ignored.
    void set_param(int index, float value) override;
};

class MultiLFOEnv final : public MultiLfoBase {
public:
    enum Param { kDelay = 6, kFadeIn = 7, kFadeOut = 8, kRateDepth = 9, kTrackDepth = 10 };

    MultiLFOEnv();
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock; non-finite values are ignored.
    void set_param(int index, float value) override;
};

}  // namespace tovra
