#include "dsp/fft.h"

#include <array>
#include <cstring>

namespace tovra {

std::mutex& fft_planner_mutex() {
    static std::mutex m;
    return m;
}

FftReal fft_alloc_real(size_t n) {
    FftReal p(fftwf_alloc_real(n));
    if (p) std::memset(p.get(), 0, sizeof(float) * n);
    return p;
}

FftComplex fft_alloc_complex(size_t n) {
    FftComplex p(fftwf_alloc_complex(n));
    if (p) std::memset(p.get(), 0, sizeof(fftwf_complex) * n);
    return p;
}

RealFft::RealFft(int n) : n_(n) {
    // Planned out of place on aligned scratch, as every caller runs it.
    FftReal in = fft_alloc_real(static_cast<size_t>(n));
    FftComplex out = fft_alloc_complex(static_cast<size_t>(n / 2 + 1));
    plan_ = fftwf_plan_dft_r2c_1d(n, in.get(), out.get(), FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
}

namespace {

// The plan of n points from a per-size table kept for the life of the
// process, made on first use under the planner mutex; null for a size that
// is not a power of two from 16 to 2^(N-1).
template <class Plan, size_t N, class Make>
const Plan* cached_plan(std::array<const Plan*, N>& plans, int n, Make make) {
    if (n < 16 || n > (1 << (N - 1)) || (n & (n - 1)) != 0) return nullptr;
    int log2n = 0;
    while ((1 << log2n) < n) ++log2n;
    std::lock_guard<std::mutex> lock(fft_planner_mutex());
    if (!plans[log2n]) plans[log2n] = make();
    return plans[log2n];
}

}  // namespace

const RealFft* RealFft::get(int n) {
    static std::array<const RealFft*, 17> plans{};
    return cached_plan(plans, n, [n] { return new RealFft(n); });
}

void RealFft::forward(float* in, fftwf_complex* out) const { fftwf_execute_dft_r2c(plan_, in, out); }

RealInverseFft::RealInverseFft(int n) : n_(n) {
    FftComplex in = fft_alloc_complex(static_cast<size_t>(n / 2 + 1));
    FftReal out = fft_alloc_real(static_cast<size_t>(n));
    plan_ = fftwf_plan_dft_c2r_1d(n, in.get(), out.get(), FFTW_ESTIMATE);
}

const RealInverseFft* RealInverseFft::get(int n) {
    static std::array<const RealInverseFft*, 19> plans{};  // up to 262144 points
    return cached_plan(plans, n, [n] { return new RealInverseFft(n); });
}

void RealInverseFft::backward(fftwf_complex* in, float* out) const { fftwf_execute_dft_c2r(plan_, in, out); }

ComplexFft::ComplexFft(int n) : n_(n) {
    FftComplex in = fft_alloc_complex(static_cast<size_t>(n));
    FftComplex out = fft_alloc_complex(static_cast<size_t>(n));
    plan_ = fftwf_plan_dft_1d(n, in.get(), out.get(), FFTW_FORWARD, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
}

const ComplexFft* ComplexFft::get(int n) {
    static std::array<const ComplexFft*, 17> plans{};
    return cached_plan(plans, n, [n] { return new ComplexFft(n); });
}

void ComplexFft::forward(fftwf_complex* in, fftwf_complex* out) const { fftwf_execute_dft(plan_, in, out); }

}  // namespace tovra
