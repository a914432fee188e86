// The two pitch detectors of the spectrum analyzer's Tuner display, both on
// the render thread. Fast: four upward zero crossings of a 600 Hz low-passed
// signal. Precision: YIN over a 4096-sample snapshot taken every 2048
// samples, its difference function spread over 64 blocks of 32 lags.
#pragma once

#include <cstdint>
#include <memory>

namespace tovra {

class FastTuner {
public:
    void reset();
    // One block; `frequency` is written (0 = none) when a reading is made.
    // Returns true when it wrote it.
    bool run(const float* x, int frames, float sample_rate, float& frequency);

private:
    float y_ = 0.0f;
    float prev_ = 0.0f;
    int64_t samples_ = 0;
    int crossings_ = 0;
};

class YinTuner {
public:
    static constexpr int kRing = 4096;
    static constexpr int kHalf = 2048;
    static constexpr int kLagsPerBlock = 32;
    static constexpr float kThreshold = 0.15f;

    YinTuner();  // application thread: the buffers are allocated and touched here
    void reset();
    bool run(const float* x, int frames, float sample_rate, float& frequency);
    bool analysing() const { return in_progress_; }
    int next_lag() const { return next_lag_; }

private:
    bool finish(float sample_rate, float& frequency);

    std::unique_ptr<float[]> ring_, snapshot_, diff_;
    int write_ = 0;
    int64_t fresh_ = 0;
    bool in_progress_ = false;
    int next_lag_ = 0;
};

}  // namespace tovra
