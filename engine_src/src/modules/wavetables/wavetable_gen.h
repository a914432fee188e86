// The building blocks of the Tovra Wavetable table: 76 single-cycle waves,
// the morph of five anchors into 100 frames, 32 frame shapers, 28 crossfades
// of two tables and the frame normalisation. Pure functions of their
// arguments but for the work buffers and noise state they are handed.
#pragma once

#include <cstdint>

namespace tovra::wt {

constexpr int kFrameSize = 2048;
constexpr int kFrameCount = 100;
constexpr int kTableSize = kFrameSize * kFrameCount;
constexpr int kWaveCount = 76;
constexpr int kShaperCount = 32;
constexpr int kCrossfadeCount = 28;

// 32-bit xorshift: the instance's noise for the noise waves and crossfades.
struct Noise {
    uint32_t s = 0x1234ABCDu;
    uint32_t step() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    float uniform() { return static_cast<float>(step()) * 2.3283064e-10f; }
    float bipolar() { return 2.0f * uniform() - 1.0f; }
};

// The seed of an instance: its address folded to 32 bits, then three steps.
uint32_t instance_seed(const void* instance, uint32_t salt = 0x9E3779B9u);

// Work buffers and noise of one renderer; one render at a time uses them.
struct Workspace {
    Noise noise;
    float copy[kFrameSize];
    float stutter[kFrameSize];
    float anchors[5][kFrameSize];
};

// e^(-h/36) for h clamped to [0, 36], from a table built once per process.
float bl_roll(int harmonic);

// Removes the mean; divides by the peak when it exceeds 0.0001.
void normalize_frame(float* frame);
// Wave `index` (above 75: a sine) into frame; the noise waves draw from noise.
void generate_wave(int index, float* frame, Noise& noise);
// Five anchors morphed into 100 frames (four segments of 25, anchors exact).
void morph_wave_sequence(const int32_t anchors[5], float* table, Workspace& ws);
// Shaper `index` in place (0 and indices outside 0..31: unchanged).
void apply_shaper(float* frame, int index, Workspace& ws);
// Crossfade `mode` of frame f of the two tables into out, t = f / 99.
void apply_crossfade(const float* w1, const float* w2, float* out, float t, int f, int mode, Workspace& ws);

}  // namespace tovra::wt
