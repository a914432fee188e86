#include "resident_pages.h"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif

namespace tovra {

void map_pages_for_writing(void* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr size_t kSmallest = 64 * 1024;
    if (!p || bytes < kSmallest) return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const uintptr_t mask = static_cast<uintptr_t>(page) - 1;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + mask) & ~mask;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~mask;
    // A refusal (an older kernel, no memory left) leaves the pages to the write.
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace tovra
