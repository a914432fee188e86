#include <gtest/gtest.h>

#include <cmath>

#include "render_harness.h"

using tovra::test::RenderHarness;

namespace {

// A Sine Osc wired to Audio Output renders a 440 Hz sine at the level of
// the pan law: 0.15 x volume 0.8 x cos(pi/4) per channel.
TEST(FirstSound, SineToOutputAtPolyphonyOne) {
    RenderHarness h;
    engine_set_max_polyphony(1);
    h.add(1, 0);
    h.add(2, 3);
    h.wire(1, 0, 2, 0);
    h.wire(1, 0, 2, 1);
    h.publish({1, 2});
    std::vector<float> left = h.render_channel(200, 256, 0);
    std::vector<float> right = h.render_channel(1, 256, 1);
    const float expected = 0.15f * 0.8f * std::cos(3.1415927f / 4.0f);
    float peak = 0.0f;
    int crossings = 0;
    // The oscillator wakes at the end of the first block (the always-on pass);
    // count from the third block on.
    for (size_t i = 512; i < left.size(); ++i) {
        peak = std::max(peak, std::fabs(left[i]));
        if (left[i - 1] < 0.0f && left[i] >= 0.0f) ++crossings;
    }
    EXPECT_NEAR(peak, expected, 1e-4f);
    EXPECT_NEAR(crossings, 440.0 * 198 * 256 / 48000.0, 1.5);
    float rpeak = 0.0f;
    for (float v : right) rpeak = std::max(rpeak, std::fabs(v));
    EXPECT_NEAR(rpeak, expected, 2e-3f);
}

}  // namespace
