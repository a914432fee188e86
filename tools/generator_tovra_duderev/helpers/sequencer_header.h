// The control header and the control operations the note sequencers' models
// share: power, mode, size, follow actions and the edit pattern, how a stored
// header decodes, and the answers of the sequencer interface.
#pragma once

#include <optional>
#include <vector>

#include "tools/generator_tovra_duderev/nodes/node_services.h"

namespace duderev::helpers {

using nodes::Sequence;

class SequencerHeaderModel : public nodes::SequencerModel {
public:
    static constexpr int NUM_PATTERNS = 16;

    bool _power = true;
    int _mode = 0;
    bool _follow = false;
    int _order = 0;
    int _start_pattern = 0;
    int _end_pattern = 0;
    int _repeats = 0;
    int _edit_index = 0;
    int _playing_index = 0;
    bool _follow_locked = false;
    bool _mirroring = false;
    // The sixteen pattern records, in the member's own form.
    std::vector<Sequence> _patterns;

    // Stores a record as the edit pattern unless the view mirrors playback.
    void commit_from_view(const Sequence& record) override;
    // The nine header values as floats (the Piano Roll adds its scroll flag).
    Sequence _header_floats() const;

    Json set_mode(double index) override;
    Json select_pattern(double index) override;
    Json set_follow(bool flag) override;
    Json set_follow_actions(std::optional<double> order, std::optional<double> start, std::optional<double> end,
                            std::optional<double> repeats) override;
    Json read_controls() const override;
    bool has_notes() const override { return true; }

protected:
    explicit SequencerHeaderModel(int max_repeats) : max_repeats_(max_repeats) {}
    // The nine header values power, mode, size, follow, order, start, end,
    // repeats and edit index from data[at]: on at 0.5 or more, whole numbers
    // truncated, an edit index outside 0..15 read as 0.
    void _read_header(const Sequence& data, std::size_t at);
    // The same nine values as floats.
    void _append_header(Sequence& out) const;
    // After select_pattern changed the edit pattern.
    virtual void _pattern_selected() {}

private:
    int max_repeats_;
};

// "pattern index {i} out of range 0..15"
nodes::SequencerModel::Json pattern_index_error(int index);

}  // namespace duderev::helpers
