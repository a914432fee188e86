// The table renderer of Vedari Rez: a harmonic profile becomes a magnitude
// spectrum of Gaussian bands, every bin gets a random phase, and one inverse
// real FFT per channel gives a seamless looping table (left and right share
// the magnitudes and differ in phases).
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/fft.h"

namespace tovra {

constexpr int kPadTableSize = 262144;
constexpr int kPadHarmonics = 63;

struct PadRenderParams {
    int profile = 2;          // 0 Saw, 1 Odd, 2 Choir, 3 Bright, 4 Dark
    float bandwidth = 40.0f;  // cents
    float bw_scale = 1.0f;
    float stretch = 0.0f;
    float sample_rate = 0.0f;
};

// One render result, immutable once published.
struct PadTableSet {
    FftReal left;
    FftReal right;
    float sample_rate = 0.0f;
};

// Harmonic amplitude A(n) of a profile, n = 1..63.
float pad_harmonic_amplitude(int profile, int n);

// Renders a table set for p with the render number r (the phases depend on
// the instance seed, r and the channel). Returns null when stop turns true
// before the set is complete (everything it allocated is freed) or when an
// allocation fails. Not for the render thread.
PadTableSet* render_pad_tables(const PadRenderParams& p, uint64_t instance_seed, uint64_t r,
                               const std::atomic<bool>* stop);

}  // namespace tovra
