// Memory the render thread will use is written on the thread that allocates
// it, so the render thread never meets a page for the first time. Writing a
// fresh block page by page takes one fault per page; asking the kernel first
// maps every page of it in one call, and the write that follows is then
// about twice as fast.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "port_layout.h"

namespace tovra {

// Maps every whole page of [p, p + bytes) for writing now (a block under 64
// KiB is left to its first write). The caller still writes each page itself:
// under some hypervisors a page's first access from user code traps once more
// however the kernel mapped it. Does nothing where the system cannot.
void map_pages_for_writing(void* p, size_t bytes);

// While one lives on a thread, the modules built on that thread are only
// looked at and deleted again (the flags query builds such an instance): the
// blocks they take with zero_block_alloc stay untouched zero pages, and
// nothing is made resident for a render that never comes. Everything else
// of the construction (the creation counters and shared generators it moves
// included) runs as for any build.
class ScratchBuild {
public:
    ScratchBuild();
    ~ScratchBuild();
    ScratchBuild(const ScratchBuild&) = delete;
    ScratchBuild& operator=(const ScratchBuild&) = delete;
    // Whether one is alive on the calling thread.
    static bool active();
};

// A block of `bytes` that reads zero, resident unless a ScratchBuild is alive
// on the calling thread. A large block is a fresh mapping of its own, zero
// as the kernel hands it out: making it resident writes one word per page
// instead of zeroing it again. Throws std::bad_alloc when there is no memory.
void* zero_block_alloc(size_t bytes);
// Releases a block of zero_block_alloc, given the same size.
void zero_block_free(void* p, size_t bytes) noexcept;

// A block of `bytes` that reads zero with no page of it resident yet, for
// memory the render thread will only use once make_block_resident has run.
// Released with zero_block_free. Throws std::bad_alloc when there is no memory.
void* zero_block_reserve(size_t bytes);
// Writes every page of an untouched block of zero_block_reserve once, on the
// calling thread (it still reads zero).
void make_block_resident(void* p, size_t bytes);

// What a module keeps apart for each of the 16 voices (delay lines), made
// resident only for the voices below the engine's polyphony: the render uses
// no other. A module class that derives from it reserves that memory with
// zero_block_reserve and calls make_engine_voices_resident() at the
// end of its constructor; the engine makes more voices resident on the
// application thread before it raises the polyphony, and again when a graph
// is published (for a module built while the polyphony rose).
class VoiceState {
public:
    VoiceState() = default;
    virtual ~VoiceState() = default;
    VoiceState(const VoiceState&) = delete;
    VoiceState& operator=(const VoiceState&) = delete;
    // Application thread, while the render uses no voice from
    // resident_voices() on: makes the state of voices below `voices`
    // resident. Nothing while a ScratchBuild is alive on the calling thread.
    void make_voices_resident(int voices);
    // The same for the voices the engine renders now (below its polyphony):
    // what a module's constructor calls last.
    void make_engine_voices_resident();
    int resident_voices() const { return resident_.load(std::memory_order_acquire); }

protected:
    // Makes the state of voices [from, to) resident.
    virtual void touch_voices(int from, int to) = 0;

private:
    std::mutex mutex_;  // two application threads may ask at once
    std::atomic<int> resident_{0};
};

// Blocks of `floats` floats each, `per_voice` of them for every one of the
// kMaxVoices voices, reserved untouched (VoiceState makes a voice's resident).
class VoiceBlocks {
public:
    VoiceBlocks(int per_voice, size_t floats);
    ~VoiceBlocks();
    VoiceBlocks(const VoiceBlocks&) = delete;
    VoiceBlocks& operator=(const VoiceBlocks&) = delete;
    float* block(int voice, int k) const { return blocks_[static_cast<size_t>(voice * per_voice_ + k)]; }
    size_t floats() const { return floats_; }
    // Writes every page of the blocks of voices [from, to).
    void touch(int from, int to);

private:
    int per_voice_;
    size_t floats_;
    std::vector<float*> blocks_;
};

// Reserves room for `n` elements in `v` and writes every page of the room, so
// that the render thread filling the vector later within that room meets no
// fresh page: reserve() alone only sets the pages aside. Left at reserve()
// while a ScratchBuild is alive on the calling thread.
template <class T, class A>
void reserve_resident(std::vector<T, A>& v, size_t n) {
    v.reserve(n);
    const size_t had = v.size();
    if (ScratchBuild::active() || v.capacity() <= had) return;
    map_pages_for_writing(v.data() + had, (v.capacity() - had) * sizeof(T));
    // Elements made and dropped again within the capacity: no allocation.
    v.resize(v.capacity());
    v.resize(had);
}

}  // namespace tovra
