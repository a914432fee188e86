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

}  // namespace tovra
