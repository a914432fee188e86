// Beat Mechanic: a stutter locked to the engine transport. At each Interval
// boundary (shifted by Offset) it may, with probability Chance, grab a
// Grid-long slice of its stereo input and repeat it on the grid until the
// Gate window closes; the repeats can step down in pitch, fade and pass a
// band filter. Repeat grabs at once and repeats until released. Voice 0 only.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/effects/effect_common.h"
#include "modules/filters/svf_section.h"

namespace tovra {

// Inlets 0 L, 1 R; outlets 0 L, 1 R.
class BeatMechanic : public Module {
public:
    static constexpr int kCaptureLength = 768000;
    enum Param {
        kPower = 0, kInterval, kOffset, kGrid, kVariation, kMode, kNoTriplets, kChance, kGate, kRepeat,
        kPitch, kPitchDecay, kFilter, kFilterFreq, kFilterWidth, kMixMode, kVolume, kDecay
    };
    enum State { kIdle = 0, kCapturing = 1, kRepeating = 2 };
    enum MixMode { kMix = 0, kInsert = 1, kGateOnly = 2 };

    BeatMechanic();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the render thread resets the stutter, the filters
    // and the transport tracking and reseeds the random state at the start
    // of its next block. Parameters stay.
    void panic() override;

    // The grid length in beats of a grid index after a variation offset.
    static double grid_beats(int grid, int var_offset, bool no_triplets);
    // The Interval length in beats.
    static double interval_beats(int interval);

    // Inspection (tests between blocks).
    int stutter_state() const { return engine_->stutter_state; }
    int repeat_count() const { return engine_->repeat_count; }

private:
    // One trapezoidal state-variable stage with its cached tuning.
    struct Stage {
        float s1 = 0.0f, s2 = 0.0f;
        float cutoff = -1.0f, sr = 0.0f;
        filt::ZdfCoef<float> coef{1.0f, 0.0f, 0.0f};
        void clear() { s1 = s2 = 0.0f; }
        // Returns the high-pass (high = true) or the low-pass output.
        float run(float x, float fc, float sample_rate, bool high);
    };
    struct Engine {
        Engine();
        fx::EffectBuffer capture_l;
        fx::EffectBuffer capture_r;
        int32_t stutter_state = kIdle;
        int32_t captured = 0;
        int32_t slice_len = 0;
        int32_t write_index = 0;
        double read_pos = 0.0;
        int32_t countdown = 0;
        int32_t repeat_count = 0;
        double window_end = 0.0;
        float rate = 1.0f;
        float rep_gain = 1.0f;
        double last_block_beat = -1.0;
        double prev_beat = -1e18;
        bool was_playing = false;
        bool prev_repeat = false;
        uint32_t rng = 1;
        int32_t var_offset = 0;
        double next_roll_beat = 0.0;
        Stage hp_l, lp_l, hp_r, lp_r;

        void reset();
        void clear_filters();
    };
    // The parameters of one block.
    struct Block {
        int interval, offset, grid, variation, mode, gate, mix_mode;
        bool no_triplets, repeat, filter;
        double bps;
        float sr;
    };

    void seed_from_address();
    void roll_variation(int variation);
    int grid_samples(const Block& b) const;
    void grab(const Block& b);
    void start_repetition(const Block& b);

    std::unique_ptr<Engine> engine_;
    bool bypass_reset_ = false;
    fx::PowerFade power_;
    fx::IntParam interval_{2};
    fx::IntParam offset16_{0};
    fx::IntParam grid_{9};
    fx::IntParam variation_{0};
    fx::IntParam roll_mode_{0};
    fx::IntParam no_triplets_{0};
    SmoothedParameter chance_{1.0f};
    fx::IntParam gate16_{7};
    fx::IntParam repeat_{0};
    SmoothedParameter pitch_{0.0f};
    SmoothedParameter pitch_decay_{0.0f};
    fx::IntParam filter_on_{0};
    SmoothedParameter filter_freq_{1000.0f};
    SmoothedParameter filter_width_{4.0f};
    fx::IntParam mix_mode_{0};
    SmoothedParameter volume_{1.0f};
    SmoothedParameter decay_{0.0f};
    ResetRequest reset_;
    float dry_l_[kMaxFrames] = {};
    float dry_r_[kMaxFrames] = {};
};

}  // namespace tovra
