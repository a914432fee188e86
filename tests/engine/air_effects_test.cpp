// Air To Tape Nine, Air Glitch Shifter, Air Clear Coat and Air Take Care,
// driven through the block render at the four test rates: the noise each
// instance owns, the Power bypass and output guard they share, and one
// measured behaviour of each.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "effects_rig.h"
#include "modules/effects/air_clear_coat.h"
#include "modules/effects/air_glitch_shifter.h"
#include "modules/effects/air_take_care.h"
#include "modules/effects/air_to_tape_nine.h"
#include "spectrum_test_util.h"
#include "tests/support/engine/levels.h"

namespace tovra {
namespace {

using test::EffectRig;
using test::ScriptedSource;
using test::kTestRates;
using test::rate_name;
using test::wobble;

constexpr int kTakeCare = 345;
constexpr int kTape = 346;
constexpr int kGlitch = 347;
constexpr int kClearCoat = 348;
constexpr int kAllTypes[] = {kTape, kGlitch, kClearCoat, kTakeCare};

using Params = std::vector<std::pair<int, float>>;

// A stereo rig with the smoothers snapped to the parameters before the
// script starts.
struct AirRig : EffectRig {
    AirRig(float sr, int type, ScriptedSource::Signal s, const Params& params = {})
        : EffectRig(sr, type, 2, 2, std::move(s), params) {
        fx->panic();
    }
    air::AirPort& port() { return *static_cast<air::AirPort*>(fx); }
};

// Every class's seed state, saved and restored around a test that fixes them,
// so two instances can be made with the same noise.
class SeedScope {
public:
    SeedScope() : tt9_(g_tt9_fpd_state), gs_(g_gs_fpd_state), cc_(g_cc_fpd_state), tc_(g_tc_fpd_state) {}
    ~SeedScope() {
        g_tt9_fpd_state = tt9_;
        g_gs_fpd_state = gs_;
        g_cc_fpd_state = cc_;
        g_tc_fpd_state = tc_;
    }
    static void fix(uint64_t v) { g_tt9_fpd_state = g_gs_fpd_state = g_cc_fpd_state = g_tc_fpd_state = v; }

private:
    uint64_t tt9_, gs_, cc_, tc_;
};

// One rig at a time: the harness owns the one engine, so a rig's whole run
// happens before the next rig exists. With seed non-zero every class's seed
// state starts there, so two runs get the same noise.
test::Outlets render(float sr, int type, ScriptedSource::Signal s, const Params& params, int64_t total,
                     int block = 512, uint64_t seed = 0) {
    std::optional<SeedScope> seeds;
    if (seed) {
        seeds.emplace();
        SeedScope::fix(seed);
    }
    AirRig r(sr, type, std::move(s), params);
    return r.run_all(total, block);
}

ScriptedSource::Signal silence() {
    return [](int, int64_t) { return 0.0f; };
}
ScriptedSource::Signal sine(double hz, float sr, float amp = 0.5f) {
    return [hz, sr, amp](int, int64_t f) {
        return static_cast<float>(amp * std::sin(2.0 * M_PI * hz * static_cast<double>(f) / sr));
    };
}

using test::rms;

std::vector<float> tail(const std::vector<float>& x, size_t n) { return {x.end() - static_cast<long>(n), x.end()}; }

// ---- shared -----------------------------------------------------------------

TEST(AirPorts, SeedDrawSkipsSmallUpperHalvesAndAlwaysAdvances) {
    uint64_t s = 0;  // the first step gives the increment, whose upper half is large
    const uint32_t first = air::draw_seed(s);
    EXPECT_EQ(first, static_cast<uint32_t>(1442695040888963407ULL >> 32));
    // A state whose next step has a small upper half is stepped again.
    uint64_t t = 0;
    for (uint64_t probe = 1; probe < 4000000; ++probe) {
        const uint64_t next = probe * 6364136223846793005ULL + 1442695040888963407ULL;
        if ((next >> 32) < 16386) {
            t = probe;
            break;
        }
    }
    ASSERT_NE(t, 0u) << "no small upper half found near 0";
    uint64_t u = t;
    EXPECT_GE(air::draw_seed(u), 16386u);
    EXPECT_NE(u, t * 6364136223846793005ULL + 1442695040888963407ULL);
}

// The dither's exponent and power of two agree with frexp and ldexp over the
// whole float range, zero, subnormals, infinities and NaN included.
TEST(AirPorts, DitherScaleMatchesFrexpAndLdexp) {
    const float specials[] = {0.0f, -0.0f, 1e-45f, -3e-39f, 1.17549435e-38f, 0.5f, 1.0f, -1.0f, 3.4e38f,
                              std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    std::vector<double> xs(std::begin(specials), std::end(specials));
    for (double v = 1e-44; v < 1e38; v *= 1.37) {
        xs.push_back(v);
        xs.push_back(-v * 1.01);
    }
    for (double x : xs) {
        int e = 0;
        std::frexp(static_cast<float>(x), &e);
        ASSERT_EQ(air::frexp_exponent(x), e) << x;
        ASSERT_EQ(air::pow2_int(e + 62), std::ldexp(1.0, e + 62)) << x;
    }
}

// Two machines made one after the other carry different noise; silence in
// leaves a non-zero output far below -100 dBFS.
TEST(AirPorts, EachInstanceOwnsItsNoiseAndSilenceLeavesOnlyTheLastBit) {
    for (float sr : kTestRates) {
        for (int type : kAllTypes) {
            SCOPED_TRACE(rate_name(sr) + " type " + std::to_string(type));
            // Made one after the other, the second draws the next seeds.
            const auto oa = render(sr, type, silence(), {}, 4096);
            const auto ob = render(sr, type, silence(), {}, 4096);
            for (int ch = 0; ch < 2; ++ch) {
                const double level = rms(oa[ch]);
                EXPECT_GT(level, 0.0);
                EXPECT_LT(20.0 * std::log10(level), -100.0);
                EXPECT_LT(test::peak_abs(oa[ch], 0, 4096), 1e-5f);
                EXPECT_NE(oa[ch], ob[ch]);
            }
            EXPECT_NE(oa[0], oa[1]) << "left and right draw their own seeds";
        }
    }
}

// Power 0: once faded, the summed input comes back exactly, and the core is
// empty when Power returns.
TEST(AirPorts, PowerOffPassesTheInputExactly) {
    for (float sr : kTestRates) {
        for (int type : kAllTypes) {
            SCOPED_TRACE(rate_name(sr) + " type " + std::to_string(type));
            AirRig r(sr, type, [](int p, int64_t f) { return wobble(p, f); });
            r.run_all(2048, 256);
            r.h.param(EffectRig::kEffect, 0, 0.0f);
            const int fade = static_cast<int>(sr * 0.2f);
            const auto out = r.run_all(fade + 4096, 256);
            EXPECT_LT(r.port().power_level(), fx::kPowerSilentLevel);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = fade; i < fade + 4096; ++i)
                    ASSERT_EQ(out[ch][static_cast<size_t>(i)], wobble(ch, 2048 + i)) << "frame " << i;
        }
    }
}

// A result beyond +-50 passes that frame's dry sample and leaves a fresh
// core. Clear Coat at full dry trips on every frame of a loud burst and
// afterwards sounds like a new node fed the same signal; Take Care (dry only)
// trips too, and its reset step, gain and wet values hold for the rest of the
// block, so one-frame blocks make every burst frame trip.
TEST(AirPorts, RunawayResultPassesDryAndRestartsTheCore) {
    static constexpr int kBurst = 1024;
    auto burst = [](int p, int64_t f) { return f < kBurst ? 100.0f : wobble(p, f); };
    auto after = [](int p, int64_t f) { return wobble(p, f + kBurst); };
    auto every_frame_trips = [](AirRig& r, int block) {
        const int64_t before = r.port().guard_trips();
        const auto o = r.run_all(kBurst, block);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < kBurst; ++i) ASSERT_EQ(o[ch][static_cast<size_t>(i)], 100.0f) << i;
        EXPECT_EQ(r.port().guard_trips() - before, kBurst);
    };
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        const Params cc = {{1, 3.0f}, {2, 0.5f}};
        test::Outlets a;
        {
            SeedScope seeds;
            SeedScope::fix(0x1234);
            AirRig hit(sr, kClearCoat, burst, cc);
            every_frame_trips(hit, 256);
            const CcImpl& core = static_cast<AirClearCoat*>(hit.fx)->core();
            EXPECT_EQ(core.room, -1) << "cleared: the room loads again at the next block";
            EXPECT_EQ(core.feedback_l[0], 0.0);
            a = hit.run_all(8192, 256);
        }
        const auto b = render(sr, kClearCoat, after, cc, 8192, 256, 0x1234);
        for (int ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < a[ch].size(); ++i) ASSERT_NEAR(a[ch][i], b[ch][i], 1e-6f) << i;

        AirRig tc(sr, kTakeCare, burst, {{8, 0.0f}});
        tc.run_all(256, 256);  // the wet amount glides to 0 across a block
        tc.source->rewind();
        every_frame_trips(tc, 1);
        const TcImpl& core = static_cast<AirTakeCare*>(tc.fx)->core();
        EXPECT_EQ(core.delay_len, 8192);
        EXPECT_EQ(core.wet_new, 1.0);
        EXPECT_EQ(core.fb[0], 0.0);
    }
}

// panic() only leaves a request: the core changes at the next block.
TEST(AirPorts, PanicIsCarriedOutAtTheNextBlock) {
    for (int type : kAllTypes) {
        SCOPED_TRACE(type);
        AirRig r(48000.0f, type, [](int p, int64_t f) { return wobble(p, f); });
        r.run_all(4096, 512);
        auto state = [&]() -> double {
            switch (type) {
                case kTape: return static_cast<AirToTapeNine*>(r.fx)->stages().hysteresis[0];
                case kGlitch: return static_cast<AirGlitchShifter*>(r.fx)->core().write_pos;
                case kClearCoat: return static_cast<AirClearCoat*>(r.fx)->core().feedback_l[0];
                default: return static_cast<AirTakeCare*>(r.fx)->core().delay_len;
            }
        };
        const double before = state();
        ASSERT_NE(before, type == kTakeCare ? 8192.0 : 0.0);
        r.fx->panic();
        EXPECT_EQ(state(), before) << "nothing moves on the application thread";
        r.h.param(EffectRig::kEffect, 0, 0.0f);
        r.fx->panic();  // the snap takes Power straight to 0: the next block bypasses
        r.run_all(1, 1);
        switch (type) {
            case kTape: EXPECT_EQ(state(), 0.0); break;
            case kGlitch: EXPECT_EQ(state(), 0.0); break;
            case kClearCoat: EXPECT_EQ(state(), 0.0); break;
            default: EXPECT_EQ(state(), 8192.0); break;
        }
    }
}

// Hostile inputs and extreme settings at every rate: finite output (the
// sanitizer build checks every index against its buffer).
TEST(AirPorts, ExtremeSettingsAndHostileInputsStayFinite) {
    struct Case {
        int type;
        std::vector<Params> steps;  // applied one after another
    } cases[] = {
        {kTape, {{{1, 1.0f}, {4, 1.0f}, {5, 1.0f}, {6, 0.0f}, {7, 1.0f}, {8, 1.0f}, {9, 1.0f}},
                 {{1, 0.0f}, {4, 0.0f}, {6, 1.0f}, {7, 0.0f}, {3, 0.0f}},
                 {{3, 1.0f}, {2, 0.0f}, {4, 1.0f}, {6, 0.2f}}}},
        {kGlitch, {{{1, 1.0f}, {3, 1.0f}, {4, 1.0f}, {5, 1.0f}},
                   {{1, 0.0f}, {2, 0.0f}, {3, 0.0f}},
                   {{1, 1.0f}, {2, 1.0f}, {3, 0.7f}, {4, 1.0f}},
                   {{1, 0.0f}, {2, 0.5f}, {3, 0.0f}},  // the tap drifts far behind ...
                   {{3, 1.0f}}}},                      // ... then the ring shrinks under it
        {kClearCoat, {{{1, 0.0f}, {2, 1.0f}}, {{1, 16.0f}}, {{1, 99.0f}, {2, 0.5f}}, {{1, 7.0f}}}},
        {kTakeCare, {{{1, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}, {5, 0.0f}, {6, 1.0f}},
                     {{5, 1.0f}, {6, 0.0f}},
                     {{5, 0.75f}, {6, 0.3f}, {8, 0.5f}}}},
    };
    for (float sr : kTestRates) {
        for (const Case& c : cases) {
            SCOPED_TRACE(rate_name(sr) + " type " + std::to_string(c.type));
            AirRig r(sr, c.type, test::hostile(37, 3.0f));
            for (const Params& step : c.steps) {
                for (const auto& [i, v] : step) r.h.param(EffectRig::kEffect, i, v);
                const auto out = r.run_all(static_cast<int64_t>(sr * 0.4f), 509);
                ASSERT_TRUE(test::all_finite(out[0]));
                ASSERT_TRUE(test::all_finite(out[1]));
            }
        }
    }
}

// ---- Air To Tape Nine -------------------------------------------------------

TEST(AirTape, GeometryFollowsTheRate) {
    struct Case {
        float sr;
        int spacing, chain;
    } cases[] = {{44100.0f, 1, 2}, {48000.0f, 1, 2}, {88200.0f, 2, 4}, {96000.0f, 2, 4},
                 {176400.0f, 4, 8}, {192000.0f, 4, 8}, {705600.0f, 16, 32}};
    for (const Case& c : cases) {
        const tape::Geometry g = tape::Geometry::at(c.sr);
        EXPECT_EQ(g.spacing, c.spacing) << c.sr;
        EXPECT_EQ(g.chain, c.chain) << c.sr;
    }
}

// From 705.6 kHz the darkening chain starts at 32 and the clip spacing is
// 16, its largest: every history and slew entry stays in bounds (the
// sanitizer build checks), and the output stays finite and clipped.
TEST(AirTape, LargestChainAndSpacingAtVeryHighRates) {
    for (float sr : {705600.0f, 768000.0f}) {
        SCOPED_TRACE(rate_name(sr));
        const tape::Geometry g = tape::Geometry::at(sr);
        EXPECT_EQ(g.chain, 32);
        EXPECT_EQ(g.spacing, 16);
        AirRig r(sr, kTape, test::hostile(29, 4.0f), {{4, 1.0f}, {6, 0.9f}});
        const auto out = r.run_all(static_cast<int64_t>(sr * 0.05f), 4096);
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_TRUE(test::all_finite(out[ch]));
            EXPECT_LE(test::peak_abs(out[ch], 0, static_cast<int64_t>(out[ch].size())), 0.9400001f);
        }
    }
}

// At the defaults the machine is near unity at 1 kHz, and the head bump
// lifts its 69 Hz band.
TEST(AirTape, DefaultsPassTheSignalAndHeadBumpLiftsTheLows) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        const int n = static_cast<int>(sr);
        AirRig mid(sr, kTape, sine(1000.0, sr, 0.25f));
        const auto m = mid.run(n, 512);
        const double gain_db = 20.0 * std::log10(rms(m, n / 2) / (0.25 / std::sqrt(2.0)));
        EXPECT_NEAR(gain_db, 0.0, 2.0);
        EXPECT_NEAR(test::peak_frequency(tail(m, 16384), sr), 1000.0, 5.0);

        const double lf = rms(render(sr, kTape, sine(68.75, sr, 0.1f), {{7, 0.0f}}, n)[0], n / 2);
        const double lb = rms(render(sr, kTape, sine(68.75, sr, 0.1f), {{7, 1.0f}}, n)[0], n / 2);
        EXPECT_GT(20.0 * std::log10(lb / lf), 3.0);
    }
}

// Flutter 0 stops the transport; otherwise the write position moves.
TEST(AirTape, FlutterZeroHoldsTheTransport) {
    {
        AirRig still(48000.0f, kTape, [](int p, int64_t f) { return wobble(p, f); }, {{4, 0.0f}});
        still.run_all(2000, 500);
        const tape::Stages& s = static_cast<AirToTapeNine*>(still.fx)->stages();
        EXPECT_EQ(s.write_pos, 0);
        EXPECT_EQ(s.sweep[0], M_PI);
        EXPECT_EQ(s.next_max[1], 0.5);
    }
    AirRig moving(48000.0f, kTape, [](int p, int64_t f) { return wobble(p, f); });
    moving.run_all(2000, 500);
    const int32_t at = static_cast<AirToTapeNine*>(moving.fx)->stages().write_pos;
    moving.run_all(7, 7);
    EXPECT_NE(static_cast<AirToTapeNine*>(moving.fx)->stages().write_pos, at);
}

// A steady input far above the clip knee: the slew-tracked clip holds the
// output within 0.94 (plus the last-bit dither).
TEST(AirTape, HotInputIsHeldWithinTheClip) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        AirRig r(sr, kTape, sine(220.0, sr, 8.0f), {{9, 1.0f}, {7, 0.0f}});
        const auto out = r.run_all(static_cast<int64_t>(sr * 0.5f), 512);
        EXPECT_EQ(r.port().guard_trips(), 0);
        for (int ch = 0; ch < 2; ++ch) EXPECT_LE(test::peak_abs(out[ch], 0, static_cast<int64_t>(out[ch].size())), 0.9400001f);
    }
}

// ---- Air Glitch Shifter -----------------------------------------------------

TEST(AirGlitch, SpeedAndWidthMapping) {
    EXPECT_EQ(AirGlitchShifter::speed_for(0.5f, 0.5f), 0.0);
    EXPECT_EQ(AirGlitchShifter::speed_for(1.0f, 0.5f), 1.0);
    EXPECT_EQ(AirGlitchShifter::speed_for(0.0f, 0.5f), -0.5);
    EXPECT_EQ(AirGlitchShifter::speed_for(0.5f, 0.0f), -0.5);
    EXPECT_EQ(AirGlitchShifter::width_for(0.0f), 65536);
    EXPECT_EQ(AirGlitchShifter::width_for(1.0f), 6);
}

// Dry/Wet 1: Note 1 plays a 440 Hz sine back mainly an octave up, Note 0 an
// octave down.
TEST(AirGlitch, NoteShiftsByAnOctave) {
    for (float sr : kTestRates) {
        for (const auto& [note, want] : {std::pair<float, double>{1.0f, 880.0}, {0.0f, 220.0}}) {
            SCOPED_TRACE(rate_name(sr) + " note " + std::to_string(note));
            AirRig r(sr, kGlitch, sine(440.0, sr), {{1, note}, {5, 1.0f}});
            const int n = static_cast<int>(sr * 1.5f);
            const auto out = r.run(n, 512);
            const std::vector<float> last = tail(out, static_cast<size_t>(sr) & ~size_t{1023});
            EXPECT_NEAR(test::peak_frequency(last, sr, 100.0), want, want * 0.02);
            EXPECT_GT(rms(last), 0.1);
        }
    }
}

// Tighten 1 is a six-sample ring that splices every few samples, and a
// moving Tighten empties the crossing logs.
TEST(AirGlitch, TightenOneSplicesConstantlyAndChangesEmptyTheLogs) {
    AirRig r(48000.0f, kGlitch, sine(440.0, 48000.0f), {{3, 1.0f}, {1, 1.0f}, {5, 1.0f}});
    const auto out = r.run_all(48000, 512);
    EXPECT_TRUE(test::all_finite(out[0]));
    const GsImpl& core = static_cast<AirGlitchShifter*>(r.fx)->core();
    EXPECT_EQ(core.last_width, 6);
    EXPECT_LE(core.write_pos, 6);
    EXPECT_LE(core.ch[0].cross_count, 256);
    EXPECT_GT(rms(out[0]), 0.05);
}

// ---- Air Clear Coat ---------------------------------------------------------

// Dry/Wet 0.5 is full dry plus full wet: against Dry/Wet 1 on the same noise
// the difference is the input.
TEST(AirClearCoat, HalfMixIsFullDryPlusFullWet) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        auto w = [](int p, int64_t f) { return wobble(p, f); };
        const auto a = render(sr, kClearCoat, w, {{1, 5.0f}, {2, 0.5f}}, 8192, 512, 99);
        const auto b = render(sr, kClearCoat, w, {{1, 5.0f}, {2, 1.0f}}, 8192, 512, 99);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 8192; ++i)
                ASSERT_NEAR(a[ch][static_cast<size_t>(i)] - b[ch][static_cast<size_t>(i)], wobble(ch, i), 2e-6f) << i;
        EXPECT_GT(rms(b[0], 4096), 0.01) << "the wet path sounds";
    }
}

// The network steps once every floor(sr / 44100) samples (1 to 4), so a
// room's first echo arrives proportionally later in samples.
TEST(AirClearCoat, UndersampledNetworkAtHighRates) {
    auto first_echo = [](float sr) {
        // Four samples long: the network reads its input only when it steps.
        AirRig r(sr, kClearCoat, [](int, int64_t f) { return f < 4 ? 1.0f : 0.0f; }, {{1, 0.0f}, {2, 1.0f}});
        const CcImpl& core = static_cast<AirClearCoat*>(r.fx)->core();
        const int64_t before = core.steps;
        const auto out = r.run(8192, 512);
        EXPECT_EQ(core.steps - before, 8192 / std::min(4, std::max(1, static_cast<int>(sr / 44100.0f)))) << sr;
        for (size_t i = 0; i < out.size(); ++i)
            if (std::fabs(out[i]) > 1e-4f) return static_cast<int64_t>(i);
        return int64_t{-1};
    };
    const int64_t base = first_echo(44100.0f);
    ASSERT_GT(base, 10);
    EXPECT_EQ(first_echo(48000.0f), base);
    EXPECT_NEAR(first_echo(96000.0f), 2 * base, 3);
    EXPECT_NEAR(first_echo(192000.0f), 4 * base, 5);
}

// A new Select cuts the tail at the next block; the same Select again
// changes nothing.
TEST(AirClearCoat, SelectChangeCutsTheTailAndTheSameValueDoesNothing) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        auto burst = [](int p, int64_t f) { return f < 2048 ? wobble(p, f) : 0.0f; };
        // The second half of a run whose Select is set to `next` at its middle.
        auto second_half = [&](float next) {
            SeedScope seeds;
            SeedScope::fix(7);
            AirRig r(sr, kClearCoat, burst, {{1, 16.0f}, {2, 1.0f}});
            r.run_all(4096, 512);
            if (next >= 0.0f) r.h.param(EffectRig::kEffect, 1, next);
            const auto out = r.run_all(4096, 512);
            EXPECT_EQ(static_cast<AirClearCoat*>(r.fx)->core().room, next == 3.0f ? 3 : 16);
            return out;
        };
        const auto p = second_half(-1.0f), s = second_half(16.2f), c = second_half(3.0f);
        EXPECT_EQ(p, s);
        EXPECT_GT(rms(p[0]), 1e-3);
        // What is left comes back from the kept regeneration values alone.
        EXPECT_LT(rms(c[0]), rms(p[0]) * 0.05) << "the lines were emptied";
    }
}

// ---- Air Take Care ----------------------------------------------------------

// Derez 0.5 at 44.1 kHz: a tick on every second sample; at 88.2 and 96 kHz
// every third.
TEST(AirTakeCare, DerezHalfTicksEverySecondSample) {
    struct Case {
        float sr;
        int every;
    } cases[] = {{44100.0f, 2}, {48000.0f, 2}, {88200.0f, 3}, {96000.0f, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(rate_name(c.sr));
        AirRig r(c.sr, kTakeCare, [](int p, int64_t f) { return wobble(p, f); }, {{5, 0.5f}});
        r.run_all(1024, 256);  // the block steps settle from the reset value
        auto* tc = static_cast<AirTakeCare*>(r.fx);
        std::vector<int> pattern;
        int64_t last = tc->ticks();
        for (int i = 0; i < 12; ++i) {
            r.run_all(1, 1);
            pattern.push_back(static_cast<int>(tc->ticks() - last));
            last = tc->ticks();
        }
        int ticks = 0;
        for (int i = 0; i < 12; ++i) ticks += pattern[static_cast<size_t>(i)];
        EXPECT_EQ(ticks, 12 / c.every);
        for (int i = c.every; i < 12; ++i) EXPECT_EQ(pattern[static_cast<size_t>(i)], pattern[static_cast<size_t>(i - c.every)]);
    }
}

// A reset clears every slot the lines have written, up to the longest
// length reached since the last one.
TEST(AirTakeCare, ResetClearsEverySlotWritten) {
    for (float buffer : {1.0f, 0.0f}) {
        SCOPED_TRACE(buffer);
        AirRig r(48000.0f, kTakeCare, [](int p, int64_t f) { return wobble(p, f); }, {{6, buffer}, {3, 1.0f}});
        r.run_all(60000, 4096);  // 30000 ticks: the length glides from 8192 to its target
        const TcImpl& core = static_cast<AirTakeCare*>(r.fx)->core();
        EXPECT_EQ(core.delay_len, buffer > 0.5f ? 32766 : 256);
        r.h.param(EffectRig::kEffect, 0, 0.0f);
        r.fx->panic();
        r.run_all(1, 1);
        for (const auto& line : core.lines)
            for (double v : line) ASSERT_EQ(v, 0.0);
        EXPECT_EQ(core.delay_len, 8192);
        EXPECT_EQ(core.used_len, 8192);
    }
}

// Dry/Wet 0: the dry input plus the dither noise only.
TEST(AirTakeCare, DryOnlyIsTheInputPlusDither) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        AirRig r(sr, kTakeCare, [](int p, int64_t f) { return wobble(p, f); }, {{8, 0.0f}});
        r.run_all(1024, 256);  // the wet amount glides across the first block
        const auto out = r.run_all(4096, 256);
        int differ = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 4096; ++i) {
                const float want = wobble(ch, 1024 + i);
                const float got = out[ch][static_cast<size_t>(i)];
                ASSERT_NEAR(got, want, std::fabs(want) * 1e-6f + 1e-12f) << i;
                differ += got != want;
            }
        EXPECT_GT(differ, 0) << "the dither is there";
    }
}

// Modulated lines decorrelate a mono input into two different outputs with a
// wet level near the input's.
TEST(AirTakeCare, MonoInputComesBackAsADecorrelatedPair) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        AirRig r(sr, kTakeCare, [sr](int, int64_t f) { return sine(330.0, sr)(0, f); }, {{8, 1.0f}});
        const auto out = r.run_all(static_cast<int64_t>(sr), 512);
        const size_t from = out[0].size() / 2;
        double lr = 0.0, ll = 0.0, rr = 0.0;
        for (size_t i = from; i < out[0].size(); ++i) {
            lr += static_cast<double>(out[0][i]) * out[1][i];
            ll += static_cast<double>(out[0][i]) * out[0][i];
            rr += static_cast<double>(out[1][i]) * out[1][i];
        }
        EXPECT_GT(rms(out[0], from), 0.01);
        EXPECT_LT(std::fabs(lr) / std::sqrt(ll * rr), 0.95);
    }
}

}  // namespace
}  // namespace tovra
