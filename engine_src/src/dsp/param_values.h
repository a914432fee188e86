// Conversions of incoming float parameters to the integer choices modules
// store. Safe for any float: NaN reads as 0 and huge values saturate.
#pragma once

#include <cmath>

namespace tovra {

// Nearest integer, halves away from zero.
inline int param_nearest(float v) {
    if (!(v == v)) return 0;
    if (v > 1.0e9f) return 1000000000;
    if (v < -1.0e9f) return -1000000000;
    return static_cast<int>(std::lround(v));
}

// Truncation toward zero.
inline int param_truncate(float v) {
    if (!(v == v)) return 0;
    if (v > 1.0e9f) return 1000000000;
    if (v < -1.0e9f) return -1000000000;
    return static_cast<int>(v);
}

// Clamp that lets NaN through (so a NaN control stays visible downstream).
inline float clamp_keep_nan(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

}  // namespace tovra
