// Processor time of the calling thread, in seconds. Time the thread spends
// preempted on a loaded machine does not count, so costs compare fairly.
#pragma once

#include <time.h>

namespace tovra::test {

inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace tovra::test
