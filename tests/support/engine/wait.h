// Waiting in a test for work another thread finishes: a worker's reply, a
// stream's prefill, a device client's blocks.
#pragma once

#include <chrono>
#include <thread>

namespace tovra::test {

// Polls done() every millisecond or two until it holds (true) or ms
// milliseconds have passed and it still does not (false).
template <class Done>
bool wait_for(Done&& done, int ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tovra::test
