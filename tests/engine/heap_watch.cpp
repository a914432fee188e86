/*
 * Counts heap calls, and can refuse them, for the threads that ask for it. Every allocation entry
 * point goes through note(), which looks at a thread-local switch and adds to one counter shared
 * by all threads. Under AddressSanitizer its hooks call note(); otherwise the malloc family is
 * replaced here and forwards to glibc's own functions. A test switches counting on, runs the code
 * and then takes the total.
 */
#include "heap_watch.h"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstddef>

#include "node_factory.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator interface (gcc ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define TOVRA_HEAP_HOOKS 1
#endif

namespace {
// Both switches are constant-initialised, so malloc can read them before any constructor has run.
thread_local bool g_counting = false;
thread_local bool g_refusing = false;
std::atomic<long> g_heap_calls{0};
inline void note() {
    if (g_counting) g_heap_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if TOVRA_HEAP_HOOKS
namespace {
void on_malloc(const volatile void*, size_t) { note(); }
void on_free(const volatile void* p) {
    if (p) note();
}
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    note();
    // A refused request has already been counted by then.
    return g_refusing ? nullptr : __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    note();
    return g_refusing ? nullptr : __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    note();
    return g_refusing ? nullptr : __libc_realloc(p, n);
}
void free(void* p) {
    if (p) note();
    __libc_free(p);
}
}
#endif

namespace tovra::test {

void set_heap_counting(bool on) { g_counting = on; }
// Reading and zeroing in one step loses no call that another thread counts meanwhile.
long take_heap_calls() { return g_heap_calls.exchange(0); }
void set_heap_refusing(bool on) { g_refusing = on; }

long heap_bytes_in_use() {
#if TOVRA_HEAP_HOOKS
    (void)g_hooks_installed;
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 mi = mallinfo2();
    // Large blocks that glibc maps directly are missing from uordblks, so hblkhd is added.
    return static_cast<long>(mi.uordblks + mi.hblkhd);
#endif
}

long thread_minor_faults() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}

std::vector<int> factory_types() {
    std::vector<int> ids;
    for (int i = 0; i < factory_table_size(); ++i)
        if (factory_table()[i].create) ids.push_back(factory_table()[i].type_id);
    return ids;
}

}  // namespace tovra::test
