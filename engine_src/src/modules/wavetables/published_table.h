// Three wavetables handed from one writer to the render thread without a
// lock: the writer fills the back table and publishes it by an atomic swap;
// the render thread takes the newest published table once per block and
// plays it until a newer one arrives, so it never sees a table half written.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/wavetables/wavetable_gen.h"

namespace tovra::wt {

class PublishedTable {
public:
    // Writer (one at a time): the table to fill next, then publish() it.
    float* back() {
        seq_.fetch_add(1, std::memory_order_relaxed);  // odd: a table is being written
        std::atomic_thread_fence(std::memory_order_release);
        return tables_[back_];
    }
    void publish() {
        latest_.store(back_, std::memory_order_relaxed);
        back_ = published_.exchange(back_ | kFresh, std::memory_order_acq_rel) & 3;
        seq_.fetch_add(1, std::memory_order_release);
        ready_.store(true, std::memory_order_release);
    }
    // Render thread, once per block: the table to play, null before the first.
    const float* take() {
        if (published_.load(std::memory_order_relaxed) & kFresh) {
            playing_ = published_.exchange(playing_, std::memory_order_acq_rel) & 3;
            has_table_ = true;
        }
        return has_table_ ? tables_[playing_] : nullptr;
    }
    // The newest finished table, null before the first. Stable while the
    // writer is kept out; otherwise readers check seq() around the read.
    const float* latest() const {
        const int i = latest_.load(std::memory_order_relaxed);
        return i < 0 ? nullptr : tables_[i];
    }
    uint32_t seq() const { return seq_.load(std::memory_order_acquire); }
    bool ready() const { return ready_.load(std::memory_order_acquire); }

private:
    static constexpr int kFresh = 4;
    float tables_[3][kTableSize] = {};
    std::atomic<int> published_{1};
    std::atomic<int> latest_{-1};
    std::atomic<uint32_t> seq_{0};
    std::atomic<bool> ready_{false};
    int back_ = 2;      // writer
    int playing_ = 0;   // render thread
    bool has_table_ = false;  // render thread
};

}  // namespace tovra::wt
