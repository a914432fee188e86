#include "render/port_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace tovra {

float* port_block_reserve() {
    void* p = mmap(nullptr, kPortBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_NOHUGEPAGE
    // Huge pages would make resident memory follow 2 MiB spans, not the rows in use.
    madvise(p, kPortBlockBytes, MADV_NOHUGEPAGE);
#endif
    return static_cast<float*>(p);
}

void port_block_release(float* block) {
    if (block) munmap(block, kPortBlockBytes);
}

void port_block_pretouch(float* block, int from_row, int to_row) {
    if (!block) return;
    if (from_row < 0) from_row = 0;
    if (to_row > kMaxPorts) to_row = kMaxPorts;
    if (from_row >= to_row) return;
    float* first = block + static_cast<size_t>(from_row) * kPortRowFloats;
    const size_t n = static_cast<size_t>(to_row - from_row) * kPortRowFloats;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t stride = page > 0 ? static_cast<size_t>(page) / sizeof(float) : 1024;
    volatile float* v = first;
    // A write from this thread, not a read (which would map the shared zero
    // page, and the render's first write would fault again) nor a kernel-side
    // populate (under some hypervisors the first user access of a page still
    // traps then). The rows are still untouched, so writing zero keeps them
    // zero-filled.
    for (size_t i = 0; i < n; i += stride) v[i] = 0.0f;
}

}  // namespace tovra
