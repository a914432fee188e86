// Dynamics Engine, Maximizer, Air Pressure and MDA Vocoder, driven through
// the block render and the C interface (and directly where a fixture shows
// the fault better).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "effects_rig.h"
#include "engine_globals.h"
#include "modules/dynamics/air_pressure.h"
#include "modules/dynamics/comp_expander.h"
#include "modules/dynamics/maximizer.h"
#include "modules/dynamics/mda_vocoder.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace tovra {
namespace {

using test::EffectRig;
using test::rate_name;
using test::wobble;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kVocoder = 288;
constexpr int kDynamics = 341;
constexpr int kAir = 344;
constexpr int kMaximizer = 367;
constexpr float kRates[] = {44100.0f, 48000.0f, 96000.0f};
constexpr uint64_t kFirstSeedState = 0xA16B12E556E60D07ull;

double db(double x) { return 20.0 * std::log10(x); }
float db_gain(float d) { return std::pow(10.0f, d / 20.0f); }

template <class T>
T* as(EffectRig& r) {
    return static_cast<T*>(r.fx);
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A sine of `hz` at `amp`, the same on every port.
test::ScriptedSource::Signal sine(float hz, float amp, float sr) {
    return [=](int, int64_t f) { return amp * static_cast<float>(std::sin(2.0 * M_PI * hz * f / sr)); };
}

// ---- Shared cases -----------------------------------------------------------

// One layout of one module: ports and the outlets that carry audio (their
// dry source port) or a control value (dry port -1: 0 in bypass).
struct Layout {
    const char* name;
    int type;
    std::vector<std::pair<int, float>> params;
    int inlets, outlets;
    std::vector<int> dry_port;
};

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        {"compressor mono", kDynamics, {{1, 0}, {2, -30}}, 2, 2, {0, -1}},
        {"compressor stereo", kDynamics, {{1, 0}, {2, -30}, {36, 1}}, 3, 4, {0, 1, -1, -1}},
        {"de-esser mono", kDynamics, {{1, 1}, {3, -40}}, 2, 2, {0, -1}},
        {"de-esser stereo", kDynamics, {{1, 1}, {3, -40}, {36, 1}}, 3, 4, {0, 1, -1, -1}},
        {"expander mono", kDynamics, {{1, 2}, {4, -10}}, 2, 2, {0, -1}},
        {"limiter stereo", kDynamics, {{1, 3}, {5, -12}, {36, 1}}, 3, 4, {0, 1, -1, -1}},
        {"gate mono", kDynamics, {{1, 4}, {6, -6}}, 2, 2, {0, -1}},
        {"gate stereo", kDynamics, {{1, 4}, {6, -6}, {36, 1}}, 3, 4, {0, 1, -1, -1}},
        {"shaper stereo", kDynamics, {{1, 5}, {7, 12}, {13, -6}, {36, 1}}, 3, 4, {0, 1, -1, -1}},
        {"maximizer", kMaximizer, {{1, 12}, {2, -3}}, 2, 2, {0, 1}},
        {"press 4 mono", kAir, {{1, 0}, {2, 0.7f}}, 1, 1, {0}},
        {"press 5 stereo", kAir, {{1, 1}, {3, 0.7f}, {36, 1}}, 2, 2, {0, 1}},
        {"press 6 stereo", kAir, {{1, 2}, {4, 0.7f}, {36, 1}}, 2, 2, {0, 1}},
        {"vocoder mono", kVocoder, {}, 2, 1, {1}},
        {"vocoder stereo 8 band", kVocoder, {{1, 1}, {2, 0}}, 3, 2, {1, 2}},
    };
    return all;
}

// Power off: the crossfade runs out, then every audio outlet is exactly its
// summed input (the Vocoder's the carrier) and every GR outlet 0.
TEST(DynamicsAll, PowerOffPassesTheSummedInputsExactly) {
    for (float sr : kRates)
        for (const Layout& c : layouts()) {
            SCOPED_TRACE(std::string(c.name) + " " + rate_name(sr));
            auto loud = [](int p, int64_t f) { return 1.5f * wobble(p, f); };
            EffectRig r(sr, c.type, c.inlets, c.outlets, loud, c.params);
            const int64_t before = 4096;
            r.run_all(before, 256);
            r.h.param(EffectRig::kEffect, 0, 0.0f);
            const int64_t fade = static_cast<int64_t>(0.15f * sr);  // 10 time constants
            const test::Outlets out = r.run_all(fade + 2048, 256);
            bool faded = false;
            for (int p = 0; p < c.outlets; ++p)
                for (int64_t i = fade; i < fade + 2048; ++i) {
                    const int dry = c.dry_port[static_cast<size_t>(p)];
                    const float want = dry < 0 ? 0.0f : loud(dry, before + i);
                    ASSERT_EQ(out[static_cast<size_t>(p)][static_cast<size_t>(i)], want) << "outlet " << p << " at " << i;
                }
            // Mid-fade the output is neither dry nor the processed signal alone.
            for (int64_t i = 64; i < fade && !faded; ++i)
                faded = out[0][static_cast<size_t>(i)] != loud(c.dry_port[0], before + i);
            EXPECT_TRUE(faded);
        }
}

TEST(DynamicsAll, NonFiniteInputGivesFiniteOutput) {
    for (float sr : {44100.0f, 96000.0f})
        for (const Layout& c : layouts()) {
            SCOPED_TRACE(std::string(c.name) + " " + rate_name(sr));
            EffectRig r(sr, c.type, c.inlets, c.outlets, test::hostile(5, 4.0f), c.params);
            for (const auto& out : r.run_all(6000, 256)) ASSERT_TRUE(test::all_finite(out));
        }
}

// Parameters change mid-run; any block split gives the same samples.
TEST(DynamicsAll, BlockSizeDoesNotChangeTheOutput) {
    for (const Layout& c : layouts()) {
        SCOPED_TRACE(c.name);
        auto render = [&](int block) {
            g_apr_fpd_state.store(kFirstSeedState);  // the same dither in every run
            EffectRig r(48000.0f, c.type, c.inlets, c.outlets, wobble, c.params);
            auto a = r.run_all(2048, block);
            for (const auto& [i, v] : c.params)
                if (i != 1 && i != 36) r.h.param(EffectRig::kEffect, i, v * 0.5f);
            auto b = r.run_all(2048, block);
            for (int p = 0; p < c.outlets; ++p) a[p].insert(a[p].end(), b[p].begin(), b[p].end());
            return a;
        };
        EXPECT_TRUE(test::same_for_block_sizes(render, {1, 7, 64, 1000}));
    }
}

TEST(DynamicsAll, ModuleFlagsAndRefusedParameters) {
    for (int type : {kVocoder, kDynamics, kAir, kMaximizer}) {
        SCOPED_TRACE(type);
        std::unique_ptr<Module> m(create_tovra_node(type));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type_id, type);
        EXPECT_FALSE(m->is_poly);
        EXPECT_TRUE(m->has_tail);
        EXPECT_EQ(m->tail_ms, 8000.0f);
    }
    for (const Layout& c : layouts()) {
        SCOPED_TRACE(c.name);
        auto render = [&](bool hostile_params) {
            g_apr_fpd_state.store(kFirstSeedState);
            EffectRig r(48000.0f, c.type, c.inlets, c.outlets, wobble, c.params);
            if (hostile_params)
                for (int i = -1; i < 40; ++i)
                    for (float v : {kNaN, kInf, -kInf}) r.h.param(EffectRig::kEffect, i, v);
            return r.run_all(2048, 512);
        };
        EXPECT_EQ(render(true), render(false));
    }
}

// ---- Dynamics Engine --------------------------------------------------------

TEST(DynamicsEngine, FastConversionsTrackTheLibraryAndStayInRange) {
    float worst = 0.0f;
    for (float a = 1e-5f; a < 1e6f; a *= 1.013f) worst = std::max(worst, std::fabs(CompExpander::fast_log2(a) - std::log2(a)));
    EXPECT_LT(worst, 2e-5f);
    float worst_rel = 0.0f;
    for (float y = -30.0f; y <= 30.0f; y += 0.01f)
        worst_rel = std::max(worst_rel, std::fabs(CompExpander::fast_exp2(y) / std::exp2(y) - 1.0f));
    EXPECT_LT(worst_rel, 4e-4f);  // 0.0035 dB: the polynomial over (-1, 1) after truncation
    // The knee is continuous at both ends and quadratic between.
    EXPECT_EQ(CompExpander::soft_knee(-3.0f), 0.0f);
    EXPECT_EQ(CompExpander::soft_knee(3.0f), 3.0f);
    EXPECT_FLOAT_EQ(CompExpander::soft_knee(0.0f), 0.75f);
    // A reduction past the float exponent range gives a gain near 0, not a
    // wrapped exponent field; a huge boost stays finite.
    for (float r : {750.0f, 800.0f, 5000.0f, 1e30f}) {
        const float g = CompExpander::reduction_gain(r);
        EXPECT_GE(g, 0.0f) << r;
        EXPECT_LT(g, 1e-37f) << r;
    }
    EXPECT_TRUE(std::isfinite(CompExpander::reduction_gain(-1e30f)));
    EXPECT_NEAR(CompExpander::level_db(0.0f), -100.0f, 0.01f);
}

// The cases of the Dynamics Engine, each at 44.1, 48 and 96 kHz.
struct DynCase {
    const char* name;
    std::vector<std::pair<int, float>> params;
    int inlets, outlets;
    test::ScriptedSource::Signal signal;
    std::function<void(EffectRig&, float sr)> check;
};

void limiter_check(EffectRig& r, float sr, float ceiling_db, float threshold_db, bool stereo) {
    const test::Outlets out = r.run_all(static_cast<int64_t>(sr * 0.5f), 256);
    const float ceiling = db_gain(ceiling_db);
    float peak = 0.0f;
    for (int p = 0; p < (stereo ? 2 : 1); ++p)
        for (float y : out[static_cast<size_t>(p)]) {
            ASSERT_LE(std::fabs(y), ceiling);
            peak = std::max(peak, std::fabs(y));
        }
    // The reduction attacks within the sample: the peak is the Threshold
    // (or the clipper's ceiling when that is lower).
    EXPECT_NEAR(db(peak), std::min(threshold_db, ceiling_db), 0.05);
}

const std::vector<DynCase>& dyn_cases() {
    static const std::vector<DynCase> all = {
        {"limiter never exceeds the ceiling (mono)",
         {{1, 3}, {5, -6}, {17, -3}},
         2,
         2,
         [](int p, int64_t f) { return 4.0f * wobble(p, f); },
         [](EffectRig& r, float sr) { limiter_check(r, sr, -3.0f, -6.0f, false); }},
        {"limiter clipper holds a low ceiling (stereo)",
         {{1, 3}, {5, 0}, {17, -9}, {36, 1}},
         3,
         4,
         [](int p, int64_t f) { return 6.0f * wobble(p, f); },
         [](EffectRig& r, float sr) { limiter_check(r, sr, -9.0f, 0.0f, true); }},
        {"gate with hold 0 closes on the sample after a drop of 4.5 dB",
         {{1, 4}, {6, -20}, {22, 0}, {18, 0.1f}},
         2,
         2,
         [](int, int64_t f) { return f < 2000 ? db_gain(-10.0f) : db_gain(-24.5f); },
         [](EffectRig& r, float) {
             for (int i = 0; i < 2000; ++i) {
                 r.h.render(1);
                 ASSERT_TRUE(as<CompExpander>(r)->gate_open()) << i;
             }
             r.h.render(1);
             EXPECT_FALSE(as<CompExpander>(r)->gate_open());
         }},
        {"gate holds for Hold ms after the drop, then closes",
         {{1, 4}, {6, -20}, {22, 10}},
         2,
         2,
         [](int, int64_t f) { return f < 2000 ? db_gain(-10.0f) : db_gain(-30.0f); },
         [](EffectRig& r, float sr) {
             r.run(2000, 250);
             const int hold = static_cast<int>(sr * 0.01f);
             for (int i = 0; i < hold; ++i) {
                 r.h.render(1);
                 ASSERT_TRUE(as<CompExpander>(r)->gate_open()) << i;
             }
             // Hold x sr x 0.001 in float lies a hair above the whole count.
             r.h.render(2);
             EXPECT_FALSE(as<CompExpander>(r)->gate_open());
         }},
        {"gate listening to a silent sidechain closes to its floor",
         {{1, 4}, {6, -40}, {12, -60}, {30, 1}, {26, 10}},
         2,
         2,
         [](int p, int64_t f) { return p == 0 ? wobble(0, f) : 0.0f; },
         [](EffectRig& r, float sr) {
             const test::Outlets out = r.run_all(static_cast<int64_t>(sr * 0.3f), 256);
             const float g = 1.0f - out[1].back();
             EXPECT_NEAR(g, db_gain(-60.0f), 1e-5f);
             EXPECT_FALSE(as<CompExpander>(r)->gate_open());
         }},
        {"gate hovering between threshold - 4 dB and threshold stays open",
         {{1, 4}, {6, -20}, {22, 0}, {12, -60}},
         2,
         2,
         [](int, int64_t f) { return f < 2000 ? db_gain(-10.0f) : db_gain(-22.0f + 1.5f * std::sin(0.001f * f)); },
         [](EffectRig& r, float sr) {
             const std::vector<float> gr = r.run(static_cast<int64_t>(sr), 128, 1);
             EXPECT_TRUE(as<CompExpander>(r)->gate_open());
             EXPECT_LT(test::peak_abs(gr, 2000, static_cast<int64_t>(gr.size())), 1e-5f);
         }},
        {"de-esser monitor outputs the band at Q times the level at its centre",
         {{1, 1}, {24, 5000}, {28, 3}, {35, 1}, {3, 0}},
         2,
         2,
         nullptr,
         [](EffectRig& r, float sr) {
             const std::vector<float> out = r.run(static_cast<int64_t>(sr * 0.2f), 256);
             const int64_t n = static_cast<int64_t>(out.size());
             EXPECT_NEAR(test::peak_abs(out, n / 2, n), 0.3f, 0.003f);
         }},
        {"compressor: silent sidechain, threshold -97 dB: no reduction, makeup applies",
         {{1, 0}, {2, -97}, {8, 20}, {23, 6}, {31, 1}},
         2,
         2,
         [](int p, int64_t f) { return p == 0 ? wobble(0, f) : 0.0f; },
         [](EffectRig& r, float) {
             const test::Outlets out = r.run_all(8192, 512);
             for (size_t i = 0; i < out[0].size(); ++i) {
                 ASSERT_EQ(out[1][i], 0.0f) << i;
                 ASSERT_EQ(out[0][i], wobble(0, static_cast<int64_t>(i)) * db_gain(6.0f) * 1.0f) << i;
             }
         }},
        {"compressor: silent sidechain, threshold -98.5 dB reduces",
         {{1, 0}, {2, -98.5f}, {8, 20}, {31, 1}},
         2,
         2,
         [](int p, int64_t f) { return p == 0 ? wobble(0, f) : 0.0f; },
         [](EffectRig& r, float) {
             const std::vector<float> gr = r.run(8192, 512, 1);
             EXPECT_GT(gr.back(), 0.01f);
         }},
        {"stereo: one loud channel reduces both, GR L equals GR R",
         {{1, 0}, {2, -30}, {8, 10}, {14, 0.1f}, {36, 1}},
         3,
         4,
         [](int p, int64_t f) { return p == 0 ? wobble(0, f) : (p == 1 ? 0.01f * wobble(1, f) : 0.0f); },
         [](EffectRig& r, float) {
             const test::Outlets out = r.run_all(8192, 256);
             EXPECT_EQ(out[2], out[3]);
             EXPECT_GT(out[2].back(), 0.5f);
             const float ratio = out[1].back() / (0.01f * wobble(1, 8191));
             EXPECT_NEAR(ratio, 1.0f - out[2].back(), 1e-3f);
         }},
        {"mode 2 is mono: outlet 1 carries the GR",
         {{1, 0}, {2, -30}, {36, 2}},
         3,
         4,
         [](int p, int64_t f) { return 1.2f * wobble(p, f); },
         [](EffectRig& r, float) {
             const test::Outlets out = r.run_all(8192, 256);
             for (size_t i = 0; i < out[1].size(); ++i) ASSERT_TRUE(out[1][i] >= 0.0f && out[1][i] < 1.0f);
             EXPECT_GT(out[1].back(), 0.3f);
         }},
        {"transient shaper reports no reduction and lifts the onset",
         {{1, 5}, {7, 12}, {36, 1}},
         3,
         4,
         [](int, int64_t f) { return (f % 4000) < 2000 ? 0.3f * std::sin(0.05f * f) : 0.0f; },
         [](EffectRig& r, float sr) {
             const test::Outlets out = r.run_all(16000, 256);
             for (int p : {2, 3})
                 for (float v : out[static_cast<size_t>(p)]) ASSERT_EQ(v, 0.0f);
             const int64_t onset = static_cast<int64_t>(sr * 0.001f);
             EXPECT_GT(test::peak_abs(out[0], 8000, 8000 + onset + 40), 0.36f);
             EXPECT_LT(test::peak_abs(out[0], 9500, 10000), 0.345f);
         }},
    };
    return all;
}

TEST(DynamicsEngine, CasesAtEachRate) {
    for (float sr : kRates)
        for (const DynCase& c : dyn_cases()) {
            SCOPED_TRACE(std::string(c.name) + " " + rate_name(sr));
            test::ScriptedSource::Signal s = c.signal ? c.signal : sine(5000.0f, 0.1f, sr);
            EffectRig r(sr, kDynamics, c.inlets, c.outlets, s, c.params);
            r.fx->panic();
            c.check(r, sr);
        }
}

// RMS detection reads a sine 3 dB below its peak: the Compressor at ratio 20
// reduces 0.95 x 3.01 dB less than with Peak, the Expander at ratio 2
// (a shortfall) 3.01 dB more.
TEST(DynamicsEngine, RmsDetectionReadsASineThreeDecibelsDown) {
    for (float sr : kRates) {
        SCOPED_TRACE(rate_name(sr));
        auto reduction_db = [&](int type, bool rms) {
            const int thr = type == 0 ? 2 : 4, ratio = type == 0 ? 8 : 10, detect = type == 0 ? 27 : 29;
            EffectRig r(sr, kDynamics, 2, 2, sine(5000.0f, 0.1f, sr),
                        {{1, static_cast<float>(type)}, {thr, type == 0 ? -40.0f : -10.0f},
                         {ratio, type == 0 ? 20.0f : 2.0f}, {detect, rms ? 1.0f : 0.0f}, {25, -60.0f}});
            r.fx->panic();
            const std::vector<float> gr = r.run(static_cast<int64_t>(sr * 0.5f), 512, 1);
            return -db(1.0 - gr.back());
        };
        EXPECT_NEAR(reduction_db(0, false) - reduction_db(0, true), 0.95 * 3.0103, 0.15);
        // The peak state sags between the sampled crests, and the Expander's
        // envelope attacks on those dips: its Peak reading sits a little low.
        EXPECT_NEAR(reduction_db(2, true) - reduction_db(2, false), 3.0103, 0.3);
    }
}

// The band-pass runs at sr/2 - 100 Hz for any Frequency above it.
TEST(DynamicsEngine, DeEsserFrequencyAboveTheBandIsHeldBelowNyquist) {
    for (float sr : kRates) {
        SCOPED_TRACE(rate_name(sr));
        auto render = [&](float freq) {
            EffectRig r(sr, kDynamics, 2, 2, wobble, {{1, 1}, {24, freq}, {35, 1}});
            r.fx->panic();
            return r.run(4096, 256);
        };
        const std::vector<float> held = render(sr * 0.5f - 100.0f);
        EXPECT_EQ(render(sr), held);
        EXPECT_EQ(render(30000.0f + sr), held);
        EXPECT_NE(render(sr * 0.5f - 400.0f), held);
    }
}

// Type and Detect changes clear the detector state at the next block: the
// compressor's reduction starts again from 0 after a round trip through
// another type.
TEST(DynamicsEngine, TypeAndDetectChangesRestartTheDetector) {
    for (int via : {1 /* Type */, 27 /* Detect */}) {
        SCOPED_TRACE(via);
        EffectRig r(48000.0f, kDynamics, 2, 2, [](int, int64_t) { return 0.9f; }, {{2, -40}, {8, 20}, {14, 200}});
        r.fx->panic();
        const std::vector<float> first = r.run(256, 256, 1);
        const std::vector<float> settled = r.run(48000, 256, 1);
        ASSERT_GT(settled.back(), first.back() * 2.0f);
        if (via == 1) {
            r.h.param(EffectRig::kEffect, 1, 2.0f);
            r.h.param(EffectRig::kEffect, 1, 0.0f);
        } else {
            r.h.param(EffectRig::kEffect, 27, 1.0f);
            r.h.param(EffectRig::kEffect, 27, 0.0f);
        }
        const std::vector<float> again = r.run(256, 256, 1);
        EXPECT_NEAR(again.back(), first.back(), 1e-6f);
        // The knobs of the compressor were not touched.
        EXPECT_EQ(as<CompExpander>(r)->type(), 0);
    }
}

// ---- Maximizer --------------------------------------------------------------

TEST(MaximizerTest, LatencyIsTheLookahead) {
    const struct {
        float sr;
        int64_t delay;
    } cases[] = {{44100.0f, 440}, {48000.0f, 480}, {96000.0f, 960}};
    for (const auto& c : cases) {
        SCOPED_TRACE(rate_name(c.sr));
        EffectRig r(c.sr, kMaximizer, 2, 2, [](int, int64_t f) { return f == 1000 ? 0.25f : 0.0f; });
        r.fx->panic();
        const std::vector<float> out = r.run(4096, 256);
        EXPECT_EQ(as<Maximizer>(r)->lookahead(), static_cast<uint64_t>(c.delay));
        EXPECT_EQ(test::peak_index(out), 1000 + c.delay);
        EXPECT_NEAR(out[static_cast<size_t>(1000 + c.delay)], 0.25f, 1e-5f);
    }
}

// A full-scale click driven by 24 dB meets a gain already down: it comes
// out at the ceiling.
TEST(MaximizerTest, DrivenClickComesOutAtTheCeiling) {
    for (float sr : kRates)
        for (float ceiling : {-0.3f, -6.0f}) {
            SCOPED_TRACE(rate_name(sr) + " ceiling " + std::to_string(ceiling));
            EffectRig r(sr, kMaximizer, 2, 2, [](int p, int64_t f) { return f == 3000 ? (p ? -1.0f : 1.0f) : 0.0f; },
                        {{1, 24}, {2, ceiling}});
            r.fx->panic();
            const test::Outlets out = r.run_all(8192, 256);
            for (int p = 0; p < 2; ++p) {
                const float peak = test::peak_abs(out[static_cast<size_t>(p)], 0, 8192);
                EXPECT_NEAR(db(peak), ceiling, 0.01) << p;
            }
        }
}

// Sweeping Attack glides the delay between its two taps: the output of a
// sine below the ceiling never steps.
TEST(MaximizerTest, AttackSweepGivesNoStep) {
    const float sr = 48000.0f;
    EffectRig r(sr, kMaximizer, 2, 2, sine(440.0f, 0.5f, sr));
    r.fx->panic();
    std::vector<float> out = r.run(9600, 64);
    float attack = 1.0f, dir = 1.0f;
    for (int b = 0; b < 3000; ++b) {
        attack += dir * 0.37f;
        if (attack > 50.0f || attack < 1.0f) dir = -dir;
        r.h.param(EffectRig::kEffect, 3, attack);
        out = concat(out, r.run(64, 64));
    }
    const float slope = 0.5f * 2.0f * static_cast<float>(M_PI) * 440.0f / sr;
    float worst = 0.0f;
    for (size_t i = 9601; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - out[i - 1]));
    EXPECT_LT(worst, slope * 2.0f);  // a jump between taps would be near 1
    EXPECT_GT(worst, slope * 0.9f);
}

// A change of sample rate clears the rings: D samples of silence, then the
// signal again.
TEST(MaximizerTest, RateChangeLeavesLookaheadOfSilence) {
    std::unique_ptr<Module> m(create_tovra_node(kMaximizer));
    m->allocate_ports(16, 16);
    test::PolyScope poly(1);
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < kMaxFrames; ++i) m->in(p, 0)[i] = 0.5f;
        in_signal_of(*m)[p][0] = true;
    }
    m->panic();
    for (int b = 0; b < 10; ++b) m->process(1024, 48000.0f);
    ASSERT_NEAR(m->out(0, 0)[1023], 0.5f, 1e-3f);
    m->process(1024, 44100.0f);
    for (int i = 0; i < 440; ++i) ASSERT_EQ(m->out(0, 0)[i], 0.0f) << i;
    EXPECT_GT(m->out(0, 0)[440], 0.4f);
    EXPECT_GT(m->out(1, 0)[1023], 0.4f);
}

// ---- Air Pressure -----------------------------------------------------------

TEST(AirPressureTest, Press4SineRectifierHoldsUnity) {
    for (float sr : kRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r(sr, kAir, 2, 2, [](int p, int64_t f) { return 8.0f * wobble(p, f); },
                    {{1, 0}, {2, 0.9f}, {5, 0.9f}, {36, 1}});
        const test::Outlets out = r.run_all(static_cast<int64_t>(sr * 0.3f), 256);
        double peak = 0.0;
        for (int p = 0; p < 2; ++p) peak = std::max(peak, test::peak_abs(out[static_cast<size_t>(p)], 0, static_cast<int64_t>(out[0].size())));
        EXPECT_LE(peak, 1.0f + 2e-7f);  // the dither is about 1e-7 of full scale
        EXPECT_GT(peak, 0.5f);
    }
}

TEST(AirPressureTest, Press6RatioZeroPassesTheDryInput) {
    for (float sr : kRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r(sr, kAir, 1, 1, wobble, {{1, 2}, {4, 1.0f}, {7, 0.0f}});
        r.fx->panic();
        const std::vector<float> out = r.run(8192, 256);
        for (size_t i = 0; i < out.size(); ++i) {
            const float x = wobble(0, static_cast<int64_t>(i));
            ASSERT_NEAR(out[i], x, 3e-7f * std::fabs(x) + 1e-7f) << i;
        }
    }
}

// Press 5's guard low-passes at 24 kHz act only above 48 kHz; its clipper
// delays by one sample.
TEST(AirPressureTest, Press5GuardsOnlyAboveFortyEightKilohertz) {
    const struct {
        float sr;
        bool guards;
    } cases[] = {{44100.0f, false}, {48000.0f, false}, {96000.0f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(rate_name(c.sr));
        auto level = [&](float hz) {
            EffectRig r(c.sr, kAir, 1, 1, sine(hz, 0.1f, c.sr), {{1, 1}});
            r.fx->panic();
            const std::vector<float> out = r.run(16384, 512);
            EXPECT_EQ(as<AirPressure>(r)->input_guard_active(), c.guards);
            EXPECT_EQ(as<AirPressure>(r)->output_guard_active(), c.guards);
            return db(test::peak_abs(out, 8192, 16384) / 0.1);
        };
        EXPECT_NEAR(level(1000.0f), 0.0, 0.1);
        if (c.guards) EXPECT_LT(level(40000.0f), -10.0);
        else EXPECT_NEAR(level(0.45f * c.sr), 0.0, 0.5);
    }
    EffectRig r(48000.0f, kAir, 1, 1, [](int, int64_t f) { return f == 500 ? 0.5f : 0.0f; }, {{1, 1}});
    r.fx->panic();
    EXPECT_EQ(test::peak_index(r.run(2048, 256)), 501);
}

// Each instance seeds its dither generators from the shared state, and
// silence comes out as tiny noise, not zeros.
TEST(AirPressureTest, DitherSeedsAndSilence) {
    const uint64_t before = g_apr_fpd_state.load();
    uint64_t s = before;
    uint32_t want[2];
    for (uint32_t& w : want) {
        do {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
        } while ((s >> 32) < 16386u);
        w = static_cast<uint32_t>(s >> 32);
    }
    AirPressure a;
    EXPECT_EQ(a.dither_state(0), want[0]);
    EXPECT_EQ(a.dither_state(1), want[1]);
    EXPECT_EQ(g_apr_fpd_state.load(), s);
    AirPressure b;
    EXPECT_NE(b.dither_state(0), a.dither_state(0));

    for (int type : {0, 1, 2}) {
        SCOPED_TRACE(type);
        EffectRig r(48000.0f, kAir, 1, 1, [](int, int64_t) { return 0.0f; }, {{1, static_cast<float>(type)}});
        const std::vector<float> out = r.run(4096, 256);
        const float peak = test::peak_abs(out, 0, 4096);
        EXPECT_GT(peak, 0.0f);
        EXPECT_LT(peak, 2e-7f);
    }
}

// A Type change resets the compressor at the next block: after a round trip
// through another type the gain state starts again from its first value.
TEST(AirPressureTest, TypeChangeRestartsTheCompressor) {
    for (int type : {0, 1, 2}) {
        SCOPED_TRACE(type);
        const int other = (type + 1) % 3;
        // Period 64, so every 64-frame window sees the same input.
        EffectRig r(48000.0f, kAir, 1, 1, [](int, int64_t f) { return 0.8f * std::sin(0.09817477f * static_cast<float>(f % 64)); },
                    {{1, static_cast<float>(type)}, {2, 0.9f}, {3, 0.9f}, {4, 0.9f}, {5, 0.1f}, {6, 0.1f}});
        r.fx->panic();
        const std::vector<float> first = r.run(64, 64);
        const std::vector<float> settled = r.run(48000, 64);
        float moved = 0.0f;
        for (int i = 0; i < 64; ++i)
            moved = std::max(moved, std::fabs(settled[settled.size() - 64 + static_cast<size_t>(i)] - first[static_cast<size_t>(i)]));
        ASSERT_GT(moved, 1e-3f);
        r.h.param(EffectRig::kEffect, 1, static_cast<float>(other));
        r.h.param(EffectRig::kEffect, 1, static_cast<float>(type));
        const std::vector<float> again = r.run(64, 64);
        for (int i = 0; i < 64; ++i) ASSERT_NEAR(again[static_cast<size_t>(i)], first[static_cast<size_t>(i)], 1e-6f) << i;
    }
}

// A stage result beyond magnitude 50 resets the compressor and passes the
// input for that sample.
TEST(AirPressureTest, BlowUpGuardPassesTheInput) {
    AirPressure a;
    a.allocate_ports(16, 16);
    test::PolyScope poly(1);
    for (int i = 0; i < 64; ++i) a.in(0, 0)[i] = i == 10 ? 3.0e5f : 0.25f;
    in_signal_of(a)[0][0] = true;
    a.set_param(AirPressure::kType, 2);
    a.set_param(AirPressure::kP6Ratio, 1.0f);
    a.panic();
    a.process(64, 48000.0f);
    // Press 6 at Ratio 1 keeps 1 % of the dry signal: 3000 is past the guard.
    EXPECT_EQ(a.out(0, 0)[10], 3.0e5f);
    EXPECT_LT(std::fabs(a.out(0, 0)[20]), 1.0f);
}

// ---- MDA Vocoder ------------------------------------------------------------

std::vector<std::pair<int, float>> with(std::vector<std::pair<int, float>> p, int i, float v) {
    p.emplace_back(i, v);
    return p;
}

// The modulator: a noise-like sum; the carrier: a buzz.
float voice(int p, int64_t f) {
    if (p == 0) return 0.4f * std::sin(0.37f * f) * std::sin(0.0021f * f) + 0.2f * std::sin(1.9f * f);
    const float ph = static_cast<float>(f % 200) / 200.0f;
    return 0.5f * (2.0f * ph - 1.0f);
}

TEST(MdaVocoderTest, EnvelopeMinimumFreezesTheBands) {
    for (float sr : kRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig frozen(sr, kVocoder, 2, 1, voice, {{7, 14.0f}});
        const std::vector<float> out = frozen.run(8192, 256);
        for (int b = 1; b < 16; ++b) EXPECT_EQ(as<MdaVocoder>(frozen)->band_envelope(b), 0.0f) << b;
        EXPECT_EQ(test::peak_abs(out, 0, 8192), 0.0f);

        EffectRig moving(sr, kVocoder, 2, 1, voice, {{7, 14.2f}});
        const std::vector<float> out2 = moving.run(8192, 256);
        for (int b = 1; b < 16; ++b) EXPECT_GT(as<MdaVocoder>(moving)->band_envelope(b), 0.0f) << b;
        EXPECT_GT(test::peak_abs(out2, 0, 8192), 1e-3f);
    }
}

// Mid Freq 1600 shifts the 16-band bank by 4: band 1 resonates at 20 kHz,
// measured on the first stage's response from its coefficients.
TEST(MdaVocoderTest, MidFreqShiftsTheBank) {
    for (float sr : kRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r(sr, kVocoder, 2, 1, voice, {{9, 1600.0f}});
        r.run(256, 256);
        const MdaVocoder& v = *as<MdaVocoder>(r);
        EXPECT_EQ(v.band_frequency(1), 20000.0f);
        EXPECT_EQ(v.band_frequency(15), 380.0f);
        for (int band : {1, 8, 15}) {
            const double c0 = v.resonator_cos(band), r2 = v.resonator_r2(band);
            double best_w = 0.0, best = 0.0;
            for (double w = 0.0005; w < M_PI; w += 0.0005) {
                const std::complex<double> z = std::polar(1.0, -w);
                const double mag = 1.0 / std::abs(1.0 - c0 * z + r2 * z * z);
                if (mag > best) best = mag, best_w = w;
            }
            EXPECT_NEAR(best_w * sr / (2.0 * M_PI), v.band_frequency(band), sr * 0.0005 / M_PI + 1.0) << band;
        }
    }
}

// Hi Thru at full gain drives the vocoded signal past 50: one silent
// sample, then the vocoder starts over.
TEST(MdaVocoderTest, RunawayGivesOneSilentSampleAndAReset) {
    for (float sr : kRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r(sr, kVocoder, 2, 1, [](int p, int64_t f) { return p == 0 ? ((f & 1) ? 1.0f : -1.0f) : 0.3f; },
                    {{4, 20.0f}, {5, 1.0f}, {7, 100.0f}});
        const std::vector<float> out = r.run(4096, 256);
        ASSERT_GT(as<MdaVocoder>(r)->guard_resets(), 0);
        size_t z = 1;
        while (z < out.size() && out[z] != 0.0f) ++z;
        ASSERT_LT(z + 1, out.size());
        EXPECT_EQ(std::fabs(out[z - 1]), 1.0f);  // clamped before the crossfade
        EXPECT_NE(out[z + 1], 0.0f);
        EXPECT_LT(std::fabs(out[z + 1]), 0.5f);  // the high-band envelope starts again from 0
    }
}

// A gain far outside its range (Gain 1000 dB, Hi Thru or Hi Band at 1e30)
// and back to the default: the vocoder sounds again within a second, with
// no panic in between.
TEST(MdaVocoderTest, RecoversFromAnOverflowingGain) {
    struct Case {
        int index;
        float extreme, normal;
    };
    for (const Case& c : {Case{4, 1000.0f, 0.0f}, Case{5, 1e30f, 0.4f}, Case{6, 1e30f, 0.4f}, Case{4, -1000.0f, 0.0f}}) {
        SCOPED_TRACE(c.index);
        EffectRig r(48000.0f, kVocoder, 2, 1, voice);
        ASSERT_GT(test::peak_abs(r.run(8192, 256), 0, 8192), 1e-3f);
        r.h.param(EffectRig::kEffect, c.index, c.extreme);
        r.run(4096, 256);
        r.h.param(EffectRig::kEffect, c.index, c.normal);
        r.run(48000, 256);
        const std::vector<float> out = r.run(8192, 256);
        EXPECT_TRUE(test::all_finite(out));
        EXPECT_GT(test::peak_abs(out, 0, 8192), 1e-3f) << "sounds again";
    }
}

TEST(MdaVocoderTest, QualityChangeStartsTheUpperBandsFromSilence) {
    EffectRig r(48000.0f, kVocoder, 2, 1, voice);
    r.run(8192, 256);
    const MdaVocoder& v = *as<MdaVocoder>(r);
    for (int b = 8; b < 16; ++b) ASSERT_GT(v.band_envelope(b), 0.0f) << b;
    r.h.param(EffectRig::kEffect, 2, 0.0f);
    r.run(4096, 256);
    EXPECT_EQ(v.band_count(), 8);
    for (int b = 1; b < 8; ++b) EXPECT_GT(v.band_envelope(b), 0.0f) << b;
    for (int b = 8; b < 16; ++b) EXPECT_EQ(v.band_envelope(b), 0.0f) << b;
    EXPECT_EQ(v.band_frequency(1), 3000.0f * 2.5f);
}

// Swap with a silent carrier: the voice becomes the carrier and nothing
// modulates it; the dry path stays the Carrier input.
TEST(MdaVocoderTest, SwapAndStereoCarrier) {
    auto mod_only = [](int p, int64_t f) { return p == 0 ? voice(0, f) : 0.0f; };
    EffectRig swapped(48000.0f, kVocoder, 2, 1, mod_only, {{3, 1}});
    EXPECT_EQ(test::peak_abs(swapped.run(8192, 256), 0, 8192), 0.0f);
    EffectRig plain(48000.0f, kVocoder, 2, 1, voice, {{3, 1}});
    EXPECT_GT(test::peak_abs(plain.run(8192, 256), 0, 8192), 1e-3f);

    // Stereo with a silent right carrier: Out R is the hi-thru part alone.
    auto left_only = [](int p, int64_t f) { return p == 2 ? 0.0f : voice(p, f); };
    EffectRig st(48000.0f, kVocoder, 3, 2, left_only, {{1, 1}, {6, 0.0f}});
    const test::Outlets out = st.run_all(8192, 256);
    EffectRig no_thru(48000.0f, kVocoder, 3, 2, left_only, {{1, 1}, {5, 0.0f}, {6, 0.0f}});
    const test::Outlets quiet = no_thru.run_all(8192, 256);
    EXPECT_GT(test::peak_abs(out[1], 0, 8192), 1e-4f);
    EXPECT_EQ(test::peak_abs(quiet[1], 0, 8192), 0.0f);
    EXPECT_GT(test::peak_abs(quiet[0], 0, 8192), 1e-3f);
}

}  // namespace
}  // namespace tovra
