// Plank Bass: a polyphonic plucked bass after the extended Karplus-Strong
// string. A pluck writes one period of coloured, combed noise into a tuned
// loop (a one-pole damper, an all-pass for the fractional period and a ring
// gain); a second tap combs the output; a falling gate chokes the string.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "dsp/random.h"
#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "reset_request.h"

namespace tovra {

// Construction counter of the Plank Bass instances (their noise seeds).
extern std::atomic<uint64_t> g_plank_instance_seq;

// Inlets 0 V/Oct, 1 Gate, 2 Vel; outlet 0 Out.
class PlankBass : public Module {
public:
    static constexpr uint64_t kSeedSalt = 345945657051733ull;
    static constexpr int kLineSize = 8192;
    static constexpr int kLineMask = kLineSize - 1;
    static constexpr int kBurstMax = 8190;
    enum Smoothed { kPower, kDamper, kPickup, kGain, kSmoothedCount };

    PlankBass();
    ~PlankBass() override;

    bool is_voice_internally_active(int voice) const override;
    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread: the woken voice's string and filters start from rest.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: the render thread reseeds and clears every string
    // at its next block.
    void panic() override;

    SmoothedParameter sm[kSmoothedCount];
    // Read at the pluck or the release (the values set, not smoothed).
    int octave = 1;
    float tune = 0.0f;
    float fine = 0.0f;
    float shape = 0.3f;
    float pick_pos = 0.28f;
    float decay = 0.7f;
    float release = 0.04f;  // seconds

    struct Voice {
        float* line = nullptr;
        int write = 0;
        float period = 0.0f;
        int loop_len = 2;
        float ap_coef = 0.0f;
        float ap_x = 0.0f, ap_y = 0.0f;
        float lp = 0.0f;
        float lp_coef = 0.5f;
        float loop_gain = 0.0f;
        float out_lp = 0.0f;
        float follower = 0.0f;
        float gate = 0.0f;
        float velocity = 1.0f;
        float vel_gain = 1.0f;
        Xoshiro128Plus rng;
        // Frames in a row that wrote only zeros into the line, up to its
        // length: at the length the whole line holds zeros.
        int quiet = kLineSize;
    };
    Voice voices[kMaxVoices];
    uint64_t instance_seed = 0;

    // Off: a voice at rest is rendered frame by frame too, which gives the
    // same samples (tests, bench).
    void skip_silence(bool on) { skip_silence_ = on; }
    // Voice blocks skipped at rest since construction (tests).
    uint64_t silent_blocks() const { return silent_blocks_; }

    // The loop low-pass coefficient of a period at a Damper value.
    static float damper_coef(float period, float damper, float sr);

private:
    void apply_pending_reset();
    void clear_voice(Voice& s);
    void pluck(Voice& s, int v, int frame, float sr);
    ResetRequest reset_requested_;
    std::unique_ptr<float[]> lines_;
    std::unique_ptr<float[]> scratch_;
    float last_damper_ = -1.0f;  // below 0: none yet
    bool skip_silence_ = true;
    uint64_t silent_blocks_ = 0;
};

}  // namespace tovra
