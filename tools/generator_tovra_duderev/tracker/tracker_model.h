// The Tracker's data: sixteen patterns of four monophonic tracks of 64 rows,
// every cell a note and a velocity, and the control header.
#pragma once

#include <vector>

#include "tools/generator_tovra_duderev/helpers/compact_patterns.h"

namespace duderev::tracker {

inline constexpr int TRACKS = 4;
inline constexpr int ROWS = 64;

// A pattern record: resolution, loop start row, loop length in rows, then
// (note, velocity) per cell, track after track. Note -1 is empty, -2 an OFF.
class TrackerModel : public helpers::CompactPatternModel {
public:
    static constexpr int _HEADER = 9;
    static constexpr double _COMPACT_MARKER = -7.0;
    static constexpr int _META_FLOATS = 3;
    static constexpr int _STEP_FLOATS = TRACKS * ROWS * 2;
    static constexpr int _PATTERN_FLOATS = _META_FLOATS + _STEP_FLOATS;
    static constexpr int _DENSE_FLOATS = _HEADER + NUM_PATTERNS * _PATTERN_FLOATS;
    static constexpr int _MAX_REPEATS = 8;
    static constexpr int _VALID_LOOPS[3] = {16, 32, 64};
    static constexpr double _NATIVE_W = 564.0;
    static constexpr double _NATIVE_H = 470.0;
    static constexpr double _SIZE_TABLE[2] = {1.0, 2.0};

    double resolution = 0.25;

    TrackerModel();

    static nodes::Sequence _default_pattern_flat();
    // Index of the note of track t, row r in a pattern record.
    static std::size_t _cell(int t, int r) { return std::size_t(3 + (t * ROWS + r) * 2); }
    // Gives no result: a list too short for its form changes nothing.
    std::optional<bool> load_data(const nodes::Sequence& data) override;
    std::optional<QSizeF> reserved_view_size() const override;
    Notes dump_notes() override;
    std::vector<int> apply_notes(const Notes& notes, const std::optional<std::vector<int>>& channels) override;
    // The distinct channels of the notes, ascending, the first four.
    static std::vector<int> _default_channels(const Notes& notes);
    Json loop_info() const override;
    Json set_loop(double length) override;

protected:
    void _pattern_selected() override;
    nodes::Sequence default_record() const override { return _default_pattern_flat(); }
    double empty_step(std::size_t i) const override;
    bool has_steps(nodes::Sequence::const_iterator steps, nodes::Sequence::const_iterator end) const override;
};

}  // namespace duderev::tracker
