/*
 * Builds a pair of looping wavetables by spreading each harmonic into a bell-shaped band of FFT
 * bins, giving the bins random phases and transforming back. Both channels share one magnitude
 * spectrum and differ only in their phase seeds, which makes the pair wide yet alike in tone. The
 * result is null if setup fails or a check sees the stop flag set; otherwise the caller owns the
 * set.
 */
#include "modules/synths/pad_table_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "dsp/random.h"

namespace tovra {

namespace {

constexpr int kBins = kPadTableSize / 2;
// exp(-x^2) with x^2 above this adds nothing a float table can hold.
constexpr float kBandCutoff = 14.712806f;

inline float formant(float f, float c, float w) {
    const float x = (f - c) / w;
    return std::exp(-x * x);
}

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// The four xoshiro128+ words from SplitMix64 outputs 1..4 of a state.
Xoshiro128Plus seeded_xoshiro(uint64_t state, uint32_t zero_fix) {
    Xoshiro128Plus g;
    for (uint32_t& w : g.s) w = static_cast<uint32_t>(splitmix64_next(state));
    // An all-zero state would make the generator return zero forever.
    if (g.all_zero()) g.s[0] = zero_fix;
    return g;
}

}  // namespace

float pad_harmonic_amplitude(int profile, int n) {
    if (n < 1) return 0.0f;
    const float fn = static_cast<float>(n);
    switch (profile) {
        case 0: return 1.0f / fn;
        case 1: return (n & 1) ? 1.0f / fn : 0.0f;
        case 3: return 1.0f / std::sqrt(fn);
        case 4: return 1.0f / (fn * fn);
        default: {
            // The formants sit at fixed frequencies and the harmonics are taken from 440 Hz, so
            // harmonic 5 lands on the 2200 Hz peak.
            const float f = 440.0f * fn;
            const float low = f / 3000.0f;
            return (1.0f / fn) *
                   (formant(f, 600.0f, 150.0f) + formant(f, 900.0f, 250.0f) + formant(f, 2200.0f, 200.0f) +
                    formant(f, 2600.0f, 250.0f) + 0.1f * std::exp(-low * low));
        }
    }
}

PadTableSet* render_pad_tables(const PadRenderParams& p, uint64_t instance_seed, uint64_t r,
                               const std::atomic<bool>* stop) {
    const RealInverseFft* ifft = RealInverseFft::get(kPadTableSize);
    if (!ifft || !(p.sample_rate > 0.0f)) return nullptr;
    FftReal mag = fft_alloc_real(kBins);
    FftComplex spectrum = fft_alloc_complex(kBins + 1);
    std::unique_ptr<PadTableSet> set(new PadTableSet());
    set->left = fft_alloc_real(kPadTableSize);
    set->right = fft_alloc_real(kPadTableSize);
    set->sample_rate = p.sample_rate;
    if (!mag || !spectrum || !set->left || !set->right) return nullptr;

    // Both channels share the magnitudes: one accumulation serves the two.
    const double sr = p.sample_rate;
    // Turns cents into a relative width: 100 cents gives 0.0595.
    const double spread = std::exp2(static_cast<double>(p.bandwidth) / 1200.0) - 1.0;
    const double reach = std::sqrt(static_cast<double>(kBandCutoff));
    float* m = mag.get();
    for (int n = 1; n <= kPadHarmonics; ++n) {
        if (stopped(stop)) return nullptr;
        const float a = pad_harmonic_amplitude(p.profile, n);
        if (a == 0.0f) continue;
        // Stretch grows with the harmonic number: 0.1 moves harmonic 10 from 10 to 11.
        const double h = n * (1.0 + 0.1 * p.stretch * n);
        const double fr = 440.0 * h / sr;
        if (fr >= 0.5) continue;
        const double bw = std::pow(h, static_cast<double>(p.bw_scale)) * spread * 440.0 / (2.0 * sr);
        // A width of zero, or NaN, has no usable inverse below.
        if (!(bw > 0.0)) continue;
        // Only the bins within the cut-off can receive anything.
        const int i0 = std::max(0, static_cast<int>(std::floor((fr - reach * bw) * kPadTableSize)) - 1);
        const int i1 = std::min(kBins - 1, static_cast<int>(std::ceil((fr + reach * bw) * kPadTableSize)) + 1);
        const float inv_bw = static_cast<float>(1.0 / bw);
        const float frf = static_cast<float>(fr);
        // Dividing by the width keeps a band's area the same, so a wider band is lower rather than
        // louder.
        const float gain = a * inv_bw;
        constexpr float kInvSize = 1.0f / static_cast<float>(kPadTableSize);
        for (int i = i0; i <= i1; ++i) {
            const float x = (static_cast<float>(i) * kInvSize - frf) * inv_bw;
            const float x2 = x * x;
            if (x2 <= kBandCutoff) m[i] += gain * std::exp(-x2);
        }
    }

    for (int c = 0; c < 2; ++c) {
        // Doubling r leaves the lowest bit free for the channel, so the two channels get different
        // seeds, while the same r and instance seed repeat the same tables.
        Xoshiro128Plus g =
            seeded_xoshiro(((0xC0FFEE0000ull + 2ull * r) | static_cast<uint64_t>(c)) ^ instance_seed, 0xA5A5A5A5u);
        fftwf_complex* s = spectrum.get();
        // The end bins of a real transform carry no phase, so both stay zero, which also keeps a
        // constant offset out of the table.
        s[0][0] = s[0][1] = 0.0f;
        s[kBins][0] = s[kBins][1] = 0.0f;
        for (int k = 1; k < kBins; ++k) {
            const float phi = 6.28318530717958647692f * rand_unipolar24(g.next());
            s[k][0] = m[k] * std::cos(phi);
            s[k][1] = m[k] * std::sin(phi);
        }
        if (stopped(stop)) return nullptr;
        float* table = c == 0 ? set->left.get() : set->right.get();
        ifft->backward(s, table);
        // The floor avoids dividing by zero when no harmonic reached the spectrum.
        float peak = 1e-5f;
        for (int i = 0; i < kPadTableSize; ++i) peak = std::max(peak, std::fabs(table[i]));
        // Leaves the largest sample at about 0.707.
        const float scale = 1.0f / (peak * 1.4142f);
        for (int i = 0; i < kPadTableSize; ++i) table[i] *= scale;
    }
    return set.release();
}

}  // namespace tovra
