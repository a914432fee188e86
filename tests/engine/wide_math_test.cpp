/*
 * Checks the scalar and eight-lane forms of exp2, cos and sin against the C library and against
 * each other. The sweep runs each table entry through both forms, first comparing every lane
 * bitwise with the scalar result, then measuring that scalar result in ulps. A second test pins
 * exp2 at exact powers, overflow, underflow and NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "dsp/wide_math.h"

using namespace tovra;

namespace {

// Subtracts the bit patterns as integers, so adjacent floats of the same sign differ by 1. The
// count means nothing across a sign change.
int32_t ulps(float a, float b) {
    int32_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x > y ? x - y : y - x;
}

// Stricter than ==: +0 and -0 differ, while a NaN matches its own bit pattern.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Against the C library over dense sweeps of each function's range: one ulp
// at most, and rarely; eight lanes give each lane's value alone, bit for bit.
TEST(WideMath, WithinAnUlpOfTheLibraryAndTheSameInLanes) {
    struct Case {
        const char* name;
        float lo, hi;
        float (*wide)(float);
        F8 (*wide8)(F8);
        float (*library)(float);
    };
    // Captureless lambdas convert to the plain function pointers and select the scalar or F8
    // overload.
    const Case cases[] = {
        {"exp2", -30.0f, 30.0f, [](float x) { return wide::exp2(x); }, [](F8 x) { return wide::exp2(x); },
         [](float x) { return std::exp2(x); }},
        {"exp2 of small", -0.02f, 0.02f, [](float x) { return wide::exp2(x); }, [](F8 x) { return wide::exp2(x); },
         [](float x) { return std::exp2(x); }},
        {"cos", -3.1415927f, 3.1415927f, [](float x) { return wide::cos(x); }, [](F8 x) { return wide::cos(x); },
         [](float x) { return std::cos(x); }},
        {"sin", -1.5707964f, 1.5707964f, [](float x) { return wide::sin(x); }, [](F8 x) { return wide::sin(x); },
         [](float x) { return std::sin(x); }},
    };
    constexpr int kSteps = 400000;
    for (const Case& c : cases) {
        int differ = 0, worst = 0;
        for (int i = 0; i < kSteps; i += 8) {
            F8 x;
            // Step 200000 of exp2's -30 to 30 gives 0; hi itself is not reached.
            for (int l = 0; l < 8; ++l) x[l] = c.lo + (c.hi - c.lo) * static_cast<float>(i + l) / kSteps;
            const F8 y = c.wide8(x);
            for (int l = 0; l < 8; ++l) {
                const float one = c.wide(x[l]);
                ASSERT_TRUE(same_bits(one, y[l])) << c.name << " of " << x[l] << ": lane " << l;
                const int d = ulps(one, c.library(x[l]));
                differ += d != 0;
                worst = std::max(worst, d);
            }
        }
        EXPECT_LE(worst, 1) << c.name;
        // Fewer than 8000 of the 400000 samples may differ at all.
        EXPECT_LT(differ, kSteps / 50) << c.name;
    }
}

TEST(WideMath, Exp2OutsideTheFloatRange) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, expected;
    };
    // 2^200 exceeds the largest float, so infinity; 2^-200 lies below the smallest subnormal,
    // 2^-149, so +0.
    for (Case c : {Case{0.0f, 1.0f}, Case{1.0f, 2.0f}, Case{-1.0f, 0.5f}, Case{100.0f, std::exp2(100.0f)},
                   Case{-100.0f, std::exp2(-100.0f)}, Case{200.0f, inf}, Case{1e30f, inf}, Case{inf, inf},
                   Case{-200.0f, 0.0f}, Case{-inf, 0.0f}}) {
        EXPECT_TRUE(same_bits(wide::exp2(c.x), c.expected)) << c.x << " gives " << wide::exp2(c.x);
        EXPECT_TRUE(same_bits(wide::exp2(splat8(c.x))[3], c.expected)) << c.x;
    }
    // isnan, because a NaN's payload bits are not fixed.
    EXPECT_TRUE(std::isnan(wide::exp2(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(wide::exp2(splat8(std::numeric_limits<float>::quiet_NaN()))[0]));
}

}  // namespace
