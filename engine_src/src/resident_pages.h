// Memory the render thread will use is written on the thread that allocates
// it, so the render thread never meets a page for the first time. Writing a
// fresh block page by page takes one fault per page; asking the kernel first
// maps every page of it in one call, and the write that follows is then
// about twice as fast.
#pragma once

#include <cstddef>

namespace tovra {

// Maps every whole page of [p, p + bytes) for writing now (a block under 64
// KiB is left to its first write). The caller still writes each page itself:
// under some hypervisors a page's first access from user code traps once more
// however the kernel mapped it. Does nothing where the system cannot.
void map_pages_for_writing(void* p, size_t bytes);

}  // namespace tovra
