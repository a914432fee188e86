/*
 * Counts blocks, not waits: block start stores the thread's handle, a wait on that thread raises a
 * flag, and block end turns the flag into at most one count.
 */
#include "render/lock_waits.h"

#include <pthread.h>

#include <atomic>

#include "spinlock.h"
#include "tovra_api.h"

namespace tovra {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "thread handle fits the watched word");

// The watched thread's handle; 0 while no block is being rendered.
std::atomic<unsigned long> g_watched{0};
std::atomic<bool> g_block_waited{false};
std::atomic<uint64_t> g_lock_delayed_blocks{0};

unsigned long self_handle() { return static_cast<unsigned long>(pthread_self()); }

}  // namespace

// Compares the calling thread with the watched one, so waits on other threads leave the flag
// alone.
void note_lock_wait() {
    const unsigned long watched = g_watched.load(std::memory_order_relaxed);
    if (watched != 0 && watched == self_handle()) g_block_waited.store(true, std::memory_order_relaxed);
}

// There is one slot: a second thread calling this before the block ends replaces the first, whose
// later waits go uncounted.
void lock_waits_watch_this_thread() { g_watched.store(self_handle(), std::memory_order_relaxed); }

// Three waits in a block leave one raised flag, so the total grows by 1; the exchange lowers it
// for the next block.
void lock_waits_end_block() {
    g_watched.store(0, std::memory_order_relaxed);
    // Read first: the exchange, a locked instruction, only after a wait.
    if (g_block_waited.load(std::memory_order_relaxed) && g_block_waited.exchange(false, std::memory_order_relaxed))
        g_lock_delayed_blocks.fetch_add(1, std::memory_order_relaxed);
}

uint64_t lock_delayed_blocks() { return g_lock_delayed_blocks.load(std::memory_order_relaxed); }

}  // namespace tovra

TOVRA_API uint64_t engine_get_lock_delayed_blocks(void) { return tovra::lock_delayed_blocks(); }
