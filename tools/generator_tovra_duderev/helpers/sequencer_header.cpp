/*
 * Keeps the control header the note sequencers share and answers control requests with small JSON
 * objects. _read_header decodes a stored record into the fields and _append_header writes them
 * back in the same order, so the two must change together. The setters store what they accept and
 * reply with the value now in effect. _edit_index picks the slot of _patterns that
 * commit_from_view overwrites, and select_pattern moves it.
 */
#include "sequencer_header.h"

#include "py_math.h"

namespace duderev::helpers {

using Json = nodes::SequencerModel::Json;

Json pattern_index_error(int index) {
    Json out;
    out["error"] = "pattern index " + std::to_string(index) + " out of range 0..15";
    return out;
}

void SequencerHeaderModel::_read_header(const Sequence& d, std::size_t at) {
    _power = d[at] >= 0.5;
    _mode = trunc_int(d[at + 1]);
    _size_idx = trunc_int(d[at + 2]);
    _follow = d[at + 3] >= 0.5;
    _order = trunc_int(d[at + 4]);
    _start_pattern = trunc_int(d[at + 5]);
    _end_pattern = trunc_int(d[at + 6]);
    _repeats = trunc_int(d[at + 7]);
    // The edit index subscripts _patterns later, so a stored 16 or -1 becomes 0 here; the mode,
    // size and follow-action values are taken without a range check.
    const int edit = trunc_int(d[at + 8]);
    _edit_index = (edit >= 0 && edit < NUM_PATTERNS) ? edit : 0;
}

void SequencerHeaderModel::_append_header(Sequence& out) const {
    out.insert(out.end(), {_power ? 1.0 : 0.0, double(_mode), double(_size_idx), _follow ? 1.0 : 0.0, double(_order),
                           double(_start_pattern), double(_end_pattern), double(_repeats), double(_edit_index)});
}

void SequencerHeaderModel::commit_from_view(const Sequence& record) {
    if (!_mirroring) _patterns[std::size_t(_edit_index)] = record;
}

Sequence SequencerHeaderModel::_header_floats() const {
    Sequence out;
    _append_header(out);
    return out;
}

Json SequencerHeaderModel::set_mode(double index) {
    // Only exactly 1 selects mode 1; 0.9 or 2 gives 0, and the reply shows it.
    _mode = index == 1.0 ? 1 : 0;
    Json out;
    out["applied"] = _mode;
    return out;
}

Json SequencerHeaderModel::select_pattern(double index) {
    const int i = trunc_int(index);
    if (i < 0 || i >= NUM_PATTERNS) return pattern_index_error(i);
    _edit_index = i;
    // Cleared before the hook runs, so an override of _pattern_selected finds the new index in
    // place and commits enabled again.
    _mirroring = false;
    _pattern_selected();
    Json out;
    out["applied"] = i;
    return out;
}

Json SequencerHeaderModel::set_follow(bool flag) {
    _follow = flag;
    Json out;
    out["applied"] = _follow;
    return out;
}

Json SequencerHeaderModel::set_follow_actions(std::optional<double> order, std::optional<double> start,
                                              std::optional<double> end, std::optional<double> repeats) {
    // An omitted argument leaves its field alone, yet the reply lists the four current values.
    // Start and end are clamped separately, so start may exceed end.
    if (order) _order = clamp_int(trunc_int(*order), 0, 2);
    if (start) _start_pattern = clamp_int(trunc_int(*start), 0, NUM_PATTERNS - 1);
    if (end) _end_pattern = clamp_int(trunc_int(*end), 0, NUM_PATTERNS - 1);
    // Zero-based: with max_repeats_ at 8, a request for 10 is stored as 7.
    if (repeats) _repeats = clamp_int(trunc_int(*repeats), 0, max_repeats_ - 1);
    Json applied;
    applied["order"] = _order;
    applied["start"] = _start_pattern;
    applied["end"] = _end_pattern;
    applied["repeats"] = _repeats;
    Json out;
    out["applied"] = applied;
    return out;
}

Json SequencerHeaderModel::read_controls() const {
    Json out;
    out["mode"] = _mode;
    out["mode_name"] = _mode == 1 ? "Play" : "Gate";
    out["follow"] = _follow;
    out["order"] = _order;
    out["start_pattern"] = _start_pattern;
    out["end_pattern"] = _end_pattern;
    out["repeats"] = _repeats;
    out["edit_index"] = _edit_index;
    out["playing_index"] = _playing_index;
    out["num_patterns"] = NUM_PATTERNS;
    return out;
}

}  // namespace duderev::helpers
