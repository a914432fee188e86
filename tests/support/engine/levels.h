// Level measures of a rendered signal.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovra::test {

// Root mean square of x[from, to), to bounded by the signal's length; 0 for
// an empty range.
inline double rms(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    if (to <= from) return 0.0;
    double s = 0.0;
    for (size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

// Largest magnitude in x[from, to), to bounded by the signal's length; 0 for
// an empty range.
inline double peak_abs(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
    double p = 0.0;
    for (size_t i = from; i < x.size() && i < to; ++i) p = std::max(p, std::fabs(static_cast<double>(x[i])));
    return p;
}

// Last frame whose magnitude exceeds eps, or -1.
inline long last_above(const std::vector<float>& x, double eps) {
    for (long i = static_cast<long>(x.size()) - 1; i >= 0; --i)
        if (std::fabs(x[static_cast<size_t>(i)]) > eps) return i;
    return -1;
}

}  // namespace tovra::test
