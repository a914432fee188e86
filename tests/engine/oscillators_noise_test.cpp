// Texture Noise: densities and rates of the texture engines at several
// sample rates, the spectral filters' corners in hertz, seeding and the
// eight-lane path.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/oscillators/texture_noise.h"
#include "oscillator_test_rig.h"
#include "spectrum_test_util.h"

using namespace tovra;
using namespace tovra::test;

namespace {

int nonzero(const std::vector<float>& y) {
    int n = 0;
    for (float v : y) n += v != 0.0f;
    return n;
}

int changes(const std::vector<float>& y) {
    int n = 0;
    for (size_t i = 1; i < y.size(); ++i) n += y[i] != y[i - 1];
    return n;
}

// Seconds of voice 0 after the smoothers settled, with Grit Mod held at m.
std::vector<float> texture(const Params& p, float sr, double seconds, float grit_mod = 0.0f) {
    PolyScope poly(1);
    OscRig rig(312, sr, p);
    rig.hold(0, grit_mod);
    rig.skip(static_cast<size_t>(sr / 2));
    return rig.run(static_cast<size_t>(sr * seconds));
}

TEST(TextureNoise, RatesOfTheTextureEnginesHoldAtEverySampleRate) {
    for (float sr : {44100.0f, 48000.0f, 96000.0f}) {
        // Crackle at Grit 1: about 2000 clicks per second (random, +-5 %).
        EXPECT_NEAR(nonzero(texture({{0, 2.0f}, {2, 1.0f}}, sr, 4.0)) / 4.0, 2000.0, 100.0) << sr;
        // Crackle at Grit 0 is silent.
        EXPECT_EQ(nonzero(texture({{0, 2.0f}, {2, 0.0f}}, sr, 1.0)), 0) << sr;
        // Velvet below density 0.001, also pushed negative: 5 impulses per second.
        EXPECT_NEAR(nonzero(texture({{0, 6.0f}, {2, 0.0f}}, sr, 4.0)), 20, 1) << sr;
        EXPECT_NEAR(nonzero(texture({{0, 6.0f}, {2, 0.3f}, {3, 1.0f}}, sr, 4.0, -1.0f)), 20, 1) << sr;
        // Velvet at full density: 5000 per second.
        EXPECT_NEAR(nonzero(texture({{0, 6.0f}, {2, 1.0f}}, sr, 1.0)), 5000, 2) << sr;
        // Decimated at Grit 0: 100 new values per second; at Grit 1 every frame.
        EXPECT_NEAR(changes(texture({{0, 3.0f}, {2, 0.0f}}, sr, 2.0)), 200, 2) << sr;
        const std::vector<float> full = texture({{0, 3.0f}, {2, 1.0f}}, sr, 0.1);
        EXPECT_GE(changes(full), static_cast<int>(full.size()) - 3) << sr;
    }
}

TEST(TextureNoise, WhiteNoiseSpansItsRange) {
    const std::vector<float> y = texture({{0, 7.0f}, {1, 1.0f}}, 48000.0f, 1.0);
    EXPECT_GE(*std::min_element(y.begin(), y.end()), -0.15f);
    EXPECT_LT(*std::max_element(y.begin(), y.end()), 0.15f);
    EXPECT_GT(peak_abs(y), 0.149);
}

// Normalised autocorrelation at a lag in seconds, over 16 voices.
double autocorrelation(int mode, float sr, double lag_s) {
    PolyScope poly(16);
    OscRig rig(312, sr, {{0, float(mode)}});
    rig.skip(static_cast<size_t>(sr));
    const int lag = static_cast<int>(std::lround(lag_s * sr));
    double num = 0.0, den = 0.0;
    std::vector<std::vector<float>> voices(16);
    Module& m = rig.module();
    const int frames = static_cast<int>(sr * 8);
    for (int done = 0; done < frames; done += 4096) {
        const int n = std::min(4096, frames - done);
        m.process(n, sr);
        for (int v = 0; v < 16; ++v) voices[v].insert(voices[v].end(), m.out(0, v), m.out(0, v) + n);
    }
    for (const auto& y : voices) {
        for (size_t i = 0; i + lag < y.size(); ++i) {
            num += double(y[i]) * y[i + lag];
            den += double(y[i]) * y[i];
        }
    }
    return num / den;
}

TEST(TextureNoise, BrownKeepsItsEightHertzCornerAtEveryRate) {
    // A one-pole at 8 Hz: correlation e^(-2 pi 8 t), 0.366 at 20 ms, whatever the rate.
    for (float sr : {44100.0f, 96000.0f}) EXPECT_NEAR(autocorrelation(1, sr, 0.02), 0.366, 0.06) << sr;
    // White noise has none.
    EXPECT_NEAR(autocorrelation(7, 48000.0f, 0.02), 0.0, 0.02);
}

// Power in [lo, hi) Hz over a few seconds of voice 0.
double band_power(const std::vector<double>& p, double bin_hz, double lo, double hi) {
    double sum = 0.0;
    for (size_t k = static_cast<size_t>(lo / bin_hz); k < static_cast<size_t>(hi / bin_hz) && k < p.size(); ++k)
        sum += p[k];
    return sum;
}

TEST(TextureNoise, SpectralColoursHaveTheirSlopes) {
    // Octave bands 200-400 Hz and 6.4-12.8 kHz, five octaves apart, at rates
    // where the corners in hertz matter: white rises 3 dB per octave in band
    // power, pink is flat, blue (the difference of pink) rises about 6 dB per
    // octave, brown falls 3 dB per octave.
    struct Case {
        const char* name;
        float mode;
        double want_db, tolerance;
    };
    for (float sr : {44100.0f, 96000.0f}) {
        for (Case c : {Case{"White", 7.0f, 15.0, 1.5}, Case{"Pink", 5.0f, 0.0, 1.5}, Case{"Blue", 0.0f, 29.5, 1.5},
                       Case{"Brown", 1.0f, -15.0, 3.0}}) {
            const std::vector<float> y = texture({{0, c.mode}}, sr, 4.0);
            const std::vector<double> p = power_spectrum(y);
            const double bin = sr / static_cast<double>(y.size());
            const double db = 10.0 * std::log10(band_power(p, bin, 6400.0, 12800.0) / band_power(p, bin, 200.0, 400.0));
            EXPECT_NEAR(db, c.want_db, c.tolerance) << c.name << " at " << sr;
        }
    }
}

TEST(TextureNoise, SeedsFollowTheCreationOrder) {
    const uint32_t before = g_noise_instance_seq;
    OscRig a(312, 48000.0f), b(312, 48000.0f);
    EXPECT_EQ(g_noise_instance_seq, before + 2);
    const LFSRNoise& na = a.as<LFSRNoise>();
    const LFSRNoise& nb = b.as<LFSRNoise>();
    EXPECT_NE(na.seed(), nb.seed());
    // LFSR voice 0 starts at 0xACE1 in every instance; the other voices differ.
    EXPECT_EQ(na.lfsr_start(0), 0xACE1);
    EXPECT_EQ(nb.lfsr_start(0), 0xACE1);
    EXPECT_NE(na.lfsr_start(1), nb.lfsr_start(1));
    for (int v = 1; v < kMaxVoices; ++v) EXPECT_NE(na.lfsr_start(v), 0) << v;
    PolyScope poly(2);
    for (OscRig* r : {&a, &b}) {
        r->module().set_param(0, 4.0f);
        r->module().set_param(2, 0.5f);
        r->skip(20000);
        r->module().panic();
    }
    EXPECT_EQ(a.run(4096, 256, 0), b.run(4096, 256, 0));
    a.module().panic();
    b.module().panic();
    EXPECT_NE(a.run(4096, 256, 1), b.run(4096, 256, 1));
}

TEST(TextureNoise, ModesOutsideTheListPlayVelvet) {
    OscRig rig(312, 48000.0f, {{2, 0.6f}});
    PolyScope poly(1);
    std::vector<std::vector<float>> runs;
    for (float mode : {6.0f, 9.0f, -1.0f}) {
        rig.module().set_param(0, mode);
        rig.skip(20000);
        rig.module().panic();
        runs.push_back(rig.run(4096));
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
    EXPECT_GT(nonzero(runs[0]), 0);
}

TEST(TextureNoise, EightLanesRenderWhatSingleVoicesRender) {
    // With 8 awake voices the spectral engines run as one group of lanes; with
    // 7 each voice runs alone. The same instance after panic must agree.
    for (float mode : {0.0f, 1.0f, 5.0f, 7.0f}) {
        OscRig rig(312, 48000.0f, {{0, mode}});
        std::vector<std::vector<float>> out;
        for (int n : {8, 7}) {
            PolyScope poly(n);
            rig.module().panic();
            Module& m = rig.module();
            m.process(1024, 48000.0f);
            out.emplace_back(m.out(0, 3), m.out(0, 3) + 1024);
        }
        EXPECT_EQ(out[0], out[1]) << mode;
    }
}

TEST(TextureNoise, CoefficientsFollowTheRateOnSpectralBlocksOnly) {
    PolyScope poly(1);
    OscRig rig(312, 48000.0f, {{0, 7.0f}});
    EXPECT_EQ(rig.as<LFSRNoise>().coefficient_rate(), -1.0f);
    rig.module().process(64, 48000.0f);
    EXPECT_EQ(rig.as<LFSRNoise>().coefficient_rate(), 48000.0f);
    rig.module().set_param(0, 2.0f);
    rig.module().process(64, 96000.0f);
    EXPECT_EQ(rig.as<LFSRNoise>().coefficient_rate(), 48000.0f);
    rig.module().set_param(0, 5.0f);
    rig.module().process(64, 96000.0f);
    EXPECT_EQ(rig.as<LFSRNoise>().coefficient_rate(), 96000.0f);
}

}  // namespace
