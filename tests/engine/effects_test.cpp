// Lofi Reducer, Ring Modulator and Auto Pan, driven through the block render
// (and directly where a fixture shows the fault better), plus the shared
// effect helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "effects_rig.h"
#include "engine_globals.h"
#include "modules/effects/auto_pan.h"
#include "modules/effects/effect_common.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "tests/support/engine/poly_scope.h"

namespace tovra {
namespace {

using test::EffectRig;
using test::kTestRates;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kLofi = 41;
constexpr int kRing = 39;
constexpr int kAutoPan = 169;

using test::rate_name;
using test::wobble;

TEST(EffectsShared, FastTanhTracksTanhAndSaturates) {
    float worst = 0.0f;
    for (float u = -14.0f; u <= 14.0f; u += 0.01f) worst = std::max(worst, std::fabs(dsp_simd::fast_tanh(u) - std::tanh(u)));
    EXPECT_LT(worst, 3e-6f);
    EXPECT_EQ(dsp_simd::fast_tanh(1e30f), 1.0f);
    EXPECT_EQ(dsp_simd::fast_tanh(-1e30f), -1.0f);
    EXPECT_EQ(dsp_simd::fast_tanh(0.0f), 0.0f);
}

TEST(EffectsShared, ModeDecodeGuardAndSanitising) {
    struct Case {
        float v;
        bool stereo;
    } cases[] = {{0.0f, false}, {0.49f, false}, {0.5f, true}, {1.0f, true}, {1.49f, true},
                 {1.5f, false}, {-0.4f, false}, {kNaN, false}};
    for (const Case& c : cases) EXPECT_EQ(fx::mode_is_stereo(c.v), c.stereo) << c.v;
    EXPECT_EQ(fx::guarded(1e-33f), 0.0f);
    EXPECT_EQ(fx::guarded(-2e-34f), 0.0f);
    EXPECT_EQ(fx::guarded(0.25f), 0.25f);
    EXPECT_EQ(fx::sanitized(kNaN), 0.0f);
    EXPECT_EQ(fx::sanitized(-kInf), 0.0f);
    EXPECT_EQ(fx::sanitized(-3.0e38f), -3.0e38f);
    // The polynomial sine is the LFOs' sine, in radians.
    EXPECT_EQ(fx::poly_sin_rad(1.0f), lane::sine_turns(1.0f * 0.15915494f));
}

// The gather adds only flagged voices below the polyphony, drops non-finite
// samples, and sums the same for any frame count.
TEST(EffectsShared, VoiceZeroGatherSumsFlaggedFiniteVoices) {
    const test::PolyScope poly(4);
    std::unique_ptr<Module> m(create_tovra_node(kAutoPan));
    m->allocate_ports(16, 16);
    for (int v = 0; v < 6; ++v)
        for (int i = 0; i < 64; ++i) m->in(0, v)[i] = static_cast<float>(v + 1) * 0.125f;
    m->in(0, 1)[3] = kNaN;
    m->in(0, 2)[5] = kInf;
    for (int v : {0, 1, 3, 4}) in_signal_of(*m)[0][v] = true;  // voice 2 silent, voice 4 above the polyphony
    float a[64], b[64];
    fx::gather_voice0(*m, 0, 64, a);
    for (int i = 0; i < 64; ++i) {
        const float want = 0.125f + (i == 3 ? 0.0f : 0.25f) + 0.5f;
        EXPECT_EQ(a[i], want) << i;
    }
    fx::gather_voice0(*m, 0, 3, b);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b[i], a[i]);
}

// The one-pass gather, eight frames at a time, against zeros and then one
// pass per voice: the same bits (zero signs included) for every frame count,
// polyphony and set of flagged voices, with NaN, infinities, huge values and
// negative zeros in the rows.
TEST(EffectsShared, OnePassGatherGivesTheSumsOfVoiceAfterVoice) {
    std::unique_ptr<Module> m(create_tovra_node(kAutoPan));
    m->allocate_ports(16, 16);
    const float specials[] = {kNaN, kInf, -kInf, 3e38f, -0.0f, 0.0f};
    for (int v = 0; v < kMaxVoices; ++v)
        for (int i = 0; i < kMaxFrames; ++i)
            m->in(1, v)[i] = (i * 7 + v) % 23 == 0 ? specials[(i + v) % 6]
                                                   : std::sin(0.013f * static_cast<float>(i) * (v + 1)) * 0.7f;
    struct Case {
        int polyphony;
        uint16_t flagged;  // bit v: in_signal of voice v
    };
    const Case cases[] = {{1, 0x0001}, {1, 0x0000}, {4, 0x000B}, {16, 0xFFFF}, {16, 0x8421}, {7, 0x00FE}, {3, 0xFFFF}};
    for (const Case& c : cases)
        for (int frames : {1, 7, 8, 37, 64, 256, 4096}) {
            SCOPED_TRACE(::testing::Message() << c.polyphony << " voices, flags " << c.flagged << ", " << frames);
            const test::PolyScope poly(c.polyphony);
            for (int v = 0; v < kMaxVoices; ++v) in_signal_of(*m)[1][v] = (c.flagged >> v) & 1;
            std::vector<float> got(kMaxFrames, 9.0f), want(kMaxFrames, 9.0f);
            fx::use_plain_voice_gather(true);
            fx::gather_voice0(*m, 1, frames, want.data());
            fx::use_plain_voice_gather(false);
            fx::gather_voice0(*m, 1, frames, got.data());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * kMaxFrames), 0);
        }
}

// ---- Lofi Reducer -----------------------------------------------------------

// Bits 1 leaves levels = 1: the wet path rounds to whole numbers.
TEST(EffectsLofi, OneBitMapsToMinusOneZeroPlusOne) {
    const float inputs[] = {-1.49f, -1.0f, -0.51f, -0.5f, -0.49f, 0.0f, 0.3f, 0.5f, 0.51f, 1.2f, 1.49f};
    const float want[] = {-1.0f, -1.0f, -1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r(sr, kLofi, 1, 1,
                    [&](int, int64_t f) { return inputs[(f / 64) % 11]; }, {{1, 1.0f}, {2, 200000.0f}});
        r.fx->panic();
        const std::vector<float> out = r.run(64 * 11, 64);
        for (int k = 0; k < 11; ++k)
            for (int i = 0; i < 64; ++i) ASSERT_EQ(out[static_cast<size_t>(64 * k + i)], want[k]) << inputs[k];
    }
}

// Fractional depths stay fractional: 4.5 bits give 2^4.5 - 1 levels.
TEST(EffectsLofi, FractionalBitsAreNotRounded) {
    EffectRig r(48000.0f, kLofi, 1, 1, [](int, int64_t) { return 0.3f; }, {{1, 4.5f}, {2, 96000.0f}});
    r.fx->panic();
    const std::vector<float> out = r.run(64, 64);
    const float levels = std::exp2(4.5f) - 1.0f;
    EXPECT_EQ(out[10], std::round(0.3f * levels) / levels);
}

// Counts how often the held value changes under a ramp input.
int latches(const std::vector<float>& x) {
    int n = 0;
    for (size_t i = 1; i < x.size(); ++i) n += x[i] != x[i - 1];
    return n;
}

// The clock holds for sr / Freq frames; one volt at full depth is an octave.
TEST(EffectsLofi, ClockRateAndFreqModOctave) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        auto ramp = [](int p, int64_t f) { return p == 0 ? static_cast<float>(f) * 1e-5f : 1.0f; };
        EffectRig plain(sr, kLofi, 2, 1, ramp, {{1, 32.0f}, {2, 1000.0f}});
        plain.fx->panic();
        const int n = static_cast<int>(sr);  // one second
        EXPECT_NEAR(latches(plain.run(n, 512)), 1000, 1);
        EffectRig modded(sr, kLofi, 2, 1, ramp, {{1, 32.0f}, {2, 1000.0f}, {3, 1.0f}});
        modded.fx->panic();
        EXPECT_NEAR(latches(modded.run(n, 512)), 2000, 1);
    }
}

// Stereo: one clock, both channels latch on the same frame; a silent right
// channel stays silent.
TEST(EffectsLofi, StereoPairLatchesOnTheSameFrame) {
    auto sig = [](int p, int64_t f) {
        if (p == 0) return 0.25f + static_cast<float>(f) * 1e-4f;
        if (p == 1) return -0.5f - static_cast<float>(f) * 2e-4f;
        return 0.0f;
    };
    EffectRig r(48000.0f, kLofi, 3, 2, sig, {{4, 1.0f}, {1, 32.0f}, {2, 3000.0f}});
    r.fx->panic();
    const auto out = r.run_all(4800, 100);
    int both = 0;
    for (size_t i = 1; i < out[0].size(); ++i) {
        const bool l = out[0][i] != out[0][i - 1];
        const bool rr = out[1][i] != out[1][i - 1];
        ASSERT_EQ(l, rr) << "frame " << i;
        both += l;
    }
    EXPECT_NEAR(both, 300, 1);

    EffectRig half(48000.0f, kLofi, 3, 2, [](int p, int64_t) { return p == 0 ? 0.4f : 0.0f; },
                   {{4, 1.0f}, {2, 3000.0f}});
    half.fx->panic();
    const auto h = half.run_all(480, 480);
    EXPECT_NE(h[0][479], 0.0f);
    for (float v : h[1]) ASSERT_EQ(v, 0.0f);
}

// Power off fades to dry over the smoother and then passes the input through
// exactly; on again it fades in from a zeroed hold.
TEST(EffectsLofi, PowerFadesThenPassesThroughAndRestartsFromZeroHold) {
    EffectRig r(48000.0f, kLofi, 1, 1, [](int, int64_t) { return 0.7f; }, {{1, 1.0f}, {2, 10.0f}});
    r.fx->panic();
    std::vector<float> on = r.run(256, 256);
    EXPECT_EQ(on[255], 1.0f * 0.0f + 0.0f) << "the clock has not ticked yet: hold 0";
    r.h.param(EffectRig::kEffect, 0, 0.0f);
    const std::vector<float> fade = r.run(48000 / 5, 256);
    EXPECT_EQ(fade.back(), 0.7f) << "bypassed: the input itself";
    r.h.param(EffectRig::kEffect, 0, 1.0f);
    const std::vector<float> back = r.run(4800, 256);
    EXPECT_LT(back[4799], 0.01f) << "wet path holds 0 until the 10 Hz clock wraps";
}

// ---- Ring Modulator -----------------------------------------------------------

TEST(EffectsRing, DcModulatorScalesTheCarrierExactly) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        for (float dc : {-1.0f, 1.0f, 0.0f}) {
            EffectRig r(sr, kRing, 2, 1, [dc](int p, int64_t f) { return p == 0 ? wobble(0, f) : dc; });
            const std::vector<float> out = r.run(2000, 300);
            for (int64_t i = 0; i < 2000; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], dc * wobble(0, i)) << i;
        }
    }
}

// Stereo: carriers on 0 and 1, modulators on 2 and 3; an unwired pair is silent.
TEST(EffectsRing, StereoPairsAndNonFiniteSamplesReadAsZero) {
    auto sig = [](int p, int64_t f) {
        if (p == 0) return 0.5f;
        if (p == 2) return (f % 7 == 3) ? kNaN : ((f % 11 == 5) ? kInf : -0.5f);
        return 0.0f;
    };
    EffectRig r(48000.0f, kRing, 4, 2, sig, {{1, 1.0f}});
    const auto out = r.run_all(1000, 128);
    for (int i = 0; i < 1000; ++i) {
        const bool bad = (i % 7 == 3) || (i % 11 == 5);
        ASSERT_EQ(out[0][static_cast<size_t>(i)], bad ? 0.0f : -0.25f) << i;
        ASSERT_EQ(out[1][static_cast<size_t>(i)], 0.0f) << i;
    }
}

// ---- Auto Pan -----------------------------------------------------------------

TEST(EffectsAutoPan, DepthZeroMixOneIsTheCentreGainOnBothSides) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r(sr, kAutoPan, 1, 2, wobble, {{2, 0.0f}, {3, 1.0f}});
        r.fx->panic();
        const auto out = r.run_all(3000, 333);
        for (int64_t i = 0; i < 3000; ++i) {
            const float x = wobble(0, i);
            ASSERT_EQ(out[0][static_cast<size_t>(i)], 1.0f * (1.0f * x * 0.70710683f + 0.0f * x) + 0.0f * x) << i;
            ASSERT_EQ(out[1][static_cast<size_t>(i)], out[0][static_cast<size_t>(i)]) << i;
        }
    }
}

// Depth 1, Mix 1: a full sweep per cycle, starting at the centre and moving
// right first.
TEST(EffectsAutoPan, FullDepthSweepsToEachSide) {
    const float sr = 48000.0f;
    EffectRig r(sr, kAutoPan, 1, 2, [](int, int64_t) { return 1.0f; }, {{1, 4.0f}, {2, 1.0f}, {3, 1.0f}});
    r.fx->panic();
    const auto out = r.run_all(12000, 256);  // one cycle at 4 Hz
    EXPECT_NEAR(out[0][0], 0.70710683f, 1e-6f);
    EXPECT_GT(out[1][100], out[0][100]) << "moves right first";
    EXPECT_NEAR(out[1][3000], 1.0f, 1e-5f);
    EXPECT_NEAR(out[0][3000], 0.0f, 1e-5f);
    EXPECT_NEAR(out[0][9000], 1.0f, 1e-5f);
    EXPECT_NEAR(out[1][9000], 0.0f, 1e-5f);
    for (size_t i = 0; i < out[0].size(); ++i)
        ASSERT_NEAR(out[0][i] * out[0][i] + out[1][i] * out[1][i], 1.0f, 1e-5f) << "equal power at " << i;
}

// The oscillator runs on while bypassed; panic returns it to the centre only
// when the render thread takes the request at its next block.
TEST(EffectsAutoPan, OscillatorRunsWhileBypassedAndPanicIsDeferred) {
    const float sr = 48000.0f;
    EffectRig r(sr, kAutoPan, 1, 2, [](int, int64_t) { return 1.0f; }, {{0, 0.0f}, {1, 3.0f}});
    r.fx->panic();
    r.run(1000, 100);
    auto* pan = static_cast<AutoPanMod*>(r.fx);
    float want = 0.0f;
    for (int i = 0; i < 1000; ++i) {
        want += fx::kTwoPiF * 3.0f / sr;
        if (want >= fx::kTwoPiF) want -= fx::kTwoPiF;
    }
    EXPECT_FLOAT_EQ(pan->phase(), want);
    pan->panic();
    EXPECT_FLOAT_EQ(pan->phase(), want) << "panic itself leaves the state alone";
    r.run(1, 1);
    EXPECT_FLOAT_EQ(pan->phase(), fx::kTwoPiF * 3.0f / sr) << "reset at the block start, then one step";
}

// ---- All three: block size and non-finite input ---------------------------------

using FxCase = test::EffectCase;

const FxCase kCases[] = {
    {"LofiMono", kLofi, 2, 1, {{1, 5.5f}, {2, 3000.0f}, {3, 0.7f}}},
    {"LofiStereo", kLofi, 3, 2, {{4, 1.0f}, {1, 3.0f}, {2, 11000.0f}, {3, 1.0f}}},
    {"RingMono", kRing, 2, 1, {}},
    {"RingStereo", kRing, 4, 2, {{1, 1.0f}}},
    {"AutoPan", kAutoPan, 1, 2, {{1, 7.0f}, {2, 0.9f}, {3, 0.8f}}},
};

// Parameters change mid-run (so the smoothers glide across block borders);
// any block split gives the same samples.
TEST(EffectsAll, BlockSizeDoesNotChangeTheOutput) {
    for (const FxCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(test::block_size_independent(c, {1, 7, 64, 1000}));
    }
}

TEST(EffectsAll, NonFiniteInputGivesFiniteOutput) {
    for (float sr : kTestRates)
        for (const FxCase& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + " " + rate_name(sr));
            EXPECT_TRUE(test::finite_under_hostile_input(c, sr));
        }
}

// The flags the render reads, per type: polyphony, tail, and whether the
// first block after a whole-node sleep keeps the outputs it wrote.
TEST(EffectsAll, ModuleFlagsPerType) {
    struct Case {
        int type;
        bool poly, tail, keeps_outputs;
    } cases[] = {{41, true, true, true}, {39, true, false, true}, {169, false, false, false},
                 {77, true, true, true}, {259, true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<Module> m(create_tovra_node(c.type));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type_id, c.type);
        EXPECT_EQ(m->is_poly, c.poly);
        EXPECT_EQ(m->has_tail, c.tail);
        EXPECT_EQ(m->tail_ms, 8000.0f);
        EXPECT_EQ(m->skips_idle_voices, c.keeps_outputs);
        EXPECT_FALSE(m->is_anchor);
        EXPECT_FALSE(m->is_passive);
    }
}

// Non-finite parameter values are refused: sending NaN and infinities to
// every index leaves the output exactly as without them.
TEST(EffectsAll, NonFiniteParameterValuesAreRefused) {
    const struct {
        int type, inlets, outlets;
    } types[] = {{41, 3, 2}, {39, 4, 2}, {169, 1, 2}, {77, 3, 2}, {259, 4, 2}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.type);
        auto render = [&](bool hostile_params) {
            EffectRig r(48000.0f, t.type, t.inlets, t.outlets, wobble, {{3, 0.4f}, {5, 0.3f}});
            if (hostile_params)
                for (int i = -1; i < 20; ++i)
                    for (float v : {kNaN, kInf, -kInf}) r.h.param(EffectRig::kEffect, i, v);
            return r.run_all(2048, 512);
        };
        EXPECT_EQ(render(true), render(false));
    }
}

}  // namespace
}  // namespace tovra
