#include "modules/oscillators/retrig_lanes.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "dsp/cpu_features.h"
#define TOVRA_RETRIG_X86 1
#endif

namespace tovra {
namespace dsp_retrig {

int g_retrig_kernel = 0;
bool g_retrig_even_runs = true;

namespace {

// A group of at most this many voices renders each voice with its frames in
// the vector lanes; a larger group puts one voice in each lane (measured:
// the two cost the same at three voices).
constexpr int kMaxFrameParallelVoices = 2;

// The portable form: the frame-by-frame steps, eight lanes side by side.
void lanes_portable(int waveform, Lane* lanes, int count, int runs, Module* m) {
    for (int l = 0; l < count; ++l) {
        Lane& ln = lanes[l];
        float* out = m->out_buffers + port_offset(0, ln.voice);
        float running = ln.phase;
        for (int r = 0; r < runs; ++r) {
            for (int k = 0; k < 8; ++k) {
                const float p = frac_floor(running + ln.offset);
                out[r * 8 + k] = waveform_value(waveform, p, ln.dt, ln.width, false) * 0.15f;
                running += ln.dt;
            }
            running = running - floor_fast(running);
        }
        ln.phase = running;
    }
}

#ifdef TOVRA_RETRIG_X86

#define TOVRA_AVX2 __attribute__((target("avx2,fma")))

// floor_fast in every lane (both are the exact floor).
TOVRA_AVX2 inline __m256 floor_v(__m256 x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }

TOVRA_AVX2 inline __m256 frac_v(__m256 x) { return _mm256_sub_ps(x, floor_v(x)); }

TOVRA_AVX2 inline __m256 sin_v(__m256 p) {
    const __m256 m = _mm256_set1_ps(12582912.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 r = _mm256_sub_ps(p, _mm256_sub_ps(_mm256_add_ps(p, m), m));
    const __m256 big = _mm256_cmp_ps(_mm256_andnot_ps(sign, r), _mm256_set1_ps(0.25f), _CMP_GT_OQ);
    const __m256 mirrored = _mm256_sub_ps(_mm256_or_ps(_mm256_and_ps(r, sign), _mm256_set1_ps(0.5f)), r);
    r = _mm256_blendv_ps(r, mirrored, big);
    const __m256 y = _mm256_mul_ps(_mm256_set1_ps(kTwoPi), r);
    const __m256 y2 = _mm256_mul_ps(y, y);
    __m256 q = _mm256_fmadd_ps(y2, _mm256_set1_ps(-0.00019515296f), _mm256_set1_ps(0.008332161f));
    q = _mm256_fmadd_ps(y2, q, _mm256_set1_ps(-0.16666655f));
    return _mm256_fmadd_ps(_mm256_mul_ps(y, y2), q, y);
}

TOVRA_AVX2 inline __m256 blep_v(__m256 t, __m256 dt) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 u1 = _mm256_div_ps(t, dt);
    const __m256 b1 = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(two, u1), _mm256_mul_ps(u1, u1)), one);
    const __m256 u2 = _mm256_div_ps(_mm256_sub_ps(t, one), dt);
    const __m256 b2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(u2, u2), _mm256_mul_ps(two, u2)), one);
    const __m256 low = _mm256_cmp_ps(t, dt, _CMP_LT_OQ);
    const __m256 high = _mm256_cmp_ps(t, _mm256_sub_ps(one, dt), _CMP_GT_OQ);
    return _mm256_blendv_ps(_mm256_and_ps(high, b2), b1, low);
}

// kSparse (the saw): a vector none of whose phases lies within dt of the
// cycle's edge, where poly_blep is +0 in every lane, skips the correction
// (x - +0 is x), taken only by the vectors that hold an edge.
template <int W, bool kSparse = false>
TOVRA_AVX2 inline __m256 wave_v(__m256 p, __m256 dt, __m256 w) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    if constexpr (W == kSine) {
        return sin_v(p);
    } else if constexpr (W == kSaw) {
        const __m256 ramp = _mm256_sub_ps(_mm256_mul_ps(two, p), one);
        if constexpr (kSparse) {
            const __m256 near = _mm256_or_ps(_mm256_cmp_ps(p, dt, _CMP_LT_OQ),
                                             _mm256_cmp_ps(p, _mm256_sub_ps(one, dt), _CMP_GT_OQ));
            if (__builtin_expect(_mm256_movemask_ps(near) == 0, 1)) return ramp;
        }
        return _mm256_sub_ps(ramp, blep_v(p, dt));
    } else if constexpr (W == kTriangle) {
        const __m256 s = _mm256_sub_ps(_mm256_mul_ps(two, p), one);
        return _mm256_sub_ps(_mm256_mul_ps(two, _mm256_andnot_ps(_mm256_set1_ps(-0.0f), s)), one);
    } else {
        const __m256 sq = _mm256_blendv_ps(_mm256_set1_ps(-1.0f), one, _mm256_cmp_ps(p, w, _CMP_LT_OQ));
        const __m256 t2 = frac_v(_mm256_sub_ps(_mm256_add_ps(p, one), w));
        return _mm256_sub_ps(_mm256_add_ps(sq, blep_v(p, dt)), blep_v(t2, dt));
    }
}

TOVRA_AVX2 inline void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Up to eight lanes, one voice each: frame k of every lane in one vector,
// transposed to the voices' rows every eight frames.
template <int W, bool kSparse>
TOVRA_AVX2 void lanes_avx2(Lane* lanes, int count, int runs, Module* m) {
    alignas(32) float ph[8], dt[8], off[8], wd[8];
    for (int l = 0; l < 8; ++l) {
        const Lane& ln = lanes[l < count ? l : 0];
        ph[l] = ln.phase;
        dt[l] = ln.dt;
        off[l] = ln.offset;
        wd[l] = ln.width;
    }
    float* rows[8];
    for (int l = 0; l < count; ++l) rows[l] = m->out_buffers + port_offset(0, lanes[l].voice);
    __m256 running = _mm256_load_ps(ph);
    const __m256 vdt = _mm256_load_ps(dt);
    const __m256 voff = _mm256_load_ps(off);
    const __m256 vw = _mm256_load_ps(wd);
    const __m256 gain = _mm256_set1_ps(0.15f);
    for (int r = 0; r < runs; ++r) {
        __m256 y[8];
        for (int k = 0; k < 8; ++k) {
            const __m256 p = frac_v(_mm256_add_ps(running, voff));
            y[k] = _mm256_mul_ps(wave_v<W, kSparse>(p, vdt, vw), gain);
            running = _mm256_add_ps(running, vdt);
        }
        transpose8(y);
        for (int l = 0; l < count; ++l) _mm256_storeu_ps(rows[l] + r * 8, y[l]);
        running = frac_v(running);
    }
    _mm256_store_ps(ph, running);
    for (int l = 0; l < count; ++l) lanes[l].phase = ph[l];
}

// One voice, frames in the vector lanes. The phase of each frame is the
// frame kernel's running sum, which is sequential, so it is added up frame by
// frame first (as scalars, exactly as that kernel does) for a chunk of runs;
// the waveform of each run of eight frames is then one vector.
// Whether the eight sums running += dt of a run all add one same d, and
// which: running lies in a binade [2^(e-1), 2^e), on the grid of its unit u,
// so running + dt rounds to running + d with d the multiple of u nearest dt
// (unless dt lies halfway between two), as long as the sums stay below 2^e.
// The k-th phase of the run is then running + k d exactly. d and the
// binade's end are kept for the binade last asked about.
struct EvenRun {
    uint32_t binade = 0;  // exponent field of the binade; 0 for none yet
    bool even = false;
    float d = 0.0f;
    float top = 0.0f;  // 2^e
};

inline float float_of_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

inline bool even_run(float running, float dt, EvenRun& er) {
    uint32_t bits;
    std::memcpy(&bits, &running, sizeof bits);
    const uint32_t ex = bits >> 23;  // with the sign: a negative phase has none
    // (u and dt / u as normal floats; the phases of a run below 2^-100 or
    // from 2^126 up take the sums.)
    if (ex < 27 || ex > 252) return false;
    if (ex != er.binade) {
        er.binade = ex;
        const float u = float_of_bits((ex - 23) << 23);
        const float r = dt * float_of_bits((277 - ex) << 23);  // dt / u, exact: a power of two
        const float j = std::nearbyint(r);
        er.even = r < 0x1p20f && std::fabs(r - j) != 0.5f;
        er.d = j * u;
        er.top = float_of_bits((ex + 1) << 23);
    }
    return er.even && running + 8.0f * er.d < er.top;
}

template <int W, bool kSparse>
TOVRA_AVX2 void voice_avx2(Lane& ln, int runs, Module* m) {
    float* out = m->out_buffers + port_offset(0, ln.voice);
    const float dt = ln.dt;
    const __m256 vdt = _mm256_set1_ps(dt);
    const __m256 voff = _mm256_set1_ps(ln.offset);
    const __m256 vw = _mm256_set1_ps(ln.width);
    const __m256 gain = _mm256_set1_ps(0.15f);
    constexpr int kChunkRuns = 8;
    alignas(32) float ph[kChunkRuns * 8];
    const __m256 frame = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    EvenRun er;
    float running = ln.phase;
    for (int r0 = 0; r0 < runs; r0 += kChunkRuns) {
        const int nr = runs - r0 < kChunkRuns ? runs - r0 : kChunkRuns;
        for (int r = 0; r < nr; ++r) {
            if (g_retrig_even_runs && even_run(running, dt, er)) {
                const __m256 d = _mm256_set1_ps(er.d);
                _mm256_store_ps(ph + r * 8, _mm256_add_ps(_mm256_set1_ps(running), _mm256_mul_ps(frame, d)));
                running = running + 8.0f * er.d;
            } else {
                for (int k = 0; k < 8; ++k) {
                    ph[r * 8 + k] = running;
                    running += dt;
                }
            }
            running = running - std::floor(running);  // floor_fast, as one instruction
        }
        for (int r = 0; r < nr; ++r) {
            const __m256 p = frac_v(_mm256_add_ps(_mm256_load_ps(ph + r * 8), voff));
            _mm256_storeu_ps(out + (r0 + r) * 8, _mm256_mul_ps(wave_v<W, kSparse>(p, vdt, vw), gain));
        }
    }
    ln.phase = running;
}

// The saw skips the correction of vectors with no edge in them when at most
// this share of the vectors is expected to hold one: a vector of one frame
// of each lane about sum(2 dt), one of eight frames of one voice about 10 dt
// (measured: below it the branch is the cheaper, above the correction of
// every vector).
constexpr float kSparseEdges = 0.125f;

template <int W>
TOVRA_AVX2 void render_avx2(Lane* lanes, int count, int runs, Module* m) {
    for (int first = 0; first < count; first += 8) {
        const int n = count - first < 8 ? count - first : 8;
        if (n <= kMaxFrameParallelVoices) {
            for (int l = 0; l < n; ++l) {
                Lane& ln = lanes[first + l];
                if (W == kSaw && 10.0f * ln.dt <= kSparseEdges) voice_avx2<W, true>(ln, runs, m);
                else voice_avx2<W, false>(ln, runs, m);
            }
        } else {
            float edges = 0.0f;
            for (int l = 0; l < n; ++l) edges += 2.0f * lanes[first + l].dt;
            if (W == kSaw && edges <= kSparseEdges) lanes_avx2<W, true>(lanes + first, n, runs, m);
            else lanes_avx2<W, false>(lanes + first, n, runs, m);
        }
    }
}

bool have_avx2() { return cpu_has_avx2_fma(); }

[[maybe_unused]] const bool g_cpu_probed = have_avx2();

#endif

}  // namespace

void render_lanes(int waveform, Lane* lanes, int count, int runs, Module* m) {
#ifdef TOVRA_RETRIG_X86
    if (g_retrig_kernel == 0 && have_avx2()) {
        switch (waveform) {
            case kSine: render_avx2<kSine>(lanes, count, runs, m); break;
            case kSaw: render_avx2<kSaw>(lanes, count, runs, m); break;
            case kTriangle: render_avx2<kTriangle>(lanes, count, runs, m); break;
            default: render_avx2<kPulse>(lanes, count, runs, m); break;
        }
        return;
    }
#endif
    lanes_portable(waveform, lanes, count, runs, m);
}

}  // namespace dsp_retrig
}  // namespace tovra
