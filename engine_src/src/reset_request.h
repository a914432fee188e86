// A one-shot request from the application thread to the render thread.
#pragma once

#include <atomic>

namespace tovra {

// panic() arrives on the application thread while the render thread may be in
// process(); it only raises this flag and process() does the reset first thing.
class ResetRequest {
public:
    void raise() { pending_.store(true, std::memory_order_release); }
    // Render thread: true once per raise.
    bool take() {
        if (!pending_.load(std::memory_order_relaxed)) return false;
        return pending_.exchange(false, std::memory_order_acquire);
    }

private:
    std::atomic<bool> pending_{false};
};

}  // namespace tovra
