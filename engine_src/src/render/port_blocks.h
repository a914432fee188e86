// Port buffer blocks: one block per direction, room for all 16 port rows of
// 16 voices x 4096 frames, reserved as untouched zero pages. Only the rows a
// module declares are written once (pre-touched) by the application thread,
// so the render thread never takes the first fault on a page and rows that no
// declared port reaches cost no resident memory.
#pragma once

#include <cstddef>

#include "module.h"

namespace tovra {

constexpr size_t kPortRowFloats = static_cast<size_t>(kMaxVoices) * kMaxFrames;
constexpr size_t kPortBlockFloats = static_cast<size_t>(kMaxPorts) * kPortRowFloats;
constexpr size_t kPortBlockBytes = kPortBlockFloats * sizeof(float);

// Reserves a zero-filled block of 16 rows without touching it; throws
// std::bad_alloc when the address space is exhausted.
float* port_block_reserve();
// Releases a block (null is ignored). Any thread but the render thread.
void port_block_release(float* block);
// Application thread: writes every page of rows [from, to) once so that the
// pages are resident before the render thread reads or writes them.
void port_block_pretouch(float* block, int from_row, int to_row);

}  // namespace tovra
