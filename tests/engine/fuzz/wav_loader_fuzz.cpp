// libFuzzer target of the WAV loader: any byte string must decode into a
// consistent sample or be refused, never crash or over-allocate.
#include <cstddef>
#include <cstdint>
#include <string>

#include "samples/wav_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tovra::SampleBuffer b;
    std::string error;
    if (!tovra::decode_wav_memory(data, size, b, error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    const int32_t frames = b.frame_count();
    const bool consistent =
        b.loaded && b.channels >= 1 && frames >= 1 && b.data.size() == static_cast<size_t>(frames) * b.channels &&
        b.data.size() <= (size > 0 ? size : 1) * 8 && b.loop_start >= 0 && b.loop_end < frames &&
        (b.loop_start < b.loop_end || (b.loop_start == 0 && b.loop_end == 0)) &&
        b.overview_min.size() == static_cast<size_t>(tovra::kOverviewBins) &&
        b.overview_max.size() == static_cast<size_t>(tovra::kOverviewBins) &&
        b.overview_l_min.size() == (b.channels > 1 ? static_cast<size_t>(tovra::kOverviewBins) : 0u);
    if (!consistent) __builtin_trap();
    return 0;
}
