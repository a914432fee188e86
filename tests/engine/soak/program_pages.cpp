#include "program_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tovra::test {

// Reads raw pages, the sanitizer's redzones around constants included.
__attribute__((no_sanitize("address"))) void map_read_only_program_pages() {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return;
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long from = 0, to = 0;
        char perms[8] = {};
        int path_at = 0;
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &from, &to, perms, &path_at) < 3) continue;
        // Private read-only or executable mappings of a file; not [vvar] and
        // the like, some of whose pages fault on any access.
        if (perms[0] != 'r' || perms[1] != '-' || perms[3] != 'p' || line[path_at] != '/') continue;
        for (unsigned long a = from; a < to; a += static_cast<unsigned long>(page))
            (void)*reinterpret_cast<const volatile uint8_t*>(static_cast<uintptr_t>(a));
        // Kept resident too where the limits allow: on a machine short of
        // memory (a build beside the tests) the kernel drops clean file pages,
        // and the render's next run over them would fault again.
        (void)mlock(reinterpret_cast<const void*>(static_cast<uintptr_t>(from)), to - from);
    }
    std::fclose(maps);
}

void prefault_stack(unsigned long bytes) {
    // A variable-length frame, written page by page from the top; volatile,
    // so that the writes stay.
    volatile char* frame = static_cast<volatile char*>(__builtin_alloca(bytes));
    for (unsigned long at = 0; at < bytes; at += 1024) frame[at] = 0;
}

}  // namespace tovra::test
