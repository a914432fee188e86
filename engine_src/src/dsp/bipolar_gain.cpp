/*
 * Computes a row of gains in blocks and finishes the remainder with the scalar law.
 * bipolar_gain_row picks a kernel from g_bipolar_gain_kernel and the processor probe. Each kernel
 * evaluates both halves of the law for every lane, selects by the sign of x, and reports through
 * done how far it got. The scalar loop resumes from that index, so it covers the tail as well as
 * the case where no kernel ran.
 */
#include "dsp/bipolar_gain.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "dsp/cpu_features.h"
#define TOVRA_GAIN_X86 1
#endif

namespace tovra {

int g_bipolar_gain_kernel = 0;

namespace {

// 2^r = sum of (r ln 2)^k / k!, k = 0..11, for |r| <= 1/2 (relative error
// below 1e-13, far under the float rounding that follows).
constexpr double kExp2Coef[] = {1.0,
                                0.6931471805599453,
                                0.2402265069591007,
                                0.05550410866482158,
                                0.009618129107628477,
                                0.0013333558146428443,
                                1.5403530393381608e-4,
                                1.525273380405984e-5,
                                1.3215486790144307e-6,
                                1.0178086009239699e-7,
                                7.054911620801123e-9,
                                4.445538271870811e-10};
constexpr double kLog2Of10 = 3.321928094887362;
// Adding 1.5 x 2^52 rounds to an integer and leaves it in the low mantissa bits.
constexpr double kRoundMagic = 6755399441055744.0;

#ifdef TOVRA_GAIN_X86

#if defined(__SSE2__)
// 10^y in double precision for two lanes.
inline __m128d exp10_pd(__m128d y) {
    const __m128d t = _mm_mul_pd(y, _mm_set1_pd(kLog2Of10));
    const __m128d m = _mm_add_pd(t, _mm_set1_pd(kRoundMagic));
    // Subtracting the magic number again gives the integer n, leaving r = t - n in [-1/2, 1/2].
    // Compiler reassociation such as -ffast-math would cancel the two steps and lose the rounding.
    const __m128d r = _mm_sub_pd(t, _mm_sub_pd(m, _mm_set1_pd(kRoundMagic)));
    __m128d p = _mm_set1_pd(kExp2Coef[11]);
    for (int k = 10; k >= 0; --k) p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(kExp2Coef[k]));
    // The shift moves n from the low bits of m into the exponent field, and adding the bits of 1.0
    // supplies the bias, giving 2^n for n from -1022 to 1023. For x = 1, y = 1.2 and t is about
    // 3.986, so n = 4, r is about -0.014 and the result about 15.85.
    const __m128i e = _mm_add_epi64(_mm_slli_epi64(_mm_castpd_si128(m), 52), _mm_castpd_si128(_mm_set1_pd(1.0)));
    return _mm_mul_pd(p, _mm_castsi128_pd(e));
}

void row_sse2(const float* x, float* g, int n, int& done) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 xv = _mm_loadu_ps(x + i);
        // Multiplies before dividing, as bipolar_gain does, so the float rounding of the exponent
        // matches.
        const __m128 y = _mm_div_ps(_mm_mul_ps(xv, _mm_set1_ps(24.0f)), _mm_set1_ps(20.0f));
        const __m128 lo = _mm_cvtpd_ps(exp10_pd(_mm_cvtps_pd(y)));
        const __m128 hi = _mm_cvtpd_ps(exp10_pd(_mm_cvtps_pd(_mm_movehl_ps(y, y))));
        const __m128 pw = _mm_movelh_ps(lo, hi);
        const __m128 neg = _mm_cmplt_ps(xv, _mm_setzero_ps());
        const __m128 lin = _mm_add_ps(_mm_set1_ps(1.0f), xv);
        // NaN compares false and so takes the power lane, which carries it through.
        _mm_storeu_ps(g + i, _mm_or_ps(_mm_and_ps(neg, lin), _mm_andnot_ps(neg, pw)));
    }
    done = i;
}
#endif

// Enables these instructions per function, so callers must check have_avx2 first.
#define TOVRA_AVX2 __attribute__((target("avx2,fma")))

TOVRA_AVX2 inline __m256d exp10_pd4(__m256d y) {
    const __m256d t = _mm256_mul_pd(y, _mm256_set1_pd(kLog2Of10));
    const __m256d m = _mm256_add_pd(t, _mm256_set1_pd(kRoundMagic));
    const __m256d r = _mm256_sub_pd(t, _mm256_sub_pd(m, _mm256_set1_pd(kRoundMagic)));
    __m256d p = _mm256_set1_pd(kExp2Coef[11]);
    for (int k = 10; k >= 0; --k) p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(kExp2Coef[k]));
    const __m256i e =
        _mm256_add_epi64(_mm256_slli_epi64(_mm256_castpd_si256(m), 52), _mm256_castpd_si256(_mm256_set1_pd(1.0)));
    return _mm256_mul_pd(p, _mm256_castsi256_pd(e));
}

TOVRA_AVX2 void row_avx2(const float* x, float* g, int n, int& done) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 xv = _mm256_loadu_ps(x + i);
        const __m256 y = _mm256_div_ps(_mm256_mul_ps(xv, _mm256_set1_ps(24.0f)), _mm256_set1_ps(20.0f));
        const __m128 lo = _mm256_cvtpd_ps(exp10_pd4(_mm256_cvtps_pd(_mm256_castps256_ps128(y))));
        const __m128 hi = _mm256_cvtpd_ps(exp10_pd4(_mm256_cvtps_pd(_mm256_extractf128_ps(y, 1))));
        const __m256 pw = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
        const __m256 neg = _mm256_cmp_ps(xv, _mm256_setzero_ps(), _CMP_LT_OQ);
        const __m256 lin = _mm256_add_ps(_mm256_set1_ps(1.0f), xv);
        _mm256_storeu_ps(g + i, _mm256_blendv_ps(pw, lin, neg));
    }
    done = i;
}

bool have_avx2() { return cpu_has_avx2_fma(); }

// Runs the probe during static initialisation, before any row is processed.
[[maybe_unused]] const bool g_cpu_probed = have_avx2();

#endif

}  // namespace

void bipolar_gain_row(const float* x, float* g, int n) {
    int i = 0;
#ifdef TOVRA_GAIN_X86
    // Without AVX2, setting 0 falls through to SSE2.
    if (g_bipolar_gain_kernel == 0 && have_avx2()) row_avx2(x, g, n, i);
#if defined(__SSE2__)
    else if (g_bipolar_gain_kernel <= 1) row_sse2(x, g, n, i);
#endif
#endif
    // For n = 13, AVX2 writes 8 values and this loop the last 5.
    for (; i < n; ++i) g[i] = bipolar_gain(x[i]);
}

}  // namespace tovra
