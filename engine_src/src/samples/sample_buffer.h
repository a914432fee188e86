// A decoded sample as the sample players read it: interleaved float frames,
// the loop of the file's smpl chunk and the overviews the waveform display draws.
#pragma once

#include <cstdint>
#include <vector>

namespace tovra {

constexpr int kOverviewBins = 2048;

struct SampleBuffer {
    // Frame f, channel c at f * channels + c.
    std::vector<float> data;
    uint32_t channels = 1;
    int32_t sample_rate = 44100;
    bool loaded = false;
    // Always inside [0, frames - 1] with loop_start < loop_end, or both 0.
    int32_t loop_start = 0;
    int32_t loop_end = 0;
    bool has_loop = false;
    // Minimum and maximum of the channel average per bin.
    std::vector<float> overview_min, overview_max;
    // Channels 0 and 1 alone; empty for a mono file.
    std::vector<float> overview_l_min, overview_l_max;
    std::vector<float> overview_r_min, overview_r_max;
    // The cache's version counter when this buffer entered the cache.
    uint32_t load_version = 0;

    int32_t frame_count() const {
        return static_cast<int32_t>(data.size() / (channels > 0 ? channels : 1));
    }
};

}  // namespace tovra
