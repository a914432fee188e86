// The contract of the Smash Box's inner effects, the per-voice noise source
// of its noisy members, the process-wide instance tag that seeds it, and the
// per-voice delay rings of the members with delay lines.
//
// An inner effect is not a Module: the Smash Box points it at the rows it is
// to read and write, sets its voice flags and calls process() on the render
// thread. set_param only stores the Amount target (an atomic), so it is safe
// from any thread; panic() and process() belong to the render thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/random.h"
#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "module.h"

namespace tovra::smash {

constexpr int kLanes = kMaxVoices;  // per-voice state is held for all 16 voices
// The highest rate the delay rings are reserved for; above it their delays
// are held inside the reserved length.
constexpr float kReservedRate = 192000.0f;

// The next tag of the process-wide sequence 0x5A50001, + 0x9E3779B9, ...
uint64_t smash_next_instance_tag();

// One xoshiro128+ state per voice lane, field by field.
struct VoiceRng {
    uint64_t seed = 0;
    uint32_t s0[kLanes] = {};
    uint32_t s1[kLanes] = {};
    uint32_t s2[kLanes] = {};
    uint32_t s3[kLanes] = {};

    // Each word is the upper half of the SplitMix64 finalizer of
    // seed + (lane + word + 2) x gamma; a zero word becomes 0xA5A5A5A5.
    void seed_all(uint64_t s);
    void reseed() { seed_all(seed); }
    // One step of lane i; returns word 0 + word 3 of the state before it.
    uint32_t next(int i) {
        Xoshiro128Plus g{{s0[i], s1[i], s2[i], s3[i]}};
        const uint32_t r = g.next();
        s0[i] = g.s[0];
        s1[i] = g.s[1];
        s2[i] = g.s[2];
        s3[i] = g.s[3];
        return r;
    }
    static float bipolar(uint32_t r) { return rand_bipolar_mantissa(r); }  // [-1, 1)
    static float unipolar(uint32_t r) { return rand_unipolar24(r); }       // [0, 1)
};

class SmashInner {
public:
    SmashInner() = default;
    SmashInner(const SmashInner&) = delete;
    SmashInner& operator=(const SmashInner&) = delete;
    virtual ~SmashInner() = default;

    // Index 1 is the Amount target; every other index is ignored.
    virtual void set_param(int index, float value) {
        if (index == 1) amount.set(value);
    }
    virtual void process(int frames, float sample_rate) = 0;
    // Clears the member's own state; the Amount smoother, the rows and the flags stay.
    virtual void panic() = 0;
    // Heap bytes the member reserved at construction.
    virtual size_t reserved_bytes() const { return 0; }
    // Application thread: makes the member's per-voice memory of voices
    // [from, to) resident before the render uses those voices.
    virtual void touch_voices(int, int) {}

    // Rows in the Module layout by default (port, voice, frame).
    void bind(const float* in, float* out, size_t port_stride = static_cast<size_t>(kMaxVoices) * kMaxFrames,
              size_t voice_stride = kMaxFrames) {
        in_plane = in;
        out_plane = out;
        port_stride_ = port_stride;
        voice_stride_ = voice_stride;
    }
    const float* in_row(int port, int voice) const { return in_plane + port * port_stride_ + voice * voice_stride_; }
    float* out_row(int port, int voice) const { return out_plane + port * port_stride_ + voice * voice_stride_; }
    // Voices a process call covers.
    int voice_total() const { return polyphonic ? Module::polyphony() : 1; }

    const float* in_plane = nullptr;
    float* out_plane = nullptr;
    bool polyphonic = true;
    uint8_t voice_on[kLanes] = {};
    SmoothedParameter amount;

private:
    size_t port_stride_ = static_cast<size_t>(kMaxVoices) * kMaxFrames;
    size_t voice_stride_ = kMaxFrames;
};

// 16 circular rings of one length in one block (voice v owns samples
// v x L .. v x L + L - 1), read with linear interpolation. The block holds
// the rings at the reserved rate and is reserved untouched: the owner makes
// the voices in use resident (touch_voices) on the application thread, and a
// length change inside process() then only clears, never allocates.
class VoiceRings {
public:
    // Rings of up to ceil(0.001 x max_ms x 192000) + 4 samples.
    explicit VoiceRings(float max_ms);
    ~VoiceRings();
    VoiceRings(const VoiceRings&) = delete;
    VoiceRings& operator=(const VoiceRings&) = delete;
    // The length the member needs at sr: ceil(0.001 x max_ms x sr) + 4,
    // held within the reserved capacity.
    int length_for(float sr) const;
    // A new length clears every ring and the write positions.
    void ensure(int length);
    // Zeroes the contents and write positions, keeping the length.
    void clear();
    int length() const { return len_; }
    size_t reserved_bytes() const { return block_floats() * sizeof(float); }
    // Application thread, before the render uses those voices: makes the
    // rings of voices [from, to) resident at every length.
    void touch_voices(int from, int to);
    // Tests: the block and the most samples a ring holds.
    const float* samples() const { return buf_; }
    int capacity() const { return cap_; }

    // Writes x at voice v's position, then advances it.
    void push(int v, float x) {
        float* ring = buf_ + static_cast<size_t>(v) * static_cast<size_t>(len_);
        ring[write_[v]] = x;
        write_[v] = write_[v] + 1 == len_ ? 0 : write_[v] + 1;
    }
    // The ring d samples behind the (advanced) write position, d in [1, L - 2].
    float read(int v, float d) const {
        const float* ring = buf_ + static_cast<size_t>(v) * static_cast<size_t>(len_);
        float r = static_cast<float>(write_[v]) - d;
        if (r < 0.0f) r += static_cast<float>(len_);
        int i = static_cast<int>(r);
        const float f = r - static_cast<float>(i);
        if (i >= len_) i -= len_;
        const int i1 = i + 1 == len_ ? 0 : i + 1;
        return ring[i] + f * (ring[i1] - ring[i]);
    }

private:
    float max_ms_;
    size_t block_floats() const { return static_cast<size_t>(cap_) * kLanes; }
    // Zeroes the rings of the voices that may hold samples at `length`.
    void zero_rings(int length);

    int cap_;
    int len_ = 0;
    int32_t write_[kLanes] = {};
    float* buf_ = nullptr;
    // Voices whose rings are resident; no other voice's ring was ever written.
    std::atomic<int> resident_{0};
};

}  // namespace tovra::smash
