// Small pieces the module-family test rigs share: a scope that sets the
// engine's polyphony, and a finiteness check of a rendered signal.
#pragma once

#include <cmath>
#include <vector>

#include "engine_globals.h"

namespace tovra::test {

class PolyScope {
public:
    explicit PolyScope(int p) : saved_(current_polyphony.load()) { current_polyphony.store(p); }
    ~PolyScope() { current_polyphony.store(saved_); }
    PolyScope(const PolyScope&) = delete;
    PolyScope& operator=(const PolyScope&) = delete;

private:
    int saved_;
};

inline bool all_finite(const std::vector<float>& x) {
    for (float v : x)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace tovra::test
