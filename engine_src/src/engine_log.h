// The engine log: one installed callback, and a lock-free ring through which
// the audio device callback queues its lines for the UI tick to drain.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovra {

// Every line of the C interface about the audio stream or DAW mode starts with this.
constexpr const char* kInterfacePrefix = "TovraEngine: ";

constexpr int kRtLogEntries = 64;
constexpr int kRtLogTextBytes = 120;

struct RtLogEntry {
    char text[kRtLogTextBytes];
    int32_t level;
};

struct RtLogRing {
    alignas(64) std::atomic<uint64_t> write{0};
    alignas(64) std::atomic<uint64_t> read{0};
    alignas(64) RtLogEntry entries[kRtLogEntries];
};

extern RtLogRing g_rt_log_ring;

// Audio device callback only (single producer): queues a prebuilt,
// zero-padded 120-byte line. Drops it when the ring is full.
void rt_log_push(const char (&text)[kRtLogTextBytes], int level);

// printf-style convenience for non-real-time engine code.
void log_line(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tovra
