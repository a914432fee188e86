/*
 * Turns per-voice random words into audio for one of eight noise modes, a block at a time. process
 * advances the smoothed parameters once per frame into shared rows, then hands the awake voices to
 * one of two renderers: the filtered colours go through render_spectral in groups of eight, with
 * leftovers singly, and the rest through render_texture voice by voice. The rows must be filled
 * before either renderer runs, and the next block overwrites them. Generator, filter and clock
 * state persists per voice between blocks; panic rebuilds it from seed_ and lfsr_start_, so the
 * constructor computes those two first.
 */
#include "modules/oscillators/texture_noise.h"

#include <algorithm>
#include <cmath>

#include "dsp/param_values.h"
#include "dsp/random.h"
#include "modules/oscillators/osc_common.h"
#include "node_factory.h"

namespace tovra {

uint32_t g_noise_instance_seq = 0;

namespace {

// The class constant of the seed salt; the type id rides in bits 40 and up.
constexpr uint64_t kSaltBase = 0x7E47C0DE5EED1A5Eull;
constexpr uint64_t kSalt = kSaltBase ^ (uint64_t{312} << 40);

// Pink poles (2 pi x 6 Hz ... 11 kHz) and their weights.
constexpr float kPinkC[7] = {37.699112f, 131.88783f, 461.40067f, 1614.1798f, 5647.0986f, 19756.0f, 69115.04f};
// Each weight is its pole's gain at DC, because update_coefficients scales it by 1 - k.
constexpr float kPinkW[7] = {1.3673885f, 0.4821401f, 0.2210188f, 0.1299388f, 0.0595722f, 0.041434f, 0.0115479f};
constexpr float kBrownC = 50.265484f;  // 2 pi x 8 Hz

// Rows of per-frame values, shared by every instance: the engine renders one
// module at a time on one thread.
float row_g[kMaxFrames];
float row_grit[kMaxFrames];
float row_gmd[kMaxFrames];
// Unmodulated clock rate in hertz for Decimated and LFSR, zero in the other texture modes.
float row_x[kMaxFrames];
float row_gm[kMaxFrames];

// One step of xoshiro128+. The sum is taken before the state moves, and a state of four zero words
// would return zero forever.
inline uint32_t next(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    const uint32_t r = a + d;
    const uint32_t t = b << 9;
    c ^= a;
    d ^= b;
    b ^= c;
    a ^= d;
    c ^= t;
    d = (d << 11) | (d >> 21);
    return r;
}

// Shifts right and feeds the parity of bits 0, 2, 3 and 5 into bit 15: 0xACE1 has bits 0 and 5
// set, parity 0, and becomes 0x5670. Zero maps to itself, so a register must never start there.
inline uint16_t lfsr_step(uint16_t r) {
    const uint16_t bit = (r ^ (r >> 2) ^ (r >> 3) ^ (r >> 5)) & 1u;
    return static_cast<uint16_t>((r >> 1) | (bit << 15));
}

}  // namespace

LFSRNoise::LFSRNoise() {
    osc::touch_zero_row();
    type_id = 312;
    is_poly = true;
    // Touch the shared rows here, on the application thread.
    for (int i = 0; i < kMaxFrames; ++i) row_g[i] = row_grit[i] = row_gmd[i] = row_x[i] = row_gm[i] = 0.0f;
    const uint64_t n = ++g_noise_instance_seq;
    seed_ = splitmix64_mix(((n * kSplitMixGamma) ^ kSalt) + kSplitMixGamma);
    lfsr_start_[0] = 0xACE1;
    for (int v = 1; v < kMaxVoices; ++v) {
        uint16_t x = static_cast<uint16_t>(
            splitmix64_mix((seed_ ^ 0xA55A5AA5F00DF00Dull) + static_cast<uint64_t>(v) * kSplitMixGamma));
        // A zero start would leave the register stuck; the | 1 makes the substitute nonzero for
        // any voice.
        if (x == 0) x = static_cast<uint16_t>((0x9E37u * static_cast<uint32_t>(v)) | 1u);
        lfsr_start_[v] = x;
    }
    panic();
}

void LFSRNoise::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: mode_ = param_truncate(value); break;
        case 1: gain_.set(value); break;
        case 2: grit_.set(std::clamp(value, 0.0f, 1.0f)); break;
        case 3: grit_depth_.set(std::clamp(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

void LFSRNoise::reseed_all() {
    for (int v = 0; v < kMaxVoices; ++v) {
        // Each word depends only on seed_ and v + k, so a repeated call restores the same streams.
        auto word = [&](int k) {
            return static_cast<uint32_t>(splitmix64_mix(seed_ + static_cast<uint64_t>(v + k) * kSplitMixGamma));
        };
        s0_[v] = word(2);
        s1_[v] = word(3);
        s2_[v] = word(4);
        s3_[v] = word(5);
        if ((s0_[v] | s1_[v] | s2_[v] | s3_[v]) == 0u) s0_[v] = 1u;
    }
}

void LFSRNoise::panic() {
    reseed_all();
    for (int v = 0; v < kMaxVoices; ++v) {
        phase_[v] = 0.0f;
        lfsr_[v] = lfsr_start_[v];
        held_[v] = 0.0f;
        // Must follow reseed_all, since it draws the first Velvet impulse from the fresh
        // generator; one word supplies both place and sign.
        const uint32_t r = next(s0_[v], s1_[v], s2_[v], s3_[v]);
        impulse_pos_[v] = rand_unipolar_mantissa(r);
        impulse_sign_[v] = rand_sign_bit8(r);
        armed_[v] = true;
        for (int k = 0; k < 7; ++k) pink_[k][v] = 0.0f;
        prev_white_[v] = brown_[v] = prev_pink_[v] = 0.0f;
    }
}

// Cached by sample rate; coef_sr_ starts at -1, which no valid rate equals, so the first spectral
// block computes the set.
void LFSRNoise::update_coefficients(float sr) {
    if (sr == coef_sr_) return;
    for (int k = 0; k < 7; ++k) {
        k_[k] = std::exp(-kPinkC[k] / sr);
        g_[k] = (1.0f - k_[k]) * kPinkW[k];
    }
    kb_ = std::exp(-kBrownC / sr);
    // Keeps Brown at the power of its white input: at 48 kHz kb_ is about 0.99895 and sb_ about
    // 0.0457.
    sb_ = std::sqrt(1.0f - kb_ * kb_);
    coef_sr_ = sr;
}

// N voices side by side, one lane each, with the same formulas per lane.
template <int N>
void LFSRNoise::render_spectral(const int* voices, int frames, int mode) {
    // The state is worked on in local lanes and must be stored back after the last frame, or the
    // next block would repeat this one's noise.
    uint32_t a[N], b[N], c[N], d[N];
    float p[7][N], pw[N], br[N], pp[N], w[N], val[N];
    for (int l = 0; l < N; ++l) {
        const int v = voices[l];
        a[l] = s0_[v], b[l] = s1_[v], c[l] = s2_[v], d[l] = s3_[v];
        for (int k = 0; k < 7; ++k) p[k][l] = pink_[k][v];
        pw[l] = prev_white_[v], br[l] = brown_[v], pp[l] = prev_pink_[v];
    }
    for (int i = 0; i < frames; ++i) {
        for (int l = 0; l < N; ++l) w[l] = rand_bipolar_mantissa(next(a[l], b[l], c[l], d[l]));
        if (mode == kWhite) {
            for (int l = 0; l < N; ++l) val[l] = w[l];
        } else if (mode == kBrown) {
            for (int l = 0; l < N; ++l) val[l] = br[l] = kb_ * br[l] + sb_ * w[l];
        } else {
            float sum[N];
            for (int l = 0; l < N; ++l) sum[l] = 0.0f;
            for (int k = 0; k < 7; ++k) {
                const float kk = k_[k], gk = g_[k];
                for (int l = 0; l < N; ++l) {
                    p[k][l] = kk * p[k][l] + gk * w[l];
                    sum[l] += p[k][l];
                }
            }
            for (int l = 0; l < N; ++l) {
                const float pink = sum[l] + 0.0080598f * w[l] + 0.00516905f * (w[l] + pw[l]);
                pw[l] = w[l];
                if (mode == kPink) {
                    val[l] = 10.490596f * pink;
                } else {
                    // Blue is the frame-to-frame difference of pink, which tilts the falling
                    // spectrum upwards.
                    val[l] = 17.684977f * (pink - pp[l]);
                    pp[l] = pink;
                }
            }
        }
        for (int l = 0; l < N; ++l) out(0, voices[l])[i] = row_gm[i] * val[l];
    }
    for (int l = 0; l < N; ++l) {
        const int v = voices[l];
        s0_[v] = a[l], s1_[v] = b[l], s2_[v] = c[l], s3_[v] = d[l];
        for (int k = 0; k < 7; ++k) pink_[k][v] = p[k][l];
        prev_white_[v] = pw[l], brown_[v] = br[l], prev_pink_[v] = pp[l];
    }
}

void LFSRNoise::render_texture(int v, int frames, int mode, float sr) {
    const float* grit_mod = osc::inlet(this, 0, v);
    float* o = out(0, v);
    uint32_t &a = s0_[v], &b = s1_[v], &c = s2_[v], &d = s3_[v];
    float phase = phase_[v];
    const float inv_sr = 1.0f / sr;
    for (int i = 0; i < frames; ++i) {
        const float m = osc::input(grit_mod[i]);
        const float R = row_grit[i], D = row_gmd[i];
        float value = 0.0f;
        switch (mode) {
            case kCrackle: {
                const float dens = std::clamp(R + m * D, 0.0f, 1.0f);
                // Chance of an impulse in this frame, from a rate that grows with the square of
                // density: 0.5 gives 500 per second, about 0.0104 per frame at 48 kHz.
                const float prob = dens * dens * 2000.0f * inv_sr;
                if (rand_unipolar24(next(a, b, c, d)) < prob) value = 0.15f * rand_bipolar_mantissa(next(a, b, c, d));
                break;
            }
            case kDecimated: {
                // Capping the clock at sr limits the step to one period per frame, so a single
                // subtraction is enough to wrap the phase.
                phase += std::clamp(row_x[i] + 20000.0f * m * D, 100.0f, sr) * inv_sr;
                if (phase >= 1.0f) {
                    phase -= 1.0f;
                    held_[v] = rand_bipolar_mantissa(next(a, b, c, d));
                }
                value = 0.15f * held_[v];
                break;
            }
            case kLfsr: {
                phase += std::clamp(row_x[i] + 10000.0f * m * D, 0.1f, 0.5f * sr) * inv_sr;
                if (phase >= 1.0f) {
                    phase -= 1.0f;
                    lfsr_[v] = lfsr_step(lfsr_[v]);
                    // Maps the register to -1..1; 0x5670 (22128) gives about -0.325.
                    held_[v] = 2.0f * static_cast<float>(lfsr_[v]) / 65535.0f - 1.0f;
                }
                value = 0.15f * held_[v];
                break;
            }
            default: {  // Velvet: one impulse at a random place in every period
                const float dens = R + m * D;
                // The floor of 5 periods per second meets the linear law at density 0.001, so
                // there is no jump, and negative modulation cannot stop the clock.
                const float rate = dens < 0.001f ? 5.0f : 5000.0f * std::min(dens, 1.0f);
                phase += rate * inv_sr;
                // Tested before the wrap so that an impulse placed late in the period still fires
                // when the same step carries the phase past 1.
                if (armed_[v] && phase >= impulse_pos_[v]) {
                    armed_[v] = false;
                    value = 0.15f * impulse_sign_[v];
                }
                if (phase >= 1.0f) {
                    phase -= 1.0f;
                    const uint32_t r = next(a, b, c, d);
                    impulse_pos_[v] = rand_unipolar_mantissa(r);
                    impulse_sign_[v] = rand_sign_bit8(r);
                    armed_[v] = true;
                }
                break;
            }
        }
        o[i] = row_g[i] * value;
    }
    phase_[v] = phase;
}

void LFSRNoise::process(int frames, float sr) {
    // The frame limit protects the fixed-size rows, and the negated comparison also rejects a NaN
    // rate. Nothing advances on this return.
    if (frames < 1 || frames > kMaxFrames || !(sr > 0.0f) || !osc::has_output(this, 0)) return;
    int list[kMaxVoices];
    int count = 0;
    const int voices = voice_count();
    for (int v = 0; v < voices; ++v)
        if (awake(v)) list[count++] = v;
    const int mode = mode_;
    osc::prepare_smoothers({&gain_, &grit_, &grit_depth_}, sr);
    if (mode == kWhite || mode == kPink || mode == kBrown || mode == kBlue) {
        update_coefficients(sr);
        // Filled even with no voice awake, so the gain keeps gliding. Grit and its depth are not
        // advanced on this path.
        for (int i = 0; i < frames; ++i) row_gm[i] = gain_.advance() * 0.15f;
        int k = 0;
        // Eleven awake voices make one pass of eight and three single ones.
        for (; k + 8 <= count; k += 8) render_spectral<8>(list + k, frames, mode);
        for (; k < count; ++k) render_spectral<1>(list + k, frames, mode);
        return;
    }
    for (int i = 0; i < frames; ++i) {
        row_g[i] = gain_.advance();
        row_grit[i] = grit_.advance();
        row_gmd[i] = grit_depth_.advance();
        // Grit 0.1 at 48 kHz gives 4890 Hz for Decimated and 2009 Hz for LFSR; the inlet's share
        // is added per voice in render_texture.
        row_x[i] = mode == kDecimated ? 100.0f + row_grit[i] * (sr - 100.0f)
                   : mode == kLfsr    ? 10.0f + row_grit[i] * 19990.0f
                                      : 0.0f;
    }
    for (int k = 0; k < count; ++k) render_texture(list[k], frames, mode, sr);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(LFSRNoise) { return new LFSRNoise(); }
