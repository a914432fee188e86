// Small pieces the module-family test rigs share: the polyphony scope (from
// tests/support) and a finiteness check of a rendered signal.
#pragma once

#include <cmath>
#include <vector>

#include "tests/support/engine/poly_scope.h"

namespace tovra::test {

inline bool all_finite(const std::vector<float>& x) {
    for (float v : x)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace tovra::test
