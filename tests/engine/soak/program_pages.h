// The soak and its companion test count the page faults the render thread
// takes on data pages. The first run of a code path also faults, on the
// program's own read-only pages (text, constant tables), and the first deep
// call on new stack pages: these map both beforehand, so that only the
// modules' and the engine's data pages are left to count.
#pragma once

namespace tovra::test {

// Reads one byte of every page of the process's read-only file mappings (the
// program, its libraries) and locks them in memory where the limits allow.
// Writable mappings stay untouched.
void map_read_only_program_pages();

// Writes `bytes` of the calling thread's stack below the caller's frame, as a
// real-time thread does when it starts.
void prefault_stack(unsigned long bytes = 512ul * 1024);

}  // namespace tovra::test
