// The engine-wide sample cache: decoded samples shared by path, and the
// garbage bin that keeps evicted buffers until the render thread lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "samples/sample_buffer.h"

namespace tovra {

// Loading thread (never the render thread): the cached buffer of path,
// decoding the file on a miss; null when it cannot be decoded (not remembered).
SampleBuffer* get_or_load_sample(const std::string& path);

// Application thread: moves every cached buffer that no sample player holds
// into the garbage bin. Takes the graph lock, then the cache lock. 1 if any moved.
int evict_unused_samples();

// Render thread, during graph adoption: hands the binned buffers to the reaper.
void sample_garbage_collect();

// Any thread but the render thread: deletes the binned buffers at once.
void drain_sample_garbage_bin();

uint32_t get_sample_version_counter();
size_t sample_cache_entry_count();
size_t sample_garbage_count();

}  // namespace tovra
