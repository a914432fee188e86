// The Automation Lane's data: sixteen patterns of curve nodes, each with its
// loop, and the control header. The node keeps it for life, so a lane whose
// editor was never opened still feeds the engine, saves and answers the
// assistant. The editor shares this object and edits its fields directly.
// UI thread only.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "tools/generator_tovra_duderev/automation_ui/automation_curves.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_header.h"

namespace duderev::automation_ui {

using nodes::Sequence;

inline constexpr int AUTOLANE_MAX_NODES = 25;
inline constexpr int LANE_BARS = 64;  // the lane's length in beats
inline constexpr int AUTOLANE_RASTER_SAMPLES = 512;

struct LanePattern {
    CurveNodes nodes{CurveNode{}};
    double loop_start = 0.0;
    double loop_length = 4.0;
    bool operator==(const LanePattern& o) const {
        return nodes == o.nodes && loop_start == o.loop_start && loop_length == o.loop_length;
    }
};

class AutomationLaneModel : public helpers::SequencerHeaderModel {
public:
    static constexpr int _HEADER = 11;
    static constexpr double _SIZE_TABLE[2] = {1.0, 2.0};
    static constexpr double _BASE_W = 564.0;
    static constexpr double _BASE_H = 460.0;
    static constexpr int _MAX_REPEATS = 8;
    static constexpr int _MAX_CURVE = 10;

    AutomationLaneModel();
    AutomationLaneModel(const AutomationLaneModel&) = delete;
    AutomationLaneModel& operator=(const AutomationLaneModel&) = delete;

    bool _polarity = false;
    bool _scroll = true;
    int _grid_idx = 2;
    double _zoom = 1.0;
    // The bank in this member's own record (it hides the note sequencers' flat records).
    std::vector<LanePattern> _patterns;
    std::optional<LanePattern> _copied_pattern;
    // The live edit references: the edit pattern's own node list, and copies of its loop.
    CurveNodes* _nodes = nullptr;
    double _loop_start = 0.0;
    double _loop_length = 4.0;
    std::set<int> _selection;
    // Expires with the model: the node may free it while its editor waits for deletion.
    std::shared_ptr<int> _life = std::make_shared<int>(0);

    // ---- the sequencer interface
    Sequence get_data() const override;
    std::optional<bool> load_data(const Sequence& data) override;
    bool has_save_data() const override { return true; }
    Sequence get_save_data() const override;
    std::optional<QSizeF> reserved_view_size() const override;
    bool has_notes() const override { return false; }
    // The lane edits its patterns in place; there is no flat record to store.
    void commit_from_view(const Sequence&) override {}
    Json loop_info() const override;
    Json set_loop(double length) override;
    Json select_pattern(double index) override;
    Json read_controls() const override;

    // ---- the curve operations
    Json dump_curve();
    // Replaces the edit pattern's nodes: (nodes now in the pattern, entries dropped).
    std::pair<int, int> apply_curve(const Json& nodes);
    double value_at(double beat);
    Json set_polarity(bool flag);

    // ---- the live references
    void commit_live_refs();
    void _sync_live_refs();
    // The edit pattern, after the write-back (skipped while mirroring).
    LanePattern& _edit_pattern();
    Sequence _header_floats() const;

    // Records of one pattern, appended to `out`.
    // `raster` is the scratch buffer of the baking.
    static void _pattern_body(const LanePattern& p, Sequence& out, std::vector<double>& raster);
    static void _pattern_nodes_body(const LanePattern& p, Sequence& out);

private:
    void _write_back() const;
    // The raster buffer the feed reuses (a feed is rebuilt on every release).
    mutable std::vector<double> raster_;
};

// Python's round(x, digits): the exact binary value rounded to the decimal
// places, an exact half going to the even digit.
double round_digits(double x, int digits);

}  // namespace duderev::automation_ui
