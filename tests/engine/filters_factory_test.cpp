// Filter Factory: responses of every family measured from tones and impulse
// responses, the cascade sections, the biquad coefficient cache, Type and
// Mode parsing, the Power fade and block bypass, grouped lanes against lanes
// alone, and finiteness at full resonance under noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "filter_test_rig.h"
#include "modules/filters/factory_lanes.h"
#include "modules/filters/filter_factory.h"
#include "render/node_access.h"

namespace tovra {
namespace {

using test::FilterRig;
using test::PolyScope;
using P = RBJBiquad::Param;

// The number create_tovra_node turns into the Filter Factory. Rigs built with it hold an
// RBJBiquad, which the cast in ff() relies on.
constexpr int kFactory = 45;

// The cast is unchecked, so it holds only for rigs built with kFactory. The comparison rig of
// module type 2 in the state-variable test must not pass through here.
RBJBiquad& ff(FilterRig& rig) { return static_cast<RBJBiquad&>(*rig.m); }

// One set_param call as data: an RBJBiquad::Param index and its value. Lists of these are applied
// in order, so a later entry for the same index wins.
struct Setting {
    int index;
    float value;
};

// A mono Factory rig at sr with the given settings, smoothers settled, state clear.
std::unique_ptr<FilterRig> factory(float sr, const std::vector<Setting>& settings, int voices = 1) {
    // The settings go in before settle(), whose half second of silence (24000 frames at 48 kHz)
    // lets the parameters arrive. Measurements then see fixed coefficients, not a glide.
    auto rig = std::make_unique<FilterRig>(kFactory, sr, voices);
    for (const Setting& s : settings) rig->param(s.index, s.value);
    rig->settle();
    return rig;
}

// Steady-state gain in dB of port 0 at hz. The signal lasts one second or 45 periods, whichever is
// longer: 20 Hz at 48 kHz takes 108000 samples, whose second half holds 22 whole periods for
// tone_gain to correlate. The state is not cleared between calls on one rig; the discarded first
// half absorbs what the previous tone left behind.
double tone_db(FilterRig& rig, double hz, double sr) {
    const long n = std::max(static_cast<long>(sr), static_cast<long>(45.0 * sr / hz));
    const auto y = rig.run(test::sine(hz, sr, n));
    return test::db(std::abs(test::tone_gain(y, hz, sr)));
}

// Type 15 is probed above the cutoff and 16 below it, as low-pass and high-pass. Option k of the
// pole setting stands for 2 * (k + 1) poles, so the four options cover 2, 4, 6 and 8.
TEST(FilterFactoryCascade, ButterworthIsMinusThreeDecibelsAtTheCutoff) {
    const float sr = 48000.0f;
    for (int type : {15, 16}) {
        for (int option = 0; option < 4; ++option) {
            auto rig = factory(sr, {{P::kType, float(type)}, {P::kButterPoles, float(option)}, {P::kButterCutoff, 1000.0f}});
            // A Butterworth response is 1/sqrt 2 at its cutoff whatever its order, and 20
            // log10(1/sqrt 2) = -3.0103 dB, so one expected value serves all four options.
            EXPECT_NEAR(tone_db(*rig, 1000.0, sr), -3.0103, 0.03) << type << " poles " << 2 * (option + 1);
            // Two octaves into the stop band: 12 dB per octave per section pair.
            const double stop = tone_db(*rig, type == 15 ? 4000.0 : 250.0, sr);
            // The bound is -10.8 dB for 2 poles and -43.2 dB for 8. An ideal 2-pole Butterworth is
            // already about 24 dB down two octaves out, so this catches missing sections rather
            // than small slope errors.
            EXPECT_LT(stop, -12.0 * (option + 1) * 0.9 + 0.0) << type << " " << option;
        }
    }
}

TEST(FilterFactoryCascade, SectionValues) {
    const float sr = 48000.0f;
    auto rig = factory(sr, {{P::kType, 15.0f}, {P::kButterPoles, 3.0f}});
    RBJBiquad& m = ff(*rig);
    ASSERT_EQ(m.section_count, 4);
    // For N = 8 poles the damping of section k is sin((2k + 1) pi / 2N), running from 0.195 at k =
    // 0 to 0.981 at k = 3. The order matters here: the least damped section comes first.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(m.section_damping[k], std::sin((2 * k + 1) * M_PI / 16.0), 1e-6) << k;
    rig->param(P::kButterPoles, 0.0f);
    // The short render gives process() a block in which to rebuild the sections for the new
    // option; the fields are read after it, not straight after set_param.
    rig->run(test::impulse(16));
    ASSERT_EQ(m.section_count, 1);
    EXPECT_NEAR(m.section_damping[0], std::sin(M_PI / 4.0), 1e-6);
    // Orders below 2 (not in the catalogue) run as one 2-pole section, not a NaN or negative damping.
    for (float option : {-1.0f, -3.0f}) {
        // By the rule 2 * (option + 1), -1 would mean 0 poles and a division by zero in the
        // damping angle, and -3 would mean -4 poles and a negative sine. Both have to end up as
        // the 2-pole section with damping 0.7071.
        rig->param(P::kButterPoles, option);
        const auto y = rig->run(test::noise(4096, 8));
        ASSERT_EQ(m.section_count, 1);
        EXPECT_NEAR(m.section_damping[0], std::sin(M_PI / 4.0), 1e-6);
        EXPECT_TRUE(test::all_bounded(y));
    }

    // Chebyshev: ripple 0 is computed as 0.01 dB.
    rig->param(P::kType, 17.0f);
    rig->param(P::kChebyRipple, 0.01f);
    rig->run(test::impulse(16));
    // Copies, because the next render writes the same member arrays. All four entries are kept,
    // whatever section_count says.
    const std::vector<float> d(m.section_damping, m.section_damping + 4), s(m.section_freq_scale, m.section_freq_scale + 4);
    rig->param(P::kChebyRipple, 0.0f);
    rig->run(test::impulse(16));
    // Exact equality is fair: if ripple 0 is replaced by 0.01 before the design, both runs go
    // through the same arithmetic on the same numbers.
    EXPECT_EQ(std::vector<float>(m.section_damping, m.section_damping + 4), d);
    EXPECT_EQ(std::vector<float>(m.section_freq_scale, m.section_freq_scale + 4), s);
}

TEST(FilterFactoryCascade, ChebyshevRipple) {
    const float sr = 48000.0f;
    auto rig = factory(sr, {{P::kType, 17.0f}, {P::kChebyPoles, 1.0f}, {P::kChebyCutoff, 1000.0f}, {P::kChebyRipple, 1.0f}});
    // 65536 samples give bins 0.73 Hz apart at 48 kHz. ir_magnitude applies no window, so the
    // response has to die away well inside that length.
    const auto h = rig->run(test::impulse(1 << 16));
    const auto mag = test::ir_magnitude(h);
    // The design is normalised at DC, so the ripple rises above 0 dB instead of hanging below it:
    // with 1 dB of ripple the pass band, searched up to 1000 Hz, peaks at +1 dB.
    EXPECT_NEAR(test::db(mag[0]), 0.0, 0.01);
    double peak = 0.0;
    for (size_t k = 1; k < mag.size() && static_cast<double>(k) * sr / (1 << 16) < 1000.0; ++k) peak = std::max(peak, mag[k]);
    EXPECT_NEAR(test::db(peak), 1.0, 0.1);
    // The high-pass mirror passes the top and stops DC.
    auto hp = factory(sr, {{P::kType, 18.0f}, {P::kChebyPoles, 1.0f}, {P::kChebyCutoff, 1000.0f}, {P::kChebyRipple, 1.0f}});
    EXPECT_LT(tone_db(*hp, 100.0, sr), -60.0);
    // The tolerance has to include the ripple itself: anywhere in the pass band the gain may stand
    // up to 1 dB above the nominal 0 dB.
    EXPECT_NEAR(tone_db(*hp, 12000.0, sr), 0.0, 1.1);
}

TEST(FilterFactoryTilt, ZeroIsExactAndOneTiltsSixDecibels) {
    const float sr = 48000.0f;
    auto flat = factory(sr, {{P::kType, 21.0f}, {P::kTiltCutoff, 700.0f}, {P::kTiltAmount, 0.0f}});
    const auto x = test::noise(4800, 4);
    // Compared sample by sample without tolerance: amount 0 has to return the input bit for bit,
    // not merely a flat response.
    EXPECT_EQ(flat->run(x), x);
    auto tilt = factory(sr, {{P::kType, 21.0f}, {P::kTiltCutoff, 1000.0f}, {P::kTiltAmount, 1.0f}});
    // The probes sit far from the 1000 Hz pivot, more than five octaves below and more than four
    // above, where the shelves have flattened out. A positive amount lowers the lows and raises
    // the highs by 6 dB; a negative one swaps the signs.
    EXPECT_NEAR(tone_db(*tilt, 20.0, sr), -6.0, 0.15);
    EXPECT_NEAR(tone_db(*tilt, 20000.0, sr), 6.0, 0.15);
    auto down = factory(sr, {{P::kType, 21.0f}, {P::kTiltCutoff, 1000.0f}, {P::kTiltAmount, -1.0f}});
    EXPECT_NEAR(tone_db(*down, 20.0, sr), 6.0, 0.15);
}

TEST(FilterFactoryOnePole, AllPassHasUnityGainAndQuarterTurnAtTheCutoff) {
    const float sr = 48000.0f;
    auto rig = factory(sr, {{P::kType, 24.0f}, {P::kOnepoleCutoff, 2000.0f}});
    for (double hz : {50.0, 500.0, 2000.0, 8000.0, 20000.0}) {
        // tone_gain correlates over whole periods from the second half of the output: at 50 Hz the
        // last 12000 samples hold 12.5 periods, so 12 are used. What the previous tone left in the
        // filter has faded by then.
        const auto y = rig->run(test::sine(hz, sr, 24000));
        EXPECT_NEAR(std::abs(test::tone_gain(y, hz, sr)), 1.0, 1e-3) << hz;
    }
    const auto y = rig->run(test::sine(2000.0, sr, 24000));
    // The argument is negative because the output lags the input. A first-order all-pass turns
    // from 0 at DC towards -pi at the top, so the quarter turn marks the cutoff and shows that it
    // lands at 2000 Hz.
    EXPECT_NEAR(std::arg(test::tone_gain(y, 2000.0, sr)), -M_PI / 2, 2e-3);
    // Low- and high-pass are -3 dB at the cutoff.
    auto lp = factory(sr, {{P::kType, 22.0f}, {P::kOnepoleCutoff, 2000.0f}});
    auto hp = factory(sr, {{P::kType, 23.0f}, {P::kOnepoleCutoff, 2000.0f}});
    EXPECT_NEAR(tone_db(*lp, 2000.0, sr), -3.0103, 0.02);
    EXPECT_NEAR(tone_db(*hp, 2000.0, sr), -3.0103, 0.02);
}

TEST(FilterFactoryFormant, VowelRowsAndPeaks) {
    const float sr = 48000.0f;
    auto u = factory(sr, {{P::kType, 20.0f}, {P::kFormantVowel, 4.0f}, {P::kFormantResonance, 0.8f}});
    u->run(test::impulse(64));
    // A reference into scratch rows that successive renders overwrite, not a copy. The values of u
    // therefore have to be checked before half renders, and those of half before the tone
    // measurements below.
    const auto& row = filt::filter_scratch().row;
    EXPECT_EQ(row[filt::kRowF0][10], 350.0f);
    EXPECT_EQ(row[filt::kRowF1][10], 600.0f);
    EXPECT_EQ(row[filt::kRowF2][10], 2700.0f);
    auto half = factory(sr, {{P::kType, 20.0f}, {P::kFormantVowel, 0.5f}});
    half->run(test::impulse(64));
    // Vowel 0.5 lies between vowel 0 and vowel 1, so these are blended frequencies rather than an
    // entry of the vowel table. Exact comparison works because the expected values are exact in
    // float.
    EXPECT_EQ(row[filt::kRowF0][10], 600.0f);
    EXPECT_EQ(row[filt::kRowF1][10], 1375.0f);
    EXPECT_EQ(row[filt::kRowF2][10], 2800.0f);
    // The U response peaks at its formants, well above the valley between F2 and F3;
    // at a formant centre the three band-passes add up to about the make-up gain.
    const double f1 = tone_db(*u, 350.0, sr), f3 = tone_db(*u, 2700.0, sr), valley = tone_db(*u, 1500.0, sr);
    // f1 is taken at the lowest formant (350 Hz) and f3 at the highest (2700 Hz), both measured
    // against 1500 Hz, which lies between the second and the third.
    EXPECT_GT(f1, valley + 12.0);
    EXPECT_GT(f3, valley + 12.0);
    EXPECT_NEAR(f3, 5.0, 1.0);
}

TEST(FilterFactoryBiquad, CoefficientsRecomputeOnlyWhenTheCutoffMoves) {
    const float sr = 48000.0f;
    auto rig = factory(sr, {{P::kType, 8.0f}, {P::kRbjCutoff, 1200.0f}, {P::kRbjResonance, 0.3f}, {P::kFm1Depth, 0.5f}});
    FilterState& s = ff(*rig).states[0][0];
    // The counter is read after settling and compared as a difference, since the settling render
    // may have computed coefficients of its own.
    const uint32_t before = s.rbj_recomputes;
    const long n = 9600;
    rig->render(n, {{0, 0, test::noise(n, 1)}}, {{0, 0}});
    // FM 1 has depth but no signal here, so the cutoff stands still. The single recompute follows
    // from the panic() at the end of settle(), which leaves the cached coefficients invalid; the
    // remaining frames of the 9600 reuse them.
    EXPECT_EQ(s.rbj_recomputes - before, 1u);
    rig->render(n, {{0, 0, test::noise(n, 1)}, {1, 0, test::noise(n, 2, 0.1f)}}, {{0, 0}});
    // Noise on port 1 moves the cutoff at every frame, so the cache misses once per frame: the 1
    // from the render above plus 9600 makes 9601.
    EXPECT_EQ(s.rbj_recomputes - before, 1u + n);
    // Responses: LP / HP -3 dB at the cutoff with Q = 1/sqrt 2 is r = ln(sqrt2)/ln48 ... use Q at r = 0.
    for (int type : {8, 9}) {
        auto f = factory(sr, {{P::kType, float(type)}, {P::kRbjCutoff, 1200.0f}, {P::kRbjResonance, 0.0f}});
        EXPECT_NEAR(tone_db(*f, 1200.0, sr), -6.0206, 0.03) << type;  // Q 0.5: |H| = Q at the cutoff
    }
    auto bp = factory(sr, {{P::kType, 10.0f}, {P::kRbjCutoff, 1200.0f}, {P::kRbjResonance, 0.7f}});
    // The band-pass is normalised to unity at its centre, so the resonance setting narrows it
    // without raising the peak.
    EXPECT_NEAR(tone_db(*bp, 1200.0, sr), 0.0, 0.02);
    auto nt = factory(sr, {{P::kType, 11.0f}, {P::kRbjCutoff, 1200.0f}, {P::kRbjResonance, 0.7f}});
    EXPECT_LT(tone_db(*nt, 1200.0, sr), -40.0);
}

TEST(FilterFactoryLadders, LowPassShapes) {
    const float sr = 48000.0f;
    for (int type : {12, 13, 14}) {
        auto rig = factory(sr, {{P::kType, float(type)}, {P::kLadderCutoff, 1000.0f}, {P::kLadderResonance, 0.0f},
                                {P::kLadderDrive, 1.0f}});
        const double pass = tone_db(*rig, 100.0, sr), stop = tone_db(*rig, 8000.0, sr);
        // Compares the pass band with a point three octaves above the cutoff, as a difference, so
        // any overall gain of the ladder cancels out. Type 14 gets a lower limit than 12 and 13.
        EXPECT_GT(pass - stop, type == 14 ? 30.0 : 45.0) << type;
    }
    // Vintage ladder 2 poles: the second stage, about half the slope.
    auto two = factory(sr, {{P::kType, 12.0f}, {P::kLadderPoles, 0.0f}, {P::kLadderCutoff, 1000.0f},
                            {P::kLadderResonance, 0.0f}});
    auto four = factory(sr, {{P::kType, 12.0f}, {P::kLadderPoles, 1.0f}, {P::kLadderCutoff, 1000.0f},
                             {P::kLadderResonance, 0.0f}});
    // Both tones lie well above the 1000 Hz cutoff and one octave apart, so their difference reads
    // directly as dB per octave: about 6 per pole, 12 for two poles and 24 for four.
    const double slope2 = tone_db(*two, 4000.0, sr) - tone_db(*two, 8000.0, sr);
    const double slope4 = tone_db(*four, 4000.0, sr) - tone_db(*four, 8000.0, sr);
    EXPECT_NEAR(slope2, 12.0, 2.0);
    EXPECT_NEAR(slope4, 24.0, 3.0);
}

TEST(FilterFactoryComb, DelayLimitsAndFeedbackSign) {
    {
        // 20 Hz at 96 kHz asks for 96000 / 20 = 4800 samples, more than the comb can hold, so the
        // delay stops at 4095. The echoes then fall at 4095 and 8190, scaled by 0.5 and 0.5 * 0.5.
        auto rig = factory(96000.0f, {{P::kType, 19.0f}, {P::kCombFreq, 20.0f}, {P::kCombFeedback, 0.5f}});
        const auto h = rig->run(test::impulse(9000));
        EXPECT_EQ(h[0], 1.0f);
        for (int i = 1; i < 4095; ++i) ASSERT_EQ(h[i], 0.0f) << i;
        EXPECT_FLOAT_EQ(h[4095], 0.5f);
        EXPECT_FLOAT_EQ(h[8190], 0.25f);
    }
    {
        // 480 Hz at 48 kHz: 100 samples; inverted by negative feedback; Res Mod adds to it.
        auto rig = factory(48000.0f, {{P::kType, 19.0f}, {P::kCombFreq, 480.0f}, {P::kCombFeedback, -0.6f}});
        const long n = 400;
        // Port 4 is Res Mod in mono. The effective feedback is -0.6 + 0.1 = -0.5, so the first
        // echo at sample 100 is inverted and the second, at 200, is positive again at 0.25.
        const auto h = rig->render(n, {{0, 0, test::impulse(n)}, {4, 0, std::vector<float>(n, 0.1f)}}, {{0, 0}})[0];
        EXPECT_FLOAT_EQ(h[100], -0.5f);
        EXPECT_FLOAT_EQ(h[200], 0.25f);
    }
}

// Renders the same input through two settings and expects identical output.
void expect_same_output(float sr, const std::vector<Setting>& a, const std::vector<Setting>& b, const char* what) {
    // Both rigs get equal noise from one buffer and start from settled, cleared state, so two
    // settings that resolve to the same filter have to match bit for bit.
    auto ra = factory(sr, a), rb = factory(sr, b);
    const auto x = test::noise(6000, 21);
    EXPECT_EQ(ra->run(x), rb->run(x)) << what;
}

TEST(FilterFactoryDispatch, OutOfRangeTypesAndModes) {
    const float sr = 48000.0f;
    // Each type needs the cutoff of its own family. With 900 Hz set, a value that lands in another
    // family would sound different and fail the comparison.
    const Setting cut{P::kOnepoleCutoff, 900.0f}, svc{P::kSvCutoff, 900.0f};
    // Fractions are cut towards zero, so 24.9 becomes 24 and -0.5 becomes 0. Whole values past 24
    // fall back to 22 rather than to the nearest valid type.
    expect_same_output(sr, {{P::kType, 24.9f}, cut}, {{P::kType, 24.0f}, cut}, "24.9 is the all-pass");
    expect_same_output(sr, {{P::kType, -0.5f}, svc}, {{P::kType, 0.0f}, svc}, "-0.5 is SV LP ZDF");
    expect_same_output(sr, {{P::kType, 25.0f}, cut}, {{P::kType, 22.0f}, cut}, "25 is the one-pole LP");
    expect_same_output(sr, {{P::kType, 40.0f}, cut}, {{P::kType, 22.0f}, cut}, "40 is the one-pole LP");
    // A bare module without ports is enough here, since parsing happens in set_param and process()
    // is not called.
    RBJBiquad m;
    // Mode follows the nearest whole number, unlike Type: 0.49 gives 0, 0.5 gives 1 and 1.6 gives
    // 2. Stereo is on for 1 alone, so 1.6 is mono.
    for (auto [value, stereo] : {std::pair{0.49f, false}, {0.5f, true}, {1.6f, false}}) {
        m.set_param(P::kMode, value);
        EXPECT_EQ(m.stereo.load(), stereo) << value;
    }
    m.set_param(P::kType, 24.9f);
    EXPECT_EQ(m.filter_type.load(), 24);
    m.set_param(P::kRbjResonance, 3.0f);
    // The target is read, not the smoothed value, so the limit shows without rendering a block.
    EXPECT_EQ(m.rbj_resonance.get_target(), 1.0f);
    m.set_param(P::kFormantResonance, 1.0f);
    EXPECT_EQ(m.formant_resonance.get_target(), 0.99f);
    // NaN fails every comparison and could slip through a plain range clamp into the smoother,
    // from where it would spread to the audio. The parameter has to end on a finite 0.5 instead.
    m.set_param(P::kCombFeedback, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(m.comb_feedback.get_target(), 0.5f);
}

// The Factory's types 0 to 7 pack two choices of the separate filter module: bit 0 is that
// module's parameter 1 and the upper bits pick its output port. Type 5, for example, is parameter
// 1 = 1 read from port 2. The Factory delivers its result on port 0.
TEST(FilterFactoryDispatch, StateVariableEngineMatchesTheStateVariableFilter) {
    const float sr = 44100.0f;
    for (int type = 0; type < 8; ++type) {
        for (int poles : {0, 1}) {
            for (int voices : {1, 8}) {
                PolyScope poly(voices);
                FilterRig a(kFactory, sr, voices), b(2, sr, voices);
                a.param(P::kType, float(type));
                a.param(P::kSvPoles, float(poles));
                a.param(P::kSvCutoff, 2000.0f);
                a.param(P::kSvResonance, 0.7f);
                a.param(P::kFm1Depth, 0.2f);
                // These plain numbers index the parameters of module type 2, which has its own
                // numbering; the P:: names belong to the Factory.
                b.param(1, float(type & 1));
                b.param(2, float(poles));
                b.param(3, 2000.0f);
                b.param(4, 0.7f);
                b.param(5, 0.2f);
                a.settle();
                b.settle();
                const long n = 4096;
                std::vector<test::Feed> feeds;
                for (int v = 0; v < voices; ++v) {
                    feeds.push_back({0, v, test::noise(n, 3 + v)});
                    feeds.push_back({1, v, test::noise(n, 50 + v, 0.3f)});
                }
                // The last voice is tapped: with one voice it is the single lane, with eight the
                // last lane of a full group, so both paths are compared.
                const auto ya = a.render(n, feeds, {{0, voices - 1}})[0];
                const auto yb = b.render(n, feeds, {{type >> 1, voices - 1}})[0];
                EXPECT_EQ(ya, yb) << "type " << type << " poles " << poles << " voices " << voices;
            }
        }
    }
}

// One Factory setup for comparing grouped with single lanes. The name is more than a label: the
// agreement test uses it to choose between exact and approximate comparison.
struct Engine {
    const char* name;
    std::vector<Setting> settings;
    int group;  // lanes per group
};

std::vector<Engine> lockstep_engines() {
    std::vector<Engine> e;
    for (int t = 0; t < 8; ++t)
        for (int poles : {0, 1})
            e.push_back({"sv", {{P::kType, float(t)}, {P::kSvPoles, float(poles)}, {P::kSvResonance, 0.8f}}, 8});
    for (int poles : {0, 1})
        e.push_back({"vintage", {{P::kType, 12.0f}, {P::kLadderPoles, float(poles)}, {P::kLadderResonance, 0.8f},
                                 {P::kLadderDrive, 3.0f}}, 4});
    // Both pole settings are given the same option because types 15 and 16 read the Butterworth
    // one and 17 and 18 the Chebyshev one. Options 0 and 3 are the shortest and the longest
    // cascade.
    for (int t = 15; t <= 18; ++t)
        for (int poles : {0, 3}) e.push_back({"cascade", {{P::kType, float(t)}, {P::kButterPoles, float(poles)},
                                                          {P::kChebyPoles, float(poles)}}, 8});
    e.push_back({"formant", {{P::kType, 20.0f}, {P::kFormantVowel, 1.7f}, {P::kFormantResonance, 0.9f}}, 8});
    e.push_back({"tilt", {{P::kType, 21.0f}, {P::kTiltAmount, 0.6f}}, 8});
    for (int t = 22; t <= 24; ++t) e.push_back({"one-pole", {{P::kType, float(t)}}, 8});
    return e;
}

// One voice's output of a Factory with `voices` awake voices fed with noise
// and with noise on FM 1 and Res Mod.
std::vector<float> factory_voice(const Engine& e, int voices, bool stereo, int voice, long n) {
    PolyScope poly(voices);
    FilterRig rig(kFactory, 48000.0f, voices);
    for (const Setting& s : e.settings) rig.param(s.index, s.value);
    rig.param(P::kFm1Depth, 0.3f);
    rig.param(P::kMode, stereo ? 1.0f : 0.0f);
    rig.settle();
    const int chans = stereo ? 2 : 1;
    std::vector<test::Feed> feeds;
    for (int v = 0; v < voices; ++v) {
        // The seeds depend on voice and channel but not on the number of voices, so voice 0 hears
        // the same input whether 3 or 9 voices are awake. Without that, comparing two voice counts
        // would mean nothing.
        for (int ch = 0; ch < chans; ++ch) feeds.push_back({ch, v, test::noise(n, 300 + 2 * v + ch)});
        // The modulation ports follow the audio inputs and so shift by one in stereo: FM 1 is port
        // 1 or 2, and Res Mod, three further on, is port 4 or 5.
        feeds.push_back({chans, v, test::noise(n, 700 + v, 0.5f)});
        feeds.push_back({chans + 3, v, test::noise(n, 800 + v, 0.1f)});
    }
    auto out = rig.render(n, feeds, {{0, voice}, {stereo ? 1 : 0, voice}});
    // In stereo the right channel is appended to the left, so the caller's single comparison
    // covers 2n samples. In mono the second tap repeats port 0 and is dropped.
    if (stereo) out[0].insert(out[0].end(), out[1].begin(), out[1].end());
    return out[0];
}

TEST(FilterFactoryLockstep, GroupedLanesAgreeWithLanesAlone) {
    const long n = 48000;
    for (const Engine& e : lockstep_engines()) {
        const int g = e.group;
        // {grouped voices, alone voices, stereo}: mono G vs G - 1 and G + 1
        // (one group and one lane alone), stereo G/2 vs G/2 - 1.
        const struct {
            int grouped, alone;
            bool stereo;
        } cases[] = {{g, g - 1, false}, {g + 1, g - 1, false}, {g / 2, g / 2 - 1, true}};
        for (const auto& c : cases) {
            // Voice 0 sits in a full group in the first render and in an incomplete one in the
            // second. With groups of 8 the pairs are 8 against 7 mono voices, 9 against 7, and 4
            // against 3 stereo voices, which is 8 lanes against 6.
            const auto a = factory_voice(e, c.grouped, c.stereo, 0, n);
            const auto b = factory_voice(e, c.alone, c.stereo, 0, n);
            double worst = 0.0;
            for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
            std::string settings;
            for (const Setting& s : e.settings) settings += " " + std::to_string(s.index) + "=" + std::to_string(s.value);
            // The state-variable engine runs the lanes past the last group in a
            // group too, and the vintage ladder's lanes alone take the groups'
            // approximations: identical. The others are close, but not
            // identical: the group ran the single-precision approximations.
            if (std::string(e.name) == "sv" || std::string(e.name) == "vintage")
                EXPECT_EQ(worst, 0.0) << e.name << settings << " voices " << c.grouped;
            else if (g == 8) EXPECT_GT(worst, 0.0) << e.name << settings << " voices " << c.grouped;
            // This limit applies to all engines, including those that must match exactly. It
            // bounds how far the group approximations may drift over one second with modulated
            // cutoff and resonance.
            EXPECT_LT(worst, 1e-4) << e.name << settings << " voices " << c.grouped << (c.stereo ? " stereo" : "");
        }
    }
}

// The vintage ladder runs two groups of four lanes side by side while eight
// lanes remain; each group apart (the former form) gives the same samples and
// state, bit for bit. Loud voices take the tanh's exponential branch while
// quiet ones stay on its polynomial, inside one group and across groups.
TEST(FilterFactoryLockstep, VintageGroupsSideBySideMatchGroupsApart) {
    struct Case {
        int voices;
        bool stereo;
        int block;
        float sr;
        std::vector<Setting> settings;
    };
    // The voice counts vary how the lanes divide: 16 mono make two pairs of groups, 5 mono one
    // group and a lane left over, 5 stereo one pair and two lanes left over, 1 no full group.
    // Blocks of 7 frames add many block boundaries and a short last one, since 3000 = 428 * 7 + 4.
    const std::vector<Case> cases = {
        {16, false, 256, 48000.0f, {{P::kLadderPoles, 1}, {P::kLadderCutoff, 1000}, {P::kLadderResonance, 0.8f}}},
        {16, true, 32, 44100.0f, {{P::kLadderPoles, 0}, {P::kLadderCutoff, 20000}, {P::kLadderResonance, 1.0f},
                                  {P::kLadderDrive, 10.0f}}},
        {8, false, 7, 48000.0f, {{P::kLadderPoles, 1}, {P::kLadderCutoff, 20}, {P::kLadderResonance, 0.0f},
                                 {P::kLadderDrive, 0.1f}}},
        {5, false, 32, 96000.0f, {{P::kLadderPoles, 1}, {P::kLadderCutoff, 5000}, {P::kLadderResonance, 1.0f}}},
        {5, true, 256, 48000.0f, {{P::kLadderPoles, 1}, {P::kLadderCutoff, 300}, {P::kLadderResonance, 0.5f},
                                  {P::kFm1Depth, 1.0f}, {P::kFm2Depth, -0.5f}, {P::kKbtDepth, 1.0f}}},
        {1, false, 7, 48000.0f, {{P::kLadderPoles, 1}, {P::kLadderResonance, 0.9f}, {P::kFm1Depth, 0.3f}}},
        {16, false, 7, 44100.0f, {{P::kLadderPoles, 1}, {P::kLadderCutoff, 20000}, {P::kLadderResonance, 1.0f},
                                  {P::kLadderDrive, 10.0f}, {P::kFm1Depth, 1.0f}, {P::kKbtDepth, 0.5f}}},
        {12, true, 256, 48000.0f, {{P::kLadderPoles, 0}, {P::kLadderCutoff, 2000}, {P::kLadderResonance, 0.7f},
                                   {P::kFm1Depth, 0.5f}}},
    };
    const long n = 3000;
    for (size_t ci = 0; ci < cases.size(); ++ci) {
        const Case& c = cases[ci];
        const int chans = c.stereo ? 2 : 1;
        std::vector<test::Feed> feeds;
        std::vector<test::Tap> taps;
        for (int v = 0; v < c.voices; ++v) {
            // Every third voice is loud, so in mono the first group of four holds loud voices 0
            // and 3 beside quiet voices 1 and 2.
            const float amp = v % 3 == 0 ? 4000.0f : 0.5f;
            for (int ch = 0; ch < chans; ++ch) {
                feeds.push_back({ch, v, test::noise(n, 40 + 2 * v + ch, amp)});
                taps.push_back({ch, v});
            }
            for (int mod = 0; mod < 4; ++mod) feeds.push_back({chans + mod, v, test::noise(n, 90 + 4 * v + mod, 0.5f)});
        }
        // Runs one form through play, power off and power on, joins the three outputs per tap and
        // hands back the final states. There is no settle(), so the parameter glides at the start
        // are compared as well.
        auto render = [&](bool apart, std::vector<FilterState>& states) {
            PolyScope poly(c.voices);
            FilterRig rig(kFactory, c.sr, c.voices);
            rig.param(P::kType, 12.0f);
            rig.param(P::kMode, c.stereo ? 1.0f : 0.0f);
            for (const Setting& s : c.settings) rig.param(s.index, s.value);
            ff(rig).use_ladder_groups_apart(apart);
            auto out = rig.render(n, feeds, taps, c.block);
            // Power off and back on mid-way through a block: cleared state, then a fresh start.
            rig.param(P::kPower, 0.0f);
            // 8000 frames at 48 kHz last 0.167 s, longer than the fade of about 0.104 s that the
            // Power test measures. The feeds are 3000 samples long, so the rest of this render
            // gets silence.
            auto off = rig.render(8000, feeds, taps, c.block);
            rig.param(P::kPower, 1.0f);
            auto on = rig.render(n, feeds, taps, c.block);
            for (size_t t = 0; t < out.size(); ++t) {
                out[t].insert(out[t].end(), off[t].begin(), off[t].end());
                out[t].insert(out[t].end(), on[t].begin(), on[t].end());
            }
            for (int ch = 0; ch < 2; ++ch)
                for (int v = 0; v < c.voices; ++v) states.push_back(ff(rig).states[ch][v]);
            return out;
        };
        std::vector<FilterState> sa, sb;
        const auto a = render(false, sa);
        const auto b = render(true, sb);
        ASSERT_EQ(a.size(), b.size());
        // Bytes are compared instead of values: == would accept 0.0 against -0.0 and would reject
        // two identical NaNs.
        for (size_t t = 0; t < a.size(); ++t) {
            bool same = a[t].size() == b[t].size();
            for (size_t i = 0; same && i < a[t].size(); ++i)
                same = std::memcmp(&a[t][i], &b[t][i], sizeof(float)) == 0;
            EXPECT_TRUE(same) << "case " << ci << " port " << taps[t].port << " voice " << taps[t].voice;
        }
        for (size_t i = 0; i < sa.size(); ++i) {
            // Equal output could still hide a state that differs and would be heard later, so the
            // stage values, their stored tanh and the delay are compared too, for both channels.
            EXPECT_EQ(std::memcmp(sa[i].ladder_stage, sb[i].ladder_stage, sizeof sa[i].ladder_stage), 0) << ci;
            EXPECT_EQ(std::memcmp(sa[i].ladder_stage_tanh, sb[i].ladder_stage_tanh, sizeof sa[i].ladder_stage_tanh), 0)
                << ci;
            EXPECT_EQ(std::memcmp(sa[i].ladder_delay, sb[i].ladder_delay, sizeof sa[i].ladder_delay), 0) << ci;
        }
    }
}

// The vintage ladder's tanh takes a shortened polynomial for small arguments,
// and its lanes past the last group run in a padded group (a single one
// alone) with the groups' approximations. Its former arithmetic (the full
// polynomial; the library tanh and exp for lanes alone) sounds the same: the
// two differ by less than 1e-6 of the output's peak (a few float ulps), in
// quiet and loud signals, at the cutoff limits, in self-oscillation, with
// audio-rate FM and through the decay into silence after the input stops.
TEST(FilterFactoryLockstep, VintageAgreesWithFormerArithmetic) {
    struct Case {
        const char* name;
        int voices;
        bool stereo;
        float sr;
        float amp;
        bool fm_noise;
        std::vector<Setting> settings;
    };
    const std::vector<Case> cases = {
        {"settled, one voice", 1, false, 48000.0f, 0.5f, false,
         {{P::kLadderPoles, 1}, {P::kLadderCutoff, 1000}, {P::kLadderResonance, 0.7f}}},
        {"modulated, 16 voices", 16, false, 48000.0f, 0.5f, true,
         {{P::kLadderPoles, 1}, {P::kLadderCutoff, 2000}, {P::kLadderResonance, 0.7f}, {P::kFm1Depth, 0.2f}}},
        {"lowest cutoff, 3 voices", 3, false, 44100.0f, 0.5f, false,
         {{P::kLadderPoles, 0}, {P::kLadderCutoff, 20}, {P::kLadderResonance, 0.0f}, {P::kLadderDrive, 0.1f}}},
        {"highest cutoff, drive 10", 5, false, 44100.0f, 1.0f, false,
         {{P::kLadderPoles, 1}, {P::kLadderCutoff, 20000}, {P::kLadderResonance, 0.5f}, {P::kLadderDrive, 10.0f}}},
        {"self-oscillation, stereo", 2, true, 48000.0f, 0.5f, false,
         {{P::kLadderPoles, 1}, {P::kLadderCutoff, 500}, {P::kLadderResonance, 1.0f}}},
        {"loud, full FM and KBT", 16, false, 48000.0f, 4000.0f, true,
         {{P::kLadderPoles, 1}, {P::kLadderCutoff, 3000}, {P::kLadderResonance, 0.9f}, {P::kFm1Depth, 1.0f},
          {P::kKbtDepth, 0.5f}}},
        {"two poles, 9 voices stereo", 9, true, 96000.0f, 0.5f, true,
         {{P::kLadderPoles, 0}, {P::kLadderCutoff, 8000}, {P::kLadderResonance, 0.8f}, {P::kFm1Depth, 0.5f}}},
    };
    const long n = 24000;
    for (const Case& c : cases) {
        const int chans = c.stereo ? 2 : 1;
        std::vector<test::Feed> feeds;
        std::vector<test::Tap> taps;
        for (int v = 0; v < c.voices; ++v) {
            for (int ch = 0; ch < chans; ++ch) {
                feeds.push_back({ch, v, test::noise(n, 60 + 2 * v + ch, c.amp)});
                taps.push_back({ch, v});
            }
            if (c.fm_noise) feeds.push_back({chans, v, test::noise(n, 120 + v, 0.5f)});
            feeds.push_back({chans + 2, v, std::vector<float>(n, 60.0f)});  // KBT a fifth above the reference
        }
        auto render = [&](bool former) {
            PolyScope poly(c.voices);
            FilterRig rig(kFactory, c.sr, c.voices);
            rig.param(P::kType, 12.0f);
            rig.param(P::kMode, c.stereo ? 1.0f : 0.0f);
            for (const Setting& s : c.settings) rig.param(s.index, s.value);
            // Chosen before settle(), so the whole render uses one arithmetic. The panic() in
            // settle() then starts both forms from cleared state.
            ff(rig).use_ladder_former(former);
            rig.settle();
            // All feeds are n samples long, modulation included, so the last two thirds of the
            // 72000 frames run on zeros and show the decay.
            return rig.render(3 * n, feeds, taps);  // the input stops after n frames
        };
        const auto a = render(false);
        const auto b = render(true);
        double worst = 0.0, peak = 0.0;
        for (size_t t = 0; t < a.size(); ++t) {
            // Has to come before the maximum below: std::max(worst, NaN) keeps worst, so a NaN in
            // this output would otherwise disappear from the comparison.
            ASSERT_TRUE(test::all_bounded(a[t])) << c.name;
            for (size_t i = 0; i < a[t].size(); ++i) {
                worst = std::max(worst, std::fabs(double(a[t][i]) - double(b[t][i])));
                peak = std::max(peak, std::fabs(double(b[t][i])));
            }
        }
        // With a peak of 0 the limit below would be 0 as well, and two silent outputs would pass
        // as agreeing.
        EXPECT_GT(peak, 0.0) << c.name;
        // The limit scales with the largest sample over all taps: a peak of 2 allows a difference
        // of 2e-6. This keeps one tolerance usable for inputs of amplitude 0.5 and 4000.
        EXPECT_LE(worst, 1e-6 * peak) << c.name << ": peak " << peak << ", differs by " << worst;
    }
}

TEST(FilterFactoryLockstep, TheNinthVoiceRunsAloneLikeASingleVoice) {
    const long n = 9600;
    for (const Engine& e : lockstep_engines()) {
        // Leaves out the vintage ladder, whose groups hold four lanes.
        if (e.group != 8) continue;
        const auto x = test::noise(n, 17);
        auto render = [&](int voices) {
            FilterRig rig(kFactory, 48000.0f, voices);
            for (const Setting& s : e.settings) rig.param(s.index, s.value);
            // The last voice is both fed and tapped: index 8 of nine, past the full group of
            // eight, and index 0 of one. The group running beside it must leave no trace, hence
            // the exact comparison.
            return rig.render(n, {{0, voices - 1, x}}, {{0, voices - 1}})[0];
        };
        const auto a = render(9);
        const auto b = render(1);
        EXPECT_EQ(a, b) << e.name;
    }
}

// Extreme values for all families at once, so a single list serves every type. Type parity picks
// the pole option of the state-variable filter and the ladders: type 12 runs with ladder poles 0,
// type 13 with 1.
std::vector<Setting> hot_settings(int type) {
    return {{P::kType, float(type)},      {P::kSvResonance, 1.0f},    {P::kRbjResonance, 1.0f},
            {P::kLadderResonance, 1.0f},  {P::kLadderDrive, 10.0f},   {P::kCombFeedback, 0.99f},
            {P::kFormantResonance, 0.99f}, {P::kTiltAmount, 1.0f},     {P::kFm1Depth, 1.0f},
            {P::kSvPoles, float(type % 2)}, {P::kButterPoles, 3.0f},  {P::kChebyPoles, 3.0f},
            {P::kChebyRipple, 5.0f},      {P::kLadderPoles, float(type % 2)}};
}

TEST(FilterFactorySafety, EveryTypeStaysFiniteAtFullResonanceUnderNoise) {
    for (float sr : {44100.0f, 96000.0f}) {
        for (int type = 0; type <= 24; ++type) {
            for (bool fm_noise : {false, true}) {
                PolyScope poly(9);
                FilterRig rig(kFactory, sr, 9);
                for (const Setting& s : hot_settings(type)) rig.param(s.index, s.value);
                rig.settle();
                // Two seconds with a steady cutoff give a slow build-up time to show; the render
                // with noise on FM 1 lasts half a second. At 44.1 kHz that is 88200 and 22050
                // frames.
                const long n = static_cast<long>(sr * (fm_noise ? 0.5f : 2.0f));
                std::vector<test::Feed> feeds;
                // Of the nine awake voices, 0 lies in the first group and 8 past it, so grouped
                // and leftover lanes are both driven.
                for (int v : {0, 8}) {
                    feeds.push_back({0, v, test::noise(n, 5 + v)});
                    // Res Mod at 1 comes on top of resonances already at their maximum, so the sum
                    // has to be limited after the modulation is added, not just in set_param.
                    feeds.push_back({4, v, std::vector<float>(n, 1.0f)});
                    if (fm_noise) feeds.push_back({1, v, test::noise(n, 40 + v)});
                }
                const auto out = rig.render(n, feeds, {{0, 0}, {0, 8}});
                for (const auto& o : out) EXPECT_TRUE(test::all_bounded(o)) << sr << " type " << type << " fm " << fm_noise;
            }
        }
    }
}

TEST(FilterFactorySafety, NonFiniteInputsReadAsZero) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (int type = 0; type <= 24; ++type) {
        PolyScope poly(9);
        FilterRig rig(kFactory, 48000.0f, 9);
        rig.param(P::kType, float(type));
        rig.param(P::kMode, 1.0f);
        const long n = 2048;
        std::vector<float> x = test::noise(n, 3);
        // Every fifth sample is replaced, and as the step of 5 flips parity the two kinds
        // alternate: infinity at 0, NaN at 5, infinity at 10. The noise in between keeps the
        // filters working, so a bad value that got into the state would show up later.
        for (long i = 0; i < n; i += 5) x[i] = (i % 2) ? nan : inf;
        std::vector<test::Feed> feeds;
        // In stereo ports 0 and 1 are audio and 2 to 5 modulation. The modulation ports are
        // non-finite throughout: NaN on 2 and 4, minus infinity on 3 and 5.
        for (int v = 0; v < 9; ++v)
            for (int p = 0; p < 6; ++p) feeds.push_back({p, v, p < 2 ? x : std::vector<float>(n, p % 2 ? -inf : nan)});
        const auto out = rig.render(n, feeds, {{0, 0}, {1, 8}});
        for (const auto& o : out) EXPECT_TRUE(test::all_bounded(o)) << type;
    }
}

// Every member the Power bypass clears is zero.
bool bypass_state_clear(const FilterState& s) {
    auto zero = [](const float* p, int n) { return std::all_of(p, p + n, [](float v) { return v == 0.0f; }); };
    // The single values are gathered into an array so that the same helper can check them; the
    // count of 10 in the return must match. A new filter memory in FilterState goes unchecked
    // until it is listed in this function.
    const float scalars[] = {s.rbj_x1,      s.rbj_x2,      s.rbj_y1,  s.rbj_y2,    s.diode_hp,
                             s.sat_svf_ic1, s.sat_svf_ic2, s.tilt_lp, s.onepole_s, s.onepole_x1};
    return zero(s.svf_zdf, 4) && zero(s.svf_chm, 4) && zero(s.ladder_stage, 4) && zero(s.ladder_stage_tanh, 3) &&
           zero(s.ladder_delay, 6) && zero(s.diode_y, 4) && zero(s.cascade_ic1, 4) && zero(s.cascade_ic2, 4) &&
           zero(s.formant_ic1, 3) && zero(s.formant_ic2, 3) && zero(scalars, 10);
}

TEST(FilterFactoryPower, OffWhileRunningFadesToAnExactCopyWithClearedState) {
    const float sr = 48000.0f;
    for (int type : {0, 5, 8, 12, 13, 14, 15, 17, 19, 20, 21, 24}) {
        PolyScope poly(1);
        FilterRig rig(kFactory, sr);
        rig.param(P::kType, float(type));
        rig.param(P::kMode, 1.0f);
        rig.settle();
        const long warm = 4800, n = 24000;
        const auto x0 = test::noise(warm, 1), x1 = test::noise(warm, 2);
        // Fills the filters with signal first; otherwise the state would be zero anyway and the
        // clearing could not be seen.
        rig.render(warm, {{0, 0, x0}, {1, 0, x1}}, {});
        rig.param(P::kPower, 0.0f);
        const auto l = test::noise(n, 3), r = test::noise(n, 4);
        const auto out = rig.render(n, {{0, 0, l}, {1, 0, r}}, {{0, 0}, {1, 0}});
        // Ends up as the start of the unbroken exact copy that reaches the end of the render. Any
        // later mismatch resets it, so a sample that happens to match during the fade does not
        // count, and -1 means the copy never became lasting.
        long first = -1;
        for (long i = 0; i < n; ++i) {
            const bool exact = out[0][i] == l[i] && out[1][i] == r[i];
            if (exact && first < 0) first = i;
            if (!exact) first = -1;
        }
        ASSERT_GE(first, 0) << type;
        // An exponential fall from 1 with a 15 ms time constant reaches 0.001 after ln(1000) * 15
        // ms = 0.1036 s, about 4973 frames at 48 kHz. The 10 ms of tolerance leaves room for one
        // block of 256 frames, 5.3 ms.
        EXPECT_NEAR(first / sr, 0.1036, 0.01) << type;
        RBJBiquad& m = ff(rig);
        EXPECT_LT(m.power.current, 0.001f);
        for (int ch = 0; ch < 2; ++ch) EXPECT_TRUE(bypass_state_clear(m.states[ch][0])) << type << " ch " << ch;
        // The next block is a plain copy and nothing is smoothed.
        const float p = m.power.current;
        const auto l2 = test::noise(512, 5), r2 = test::noise(512, 6);
        const auto out2 = rig.render(512, {{0, 0, l2}, {1, 0, r2}}, {{0, 0}, {1, 0}});
        EXPECT_EQ(out2[0], l2);
        EXPECT_EQ(out2[1], r2);
        // Exact equality shows that the smoother is not advanced while bypassed, not just that it
        // moves very little.
        EXPECT_EQ(m.power.current, p);
        if (type == 19) {
            // The comb drained zeros: on again, silence in gives silence out.
            const std::vector<float> zeros(4096, 0.0f);
            // The comb's delay memory is not part of bypass_state_clear, so it is checked by ear.
            // While bypassed it still takes in the input, and 4096 zeros outlast the longest delay
            // of 4095 samples, so nothing old remains when the power returns.
            rig.render(4096, {{0, 0, zeros}, {1, 0, zeros}}, {});
            rig.param(P::kPower, 1.0f);
            const auto quiet = rig.render(2048, {{0, 0, zeros}, {1, 0, zeros}}, {{0, 0}, {1, 0}});
            for (const auto& q : quiet)
                for (float v : q) ASSERT_EQ(v, 0.0f);
        }
    }
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

TEST(FilterFactoryParams, OnlyTheRenderedFamilyGlides) {
    auto rig = factory(48000.0f, {{P::kType, 8.0f}});
    RBJBiquad& m = ff(*rig);
    rig->param(P::kSvCutoff, 5000.0f);
    rig->param(P::kRbjCutoff, 5000.0f);
    rig->param(P::kTiltCutoff, 5000.0f);
    // 480 frames are 10 ms, enough for a running smoother to leave 1000 Hz visibly. The other two
    // have new targets but must not have moved at all.
    rig->run(test::noise(480, 1));
    EXPECT_EQ(m.sv_cutoff.current, 1000.0f);
    EXPECT_EQ(m.tilt_cutoff.current, 1000.0f);
    EXPECT_GT(m.rbj_cutoff.current, 1000.0f);
    // Back on the state-variable Type, its cutoff glides on from where it stood.
    const float rbj = m.rbj_cutoff.current;
    rig->param(P::kType, 0.0f);
    rig->run(test::noise(48, 1));
    EXPECT_GT(m.sv_cutoff.current, 1000.0f);
    // After 48 frames, 1 ms, the cutoff is still near its old 1000 Hz. A value of 5000 would mean
    // that it jumped to the waiting target when the type changed.
    EXPECT_LT(m.sv_cutoff.current, 2000.0f);
    EXPECT_EQ(m.rbj_cutoff.current, rbj);
}

TEST(FilterFactoryParams, PanicClearsEveryFamilyAtTheNextBlock) {
    for (int type = 0; type <= 24; ++type) {
        PolyScope poly(2);
        FilterRig rig(kFactory, 48000.0f, 2);
        rig.param(P::kType, float(type));
        rig.param(P::kMode, 1.0f);
        const long n = 4800;
        rig.render(n, {{0, 1, test::noise(n, 1)}, {1, 1, test::noise(n, 2)}}, {});
        // panic() falls between two renders and the silence follows without settling, so the very
        // first block afterwards already has to be free of the old signal.
        rig.m->panic();
        const std::vector<float> zeros(n, 0.0f);
        const auto out = rig.render(n, {{0, 1, zeros}, {1, 1, zeros}}, {{0, 1}, {1, 1}});
        // Zero input into cleared state gives exactly zero, so any leftover in a delay line or
        // integrator shows up here as a nonzero sample.
        for (const auto& o : out) EXPECT_EQ(o, zeros) << type;
        // Types 8 to 11 are the biquads: they compute their coefficients again in the block after
        // the panic, so the flag is back at 1. For the other types nothing uses the cache and it
        // stays invalid.
        EXPECT_EQ(ff(rig).states[1][1].rbj_valid, type >= 8 && type <= 11 ? 1 : 0) << type;
    }
}

TEST(FilterFactoryParams, StereoWithFewerOutputRowsWritesOnlyThoseRows) {
    PolyScope poly(1);
    for (int type : {0, 8, 12, 19, 22}) {
        RBJBiquad m;
        // Built by hand because FilterRig allocates 16 ports each way. Six inputs cover stereo
        // audio and the four modulation ports, but there is a single output port, so writing a
        // right channel would go past the allocated rows.
        m.allocate_ports(6, 1);
        awake_of(m)[0] = true;
        m.set_param(P::kType, float(type));
        m.set_param(P::kMode, 1.0f);
        for (int i = 0; i < 256; ++i) m.in(0, 0)[i] = m.in(1, 0)[i] = std::sin(0.1f * i);
        m.process(256, 48000.0f);
        // The left output must still be rendered; skipping the output altogether for want of a
        // second row would leave this sample at 0.
        EXPECT_NE(m.out(0, 0)[100], 0.0f) << type;
    }
}

}  // namespace
}  // namespace tovra
