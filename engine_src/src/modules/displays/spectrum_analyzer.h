// Spectral Display: one engine class behind the Analyzer, Meter Reduce,
// Meter VU, Oscilloscope, Spectrogram and Tuner displays. The render thread
// only records and measures; the spectrum is computed on demand on the
// application thread by fetch_spectrum.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dsp/fft.h"
#include "module.h"
#include "modules/displays/display_common.h"
#include "modules/displays/pitch_tuners.h"
#include "reset_request.h"

namespace tovra {

class SpectrumAnalyzer : public Module {
public:
    static constexpr int kRing = 8192;
    static constexpr int kMaxFft = 2048;
    // Bounded retries of the window and scope copies; then the last result stands.
    static constexpr int kFetchAttempts = 8;
    enum Param { kPower, kFreeze, kQuality, kDispGain, kSize, kDisplay, kTunerMode, kStereo };
    enum Display { kAnalyzer, kMeterReduce, kMeterVu, kOscilloscope, kSpectrogram, kTuner };

    SpectrumAnalyzer();  // application thread: plans, windows and buffers are made here
    ~SpectrumAnalyzer() override;
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Application thread: everything is reset at the start of the next block.
    void panic() override;

    // Application thread. Quality 1: 1024 bins of a 2048-point FFT, else 256
    // of 512; dB in [-100, 0], smoothed per query (rises at once, falls by
    // 0.2 of the way). right may be null; it is written only in Stereo.
    void fetch_spectrum(float* left, float* right, int quality);
    // 8192 scope samples (right only in Stereo and when given), the published
    // write index and trigger. left, index and trigger are required.
    void fetch_scope(float* left, float* right, int* index, int* trigger) const;
    // engine_get_vu: the Meter Reduce peaks taken (exchanged with 0), else the VU levels.
    void read_meters(float* peak_left, float* peak_right, float* rms_left, float* rms_right);
    float tuner_frequency() const { return frequency_.load(std::memory_order_acquire); }
    bool stereo() const { return stereo_.load(std::memory_order_relaxed) != 0; }

    // The n newest analysis samples (n <= 2048), oldest first, copied while
    // the render thread keeps writing; false when every attempt may have
    // been overwritten. right may be null. fetch_spectrum's snapshot.
    bool copy_window(int n, float* left, float* right) const;

private:
    void reset_all();
    void reset_tuner();
    void gather(int frames, int voices);
    void meter_reduce(int frames, int voices);
    void meter_vu(int frames, int voices, float sr);
    void record(int frames, int voices, bool scope);
    void tuner(int frames, int voices, float sr);

    // Settings.
    PowerButton power_;
    std::atomic<float> freeze_{0.0f};
    std::atomic<int> quality_{1};
    std::atomic<int> size_{0};
    std::atomic<int> display_{kAnalyzer};
    std::atomic<int> stereo_{0};
    std::atomic<int> tuner_mode_{0};  // 1 = Precision
    ResetRequest reset_;
    ResetRequest tuner_reset_;

    // Per-block input sums (render thread).
    std::unique_ptr<float[]> sum_l_, sum_r_;

    // Analysis ring: a running count of the samples written, published
    // after each block; the ring index is the count mod 8192.
    std::unique_ptr<float[]> ring_l_, ring_r_;
    uint64_t written_ = 0;
    std::atomic<uint64_t> published_count_{0};
    std::atomic<uint32_t> reset_generation_{0};

    // Scope.
    std::unique_ptr<float[]> scope_l_, scope_r_;
    int scope_write_ = 0, scope_trigger_ = 0, pending_ = -1, countdown_ = 0;
    float previous_sample_ = 0.0f;
    // Write index and trigger published together: index << 16 | trigger.
    std::atomic<int> published_scope_{0};
    std::atomic<uint32_t> scope_sequence_{0};

    // Meters.
    std::atomic<float> vu_peak_[2], vu_rms_[2], reduce_peak_[2];
    float mean_square_[2] = {};

    // Tuner.
    std::atomic<float> frequency_{0.0f};
    FastTuner fast_;
    YinTuner yin_;

    // Query side: one fetch_spectrum at a time; query callers only take it.
    std::mutex spectrum_mutex_;
    const RealFft* fft_small_;
    const RealFft* fft_large_;
    std::unique_ptr<float[]> window_small_, window_large_;
    FftReal work_l_, work_r_;
    FftComplex spectrum_;
    std::unique_ptr<float[]> smoothed_l_, smoothed_r_;
    uint32_t seen_generation_ = 0;
    // fetch_scope: one at a time; the good copy and a staging copy.
    mutable std::mutex scope_mutex_;
    std::unique_ptr<float[]> scope_stage_;  // [2][left, right][kRing]
    mutable int scope_good_ = 0;
    mutable int scope_good_index_ = 0, scope_good_trigger_ = 0;
};

}  // namespace tovra
