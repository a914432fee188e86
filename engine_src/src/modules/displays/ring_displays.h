// Display sinks whose engine side only records for the application to draw:
// the Vector Scope (the last 8192 frames of X and Y) and Display Multimode,
// whose Modulation mode records a strip chart of "Mod" decimated to one
// point every 16 frames. Both publish through PublishedRings.
#pragma once

#include <atomic>
#include <cstdint>

#include "module.h"
#include "modules/displays/display_common.h"
#include "modules/displays/published_ring.h"
#include "reset_request.h"

namespace tovra {

class GoniometerStereo : public Module {
public:
    enum Param { kPower, kFreeze, kDispGain, kSize, kMode };

    GoniometerStereo();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Application thread: the rings are cleared at the start of the next block.
    void panic() override;

    // Application thread: 8192 values into each non-null array and the position.
    void fetch_goniometer(float* x, float* y, int* position) const;
    uint32_t sequence() const { return rings_.sequence(); }

private:
    PublishedRings rings_{2};
    PowerButton power_;
    std::atomic<float> freeze_{0.0f};
    std::atomic<int> size_{0};
    ResetRequest reset_;
    float sum_x_[kMaxFrames] = {};  // per-block voice sums, touched here
    float sum_y_[kMaxFrames] = {};
};

class DisplayMultimode : public Module {
public:
    enum Param { kPower, kMode, kSize = 6 };
    static constexpr int kDecimation = 16;

    DisplayMultimode();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void panic() override;

    void fetch_stripchart(float* values, int* position) const;
    uint32_t sequence() const { return rings_.sequence(); }

private:
    void clear();

    PublishedRings rings_{1};
    PowerButton power_;
    std::atomic<int> mode_{0};
    std::atomic<int> size_{0};
    int decimation_ = 0;
    ResetRequest reset_;
    float sum_[kMaxFrames] = {};
};

}  // namespace tovra
