/*
 * Holds note patterns as flat lists of numbers and converts them to and from timed notes. Each
 * record has three leading values and then note and velocity pairs, reached through _cell.
 * load_data fills the bank from a compact or a dense list, while dump_notes, apply_notes and
 * set_loop work on the record that _edit_pat returns. The resolution in p[0] links rows to beats
 * in both directions, and _pattern_selected copies it into the member of that name.
 */
#include "tracker_model.h"

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/helpers/py_math.h"

namespace duderev::tracker {

using helpers::clamp_float;
using helpers::MidiNote;
using helpers::round_half_even;
using helpers::trunc_int;
using nodes::Sequence;
using Json = nodes::SequencerModel::Json;

namespace {

// The empty-cell value at position i of the 512 cell floats.
double empty_cell_value(std::size_t i) { return i % 2 == 0 ? -1.0 : 0.0; }

}  // namespace

TrackerModel::TrackerModel() : CompactPatternModel(_MAX_REPEATS, _COMPACT_MARKER, _META_FLOATS, _STEP_FLOATS) { _patterns.assign(NUM_PATTERNS, _default_pattern_flat()); }

Sequence TrackerModel::_default_pattern_flat() {
    // A quarter beat per row, loop start 0 and 64 rows; with the 512 cell values the record has
    // 515.
    Sequence p{0.25, 0.0, 64.0};
    p.reserve(_PATTERN_FLOATS);
    for (std::size_t i = 0; i < std::size_t(_STEP_FLOATS); ++i) p.push_back(empty_cell_value(i));
    return p;
}

double TrackerModel::empty_step(std::size_t i) const { return empty_cell_value(i); }

// Reads in pairs, so the range must begin at a note and have an even length. An OFF (-2, 0) counts
// as content, and so does a velocity on an empty note.
bool TrackerModel::has_steps(Sequence::const_iterator steps, Sequence::const_iterator end) const {
    for (auto it = steps; it != end; it += 2)
        if (*it != -1.0 || *(it + 1) != 0.0) return true;
    return false;
}

std::optional<bool> TrackerModel::load_data(const Sequence& d) {
    if (!d.empty() && d[0] == _COMPACT_MARKER) {
        if (read_compact(d)) _mirroring = false;
        return std::nullopt;
    }
    // With sixteen patterns the dense form needs 9 + 16 * 515 = 8249 values, and pattern 1 begins
    // at 9 + 515 = 524. The size is tested before the header is read, so a short list changes
    // nothing.
    if (d.size() < std::size_t(_DENSE_FLOATS)) return std::nullopt;
    _read_header(d, 0);
    for (std::size_t p = 0; p < std::size_t(NUM_PATTERNS); ++p) {
        const auto begin = d.begin() + std::ptrdiff_t(_HEADER + p * _PATTERN_FLOATS);
        _patterns[p].assign(begin, begin + _PATTERN_FLOATS);
    }
    _mirroring = false;
    return std::nullopt;
}

std::optional<QSizeF> TrackerModel::reserved_view_size() const {
    const double m = _size_idx == 1 ? _SIZE_TABLE[1] : _SIZE_TABLE[0];
    return QSizeF(_NATIVE_W * m, _NATIVE_H * m);
}

// A note lasts until the next starting note or OFF in its track, or to the end of the 64 rows. At
// 0.25 beats per row, a note in row 0 and an OFF in row 4 give a length of 1 beat. The track
// number becomes the channel.
nodes::SequencerModel::Notes TrackerModel::dump_notes() {
    const Sequence& p = _edit_pat();
    const double res = std::max(p[0], 0.001);
    Notes notes;
    for (int t = 0; t < TRACKS; ++t) {
        int start_row = -1, pitch = 0;
        double velocity = 0.0;
        auto end_at = [&](int row) {
            if (start_row < 0) return;
            notes.push_back(MidiNote{start_row * res, (row - start_row) * res, pitch,
                                     clamp_float(velocity / 99.0, 0.0, 1.0), t});
            start_row = -1;
        };
        for (int r = 0; r < ROWS; ++r) {
            const double note = p[_cell(t, r)];
            const double vel = p[_cell(t, r) + 1];
            const double rounded = round_half_even(note);
            const bool starts = note >= 0.0 && vel > 0.0 && rounded >= 0.0 && rounded <= 127.0;
            // The running note must be closed before pitch and velocity are overwritten, as end_at
            // still reads them. A note cell with velocity 0 neither starts a note nor ends one.
            if (starts || note == -2.0) end_at(r);
            if (starts) {
                start_row = r;
                pitch = int(rounded);
                velocity = clamp_float(vel, 0.0, 99.0);
            }
        }
        end_at(ROWS);
    }
    return notes;
}

std::vector<int> TrackerModel::_default_channels(const Notes& notes) {
    std::vector<int> channels;
    for (const MidiNote& n : notes)
        if (std::find(channels.begin(), channels.end(), n.channel) == channels.end()) channels.push_back(n.channel);
    std::sort(channels.begin(), channels.end());
    if (channels.size() > std::size_t(TRACKS)) channels.resize(TRACKS);
    return channels;
}

std::vector<int> TrackerModel::apply_notes(const Notes& notes, const std::optional<std::vector<int>>& channels) {
    Sequence& p = _edit_pat();
    const double res = std::max(p[0], 0.001);
    const std::vector<int> list = channels ? *channels : _default_channels(notes);
    // Channel to track; a channel listed twice goes to its later position.
    auto track_of = [&](int channel) {
        int track = -1;
        for (std::size_t i = 0; i < list.size() && i < std::size_t(TRACKS); ++i)
            if (list[i] == channel) track = int(i);
        return track;
    };
    for (std::size_t i = 0; i < std::size_t(_STEP_FLOATS); ++i) p[3 + i] = empty_cell_value(i);
    int kept = 0, collisions = 0, other = 0;
    auto row_of = [&](double beat) -> int {
        const double r = round_half_even(beat / res);
        return (r >= 0.0 && r <= ROWS - 1) ? int(r) : -1;
    };
    for (const MidiNote& n : notes) {
        const int t = track_of(n.channel);
        const int row = t < 0 ? -1 : row_of(n.start_beat);
        if (t < 0 || row < 0 || n.pitch < 0 || n.pitch > 127) {
            ++other;
            continue;
        }
        const std::size_t cell = _cell(t, row);
        // The first note to reach a cell keeps it, so the order of the input matters. The velocity
        // written below is at least 1, which marks the cell as taken even for a silent input note.
        if (p[cell + 1] > 0.0) {
            ++collisions;
            continue;
        }
        p[cell] = double(n.pitch);
        p[cell + 1] = round_half_even(clamp_float(n.velocity * 99.0, 1.0, 99.0));
        ++kept;
        const int end = row_of(n.start_beat + n.length_beats);
        // At 0.25 beats per row, a note at beat 1 lasting 0.5 sits in row 4 with its OFF in row 6.
        // No OFF is written when the end rounds to the start row, falls past row 63 or meets a
        // filled cell.
        if (end >= 0 && end != row) {
            const std::size_t off = _cell(t, end);
            if (p[off] == -1.0 && p[off + 1] == 0.0) p[off] = -2.0;
        }
    }
    return {kept, collisions, other};
}

Json TrackerModel::loop_info() const {
    const Sequence& stored = _patterns[std::size_t(_edit_index)];
    const bool full = stored.size() >= std::size_t(_PATTERN_FLOATS);
    Json out;
    out["length"] = full ? trunc_int(stored[2]) : 64;
    out["unit"] = "steps";
    out["resolution_beats"] = full ? stored[0] : 0.25;
    return out;
}

Json TrackerModel::set_loop(double length) {
    int best = _VALID_LOOPS[0];
    if (!std::isnan(length)) {
        // The strict comparison gives a tie to the shorter loop: 24 becomes 16 and 48 becomes 32.
        // NaN skips the search and gives 16.
        for (int v : _VALID_LOOPS)
            if (std::fabs(v - length) < std::fabs(best - length)) best = v;
    }
    _edit_pat()[2] = double(best);
    Json out;
    out["applied"] = best;
    out["unit"] = "steps";
    out["valid_values"] = Json::array({16, 32, 64});
    return out;
}

void TrackerModel::_pattern_selected() { resolution = _edit_pat()[0]; }

}  // namespace duderev::tracker
