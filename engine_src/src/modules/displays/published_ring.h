// Rings of 8192 recorded values that the render thread publishes to the
// application thread without ever waiting: every ring is kept in two copies,
// the render thread writes only the back copy, then publishes the write
// position, the front index and a sequence step. A fetch copies the front
// copy and tries again while the sequence moved under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tovra {

class PublishedRings {
public:
    static constexpr int kSize = 8192;
    static constexpr int kMaxChannels = 2;
    // A fetch gives up after this many torn copies and returns the last good one.
    static constexpr int kFetchAttempts = 8;

    // Application thread: zeroed (touched) rings of `channels` (1 or 2) values each.
    explicit PublishedRings(int channels);
    ~PublishedRings();
    PublishedRings(const PublishedRings&) = delete;
    PublishedRings& operator=(const PublishedRings&) = delete;

    // Render thread. begin_block() brings the back copy level with the front
    // one (it lacks exactly what the previous block wrote); then put() the
    // values of one point per channel, advance(), and publish() the block.
    void begin_block();
    void put(int channel, float value);
    void advance();
    void publish();
    // Render thread: every copy zeroed, position 0, front 0; the sequence
    // steps on (a monotonic count can never hand a reader an old value twice).
    void clear();

    // Application thread. Writes the 8192 values of every non-null ring and
    // the published position (the oldest entry). Torn copies are retried a
    // bounded number of times; then the previous result stands.
    void fetch(float* const* rings, int* position) const;

    uint32_t sequence() const { return sequence_.load(std::memory_order_acquire); }

private:
    float* copy(int c, int channel) const { return store_.get() + (static_cast<size_t>(c) * channels_ + channel) * kSize; }

    int channels_;
    std::unique_ptr<float[]> store_;  // [copy][channel][kSize]
    int write_pos_ = 0;
    int block_start_ = 0;   // first position the block being written started at
    int last_start_ = 0;    // positions the previous block wrote
    int last_count_ = 0;
    int block_count_ = 0;
    // The front copy and the position published with it, in one word
    // (position << 1 | front), so a reader never pairs one with the other's
    // neighbour publication.
    std::atomic<int> front_pos_{0};
    int front_ = 0;  // render thread's own copy of the front index
    std::atomic<uint32_t> sequence_{0};

    // Fetch side: one caller at a time; the good copy and a staging copy.
    mutable std::mutex fetch_mutex_;
    std::unique_ptr<float[]> staged_;  // [2][channel][kSize]
    mutable int good_ = 0;
    mutable int good_pos_ = 0;
};

}  // namespace tovra
