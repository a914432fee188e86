/*
 * Passes recorded values from one writing thread to readers through two copies of each ring and a
 * counter that tells a reader whether its copy was disturbed. For each block the writer calls
 * begin_block, then put and advance for each point, then publish, which swaps the copies. fetch
 * keeps what it copied only if the counter stood still meanwhile. The writer takes no lock.
 */
#include "modules/displays/published_ring.h"

#include <cstring>

#include "modules/displays/display_common.h"

namespace tovra {

PublishedRings::PublishedRings(int channels)
    : channels_(channels < 1 ? 1 : (channels > kMaxChannels ? kMaxChannels : channels)),
      store_(new float[size_t{2} * channels_ * kSize]()),
      staged_(new float[size_t{2} * channels_ * kSize]()) {}

PublishedRings::~PublishedRings() = default;

void PublishedRings::begin_block() {
    const int back = 1 - front_;
    const int front = front_;
    for (int ch = 0; ch < channels_; ++ch) {
        const float* src = copy(front, ch);
        float* dst = copy(back, ch);
        // Copies only what the last block wrote, wrapping at the end: start 8190 and count 4 give
        // 8190, 8191, 0 and 1. Without this the swap would bring back stale values there.
        for (int k = 0, p = last_start_; k < last_count_; ++k, p = (p + 1) & (kSize - 1)) ring_put(dst + p, src[p]);
    }
    block_start_ = write_pos_;
    block_count_ = 0;
}

void PublishedRings::put(int channel, float value) {
    const int back = 1 - front_;
    ring_put(copy(back, channel) + write_pos_, value);
}

void PublishedRings::advance() {
    write_pos_ = (write_pos_ + 1) & (kSize - 1);
    if (block_count_ < kSize) ++block_count_;
}

void PublishedRings::publish() {
    front_ = 1 - front_;
    last_start_ = block_start_;
    last_count_ = block_count_;
    // Position 100 with front 1 is stored as 201.
    front_pos_.store(write_pos_ << 1 | front_, std::memory_order_release);
    sequence_.fetch_add(1, std::memory_order_release);
    // The next block's ring writes stay after the sequence step for a reader
    // that sees any of them.
    std::atomic_thread_fence(std::memory_order_release);
}

void PublishedRings::clear() {
    // Unlike a block, this overwrites the front copy too, so the counter moves first: a fetch
    // already under way then sees the change and tries again.
    sequence_.fetch_add(1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_release);
    float* all = store_.get();
    for (size_t i = 0, n = size_t{2} * channels_ * kSize; i < n; ++i) ring_put(all + i, 0.0f);
    write_pos_ = block_start_ = last_start_ = last_count_ = block_count_ = 0;
    front_ = 0;
    front_pos_.store(0, std::memory_order_release);
    sequence_.fetch_add(1, std::memory_order_release);
}

void PublishedRings::fetch(float* const* rings, int* position) const {
    std::lock_guard<std::mutex> lock(fetch_mutex_);
    // Staging into the slot that does not hold the last good result keeps that result whole if
    // every attempt fails.
    float* stage = staged_.get() + static_cast<size_t>(1 - good_) * channels_ * kSize;
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        const uint32_t s1 = sequence_.load(std::memory_order_acquire);
        const int front_pos = front_pos_.load(std::memory_order_acquire);
        const int f = front_pos & 1;
        for (int ch = 0; ch < channels_; ++ch) ring_copy(stage + static_cast<size_t>(ch) * kSize, copy(f, ch), kSize);
        const int pos = front_pos >> 1;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == s1) {
            good_ = 1 - good_;
            good_pos_ = pos;
            break;
        }
    }
    const float* good = staged_.get() + static_cast<size_t>(good_) * channels_ * kSize;
    for (int ch = 0; ch < channels_; ++ch)
        if (rings && rings[ch]) std::memcpy(rings[ch], good + static_cast<size_t>(ch) * kSize, sizeof(float) * kSize);
    if (position) *position = good_pos_;
}

}  // namespace tovra
