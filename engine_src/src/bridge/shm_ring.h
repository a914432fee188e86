// Producer and consumer operations on the shared rings. Each side loads the
// other side's counter with acquire order and publishes its own with release
// order. Counters written by another process may be anything: every index is
// taken mod the capacity, and a ring whose counters claim more than its
// capacity is treated as full (producer) or holding only its capacity
// (consumer), so a bad peer can garble data but never reach outside the ring.
#pragma once

#include <algorithm>
#include <cstring>

#include "bridge/shm_layout.h"

namespace tovra::bridge {

template <typename T, int N>
uint64_t ring_queued(const ShmRing<T, N>& r) {
    const uint64_t w = r.write.load(std::memory_order_acquire);
    const uint64_t q = w - r.read.load(std::memory_order_acquire);
    return std::min<uint64_t>(q, N);
}

// Producer: false (the event is dropped) when the ring is full.
template <typename T, int N>
bool ring_push(ShmRing<T, N>& r, const T& value) {
    const uint64_t rd = r.read.load(std::memory_order_acquire);
    const uint64_t w = r.write.load(std::memory_order_relaxed);
    if (w - rd >= static_cast<uint64_t>(N)) return false;
    r.elements[w % N] = value;
    r.write.store(w + 1, std::memory_order_release);
    return true;
}

// Producer: writes as many of the n values as fit and drops the rest; returns
// the number written.
template <typename T, int N>
int ring_push_many(ShmRing<T, N>& r, const T* values, int n) {
    const uint64_t rd = r.read.load(std::memory_order_acquire);
    const uint64_t w = r.write.load(std::memory_order_relaxed);
    const uint64_t used = w - rd;
    const uint64_t free_space = used >= static_cast<uint64_t>(N) ? 0 : N - used;
    const int count = static_cast<int>(std::min<uint64_t>(free_space, n > 0 ? static_cast<uint64_t>(n) : 0));
    const int start = static_cast<int>(w % N);
    const int first = std::min(count, N - start);
    if (values) {
        std::memcpy(&r.elements[start], values, sizeof(T) * static_cast<size_t>(first));
        std::memcpy(&r.elements[0], values + first, sizeof(T) * static_cast<size_t>(count - first));
    } else {
        std::memset(static_cast<void*>(&r.elements[start]), 0, sizeof(T) * static_cast<size_t>(first));
        std::memset(static_cast<void*>(&r.elements[0]), 0, sizeof(T) * static_cast<size_t>(count - first));
    }
    r.write.store(w + static_cast<uint64_t>(count), std::memory_order_seq_cst);
    return count;
}

// Consumer: false when the ring is empty.
template <typename T, int N>
bool ring_pop(ShmRing<T, N>& r, T& out) {
    const uint64_t w = r.write.load(std::memory_order_acquire);
    const uint64_t rd = r.read.load(std::memory_order_relaxed);
    if (w == rd) return false;
    out = r.elements[rd % N];
    r.read.store(rd + 1, std::memory_order_release);
    return true;
}

// Consumer: pops up to n values into out; returns the number taken.
template <typename T, int N>
int ring_pop_many(ShmRing<T, N>& r, T* out, int n) {
    const uint64_t w = r.write.load(std::memory_order_acquire);
    const uint64_t rd = r.read.load(std::memory_order_relaxed);
    const int count = static_cast<int>(std::min<uint64_t>(std::min<uint64_t>(w - rd, N), n > 0 ? n : 0));
    const int start = static_cast<int>(rd % N);
    const int first = std::min(count, N - start);
    std::memcpy(out, &r.elements[start], sizeof(T) * static_cast<size_t>(first));
    std::memcpy(out + first, &r.elements[0], sizeof(T) * static_cast<size_t>(count - first));
    r.read.store(rd + static_cast<uint64_t>(count), std::memory_order_release);
    return count;
}

// Consumer: discards the oldest values until at most `keep` are queued.
template <typename T, int N>
void ring_discard_to(ShmRing<T, N>& r, uint64_t keep) {
    const uint64_t w = r.write.load(std::memory_order_acquire);
    const uint64_t rd = r.read.load(std::memory_order_relaxed);
    if (w - rd > keep) r.read.store(w - keep, std::memory_order_release);
}

// Consumer: discards everything queued.
template <typename T, int N>
void ring_drain(ShmRing<T, N>& r) {
    ring_discard_to(r, 0);
}

// Both counters to 0; only the attach, reclaim and reset routines and the
// engine's reconnect do this.
template <typename T, int N>
void ring_zero(ShmRing<T, N>& r) {
    r.write.store(0, std::memory_order_seq_cst);
    r.read.store(0, std::memory_order_seq_cst);
}

}  // namespace tovra::bridge
