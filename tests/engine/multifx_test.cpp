// Multi Effect Engine (type 110): the host's parameter handling, Type and
// Mode switching with kept state, the settled and moving paths, power fade
// and bypass, panic, and the measured behaviour of the effects (octaves,
// frequency shift, rotor glide, delay reach at every rate), through the block
// render.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "effects_rig.h"
#include "modules/multifx/chorus_mod.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "spectrum_test_util.h"

namespace tovra {
namespace {

using test::EffectRig;
using test::kTestRates;
using test::rate_name;
using test::wobble;

constexpr int kMultiFx = 110;
constexpr double kPi = 3.14159265358979323846;

const char* const kNames[ChorusMod::kEffectCount] = {
    "Analog Octaver", "Chorus", "Dimension Chorus", "Flanger", "Frequency Shifter", "Green Shrieker",
    "Harmonic Tremolo", "Octa Vex", "Phaser", "Rotary Speaker", "String Ensemble", "Treble Pusher", "Tremolo"};

using Params = std::vector<std::pair<int, float>>;

// Every effect at its deepest catalogue settings (Stereo widths included).
Params deep_settings(int type, bool stereo) {
    static const Params kKnobs[ChorusMod::kEffectCount] = {
        {{2, 0.5f}, {15, 1.0f}, {28, 1.0f}},
        {{3, 20.0f}, {16, 1.0f}, {29, 1.0f}, {39, 1.0f}, {46, 1.0f}},
        {{4, 3.0f}, {17, 1.0f}, {51, 1.0f}},
        {{5, 20.0f}, {18, 1.0f}, {30, 1.0f}, {40, 1.0f}, {47, 1.0f}},
        {{6, -5000.0f}, {19, 1.0f}},
        {{7, 100.0f}, {20, 1.0f}, {31, 2.0f}},
        {{8, 20.0f}, {21, 1.0f}, {32, 1.0f}, {41, 1.0f}, {48, 1.0f}},
        {{9, 10.0f}, {22, 100.0f}, {33, 1.0f}, {42, 2.0f}},
        {{10, 20.0f}, {23, 1.0f}, {34, 1.0f}, {43, 1.0f}, {49, 1.0f}},
        {{11, 1.0f}, {24, 0.0f}, {35, 0.5f}, {44, 1.0f}},
        {{12, 3.0f}, {25, 1.0f}, {36, 1.0f}},
        {{13, 50.0f}, {26, 10000.0f}, {37, 1.0f}},
        {{14, 20.0f}, {27, 1.0f}, {38, 1.0f}, {45, 1.0f}, {50, 1.0f}},
    };
    Params p = {{1, static_cast<float>(type)}, {52, stereo ? 1.0f : 0.0f}};
    p.insert(p.end(), kKnobs[type].begin(), kKnobs[type].end());
    return p;
}

// Settings away from the defaults and the extremes, so every branch of the
// effect does something.
Params mid_settings(int type, bool stereo) {
    static const Params kKnobs[ChorusMod::kEffectCount] = {
        {{2, 0.5f}, {15, 0.7f}, {28, 0.9f}},
        {{3, 3.0f}, {16, 0.8f}, {29, 0.4f}, {39, 0.8f}, {46, 0.7f}},
        {{4, 2.0f}, {17, 0.9f}, {51, 0.3f}},
        {{5, 2.0f}, {18, 0.9f}, {30, 0.7f}, {40, 0.8f}, {47, 0.6f}},
        {{6, 250.0f}, {19, 0.8f}},
        {{7, 40.0f}, {20, 0.8f}, {31, 1.5f}},
        {{8, 4.0f}, {21, 0.9f}, {32, 0.5f}, {41, 0.9f}, {48, 0.8f}},
        {{9, 5.0f}, {22, 50.0f}, {33, 0.7f}, {42, 1.2f}},
        {{10, 1.5f}, {23, 1.0f}, {34, 0.8f}, {43, 0.9f}, {49, 0.5f}},
        {{11, 0.7f}, {24, 0.2f}, {35, 0.6f}, {44, 0.9f}},
        {{12, 2.5f}, {25, 0.9f}, {36, 0.8f}},
        {{13, 30.0f}, {26, 3000.0f}, {37, 0.8f}},
        {{14, 6.0f}, {27, 0.9f}, {38, 0.6f}, {45, 1.0f}, {50, 0.9f}},
    };
    Params p = {{1, static_cast<float>(type)}, {52, stereo ? 1.0f : 0.0f}};
    p.insert(p.end(), kKnobs[type].begin(), kKnobs[type].end());
    return p;
}

ChorusMod& host(EffectRig& r) { return *static_cast<ChorusMod*>(r.fx); }

// A rig for one Mode: Mono reads inlet 0, Stereo inlets 0 and 1.
std::unique_ptr<EffectRig> make_rig(float sr, bool stereo, test::ScriptedSource::Signal s, const Params& p) {
    return std::make_unique<EffectRig>(sr, kMultiFx, stereo ? 2 : 1, stereo ? 2 : 1, std::move(s), p);
}

// The input signal, delayed by a shared number of frames that the test can
// change mid-run (so a run can resume the input where another left it).
struct Feed {
    std::shared_ptr<int64_t> offset = std::make_shared<int64_t>(0);
    test::ScriptedSource::Signal signal() const {
        auto o = offset;
        return [o](int p, int64_t f) { return wobble(p, f - *o); };
    }
};

TEST(MultiFxHost, ParameterDecodingAndFlags) {
    std::unique_ptr<Module> m(create_tovra_node(kMultiFx));
    ASSERT_NE(m, nullptr);
    auto& fx = *static_cast<ChorusMod*>(m.get());
    EXPECT_EQ(m->type_id, kMultiFx);
    EXPECT_FALSE(m->is_poly);
    EXPECT_TRUE(m->has_tail);
    EXPECT_EQ(m->tail_ms, 8000.0f);
    EXPECT_FALSE(m->skips_idle_voices);
    EXPECT_EQ(fx.effect(), ChorusMod::kAnalogOctaver);
    const struct {
        float value;
        int type;
    } types[] = {{13.0f, 12}, {-1.0f, 0}, {2.9f, 2}, {-0.7f, 0}, {1e20f, 12}, {7.0f, 7}};
    for (const auto& c : types) {
        fx.set_param(ChorusMod::kType, c.value);
        EXPECT_EQ(fx.effect(), c.type) << c.value;
    }
    fx.set_param(ChorusMod::kType, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(fx.effect(), 7) << "a non-finite value is refused";
    const struct {
        float value, ms;
    } glides[] = {{0.0f, 10.0f}, {0.5f, 2500.0f}, {1.0f, 5000.0f}, {-3.0f, 10.0f}, {0.001f, 10.0f}};
    for (const auto& c : glides) {
        fx.set_param(ChorusMod::kSpeedGlide, c.value);
        EXPECT_FLOAT_EQ(fx.rotor_glide_ms(), c.ms) << c.value;
    }
}

// Mode 1 is Stereo; 0 and 2 are Mono, which leaves output 1 unwritten.
TEST(MultiFxHost, ModeDecodeAndMonoLeavesOutputOneAlone) {
    for (const float mode : {0.0f, 1.0f, 2.0f, 0.6f, 1.4f}) {
        SCOPED_TRACE(mode);
        std::unique_ptr<Module> m(create_tovra_node(kMultiFx));
        m->allocate_ports(16, 16);
        for (int i = 0; i < 256; ++i) {
            m->in(0, 0)[i] = 0.25f;
            m->in(1, 0)[i] = -0.5f;
            m->out(1, 0)[i] = 7.0f;
        }
        in_signal_of(*m)[0][0] = in_signal_of(*m)[1][0] = true;
        m->set_param(ChorusMod::kType, ChorusMod::kAnalogOctaver);
        m->set_param(15, 0.0f);
        m->set_param(28, 0.0f);
        m->set_param(ChorusMod::kMode, mode);
        m->panic();
        m->process(256, 48000.0f);
        const bool stereo = mode == 1.0f || mode == 1.4f || mode == 0.6f;
        EXPECT_EQ(m->out(0, 0)[100], 0.25f) << "Direct 1 alone passes the input";
        EXPECT_EQ(m->out(1, 0)[100], stereo ? -0.5f : 7.0f);
    }
}

// Every effect in both Modes at every rate: a block on the settled path
// equals the same block forced through the moving path, sample for sample.
// One rig per rate and path runs the whole table (a panic starts each case);
// the engine holds one harness at a time, so the two paths run in turn.
TEST(MultiFxPaths, SettledEqualsMoving) {
    struct Case {
        int type;
        bool stereo;
    };
    std::vector<Case> cases;
    for (int type = 0; type < ChorusMod::kEffectCount; ++type)
        for (const bool stereo : {false, true}) cases.push_back({type, stereo});
    for (const float sr : kTestRates) {
        auto render_table = [&](bool force) {
            std::vector<test::Outlets> outs;
            auto r = make_rig(sr, true, wobble, {});
            host(*r).always_step = force;
            for (const Case& c : cases) {
                for (const auto& [i, v] : mid_settings(c.type, c.stereo)) r->h.param(EffectRig::kEffect, i, v);
                r->fx->panic();
                auto out = r->run_all(3072, 512);
                if (!c.stereo) out.resize(1);
                EXPECT_EQ(host(*r).last_block_settled(), !force) << kNames[c.type];
                outs.push_back(std::move(out));
            }
            return outs;
        };
        const auto settled = render_table(false);
        const auto moving = render_table(true);
        for (size_t k = 0; k < cases.size(); ++k) {
            SCOPED_TRACE(std::string(kNames[cases[k].type]) + (cases[k].stereo ? " Stereo " : " Mono ") +
                         rate_name(sr));
            ASSERT_EQ(settled[k], moving[k]);
            for (const auto& o : settled[k]) ASSERT_TRUE(test::all_finite(o));
        }
    }
}

// Knobs that move mid-run (so the smoothers glide across block borders and
// blocks switch between the two paths): any block split gives the same
// samples, for every effect in both Modes.
TEST(MultiFxPaths, BlockSizeDoesNotChangeTheOutput) {
    auto render = [](int block) {
        test::Outlets all(2);
        auto r = make_rig(48000.0f, true, wobble, {});
        for (int type = 0; type < ChorusMod::kEffectCount; ++type)
            for (const bool stereo : {false, true}) {
                const Params p = mid_settings(type, stereo);
                for (const auto& [i, v] : p) r->h.param(EffectRig::kEffect, i, v);
                r->fx->panic();
                auto a = r->run_all(2048, block);
                for (const auto& [i, v] : p)
                    if (i != ChorusMod::kType && i != ChorusMod::kMode && i != 4)
                        r->h.param(EffectRig::kEffect, i, v * 0.5f);
                auto b = r->run_all(4096, block);
                for (size_t o = 0; o < (stereo ? 2u : 1u); ++o) {
                    all[o].insert(all[o].end(), a[o].begin(), a[o].end());
                    all[o].insert(all[o].end(), b[o].begin(), b[o].end());
                }
            }
        return all;
    };
    EXPECT_TRUE(test::same_for_block_sizes(render, {1, 7, 64, 1000}));
}

// Chorus -> Analog Octaver -> Chorus: the Chorus resumes with its knobs and
// its line as it left them, exactly as if the Octaver had never run.
TEST(MultiFxHost, SwitchingTypeKeepsTheChorusStateFrozen) {
    constexpr int kBlock = 256, kBefore = 20, kAway = 13, kAfter = 20;
    for (const bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "Stereo" : "Mono");
        const Params chorus = mid_settings(ChorusMod::kChorus, stereo);
        Feed ref_feed;
        auto ref = make_rig(48000.0f, stereo, ref_feed.signal(), chorus);
        ref->fx->panic();
        const auto expected = ref->run_all(int64_t{kBefore + kAfter} * kBlock, kBlock);

        Feed feed;
        auto r = make_rig(48000.0f, stereo, feed.signal(), chorus);
        r->fx->panic();
        auto first = r->run_all(int64_t{kBefore} * kBlock, kBlock);
        r->h.param(EffectRig::kEffect, ChorusMod::kType, ChorusMod::kAnalogOctaver);
        r->h.param(EffectRig::kEffect, 15, 0.9f);
        const float tri = host(*r).chorus_triangle(0);
        const auto away = r->run_all(int64_t{kAway} * kBlock, kBlock);
        EXPECT_EQ(host(*r).chorus_triangle(0), tri) << "not stepped while another effect runs";
        EXPECT_NE(away[0], std::vector<float>(away[0].size(), 0.0f));
        r->h.param(EffectRig::kEffect, ChorusMod::kType, ChorusMod::kChorus);
        *feed.offset = int64_t{kAway} * kBlock;
        const auto second = r->run_all(int64_t{kAfter} * kBlock, kBlock);
        for (size_t p = 0; p < first.size(); ++p) {
            first[p].insert(first[p].end(), second[p].begin(), second[p].end());
            EXPECT_EQ(first[p], expected[p]) << "outlet " << p;
        }
    }
}

// Power off: the output fades toward the dry input with the 15 ms smoother
// (within 1 % after 70 ms) and is the exact input once the faded power is
// below 0.001 (about 104 ms); the held Chorus keeps its triangles and its
// phase moving while bypassed.
TEST(MultiFxHost, PowerOffFadesToTheExactInputWhileTheChorusLfosRun) {
    for (const float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        auto r = make_rig(sr, false, wobble, {{1, 1.0f}, {3, 2.0f}, {16, 1.0f}, {39, 1.0f}});
        r->fx->panic();
        const int64_t lead = static_cast<int64_t>(0.2 * sr);
        r->run(lead, 256);
        r->h.param(EffectRig::kEffect, ChorusMod::kPower, 0.0f);
        const int64_t n = static_cast<int64_t>(0.15 * sr);
        const auto fade = r->run(n, 256);
        const int64_t at70 = static_cast<int64_t>(0.07 * sr), at105 = static_cast<int64_t>(0.105 * sr);
        double wet_dev = 0.0, late_dev = 0.0;
        for (int64_t i = 0; i < 256; ++i) wet_dev = std::max(wet_dev, double(std::fabs(fade[i] - wobble(0, lead + i))));
        for (int64_t i = at70; i < n; ++i)
            late_dev = std::max(late_dev, double(std::fabs(fade[i] - wobble(0, lead + i))));
        EXPECT_GT(wet_dev, 0.1) << "the chorus is audible as the fade starts";
        EXPECT_LT(late_dev, 0.03) << "nearly dry after 70 ms (P below 0.0095)";
        for (int64_t i = at105; i < n; ++i) ASSERT_EQ(fade[i], wobble(0, lead + i)) << "frame " << i;
        // Bypassed now: the triangles and the shared phase move on.
        ChorusMod& fx = host(*r);
        const float tri = fx.chorus_triangle(0), phase = fx.modulation_phase();
        r->run(1000, 1000);
        EXPECT_NE(fx.chorus_triangle(0), tri);
        const double step = std::fmod(2.0 * kPi * 2.0 * 1000 / sr, 2.0 * kPi);
        EXPECT_NEAR(std::fmod(fx.modulation_phase() - phase + 2.0 * kPi, 2.0 * kPi), step, 1e-4);
    }
}

// panic is carried out at the next block: a fade in progress ends at once
// (so the next block is already the exact input), and afterwards the module
// plays exactly like a fresh one.
TEST(MultiFxHost, PanicEndsTheFadeAndRestartsEveryEffect) {
    for (int type = 0; type < ChorusMod::kEffectCount; ++type)
        for (const bool stereo : {false, true}) {
            SCOPED_TRACE(std::string(kNames[type]) + (stereo ? " Stereo" : " Mono"));
            const Params p = mid_settings(type, stereo);
            Feed feed;
            auto r = make_rig(48000.0f, stereo, feed.signal(), p);
            r->run(9000, 512);
            r->h.param(EffectRig::kEffect, ChorusMod::kPower, 0.0f);
            r->run(480, 480);
            r->fx->panic();
            const auto dry = r->run(256, 256);
            for (int i = 0; i < 256; ++i) ASSERT_EQ(dry[i], wobble(0, 9480 + i));
            r->h.param(EffectRig::kEffect, ChorusMod::kPower, 1.0f);
            r->fx->panic();
            *feed.offset = 9736;
            const auto after = r->run_all(4096, 512);

            auto fresh = make_rig(48000.0f, stereo, wobble, p);
            fresh->fx->panic();
            EXPECT_EQ(after, fresh->run_all(4096, 512));
        }
}

// Every effect at its deepest settings (and far beyond them, which the
// delay clamps catch) at every rate stays inside its lines (the sanitizer
// build checks the reads) and gives finite output.
TEST(MultiFxLines, DeepestSettingsStayInsideTheLines) {
    for (const float sr : kTestRates) {
        auto r = make_rig(sr, true, test::hostile(97), {});
        for (int type = 0; type < ChorusMod::kEffectCount; ++type)
            for (const bool stereo : {false, true})
                for (const float overdrive : {1.0f, 40.0f}) {
                    SCOPED_TRACE(std::string(kNames[type]) + (stereo ? " Stereo " : " Mono ") + rate_name(sr) +
                                 " x" + std::to_string(overdrive));
                    Params p = deep_settings(type, stereo);
                    // Depth knobs pushed past the catalogue range.
                    for (auto& [i, v] : p)
                        if (i == 16 || i == 18 || i == 25 || i == 21) v *= overdrive;
                    p.push_back({4, overdrive > 1.0f ? 99.0f : 3.0f});
                    for (const auto& [i, v] : p) r->h.param(EffectRig::kEffect, i, v);
                    r->fx->panic();
                    for (const auto& o : r->run_all(static_cast<int64_t>(0.3 * sr), 4096))
                        ASSERT_TRUE(test::all_finite(o));
                }
    }
}

// The Flanger's delay at Depth 1 and Rate 0.1 Hz starts from the middle of
// its sweep, 5.5 ms: a click comes back after 5.5 ms at every rate, 192 kHz
// included (1,056 samples there).
TEST(MultiFxLines, FlangerDelayReachesItsTimeAtEveryRate) {
    for (const float sr : kTestRates)
        for (const bool stereo : {false, true}) {
            SCOPED_TRACE(rate_name(sr) + (stereo ? " Stereo" : " Mono"));
            auto r = make_rig(sr, stereo, [](int, int64_t f) { return f == 100 ? 1.0f : 0.0f; },
                              {{1, 3.0f}, {52, stereo ? 1.0f : 0.0f}, {5, 0.1f}, {18, 1.0f}, {40, 1.0f}, {47, 0.0f}});
            r->fx->panic();
            const auto out = r->run_all(static_cast<int64_t>(0.02 * sr), 512);
            const double expected = 100 + 0.0055 * sr;
            for (const auto& o : out) EXPECT_NEAR(static_cast<double>(test::peak_index(o, 101)), expected, 0.0001 * sr + 2);
        }
}

// Mix 0 passes the input exactly, in both Modes, for every effect with a
// Mix knob, while its modulation, lines and filters run.
TEST(MultiFxMix, MixZeroIsTheExactInput) {
    const struct {
        int type, mix_index;
    } cases[] = {{ChorusMod::kChorus, 39},          {ChorusMod::kFlanger, 40},          {ChorusMod::kHarmonicTremolo, 41},
                 {ChorusMod::kPhaser, 43},          {ChorusMod::kTremolo, 45},          {ChorusMod::kDimensionChorus, 17},
                 {ChorusMod::kFrequencyShifter, 19}, {ChorusMod::kStringEnsemble, 36}, {ChorusMod::kRotarySpeaker, 44}};
    auto r = make_rig(48000.0f, true, wobble, {});
    for (const auto& c : cases)
        for (const bool stereo : {false, true}) {
            SCOPED_TRACE(std::string(kNames[c.type]) + (stereo ? " Stereo" : " Mono"));
            for (const auto& [i, v] : deep_settings(c.type, stereo)) r->h.param(EffectRig::kEffect, i, v);
            r->h.param(EffectRig::kEffect, c.mix_index, 0.0f);
            r->fx->panic();
            const auto out = r->run_all(2048, 512);
            // The same input again (the source rewound), with the module bypassed.
            r->h.param(EffectRig::kEffect, ChorusMod::kPower, 0.0f);
            r->fx->panic();
            r->source->rewind();
            const auto dry = r->run_all(2048, 512);
            r->h.param(EffectRig::kEffect, ChorusMod::kPower, 1.0f);
            r->source->rewind();
            for (int o = 0; o < (stereo ? 2 : 1); ++o) EXPECT_EQ(out[o], dry[o]) << "outlet " << o;
        }
}

// Stereo width 0 gives the same modulation on both channels (identical
// outputs for identical inputs); width 1 puts the right LFO half a cycle
// behind (and gives each channel its own Chorus voices), so they differ.
TEST(MultiFxStereo, WidthZeroModulatesBothChannelsAlike) {
    const struct {
        int type, width_index;
    } cases[] = {{ChorusMod::kFlanger, 47}, {ChorusMod::kHarmonicTremolo, 48}, {ChorusMod::kPhaser, 49},
                 {ChorusMod::kTremolo, 50}, {ChorusMod::kChorus, 46},          {ChorusMod::kDimensionChorus, 51}};
    auto r = make_rig(48000.0f, true, [](int, int64_t f) { return wobble(0, f); }, {});
    for (const auto& c : cases)
        for (const float w : {0.0f, 1.0f}) {
            SCOPED_TRACE(std::string(kNames[c.type]) + " width " + std::to_string(w));
            for (const auto& [i, v] : mid_settings(c.type, true)) r->h.param(EffectRig::kEffect, i, v);
            r->h.param(EffectRig::kEffect, c.width_index, w);
            r->fx->panic();
            const auto out = r->run_all(9600, 960);
            double diff = 0.0;
            for (size_t i = 0; i < out[0].size(); ++i) diff = std::max(diff, double(std::fabs(out[0][i] - out[1][i])));
            // (The Chorus voices differ per channel, but width 0 sends their shared centre to both.)
            if (w == 0.0f) EXPECT_EQ(diff, 0.0);
            if (w == 1.0f) EXPECT_GT(diff, 1e-3);
        }
}

// Octa Vex: three DC blockers leave no offset even for an input with one.
TEST(MultiFxPedals, OctaVexHasNoDcOffset) {
    auto r = make_rig(48000.0f, false, [](int, int64_t f) { return 0.3f + 0.4f * std::sin(0.05f * f); },
                      {{1, 7.0f}, {9, 5.0f}, {22, 50.0f}, {33, 0.7f}});
    r->fx->panic();
    const auto out = r->run(96000, 4096);
    double mean = 0.0, peak = 0.0;
    for (size_t i = 48000; i < out.size(); ++i) {
        mean += out[i];
        peak = std::max(peak, double(std::fabs(out[i])));
    }
    mean /= 48000.0;
    EXPECT_GT(peak, 0.1);
    EXPECT_LT(std::fabs(mean), 1e-3 * peak);
}

// Power in [f - half, f + half] Hz of a spectrum of n points.
double band_power(const std::vector<double>& p, double sr, size_t n, double f, double half) {
    const double bin = sr / static_cast<double>(n);
    double e = 0.0;
    for (size_t k = static_cast<size_t>(std::max(0.0, (f - half) / bin)); k < p.size() && k * bin <= f + half; ++k)
        e += p[k];
    return e;
}

test::ScriptedSource::Signal sine(double hz, float sr, double amp = 0.5) {
    return [hz, sr, amp](int, int64_t f) {
        return static_cast<float>(amp * std::sin(2.0 * kPi * hz * static_cast<double>(f) / sr));
    };
}

// The last n frames of a run of skip + n frames.
std::vector<float> steady_tail(EffectRig& r, int64_t skip, int64_t n) {
    const auto out = r.run(skip + n, 4096);
    return std::vector<float>(out.end() - n, out.end());
}

// A power-of-two analysis length giving bins below 1.5 Hz.
int64_t analysis_length(float sr) {
    int64_t n = 1;
    while (sr / static_cast<double>(n) > 1.5) n *= 2;
    return n;
}

// A steady 440 Hz sine: the octave-down voice alone peaks at 220 Hz and the
// octave-up voice alone at 880 Hz.
TEST(MultiFxPedals, OctaverVoicesSitAnOctaveBelowAndAbove) {
    const struct {
        float up, down;
        double hz;
    } cases[] = {{0.0f, 1.0f, 220.0}, {1.0f, 0.0f, 880.0}};
    for (const float sr : kTestRates)
        for (const auto& c : cases) {
            SCOPED_TRACE(rate_name(sr) + " expecting " + std::to_string(c.hz));
            auto r = make_rig(sr, false, sine(440.0, sr), {{1, 0.0f}, {2, 0.0f}, {15, c.up}, {28, c.down}});
            r->fx->panic();
            const int64_t n = analysis_length(sr);
            const auto tail = steady_tail(*r, static_cast<int64_t>(0.25 * sr), n);
            EXPECT_NEAR(test::peak_frequency(tail, sr, 50.0), c.hz, 1.5);
        }
}

// 1 kHz with Shift +200 comes out at 1,200 Hz and with -200 at 800 Hz, the
// other sideband at least 30 dB down; Mix 0.5 keeps the input at the same
// level as the shifted copy.
TEST(MultiFxShifter, ShiftsASineUpAndDown) {
    for (const float sr : kTestRates)
        for (const float shift : {200.0f, -200.0f}) {
            SCOPED_TRACE(rate_name(sr) + " shift " + std::to_string(shift));
            auto r = make_rig(sr, false, sine(1000.0, sr), {{1, 4.0f}, {6, shift}, {19, 1.0f}});
            r->fx->panic();
            const int64_t n = analysis_length(sr);
            const auto tail = steady_tail(*r, static_cast<int64_t>(0.1 * sr), n);
            const double want = 1000.0 + shift, mirror = 1000.0 - shift;
            EXPECT_NEAR(test::peak_frequency(tail, sr, 50.0), want, 1.5);
            const auto p = test::power_spectrum(tail);
            const double on = band_power(p, sr, n, want, 10.0), off = band_power(p, sr, n, mirror, 10.0);
            EXPECT_GT(10.0 * std::log10(on / off), 30.0);
            EXPECT_LT(band_power(p, sr, n, 1000.0, 10.0), on * 1e-3) << "Mix 1: no input left";
        }
    auto r = make_rig(48000.0f, false, sine(1000.0, 48000.0f), {{1, 4.0f}, {6, 200.0f}, {19, 0.5f}});
    r->fx->panic();
    const int64_t n = analysis_length(48000.0f);
    const auto p = test::power_spectrum(steady_tail(*r, 4800, n));
    const double in = band_power(p, 48000.0f, n, 1000.0, 10.0), out = band_power(p, 48000.0f, n, 1200.0, 10.0);
    EXPECT_NEAR(10.0 * std::log10(in / out), 0.0, 0.5);
}

// Shift -5000 Hz at 44.1 kHz steps the phase back by 0.7124 rad per sample;
// it stays inside [0, 2 pi) at every block border, whatever the block size,
// and while bypassed.
TEST(MultiFxShifter, NegativeShiftKeepsThePhaseInRange) {
    auto r = make_rig(44100.0f, false, wobble, {{1, 4.0f}, {6, -5000.0f}, {19, 1.0f}});
    r->fx->panic();
    const int blocks[] = {1, 7, 64, 333, 4096};
    for (int k = 0; k < 60; ++k) {
        if (k == 40) r->h.param(EffectRig::kEffect, ChorusMod::kPower, 0.0f);
        r->run(blocks[k % 5], blocks[k % 5]);
        const float ph = host(*r).shifter_phase();
        ASSERT_GE(ph, 0.0f) << k;
        ASSERT_LT(ph, 2.0f * static_cast<float>(kPi)) << k;
    }
}

// Speed 0 -> 1: with Speed Glide 0.5 the horn rate moves from 0.66 Hz toward
// 6.66 Hz with a 2.5 s time constant (measured from the horn's turning);
// with Speed Glide 0 (10 ms) it is there within a tenth of a second.
TEST(MultiFxRotary, SpeedGlidesWithItsOwnTimeConstant) {
    constexpr int kBlock = 1024;
    for (const float sr : kTestRates)
        for (const float glide : {0.5f, 0.0f}) {
            SCOPED_TRACE(rate_name(sr) + " glide " + std::to_string(glide));
            auto r = make_rig(sr, false, wobble, {{1, 9.0f}, {11, 0.0f}, {24, glide}, {44, 1.0f}});
            r->fx->panic();
            r->run(kBlock, kBlock);
            r->h.param(EffectRig::kEffect, 11, 1.0f);
            const double tau = glide > 0.0f ? 2.5 : 0.01;
            // Glide 0 is checked once the 10 ms glide is over.
            const double checks[] = {glide > 0.0f ? 0.5 * tau : 0.1, glide > 0.0f ? tau : 0.2,
                                     glide > 0.0f ? 2.0 * tau : 0.3, glide > 0.0f ? 4.0 * tau : 0.4};
            double t = 0.0;
            float last = host(*r).horn_phase();
            size_t next = 0;
            while (next < 4) {
                r->run(kBlock, kBlock);
                const float now = host(*r).horn_phase();
                double d = now - last;
                if (d < 0) d += 2.0 * kPi;
                last = now;
                const double mid = t + 0.5 * kBlock / sr;
                t += kBlock / sr;
                if (mid < checks[next]) continue;
                const double rate = d / (2.0 * kPi) / (kBlock / sr);
                const double expected = 0.66 + 6.0 * (1.0 - std::exp(-mid / tau));
                EXPECT_NEAR(rate, expected, 0.02) << "at " << mid << " s";
                ++next;
            }
        }
}

// Dimension Chorus on a steady input, Mix 1: in Mono both lines hold the
// same history, so the wet signal vanishes once they are filled; in Stereo
// it is (x + tapL - tapR) / 2, half the input.
TEST(MultiFxDimension, SteadyInputCancelsInMonoAndHalvesInStereo) {
    for (const float sr : kTestRates)
        for (const bool stereo : {false, true}) {
            SCOPED_TRACE(rate_name(sr) + (stereo ? " Stereo" : " Mono"));
            auto r = make_rig(sr, stereo, [](int, int64_t) { return 0.5f; },
                              {{1, 2.0f}, {4, 3.0f}, {17, 1.0f}, {52, stereo ? 1.0f : 0.0f}});
            r->fx->panic();
            const auto out = r->run_all(static_cast<int64_t>(0.1 * sr), 512);
            const int64_t from = static_cast<int64_t>(0.02 * sr);
            for (const auto& o : out)
                for (int64_t i = from; i < static_cast<int64_t>(o.size()); ++i)
                    ASSERT_NEAR(o[i], stereo ? 0.25f : 0.0f, 1e-6f) << i;
        }
}

}  // namespace
}  // namespace tovra
