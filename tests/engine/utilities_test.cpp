// The one-operation utilities: Math and Logic, CV Tools (every tool and the
// feedback seam through the real render), Sample and Hold, Constant Float,
// Pitch Control and Poly To Mono.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "lfo_test_rig.h"
#include "modules/utilities/control_utilities.h"
#include "render/node_access.h"
#include "render_harness.h"

namespace tovra {
namespace {

using test::GlobalsScope;
using test::kLfoSr;
using test::make_lfo;
using test::ModulePtr;
using test::Runner;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Type numbers that make_lfo and the harness's add take to build each module; make_lfo serves for
// the utilities here too, not only for LFOs.
enum { kMathType = 537, kCvTools = 69, kSampleHold = 68, kConstant = 30, kPitch = 31, kPolyToMono = 12 };

// One block of constant inputs through a module; output 0 of voice 0, frame 0.
float one_shot(Module& m, std::initializer_list<std::pair<int, float>> inputs, int frames = 64) {
    // Only voice 0 is filled, over the whole row whatever frames is. The result is the very first
    // frame, so a module with a glide or other state would show just its first step here.
    for (auto [port, value] : inputs) std::fill_n(m.in(port, 0), kMaxFrames, value);
    m.process(frames, kLfoSr);
    return m.out(0, 0)[0];
}

// Math and Logic.

struct MathCase {
    // op is a float because it goes straight into parameter 0, which lets the table try fractional
    // and out-of-range selections.
    const char* name;
    float op, a, b, out;
};
// Lets GoogleTest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const MathCase& c) { return os << c.name; }

class MathTable : public ::testing::TestWithParam<MathCase> {};

TEST_P(MathTable, Output) {
    GlobalsScope g(1);
    const MathCase& c = GetParam();
    ModulePtr m = make_lfo(kMathType);
    m->set_param(0, c.op);
    const float y = one_shot(*m, {{0, c.a}, {1, c.b}});
    // NaN equals nothing, so it needs its own test. Infinity is compared exactly because
    // EXPECT_FLOAT_EQ allows 4 ULPs and would accept the largest finite float in its place.
    if (std::isnan(c.out)) EXPECT_TRUE(std::isnan(y)) << y;
    else if (std::isinf(c.out)) EXPECT_EQ(y, c.out);
    else EXPECT_FLOAT_EQ(y, c.out);
}

// The parameter is rounded and clamped to 0 to 12: 11.4 gives 11 (1 - 0.25 = 0.75), 11.5 gives 12,
// 99 gives 12 and -0.6 gives 0. Logic inputs are high from 0.5 up and NaN counts as low. Modulo
// keeps the dividend's sign, so -7 by 3 is -1, and stays exact even where the quotient is too
// large for a float to hold exactly. Max and Min keep a unless b compares beyond it; comparisons
// with NaN are false, so a NaN in a stays while one in b is dropped.
INSTANTIATE_TEST_SUITE_P(Utilities, MathTable, ::testing::Values(
    MathCase{"Add", 0, 0.25f, 0.5f, 0.75f},
    MathCase{"AndAtHalf", 1, 0.5f, 0.5f, 1.0f},
    MathCase{"AndBelowHalf", 1, 0.49f, 0.5f, 0.0f},
    MathCase{"Divide", 2, 1.0f, 4.0f, 0.25f},
    MathCase{"DivideByZero", 2, 1.0f, 0.0f, 0.0f},
    MathCase{"DivideByMinusZero", 2, 1.0f, -0.0f, 0.0f},
    MathCase{"DivideByTinyIsHuge", 2, 1.0f, 1e-30f, 1e30f},
    MathCase{"GreaterThanEqual", 3, 0.3f, 0.3f, 0.0f},
    MathCase{"GreaterThan", 3, 0.4f, 0.3f, 1.0f},
    MathCase{"Max", 4, -1.0f, 2.0f, 2.0f},
    MathCase{"Min", 5, -1.0f, 2.0f, -1.0f},
    MathCase{"ModuloNegativeA", 6, -7.0f, 3.0f, -1.0f},
    MathCase{"ModuloNegativeB", 6, 7.0f, -3.0f, 1.0f},
    MathCase{"ModuloByZero", 6, 7.0f, 0.0f, 0.0f},
    MathCase{"ModuloOfAHugeQuotientIsExact", 6, 1e20f, 3.0f, 2.0f},
    MathCase{"ModuloOfInfinityIsNaN", 6, kInf, 3.0f, kNaN},
    MathCase{"Multiply", 7, 0.5f, -3.0f, -1.5f},
    MathCase{"Negate", 8, 0.5f, 9.0f, -0.5f},
    MathCase{"NotUnconnected", 9, 0.0f, 0.0f, 1.0f},
    MathCase{"NotHigh", 9, 0.5f, 0.0f, 0.0f},
    MathCase{"Or", 10, 0.1f, 0.7f, 1.0f},
    MathCase{"Subtract", 11, 0.25f, 1.0f, -0.75f},
    MathCase{"XorOneHigh", 12, 1.0f, 0.2f, 1.0f},
    MathCase{"XorBothHigh", 12, 0.9f, 0.9f, 0.0f},
    MathCase{"Select11.4IsSubtract", 11.4f, 1.0f, 0.25f, 0.75f},
    MathCase{"Select11.5IsXor", 11.5f, 1.0f, 0.25f, 1.0f},
    MathCase{"Select99IsXor", 99.0f, 0.9f, 0.9f, 0.0f},
    MathCase{"SelectMinus0.6IsAdd", -0.6f, 1.0f, 0.25f, 1.25f},
    MathCase{"HugeSumPasses", 0, 3e38f, -1e38f, 2e38f},
    MathCase{"HugeProductPasses", 7, 1e30f, 1e5f, 1e35f},
    MathCase{"OverflowingProductIsInfinite", 7, 3e38f, 3e38f, kInf},
    MathCase{"InfinityTimesHalfIsInfinite", 7, kInf, 0.5f, kInf},
    MathCase{"NegateInfinity", 8, kInf, 0.0f, -kInf},
    MathCase{"AddNaNIsNaN", 0, kNaN, 0.5f, kNaN},
    MathCase{"MaxOfNaNAndBIsNaN", 4, kNaN, 2.0f, kNaN},
    MathCase{"MaxOfAAndNaNIsA", 4, 1.0f, kNaN, 1.0f},
    MathCase{"MinOfNaNAndBIsNaN", 5, kNaN, 2.0f, kNaN},
    MathCase{"MinOfAAndNaNIsA", 5, 1.0f, kNaN, 1.0f},
    MathCase{"AndWithNaNIsFalse", 1, kNaN, 1.0f, 0.0f},
    MathCase{"OrWithNaNReadsOnlyB", 10, kNaN, 1.0f, 1.0f},
    MathCase{"OrOfNaNAndLowIsFalse", 10, kNaN, 0.0f, 0.0f},
    MathCase{"XorWithNaNReadsOnlyB", 12, kNaN, 1.0f, 1.0f},
    MathCase{"GreaterThanNaNIsFalse", 3, kNaN, -1.0f, 0.0f},
    MathCase{"NotNaNIsTrue", 9, kNaN, 0.0f, 1.0f}));

// Polyphony is two but only one voice is awake, so voice 1's row must come through process
// untouched.
TEST(Utilities, MathSkipsSleepingVoicesAndPulsesAudio) {
    GlobalsScope g(2);
    ModulePtr m = make_lfo(kMathType, 1);
    m->set_param(0, 1);  // AND: an audio input becomes a pulse train
    Runner r(*m);
    r.drive(0, 0, [](int64_t f) { return std::sin(2.0f * 3.14159265f * 100.0f * f / kLfoSr); });
    r.constant(1, 0, 1.0f);
    const std::vector<float> y = r.run(4800);
    // 100 Hz has a period of 480 frames, so 4800 frames hold ten. The sine climbs through 0.5 once
    // in each, near frame 40 of the period, which makes ten rises.
    int rises = 0;
    for (size_t i = 1; i < y.size(); ++i) {
        ASSERT_TRUE(y[i] == 0.0f || y[i] == 1.0f);
        rises += y[i - 1] < 0.5f && y[i] >= 0.5f;
    }
    EXPECT_EQ(rises, 10);
    // The row still holds the rig's marker value; a module that cleared sleeping voices to zero
    // would fail here.
    EXPECT_EQ(m->out(0, 1)[0], test::kUnwritten);
}

// CV Tools.

ModulePtr cv_tool(int op, std::initializer_list<std::pair<int, float>> params = {}) {
    // Parameter 0 selects the tool. The extra pairs are set afterwards, so a pair with index 0
    // overwrites op and has to repeat it.
    ModulePtr m = make_lfo(kCvTools);
    m->set_param(0, static_cast<float>(op));
    for (auto [i, v] : params) m->set_param(i, v);
    return m;
}

int count_high(const std::vector<float>& y) {
    int n = 0;
    for (float v : y) n += v >= 0.5f;
    return n;
}

// Parameter 1 is the threshold and parameter 2 the hold time in milliseconds.
TEST(Utilities, AudioToGateHoldsAndReleasesWithHysteresis) {
    GlobalsScope g(1);
    {
        ModulePtr m = cv_tool(0, {{2, 50.0f}});
        Runner r(*m);
        r.drive(0, 0, [](int64_t f) { return f == 100 ? 1.0f : 0.0f; });  // one click
        const std::vector<float> y = r.run(9600);
        // 50 ms is 2400 frames. The click's own frame is high as well, so the gate covers frames
        // 100 to 2500, which is 2401 frames.
        EXPECT_EQ(count_high(y), 2401);
        EXPECT_EQ(y[99], 0.0f);
        EXPECT_EQ(y[100], 1.0f);
        EXPECT_EQ(y[2500], 1.0f);
        EXPECT_EQ(y[2501], 0.0f);
    }
    {
        ModulePtr m = cv_tool(0, {{1, 0.0f}});
        Runner r(*m);
        r.constant(0, 0, 0.002f);  // threshold 0 acts as 0.001
        EXPECT_EQ(r.run(256).back(), 1.0f);
    }
    {
        // A sustained tone holds one gate.
        ModulePtr m = cv_tool(0);
        Runner r(*m);
        r.drive(0, 0, [](int64_t f) { return 0.8f * std::sin(2.0f * 3.14159265f * 220.0f * f / kLfoSr); });
        const std::vector<float> y = r.run(48000);
        // The sine passes through zero about every 109 frames, and the gate must not drop there.
        // One rise, together with a high count equal to all the frames after it, proves that it
        // opens once and never falls.
        int rises = 0;
        for (size_t i = 1; i < y.size(); ++i) rises += y[i - 1] < 0.5f && y[i] >= 0.5f;
        EXPECT_EQ(rises, 1);
        const int first = static_cast<int>(std::find(y.begin(), y.end(), 1.0f) - y.begin());
        // Also catches a gate that never opens: find then returns the end and first is 48000.
        EXPECT_LT(first, 48);
        EXPECT_EQ(count_high(y), 48000 - first);
    }
}

// Parameter 3 is the length in milliseconds, here 4800 frames. The second trigger arrives 1000
// frames into the first gate and restarts the count without a gap, so frames 10 to 5809 are high:
// 1000 + 4800, not two full lengths.
TEST(Utilities, GateLengthIsExactAndRestarts) {
    GlobalsScope g(1);
    ModulePtr m = cv_tool(2, {{3, 100.0f}});
    Runner r(*m);
    r.drive(0, 0, [](int64_t f) { return f == 10 || f == 1010 ? 1.0f : 0.0f; });
    const std::vector<float> y = r.run(20000);
    EXPECT_EQ(count_high(y), 1000 + 4800);
    EXPECT_EQ(y[10], 1.0f);
    EXPECT_EQ(y[9], 0.0f);
    EXPECT_EQ(y[1010 + 4799], 1.0f);
    EXPECT_EQ(y[1010 + 4800], 0.0f);

    // A length far past any int of frames saturates: the gate just stays up.
    ModulePtr huge = cv_tool(2, {{3, 1e30f}});
    Runner rh(*huge);
    rh.drive(0, 0, [](int64_t f) { return f == 0 ? 1.0f : 0.0f; });
    EXPECT_EQ(count_high(rh.run(10000)), 10000);
    // The hold time of tool 0 has the same limit: 1e30 ms is about 4.8e31 frames, which must not
    // overflow into a short or negative count.
    ModulePtr hold = cv_tool(0, {{2, 1e30f}});
    Runner rg(*hold);
    rg.drive(0, 0, [](int64_t f) { return f == 0 ? 1.0f : 0.0f; });
    EXPECT_EQ(count_high(rg.run(10000)), 10000);
}

// One tool as a function of a single input value, with one parameter set beside the selector.
// Cases that need no further parameter give index 0 and repeat op as its value.
struct MapCase {
    const char* name;
    int op;
    int param;
    float param_value;
    float in, out;
};
std::ostream& operator<<(std::ostream& os, const MapCase& c) { return os << c.name; }

class CvToolMaps : public ::testing::TestWithParam<MapCase> {};

TEST_P(CvToolMaps, Output) {
    GlobalsScope g(1);
    const MapCase& c = GetParam();
    ModulePtr m = cv_tool(c.op, {{c.param, c.param_value}});
    EXPECT_FLOAT_EQ(one_shot(*m, {{0, c.in}}), c.out);
}

// Tool 3 rounds to steps of 1/12, halves away from zero: 0.04 is 0.48 of a step and gives 0, while
// 1/24 is half a step and gives 1/12. Rectifier mode 4 is one minus the positive part, floored at
// 0: 0.25 gives 0.75, 1.5 gives 0 and -1 gives 1. Tool 6 maps x to (x + 1) / 2, or to 2x - 1 the
// other way, so an unconnected input, read as 0, gives -1. NaN is taken as 0 by the tools tried
// with it here.
INSTANTIATE_TEST_SUITE_P(Utilities, CvToolMaps, ::testing::Values(
    MapCase{"QuantizeSmall", 3, 0, 3, 0.04f, 0.0f},
    MapCase{"QuantizeHalfUp", 3, 0, 3, 1.0f / 24.0f, 1.0f / 12.0f},
    MapCase{"QuantizeHalfDown", 3, 0, 3, -1.0f / 24.0f, -1.0f / 12.0f},
    MapCase{"QuantizeHuge", 3, 0, 3, 1e30f, 1e30f},
    MapCase{"QuantizeNaN", 3, 0, 3, kNaN, 0.0f},
    MapCase{"RectNormal", 4, 4, 0, -0.3f, -0.3f},
    MapCase{"RectFull", 4, 4, 1, -0.3f, 0.3f},
    MapCase{"RectHalf", 4, 4, 2, -0.3f, 0.0f},
    MapCase{"RectInvertFull", 4, 4, 3, 0.3f, -0.3f},
    MapCase{"RectInvertHalfQuarter", 4, 4, 4, 0.25f, 0.75f},
    MapCase{"RectInvertHalfAbove", 4, 4, 4, 1.5f, 0.0f},
    MapCase{"RectInvertHalfBelow", 4, 4, 4, -1.0f, 1.0f},
    MapCase{"RectInvertHalfNaN", 4, 4, 4, kNaN, 1.0f},
    MapCase{"BiToUni", 6, 7, 0, -1.0f, 0.0f},
    MapCase{"UniToBi", 6, 7, 1, 0.25f, -0.5f},
    MapCase{"UniToBiUnconnected", 6, 7, 1, 0.0f, -1.0f},
    MapCase{"FeedbackCopiesNaNAsZero", 1, 0, 1, kNaN, 0.0f}));

TEST(Utilities, SlewTimesAreTimeConstants) {
    GlobalsScope g(1);
    // After one time constant a step from 0 to 1 has reached 1 - 1/e, or 0.632. 100 ms is 4800
    // frames; a time of 0 gets there at frame 48, so it acts as 1 ms.
    for (auto [rise_ms, at_frame, expected] : {std::tuple{100.0f, 4800, 0.632f}, std::tuple{0.0f, 48, 0.632f}}) {
        ModulePtr m = cv_tool(5, {{5, rise_ms}});
        m->panic();  // the new rise time holds from the first frame
        Runner r(*m);
        r.constant(0, 0, 1.0f);
        const std::vector<float> y = r.run(9600);
        EXPECT_NEAR(y[at_frame - 1], expected, 0.002f) << rise_ms;
    }
    // The fall follows its own time; a change of time glides without a jump.
    ModulePtr m = cv_tool(5, {{5, 1.0f}, {6, 10.0f}});
    m->panic();
    Runner r(*m);
    r.constant(0, 0, 1.0f);
    // 100 ms is a hundred rise constants, so the fall below starts from practically 1.
    EXPECT_NEAR(r.run(4800).back(), 1.0f, 1e-5f);
    r.constant(0, 0, 0.0f);
    // No panic this time, so the fall time is still moving from 10 toward 20 ms while the output
    // falls.
    m->set_param(6, 20.0f);
    const std::vector<float> y = r.run(4800);
    // Frame 479 ends the first 10 ms. A fixed 10 ms fall would leave exp(-1) = 0.368 there and a
    // fixed 20 ms fall exp(-0.5) = 0.607; the gliding time must land between them.
    EXPECT_GT(y[479], std::exp(-1.0f));  // slower than 10 ms, gliding toward 20
    EXPECT_LT(y[479], std::exp(-0.5f));
}

// The feeding module's block value: its call count.
class BlockCounter : public Module {
public:
    BlockCounter() { type_id = 9100; }
    void process(int frames, float) override {
        // Counts before writing, so the row of the first call holds 1 and calls always equals the
        // value last written.
        ++calls;
        for (int i = 0; i < frames; ++i) out(0, 0)[i] = static_cast<float>(calls);
    }
    int calls = 0;
};

// The wiring is the same in both passes; only the published order differs. With the buffer first
// it reads the row the counter left in the previous block, with the counter first it reads this
// block's.
TEST(Utilities, FeedbackBufferDelaysALoopByOneBlockAndInlineNotAtAll) {
    for (bool loop : {true, false}) {
        test::RenderHarness h;
        engine_set_max_polyphony(1);
        h.add(1, kCvTools);
        h.param(1, 0, 1.0f);
        auto* counter = new BlockCounter;
        h.add_module(2, counter);
        h.wire(2, 0, 1, 0);
        h.publish(loop ? std::vector<int>{1, 2} : std::vector<int>{2, 1});
        std::vector<float> fed, seen;
        for (int b = 0; b < 8; ++b) {
            h.render(128);
            fed.push_back(static_cast<float>(counter->calls));
            seen.push_back(h.module(1)->out(0, 0)[127]);
        }
        // If fed is 3 and 4 for blocks 2 and 3, then seen[3] must be 3 when the buffer runs first
        // and 4 when it runs second. The earlier blocks are left out of the check.
        for (int b = 3; b < 8; ++b) EXPECT_EQ(seen[b], loop ? fed[b - 1] : fed[b]) << "loop " << loop << " block " << b;
    }
}

// The buffer runs first and takes the sum from the block before; the sum then adds 0.25 to it.
// Each trip round the loop therefore costs one block and raises the buffer's output by 0.25.
TEST(Utilities, LoopThroughFeedbackBufferAddsOneTripPerBlock) {
    test::RenderHarness h;
    engine_set_max_polyphony(1);
    h.add(1, kCvTools);
    h.param(1, 0, 1.0f);
    h.add(2, kConstant);
    h.param(2, 1, 0.25f);
    h.add(3, kMathType);  // Add: the buffer's output plus the constant
    h.wire(1, 0, 3, 0);
    h.wire(2, 0, 3, 1);
    h.wire(3, 0, 1, 0);
    h.publish({1, 2, 3});
    engine_panic();
    std::vector<float> seen;
    for (int b = 0; b < 40; ++b) {
        h.render(256);
        seen.push_back(h.module(1)->out(0, 0)[255]);
    }
    // Compares the step between blocks and not the level, so whatever the loop gathered in its
    // first blocks does not matter.
    for (int b = 30; b < 40; ++b) EXPECT_FLOAT_EQ(seen[b] - seen[b - 1], 0.25f) << b;
}

TEST(Utilities, SampleAndHoldTakesOneSamplePerEdge) {
    GlobalsScope g(1);
    ModulePtr m = make_lfo(kSampleHold);
    Runner r(*m);
    // The input is its own frame number, so the held value tells at which frame it was sampled.
    r.drive(0, 0, [](int64_t f) { return static_cast<float>(f); });
    // The trigger rises to 0.5 at frame 10, falls at 300 and rises again at 400, giving two edges.
    r.drive(1, 0, [](int64_t f) { return f < 10 ? 0.4f : (f < 300 ? 0.5f : (f < 400 ? 0.0f : 1.0f)); });
    const std::vector<float> y = r.run(1000);
    EXPECT_EQ(y[5], 0.0f);
    EXPECT_EQ(y[10], 10.0f);  // exactly 0.5 after 0.4 is an edge
    EXPECT_EQ(y[399], 10.0f);  // held high: no further sampling
    EXPECT_EQ(y[400], 400.0f);
    EXPECT_EQ(y[999], 400.0f);
    // The trigger was high at frame 999 and is high again at 1000, so without the reset there
    // would be no edge. The runner's frame count goes on across runs, hence the sample 1000.
    m->panic();
    r.drive(1, 0, [](int64_t) { return 1.0f; });
    EXPECT_EQ(r.run(4)[0], 1000.0f);  // the cleared previous trigger makes a new edge
}

// Constant Float, Pitch Control, Poly To Mono.

TEST(Utilities, ConstantGlidesAndSwitchesRestAtTheirModesFloor) {
    GlobalsScope g(1);
    ModulePtr m = make_lfo(kConstant);
    m->set_param(1, 1.0f);
    Runner r(*m);
    // 720 frames are 15 ms, one time constant of the glide from 0 to 1.
    EXPECT_NEAR(r.run(720).back(), 0.632f, 0.002f);
    EXPECT_NEAR(r.run(48000).back(), 1.0f, 1e-6f);

    m->set_param(3, 1);  // Switch, off, Bipolar
    EXPECT_EQ(r.run(48000).back(), -1.0f);
    m->set_param(4, 1);
    const std::vector<float> up = r.run(48000);
    // The first frame must have left -1 but covered less than a tenth of the distance of 2 to the
    // top.
    EXPECT_GT(up[0], -1.0f);
    EXPECT_LT(up[0], -0.8f);  // a glide, not a click
    EXPECT_EQ(up.back(), 1.0f);
    m->set_param(4, 0);
    m->set_param(0, 1);  // Unipolar: off rests at 0
    EXPECT_EQ(r.run(48000).back(), 0.0f);
    m->set_param(3, 2);  // Trigger
    // The switch in parameter 4 is off by now, so the 1.0 comes from parameter 5 alone. Unipolar
    // is still set, which puts the rest level at 0.
    m->set_param(5, 1);
    EXPECT_EQ(r.run(48000).back(), 1.0f);
    m->set_param(5, 0);
    EXPECT_EQ(r.run(48000).back(), 0.0f);
}

// All terms are in octaves. Parameter 0 is the octave counted from 3, parameter 1 semitones,
// parameter 2 cents and parameter 3 the depth of the mod input.
TEST(Utilities, PitchControlSumsItsTerms) {
    GlobalsScope g(1);
    auto pitch = [](std::initializer_list<std::pair<int, float>> params, float voct, float bend, float mod) {
        ModulePtr m = make_lfo(kPitch);
        for (auto [i, v] : params) m->set_param(i, v);
        Runner r(*m);
        r.constant(0, 0, voct);
        r.constant(1, 0, bend);
        r.constant(2, 0, mod);
        // Renders a full second and takes the last frame, so that parameter glides have died away.
        return r.run(48000).back();
    };
    EXPECT_FLOAT_EQ(pitch({}, 0.3f, 0.2f, 0.0f), 0.5f);
    // Twelve semitones equal one octave step, from the default of 3 to 4.
    EXPECT_FLOAT_EQ(pitch({{1, 12.0f}}, 0.0f, 0.0f, 0.0f), pitch({{0, 4.0f}}, 0.0f, 0.0f, 0.0f));
    EXPECT_NEAR(pitch({{2, 100.0f}}, 0.0f, 0.0f, 0.0f), 1.0f / 12.0f, 1e-6f);
    // The mod term is a logarithm of a ratio: full mod gives a ratio of 16, so 4 octaves. At -1
    // the ratio is held at 1e-9, about -29.9 octaves, which keeps the logarithm finite.
    EXPECT_NEAR(pitch({{3, 1.0f}}, 0.0f, 0.0f, 1.0f), 4.0f, 1e-5f);
    EXPECT_NEAR(pitch({{3, 1.0f}}, 0.0f, 0.0f, -1.0f), std::log2(1e-9f), 1e-3f);
    // Non-finite inputs count as 0, which leaves only the octave term: 0 - 3 = -3.
    EXPECT_FLOAT_EQ(pitch({{0, 0.0f}}, kNaN, kInf, kNaN), -3.0f);
}

TEST(Utilities, PolyToMonoSumsMarkedVoicesWithPolyphonyGain) {
    GlobalsScope g(4);
    struct Case {
        const char* name;
        float type;
        int voices;
        float level;
        float out;
    };
    // The gain is 0.5 at polyphony 4 however many voices are marked: four voices at 0.5 give 2 *
    // 0.5 = 1, one at 0.8 gives 0.4. Clean clips 4 * 2 * 0.5 = 4 to 1; warm takes tanh of the
    // scaled sum.
    for (const Case& c : {Case{"clean", 0, 4, 0.5f, 1.0f}, Case{"warm", 1, 4, 0.5f, std::tanh(1.0f)},
                          Case{"one voice", 0, 1, 0.8f, 0.4f}, Case{"clean clips", 0, 4, 2.0f, 1.0f}}) {
        ModulePtr m = make_lfo(kPolyToMono);
        m->set_param(1, c.type);
        // Every voice gets the level, marked or not, so summing an unmarked voice would show in
        // the one-voice case.
        for (int v = 0; v < 4; ++v) std::fill_n(m->in(0, v), kMaxFrames, c.level);
        for (int v = 0; v < c.voices; ++v) in_signal_of(*m)[0][v] = true;
        m->process(64, kLfoSr);
        EXPECT_NEAR(m->out(0, 0)[63], c.out, 1e-6f) << c.name;
    }
    ModulePtr m = make_lfo(kPolyToMono);
    // Parameter 0 sets how many channels are written, clamped to 1 to 16; it is not the count
    // itself, as 2.5 gives four. Written channels without signal are zeroed and those beyond the
    // count stay untouched.
    for (auto [value, count] : {std::pair{20.0f, 16}, std::pair{1e30f, 16}, std::pair{-3.0f, 1}, std::pair{2.5f, 4}}) {
        m->set_param(0, value);
        m->process(64, kLfoSr);
        for (int c = 0; c < 16; ++c) {
            EXPECT_EQ(m->out(c, 0)[0], c < count ? 0.0f : test::kUnwritten) << value << " channel " << c;
            // Puts the marker back, or the zeros of a 16-channel pass would still be there when -3
            // writes only one.
            std::fill_n(m->out(c, 0), 64, test::kUnwritten);
        }
    }
}

// Poly To Mono sums and clips eight frames at a time and the frames past the
// last whole eight one by one: blocks of 7 take only the frame loop, so every
// block size must give their samples bit for bit, in the one-pass sum and in
// the form that adds each voice into a zeroed row, with NaN, infinite and huge
// inputs, a voice without signal, a channel without any and both types.
TEST(Utilities, PolyToMonoEveryBlockSizeGivesTheFrameLoopSamples) {
    GlobalsScope g(5);
    const float specials[] = {kNaN, kInf, -kInf, 1e30f, -0.0f};
    auto signal = [&](int voice, int t) {
        // Each voice goes through stretches of 89 frames, which do not line up with groups of
        // eight. One in nine is a special value: stretch numbers 4, 13, 22, 31 and 40 pick entries
        // 4, 3, 2, 1 and 0, so the whole table gets used. The voice offset keeps two voices from
        // being special at once.
        if ((t / 89 + voice) % 9 == 4) return specials[(t / 89 + voice) % 5];
        return std::sin(0.021f * static_cast<float>(t) + static_cast<float>(voice)) * 0.9f;
    };
    constexpr int kTotal = 9000;
    for (float type : {0.0f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        auto render = [&](bool plain, int block) {
            ModulePtr m = make_lfo(kPolyToMono);
            static_cast<PolyToMono*>(m.get())->use_plain_sum(plain);
            m->set_param(0, 1.0f);  // two channels, the second without signal
            m->set_param(1, type);
            // Voice 2 is filled but unmarked. Channel 1 is filled with 0.25 below and marked for
            // no voice, so reading it by mistake would show.
            for (int v = 0; v < 5; ++v) in_signal_of(*m)[0][v] = v != 2;
            std::vector<float> got, second;
            for (int t0 = 0; t0 < kTotal; t0 += block) {
                // The last block is cut to what remains, for example 5 frames with blocks of 7, so
                // every block size yields 9000 frames. The signal depends on t0 + i and is the
                // same for all of them.
                const int n = std::min(block, kTotal - t0);
                for (int v = 0; v < 5; ++v)
                    for (int i = 0; i < n; ++i) {
                        m->in(0, v)[i] = signal(v, t0 + i);
                        m->in(1, v)[i] = 0.25f;
                    }
                m->process(n, kLfoSr);
                got.insert(got.end(), m->out(0, 0), m->out(0, 0) + n);
                second.insert(second.end(), m->out(1, 0), m->out(1, 0) + n);
            }
            got.insert(got.end(), second.begin(), second.end());
            return got;
        };
        const std::vector<float> want = render(true, 7);
        for (bool plain : {true, false})
            for (int block : {1, 7, 37, 64, 256, 4096}) {
                const std::vector<float> got = render(plain, block);
                ASSERT_EQ(got.size(), want.size());
                // Compares bytes because NaN is unequal to itself and -0 equals +0 under ==.
                EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
                    << (plain ? "plain" : "one pass") << ", blocks of " << block;
            }
    }
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

// Every operation of every utility but Math and Logic (whose values pass as
// they are), fed NaN and infinities on every input (and huge parameters),
// writes only finite values.
TEST(Utilities, NonFiniteInputsGiveFiniteOutputs) {
    GlobalsScope g(4);
    struct Case {
        int type;
        int selector;  // parameter index that picks the operation, -1 for none
        int choices;
    };
    for (const Case& c : {Case{kCvTools, 0, 7}, Case{kSampleHold, -1, 1},
                          Case{kConstant, 3, 3}, Case{kPitch, -1, 1}, Case{kPolyToMono, 1, 2}}) {
        for (int choice = 0; choice < c.choices; ++choice) {
            ModulePtr m = make_lfo(c.type, 4);
            if (c.selector >= 0) m->set_param(c.selector, static_cast<float>(choice));
            for (int i = 1; i < 8; ++i)
                if (i != c.selector) m->set_param(i, 1e30f);
            // When parameter 0 is the selector, the NaN goes to index 99 instead, so that the
            // chosen operation stays selected.
            m->set_param(0 == c.selector ? 99 : 0, kNaN);
            const float values[] = {kNaN, kInf, -kInf, 3e38f};
            for (int p = 0; p < 16; ++p)
                for (int v = 0; v < 4; ++v) {
                    // The offsets by port and voice put different values side by side in the same
                    // frame, and every row runs through all four within four frames.
                    for (int i = 0; i < kMaxFrames; ++i) m->in(p, v)[i] = values[(i + p + v) % 4];
                    in_signal_of(*m)[p][v] = true;
                }
            // Later blocks would reveal a NaN or infinity kept in a module's state from the first.
            for (int b = 0; b < 3; ++b) {
                m->process(256, kLfoSr);
                for (int p = 0; p < 16; ++p)
                    for (int v = 0; v < 4; ++v)
                        for (int i = 0; i < 256; ++i) {
                            // Rows that a module does not write are read as well, so they too must
                            // start out finite.
                            const float y = m->out(p, v)[i];
                            ASSERT_TRUE(std::isfinite(y)) << c.type << " choice " << choice << " port " << p;
                        }
            }
        }
    }
}

}  // namespace
}  // namespace tovra
