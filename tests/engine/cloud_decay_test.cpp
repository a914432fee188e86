// Cloud Reverb's late lines ring for the Decay they are given: a late-only
// channel's impulse response falls 60 dB in Decay seconds, with the late
// diffusers in the loops or without them. (Below about 1.5 s at the default
// diffusion the diffusers' own ringing sets the length.)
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

}  // namespace
}  // namespace tovra
