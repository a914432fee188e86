// WAV decoding through libsndfile: frames as float, the first smpl loop, and
// the waveform overviews. Runs on the loading thread; never on the render thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "samples/sample_buffer.h"

namespace tovra {

// Upper bound of decoded values (frames x channels) of one file: 4 GiB of floats.
constexpr uint64_t kMaxSampleValues = uint64_t{1} << 30;

// Decodes the file at path into out (which must be fresh). On failure returns
// false with a short reason in error; out is then left unusable.
bool decode_wav_file(const char* path, SampleBuffer& out, std::string& error);
// The same for a file image in memory.
bool decode_wav_memory(const void* bytes, size_t size, SampleBuffer& out, std::string& error);

// The loop fields from the raw first smpl loop (unsigned frame numbers, end
// inclusive), clamped to the frames with start before end.
void apply_smpl_loop(SampleBuffer& buf, bool has_loop, uint32_t start, uint32_t end);
// Fills the 2048-bin overviews from data.
void build_sample_overviews(SampleBuffer& buf);

}  // namespace tovra
