// Tempo divisions, the modulators' fast math, and the phase-based LFOs
// (LFO+ family, Multi LFO, Multi LFO Env, Sine LFO xN) driven through process().
// The engine is built without floating-point contraction; the inline math of
// its headers must compile the same way here for bit-exact comparisons.
#pragma GCC optimize("fp-contract=off")

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "dsp/fast_math.h"
#include "dsp/lfo_math.h"
#include "dsp/tempo_sync.h"
#include "lfo_test_rig.h"
#include "modules/lfos/lfo_plus.h"
#include "modules/lfos/multi_lfo.h"
#include "modules/lfos/sine_lfo_bank.h"
#include "render/node_access.h"
#include "render_harness.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::GlobalsScope;
using test::kLfoSr;
using test::kUnwritten;
using test::make_as;
using test::ModulePtr;
using test::Runner;
using test::Signal;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kTau = 6.283185307179586;

constexpr int kSawUp = 183, kSawDn = 184, kSquare = 186, kSine = 190, kTri = 198;
constexpr int kMultiLfo = 185, kMultiLfoEnv = 189, kSineBank = 432;

// ------------------------------------------------------------ tempo sync

// The rate column of the Division table at 120 BPM (7 significant digits).
constexpr double kRateAt120[kSyncDivisionCount] = {
    0.0078125, 0.015625, 0.03125,  0.0625,   0.125,    0.25,     0.5,      1.0,      0.6666667,
    1.500002,  2.0,      1.333333, 3.000012, 4.0,      2.666667, 6.000024, 8.0,      5.333333,
    12.00019,  16.0,     10.66667, 24.00038, 32.0,     21.33379, 48.00307, 64.0041,  128.0082};

TEST(TempoSync, EveryDivisionAt120Bpm) {
    for (int i = 0; i < kSyncDivisionCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(sync_rate_hz(i, 120.0f), kRateAt120[i], kRateAt120[i] * 1e-6);
        EXPECT_FLOAT_EQ(sync_period_ms(i, 120.0f), kSyncMultipliers[i] * 2000.0f);
        EXPECT_FLOAT_EQ(sync_length_beats(i), kSyncMultipliers[i] * 4.0f);
    }
}

TEST(TempoSync, StoredTruncationsShowInTheRates) {
    // 1/2T is stored as 0.333333, so its rate is not exactly 1.5 Hz.
    EXPECT_GT(sync_rate_hz(9, 120.0f), 1.500001f);
    EXPECT_EQ(kSyncMultipliers[23], 0.023437f);
    EXPECT_EQ(kSyncMultipliers[25], 0.007812f);
    // Dotted is longer and triplet shorter than the plain note.
    EXPECT_GT(sync_period_ms(8, 120.0f), sync_period_ms(7, 120.0f));
    EXPECT_LT(sync_period_ms(9, 120.0f), sync_period_ms(7, 120.0f));
}

struct SyncCase {
    int division;
    float bpm;
    float period_ms;
    float rate_hz;
};

TEST(TempoSync, PeriodsRatesAndFallbacks) {
    const SyncCase cases[] = {
        {10, 120.0f, 500.0f, 2.0f},
        {0, 120.0f, 128000.0f, 0.0078125f},
        {26, 300.0f, 3.1248f, 320.0205f},
        {27, 300.0f, 3.1248f, 320.0205f},     // above the table: the last entry
        {1000, 300.0f, 3.1248f, 320.0205f},
        {-1, 120.0f, 128000.0f, 0.0078125f},  // below: the first entry
        {-500, 120.0f, 128000.0f, 0.0078125f},
        {10, 0.0f, 500.0f, 2.0f},             // no tempo: a 2000 ms bar
        {10, -60.0f, 500.0f, 2.0f},
        {10, kNaN, 500.0f, 2.0f},
        {10, 60.0f, 1000.0f, 1.0f},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "division " << c.division << " bpm " << c.bpm);
        EXPECT_NEAR(sync_period_ms(c.division, c.bpm), c.period_ms, c.period_ms * 1e-6f);
        EXPECT_NEAR(sync_rate_hz(c.division, c.bpm), c.rate_hz, c.rate_hz * 1e-6f);
    }
    EXPECT_EQ(sync_rate_hz(26, kInf), 1.0f);  // a vanishing period floors at 1 Hz
}

TEST(TempoSync, TransportPhase) {
    EXPECT_DOUBLE_EQ(sync_transport_phase(10, 2.25), 0.25);  // quarter notes: one beat
    EXPECT_DOUBLE_EQ(sync_transport_phase(6, 5.0), 0.25);    // one bar of four beats
    EXPECT_DOUBLE_EQ(sync_transport_phase(10, -0.25), 0.75);
}

// ------------------------------------------------------------ fast math

TEST(LfoMath, SineAndPow2StayCloseToLibm) {
    double sine_err = 0.0;
    for (int i = 0; i <= 400000; ++i) {
        const float p = -2.0f + 4.0f * static_cast<float>(i) / 400000.0f;
        sine_err = std::max(sine_err, std::fabs(fast_sine(p) - std::sin(kTau * p)));
    }
    EXPECT_LT(sine_err, 2.5e-7);

    double pow2_err = 0.0;
    for (int i = 0; i <= 400000; ++i) {
        const float x = -40.0f + 80.0f * static_cast<float>(i) / 400000.0f;
        pow2_err = std::max(pow2_err, std::fabs(fast_pow2(x) / std::exp2(static_cast<double>(x)) - 1.0));
        // Same polynomial as the oscillators' fused form, within rounding.
        if (std::fabs(x) <= 32.0f) ASSERT_NEAR(fast_pow2(x) / fast_exp2(x), 1.0f, 4e-7f) << x;
    }
    EXPECT_LT(pow2_err, 4e-6);
    for (int n = -126; n <= 126; ++n) EXPECT_EQ(fast_pow2(static_cast<float>(n)), std::ldexp(1.0f, n)) << n;
}

TEST(LfoMath, Pow2ArgumentIsClampedToTheExponentRange) {
    const float top = std::ldexp(1.0f, 126);
    const float bottom = std::ldexp(1.0f, -126);
    const float cases[][2] = {{200.0f, top}, {1e9f, top}, {kInf, top}, {-200.0f, bottom}, {-1e9f, bottom},
                              {-kInf, bottom}, {127.0f, top}, {-127.0f, bottom}};
    for (const auto& c : cases) {
        EXPECT_EQ(fast_pow2(c[0]), c[1]) << c[0];
        const f32x4 v = fast_pow2(lane::splat(c[0]));
        EXPECT_EQ(v[2], c[1]) << c[0];
    }
    EXPECT_TRUE(std::isnan(fast_pow2(kNaN)));
    EXPECT_TRUE(std::isnan(fast_pow2(f32x4{1.0f, kNaN, 2.0f, 3.0f})[1]));
}

TEST(LfoMath, VectorLanesMatchScalarBitForBit) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> phase(-3.0f, 3.0f);
    std::uniform_real_distribution<float> expo(-140.0f, 140.0f);
    // Rounding ties and fold edges among the random values.
    std::vector<float> xs = {0.5f, -0.5f, 1.5f, 2.5f, 0.25f, -0.25f, 0.75f, 0.0f, -0.0f, 1.0f};
    for (int i = 0; i < 20000; ++i) xs.push_back(phase(rng));
    for (size_t i = 0; i + 4 <= xs.size(); i += 4) {
        const f32x4 p = {xs[i], xs[i + 1], xs[i + 2], xs[i + 3]};
        const f32x4 s = fast_sine(p);
        for (int l = 0; l < 4; ++l) ASSERT_EQ(s[l], fast_sine(xs[i + l])) << xs[i + l];
    }
    for (int i = 0; i < 20000; ++i) {
        const f32x4 x = {expo(rng), expo(rng), 0.5f, -2.5f};
        const f32x4 y = fast_pow2(x);
        for (int l = 0; l < 4; ++l) ASSERT_EQ(y[l], fast_pow2(x[l])) << x[l];
    }
}

TEST(LfoMath, XorshiftDrawsSpanTheUnitRange) {
    uint32_t x = 0x1234ABCDu;
    float lo = 1.0f, hi = -1.0f;
    std::set<uint32_t> seen;
    for (int i = 0; i < 100000; ++i) {
        x = xorshift32_step(x);
        seen.insert(x);
        const float d = xorshift_bipolar31(x);
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    EXPECT_EQ(seen.size(), 100000u);
    EXPECT_GE(lo, -1.0f);
    EXPECT_LT(lo, -0.999f);
    EXPECT_LE(hi, 1.0f);
    EXPECT_GT(hi, 0.999f);
    EXPECT_EQ(xorshift32_next(1u), 270369u);  // 1 ^ 1<<13, ^ >>17, ^ <<5
}

// ------------------------------------------------------------ factory

struct FlagsCase {
    int type;
    bool poly;
    bool skips_idle;
    int gate_port;
};

TEST(LfoFactory, ConstructorsSetTheBaseFlags) {
    const FlagsCase cases[] = {
        {kSawUp, true, true, 0}, {kSawDn, true, true, 0}, {kSquare, true, true, 0},   {kSine, true, true, 0},
        {kTri, true, true, 0},   {kMultiLfo, true, true, 0}, {kMultiLfoEnv, true, true, 0},
        {kSineBank, true, true, 0}, {289, true, true, -1}, {291, true, true, -1}, {700, false, false, -1},
        {903, false, false, -1},
    };
    for (const FlagsCase& c : cases) {
        SCOPED_TRACE(c.type);
        ModulePtr m(create_tovra_node(c.type));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type_id, c.type);
        EXPECT_EQ(m->is_poly, c.poly);
        EXPECT_EQ(m->skips_idle_voices, c.skips_idle);
        EXPECT_EQ(m->gate_port, c.gate_port);
        EXPECT_EQ(m->mod_port, -1);
        EXPECT_FALSE(m->is_anchor || m->is_passive || m->has_tail);
        EXPECT_EQ(m->tail_ms, 8000.0f);
    }
}

// ------------------------------------------------------------ LFO+

// The rate of the next frame: after a panic the phase restarts at 0, so one
// frame leaves exactly the increment rate / sample rate in it.
template <class M>
double rate_now(M& m, Runner& r, int voice = 0, float sr = kLfoSr) {
    m.panic();
    r.run(1, 0, voice);
    return static_cast<double>(m.phase(voice)) * sr;
}

// Phases after each of n frames at a constant rate, by the phase law: a float
// advanced by rate / sample rate, one subtraction of 1 at the wrap.
std::vector<float> phase_track(float rate, int64_t n, float sr = kLfoSr) {
    std::vector<float> p(static_cast<size_t>(n));
    double x = 0.0;
    for (auto& v : p) {
        x += static_cast<double>(rate) / sr;
        if (x >= 1.0) x -= 1.0;
        v = static_cast<float>(x) < 1.0f ? static_cast<float>(x) : 0.99999994f;
    }
    return p;
}

std::vector<size_t> wraps_of(const std::vector<float>& phases) {
    std::vector<size_t> w;
    for (size_t i = 1; i < phases.size(); ++i)
        if (phases[i] < phases[i - 1]) w.push_back(i);
    return w;
}

struct WaveCase {
    int type;
    double (*wave)(double p);
};

double saw_up(double p) { return 2 * p - 1; }
double saw_dn(double p) { return 1 - 2 * p; }
double square(double p) { return p < 0.5 ? 1 : -1; }
double sine(double p) { return std::sin(kTau * p); }
double tri(double p) { return 2 * std::fabs(2 * p - 1) - 1; }

const WaveCase kWaves[] = {{kSawUp, saw_up}, {kSawDn, saw_dn}, {kSquare, square}, {kSine, sine}, {kTri, tri}};

TEST(LfoPlus, WaveformsFollowThePhaseAndWrapOncePerCycle) {
    GlobalsScope g(1);
    const std::vector<float> phase = phase_track(1.0f, 3 * 48000 + 500);
    for (const WaveCase& c : kWaves) {
        SCOPED_TRACE(c.type);
        ModulePtr m = test::make_lfo(c.type);
        Runner r(*m);
        const std::vector<float> out = r.run(static_cast<int64_t>(phase.size()));
        EXPECT_NEAR(out[0], c.wave(1.0 / 48000.0), 1e-6);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], c.wave(phase[i]), 1e-6) << i;
    }
    // Saw Up: from -1 + 2/48000 to just below +1, one wrap per 48000 frames.
    ModulePtr m = test::make_lfo(kSawUp);
    Runner r(*m);
    const std::vector<float> out = r.run(static_cast<int64_t>(phase.size()));
    const std::vector<size_t> wraps = wraps_of(out);
    EXPECT_EQ(wraps, wraps_of(phase));
    ASSERT_EQ(wraps.size(), 3u);
    EXPECT_NEAR(static_cast<double>(wraps[1] - wraps[0]), 48000.0, 100.0);
    EXPECT_GT(*std::max_element(out.begin(), out.end()), 0.9999f);
    EXPECT_LT(*std::max_element(out.begin(), out.end()), 1.0f);
}

TEST(LfoPlus, SyncedRateFollowsTempoFromTheNextBlock) {
    GlobalsScope g(1, 120.0f);
    SineLFOPlus* lfo;
    ModulePtr holder;
    lfo = make_as<SineLFOPlus>(kSine, holder);
    lfo->set_param(0, 17.0f);  // the Rate knob has no say while synced
    lfo->set_param(1, 10.0f);
    lfo->set_param(2, 1.0f);
    Runner r(*lfo);
    EXPECT_NEAR(rate_now(*lfo, r), 2.0, 1e-4);
    r.run(256);
    global_bpm.store(60.0f);
    const float before = lfo->phase(0);
    r.run(1);  // the new tempo is read at the block start
    EXPECT_NEAR((lfo->phase(0) - before) * kLfoSr, 1.0, 1e-2);
    EXPECT_NEAR(rate_now(*lfo, r), 1.0, 1e-4);
    lfo->set_param(1, 9.0f);  // 1/2T at 60 BPM
    EXPECT_NEAR(rate_now(*lfo, r), 0.750001, 2e-6);
    lfo->set_param(2, 2.0f);  // only exactly 1 means synced
    r.run(48000);
    EXPECT_NEAR(rate_now(*lfo, r), 17.0, 1e-3);
}

struct RetrigCase {
    int type;
    double (*wave)(double p);
};

TEST(LfoPlus, RisingGateRestartsTheCycle) {
    GlobalsScope g(1);
    const double inc = 3.0 / 48000.0;
    const RetrigCase cases[] = {{kSawUp, saw_up}, {kSawDn, saw_dn}, {kSquare, square}, {kSine, sine}, {kTri, tri}};
    for (const RetrigCase& c : cases) {
        SCOPED_TRACE(c.type);
        ModulePtr m = test::make_lfo(c.type);
        m->set_param(0, 3.0f);
        Runner r(*m);
        r.run(9000);  // the rate glides in
        // Edges at 10000 and 30000 (a fall between); 0.5 counts as high.
        r.drive(0, 0, [](int64_t f) { return (f >= 10000 && f < 20000) ? 1.0f : (f >= 30000 && f < 40000 ? 0.5f : 0.0f); });
        const std::vector<float> out = r.run(31000);
        // The first output after an edge is one increment into the cycle.
        EXPECT_NEAR(out[10000 - 9000], c.wave(inc), 1e-6);
        EXPECT_NEAR(out[30000 - 9000], c.wave(inc), 1e-6);
        // Held high, the cycle runs on: one reset per edge.
        EXPECT_NEAR(out[15000 - 9000], c.wave(std::fmod(5001 * inc, 1.0)), 1e-4);
    }
    // Retrig Off: gates never touch the phase.
    ModulePtr m = test::make_lfo(kSawUp), twin = test::make_lfo(kSawUp);
    for (Module* x : {m.get(), twin.get()}) {
        x->set_param(0, 3.0f);
        x->set_param(3, 0.0f);
    }
    Runner r(*m), rt(*twin);
    r.drive(0, 0, [](int64_t f) { return (f / 1000) & 1 ? 1.0f : 0.0f; });
    EXPECT_EQ(r.run(20000), rt.run(20000));
}

struct ModCase {
    float depth;
    float mod;
    double factor;
};

TEST(LfoPlus, RateModulationIsSixOctavesPerUnit) {
    GlobalsScope g(1);
    const ModCase cases[] = {{1.0f, 1.0f, 64.0}, {1.0f, -1.0f, 1.0 / 64}, {-1.0f, 1.0f, 1.0 / 64},
                             {0.5f, 1.0f, 8.0},  {1.0f, 0.5f, 8.0},        {-0.5f, -2.0f, 64.0}};
    for (const ModCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << " x " << c.mod);
        ModulePtr holder;
        auto* lfo = make_as<SawUpLFOPlus>(kSawUp, holder);
        lfo->set_param(4, c.depth);
        Runner r(*lfo);
        r.constant(1, 0, c.mod);
        r.run(48000);  // the depth glides in
        EXPECT_NEAR(rate_now(*lfo, r) / c.factor, 1.0, 1e-4);
    }
}

TEST(LfoPlus, DepthGlidesInAndIsIgnoredWhileSettledAtZero) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* lfo = make_as<SawUpLFOPlus>(kSawUp, holder);
    Runner r(*lfo);
    // At a settled depth of 0 the Rate Mod input is not even read.
    r.constant(1, 0, kNaN);
    EXPECT_NEAR(rate_now(*lfo, r), 1.0, 1e-5);
    r.constant(1, 0, 1.0f);
    lfo->set_param(4, 0.5f);
    // The depth reaches 1 - 1/e of its target after one 15 ms time constant.
    lfo->panic();
    r.run(720);
    const float p0 = lfo->phase(0);
    r.run(1);
    const double rate = (lfo->phase(0) - p0) * kLfoSr;
    EXPECT_NEAR(std::log2(rate) / 3.0, 1.0 - std::exp(-1.0), 0.01);
    r.run(48000);
    EXPECT_NEAR(rate_now(*lfo, r), 8.0, 1e-3);
}

struct ExtremeModCase {
    float mod;
    double rate;  // Hz with Rate 1 and Rate Depth 1
};

// A Rate Mod far beyond six octaves must keep the rate within its limits and
// the phase finite: the exponent is clamped before the bit-level power of two,
// and a rate that is not a number falls back to the base rate.
TEST(LfoPlus, ExtremeRateModulationKeepsThePhaseFinite) {
    GlobalsScope g(1);
    const ExtremeModCase cases[] = {{30.0f, 0.49 * 48000}, {1e6f, 0.49 * 48000}, {kInf, 0.49 * 48000},
                                    {-30.0f, 0.001},       {-1e6f, 0.001},       {-kInf, 0.001},
                                    {kNaN, 1.0}};
    for (const ExtremeModCase& c : cases) {
        SCOPED_TRACE(c.mod);
        ModulePtr holder;
        auto* lfo = make_as<SawUpLFOPlus>(kSawUp, holder);
        lfo->set_param(4, 1.0f);
        Runner r(*lfo);
        r.constant(1, 0, c.mod);
        const std::vector<float> out = r.run(4800);
        for (float v : out) ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
        if (c.rate > 1000.0) {
            lfo->panic();
            r.run(1);
            EXPECT_NEAR(lfo->phase(0), 0.49f, 1e-6f);
        } else {
            EXPECT_NEAR(rate_now(*lfo, r) / c.rate, 1.0, 1e-3);
        }
    }
}

TEST(LfoPlus, RateLimitsAndIgnoredValues) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* lfo = make_as<SawUpLFOPlus>(kSawUp, holder);
    Runner r(*lfo);
    lfo->set_param(0, -5.0f);
    r.run(48000);
    EXPECT_NEAR(rate_now(*lfo, r) / 0.001, 1.0, 1e-3);
    lfo->set_param(0, 1e9f);
    r.run(48000);
    EXPECT_NEAR(rate_now(*lfo, r) / (0.49 * kLfoSr), 1.0, 1e-4);
    // Values that are not numbers leave the parameter as it was.
    lfo->set_param(0, 2.0f);
    r.run(48000);
    for (int i = 0; i < 5; ++i) lfo->set_param(i, kNaN);
    lfo->set_param(0, kInf);
    r.run(4800);
    EXPECT_NEAR(rate_now(*lfo, r), 2.0, 1e-4);
}

TEST(LfoPlus, WokenVoiceCatchesUpItsPhase) {
    GlobalsScope g(4);
    ModulePtr holder;
    auto* lfo = make_as<TriLFOPlus>(kTri, holder, 4);
    lfo->set_param(0, 2.0f);
    Runner r(*lfo);
    r.run(48000);
    const float p = lfo->phase(3);
    lfo->on_wake(3, 250.0f);  // half a cycle at 2 Hz
    EXPECT_NEAR(lfo->phase(3), std::fmod(p + 0.5f, 1.0f), 1e-6f);
    lfo->on_wake(3, 1e7f);  // long sleeps stay in range
    EXPECT_GE(lfo->phase(3), 0.0f);
    EXPECT_LT(lfo->phase(3), 1.0f);
    // Synced: the catch-up uses the synced rate (2 Hz at 120 BPM, 1/4).
    lfo->set_param(0, 50.0f);
    lfo->set_param(2, 1.0f);
    const float q = lfo->phase(2);
    lfo->on_wake(2, 125.0f);
    EXPECT_NEAR(lfo->phase(2), std::fmod(q + 0.25f, 1.0f), 1e-6f);
}

TEST(LfoPlus, PolyphonyAndSleepingVoices) {
    GlobalsScope g(4);
    ModulePtr holder;
    auto* lfo = make_as<SawUpLFOPlus>(kSawUp, holder, 4);
    awake_of(*lfo)[2] = false;
    Runner r(*lfo);
    r.drive(0, 1, test::gate_window(100));  // only voice 1 restarts
    const auto taps = r.run_taps(200, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 15}});
    EXPECT_NEAR(taps[0][150], -1 + 2 * 151 / 48000.0, 1e-6);
    EXPECT_NEAR(taps[1][150], -1 + 2 * 51 / 48000.0, 1e-6);
    EXPECT_EQ(taps[2][150], kUnwritten);  // asleep: neither advanced nor written
    EXPECT_EQ(lfo->phase(2), 0.0f);
    EXPECT_NEAR(taps[3][150], taps[0][150], 1e-7);
    EXPECT_EQ(taps[4][150], kUnwritten);  // beyond the polyphony
    EXPECT_EQ(taps[5][150], kUnwritten);
    lfo->is_poly = false;  // mono: voice 0 only
    lfo->set_param(0, 5.0f);
    const auto mono = r.run_taps(10, {{0, 0}, {0, 1}});
    EXPECT_EQ(mono[1][5], taps[1][5]);
}

TEST(LfoPlus, PanicRestartsAtTheNextBlock) {
    GlobalsScope g(2);
    ModulePtr holder;
    auto* lfo = make_as<SawUpLFOPlus>(kSawUp, holder, 2);
    Runner r(*lfo);
    r.constant(0, 1, 1.0f);
    r.run(12345);
    const float before = lfo->phase(0);
    lfo->panic();
    // The render thread's state is untouched until its next block.
    EXPECT_EQ(lfo->phase(0), before);
    const auto out = r.run_taps(1, {{0, 0}, {0, 1}});
    EXPECT_NEAR(out[0][0], -1 + 2 / 48000.0, 1e-7);
    EXPECT_NEAR(out[1][0], -1 + 2 / 48000.0, 1e-7);
}

// Voices whose rate holds still over a chunk run eight, four or one at a time; every case
// must give the frame-by-frame samples bit for bit: steady and changing Rate
// Mod (with NaN and infinite stretches), retriggering gates, a rate and a
// depth glide starting mid-run, the synced rate, and blocks of 7 to 4096
// frames, which split chunks and leave frames past the last whole eight.
struct SteadyCase {
    const char* name;
    float depth;   // Rate Depth
    bool retrig;   // gates with rising edges on the Gate inlet
    bool synced;
    int block;
    int voices;
};

TEST(LfoPlus, SteadyVoicesMatchFrameByFrame) {
    const SteadyCase cases[] = {
        {"free, no mod", 0.0f, false, false, 256, 11},         {"steady mod, one voice", 0.5f, false, false, 256, 1},
        {"steady mod, odd blocks", 0.5f, false, false, 100, 5}, {"gated", 0.3f, true, false, 256, 11},
        {"synced, gated", 0.0f, true, true, 77, 3},           {"negative depth", -0.8f, false, false, 64, 16},
        {"gated, blocks of 7", 0.5f, true, false, 7, 16},     {"gated, blocks of 32", 0.2f, true, false, 32, 8},
        {"blocks of 4096", 0.5f, true, false, 4096, 13},
        // Whole blocks of settled controls: sixteen, fourteen, twelve and nine voices.
        {"sixteen, whole blocks", 0.5f, false, false, 256, 16}, {"fourteen gated, whole blocks", 0.4f, true, false, 512, 14},
        {"twelve, whole blocks", 0.0f, false, false, 1000, 12},  {"nine gated, whole blocks", 0.6f, true, false, 128, 9},
        // A voice alone (and the one left over by a group of eight), steady and moving.
        {"one gated, blocks of 37", 0.5f, true, false, 37, 1},   {"one, blocks of 64", 0.3f, false, false, 64, 1},
        {"one gated synced, blocks of 1", 0.0f, true, true, 1, 1}, {"three gated, blocks of 64", 0.5f, true, false, 64, 3},
        {"seven, blocks of 7", 0.4f, false, false, 7, 7},
    };
    const float specials[] = {kNaN, kInf, -kInf, 25.0f, -1e6f};
    const int saved = g_lfo_plus_kernel;
    // The sine of every frame (slow sines in spans: next test).
    const bool saved_spans = g_lfo_plus_sine_spans;
    g_lfo_plus_sine_spans = false;
    for (const SteadyCase& c : cases)
        for (int type : {kSawUp, kSawDn, kSquare, kSine, kTri}) {
            SCOPED_TRACE(testing::Message() << c.name << ", type " << type);
            GlobalsScope g(c.voices, 133.0f);
            std::vector<std::vector<float>> out[2];
            for (int kernel = 0; kernel < 2; ++kernel) {
                g_lfo_plus_kernel = kernel;
                ModulePtr m = test::make_lfo(type, c.voices);
                m->set_param(0, 0.7f);
                m->set_param(4, c.depth);
                if (c.synced) m->set_param(2, 1.0f);
                Runner r(*m, kLfoSr, c.block);
                std::vector<Runner::Tap> taps;
                for (int v = 0; v < c.voices; ++v) {
                    taps.push_back({0, v});
                    // Steady per voice, with a changing stretch and a special value now and then.
                    r.drive(1, v, [v, &specials](int64_t f) {
                        const int64_t seg = f / 3000;
                        if (seg % 4 == 1) return std::sin(0.002f * static_cast<float>(f)) * (v + 1);
                        if (seg % 4 == 3 && v % 3 == 0) return specials[(seg / 4 + v) % 5];
                        return 0.1f * static_cast<float>(v) - 0.2f;
                    });
                    // Odd voices' gates rise to exactly 0.5, which counts as high.
                    if (c.retrig)
                        r.drive(0, v, [v](int64_t f) { return ((f / (900 + 350 * v)) & 1) ? (v % 2 ? 0.5f : 1.0f) : 0.0f; });
                }
                out[kernel] = r.run_taps(20000, taps);
                m->set_param(0, 9.0f);  // a rate glide and a depth glide from here
                m->set_param(4, c.depth + 0.25f);
                const auto more = r.run_taps(20000, taps);
                for (size_t t = 0; t < taps.size(); ++t)
                    out[kernel][t].insert(out[kernel][t].end(), more[t].begin(), more[t].end());
            }
            for (size_t t = 0; t < out[0].size(); ++t) {
                SCOPED_TRACE(testing::Message() << "voice " << t);
                ASSERT_EQ(out[0][t].size(), out[1][t].size());
                ASSERT_EQ(std::memcmp(out[0][t].data(), out[1][t].data(), out[0][t].size() * sizeof(float)), 0);
            }
        }
    g_lfo_plus_kernel = saved;
    g_lfo_plus_sine_spans = saved_spans;
}

// A Sine LFO+ rendered for the comparisons of its fast forms with the frame
// by frame one: voice v's Rate Mod holds rate_mod_step x v (voice 0's sweeps
// when moving), voice 1's gate rises now and then when retrig. Each voice's
// output goes to out[v], its phase at the end to phases[v].
struct LfoPlusSetup {
    float rate;   // Hz
    float depth;  // Rate Mod depth
    float sr;
    int block;
    int voices;
    bool moving;
    bool retrig;
    float rate_mod_step;
    int64_t frames;
};

void render_lfo_plus(const LfoPlusSetup& c, std::vector<std::vector<float>>& out, std::vector<float>& phases) {
    ModulePtr h;
    auto* m = make_as<SineLFOPlus>(kSine, h, c.voices);
    m->set_param(0, c.rate);
    m->set_param(4, c.depth);
    if (c.retrig) m->set_param(3, 1.0f);
    Runner r(*m, c.sr, c.block);
    std::vector<Runner::Tap> taps;
    for (int v = 0; v < c.voices; ++v) {
        taps.push_back({0, v});
        if (c.moving && v == 0)
            r.drive(1, v, [](int64_t f) { return 0.3f * std::sin(0.0001f * static_cast<float>(f)); });
        else
            r.constant(1, v, c.rate_mod_step * static_cast<float>(v));
        if (c.retrig && v == 1) r.drive(0, v, [](int64_t f) { return ((f / 7000) & 1) ? 1.0f : 0.0f; });
    }
    out = r.run_taps(c.frames, taps);
    for (int v = 0; v < c.voices; ++v) phases.push_back(m->phase(v));
}

// Slow steady Sine LFO+ voices take the sine at the ends of spans and the
// line between: within kSineSpanTolerance of the sine of every frame (the
// frame-by-frame form), with the phases left the same bit for bit; a voice
// too fast for spans, one whose Rate Mod moves and one restarted by its gate
// keep the sine of every frame.
TEST(LfoPlus, SlowSinesInSpansStayWithinTheTolerance) {
    struct SpanCase {
        const char* name;
        float rate;   // Hz
        float depth;  // Rate Mod depth (the voices' Rate Mods hold 0.02 v)
        float sr;
        int block;
        int voices;
        bool moving;  // voice 0's Rate Mod sweeps
        bool retrig;  // voice 1's gate rises now and then
    };
    const SpanCase cases[] = {
        {"reference rates, sixteen", 0.3f, 0.5f, 48000.0f, 256, 16, false, false},
        {"very slow, one voice", 0.02f, 0.0f, 48000.0f, 256, 1, false, false},
        {"spans of 32 16 8 and exact, 44.1 kHz", 0.2f, 2.5f, 44100.0f, 128, 16, false, false},
        {"odd blocks, five", 0.9f, 0.0f, 48000.0f, 100, 5, false, false},
        {"blocks of 37, 96 kHz", 1.5f, 0.3f, 96000.0f, 37, 9, false, false},
        {"blocks of 4096", 0.5f, 0.4f, 48000.0f, 4096, 12, false, false},
        {"too fast for spans", 4.0f, 0.0f, 48000.0f, 256, 8, false, false},
        {"one voice moving, one gated", 0.4f, 0.5f, 48000.0f, 64, 10, true, true},
    };
    const bool saved = g_lfo_plus_sine_spans;
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        GlobalsScope g(c.voices, 120.0f);
        std::vector<std::vector<float>> out[2];
        std::vector<float> phases[2];
        for (int form = 0; form < 2; ++form) {
            // 0: spans; 1: the frame-by-frame form.
            g_lfo_plus_kernel = form;
            g_lfo_plus_sine_spans = form == 0;
            render_lfo_plus({c.rate, c.depth, c.sr, c.block, c.voices, c.moving, c.retrig, 0.02f, 150000}, out[form],
                            phases[form]);
        }
        for (int v = 0; v < c.voices; ++v) {
            SCOPED_TRACE(testing::Message() << "voice " << v);
            ASSERT_EQ(out[0][v].size(), out[1][v].size());
            float worst = 0.0f;
            for (size_t i = 0; i < out[0][v].size(); ++i) worst = std::max(worst, std::fabs(out[0][v][i] - out[1][v][i]));
            EXPECT_LE(worst, kSineSpanTolerance);
            EXPECT_EQ(phases[0][v], phases[1][v]);
        }
    }
    g_lfo_plus_kernel = 0;
    g_lfo_plus_sine_spans = saved;
}

// Spans of voices whose phases step evenly reach each span's end in one
// product and sum: the same samples and phases, bit for bit, as the sums of
// every frame, across binade edges (the phase passing 1/16, 1/8, 1/4, 1/2),
// wraps, rates whose step rounds to nothing, odd block lengths and voices
// restarted by their gate or swept by their Rate Mod.
TEST(LfoPlus, EvenPhaseStepsMatchTheFrameByFrameSums) {
    struct StepCase {
        const char* name;
        float rate;  // Hz
        float depth;
        float sr;
        int block;
        int voices;
        bool moving;
        bool retrig;
        int64_t frames;
    };
    const StepCase cases[] = {
        {"reference rates, one voice, 64", 0.3f, 0.5f, 48000.0f, 64, 1, false, false, 400000},
        {"reference rates, sixteen, 256", 0.3f, 0.5f, 48000.0f, 256, 16, false, false, 200000},
        {"very slow, one voice", 0.02f, 0.0f, 48000.0f, 256, 1, false, false, 200000},
        {"slowest, 4096", 0.0001f, 0.0f, 48000.0f, 4096, 2, false, false, 200000},
        {"44.1 kHz, blocks of 37", 0.7f, 1.5f, 44100.0f, 37, 7, false, false, 300000},
        {"96 kHz, blocks of 100, past several wraps", 1.6f, 0.0f, 96000.0f, 100, 4, false, false, 400000},
        {"one voice moving, one gated", 0.4f, 0.5f, 48000.0f, 64, 6, true, true, 200000},
    };
    const bool saved = g_lfo_plus_even_steps;
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        GlobalsScope g(c.voices, 120.0f);
        std::vector<std::vector<float>> out[2];
        std::vector<float> phases[2];
        for (int form = 0; form < 2; ++form) {
            g_lfo_plus_even_steps = form == 0;
            render_lfo_plus({c.rate, c.depth, c.sr, c.block, c.voices, c.moving, c.retrig, 0.03f, c.frames}, out[form],
                            phases[form]);
        }
        for (int v = 0; v < c.voices; ++v) {
            SCOPED_TRACE(testing::Message() << "voice " << v);
            ASSERT_EQ(out[0][v].size(), out[1][v].size());
            EXPECT_EQ(0, std::memcmp(out[0][v].data(), out[1][v].data(), sizeof(float) * out[0][v].size()));
            EXPECT_EQ(0, std::memcmp(&phases[0][v], &phases[1][v], sizeof(float)));
        }
    }
    g_lfo_plus_even_steps = saved;
}

// ------------------------------------------------------------ Multi LFO

TEST(MultiLfo, SampleAndHoldChangesExactlyAtTheWrap) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* lfo = make_as<MultiLFO>(kMultiLfo, holder);
    lfo->set_param(0, 5.0f);
    const float first = lfo->random_current(0);
    Runner r(*lfo);
    const std::vector<float> phase = phase_track(1.0f, 3 * 48000 + 500);
    const std::vector<float> out = r.run(static_cast<int64_t>(phase.size()));
    std::vector<size_t> changes;
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i] != out[i - 1]) changes.push_back(i);
    // The seeded pair is equal, so the first wrap holds the value on; each
    // later wrap draws a new one.
    std::vector<size_t> wraps = wraps_of(phase);
    ASSERT_EQ(wraps.size(), 3u);
    EXPECT_EQ(out[0], first);
    EXPECT_EQ(out[wraps[0]], first);
    wraps.erase(wraps.begin());
    EXPECT_EQ(changes, wraps);
    for (float v : out) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
}

TEST(MultiLfo, SmoothRandomJoinsCyclesWithoutASteps) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* lfo = make_as<MultiLFO>(kMultiLfo, holder);
    lfo->set_param(0, 6.0f);
    lfo->set_param(1, 10.0f);
    Runner r(*lfo);
    const std::vector<float> out = r.run(48000);
    float max_step = 0.0f;
    std::set<float> distinct(out.begin(), out.end());
    for (size_t i = 1; i < out.size(); ++i) max_step = std::max(max_step, std::fabs(out[i] - out[i - 1]));
    EXPECT_LT(max_step, 2e-3f);  // pi/2 x 2 x 10 Hz / 48 kHz at most
    EXPECT_GT(distinct.size(), 1000u);
}

TEST(MultiLfo, RetriggerJumpsToThePhaseAndDrawsANewValue) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* lfo = make_as<MultiLFO>(kMultiLfo, holder);
    set_inlets_wired(*lfo, true, lfo->mod_input_wired());
    lfo->set_param(5, 0.25f);
    Runner r(*lfo);
    r.drive(0, 0, test::gate_window(1000));
    std::vector<float> out = r.run(1001);
    EXPECT_NEAR(out[1000], 1.0f, 1e-6f);  // sine of 0.25 plus one increment
    // In S&H a rising gate draws the next value at once.
    lfo->set_param(0, 5.0f);
    r.drive(0, 0, test::gate_window(3000));
    r.run(3000 - r.now);
    const float next = lfo->random_next(0);
    out = r.run(2);
    EXPECT_EQ(out[0], next);
    // A gate on a port the engine does not see as wired is ignored.
    set_inlets_wired(*lfo, false, lfo->mod_input_wired());
    r.drive(0, 0, test::gate_window(4000));
    const float held = lfo->random_current(0);
    r.run(4100 - r.now);
    EXPECT_EQ(lfo->random_current(0), held);
}

TEST(MultiLfo, InstancesHaveTheirOwnSequencesAndPanicRepeatsThem) {
    GlobalsScope g(2);
    ModulePtr ha, hb;
    auto* a = make_as<MultiLFO>(kMultiLfo, ha, 2);
    auto* b = make_as<MultiLFO>(kMultiLfo, hb, 2);
    for (MultiLFO* m : {a, b}) {
        m->set_param(0, 5.0f);
        m->set_param(1, 100.0f);
    }
    Runner ra(*a), rb(*b);
    ra.run(48000);  // the rate glides in
    rb.run(48000);
    a->panic();
    b->panic();
    const auto first = ra.run_taps(4800, {{0, 0}, {0, 1}});
    const auto other = rb.run_taps(4800, {{0, 0}, {0, 1}});
    EXPECT_NE(first[0], other[0]);
    EXPECT_NE(first[0], first[1]);  // and every voice its own
    ra.run(7777);
    a->panic();
    const auto again = ra.run_taps(4800, {{0, 0}, {0, 1}});
    EXPECT_EQ(again[0], first[0]);
    EXPECT_EQ(again[1], first[1]);
}

TEST(MultiLfo, TrackingAndRateModulation) {
    GlobalsScope g(1);
    const struct {
        int port;
        int depth_param;
        float depth, input;
        double factor;
    } cases[] = {{2, 7, 1.0f, 1.0f, 2.0}, {2, 7, -1.0f, 1.0f, 0.5}, {2, 7, 1.0f, 3.0f, 8.0}, {1, 6, 1.0f, 1.0f, 64.0},
                 {1, 6, 0.5f, -1.0f, 0.125}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " depth " << c.depth << " input " << c.input);
        ModulePtr holder;
        auto* lfo = make_as<MultiLFO>(kMultiLfo, holder);
        lfo->set_param(c.depth_param, c.depth);
        Runner r(*lfo);
        r.constant(c.port, 0, c.input);
        r.run(48000);
        EXPECT_NEAR(rate_now(*lfo, r) / c.factor, 1.0, 1e-4);
    }
    // Both together multiply; a NaN on either falls back to the base rate.
    ModulePtr holder;
    auto* lfo = make_as<MultiLFO>(kMultiLfo, holder);
    lfo->set_param(6, 1.0f);
    lfo->set_param(7, 1.0f);
    Runner r(*lfo);
    r.constant(1, 0, 0.5f);
    r.constant(2, 0, 1.0f);
    r.run(48000);
    EXPECT_NEAR(rate_now(*lfo, r), 16.0, 2e-3);
    r.constant(2, 0, kNaN);
    EXPECT_NEAR(rate_now(*lfo, r), 1.0, 1e-4);
}

TEST(MultiLfo, WaveformsAndChoiceClamping) {
    GlobalsScope g(1);
    const struct {
        float choice;
        double (*wave)(double);
    } cases[] = {{0.0f, sine}, {1.9f, square}, {2.0f, saw_up}, {3.0f, saw_dn}, {4.0f, tri}, {-3.0f, sine}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        ModulePtr m = test::make_lfo(kMultiLfo);
        m->set_param(0, c.choice);
        m->set_param(1, 7.0f);
        Runner r(*m);
        r.run(48000);
        m->panic();
        const std::vector<float> out = r.run(1000);
        for (int i : {10, 500, 999}) EXPECT_NEAR(out[i], c.wave(std::fmod(7.0 * (i + 1) / 48000.0, 1.0)), 1e-4) << i;
    }
    // Above the list: the last waveform (Smooth), which glides between draws.
    ModulePtr holder;
    auto* lfo = make_as<MultiLFO>(kMultiLfo, holder);
    lfo->set_param(0, 40.0f);
    Runner r(*lfo);
    const float last = r.run(72000).back();
    const float w = (1.0f - fast_sine(0.5f * lfo->phase(0) + 0.25f)) * 0.5f;
    EXPECT_NEAR(last, lfo->random_current(0) * (1.0f - w) + lfo->random_next(0) * w, 1e-6f);
    EXPECT_GT(std::fabs(last - lfo->random_current(0)), 1e-3f);
}

TEST(MultiLfo, WakeCatchesUpAndDrawsOnce) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* lfo = make_as<MultiLFO>(kMultiLfo, holder);
    lfo->set_param(1, 4.0f);
    Runner r(*lfo);
    r.run(1000);
    const float p = lfo->phase(0);
    const float next = lfo->random_next(0);
    lfo->on_wake(0, 100.0f);
    EXPECT_NEAR(lfo->phase(0), std::fmod(p + 0.4f, 1.0f), 1e-6f);
    EXPECT_EQ(lfo->random_current(0), next);
}

// ------------------------------------------------------------ Multi LFO Env

struct EnvelopeCase {
    const char* name;
    float delay_ms, fade_in_ms, fade_out_ms;
    double gate_off_s;  // gate high from 0 until here
    std::vector<std::pair<double, double>> level_at;  // seconds after the edge, |output|
};

// The square waveform makes |output| the envelope level.
TEST(MultiLfoEnv, DelayFadeInSustainFadeOut) {
    GlobalsScope g(1);
    const EnvelopeCase cases[] = {
        {"full cycle", 500, 1000, 200, 3.0,
         {{0.25, 0.0}, {0.499, 0.0}, {0.75, 0.25}, {1.0, 0.5}, {1.25, 0.75}, {1.6, 1.0}, {2.9, 1.0}, {3.1, 0.5},
          {3.199, 0.005}, {3.25, 0.0}, {5.0, 0.0}}},
        {"gate falls mid fade-in", 500, 1000, 200, 1.0, {{0.9, 0.4}, {1.05, 0.375}, {1.1, 0.25}, {1.15, 0.125}, {1.25, 0.0}}},
        {"gate falls during the delay", 500, 1000, 200, 0.3, {{0.2, 0.0}, {0.31, 0.0}, {1.0, 0.0}}},
        {"no delay", 0, 1000, 0, 2.0, {{0.25, 0.25}, {0.5, 0.5}, {1.0, 1.0}, {2.001, 0.0}}},
    };
    const int64_t edge = 9600;  // 0.2 s of low gate: the times glide in first
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModulePtr holder;
        auto* lfo = make_as<MultiLFOEnv>(kMultiLfoEnv, holder);
        set_inlets_wired(*lfo, true, lfo->mod_input_wired());
        lfo->set_param(0, 1.0f);
        lfo->set_param(1, 3.0f);
        lfo->set_param(6, c.delay_ms);
        lfo->set_param(7, c.fade_in_ms);
        lfo->set_param(8, c.fade_out_ms);
        Runner r(*lfo);
        r.drive(0, 0, test::gate_window(edge, edge + static_cast<int64_t>(c.gate_off_s * kLfoSr)));
        const std::vector<float> out = r.run(edge + 6 * 48000);
        for (int64_t i = 0; i < edge; ++i) ASSERT_EQ(out[i], 0.0f) << "silent before the first gate";
        for (const auto& [t, level] : c.level_at) {
            EXPECT_NEAR(std::fabs(out[edge + static_cast<int64_t>(t * kLfoSr)]), level, 2e-3) << t;
        }
        EXPECT_EQ(lfo->stage(0), MultiLfoBase::kFinished);
    }
}

TEST(MultiLfoEnv, FullLevelWithoutEnvelopeOrWire) {
    GlobalsScope g(1);
    const struct {
        const char* name;
        bool wired;
        float delay, fade_in, fade_out;
    } cases[] = {{"all times under 1 ms", true, 0.9f, 0.5f, 0.0f}, {"gate not wired", false, 500.0f, 500.0f, 500.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModulePtr holder;
        auto* lfo = make_as<MultiLFOEnv>(kMultiLfoEnv, holder);
        set_inlets_wired(*lfo, c.wired, lfo->mod_input_wired());
        lfo->set_param(0, 1.0f);
        lfo->set_param(6, c.delay);
        lfo->set_param(7, c.fade_in);
        lfo->set_param(8, c.fade_out);
        for (int i = 0; i < 3; ++i) lfo->set_param(11, static_cast<float>(i & 1));  // the wiring notice does nothing
        Runner r(*lfo);
        r.drive(0, 0, test::gate_window(20000, 30000));
        const std::vector<float> out = r.run(48000);
        for (float v : out) ASSERT_EQ(std::fabs(v), 1.0f);
    }
}

TEST(MultiLfoEnv, EdgeFrameAndRetrigFree) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* lfo = make_as<MultiLFOEnv>(kMultiLfoEnv, holder);
    set_inlets_wired(*lfo, true, lfo->mod_input_wired());
    lfo->set_param(0, 2.0f);  // saw up
    lfo->set_param(4, 0.0f);  // Retrig Free
    lfo->set_param(7, 500.0f);
    Runner r(*lfo);
    r.run(9600);
    r.drive(0, 0, test::gate_window(9600));
    const float p = lfo->phase(0);
    const std::vector<float> out = r.run(2);
    // Delay 0: the edge frame moves on to the fade-in at level 0 ...
    EXPECT_EQ(out[0], 0.0f);
    // ... and the level rises from the next frame.
    EXPECT_NEAR(out[1] / (2.0f * lfo->phase(0) - 1.0f), 1.0 / (0.5 * kLfoSr), 1e-7);
    // Retrig Free: the phase ran on through the edge.
    EXPECT_NEAR(lfo->phase(0), p + 2.0f / kLfoSr, 1e-6f);
}

TEST(MultiLfoEnv, SleepDuringAFadeAdvancesItsTime) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* lfo = make_as<MultiLFOEnv>(kMultiLfoEnv, holder);
    set_inlets_wired(*lfo, true, lfo->mod_input_wired());
    lfo->set_param(0, 1.0f);
    lfo->set_param(7, 5000.0f);
    Runner r(*lfo);
    r.run(9600);
    r.drive(0, 0, test::gate_window(9600));
    r.run(48000);
    EXPECT_NEAR(lfo->level(0), 0.2f, 1e-3f);
    lfo->on_wake(0, 2000.0f);
    r.run(1);
    EXPECT_NEAR(lfo->level(0), 0.6f, 1e-3f);
    // Sustain ignores sleep; panic clears the envelope at the next block.
    r.run(3 * 48000);
    EXPECT_EQ(lfo->stage(0), MultiLfoBase::kSustain);
    lfo->on_wake(0, 10000.0f);
    lfo->panic();
    r.drive(0, 0, [](int64_t) { return 0.0f; });
    r.run(1);
    EXPECT_EQ(lfo->stage(0), MultiLfoBase::kIdle);
    EXPECT_EQ(lfo->level(0), 0.0f);
}

// ------------------------------------------------------------ Sine LFO xN

TEST(SineLfoBank, CountChoice) {
    const struct {
        float value;
        int count;
    } cases[] = {{0.0f, 1}, {11.0f, 12}, {7.0f, 8}, {7.5f, 9}, {6.49f, 7}, {-2.0f, 1}, {40.0f, 12}, {-0.5f, 1}};
    for (const auto& c : cases) {
        SineLFOBank bank;
        bank.set_param(60, c.value);
        EXPECT_EQ(bank.count(), c.count) << c.value;
    }
    SineLFOBank bank;
    EXPECT_EQ(bank.count(), 8);
    bank.set_param(61, 3.0f);
    bank.set_param(-1, 3.0f);
    bank.set_param(60, kNaN);
    EXPECT_EQ(bank.count(), 8);
}

TEST(SineLfoBank, LfosRunIndependently) {
    GlobalsScope g(1, 120.0f);
    ModulePtr holder;
    auto* bank = make_as<SineLFOBank>(kSineBank, holder);
    bank->set_param(60, 2.0f);  // three LFOs
    bank->set_param(0, 1.0f);
    bank->set_param(5 + 1, 10.0f);  // LFO 2: 1/4, synced
    bank->set_param(5 + 2, 1.0f);
    bank->set_param(10, 3.0f);
    bank->set_param(13, 0.0f);  // Retrig 3 off
    Runner r(*bank);
    r.run(48000);  // rates glide in
    bank->panic();
    r.now = 0;
    r.drive(0, 0, test::gate_window(24000));
    const auto out = r.run_taps(24001, {{0, 0}, {1, 0}, {2, 0}, {3, 0}});
    EXPECT_NEAR(out[0][12000], std::sin(kTau * 12001 / 48000.0), 3e-3);
    EXPECT_NEAR(out[1][12000], std::sin(kTau * 2 * 12001 / 48000.0), 3e-3);
    EXPECT_NEAR(out[2][12000], std::sin(kTau * 3 * 12001 / 48000.0), 3e-3);
    EXPECT_EQ(out[3][12000], kUnwritten);  // beyond the count
    // The gate restarts LFOs 1 and 2; LFO 3 (Retrig off) runs on.
    EXPECT_NEAR(out[0][24000], std::sin(kTau * 1 / 48000.0), 1e-6);
    EXPECT_NEAR(out[1][24000], std::sin(kTau * 2 / 48000.0), 1e-6);
    EXPECT_NEAR(out[2][24000], std::sin(kTau * std::fmod(3 * 24001 / 48000.0, 1.0)), 3e-3);
}

// Every LFO along its rows, eight frames a vector, with the phase steps
// frame by frame (the default), and the LFOs frame-major in eight-lane
// vectors across a voice's LFOs (use_lfo_lanes), both dividing by the sample
// rate through a corrected reciprocal product, against the old form (LFOs
// 0..7 in two groups, the rest one by one, a division): the same samples bit
// for bit. Every count, synced and free LFOs, Retrig on and off, rate
// modulation up to absurd values and NaN, gates, blocks of 1, 37, 64, 100
// and 256 frames, a count that changes while running, unmodulated LFOs with
// rates held or gliding, 1 to 16 voices, and sample rates whose reciprocal
// is not exact.
TEST(SineLfoBank, GroupsSideBySideMatchTheOldForm) {
    struct Case {
        int count;
        float sr;
        int voices;
    };
    std::vector<Case> cases;
    for (int count = 1; count <= 12; ++count) cases.push_back({count, kLfoSr, 16});
    for (float sr : {44100.0f, 96000.0f, 12345.678f, 191999.0f}) {
        cases.push_back({5, sr, 16});
        cases.push_back({12, sr, 16});
    }
    for (int voices : {1, 4, 9, 13}) cases.push_back({12 - voices % 5, kLfoSr, voices});
    enum Form { kOld, kLfoLanes, kRows };
    for (const auto [count, sr, voices] : cases) {
        GlobalsScope g(voices, 137.0f);
        auto play = [&, voices = voices, count = count, sr = sr](Form form) {
            ModulePtr holder;
            auto* bank = make_as<SineLFOBank>(kSineBank, holder, voices);
            bank->use_scalar_tail(form == kOld);
            bank->use_lfo_lanes(form == kLfoLanes);
            bank->set_param(60, static_cast<float>(count - 1));
            for (int k = 0; k < 12; ++k) {
                bank->set_param(5 * k, 0.3f + 1.7f * k);
                bank->set_param(5 * k + 1, static_cast<float>(k % 9));
                bank->set_param(5 * k + 2, k % 3 == 1 ? 1.0f : 0.0f);
                bank->set_param(5 * k + 3, k % 2 ? 1.0f : 0.0f);
                bank->set_param(5 * k + 4, 0.1f * (k % 5));
            }
            std::vector<float> out;
            const int blocks[] = {256, 1, 37, 64, 100};
            int t = 0;
            for (int b = 0; b < 40; ++b) {
                const int n = blocks[b % 5];
                if (b == 20) bank->set_param(60, static_cast<float>((count + 4) % 12));
                if (b == 30) bank->set_param(60, static_cast<float>(count - 1));
                if (b % 6 == 2) bank->set_param(5 * (b % 12), 0.5f * b);
                for (int v = 0; v < voices; ++v)
                    for (int i = 0; i < n; ++i) {
                        const int k = t + i;
                        bank->in(0, v)[i] = ((k + 311 * v) % 2000) < 900 ? 1.0f : 0.0f;
                        // Voices 8..11 leave LFOs 0..7 unmodulated, voices 12..15 all of
                        // them (voice 15 with -0); voice 13 is modulated from block 30.
                        for (int p = 1; p <= 12; ++p)
                            bank->in(p, v)[i] = p == 5 && v == 3 ? NAN
                                                : p == 7 && v == 4 ? 1e30f
                                                : v == 15          ? -0.0f
                                                : (v >= 12 && !(v == 13 && b >= 30)) || (v >= 8 && p <= 8)
                                                    ? 0.0f
                                                    : std::sin(0.001f * k * p + v);
                    }
                bank->process(n, sr);
                t += n;
                for (int v = 0; v < voices; ++v)
                    for (int k = 0; k < bank->count(); ++k) {
                        out.insert(out.end(), bank->out(k, v), bank->out(k, v) + n);
                        out.push_back(bank->phase(v, k));
                    }
            }
            return out;
        };
        const std::vector<float> old_form = play(kOld);
        for (Form form : {kLfoLanes, kRows}) {
            const std::vector<float> other = play(form);
            ASSERT_EQ(old_form.size(), other.size());
            size_t first = old_form.size();
            for (size_t i = 0; i < old_form.size() && first == old_form.size(); ++i)
                if (std::memcmp(&old_form[i], &other[i], sizeof(float)) != 0) first = i;
            EXPECT_EQ(first, old_form.size()) << (form == kRows ? "rows: " : "LFO lanes: ") << count << " LFOs, "
                                              << voices << " voices at " << sr << " Hz: first difference at " << first;
        }
    }
}

TEST(SineLfoBank, ParameterIndexMapping) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* bank = make_as<SineLFOBank>(kSineBank, holder);
    bank->set_param(60, 11.0f);
    bank->set_param(59, 1.0f);  // RM Depth 12
    bank->set_param(55, 2.0f);  // Rate 12
    Runner r(*bank);
    r.constant(12, 0, 0.5f);  // Rate Mod 12: three octaves at full depth
    r.run(48000);
    bank->panic();
    r.run(1);
    EXPECT_NEAR(bank->phase(0, 11) * kLfoSr, 16.0, 1e-3);
    EXPECT_NEAR(bank->phase(0, 10) * kLfoSr, 1.0, 1e-4);
}

TEST(SineLfoBank, LoweredCountFreezesPhases) {
    GlobalsScope g(1);
    ModulePtr holder;
    auto* bank = make_as<SineLFOBank>(kSineBank, holder);
    bank->set_param(60, 11.0f);
    for (int k = 0; k < 12; ++k) bank->set_param(5 * k, 1.0f + k);
    Runner r(*bank);
    r.run(48000);  // rates glide in
    bank->set_param(60, 7.0f);
    r.run(1000);
    float held[12];
    for (int k = 0; k < 12; ++k) held[k] = bank->phase(0, k);
    bank->set_param(60, 1.0f);  // two LFOs; a partial vector group
    const auto out = r.run_taps(500, {{1, 0}, {2, 0}, {5, 0}});
    for (int k = 2; k < 12; ++k) EXPECT_EQ(bank->phase(0, k), held[k]) << k;
    EXPECT_NE(bank->phase(0, 1), held[1]);
    bank->set_param(60, 7.0f);
    r.run(1);
    for (int k = 2; k < 8; ++k) EXPECT_NEAR(bank->phase(0, k), held[k] + (1.0f + k) / kLfoSr, 1e-6f) << k;
    EXPECT_EQ(bank->phase(0, 8), held[8]);
    // Catch-up after sleep moves the running LFOs only.
    float before[12];
    for (int k = 0; k < 12; ++k) before[k] = bank->phase(0, k);
    bank->on_wake(0, 500.0f);
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(bank->phase(0, k), std::fmod(before[k] + 0.5f * (1 + k), 1.0f), 1e-6f) << k;
    EXPECT_EQ(bank->phase(0, 8), before[8]);
}

// LFOs 0-7 run on the four-lane path and 8-11 one by one: set a vector group
// and the scalar LFOs up alike (rates, sync, retrig, depth glides, wild mod
// inputs) and the outputs must agree bit for bit.
TEST(SineLfoBank, VectorAndScalarPathsAgreeBitForBit) {
    GlobalsScope g(3, 133.0f);
    const float mods[] = {0.0f, 0.3f, -1.7f, 25.0f, -1e6f, kNaN, kInf, 0.01f};
    for (int group = 0; group < 2; ++group) {
        SCOPED_TRACE(group);
        ModulePtr holder;
        auto* bank = make_as<SineLFOBank>(kSineBank, holder, 3);
        bank->set_param(60, 11.0f);
        for (int lane = 0; lane < 4; ++lane) {
            for (int k : {4 * group + lane, 8 + lane}) {
                bank->set_param(5 * k, 0.37f + 5.3f * lane);
                bank->set_param(5 * k + 1, static_cast<float>(9 + 4 * lane));
                bank->set_param(5 * k + 2, lane == 2 ? 1.0f : 0.0f);
                bank->set_param(5 * k + 3, lane == 1 ? 0.0f : 1.0f);
                bank->set_param(5 * k + 4, lane == 0 ? 0.0f : 0.9f - 0.6f * lane);
            }
        }
        Runner r(*bank, kLfoSr, 100);
        for (int v = 0; v < 3; ++v) {
            r.drive(0, v, [v](int64_t f) { return ((f / (700 + 300 * v)) & 1) ? 1.0f : 0.0f; });
            for (int lane = 0; lane < 4; ++lane) {
                const Signal s = [v, lane, &mods](int64_t f) {
                    const int64_t seg = f / 1500;
                    return (seg % 3 == 2) ? mods[(seg + lane + v) % 8] : std::sin(0.001f * f * (lane + 1)) * (v + 1);
                };
                r.drive(1 + 4 * group + lane, v, s);
                r.drive(1 + 8 + lane, v, s);
            }
        }
        std::vector<Runner::Tap> taps;
        for (int v = 0; v < 3; ++v)
            for (int lane = 0; lane < 4; ++lane) {
                taps.push_back({4 * group + lane, v});
                taps.push_back({8 + lane, v});
            }
        auto out = r.run_taps(12000, taps);
        // A depth glide and a rate glide that start mid-run, on both paths.
        for (int k : {4 * group + 3, 11}) {
            bank->set_param(5 * k + 4, -0.2f);
            bank->set_param(5 * k, 40.0f);
        }
        const auto more = r.run_taps(12000, taps);
        for (size_t t = 0; t < taps.size(); ++t) out[t].insert(out[t].end(), more[t].begin(), more[t].end());
        for (size_t t = 0; t < taps.size(); t += 2) {
            SCOPED_TRACE(testing::Message() << "lfo " << taps[t].port << " voice " << taps[t].voice);
            ASSERT_EQ(std::memcmp(out[t].data(), out[t + 1].data(), out[t].size() * sizeof(float)), 0);
            for (float v : out[t]) ASSERT_LE(std::fabs(v), 1.000001f);
        }
    }
}

// Unmodulated, a bank LFO and a Sine LFO+ with the same settings are the same oscillator.
TEST(SineLfoBank, MatchesSineLfoPlus) {
    GlobalsScope g(1);
    ModulePtr hb, hs;
    auto* bank = make_as<SineLFOBank>(kSineBank, hb);
    auto* plus = make_as<SineLFOPlus>(kSine, hs);
    bank->set_param(5 * 6, 3.3f);
    plus->set_param(0, 3.3f);
    Runner rb(*bank), rs(*plus);
    rb.drive(0, 0, test::gate_window(5000, 9000));
    rs.drive(0, 0, test::gate_window(5000, 9000));
    EXPECT_EQ(rb.run(30000, 6), rs.run(30000));
}

// ------------------------------------------------------------ in a graph

// Rate of a Saw Up from the slope of the device output it feeds (left side:
// the saw x cos(pi/4) x volume 0.8), ignoring the wraps.
double saw_rate_from_output(const std::vector<float>& left, size_t from, size_t to) {
    const double gain = std::cos(3.14159265358979 / 4.0) * 0.8;
    std::vector<double> d;
    for (size_t i = from + 1; i < to; ++i)
        if (left[i] > left[i - 1]) d.push_back((left[i] - left[i - 1]) / gain);
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    return d[d.size() / 2] * kLfoSr / 2.0;
}

TEST(LfoGraph, SyncedRateFollowsTheEngineTempoAndPanic) {
    test::RenderHarness h;
    engine_set_max_polyphony(1);
    h.add(1, kSawUp);
    h.add(2, 3);  // Audio Output
    h.wire(1, 0, 2, 0);
    h.publish({1, 2});
    h.param(1, 1, 10.0f);
    h.param(1, 2, 1.0f);
    std::vector<float> left = h.render_channel(100, 256, 0);
    EXPECT_NEAR(saw_rate_from_output(left, 2560, left.size()), 2.0, 1e-3);
    engine_set_bpm(60.0f);
    left = h.render_channel(100, 256, 0);
    EXPECT_NEAR(saw_rate_from_output(left, 0, left.size()), 1.0, 1e-3);
    engine_panic();
    left = h.render_channel(20, 256, 0);
    // After the reset the saw starts again from the bottom of its cycle.
    const auto first = std::find_if(left.begin(), left.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, left.end());
    EXPECT_LT(*first, -0.5f);
}


// The phase of voice 0 of an LFO+ of any waveform.
double lfo_plus_phase(Module& m, int type) {
    switch (type) {
        case kSawUp: return static_cast<SawUpLFOPlus&>(m).phase(0);
        case kSawDn: return static_cast<SawDnLFOPlus&>(m).phase(0);
        case kSquare: return static_cast<SquareLFOPlus&>(m).phase(0);
        case kSine: return static_cast<SineLFOPlus&>(m).phase(0);
        default: return static_cast<TriLFOPlus&>(m).phase(0);
    }
}

TEST(LfoFamily, SlowRateRampIsLinearAtHighSampleRates) {
    GlobalsScope g(1);
    constexpr float kSr = 192000.0f;
    constexpr float kRate = 0.01f;
    struct Case {
        int type;
        int rate_index;
        int wave_index;  // -1: none
        bool read_output;  // the Saw Up ramp itself, else the phase
    };
    const Case cases[] = {{kSawUp, 0, -1, true},
                          {kMultiLfo, 1, 0, true},
                          {kMultiLfoEnv, 1, 0, true},
                          {kSineBank, 0, -1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ModulePtr m = test::make_lfo(c.type);
        ASSERT_TRUE(m);
        m->set_param(c.rate_index, kRate);
        if (c.wave_index >= 0) m->set_param(c.wave_index, MultiLfoBase::kSawUp);
        // Blocks of 4000 frames: the readings fall on whole blocks every 96000 frames.
        constexpr int kBlock = 4000;
        const int per_reading = static_cast<int>(kSr / 2) / kBlock;  // 24 blocks = 0.5 s
        std::vector<double> readings;
        for (int r = 0; r < 200; ++r) {
            for (int b = 0; b < per_reading; ++b) m->process(kBlock, kSr);
            double p;
            if (c.read_output) p = (m->out(0, 0)[kBlock - 1] + 1.0) / 2.0;  // Saw Up: 2p - 1
            else if (c.type == kSineBank) p = static_cast<SineLFOBank*>(m.get())->phase(0, 0);
            else p = 0.0;
            readings.push_back(p);
        }
        // Each half second adds 0.005 of a cycle, in every part of the cycle
        // (the first half second holds the rate's glide from 1 Hz).
        const double want = kRate * 0.5;
        int checked = 0;
        double worst = 0.0;
        for (size_t i = 2; i < readings.size(); ++i) {
            const double d = readings[i] - readings[i - 1];
            if (d < 0.0) continue;  // the wrap
            worst = std::max(worst, std::fabs(d / want - 1.0));
            ++checked;
        }
        EXPECT_GE(checked, 190);
        EXPECT_LT(worst, 1e-3);
    }
}

// At audio rates the double phase gives the same values as the exact phase
// evaluated in float, within 1e-6 (blocks of uneven length included).
TEST(LfoFamily, AudioRateValuesFollowTheExactPhase) {
    GlobalsScope g(1);
    for (float rate : {440.0f, 3000.0f}) {
        for (const WaveCase& c : kWaves) {
            SCOPED_TRACE(testing::Message() << c.type << " at " << rate);
            ModulePtr m = test::make_lfo(c.type);
            m->set_param(0, rate);
            for (int b = 0; b < 4; ++b) m->process(4096, kLfoSr);  // the rate's glide from 1 Hz has settled
            double p = lfo_plus_phase(*m, c.type);
            for (int b = 0; b < 40; ++b) {
                const int n = 64 + 37 * (b % 5);
                m->process(n, kLfoSr);
                for (int i = 0; i < n; ++i) {
                    p += static_cast<double>(rate) / kLfoSr;
                    if (p >= 1.0) p -= 1.0;
                    const double want = c.wave(static_cast<float>(p));
                    ASSERT_NEAR(m->out(0, 0)[i], want, 1e-6) << b << " " << i;
                }
            }
        }
    }
}
// Multi LFO and Multi LFO Env: the shared per-frame increment and the sine
// taken eight frames at a time give the frame-by-frame form's samples, bit
// for bit. Both forms render in the same storage, so the same address seeds
// the same random sequences.
struct MultiLfoFormCase {
    const char* name;
    bool envelope;
    bool gate_wired;
    std::vector<std::pair<int, float>> params;
    std::vector<std::pair<int, float>> later = {};  // set after block 3, while running
};

std::vector<float> render_multi_lfo_form(void* storage, const MultiLfoFormCase& c, bool frame_by_frame, int voices,
                                         const std::vector<int>& blocks) {
    std::memset(storage, 0, std::max(sizeof(MultiLFO), sizeof(MultiLFOEnv)));
    MultiLfoBase* m = c.envelope ? static_cast<MultiLfoBase*>(new (storage) MultiLFOEnv())
                                 : static_cast<MultiLfoBase*>(new (storage) MultiLFO());
    m->allocate_ports(3, 1);
    m->use_frame_by_frame(frame_by_frame);
    for (const auto& [index, value] : c.params) m->set_param(index, value);
    m->panic();
    set_inlets_wired(*m, c.gate_wired, false);
    for (int v = 0; v < voices; ++v) awake_of(*m)[v] = true;
    std::vector<float> rendered;
    int64_t t = 0;
    for (int b = 0; b < 24; ++b) {
        const int frames = blocks[static_cast<size_t>(b) % blocks.size()];
        if (b == 3)
            for (const auto& [index, value] : c.later) m->set_param(index, value);
        for (int v = 0; v < voices; ++v)
            for (int i = 0; i < frames; ++i) {
                const int64_t f = t + i;
                m->in(0, v)[i] = ((f + 97 * v) / 700) % 2 == 0 ? 1.0f : 0.0f;
                m->in(1, v)[i] = static_cast<float>(std::sin(0.002 * static_cast<double>(f) + v));
                m->in(2, v)[i] = 0.25f * static_cast<float>(v % 5) - 0.5f;
            }
        m->process(frames, kLfoSr);
        t += frames;
        for (int v = 0; v < voices; ++v) rendered.insert(rendered.end(), m->out(0, v), m->out(0, v) + frames);
    }
    m->~MultiLfoBase();
    return rendered;
}

TEST(MultiLfo, BlockFormGivesTheFrameByFrameSamples) {
    const MultiLfoFormCase cases[] = {
        {"sine", false, false, {{1, 2.0f}}},
        {"sine fast", false, false, {{1, 3000.0f}}},
        {"square", false, false, {{0, 1}, {1, 40.0f}}},
        {"saw up", false, false, {{0, 2}, {1, 40.0f}}},
        {"saw down", false, false, {{0, 3}, {1, 40.0f}}},
        {"triangle", false, false, {{0, 4}, {1, 40.0f}}},
        {"sample and hold", false, false, {{0, 5}, {1, 300.0f}}},
        {"smooth random", false, false, {{0, 6}, {1, 300.0f}}},
        {"sine synced", false, false, {{3, 1}, {2, 5}}},
        {"sine rate modulated", false, false, {{1, 20.0f}, {6, 0.7f}}},
        {"sine tracked", false, false, {{1, 20.0f}, {7, 1.0f}}},
        {"sine retriggered", false, true, {{1, 30.0f}, {5, 0.25f}}},
        {"sine gliding", false, false, {{1, 5.0f}}, {{1, 500.0f}}},
        {"depth arriving", false, false, {{1, 5.0f}}, {{6, 1.0f}}},
        {"envelope sine", true, true, {{1, 30.0f}, {6, 3.0f}, {7, 4.0f}, {8, 6.0f}}},
        {"envelope bypassed", true, true, {{1, 30.0f}}},
        {"envelope unwired", true, false, {{1, 30.0f}, {6, 3.0f}}},
        {"envelope triangle", true, true, {{0, 4}, {1, 30.0f}, {7, 4.0f}}},
    };
    void* storage = Module::operator new(std::max(sizeof(MultiLFO), sizeof(MultiLFOEnv)));
    for (const MultiLfoFormCase& c : cases) {
        for (int voices : {1, 16}) {
            for (const std::vector<int>& blocks : {std::vector<int>{64}, std::vector<int>{1}, std::vector<int>{256},
                                                   std::vector<int>{64, 256, 7, 100}}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << voices << " voices, first block " << blocks[0]);
                GlobalsScope g(voices);
                const std::vector<float> frame = render_multi_lfo_form(storage, c, true, voices, blocks);
                const std::vector<float> block = render_multi_lfo_form(storage, c, false, voices, blocks);
                ASSERT_EQ(frame.size(), block.size());
                EXPECT_EQ(std::memcmp(frame.data(), block.data(), frame.size() * sizeof(float)), 0);
            }
        }
    }
    Module::operator delete(storage);
}

}  // namespace
}  // namespace tovra
