// Tovra Macro FM: a six-operator phase-modulation voice with six fixed
// algorithms steered by a few macro controls (Ratio, Index, Feedback, Mod
// Level, Detune) and their inlets; Mono, or Stereo with the carriers spread
// across the field by the detune.
#pragma once

#include "dsp/fast_math.h"
#include "dsp/smoothed_parameter.h"
#include "module.h"

namespace tovra {

struct MacroFMDetail {
    static constexpr int kLutSize = 1024;
    // sin(2 pi i / 1024) for i = 0..1023 and one guard entry, built once.
    static const float* sin_lut();
    // lut[i] and lut[i + 1] - lut[i] (the same floats the interpolation
    // works out) side by side for i = 0..1023, for the vector path.
    static const float* sin_lut_pairs();
    // Interpolated table sine of p in turns (any finite value).
    static float table_sin(float p);
    static float table_sin(const float* lut, float p) {
        const float q = p - floor_fast(p);
        const float x = q * kLutSize;
        int j = static_cast<int>(x);
        if (j > kLutSize - 1) j = kLutSize - 1;
        if (j < 0) j = 0;
        const float t = x - static_cast<float>(j);
        return lut[j] + t * (lut[j + 1] - lut[j]);
    }
};

class MacroFMOsc : public Module {
public:
    static constexpr int kOps = 6;
    enum Algo : int { kBass = 0, kPad = 1, kTine = 2, kBell = 3, kBrass = 4, kDrone = 5 };

    MacroFMOsc();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;

    float phase(int voice, int op) const { return phase_[voice][op]; }
    bool stereo() const { return stereo_; }
    // Every voice with the frame-by-frame form (tests, bench); by default
    // eight awake voices run side by side in vectors, with the same samples.
    void use_scalar_voices(bool on) { scalar_voices_ = on; }

    // Frames per chunk: the smoothers step into rows of this length first.
    static constexpr int kChunk = 64;

private:
    void render_frames(const int* list, int count, int f0, int frames, float sr);
    template <int G>
    void render_group(const int* list, int f0, int frames, float sr);

    float phase_[kMaxVoices][kOps] = {};
    float last_[kMaxVoices][kOps] = {};
    float earlier_[kMaxVoices][kOps] = {};
    float mono_x_[kMaxVoices] = {}, mono_y_[kMaxVoices] = {};
    float left_x_[kMaxVoices] = {}, left_y_[kMaxVoices] = {};
    float right_x_[kMaxVoices] = {}, right_y_[kMaxVoices] = {};
    bool stereo_ = false;
    int algo_ = kBass;
    float octave_ = 3.0f;
    float tune_ = 0.0f;
    SmoothedParameter fine_{0.0f};
    SmoothedParameter detune_{0.0f};
    SmoothedParameter pitch_depth_{0.0f};
    SmoothedParameter fm_depth_{0.0f};
    SmoothedParameter ratio_{1.0f};
    SmoothedParameter index_{0.4f};
    SmoothedParameter feedback_{0.0f};
    SmoothedParameter mod_level_{1.0f};
    SmoothedParameter index_depth_{0.0f};
    SmoothedParameter ratio_depth_{0.0f};
    SmoothedParameter level_depth_{0.0f};

    // Last argument and value of 2^x and x^1.7 per voice (exact reuse).
    float exp_arg_[kMaxVoices] = {}, exp_val_[kMaxVoices] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    float pow_arg_[kMaxVoices] = {}, pow_val_[kMaxVoices] = {};
    // Per-frame values of the awake voices, in the order of the voice list.
    float f_[kMaxVoices] = {}, r_[kMaxVoices] = {}, l_[kMaxVoices] = {}, i_[kMaxVoices] = {}, e_[kMaxVoices] = {};
    float s_[kMaxVoices][kOps] = {};
    float* ph_[kMaxVoices] = {};
    float* last_row_[kMaxVoices] = {};
    float* earlier_row_[kMaxVoices] = {};
    // The chunk's per-frame values shared by every voice: the eleven smoothed
    // parameters, the feedback in radians, and per operator the detune factor
    // and the two pan gains.
    enum Row { kFine, kDetune, kPitchDepth, kFmDepth, kRatio, kIndex, kFeedback, kModLevel, kIndexDepth, kRatioDepth,
               kLevelDepth, kFbk, kRows };
    alignas(32) float rows_[kRows][kChunk] = {};
    alignas(32) float det_[kChunk][kOps] = {}, pan_l_[kChunk][kOps] = {}, pan_r_[kChunk][kOps] = {};
    float last_detune_ = -1.0f, last_fb_ = -1.0f, last_fbk_ = 0.0f;
    // Per group of eight voices (two side by side at most): the inlet
    // values, eight frames of one voice at a time and then frame by frame
    // for the eight voices, and its outputs.
    alignas(32) float lane_in_[2][6][kChunk / 8][8][8] = {};
    alignas(32) float frame_in_[2][6][kChunk][8] = {};
    alignas(32) float frame_out_[2][2][kChunk][8] = {};
    bool scalar_voices_ = false;
};

}  // namespace tovra
