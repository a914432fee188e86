// The Piano Roll's data: sixteen patterns of free notes, each with its loop,
// and the control header. The node keeps it for life, so an editor that was
// never opened still feeds the engine, saves and answers the assistant.
#pragma once

#include <vector>

#include "tools/generator_tovra_duderev/helpers/sequencer_header.h"

namespace duderev::piano_roll {

inline constexpr int BARS = 64;
inline constexpr int BEATS_PER_BAR = 4;

// A pattern record: loop start, loop length, note count N, then per note
// start beat, length in beats, pitch, velocity.
class PianoRollModel : public helpers::SequencerHeaderModel {
public:
    static constexpr int _HEADER = 10;
    static constexpr double _SIZE_TABLE[2] = {1.0, 2.0};
    static constexpr double _BASE_W = 564.0;
    static constexpr double _BASE_H = 460.0;
    static constexpr double _DEFAULT_RESOLUTION_BEATS = 0.25;
    static constexpr int _MAX_REPEATS = 8;

    bool _scroll = true;

    PianoRollModel();

    static nodes::Sequence _default_pattern_flat() { return {0.0, 4.0, 0.0}; }
    static double _max_beat() { return double(BARS * BEATS_PER_BAR); }

    nodes::Sequence get_data() const override;
    std::optional<bool> load_data(const nodes::Sequence& data) override;
    std::optional<QSizeF> reserved_view_size() const override;
    Notes dump_notes() override;
    std::vector<int> apply_notes(const Notes& notes, const std::optional<std::vector<int>>& channels) override;
    Json loop_info() const override;
    Json set_loop(double length) override;
};

}  // namespace duderev::piano_roll
