// Blocks whose render had to wait for a lock. The render thread marks itself
// at the start of a block; a lock that it then finds taken and waits for
// (ByteSpinLock::lock) marks the block, and the block's end counts it. Zero in
// a healthy run: the render only tries the locks the application holds.
#pragma once

#include <cstdint>

namespace tovra {

// Render thread (device callback or bridge service), block start: waits for
// a lock on this thread count from now until lock_waits_end_block.
void lock_waits_watch_this_thread();
// Render thread, block end: counts the block when it waited, and stops
// watching the thread.
void lock_waits_end_block();
// Blocks counted so far.
uint64_t lock_delayed_blocks();

}  // namespace tovra
