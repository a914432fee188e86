// The radio's signal path, run on its worker thread: two decimating complex
// FIR stages (2.048 MHz to 256 kHz, then to 32 kHz for all modes but WFM),
// the demodulators, de-emphasis, the noise-floor squelch, the AGC of the
// narrow modes, the retune mute and the linear resampler into the audio ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovra {

class RtlSdr;

// Windowed-sinc lowpass (Hamming window, unity gain at 0 Hz) of n taps.
std::vector<float> design_fir_lowpass(double rate, double cutoff, int taps);

// Complex FIR that keeps every 8th output.
class DecimatingFirComplex {
public:
    // taps is made odd.
    void configure(float input_rate, float cutoff, int taps);
    void reset();
    // Stores one sample; true, with the filtered sample, on every 8th call.
    bool push(float i, float q, float& out_i, float& out_q);
    int taps() const { return n_; }
    const std::vector<float>& coefficients() const { return h_; }

private:
    std::vector<float> h_;
    std::vector<float> i_line_;  // each line twice over, so the window is contiguous
    std::vector<float> q_line_;
    int n_ = 0;
    int decimation_ = 8;
    int pos_ = 0;
    int phase_ = 0;
};

// 63-tap real FIR lowpass.
class RealFirLowpass {
public:
    static constexpr int kTaps = 63;
    void configure(float rate, float cutoff);
    void reset();
    float push(float x);

private:
    float h_[kTaps] = {};
    float line_[2 * kTaps] = {};
    int pos_ = 0;
};

class RtlDemod {
public:
    static constexpr int kRetuneMuteSamples = 40960;

    explicit RtlDemod(RtlSdr& radio);

    // Once per connection: fresh state, first configuration at the next update().
    void begin(float engine_rate);
    // Each pass of the worker: reads mode and squelch and reconfigures when
    // the mode changed or a filter or de-emphasis change is pending.
    void update();
    // Mutes the output for kRetuneMuteSamples, then fades it in.
    void start_retune_mute() { mute_count_ = kRetuneMuteSamples; }
    // Demodulates received bytes. An odd trailing byte waits for the next call.
    void feed(const uint8_t* bytes, size_t count);

    int mode() const { return mode_; }
    int stage2_taps() const { return stage2_on_ ? stage2_.taps() : 0; }
    float stereo_blend() const { return blend_; }

private:
    void configure(int mode);
    void demodulate(float i, float q);
    void emit(float left, float right);
    float squelch_target(float power);

    RtlSdr* radio_;
    float engine_rate_ = 48000.0f;

    DecimatingFirComplex stage1_;
    DecimatingFirComplex stage2_;
    RealFirLowpass ssb_i_, ssb_q_, sum_lp_, diff_lp_;

    int mode_ = -1;
    bool configured_ = false;
    bool demodulating_ = false;
    float fs_ = 32000.0f;
    float step_ = 1.0f;
    bool stage2_on_ = false;
    bool deemph_on_ = false;
    bool stereo_ = false;
    bool agc_on_ = false;
    float deemph_a_ = 0.0f;
    float out_gain_ = 1.0f;
    float squelch_db_ = -100.0f;
    float open_ratio_ = 1.0f, close_ratio_ = 1.0f;
    float level_target_ = 0.75f;

    float prev_i_ = 0.0f, prev_q_ = 0.0f;
    float carrier_ = 0.0f;
    float cw_phase_ = 0.0f;
    float ssb_phase_ = 0.0f;
    float deemph_ = 0.0f;
    float smooth_ = 0.0f;

    // Stereo decoder.
    float pilot_s1_ = 0.0f, pilot_s2_ = 0.0f;
    float pll_phase_ = 0.0f, pll_freq_ = 0.0f;
    float pilot_level_ = 0.0f;
    float blend_ = 0.0f;
    float blend_coef_ = 0.0f;
    float deemph_l_ = 0.0f, deemph_r_ = 0.0f;

    // Squelch.
    float a_power_ = 0.0f, a_fast_ = 0.0f, a_slow_ = 0.0f, a_open_ = 0.0f;
    float power_avg_ = 0.0f;
    float noise_floor_ = 1.0f;
    bool squelch_open_ = true;
    float gate_target_ = 1.0f;
    float gate_ = 1.0f;

    // Output stage.
    int mute_count_ = 0;
    float fade_ = 1.0f;
    float level_ = 0.0f;
    float agc_env_ = 0.001f;
    float agc_attack_ = 0.0f, agc_release_ = 0.0f;
    float phase_ = 0.0f;
    float prev_l_ = 0.0f, prev_r_ = 0.0f;

    uint8_t carry_ = 0;
    bool has_carry_ = false;
};

}  // namespace tovra
