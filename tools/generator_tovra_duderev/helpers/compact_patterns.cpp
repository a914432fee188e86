/*
 * Converts patterns between full stored records and the compact array that is saved and sent.
 * _emit_compact writes the marker, the header and each body through append_body; read_compact
 * walks the same layout back and restores full-length records. Both directions fill gaps from
 * default_record and empty_step.
 */
#include "compact_patterns.h"

#include <algorithm>

namespace duderev::helpers {

Sequence CompactPatternModel::_emit_compact() const {
    Sequence out;
    out.reserve(1 + 9 + NUM_PATTERNS * (meta_ + 1 + steps_));
    out.push_back(marker_);
    _append_header(out);
    for (const Sequence& p : _patterns) append_body(p, out);
    return out;
}

Sequence& CompactPatternModel::_edit_pat() {
    Sequence& p = _patterns[std::size_t(_edit_index)];
    if (p.size() < meta_ + steps_) p = default_record();
    return p;
}

void CompactPatternModel::append_body(const Sequence& stored, Sequence& out) const {
    Sequence padded;
    const Sequence* p = &stored;
    // With meta_ 2 and steps_ 4, a stored [5, 6, 7] keeps 7 as step 0 and takes steps 1 to 3 from
    // empty_step. default_record must return at least meta_ + steps_ values, as padded is written
    // by index.
    if (stored.size() < meta_ + steps_) {
        padded = default_record();
        for (std::size_t i = 0; i < meta_; ++i) padded[i] = i < stored.size() ? stored[i] : padded[i];
        for (std::size_t i = meta_; i < meta_ + steps_; ++i)
            padded[i] = i < stored.size() ? stored[i] : empty_step(i - meta_);
        p = &padded;
    }
    const auto steps = p->begin() + std::ptrdiff_t(meta_), end = steps + std::ptrdiff_t(steps_);
    out.insert(out.end(), p->begin(), steps);
    const bool any = has_steps(steps, end);
    out.push_back(any ? 1.0 : 0.0);
    if (any) out.insert(out.end(), steps, end);
}

bool CompactPatternModel::read_compact(const Sequence& d) {
    const std::size_t n = d.size();
    if (n < 10) return false;
    _read_header(d, 1);
    std::size_t pos = 10;
    for (Sequence& pattern : _patterns) {
        // pos never passes n, so the unsigned subtraction cannot wrap. It stays put here, hence
        // later patterns default too.
        if (n - pos < meta_ + 1) {
            pattern = default_record();
            continue;
        }
        pattern.assign(d.begin() + std::ptrdiff_t(pos), d.begin() + std::ptrdiff_t(pos + meta_));
        const double flag = d[pos + meta_];
        pos += meta_ + 1;
        const std::size_t take = flag >= 0.5 ? std::min(steps_, n - pos) : 0;
        pattern.insert(pattern.end(), d.begin() + std::ptrdiff_t(pos), d.begin() + std::ptrdiff_t(pos + take));
        for (std::size_t i = take; i < steps_; ++i) pattern.push_back(empty_step(i));
        pos += take;
    }
    return true;
}

}  // namespace duderev::helpers
