// Game Controller (540) and Game Sensors (541) driven through the
// engine_hid_push_* calls and the real block render.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "io/controller_ring.h"
#include "modules/controllers/game_controllers.h"
#include "render_harness.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::RenderHarness;

constexpr int kBlock = 64;

class ControllerRig : public ::testing::Test {
protected:
    void SetUp() override {
        g_hid_state.reset();
        h_.add(1, 540, 0, 16);
        h_.add(2, 541, 0, 12);
        // Anchored, as a patch's control sources are, so they run while nothing listens.
        engine_set_node_flags(1, 1, 0, 0);
        engine_set_node_flags(2, 1, 0, 0);
        h_.publish();
    }
    void TearDown() override { g_hid_state.reset(); }

    void button(int code, bool down, int slot = 0) { engine_hid_push_event(slot, kHidButton, code, down ? 1 : 0, 0); }
    void axis(int code, int value, int slot = 0) { engine_hid_push_event(slot, kHidAxis, code, value, 0); }
    // One block; the first and last frames of an outlet must agree for a held value.
    void block(int frames = kBlock) { h_.render(frames); }
    float out(int node, int port, int frame = kBlock - 1) { return h_.module(node)->out(port, 0)[frame]; }
    bool constant(int node, int port, float v) {
        for (int f = 0; f < kBlock; ++f)
            if (out(node, port, f) != v) return false;
        return true;
    }
    void settle() {
        for (int i = 0; i < 20; ++i) block(512);
    }

    RenderHarness h_;
};

TEST_F(ControllerRig, PulseFiresOneBlockPerPressAndToggleFlips) {
    h_.param(1, 33, 2.0f);  // A: Pulse
    h_.param(1, 35, 1.0f);  // B: Toggle
    h_.param(1, 37, 0.0f);  // X: Moment, flipped
    h_.param(1, 38, 1.0f);
    block();
    EXPECT_TRUE(constant(1, 8, 1.0f));  // flipped and up
    button(0, true);
    button(1, true);
    button(2, true);
    block();
    EXPECT_TRUE(constant(1, 6, 1.0f));
    EXPECT_TRUE(constant(1, 7, 1.0f));
    EXPECT_TRUE(constant(1, 8, 0.0f));
    for (int i = 0; i < 3; ++i) {
        block();  // held
        EXPECT_TRUE(constant(1, 6, 0.0f));
        EXPECT_TRUE(constant(1, 7, 1.0f));
    }
    button(0, false);
    button(1, false);
    block();
    EXPECT_TRUE(constant(1, 7, 1.0f));  // the toggle stays on after release
    button(0, true);
    button(1, true);
    block();
    EXPECT_TRUE(constant(1, 6, 1.0f));  // a new press, a new pulse
    EXPECT_TRUE(constant(1, 7, 0.0f));
    button(1, false);
    block();
    button(1, true);
    block();
    EXPECT_TRUE(constant(1, 7, 1.0f));
    // A mode change clears the toggle.
    h_.param(1, 35, 0.0f);
    h_.param(1, 35, 1.0f);
    block();
    EXPECT_TRUE(constant(1, 7, 0.0f));
    // A button held through a panic makes no new edge.
    engine_panic();
    block();
    EXPECT_TRUE(constant(1, 6, 0.0f));
}

TEST_F(ControllerRig, DpadAxesAreDifferencesOfItsButtons) {
    struct Case {
        bool up, down, left, right;
        float ud, lr;
    } cases[] = {{true, true, false, false, 0.0f, 0.0f},  {true, false, false, false, 1.0f, 0.0f},
                 {false, true, true, false, -1.0f, -1.0f}, {false, false, true, true, 0.0f, 0.0f},
                 {false, false, false, true, 0.0f, 1.0f}};
    for (const Case& c : cases) {
        button(11, c.up);
        button(12, c.down);
        button(13, c.left);
        button(14, c.right);
        block();
        EXPECT_TRUE(constant(1, 14, c.ud)) << c.up << c.down;
        EXPECT_TRUE(constant(1, 15, c.lr)) << c.left << c.right;
    }
}

TEST_F(ControllerRig, AxisShapingDeadZoneCentreRangeAndFlip) {
    auto* gc = static_cast<GameController*>(h_.module(1));
    h_.param(1, 1, 0.05f);
    EXPECT_FLOAT_EQ(gc->apply_axis_shape(0, 0.05f), 0.0f);
    EXPECT_FLOAT_EQ(gc->apply_axis_shape(0, 0.525f), 0.5f);
    EXPECT_FLOAT_EQ(gc->apply_axis_shape(0, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(gc->apply_axis_shape(0, -0.525f), -0.5f);
    h_.param(1, 5, 1.0f);  // LY dead zone 1: nothing passes
    EXPECT_EQ(gc->apply_axis_shape(1, 0.99f), 0.0f);
    h_.param(1, 11, -1.0f);  // RX range -1 mirrors
    EXPECT_FLOAT_EQ(gc->apply_axis_shape(2, 0.3f), -0.3f);
    h_.param(1, 14, 0.5f);  // RY centre 0.5, range 0.5: -1..1 to 0..1
    h_.param(1, 15, 0.5f);
    EXPECT_FLOAT_EQ(gc->apply_axis_shape(3, -1.0f), 0.0f);
    EXPECT_FLOAT_EQ(gc->apply_axis_shape(3, 1.0f), 1.0f);
    h_.param(1, 16, 1.0f);  // and flipped
    EXPECT_FLOAT_EQ(gc->apply_axis_shape(3, 1.0f), 0.0f);
    h_.param(1, 14, std::numeric_limits<float>::quiet_NaN());  // refused
    EXPECT_FLOAT_EQ(gc->apply_axis_shape(3, -1.0f), 1.0f);

    // Through the render: the stick, clamped, then shaped and smoothed.
    axis(0, -32768);
    axis(2, 16384);
    settle();
    EXPECT_NEAR(out(1, 0), -1.0f, 1e-5f);
    EXPECT_NEAR(out(1, 2), -16384.0f / 32767.0f, 1e-5f);
}

TEST_F(ControllerRig, TriggerStepReachesAbout63PercentIn15Ms) {
    axis(4, 32767);
    block(720);  // 15 ms at 48 kHz
    EXPECT_NEAR(h_.module(1)->out(4, 0)[719], 1.0f - std::exp(-1.0f), 0.005f);
    axis(4, -20000);  // triggers clamp at 0
    settle();
    EXPECT_NEAR(out(1, 4), 0.0f, 1e-5f);
}

// A smoothed axis glides frame by frame as one 15 ms smoother does and, once
// there, holds its target bit for bit, whatever the block sizes.
TEST_F(ControllerRig, SmoothedAxisGivesTheSmoothersSamples) {
    axis(0, 20000);
    settle();
    const float first = out(1, 0);
    axis(0, -12000);
    settle();
    const float second = out(1, 0);
    ASSERT_NE(first, second);
    SmoothedParameter ref;
    ref.current = second;
    ref.set(first);
    ref.prepare(48000.0f);
    axis(0, 20000);
    const int sizes[] = {64, 1, 256, 7, 512, 100};
    for (int b = 0; b < 60; ++b) {
        const int frames = sizes[b % 6];
        block(frames);
        for (int f = 0; f < frames; ++f)
            ASSERT_EQ(out(1, 0, f), ref.advance()) << "block " << b << " frame " << f;
    }
    EXPECT_EQ(out(1, 0, 99), first);
}

TEST_F(ControllerRig, SlotParameterSelectsTheSlot) {
    h_.param(1, 0, 2.7f);
    button(0, true, 2);
    button(1, true, 0);
    block();
    EXPECT_TRUE(constant(1, 6, 1.0f));
    EXPECT_TRUE(constant(1, 7, 0.0f));
    h_.param(1, 0, 9.0f);  // at most 3
    button(0, true, 3);
    block();
    EXPECT_TRUE(constant(1, 6, 1.0f));
    h_.param(1, 0, 0.0f);
    block();
    EXPECT_TRUE(constant(1, 6, 0.0f));
}

TEST_F(ControllerRig, SensorsScaleMotionAndMapTheTouchpad) {
    engine_hid_push_sensor(0, kHidGyro, 2.5f, -10.0f, 0.0f, 0);
    engine_hid_push_sensor(0, kHidAccel, 9.81f, 40.0f, std::numeric_limits<float>::quiet_NaN(), 0);
    engine_hid_push_touchpad(0, kHidTouchDown, 0, 0, 0.0f, 0.0f, 1.0f, 0);
    engine_hid_push_touchpad(0, kHidTouchDown, 0, 1, 0.75f, 0.25f, 1.0f, 0);
    settle();
    EXPECT_NEAR(out(2, 0), 0.5f, 1e-5f);
    EXPECT_NEAR(out(2, 1), -1.0f, 1e-5f);
    EXPECT_NEAR(out(2, 3), 9.81f / 20.0f, 1e-5f);
    EXPECT_NEAR(out(2, 4), 1.0f, 1e-5f);
    EXPECT_EQ(out(2, 5), 0.0f);  // a non-finite reading counts as 0
    EXPECT_NEAR(out(2, 6), -1.0f, 1e-5f);  // top-left corner
    EXPECT_NEAR(out(2, 7), 1.0f, 1e-5f);
    EXPECT_NEAR(out(2, 9), 0.5f, 1e-5f);
    EXPECT_NEAR(out(2, 10), 0.5f, 1e-5f);
    EXPECT_TRUE(constant(2, 8, 1.0f));
    EXPECT_TRUE(constant(2, 11, 1.0f));
    engine_hid_push_touchpad(0, kHidTouchUp, 0, 0, 0.9f, 0.9f, 0.0f, 0);
    block();
    EXPECT_TRUE(constant(2, 8, 0.0f));
    EXPECT_NEAR(out(2, 6), -1.0f, 1e-5f);  // the position stays
    // Shaping over the sensors' ten axes: T2Y (axis 9) range 2.
    h_.param(2, 39, 2.0f);
    settle();
    EXPECT_NEAR(out(2, 10), 1.0f, 1e-5f);
}

}  // namespace
}  // namespace tovra
