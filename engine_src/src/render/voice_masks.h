// Per-voice flags as bit masks (bit v stands for voice v), so that the
// render's bookkeeping over sixteen voices is a few word operations instead
// of a loop per voice. The flags themselves stay one bool (0 or 1) per voice.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__AVX__) || defined(__BMI2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/float8.h"
#include "module.h"

namespace tovra {

using VoiceMask = uint32_t;
static_assert(kMaxVoices == 16, "the masks hold sixteen voices");

// Voices 0 .. n-1.
inline VoiceMask voices_below(int n) { return n >= kMaxVoices ? 0xFFFFu : ((1u << n) - 1u); }

// The mask of sixteen bools.
inline VoiceMask mask_of(const bool* a) {
#if defined(__SSE2__)
    __m128i x;
    std::memcpy(&x, a, sizeof x);
    // A bool is 0 or 1: shifted into each byte's top bit.
    return static_cast<VoiceMask>(_mm_movemask_epi8(_mm_slli_epi16(x, 7)));
#else
    uint64_t lo, hi;
    std::memcpy(&lo, a, sizeof lo);
    std::memcpy(&hi, a + 8, sizeof hi);
    // Byte i (0 or 1) lands on bit 56 + i and nothing carries into those bits.
    constexpr uint64_t kGather = 0x0102040810204080ULL;
    return static_cast<VoiceMask>(((lo * kGather) >> 56) | (((hi * kGather) >> 56) << 8));
#endif
}

typedef uint8_t VoiceBytes __attribute__((vector_size(16)));

inline VoiceBytes load_voices(const bool* a) {
    VoiceBytes x;
    std::memcpy(&x, a, sizeof x);
    return x;
}
inline void store_voices(bool* a, VoiceBytes x) { std::memcpy(a, &x, sizeof x); }

// The mask of sixteen bytes that are each 0 or 1.
inline VoiceMask mask_of_bytes(VoiceBytes x) {
    bool a[kMaxVoices];
    store_voices(a, x);
    return mask_of(a);
}

// Eight bytes, 1 for each set bit of the low eight bits of m and 0 for the others.
inline uint64_t spread8(uint32_t m) {
#if defined(__BMI2__)
    return _pdep_u64(m & 0xFFu, 0x0101010101010101ULL);
#else
    // Byte i keeps bit i of m; adding 0x7F carries a set bit into bit 7
    // and no further.
    const uint64_t picked = (static_cast<uint64_t>(m & 0xFFu) * 0x0101010101010101ULL) & 0x8040201008040201ULL;
    return ((picked + 0x7F7F7F7F7F7F7F7FULL) >> 7) & 0x0101010101010101ULL;
#endif
}

// Sixteen bytes, 0xFF for the voices in m and 0 for the others.
inline VoiceBytes spread_mask(VoiceMask m) {
    typedef uint64_t U2 __attribute__((vector_size(16)));
    const U2 x = {spread8(m) * 0xFFu, spread8(m >> 8) * 0xFFu};
    return (VoiceBytes)x;
}

// a[v] := a[v] or (v in m).
inline void raise_voices(bool* a, VoiceMask m) {
    uint64_t lo, hi;
    std::memcpy(&lo, a, sizeof lo);
    std::memcpy(&hi, a + 8, sizeof hi);
    lo |= spread8(m);
    hi |= spread8(m >> 8);
    std::memcpy(a, &lo, sizeof lo);
    std::memcpy(a + 8, &hi, sizeof hi);
}
// a[v] := (v in m) for the voices in lanes; the others keep their value.
inline void put_voices(bool* a, VoiceMask m, VoiceMask lanes) {
    const VoiceBytes l = spread_mask(lanes);
    store_voices(a, (load_voices(a) & ~l) | (spread_mask(m) & l & 1));
}

// The voices of two eight-lane compares (lanes -1 or 0), voices 0-7 in lo.
inline VoiceMask mask_of_lanes(I8 lo, I8 hi) {
#if defined(__AVX__)
    return static_cast<VoiceMask>(__builtin_ia32_movmskps256((F8)lo)) |
           (static_cast<VoiceMask>(__builtin_ia32_movmskps256((F8)hi)) << 8);
#else
    VoiceMask m = 0;
    for (int v = 0; v < 8; ++v) m |= (lo[v] != 0 ? 1u : 0u) << v | (hi[v] != 0 ? 1u : 0u) << (v + 8);
    return m;
#endif
}

// The voices whose sixteen-bit count is not 0.
inline VoiceMask nonzero_mask(const uint16_t* e) {
    typedef uint16_t U16 __attribute__((vector_size(32)));
    typedef int16_t S16 __attribute__((vector_size(32)));
    U16 x;
    std::memcpy(&x, e, sizeof x);
    const S16 nz = (S16)(x != 0);
#if defined(__SSE2__)
    __m128i lo, hi;
    std::memcpy(&lo, &nz, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&nz) + 16, sizeof hi);
    return static_cast<VoiceMask>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
#else
    VoiceMask m = 0;
    for (int v = 0; v < kMaxVoices; ++v) m |= (nz[v] != 0 ? 1u : 0u) << v;
    return m;
#endif
}

// The voices v of sixteen floats with a[v] < limit, and with a[v] > limit
// (a NaN is neither).
inline VoiceMask below_mask(const float* a, float limit) {
    const F8 l = splat8(limit);
    return mask_of_lanes((I8)(load8(a) < l), (I8)(load8(a + 8) < l));
}
inline VoiceMask above_mask(const float* a, float limit) {
    const F8 l = splat8(limit);
    return mask_of_lanes((I8)(load8(a) > l), (I8)(load8(a + 8) > l));
}

// Eight lanes of int32: -1 for the voices in m (from voice `first` on), 0 for the others.
inline I8 lanes_of(VoiceMask m, int first) {
    const I8 bit = {1, 2, 4, 8, 16, 32, 64, 128};
    const int32_t x = static_cast<int32_t>((m >> first) & 0xFFu);
    return ((I8{} + x) & bit) == bit;
}

inline int voice_count_in(VoiceMask m) { return __builtin_popcount(m); }

}  // namespace tovra
