// The stereo frame ring between the stream decoder (sole writer) and the
// render thread (sole reader). Each side publishes its index with a release
// store and reads the other's with an acquire load.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tovra {

class PcmRing {
public:
    static constexpr uint32_t kSlots = 262144;
    static constexpr uint32_t kMask = kSlots - 1;
    // One slot stays free so that full and empty differ.
    static constexpr uint32_t kCapacity = kSlots - 1;

    // Zero-filled; every page is written here, on the constructing thread.
    PcmRing() : frames_(new float[2 * static_cast<size_t>(kSlots)]()) {}

    // Frames waiting to be read.
    uint32_t count() const {
        return (write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire)) & kMask;
    }

    // Writer side: false when the ring is full.
    bool push(float left, float right) {
        const uint32_t w = write_.load(std::memory_order_relaxed);
        const uint32_t next = (w + 1) & kMask;
        if (next == read_.load(std::memory_order_acquire)) return false;
        frames_[2 * static_cast<size_t>(w)] = left;
        frames_[2 * static_cast<size_t>(w) + 1] = right;
        write_.store(next, std::memory_order_release);
        return true;
    }

    // Reader side: false when the ring is empty.
    bool pop(float& left, float& right) {
        const uint32_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return false;
        left = frames_[2 * static_cast<size_t>(r)];
        right = frames_[2 * static_cast<size_t>(r) + 1];
        read_.store((r + 1) & kMask, std::memory_order_release);
        return true;
    }

    // Reader side: copies up to max frames into left and right, returns how many.
    uint32_t pop_into(float* left, float* right, uint32_t max) {
        const uint32_t r = read_.load(std::memory_order_relaxed);
        const uint32_t available = (write_.load(std::memory_order_acquire) - r) & kMask;
        const uint32_t n = available < max ? available : max;
        for (uint32_t i = 0; i < n; ++i) {
            const size_t at = 2 * static_cast<size_t>((r + i) & kMask);
            left[i] = frames_[at];
            right[i] = frames_[at + 1];
        }
        read_.store((r + n) & kMask, std::memory_order_release);
        return n;
    }

    // Reader side: drops everything written so far.
    void drain() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

private:
    std::unique_ptr<float[]> frames_;
    std::atomic<uint32_t> write_{0};
    std::atomic<uint32_t> read_{0};
};

}  // namespace tovra
