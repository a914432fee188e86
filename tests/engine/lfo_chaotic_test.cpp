// The chaotic LFOs: Kinetic LFO against a reference integration of its
// systems, Map LFO's ticks, glide and divergence breaker.
// The engine is built without floating-point contraction; the inline math of
// its headers must compile the same way here for bit-exact comparisons.
#pragma GCC optimize("fp-contract=off")

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lfo_test_rig.h"
#include "modules/lfos/chaotic_lfos.h"

namespace tovra {
namespace {

using test::GlobalsScope;
using test::kLfoSr;
using test::make_as;
using test::ModulePtr;
using test::Runner;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int kKinetic = 289, kMap = 291;

// ------------------------------------------------------------ Kinetic LFO

struct State {
    double x, y, z;
};

// One frame of n explicit Euler steps in double precision.
void reference_frame(State& s, int system, double a, double b, double c, double frame_time, int n) {
    const double h = frame_time / n;
    for (int i = 0; i < n; ++i) {
        double dx, dy, dz;
        if (system == KineticLFO::kLorenz) {
            dx = a * (s.y - s.x);
            dy = s.x * (b - s.z) - s.y;
            dz = s.x * s.y - c * s.z;
        } else {
            dx = -s.y - s.z;
            dy = s.x + a * s.y;
            dz = b + s.z * (s.x - c);
        }
        s.x += h * dx;
        s.y += h * dy;
        s.z += h * dz;
    }
}

struct KineticCase {
    const char* name;
    int system;
    std::vector<std::pair<int, float>> params;  // applied, then snapped by panic()
    float a_mod;                                 // A Mod input
    double a, b, c;                              // the constants the knobs must map to
    int substeps;
};

TEST(KineticLfo, KnobsMapIntoTheStabilityWindows) {
    GlobalsScope g(1);
    const KineticCase cases[] = {
        // Catalogue defaults: sigma 10, rho 28, beta 8/3.
        {"Lorenz defaults", KineticLFO::kLorenz, {}, 0.0f, 10.0, 28.0, 0.5 + 5.5 * 0.3939, 5},
        {"Rossler", KineticLFO::kRossler, {{4, 0.5f}, {5, 0.25f}, {6, 0.3f}}, 0.0f, 0.2, 0.1875, 5.7, 5},
        // A at 0.75 bent by a full-depth +1 would sit at 1.25 of the window: the top edge.
        {"A clamped to the window", KineticLFO::kLorenz, {{4, 0.75f}, {8, 1.0f}}, 1.0f, 20.0, 28.0, 0.5 + 5.5 * 0.3939, 5},
        {"A bent down half a window", KineticLFO::kLorenz, {{4, 0.75f}, {8, 1.0f}}, -1.0f, 8.0, 28.0, 0.5 + 5.5 * 0.3939, 5},
        {"Dt 0: eight substeps", KineticLFO::kLorenz, {{7, 0.0f}}, 0.0f, 10.0, 28.0, 0.5 + 5.5 * 0.3939, 8},
        {"Dt 1: one substep", KineticLFO::kRossler, {{7, 1.0f}}, 0.0f, 0.05 + 0.3 * 0.375, 0.05 + 0.55 * 0.36, 3.0 + 9.0 * 0.3939, 1},
    };
    EXPECT_NEAR(chaotic_window(0.5f, 6.0f, 0.394f, 0.0f), 8.0 / 3.0, 1e-3);
    for (const KineticCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModulePtr holder;
        auto* lfo = make_as<KineticLFO>(kKinetic, holder);
        lfo->set_param(0, static_cast<float>(c.system));
        lfo->set_param(1, 10.0f);
        for (const auto& [index, value] : c.params) lfo->set_param(index, value);
        lfo->panic();
        Runner r(*lfo);
        r.constant(1, 0, c.a_mod);
        const int frames = 4000;
        const auto out = r.run_taps(frames, {{0, 0}, {1, 0}, {2, 0}});
        const KineticSystem& sys = kKineticMaps[c.system];
        State s{1.0, 1.0, sys.z0};
        const double frame_time = 10.0 * sys.speed / kLfoSr;
        double worst = 0.0;
        for (int i = 0; i < frames; ++i) {
            reference_frame(s, c.system, c.a, c.b, c.c, frame_time, c.substeps);
            const double ex = std::clamp((s.x - sys.x_centre) * sys.x_scale, -1.0, 1.0);
            const double ey = std::clamp((s.y - sys.y_centre) * sys.y_scale, -1.0, 1.0);
            const double ez = std::clamp((s.z - sys.z_centre) * sys.z_scale, -1.0, 1.0);
            worst = std::max({worst, std::fabs(out[0][i] - ex), std::fabs(out[1][i] - ey), std::fabs(out[2][i] - ez)});
        }
        EXPECT_LT(worst, 2e-3);
    }
}

TEST(KineticLfo, IntegratorCharacter) {
    const struct {
        float dt;
        int steps;
    } cases[] = {{0.0f, 8}, {1.0f, 1}, {0.5f, 5}, {0.25f, 6}, {0.9f, 2}, {0.93f, 1}};
    for (const auto& c : cases) EXPECT_EQ(KineticLFO::substeps(c.dt), c.steps) << c.dt;

    // Dt 0.5 bent by Dt Mod -1 at full depth reaches 0: the same orbit as Dt 0.
    GlobalsScope g(1);
    ModulePtr ha, hb;
    auto* bent = make_as<KineticLFO>(kKinetic, ha);
    auto* plain = make_as<KineticLFO>(kKinetic, hb);
    bent->set_param(11, 1.0f);
    plain->set_param(7, 0.0f);
    for (KineticLFO* m : {bent, plain}) {
        m->set_param(1, 20.0f);
        m->panic();
    }
    Runner rb(*bent), rp(*plain);
    rb.constant(4, 0, -1.0f);
    EXPECT_EQ(rb.run(5000, 2), rp.run(5000, 2));
}

TEST(KineticLfo, GateAboveHalfRestartsTheVoice) {
    GlobalsScope g(1);
    const struct {
        float gate;
        bool restarts;
    } cases[] = {{0.5f, false}, {0.51f, true}, {1.0f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gate);
        ModulePtr ha, hb;
        auto* gated = make_as<KineticLFO>(kKinetic, ha);
        auto* free = make_as<KineticLFO>(kKinetic, hb);
        for (KineticLFO* m : {gated, free}) m->set_param(1, 10.0f);
        Runner rg(*gated), rf(*free);
        const float g_value = c.gate;
        rg.drive(0, 0, [g_value](int64_t f) { return f >= 3000 ? g_value : 0.0f; });
        const std::vector<float> a = rg.run(3001);
        const std::vector<float> b = rf.run(3001);
        if (c.restarts) {
            EXPECT_NEAR(gated->x(0), 1.0f, 0.01f);
            EXPECT_NEAR(gated->z(0), 1.0f, 0.01f);
            EXPECT_NE(a.back(), b.back());
        } else {
            EXPECT_EQ(a, b);
        }
    }
}

TEST(KineticLfo, DivergingOrbitRestartsAndRecovers) {
    GlobalsScope g(2);
    ModulePtr holder;
    auto* lfo = make_as<KineticLFO>(kKinetic, holder, 2);
    lfo->set_param(1, 1e6f);  // Euler steps far too long: every frame blows up
    lfo->panic();
    Runner r(*lfo);
    const auto blown = r.run_taps(500, {{0, 0}, {1, 0}, {2, 1}});
    for (const auto& tap : blown)
        for (float v : tap) ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
    for (int v = 0; v < 2; ++v) {
        EXPECT_EQ(lfo->x(v), 1.0f);
        EXPECT_EQ(lfo->y(v), 1.0f);
        EXPECT_EQ(lfo->z(v), 1.0f);
    }
    // With the rate gliding back, the voice runs a normal bounded orbit again.
    lfo->set_param(1, 10.0f);
    r.run(48000);
    const std::vector<float> x = r.run(48000);
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    EXPECT_GT(*hi - *lo, 0.5f);
    EXPECT_TRUE(std::fabs(lfo->x(0)) < 100.0f && std::fabs(lfo->z(0)) < 100.0f);
    // Mod inputs that are not numbers read the window's bottom edge.
    lfo->set_param(8, 1.0f);
    r.constant(1, 0, kNaN);
    for (float v : r.run(4800)) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
}

TEST(KineticLfo, TypeChangeReseedsEveryVoiceOnce) {
    GlobalsScope g(3);
    ModulePtr ha, hb;
    auto* lfo = make_as<KineticLFO>(kKinetic, ha, 3);
    auto* twin = make_as<KineticLFO>(kKinetic, hb, 3);
    for (KineticLFO* m : {lfo, twin}) m->set_param(1, 10.0f);
    Runner r(*lfo), rt(*twin);
    r.run(2000);
    rt.run(2000);
    lfo->set_param(0, 0.4f);   // rounds to Lorenz: already selected, no reseed
    lfo->set_param(0, -0.7f);  // so does this
    EXPECT_EQ(r.run(500, 0, 2), rt.run(500, 0, 2));
    lfo->set_param(0, 2.7f);  // 3: odd, Rössler
    EXPECT_EQ(lfo->system(), KineticLFO::kRossler);
    r.run(1);
    for (int v = 0; v < 3; ++v) {
        EXPECT_NEAR(lfo->x(v), 1.0f, 1e-2f);
        EXPECT_NEAR(lfo->y(v), 1.0f, 1e-2f);
        EXPECT_NEAR(lfo->z(v), 0.0f, 1e-2f);
    }
}

// ------------------------------------------------------------ Map LFO

TEST(MapLfo, DuffingTicksFromItsSeedAndHolds) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* lfo = make_as<MapLFO>(kMap, holder);
    lfo->set_param(1, 10.0f);  // one map step every 4800 frames
    lfo->panic();              // which also snaps the rate
    Runner r(*lfo);
    const auto out = r.run_taps(10000, {{0, 0}, {1, 0}});
    // a = 2.2 + 0.7 x 0.7857, b = 0.05 + 0.3 x 0.5; from (0.1, 0.1): y' = -b x + a y - y^3.
    const double a = 2.2 + 0.7 * 0.7857, b = 0.2;
    const double y1 = -b * 0.1 + a * 0.1 - 0.001;
    std::vector<size_t> ticks;
    for (size_t i = 1; i < out[0].size(); ++i)
        if (out[0][i] != out[0][i - 1]) ticks.push_back(i);
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_NEAR(static_cast<double>(ticks[0]), 4799.0, 10.0);
    EXPECT_NEAR(static_cast<double>(ticks[1] - ticks[0]), 4800.0, 10.0);
    EXPECT_EQ(out[0][0], 0.05f);
    EXPECT_EQ(out[1][0], 0.05f);
    EXPECT_NEAR(out[0][ticks[0]], y1 * 0.5, 1e-6);  // X leads with y
    EXPECT_NEAR(out[1][ticks[0]], 0.1 * 0.5, 1e-6);  // Y trails: x' = y
}

TEST(MapLfo, SyncedTicksAndGlide) {
    GlobalsScope g(1, 300.0f);
    ModulePtr holder;
    auto* lfo = make_as<MapLFO>(kMap, holder);
    lfo->set_param(2, 26.0f);  // 1/256 at 300 BPM: about 320 steps per second
    lfo->set_param(3, 1.0f);
    Runner r(*lfo);
    const std::vector<float> out = r.run(48000);
    int changes = 0;
    for (size_t i = 1; i < out.size(); ++i) changes += out[i] != out[i - 1];
    EXPECT_NEAR(changes, 320, 2);

    // Smooth 0.4: the output follows a new held value with a 100 ms time constant.
    ModulePtr h2;
    auto* glide = make_as<MapLFO>(kMap, h2);
    glide->set_param(1, 1.0f);
    glide->set_param(4, 0.4f);
    Runner rg(*glide);
    const std::vector<float> g1 = rg.run(48000 + 4800);
    size_t tick = 1;
    while (tick < g1.size() && g1[tick] == g1[tick - 1]) ++tick;
    ASSERT_NEAR(static_cast<double>(tick), 47999.0, 100.0);
    const double from = g1[tick - 1];
    const double to = 0.5 * (-0.2 * 0.1 + (2.2 + 0.7 * 0.7857) * 0.1 - 0.001);
    EXPECT_NEAR((to - g1[tick + 4800 - 1]) / (to - from), std::exp(-1.0), 0.01);
}

TEST(MapLfo, DivergingHenonOrbitReturnsToItsSeed) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* lfo = make_as<MapLFO>(kMap, holder);
    lfo->set_param(0, 1.0f);  // Hénon
    lfo->set_param(1, kLfoSr);  // one step per frame
    lfo->set_param(5, 0.9f);
    lfo->set_param(6, 1.0f);
    lfo->set_param(7, 1.0f);
    lfo->panic();
    Runner r(*lfo, kLfoSr, 1);
    r.constant(1, 0, 1.0f);  // A Mod pushes a to the top edge, 1.42
    int restarts = 0;
    bool moved = false;
    for (int i = 0; i < 2000; ++i) {
        const auto out = r.run_taps(1, {{0, 0}, {1, 0}});
        ASSERT_TRUE(std::fabs(out[0][0]) <= 1.0f && std::fabs(out[1][0]) <= 1.0f);
        if (lfo->x(0) == 0.0f && lfo->y(0) == 0.0f) {
            if (moved) {
                ++restarts;
                EXPECT_EQ(out[0][0], 0.0f);
                EXPECT_EQ(out[1][0], 0.0f);
            }
            moved = false;
        } else {
            moved = true;
        }
    }
    EXPECT_GE(restarts, 10);
}

// A rate at or beyond the sample rate runs one map step per frame; the tick
// loop never spins.
TEST(MapLfo, RatesBeyondTheSampleRateStepOncePerFrame) {
    GlobalsScope g(1);
    ModulePtr ha, hb;
    auto* wild = make_as<MapLFO>(kMap, ha);
    auto* fast = make_as<MapLFO>(kMap, hb);
    wild->set_param(1, 1e30f);
    fast->set_param(1, kLfoSr);
    for (MapLFO* m : {wild, fast}) m->panic();
    Runner rw(*wild), rf(*fast);
    EXPECT_EQ(rw.run(4096), rf.run(4096));
    wild->set_param(1, -5.0f);
    wild->panic();
    const std::vector<float> still = rw.run(1000);
    for (float v : still) EXPECT_EQ(v, 0.05f);
}

TEST(MapLfo, GateAndTypeReseed) {
    GlobalsScope g(2);
    ModulePtr holder, twin_holder;
    auto* lfo = make_as<MapLFO>(kMap, holder, 2);
    auto* twin = make_as<MapLFO>(kMap, twin_holder, 2);
    for (MapLFO* m : {lfo, twin}) m->set_param(1, 1000.0f);
    Runner r(*lfo), rt(*twin);
    r.drive(0, 1, [](int64_t f) { return f >= 2000 ? 1.0f : 0.0f; });
    r.run(2000);
    rt.run(2001);
    EXPECT_NE(lfo->x(1), 0.1f);
    r.run(1);
    EXPECT_EQ(lfo->x(1), 0.1f);  // voice 1 back on the seed
    EXPECT_EQ(lfo->y(1), 0.1f);
    EXPECT_EQ(lfo->x(0), twin->x(0));  // voice 0 untouched
    lfo->set_param(0, 0.3f);  // rounds to Duffing, already selected: no reseed
    EXPECT_EQ(r.run(500), rt.run(500));
    lfo->set_param(0, 1.2f);
    r.run(1);
    EXPECT_EQ(lfo->system(), MapLFO::kHenon);
    for (int v = 0; v < 2; ++v) {
        EXPECT_EQ(lfo->x(v), 0.0f);
        EXPECT_EQ(lfo->y(v), 0.0f);
    }
}


// A slow map at a high sample rate still steps on time: 0.05 Hz at 192 kHz
// adds 2.6e-7 a frame to the tick accumulator, a few float steps near 1.
TEST(MapLfo, SlowTicksKeepTheirSpacingAtHighSampleRates) {
    GlobalsScope g(1);
    constexpr float kSr = 192000.0f;
    ModulePtr holder;
    auto* lfo = make_as<MapLFO>(kMap, holder);
    lfo->set_param(1, 0.05f);  // one map step every 20 s
    lfo->panic();              // which also snaps the rate
    constexpr int kBlock = 4096;
    std::vector<int64_t> ticks;
    float last = 0.0f;
    bool first = true;
    for (int64_t done = 0; done < static_cast<int64_t>(kSr) * 101; done += kBlock) {
        lfo->process(kBlock, kSr);
        for (int i = 0; i < kBlock; ++i) {
            const float x = lfo->out(0, 0)[i];
            if (!first && x != last) ticks.push_back(done + i);
            last = x;
            first = false;
        }
    }
    ASSERT_EQ(ticks.size(), 5u);
    for (size_t k = 0; k < ticks.size(); ++k)
        EXPECT_NEAR(static_cast<double>(ticks[k] + 1), (k + 1) * 20.0 * kSr, 20.0 * kSr * 1e-3) << k;
}
}  // namespace
}  // namespace tovra
