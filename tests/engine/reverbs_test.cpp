// Tovra Reverb through the block render: impulse responses and decay times of
// the five algorithms, the frozen algorithm on a Mode switch, stereo paths,
// the Power bypass and its line flush, the output guard, the deferred panic,
// block-size independence and non-finite input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "effects_rig.h"
#include "modules/reverbs/tovra_reverb.h"

namespace tovra {
namespace {

using test::EffectRig;
using test::kTestRates;
using test::rate_name;
using Params = std::vector<std::pair<int, float>>;

constexpr int kReverb = 287;
constexpr int kPower = 0, kMode = 1, kSpringType = 20;
// The Mix index of each algorithm, by Mode.
constexpr int kMixIndex[5] = {17, 33, 19, 23, 34};
const char* const kModeNames[5] = {"Horizon", "Tovra", "Plate", "Spring", "Zimmer"};

EffectRig make(float sr, int mode, test::ScriptedSource::Signal s, Params extra = {}) {
    Params p = {{kMode, static_cast<float>(mode)}, {kMixIndex[mode], 1.0f}};
    p.insert(p.end(), extra.begin(), extra.end());
    EffectRig r(sr, kReverb, 2, 2, std::move(s), p);
    r.fx->panic();  // the smoothers start at their targets
    return r;
}

TovraReverbStereo* reverb_of(EffectRig& r) { return static_cast<TovraReverbStereo*>(r.fx); }

// A click on both inputs at frame `at`.
test::ScriptedSource::Signal stereo_click(int64_t at) {
    return [at](int, int64_t f) { return f == at ? 1.0f : 0.0f; };
}

// Both outputs of a further run after those of the runs before.
void append(std::vector<std::vector<float>>& out, const std::vector<std::vector<float>>& part) {
    for (int ch = 0; ch < 2; ++ch) out[ch].insert(out[ch].end(), part[ch].begin(), part[ch].end());
}

// Energy of consecutive 10 ms windows.
std::vector<double> window_energy(const std::vector<float>& x, float sr) {
    const size_t w = static_cast<size_t>(sr / 100.0f);
    std::vector<double> e;
    for (size_t i = 0; i + w <= x.size(); i += w) {
        double s = 0.0;
        for (size_t j = i; j < i + w; ++j) s += static_cast<double>(x[j]) * x[j];
        e.push_back(s);
    }
    return e;
}

// Seconds from the loudest 10 ms window until the energy stays 30 dB below
// it, times two: a T60 estimate. Negative when it never gets there.
double decay_time(const std::vector<float>& x, float sr) {
    const std::vector<double> e = window_energy(x, sr);
    size_t peak = 0;
    for (size_t i = 0; i < e.size(); ++i)
        if (e[i] > e[peak]) peak = i;
    const double floor = e[peak] * 1e-3;
    size_t last_above = peak;
    for (size_t i = peak; i < e.size(); ++i)
        if (e[i] > floor) last_above = i;
    if (last_above + 1 >= e.size()) return -1.0;
    return 2.0 * static_cast<double>(last_above + 1 - peak) * 0.01;
}

int64_t first_nonzero(const std::vector<float>& x) {
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != 0.0f) return static_cast<int64_t>(i);
    return -1;
}

// ---------------------------------------------------------------------------

// Spring: the wet output of a click begins exactly one loop delay later
// (base x (Tension + 0.5) ms); the right loop is 3 % longer. Long at
// Tension 1 keeps its time at 192 kHz (31,680 samples).
TEST(ReverbsSpring, ImpulseArrivesAfterTheLoopDelay) {
    struct Case {
        int type;
        float tension;
        double base_ms;
    };
    const Case cases[] = {{0, 0.5f, 70.0}, {1, 0.0f, 90.0}, {2, 1.0f, 110.0}};
    for (float sr : kTestRates) {
        for (const Case& c : cases) {
            SCOPED_TRACE(rate_name(sr) + " type " + std::to_string(c.type));
            const int64_t at = 64;
            EffectRig r = make(sr, 3, stereo_click(at), {{kSpringType, static_cast<float>(c.type)}, {5, c.tension}});
            const float dist = static_cast<float>(c.base_ms) * 0.001f * sr * (c.tension + 0.5f);
            const float limit = 16000.0f * std::max(1.0f, sr / 96000.0f);
            const auto out = r.run_all(at + static_cast<int64_t>(1.1f * limit) + 200, 1024);
            // A fractional distance already mixes in the sample one newer.
            const int64_t want_l = static_cast<int64_t>(std::floor(std::min(dist, limit)));
            EXPECT_EQ(first_nonzero(out[0]), at + want_l);
            const int64_t want_r = static_cast<int64_t>(std::floor(std::min(1.03f * dist, limit)));
            EXPECT_NEAR(static_cast<double>(first_nonzero(out[1])), static_cast<double>(at + want_r), 1.0);
            EXPECT_TRUE(test::all_finite(out[0]) && test::all_finite(out[1]));
            EXPECT_EQ(reverb_of(r)->guard_trips(), 0);
        }
    }
}

// Guitar at 48 kHz, Tension 0.5, Mix 1: nothing before sample 3,360 on the left.
TEST(ReverbsSpring, GuitarAt48kHzIsSilentBefore3360) {
    EffectRig r = make(48000.0f, 3, stereo_click(0));
    const auto out = r.run(8000, 512, 0);
    EXPECT_EQ(first_nonzero(out), 3360);
    EXPECT_GT(test::peak_abs(out, 3360, 8000), 1e-3f);
}

// A Type change while a tail rings continues the tail through the new stages.
TEST(ReverbsSpring, TypeChangeKeepsTheTail) {
    const float sr = 48000.0f;
    EffectRig r = make(sr, 3, stereo_click(0), {{kSpringType, 2.0f}, {15, 1.0f}});
    r.run(24000, 512);
    r.h.param(EffectRig::kEffect, kSpringType, 0.0f);
    const auto out = r.run(12000, 512, 0);
    EXPECT_EQ(reverb_of(r)->spring_type(), 0);
    EXPECT_GT(test::peak_abs(out, 0, 12000), 1e-4f);
    EXPECT_TRUE(test::all_finite(out));
}

// Every algorithm: a click rings into a tail that decays; a higher Decay
// rings measurably longer. Horizon at Decay 1 never rises above its early peak.
TEST(ReverbsDecay, TailsDecayAndDecayLengthensThem) {
    struct Case {
        int mode;
        int decay_index;
        float low, high;
        float seconds;
    };
    const Case cases[] = {
        {0, 7, 0.0f, 1.0f, 6.0f}, {1, 13, 0.0f, 0.8f, 8.0f}, {2, 9, 0.0f, 1.0f, 4.0f},
        {3, 15, 0.0f, 1.0f, 4.0f}, {4, 16, 0.0f, 1.0f, 6.0f},
    };
    const float sr = 48000.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(kModeNames[c.mode]);
        double t[2];
        for (int k = 0; k < 2; ++k) {
            EffectRig r = make(sr, c.mode, stereo_click(0), {{c.decay_index, k == 0 ? c.low : c.high}});
            const auto out = r.run(static_cast<int64_t>(c.seconds * sr), 4096, 0);
            EXPECT_TRUE(test::all_finite(out));
            t[k] = decay_time(out, sr);
            EXPECT_GT(t[k], 0.0) << "the tail falls 30 dB within " << c.seconds << " s";
        }
        EXPECT_GT(t[1], 1.5 * t[0]) << "decay times " << t[0] << " s and " << t[1] << " s";
        std::printf("%s: T60 %.2f s at Decay %.2f, %.2f s at Decay %.2f\n", kModeNames[c.mode], t[0], c.low, t[1],
                    c.high);
    }
}

TEST(ReverbsDecay, HorizonAtDecay1NeverRisesAboveItsEarlyPeak) {
    for (float sr : {48000.0f, 192000.0f}) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r = make(sr, 0, stereo_click(0), {{7, 1.0f}});
        const auto out = r.run_all(static_cast<int64_t>(4 * 48000), 4096);
        for (int ch = 0; ch < 2; ++ch) {
            const float early = test::peak_abs(out[ch], 0, 12000);
            EXPECT_GT(early, 0.01f);
            EXPECT_LE(test::peak_abs(out[ch], 12000, static_cast<int64_t>(out[ch].size())), early);
            const auto e = window_energy(out[ch], 48000.0f);
            EXPECT_LT(e.back(), 1e-3 * *std::max_element(e.begin(), e.end())) << "the tail decays";
        }
    }
}

// Mode 0 -> 1 -> 0 a second apart: the Horizon left behind is frozen and,
// on return, continues exactly where it stopped.
TEST(ReverbsModes, LeftAlgorithmIsFrozenAndResumes) {
    const float sr = 48000.0f;
    const int64_t block = 480;
    const int64_t before = 10 * block, away = 100 * block, after = 20 * block;
    auto src = stereo_click(0);
    EffectRig ref = make(sr, 0, src, {{7, 0.9f}});
    const auto want = ref.run_all(before + after, block);

    EffectRig r = make(sr, 0, src, {{7, 0.9f}});
    const auto a = r.run_all(before, block);
    r.h.param(EffectRig::kEffect, kMode, 1.0f);
    const auto mid = r.run_all(away, block);
    r.h.param(EffectRig::kEffect, kMode, 0.0f);
    const auto b = r.run_all(after, block);
    EXPECT_EQ(test::peak_abs(mid[0], 0, away), 0.0f) << "Tovra had no input";
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<float> got = a[ch];
        got.insert(got.end(), b[ch].begin(), b[ch].end());
        EXPECT_EQ(got, want[ch]) << "channel " << ch;
    }
    EXPECT_GT(test::peak_abs(b[0], 0, after), 1e-3f) << "the tail rings on";
}

TEST(ReverbsModes, ModeAndTypeAreTruncatedAndClamped) {
    EffectRig r = make(48000.0f, 0, test::wobble);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.fx) % 32, 0u) << "created 32-byte aligned";
    TovraReverbStereo m;
    const std::pair<float, int> modes[] = {{7.0f, 4}, {-3.0f, 0}, {2.9f, 2}, {std::nanf(""), 0}, {1e30f, 4}};
    for (auto [v, want] : modes) {
        m.set_param(kMode, v);
        EXPECT_EQ(m.mode(), want) << v;
    }
    const std::pair<float, int> types[] = {{5.0f, 2}, {-1.0f, 0}, {1.7f, 1}, {std::nanf(""), 0}};
    for (auto [v, want] : types) {
        m.set_param(kSpringType, v);
        EXPECT_EQ(m.spring_type(), want) << v;
    }
}

// Stereo: the Plate's left input reaches the left output first and the right
// only through the other tank line; Tovra's tails differ left and right for
// the same input.
TEST(ReverbsStereo, PathsAndDecorrelation) {
    const float sr = 48000.0f;
    {
        EffectRig r = make(sr, 2, test::click_at(0, 0));
        const auto out = r.run_all(20000, 512);
        const int64_t l = first_nonzero(out[0]);
        const int64_t rr = first_nonzero(out[1]);
        ASSERT_GE(l, 0);
        ASSERT_GE(rr, 0);
        EXPECT_LT(l, rr);
    }
    {
        EffectRig r = make(sr, 1, stereo_click(0));
        const auto out = r.run_all(24000, 512);
        double diff = 0.0, energy = 0.0;
        for (size_t i = 0; i < out[0].size(); ++i) {
            diff += std::fabs(out[0][i] - out[1][i]);
            energy += std::fabs(out[0][i]);
        }
        EXPECT_GT(energy, 0.0);
        EXPECT_GT(diff, 0.2 * energy);
    }
}

// Mix 0: the dry input exactly, although the network runs.
TEST(ReverbsStereo, MixZeroIsDry) {
    for (int mode = 0; mode < 5; ++mode) {
        SCOPED_TRACE(kModeNames[mode]);
        EffectRig r(48000.0f, kReverb, 2, 2, test::wobble, {{kMode, static_cast<float>(mode)}, {kMixIndex[mode], 0.0f}});
        r.fx->panic();
        const auto out = r.run_all(4800, 480);
        for (int ch = 0; ch < 2; ++ch)
            for (int64_t i = 0; i < 4800; ++i) ASSERT_EQ(out[ch][i], test::wobble(ch, i)) << i;
    }
}

// Power 0 from construction: about 104 ms of glide at every rate, then the
// summed input exactly on both outputs.
TEST(ReverbsPower, PowerOffGlidesThenCopiesTheInput) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r(sr, kReverb, 2, 2, test::wobble, {{kPower, 0.0f}, {17, 1.0f}});
        const int64_t n = static_cast<int64_t>(0.2f * sr);
        const auto out = r.run_all(n, 256);
        int64_t last_diff = -1;
        for (int ch = 0; ch < 2; ++ch)
            for (int64_t i = 0; i < n; ++i)
                if (out[ch][i] != test::wobble(ch, i)) last_diff = std::max(last_diff, i);
        const double glide_ms = 1000.0 * static_cast<double>(last_diff + 1) / sr;
        EXPECT_NEAR(glide_ms, 103.6, 1.5);
        EXPECT_LT(reverb_of(r)->power_level(), 0.001f);
    }
}

// A panic with Power 0 snaps the power off: the next block is the dry copy.
TEST(ReverbsPower, PanicWithPowerOffGivesTheDryCopyNextBlock) {
    EffectRig r(48000.0f, kReverb, 2, 2, test::wobble, {{17, 1.0f}});
    r.run(4800, 480);
    r.h.param(EffectRig::kEffect, kPower, 0.0f);
    r.fx->panic();
    const int64_t start = 4800;
    const auto out = r.run_all(480, 480);
    for (int ch = 0; ch < 2; ++ch)
        for (int64_t i = 0; i < 480; ++i) ASSERT_EQ(out[ch][i], test::wobble(ch, start + i)) << i;
    EXPECT_EQ(reverb_of(r)->power_level(), 0.0f);
}

// Bypassed for longer than the longest line, every algorithm comes back
// silent; the panic clears too.
TEST(ReverbsPower, BypassFlushesTheLinesAndPanicClears) {
    const float sr = 48000.0f;
    for (int mode = 0; mode < 5; ++mode) {
        SCOPED_TRACE(kModeNames[mode]);
        {
            EffectRig r = make(sr, mode, stereo_click(0));
            r.run(4800, 480);
            r.h.param(EffectRig::kEffect, kPower, 0.0f);
            r.run(100000, 4096);  // longer than every line in use
            r.h.param(EffectRig::kEffect, kPower, 1.0f);
            const auto out = r.run_all(48000, 4096);
            EXPECT_EQ(test::peak_abs(out[0], 0, 48000), 0.0f);
            EXPECT_EQ(test::peak_abs(out[1], 0, 48000), 0.0f);
        }
        {
            EffectRig r = make(sr, mode, stereo_click(0));
            r.run(4800, 480);
            r.fx->panic();
            const auto out = r.run_all(48000, 480);
            EXPECT_EQ(test::peak_abs(out[0], 0, 48000), 0.0f);
            EXPECT_EQ(test::peak_abs(out[1], 0, 48000), 0.0f);
        }
    }
}

// A fully-off block takes the bypass steps of all its frames at once, and
// none of their clearing once the lines are cleared through: every mode, off
// for less than its longest line, for longer than some of its lines and for
// longer than all of them, in blocks of 37, 256 and 4096, gives the output
// and the tail of one bypass step per frame, bit for bit.
TEST(ReverbsPower, BypassedBlocksMatchOneStepPerFrame) {
    struct Case {
        int mode;
        float spring_type;
        int64_t off;  // frames of Power 0, the fade included
        int block;
    };
    const Case cases[] = {
        {0, 0, 8000, 256},   {0, 0, 150000, 4096}, {1, 0, 8000, 37},    {1, 0, 30000, 256}, {1, 0, 150000, 4096},
        {2, 0, 8000, 4096},  {2, 0, 60000, 37},    {3, 0, 8000, 256},   {3, 2, 60000, 4096}, {4, 0, 8000, 37},
        {4, 0, 60000, 256},  {4, 0, 150000, 4096},
    };
    const float sr = 48000.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << kModeNames[c.mode] << " off " << c.off << " in blocks of " << c.block);
        auto render = [&](bool every_frame) {
            EffectRig r = make(sr, c.mode, test::wobble, {{kSpringType, c.spring_type}});
            reverb_of(r)->use_bypass_steps_every_frame(every_frame);
            std::vector<std::vector<float>> out(2);
            auto take = [&](int64_t frames, int block) { append(out, r.run_all(frames, block)); };
            take(20000, 256);
            r.h.param(EffectRig::kEffect, kPower, 0.0f);
            take(c.off, c.block);
            r.h.param(EffectRig::kEffect, kPower, 1.0f);
            take(20000, c.block);
            return out;
        };
        const auto steps = render(true);
        const auto runs = render(false);
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(steps[ch].size(), runs[ch].size());
            for (size_t i = 0; i < steps[ch].size(); ++i) ASSERT_EQ(steps[ch][i], runs[ch][i]) << "channel " << ch << ", frame " << i;
        }
    }
}

// A wet output beyond 50 (Tovra, Mix 1, a very loud input) clears all five
// algorithms and passes that sample dry: a Horizon tail held beforehand is
// gone when Horizon is selected again.
TEST(ReverbsGuard, LoudOutputClearsEveryAlgorithm) {
    const float sr = 48000.0f;
    bool loud = false;
    EffectRig r(sr, kReverb, 2, 2,
                [&loud](int p, int64_t f) {
                    if (loud) return 4000.0f * test::wobble(p, f);
                    return f == 0 ? 1.0f : 0.0f;
                },
                {{kMode, 0.0f}, {17, 1.0f}, {33, 1.0f}, {7, 1.0f}});
    r.run(4800, 480);
    r.h.param(EffectRig::kEffect, kMode, 1.0f);
    loud = true;
    const int64_t n = 24000;
    const int64_t start = 4800;
    const auto out = r.run_all(n, 480);
    EXPECT_GT(reverb_of(r)->guard_trips(), 0);
    for (int ch = 0; ch < 2; ++ch)
        for (int64_t i = 0; i < n; ++i) {
            const float v = out[ch][i];
            ASSERT_TRUE(std::isfinite(v));
            if (std::fabs(v) > 50.0f) ASSERT_EQ(v, 4000.0f * test::wobble(ch, start + i)) << i;
        }
    loud = false;
    r.h.param(EffectRig::kEffect, kMode, 0.0f);
    // Silence now; Horizon's tail was cleared by the guard.
    const auto after = r.run_all(9600, 480);
    EXPECT_EQ(test::peak_abs(after[0], 0, 9600), 0.0f);
}

// The guard's limit is inclusive: an output of exactly 50 passes, 50.5 trips.
TEST(ReverbsGuard, ExactlyFiftyPasses) {
    for (float level : {50.0f, 50.5f}) {
        SCOPED_TRACE(level);
        EffectRig r = make(48000.0f, 0, [level](int, int64_t) { return level; }, {{17, 0.0f}});
        const auto out = r.run_all(4800, 480);
        EXPECT_EQ(out[0][100], level) << "Mix 0 is the dry input either way";
        if (level == 50.0f)
            EXPECT_EQ(reverb_of(r)->guard_trips(), 0);
        else
            EXPECT_GT(reverb_of(r)->guard_trips(), 0);
    }
}

// NaN and infinite input samples count as 0; every algorithm at every rate
// keeps its output finite, also at parameters far outside the catalogue.
TEST(ReverbsRobustness, NonFiniteInputAndExtremeParameters) {
    const Params extremes[] = {
        {},
        {{2, 1e6f}, {3, 1e9f}, {4, 1e9f}, {5, 1e9f}, {6, 1e9f}, {8, 1e6f}, {11, 1e6f}, {12, 1e6f}, {25, 1e9f},
         {26, -1e6f}, {27, 1e9f}, {29, 1e6f}, {30, 1e6f}, {31, 1e6f}, {32, 10.0f}},
        {{2, -1e6f}, {3, -1e9f}, {4, -1e9f}, {5, -1e9f}, {6, -1e9f}, {8, -1e6f}, {11, -1e6f}, {12, -1e6f},
         {25, -1e9f}, {26, 1e6f}, {27, -1e9f}, {29, -1e6f}, {30, -1e6f}, {31, -1e6f}, {15, 10.0f}, {7, 10.0f}},
    };
    for (float sr : kTestRates)
        for (int mode = 0; mode < 5; ++mode)
            for (const Params& p : extremes) {
                SCOPED_TRACE(rate_name(sr) + " " + kModeNames[mode]);
                EffectRig r = make(sr, mode, test::hostile(7, 3.0f), p);
                const auto out = r.run_all(static_cast<int64_t>(0.15f * sr), 1024);
                ASSERT_TRUE(test::all_finite(out[0]) && test::all_finite(out[1]));
            }
}

// Blocks of any size give the same output, except Tovra, whose LFO phasors
// are renormalised once per block (equal to within float error there).
TEST(ReverbsBlocks, BlockSizeDoesNotChangeTheOutput) {
    const float sr = 48000.0f;
    for (int mode = 0; mode < 5; ++mode) {
        SCOPED_TRACE(kModeNames[mode]);
        auto render = [&](int block) {
            EffectRig r = make(sr, mode, test::wobble, {{kMixIndex[mode], 0.7f}});
            r.h.param(EffectRig::kEffect, kMixIndex[mode], 0.4f);  // moving smoother
            return r.run_all(12000, block);
        };
        if (mode != 1) {
            EXPECT_TRUE(test::same_for_block_sizes(render, {1, 37, 512}));
        } else {
            const auto a = render(4096);
            const auto b = render(37);
            for (int ch = 0; ch < 2; ++ch)
                for (size_t i = 0; i < a[ch].size(); ++i) ASSERT_NEAR(a[ch][i], b[ch][i], 1e-4f) << i;
        }
    }
}


TEST(ReverbsModes, HeldSmoothersLeftUnsteppedGiveTheSamplesOfStepsEveryFrame) {
    // Horizon, Plate, Spring (each tank) and Zimmer skip their smoothers while
    // all of them sit at their targets: the same samples as stepping them
    // every frame, through glides of every algorithm parameter, a Power fade
    // out and back in, a guard trip, a panic, a tail after the input stops,
    // blocks of 1 to 4096 frames and three sample rates.
    struct Case {
        int mode;
        float spring_type;
        float sr;
    };
    const Case cases[] = {{0, 0, 48000.0f}, {2, 0, 44100.0f}, {3, 0, 48000.0f}, {3, 1, 96000.0f},
                          {3, 2, 44100.0f}, {4, 0, 96000.0f}, {0, 0, 96000.0f}, {4, 0, 44100.0f}};
    // The algorithm parameters of each mode (Mix excluded), moved in turn.
    const std::vector<int> params[5] = {{2, 7, 12}, {}, {4, 9, 14}, {5, 10, 15}, {6, 11, 16, 21, 24, 26, 28, 30, 32, 35}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << kModeNames[c.mode] << " type " << c.spring_type << " at " << c.sr);
        auto render = [&](bool every_frame) {
            const int64_t quiet_from = static_cast<int64_t>(1.5 * c.sr);
            auto input = [&](int port, int64_t f) {
                if (f >= quiet_from) return 0.0f;
                return f >= 30000 && f < 30040 ? 4000.0f : test::wobble(port, f);
            };
            EffectRig r = make(c.sr, c.mode, input, {{kSpringType, c.spring_type}});
            reverb_of(r)->use_smoother_steps_every_frame(every_frame);
            std::vector<std::vector<float>> out(2);
            auto take = [&](int64_t frames, int block) { append(out, r.run_all(frames, block)); };
            take(20000, 256);
            take(1500, 1);
            take(3000, 37);
            float v = 0.3f;
            for (int index : params[c.mode]) {
                r.h.param(EffectRig::kEffect, index, v);
                v = v > 0.8f ? 0.2f : v + 0.15f;
                take(1000, 64);
            }
            r.h.param(EffectRig::kEffect, kMixIndex[c.mode], 0.6f);
            take(4096, 4096);
            r.h.param(EffectRig::kEffect, kPower, 0.0f);
            take(6000, 256);
            r.h.param(EffectRig::kEffect, kPower, 1.0f);
            take(3000, 37);
            r.fx->panic();
            take(5000, 64);
            take(static_cast<int64_t>(1.5 * c.sr) + 24000 - static_cast<int64_t>(out[0].size()), 256);
            return std::make_pair(out, reverb_of(r)->guard_trips());
        };
        const auto [stepped, stepped_trips] = render(true);
        const auto [held, held_trips] = render(false);
        EXPECT_EQ(held_trips, stepped_trips);
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(held[ch].size(), stepped[ch].size());
            EXPECT_EQ(std::memcmp(held[ch].data(), stepped[ch].data(), held[ch].size() * sizeof(float)), 0) << ch;
        }
    }
}

// The weighted taps of a run of pushes read ahead at once against each push
// followed by its taps: the same sums, bit for bit, in tap order, for one to
// eight taps, runs of 1 to 128 frames (whole sixteens, a last eight, single
// frames), spans that reach the end of the line, a line still filling after
// a reset, and taps at the line length.
TEST(ReverbsLine, TapsAheadGiveTheSumsOfTapsAfterEachPush) {
    using reverb::ReverbLine;
    struct Case {
        const char* name;
        std::vector<int32_t> d;
        int n;
        int32_t pushed_before;  // since the reset, before the run
    };
    const Case cases[] = {
        {"reflections, full line", {240, 528, 912, 1344, 1968, 2544}, 128, 40000},
        {"reflections, a run past the end", {240, 528, 912, 1344, 1968, 2544}, 128, 19190},
        {"reflections, 23 frames", {240, 528, 912, 1344, 1968, 2544}, 23, 50000},
        {"reflections, one frame", {240, 528, 912, 1344, 1968, 2544}, 1, 50000},
        {"reflections, still filling", {240, 528, 912, 1344, 1968, 2544}, 128, 600},
        {"eight taps, 40 frames", {41, 50, 77, 100, 300, 999, 5000, 19200}, 40, 70000},
        {"one tap at the length", {19200}, 128, 30000},
        {"six taps, 16 frames, one at the length", {17, 18, 19200, 300, 400, 17}, 16, 45000},
        {"three taps, 7 frames", {8, 9, 10}, 7, 20000},
    };
    const float weights[8] = {0.85f, 0.7f, 0.55f, 0.45f, 0.35f, 0.25f, -0.6f, 1.3f};
    auto signal = [](int64_t i) { return std::sin(0.0137f * static_cast<float>(i)) + 1e-3f * static_cast<float>(i % 7); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int count = static_cast<int>(c.d.size());
        ReverbLine ahead(19200), stepped(19200);
        for (ReverbLine* l : {&ahead, &stepped}) {
            l->reset();
            for (int64_t i = 0; i < c.pushed_before; ++i) l->push(signal(i));
        }
        std::vector<float> got(static_cast<size_t>(c.n), -1.0f), want(static_cast<size_t>(c.n));
        ahead.taps_ahead(c.d.data(), weights, count, c.n, got.data());
        for (int f = 0; f < c.n; ++f) {
            stepped.push(signal(c.pushed_before + f));
            float acc = 0.0f;
            for (int i = 0; i < count; ++i) acc += weights[i] * stepped.tap(c.d[static_cast<size_t>(i)]);
            want[static_cast<size_t>(f)] = acc;
        }
        int differs = -1;  // the first frame whose bits differ
        for (int f = c.n - 1; f >= 0; --f)
            if (std::memcmp(&got[static_cast<size_t>(f)], &want[static_cast<size_t>(f)], sizeof(float)) != 0) differs = f;
        EXPECT_EQ(differs, -1) << got[static_cast<size_t>(std::max(differs, 0))] << " for "
                               << want[static_cast<size_t>(std::max(differs, 0))];
    }
}

// How far the Tovra algorithm's tiles (LFOs turned once per eight frames) may
// stray from the frame-by-frame forms, relative to the output's peak: the
// float rounding of the phasors' path, which the two forms take differently.
constexpr double kTileTolerance = 4e-5;
// How far the tiles' fused multiply-adds (the comb reads' interpolation, the
// damping and writes, the diffusers, the post filters: each rounded once) may
// stray from the frame-by-frame forms' separate products and sums with the
// comb distances held still, relative to the output's peak.
constexpr double kFusedTolerance = 1e-6;

TEST(ReverbsTovra, EveryFormGivesTheSamplesOfTheSampleBySampleForm) {
    // The tiles of held controls and the runs of frames (comb banks side by
    // side, diffusers over runs) against every step alone: the same samples
    // (the tiles within kTileTolerance of the peak)
    // through filling lines, held stretches, glides, a Power fade out and
    // back in, output guard trips, a panic and the lines filling again, comb
    // distances shorter than a run, a tail after the input stops, blocks of 1
    // to 4096 frames and three sample rates.
    using Form = reverb::TovraState::Form;
    // Size, Decay, Damp, Mod Depth, Mod Rate of the Tovra algorithm.
    constexpr int kSize = 8, kDecay = 13, kDamp = 22, kDepth = 29, kRate = 31;
    constexpr int kPre = 3, kHiCut = 25;
    struct Case {
        float size, decay, damp, depth, rate;
        bool same_inputs = false;  // one signal on both inlets
        float pre_ms = 20.0f;
        float sr = 48000.0f;
    };
    const Case cases[] = {
        {0.7f, 0.7f, 0.4f, 0.5f, 0.3f},  {0.0f, 1.0f, 0.0f, 1.0f, 1.0f}, {1.0f, 0.0f, 1.0f, 0.0f, 0.0f},
        {3.0f, 0.9f, 0.5f, 1.0f, 0.5f},   // distances past the line length wrap downwards
        {-1.0f, 0.5f, 0.5f, 4.0f, 0.5f},  // negative distances wrap upwards
        {-0.29f, 0.8f, 0.3f, 1.0f, 0.7f},  // distances of 30 to 60: shorter than some runs
        {0.7f, 0.7f, 0.4f, 0.5f, 0.3f, true},  // a mono source on both inlets
        {0.5f, 0.6f, 0.2f, 0.8f, 0.9f, false, 0.0f},  // no pre-delay
        {0.5f, 0.6f, 0.2f, 0.8f, 0.9f, true, 1.0f},   // a pre-delay shorter than a run
        {0.7f, 0.7f, 0.4f, 0.5f, 0.3f, false, 20.0f, 44100.0f},
        {0.9f, 0.95f, 0.1f, 1.0f, 1.0f, false, 200.0f, 96000.0f},  // the longest pre-delay
        {0.2f, 0.5f, 0.6f, 0.3f, 0.1f, true, 0.1f, 96000.0f},      // 9 samples of pre-delay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " pre " << c.pre_ms << " same " << c.same_inputs << " at "
                                          << c.sr);
        auto render = [&](Form form) {
            const int64_t quiet_from = static_cast<int64_t>(2.0 * c.sr);  // then the tail alone
            // Bursts far above the guard's limit every 7000 frames, once
            // every line is full (a trip clears them).
            auto input = [&](int port, int64_t f) {
                if (f >= quiet_from) return 0.0f;
                return f >= 50000 && f % 7000 < 40 ? 4000.0f : test::wobble(c.same_inputs ? 0 : port, f);
            };
            EffectRig r = make(c.sr, 1, input,
                               {{kSize, c.size}, {kDecay, c.decay}, {kDamp, c.damp}, {kDepth, c.depth}, {kRate, c.rate},
                                {kPre, c.pre_ms}});
            reverb_of(r)->use_tovra_form(form);
            std::vector<std::vector<float>> out(2);
            auto take = [&](int64_t frames, int block) { append(out, r.run_all(frames, block)); };
            take(50000, 333);  // the lines fill (the pre-delay's last; runs cross their ends), then run side by side
            take(1500, 1);
            take(3000, 37);
            r.h.param(EffectRig::kEffect, kSize, 0.5f * c.size);
            r.h.param(EffectRig::kEffect, kRate, 1.0f - c.rate);
            r.h.param(EffectRig::kEffect, kPre, 0.5f * c.pre_ms);  // the pre-delay glides
            take(3000, 100);
            r.h.param(EffectRig::kEffect, kPower, 0.0f);  // fades below the silent level within a block
            take(2500, 300);
            r.h.param(EffectRig::kEffect, kPower, 1.0f);
            take(3000, 77);
            take(700, 7);
            take(8192, 4096);
            r.h.param(EffectRig::kEffect, kHiCut, 5000.0f);  // a glide that starts within the blocks
            take(640, 32);
            take(2048, 64);
            take(4096, 256);
            r.fx->panic();  // empty lines: one at a time again until they fill
            take(9000, 512);
            take(static_cast<int64_t>(2.0 * c.sr) + 48000 - static_cast<int64_t>(out[0].size()), 256);
            return std::make_pair(out, reverb_of(r)->guard_trips());
        };
        const auto [lines, lines_trips] = render(Form::kSampleBySample);
        EXPECT_GT(lines_trips, 0);
        for (Form form : {Form::kTiles, Form::kRuns}) {
            SCOPED_TRACE(form == Form::kTiles ? "tiles" : "runs");
            const auto [got, trips] = render(form);
            EXPECT_EQ(trips, lines_trips);
            double peak = 0.0, worst = 0.0;
            for (int ch = 0; ch < 2; ++ch) {
                ASSERT_EQ(got[ch].size(), lines[ch].size());
                if (form == Form::kRuns) {
                    for (size_t i = 0; i < got[ch].size(); ++i) ASSERT_EQ(got[ch][i], lines[ch][i]) << ch << " " << i;
                    // Bit for bit (zero signs included).
                    EXPECT_EQ(std::memcmp(got[ch].data(), lines[ch].data(), got[ch].size() * sizeof(float)), 0);
                    continue;
                }
                // The tiles turn the LFOs once per eight frames: within the
                // tolerance of the peak (TilesStayWithinTheToleranceOfTheFrameByFrameLfos).
                for (size_t i = 0; i < got[ch].size(); ++i) {
                    ASSERT_TRUE(std::isfinite(got[ch][i])) << ch << " " << i;
                    peak = std::max(peak, std::fabs(static_cast<double>(lines[ch][i])));
                    worst = std::max(worst, std::fabs(static_cast<double>(got[ch][i]) - lines[ch][i]));
                }
            }
            if (form == Form::kTiles) EXPECT_LE(worst, kTileTolerance * peak) << worst / peak;
        }
    }
}

// The tiles of held controls turn the comb LFOs once per eight frames and
// move the read distances on a straight line in between; the runs of frames
// turn them every frame. The two stay within kTileTolerance of the output's
// peak over 20 s of broadband input and its tail, for every Tovra parameter
// at each end of its range, Power off and on again, blocks of 1 to 4096
// frames and 44.1 to 96 kHz. With Mod Depth 0 the distances hold still and
// the two differ by the tiles' fused rounding alone (kFusedTolerance).
TEST(ReverbsTovra, TilesStayWithinTheToleranceOfTheFrameByFrameLfos) {
    using Form = reverb::TovraState::Form;
    constexpr int kPre = 3, kSize = 8, kDecay = 13, kDiffuse = 18, kDamp = 22, kHiCut = 25, kLfCut = 27, kDepth = 29,
                  kRate = 31, kMix = 33;
    struct Case {
        const char* name;
        Params params;
        int block = 256;
        float sr = 48000.0f;
        bool power_cycle = false;
    };
    const Case cases[] = {
        {"defaults", {}},
        {"Size 0", {{kSize, 0.0f}}},
        {"Size 1", {{kSize, 1.0f}}},
        {"Decay 0", {{kDecay, 0.0f}}},
        {"Decay 1, Damp 0", {{kDecay, 1.0f}, {kDamp, 0.0f}}},
        {"Damp 1", {{kDamp, 1.0f}}},
        {"Diffuse 0", {{kDiffuse, 0.0f}}},
        {"Diffuse 1", {{kDiffuse, 1.0f}}},
        {"Pre 0", {{kPre, 0.0f}}},
        {"Pre 200", {{kPre, 200.0f}}},
        {"Mod Depth 0", {{kDepth, 0.0f}}},  // fixed distances: the fused rounding alone
        {"Mod Depth 0, Decay 1, Damp 0", {{kDepth, 0.0f}, {kDecay, 1.0f}, {kDamp, 0.0f}}},  // the longest tail
        {"Mod Depth 0, Diffuse 1, Hi Cut 1000, LF Cut 1000",
         {{kDepth, 0.0f}, {kDiffuse, 1.0f}, {kHiCut, 1000.0f}, {kLfCut, 1000.0f}}},
        {"Mod Depth 1, Mod Rate 1", {{kDepth, 1.0f}, {kRate, 1.0f}}},
        {"Mod Rate 0", {{kRate, 0.0f}}},
        {"Hi Cut 1000", {{kHiCut, 1000.0f}}},
        {"Hi Cut 20000", {{kHiCut, 20000.0f}}},
        {"LF Cut 20", {{kLfCut, 20.0f}}},
        {"LF Cut 1000", {{kLfCut, 1000.0f}}},
        {"Mix 0", {{kMix, 0.0f}}},
        {"Mix 1", {{kMix, 1.0f}}},
        {"Power off and on", {}, 256, 48000.0f, true},
        {"blocks of 1", {{kDepth, 1.0f}, {kRate, 1.0f}}, 1},
        {"blocks of 7", {{kDepth, 1.0f}, {kRate, 1.0f}}, 7},
        {"blocks of 64", {{kDepth, 1.0f}, {kRate, 1.0f}}, 64},
        {"blocks of 4096", {{kDepth, 1.0f}, {kRate, 1.0f}}, 4096},
        {"44.1 kHz, fastest LFOs", {{kDepth, 1.0f}, {kRate, 1.0f}, {kDecay, 1.0f}}, 256, 44100.0f},
        {"96 kHz, fastest LFOs", {{kDepth, 1.0f}, {kRate, 1.0f}, {kDecay, 1.0f}}, 512, 96000.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " at " << c.sr << ", blocks of " << c.block);
        const int64_t quiet_from = static_cast<int64_t>(20.0 * c.sr);
        const int64_t total = quiet_from + static_cast<int64_t>(2.0 * c.sr);
        auto render = [&](Form form) {
            // Broadband: the low wobble, a hashed noise and a click every second.
            auto input = [&](int port, int64_t f) {
                if (f >= quiet_from) return 0.0f;
                uint32_t x = static_cast<uint32_t>(f) * 2654435761u + static_cast<uint32_t>(port) * 40503u;
                x ^= x >> 15, x *= 2246822519u, x ^= x >> 13;
                const float noise = static_cast<float>(x >> 8) * (1.0f / 16777216.0f) - 0.5f;
                const float click = f % static_cast<int64_t>(c.sr) == 0 ? 2.0f : 0.0f;
                return test::wobble(port, f) + 0.5f * noise + click;
            };
            Params p = {{kMix, 0.5f}};
            p.insert(p.end(), c.params.begin(), c.params.end());
            EffectRig r = make(c.sr, 1, input, p);
            reverb_of(r)->use_tovra_form(form);
            if (!c.power_cycle) return r.run_all(total, c.block);
            std::vector<std::vector<float>> out(2);
            append(out, r.run_all(total / 3, c.block));
            r.h.param(EffectRig::kEffect, 0, 0.0f);
            append(out, r.run_all(static_cast<int64_t>(0.5 * c.sr), c.block));
            r.h.param(EffectRig::kEffect, 0, 1.0f);
            append(out, r.run_all(total - static_cast<int64_t>(out[0].size()), c.block));
            return out;
        };
        const auto frames = render(Form::kRuns);
        const auto tiles = render(Form::kTiles);
        double peak = 0.0, worst = 0.0;
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(tiles[ch].size(), frames[ch].size());
            for (size_t i = 0; i < frames[ch].size(); ++i) {
                ASSERT_TRUE(std::isfinite(tiles[ch][i])) << ch << " " << i;
                peak = std::max(peak, std::fabs(static_cast<double>(frames[ch][i])));
                worst = std::max(worst, std::fabs(static_cast<double>(tiles[ch][i]) - frames[ch][i]));
            }
        }
        ASSERT_GT(peak, 0.1);
        EXPECT_LE(worst, kTileTolerance * peak) << "largest difference " << worst / peak << " of the peak";
        if (!c.params.empty() && c.params[0] == std::make_pair(kDepth, 0.0f))
            EXPECT_LE(worst, kFusedTolerance * peak) << "largest difference " << worst / peak << " of the peak";
    }
}

// Steps of the modulation every tile would be zipper noise: the images of a
// tone around multiples of the tile rate (sr / 8 plus and minus the tone) in
// the difference of the tiles and the frame-by-frame LFOs. Their power there
// (averaged over Hann windows) stays at the difference's level at the
// neighbouring frequencies, at the fastest and deepest modulation.
TEST(ReverbsTovra, TilesPutNoImagesAroundTheTileRate) {
    using Form = reverb::TovraState::Form;
    constexpr int kDecay = 13, kDepth = 29, kRate = 31;
    constexpr double kTone = 1000.0;
    for (float sr : {44100.0f, 48000.0f}) {
        SCOPED_TRACE(sr);
        const int64_t total = static_cast<int64_t>(4.0 * sr);
        auto render = [&](Form form) {
            auto tone = [sr](int port, int64_t f) {
                return 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * kTone * f / sr + port));
            };
            EffectRig r = make(sr, 1, tone, {{kDepth, 1.0f}, {kRate, 1.0f}, {kDecay, 0.9f}});
            reverb_of(r)->use_tovra_form(form);
            return r.run_all(total, 256);
        };
        const auto frames = render(Form::kRuns);
        const auto tiles = render(Form::kTiles);
        const int64_t n = static_cast<int64_t>(sr), win = 2048;  // the last second
        for (int ch = 0; ch < 2; ++ch) {
            std::vector<double> d(static_cast<size_t>(n));
            for (int64_t i = 0; i < n; ++i) {
                const size_t at = static_cast<size_t>(total - n + i);
                d[static_cast<size_t>(i)] = static_cast<double>(tiles[ch][at]) - frames[ch][at];
            }
            auto power = [&](double hz) {  // mean over the windows
                const double w = 2.0 * 3.14159265358979 * hz / sr, k2 = 2.0 * std::cos(w);
                double sum = 0.0;
                int count = 0;
                for (int64_t s0 = 0; s0 + win <= n; s0 += win, ++count) {
                    double s1 = 0.0, s2 = 0.0;
                    for (int64_t i = 0; i < win; ++i) {
                        const double hann = 0.5 - 0.5 * std::cos(2.0 * 3.14159265358979 * i / (win - 1));
                        const double v = hann * d[static_cast<size_t>(s0 + i)] + k2 * s1 - s2;
                        s2 = s1, s1 = v;
                    }
                    sum += s1 * s1 + s2 * s2 - k2 * s1 * s2;
                }
                return sum / count;
            };
            for (int k = 1; k <= 3; ++k)
                for (double side : {-1.0, 1.0}) {
                    const double image = k * sr / 8.0 + side * kTone;
                    std::vector<double> around;
                    for (int j = 0; j < 8; ++j) around.push_back(power(image + side * (250.0 + 100.0 * j)));
                    std::nth_element(around.begin(), around.begin() + 4, around.end());
                    EXPECT_LT(power(image), 10.0 * around[4] + 1e-30)
                        << "channel " << ch << " at " << k << " sr / 8 " << (side > 0 ? "+" : "-") << " the tone";
                }
        }
    }
}

}  // namespace
}  // namespace tovra
