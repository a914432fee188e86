// Small render-side helpers shared by the mixer, switch and capsule modules:
// bounded block and voice ranges, port rows that tolerate shrunk port planes,
// and the reset request the application thread leaves for the render thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine_globals.h"
#include "module.h"
#include "render/reset_request.h"

namespace tovra {

inline int clamp_block_frames(int frames) { return frames < 0 ? 0 : (frames > kMaxFrames ? kMaxFrames : frames); }

// current_polyphony bounded to 0..16.
inline int block_polyphony() {
    const int p = current_polyphony.load(std::memory_order_relaxed);
    return p < 0 ? 0 : (p > kMaxVoices ? kMaxVoices : p);
}

// Voices a module that honours its poly flag renders: the polyphony, or voice 0 only.
inline int poly_flag_voices(const Module& m) { return m.is_poly ? block_polyphony() : 1; }

// A block of silence for inputs that are not allocated.
inline const float* silent_row() {
    static const float zeros[kMaxFrames] = {};
    return zeros;
}

// Input port row, or silence when the port plane is not allocated.
inline const float* input_row(const Module& m, int port, int voice) {
    if (port < 0 || static_cast<uint32_t>(port) >= m.num_inputs || !m.in_buffers) return silent_row();
    return m.in(port, voice);
}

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

// Output port row, or null when the port plane is not allocated.
inline float* output_row(Module& m, int port, int voice) {
    if (port < 0 || static_cast<uint32_t>(port) >= m.num_outputs || !m.out_buffers) return nullptr;
    return m.out(port, voice);
}

// The rows input_row gives for one port and any voice, with the port's
// checks done once (for modules that gather many voices' rows per block).
class InputPortRows {
public:
    InputPortRows(const Module& m, int port) : m_(&m), port_(port) {
        if (port < 0 || static_cast<uint32_t>(port) >= m.num_inputs || !m.in_buffers) {
            own_ = silent_row();
            return;
        }
        own_ = m.in_buffers + port_offset(port, 0);
        stride_ = kMaxFrames;
        lent_ = m.in_alias_voices[port];
    }
    const float* row(int voice) const {
        if ((lent_ >> voice) & 1u) return m_->aliased_row(port_, voice);
        return own_ + static_cast<size_t>(voice) * stride_;
    }

private:
    const Module* m_;
    int port_;
    const float* own_ = nullptr;
    size_t stride_ = 0;
    uint32_t lent_ = 0;
};

// The same for output_row: null for every voice of a port the module lacks.
class OutputPortRows {
public:
    OutputPortRows(Module& m, int port) {
        if (port < 0 || static_cast<uint32_t>(port) >= m.num_outputs || !m.out_buffers) return;
        own_ = m.out_buffers + port_offset(port, 0);
    }
    float* row(int voice) const { return own_ ? own_ + static_cast<size_t>(voice) * kMaxFrames : nullptr; }

private:
    float* own_ = nullptr;
};

}  // namespace tovra
