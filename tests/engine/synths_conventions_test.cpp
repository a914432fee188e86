// The shared synth voice conventions: gate edges with both thresholds, the
// segment envelope's straight and curved shapes, the on_wake phase catch-up.
#include <gtest/gtest.h>

#include <cmath>

#include "modules/synths/voice_conventions.h"

namespace tovra::synth {
namespace {

TEST(SynthConventions, GateEdgesFollowEachThreshold) {
    struct Case {
        GateRule rule;
        float prev, now;
        GateEdge want;
    };
    const Case cases[] = {
        {GateRule::kAboveHalf, 0.0f, 0.5f, GateEdge::kLow},     {GateRule::kFromHalf, 0.0f, 0.5f, GateEdge::kRising},
        {GateRule::kAboveHalf, 0.5f, 0.51f, GateEdge::kRising}, {GateRule::kFromHalf, 0.5f, 0.51f, GateEdge::kHeld},
        {GateRule::kAboveHalf, 1.0f, 0.5f, GateEdge::kFalling}, {GateRule::kFromHalf, 1.0f, 0.5f, GateEdge::kHeld},
        {GateRule::kFromHalf, 1.0f, 0.49f, GateEdge::kFalling}, {GateRule::kAboveHalf, 0.0f, NAN, GateEdge::kLow},
    };
    for (const Case& c : cases) {
        VoiceGate g;
        g.prev = c.prev;
        EXPECT_EQ(g.step(c.now, c.rule), c.want) << c.prev << " -> " << c.now;
    }
}

TEST(SynthConventions, SegmentEnvelopeShapesAndRetrigger) {
    // 100-frame attack: at its half the slope-1 curve has 1 - 0.5^5 = 97 %,
    // slope -1 0.5^5 = 3 %, slope 0 half.
    const struct {
        float slope, want;
    } shapes[] = {{0.0f, 0.5f}, {1.0f, 0.96875f}, {-1.0f, 0.03125f}};
    for (const auto& s : shapes) {
        SegmentEnvelope e;
        e.gate_on();
        for (int i = 0; i < 50; ++i) e.advance(0.01f, 0.01f, 0.01f, 0.5f, s.slope, 0.0f);
        EXPECT_NEAR(e.level, s.want, 1e-4f) << s.slope;
    }
    SegmentEnvelope e;
    e.gate_on();
    for (int i = 0; i < 300; ++i) e.advance(0.01f, 0.01f, 0.01f, 0.5f);
    EXPECT_EQ(e.stage, 3);
    EXPECT_FLOAT_EQ(e.level, 0.5f);
    e.gate_off();
    for (int i = 0; i < 50; ++i) e.advance(0.01f, 0.01f, 0.01f, 0.5f);
    EXPECT_NEAR(e.level, 0.25f, 1e-4f);
    // A retrigger in release climbs from where it is.
    e.gate_on();
    e.advance(0.01f, 0.01f, 0.01f, 0.5f);
    EXPECT_NEAR(e.level, 0.25f + 0.75f * 0.01f, 1e-4f);
    for (int i = 0; i < 400; ++i) e.advance(0.01f, 0.01f, 0.01f, 0.5f);
    e.gate_off();
    for (int i = 0; i < 101; ++i) e.advance(0.01f, 0.01f, 0.01f, 0.5f);
    EXPECT_FALSE(e.active());
    EXPECT_EQ(e.level, 0.0f);
}

TEST(SynthConventions, PhaseCatchUpAndTimeConstant) {
    EXPECT_NEAR(catch_up_phase(0.25f, 1000.0f, 440.5), 0.75f, 1e-6f);
    EXPECT_NEAR(catch_up_phase(0.1f, 10.0f, 5.0), 0.15f, 1e-6f);
    EXPECT_EQ(catch_up_phase(0.3f, 1000.0f, INFINITY), 0.3f);
    // 60 ms at 48 kHz: after 60 ms of frames a step has closed 1 - 1/e.
    const float k = time_constant(60.0f, 48000.0f);
    EXPECT_NEAR(std::pow(static_cast<double>(k), 2880.0), std::exp(-1.0), 1e-4);
    NoteVelocity nv;
    nv.capture(0.5f);
    EXPECT_NEAR(nv.level(1.0f), std::pow(10.0f, -0.9f), 1e-6f);
    nv.capture(0.0f);
    EXPECT_EQ(nv.level(1.0f), 1.0f);
}

}  // namespace
}  // namespace tovra::synth
