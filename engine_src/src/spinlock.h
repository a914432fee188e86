// The engine's byte spinlock: exchange to take, spin with a thread yield while
// held, store 0 to release.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tovra {

class ByteSpinLock {
public:
    void lock() {
        while (flag_.exchange(1, std::memory_order_acquire) == 1) {
            while (flag_.load(std::memory_order_relaxed) == 1) std::this_thread::yield();
        }
    }
    bool try_lock() { return flag_.exchange(1, std::memory_order_acquire) == 0; }
    void unlock() { flag_.store(0, std::memory_order_seq_cst); }

private:
    std::atomic<uint8_t> flag_{0};
};

class SpinGuard {
public:
    explicit SpinGuard(ByteSpinLock& l) : lock_(l) { lock_.lock(); }
    ~SpinGuard() {
        if (held_) lock_.unlock();
    }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;
    // Releases the lock before the end of the scope.
    void unlock() {
        if (held_) lock_.unlock();
        held_ = false;
    }

private:
    ByteSpinLock& lock_;
    bool held_ = true;
};

}  // namespace tovra
