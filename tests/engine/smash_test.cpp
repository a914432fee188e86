// Smash Box: the host (selection, Power fade, Amount laws, ring-out, voice
// folding, non-finite input) through the block render and the C interface,
// the oversampled waveshaper stage, and the members' own numbers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "effects_rig.h"
#include "engine_globals.h"
#include "modules/smash/os_stage.h"
#include "modules/smash/smash_box.h"
#include "modules/smash/smash_members.h"
#include "node_factory.h"
#include "resident_pages.h"
#include "render/node_access.h"
#include "rig_common.h"

namespace tovra {
namespace {

using smash::OsBank;
using smash::OsCoefs;
using test::EffectRig;
using test::kTestRates;
using test::rate_name;
using test::wobble;

constexpr int kSmash = 460;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

constexpr int kChaos = 0, kShred = 3, kAir = 5, kBloom = 6, kDecimate = 10, kLoFi = 11, kVinyl = 14,
              kDistort = 15, kTube = 20;

// The parameters that select member `index` in the given mode at an Amount.
std::vector<std::pair<int, float>> selecting(int index, bool stereo, float amount) {
    const int c = index < 5 ? 0 : index < 10 ? 1 : index < 15 ? 2 : 3;
    return {{SmashBoxFx::kMode, stereo ? 1.0f : 0.0f},
            {SmashBoxFx::kCategory, static_cast<float>(c)},
            {SmashBoxFx::kChaos + c, static_cast<float>(index - SmashBoxFx::kCategoryFirst[c])},
            {SmashBoxFx::kAmount, amount}};
}

struct SmashRig : EffectRig {
    SmashRig(float sr, int index, bool stereo, float amount, test::ScriptedSource::Signal s = wobble)
        : EffectRig(sr, kSmash, stereo ? 2 : 1, stereo ? 2 : 1, std::move(s), selecting(index, stereo, amount)) {}
    SmashBoxFx& box() { return *static_cast<SmashBoxFx*>(fx); }
    void param(int i, float v) { h.param(kEffect, i, v); }
};

// The input the source gave for frames [from, from + n) of outlet port.
std::vector<float> source_span(const test::ScriptedSource::Signal& s, int port, int64_t from, int64_t n) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = s(port, from + i);
    return x;
}

// A box driven directly, outside the graph, for the host's own bookkeeping.
std::unique_ptr<SmashBoxFx> direct_box() {
    std::unique_ptr<SmashBoxFx> m(static_cast<SmashBoxFx*>(create_tovra_node(kSmash)));
    m->allocate_ports(16, 16);
    return m;
}

// ---- Host --------------------------------------------------------------------

// Amount 0 with Power on leaves every member's output equal to the input
// (one rig per rate and mode, switching members through the C interface).
TEST(SmashBox, AmountZeroPassesInputBitForBit) {
    for (float sr : kTestRates)
        for (bool stereo : {false, true}) {
            SmashRig r(sr, 0, stereo, 0.0f);
            int64_t at = 0;
            for (int idx = 0; idx < SmashBoxFx::kMembers; ++idx) {
                SCOPED_TRACE(rate_name(sr) + " " + SmashBoxFx::kMemberTable[idx].option + (stereo ? " stereo" : ""));
                for (const auto& [i, v] : selecting(idx, stereo, 0.0f)) r.param(i, v);
                const test::Outlets out = r.run_all(768, 256);
                for (int p = 0; p < (stereo ? 2 : 1); ++p)
                    ASSERT_EQ(out[static_cast<size_t>(p)], source_span(wobble, p, at, 768));
                at += 768;
            }
        }
}

// Power 0.5 counts as off: the effect runs for the blocks covering the next
// 4096 samples, then the output copies the input.
TEST(SmashBox, PowerOffFadesOverSixteenBlocksThenCopies) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        SmashRig r(sr, kDistort, false, 1.0f, [](int p, int64_t f) { return 0.05f + wobble(p, f); });
        r.run(2048, 256);
        r.param(SmashBoxFx::kPower, 0.5f);
        for (int b = 0; b < 20; ++b) {
            const std::vector<float> out = r.run(256, 256);
            const std::vector<float> in = source_span([](int p, int64_t f) { return 0.05f + wobble(p, f); }, 0,
                                                      2048 + 256 * b, 256);
            if (b < 16) EXPECT_NE(out, in) << "block " << b;
            else EXPECT_EQ(out, in) << "block " << b;
        }
    }
}

// Power on again panics the selected member and restarts the DC blocker: two
// boxes that processed different signals before the off and on give the same
// output from then on.
TEST(SmashBox, PowerOnRestartsEffectAndDcBlocker) {
    constexpr int64_t kOn = 8192 + 20 * 256;
    for (float sr : kTestRates)
        for (int idx : {kChaos, kBloom, 8 /* Glue */}) {
            SCOPED_TRACE(rate_name(sr) + " " + SmashBoxFx::kMemberTable[idx].option);
            auto late = [](int p, int64_t f) { return f < kOn ? 0.5f * wobble(p + 3, 3 * f) : wobble(p, f); };
            std::vector<float> out[2];
            int k = 0;
            for (const test::ScriptedSource::Signal& s : {test::ScriptedSource::Signal(wobble), test::ScriptedSource::Signal(late)}) {
                SmashRig r(sr, idx, false, 0.8f, s);  // one harness at a time: the engine is global
                r.run(8192, 256);
                r.param(SmashBoxFx::kPower, 0.0f);
                r.run(20 * 256, 256);
                r.param(SmashBoxFx::kPower, 1.0f);
                out[k++] = r.run(4096, 256);
            }
            size_t first = 0;
            while (first < out[0].size() && out[0][first] == out[1][first]) ++first;
            EXPECT_EQ(first, out[0].size());
        }
}

// After the last block with signal the member is fed zeros for its ring-out
// time; then the output is a copy of the (sub-threshold) input.
TEST(SmashBox, RingOutFeedsZerosThenCopiesInput) {
    struct Case {
        int index;
        float ms;
    } cases[] = {{kChaos, 2500.0f}, {kBloom, 4000.0f}, {kAir, 5.0f}, {kShred, 30.0f}, {kDistort, 0.0f}};
    constexpr int64_t kLoud = 4096;
    auto sig = [](int p, int64_t f) { return f < kLoud ? wobble(p, f) : ((f & 1) ? 5e-7f : -5e-7f); };
    for (float sr : {48000.0f, 192000.0f})
        for (const Case& c : cases) {
            SCOPED_TRACE(rate_name(sr) + " " + SmashBoxFx::kMemberTable[c.index].option);
            SmashRig r(sr, c.index, false, 1.0f, sig);
            r.run(kLoud, 256);
            EXPECT_EQ(r.box().ring_out_left_ms(), c.ms);
            const int ring_blocks = static_cast<int>(std::ceil(c.ms * sr / 1000.0f / 256.0f));
            for (int b = 0; b < ring_blocks + 3; ++b) {
                const std::vector<float> out = r.run(256, 256);
                const std::vector<float> in = source_span(sig, 0, kLoud + 256 * b, 256);
                if (b > ring_blocks) ASSERT_EQ(out, in) << "block " << b;
                if (b < ring_blocks - 1) ASSERT_GT(r.box().ring_out_left_ms(), 0.0f) << "block " << b;
                if (b == 0 && c.ms > 100.0f) EXPECT_NE(out, in);  // the tail still sounds
            }
            EXPECT_EQ(r.box().ring_out_left_ms(), 0.0f);
        }
}

// Non-finite input samples become 0 before the member sees them.
TEST(SmashBox, NonFiniteSamplesReadAsZero) {
    auto clean = [](int p, int64_t f) { return (f == 700 || f == 1500 || f == 1501) ? 0.0f : wobble(p, f); };
    auto dirty = [](int p, int64_t f) {
        return f == 700 ? kNaN : f == 1500 ? kInf : f == 1501 ? -kInf : wobble(p, f);
    };
    // Members without noise (each box seeds its own), switched in one rig per signal.
    const int members[] = {kChaos, kBloom, kDistort};
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        test::Outlets got[2][3];
        for (int k = 0; k < 2; ++k) {
            SmashRig r(sr, kChaos, true, 0.7f, k ? test::ScriptedSource::Signal(dirty) : test::ScriptedSource::Signal(clean));
            for (int m = 0; m < 3; ++m) {
                for (const auto& [i, v] : selecting(members[m], true, 0.7f)) r.param(i, v);
                r.source->rewind();  // the bad samples fall in every member's span
                got[k][m] = r.run_all(2048, 256);
            }
        }
        for (int m = 0; m < 3; ++m)
            for (int p = 0; p < 2; ++p) {
                EXPECT_EQ(got[0][m][p], got[1][m][p]) << SmashBoxFx::kMemberTable[members[m]].option << " port " << p;
                EXPECT_TRUE(test::all_finite(got[1][m][p]));
            }
    }
    // Bypass copies the input with the same rule.
    auto late_dirty = [](int p, int64_t f) { return f == 6000 ? kNaN : f == 7000 ? -kInf : wobble(p, f); };
    SmashRig r(48000.0f, kDistort, false, 1.0f, late_dirty);
    r.param(SmashBoxFx::kPower, 0.0f);
    const std::vector<float> out = r.run(8192, 256);
    EXPECT_EQ(out[6000], 0.0f);
    EXPECT_EQ(out[7000], 0.0f);
    EXPECT_EQ(out[8000], wobble(0, 8000));
}

// Category and choices are clamped; re-sending the selection does not panic;
// Mode decodes trunc(v + 0.5) == 1.
TEST(SmashBox, SelectionRuleAndModeDecode) {
    auto box = direct_box();
    auto settle = [&] { box->process(16, 48000.0f); };
    struct Case {
        int index;
        float value;
        int selected;
    } cases[] = {{1, 2.9f, 10}, {1, 7.0f, 15},  {5, 9.0f, 20},  {5, -3.0f, 15}, {4, 3.0f, 15},
                 {1, 2.0f, 13}, {1, -1.0f, 0},  {2, 4.0f, 4},   {2, 99.0f, 4},  {1, 1.0f, 5}};
    for (const Case& c : cases) {
        box->set_param(c.index, c.value);
        settle();
        EXPECT_EQ(box->selected_index(), c.selected) << c.index << " = " << c.value;
    }
    for (auto [v, st] : {std::pair{0.4f, false}, {0.5f, true}, {1.5f, false}, {1.0f, true}}) {
        box->set_param(SmashBoxFx::kMode, v);
        settle();
        EXPECT_EQ(box->stereo(), st) << v;
    }
    // Chaos stereo runs; re-selecting it keeps its LFO, selecting it anew restarts it.
    box->set_param(1, 0.0f);
    box->set_param(2, 0.0f);
    box->set_param(6, 1.0f);
    in_signal_of(*box)[0][0] = true;
    std::fill_n(box->in(0, 0), 256, 0.3f);
    box->process(256, 48000.0f);
    auto& chaos = static_cast<smash::ChaosFxStereo&>(box->member(kChaos, true));
    const float phase = chaos.phase;
    EXPECT_GT(phase, 0.0f);
    box->set_param(1, 0.0f);
    box->set_param(2, 0.0f);
    box->process(0, 48000.0f);
    EXPECT_EQ(chaos.phase, phase);
    EXPECT_EQ(chaos.amount.get_target(), 1.0f);
    box->set_param(2, 1.0f);
    box->set_param(2, 0.0f);
    box->process(0, 48000.0f);
    EXPECT_EQ(chaos.phase, 0.0f);
}

// Amount reaches the members within the knob's range only.
TEST(SmashBox, MembersReceiveAmountClampedToTheKnob) {
    auto box = direct_box();
    box->set_param(1, 3.0f);
    box->process(0, 48000.0f);
    for (auto [v, want] : {std::pair{-2.0f, 0.0f}, {7.0f, 1.0f}, {0.25f, 0.25f}}) {
        box->set_param(SmashBoxFx::kAmount, v);
        EXPECT_EQ(box->member(kDistort, false).amount.get_target(), want) << v;
    }
    // Far outside the range a drive would reach zero; the output stays finite.
    box->set_param(SmashBoxFx::kAmount, -5.0f);
    in_signal_of(*box)[0][0] = true;
    for (int i = 0; i < 512; ++i) box->in(0, 0)[i] = wobble(0, i);
    box->process(512, 48000.0f);
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(std::isfinite(box->out(0, 0)[i]));
}

// Three voices of a polyphonic source reach the member as one sum on voice 0.
TEST(SmashBox, PolyphonicVoicesFoldOntoVoiceZero) {
    test::PolyScope scope(3);
    auto folded = direct_box(), single = direct_box();
    for (SmashBoxFx* b : {folded.get(), single.get()}) {
        b->set_param(1, 3.0f);
        b->set_param(6, 0.6f);
    }
    for (int i = 0; i < 1024; ++i) {
        float sum = 0.0f;
        for (int v = 0; v < 3; ++v) {
            const float x = 0.3f * wobble(v, i);
            folded->in(0, v)[i] = x;
            sum += x;
        }
        single->in(0, 0)[i] = sum;
    }
    for (int v = 0; v < 3; ++v) in_signal_of(*folded)[0][v] = true;
    folded->in(0, 3)[5] = 9.0f;  // above the polyphony: not summed
    in_signal_of(*single)[0][0] = true;
    folded->process(1024, 48000.0f);
    single->process(1024, 48000.0f);
    EXPECT_TRUE(std::equal(folded->out(0, 0), folded->out(0, 0) + 1024, single->out(0, 0)));
}

// The instance tags advance by the golden-ratio step, six per box.
TEST(SmashBox, InstanceTagsAndGeneratorSeeding) {
    const uint64_t t0 = smash::smash_next_instance_tag();
    auto box = direct_box();
    const uint64_t t1 = smash::smash_next_instance_tag();
    EXPECT_EQ(t1 - t0, 7 * 0x9E3779B9ull);
    auto& lofi = static_cast<smash::LoFiFx&>(box->member(kLoFi, false));
    auto& vinyl_st = static_cast<smash::VinylFxStereo&>(box->member(kVinyl, true));
    EXPECT_EQ(lofi.rng.seed, (t0 + 0x9E3779B9ull) ^ 0x10F1u);
    EXPECT_EQ(vinyl_st.rng.seed, (t0 + 6 * 0x9E3779B9ull) ^ 0x71E2u);
    smash::VoiceRng g;
    g.seed_all(0);
    // Lane 0, word 0: the finalizer of 2 x gamma.
    uint64_t z = 2 * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    EXPECT_EQ(g.s0[0], static_cast<uint32_t>((z ^ (z >> 31)) >> 32));
    EXPECT_EQ(g.s1[0], g.s0[1]);  // lane + word picks the same draw
    for (int i = 0; i < 16; ++i) EXPECT_NE(g.s3[i], 0u);
}

// ---- The stage -----------------------------------------------------------------

TEST(SmashStage, CoefficientSetsAndFactors) {
    struct Case {
        int n;
        float want[10];
    } cases[] = {{4, {0.08164f, 0.16328f, 0.08164f, -0.902598f, 0.229158f, 0.105447f, 0.210894f, 0.105447f, -1.165808f,
                      0.587597f}},
                 {2, {0.239856f, 0.479712f, 0.239856f, -0.081684f, 0.041107f, 0.333528f, 0.667056f, 0.333528f,
                      -0.113585f, 0.447698f}}};
    for (const Case& c : cases) {
        const OsCoefs k = smash::butterworth_set(48000.0f, c.n);
        const float got[10] = {k.b0a, k.b1a, k.b2a, k.a1a, k.a2a, k.b0b, k.b1b, k.b2b, k.a1b, k.a2b};
        for (int i = 0; i < 10; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-5f) << "N " << c.n << " #" << i;
        EXPECT_FALSE(k.one_pole);
    }
    EXPECT_NEAR(smash::one_pole_set(48000.0f, 4).b0a, 0.889099f, 1e-5f);
    EXPECT_NEAR(smash::one_pole_set(96000.0f, 2).b0a, 0.987701f, 1e-5f);
    struct Rate {
        float sr;
        int n;
        float bw, op;
    } rates[] = {{44100, 4, 0.29f, 0.22f}, {48000, 4, 0.29f, 0.22f}, {87999, 4, 0.29f, 0.22f}, {88000, 2, 0.06f, 0.05f},
                 {96000, 2, 0.06f, 0.05f}, {175999, 2, 0.06f, 0.05f}, {176000, 1, 0, 0}, {192000, 1, 0, 0}};
    for (const Rate& r : rates) {
        const int n = smash::os_factor(r.sr);
        EXPECT_EQ(n, r.n) << r.sr;
        EXPECT_EQ(smash::butterworth_set(r.sr, n).emphasis, r.bw) << r.sr;
        EXPECT_EQ(smash::one_pole_set(r.sr, n).emphasis, r.op) << r.sr;
    }
}

// Drives one curve with a constant: at N = 1 the midpoint rule gives f(x)
// exactly after the first sample; at N = 4 the filtered constant settles on it.
template <class C>
void expect_constant_gives_curve(const C& c, float x, const char* name) {
    OsBank b;
    const OsCoefs k1 = smash::butterworth_set(192000.0f, 1);
    float y = 0;
    for (int i = 0; i < 4; ++i) y = smash::os_drive_step(x, b, 3, 1, k1, c);
    EXPECT_EQ(y, c.f(x)) << name << " " << x;
    OsBank b4;
    const OsCoefs k4 = smash::butterworth_set(48000.0f, 4);
    for (int i = 0; i < 400; ++i) y = smash::os_drive_step(x, b4, 3, 4, k4, c);
    EXPECT_NEAR(y, c.f(x), 1e-4f) << name << " " << x;
}

TEST(SmashStage, ConstantInputGivesTheCurve) {
    for (float x : {-1.3f, -0.4f, -0.02f, 0.0f, 0.07f, 0.3f, 0.9f, 2.5f}) {
        expect_constant_gives_curve(smash::SatTanh::with_drive(2.5f), x, "SatTanh");
        expect_constant_gives_curve(smash::SatTanh::with_drive(1.0f), x, "SatTanh linear");
        expect_constant_gives_curve(smash::HardClip{4.0f, 0.25f}, x, "HardClip");
        expect_constant_gives_curve(smash::FuzzExp{3.0f, 1.0f / 3.0f}, x, "FuzzExp");
        expect_constant_gives_curve(smash::OverdriveRat{2.0f, 0.5f}, x, "OverdriveRat");
        expect_constant_gives_curve(smash::GermAsym{2.0f, 0.5f}, x, "GermAsym");
        expect_constant_gives_curve(smash::TapeCubic{1.5f, 1.0f / 1.5f}, x, "TapeCubic");
        expect_constant_gives_curve(smash::TubeWarm{3.0f, 1.0f / 3.0f}, x, "TubeWarm");
        expect_constant_gives_curve(smash::TriFold{2.0f, 0.5f, 0.5f}, x, "TriFold");
        expect_constant_gives_curve(smash::SawFold{1.0f, 1.0f}, x, "SawFold");
        expect_constant_gives_curve(smash::SineFold{1.5707964f, 1.0f / 1.5707964f}, x, "SineFold");
    }
    // Silence into a biased fold: 1 - |2 frac(0.5 drive) - 1| with the sign of the bias.
    EXPECT_EQ((smash::TriFold{1.0f, 1.0f, 0.5f}.f(0.0f)), 1.0f);
    EXPECT_NEAR((smash::TriFold{1.6f, 1.0f / 1.6f, 0.5f}.f(0.0f)), 0.4f, 1e-6f);
    // The Shred curve wraps beyond 1; the Warp curve folds back above 1.
    EXPECT_NEAR((smash::SawFold{1.0f, 1.0f}.f(1.2f)), 0.2f, 1e-6f);
    EXPECT_NEAR((smash::SineFold{1.5707964f, 0.63661975f}.f(2.0f)), 0.0f, 1e-6f);
}

// The antiderivatives are the curves' integrals: the difference quotient
// over a small step matches the curve at the midpoint.
TEST(SmashStage, AntiderivativesMatchTheCurves) {
    auto check = [](const auto& c, const char* name) {
        for (float u = -2.0f; u < 2.0f; u += 0.0173f) {
            const float h = 2e-3f;
            const float q = (c.F(u + h) - c.F(u - h)) / (2 * h);
            ASSERT_NEAR(q, c.f(u), 2e-2f) << name << " at " << u;
        }
    };
    check(smash::SatTanh::with_drive(2.5f), "SatTanh");
    check(smash::HardClip{4.0f, 0.25f}, "HardClip");
    check(smash::FuzzExp{3.0f, 1.0f / 3.0f}, "FuzzExp");
    check(smash::OverdriveRat{2.0f, 0.5f}, "OverdriveRat");
    check(smash::GermAsym{2.0f, 0.5f}, "GermAsym");
    check(smash::TapeCubic{1.5f, 1.0f / 1.5f}, "TapeCubic");
    check(smash::TubeWarm{3.0f, 1.0f / 3.0f}, "TubeWarm");
    check(smash::SineFold{3.0f, 1.0f / 3.0f}, "SineFold");
}

// Inputs 1e-4 apart or closer take the curve at the midpoint.
TEST(SmashStage, CloseInputsUseTheMidpoint) {
    const smash::HardClip c{1.0f, 1.0f};
    float pu = 0.25f, pF = c.F(0.25f);
    EXPECT_EQ(smash::adaa(c, 0.25f + 0.5e-4f, pu, pF), c.f(0.5f * (0.25f + 0.5e-4f + 0.25f)));
    EXPECT_EQ(pu, 0.25f + 0.5e-4f);
    EXPECT_EQ(pF, c.F(0.25f + 0.5e-4f));
    pu = 0.5f;
    pF = c.F(0.5f);
    const float far = smash::adaa(c, 0.6f, pu, pF);
    EXPECT_NEAR(far, 0.55f, 1e-5f);
}

TEST(SmashStage, LaneMasksAndUnflaggedVoicesKeepTheirBanks) {
    int32_t masks[16];
    bool active[2];
    uint8_t on[16] = {};
    on[0] = on[9] = 1;
    on[12] = 2;  // only exactly 1 counts
    EXPECT_EQ(smash::make_lane_masks(masks, active, on, 16), 2);
    EXPECT_EQ(masks[0], -1);
    EXPECT_EQ(masks[9], -1);
    EXPECT_EQ(masks[12], 0);
    EXPECT_TRUE(active[0] && active[1]);
    EXPECT_EQ(smash::make_lane_masks(masks, active, on, 8), 1);
    EXPECT_EQ(masks[9], 0);
    EXPECT_FALSE(active[1]);
    EXPECT_EQ(smash::make_lane_masks(masks, active, on, 0), 0);

    test::PolyScope scope(16);
    std::vector<float> in(2 * 16 * kMaxFrames, 0.4f), out(2 * 16 * kMaxFrames, 7.0f);
    smash::DistHardFxStereo fx;
    smash::ChaosFx chaos;
    for (int v = 0; v < 16; ++v) fx.bank[1].prev_out[v] = fx.bank[0].s1a[v] = 0.125f * v;
    fx.bind(in.data(), out.data(), 16 * kMaxFrames, kMaxFrames);
    chaos.bind(in.data(), out.data(), 16 * kMaxFrames, kMaxFrames);
    std::copy_n(on, 16, fx.voice_on);
    std::copy_n(on, 16, chaos.voice_on);
    fx.process(64, 48000.0f);
    chaos.process(1024, 48000.0f);
    for (int v = 0; v < 16; ++v) {
        const bool flagged = v == 0 || v == 9;
        EXPECT_EQ(fx.bank[0].s1a[v] == 0.125f * v, !flagged) << v;
        EXPECT_EQ(fx.bank[1].prev_out[v] == 0.125f * v, !flagged) << v;
        EXPECT_EQ(out[v * kMaxFrames + 10] == 7.0f, !flagged) << v;
        EXPECT_EQ(chaos.lp[0][v] == 0.0f, !flagged) << v;
    }
}

// ---- Members -------------------------------------------------------------------

// Runs a member at N = 1 (192 kHz) on a constant until it settles.
template <class Fx>
float settled_output(Fx& fx, float amount, float x, int frames = 48000) {
    std::vector<float> in(2 * 16 * kMaxFrames, x), out(2 * 16 * kMaxFrames, 0.0f);
    fx.bind(in.data(), out.data(), 16 * kMaxFrames, kMaxFrames);
    fx.voice_on[0] = 1;
    fx.set_param(1, amount);
    fx.amount.snap();
    for (int done = 0; done < frames; done += 1024) fx.process(1024, 192000.0f);
    return out[1023];
}

TEST(SmashMembers, SmashCompressesAboveItsThreshold) {
    const auto f0 = smash::SmashFx::frame_values(0.0f);
    EXPECT_NEAR(f0.threshold, 0.5012f, 1e-4f);
    EXPECT_EQ(f0.ratio, 2.0f);
    EXPECT_TRUE(f0.rec.linear);
    const auto f1 = smash::SmashFx::frame_values(1.0f);
    EXPECT_NEAR(f1.threshold, 0.0631f, 1e-4f);
    EXPECT_EQ(f1.ratio, 8.0f);
    EXPECT_NEAR(f1.makeup, 2.5119f, 1e-4f);
    EXPECT_EQ(f1.rec.drive, 3.0f);
    EXPECT_NEAR(f1.rec.scale, 1.0049698f, 1e-6f);
    // Below the threshold only make-up and the curve act; above, 8:1.
    for (float x : {0.05f, 0.5f}) {
        smash::SmashFx fx;
        const float gain = x > f1.threshold ? std::pow(x / f1.threshold, 1.0f / 8.0f - 1.0f) : 1.0f;
        EXPECT_NEAR(settled_output(fx, 1.0f, x), f1.rec.f(x * gain * f1.makeup), 2e-4f) << x;
    }
    // The stereo detector is linked: a loud left channel turns the right down.
    smash::SmashFxStereo st;
    std::vector<float> in(2 * 16 * kMaxFrames), out(2 * 16 * kMaxFrames);
    std::fill_n(in.begin(), 16 * kMaxFrames, 0.8f);
    std::fill(in.begin() + 16 * kMaxFrames, in.end(), 0.04f);
    st.bind(in.data(), out.data(), 16 * kMaxFrames, kMaxFrames);
    st.voice_on[0] = 1;
    st.set_param(1, 1.0f);
    st.amount.snap();
    for (int i = 0; i < 40; ++i) st.process(1024, 192000.0f);
    smash::SmashFx quiet;
    EXPECT_LT(out[16 * kMaxFrames + 1023], 0.5f * settled_output(quiet, 1.0f, 0.04f));
}

TEST(SmashMembers, GlueLinksAndFatSeesTheBass) {
    smash::GlueFx glue;
    // A level below -18 dBFS gets no gain change: only make-up and the curve.
    const float low = settled_output(glue, 1.0f, 0.05f);
    EXPECT_GT(low, 0.05f);
    smash::GlueFx loud;
    const float hi = settled_output(loud, 1.0f, 0.8f);
    EXPECT_LT(hi / 0.8f, low / 0.05f);
    // Stereo Glue has one detector: a loud left channel turns a quiet right one down.
    smash::GlueFxStereo st;
    std::vector<float> in(2 * 16 * kMaxFrames), out(2 * 16 * kMaxFrames);
    std::fill_n(in.begin(), 16 * kMaxFrames, 0.8f);
    std::fill(in.begin() + 16 * kMaxFrames, in.end(), 0.05f);
    st.bind(in.data(), out.data(), 16 * kMaxFrames, kMaxFrames);
    st.voice_on[0] = 1;
    st.set_param(1, 1.0f);
    st.amount.snap();
    for (int i = 0; i < 48; ++i) st.process(1024, 192000.0f);
    EXPECT_LT(out[16 * kMaxFrames + 1023], 0.5f * low);
    // Fat's detector sees the bass boost: a 50 Hz tone drives its envelope
    // (and so its compression) well above a 5 kHz tone of the same level.
    auto envelope = [](float hz) {
        smash::FatFx fat;
        std::vector<float> in(16 * kMaxFrames), out(16 * kMaxFrames);
        for (int i = 0; i < kMaxFrames; ++i) in[i] = 0.7f * std::sin(6.2831853f * hz * i / 48000.0f);
        fat.bind(in.data(), out.data(), 16 * kMaxFrames, kMaxFrames);
        fat.voice_on[0] = 1;
        fat.set_param(1, 1.0f);
        fat.amount.snap();
        float peak = 0.0f;
        for (int b = 0; b < 12; ++b) {
            fat.process(4000, 48000.0f);
            if (b > 8) peak = std::max(peak, fat.env[0][0]);
        }
        return peak;
    };
    EXPECT_GT(envelope(50.0f), 1.5f * envelope(5000.0f));
}

TEST(SmashMembers, ShredCornerAndLineLengths) {
    EXPECT_NEAR(smash::ShredFx::lp_coef(0.0f, 4, 48000.0f), 0.2303f, 1e-4f);
    EXPECT_NEAR(smash::ShredFx::lp_coef(1.0f, 4, 48000.0f), 1.0f - std::exp(-6.2831853f * 2500.0f / 192000.0f), 1e-6f);
    auto box = direct_box();
    auto& bloom = static_cast<smash::BloomFx&>(box->member(kBloom, false));
    auto& bloom_st = static_cast<smash::BloomFxStereo&>(box->member(kBloom, true));
    auto& chaos = static_cast<smash::ChaosFx&>(box->member(kChaos, false));
    const size_t reserved = box->reserved_bytes();
    in_signal_of(*box)[0][0] = true;
    box->process(64, 48000.0f);
    EXPECT_EQ(chaos.line_length(), 6245);
    box->set_param(1, 1.0f);
    box->set_param(3, 1.0f);
    box->process(64, 48000.0f);
    EXPECT_EQ(bloom.line_length(), 13444);
    box->process(64, 44100.0f);
    EXPECT_EQ(bloom.line_length(), 12352);
    box->set_param(7, 1.0f);
    box->process(64, 48000.0f);
    EXPECT_EQ(bloom_st.line_length(0), 14405);  // the single-precision 0.3 x 48000 lies above 14400
    // Above the reserved rate the rings stay within their capacity.
    box->process(64, 384000.0f);
    EXPECT_EQ(bloom_st.line_length(1), static_cast<int>(std::ceil(0.001f * 300.0f * 192000.0f)) + 4);
    EXPECT_EQ(box->reserved_bytes(), reserved);
}

// The rings are resident for the voices below the polyphony when the box is
// built, and for more voices once they are made resident; length changes
// (another rate) and panics write no other voice's ring.
TEST(SmashMembers, RingsAreResidentOnlyForTheVoicesInUse) {
    const int polyphony = current_polyphony.load();
    engine_set_max_polyphony(4);
    auto box = direct_box();
    const auto& bloom = static_cast<smash::BloomFxStereo&>(box->member(kBloom, true));
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Resident pages of voice v's share of ring c: v x cap .. (v + 1) x cap.
    auto resident = [&](int c, int v) {
        const smash::VoiceRings& r = bloom.ring(c);
        const size_t cap = static_cast<size_t>(r.capacity());
        const uintptr_t from = (reinterpret_cast<uintptr_t>(r.samples() + v * cap) + page - 1) & ~(page - 1);
        const uintptr_t to = reinterpret_cast<uintptr_t>(r.samples() + (v + 1) * cap) & ~(page - 1);
        std::vector<unsigned char> vec((to - from) / page);
        EXPECT_EQ(0, mincore(reinterpret_cast<void*>(from), to - from, vec.data()));
        size_t n = 0;
        for (unsigned char b : vec) n += b & 1;
        return std::pair<size_t, size_t>{n, vec.size()};
    };
    // Under AddressSanitizer every block is a heap block the allocator may write.
    auto expect_voices = [&](int voices) {
#if defined(__SANITIZE_ADDRESS__)
        return;
#endif
        SCOPED_TRACE(voices);
        for (int c = 0; c < 2; ++c)
            for (int v = 0; v < kMaxVoices; ++v) {
                const auto [n, pages] = resident(c, v);
                EXPECT_EQ(n, v < voices ? pages : 0u) << "ring " << c << " voice " << v;
            }
    };
    expect_voices(4);
    EXPECT_EQ(box->resident_voices(), 4);
    box->make_voices_resident(8);
    engine_set_max_polyphony(8);
    expect_voices(8);
    box->set_param(1, 1.0f);
    box->set_param(3, 1.0f);
    box->set_param(7, 1.0f);
    in_signal_of(*box)[0][0] = true;
    for (float sr : {48000.0f, 44100.0f, 384000.0f, 48000.0f}) box->process(64, sr);
    box->panic();
    box->process(64, 48000.0f);
    expect_voices(8);
    engine_set_max_polyphony(polyphony);
}

// Stereo Lo-Fi and Vinyl fed on the left only still put noise on the right.
TEST(SmashMembers, StereoNoiseReachesTheSilentChannel) {
    auto left_only = [](int p, int64_t f) { return p == 0 ? wobble(0, f) : 0.0f; };
    for (float sr : kTestRates)
        for (int idx : {kLoFi, kVinyl}) {
            SCOPED_TRACE(rate_name(sr) + " " + SmashBoxFx::kMemberTable[idx].option);
            SmashRig r(sr, idx, true, 1.0f, left_only);
            const test::Outlets out = r.run_all(static_cast<int64_t>(sr), 1024);
            int nonzero = 0;
            for (float v : out[1]) nonzero += v != 0.0f;
            EXPECT_GT(nonzero, 0);
            EXPECT_TRUE(test::all_finite(out[1]));
        }
}

// Identical channels stay identical through the channel-independent
// members; Chaos modulates its channels in quadrature.
TEST(SmashMembers, StereoChannelsAgreeOrDifferByDesign) {
    auto same = [](int, int64_t f) { return wobble(0, f); };
    SmashRig r(48000.0f, kChaos, true, 0.9f, same);
    const test::Outlets chaos = r.run_all(8192, 512);
    EXPECT_NE(chaos[0], chaos[1]);
    for (int idx : {1, 2, kShred, kAir, 7, 8, 9, kDecimate, 12, kDistort, 16, 17, 18, 19, kTube}) {
        SCOPED_TRACE(SmashBoxFx::kMemberTable[idx].option);
        for (const auto& [i, v] : selecting(idx, true, 0.9f)) r.param(i, v);
        const test::Outlets out = r.run_all(2048, 512);
        EXPECT_EQ(out[0], out[1]);
    }
}

// After a panic the same input gives the same noise again.
TEST(SmashMembers, PanicRepeatsTheNoise) {
    std::vector<float> in(2 * 16 * kMaxFrames, 0.2f), out(2 * 16 * kMaxFrames);
    smash::VinylFxStereo vinyl;
    smash::TelephoneFx phone;
    for (smash::SmashInner* fx : {static_cast<smash::SmashInner*>(&vinyl), static_cast<smash::SmashInner*>(&phone)}) {
        fx->bind(in.data(), out.data(), 16 * kMaxFrames, kMaxFrames);
        fx->voice_on[0] = 1;
        fx->set_param(1, 1.0f);
        fx->amount.snap();
        std::vector<float> runs[2];
        for (auto& run : runs) {
            fx->panic();
            for (int b = 0; b < 8; ++b) {
                fx->process(4096, 48000.0f);
                run.insert(run.end(), out.begin(), out.begin() + 4096);
            }
        }
        EXPECT_EQ(runs[0], runs[1]);
    }
}

// Decimate at Amount 1 holds for about 38 to 62 samples as the wobble swings.
TEST(SmashMembers, DecimateHoldLengths) {
    smash::DecimateFx dec;
    std::vector<float> in(16 * kMaxFrames), out(16 * kMaxFrames);
    for (int i = 0; i < kMaxFrames; ++i) in[i] = static_cast<float>(i);
    dec.bind(in.data(), out.data(), 16 * kMaxFrames, kMaxFrames);
    dec.voice_on[0] = 1;
    dec.set_param(1, 1.0f);
    dec.amount.snap();
    dec.wobble = 0.25f;  // the slowest hold
    dec.process(kMaxFrames, 48000.0f);
    int run = 0, longest = 0;
    for (int i = 1; i < kMaxFrames; ++i) {
        run = out[i] == out[i - 1] ? run + 1 : 0;
        longest = std::max(longest, run + 1);
    }
    EXPECT_GE(longest, 61);
    EXPECT_LE(longest, 63);
}

}  // namespace
}  // namespace tovra
