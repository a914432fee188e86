// Gain and routing modules: VCA, the three mixers, crossfader, panner, quad
// fade, mod matrix and the two switches, driven directly through process().
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_globals.h"
#include "dsp/bipolar_gain.h"
#include "module_types.h"
#include "modules/mixers/mix_xn.h"
#include "modules/mixers/mod_matrix.h"
#include "modules/mixers/nxn_switch.h"
#include "modules/mixers/switch_on.h"
#include "modules/mixers/vca.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "tests/support/engine/poly_scope.h"

namespace tovra {
namespace {

constexpr float kSr = 48000.0f;
constexpr float kSentinel = 7.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using ModulePtr = std::unique_ptr<Module>;

// A module from the factory with all 16 x 16 port rows, outputs preset to a
// sentinel so unwritten rows stay visible.
ModulePtr make(int type) {
    ModulePtr m(create_tovra_node(type));
    if (!m) return m;
    m->allocate_ports(16, 16);
    std::fill_n(m->out_buffers, size_t{16} * kMaxVoices * kMaxFrames, kSentinel);
    return m;
}

void fill(Module& m, int port, int voice, float value) { std::fill_n(m.in(port, voice), kMaxFrames, value); }

struct ParamSet {
    int index;
    float value;
};
struct PortValue {
    int port;
    float value;
};

// One steady-state case: parameters snapped with panic(), constant inputs,
// expected constant outputs.
struct SteadyCase {
    const char* name;
    int type;
    std::vector<ParamSet> params;
    std::vector<PortValue> inputs;
    std::vector<PortValue> expected;
};

std::ostream& operator<<(std::ostream& os, const SteadyCase& c) { return os << c.name; }

class SteadyState : public ::testing::TestWithParam<SteadyCase> {};

// The case runs on voice 2 of three; voices 0 and 1 sleep and keep their
// sentinel, so a module that indexes voices wrongly fails too.
TEST_P(SteadyState, OutputsMatch) {
    const SteadyCase& c = GetParam();
    test::PolyScope poly(3);
    ModulePtr m = make(c.type);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type_id, c.type);
    for (const ParamSet& p : c.params) m->set_param(p.index, p.value);
    m->panic();
    for (const PortValue& in : c.inputs) fill(*m, in.port, 2, in.value);
    awake_of(*m)[2] = true;
    m->process(64, kSr);
    m->process(64, kSr);
    for (const PortValue& e : c.expected) {
        const float* out = m->out(e.port, 2);
        const float tol = 2e-6f * std::max(1.0f, std::fabs(e.value));
        for (int i = 0; i < 64; ++i) ASSERT_NEAR(out[i], e.value, tol) << "port " << e.port << " frame " << i;
        for (int v = 0; v < 2; ++v) EXPECT_EQ(m->out(e.port, v)[0], kSentinel) << "sleeping voice " << v;
    }
}

const float k12dB = 3.9810717f;   // 10^(0.5 x 24 / 20)
const float k24dB = 15.848932f;   // 10^(24 / 20)
const float kHalfPower = 0.70710677f;

INSTANTIATE_TEST_SUITE_P(Vca, SteadyState, ::testing::Values(
    SteadyCase{"BiasZeroIsSilentMono", 9, {}, {{0, 0.8f}}, {{0, 0.0f}}},
    SteadyCase{"BiasZeroIsSilentExpStereo", 9, {{1, 1}, {2, 1}}, {{0, 0.8f}, {1, 0.5f}}, {{0, 0.0f}, {1, 0.0f}}},
    SteadyCase{"LinearClampsToInverted", 9, {{0, 0.5f}}, {{0, 0.8f}, {1, -2.0f}}, {{0, -0.8f}}},
    SteadyCase{"LinearBiasAboveOneClamps", 9, {{0, 1.5f}}, {{0, 0.8f}}, {{0, 0.8f}}},
    SteadyCase{"ExpHalfBias", 9, {{0, 0.5f}, {1, 1}}, {{0, 1.0f}}, {{0, 0.0625f}}},
    SteadyCase{"ExpBiasPlusCvReachesUnity", 9, {{0, 0.5f}, {1, 1}}, {{0, 0.6f}, {1, 1.0f}}, {{0, 0.6f}}},
    SteadyCase{"ExpNegativeControlIsSilent", 9, {{0, 0.2f}, {1, 1}}, {{0, 1.0f}, {1, -1.0f}}, {{0, 0.0f}}},
    SteadyCase{"ResponseTruncates19ToExp", 9, {{0, 0.5f}, {1, 1.9f}}, {{0, 1.0f}}, {{0, 0.0625f}}},
    SteadyCase{"ResponseTruncates09ToLinear", 9, {{0, 0.5f}, {1, 0.9f}}, {{0, 1.0f}}, {{0, 0.5f}}},
    SteadyCase{"StereoModIsPortTwo", 9, {{2, 1}}, {{0, 0.5f}, {1, -0.25f}, {2, 0.5f}}, {{0, 0.25f}, {1, -0.125f}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(MixXN, SteadyState, ::testing::Values(
    SteadyCase{"UnityGainsSum", 500, {}, {{0, 0.5f}, {2, 0.25f}}, {{0, 0.75f}}},
    SteadyCase{"HalfGainIsPlus12dB", 500, {{1, 0.5f}}, {{0, 1.0f}}, {{0, k12dB}}},
    SteadyCase{"NegativeHalfGainIsHalf", 500, {{1, -0.5f}}, {{0, 1.0f}}, {{0, 0.5f}}},
    SteadyCase{"GainBeyondRangeClampsAtUse", 500, {{1, 3.0f}}, {{0, 1.0f}}, {{0, k24dB}}},
    SteadyCase{"DepthTimesModClampsToPlus24dB", 500, {{3, 1.0f}}, {{0, 1.0f}, {1, 2.0f}}, {{0, k24dB}}},
    SteadyCase{"AttenLevelMinusDepthTimesMod", 500, {{0, 1}, {3, -1.0f}}, {{0, 1.0f}, {1, 0.3f}}, {{0, 0.7f}}},
    SteadyCase{"AttenLevelClampedOnSet", 500, {{0, 1}, {2, 1.5f}, {5, -0.5f}}, {{0, 0.5f}, {2, 1.0f}}, {{0, 0.5f}}},
    SteadyCase{"StereoSingleChannelSharesGain", 500, {{16, 1}, {17, 0}, {3, 1.0f}},
               {{0, 1.0f}, {1, 0.5f}, {2, 0.5f}}, {{0, k12dB}, {1, 0.5f * k12dB}}},
    SteadyCase{"CountSevenGivesFiveChannels", 500, {{17, 7}, {13, -0.5f}}, {{8, 1.0f}}, {{0, 0.5f}}},
    SteadyCase{"CountNegativeGivesOneChannel", 500, {{17, -3}}, {{0, 0.25f}, {2, 1.0f}}, {{0, 0.25f}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(MixStaticXN, SteadyState, ::testing::Values(
    SteadyCase{"UnityGainsSum", 501, {}, {{0, 0.5f}, {1, 0.25f}, {2, 9.0f}}, {{0, 0.75f}}},
    SteadyCase{"GainPerChannel", 501, {{1, 0.5f}, {3, -0.75f}}, {{0, 1.0f}, {1, 1.0f}}, {{0, k12dB + 0.25f}}},
    SteadyCase{"AttenLevels", 501, {{0, 1}, {2, 0.25f}, {4, 0.5f}}, {{0, 1.0f}, {1, 1.0f}}, {{0, 0.75f}}},
    SteadyCase{"CountSevenStereoUsesAllSixteenInputs", 501, {{17, 1}, {18, 7}, {15, 0.5f}},
               {{0, 1.0f}, {1, 2.0f}, {14, 1.0f}, {15, 0.5f}}, {{0, 1.0f + k12dB}, {1, 2.0f + 0.5f * k12dB}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(AddXN, SteadyState, ::testing::Values(
    SteadyCase{"DivideFourInputs", 54, {{1, 2}, {3, 1}}, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.0f}}, {{0, 1.0f}}},
    SteadyCase{"CleanFourInputs", 54, {{1, 2}}, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.0f}}, {{0, 4.0f}}},
    SteadyCase{"GainMinusOneIsSilent", 54, {{0, -1.0f}}, {{0, 1.0f}, {1, 1.0f}}, {{0, 0.0f}}},
    SteadyCase{"GainBelowRangeInvertsAtHalf", 54, {{0, -1.5f}, {1, 2}},
               {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.0f}}, {{0, -2.0f}}},
    SteadyCase{"GainAboveRangeIsNotClamped", 54, {{0, 1.5f}}, {{0, 1.0f}}, {{0, 63.095734f}}},
    SteadyCase{"StereoEvenLeftOddRight", 54, {{2, 1}}, {{0, 1.0f}, {1, 2.0f}, {2, 3.0f}, {3, 4.0f}},
               {{0, 4.0f}, {1, 6.0f}}},
    SteadyCase{"CountAboveRangeIsEight", 54, {{1, 9}},
               {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}, {5, 1.0f}, {6, 1.0f}, {7, 1.0f}},
               {{0, 8.0f}}},
    SteadyCase{"CountBelowRangeIsTwo", 54, {{1, -1}}, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}}, {{0, 2.0f}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Crossfader, SteadyState, ::testing::Values(
    SteadyCase{"CentreHalvesBoth", 70, {}, {{0, 1.0f}, {1, 0.2f}}, {{0, 0.6f}}},
    SteadyCase{"DepthTimesModBackToCentre", 70, {{0, 1.0f}, {1, -1.0f}}, {{0, 1.0f}, {1, 0.2f}, {2, 1.0f}},
               {{0, 0.6f}}},
    SteadyCase{"MixClampedOnSet", 70, {{0, 3.0f}}, {{0, 1.0f}, {1, 0.2f}}, {{0, 0.2f}}},
    SteadyCase{"QuarterIsLinear", 70, {{0, -0.5f}}, {{0, 1.0f}, {1, 0.0f}}, {{0, 0.75f}}},
    SteadyCase{"StereoModIsInputFour", 70, {{2, 1}, {1, 1.0f}},
               {{0, 1.0f}, {1, 2.0f}, {2, 3.0f}, {3, 4.0f}, {4, 1.0f}}, {{0, 3.0f}, {1, 4.0f}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Panner, SteadyState, ::testing::Values(
    SteadyCase{"HardLeft", 71, {{0, -1.0f}}, {{0, 1.0f}}, {{0, 1.0f}, {1, 0.0f}}},
    SteadyCase{"CentreIsConstantPower", 71, {}, {{0, 1.0f}}, {{0, kHalfPower}, {1, kHalfPower}}},
    SteadyCase{"HardRight", 71, {{0, 1.0f}}, {{0, 1.0f}}, {{0, -4.371139e-8f}, {1, 1.0f}}},
    SteadyCase{"PanPlusModClampsRight", 71, {{0, 0.3f}}, {{0, 0.5f}, {1, 0.9f}}, {{0, 0.0f}, {1, 0.5f}}},
    // 5 - 4.5 = 0.5, where a pan clamped on set would give 1 - 4.5, hard left.
    SteadyCase{"PanStoredUnclamped", 71, {{0, 5.0f}}, {{0, 0.5f}, {1, -4.5f}},
               {{0, 0.5f * 0.38268343f}, {1, 0.5f * 0.9238795f}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(QuadFade, SteadyState, ::testing::Values(
    SteadyCase{"TopLeftCornerIsSourceOne", 342, {{0, -1.0f}, {1, 1.0f}, {5, 0.5f}},
               {{0, 0.5f}, {1, 0.25f}, {2, 0.125f}, {3, 2.0f}}, {{0, 0.5f * k12dB}}},
    SteadyCase{"CentreGivesHalfOfEach", 342, {}, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.0f}}, {{0, 2.0f}}},
    SteadyCase{"GainMinusOneSilencesSource", 342, {{5, -1.0f}}, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.0f}},
               {{0, 1.5f}}},
    SteadyCase{"BottomRightViaMod", 342, {{2, 1.0f}, {3, -1.0f}}, {{3, 0.8f}, {4, 1.0f}, {5, 1.0f}},
               {{0, 0.8f}}},
    SteadyCase{"StereoModInletsAreEightAndNine", 342, {{4, 1}, {2, 1.0f}, {3, 1.0f}},
               {{0, 1.0f}, {1, 0.5f}, {2, 4.0f}, {3, 4.0f}, {8, -1.0f}, {9, 1.0f}}, {{0, 1.0f}, {1, 0.5f}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(ModMatrix, SteadyState, ::testing::Values(
    SteadyCase{"FreshMatrixPassesNothing", 502, {}, {{0, 1.0f}, {1, 1.0f}}, {{0, 0.0f}, {1, 0.0f}}},
    SteadyCase{"Depth2BRoutesBToTwo", 502, {{9, 1.0f}}, {{0, 0.3f}, {1, 0.7f}}, {{0, 0.0f}, {1, 0.7f}}},
    SteadyCase{"OppositeInputsCancel", 502, {{0, 0.5f}, {1, 0.5f}}, {{0, 1.0f}, {1, -1.0f}}, {{0, 0.0f}}},
    SteadyCase{"DepthAboveOneIsOne", 502, {{0, 1.2f}}, {{0, 0.5f}}, {{0, 0.5f}}},
    SteadyCase{"InputsNineGivesEightColumns", 502, {{64, 9}, {7, 1.0f}}, {{7, 0.25f}}, {{0, 0.25f}}},
    SteadyCase{"InputsNegativeGivesTwoColumns", 502, {{64, -1}, {2, 1.0f}}, {{2, 0.25f}}, {{0, 0.0f}}},
    SteadyCase{"OutputsNineGivesEightRows", 502, {{65, 9}, {56, 1.0f}}, {{0, 0.5f}}, {{7, 0.5f}}},
    SteadyCase{"ClosedRouteDropsNaN", 502, {{0, 1.0f}}, {{0, 0.5f}, {1, kNaN}}, {{0, 0.5f}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every cell of a full 8 x 8 matrix lands on its own row and column.
TEST(ModMatrix, FullMatrixRoutesEachCell) {
    test::PolyScope poly(1);
    ModulePtr m = make(502);
    m->set_param(64, 6);
    m->set_param(65, 6);
    float depth[8][8];
    for (int o = 0; o < 8; ++o)
        for (int c = 0; c < 8; ++c) {
            depth[o][c] = static_cast<float>((o * 8 + c) % 11) / 10.0f;
            m->set_param(8 * o + c, depth[o][c]);
        }
    m->panic();
    const float in[8] = {1.0f, -0.5f, 0.25f, 2.0f, -1.0f, 0.125f, 0.75f, -2.0f};
    for (int c = 0; c < 8; ++c) fill(*m, c, 0, in[c]);
    awake_of(*m)[0] = true;
    m->process(32, kSr);
    for (int o = 0; o < 8; ++o) {
        double want = 0.0;
        for (int c = 0; c < 8; ++c) want += static_cast<double>(in[c]) * std::fmin(depth[o][c], 1.0f);
        EXPECT_NEAR(m->out(o, 0)[31], want, 1e-5) << "row " << o;
    }
}

// Cells outside the live rectangle keep their depth while hidden.
TEST(ModMatrix, HiddenCellsReturnUnchanged) {
    test::PolyScope poly(1);
    ModulePtr m = make(502);
    m->set_param(64, 1);  // three columns
    m->set_param(2, 1.0f);  // Depth 1C
    m->panic();
    fill(*m, 2, 0, 0.4f);
    awake_of(*m)[0] = true;
    m->process(16, kSr);
    EXPECT_FLOAT_EQ(m->out(0, 0)[15], 0.4f);
    m->set_param(64, 0);
    m->process(16, kSr);
    EXPECT_FLOAT_EQ(m->out(0, 0)[15], 0.0f);
    m->set_param(64, 1);
    m->process(16, kSr);
    EXPECT_FLOAT_EQ(m->out(0, 0)[15], 0.4f);
}

// One 15 ms glide: from `from` to `to` on parameter `index`, the output at
// the 720th frame (48 kHz) is 63.2 % of the way, and later exactly the target.
struct GlideCase {
    const char* name;
    int type;
    std::vector<ParamSet> setup;
    int index;
    float from, to;
    std::vector<PortValue> inputs;
    int out_port;
    float out_from, out_to;  // output at the start and end values
};

std::ostream& operator<<(std::ostream& os, const GlideCase& c) { return os << c.name; }

class Glide : public ::testing::TestWithParam<GlideCase> {};

TEST_P(Glide, FifteenMillisecondTimeConstant) {
    const GlideCase& c = GetParam();
    test::PolyScope poly(1);
    ModulePtr m = make(c.type);
    for (const ParamSet& p : c.setup) m->set_param(p.index, p.value);
    m->set_param(c.index, c.from);
    m->panic();
    for (const PortValue& in : c.inputs) fill(*m, in.port, 0, in.value);
    awake_of(*m)[0] = true;
    m->process(8, kSr);
    EXPECT_NEAR(m->out(c.out_port, 0)[7], c.out_from, 1e-6f);
    m->set_param(c.index, c.to);
    m->process(720, kSr);
    const float expect = c.out_from + (1.0f - std::exp(-1.0f)) * (c.out_to - c.out_from);
    EXPECT_NEAR(m->out(c.out_port, 0)[719], expect, 2e-3f * std::fabs(c.out_to - c.out_from));
    EXPECT_GT(std::fabs(m->out(c.out_port, 0)[0] - c.out_from), 0.0f) << "the glide starts at once";
    for (int b = 0; b < 30; ++b) m->process(512, kSr);
    EXPECT_EQ(m->out(c.out_port, 0)[511], c.out_to) << "the glide snaps onto its target";
}

INSTANTIATE_TEST_SUITE_P(Smoothing, Glide, ::testing::Values(
    GlideCase{"VcaBias", 9, {}, 0, 0.0f, 1.0f, {{0, 1.0f}}, 0, 0.0f, 1.0f},
    GlideCase{"MixXNAttenLevel", 500, {{0, 1}}, 2, 0.0f, 1.0f, {{0, 1.0f}}, 0, 0.0f, 1.0f},
    GlideCase{"MixXNDepth", 500, {{0, 1}, {2, 0.0f}}, 3, 0.0f, 1.0f, {{0, 1.0f}, {1, 1.0f}}, 0, 0.0f, 1.0f},
    GlideCase{"MixStaticXNAttenLevel", 501, {{0, 1}}, 2, 1.0f, 0.0f, {{0, 1.0f}}, 0, 1.0f, 0.0f},
    GlideCase{"CrossfaderMix", 70, {}, 0, -1.0f, 1.0f, {{0, 0.0f}, {1, 1.0f}}, 0, 0.0f, 1.0f},
    GlideCase{"ModMatrixDepth", 502, {}, 0, 0.0f, 1.0f, {{0, 1.0f}}, 0, 0.0f, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// The settled, cached and gliding paths of Mix xN compute the same samples.
// Each case renders a reference module and a module forced onto another path
// (a second channel with silent input glides, which sends the whole block
// down the gliding path) and compares them bit for bit.
struct PathCase {
    const char* name;
    bool atten;
    bool stereo;
    float base;   // channel 1 gain (Mix) or level (Atten)
    float depth;  // channel 1 depth of the reference
    float other_depth;
    bool silent_mod;
    std::function<void(Module&)> diverge;  // applied to the other module after both are snapped
    int warm_blocks;                       // blocks run before the compared block
};

std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }

class MixPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(MixPaths, SameSamples) {
    const PathCase& c = GetParam();
    test::PolyScope poly(2);
    const int base_index = c.atten ? 2 : 1;
    auto build = [&](float depth) {
        ModulePtr m = make(500);
        m->set_param(0, c.atten ? 1.0f : 0.0f);
        m->set_param(16, c.stereo ? 1.0f : 0.0f);
        m->set_param(base_index, c.base);
        m->set_param(3, depth);
        m->panic();
        const int sides = c.stereo ? 2 : 1;
        const int mod = c.stereo ? 2 : 1;
        for (int v = 0; v < 2; ++v) {
            awake_of(*m)[v] = true;
            for (int i = 0; i < kMaxFrames; ++i) {
                for (int s = 0; s < sides; ++s) m->in(s, v)[i] = std::sin(0.01f * i + s + v);
                // Stepped CV so the law cache sees repeats and changes.
                m->in(mod, v)[i] = c.silent_mod ? 0.0f : 0.3f * static_cast<float>((i / 7 + v) % 5 - 2);
            }
        }
        m->process(1, kSr);  // carries out the panic before any divergence
        return m;
    };
    ModulePtr ref = build(c.depth);
    ModulePtr other = build(c.other_depth);
    c.diverge(*other);
    for (int b = 0; b <= c.warm_blocks; ++b) {
        ref->process(512, kSr);
        other->process(512, kSr);
    }
    for (int v = 0; v < 2; ++v)
        for (int s = 0; s < (c.stereo ? 2 : 1); ++s)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ(ref->out(s, v)[i], other->out(s, v)[i]) << "voice " << v << " side " << s << " frame " << i;
}

const auto kGlideSecondGain = [](Module& m) { m.set_param(4, 0.6f); };
const auto kGlideSecondLevel = [](Module& m) { m.set_param(5, 0.4f); };
const auto kGlideSecondDepth = [](Module& m) { m.set_param(6, 0.7f); };
const auto kNothing = [](Module&) {};

INSTANTIATE_TEST_SUITE_P(MixXN, MixPaths, ::testing::Values(
    PathCase{"CachedEqualsGliding", false, false, 0.3f, 0.5f, 0.5f, false, kGlideSecondDepth, 0},
    PathCase{"CachedEqualsGlidingStereo", false, true, -0.2f, 0.8f, 0.8f, false, kGlideSecondDepth, 0},
    PathCase{"CachedEqualsGlidingAtten", true, false, 0.6f, -0.4f, -0.4f, false, kGlideSecondDepth, 0},
    PathCase{"SettledEqualsGlidingUnmodulated", false, false, 0.3f, 0.0f, 0.0f, false, kGlideSecondGain, 0},
    PathCase{"SettledEqualsGlidingUnmodulatedAtten", true, true, 0.6f, 0.0f, 0.0f, false, kGlideSecondLevel, 0},
    PathCase{"SettledEqualsGlidingModulatedElsewhere", false, true, 0.3f, 0.0f, 0.0f, false, kGlideSecondDepth, 0},
    PathCase{"SettledEqualsCachedOnSilentMod", false, false, 0.3f, 0.0f, 0.5f, true, kNothing, 0},
    PathCase{"SettledEqualsCachedOnSilentModAtten", true, true, 0.6f, 0.0f, -0.4f, true, kNothing, 0},
    PathCase{"FinishedGlideEqualsSnapped", false, true, 0.3f, 0.5f, 0.5f, false,
             [](Module& m) {
                 m.set_param(1, -0.7f);
                 m.process(512, kSr);
                 m.set_param(1, 0.3f);
             },
             60}),
    [](const auto& info) { return std::string(info.param.name); });

// A voice whose awake flag is clear is left exactly as it was.
TEST(GainModules, SleepingVoiceIsNotWritten) {
    test::PolyScope poly(2);
    for (int type : {9, 54, 70, 71, 342, 500, 501, 502, 18, 19}) {
        ModulePtr m = make(type);
        ASSERT_NE(m, nullptr) << type;
        if (type == tovra::module_type::ModMatrixXN) m->set_param(0, 1.0f);
        for (int p = 0; p < 16; ++p)
            for (int v = 0; v < 2; ++v) fill(*m, p, v, 0.5f);
        awake_of(*m)[0] = true;
        m->process(64, kSr);
        EXPECT_NE(m->out(0, 0)[0], kSentinel) << "type " << type << " renders voice 0";
        for (int p = 0; p < 16; ++p)
            for (int i = 0; i < 64; ++i) ASSERT_EQ(m->out(p, 1)[i], kSentinel) << "type " << type << " port " << p;
    }
}

// A NaN that arrives as a parameter value is dropped instead of sticking in
// a smoother forever.
TEST(GainModules, NonFiniteParameterIsIgnored) {
    test::PolyScope poly(1);
    struct Case {
        int type;
        int index;
        float good;
        std::vector<PortValue> inputs;
        float expected;
    };
    const std::vector<Case> cases = {
        {9, 0, 0.5f, {{0, 1.0f}}, 0.5f},
        {500, 1, -0.5f, {{0, 1.0f}}, 0.5f},
        {54, 0, -0.5f, {{0, 1.0f}}, 0.5f},
        {502, 0, 0.5f, {{0, 1.0f}}, 0.5f},
        {70, 0, 1.0f, {{0, 0.0f}, {1, 0.5f}}, 0.5f},
    };
    for (const Case& c : cases) {
        ModulePtr m = make(c.type);
        m->set_param(c.index, c.good);
        m->set_param(c.index, kNaN);
        m->set_param(c.index, std::numeric_limits<float>::infinity());
        m->panic();
        for (const PortValue& in : c.inputs) fill(*m, in.port, 0, in.value);
        awake_of(*m)[0] = true;
        m->process(16, kSr);
        EXPECT_NEAR(m->out(0, 0)[15], c.expected, 1e-6f) << "type " << c.type;
    }
}

// Port planes shrunk below what the parameters describe read as silence and
// are never written.
TEST(GainModules, ShrunkPortPlanesAreRespected) {
    test::PolyScope poly(1);
    for (int type : {500, 501, 54, 502, 342, 18, 19}) {
        ModulePtr m(create_tovra_node(type));
        m->allocate_ports(1, 1);
        for (int index = 0; index < 70; ++index) m->set_param(index, 9.0f);
        m->set_param(0, 1.0f);
        std::fill_n(m->in(0, 0), kMaxFrames, 0.25f);
        awake_of(*m)[0] = true;
        m->process(64, kSr);
        EXPECT_TRUE(std::isfinite(m->out(0, 0)[0])) << "type " << type;
    }
}

TEST(Mixers, CountsFollowTheirParameters) {
    struct Case {
        int type;
        int index;
        float value;
        int expected;
    };
    const std::vector<Case> cases = {
        {500, 17, 7, 5}, {500, 17, -3, 1}, {500, 17, 2.4f, 3}, {500, 17, 2.5f, 4},
        {502, 64, 9, 8}, {502, 64, -1, 2}, {502, 64, 6, 8}, {502, 65, 3, 5},
        {18, 7, -1, 1},  {18, 7, 2, 3},    {18, 7, 5, 4},
        {19, 3, -1, 2},  {19, 3, 5, 7},    {19, 3, 8, 7}, {19, 3, 1.5f, 4},
    };
    for (const Case& c : cases) {
        ModulePtr m(create_tovra_node(c.type));
        m->set_param(c.index, c.value);
        int got = -1;
        if (auto* x = dynamic_cast<MixXN*>(m.get())) got = x->channel_count();
        if (auto* x = dynamic_cast<ModMatrixXN*>(m.get())) got = c.index == 64 ? x->input_count() : x->output_count();
        if (auto* x = dynamic_cast<SwitchOn*>(m.get())) got = x->channel_count();
        if (auto* x = dynamic_cast<NxNSwitch*>(m.get())) got = x->channel_count();
        EXPECT_EQ(got, c.expected) << "type " << c.type << " index " << c.index << " value " << c.value;
    }
}

// Equal power everywhere on the pad: with every pre-gain at unity, the four
// corner weights (one source at a time) square-sum to one.
TEST(QuadFade, WeightsAreEqualPower) {
    test::PolyScope poly(1);
    for (float x = -1.0f; x <= 1.0f; x += 0.25f)
        for (float y = -1.0f; y <= 1.0f; y += 0.25f) {
            float sum_sq = 0.0f;
            for (int k = 0; k < 4; ++k) {
                ModulePtr m = make(342);
                m->set_param(0, x);
                m->set_param(1, y);
                m->panic();
                fill(*m, k, 0, 1.0f);
                awake_of(*m)[0] = true;
                m->process(4, kSr);
                sum_sq += m->out(0, 0)[3] * m->out(0, 0)[3];
            }
            EXPECT_NEAR(sum_sq, 1.0f, 1e-5f) << "x " << x << " y " << y;
        }
}

// ---- Switch On xN ----

// Renders `frames` frames of channel 1 (In at 0, Mod at 1) and returns Out 1.
std::vector<float> switch_on_run(Module& m, int frames, float in = 1.0f) {
    fill(m, 0, 0, in);
    awake_of(m)[0] = true;
    m.process(frames, kSr);
    return std::vector<float>(m.out(0, 0), m.out(0, 0) + frames);
}

TEST(SwitchOn, RampsLastOnePointFiveMilliseconds) {
    test::PolyScope poly(1);
    struct Case {
        const char* name;
        float on;
        float mod;
        float start;  // ramp before the change (set through panic)
        float end;
    };
    const std::vector<Case> cases = {
        {"ModBelowHalfCloses", 1.0f, -0.6f, 1.0f, 0.0f},
        {"ModOpensClosedSwitch", 0.0f, 0.5f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        ModulePtr m = make(18);
        m->set_param(0, c.on);
        m->panic();
        fill(*m, 1, 0, c.mod);
        std::vector<float> out = switch_on_run(*m, 100);
        // 48 kHz: 72 frames for the full travel, linear.
        EXPECT_NEAR(out[0], c.start + (c.end - c.start) / 72.0f, 1e-5f) << c.name;
        EXPECT_NEAR(out[35], 0.5f, 1e-5f) << c.name;
        EXPECT_NEAR(out[70], c.start + (c.end - c.start) * 71.0f / 72.0f, 1e-5f) << c.name;
        EXPECT_EQ(out[72], c.end) << c.name;
        EXPECT_EQ(out[99], c.end) << c.name;
    }
}

TEST(SwitchOn, AllTypeGatesEveryChannelWithItsOwnMod) {
    test::PolyScope poly(1);
    ModulePtr m = make(18);
    m->set_param(7, 2);    // three channels
    m->set_param(0, 0.0f);  // All off
    m->set_param(2, 1.0f);  // channel 2's own switch, unused by All
    m->panic();
    for (int c = 0; c < 3; ++c) fill(*m, 2 * c, 0, 1.0f);
    fill(*m, 3, 0, 0.6f);  // Mod 2 lifts channel 2 over the threshold
    awake_of(*m)[0] = true;
    m->process(80, kSr);
    EXPECT_EQ(m->out(0, 0)[0], 0.0f);
    EXPECT_EQ(m->out(2, 0)[0], 0.0f);
    EXPECT_NEAR(m->out(1, 0)[0], 1.0f / 72.0f, 1e-6f) << "Mod is not consulted by the reset, then ramps";
    EXPECT_EQ(m->out(1, 0)[79], 1.0f);
}

TEST(SwitchOn, PanicAndWakeJumpToSwitches) {
    test::PolyScope poly(2);
    ModulePtr m = make(18);
    auto* sw = static_cast<SwitchOn*>(m.get());
    m->set_param(5, 1);  // Single
    m->set_param(7, 1);  // two channels
    m->set_param(2, 0.0f);  // On 2 off
    m->panic();
    awake_of(*m)[0] = awake_of(*m)[1] = true;
    m->process(8, kSr);
    EXPECT_EQ(sw->ramp(1, 0), 0.0f) << "no ramp after panic";
    EXPECT_EQ(sw->ramp(1, 1), 0.0f);
    EXPECT_EQ(sw->ramp(0, 0), 1.0f);

    m->set_param(2, 1.0f);
    m->process(8, kSr);  // both voices start ramping up
    EXPECT_GT(sw->ramp(1, 0), 0.0f);
    EXPECT_LT(sw->ramp(1, 0), 1.0f);
    m->set_param(2, 0.0f);
    m->set_param(1, 0.0f);
    m->on_wake(1, 20.0f);
    EXPECT_EQ(sw->ramp(1, 1), 0.0f);
    EXPECT_EQ(sw->ramp(0, 1), 0.0f);
    EXPECT_GT(sw->ramp(1, 0), 0.0f) << "a wake touches only its own voice";
    m->on_wake(16, 0.0f);  // out of range: ignored
}

TEST(SwitchOn, StereoChannelPortsInterleave) {
    test::PolyScope poly(1);
    ModulePtr m = make(18);
    m->set_param(6, 1);
    m->set_param(7, 1);
    m->panic();
    const float in[6] = {1.0f, 2.0f, 0.0f, 3.0f, 4.0f, -0.6f};  // L1 R1 Mod1 L2 R2 Mod2
    for (int p = 0; p < 6; ++p) fill(*m, p, 0, in[p]);
    awake_of(*m)[0] = true;
    m->process(100, kSr);
    EXPECT_EQ(m->out(0, 0)[99], 1.0f);
    EXPECT_EQ(m->out(1, 0)[99], 2.0f);
    EXPECT_EQ(m->out(2, 0)[99], 0.0f) << "Mod 2 closed channel 2";
    EXPECT_EQ(m->out(3, 0)[99], 0.0f);
    EXPECT_NEAR(m->out(2, 0)[35], 3.0f * 0.5f, 1e-4f);
    EXPECT_NEAR(m->out(3, 0)[35], 4.0f * 0.5f, 1e-4f);
}

// ---- Switch NxN ----

TEST(NxNSwitch, ModInletFollowsShape) {
    struct Case {
        float type, mode, count;
        int expected;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, 1}, {0, 1, 3, 2}, {1, 0, 2, 4}, {1, 1, 3, 10}, {1, 1, 5, 14}, {1, 0, 0, 2},
    };
    for (const Case& c : cases) {
        NxNSwitch sw(19);
        EXPECT_EQ(sw.mod_port, 1) << "constructor default";
        sw.set_param(1, c.type);
        sw.set_param(2, c.mode);
        sw.set_param(3, c.count);
        EXPECT_EQ(sw.mod_port, c.expected) << c.type << " " << c.mode << " " << c.count;
    }
}

// Nx1 Mono with four sources (input j carries 10 (j + 1)); Fade 0 so a choice
// shows in the same frame.
struct ChoiceCase {
    const char* name;
    bool mod_wired;
    float value;  // Mod CV, or the Selected knob
    float expected;
};

std::ostream& operator<<(std::ostream& os, const ChoiceCase& c) { return os << c.name; }

class NxNChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(NxNChoice, PicksChannel) {
    const ChoiceCase& c = GetParam();
    test::PolyScope poly(1);
    ModulePtr m = make(19);
    m->set_param(1, 1);
    m->set_param(3, 2);
    for (int j = 0; j < 4; ++j) fill(*m, j, 0, 10.0f * (j + 1));
    set_inlets_wired(*m, m->gate_input_wired(), c.mod_wired);
    if (c.mod_wired) {
        fill(*m, 4, 0, c.value);
    } else {
        fill(*m, 4, 0, 0.9f);  // an unwired Mod inlet's plane is not read
        m->set_param(0, c.value);
    }
    awake_of(*m)[0] = true;
    m->process(16, kSr);
    EXPECT_EQ(m->out(0, 0)[15], c.expected);
}

INSTANTIATE_TEST_SUITE_P(Nx1, NxNChoice, ::testing::Values(
    ChoiceCase{"ModHalfIsThird", true, 0.5f, 30.0f},
    ChoiceCase{"ModJustBelowOneIsLast", true, 0.999f, 40.0f},
    ChoiceCase{"ModOneIsLast", true, 1.0f, 40.0f},
    ChoiceCase{"ModAboveOneIsLast", true, 3.0f, 40.0f},
    ChoiceCase{"ModBinEdge", true, 0.25f, 20.0f},
    ChoiceCase{"ModNegativeIsFirst", true, -0.3f, 10.0f},
    ChoiceCase{"ModNaNIsFirst", true, kNaN, 10.0f},
    ChoiceCase{"KnobRoundsHalfUp", false, 2.5f, 40.0f},
    ChoiceCase{"KnobRoundsDown", false, 1.4f, 20.0f},
    ChoiceCase{"KnobNegativeIsFirst", false, -3.0f, 10.0f},
    ChoiceCase{"KnobPastLastIsLast", false, 9.0f, 40.0f},
    ChoiceCase{"UnwiredModIsIgnored", false, 0.0f, 10.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NxNSwitch, OneToNFadeLasts192FramesAndOverlapsLinearly) {
    test::PolyScope poly(1);
    ModulePtr m = make(19);
    auto* sw = static_cast<NxNSwitch*>(m.get());
    m->set_param(4, 4.0f);
    fill(*m, 0, 0, 1.0f);
    awake_of(*m)[0] = true;
    m->process(64, kSr);
    EXPECT_EQ(m->out(0, 0)[0], 1.0f) << "the first frame locks without a fade";
    EXPECT_EQ(m->out(1, 0)[0], 0.0f);
    m->set_param(0, 1.0f);
    m->process(256, kSr);
    const float* a = m->out(0, 0);
    const float* b = m->out(1, 0);
    for (int i = 0; i < 191; ++i) {
        ASSERT_NEAR(b[i], (i + 1) / 192.0f, 1e-5f) << i;
        ASSERT_NEAR(a[i] + b[i], 1.0f, 1e-5f) << i;
    }
    // 192 steps of 1/192 leave a rounding residue that the next step clears.
    EXPECT_NEAR(b[191], 1.0f, 2e-6f);
    EXPECT_EQ(b[192], 1.0f);
    EXPECT_EQ(a[192], 0.0f);
    EXPECT_EQ(sw->selection(0), 1);
}

// Nx1 with three sources (1.0, 2.0, 3.0), Fade 4 ms, blocks of 64 frames,
// Mod wired (CV 0.5 picks source 2, 0.9 source 3). The first block picks
// source 1. Expected: the block in which the fade to source 2 starts (-1: never).
struct ConfirmCase {
    const char* name;
    std::function<float(int block, int frame)> cv;
    int fade_block;
};

std::ostream& operator<<(std::ostream& os, const ConfirmCase& c) { return os << c.name; }

class NxNConfirm : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(NxNConfirm, TwoBlockConfirmation) {
    const ConfirmCase& c = GetParam();
    test::PolyScope poly(1);
    ModulePtr m = make(19);
    m->set_param(1, 1);
    m->set_param(3, 1);
    m->set_param(4, 4.0f);
    set_inlets_wired(*m, m->gate_input_wired(), true);
    for (int j = 0; j < 3; ++j) fill(*m, j, 0, 1.0f + j);
    awake_of(*m)[0] = true;
    std::vector<float> out;
    for (int block = 0; block < 8; ++block) {
        for (int i = 0; i < 64; ++i) m->in(3, 0)[i] = c.cv(block, i);
        m->process(64, kSr);
        out.insert(out.end(), m->out(0, 0), m->out(0, 0) + 64);
    }
    if (c.fade_block < 0) {
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 1.0f) << "frame " << i;
        return;
    }
    const size_t start = static_cast<size_t>(c.fade_block) * 64;
    for (size_t i = 0; i < start; ++i) ASSERT_EQ(out[i], 1.0f) << "frame " << i;
    for (size_t k = 0; k < 192; ++k) ASSERT_NEAR(out[start + k], 1.0f + (k + 1) / 192.0f, 1e-5f) << k;
    EXPECT_EQ(out[start + 192], 2.0f);
}

INSTANTIATE_TEST_SUITE_P(Nx1, NxNConfirm, ::testing::Values(
    ConfirmCase{"HeldChoiceTakesTheSecondBlockAfter",
                [](int b, int i) { return b >= 1 && (b > 1 || i >= 10) ? 0.5f : 0.0f; }, 3},
    ConfirmCase{"ChoiceAtBlockStart", [](int b, int) { return b >= 2 ? 0.5f : 0.0f; }, 4},
    ConfirmCase{"BlipWithinOneBlockIsIgnored", [](int b, int i) { return b == 1 && i >= 10 && i < 40 ? 0.5f : 0.0f; },
                -1},
    ConfirmCase{"BlipAcrossABoundaryIsIgnored",
                [](int b, int i) { return (b == 1 && i >= 40) || (b == 2 && i < 20) ? 0.5f : 0.0f; }, -1},
    ConfirmCase{"ThirdChannelRestartsTheWait",
                [](int b, int i) { return b == 0 ? 0.0f : (b == 2 && i < 5 ? 0.9f : 0.5f); }, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NxNSwitch, FadeZeroIsAHardStepInTheSameFrame) {
    test::PolyScope poly(1);
    for (int type : {0, 1}) {
        ModulePtr m = make(19);
        m->set_param(1, static_cast<float>(type));
        set_inlets_wired(*m, m->gate_input_wired(), true);
        const int mod = type == 1 ? 2 : 1;
        fill(*m, 0, 0, 1.0f);
        if (type == 1) fill(*m, 1, 0, 2.0f);
        for (int i = 0; i < 64; ++i) m->in(mod, 0)[i] = i < 20 ? 0.0f : 0.9f;
        awake_of(*m)[0] = true;
        m->process(64, kSr);
        const int sel_out = type == 1 ? 0 : 1;
        const float want = type == 1 ? 2.0f : 1.0f;
        EXPECT_NE(m->out(sel_out, 0)[19], want) << "type " << type;
        EXPECT_EQ(m->out(sel_out, 0)[20], want) << "type " << type;
    }
}

TEST(NxNSwitch, UnselectedNaNNeverReachesTheOutput) {
    test::PolyScope poly(1);
    ModulePtr m = make(19);
    m->set_param(1, 1);
    m->set_param(2, 1);  // Stereo: 1L 1R 2L 2R, Mod at 4
    m->set_param(0, 1);
    fill(*m, 0, 0, kNaN);
    fill(*m, 1, 0, kNaN);
    fill(*m, 2, 0, 0.5f);
    fill(*m, 3, 0, -0.5f);
    awake_of(*m)[0] = true;
    m->process(32, kSr);
    EXPECT_EQ(m->out(0, 0)[31], 0.5f);
    EXPECT_EQ(m->out(1, 0)[31], -0.5f);
}

TEST(NxNSwitch, WakeAndPanicRelockWithoutFade) {
    test::PolyScope poly(2);
    ModulePtr m = make(19);
    m->set_param(4, 4.0f);
    fill(*m, 0, 0, 1.0f);
    fill(*m, 0, 1, 1.0f);
    awake_of(*m)[0] = awake_of(*m)[1] = true;
    m->process(16, kSr);
    m->set_param(0, 1.0f);
    m->process(16, kSr);  // 1xN fade under way on both voices
    EXPECT_LT(m->out(1, 0)[15], 1.0f);
    m->on_wake(0, 5.0f);
    m->process(16, kSr);
    EXPECT_EQ(m->out(1, 0)[0], 1.0f) << "woken voice locks at once";
    EXPECT_EQ(m->out(0, 0)[0], 0.0f);
    EXPECT_LT(m->out(1, 1)[0], 1.0f) << "the other voice keeps fading";
    m->set_param(0, 0.0f);
    m->panic();
    m->process(16, kSr);
    for (int v = 0; v < 2; ++v) {
        EXPECT_EQ(m->out(0, v)[0], 1.0f) << v;
        EXPECT_EQ(m->out(1, v)[0], 0.0f) << v;
    }
}

TEST(NxNSwitch, PolyFlagClearedRendersVoiceZeroOnly) {
    test::PolyScope poly(3);
    for (int type : {18, 19}) {
        ModulePtr m = make(type);
        m->is_poly = false;
        for (int v = 0; v < 3; ++v) {
            fill(*m, 0, v, 1.0f);
            awake_of(*m)[v] = true;
        }
        m->process(8, kSr);
        EXPECT_EQ(m->out(0, 0)[0], 1.0f) << type;
        EXPECT_EQ(m->out(0, 1)[0], kSentinel) << type;
        EXPECT_EQ(m->out(0, 2)[0], kSentinel) << type;
    }
}

// The vectorised bipolar law against the scalar one over the whole knob
// range: the linear half is the same float, the power of ten within 1e-6
// relative (in fact within one float step), NaN stays NaN.
TEST(MixLaw, VectorRowsMatchTheScalarLaw) {
    std::vector<float> x;
    for (int k = -20000; k <= 20000; ++k) x.push_back(static_cast<float>(k) / 20000.0f);
    for (float v : {-0.0f, 1e-30f, 1e-7f, 0.999999f, kNaN, 1.0f, -1.0f}) x.push_back(v);
    const int saved = g_bipolar_gain_kernel;
    for (int kernel : {0, 1}) {
        g_bipolar_gain_kernel = kernel;
        std::vector<float> g(x.size());
        // Odd lengths and offsets leave the scalar tail to the end of each row.
        for (size_t start = 0; start < x.size(); start += 1001) {
            const int n = static_cast<int>(std::min<size_t>(1001, x.size() - start));
            bipolar_gain_row(x.data() + start, g.data() + start, n);
        }
        int steps_off = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const float want = bipolar_gain(x[i]);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(g[i])) << x[i];
            } else if (x[i] < 0.0f) {
                ASSERT_EQ(g[i], want) << "kernel " << kernel << " x " << x[i];
            } else {
                ASSERT_LE(std::fabs(g[i] - want), 1e-6f * want) << "kernel " << kernel << " x " << x[i];
                ASSERT_LE(std::fabs(g[i] - want), std::nextafter(want, 100.0f) - want) << "x " << x[i];
                steps_off += g[i] != want;
            }
        }
        // Nearly every value is the same float as the scalar law's.
        EXPECT_LT(steps_off, static_cast<int>(x.size() / 100)) << "kernel " << kernel;
    }
    g_bipolar_gain_kernel = saved;
}

// Mix xN's modulated paths (settled with a moving Mod, gliding with Mod, a
// constant Mod row, a zero-depth channel beside a gliding depth) against the
// scalar law sample for sample: the Atten type and the constant rows are the
// same operations and bit-equal; the Mix law is within 1e-6 of each term.
struct VectorPathCase {
    const char* name;
    bool atten;
    bool stereo;
    int mod_kind;  // 0 moving, 1 constant, 2 zero
    bool glide;    // the base of channel 1 glides
    bool second_depth_zero;
};

std::ostream& operator<<(std::ostream& os, const VectorPathCase& c) { return os << c.name; }

class MixVectorPaths : public ::testing::TestWithParam<VectorPathCase> {};

TEST_P(MixVectorPaths, MatchTheScalarLaw) {
    const VectorPathCase& c = GetParam();
    test::PolyScope poly(3);
    const int saved = g_bipolar_gain_kernel;
    auto run = [&](int kernel) {
        g_bipolar_gain_kernel = kernel;
        ModulePtr m = make(500);
        m->set_param(0, c.atten ? 1.0f : 0.0f);
        m->set_param(16, c.stereo ? 1.0f : 0.0f);
        m->set_param(17, 2.0f);  // three channels
        for (int ch = 0; ch < 3; ++ch) {
            m->set_param(1 + 3 * ch, 0.2f * ch - 0.1f);
            m->set_param(2 + 3 * ch, 0.3f + 0.2f * ch);
            m->set_param(3 + 3 * ch, ch == 1 && c.second_depth_zero ? 0.0f : 0.45f - 0.3f * ch);
        }
        m->panic();
        const int stride = c.stereo ? 3 : 2;
        for (int v = 0; v < 3; ++v) {
            awake_of(*m)[v] = true;
            for (int ch = 0; ch < 3; ++ch)
                for (int i = 0; i < kMaxFrames; ++i) {
                    for (int side = 0; side < (c.stereo ? 2 : 1); ++side)
                        m->in(stride * ch + side, v)[i] = 0.8f * std::sin(0.013f * i + ch + 0.5f * side + v);
                    float mod = 0.0f;
                    if (c.mod_kind == 0) mod = 1.7f * std::sin(0.021f * i + 0.7f * ch + v);
                    if (c.mod_kind == 1) mod = 0.35f * (v + 1) - 0.2f * ch;
                    m->in(stride * ch + stride - 1, v)[i] = mod;
                }
        }
        std::vector<float> out;
        for (int b = 0; b < 6; ++b) {
            if (c.glide && b % 2 == 0) m->set_param(c.atten ? 2 : 1, b % 4 ? 0.9f : -0.6f);
            const int frames = b % 3 == 2 ? 77 : 256;
            m->process(frames, kSr);
            for (int v = 0; v < 3; ++v)
                for (int side = 0; side < (c.stereo ? 2 : 1); ++side)
                    out.insert(out.end(), m->out(side, v), m->out(side, v) + frames);
        }
        return out;
    };
    const std::vector<float> ref = run(2);
    for (int kernel : {0, 1}) {
        const std::vector<float> got = run(kernel);
        ASSERT_EQ(got.size(), ref.size());
        const bool same_ops = c.atten || (c.mod_kind != 0 && !c.glide);
        // Three terms of at most 15.85 x 0.8 each.
        const float tol = same_ops ? 0.0f : 1e-6f * 3.0f * 15.85f * 0.8f;
        for (size_t i = 0; i < ref.size(); ++i)
            ASSERT_LE(std::fabs(got[i] - ref[i]), tol) << "kernel " << kernel << " sample " << i;
    }
    g_bipolar_gain_kernel = saved;
}

INSTANTIATE_TEST_SUITE_P(MixXN, MixVectorPaths, ::testing::Values(
    VectorPathCase{"SettledMovingMod", false, false, 0, false, false},
    VectorPathCase{"SettledMovingModStereo", false, true, 0, false, false},
    VectorPathCase{"SettledMovingModAtten", true, false, 0, false, false},
    VectorPathCase{"SettledConstantMod", false, true, 1, false, false},
    VectorPathCase{"SettledZeroMod", false, false, 2, false, false},
    VectorPathCase{"GlidingMovingMod", false, false, 0, true, false},
    VectorPathCase{"GlidingMovingModStereoAtten", true, true, 0, true, false},
    VectorPathCase{"GlidingZeroDepthBesideMovingMod", false, false, 0, true, true},
    VectorPathCase{"GlidingConstantMod", false, true, 1, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The VCA runs eight frames at a time and the frames past the last whole
// eight one by one: blocks of 7 take only the frame loop, so every block size
// must give their samples bit for bit, through a bias glide (from the first
// frame, so that it starts alike in every block size) and NaN, infinite and
// huge audio and Mod values, in both responses, mono and stereo. While the
// bias holds still it is one value for the block (not a row) and each voice's
// rows are taken without checks when every port is there: the plain form
// (use_plain_block) must give the same, also with the port planes shrunk to
// the audio inlets (the Mod inlet missing reads as 0).
TEST(Vca, EveryBlockSizeGivesTheFrameLoopSamples) {
    test::PolyScope poly(3);
    const float specials[] = {kNaN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              1e30f, -0.0f};
    auto signal = [&](int port, int voice, int t) {
        if ((t / 97 + port + voice) % 11 == 5) return specials[(t / 97 + voice) % 5];
        return std::sin(0.013f * static_cast<float>(t * (port + 1)) + static_cast<float>(voice)) * 1.3f;
    };
    constexpr int kTotal = 24000;
    const int blocks[] = {7, 1, 32, 37, 64, 256, 4096};
    for (int response = 0; response < 2; ++response)
        for (int stereo = 0; stereo < 2; ++stereo)
            for (bool shrunk : {false, true}) {
                SCOPED_TRACE(testing::Message() << "response " << response << ", stereo " << stereo << ", shrunk "
                                                << shrunk);
                const int ports = stereo ? 3 : 2;
                auto render = [&](int block, bool plain) {
                    ModulePtr m = make(9);
                    if (shrunk) m->allocate_ports(ports - 1, ports - 1);
                    static_cast<VCA*>(m.get())->use_plain_block(plain);
                    m->set_param(1, static_cast<float>(response));
                    m->set_param(2, static_cast<float>(stereo));
                    awake_of(*m)[0] = awake_of(*m)[2] = true;  // voice 1 sleeps
                    const int fed = shrunk ? ports - 1 : ports;
                    // Each output row of each voice in turn, the blocks end to end.
                    std::vector<std::vector<float>> rows(static_cast<size_t>(3 * (ports - 1)));
                    m->set_param(0, 0.4f);  // a bias glide over the first third, then the bias holds
                    for (int t0 = 0; t0 < kTotal; t0 += block) {
                        const int n = std::min(block, kTotal - t0);
                        for (int p = 0; p < fed; ++p)
                            for (int v = 0; v < 3; ++v)
                                for (int i = 0; i < n; ++i) m->in(p, v)[i] = signal(p, v, t0 + i);
                        m->process(n, kSr);
                        for (int c = 0; c < ports - 1; ++c)
                            for (int v = 0; v < 3; ++v) {
                                std::vector<float>& r = rows[static_cast<size_t>(3 * c + v)];
                                r.insert(r.end(), m->out(c, v), m->out(c, v) + n);
                            }
                    }
                    std::vector<float> got;
                    for (const auto& r : rows) got.insert(got.end(), r.begin(), r.end());
                    return got;
                };
                const std::vector<float> frame_loop = render(7, true);
                const size_t plays = static_cast<size_t>(std::count_if(frame_loop.begin(), frame_loop.end(), [](float x) {
                    return x != kSentinel && x != 0.0f;
                }));
                EXPECT_GT(plays, frame_loop.size() / 4) << "voices 0 and 2 sound";
                for (int block : blocks)
                    for (bool plain : {false, true}) {
                        const std::vector<float> got = render(block, plain);
                        ASSERT_EQ(got.size(), frame_loop.size());
                        EXPECT_EQ(std::memcmp(got.data(), frame_loop.data(), got.size() * sizeof(float)), 0)
                            << "blocks of " << block << (plain ? ", plain" : "");
                    }
            }
}

// The held bias's gain clamp keeps what the compares give in every lane: the
// bias plus a Mod of NaN stays NaN, one landing on a signed zero keeps its
// sign (Exp clamps at 0, Linear passes zeros through), the infinities and
// the values just past either end land on the ends. Each pair against the
// plain form, bit for bit, in both responses.
TEST(Vca, HeldBiasClampsLikeTheCompares) {
    test::PolyScope poly(1);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float bias;
        float mod;
    };
    const Case cases[] = {
        {-0.0f, -0.0f}, {-0.0f, 0.0f},  {0.0f, -0.0f},      {0.0f, kNaN},         {0.5f, kNaN},
        {0.0f, inf},    {0.0f, -inf},   {0.0f, 1.0000001f}, {0.0f, -1.0000001f},  {0.0f, -1e-30f},
        {0.25f, 0.5f},  {-0.5f, -0.25f}, {1.0f, 0.0f},      {-1.0f, -0.0f},       {0.5f, 0.5f},
    };
    for (int response = 0; response < 2; ++response)
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "response " << response << ", bias " << c.bias << ", mod " << c.mod);
            float got[2][16];
            for (int plain = 0; plain < 2; ++plain) {
                ModulePtr m = make(9);
                static_cast<VCA*>(m.get())->use_plain_block(plain == 1);
                m->set_param(0, c.bias);
                m->set_param(1, static_cast<float>(response));
                m->panic();
                awake_of(*m)[0] = true;
                for (int i = 0; i < 16; ++i) {
                    m->in(0, 0)[i] = i % 2 ? -0.75f : 0.75f;
                    m->in(1, 0)[i] = c.mod;
                }
                m->process(16, kSr);
                std::memcpy(got[plain], m->out(0, 0), sizeof got[plain]);
            }
            EXPECT_EQ(std::memcmp(got[0], got[1], sizeof got[0]), 0);
        }
}

}  // namespace
}  // namespace tovra
