// Cloud Reverb's late lines ring for the Decay they are given: a late-only
// channel's impulse response falls 60 dB in Decay seconds, with the late
// diffusers in the loops or without them, from the shortest Decays to the
// longest.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <vector>

#include "modules/reverbs/cloud_channel.h"
#include "modules/reverbs/cloud_reverb.h"

namespace tovra {
namespace {

// RT60 in seconds: when the backward-integrated energy of the response has
// fallen 60 dB.
double rt60_of(const std::vector<float>& y, double sr) {
    std::vector<double> edc(y.size() + 1, 0.0);
    for (size_t i = y.size(); i-- > 0;) edc[i] = edc[i + 1] + static_cast<double>(y[i]) * y[i];
    const double total = edc[0];
    auto when = [&](double db) {
        const double level = total * std::pow(10.0, db / 10.0);
        size_t i = 0;
        while (i < y.size() && edc[i] > level) ++i;
        return static_cast<double>(i) / sr;
    };
    return when(-60.0);
}

// One channel at the catalogue defaults with only its late bus heard, fed a
// unit impulse; `extra` are channel parameters on top.
std::vector<float> late_response(double seconds, const std::vector<std::pair<int, double>>& extra) {
    constexpr int kRate = 48000;
    CsReverbChannel ch(kCsLeft);
    ch.SetSamplerate(kRate);
    for (const auto& [i, v] : CloudReverb::kCatalogueDefaults) ch.SetParameter(i - 1, v);
    ch.SetParameter(6, -30.0);  // dry off
    ch.SetParameter(7, -30.0);  // early off
    ch.SetParameter(8, 0.0);    // late at unity
    for (const auto& [i, v] : extra) ch.SetParameter(i, v);
    ch.ClearBuffers();
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<float> in(n, 0.0f), out(n, 0.0f);
    in[0] = 1.0f;
    for (size_t i = 0; i < n; i += 256) ch.Process(in.data() + i, out.data() + i, static_cast<int>(std::min<size_t>(256, n - i)));
    return out;
}

// The fall in dB per second of the response's energy in 50 ms frames from
// `from` to its end, by least squares.
double fall_per_second(const std::vector<float>& y, double sr, double from) {
    const size_t frame = static_cast<size_t>(0.05 * sr);
    std::vector<double> t, level;
    for (size_t s = static_cast<size_t>(from * sr); s + frame <= y.size(); s += frame) {
        double e = 1e-300;
        for (size_t k = 0; k < frame; ++k) e += static_cast<double>(y[s + k]) * y[s + k];
        t.push_back((static_cast<double>(s) + 0.5 * static_cast<double>(frame)) / sr);
        level.push_back(10.0 * std::log10(e));
    }
    double mt = 0.0, ml = 0.0;
    for (size_t i = 0; i < t.size(); ++i) mt += t[i], ml += level[i];
    mt /= static_cast<double>(t.size());
    ml /= static_cast<double>(t.size());
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < t.size(); ++i) num += (t[i] - mt) * (level[i] - ml), den += (t[i] - mt) * (t[i] - mt);
    return -num / den;
}

TEST(CloudReverbDecay, LateLinesFallSixtyDecibelsInDecaySeconds) {
    struct Case {
        const char* name;
        double decay;
        std::vector<std::pair<int, double>> extra;
    };
    const Case cases[] = {
        {"defaults, Decay 4.8 s", 4.8, {}},
        {"Decay 2 s", 2.0, {{28, 2.0}}},
        {"Decay 3 s", 3.0, {{28, 3.0}}},
        {"late Diffuse off", 2.0, {{28, 2.0}, {22, 0.0}}},
        {"eight diffuser stages at feedback 0.5", 2.0, {{28, 2.0}, {23, 8.0}, {30, 0.5}}},
        {"one stage at feedback 0.95", 2.0, {{28, 2.0}, {23, 1.0}, {30, 0.95}}},
    };
    for (const Case& c : cases) {
        const std::vector<float> y = late_response(2.5 * c.decay, c.extra);
        const double rt = rt60_of(y, 48000.0);
        EXPECT_NEAR(rt / c.decay, 1.0, 0.15) << c.name << ": RT60 " << rt << " s";
    }
}

// Long Decays read from the slope of the first seconds (60 s would take
// minutes to ring out): 60 dB over Decay seconds is 60 / Decay dB a second.
// Short Decays too, where the diffusers' own ringing once set the length.
// First with the lines and the late diffusers unmodulated and the high
// shelf off, the loops alone; then at the catalogue defaults, modulated and
// shelved, read from the second half of the window, once the band above the
// shelf (which shortens it on purpose) has died away.
TEST(CloudReverbDecay, LongAndShortDecaysFallSixtyDecibelsInDecaySecondsFromTheirSlope) {
    struct Case {
        const char* name;
        double decay, seconds;
        std::vector<std::pair<int, double>> extra;
        double from = 0.2;  // of the window
    };
    const std::vector<std::pair<int, double>> still = {{25, 0.0}, {27, 0.0}, {33, 0.0}};
    auto with = [&](double decay, std::vector<std::pair<int, double>> more) {
        more.push_back({28, decay});
        more.insert(more.end(), still.begin(), still.end());
        return more;
    };
    auto defaults = [](double decay) { return std::vector<std::pair<int, double>>{{28, decay}}; };
    const Case cases[] = {
        {"defaults, Decay 10 s", 10.0, 8.0, defaults(10.0), 0.5},
        {"defaults, Decay 20 s", 20.0, 8.0, defaults(20.0), 0.5},
        {"defaults, Decay 40 s", 40.0, 8.0, defaults(40.0), 0.5},
        {"defaults, Decay 60 s", 60.0, 8.0, defaults(60.0), 0.5},
        {"Decay 0.5 s", 0.5, 1.25, with(0.5, {})},
        {"Decay 1 s", 1.0, 2.5, with(1.0, {})},
        {"Decay 10 s", 10.0, 6.0, with(10.0, {})},
        {"Decay 20 s", 20.0, 6.0, with(20.0, {})},
        {"Decay 40 s", 40.0, 8.0, with(40.0, {})},
        {"Decay 60 s", 60.0, 8.0, with(60.0, {})},
        {"Decay 60 s, eight stages at feedback 0.5", 60.0, 8.0, with(60.0, {{23, 8.0}, {30, 0.5}})},
        {"Decay 60 s, one stage at feedback 0.95", 60.0, 8.0, with(60.0, {{23, 1.0}, {30, 0.95}})},
        {"Decay 60 s, late Diffuse off", 60.0, 8.0, with(60.0, {{22, 0.0}})},
        {"Decay 60 s, 20 ms lines", 60.0, 8.0, with(60.0, {{24, 20.0}})},
    };
    for (const Case& c : cases) {
        const std::vector<float> y = late_response(c.seconds, c.extra);
        const double fall = fall_per_second(y, 48000.0, c.from * c.seconds);
        EXPECT_NEAR(fall * c.decay / 60.0, 1.0, 0.15) << c.name << ": " << fall << " dB/s, RT60 " << 60.0 / fall << " s";
    }
}

}  // namespace
}  // namespace tovra
