#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "modules/physical/amber_bar.h"
#include "physical_test_rig.h"
#include "render/node_access.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr int kBar = 335;
constexpr int kBarGate = 2;

std::vector<float> strike(Module& m, double hz, int total, int gate = 2400, float sr = 48000.0f) {
    fill_input(m, 0, 0, volts_for(hz));
    return render_voice(m, 0, kBarGate, total, gate, sr);
}

TEST(AmberBar, PresetsSoundAtTheNote) {
    PolyScope poly(1);
    for (int model = 0; model < 8; ++model)
        for (double hz : {220.0, 440.0}) {
            auto m = make_model(kBar, {{3, static_cast<float>(model)}, {5, 0.8f}});
            const std::vector<float> x = strike(*m, hz, 16384);
            EXPECT_NEAR(cents(peak_near(x, 48000.0, hz, 0.1), hz), 0.0, 50.0) << "model " << model << " at " << hz;
        }
}

// Marimba's fourth mode stays at 2443 Hz whatever the note.
TEST(AmberBar, FixedModeIgnoresThePitch) {
    PolyScope poly(1);
    for (double hz : {110.0, 130.0}) {
        auto m = make_model(kBar, {{3, 0.0f}, {6, 1.0f}});
        const std::vector<float> x = strike(*m, hz, 16384);
        EXPECT_NEAR(peak_near(x, 48000.0, 2443.0, 0.02), 2443.0, 5.0) << hz;
    }
}

// The Modal body's third mode sits at exactly 3 f however Structure stretches
// the others; between 0.25 and 0.3 the series is harmonic.
TEST(AmberBar, ModalThirdModeAtThreeTimesThePitch) {
    PolyScope poly(1);
    struct Case {
        float structure;
        double lowest_ratio;
    };
    for (Case c : {Case{0.9f, 1.0 / 2.98}, Case{0.27f, 1.0}, Case{0.6f, 1.0 / 2.5 * 1.0}}) {
        auto m = make_model(kBar, {{3, 8.0f}, {4, c.structure}, {5, 0.8f}, {6, 0.9f}});
        const double f = 220.0;
        const std::vector<float> x = strike(*m, f, 32768);
        EXPECT_NEAR(cents(peak_near(x, 48000.0, 3.0 * f, 0.04), 3.0 * f), 0.0, 2.0) << c.structure;
        if (c.structure < 0.3f) EXPECT_NEAR(cents(peak_near(x, 48000.0, 2.0 * f, 0.04), 2.0 * f), 0.0, 2.0);
        if (c.structure > 0.8f) EXPECT_NEAR(cents(peak_near(x, 48000.0, f * c.lowest_ratio, 0.1), f * c.lowest_ratio), 0.0, 5.0);
    }
}

// Choke on: releasing the gate raises every bar radius to the power 48, so
// the bar is gone within a few tens of milliseconds; off, it rings on. The
// Modal body plays the same either way.
TEST(AmberBar, ChokeStopsTheBarButNotTheModalBody) {
    PolyScope poly(1);
    const int gate = 4800;  // 100 ms
    for (int model : {0, 2, 5, 8}) {
        auto m = make_model(kBar, {{3, static_cast<float>(model)}});
        const std::vector<float> free_ring = strike(*m, 440.0, 9600, gate);
        m->set_param(9, 1.0f);
        m->panic();
        const std::vector<float> choked = strike(*m, 440.0, 9600, gate);
        // 30 to 50 ms after the fall.
        const double a = rms(free_ring, gate + 1440, gate + 2400), b = rms(choked, gate + 1440, gate + 2400);
        EXPECT_GT(a, 1e-4) << model;
        if (model == 8) {
            for (size_t i = 0; i < choked.size(); ++i) ASSERT_EQ(choked[i], free_ring[i]) << i;
        } else {
            EXPECT_LT(b, 0.1 * a) << model;
            for (int i = 0; i < gate; ++i) ASSERT_EQ(choked[i], free_ring[i]) << "same strike while held";
        }
    }
}

// Position 0 silences mode 0; a soft strike is quieter and darker.
TEST(AmberBar, PositionAndVelocityShapeTheStrike) {
    PolyScope poly(1);
    auto m = make_model(kBar, {{3, 4.0f}});
    // One instance, replayed after panic, so every strike has the same noise.
    auto level_at = [&m](float pos, float vel) {
        m->set_param(8, pos);
        m->panic();
        fill_input(*m, 3, 0, vel);
        const std::vector<float> x = strike(*m, 440.0, 8192);
        const std::vector<double> p = power_spectrum(x);
        const size_t bin = static_cast<size_t>(std::lround(440.0 * 8192 / 48000.0));
        return std::make_pair(p[bin] + p[bin - 1] + p[bin + 1], rms(x));
    };
    EXPECT_LT(level_at(0.0f, 1.0f).first, level_at(0.5f, 1.0f).first * 1e-3);
    const double full = level_at(0.5f, 0.0f).second, soft = level_at(0.5f, 0.5f).second;
    EXPECT_EQ(full, level_at(0.5f, 1.0f).second) << "Vel 0 and 1 both strike at full strength";
    // Gain 10^-0.9, and the mallet filter darkens the soft strike further.
    EXPECT_LT(soft, full * std::pow(10.0, -0.9));
    EXPECT_GT(soft, full * std::pow(10.0, -0.9) * 0.2);
}

TEST(AmberBar, PanicReplaysAndInstancesDiffer) {
    PolyScope poly(1);
    for (int model : {0, 8}) {
        SCOPED_TRACE(model);
        auto a = make_model(kBar, {{3, static_cast<float>(model)}});
        auto b = make_model(kBar, {{3, static_cast<float>(model)}});
        expect_replay(*a, *b, notes(kBarGate, 330.0, 4096, 1000, 3));
    }
}

TEST(AmberBar, RingsOutThroughTheBlockRender) {
    int slept[2] = {};
    for (bool choke : {false, true}) {
        ModelChain c(kBar, kBarGate, {{3, 2.0f}, {9, choke ? 1.0f : 0.0f}});
        c.gate->gate[0] = 1.0f;
        c.blocks(30);
        ASSERT_TRUE(c.model->awake(0)) << "held";
        c.gate->gate[0] = 0.0f;
        slept[choke] = c.blocks_until_asleep(3000);
        ASSERT_GT(slept[choke], 0) << choke;
    }
    // Vibra rings for seconds; choked, only the follower's 42 ms decay remains.
    EXPECT_GT(slept[0], 200);
    EXPECT_LT(slept[1], 60);
}

TEST(AmberBar, NoiseOnEveryInputStaysFinite) {
    PolyScope poly(16);
    for (float sr : {44100.0f, 96000.0f}) {
        EXPECT_TRUE(soak_finite(kBar, sr, 2.0, 13, 5u, 1, {{3, 2.0f}}));
        EXPECT_TRUE(soak_finite(kBar, sr, 1.0, 13, 6u, 1, {{3, 8.0f}}));
        EXPECT_TRUE(soak_finite(kBar, sr, 1.0, 13, 7u));
    }
}

}  // namespace

// A moving pitch reuses the bar radii and the Modal spacing and damping, and
// the Modal coefficients run eight modes a vector; the plain form (every
// coefficient again, mode by mode) gives the same samples bit for bit. Every
// model, pitch gliding at audio rate and by Fine, decay, brightness and
// Structure moving now and then, choke, strikes and three sample rates.
TEST(AmberBar, ReusedCoefficientsMatchThePlainForm) {
    struct Case {
        int model;
        float sr;
        bool choke;
    };
    std::vector<Case> cases;
    for (int model = 0; model <= 8; ++model) cases.push_back({model, 48000.0f, model == 2});
    cases.push_back({0, 44100.0f, true});
    cases.push_back({8, 96000.0f, false});
    cases.push_back({5, 22050.0f, false});
    PolyScope poly(4);
    for (const Case& c : cases) {
        // One instance played twice (an instance's noise has its own seed).
        auto m = make_model(kBar, {{3, static_cast<float>(c.model)}, {9, c.choke ? 1.0f : 0.0f}, {10, 0.5f},
                                   {11, 0.4f}, {12, 0.3f}});
        auto play = [&](bool plain) {
            static_cast<AmberBar*>(m.get())->use_plain_coefficients(plain);
            m->set_param(2, 0.0f);
            m->set_param(4, 0.5f);
            m->set_param(6, 0.5f);
            m->panic();
            std::vector<float> out;
            int t = 0;
            for (int b = 0; b < 40; ++b) {
                const int n = b % 3 == 1 ? 37 : 256;
                for (int v = 0; v < 4; ++v) {
                    awake_of(*m)[v] = true;
                    for (int i = 0; i < n; ++i) {
                        const int k = t + i;
                        m->in(0, v)[i] = -1.0f + 0.4f * v + 0.3f * std::sin(0.0005f * k);  // glides every sample
                        m->in(1, v)[i] = v == 3 ? std::sin(0.05f * k) : 0.0f;              // audio-rate pitch mod
                        m->in(2, v)[i] = ((k + 500 * v) % 3000) < 1800 ? 1.0f : 0.0f;
                        m->in(3, v)[i] = 0.3f + 0.2f * v;
                        m->in(4, v)[i] = (k / 2000) % 2 ? 0.5f : 0.0f;  // decay moves now and then
                        m->in(5, v)[i] = v == 2 ? std::sin(0.001f * k) : 0.0f;
                    }
                }
                m->set_param(2, (b % 2) ? 30.0f : -30.0f);  // Fine glides
                if (b % 7 == 3) m->set_param(4, 0.1f * (b % 10));
                if (b % 11 == 5) m->set_param(6, 0.2f + 0.05f * (b % 9));
                m->process(n, c.sr);
                t += n;
                for (int v = 0; v < 4; ++v) out.insert(out.end(), m->out(0, v), m->out(0, v) + n);
            }
            return out;
        };
        const std::vector<float> plain = play(true), reused = play(false);
        ASSERT_EQ(plain.size(), reused.size());
        size_t loud = 0, first = plain.size();
        for (size_t i = 0; i < plain.size(); ++i) {
            loud += std::fabs(plain[i]) > 1e-4f;
            if (first == plain.size() && std::memcmp(&plain[i], &reused[i], sizeof(float)) != 0) first = i;
        }
        EXPECT_GT(loud, plain.size() / 10) << "model " << c.model << ": the scenario sounds";
        EXPECT_EQ(first, plain.size()) << "model " << c.model << " at " << c.sr << " Hz: first difference at " << first;
    }
}

// Eight voices a vector (the default) against every voice on its own: the
// same samples bit for bit. Every model at 1 to 16 voices (lanes for 8 and
// more, the rest alone), blocks of 1, 37, 64 and 256 frames, the pitch gliding
// every sample and by Fine, Decay, Brightness, Structure, Mallet and Position
// moving now and then, strikes at each voice's own pace and velocity, choke,
// and four sample rates.
TEST(AmberBar, VoiceLanesMatchVoicesAlone) {
    struct Case {
        int model;
        int voices;
        int block;
        float sr;
        bool choke;
    };
    std::vector<Case> cases;
    const int blocks[] = {1, 37, 64, 256};
    const float rates[] = {48000.0f, 44100.0f, 96000.0f, 22050.0f};
    for (int model = 0; model <= 8; ++model)
        for (int voices = 1; voices <= 16; ++voices)
            cases.push_back({model, voices, blocks[(model + voices) % 4], rates[(model + 3 * voices) % 4 == 0 ? 1 : 0],
                             (model + voices) % 3 == 0});
    cases.push_back({8, 16, 256, 96000.0f, false});
    cases.push_back({0, 16, 37, 22050.0f, true});
    for (const Case& c : cases) {
        PolyScope poly(c.voices);
        auto m = make_model(kBar, {{3, static_cast<float>(c.model)}, {9, c.choke ? 1.0f : 0.0f}, {10, 0.5f},
                                   {11, 0.4f}, {12, 0.3f}});
        const int total = c.block == 1 ? 1200 : 3000;
        auto play = [&](bool alone) {
            static_cast<AmberBar*>(m.get())->use_scalar_voices(alone);
            const ParamList start = {{2, 0.0f}, {4, 0.5f}, {5, 0.5f}, {6, 0.5f}, {7, 0.5f}, {8, 0.5f}};
            for (const auto& [i, value] : start) m->set_param(i, value);
            m->panic();
            std::vector<float> out;
            for (int t = 0, b = 0; t < total; t += c.block, ++b) {
                const int n = std::min(c.block, total - t);
                for (int v = 0; v < c.voices; ++v)
                    for (int i = 0; i < n; ++i) {
                        const int k = t + i;
                        m->in(0, v)[i] = -1.0f + 0.13f * v + 0.3f * std::sin(0.002f * k + v);  // glides every sample
                        m->in(1, v)[i] = v % 5 == 3 ? std::sin(0.05f * k) : 0.0f;               // audio-rate pitch mod
                        m->in(2, v)[i] = ((k + 97 * v) % (400 + 60 * v)) < 200 + 20 * v ? 1.0f : 0.0f;
                        m->in(3, v)[i] = 0.1f * static_cast<float>((k / 300 + v) % 11);  // 0 to 1: full and soft strikes
                        m->in(4, v)[i] = ((k + 50 * v) / 700) % 2 ? 0.5f : 0.0f;       // decay moves now and then
                        m->in(5, v)[i] = v % 3 == 1 ? std::sin(0.003f * k) : 0.0f;
                    }
                if (t % 256 < c.block) m->set_param(2, (t / 256) % 2 ? 30.0f : -30.0f);  // Fine glides
                if (b % 13 == 3) m->set_param(4, 0.1f * static_cast<float>(b % 11));
                if (b % 17 == 5) m->set_param(5, 0.2f + 0.05f * static_cast<float>(b % 9));
                if (b % 11 == 7) m->set_param(6, 0.3f + 0.04f * static_cast<float>(b % 13));
                if (b % 19 == 2) m->set_param(7, 0.1f * static_cast<float>(b % 10));
                if (b % 23 == 9) m->set_param(8, 0.05f * static_cast<float>(b % 20));
                m->process(n, c.sr);
                for (int v = 0; v < c.voices; ++v) out.insert(out.end(), m->out(0, v), m->out(0, v) + n);
            }
            return out;
        };
        const std::vector<float> alone = play(true), lanes = play(false);
        ASSERT_EQ(alone.size(), lanes.size());
        size_t loud = 0, first = alone.size();
        for (size_t i = 0; i < alone.size(); ++i) {
            loud += std::fabs(alone[i]) > 1e-4f;
            if (first == alone.size() && std::memcmp(&alone[i], &lanes[i], sizeof(float)) != 0) first = i;
        }
        EXPECT_GT(loud, alone.size() / 10) << "model " << c.model << ", " << c.voices << " voices: the scenario sounds";
        EXPECT_EQ(first, alone.size()) << "model " << c.model << ", " << c.voices << " voices, blocks of " << c.block
                                       << " at " << c.sr << " Hz: first difference at sample " << first;
    }
}

// The pitch's 2^x and the bar modes' cosines in double precision (the
// default) against the C library's (the form before them): a coefficient
// differs by an ulp at most, now and then; the ringing modes drift apart by a
// fraction of a cycle at most, so over a quarter second the samples stay
// within 1 % of the loudest (0.7 % the most measured: Marimba at 96 kHz with
// its pitch at the 20 kHz clamp, the rest below 0.03 %). Every model, 1 and 16 voices (lanes and
// alone), settled and gliding by Fine and at audio rate, extreme pitches
// (beyond both clamps), Decay and Brightness moving, choke and strikes.
TEST(AmberBar, WideMathStaysWithinTheLibraryForm) {
    struct Case {
        int model;
        int voices;
        bool glide;
        float sr;
    };
    std::vector<Case> cases;
    for (int model = 0; model <= 8; ++model)
        for (int voices : {1, 16}) cases.push_back({model, voices, model % 2 == 0 || voices == 16, 48000.0f});
    cases.push_back({0, 16, true, 96000.0f});
    cases.push_back({8, 16, true, 22050.0f});
    cases.push_back({4, 1, false, 44100.0f});
    for (const Case& c : cases) {
        PolyScope poly(c.voices);
        auto m = make_model(kBar, {{3, static_cast<float>(c.model)}, {9, c.model == 2 ? 1.0f : 0.0f}, {10, 0.5f},
                                   {11, 0.4f}, {12, 0.3f}});
        auto play = [&](bool library) {
            static_cast<AmberBar*>(m.get())->use_library_math(library);
            for (const auto& [i, value] : ParamList{{2, 0.0f}, {4, 0.5f}, {5, 0.5f}, {6, 0.5f}}) m->set_param(i, value);
            m->panic();
            std::vector<float> out;
            for (int t = 0, b = 0; t < 12000; t += 256, ++b) {
                for (int v = 0; v < c.voices; ++v)
                    for (int i = 0; i < 256; ++i) {
                        const int k = t + i;
                        const float pitch = v == 5 ? 9.0f : (v == 6 ? -9.0f : -1.0f + 0.13f * v);  // past both clamps
                        m->in(0, v)[i] = pitch + (c.glide ? 0.3f * std::sin(0.002f * k + v) : 0.0f);
                        m->in(1, v)[i] = c.glide && v % 5 == 3 ? std::sin(0.05f * k) : 0.0f;
                        m->in(2, v)[i] = ((k + 97 * v) % (1400 + 60 * v)) < 700 ? 1.0f : 0.0f;
                        m->in(3, v)[i] = 0.1f * static_cast<float>((k / 300 + v) % 11);
                        m->in(4, v)[i] = ((k + 50 * v) / 2000) % 2 ? 0.5f : 0.0f;
                        m->in(5, v)[i] = v % 3 == 1 ? std::sin(0.003f * k) : 0.0f;
                    }
                if (c.glide) m->set_param(2, b % 2 ? 30.0f : -30.0f);
                m->process(256, c.sr);
                for (int v = 0; v < c.voices; ++v) out.insert(out.end(), m->out(0, v), m->out(0, v) + 256);
            }
            return out;
        };
        const std::vector<float> library = play(true), wide = play(false);
        ASSERT_EQ(library.size(), wide.size());
        float loudest = 0.0f, diff = 0.0f;
        for (size_t i = 0; i < library.size(); ++i) {
            loudest = std::max(loudest, std::fabs(library[i]));
            diff = std::max(diff, std::fabs(library[i] - wide[i]));
        }
        EXPECT_GT(loudest, 1e-3f) << "model " << c.model << ": the scenario sounds";
        EXPECT_LE(diff, 1e-2f * loudest) << "model " << c.model << ", " << c.voices << " voices at " << c.sr
                                         << " Hz: " << diff << " of " << loudest;
    }
}
