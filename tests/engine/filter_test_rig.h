// A filter module driven straight through process(): signals fed per port
// and voice, outputs collected per port and voice, plus the measurements the
// filter tests share (tone gain and phase, impulse-response spectra).
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "rig_common.h"

namespace tovra::test {

// Sets the engine polyphony for one scope.
struct Feed {
    int port;
    int voice;
    std::vector<float> signal;  // zeros after its end
};
struct Tap {
    int port;
    int voice;
};

class FilterRig {
public:
    FilterRig(int type, float sr, int awake_voices = 1) : sr_(sr), poly_(std::max(1, awake_voices)) {
        m.reset(create_tovra_node(type));
        m->allocate_ports(16, 16);
        for (int v = 0; v < awake_voices; ++v) awake_of(*m)[v] = true;
    }
    void param(int index, float value) { m->set_param(index, value); }
    // Renders half a second of silence so every smoother reaches its target,
    // then clears the state.
    void settle() {
        render(static_cast<long>(sr_ * 0.5f), {}, {});
        m->panic();
    }
    // Renders `total` frames in blocks; returns one row per tap.
    std::vector<std::vector<float>> render(long total, const std::vector<Feed>& feeds, const std::vector<Tap>& taps,
                                           int block = 256) {
        std::vector<std::vector<float>> out(taps.size(), std::vector<float>(static_cast<size_t>(total)));
        for (long at = 0; at < total; at += block) {
            const int n = static_cast<int>(std::min<long>(block, total - at));
            for (const Feed& f : feeds) {
                float* row = m->in(f.port, f.voice);
                for (int i = 0; i < n; ++i) {
                    const size_t k = static_cast<size_t>(at + i);
                    row[i] = k < f.signal.size() ? f.signal[k] : 0.0f;
                }
            }
            m->process(n, sr_);
            for (size_t t = 0; t < taps.size(); ++t)
                std::copy_n(m->out(taps[t].port, taps[t].voice), n, out[t].begin() + at);
        }
        return out;
    }
    // One input on port 0 of voice 0, one output.
    std::vector<float> run(const std::vector<float>& in, int out_port = 0) {
        return render(static_cast<long>(in.size()), {{0, 0, in}}, {{out_port, 0}})[0];
    }

    std::unique_ptr<Module> m;

private:
    float sr_;
    PolyScope poly_;
};

inline std::vector<float> sine(double hz, double sr, long n, double amp = 1.0) {
    std::vector<float> s(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * i / sr));
    return s;
}

inline std::vector<float> impulse(long n) {
    std::vector<float> s(static_cast<size_t>(n), 0.0f);
    s[0] = 1.0f;
    return s;
}

// Uniform noise in [-amp, amp) from a fixed seed.
inline std::vector<float> noise(long n, uint32_t seed, float amp = 1.0f) {
    std::vector<float> s(static_cast<size_t>(n));
    uint32_t x = seed ? seed : 1u;
    for (auto& v : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = amp * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
    return s;
}

// Complex gain at hz of a tone response: y correlated with the input sine over
// the last `periods` whole periods, at most half of y (the input is sin, so
// phase 0 is in phase).
inline std::complex<double> tone_gain(const std::vector<float>& y, double hz, double sr, int periods = 40) {
    // At most the whole periods in the second half of y (the first half settles).
    const int fit = static_cast<int>(static_cast<double>(y.size()) * 0.5 * hz / sr);
    periods = std::max(1, std::min(periods, fit));
    const long len = static_cast<long>(std::lround(periods * sr / hz));
    const long start = static_cast<long>(y.size()) - len;
    std::complex<double> acc = 0.0;
    for (long i = start; i < static_cast<long>(y.size()); ++i) {
        const double ph = 2.0 * M_PI * hz * i / sr;
        acc += static_cast<double>(y[static_cast<size_t>(i)]) * std::complex<double>(std::sin(ph), std::cos(ph));
    }
    // y = A sin(ph + phi) correlates to (A/2) e^{i phi} per sample.
    return acc * (2.0 / static_cast<double>(len));
}

inline double db(double g) { return 20.0 * std::log10(g); }

// Magnitude response (bins 0..n/2) of an impulse response, no window.
inline std::vector<double> ir_magnitude(const std::vector<float>& h) {
    static std::mutex planner;
    const size_t n = h.size();
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan;
    {
        std::lock_guard<std::mutex> lock(planner);
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
    }
    std::copy(h.begin(), h.end(), in);
    fftwf_execute(plan);
    std::vector<double> mag(n / 2 + 1);
    for (size_t k = 0; k < mag.size(); ++k) mag[k] = std::hypot(double(out[k][0]), double(out[k][1]));
    {
        std::lock_guard<std::mutex> lock(planner);
        fftwf_destroy_plan(plan);
    }
    fftwf_free(in);
    fftwf_free(out);
    return mag;
}

// Frequency of the largest magnitude of an impulse response, parabola-refined.
inline double ir_peak_hz(const std::vector<float>& h, double sr) {
    const std::vector<double> m = ir_magnitude(h);
    size_t best = 1;
    for (size_t k = 1; k + 1 < m.size(); ++k)
        if (m[k] > m[best]) best = k;
    const double a = std::log(m[best - 1] + 1e-30), b = std::log(m[best] + 1e-30), c = std::log(m[best + 1] + 1e-30);
    const double d = a - 2.0 * b + c;
    const double delta = d != 0.0 ? 0.5 * (a - c) / d : 0.0;
    return (static_cast<double>(best) + delta) * sr / static_cast<double>(h.size());
}

// Magnitude at hz, read from the nearest bin of an impulse-response spectrum.
inline double ir_gain_at(const std::vector<double>& mag, double hz, double sr) {
    const size_t n = (mag.size() - 1) * 2;
    const size_t k = static_cast<size_t>(std::lround(hz * static_cast<double>(n) / sr));
    return mag[std::min(k, mag.size() - 1)];
}

inline bool all_bounded(const std::vector<float>& x, float bound = 1.0e6f) {
    for (float v : x)
        if (!std::isfinite(v) || std::fabs(v) > bound) return false;
    return true;
}

}  // namespace tovra::test
