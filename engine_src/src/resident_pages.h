// Memory the render thread will use is written on the thread that allocates
// it, so the render thread never meets a page for the first time. Writing a
// fresh block page by page takes one fault per page; asking the kernel first
// maps every page of it in one call, and the write that follows is then
// about twice as fast.
#pragma once

#include <cstddef>
#include <vector>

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
