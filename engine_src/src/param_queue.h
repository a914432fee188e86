// Parameter changes handed from the application thread to the render thread
// in call order, for modules whose parameter changes rebuild state that
// process() reads (so they cannot be plain stores).
//
// push() runs on the application thread (one caller at a time: the graph
// lock), drain() at the start of a block on the render thread. Neither ever
// waits. While the ring is full, further changes go to a spill table of one
// slot per index that keeps each index's latest value and the order of the
// last writes; drain() applies the ring first, then the spilled values in
// that order, so the last value of every index always arrives. The ring is
// used again once everything spilled has been taken.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovra {

template <int Capacity, int Indices>
class ParamQueue {
    static_assert((Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

public:
    // Application thread. Indices outside [0, Indices) are dropped.
    void push(int index, double value) {
        if (index < 0 || index >= Indices) return;
        const uint32_t head = head_.load(std::memory_order_relaxed);
        if (spilling_ && tail_.load(std::memory_order_acquire) == head && !any_spilled()) spilling_ = false;
        if (!spilling_ && head - tail_.load(std::memory_order_acquire) < static_cast<uint32_t>(Capacity)) {
            ring_[head & (Capacity - 1)] = Entry{index, value};
            head_.store(head + 1, std::memory_order_release);
            return;
        }
        spilling_ = true;
        ++spills_;
        spill_value_[index].store(value, std::memory_order_relaxed);
        spill_order_[index].store(++order_, std::memory_order_relaxed);
        spill_dirty_[index].store(true, std::memory_order_release);
    }

    // Render thread: apply(index, value) for every pending change, in order.
    template <class F>
    void drain(F&& apply) {
        const uint32_t head = head_.load(std::memory_order_acquire);
        uint32_t tail = tail_.load(std::memory_order_relaxed);
        while (tail != head) {
            const Entry e = ring_[tail & (Capacity - 1)];
            apply(e.index, e.value);
            tail_.store(++tail, std::memory_order_release);
        }
        int idx[Indices];
        uint32_t ord[Indices];
        double val[Indices];
        int n = 0;
        for (int i = 0; i < Indices; ++i) {
            if (!spill_dirty_[i].load(std::memory_order_relaxed)) continue;
            if (!spill_dirty_[i].exchange(false, std::memory_order_acq_rel)) continue;
            // Insertion by the order of the last writes (wrap-safe difference).
            const uint32_t o = spill_order_[i].load(std::memory_order_relaxed);
            int k = n++;
            while (k > 0 && static_cast<int32_t>(ord[k - 1] - o) > 0) {
                idx[k] = idx[k - 1];
                ord[k] = ord[k - 1];
                val[k] = val[k - 1];
                --k;
            }
            idx[k] = i;
            ord[k] = o;
            val[k] = spill_value_[i].load(std::memory_order_relaxed);
        }
        for (int k = 0; k < n; ++k) apply(idx[k], val[k]);
    }

    // Application thread: changes that went to the spill table (tests).
    int64_t spills() const { return spills_; }

private:
    struct Entry {
        int32_t index;
        double value;
    };
    bool any_spilled() const {
        for (int i = 0; i < Indices; ++i)
            if (spill_dirty_[i].load(std::memory_order_acquire)) return true;
        return false;
    }

    Entry ring_[Capacity] = {};
    std::atomic<uint32_t> head_{0};  // written by push
    std::atomic<uint32_t> tail_{0};  // written by drain
    std::atomic<double> spill_value_[Indices] = {};
    std::atomic<uint32_t> spill_order_[Indices] = {};
    std::atomic<bool> spill_dirty_[Indices] = {};
    // Application thread only.
    bool spilling_ = false;
    uint32_t order_ = 0;
    int64_t spills_ = 0;
};

}  // namespace tovra
