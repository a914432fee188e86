// Plays an application thread that holds one of the engine's locks for long
// stretches, 50 ms at a time with short breaks, and marks the graph changed
// and injections pending while it holds it: a render thread that waited for
// the lock would lose blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine_graph.h"

namespace tovra::test {

// The engine's locks that the render or the bridge service thread takes.
struct NamedLock {
    const char* name;
    ByteSpinLock* lock;
};
inline std::vector<NamedLock> render_side_locks() { return {{"graph", &g_audio_mutex}, {"garbage", &g_garbage_mutex}}; }

constexpr auto kLockHold = std::chrono::milliseconds(50);
// A block that waited out most of a hold; an undisturbed one takes a small
// fraction of this, even on a loaded machine.
constexpr auto kLateBlock = std::chrono::milliseconds(40);

class LockHolder {
public:
    explicit LockHolder(ByteSpinLock& lock) : lock_(lock), thread_([this] { run(); }) {}
    ~LockHolder() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    int holds() const { return holds_.load(); }

private:
    void run() {
        while (!stop_.load()) {
            lock_.lock();
            g_graph_dirty.store(true);
            g_event_inject_dirty.store(true);
            std::this_thread::sleep_for(kLockHold);
            lock_.unlock();
            holds_.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    ByteSpinLock& lock_;
    std::atomic<bool> stop_{false};
    std::atomic<int> holds_{0};
    std::thread thread_;  // last: starts once the rest is built
};

}  // namespace tovra::test
