// The arithmetic the sequencer editors share: rounding to the nearest value
// with a half going to the even neighbour, conversions to whole numbers that
// truncate toward zero, division rounding toward minus infinity and remainders
// that are never negative for a positive modulus. Conversions saturate at the
// int range and read NaN as 0, so stored data of any value gives a defined
// result. No Qt here: the MIDI codec and its fuzzer use it too.
#pragma once

#include <climits>
#include <cmath>

namespace duderev::helpers {

// 2.5 gives 2.0, 3.5 gives 4.0 (the default floating-point rounding mode).
inline double round_half_even(double value) { return std::nearbyint(value); }

// A whole number of int range: NaN is 0, values past the range saturate.
inline int saturate_int(double whole) {
    if (std::isnan(whole)) return 0;
    if (whole >= double(INT_MAX)) return INT_MAX;
    if (whole <= double(INT_MIN)) return INT_MIN;
    return int(whole);
}

// Truncated toward zero: -2.7 gives -2.
inline int trunc_int(double value) { return saturate_int(std::trunc(value)); }

// Rounded half to even.
inline int round_int(double value) { return saturate_int(round_half_even(value)); }

// Division rounding toward minus infinity (b not 0): -7 / 2 gives -4.
inline long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Remainder with the sign of the divisor: -1 mod 16 gives 15.
inline long long py_mod(long long a, long long b) { return a - floor_div(a, b) * b; }

inline int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// v inside lo..hi; NaN gives lo, so a clamped value is always a number.
inline double clamp_float(double v, double lo, double hi) {
    if (std::isnan(v)) return lo;
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace duderev::helpers
