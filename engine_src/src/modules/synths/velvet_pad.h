// Vedari Rez: a stereo pad playing two long looping tables per voice from a
// random start position, under a linear ADSR. A renderer thread of the module
// makes the tables (see pad_table_render.h) whenever the spectral parameters
// or the sample rate change, after 150 ms of quiet; the voices crossfade to a
// new pair within 80 ms. The render thread never starts or joins a thread
// and never frees a table set: retired sets are freed by the renderer once
// the render thread's acknowledgement shows it no longer holds them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "dsp/random.h"
#include "module.h"
#include "modules/synths/pad_table_render.h"
#include "modules/synths/voice_conventions.h"
#include "reset_request.h"

namespace tovra {

class VelvetPad : public Module {
public:
    VelvetPad();
    ~VelvetPad() override;
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void panic() override;
    bool is_voice_internally_active(int voice) const override;

    // Starts the renderer unless it runs (any thread but the render thread).
    void ensure_worker();

    // Read-outs for checks and the status of the renderer.
    uint64_t render_count() const { return render_count_.load(); }
    int retired_count() const { return retired_count_.load(); }
    int worker_state() const { return worker_state_.load(); }
    uint64_t instance_seed() const { return seed_; }
    // Off: a voice at rest is rendered frame by frame too, which gives the
    // same samples (tests, bench).
    void skip_silence(bool on) { skip_silence_ = on; }
    // Voice blocks skipped at rest since construction (tests).
    uint64_t silent_blocks() const { return silent_blocks_; }

    // A retired set is freed no earlier than this after its retirement.
    static constexpr std::chrono::milliseconds kRetireDelay{501};

protected:
    enum Smoother : int { kPower, kTune, kGain, kAttack, kDecay, kSustain, kRelease, kVelocity, kSmootherCount };
    using Clock = std::chrono::steady_clock;

    void worker_main();
    void free_retired(bool all);
    void reset_voices();
    void request_start();
    static void start_from_reaper(void* self);

    synth::SmootherBank<kSmootherCount> sm_;

    // Renderer side, under mu_.
    std::mutex mu_;
    std::condition_variable cv_;
    PadRenderParams params_;
    bool dirty_ = true;
    bool stop_ = false;
    float last_rendered_sr_ = 0.0f;
    std::atomic<bool> stop_flag_{false};  // stop_ for the render loop's polls

    std::atomic<PadTableSet*> published_{nullptr};
    std::atomic<float> sample_rate_{0.0f};
    std::atomic<int> worker_state_{0};  // 0 never started, 1 running, 2 exited
    std::atomic<bool> render_request_{true};
    // A start raised by process(), carried out by the reaper or set_param.
    std::atomic<bool> start_wanted_{false};
    std::atomic<bool> start_queued_{false};

    // Audio side.
    PadTableSet* current_ = nullptr;
    PadTableSet* previous_ = nullptr;
    float xfade_ = 1.0f;
    // What the render thread holds, published at the end of each block, and
    // the count of blocks that published it.
    std::atomic<PadTableSet*> held_current_{nullptr};
    std::atomic<PadTableSet*> held_previous_{nullptr};
    std::atomic<uint64_t> ack_{0};

    // Renderer side (one renderer at a time).
    struct Retired {
        PadTableSet* set;
        Clock::time_point when;
        uint64_t ack;
    };
    std::atomic<uint64_t> render_count_{0};
    std::vector<Retired> retired_;
    std::atomic<int> retired_count_{0};
    std::mutex thread_mu_;
    std::thread thread_;

    uint64_t seed_ = 0;
    struct Voice {
        double position = 0.0;
        synth::VoiceGate gate;
        synth::NoteVelocity vel;
        Xoshiro128Plus rng;
        synth::SegmentEnvelope env;
    };
    Voice voices_[kMaxVoices];
    ResetRequest reset_;
    bool skip_silence_ = true;
    uint64_t silent_blocks_ = 0;
};

}  // namespace tovra
