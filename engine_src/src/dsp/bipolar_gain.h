// The bipolar gain law of the mixers and the quad fade: the lower half of a
// -1..1 knob fades linearly to silence, the upper half boosts up to +24 dB.
#pragma once

#include <cmath>

namespace tovra {

// x < 0: 1 + x; x >= 0: 10^(x * 24 / 20). Callers clamp x when their law does.
inline float bipolar_gain(float x) {
    if (x < 0.0f) return 1.0f + x;
    return std::pow(10.0f, x * 24.0f / 20.0f);
}

// g[i] = bipolar_gain(x[i]) for a row of n values, vectorised (AVX2 where the
// processor has it, else SSE2): 1 + x exactly as above, and the power of ten
// in double precision rounded to float, within 1e-7 relative of std::pow
// (mostly the same float). NaN stays NaN.
void bipolar_gain_row(const float* x, float* g, int n);

// Which form bipolar_gain_row uses: 0 chosen at run time, 1 SSE2, 2 scalar
// bipolar_gain (the reference the others are compared with).
extern int g_bipolar_gain_kernel;

}  // namespace tovra
