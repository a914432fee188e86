// KS Pluck Plus: a polyphonic Karplus-Strong string. A noise burst, shaped by
// a colour low-pass and a pluck-position comb, excites a fractional loop with
// a damping low-pass, a DC blocker, a decay gain and a tanh saturation. The
// loop length is corrected for both loop filters' phase delay.
#pragma once

#include <memory>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/physical/physical_common.h"
#include "reset_request.h"

namespace tovra {

class KSPluckPlus : public Module {
public:
    static constexpr int kLoopSize = 4096;
    static constexpr int kExcSize = 2048;
    static constexpr float kActiveLevel = 0.0006666666f;

    KSPluckPlus();
    bool is_voice_internally_active(int voice) const override;
    ~KSPluckPlus() override;
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Leaves the reset to the next block.
    void panic() override;

    // The reset panic() asks for, done at once (constructor, block start).
    void reset_now();
    uint64_t seed() const { return seed_; }
    // Every voice one at a time (tests, bench); by default eight awake voices
    // run side by side in vectors, which gives the same samples.
    void use_scalar_voices(bool on) { scalar_voices_ = on; }
    // While the pitch glides, a voice's loop length and ring-time cap lie on
    // the chord between exact tunings up to 64 frames and 1/256 octave apart
    // (within kSpanTolerance of the exact tuning of every frame); off: the
    // exact tuning of every frame (tests, bench).
    void use_pitch_spans(bool on) { pitch_spans_ = on; }
    static constexpr float kSpanTolerance = 2e-6f;  // relative, of the loop length and the cap
    // Off: a voice at rest is rendered frame by frame too, which gives the
    // same samples (tests, bench).
    void skip_silence(bool on) { skip_silence_ = on; }
    // Voice blocks skipped at rest since construction (tests).
    uint64_t silent_blocks() const { return silent_blocks_; }

private:
    struct Voice {
        float* loop = nullptr;
        float* exc = nullptr;
        int loop_w = 0;
        int exc_w = 0;
        int exc_quiet = 0;   // +0 writes in a row to the excitation line (up to its length)
        int loop_quiet = 0;  // +0 writes in a row to the loop line (up to its length)
        float loop_mem = 0.0f;
        float prev_gate = 0.0f;
        float burst = 0.0f;
        float colour_mem = 0.0f;
        float vel_gain = 0.0f;
        float peak = 0.0f;
        float dc_x1 = 0.0f;
        float dc_y1 = 0.0f;
        Xoshiro128Plus rng;
        float key_pitch = 0.0f, key_damp = 0.0f, g = 0.0f, delay = 2.0f, cap = 1.0f;
        float key_decay = 0.0f, decay_gain = 0.0f;
        float key_colour = 0.0f, colour_coef = 0.0f;
    };

    void invalidate_caches();
    void render_voice(Voice& vc, int v, int frames, float sr, float pk_dec);
    void render_group(const int* vs, int frames, float sr, float pk_dec);
    // A block of voice v that sounds nothing and leaves it at rest: no gate,
    // no modulation, both lines and every filter at zero, its tunings
    // cached for the block's controls, which hold still. Moves the line positions and the
    // follower as the frames would and zeroes the output row; false when
    // the voice must be rendered.
    bool skip_resting_voice(int v, int frames, float pk_dec);

    // Per-frame values of a group of eight voices, a chunk of frames at a time.
    static constexpr int kChunk = 64;
    struct alignas(32) GroupRows {
        float x[kChunk][8], damp[kChunk][8], gate[kChunk][8], colour[kChunk][8], pos[kChunk][8], decay[kChunk][8];
        float out[kChunk][8];
        float lane[6][kChunk / 8][8][8];  // [value][eight frames][lane][frame]
    };

    std::unique_ptr<float[]> lines_;
    Voice voices_[kMaxVoices];
    uint64_t seed_ = 0;
    float last_sr_ = 0.0f;
    float octave_ = 3.0f;
    float tune_ = 0.0f;
    enum Row { kFine, kDecay, kDamping, kColor, kPosition, kPitchDepth, kDecayMod, kDampMod, kColorMod, kPosMod, kRows };
    SmoothedParameter sm_[kRows] = {SmoothedParameter(0.0f), SmoothedParameter(0.98f), SmoothedParameter(0.5f),
                                    SmoothedParameter(0.5f), SmoothedParameter(0.1f),  SmoothedParameter(0.0f),
                                    SmoothedParameter(0.0f), SmoothedParameter(0.0f),  SmoothedParameter(0.0f),
                                    SmoothedParameter(0.0f)};
    SmoothedParameter* const list_[kRows] = {&sm_[0], &sm_[1], &sm_[2], &sm_[3], &sm_[4],
                                             &sm_[5], &sm_[6], &sm_[7], &sm_[8], &sm_[9]};
    float rows_[kRows][kMaxFrames] = {};
    ResetRequest reset_;
    GroupRows group_;
    bool scalar_voices_ = false;
    bool pitch_spans_ = true;
    bool skip_silence_ = true;
    uint64_t silent_blocks_ = 0;
};

}  // namespace tovra
