// Daisy Pitch Shifter: a delay-line pitch shifter. Two read taps sweep a
// 50 ms window of the delay line half a sweep apart, each faded in and out by
// a half-sine window, so their sum plays the input faster or slower. Shift
// transposes in whole semitones; Fun adds a slowly slewed random delay
// offset, drawn anew at every sweep. Voice 0 only; Stereo runs a second
// shifter on input 1 that shares Shift and Fun but wanders on its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/effects/effect_common.h"

namespace tovra {

// Mono: inlet 0 In, outlet 0 Out. Stereo: inlets 0 L, 1 R; outlets 0 L, 1 R.
class DaisyPitchShifter : public Module {
public:
    static constexpr int kLineLength = 16384;
    static constexpr int kLineMask = kLineLength - 1;
    enum Param { kPower = 0, kMode, kMix, kShift, kFun };

    DaisyPitchShifter();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the render thread clears the lines, sets both
    // shifters back to their initial state and snaps the smoothers at the
    // start of its next block.
    void panic() override;

    // The sweep window in samples at a rate: 50 ms, within [2, 16384].
    static int window_length(float sample_rate);
    // The transposition ratio of a Shift in semitones (whole semitones only).
    static float shift_ratio(float shift);
    // Sweep phase increment per sample. Shift below 0 moves the taps at about
    // 1 / ratio of the input speed (an octave down at -12); 0 and above at
    // 1 + (ratio - 1)(D - 1) / D.
    static float phase_increment(float shift, int window);
    // Tests: every block through the taps, silent or not.
    void use_full_loop(bool on) { full_loop_ = on; }

private:
    // One shifter. Both taps read the same line (the two taps of a sweep
    // see the same input), written once per sample.
    struct PitchVoice {
        explicit PitchVoice(uint32_t seed) : line(kLineLength), seed(seed), rng(seed) {}
        fx::EffectBuffer line;
        int32_t write_pos = 0;
        float phase[2] = {0.0f, 0.5f};
        float prev_phase[2] = {0.0f, 0.5f};
        float mod_target[2] = {0.0f, 0.0f};
        float mod_coef[2] = {0.0f, 0.0f};
        float mod_slewed[2] = {0.0f, 0.0f};
        uint32_t seed;
        uint32_t rng;
        // Writes of +0 into the line in a row (at most the line length).
        int32_t zero_writes = kLineLength;

        void reset();
        float step(float x, float shift, float fun, int window);
        // While the line holds +0 throughout: step() of a +0 input, whose
        // taps read +0 and give +0, without reading or writing the line.
        void step_silent(float shift, float fun, int window);
        bool silent() const { return zero_writes >= kLineLength; }

    private:
        void sweep(float shift, float fun, int window, float (&fade)[2]);
    };

    void reset_state();

    fx::PowerFade power_;
    SmoothedParameter mix_{0.5f};
    std::atomic<bool> stereo_{false};
    SmoothedParameter shift_{0.0f};
    SmoothedParameter fun_{0.0f};
    PitchVoice voice_l_{1u};
    PitchVoice voice_r_{0x9E3779B9u};
    ResetRequest reset_;
    float x_l_[kMaxFrames] = {};
    float x_r_[kMaxFrames] = {};
    bool full_loop_ = false;
};

}  // namespace tovra
