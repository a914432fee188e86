// A thread cancelled the way JACK cancels its process thread when the server
// goes away: asynchronously, wherever it happens to be.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tovra::test {

// Runs `step(context)` over and over on a new thread that takes cancellation
// asynchronously, cancels the thread `wait` after it began and joins it.
// Gives what the thread ended with (PTHREAD_CANCELED, or null when it took
// the cancellation where it had held it off), or `failed` when the join
// failed. A plain function, so that the thread's own stack holds nothing the
// unwind must destroy (a sanitizer's build stumbles there).
inline void* cancel_while_looping(void (*step)(void*), void* context, std::chrono::microseconds wait,
                                  void* failed) {
    struct Args {
        void (*step)(void*);
        void* context;
        std::atomic<bool> started{false};
    } args{step, context};
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void* p) -> void* {
            auto* a = static_cast<Args*>(p);
            pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
            a->started.store(true);
            for (;;) a->step(a->context);
            return nullptr;
        },
        &args);
    while (!args.started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(wait);
    pthread_cancel(thread);
    void* result = nullptr;
    return pthread_join(thread, &result) == 0 ? result : failed;
}

}  // namespace tovra::test
