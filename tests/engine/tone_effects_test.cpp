// Mutant Wah, Graphic EQ, Daisy Wavefolder, Daisy Resonator and Tovra
// Phaser through the block render (and driven directly where a fixture shows
// the fault better): measured tone gains, impulse-response spectra, LFO
// offsets, exact pass-through paths, sleeping voices, the deferred resets,
// block-size independence and non-finite input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dsp/fast_math.h"
#include "effects_rig.h"
#include "engine_globals.h"
#include "modules/effects/daisy_resonator.h"
#include "modules/effects/daisy_wavefolder.h"
#include "modules/effects/graphic_eq.h"
#include "modules/effects/mutant_wah.h"
#include "modules/effects/tovra_phaser.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "spectrum_test_util.h"

namespace tovra {
namespace {

using test::EffectRig;
using test::kTestRates;
using test::Outlets;
using test::PolyScope;
using test::ScriptedSource;
using test::rate_name;
using test::wobble;
using Params = std::vector<std::pair<int, float>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kWah = 264;
constexpr int kEq = 170;
constexpr int kFolder = 343;
constexpr int kResonator = 542;
constexpr int kPhaser = 539;

// A sine of `hz` at rate `sr` on every port.
ScriptedSource::Signal sine_of(double hz, double sr, double amp) {
    return [=](int, int64_t f) { return static_cast<float>(amp * std::sin(2.0 * M_PI * hz * static_cast<double>(f) / sr)); };
}

using test::tone_amplitude;

double db(double ratio) { return 20.0 * std::log10(ratio); }

// The steady gain of a sine of `hz` through the effect, measured over the
// second half of `seconds`; the smoothers are snapped before the first block.
double tone_gain(float sr, int type, int inlets, int outlets, const Params& p, double hz, int port = 0,
                 double seconds = 0.3, double amp = 0.1) {
    EffectRig r(sr, type, inlets, outlets, sine_of(hz, sr, amp), p);
    r.fx->panic();
    const auto out = r.run_all(static_cast<int64_t>(seconds * sr), 512);
    return tone_amplitude(out[static_cast<size_t>(port)], out[0].size() / 2, hz, sr) / amp;
}

// A module driven straight through process() on voice 0, input flags set
// for every fed port, as the render sets them for a signal.
struct Direct {
    std::unique_ptr<Module> m;
    float sr;
    Direct(int type, float rate, const Params& params = {}) : m(create_tovra_node(type)), sr(rate) {
        m->allocate_ports(16, 16);
        awake_of(*m)[0] = true;
        for (const auto& [i, v] : params) m->set_param(i, v);
    }
    // Feeds in[p] to port p (voice 0) and returns `outlets` outlets.
    Outlets run(const std::vector<std::vector<float>>& in, int outlets, int block = 256) {
        const size_t total = in[0].size();
        Outlets out(static_cast<size_t>(outlets));
        for (size_t at = 0; at < total; at += static_cast<size_t>(block)) {
            const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), total - at));
            for (size_t p = 0; p < in.size(); ++p) {
                std::copy_n(in[p].begin() + static_cast<long>(at), n, m->in(static_cast<int>(p), 0));
                in_signal_of(*m)[p][0] = true;
            }
            m->process(n, sr);
            for (int p = 0; p < outlets; ++p) out[static_cast<size_t>(p)].insert(out[static_cast<size_t>(p)].end(), m->out(p, 0), m->out(p, 0) + n);
        }
        return out;
    }
};

std::vector<float> signal(int port, size_t n, int64_t offset = 0) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = wobble(port, static_cast<int64_t>(i) + offset);
    return x;
}

// ---- Graphic EQ -----------------------------------------------------------------

// +-24 dB on the 8-band 1 kHz slider (engine index 14) moves a 1 kHz sine by
// exactly that much: the other bands at 0 dB pass it unchanged.
TEST(ToneEffectsEq, EightBandOneKilohertzBoostAndCut) {
    for (float sr : kTestRates)
        for (float g : {24.0f, -24.0f, 9.5f}) {
            SCOPED_TRACE(rate_name(sr) + " " + std::to_string(g) + " dB");
            const double got = db(tone_gain(sr, kEq, 1, 1, {{1, 2.0f}, {14, g}}, 1000.0));
            EXPECT_NEAR(got, g, 0.1);
        }
}

// 0 dB everywhere: every band is an exact pass-through, in Mono and Stereo.
TEST(ToneEffectsEq, FlatBandsPassTheSumExactly) {
    for (float type : {0.0f, 1.0f, 2.0f}) {
        SCOPED_TRACE(type);
        EffectRig r(48000.0f, kEq, 2, 2, wobble, {{1, type}, {22, 1.0f}});
        const auto out = r.run_all(3000, 256);
        for (int64_t i = 0; i < 3000; ++i) {
            ASSERT_EQ(out[0][static_cast<size_t>(i)], wobble(0, i)) << i;
            ASSERT_EQ(out[1][static_cast<size_t>(i)], wobble(1, i)) << i;
        }
    }
}

// Each layout keeps its own gains: 8-Band -> 3-Band -> 8-Band restores the
// 8-band boost, and 3-Band meanwhile plays its own (flat) 1 kHz band.
TEST(ToneEffectsEq, LayoutsKeepTheirOwnGains) {
    const float sr = 48000.0f;
    EffectRig r(sr, kEq, 1, 1, sine_of(1000.0, sr, 0.01), {{1, 2.0f}, {14, 24.0f}, {5, -6.0f}});
    r.fx->panic();
    const int64_t n = 12000;
    auto level = [&] { return db(tone_amplitude(r.run(n, 512), n / 2, 1000.0, sr) / 0.01); };
    EXPECT_NEAR(level(), 24.0, 0.1);
    r.h.param(EffectRig::kEffect, 1, 0.0f);
    EXPECT_NEAR(level(), -6.0, 0.1) << "the 3-band 1 kHz slider";
    r.h.param(EffectRig::kEffect, 1, 2.0f);
    EXPECT_NEAR(level(), 24.0, 0.1);
}

// A Type change on the application thread only asks: the layout and the
// cleared states arrive at the render thread's next block.
TEST(ToneEffectsEq, TypeChangeIsCarriedOutAtTheNextBlock) {
    PolyScope poly(1);
    Direct d(kEq, 48000.0f, {{1, 2.0f}});
    auto* eq = static_cast<GraphicEQ3*>(d.m.get());
    d.run({signal(0, 256)}, 1);
    EXPECT_EQ(eq->active_type(), GraphicEQ3::k8Band);
    d.m->set_param(1, 3.0f);
    EXPECT_EQ(eq->active_type(), GraphicEQ3::k8Band) << "set_param leaves the filters alone";
    d.run({signal(0, 1)}, 1);
    EXPECT_EQ(eq->active_type(), GraphicEQ3::kBracket);
}

// Bracket gains at a probe tone: one-pole stages give 1/sqrt 2 each at
// their own cutoff. HP 20000 at 44.1 kHz sits at 0.35 sr (15435 Hz), and the
// low-pass below it is raised to it; Poles index 7 is eight stages.
TEST(ToneEffectsEq, BracketCutoffLimitsAndStageCounts) {
    struct Case {
        float sr, hp, hp_poles, lp, lp_poles;
        double tone, want_db;
    } cases[] = {
        {44100.0f, 20000.0f, 0.0f, 20000.0f, 0.0f, 15435.0, -6.0206},  // both clamped to 0.35 sr
        {48000.0f, 1000.0f, 0.0f, 100.0f, 0.0f, 1000.0, -6.0206},      // LP raised to HP
        {48000.0f, 1000.0f, 7.0f, 20000.0f, 0.0f, 1000.0, -24.082},    // eight HP stages at fh
        {48000.0f, 1000.0f, -3.0f, 20000.0f, 7.0f, 1000.0, -3.0103},   // a negative value: one stage
        {96000.0f, 20.0f, 1.0f, 2000.0f, 2.0f, 2000.0, -9.0309},       // three LP stages at fl
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hp) + " / " + std::to_string(c.lp) + " at " + rate_name(c.sr));
        const Params p = {{1, 3.0f}, {18, c.hp}, {19, c.hp_poles}, {20, c.lp}, {21, c.lp_poles}};
        double want = c.want_db;
        // The LP stages above the probe tone of the HP cases take a little.
        if (c.tone == 1000.0 && c.lp == 20000.0f) {
            const double t = std::tan(M_PI * std::min(20000.0, 0.35 * c.sr) / c.sr);
            const double w = std::tan(M_PI * c.tone / c.sr);
            const double one = 1.0 / std::sqrt(1.0 + (w / t) * (w / t));
            want += (c.lp_poles + 1.0) * db(one);
        }
        EXPECT_NEAR(db(tone_gain(c.sr, kEq, 1, 1, p, c.tone, 0, 0.3, 0.1)), want, 0.05);
    }
}

// ---- Mutant Wah -----------------------------------------------------------------

float wah_cutoff(float manual) { return 450.0f * fast_exp2(2.3f * manual); }

// "BP" peaks at +10 dB (3.1623) at its centre whatever the Q (Res and sweep).
TEST(ToneEffectsWah, BandPassPeaksAtTenDecibelsWhateverTheQ) {
    for (float sr : kTestRates)
        for (float res : {0.0f, 0.5f, 1.0f})
            for (float manual : {0.0f, 0.6f, 1.0f}) {
                SCOPED_TRACE(rate_name(sr) + " res " + std::to_string(res) + " manual " + std::to_string(manual));
                const Params p = {{1, 0.0f}, {4, res}, {5, 1.0f}, {8, 2.0f}, {9, manual}};
                EXPECT_NEAR(tone_gain(sr, kWah, 1, 1, p, wah_cutoff(manual)), 3.1623, 0.01);
            }
}

// "2-LP" at the cutoff gives Q; the sweep moves the cutoff; the follower
// opens it for a loud input as Manual 1 would; "4-LP" falls faster.
TEST(ToneEffectsWah, SweepFollowerAndLowPassTypes) {
    const float sr = 48000.0f;
    const Params open = {{1, 0.0f}, {4, 0.0f}, {5, 1.0f}, {9, 1.0f}};  // Q = 0.5 x 2 = 1
    EXPECT_NEAR(tone_gain(sr, kWah, 1, 1, open, wah_cutoff(1.0f)), 1.0, 0.005);
    const double closed = tone_gain(sr, kWah, 1, 1, {{1, 0.0f}, {4, 0.0f}, {5, 1.0f}}, 2216.0);
    EXPECT_LT(closed, 0.08) << "450 Hz: two octaves and more below";
    // A full-scale sine with Sens 1 drives p to 1 (4 x its mean level > 1).
    const double followed = tone_gain(sr, kWah, 1, 1, {{1, 1.0f}, {4, 0.0f}, {5, 1.0f}}, 2216.0, 0, 0.3, 1.0);
    EXPECT_NEAR(followed, 1.0, 0.02);
    const double two = tone_gain(sr, kWah, 1, 1, {{1, 0.0f}, {5, 1.0f}, {8, 0.0f}}, 4 * 450.0);
    const double four = tone_gain(sr, kWah, 1, 1, {{1, 0.0f}, {5, 1.0f}, {8, 1.0f}}, 4 * 450.0);
    EXPECT_LT(db(four), db(two) - 20.0) << "the second section adds about 24 dB two octaves up";
}

// Stereo width 1 puts the left cutoff half an octave below the shared one
// and the right half an octave above it.
TEST(ToneEffectsWah, StereoWidthSpreadsTheCutoffs) {
    const float sr = 48000.0f;
    const Params p = {{7, 1.0f}, {6, 1.0f}, {1, 0.0f}, {5, 1.0f}, {8, 2.0f}, {9, 0.5f}};
    const float fc = wah_cutoff(0.5f);
    EXPECT_NEAR(tone_gain(sr, kWah, 2, 2, p, fc * std::sqrt(0.5f), 0), 3.1623, 0.01);
    EXPECT_NEAR(tone_gain(sr, kWah, 2, 2, p, fc * std::sqrt(2.0f), 1), 3.1623, 0.01);
    EXPECT_LT(tone_gain(sr, kWah, 2, 2, p, fc * std::sqrt(0.5f), 1), 1.0);
}

// Mix 0 with Power on passes the summed input unchanged, Mono and Stereo.
TEST(ToneEffectsWah, MixZeroPassesTheInputExactly) {
    for (float mode : {0.0f, 1.0f}) {
        EffectRig r(44100.0f, kWah, 2, 2, wobble, {{7, mode}, {5, 0.0f}, {1, 1.0f}, {8, 2.0f}});
        r.fx->panic();
        const auto out = r.run_all(4000, 300);
        for (int64_t i = 0; i < 4000; ++i) {
            ASSERT_EQ(out[0][static_cast<size_t>(i)], wobble(0, i)) << i;
            if (mode == 1.0f) ASSERT_EQ(out[1][static_cast<size_t>(i)], wobble(1, i)) << i;
        }
    }
}

// Three voices arrive as one sum on voice 0; a voice whose input carried no
// signal and one above the polyphony are left out.
TEST(ToneEffectsWah, PolyphonicVoicesArriveAsOneSumOnVoiceZero) {
    PolyScope poly(4);
    const Params p = {{1, 0.8f}, {5, 1.0f}, {8, 1.0f}};
    Direct three(kWah, 48000.0f, p), one(kWah, 48000.0f, p);
    const int n = 2048;
    for (int v = 0; v < 5; ++v)
        for (int i = 0; i < n; ++i) three.m->in(0, v)[i] = wobble(v, i);
    for (int v : {0, 1, 2, 4}) in_signal_of(*three.m)[0][v] = true;
    std::vector<float> sum(n);
    for (int i = 0; i < n; ++i) sum[static_cast<size_t>(i)] = ((0.0f + wobble(0, i)) + wobble(1, i)) + wobble(2, i);
    three.m->process(n, 48000.0f);
    const auto want = one.run({sum}, 1, n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(three.m->out(0, 0)[i], want[0][static_cast<size_t>(i)]) << i;
}

// Mono and Stereo keep separate states: a Mode switch leaves the other
// mode's envelope where it was; panic clears both, at the next block.
TEST(ToneEffectsWah, ModesKeepTheirOwnStateAndPanicIsDeferred) {
    PolyScope poly(1);
    Direct d(kWah, 48000.0f, {{1, 1.0f}});
    auto* wah = static_cast<MutantWah*>(d.m.get());
    d.run({signal(0, 2048), signal(1, 2048)}, 1);
    const float mono_env = wah->envelope(false);
    EXPECT_GT(mono_env, 0.1f);
    d.m->set_param(7, 1.0f);
    d.run({std::vector<float>(4096, 0.9f), std::vector<float>(4096, -0.2f)}, 2);
    EXPECT_EQ(wah->envelope(false), mono_env);
    EXPECT_NEAR(wah->envelope(true), 0.9f, 0.01f) << "the stereo follower takes max(|L|, |R|)";
    d.m->panic();
    EXPECT_EQ(wah->envelope(false), mono_env) << "panic itself leaves the state alone";
    d.run({std::vector<float>(1, 0.0f), std::vector<float>(1, 0.0f)}, 2);
    EXPECT_EQ(wah->envelope(false), 0.0f);
    EXPECT_EQ(wah->envelope(true), 0.0f);
}

// ---- Daisy Wavefolder ---------------------------------------------------------

TEST(ToneEffectsFolder, FoldReflectsAtEveryCrossing) {
    const struct {
        float s, want;
    } cases[] = {{0.0f, 0.0f}, {0.5f, 0.5f}, {1.0f, 1.0f}, {-1.0f, -1.0f}, {1.5f, 0.5f}, {2.0f, 0.0f},
                 {3.0f, -1.0f}, {-3.0f, 1.0f}, {4.5f, 0.5f}, {-2.5f, 0.5f}, {7.25f, -0.75f}};
    for (const auto& c : cases) EXPECT_EQ(DaisyWavefolder::fold(c.s), c.want) << c.s;
    for (float s : {kInf, -kInf, 3e38f, -1e30f}) {
        const float f = DaisyWavefolder::fold(s);
        EXPECT_TRUE(f >= -1.0f && f <= 1.0f) << s;
    }
}

// Gain 1, Offset 0 fold nothing: the wet signal is the input through the
// fixed 0.995 blocker. Dry/Wet 0 returns the input exactly.
TEST(ToneEffectsFolder, UnityGainIsTheBlockerAndDryReturnsTheInput) {
    for (float sr : {44100.0f, 192000.0f}) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig wet(sr, kFolder, 1, 1, wobble, {{2, 1.0f}, {3, 0.0f}, {4, 1.0f}});
        const auto out = wet.run(5000, 333);
        float x1 = 0.0f, y1 = 0.0f;
        for (int64_t i = 0; i < 5000; ++i) {
            const float x = wobble(0, i);
            const float y = x - x1 + 0.995f * y1;
            x1 = x;
            y1 = y;
            ASSERT_EQ(out[static_cast<size_t>(i)], y) << i;
        }
        EffectRig dry(sr, kFolder, 1, 1, wobble, {{2, 6.0f}, {3, 0.4f}, {4, 0.0f}});
        dry.fx->panic();
        const auto d = dry.run(5000, 333);
        for (int64_t i = 0; i < 5000; ++i) ASSERT_EQ(d[static_cast<size_t>(i)], wobble(0, i)) << i;
    }
}

// Offset with gain leaves a DC step after the fold; the blocker removes it.
TEST(ToneEffectsFolder, BlockerRemovesTheOffsetStep) {
    PolyScope poly(1);
    Direct d(kFolder, 48000.0f, {{2, 1.0f}, {3, 0.7f}});
    d.m->panic();
    const auto out = d.run({std::vector<float>(4000, 0.0f)}, 1)[0];
    EXPECT_EQ(out[0], 0.7f);
    EXPECT_LT(std::fabs(out[3999]), 1e-7f);
}

// Voices that sleep are neither read nor written, and keep their blocker
// state; awake voices fold on their own.
TEST(ToneEffectsFolder, SleepingVoicesAreNeitherReadNorWritten) {
    PolyScope poly(3);
    const Params p = {{2, 3.0f}, {3, 0.2f}, {1, 1.0f}};
    Direct d(kFolder, 48000.0f, p), alone(kFolder, 48000.0f, p);
    const int n = 512;
    awake_of(*d.m)[1] = false;
    awake_of(*d.m)[2] = true;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i) {
            d.m->in(c, 0)[i] = wobble(c, i);
            d.m->in(c, 1)[i] = kNaN;
            d.m->in(c, 2)[i] = wobble(c + 2, i);
            d.m->out(c, 1)[i] = 7.0f;
        }
    d.m->process(n, 48000.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i) ASSERT_EQ(d.m->out(c, 1)[i], 7.0f) << c << " " << i;
    const auto want = alone.run({signal(2, n), signal(3, n)}, 2, n);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i) ASSERT_EQ(d.m->out(c, 2)[i], want[static_cast<size_t>(c)][static_cast<size_t>(i)]);
    // Woken, voice 1 starts from the untouched (zero) blocker: as a fresh voice.
    awake_of(*d.m)[1] = true;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i) d.m->in(c, 1)[i] = wobble(c + 2, i);
    d.m->process(n, 48000.0f);
    Direct fresh(kFolder, 48000.0f, p);
    awake_of(*fresh.m)[0] = false;  // the smoothers glide as in d, the voice asleep
    fresh.run({std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)}, 2, n);
    awake_of(*fresh.m)[0] = true;
    const auto again = fresh.run({signal(2, n), signal(3, n)}, 2, n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(d.m->out(0, 1)[i], again[0][static_cast<size_t>(i)]) << i;
}

// ---- Daisy Resonator ----------------------------------------------------------

// Frequency of the largest spectral peak of x within [lo, hi] Hz.
double peak_between(const std::vector<double>& p, double bin_hz, double lo, double hi) {
    size_t best = static_cast<size_t>(lo / bin_hz);
    for (size_t k = best; k <= static_cast<size_t>(hi / bin_hz) && k + 1 < p.size(); ++k)
        if (p[k] > p[best]) best = k;
    const double a = std::log(p[best - 1] + 1e-30), b = std::log(p[best] + 1e-30), c = std::log(p[best + 1] + 1e-30);
    const double d = a - 2.0 * b + c;
    return (static_cast<double>(best) + (d != 0.0 ? 0.5 * (a - c) / d : 0.0)) * bin_hz;
}

const Params kRingParams = {{2, 1.0f}, {4, 220.0f}, {5, 0.27f}, {6, 0.9f}, {7, 0.5f}};

// Structure 0.27 (stiffness 0): the impulse response peaks at f0, 2 f0,
// 3 f0 ... within 1 %, for all 24 modes.
TEST(ToneEffectsResonator, HarmonicStructurePeaksAtMultiplesOfTheFundamental) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r(sr, kResonator, 1, 1, test::click_at(0), kRingParams);
        r.fx->panic();
        const auto out = r.run(static_cast<int64_t>(sr), 4096);
        const std::vector<double> p = test::power_spectrum(out);
        const double bin = sr / static_cast<double>(out.size());
        for (int i = 1; i <= 24; ++i) {
            const double f = 220.0 * i;
            EXPECT_NEAR(peak_between(p, bin, f * 0.97, f * 1.03) / f, 1.0, 0.01) << "mode " << i;
        }
    }
}

// Stereo: Detune 1 raises the right fundamental by 3 %; Detune 0 with
// identical inputs gives identical outputs.
TEST(ToneEffectsResonator, RightBankDetune) {
    const float sr = 48000.0f;
    Params p = kRingParams;
    p.push_back({1, 1.0f});
    p.push_back({3, 1.0f});
    auto both = [](int, int64_t f) { return f == 0 ? 1.0f : 0.0f; };
    EffectRig r(sr, kResonator, 2, 2, both, p);
    r.fx->panic();
    const auto out = r.run_all(static_cast<int64_t>(sr), 4096);
    const double bin = sr / static_cast<double>(out[0].size());
    const double fl = peak_between(test::power_spectrum(out[0]), bin, 200.0, 240.0);
    const double fr = peak_between(test::power_spectrum(out[1]), bin, 200.0, 240.0);
    EXPECT_NEAR(fr / fl, 1.03, 0.001);

    p.back() = {3, 0.0f};
    EffectRig same(sr, kResonator, 2, 2, [](int, int64_t f) { return wobble(0, f); }, p);
    const auto o = same.run_all(6000, 512);
    EXPECT_EQ(o[0], o[1]);
}

// The six 4-lane batches give exactly the samples of a plain loop over the
// 24 modes, for stretched, compressed and piled-up (near Nyquist) series.
TEST(ToneEffectsResonator, VectorBatchesMatchTheScalarLoop) {
    const struct {
        float f0, s, b, d;
    } cases[] = {{0.005f, 0.27f, 0.5f, 0.5f}, {0.01f, 1.0f, 0.9f, 1.0f}, {0.002f, 0.0f, 0.1f, 0.0f}, {0.45f, 0.6f, 1.0f, 0.3f}};
    for (const auto& c : cases) {
        DaisyResonator::Bank bank;
        ScalarResonatorBank scalar;
        for (int i = 0; i < 4000; ++i) {
            const float x = i < 3 ? 1.0f : wobble(0, i) * 0.1f;
            const float a = DaisyResonator::ProcessSample(bank, x, c.f0, c.s, c.b, c.d);
            const float b = scalar.process(x, c.f0, c.s, c.b, c.d);
            ASSERT_EQ(a, b) << c.f0 << " " << c.s << " at " << i;
            ASSERT_TRUE(std::isfinite(a));
        }
    }
}

// Stiffness at the ends of the Structure ranges.
TEST(ToneEffectsResonator, StiffnessRanges) {
    const struct {
        float s, k;
    } cases[] = {{0.0f, -0.0625f}, {0.25f, 0.0f}, {0.27f, 0.0f}, {0.6f, 0.5f}, {0.9f, 1.0f}, {1.0f, 2.0f}};
    for (const auto& c : cases) EXPECT_NEAR(DaisyResonator::CalcStiff(c.s), c.k, 1e-6f) << c.s;
}

// ---- Tovra Phaser -------------------------------------------------------------

TEST(ToneEffectsPhaser, NoStereoOffsetsGiveIdenticalChannels) {
    for (float stages : {0.0f, 1.0f, 2.0f}) {
        EffectRig r(48000.0f, kPhaser, 2, 2, [](int, int64_t f) { return wobble(0, f); },
                    {{1, stages}, {2, 3.0f}, {3, 1.0f}, {4, 0.9f}, {5, 0.0f}, {6, 0.0f}, {7, 0.0f}});
        r.fx->panic();
        const auto out = r.run_all(20000, 500);
        EXPECT_EQ(out[0], out[1]) << stages;
    }
}

// The notch sweep of each channel, as the level of a 1 kHz tone per 1 ms
// window over two LFO cycles; returns the lag (in windows, within one
// cycle of `period` windows) by which the right envelope trails the left.
int right_lag_windows(float stereo, float detune, int period) {
    const float sr = 48000.0f;
    EffectRig r(sr, kPhaser, 2, 2, sine_of(1000.0, sr, 0.5),
                {{2, 1000.0f / static_cast<float>(period)}, {3, 1.0f}, {4, 0.0f}, {5, stereo}, {6, detune}, {8, 0.5f}});
    r.fx->panic();
    const auto out = r.run_all(48 * period * 2, 480);
    std::vector<double> el, er;
    for (size_t w = 0; w + 48 <= out[0].size(); w += 48) {
        double a = 0.0, b = 0.0;
        for (size_t i = w; i < w + 48; ++i) {
            a += out[0][i] * out[0][i];
            b += out[1][i] * out[1][i];
        }
        el.push_back(a);
        er.push_back(b);
    }
    int best = 0;
    double best_err = 1e300;
    for (int lag = 0; lag < period; ++lag) {
        double e = 0.0;
        for (int w = 0; w < period; ++w) e += std::pow(er[static_cast<size_t>(w + lag)] - el[static_cast<size_t>(w)], 2);
        if (e < best_err) {
            best_err = e;
            best = lag;
        }
    }
    return best;
}

// Stereo 1 puts the right LFO half a cycle behind; Stereo 0.5 a quarter
// ahead (the right sweep reaches each point a quarter cycle earlier).
TEST(ToneEffectsPhaser, StereoOffsetsTheRightLfo) {
    const int period = 400;  // 0.4 s: 2.5 Hz
    EXPECT_NEAR(right_lag_windows(1.0f, 0.0f, period), period / 2, 3);
    EXPECT_NEAR(right_lag_windows(0.5f, 0.0f, period), 3 * period / 4, 3);
    EXPECT_LE(right_lag_windows(0.0f, 0.0f, period), 1);
}

// Detune 1 runs the right LFO at 1.1 x Rate; both LFOs keep running while
// bypassed; panic restarts them at phase 0 at the next block.
TEST(ToneEffectsPhaser, LfoRatesBypassAndPanic) {
    const float sr = 48000.0f;
    PolyScope poly(1);
    Direct d(kPhaser, sr, {{0, 0.0f}, {2, 1.0f}, {6, 1.0f}});
    d.m->panic();
    auto* ph = static_cast<TovraPhaser*>(d.m.get());
    d.run({std::vector<float>(12000, 0.1f), std::vector<float>(12000, 0.1f)}, 2, 480);  // a quarter second
    EXPECT_NEAR(ph->lfo_phase(0), 0.25 * 2.0 * M_PI, 5e-3);
    EXPECT_NEAR(ph->lfo_phase(1), 0.275 * 2.0 * M_PI, 5e-3);
    d.m->panic();
    EXPECT_GT(ph->lfo_phase(0), 1.0f) << "panic itself leaves the phases alone";
    d.run({std::vector<float>(1, 0.0f), std::vector<float>(1, 0.0f)}, 2);
    EXPECT_NEAR(ph->lfo_phase(0), 2.0 * M_PI / sr, 1e-7);
}

// Feedback is held at 0.95: any larger value plays as 0.95, and a full
// sweep at the limit stays bounded under loud noise.
TEST(ToneEffectsPhaser, FeedbackIsLimitedAndTheLoopStaysBounded) {
    auto render = [](float fb) {
        EffectRig r(44100.0f, kPhaser, 2, 2, [](int p, int64_t f) { return 4.0f * wobble(p, f * 7); },
                    {{1, 2.0f}, {2, 9.0f}, {3, 1.0f}, {4, fb}, {7, 1.0f}, {8, 1.0f}});
        return r.run_all(44100 * 2, 512);
    };
    const auto limit = render(0.95f);
    EXPECT_EQ(render(1.0f), limit);
    EXPECT_EQ(render(40.0f), limit);
    for (const auto& ch : limit)
        for (float v : ch) ASSERT_LT(std::fabs(v), 1000.0f);
}

TEST(ToneEffectsPhaser, MixZeroPassesTheInputs) {
    EffectRig r(96000.0f, kPhaser, 2, 2, wobble, {{8, 0.0f}, {4, 0.9f}});
    r.fx->panic();
    const auto out = r.run_all(5000, 256);
    for (int64_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(out[0][static_cast<size_t>(i)], wobble(0, i));
        ASSERT_EQ(out[1][static_cast<size_t>(i)], wobble(1, i));
    }
}

// ---- All five ---------------------------------------------------------------

using ToneCase = test::EffectCase;

const ToneCase kCases[] = {
    {"Wah2Lp", kWah, 1, 1, {{1, 0.9f}, {4, 0.7f}, {5, 0.8f}}},
    {"Wah4LpStereo", kWah, 2, 2, {{7, 1.0f}, {8, 1.0f}, {6, 0.8f}, {2, 3.0f}, {9, 0.2f}}},
    {"WahBp", kWah, 1, 1, {{8, 2.0f}, {4, 1.0f}, {3, 40.0f}}},
    {"Eq3", kEq, 1, 1, {{1, 0.0f}, {2, 6.0f}, {5, -9.0f}, {8, 12.0f}}},
    {"Eq8Stereo", kEq, 2, 2, {{1, 2.0f}, {22, 1.0f}, {4, 12.0f}, {10, -8.0f}, {14, 24.0f}, {17, -24.0f}}},
    {"EqBracket", kEq, 2, 2, {{1, 3.0f}, {22, 1.0f}, {18, 300.0f}, {19, 5.0f}, {20, 5000.0f}, {21, 7.0f}}},
    {"Folder", kFolder, 1, 1, {{2, 5.0f}, {3, 0.3f}, {4, 0.7f}}},
    {"FolderStereo", kFolder, 2, 2, {{1, 1.0f}, {2, -7.0f}, {3, -0.5f}}},
    {"Resonator", kResonator, 1, 1, {{4, 330.0f}, {5, 0.95f}, {6, 0.7f}, {7, 0.9f}}},
    {"ResonatorStereo", kResonator, 2, 2, {{1, 1.0f}, {3, 0.6f}, {4, 6000.0f}, {5, 0.1f}}},
    {"Phaser", kPhaser, 2, 2, {{1, 2.0f}, {2, 4.0f}, {4, 0.9f}, {5, 0.3f}, {6, 0.7f}, {7, -0.6f}}},
};

// Parameters change mid-run (the smoothers glide across block borders), and
// the second half runs settled: any block split gives the same samples.
TEST(ToneEffectsAll, BlockSizeDoesNotChangeTheOutput) {
    for (const ToneCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(test::block_size_independent(c, {1, 3, 64, 1000}));
    }
}

TEST(ToneEffectsAll, NonFiniteInputGivesFiniteOutput) {
    for (float sr : kTestRates)
        for (const ToneCase& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + " " + rate_name(sr));
            EXPECT_TRUE(test::finite_under_hostile_input(c, sr, 3.0f));
        }
}

// Non-finite parameter values are refused: sending NaN and infinities to
// every index leaves the output exactly as without them.
TEST(ToneEffectsAll, NonFiniteParameterValuesAreRefused) {
    for (const ToneCase& c : kCases) {
        SCOPED_TRACE(c.name);
        auto render = [&](bool hostile_params) {
            EffectRig r(48000.0f, c.type, c.inlets, c.outlets, wobble, c.params);
            if (hostile_params)
                for (int i = -1; i < 24; ++i)
                    for (float v : {kNaN, kInf, -kInf}) r.h.param(EffectRig::kEffect, i, v);
            return r.run_all(2048, 512);
        };
        EXPECT_EQ(render(true), render(false));
    }
}

// Parameters far outside the catalogue ranges (negative times, resonance
// and frequencies, huge gains and rates) keep the output finite.
TEST(ToneEffectsAll, ExtremeParameterValuesKeepTheOutputFinite) {
    for (const ToneCase& c : kCases) {
        SCOPED_TRACE(c.name);
        for (float v : {-3.0f, -0.34f, 1e6f, -1e6f}) {
            EffectRig r(44100.0f, c.type, c.inlets, c.outlets, wobble, c.params);
            for (int i = 1; i < 24; ++i) r.h.param(EffectRig::kEffect, i, v);
            for (const auto& out : r.run_all(3000, 512)) ASSERT_TRUE(test::all_finite(out)) << v;
        }
    }
}

// A panic is carried out at the next block: the block after it sounds as a
// fresh module's first block (states cleared, LFOs at 0, smoothers snapped).
TEST(ToneEffectsAll, PanicRestartsFromTheFreshState) {
    PolyScope poly(1);
    for (const ToneCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Direct used(c.type, 48000.0f, c.params), fresh(c.type, 48000.0f, c.params);
        std::vector<std::vector<float>> in;
        for (int p = 0; p < c.inlets; ++p) in.push_back(signal(p, 3000));
        used.run(in, c.outlets);
        used.m->panic();
        fresh.m->panic();
        std::vector<std::vector<float>> next;
        for (int p = 0; p < c.inlets; ++p) next.push_back(signal(p, 512, 5000));
        EXPECT_EQ(used.run(next, c.outlets, 512), fresh.run(next, c.outlets, 512));
    }
}

// Power off fades to dry and then passes the gathered input exactly.
TEST(ToneEffectsAll, PowerOffPassesTheInput) {
    for (const ToneCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EffectRig r(48000.0f, c.type, c.inlets, c.outlets, test::hostile(7), c.params);
        r.run_all(2000, 256);
        r.h.param(EffectRig::kEffect, 0, 0.0f);
        r.run_all(48000 / 4, 256);
        const int64_t at = 48000 / 4 + 2000;
        const auto out = r.run_all(1000, 256);
        for (int p = 0; p < c.outlets; ++p)
            for (int64_t i = 0; i < 1000; ++i)
                ASSERT_EQ(out[static_cast<size_t>(p)][static_cast<size_t>(i)], fx::sanitized(test::hostile(7)(p, at + i)))
                    << p << " " << i;
    }
}

TEST(ToneEffectsAll, ModuleFlagsPerType) {
    const struct {
        int type;
        bool poly, tail;
    } cases[] = {{kWah, false, true}, {kEq, false, true}, {kFolder, true, false}, {kResonator, false, true},
                 {kPhaser, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<Module> m(create_tovra_node(c.type));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type_id, c.type);
        EXPECT_EQ(m->is_poly, c.poly);
        EXPECT_EQ(m->has_tail, c.tail);
        EXPECT_EQ(m->tail_ms, 8000.0f);
        EXPECT_FALSE(m->skips_idle_voices);
        EXPECT_FALSE(m->is_anchor);
        EXPECT_FALSE(m->is_passive);
    }
}

}  // namespace
}  // namespace tovra
