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

const RealFft* RealFft::get(int n) {
    if (n < 16 || n > 65536 || (n & (n - 1)) != 0) return nullptr;
    int log2n = 0;
    while ((1 << log2n) < n) ++log2n;
    static std::array<const RealFft*, 17> plans{};  // kept for the life of the process
    std::lock_guard<std::mutex> lock(fft_planner_mutex());
    if (!plans[log2n]) plans[log2n] = new RealFft(n);
    return plans[log2n];
}

void RealFft::forward(float* in, fftwf_complex* out) const { fftwf_execute_dft_r2c(plan_, in, out); }

RealInverseFft::RealInverseFft(int n) : n_(n) {
    FftComplex in = fft_alloc_complex(static_cast<size_t>(n / 2 + 1));
    FftReal out = fft_alloc_real(static_cast<size_t>(n));
    plan_ = fftwf_plan_dft_c2r_1d(n, in.get(), out.get(), FFTW_ESTIMATE);
}

const RealInverseFft* RealInverseFft::get(int n) {
    if (n < 16 || n > 262144 || (n & (n - 1)) != 0) return nullptr;
    int log2n = 0;
    while ((1 << log2n) < n) ++log2n;
    static std::array<const RealInverseFft*, 19> plans{};  // kept for the life of the process
    std::lock_guard<std::mutex> lock(fft_planner_mutex());
    if (!plans[log2n]) plans[log2n] = new RealInverseFft(n);
    return plans[log2n];
}

void RealInverseFft::backward(fftwf_complex* in, float* out) const { fftwf_execute_dft_c2r(plan_, in, out); }

}  // namespace tovra
