#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine_globals.h"
#include "module_types.h"
#include "modules/envelopes/envelope_follower.h"
#include "modules/envelopes/multimode_envelope.h"
#include "modules/envelopes/multimode_vca.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace {

using namespace tovra;

constexpr float kSr = 48000.0f;

using Signal = std::function<float(int)>;
struct Feed {
    int port;
    Signal sig;
};

Signal high_for(int n) {
    return [n](int t) { return t < n ? 1.0f : 0.0f; };
}
Signal constant(float x) {
    return [x](int) { return x; };
}
// High inside every [start, end) span.
Signal spans(std::vector<std::pair<int, int>> s) {
    return [s](int t) {
        for (auto& p : s)
            if (t >= p.first && t < p.second) return 1.0f;
        return 0.0f;
    };
}

template <class M>
std::unique_ptr<M> make(bool poly = false) {
    auto m = std::make_unique<M>();
    m->allocate_ports(16, 16);
    m->is_poly = poly;
    for (bool& a : awake_of(*m)) a = true;
    return m;
}

// Feeds the inlets block by block and returns the listed outlets of one voice.
// before_block(t) runs ahead of the block starting at sample t.
std::vector<std::vector<float>> drive_outs(Module& m, const std::vector<Feed>& feeds, const std::vector<int>& outs,
                                           int total, int block = 256, int voice = 0,
                                           const std::function<void(int)>& before_block = {}) {
    std::vector<std::vector<float>> got(outs.size());
    for (int b = 0; b < total; b += block) {
        const int n = std::min(block, total - b);
        if (before_block) before_block(b);
        for (const Feed& f : feeds) {
            float* p = m.in(f.port, voice);
            for (int i = 0; i < n; ++i) p[i] = f.sig(b + i);
        }
        m.process(n, kSr);
        for (size_t k = 0; k < outs.size(); ++k) {
            const float* o = m.out(outs[k], voice);
            got[k].insert(got[k].end(), o, o + n);
        }
    }
    return got;
}

std::vector<float> drive(Module& m, const std::vector<Feed>& feeds, int out_port, int total, int block = 256,
                         int voice = 0, const std::function<void(int)>& before_block = {}) {
    return drive_outs(m, feeds, {out_port}, total, block, voice, before_block)[0];
}

int first_index(const std::vector<float>& v, int from, const std::function<bool(float)>& pred) {
    for (int i = from; i < static_cast<int>(v.size()); ++i)
        if (pred(v[i])) return i;
    return -1;
}
int first_equal(const std::vector<float>& v, int from, float x) {
    return first_index(v, from, [x](float y) { return y == x; });
}

// Where the envelope knobs sit: 0..11 are common, the curve selector and the
// first curve amount differ between the envelope and the VCA.
struct Layout {
    int curve_selector;
    int first_curve_amount;
};
constexpr Layout kEnvLayout{12, 13};
constexpr Layout kVcaLayout{14, 15};

struct Knobs {
    int mode = kEnvADSR;
    int curve = kCurveLinear;
    float a = 10.0f, d = 100.0f, r = 50.0f, h = 10.0f, s = 0.5f;  // ms, ms, ms, ms, level
    float ac = 0.0f, dc = 0.0f, rc = 0.0f;
};

void apply(Module& m, const Knobs& k, Layout l = kEnvLayout) {
    m.set_param(0, static_cast<float>(k.mode));
    m.set_param(l.curve_selector, static_cast<float>(k.curve));
    const int c = l.first_curve_amount;
    m.set_param(1 + k.mode, k.a);
    m.set_param(c + k.mode, k.ac);
    switch (k.mode) {
        case kEnvAD:
            m.set_param(5, k.d);
            m.set_param(c + 4, k.dc);
            break;
        case kEnvAR:
            m.set_param(6, k.r);
            m.set_param(c + 5, k.rc);
            break;
        case kEnvAHD:
            m.set_param(7, k.h);
            m.set_param(9, k.d);
            m.set_param(c + 6, k.dc);
            break;
        default:
            m.set_param(8, k.d);
            m.set_param(10, k.s);
            m.set_param(11, k.r);
            m.set_param(c + 7, k.dc);
            m.set_param(c + 8, k.rc);
            break;
    }
}

// Ends every glide so the tests see the knob values from the first sample.
void settle(EnvParams& p) {
    for (auto& row : p.cell)
        for (auto& c : row) c.snap();
}

template <class M>
std::unique_ptr<M> envelope(const Knobs& k, Layout l = kEnvLayout) {
    auto m = make<M>();
    apply(*m, k, l);
    settle(m->params);
    return m;
}

// ---------------------------------------------------------------------------
// Construction and factory

TEST(EnvelopeModules, FactoryCreatesEachClassWithItsEngineFlags) {
    struct Case {
        int type;
        bool holds_chain;
    };
    for (const Case& c : {Case{8, true}, Case{191, true}, Case{192, true}, Case{193, true}, Case{393, false}}) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<Module> m(create_tovra_node(c.type));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type_id, c.type);
        EXPECT_TRUE(m->is_poly);
        EXPECT_TRUE(m->has_tail);
        EXPECT_FLOAT_EQ(m->tail_ms, 8000.0f);
        EXPECT_TRUE(m->skips_idle_voices);
        EXPECT_EQ(m->holds_chain, c.holds_chain);
        EXPECT_FALSE(m->reports_activity);
        EXPECT_FALSE(m->is_anchor);
        EXPECT_FALSE(m->is_passive);
        EXPECT_FALSE(m->gate_source);
        EXPECT_EQ(m->gate_port, -1);
    }
}

// Each parameter index lands in exactly one cell of the grid, converted.
TEST(MultimodeEnvelope, ParameterIndexesReachTheirCells) {
    struct Case {
        int index;
        float value;
        int row, col;
        float stored;
    };
    const Case cases[] = {
        {1, 20, kRowA, kEnvAD, 0.02f},     {2, 20, kRowA, kEnvAR, 0.02f},   {3, 20, kRowA, kEnvAHD, 0.02f},
        {4, 20, kRowA, kEnvADSR, 0.02f},   {5, 20, kRowD, kEnvAD, 0.02f},   {6, 20, kRowR, kEnvAR, 0.02f},
        {7, 20, kRowH, kEnvAHD, 20.0f},    {8, 20, kRowD, kEnvADSR, 0.02f}, {9, 20, kRowD, kEnvAHD, 0.02f},
        {10, 0.3f, kRowS, kEnvADSR, 0.3f}, {11, 20, kRowR, kEnvADSR, 0.02f},
        {13, 0.3f, kRowACurve, kEnvAD, 0.3f}, {14, 0.3f, kRowACurve, kEnvAR, 0.3f},
        {15, 0.3f, kRowACurve, kEnvAHD, 0.3f}, {16, 0.3f, kRowACurve, kEnvADSR, 0.3f},
        {17, 0.3f, kRowDCurve, kEnvAD, 0.3f}, {18, 0.3f, kRowRCurve, kEnvAR, 0.3f},
        {19, 0.3f, kRowDCurve, kEnvAHD, 0.3f}, {20, 0.3f, kRowDCurve, kEnvADSR, 0.3f},
        {21, 0.3f, kRowRCurve, kEnvADSR, 0.3f},
        // Floors and clamps.
        {4, 0.2f, kRowA, kEnvADSR, 0.001f}, {7, -5, kRowH, kEnvAHD, 0.0f}, {10, 1.5f, kRowS, kEnvADSR, 1.0f},
        {10, -1, kRowS, kEnvADSR, 0.0f}, {16, -3, kRowACurve, kEnvADSR, -1.0f}, {21, 3, kRowRCurve, kEnvADSR, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        MultimodeEnvelope fresh, m;
        m.set_param(c.index, c.value);
        int changed = 0;
        for (int r = 0; r < kEnvRows; ++r)
            for (int col = 0; col < kEnvModes; ++col) {
                const float before = fresh.params.cell[r][col].get_target();
                const float after = m.params.cell[r][col].get_target();
                if (r == c.row && col == c.col) EXPECT_FLOAT_EQ(after, c.stored);
                else EXPECT_EQ(after, before) << "row " << r << " col " << col;
                changed += after != before;
            }
        EXPECT_LE(changed, 1);
    }
}

TEST(MultimodeEnvelope, IgnoresOutOfRangeIndexesAndNonFiniteValues) {
    MultimodeEnvelope fresh, m;
    m.set_param(-1, 50);
    m.set_param(22, 50);
    m.set_param(4, NAN);
    m.set_param(10, INFINITY);
    m.set_param(0, NAN);
    m.set_param(12, NAN);
    for (int r = 0; r < kEnvRows; ++r)
        for (int c = 0; c < kEnvModes; ++c)
            EXPECT_EQ(m.params.cell[r][c].get_target(), fresh.params.cell[r][c].get_target());
    EXPECT_EQ(m.params.mode.load(), kEnvAD);
    EXPECT_EQ(m.params.curve.load(), kCurveLinear);
}

// ---------------------------------------------------------------------------
// Envelope shapes

TEST(MultimodeEnvelope, LinearAdsrTenMsAttackReachesOneOnSample480) {
    Knobs k;  // ADSR Linear, A 10 ms, D 100 ms, S 0.5
    auto m = envelope<MultimodeEnvelope>(k);
    const auto out = drive(*m, {{0, constant(1.0f)}}, 0, 6000);
    EXPECT_LT(out[478], 1.0f);
    EXPECT_EQ(out[479], 1.0f);  // the edge sample counts as the first
    // Falls at 1/(D x sr) per sample...
    const float inc_d = 1.0f / (0.1f * kSr);
    EXPECT_NEAR(out[480], 1.0f - inc_d, 1e-6f);
    EXPECT_NEAR(out[1500] - out[1501], inc_d, 1e-6f);
    // ...reaching S after D x (1 - S) and holding it exactly.
    const int sustain = first_equal(out, 480, 0.5f);
    EXPECT_NEAR(sustain, 479 + 2400, 2);
    for (int i = sustain; i < 6000; ++i) ASSERT_EQ(out[i], 0.5f) << i;
}

// The sample on which the attack ends, per mode and curve family.
TEST(MultimodeEnvelope, AttackEndsAfterTheAttackTimeInEveryMode) {
    struct Case {
        int mode, curve;
        float ac;
        int end;
        int tol;
    };
    const Case cases[] = {
        {kEnvAD, kCurveLinear, 0, 479, 0},     {kEnvAR, kCurveLinear, 0, 479, 0},
        {kEnvAHD, kCurveLinear, 0, 479, 0},    {kEnvADSR, kCurveLinear, 0, 479, 0},
        {kEnvAD, kCurveCurved, 0, 479, 0},     {kEnvAR, kCurveCurved, 0.7f, 479, 0},
        {kEnvAHD, kCurveCurved, -0.7f, 479, 0}, {kEnvADSR, kCurveCurved, 1.0f, 479, 0},
        // Aiming at 1.2, the one-pole rise crosses 1 after about A.
        {kEnvAD, kCurveAnalog, 0, 480, 1},     {kEnvADSR, kCurveAnalog, 0, 480, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " curve " << c.curve);
        Knobs k;
        k.mode = c.mode;
        k.curve = c.curve;
        k.ac = c.ac;
        auto m = envelope<MultimodeEnvelope>(k);
        const auto out = drive(*m, {{0, constant(1.0f)}}, 0, 1000);
        const int end = first_equal(out, 0, 1.0f);
        EXPECT_NEAR(end, c.end, c.tol);
        for (int i = 0; i < end; ++i) ASSERT_LT(out[i], 1.0f) << i;
        for (int i = 1; i < end; ++i) ASSERT_GE(out[i], out[i - 1]) << i;
    }
}

// ADSR with A 10 ms, D 100 ms, S 0.5, R 50 ms, gate held 9600 samples: where
// the decay meets S and where the release reaches exactly 0.
TEST(MultimodeEnvelope, DecayAndReleaseLengthsPerCurveFamily) {
    struct Case {
        int curve;
        int sustain_at, idle_at, tol;
    };
    const Case cases[] = {
        {kCurveLinear, 479 + 2400, 9600 + 1199, 2},    // D x (1 - S), R x S
        {kCurveCurved, 479 + 4800, 9600 + 2399, 1},    // each segment lasts its time
        {kCurveAnalog, 479 + 6478, 9600 + 3239, 3},    // 4.605 time constants cover 99 %
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curve);
        Knobs k;
        k.curve = c.curve;
        auto m = envelope<MultimodeEnvelope>(k);
        const auto out = drive(*m, {{0, high_for(9600)}}, 0, 14000);
        const int sustain = first_equal(out, 480, 0.5f);
        EXPECT_NEAR(sustain, c.sustain_at, c.tol);
        for (int i = sustain; i < 9600; ++i) ASSERT_EQ(out[i], 0.5f) << i;
        const int idle = first_equal(out, 9600, 0.0f);
        EXPECT_NEAR(idle, c.idle_at, c.tol);
        for (int i = 9600; i < idle; ++i) ASSERT_GT(out[i], 0.0f) << i;
        for (int i = idle; i < 14000; ++i) ASSERT_EQ(out[i], 0.0f) << i;
        if (c.curve == kCurveAnalog) EXPECT_GE(out[idle - 1], 0.001f);  // cut once below 0.001
    }
}

// Curved family: level = start + span x shape(phase, c), phase = samples x inc.
TEST(MultimodeEnvelope, CurvedSegmentsFollowThePowerLaw) {
    auto expected_shape = [](float t, float c) {
        if (c > 0) return std::pow(t, 1.0f + 4.0f * c);
        if (c < 0) return std::pow(t, 1.0f / (1.0f - 4.0f * c));
        return t;
    };
    for (float c : {-1.0f, -0.5f, 0.0f, 0.25f, 1.0f}) {
        SCOPED_TRACE(c);
        Knobs k;
        k.curve = kCurveCurved;
        k.ac = c;
        k.dc = c;
        k.rc = c;
        k.s = 0.25f;
        auto m = envelope<MultimodeEnvelope>(k);
        // Attack 480 samples, decay 4800, release (from S) 2400.
        const auto out = drive(*m, {{0, high_for(8000)}}, 0, 11000);
        const float t_att = 240.0f / 480.0f;  // sample 239 is the 240th attack step
        EXPECT_NEAR(out[239], expected_shape(t_att, c), 2e-4f);
        const float t_dec = 1200.0f / 4800.0f;  // decay starts after sample 479
        EXPECT_NEAR(out[479 + 1200], 1.0f - 0.75f * expected_shape(t_dec, c), 2e-4f);
        const float t_rel = 1200.0f / 2400.0f;
        EXPECT_NEAR(out[8000 + 1199], 0.25f * (1.0f - expected_shape(t_rel, c)), 2e-4f);
    }
}

// A rising edge during the release attacks from the level reached.
TEST(MultimodeEnvelope, RetriggerDuringReleaseRestartsAttackFromCurrentLevel) {
    const Signal gate = spans({{0, 1000}, {1300, 5000}});
    {
        Knobs k;  // Linear: one attack step from the current level
        k.d = 10.0f;
        k.r = 100.0f;
        auto m = envelope<MultimodeEnvelope>(k);
        const auto out = drive(*m, {{0, gate}}, 0, 3000);
        ASSERT_GT(out[1299], 0.1f);
        EXPECT_NEAR(out[1300], out[1299] + 1.0f / 480.0f, 1e-6f);
        EXPECT_NEAR(first_equal(out, 1300, 1.0f), 1300 + 479 - static_cast<int>(out[1299] * 480.0f), 2);
    }
    {
        Knobs k;  // Curved: the attack still lasts A in full
        k.curve = kCurveCurved;
        k.d = 10.0f;
        k.r = 100.0f;
        auto m = envelope<MultimodeEnvelope>(k);
        const auto out = drive(*m, {{0, gate}}, 0, 3000);
        ASSERT_GT(out[1299], 0.1f);
        EXPECT_GT(out[1300], out[1299]);
        EXPECT_EQ(first_equal(out, 1300, 1.0f), 1300 + 479);
    }
}

TEST(MultimodeEnvelope, OneSampleGateInAdsrAttacksOnceThenReleases) {
    Knobs k;
    k.r = 100.0f;
    auto m = envelope<MultimodeEnvelope>(k);
    const auto out = drive(*m, {{0, high_for(1)}}, 0, 1000);
    EXPECT_FLOAT_EQ(out[0], 1.0f / 480.0f);
    EXPECT_FLOAT_EQ(out[1], 1.0f / 480.0f - 1.0f / 4800.0f);
    EXPECT_NEAR(first_equal(out, 1, 0.0f), 10, 1);
}

TEST(MultimodeEnvelope, ArHoldsExactlyOneAndReleasesFromTheLevelReached) {
    Knobs k;
    k.mode = kEnvAR;
    k.r = 100.0f;
    {
        auto m = envelope<MultimodeEnvelope>(k);
        const auto out = drive(*m, {{0, high_for(5000)}}, 0, 5000);
        for (int i = 479; i < 5000; ++i) ASSERT_EQ(out[i], 1.0f) << i;
    }
    {
        auto m = envelope<MultimodeEnvelope>(k);
        const auto out = drive(*m, {{0, high_for(240)}}, 0, 1000);
        EXPECT_NEAR(out[239], 0.5f, 1e-5f);
        EXPECT_NEAR(out[240], out[239] - 1.0f / 4800.0f, 1e-6f);
        EXPECT_LT(out[241], out[240]);
    }
}

// AD and AHD ignore the falling edge: a one-sample trigger plays it all.
TEST(MultimodeEnvelope, AdAndAhdPlayTheWholeEnvelopeFromAOneSampleTrigger) {
    struct Case {
        int mode;
        float h;
        int hold_end;  // last sample at 1
    };
    for (const Case& c : {Case{kEnvAD, 0, 479}, Case{kEnvAHD, 10.0f, 959}, Case{kEnvAHD, 0.0f, 480}}) {
        SCOPED_TRACE(testing::Message() << c.mode << " H " << c.h);
        Knobs k;
        k.mode = c.mode;
        k.h = c.h;
        k.d = 10.0f;
        auto m = envelope<MultimodeEnvelope>(k);
        const auto out = drive(*m, {{0, high_for(1)}}, 0, 3000);
        EXPECT_LT(out[478], 1.0f);
        for (int i = 479; i <= c.hold_end; ++i) ASSERT_EQ(out[i], 1.0f) << i;
        EXPECT_LT(out[c.hold_end + 1], 1.0f);
        EXPECT_NEAR(first_equal(out, c.hold_end, 0.0f), c.hold_end + 480, 1);
    }
}

// A retrigger inside the hold: Linear and Analog end the attack at once and
// restart the hold; Curved spends a full attack at 1 first.
TEST(MultimodeEnvelope, AhdRetriggeredDuringHold) {
    struct Case {
        int curve;
        int first_decay_sample;
    };
    for (const Case& c : {Case{kCurveLinear, 1000 + 960 + 1}, Case{kCurveAnalog, 1000 + 960 + 1},
                          Case{kCurveCurved, 1000 + 480 + 960}}) {
        SCOPED_TRACE(c.curve);
        Knobs k;
        k.mode = kEnvAHD;
        k.curve = c.curve;
        k.h = 20.0f;  // 960 samples
        auto m = envelope<MultimodeEnvelope>(k);
        const auto out = drive(*m, {{0, spans({{0, 10}, {1000, 1010}})}}, 0, 3000);
        ASSERT_EQ(out[999], 1.0f);
        for (int i = 1000; i < c.first_decay_sample; ++i) ASSERT_EQ(out[i], 1.0f) << i;
        EXPECT_LT(out[c.first_decay_sample], 1.0f);
    }
}

// S raised above the level while the decay runs: Linear and Analog jump to it.
TEST(MultimodeEnvelope, SustainRaisedDuringDecayIsTakenAtOnce) {
    for (int curve : {kCurveLinear, kCurveAnalog}) {
        SCOPED_TRACE(curve);
        Knobs k;
        k.curve = curve;
        k.d = 2000.0f;
        k.s = 0.2f;
        auto m = envelope<MultimodeEnvelope>(k);
        auto raise = [&](int t) {
            if (t == 1024) m->set_param(10, 1.0f);
        };
        const auto out = drive(*m, {{0, constant(1.0f)}}, 0, 20000, 256, 0, raise);
        ASSERT_GT(out[1023], 0.9f);
        EXPECT_EQ(m->env.stage[0], 3);
        EXPECT_GT(out.back(), out[1023]);
        EXPECT_EQ(out.back(), 1.0f);
    }
}

TEST(MultimodeEnvelope, SustainKnobGlidesOverFifteenMilliseconds) {
    Knobs k;
    k.d = 3.0f;
    k.s = 0.8f;
    auto m = envelope<MultimodeEnvelope>(k);
    auto turn = [&](int t) {
        if (t == 2048) m->set_param(10, 0.3f);
    };
    const auto out = drive(*m, {{0, constant(1.0f)}}, 0, 2048 + 9600, 256, 0, turn);
    EXPECT_EQ(out[2047], 0.8f);
    EXPECT_NEAR(out[2048 + 719], 0.3f + 0.5f * std::exp(-1.0f), 2e-3f);  // one time constant
    EXPECT_EQ(out.back(), 0.3f);
}

TEST(MultimodeEnvelope, GateThresholdIsHalfInclusive) {
    for (float g : {0.5f, 0.4999f}) {
        SCOPED_TRACE(g);
        auto m = envelope<MultimodeEnvelope>(Knobs{});
        const auto out = drive(*m, {{0, constant(g)}}, 0, 256);
        EXPECT_EQ(out[0] > 0.0f, g >= 0.5f);
    }
}

TEST(MultimodeEnvelope, WakeRestartsIdleSoAHeldGateAttacksOnTheFirstSample) {
    auto m = envelope<MultimodeEnvelope>(Knobs{});
    drive(*m, {{0, constant(1.0f)}}, 0, 4096);
    ASSERT_EQ(m->env.stage[0], 3);
    m->on_wake(0, 120.0f);
    const auto out = drive(*m, {{0, constant(1.0f)}}, 0, 256);
    EXPECT_FLOAT_EQ(out[0], 1.0f / 480.0f);
}

// Unknown modes run as ADSR Curved, whatever the Curve selector says.
TEST(MultimodeEnvelope, UnknownModeRunsAdsrCurved) {
    Knobs k;
    k.curve = kCurveCurved;
    k.ac = 0.4f;
    k.dc = -0.3f;
    k.rc = 0.6f;
    auto reference = envelope<MultimodeEnvelope>(k);
    const Signal gate = spans({{0, 3000}, {5000, 5100}});
    const auto want = drive(*reference, {{0, gate}}, 0, 9000);
    for (float mode : {7.0f, 4.0f, -1.0f}) {
        for (float curve : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " curve " << curve);
            auto m = envelope<MultimodeEnvelope>(k);
            m->set_param(0, mode);
            m->set_param(12, curve);
            EXPECT_EQ(drive(*m, {{0, gate}}, 0, 9000), want);
        }
    }
}

TEST(MultimodeEnvelope, VoicesRunIndependentlyAndSleepingVoicesStayUntouched) {
    current_polyphony.store(4);
    auto m = make<MultimodeEnvelope>(true);
    apply(*m, Knobs{});
    settle(m->params);
    awake_of(*m)[2] = false;
    for (int i = 0; i < 256; ++i) {
        m->in(0, 0)[i] = 1.0f;
        m->in(0, 1)[i] = i >= 100 ? 1.0f : 0.0f;
        m->in(0, 2)[i] = 1.0f;
        m->out(0, 2)[i] = 7.0f;
    }
    m->process(256, kSr);
    EXPECT_FLOAT_EQ(m->out(0, 0)[0], 1.0f / 480.0f);
    EXPECT_EQ(m->out(0, 1)[99], 0.0f);
    EXPECT_FLOAT_EQ(m->out(0, 1)[100], 1.0f / 480.0f);
    EXPECT_EQ(m->out(0, 2)[0], 7.0f);
    EXPECT_EQ(m->env.stage[2], 0);
    EXPECT_EQ(m->env.prev_gate[2], 0.0f);
    current_polyphony.store(8);
}

// The Linear and Analog families run their voices eight at a time; each case
// must give the samples and the state of every voice run on its own, bit for
// bit: every mode, gates staggered per voice with one-sample pulses and
// retriggers in every stage, NaN and infinite gate stretches, a sustain glide,
// a mode switch mid-envelope (stage numbers left by another mode), a sleeping
// voice or none (eight voices in a row), time knobs at their floor, and
// blocks of 7 to 4096 frames.
TEST(MultimodeEnvelope, VoicesInLanesMatchVoicesAlone) {
    struct Case {
        const char* name;
        int mode;
        int curve;
        int voices;
        int block;
        Knobs knobs;
        int switch_to;  // mode from two thirds of the run on
        int asleep = 4; // the voice that sleeps when there are more than four (-1: every voice awake)
    };
    const Knobs quick{kEnvAD, kCurveLinear, 5.0f, 30.0f, 20.0f, 4.0f, 0.5f};
    const Knobs floor{kEnvAD, kCurveLinear, 0.0f, -3.0f, 0.0f, 0.0f, 1.0f};
    const Knobs slow{kEnvAD, kCurveLinear, 300.0f, 900.0f, 700.0f, 100.0f, 0.25f};
    const Case cases[] = {
        {"AD linear", kEnvAD, kCurveLinear, 16, 256, quick, kEnvADSR},
        {"AD analog, blocks of 7", kEnvAD, kCurveAnalog, 16, 7, quick, kEnvAR},
        {"AR linear, 9 voices, blocks of 32", kEnvAR, kCurveLinear, 9, 32, quick, kEnvAHD},
        {"AR analog, 3 voices, blocks of 4096", kEnvAR, kCurveAnalog, 3, 4096, quick, kEnvAD},
        {"AHD linear, blocks of 4096", kEnvAHD, kCurveLinear, 16, 4096, quick, kEnvAR},
        {"AHD analog, 2 voices", kEnvAHD, kCurveAnalog, 2, 100, quick, kEnvADSR},
        {"ADSR linear, 12 voices", kEnvADSR, kCurveLinear, 12, 256, quick, kEnvAD},
        {"ADSR analog, blocks of 7", kEnvADSR, kCurveAnalog, 16, 7, quick, kEnvAHD},
        {"ADSR linear, times at the floor", kEnvADSR, kCurveLinear, 16, 32, floor, kEnvAR},
        {"AHD analog, times at the floor", kEnvAHD, kCurveAnalog, 8, 256, floor, kEnvADSR},
        {"ADSR analog, slow", kEnvADSR, kCurveAnalog, 16, 256, slow, kEnvAD},
        // Envelopes that fall to 0 and rest there, in blocks whose gates do not move.
        {"AD linear, times at the floor", kEnvAD, kCurveLinear, 16, 256, floor, kEnvAHD},
        {"AD analog, times at the floor, 11 voices", kEnvAD, kCurveAnalog, 11, 64, floor, kEnvAR},
        {"AR linear, times at the floor, blocks of 100", kEnvAR, kCurveLinear, 16, 100, floor, kEnvAD},
        // A voice alone (also the one a group of eight leaves), its stages run frame by frame.
        {"AD linear, one voice, blocks of 64", kEnvAD, kCurveLinear, 1, 64, quick, kEnvADSR},
        {"ADSR analog, one voice, blocks of 37", kEnvADSR, kCurveAnalog, 1, 37, slow, kEnvAR},
        {"AR linear, one voice, times at the floor, blocks of 1", kEnvAR, kCurveLinear, 1, 1, floor, kEnvAHD},
        {"AHD linear, nine awake voices", kEnvAHD, kCurveLinear, 10, 64, quick, kEnvAD},
        {"ADSR curved, one voice, blocks of 256", kEnvADSR, kCurveCurved, 1, 256,
         Knobs{kEnvAD, kCurveLinear, 5.0f, 30.0f, 20.0f, 4.0f, 0.5f, 0.3f, -0.4f, 0.6f}, kEnvAHD},
        // Every voice awake: groups of eight voices in a row.
        {"AR analog, sixteen awake voices, blocks of 64", kEnvAR, kCurveAnalog, 16, 64, quick, kEnvADSR, -1},
        {"ADSR linear, eight awake voices, blocks of 37", kEnvADSR, kCurveLinear, 8, 37, quick, kEnvAHD, -1},
        {"AD linear, twelve awake voices, times at the floor", kEnvAD, kCurveLinear, 12, 256, floor, kEnvAR, -1},
    };
    const float specials[] = {std::nanf(""), INFINITY, -INFINITY};
    auto gate = [&](int v, int t) -> float {
        const int period = 700 + 173 * v;
        const int at = t % period;
        if (at == period - 3) return 1.0f;  // a one-sample pulse during the release
        if ((t / period) % 5 == 3 && v % 3 == 1) return specials[(t / period + v) % 3];
        return at < period * 2 / 5 ? 1.0f : (at == period / 2 ? 0.5f : 0.0f);
    };
    constexpr int kTotal = 24000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current_polyphony.store(c.voices);
        std::unique_ptr<MultimodeEnvelope> m[2];
        std::vector<float> got[2];
        for (int form = 0; form < 2; ++form) {
            m[form] = make<MultimodeEnvelope>(true);
            Knobs k = c.knobs;
            k.mode = c.mode;
            k.curve = c.curve;
            apply(*m[form], k);
            settle(m[form]->params);
            m[form]->use_scalar_voices(form == 1);
            if (c.voices > 4 && c.asleep >= 0) awake_of(*m[form])[c.asleep] = false;
            for (int b = 0; b < kTotal; b += c.block) {
                const int n = std::min(c.block, kTotal - b);
                if (b <= kTotal / 2 && kTotal / 2 < b + n) m[form]->set_param(10, 1.0f - k.s);  // a sustain glide
                if (b <= 2 * kTotal / 3 && 2 * kTotal / 3 < b + n) m[form]->set_param(0, static_cast<float>(c.switch_to));
                for (int v = 0; v < c.voices; ++v)
                    for (int i = 0; i < n; ++i) m[form]->in(0, v)[i] = gate(v, b + i);
                m[form]->process(n, kSr);
                for (int v = 0; v < c.voices; ++v) got[form].insert(got[form].end(), m[form]->out(0, v), m[form]->out(0, v) + n);
            }
        }
        ASSERT_EQ(got[0].size(), got[1].size());
        EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0);
        const EnvState& a = m[0]->env;
        const EnvState& b = m[1]->env;
        for (int v = 0; v < kMaxVoices; ++v) {
            EXPECT_EQ(a.stage[v], b.stage[v]) << "voice " << v;
            EXPECT_EQ(std::memcmp(&a.level[v], &b.level[v], sizeof(float)), 0) << "voice " << v;
            EXPECT_EQ(std::memcmp(&a.prev_gate[v], &b.prev_gate[v], sizeof(float)), 0) << "voice " << v;
            EXPECT_EQ(std::memcmp(&a.hold_samples[v], &b.hold_samples[v], sizeof(float)), 0) << "voice " << v;
        }
    }
    current_polyphony.store(8);
}

// Linear falls written from their first level (a product and a difference
// per frame) give the levels of the frame-by-frame differences, bit for bit:
// falls of every mode from their peak or from a sustain, across the binades
// they pass (1/2, 1/4, ... down to where a binade is shorter than a block),
// in blocks short and long, with gates that restart them mid-fall.
TEST(MultimodeEnvelope, EvenFallsMatchTheFrameByFrameDifferences) {
    struct Case {
        const char* name;
        int mode;
        int voices;
        int block;
        float fall_ms;  // decay and release
        int period;     // frames between note-ons
        int spread = 977;  // frames between one voice's note-ons and the next one's
    };
    const Case cases[] = {
        {"AD, one voice, blocks of 64", kEnvAD, 1, 64, 400.0f, 24000},
        {"AD, one voice, blocks of 256, restarted mid-fall", kEnvAD, 1, 256, 900.0f, 21000},
        {"AD, blocks of 4096", kEnvAD, 1, 4096, 2000.0f, 90000},
        {"AHD, blocks of 37", kEnvAHD, 1, 37, 300.0f, 20000},
        {"AR, blocks of 8", kEnvAR, 1, 8, 250.0f, 30000},
        {"ADSR, blocks of 128", kEnvADSR, 1, 128, 700.0f, 50000},
        {"AD, three voices", kEnvAD, 3, 64, 400.0f, 24000},
        {"ADSR, five voices, a fast fall", kEnvADSR, 5, 256, 3.0f, 3000},
        // Voices side by side in lanes, falling together (a chord) or apart.
        {"AD, sixteen voices struck together", kEnvAD, 16, 256, 400.0f, 24000, 0},
        {"AD, sixteen voices apart, blocks of 64", kEnvAD, 16, 64, 400.0f, 24000},
        {"AD, eight voices struck together, blocks of 100", kEnvAD, 8, 100, 250.0f, 24000, 0},
        {"AD, eleven voices, some at rest", kEnvAD, 11, 256, 150.0f, 30000, 5000},
        {"AHD, sixteen voices struck together", kEnvAHD, 16, 128, 300.0f, 20000, 0},
        {"AR, nine voices", kEnvAR, 9, 256, 250.0f, 30000},
        {"ADSR, sixteen voices struck together, a fast fall", kEnvADSR, 16, 256, 3.0f, 3000, 0},
    };
    constexpr int kTotal = 120000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current_polyphony.store(c.voices);
        std::vector<float> got[2];
        EnvState ends[2];
        for (int form = 0; form < 2; ++form) {
            env_detail::g_even_falls = form == 0;
            auto m = make<MultimodeEnvelope>(true);
            Knobs k{c.mode, kCurveLinear, 5.0f, c.fall_ms, c.fall_ms, 10.0f, 0.5f};
            apply(*m, k);
            settle(m->params);
            for (int b = 0; b < kTotal; b += c.block) {
                const int n = std::min(c.block, kTotal - b);
                for (int v = 0; v < c.voices; ++v)
                    for (int i = 0; i < n; ++i) {
                        const int t = b + i + c.spread * v;
                        m->in(0, v)[i] = (t % c.period) < c.period / 3 ? 1.0f : 0.0f;
                    }
                m->process(n, kSr);
                for (int v = 0; v < c.voices; ++v) got[form].insert(got[form].end(), m->out(0, v), m->out(0, v) + n);
            }
            ends[form] = m->env;
        }
        env_detail::g_even_falls = true;
        ASSERT_EQ(got[0].size(), got[1].size());
        size_t first = got[0].size();
        for (size_t i = 0; i < got[0].size() && first == got[0].size(); ++i)
            if (std::memcmp(&got[0][i], &got[1][i], sizeof(float)) != 0) first = i;
        EXPECT_EQ(first, got[0].size()) << "first differing frame " << first;
        for (int v = 0; v < c.voices; ++v) {
            EXPECT_EQ(ends[0].stage[v], ends[1].stage[v]) << "voice " << v;
            EXPECT_EQ(std::memcmp(&ends[0].level[v], &ends[1].level[v], sizeof(float)), 0) << "voice " << v;
        }
    }
    current_polyphony.store(8);
}

// panic() comes from the application thread: it only asks, and the next
// block starts from the reset. Table over the gate-driven modules.
TEST(EnvelopeModules, PanicIsCarriedOutAtTheNextBlock) {
    struct Case {
        int type;
        int gate_in, env_out;
    };
    for (const Case& c : {Case{8, 0, 0}, Case{191, 1, 1}, Case{192, 0, 0}, Case{193, 1, 1}}) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<Module> m(create_tovra_node(c.type));
        m->allocate_ports(16, 16);
        m->is_poly = false;
        awake_of(*m)[0] = true;
        m->set_param(0, kEnvADSR);
        const float held = drive(*m, {{c.gate_in, constant(1.0f)}}, c.env_out, 48000).back();
        ASSERT_FLOAT_EQ(held, 0.85f);
        m->panic();
        // Nothing moves before the render thread's next block...
        const bool plain = c.type == module_type::MultimodeEnvelope || c.type == module_type::MultimodeEnvelopeMod;
        const auto* env = plain ? &static_cast<MultimodeEnvelope*>(m.get())->env
                                : &static_cast<MultimodeVCA*>(m.get())->env;
        EXPECT_EQ(env->stage[0], 3);
        EXPECT_FLOAT_EQ(env->level[0], 0.85f);
        // ...which starts idle, so the held gate is a new rising edge.
        const auto out = drive(*m, {{c.gate_in, constant(1.0f)}}, c.env_out, 256);
        EXPECT_FLOAT_EQ(out[0], 1.0f / (0.0037f * kSr));
    }
}

// ---------------------------------------------------------------------------
// Multimode VCA

struct VcaFixture {
    std::unique_ptr<MultimodeVCA> m;
    explicit VcaFixture(Knobs k = Knobs{}) {
        m = envelope<MultimodeVCA>(k, kVcaLayout);
    }
    void set(int index, float v) {
        m->set_param(index, v);
        m->response.snap();
        m->vel_sens.snap();
    }
};

TEST(MultimodeVCA, ParameterIndexesReachTheirCells) {
    struct Case {
        int index;
        int row, col;
    };
    const Case cases[] = {
        {4, kRowA, kEnvADSR},       {7, kRowH, kEnvAHD},        {11, kRowR, kEnvADSR},
        {15, kRowACurve, kEnvAD},   {18, kRowACurve, kEnvADSR}, {19, kRowDCurve, kEnvAD},
        {20, kRowRCurve, kEnvAR},   {21, kRowDCurve, kEnvAHD},  {22, kRowDCurve, kEnvADSR},
        {23, kRowRCurve, kEnvADSR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        MultimodeVCA fresh, m;
        m.set_param(c.index, 0.4f);
        for (int r = 0; r < kEnvRows; ++r)
            for (int col = 0; col < kEnvModes; ++col)
                EXPECT_EQ(m.params.cell[r][col].get_target() != fresh.params.cell[r][col].get_target(),
                          r == c.row && col == c.col)
                    << "row " << r << " col " << col;
    }
    MultimodeVCA m;
    m.set_param(12, 3.0f);
    m.set_param(13, 1.5f);
    m.set_param(14, 2.0f);
    m.set_param(25, 1.0f);  // beyond the range: ignored
    EXPECT_EQ(m.response.get_target(), 1.0f);
    EXPECT_EQ(m.vel_sens.get_target(), 1.0f);
    EXPECT_EQ(m.params.curve.load(), kCurveCurved);
    EXPECT_EQ(m.stereo.load(), 0);
}

// ADSR with S as the sustain level, In = 1: Out in sustain per response law.
TEST(MultimodeVCA, ResponseLawShapesTheGain) {
    struct Case {
        float s, response, out;
    };
    const Case cases[] = {
        {0.5f, 0.0f, 0.5f}, {0.5f, 1.0f, 0.125f}, {0.5f, 0.5f, 0.3125f}, {1.0f, 1.0f, 1.0f}, {0.2f, 1.0f, 0.008f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "S " << c.s << " response " << c.response);
        Knobs k;
        k.s = c.s;
        VcaFixture f(k);
        f.set(12, c.response);
        const auto got = drive_outs(*f.m, {{0, constant(1.0f)}, {1, constant(1.0f)}}, {0, 1}, 9600);
        EXPECT_NEAR(got[0].back(), c.out, 1e-6f);
        EXPECT_EQ(got[1].back(), c.s);  // Env is the unshaped envelope
    }
}

// The velocity is latched at the rising edge (clamped to 0..1) and kept
// through the release; Vel Sens blends it in.
TEST(MultimodeVCA, VelocityLatchedAtTheEdge) {
    struct Case {
        float sens, vel, gain;
    };
    const Case cases[] = {
        {1.0f, 0.25f, 0.25f}, {1.0f, 1.7f, 1.0f}, {1.0f, -0.3f, 0.0f},
        {0.0f, 0.25f, 1.0f},  {0.5f, 0.25f, 0.625f}, {1.0f, 0.0f, 0.0f},  // nothing patched to Vel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sens " << c.sens << " vel " << c.vel);
        Knobs k;
        k.s = 1.0f;
        VcaFixture f(k);
        f.set(13, c.sens);
        // Vel moves after the edge; the latched value stays, into the release.
        const Signal vel = [v = c.vel](int t) { return t == 0 ? v : 0.9f; };
        const auto got = drive_outs(*f.m, {{0, constant(1.0f)}, {1, high_for(2000)}, {2, vel}}, {0, 1}, 2200);
        EXPECT_NEAR(got[0][1000], c.gain, 1e-6f);
        ASSERT_GT(got[1][2100], 0.0f);
        ASSERT_LT(got[1][2100], 1.0f);
        EXPECT_NEAR(got[0][2100], got[1][2100] * c.gain, 1e-6f);
    }
}

TEST(MultimodeVCA, IdleVoiceIsSilentAndEnvIsUnaffectedByGainSettings) {
    VcaFixture f;
    f.set(12, 1.0f);
    f.set(13, 1.0f);
    const auto idle = drive_outs(*f.m, {{0, constant(1.0f)}}, {0, 1}, 512);
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(idle[0][i], 0.0f);
        ASSERT_EQ(idle[1][i], 0.0f);
    }
    // With nothing on Vel, Vel Sens 1 silences the audio but not Env.
    const auto note = drive_outs(*f.m, {{0, constant(1.0f)}, {1, constant(1.0f)}}, {0, 1}, 2048);
    EXPECT_EQ(note[0][1000], 0.0f);
    EXPECT_GT(note[1][1000], 0.5f);
}

// The Mode knob rounds: (value + 0.5) truncated must equal 1 for stereo.
TEST(MultimodeVCA, StereoSwitchMovesGateVelAndEnvPorts) {
    struct Case {
        float value;
        bool stereo;
    };
    for (const Case& c : {Case{0.0f, false}, Case{0.49f, false}, Case{0.5f, true}, Case{1.0f, true},
                          Case{1.4f, true}, Case{2.0f, false}, Case{-0.7f, false}}) {
        SCOPED_TRACE(c.value);
        Knobs k;
        k.s = 1.0f;
        VcaFixture f(k);
        f.set(24, c.value);
        // Stereo reading of the ports: L 0.5, R -0.25, Gate on 2, Vel 1 on 3.
        const auto got = drive_outs(*f.m, {{0, constant(0.5f)}, {1, constant(-0.25f)}, {2, constant(1.0f)},
                                           {3, constant(1.0f)}},
                                    {0, 1, 2}, 2048);
        if (c.stereo) {
            EXPECT_FLOAT_EQ(got[0].back(), 0.5f);
            EXPECT_FLOAT_EQ(got[1].back(), -0.25f);
            EXPECT_EQ(got[2].back(), 1.0f);
        } else {
            // Mono: inlet 1 is the gate (carrying -0.25: low), so all stays 0.
            EXPECT_EQ(got[0].back(), 0.0f);
            EXPECT_EQ(got[1].back(), 0.0f);
        }
    }
}

// ---------------------------------------------------------------------------
// Modulated envelopes

// Inlets of the modulated envelope, in depth-parameter order.
enum ModInlet { kInA = 1, kInH, kInD, kInS, kInR, kInACrv, kInDCrv, kInRCrv };
enum ModDepthIndex { kDepA = 22, kDepH, kDepD, kDepS, kDepR, kDepACrv, kDepDCrv, kDepRCrv };

std::unique_ptr<MultimodeEnvelopeMod> mod_envelope(Knobs k) {
    k.curve = kCurveCurved;
    return envelope<MultimodeEnvelopeMod>(k);
}

// With every depth at 0 and constant knobs the modulated envelope is the
// Curved base envelope, sample for sample.
TEST(MultimodeEnvelopeMod, ZeroDepthsMatchTheCurvedBaseEnvelope) {
    const Signal gate = spans({{0, 3000}, {3500, 3501}, {4000, 12000}, {12300, 12500}, {20000, 20600}});
    for (int mode : {kEnvAD, kEnvAR, kEnvAHD, kEnvADSR}) {
        SCOPED_TRACE(mode);
        Knobs k;
        k.mode = mode;
        k.curve = kCurveCurved;
        k.a = 7.0f;
        k.d = 60.0f;
        k.r = 40.0f;
        k.h = 13.0f;
        k.s = 0.4f;
        k.ac = 0.5f;
        k.dc = -0.6f;
        k.rc = 0.3f;
        auto base = envelope<MultimodeEnvelope>(k);
        auto mod = envelope<MultimodeEnvelopeMod>(k);
        // Modulation inlets carry signal; with depth 0 it must not matter.
        std::vector<Feed> feeds = {{0, gate}};
        for (int p = kInA; p <= kInRCrv; ++p) feeds.push_back({p, constant(0.7f)});
        const auto want = drive(*base, {{0, gate}}, 0, 24000, 200);
        const auto got = drive(*mod, feeds, 0, 24000, 200);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "sample " << i;
    }
}

// Attack time = A x 2^(depth x inlet at note-on), floored at 1 ms.
TEST(MultimodeEnvelopeMod, AttackTimeIsLatchedAtNoteOn) {
    struct Case {
        float a, depth, mod;
        int samples;
    };
    const Case cases[] = {
        {100, 1, 1, 9600}, {100, -2, 1, 1200}, {100, 2, 1, 19200}, {100, 0, 1, 4800}, {100, 1, 0, 4800},
        {3, -2, 5, 48},  // 1 ms floor, not 3 ms x 2^-10
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "A " << c.a << " depth " << c.depth << " mod " << c.mod);
        Knobs k;
        k.a = c.a;
        auto m = mod_envelope(k);
        m->set_param(kDepA, c.depth);
        // The inlet drops after note-on: the running attack keeps its time.
        const Signal a_mod = [x = c.mod](int t) { return t < 10 ? x : 0.0f; };
        const auto out = drive(*m, {{0, constant(1.0f)}, {kInA, a_mod}}, 0, 20000);
        EXPECT_NEAR(first_equal(out, 0, 1.0f), c.samples - 1, 1 + c.samples / 4000);
    }
}

TEST(MultimodeEnvelopeMod, KnobTurnedDuringAttackWaitsForTheNextNote) {
    Knobs k;
    k.a = 100.0f;
    auto m = mod_envelope(k);
    auto turn = [&](int t) {
        if (t == 1024) m->set_param(4, 10.0f);
    };
    const auto out = drive(*m, {{0, spans({{0, 12000}, {13000, 20000}})}}, 0, 20000, 256, 0, turn);
    EXPECT_NEAR(first_equal(out, 0, 1.0f), 4799, 1);
    EXPECT_NEAR(first_equal(out, 13000, 1.0f), 13000 + 479, 1);
}

// D Mod is read where the attack ends, R Mod at the falling edge; later
// changes leave the running segment alone.
TEST(MultimodeEnvelopeMod, DecayAndReleaseLatchAtTheirOnsets) {
    struct Case {
        const char* name;
        int depth_index, inlet;
        Signal mod;
        int from;           // where the measured segment starts
        int expected_len;   // samples until it ends
    };
    // A 10 ms (ends on sample 479), D 50 ms, S 0.25, R 50 ms, gate held 6000 samples.
    const Case cases[] = {
        {"decay read at attack end", kDepD, kInD, [](int t) { return t >= 479 ? 1.0f : 0.0f; }, 479, 4800},
        {"decay ignores note-on value", kDepD, kInD, [](int t) { return t < 479 ? 1.0f : 0.0f; }, 479, 2400},
        {"release read at the edge", kDepR, kInR, [](int t) { return t == 6000 ? 1.0f : 0.0f; }, 6000, 4800},
        {"release ignores later value", kDepR, kInR, [](int t) { return t > 6000 ? 1.0f : 0.0f; }, 6000, 2400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Knobs k;
        k.d = 50.0f;
        k.s = 0.25f;
        auto m = mod_envelope(k);
        m->set_param(c.depth_index, 1.0f);
        const auto out = drive(*m, {{0, high_for(6000)}, {c.inlet, c.mod}}, 0, 12000);
        const float end_level = c.from == 479 ? 0.25f : 0.0f;
        EXPECT_NEAR(first_equal(out, c.from + 1, end_level) - c.from, c.expected_len, 1);
    }
}

// S and the curves are taken at note-on when their depth is not 0; a later
// note with depth 0 goes back to the knob.
TEST(MultimodeEnvelopeMod, SustainLatchedPerNoteAndKnobReturnsWithDepthZero) {
    Knobs k;
    k.s = 0.85f;
    k.d = 10.0f;
    auto m = mod_envelope(k);
    m->set_param(kDepS, 0.5f);
    auto script = [&](int t) {
        if (t == 4096) m->set_param(10, 0.2f);  // knob turned during the note
        if (t == 10240) m->set_param(kDepS, 0.0f);
    };
    const Signal gate = spans({{0, 8000}, {12000, 20000}});
    const auto out = drive(*m, {{0, gate}, {kInS, constant(1.0f)}}, 0, 20000, 256, 0, script);
    EXPECT_EQ(out[2000], 1.0f);  // 0.85 + 0.5 x 1 clamped
    EXPECT_EQ(out[7999], 1.0f);  // the knob does not move this note
    EXPECT_EQ(out[19999], 0.2f);  // next note, depth 0: the knob again
}

TEST(MultimodeEnvelopeMod, AttackCurveLatchedAtNoteOnAndReleasedByDepthZero) {
    Knobs k;
    k.ac = 0.8f;
    auto m = mod_envelope(k);
    m->set_param(kDepACrv, 1.0f);
    const Signal curve_mod = [](int t) { return t < 10 ? 0.5f : -1.0f; };
    const auto first = drive(*m, {{0, high_for(3000)}, {kInACrv, curve_mod}}, 0, 12000);
    EXPECT_NEAR(first[239], std::pow(0.5f, 5.0f), 1e-4f);  // 0.8 + 0.5 clamped to 1: exponent 5

    m->set_param(kDepACrv, 0.0f);
    m->set_param(16, 0.0f);
    settle(m->params);
    const auto second = drive(*m, {{0, high_for(3000)}, {kInACrv, constant(0.5f)}}, 0, 3000);
    EXPECT_NEAR(second[239], 0.5f, 1e-4f);  // the knob's straight ramp
}

TEST(MultimodeEnvelopeMod, HoldLatchedWhereTheAttackEnds) {
    struct Case {
        float depth, mod;
        int hold;
    };
    for (const Case& c : {Case{1, 1, 9600}, Case{0, 1, 4800}, Case{-2, 20, 1}}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " mod " << c.mod);
        Knobs k;
        k.mode = kEnvAHD;
        k.h = 100.0f;
        auto m = mod_envelope(k);
        m->set_param(kDepH, c.depth);
        const Signal h_mod = [x = c.mod](int t) { return t == 479 ? x : 0.0f; };
        const auto out = drive(*m, {{0, high_for(1)}, {kInH, h_mod}}, 0, 12000);
        ASSERT_EQ(out[479], 1.0f);
        const int decay = first_index(out, 480, [](float y) { return y < 1.0f; });
        EXPECT_EQ(decay - 480, c.hold);
    }
}

TEST(MultimodeEnvelopeMod, AhdDecayLatchedOnTheLastHoldSample) {
    struct Case {
        Signal d_mod;
        int idle;
    };
    // A ends on 479, H 10 ms holds 480..959, D 20 ms.
    const Case cases[] = {
        {[](int t) { return t >= 959 ? 1.0f : 0.0f; }, 959 + 1920},
        {[](int t) { return t < 959 ? 1.0f : 0.0f; }, 959 + 960},
    };
    for (const Case& c : cases) {
        Knobs k;
        k.mode = kEnvAHD;
        k.d = 20.0f;
        auto m = mod_envelope(k);
        m->set_param(kDepD, 1.0f);
        const auto out = drive(*m, {{0, high_for(1)}, {kInD, c.d_mod}}, 0, 4000);
        EXPECT_NEAR(first_equal(out, 960, 0.0f), c.idle, 1);
    }
}

TEST(MultimodeEnvelopeMod, CurveSelectorHasNoEffectAndUnknownModeRunsAdsr) {
    Knobs k;
    k.ac = 0.5f;
    k.dc = 0.5f;
    k.rc = -0.5f;
    const Signal gate = spans({{0, 4000}, {6000, 6100}});
    auto reference = mod_envelope(k);
    const auto want = drive(*reference, {{0, gate}}, 0, 10000);
    struct Case {
        float mode, curve;
    };
    for (const Case& c : {Case{3, 0}, Case{3, 1}, Case{7, 2}, Case{7, 0}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " curve " << c.curve);
        auto m = mod_envelope(k);
        m->set_param(0, c.mode);
        m->set_param(12, c.curve);
        EXPECT_EQ(drive(*m, {{0, gate}}, 0, 10000), want);
    }
}

// Inlets of stages a mode does not have are never read.
TEST(MultimodeEnvelopeMod, InletsOfMissingStagesHaveNoEffect) {
    struct Case {
        int mode;
        std::vector<int> inlets;
    };
    const Case cases[] = {
        {kEnvAD, {kInH, kInS, kInR, kInRCrv}},
        {kEnvAR, {kInH, kInD, kInS, kInDCrv}},
        {kEnvAHD, {kInS, kInR, kInRCrv}},
    };
    const Signal gate = spans({{0, 3000}, {8000, 8010}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Knobs k;
        k.mode = c.mode;
        auto quiet = mod_envelope(k);
        const auto want = drive(*quiet, {{0, gate}}, 0, 16000);
        auto m = mod_envelope(k);
        std::vector<Feed> feeds = {{0, gate}};
        for (int p : c.inlets) {
            m->set_param(kDepA + (p - kInA), 1.0f);
            feeds.push_back({p, constant(1.0f)});
        }
        EXPECT_EQ(drive(*m, feeds, 0, 16000), want);
    }
}

// The VCA variant: modulation inlets after the Vel inlet, depths from 25.
TEST(MultimodeVCAMod, ModulationInletsFollowTheSignalPath) {
    struct Case {
        bool stereo;
        int gate, a_mod, env_out;
    };
    for (const Case& c : {Case{false, 1, 3, 1}, Case{true, 2, 4, 2}}) {
        SCOPED_TRACE(c.stereo);
        Knobs k;
        k.curve = kCurveCurved;
        auto m = envelope<MultimodeVCAMod>(k, kVcaLayout);
        m->set_param(24, c.stereo ? 1.0f : 0.0f);
        m->set_param(25, 1.0f);  // A Depth
        const auto out = drive(*m, {{c.gate, constant(1.0f)}, {c.a_mod, constant(1.0f)}}, c.env_out, 2000);
        EXPECT_NEAR(first_equal(out, 0, 1.0f), 959, 1);  // 10 ms doubled
    }
}

// ---------------------------------------------------------------------------
// Envelope follower

std::unique_ptr<EnvelopeFollower> follower() {
    auto f = make<EnvelopeFollower>();
    return f;
}
void follower_set(EnvelopeFollower& f, int index, float v) {
    f.set_param(index, v);
    for (SmoothedParameter* p : {&f.power, &f.attack, &f.release, &f.gain}) p->snap();
}

TEST(EnvelopeFollower, AttackIsATrueTimeConstant) {
    for (float sr_scale : {1.0f, 2.0f}) {
        auto f = follower();
        const int n = static_cast<int>(240 * sr_scale);
        for (int i = 0; i < n; ++i) f->in(0, 0)[i] = 1.0f;
        f->process(n, kSr * sr_scale);
        EXPECT_NEAR(f->out(0, 0)[n - 1], 1.0f - std::exp(-1.0f), 2e-3f);  // 5 ms
    }
}

TEST(EnvelopeFollower, ReleaseHoldsAfterAPeakThenAccelerates) {
    auto f = follower();
    follower_set(*f, 2, 10.0f);  // 10 ms
    const auto out = drive(*f, {{0, [](int t) { return t == 0 ? 1.0f : 0.0f; }}}, 0, 4096, 4096);
    const float r = std::exp(-1.0f / (0.01f * kSr));
    EXPECT_EQ(out[1], out[0]);
    EXPECT_GT(out[480] / out[0], std::pow(r, 480.0f));  // slower than the set release
    // The multiplier settles to r as the boost decays (0.226746 s).
    const float early = out[2] / out[1];
    EXPECT_GT(early, out[301] / out[300]);
    EXPECT_GT(out[301] / out[300], r);
}

TEST(EnvelopeFollower, GainScalesOutputWhileTheStateKeepsTracking) {
    const Signal tone = [](int t) { return (t / 24) % 2 ? -0.5f : 0.5f; };  // magnitude by |x|
    auto unity = follower();
    const auto ref = drive(*unity, {{0, tone}}, 0, 4800);
    struct Case {
        float gain, factor;
    };
    for (const Case& c : {Case{2.0f, 2.0f}, Case{0.0f, 0.0f}, Case{5.0f, 2.0f}, Case{-1.0f, 0.0f}}) {
        SCOPED_TRACE(c.gain);
        auto f = follower();
        follower_set(*f, 3, c.gain);
        const auto out = drive(*f, {{0, tone}}, 0, 4800);
        EXPECT_FLOAT_EQ(out[4000], ref[4000] * c.factor);
        EXPECT_FLOAT_EQ(f->env_level[0], unity->env_level[0]);
    }
}

TEST(EnvelopeFollower, PowerOffFreezesAfterTheSmoothingThenResumes) {
    auto f = follower();
    drive(*f, {{0, constant(0.5f)}}, 0, 9600);
    const float level = f->env_level[0];
    ASSERT_NEAR(level, 0.5f, 1e-3f);
    f->set_param(0, 0.0f);
    const auto off = drive(*f, {{0, constant(0.0f)}}, 0, 9600);
    const int silent = first_equal(off, 0, 0.0f);
    EXPECT_NEAR(silent, 0.015f * std::log(1000.0f) * kSr, 48);  // about 104 ms
    EXPECT_GT(off[silent - 1], 0.0f);
    for (int i = silent; i < 9600; ++i) ASSERT_EQ(off[i], 0.0f) << i;
    const float frozen = f->env_level[0];
    ASSERT_GT(frozen, 0.0f);
    drive(*f, {{0, constant(1.0f)}}, 0, 4800);  // input while off is not tracked
    EXPECT_EQ(f->env_level[0], frozen);
    f->set_param(0, 1.0f);
    const auto on = drive(*f, {{0, constant(0.0f)}}, 0, 1);
    EXPECT_LE(on[0], frozen);  // one release step from the frozen level
    EXPECT_GT(on[0], frozen * 0.99f);
}

TEST(EnvelopeFollower, StateFlushesToExactZero) {
    auto f = follower();
    follower_set(*f, 2, 1.0f);  // 1 ms release
    drive(*f, {{0, high_for(256)}}, 0, 256);
    float before = f->env_level[0];
    for (int block = 0; block < 400 && f->env_level[0] != 0.0f; ++block) {
        before = f->env_level[0];
        drive(*f, {{0, constant(0.0f)}}, 0, 64, 64);
        // Between blocks the state is never a tiny non-zero value.
        ASSERT_TRUE(f->env_level[0] == 0.0f || f->env_level[0] > 1e-10f);
        ASSERT_TRUE(f->release_boost[0] == 0.0f || f->release_boost[0] > 1e-10f);
    }
    EXPECT_EQ(f->env_level[0], 0.0f);
    EXPECT_GT(before, 1e-10f);
    EXPECT_LE(f->out(0, 0)[63], 1e-10f);  // the block in which it fell below
}

TEST(EnvelopeFollower, PanicIsCarriedOutAtTheNextBlock) {
    auto f = follower();
    drive(*f, {{0, constant(0.8f)}}, 0, 4800);
    f->panic();
    EXPECT_GT(f->env_level[0], 0.5f);
    const auto out = drive(*f, {{0, constant(0.0f)}}, 0, 64);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(f->env_level[0], 0.0f);
}

TEST(EnvelopeFollower, ParameterFloorsAndIgnoredIndexes) {
    EnvelopeFollower f;
    f.set_param(1, 0.01f);
    f.set_param(2, 0.1f);
    f.set_param(3, 3.0f);
    f.set_param(0, 0.3f);
    f.set_param(4, 9.0f);
    f.set_param(1, NAN);
    EXPECT_FLOAT_EQ(f.attack.get_target(), 0.0001f);
    EXPECT_FLOAT_EQ(f.release.get_target(), 0.001f);
    EXPECT_FLOAT_EQ(f.gain.get_target(), 2.0f);
    EXPECT_FLOAT_EQ(f.power.get_target(), 0.3f);
}

}  // namespace

TEST(EnvelopeFollower, NonFiniteInputReadsAsZeroAndTheLevelRecovers) {
    // A tone with a bad sample every 7 frames during the second block: the
    // follower goes on like a twin fed 0 at those frames.
    for (float bad : {INFINITY, -INFINITY, std::nanf(""), 3.0e38f}) {
        SCOPED_TRACE(bad);
        auto f = follower();
        auto twin = follower();
        follower_set(*f, 3, 2.0f);
        follower_set(*twin, 3, 2.0f);
        for (int block = 0; block < 4; ++block) {
            for (int i = 0; i < 256; ++i) {
                const float x = 0.5f * std::sin(0.07f * static_cast<float>(block * 256 + i));
                const bool hit = block == 1 && i % 7 == 0;
                f->in(0, 0)[i] = hit ? bad : x;
                twin->in(0, 0)[i] = hit ? (std::isfinite(bad) ? 1e30f : 0.0f) : x;
            }
            f->process(256, kSr);
            twin->process(256, kSr);
            for (int i = 0; i < 256; ++i) {
                ASSERT_TRUE(std::isfinite(f->out(0, 0)[i])) << block << " " << i;
                ASSERT_EQ(f->out(0, 0)[i], twin->out(0, 0)[i]) << block << " " << i;
            }
        }
        EXPECT_TRUE(std::isfinite(f->env_level[0]));
        if (!std::isfinite(bad)) EXPECT_LT(f->env_level[0], 1.0f);
    }
}
