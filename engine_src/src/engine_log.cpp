/*
 * Delivers engine log lines to one installed callback, directly or through a ring. rt_log_push
 * adds a line without locking or allocating, and engine_drain_rt_log later hands the queued lines
 * to the callback on the draining thread. Ordinary code goes through log_line or engine_log, which
 * call the callback at once.
 */
#include "engine_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tovra_api.h"

namespace tovra {

namespace {
std::atomic<tovra_log_callback> g_logger{nullptr};
}

RtLogRing g_rt_log_ring;

void rt_log_push(const char (&text)[kRtLogTextBytes], int level) {
    RtLogRing& ring = g_rt_log_ring;
    const uint64_t w = ring.write.load(std::memory_order_relaxed);
    const uint64_t r = ring.read.load(std::memory_order_acquire);
    // The counters keep growing and are reduced modulo the size at access, so w - r is the number
    // of queued lines. With w = 64 and r = 0, 65 > 64 drops the line.
    if (w + 1 - r > static_cast<uint64_t>(kRtLogEntries)) return;
    RtLogEntry& e = ring.entries[w % kRtLogEntries];
    std::memcpy(e.text, text, kRtLogTextBytes);
    e.level = level;
    ring.write.store(w + 1, std::memory_order_seq_cst);
}

void log_line(int level, const char* fmt, ...) {
    if (!g_logger.load(std::memory_order_acquire)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    engine_log(buf, level);
}

}  // namespace tovra

using namespace tovra;

TOVRA_API void engine_set_logger(tovra_log_callback callback) { g_logger.store(callback, std::memory_order_seq_cst); }

TOVRA_API void engine_log(const char* message, int level) {
    tovra_log_callback cb = g_logger.load(std::memory_order_acquire);
    if (cb) cb(message, level);
}

TOVRA_API void engine_drain_rt_log(void) {
    RtLogRing& ring = g_rt_log_ring;
    uint64_t r = ring.read.load(std::memory_order_relaxed);
    uint64_t w = ring.write.load(std::memory_order_acquire);
    while (r != w) {
        RtLogEntry local;
        // Copied out before read advances, because the producer may reuse the slot from then on.
        std::memcpy(&local, &ring.entries[r % kRtLogEntries], sizeof local);
        local.text[kRtLogTextBytes - 1] = '\0';
        ring.read.store(r + 1, std::memory_order_seq_cst);
        tovra_log_callback cb = g_logger.load(std::memory_order_acquire);
        if (cb) cb(local.text, local.level);
        r = ring.read.load(std::memory_order_relaxed);
        w = ring.write.load(std::memory_order_acquire);
    }
}
