#include "resident_pages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif

// Under AddressSanitizer every block stays a heap allocation of its own, so
// that a read past one is caught.
#if defined(__SANITIZE_ADDRESS__)
#define TOVRA_HEAP_BLOCKS_ONLY 1
#endif

namespace tovra {

namespace {

constexpr size_t kSmallest = 64 * 1024;  // below it the kernel's call costs more than it saves
thread_local int scratch_depth = 0;

size_t page_size() {
    static const size_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<size_t>(page) : size_t(4096);
    }();
    return size;
}

#ifndef TOVRA_HEAP_BLOCKS_ONLY
bool mapped_block(size_t bytes) { return bytes >= kSmallest; }
#else
bool mapped_block(size_t) { return false; }
#endif

}  // namespace

void map_pages_for_writing(void* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    if (!p || bytes < kSmallest) return;
    const uintptr_t mask = static_cast<uintptr_t>(page_size()) - 1;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + mask) & ~mask;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~mask;
    // A refusal (an older kernel, no memory left) leaves the pages to the write.
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

ScratchBuild::ScratchBuild() { ++scratch_depth; }
ScratchBuild::~ScratchBuild() { --scratch_depth; }
bool ScratchBuild::active() { return scratch_depth > 0; }

void* zero_block_alloc(size_t bytes) {
    if (bytes == 0) bytes = 1;
    const bool resident = !ScratchBuild::active();
    if (mapped_block(bytes)) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (resident) {
            map_pages_for_writing(p, bytes);
            // Zero already: one store per page is the write each page needs.
            volatile unsigned char* b = static_cast<unsigned char*>(p);
            for (size_t i = 0; i < bytes; i += page_size()) b[i] = 0;
        }
        return p;
    }
    void* p = resident ? std::malloc(bytes) : std::calloc(bytes, 1);
    if (!p) throw std::bad_alloc();
    if (resident) {
        std::memset(p, 0, bytes);
        // The stores must reach memory: nothing reads the block yet.
        asm volatile("" : : "r"(p) : "memory");
    }
    return p;
}

void zero_block_free(void* p, size_t bytes) noexcept {
    if (!p) return;
    if (bytes == 0) bytes = 1;
    if (mapped_block(bytes))
        munmap(p, bytes);
    else
        std::free(p);
}

}  // namespace tovra
