/*
 * Runs deferred disposal calls on a background thread, fed through a fixed ring with one producer
 * and one consumer. A push fills a slot and then advances write_; the thread polls every 5 ms,
 * copies each item out, runs it and then advances done_. Pushes are refused until the thread has
 * been started. A global pin count, separate from the ring, makes module deletion wait.
 */
#include "reaper.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "module.h"

namespace tovra {

namespace {

struct Item {
    DisposeFn fn;
    void* ptr;
};

// A power of two, so slot indices stay continuous when the 32-bit counters wrap.
constexpr uint32_t kRingSize = 8192;

std::atomic<int> g_module_pins{0};

class Reaper {
public:
    ~Reaper() { stop(); }

    void start() {
        std::call_once(once_, [this] {
            running_.store(true);
            thread_ = std::thread([this] { run(); });
        });
    }

    // Only one thread may push at a time: write_ is read and advanced without a compare-and-swap.
    bool push(Item it) {
        if (!running_.load(std::memory_order_acquire)) return false;
        const uint32_t w = write_.load(std::memory_order_relaxed);
        const uint32_t r = read_.load(std::memory_order_acquire);
        // Unsigned subtraction survives the wrap: w = 5 and r = 4294967295 mean 6 items queued.
        if (w - r >= kRingSize) return false;
        ring_[w % kRingSize] = it;
        write_.store(w + 1, std::memory_order_release);
        return true;
    }

    void wait_idle() {
        if (!running_.load()) return;
        const uint32_t target = write_.load(std::memory_order_acquire);
        // Waits on done_, since read_ moves before fn has run; the signed difference keeps the
        // comparison right across a wrap.
        while (static_cast<int32_t>(done_.load(std::memory_order_acquire) - target) < 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

private:
    void drain() {
        uint32_t r = read_.load(std::memory_order_relaxed);
        const uint32_t w = write_.load(std::memory_order_acquire);
        while (r != w) {
            Item it = ring_[r % kRingSize];
            read_.store(r + 1, std::memory_order_release);
            it.fn(it.ptr);
            ++r;
            done_.store(r, std::memory_order_release);
        }
    }

    void run() {
        while (running_.load(std::memory_order_acquire)) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Runs what was queued during the last sleep, before stop() cleared the flag.
        drain();
    }

    void stop() {
        if (thread_.joinable()) {
            running_.store(false);
            thread_.join();
        }
    }

    std::once_flag once_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<uint32_t> write_{0};
    std::atomic<uint32_t> read_{0};
    std::atomic<uint32_t> done_{0};
    Item ring_[kRingSize] = {};
};

Reaper& reaper() {
    static Reaper r;
    return r;
}

}  // namespace

void reaper_start() { reaper().start(); }

void reaper_dispose(DisposeFn fn, void* ptr) {
    if (!ptr) return;
    if (!reaper().push({fn, ptr})) fn(ptr);
}

// A null ptr also gives false.
bool reaper_queue(DisposeFn fn, void* ptr) { return ptr && reaper().push({fn, ptr}); }

void reaper_wait_idle() { reaper().wait_idle(); }

ModulePin::ModulePin() { g_module_pins.fetch_add(1, std::memory_order_acq_rel); }
ModulePin::~ModulePin() { g_module_pins.fetch_sub(1, std::memory_order_acq_rel); }

// Any pin delays every module, so a thread holding one must not call this: it would spin forever.
void dispose_module_now(void* module) {
    while (g_module_pins.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    delete static_cast<Module*>(module);
}
void dispose_block_now(void* block) { std::free(block); }

}  // namespace tovra
