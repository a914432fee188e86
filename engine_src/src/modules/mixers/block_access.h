// Small helpers shared by the mixer, switch and capsule modules: a bounded
// block length, a test for a constant row, a value kept for a repeated key,
// and the reset request the application thread leaves for the render thread.
// The port views they use are in module.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine_globals.h"
#include "module.h"
#include "reset_request.h"

namespace tovra {

inline int clamp_block_frames(int frames) { return frames < 0 ? 0 : (frames > kMaxFrames ? kMaxFrames : frames); }

// True when row[0..n) holds one value, bit for bit; eight frames at a time
// (the last eight overlap: frames seen twice change nothing).
inline bool row_holds_one_value(const float* row, int n) {
    typedef int32_t I32x8 __attribute__((vector_size(32)));
    if (n < 9) return n < 2 || std::memcmp(row, row + 1, sizeof(float) * static_cast<size_t>(n - 1)) == 0;
    int32_t first;
    std::memcpy(&first, row, sizeof first);
    const I32x8 want = {first, first, first, first, first, first, first, first};
    I32x8 differ = {};
    auto eight_from = [&](int i) {
        I32x8 now;
        std::memcpy(&now, row + i, sizeof now);
        differ |= now ^ want;
    };
    int i = 0;
#pragma GCC unroll 4
    for (; i + 8 <= n; i += 8) eight_from(i);
    if (i < n) eight_from(n - 8);
    uint64_t words[4];
    std::memcpy(words, &differ, sizeof words);
    return (words[0] | words[1] | words[2] | words[3]) == 0;
}

// A value worked out once from N floats, kept with them bit for bit: while
// later blocks bring the same floats it is taken as it is.
template <int N, class T>
class BlockMemo {
public:
    bool find(const float (&key)[N], T& value) const {
        if (!known_ || std::memcmp(key, key_, sizeof key_) != 0) return false;
        value = value_;
        return true;
    }
    void keep(const float (&key)[N], T value) {
        std::memcpy(key_, key, sizeof key_);
        value_ = value;
        known_ = true;
    }

private:
    float key_[N] = {};
    T value_{};
    bool known_ = false;
};

}  // namespace tovra
