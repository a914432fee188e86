// The engine's byte spinlock: exchange to take, spin with a thread yield while
// held, store 0 to release.
//
// The render and the bridge service thread never wait for one that another
// thread may hold: they take it with TrySpinGuard and, when it is taken, put
// their work off to a later block. A wait that still happens on the render
// thread is counted (see render/lock_waits.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tovra {

// Called when lock() finds the lock taken, before it spins.
void note_lock_wait();

class ByteSpinLock {
public:
    void lock() {
        if (flag_.exchange(1, std::memory_order_acquire) == 0) return;
        note_lock_wait();
        do {
            while (flag_.load(std::memory_order_relaxed) == 1) std::this_thread::yield();
        } while (flag_.exchange(1, std::memory_order_acquire) == 1);
    }
    bool try_lock() {
        return flag_.load(std::memory_order_relaxed) == 0 && flag_.exchange(1, std::memory_order_acquire) == 0;
    }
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

// Takes the lock only when it is free at once; owns() tells whether it did.
class TrySpinGuard {
public:
    explicit TrySpinGuard(ByteSpinLock& l) : lock_(l), held_(l.try_lock()) {}
    ~TrySpinGuard() {
        if (held_) lock_.unlock();
    }
    TrySpinGuard(const TrySpinGuard&) = delete;
    TrySpinGuard& operator=(const TrySpinGuard&) = delete;
    bool owns() const { return held_; }

private:
    ByteSpinLock& lock_;
    bool held_;
};

}  // namespace tovra
