// The block frame of the two waveguide looms: Model selection with its
// change flag, the deferred panic, the sample-rate constants, the voice
// selection (awake or still ringing) and the per-voice noise keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "module.h"
#include "modules/physical/physical_common.h"
#include "reset_request.h"

namespace tovra {

// Multiplier of the per-voice noise key of both looms.
constexpr uint64_t kLoomVoiceKeyMul = 0xBF58476D1CE4E5B9ull ^ 0x2545F4914F6CDD1Dull;

inline void seed_loom_voice(Xoshiro128Plus& g, uint64_t seed, int v) {
    seed_keyed_stream(g, seed ^ (static_cast<uint64_t>(v + 1) * kLoomVoiceKeyMul));
}

// The magnitude bits of a sample: zero for a zero of either sign.
inline uint32_t magnitude_bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b & 0x7FFFFFFFu;
}

// Frames in a row a voice has written only zeros into its lines, held at
// kQuietCap: a line whose every slot was written since holds zeros only.
constexpr int32_t kQuietCap = 1 << 30;
inline int32_t quiet_after(int32_t quiet, uint32_t wrote, int frames) {
    return wrote != 0 ? 0 : (quiet > kQuietCap - frames ? kQuietCap : quiet + frames);
}

// A delay line of zeros ticked with zeros for `frames` frames: only its
// positions move.
template <class Line>
inline void run_silent_line(Line& line, int frames) {
    line.write = (line.write + frames) & (Line::kSize - 1);
    line.read = (line.read + frames) & (Line::kSize - 1);
}

class WaveguideLoom : public Module {
public:
    void process(int frames, float sample_rate) final;
    // Leaves the reset to the next block.
    void panic() final;
    int model() const { return model_.load(std::memory_order_relaxed); }
    // Off: a silent voice at rest is rendered frame by frame too, which gives
    // the same samples (tests, bench).
    void skip_silence(bool on) { skip_silence_ = on; }
    // Voice blocks skipped at rest since construction (tests).
    uint64_t silent_blocks() const { return silent_blocks_; }

protected:
    explicit WaveguideLoom(int type, int gate);
    // Model: value + 0.5 truncated, clamped to 0..3; a new value raises the flag.
    void set_model(float value);

    // Every voice reset, reseeded, the smoothers snapped (constructor, panic).
    virtual void reset_all() = 0;
    // The sample-rate constants.
    virtual void rate_changed(float sr) = 0;
    virtual void reset_voice(int v) = 0;
    // The smoothed parameters of the block into their rows.
    virtual void fill_rows(int frames, float sr) = 0;
    virtual void render_voice(int v, int model, int frames, float sr) = 0;
    // A block of voice v that sounds nothing and leaves it at rest (no gate
    // edge, no pitch input, its lines, filters and envelopes at zero): the
    // state that still moves (line positions, noise, vibrato, the follower)
    // is moved as the frames would move it and the output row is zeroed.
    // False when the voice must be rendered.
    virtual bool skip_silent_voice(int v, int model, int frames, float sr) = 0;

    uint64_t seed_ = 0;
    float last_sr_ = 0.0f;

private:
    // Output rows [0, voices_written_) may hold an earlier block's samples.
    int voices_written_ = 0;
    bool skip_silence_ = true;
    uint64_t silent_blocks_ = 0;
    std::atomic<int> model_{0};
    std::atomic<bool> model_changed_{false};
    ResetRequest reset_;
};

}  // namespace tovra
