// Debug Box: a diagnostic sink. Probe (current and peak of the summed
// input), Range (all-time minimum and maximum, one-second DC average and a
// non-finite flag) and Pulse (rising 0.5-crossings and the length of the last
// high stretch). Every reading is a table of 16 entries published as single
// 32-bit values; the block writes entry 0 from the sum over the voices.
#pragma once

#include <atomic>
#include <cstdint>

#include "module.h"
#include "modules/displays/display_common.h"
#include "reset_request.h"

namespace tovra {

class DebugBox : public Module {
public:
    static constexpr int kEntries = 16;
    enum Mode { kProbe, kRange, kPulse };

    DebugBox();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Application thread: the readings start again at the next block.
    void panic() override;

    // Any thread; entry in 0..15 (false otherwise, nothing written).
    bool read_probe(int entry, float* current, float* peak) const;
    bool read_range(int entry, float* minimum, float* maximum, float* dc, int* error) const;
    bool read_pulse(int entry, int* count, float* width_ms) const;

private:
    void reset_readings();
    void probe(int frames);
    void range(int frames, float sr);
    void pulse(int frames, float sr);

    PowerButton power_;
    std::atomic<int> mode_{kProbe};
    ResetRequest reset_;

    std::atomic<float> probe_current_[kEntries];
    std::atomic<float> probe_peak_[kEntries];
    std::atomic<float> range_min_[kEntries];
    std::atomic<float> range_max_[kEntries];
    std::atomic<float> range_dc_[kEntries];
    std::atomic<int> range_error_[kEntries];
    std::atomic<int> pulse_count_[kEntries];
    std::atomic<float> pulse_width_[kEntries];

    // Render thread only.
    double range_sum_[kEntries] = {};
    int64_t range_n_[kEntries] = {};
    float high_ms_[kEntries] = {};
    bool high_[kEntries] = {};
    float sum_[kMaxFrames] = {};  // the block's summed input, touched here
};

}  // namespace tovra
