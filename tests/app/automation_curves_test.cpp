// The Automation Lane's curve mathematics: the sample table of every shape on
// a rising segment at three tensions, the helpers' counts, the value of a
// curve at a beat with held ends, zero-span jumps and hostile levels, and the
// raster's placement over a loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "tools/generator_tovra_duderev/automation_ui/automation_curves.h"

using namespace duderev::automation_ui;

namespace {

struct ShapeRow {
    int curve;
    double tension;
    double at_quarter, at_half, at_three_quarters;
};

CurveNodes two(double b0, double v0, double b1, double v1, int curve = 0, double tension = 0.0) {
    return {{b0, v0, curve, tension}, {b1, v1, 0, 0.0}};
}

}  // namespace

TEST(AutomationCurves, SampleTableOfEveryShapeOnARisingSegment) {
    const ShapeRow rows[] = {
        {0, 0.0, 0.25, 0.5, 0.75},         {0, 0.5, 0.1307, 0.3208, 0.5975},  {0, -0.5, 0.4025, 0.6792, 0.8693},
        {1, 0.0, 0.1562, 0.5, 0.8438},     {1, 0.5, 0.1562, 0.5, 0.8438},     {1, -0.5, 0.1562, 0.5, 0.8438},
        {10, 0.0, 0.1562, 0.5, 0.8438},    {10, 0.5, 0.1562, 0.5, 0.8438},    {10, -0.5, 0.1562, 0.5, 0.8438},
        {2, 0.0, 0.1562, 0.5, 0.8438},     {2, 0.5, 0.0759, 0.3208, 0.7311},  {2, -0.5, 0.2689, 0.6792, 0.9241},
        {3, 0.0, 0.25, 0.5, 0.75},         {3, 0.5, 0.0312, 0.1768, 0.4871},  {3, -0.5, 0.5129, 0.8232, 0.9688},
        {5, 0.0, 0.25, 0.5, 0.75},         {5, 0.5, 0.2727, 0.5455, 0.8182},  {5, -0.5, 0.2, 0.6, 0.8},
        {6, 0.0, 0.2396, 0.5, 0.7604},     {6, 0.5, 0.25, 0.5, 0.75},         {6, -0.5, 0.25, 0.5, 0.75},
        {7, 0.0, 0, 0, 1},                 {7, 0.5, 1, 0, 0},                 {7, -0.5, 1, 1, 1},
        {8, 0.0, 0.5, 1, 0.5},             {8, 0.5, 0.5, 1, 0.5},             {8, -0.5, 0, 0, 0},
        {9, 0.0, 0.3827, 0.7071, 0.9239},  {9, 0.5, 0.3827, 0.7071, 0.9239},  {9, -0.5, 0.3827, 0.7071, 0.9239},
        // Hold stays on the left level; an unknown index (from a file) is a straight line.
        {4, 0.0, 0, 0, 0},                 {14, 0.7, 0.25, 0.5, 0.75},        {-3, 0.0, 0.25, 0.5, 0.75},
        // Under the 0.0001 threshold the single curve is straight.
        {0, 0.00005, 0.25, 0.5, 0.75},
    };
    for (const ShapeRow& r : rows) {
        SCOPED_TRACE(testing::Message() << "curve " << r.curve << " tension " << r.tension);
        EXPECT_NEAR(_seg_value(0, 1, 0.25, r.curve, r.tension), r.at_quarter, 5.0001e-5);
        EXPECT_NEAR(_seg_value(0, 1, 0.5, r.curve, r.tension), r.at_half, 5.0001e-5);
        EXPECT_NEAR(_seg_value(0, 1, 0.75, r.curve, r.tension), r.at_three_quarters, 5.0001e-5);
        // Every shape starts on the left level and ends exactly on the right one.
        EXPECT_EQ(_seg_value(0.2, 0.9, 0.0, r.curve, r.tension), 0.2);
        EXPECT_EQ(_seg_value(0.2, 0.9, 1.0, r.curve, r.tension), 0.9);
        EXPECT_EQ(_seg_value(0.2, 0.9, -3.0, r.curve, r.tension), 0.2);
        EXPECT_EQ(_seg_value(0.2, 0.9, 7.0, r.curve, r.tension), 0.9);
    }
}

TEST(AutomationCurves, HelpersRoundHalfToEvenAndStairsLevels) {
    struct Count {
        double tension;
        int steps, cycles;
    };
    for (const Count& c : {Count{-1, 2, 1}, Count{-0.5, 6, 4}, Count{0, 9, 7}, Count{0.5, 12, 9}, Count{1, 16, 12}}) {
        SCOPED_TRACE(c.tension);
        EXPECT_EQ(_freq_steps(c.tension), c.steps);
        EXPECT_EQ(_freq_cycles(c.tension), c.cycles);
    }
    EXPECT_NEAR(_tension_warp(0.5, 1.0), 0.1824, 5e-5);
    EXPECT_NEAR(_tension_warp(0.5, -1.0), 0.8176, 5e-5);
    EXPECT_DOUBLE_EQ(_ease_power(0.5, 1.0), 0.0625);

    // "Stairs" at tension 0.5 has 12 levels (not 13), the last one b itself.
    std::set<double> levels;
    for (int i = 1; i < 4000; ++i) levels.insert(_seg_value(0, 1, i / 4000.0, 5, 0.5));
    EXPECT_EQ(levels.size(), 12u);
    EXPECT_EQ(*levels.rbegin(), 1.0);
    // A tension below -1 (from a file) gives fewer than 2 steps: the stairs hold a.
    EXPECT_EQ(_seg_value(0.3, 0.9, 0.7, 5, -1.5), 0.3);
    // Pulse at tension -1 is one cycle: b on the first half, a on the second.
    EXPECT_EQ(_seg_value(0, 1, 0.3, 7, -1), 1.0);
    EXPECT_EQ(_seg_value(0, 1, 0.7, 7, -1), 0.0);
}

TEST(AutomationCurves, ValueAtBeatHoldsEndsClampsLevelsAndJumpsAtZeroSpans) {
    EXPECT_EQ(curve_value_at_beat({}, 3.0), 0.5);
    const CurveNodes single = {{5.0, 0.8, 3, 0.4}};
    for (double b : {-10.0, 0.0, 5.0, 80.0}) EXPECT_DOUBLE_EQ(curve_value_at_beat(single, b), 0.8);

    const CurveNodes held = two(2, 0.2, 6, 0.9);
    for (double b : {-5.0, 0.0, 2.0}) EXPECT_DOUBLE_EQ(curve_value_at_beat(held, b), 0.2);
    for (double b : {6.0, 10.0, 1e9}) EXPECT_DOUBLE_EQ(curve_value_at_beat(held, b), 0.9);
    EXPECT_DOUBLE_EQ(curve_value_at_beat(held, 4.0), 0.55);

    // Levels outside [0, 1] read as their limits, before and after shaping.
    const CurveNodes wild = two(0, 1.3, 4, -0.2, 3, 1.0);
    EXPECT_EQ(curve_value_at_beat(wild, -1), 1.0);
    EXPECT_EQ(curve_value_at_beat(wild, 9), 0.0);
    for (int i = 0; i <= 40; ++i) {
        const double v = curve_value_at_beat(wild, i / 10.0);
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
    // Hold jumps only at the right node.
    const CurveNodes hold = two(0, 0.2, 4, 0.9, 4);
    EXPECT_DOUBLE_EQ(curve_value_at_beat(hold, 3.999), 0.2);
    EXPECT_DOUBLE_EQ(curve_value_at_beat(hold, 4.0), 0.9);

    // Two nodes on one beat: the first of the pair exactly there, the second after it.
    const CurveNodes jump = {{0, 0.0, 0, 0}, {2, 0.4, 0, 0}, {2, 1.0, 0, 0}, {4, 1.0, 0, 0}};
    EXPECT_DOUBLE_EQ(curve_value_at_beat(jump, 2.0), 0.4);
    EXPECT_DOUBLE_EQ(curve_value_at_beat(jump, 2.5), 1.0);
    // ... unless the pair ends the curve: then the last node's level.
    const CurveNodes end_pair = {{0, 0.0, 0, 0}, {2, 0.4, 0, 0}, {2, 0.7, 0, 0}};
    EXPECT_DOUBLE_EQ(curve_value_at_beat(end_pair, 2.0), 0.7);

    // A tension outside [-1, 1] goes through the formulas; the value stays in [0, 1].
    const CurveNodes steep = two(0, 0, 4, 1, 0, 9.0);
    for (int i = 0; i <= 40; ++i) {
        const double v = curve_value_at_beat(steep, i / 10.0);
        EXPECT_TRUE(v >= 0.0 && v <= 1.0) << v;
    }
}

TEST(AutomationCurves, RasterCoversTheLoopWithBothEndsAndSortsHostileBeats) {
    EXPECT_EQ(rasterize_nodes({}, 512), std::vector<double>(512, 0.5));
    EXPECT_EQ(rasterize_nodes({{3, 0.8, 0, 0}}, 512), std::vector<double>(512, 0.8));
    // A loop length of 0 gives the earliest node's level, unsorted input included.
    EXPECT_EQ(rasterize_nodes({{3, 0.9, 0, 0}, {1, 0.1, 0, 0}}, 4, 0, 0), std::vector<double>(4, 0.1));

    // Linear ramp from beat 0 to 16: sample i sits at 4 + 8 i / 511.
    const CurveNodes ramp = two(16, 1.0, 0, 0.0, 99);
    const std::vector<double> r = rasterize_nodes(ramp, 512, 4, 8);
    ASSERT_EQ(r.size(), 512u);
    EXPECT_DOUBLE_EQ(r[0], 4.0 / 16.0);
    EXPECT_DOUBLE_EQ(r[511], 12.0 / 16.0);
    EXPECT_DOUBLE_EQ(r[1], (4.0 + 8.0 / 511.0) / 16.0);
    // One sample lies on the loop start.
    EXPECT_EQ(rasterize_nodes(ramp, 1, 4, 8), std::vector<double>{0.25});

    // NaN and infinite beats keep the sort a strict weak order (NaN sorts as 0)
    // and every sample stays a number in [0, 1].
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    CurveNodes hostile;
    for (int i = 0; i < 40; ++i) hostile.push_back({i % 3 == 0 ? nan : (i % 5 == 0 ? inf : -i * 1.0), nan, i, nan});
    const CurveNodes sorted = sorted_by_beat(hostile);
    ASSERT_EQ(sorted.size(), hostile.size());
    for (std::size_t i = 1; i < sorted.size(); ++i)
        EXPECT_LE(beat_sort_key(sorted[i - 1].beat), beat_sort_key(sorted[i].beat));
    for (double v : rasterize_nodes(hostile, 512, 0, 4)) EXPECT_TRUE(v >= 0.0 && v <= 1.0) << v;
}
