// What the render thread may not do, counted for the tests that check it: heap
// calls (counted only on a thread that has counting switched on) and minor
// page faults of the calling thread. Linked into programs of their own
// (render_alloc_test, render_soak): without the sanitizers they replace
// malloc and free, under AddressSanitizer they use its allocator hooks.
#pragma once

#include <vector>

namespace tovra::test {

// The calling thread's heap calls are counted while on.
void set_heap_counting(bool on);
// Heap calls counted since the last call, on every counting thread.
long take_heap_calls();
// While on, the calling thread's heap refuses every request (as when memory
// runs out). Has no effect under the sanitizers, which own the allocator.
void set_heap_refusing(bool on);
// Bytes the program holds on the heap now (freed memory not included).
long heap_bytes_in_use();

// Minor page faults the calling thread has taken so far.
long thread_minor_faults();

// Every type id the factory creates, in table order.
std::vector<int> factory_types();

}  // namespace tovra::test
