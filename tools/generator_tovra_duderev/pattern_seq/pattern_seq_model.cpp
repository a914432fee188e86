/*
 * Keeps step patterns as flat arrays of doubles and converts between those arrays, notes and the
 * values an editor shows. The constructor works out the offsets into a record from the lane count,
 * so the same methods serve any number of lanes. load_data fills the patterns, while apply_notes
 * and set_loop change the one being edited. _pattern_selected then copies that pattern's settings,
 * but not its velocities, into the public fields.
 */
#include "pattern_seq_model.h"

#include <algorithm>
#include <array>

#include "tools/generator_tovra_duderev/helpers/py_math.h"

namespace duderev::pattern_seq {

using helpers::clamp_float;
using helpers::clamp_int;
using helpers::MidiNote;
using helpers::round_half_even;
using helpers::trunc_int;
using nodes::Sequence;
using Json = nodes::SequencerModel::Json;

PatternSeqModel::PatternSeqModel(int lanes, double marker) : PatternSeqModel(lanes, marker, 470.0) {}

// The base class is built before this class's members, so its sizes are computed from lanes again
// instead of read from _META_FLOATS. Eight lanes put the velocities at 19 and make a record 531
// values long; one lane gives 5 and 69.
PatternSeqModel::PatternSeqModel(int lanes, double marker, double reserved_h)
    : CompactPatternModel(_MAX_REPEATS, marker, 3 + 2 * lanes, MAX_STEPS * lanes),
      _nl(lanes),
      _META_FLOATS(3 + 2 * lanes),
      _MUTE_OFFSET(3 + lanes),
      _VEL_OFFSET(3 + 2 * lanes),
      _STEP_FLOATS(MAX_STEPS * lanes),
      _PATTERN_FLOATS(3 + 2 * lanes + MAX_STEPS * lanes),
      _COMPACT_MARKER(marker),
      _DEFAULT_RESERVED_W(double(MAX_STEPS * STEP_W)),
      _DEFAULT_RESERVED_H(reserved_h),
      _reserved_w(_DEFAULT_RESERVED_W),
      _reserved_h(_DEFAULT_RESERVED_H) {
    _playing_index = -1;
    _patterns.assign(NUM_PATTERNS, _default_pattern_flat());
    for (int l = 0; l < _nl; ++l) pitches.push_back(DEFAULT_PITCHES[l % LANES]);
    muted_lanes.assign(std::size_t(_nl), false);
}

PatternSeqModelSmall::PatternSeqModelSmall() : PatternSeqModel(1, -8.0, 470.0 - 7 * STEP_H) {}

Sequence PatternSeqModel::_default_pattern_flat() const {
    Sequence p(std::size_t(_PATTERN_FLOATS), 0.0);
    p[0] = 0.25;
    p[1] = 0.0;
    p[2] = 16.0;
    for (int l = 0; l < _nl; ++l) p[std::size_t(3 + l)] = DEFAULT_PITCHES[l % LANES];
    return p;
}

bool PatternSeqModel::has_steps(Sequence::const_iterator steps, Sequence::const_iterator end) const {
    return std::any_of(steps, end, [](double v) { return v != 0.0; });
}

std::optional<bool> PatternSeqModel::load_data(const Sequence& d) {
    const std::size_t n = d.size();
    const std::size_t full = std::size_t(_PATTERN_FLOATS);
    auto copy_patterns = [&](std::size_t from) {
        for (std::size_t p = 0; p < std::size_t(NUM_PATTERNS); ++p) {
            const auto begin = d.begin() + std::ptrdiff_t(from + p * full);
            _patterns[p].assign(begin, begin + std::ptrdiff_t(full));
        }
    };
    if (n > 0 && d[0] == _COMPACT_MARKER) return read_compact(d);
    if (n > 0 && d[0] < 0.0) return false;  // another instance's marker
    // Each test is only a minimum length, so the longest layout has to be tried first: with eight
    // lanes, 8505 values would also pass the 8497 and 531 tests below.
    if (n >= 9 + NUM_PATTERNS * full) {
        _read_header(d, 0);
        copy_patterns(9);
        return true;
    }
    if (n >= 1 + NUM_PATTERNS * full) {
        const int edit = trunc_int(d[0]);
        _edit_index = (edit >= 0 && edit < NUM_PATTERNS) ? edit : 0;
        copy_patterns(1);
        return true;
    }
    if (n >= full) {
        _patterns[0].assign(d.begin(), d.begin() + std::ptrdiff_t(full));
        for (std::size_t p = 1; p < std::size_t(NUM_PATTERNS); ++p) _patterns[p] = _default_pattern_flat();
        _edit_index = 0;
        return true;
    }
    // Too short for even one record, so the patterns stay as they were.
    return false;
}

// The floor keeps the division by the step in apply_notes away from zero and negative lengths.
double PatternSeqModel::step_length(const Sequence& pattern) const { return std::max(pattern[0], 0.001); }

nodes::SequencerModel::Notes PatternSeqModel::dump_notes() {
    const Sequence& p = _edit_pat();
    const double step = step_length(p);
    Notes notes;
    for (int l = 0; l < _nl; ++l) {
        const int pitch = trunc_int(p[std::size_t(3 + l)]);
        if (pitch < 0 || pitch > 127) continue;
        for (int s = 0; s < MAX_STEPS; ++s) {
            // The index follows from lane and step: with eight lanes, lane 2 step 5 is 19 + 128 +
            // 5 = 152. The lane number travels on as the note's channel.
            const double v = p[std::size_t(_VEL_OFFSET + MAX_STEPS * l + s)];
            if (v > 0.0) notes.push_back(MidiNote{s * step, step, pitch, clamp_float(v, 0.0, 1.0), l});
        }
    }
    return notes;
}

std::vector<int> PatternSeqModel::apply_notes(const Notes& all, const std::optional<std::vector<int>>& channels) {
    Sequence& p = _edit_pat();
    const double step = step_length(p);
    Notes notes;
    // Notes on channels outside the list are removed before any counting, so they appear in
    // neither returned figure.
    for (const MidiNote& n : all)
        if (!channels || std::find(channels->begin(), channels->end(), n.channel) != channels->end()) notes.push_back(n);

    // The L most used pitches; on equal counts the one met first wins.
    std::array<int, 128> count{};
    std::array<std::size_t, 128> first{};
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const int pitch = notes[i].pitch;
        if (pitch < 0 || pitch > 127) continue;
        if (count[std::size_t(pitch)]++ == 0) first[std::size_t(pitch)] = i;
    }
    std::vector<int> used;
    for (int pitch = 0; pitch < 128; ++pitch)
        if (count[std::size_t(pitch)] > 0) used.push_back(pitch);
    std::stable_sort(used.begin(), used.end(), [&](int a, int b) {
        if (count[std::size_t(a)] != count[std::size_t(b)]) return count[std::size_t(a)] > count[std::size_t(b)];
        return first[std::size_t(a)] < first[std::size_t(b)];
    });
    if (used.size() > std::size_t(_nl)) used.resize(std::size_t(_nl));
    // Back to pitch order, so lane 0 gets the lowest kept pitch. Lanes beyond the number of
    // pitches found keep the pitch they had.
    std::sort(used.begin(), used.end());
    std::array<int, 128> lane_of;
    lane_of.fill(-1);
    for (std::size_t i = 0; i < used.size(); ++i) {
        lane_of[std::size_t(used[i])] = int(i);
        p[3 + i] = double(used[i]);
    }

    std::fill(p.begin() + _VEL_OFFSET, p.begin() + _PATTERN_FLOATS, 0.0);
    int kept = 0, dropped = 0;
    for (const MidiNote& n : notes) {
        const int lane = (n.pitch >= 0 && n.pitch <= 127) ? lane_of[std::size_t(n.pitch)] : -1;
        // Nearest step, with ties going to the even one: at 0.25 beats a step, beat 0.375 is 1.5
        // and lands on step 2.
        const double s = round_half_even(n.start_beat / step);
        // Tested while still a double, so a huge or NaN value never reaches the conversion to int.
        if (lane < 0 || !(s >= 0.0 && s <= MAX_STEPS - 1)) {
            ++dropped;
            continue;
        }
        double& cell = p[std::size_t(_VEL_OFFSET + MAX_STEPS * lane + int(s))];
        // Two notes in one cell keep the louder velocity, and both count as kept. The 0.01 floor
        // stops a note of velocity 0 from reading as an empty cell.
        cell = std::max(cell, clamp_float(n.velocity, 0.01, 1.0));
        ++kept;
    }
    return {kept, dropped};
}

Json PatternSeqModel::loop_info() const {
    const Sequence& stored = _patterns[std::size_t(_edit_index)];
    // A record too short to index is replaced by the default one, so p[0] and p[2] can be read.
    const Sequence p = stored.size() < std::size_t(_PATTERN_FLOATS) ? _default_pattern_flat() : stored;
    Json out;
    out["length"] = trunc_int(p[2]);
    out["unit"] = "steps";
    out["resolution_beats"] = p[0];
    return out;
}

Json PatternSeqModel::set_loop(double length) {
    const int n = clamp_int(helpers::round_int(length), 1, MAX_STEPS);
    _edit_pat()[2] = double(n);
    loop_length = n;
    Json valid = Json::array();
    for (int i = 1; i <= MAX_STEPS; ++i) valid.push_back(i);
    Json out;
    out["applied"] = n;
    out["unit"] = "steps";
    out["valid_values"] = valid;
    return out;
}

void PatternSeqModel::_pattern_selected() {
    const Sequence& p = _edit_pat();
    resolution = p[0];
    loop_length = trunc_int(p[2]);
    for (int l = 0; l < _nl; ++l) {
        pitches[std::size_t(l)] = trunc_int(p[std::size_t(3 + l)]);
        muted_lanes[std::size_t(l)] = p[std::size_t(_MUTE_OFFSET + l)] > 0.5;
    }
}

}  // namespace duderev::pattern_seq
