/*
 * Evaluates automation curves in layers: warp functions bend a position t between 0 and 1,
 * _seg_value maps the bent position between two node levels, curve_value_at_beat finds the segment
 * around a beat, and the rasterizer samples that over a loop. curve_value_at_beat relies on its
 * caller having sorted the nodes; the rasterizer does so once, on a copy, before it samples. Node
 * levels are clamped to 0 to 1 on the way in, and so is the result.
 */
#include "automation_curves.h"

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/helpers/py_math.h"

namespace duderev::automation_ui {

constexpr double kPi = 3.14159265358979323846;

double _clamp01(double x) { return helpers::clamp_float(x, 0.0, 1.0); }

double _clampf(double x, double lo, double hi) { return helpers::clamp_float(x, lo, hi); }

double _smoothstep(double t) { return t * t * (3.0 - 2.0 * t); }

double _tension_warp(double t, double tension) {
    // Near zero tension the quotient below tends to 0 / 0, so the straight line is returned
    // instead. At t 0.5, tension 1 gives about 0.18 and tension -1 about 0.82.
    if (std::fabs(tension) < 0.0001) return t;
    const double k = 3.0 * tension;
    return (std::exp(k * t) - 1.0) / (std::exp(k) - 1.0);
}

double _ease_power(double t, double tension) {
    const double p = 1.0 + 3.0 * std::fabs(tension);
    if (tension >= 0.0) return std::pow(t, p);
    return 1.0 - std::pow(1.0 - t, p);
}

int _freq_steps(double tension) { return 2 + helpers::round_int((tension + 1.0) * 0.5 * 14.0); }

// Tension -1, 0 and 1 give 1, 7 and 12 cycles. The max matters for a tension below -1, which
// load_data lets through unclamped.
int _freq_cycles(double tension) { return std::max(1, 1 + helpers::round_int((tension + 1.0) * 0.5 * 11.0)); }

double _seg_value(double a, double b, double t, int curve, double tension) {
    if (t <= 0.0) return a;
    if (t >= 1.0) return b;
    const double d = b - a;
    switch (curve) {
        case 0: return a + d * _tension_warp(t, tension);
        case 1:
        case 10: return a + d * _smoothstep(t);
        case 2: return a + d * _tension_warp(_smoothstep(t), tension);
        case 3: return a + d * _ease_power(t, tension);
        case 4: return a;
        case 5: {
            const int n = _freq_steps(tension);
            // The divisor n - 1 puts the last of the n plateaus on b: tension 0 gives n = 9, and t
            // 0.5 then gives floor(4.5) / 8 = 0.5.
            double q = n > 1 ? std::floor(t * n) / std::max(1, n - 1) : 0.0;
            q = std::min(q, 1.0);
            return a + d * q;
        }
        case 6: {
            const int n = _freq_steps(tension);
            const double s = t * n;
            const double k = std::floor(s);
            const double f = s - k;
            const double step = 1.0 / std::max(1, n);
            const double r = std::min(k * step + step * _smoothstep(f), 1.0);
            return a + d * r;
        }
        case 7: {
            const int c = _freq_cycles(tension);
            // Even half periods give b, so the wave starts on b and ends on a, until t 1 returns b
            // above.
            const double half = std::floor(2.0 * c * t);
            return std::fmod(half, 2.0) == 0.0 ? b : a;
        }
        case 8: {
            const int c = _freq_cycles(tension);
            return a + d * (0.5 - 0.5 * std::cos(2.0 * kPi * c * t));
        }
        case 9: return a + d * std::sin(kPi * t / 2.0);
        default: return a + d * t;
    }
}

double beat_sort_key(double beat) { return std::isnan(beat) ? 0.0 : beat; }

CurveNodes sorted_by_beat(const CurveNodes& nodes) {
    CurveNodes out = nodes;
    std::stable_sort(out.begin(), out.end(), [](const CurveNode& x, const CurveNode& y) {
        return beat_sort_key(x.beat) < beat_sort_key(y.beat);
    });
    return out;
}

double curve_value_at_beat(const CurveNodes& nodes, double beat) {
    if (nodes.empty()) return 0.5;
    const CurveNode& first = nodes.front();
    if (nodes.size() == 1 || beat <= first.beat) return _clamp01(first.v);
    const CurveNode& last = nodes.back();
    if (beat >= last.beat) return _clamp01(last.v);
    for (std::size_t s = 0; s + 1 < nodes.size(); ++s) {
        const CurveNode& left = nodes[s];
        const CurveNode& right = nodes[s + 1];
        // Where nodes share a beat the earlier segment matches first: nodes at 1, 2, 2, 3 read at
        // beat 2 give the first node at 2.
        if (left.beat <= beat && beat <= right.beat) {
            const double span = right.beat - left.beat;
            const double t = span <= 1e-9 ? 0.0 : (beat - left.beat) / span;
            return _clamp01(_seg_value(_clamp01(left.v), _clamp01(right.v), t, left.curve, left.tension));
        }
    }
    return _clamp01(last.v);
}

void rasterize_nodes_into(const CurveNodes& nodes, int n, double loop_start, double loop_length,
                          std::vector<double>& out) {
    const std::size_t count = std::size_t(std::max(0, n));
    if (nodes.empty()) {
        out.assign(count, 0.5);
        return;
    }
    const CurveNodes sorted = sorted_by_beat(nodes);
    if (sorted.size() == 1 || loop_length <= 1e-9) {
        out.assign(count, _clamp01(sorted.front().v));
        return;
    }
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Dividing by count - 1 puts the last sample on the loop end; a single sample would divide
        // by zero.
        const double beat = count == 1 ? loop_start : loop_start + (double(i) / double(count - 1)) * loop_length;
        out[i] = curve_value_at_beat(sorted, beat);
    }
}

std::vector<double> rasterize_nodes(const CurveNodes& nodes, int n, double loop_start, double loop_length) {
    std::vector<double> out;
    rasterize_nodes_into(nodes, n, loop_start, loop_length, out);
    return out;
}

}  // namespace duderev::automation_ui
