// Noise generators shared by the module families: the SplitMix64 mix that
// seeds them, xoshiro128+ with its float mappings, and the 32-bit xorshift
// step (13, 17, 5). Plain value types: each module keeps its own states.
#pragma once

#include <cstdint>
#include <cstring>

namespace tovra {

// The SplitMix64 increment (the 64-bit golden ratio).
constexpr uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15ull;

// The SplitMix64 output function (finalisation mix), wrapping 64-bit.
inline uint64_t splitmix64_mix(uint64_t z) {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z;
}

// One SplitMix64 step: advance the state by gamma, return the mixed value.
inline uint64_t splitmix64_next(uint64_t& state) {
    state += kSplitMixGamma;
    return splitmix64_mix(state);
}

// A per-class instance seed from the class's construction count n and a salt:
// mix(((n gamma) xor salt) + gamma).
inline uint64_t counter_instance_seed(uint64_t n, uint64_t salt) {
    return splitmix64_mix(((n * kSplitMixGamma) ^ salt) + kSplitMixGamma);
}

// xoshiro128+: output word 0 + word 3, then the standard step (shift 9,
// rotation 11).
struct Xoshiro128Plus {
    uint32_t s[4] = {1u, 0u, 0u, 0u};

    uint32_t next() {
        const uint32_t r = s[0] + s[3];
        const uint32_t t = s[1] << 9;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = (s[3] << 11) | (s[3] >> 21);
        return r;
    }

    bool all_zero() const { return (s[0] | s[1] | s[2] | s[3]) == 0u; }
};

// Voice v's stream from a class seed: word j is output v + j + 2 of the
// SplitMix64 stream that starts at the seed; an all-zero state gets word 0 = 1.
inline void seed_voice_stream(Xoshiro128Plus& g, uint64_t seed, int v) {
    for (int j = 0; j < 4; ++j)
        g.s[j] = static_cast<uint32_t>(splitmix64_mix(seed + static_cast<uint64_t>(v + j + 2) * kSplitMixGamma));
    if (g.all_zero()) g.s[0] = 1u;
}

// [-1, 1) from the upper 23 bits of r: a float in [2, 4) minus 3.
inline float rand_bipolar_mantissa(uint32_t r) {
    const uint32_t bits = 0x40000000u | (r >> 9);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f - 3.0f;
}

// [0, 1) from the upper 23 bits of r: a float in [1, 2) minus 1.
inline float rand_unipolar_mantissa(uint32_t r) {
    const uint32_t bits = 0x3F800000u | (r >> 9);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f - 1.0f;
}

// [0, 1) from the upper 24 bits of r, in steps of 2^-24.
inline float rand_unipolar24(uint32_t r) { return static_cast<float>(r >> 8) * (1.0f / 16777216.0f); }

// +1 when bit 8 of r is set, else -1.
inline float rand_sign_bit8(uint32_t r) { return (r & 0x100u) ? 1.0f : -1.0f; }

// [-1, 1) from the low 31 bits of a xorshift state.
inline float xorshift_bipolar31(uint32_t x) {
    return static_cast<float>(x & 0x7FFFFFFFu) * (1.0f / 1073741824.0f) - 1.0f;
}

// One 32-bit xorshift step (13, 17, 5) of a state, returned.
inline uint32_t xorshift32_next(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}
// The same step made on the state in place; returns the new state.
inline uint32_t xorshift32_step(uint32_t& x) { return x = xorshift32_next(x); }

}  // namespace tovra
