// The step sequencers' data: 16 patterns of lane pitches, lane mutes and
// step velocities, and the control header. One class serves the 8-lane
// Pattern Sequencer and the 1-lane Pattern Small; every stride follows from
// the lane count, and the array's first value is the instance's marker.
#pragma once

#include <vector>

#include "tools/generator_tovra_duderev/helpers/compact_patterns.h"

namespace duderev::pattern_seq {

inline constexpr int LANES = 8;
inline constexpr int MAX_STEPS = 64;
inline constexpr int STEP_W = 30;
inline constexpr int STEP_H = 30;

// A full pattern: resolution, loop start step, loop length, L pitches, L
// mutes, then 64 velocities per lane, lane after lane.
class PatternSeqModel : public helpers::CompactPatternModel {
public:
    static constexpr int _HEADER = 9;
    static constexpr int _MAX_REPEATS = 16;
    static constexpr int DEFAULT_PITCHES[LANES] = {36, 38, 40, 41, 43, 45, 47, 48};

    const int _nl;
    const int _META_FLOATS;
    const int _MUTE_OFFSET;
    const int _VEL_OFFSET;
    const int _STEP_FLOATS;
    const int _PATTERN_FLOATS;
    const double _COMPACT_MARKER;
    const double _DEFAULT_RESERVED_W;
    const double _DEFAULT_RESERVED_H;

    // The edit pattern's values as the editor shows them.
    std::vector<int> pitches;
    std::vector<bool> muted_lanes;
    int loop_length = 16;
    double resolution = 0.25;
    double _reserved_w;
    double _reserved_h;

    explicit PatternSeqModel(int lanes = LANES, double marker = -7.0);

    nodes::Sequence _default_pattern_flat() const;
    std::optional<bool> load_data(const nodes::Sequence& data) override;
    std::optional<QSizeF> reserved_view_size() const override { return QSizeF(_reserved_w, _reserved_h); }
    Notes dump_notes() override;
    std::vector<int> apply_notes(const Notes& notes, const std::optional<std::vector<int>>& channels) override;
    Json loop_info() const override;
    Json set_loop(double length) override;

protected:
    PatternSeqModel(int lanes, double marker, double reserved_h);
    void _pattern_selected() override;
    nodes::Sequence default_record() const override { return _default_pattern_flat(); }
    double empty_step(std::size_t) const override { return 0.0; }
    bool has_steps(nodes::Sequence::const_iterator steps, nodes::Sequence::const_iterator end) const override;

private:
    double step_length(const nodes::Sequence& pattern) const;
};

// Pattern Small: one lane, marker -8.0, a shorter reserved height.
class PatternSeqModelSmall : public PatternSeqModel {
public:
    PatternSeqModelSmall();
};

}  // namespace duderev::pattern_seq
