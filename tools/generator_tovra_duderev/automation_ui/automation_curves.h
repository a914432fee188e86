// The curve mathematics of the Automation Lane: the eleven segment shapes, the
// value of a drawn curve at a beat and the raster the engine plays. Free and
// stateless; the model bakes with them and the lane view draws with them, so
// drawing and playback share one definition of the curve. No Qt here.
#pragma once

#include <vector>

namespace duderev::automation_ui {

// One control node. `curve` and `tension` shape the segment that leaves this
// node toward the next node in beat order.
struct CurveNode {
    double beat = 0.0;
    double v = 0.5;
    int curve = 0;
    double tension = 0.0;
    bool operator==(const CurveNode& o) const {
        return beat == o.beat && v == o.v && curve == o.curve && tension == o.tension;
    }
};

using CurveNodes = std::vector<CurveNode>;

double _clamp01(double x);
double _clampf(double x, double lo, double hi);
double _smoothstep(double t);
double _tension_warp(double t, double tension);
double _ease_power(double t, double tension);
int _freq_steps(double tension);
int _freq_cycles(double tension);
double _seg_value(double a, double b, double t, int curve, double tension);

// The beat a sort orders by: a NaN beat sorts as 0, so the order stays strict
// weak whatever a loaded file holds.
double beat_sort_key(double beat);
// A stable sort by beat.
CurveNodes sorted_by_beat(const CurveNodes& nodes);

// The curve over nodes already sorted by beat, in [0, 1]; 0.5 without nodes.
double curve_value_at_beat(const CurveNodes& sorted_nodes, double beat);

// n samples over [loop_start, loop_start + loop_length], both ends included.
std::vector<double> rasterize_nodes(const CurveNodes& nodes, int n, double loop_start = 0.0, double loop_length = 4.0);
// The same into `out` (resized to n), without a new buffer when it has room.
void rasterize_nodes_into(const CurveNodes& nodes, int n, double loop_start, double loop_length,
                          std::vector<double>& out);

}  // namespace duderev::automation_ui
