/*
 * Keeps the lane's patterns and converts them to and from flat arrays of doubles. Edits go through
 * live references, a pointer to the edit pattern's nodes and copies of its loop, so the array
 * writers and select_pattern first write these back, and a load or a pattern switch fetches them
 * anew. get_data bakes each pattern into samples and appends the nodes; get_save_data leaves the
 * samples out and adds the zoom; load_data reads both layouts. The curve operations at the end
 * exchange the edit pattern with callers as JSON.
 */
#include "automation_lane_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/generator_tovra_duderev/helpers/py_math.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::automation_ui {

using helpers::clamp_float;
using helpers::clamp_int;
using helpers::trunc_int;
using Json = nlohmann::ordered_json;

double round_digits(double x, int digits) {
    if (!std::isfinite(x)) return x;
    // The C library formats the exact binary value, rounding a tie to even.
    char buf[400];
    // The largest double has 309 digits before the point, so with the four decimals asked for in
    // dump_curve the text fits the buffer.
    std::snprintf(buf, sizeof buf, "%.*f", digits, x);
    return std::strtod(buf, nullptr);
}

namespace {

// A count read from the array: truncated, negative read as 0, and never more
// than the floats that remain (so a huge declared count sizes nothing).
std::size_t read_count(double value) {
    const double whole = std::trunc(value);
    // Written as a negated comparison so that NaN also reads as 0. The cap below keeps the cast in
    // range; load_data compares the count with the floats that remain.
    if (!(whole > 0.0)) return 0;
    if (whole >= 1e15) return std::size_t(1e15);
    return std::size_t(whole);
}

std::string polarity_name(bool bipolar) { return bipolar ? "bipolar" : "unipolar"; }

// A JSON value read as Python's float() would: numbers and booleans, and
// strings that hold a whole number literal. None when it does not convert.
std::optional<double> as_float(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        // An unmoved end pointer means no number was found, as for an empty string. Trailing
        // blanks are accepted, so "0.5 " converts and "0.5x" does not.
        if (end == s.c_str()) return std::nullopt;
        while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
        if (*end != '\0') return std::nullopt;
        return d;
    }
    return std::nullopt;
}

// As Python's int(): numbers truncate (NaN and infinities fail), strings must be whole numbers.
std::optional<int> as_int(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Tested before is_number, which is true for integers as well. A JSON number 3.7 truncates to
    // 3 further down, while the string "3.7" fails because strtoll stops at the point.
    if (v.is_number_integer()) return helpers::saturate_int(double(v.get<long long>()));
    if (v.is_number()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return trunc_int(d);
    }
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char* end = nullptr;
        const long long n = std::strtoll(s.c_str(), &end, 10);
        if (end == s.c_str()) return std::nullopt;
        while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
        if (*end != '\0') return std::nullopt;
        return helpers::saturate_int(double(n));
    }
    return std::nullopt;
}

}  // namespace

AutomationLaneModel::AutomationLaneModel() : SequencerHeaderModel(_MAX_REPEATS), _patterns(NUM_PATTERNS) {
    raster_.reserve(AUTOLANE_RASTER_SAMPLES);
    // Until this call _nodes is null; afterwards it points into _patterns, so that vector must not
    // be resized without another sync.
    _sync_live_refs();
}

// ---- live references

void AutomationLaneModel::_sync_live_refs() {
    LanePattern& p = _patterns[std::size_t(_edit_index)];
    _nodes = &p.nodes;
    _loop_start = p.loop_start;
    _loop_length = p.loop_length;
    // The selection holds indices into the node list, which mean nothing for another pattern's
    // list.
    _selection.clear();
}

void AutomationLaneModel::commit_live_refs() {
    LanePattern& p = _patterns[std::size_t(_edit_index)];
    // The nodes are normally edited in place and need no copy; only a list held elsewhere is
    // copied in. The loop fields are copies, so they are stored on each call.
    if (_nodes && _nodes != &p.nodes) p.nodes = *_nodes;
    p.loop_start = _loop_start;
    p.loop_length = _loop_length;
}

void AutomationLaneModel::_write_back() const {
    // The const getters need the current edits in the record too, hence the cast. While _mirroring
    // is set the live references are left out of the record.
    if (!_mirroring) const_cast<AutomationLaneModel*>(this)->commit_live_refs();
}

LanePattern& AutomationLaneModel::_edit_pattern() {
    _write_back();
    return _patterns[std::size_t(_edit_index)];
}

// ---- arrays

Sequence AutomationLaneModel::_header_floats() const {
    _write_back();
    Sequence out;
    out.reserve(_HEADER);
    _append_header(out);
    // load_data reads these two flags back at positions 9 and 10, so their order and the header
    // length of 11 belong together.
    out.push_back(_scroll ? 1.0 : 0.0);
    out.push_back(_polarity ? 1.0 : 0.0);
    return out;
}

// Appends loop start, loop length, a sample count and that many samples. The count is 0 without
// nodes, 1 for a flat curve and 512 otherwise.
void AutomationLaneModel::_pattern_body(const LanePattern& p, Sequence& out, std::vector<double>& raster) {
    out.push_back(p.loop_start);
    out.push_back(p.loop_length);
    if (p.nodes.empty()) {
        out.push_back(0.0);
        return;
    }
    if (p.nodes.size() == 1 || p.loop_length <= 1e-9) {
        // The earliest node after a stable sort: the first of the smallest beat.
        const auto earliest = std::min_element(p.nodes.begin(), p.nodes.end(), [](const CurveNode& a, const CurveNode& b) {
            return beat_sort_key(a.beat) < beat_sort_key(b.beat);
        });
        out.push_back(1.0);
        out.push_back(_clamp01(earliest->v));
        return;
    }
    out.push_back(double(AUTOLANE_RASTER_SAMPLES));
    rasterize_nodes_into(p.nodes, AUTOLANE_RASTER_SAMPLES, p.loop_start, p.loop_length, raster);
    out.insert(out.end(), raster.begin(), raster.end());
}

void AutomationLaneModel::_pattern_nodes_body(const LanePattern& p, Sequence& out) {
    out.push_back(double(p.nodes.size()));
    for (const CurveNode& n : p.nodes) out.insert(out.end(), {n.beat, n.v, double(n.curve), n.tension});
}

Sequence AutomationLaneModel::get_data() const {
    Sequence out = _header_floats();
    std::size_t total = out.size();
    for (const LanePattern& p : _patterns) {
        // The same condition that _pattern_body uses to choose between one sample and the full
        // raster. Two nodes over a normal loop take 3 + 512 + 1 + 8 = 524 values.
        const bool baked = p.nodes.size() > 1 && p.loop_length > 1e-9;
        total += 3 + (p.nodes.empty() ? 0 : baked ? AUTOLANE_RASTER_SAMPLES : 1) + 1 + 4 * p.nodes.size();
    }
    out.reserve(total);
    for (const LanePattern& p : _patterns) _pattern_body(p, out, raster_);
    for (const LanePattern& p : _patterns) _pattern_nodes_body(p, out);
    return out;
}

Sequence AutomationLaneModel::get_save_data() const {
    Sequence out = _header_floats();
    // A sample count of 0 keeps the record layout of get_data, so load_data walks both arrays with
    // the same loop.
    for (const LanePattern& p : _patterns) out.insert(out.end(), {p.loop_start, p.loop_length, 0.0});
    for (const LanePattern& p : _patterns) _pattern_nodes_body(p, out);
    out.push_back(_zoom);
    return out;
}

std::optional<bool> AutomationLaneModel::load_data(const Sequence& d) {
    const std::size_t n = d.size();
    // Too short for a header: the model stays as it was.
    if (n < std::size_t(_HEADER)) return std::nullopt;
    _read_header(d, 0);
    _scroll = d[9] >= 0.5;
    _polarity = d[10] >= 0.5;
    _zoom = 1.0;

    std::size_t pos = _HEADER;
    bool complete = true;
    for (LanePattern& p : _patterns) {
        if (n - pos < 3) {
            p = LanePattern();
            complete = false;
            continue;
        }
        const double start = d[pos], length = d[pos + 1];
        const std::size_t count = read_count(d[pos + 2]);
        pos += 3;
        // Compared with the remainder rather than by adding to pos, which stays at or below n so
        // that the unsigned n - pos cannot wrap. A cut record moves pos to the end, and the
        // patterns after it become defaults.
        if (count > n - pos) {
            pos = n;
            complete = false;
        } else {
            pos += count;
        }
        // Samples are skipped, not turned back into nodes. This flat node stands unless a node
        // list follows.
        p.nodes = {CurveNode{start, 0.5, 0, 0.0}};
        p.loop_start = start;
        p.loop_length = length;
    }
    if (complete) {
        for (LanePattern& p : _patterns) {
            if (pos >= n) break;
            const std::size_t count = read_count(d[pos]);
            ++pos;
            CurveNodes nodes;
            // Stops at the declared count or when fewer than four values remain, so a huge count
            // reads only what is there.
            for (std::size_t k = 0; k < count && n - pos >= 4; ++k, pos += 4)
                nodes.push_back({d[pos], clamp_float(d[pos + 1], 0.0, 1.0), trunc_int(d[pos + 2]), d[pos + 3]});
            if (nodes.empty()) nodes.push_back({p.loop_start, 0.5, 0, 0.0});
            p.nodes = std::move(nodes);
        }
        // Exactly one value left over is the zoom from get_save_data; an array from get_data
        // leaves none and the zoom stays 1.
        if (n - pos == 1) _zoom = clamp_float(d[pos], 0.2, 3.0);
    }
    _mirroring = false;
    // Without this the next write-back would put the old loop copies over the loaded ones.
    _sync_live_refs();
    return std::nullopt;
}

std::optional<QSizeF> AutomationLaneModel::reserved_view_size() const {
    const double f = _SIZE_TABLE[_size_idx == 1 ? 1 : 0];
    return QSizeF(_BASE_W * f, _BASE_H * f);
}

// ---- operations

Json AutomationLaneModel::loop_info() const {
    Json out;
    out["length"] = _patterns[std::size_t(_edit_index)].loop_length;
    out["unit"] = "beats";
    out["resolution_beats"] = nullptr;
    return out;
}

Json AutomationLaneModel::set_loop(double length) {
    const double applied = clamp_float(length, 0.001, double(LANE_BARS));
    _loop_length = applied;
    // Both the live copy and the record are set, so a later write-back does not bring the old
    // length back.
    _patterns[std::size_t(_edit_index)].loop_length = applied;
    Json out;
    out["applied"] = applied;
    out["unit"] = "beats";
    out["valid_values"] = nullptr;
    return out;
}

Json AutomationLaneModel::select_pattern(double index) {
    const int i = trunc_int(index);
    if (i < 0 || i >= NUM_PATTERNS) return helpers::pattern_index_error(i);
    // The write-back stores under the current _edit_index, so it has to come before the switch,
    // and the sync after it.
    _write_back();
    Json out = SequencerHeaderModel::select_pattern(index);
    _sync_live_refs();
    return out;
}

Json AutomationLaneModel::read_controls() const {
    Json out = SequencerHeaderModel::read_controls();
    out["polarity"] = polarity_name(_polarity);
    return out;
}

Json AutomationLaneModel::set_polarity(bool flag) {
    _polarity = flag;
    Json out;
    out["applied"] = polarity_name(_polarity);
    return out;
}

Json AutomationLaneModel::dump_curve() {
    const LanePattern& p = _edit_pattern();
    const Json& names = node_constants::get("AUTOLANE_CURVE_TYPES");
    Json list = Json::array();
    for (const CurveNode& n : sorted_by_beat(p.nodes)) {
        Json e;
        e["beat"] = round_digits(n.beat, 4);
        e["value"] = round_digits(_clamp01(n.v), 4);
        e["curve"] = n.curve;
        if (names.is_array() && n.curve >= 0 && std::size_t(n.curve) < names.size())
            e["curve_name"] = names[std::size_t(n.curve)];
        else
            e["curve_name"] = std::to_string(n.curve);
        e["tension"] = round_digits(n.tension, 4);
        list.push_back(std::move(e));
    }
    Json out;
    out["nodes"] = std::move(list);
    out["loop_length"] = p.loop_length;
    out["loop_unit"] = "beats";
    out["polarity"] = polarity_name(_polarity);
    return out;
}

std::pair<int, int> AutomationLaneModel::apply_curve(const Json& entries) {
    int dropped = 0;
    CurveNodes kept;
    if (entries.is_array()) {
        for (const Json& e : entries) {
            // The keys are checked first because operator[] on a const JSON object requires the
            // key to exist. Beat and a level are required; "value" wins over "v", and a missing
            // curve or tension counts as 0.
            if (!e.is_object() || !e.contains("beat") || (!e.contains("value") && !e.contains("v"))) {
                ++dropped;
                continue;
            }
            const std::optional<double> beat = as_float(e["beat"]);
            const std::optional<double> level = as_float(e.contains("value") ? e["value"] : e["v"]);
            const std::optional<int> curve = e.contains("curve") ? as_int(e["curve"]) : std::optional<int>(0);
            const std::optional<double> tension = e.contains("tension") ? as_float(e["tension"]) : std::optional<double>(0.0);
            if (!beat || !level || !curve || !tension) {
                ++dropped;
                continue;
            }
            // An unknown curve number falls back to the straight segment instead of dropping the
            // entry.
            const int c = (*curve < 0 || *curve > _MAX_CURVE) ? 0 : *curve;
            kept.push_back({clamp_float(*beat, 0.0, double(LANE_BARS)), clamp_float(*level, 0.0, 1.0), c,
                            clamp_float(*tension, -1.0, 1.0)});
        }
    } else if (!entries.is_null()) {
        // Not a list of entries: nothing in it is kept.
        dropped = entries.is_object() ? int(entries.size()) : 1;
    }
    kept = sorted_by_beat(kept);
    // The list is sorted by now, so the cut removes the latest beats: 30 valid entries keep the 25
    // earliest and add 5 to dropped.
    if (kept.size() > std::size_t(AUTOLANE_MAX_NODES)) {
        dropped += int(kept.size()) - AUTOLANE_MAX_NODES;
        kept.resize(AUTOLANE_MAX_NODES);
    }
    if (kept.empty()) kept.push_back(CurveNode{});
    LanePattern& p = _patterns[std::size_t(_edit_index)];
    p.nodes = std::move(kept);
    // Had _nodes pointed to a list elsewhere, the next write-back would copy that list over the
    // new nodes.
    _nodes = &p.nodes;
    _selection.clear();
    return {int(p.nodes.size()), dropped};
}

double AutomationLaneModel::value_at(double beat) {
    return curve_value_at_beat(sorted_by_beat(_edit_pattern().nodes), beat);
}

}  // namespace duderev::automation_ui
