/*
 * Owns the one zeroed scratch block that filters share.
 */
#include "modules/filters/lockstep.h"

#include <cstring>

namespace tovra::filt {

FilterScratch::FilterScratch() {
    std::memset(row, 0, sizeof row);
    std::memset(sink, 0, sizeof sink);
    std::memset(zeros, 0, sizeof zeros);
}

FilterScratch& filter_scratch() {
    // First built from SVF's constructor, so process() never pays for the zeroing.
    static FilterScratch s;
    return s;
}

}  // namespace tovra::filt
