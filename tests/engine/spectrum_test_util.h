// Measurement helpers for the sound-source tests: windowed magnitude spectra
// through FFTW3 (single precision), the peak frequency with parabolic
// interpolation, and the energy left outside the harmonics of a pitch.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace tovra::test {

// Four-term Blackman-Harris window of n points.
inline std::vector<float> blackman_harris(size_t n) {
    std::vector<float> w(n);
    const double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    for (size_t i = 0; i < n; ++i) {
        const double x = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1);
        w[i] = static_cast<float>(a0 - a1 * std::cos(x) + a2 * std::cos(2 * x) - a3 * std::cos(3 * x));
    }
    return w;
}

// Power spectrum (|X|^2, bins 0..n/2) of x under a Blackman-Harris window.
inline std::vector<double> power_spectrum(const std::vector<float>& x) {
    static std::mutex planner;  // FFTW's planner is not thread-safe
    const size_t n = x.size();
    const std::vector<float> w = blackman_harris(n);
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan;
    {
        std::lock_guard<std::mutex> lock(planner);
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
    }
    for (size_t i = 0; i < n; ++i) in[i] = x[i] * w[i];
    fftwf_execute(plan);
    std::vector<double> p(n / 2 + 1);
    for (size_t k = 0; k < p.size(); ++k)
        p[k] = static_cast<double>(out[k][0]) * out[k][0] + static_cast<double>(out[k][1]) * out[k][1];
    {
        std::lock_guard<std::mutex> lock(planner);
        fftwf_destroy_plan(plan);
    }
    fftwf_free(in);
    fftwf_free(out);
    return p;
}

// Frequency in Hz of the strongest bin at or above min_hz, refined by a
// parabola through the log magnitudes of its neighbours.
inline double peak_frequency(const std::vector<float>& x, double sample_rate, double min_hz = 20.0) {
    const std::vector<double> p = power_spectrum(x);
    const double bin_hz = sample_rate / static_cast<double>(x.size());
    size_t start = std::max<size_t>(1, static_cast<size_t>(min_hz / bin_hz));
    size_t best = start;
    for (size_t k = start; k + 1 < p.size(); ++k)
        if (p[k] > p[best]) best = k;
    double delta = 0.0;
    if (best > 0 && best + 1 < p.size()) {
        const double a = std::log(p[best - 1] + 1e-30), b = std::log(p[best] + 1e-30),
                     c = std::log(p[best + 1] + 1e-30);
        const double d = a - 2.0 * b + c;
        if (d != 0.0) delta = 0.5 * (a - c) / d;
    }
    return (static_cast<double>(best) + delta) * bin_hz;
}

// Cents from reference_hz to hz.
inline double cents(double hz, double reference_hz) { return 1200.0 * std::log2(hz / reference_hz); }

// Energy outside +-guard_bins of every harmonic of f0 (below Nyquist),
// relative to the total, in dB.
inline double inharmonic_energy_db(const std::vector<float>& x, double sample_rate, double f0,
                                   int guard_bins = 6) {
    const std::vector<double> p = power_spectrum(x);
    const double bin_hz = sample_rate / static_cast<double>(x.size());
    std::vector<bool> near(p.size(), false);
    for (double h = f0; h < sample_rate * 0.5; h += f0) {
        const long c = std::lround(h / bin_hz);
        for (long k = c - guard_bins; k <= c + guard_bins; ++k)
            if (k >= 0 && k < static_cast<long>(p.size())) near[static_cast<size_t>(k)] = true;
    }
    double outside = 0.0, total = 0.0;
    for (size_t k = 1; k < p.size(); ++k) {
        total += p[k];
        if (!near[k]) outside += p[k];
    }
    return 10.0 * std::log10((outside + 1e-30) / (total + 1e-30));
}

// Amplitude of the hz component of x, correlated over the whole cycles that
// fit between `from` and the end of x.
inline double tone_amplitude(const std::vector<float>& x, size_t from, double hz, double sample_rate) {
    const double per = sample_rate / hz;
    const size_t n = static_cast<size_t>(std::floor(static_cast<double>(x.size() - from) / per) * per);
    const size_t start = x.size() - n;
    double c = 0.0, s = 0.0;
    for (size_t i = start; i < x.size(); ++i) {
        const double ph = 2.0 * M_PI * hz * static_cast<double>(i) / sample_rate;
        c += x[i] * std::cos(ph);
        s += x[i] * std::sin(ph);
    }
    return n ? 2.0 * std::sqrt(c * c + s * s) / static_cast<double>(n) : 0.0;
}

}  // namespace tovra::test
