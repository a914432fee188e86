/*
 * Lets the assistant read and change the sequencers of a patch: notes, loop length, play mode,
 * patterns, follow actions and automation curves. Each tool takes the same path: resolve turns the
 * id into a checked node or a ready error, the arguments are validated, and a short-lived
 * SeqAccessor carries the operation to the built editor or to the data model behind it. Exceptions
 * from the operation itself become "error" answers. Patterns and repeats count from 1 in the tools
 * and from 0 in the sequencers, so each crossing adds or subtracts one. Answers prefer the value
 * the sequencer reports as applied over the one requested.
 */
#include "patch_sequencer.h"

#include <QString>

#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "error_text.h"
#include "literal_text.h"
#include "patch_writer.h"
#include "tools.h"
#include "tools/generator_tovra_duderev/automation_ui/automation_lane_model.h"
#include "tools/generator_tovra_duderev/automation_ui/automation_lane_widget.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::claude {

namespace {

using helpers::MidiNote;
using nodes::ModuleNode;

using KindTable = std::vector<std::pair<int, const char*>>;

// These tables serve twice: as the list of node types a tool accepts and as the source of the
// labels in its answers. A type added here is at once accepted by the note tools and, through
// control_kinds, by the loop, mode, pattern and follow tools.
const KindTable& note_kinds() {
    static const KindTable t = {
        {PIANO_ROLL_TYPE, "Piano Roll"}, {PATTERN_SEQUENCER_TYPE, "Pattern Sequencer"}, {TRACKER_TYPE, "Tracker"}};
    return t;
}
const KindTable& curve_kind() {
    static const KindTable t = {{AUTOMATION_LANE_TYPE, "Automation Lane"}};
    return t;
}
const KindTable& control_kinds() {
    // Built once from the other two tables, so the control tools accept every note sequencer plus
    // the Automation Lane without a second list to maintain. The order is also the order in which
    // error messages name the allowed modules.
    static const KindTable t = [] {
        KindTable all = note_kinds();
        all.push_back(curve_kind()[0]);
        return all;
    }();
    return t;
}

// A null result is the signal for an unsupported type; resolve depends on it both to refuse a node
// and to recognise a note sequencer passed to a curve tool.
const char* kind_name(const KindTable& table, int type) {
    for (const auto& [t, name] : table)
        if (t == type) return name;
    return nullptr;
}

// Scales, rounds to a whole number and scales back: 0.33333 with 4 digits becomes 3333.3, then
// 3333, then 0.3333. Under the default rounding mode exact halves go to the even neighbour.
double round_to(double v, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::nearbyint(v * scale) / scale;
}

// A value read as a number: a flag as 0 or 1, a text holding a decimal
// number, an infinity or nan.
std::optional<double> as_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        bool ok = false;
        const QString t = QString::fromStdString(v.get<std::string>()).trimmed();
        // Trimmed text goes through Qt's number parser, which expects a point as the decimal sign
        // whatever the user's locale; the spelled-out values below are tried only when that fails.
        // Infinity and nan count as numbers here, so a caller that cannot use them has to refuse
        // them itself.
        const double d = t.toDouble(&ok);
        if (ok) return d;
        const QString l = t.toLower();
        if (l == "inf" || l == "+inf" || l == "infinity") return INFINITY;
        if (l == "-inf" || l == "-infinity") return -INFINITY;
        if (l == "nan") return NAN;
    }
    return std::nullopt;
}

// One sequencer node with the interface of its editor, whether or not the
// editor has been built: the editor when it exists (its signal pushes the
// sequence), else the headless model followed by the node's own push.
class SeqAccessor {
public:
    // Takes several views of the same node by cast; a view that doesn't apply is null. The object
    // owns nothing and caches these pointers, so it is meant to live within a single tool call,
    // while the node and its editor stay in place.
    explicit SeqAccessor(ModuleNode* node)
        : node_(node),
          model_(node->sequencer_model.get()),
          proxy_(dynamic_cast<helpers::SequencerProxy*>(node->custom_ui_item)),
          lane_proxy_(dynamic_cast<automation_ui::NodeAutomationLane*>(node->custom_ui_item)),
          lane_model_(dynamic_cast<automation_ui::AutomationLaneModel*>(node->sequencer_model.get())) {
        // An editor item whose widget has not been built cannot carry out edits. Clearing both
        // editor pointers sends every call down the model path and also makes push() take over the
        // syncing.
        if (proxy_ && !proxy_->widget_instance()) proxy_ = nullptr, lane_proxy_ = nullptr;
    }

    bool usable() const { return model_ || proxy_; }

    // Reads from the model even when an editor exists. Failure is not passed on: a missing model,
    // an exception or an answer of another type becomes an empty object, so callers may use
    // contains() and value() on the result and simply report less.
    Json read_controls() const {
        if (!model_) return Json::object();
        try {
            const Json c = model_->read_controls();
            return c.is_object() ? c : Json::object();
        } catch (...) {
            return Json::object();
        }
    }
    Json loop_info() const { return proxy_ ? proxy_->loop_info() : need_model()->loop_info(); }
    std::vector<MidiNote> dump_notes() { return proxy_ ? proxy_->dump_notes() : need_model()->dump_notes(); }
    // The editor path returns before push(), since the editor sends the sequence on by itself. On
    // the model path push() must follow the edit, or the node would go on playing the old notes;
    // when the edit throws, nothing is pushed.
    std::vector<int> apply_notes(const std::vector<MidiNote>& notes, const std::optional<std::vector<int>>& channels) {
        if (proxy_) return proxy_->apply_notes(notes, channels);
        auto r = need_model()->apply_notes(notes, channels);
        push();
        return r;
    }
    // The edit is evaluated as the argument of changed(), so it is complete before changed()
    // pushes and hands the answer through. The three setters below work in the same way.
    Json set_loop(double length) { return changed(proxy_ ? proxy_->set_loop(length) : need_model()->set_loop(length)); }
    Json set_mode(double index) { return changed(proxy_ ? proxy_->set_mode(index) : need_model()->set_mode(index)); }
    Json set_follow(bool flag) { return changed(proxy_ ? proxy_->set_follow(flag) : need_model()->set_follow(flag)); }
    Json set_follow_actions(std::optional<double> o, std::optional<double> s, std::optional<double> e,
                            std::optional<double> r) {
        return changed(proxy_ ? proxy_->set_follow_actions(o, s, e, r) : need_model()->set_follow_actions(o, s, e, r));
    }
    Json select_pattern(double index) {
        // The lane interface is asked first, then the general editor, then the model. Only the
        // last one needs changed(), as the editors do their own syncing.
        if (lane_proxy_) return lane_proxy_->select_pattern(index);
        if (proxy_) return proxy_->select_pattern(index);
        return changed(need_model()->select_pattern(index));
    }
    // Curve calls need either a built lane editor or a lane model; a note sequencer has neither
    // and would end in the exception of need_lane. The curve tools keep it from getting that far
    // by resolving against curve_kind.
    Json dump_curve() {
        if (lane_proxy_) return lane_proxy_->dump_curve();
        return need_lane()->dump_curve();
    }
    std::pair<int, int> apply_curve(const Json& nodes) {
        if (lane_proxy_) return lane_proxy_->apply_curve(nodes);
        auto r = need_lane()->apply_curve(nodes);
        push();
        return r;
    }
    Json set_polarity(bool flag) {
        if (lane_proxy_) return lane_proxy_->set_polarity(flag);
        return changed(need_lane()->set_polarity(flag));
    }

private:
    // Throws instead of returning null so the forwarding calls can stay one-liners. The tool
    // functions catch it and answer with the text as an "error".
    nodes::SequencerModel* need_model() const {
        if (!model_) throw std::runtime_error("the sequencer has no data model");
        return model_;
    }
    automation_ui::AutomationLaneModel* need_lane() const {
        if (!lane_model_) throw std::runtime_error("the sequencer has no curve");
        return lane_model_;
    }
    // Syncs only in headless use. With a live editor the sequence is already sent by the editor's
    // signal, and a second push would repeat the work.
    void push() {
        if (!proxy_) node_->sync_sequence();
    }
    Json changed(Json answer) {
        push();
        return answer;
    }

    ModuleNode* node_;
    // Can be null even on a node that resolve accepted, because an editor item alone is enough
    // there. Use need_model() where the model is required.
    nodes::SequencerModel* model_;
    helpers::SequencerProxy* proxy_;
    automation_ui::NodeAutomationLane* lane_proxy_;
    automation_ui::AutomationLaneModel* lane_model_;
};

// Holds either a node or an error, never both: resolve fills node only as its last step. Callers
// test the object and return error as their whole answer when it is false.
struct Target {
    ModuleNode* node = nullptr;
    long long id = 0;
    std::string kind;
    Json error;
    explicit operator bool() const { return node != nullptr; }
};

// The shared entrance of the tools. It looks the node up, checks its type against the given table
// and makes sure there is something to operate on, then fills the target. curve_tool only changes
// the wording for a note sequencer, pointing the assistant to the matching tools instead of giving
// the general refusal.
Target resolve(canvas::DuderevCanvas* canvas, const Json& node_id, const KindTable& kinds, bool curve_tool = false) {
    Target t;
    const NodeLookup found = find_node(canvas, node_id);
    if (!found) {
        t.error = Json{{"error", found.error}};
        return t;
    }
    ModuleNode* node = found.node;
    const std::string id = std::to_string(node->node_id);
    const char* name = kind_name(kinds, node->cpp_type);
    if (!name) {
        if (curve_tool) {
            if (const char* nm = kind_name(note_kinds(), node->cpp_type)) {
                t.error = Json{{"error", "node " + id + " is a " + nm +
                                             ", not an Automation Lane — use read_sequence/set_sequence for note "
                                             "sequencers; the automation-curve tools are for the Automation Lane "
                                             "only"}};
                return t;
            }
        }
        std::string allowed;
        for (const auto& [type, n] : kinds) allowed += (allowed.empty() ? "" : ", ") + std::string(n);
        // Names what the node really is, so the assistant can correct its choice; a node without a
        // blueprint gets a neutral phrase.
        const std::string base = node->blueprint ? node->blueprint->name.toStdString() : "that module";
        t.error = Json{{"error", "node " + id + " isn't a supported sequencer (it's " + base + "); this works on: " +
                                     allowed}};
        return t;
    }
    // Either a data model or an editor item will do. Whether the item's widget has been built is
    // settled later, by SeqAccessor.
    if (!node->sequencer_model && !dynamic_cast<helpers::SequencerProxy*>(node->custom_ui_item)) {
        t.error = Json{{"error", "sequencer " + id + " has no data model available"}};
        return t;
    }
    t.node = node;
    t.id = node->node_id;
    t.kind = name;
    return t;
}

long long field_int(const Json& obj, const char* key) {
    // The const lookup is guarded by contains(), because operator[] on a const JSON object
    // requires the key to exist. The conditional yields a temporary, which the reference keeps
    // alive to the end of the function. A missing or non-numeric field counts as 0, and fractions
    // are cut towards zero.
    const Json& v = obj.is_object() && obj.contains(key) ? obj[key] : Json();
    return v.is_number() ? (long long)v.get<double>() : 0;
}

// "follow_actions" and, for the reading tools, the mode and pattern fields.
void add_control_report(Json& out, const Json& controls, bool reading) {
    // Adds nothing when there are no controls, so callers must not count on the keys being there.
    if (!controls.is_object() || controls.empty()) return;
    static const char* orders[] = {"Forward", "Random", "Random Other"};
    const Json& order = controls.contains("order") ? controls["order"] : Json(0);
    // Turns a stored order of 0 to 2 into its name, for example 1 into "Random". Anything else is
    // passed on as it is, which keeps the array index within bounds.
    Json order_name = order;
    if (order.is_number_integer() && order.get<long long>() >= 0 && order.get<long long>() <= 2)
        order_name = orders[order.get<long long>()];
    // The sequencers count patterns and repeats from 0, the tools from 1: a stored start_pattern
    // of 0 is shown as 1. set_follow_actions subtracts the same one on the way in, so a value that
    // was read can be written back unchanged.
    out["follow_actions"] = {{"enabled", controls.contains("follow") ? controls["follow"] : Json(false)},
                             {"order", order_name},
                             {"start_pattern", field_int(controls, "start_pattern") + 1},
                             {"end_pattern", field_int(controls, "end_pattern") + 1},
                             {"repeats", field_int(controls, "repeats") + 1}};
    if (!reading) return;
    out["mode"] = controls.contains("mode_name") ? controls["mode_name"] : Json(nullptr);
    out["edit_pattern"] = field_int(controls, "edit_index") + 1;
    out["playing_pattern"] = field_int(controls, "playing_index") + 1;
    out["num_patterns"] = controls.contains("num_patterns") ? controls["num_patterns"] : Json(16);
}

// The common head of the success answers. The JSON type keeps insertion order, so these fields
// come first and the tool's own fields follow.
Json node_fields(const Target& t) { return Json{{"ok", true}, {"node_id", t.id}, {"kind", t.kind}}; }


}  // namespace

Json read_sequence(canvas::DuderevCanvas* canvas, const Json& node_id) {
    const Target t = resolve(canvas, node_id, note_kinds());
    if (!t) return t.error;
    SeqAccessor seq(t.node);
    std::vector<MidiNote> notes;
    Json loop;
    // Notes and loop are read under one guard, so a failure in either gives a plain error and
    // never a half-filled answer.
    try {
        notes = seq.dump_notes();
        loop = seq.loop_info();
    } catch (...) {
        return Json{{"error", "couldn't read the sequence: " + error_text(std::current_exception())}};
    }
    Json listed = Json::array();
    // Positions and lengths are rounded to 4 digits and velocities to 3 to keep the list short; a
    // third of a beat is listed as 0.3333. Writing such a list back therefore stores the rounded
    // values.
    for (const MidiNote& n : notes)
        listed.push_back({{"start_beat", round_to(n.start_beat, 4)},
                          {"length_beats", round_to(n.length_beats, 4)},
                          {"pitch", n.pitch},
                          {"velocity", round_to(n.velocity, 3)},
                          {"channel", n.channel}});
    Json out = node_fields(t);
    out["loop_length"] = loop.contains("length") ? loop["length"] : Json(nullptr);
    out["loop_unit"] = loop.contains("unit") ? loop["unit"] : Json("beats");
    out["resolution_beats"] = loop.contains("resolution_beats") ? loop["resolution_beats"] : Json(nullptr);
    out["note_count"] = listed.size();
    out["notes"] = listed;
    add_control_report(out, seq.read_controls(), true);
    return out;
}

// Replaces the notes in two phases. The whole input is converted and checked first, so one bad
// note refuses the call and leaves the sequence as it was; only then is the list applied.
// Afterwards the counts are explained and a fitting loop length is suggested, but the loop itself
// is not changed.
Json set_sequence(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& notes, const Json& channels) {
    const Target t = resolve(canvas, node_id, note_kinds());
    if (!t) return t.error;
    if (!notes.is_array())
        return Json{{"error", "set_sequence needs a 'notes' list (each item: start_beat, length_beats, pitch, velocity, "
                              "channel)"}};
    std::vector<MidiNote> converted;
    for (size_t i = 0; i < notes.size(); ++i) {
        const Json& n = notes[i];
        const std::string at = "note " + std::to_string(i);
        if (!n.is_object())
            return Json{{"error", at + " must be an object with start_beat, length_beats, pitch, velocity, channel"}};
        // May return a reference to the fallback, which is a temporary of the calling expression.
        // Use the result within that expression, as below; binding it to a named reference would
        // leave it dangling.
        auto get = [&n](const char* key, const Json& fallback) -> const Json& {
            return n.contains(key) ? n[key] : fallback;
        };
        const auto start = as_number(get("start_beat", Json(0.0)));
        const auto length = as_number(get("length_beats", Json(0.0)));
        const auto velocity = as_number(get("velocity", Json(0.8)));
        // Pitch is the one numeric field besides length without a usable default: a missing pitch
        // gives no value and is refused, while start, velocity and channel fall back to 0, 0.8 and
        // 0.
        const auto pitch = n.contains("pitch") ? node_id_integer(n["pitch"]) : std::nullopt;
        const auto channel = node_id_integer(get("channel", Json(0)));
        if (!start || !length || !velocity || !pitch || !channel)
            return Json{{"error", at + " has a missing or non-numeric field (need start_beat, length_beats, pitch, "
                                       "velocity, channel)"}};
        // Written as a negation so that nan is refused too; it compares false with everything. The
        // default length of 0 is also stopped here, which makes the field required in effect.
        if (!(*length > 0)) return Json{{"error", at + ": length_beats must be greater than 0"}};
        const long long pitch_value = pitch.value_or(-1);
        if (pitch_value < 0 || pitch_value > 127)
            return Json{{"error", at + ": pitch " + std::to_string(pitch_value) + " is outside MIDI range 0-127"}};
        // Accepts both scales. A value above 1 is taken as MIDI velocity and divided by 127, so
        // 100 becomes about 0.787; 0.8 stays as it is. Exactly 1 means full velocity, not the MIDI
        // value 1. The clamp then limits the result to 0..1.
        double vel = *velocity > 1.0 ? *velocity / 127.0 : *velocity;
        vel = std::clamp(vel, 0.0, 1.0);
        MidiNote m;
        // A negative start is moved to 0 with the length kept, so start -1 with length 2 sounds
        // from 0 to 2. Channels outside 0..15 are clamped as well (16 becomes 15), whereas a pitch
        // out of range was refused above.
        m.start_beat = std::max(0.0, *start);
        m.length_beats = *length;
        m.pitch = int(pitch_value);
        m.velocity = vel;
        m.channel = int(std::clamp<long long>(*channel, 0, 15));
        converted.push_back(m);
    }
    std::optional<std::vector<int>> channel_list;
    // Null leaves the optional empty, which passes "no channel list given" on to the sequencer; an
    // empty array is a different request and is passed as an empty list.
    if (!channels.is_null()) {
        bool ok = channels.is_array();
        std::vector<int> list;
        if (ok)
            for (const Json& c : channels) {
                const auto w = node_id_integer(c);
                if (!w) {
                    ok = false;
                    break;
                }
                list.push_back(int(*w));
            }
        if (!ok) return Json{{"error", "channels must be a list of integers (0-15)"}};
        channel_list = list;
    }
    SeqAccessor seq(t.node);
    std::vector<int> counts;
    try {
        counts = seq.apply_notes(converted, channel_list);
    } catch (...) {
        return Json{{"error", "set_sequence failed: " + error_text(std::current_exception())}};
    }
    long long placed = counts.empty() ? 0 : counts[0];
    long long dropped = 0;
    Json drops;
    long long collisions = 0, out_of_range = 0;
    // The shape of the result tells the sequencers apart: three numbers are placed, collisions and
    // out of range, two are placed and dropped. For 10, 2, 1 the answer reports 10 placed and 3
    // dropped, with the split under "drops".
    if (counts.size() >= 3) {
        collisions = counts[1];
        out_of_range = counts[2];
        dropped = collisions + out_of_range;
        drops = {{"chord_collisions", collisions}, {"out_of_range", out_of_range}};
    } else if (counts.size() == 2) {
        dropped = counts[1];
        drops = {{"dropped", dropped}};
    }
    double end_beat = 0.0;
    // Uses all requested notes, including any the sequencer dropped, so the suggestion below
    // covers the full phrase. A note at 3.5 with length 1 gives an end of 4.5.
    for (const MidiNote& m : converted) end_beat = std::max(end_beat, m.start_beat + m.length_beats);
    Json loop = Json::object();
    // The notes are already in place here, so a failure to read the loop must not turn the answer
    // into an error. The suggestion then falls back to beats.
    try {
        loop = seq.loop_info();
        if (!loop.is_object()) loop = Json::object();
    } catch (...) {
    }
    const std::string unit = loop.contains("unit") && loop["unit"].is_string() ? loop["unit"].get<std::string>() : "beats";
    const double resolution = loop.contains("resolution_beats") && loop["resolution_beats"].is_number()
                                  ? loop["resolution_beats"].get<double>()
                                  : 0.0;
    // Rounds up so that the last note fits. With an end at beat 4.5, a grid of 0.25 beats gives 18
    // steps, and a loop counted in beats gives 5. An empty note list ends at 0, which the next
    // line lifts to 1.
    long long suggested = unit == "steps" && resolution > 0 ? (long long)std::ceil(end_beat / resolution)
                                                            : (long long)std::ceil(end_beat);
    suggested = std::max<long long>(1, suggested);

    Json out = node_fields(t);
    out["requested"] = converted.size();
    out["placed"] = placed;
    out["dropped"] = dropped;
    if (dropped) {
        out["drops"] = drops;
        std::string note;
        // The advice depends on the module because each drops notes for its own reasons. The
        // Tracker can have both causes at once, so its texts are collected and joined; the generic
        // sentence is for drops with neither cause counted.
        if (t.node->cpp_type == TRACKER_TYPE) {
            std::vector<std::string> parts;
            if (collisions)
                parts.push_back("Tracker tracks are monophonic — stacked notes on one channel collide; put each voice "
                                "on its own channel (max 4 tracks)");
            if (out_of_range)
                parts.push_back("some notes fell outside the grid (past the length, or on a channel not mapped to a "
                                "track)");
            for (const std::string& p : parts) note += (note.empty() ? "" : "; ") + p;
            if (note.empty()) note = "some notes were dropped";
        } else if (t.node->cpp_type == PATTERN_SEQUENCER_TYPE) {
            note = "Pattern Sequencer has 8 lanes — it keeps the 8 most-used pitches as lanes and drops the rest, plus "
                   "any steps past the pattern length. Use ≤8 distinct pitches (e.g. GM drums) to keep everything";
        } else {
            note = "notes past the roll's length or outside MIDI range 0-127 were dropped";
        }
        out["note"] = note;
    }
    out["end_beat"] = round_to(end_beat, 4);
    out["loop_unit"] = unit;
    out["suggested_loop"] = suggested;
    return out;
}

Json set_loop_length(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& length_arg) {
    const Target t = resolve(canvas, node_id, control_kinds());
    if (!t) return t.error;
    const auto length = as_number(length_arg);
    if (!length) return Json{{"error", "length must be a number"}};
    SeqAccessor seq(t.node);
    Json answer;
    try {
        answer = seq.set_loop(*length);
    } catch (...) {
        return Json{{"error", "set_loop_length failed: " + error_text(std::current_exception())}};
    }
    // The sequencer may clamp or snap the request, so its own value is reported; the request
    // stands in only when the answer carries none.
    const Json applied = answer.contains("applied") ? answer["applied"] : Json(*length);
    Json out = node_fields(t);
    out["loop_length"] = applied;
    out["unit"] = answer.contains("unit") ? answer["unit"] : Json(nullptr);
    const Json& valid = answer.contains("valid_values") ? answer["valid_values"] : Json();
    const double applied_v = applied.is_number() ? applied.get<double>() : *length;
    // A list of valid values marks a kind that snaps to certain step counts; without one, any
    // difference can only be described as clamping.
    if (valid.is_array() && !valid.empty()) {
        out["valid_values"] = valid;
        // Compares with the whole part of the request: asking for 16.5 and getting 16 adds no
        // note, while asking for 12 and getting 16 explains the snap.
        const double whole = std::trunc(*length);
        if (applied_v != whole)
            out["note"] = plain_text(Json((long long)whole)) + " isn't a valid length for " + t.kind + "; snapped to " +
                          number_text(applied) + " steps";
    } else if (applied_v != *length) {
        out["note"] = "loop length clamped to " + number_text(applied) + " " + plain_text(out["unit"]);
    }
    return out;
}

Json set_sequencer_mode(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& mode_arg) {
    const Target t = resolve(canvas, node_id, control_kinds());
    if (!t) return t.error;
    std::optional<int> mode;
    // Accepts a flag, the whole numbers 0 and 1, or text in any case with spaces around it.
    // Everything else leaves mode empty and is refused before the sequencer is touched.
    if (mode_arg.is_boolean()) {
        mode = mode_arg.get<bool>() ? 1 : 0;
    } else if (mode_arg.is_number()) {
        const auto w = node_id_integer(mode_arg);
        if (w && (*w == 0 || *w == 1)) mode = int(*w);
    } else if (mode_arg.is_string()) {
        const QString s = QString::fromStdString(mode_arg.get<std::string>()).trimmed().toLower();
        if (s == "gate" || s == "0") mode = 0;
        if (s == "play" || s == "1") mode = 1;
    }
    if (!mode) return Json{{"error", "mode must be \"gate\"/\"play\" or 0/1"}};
    SeqAccessor seq(t.node);
    Json answer;
    try {
        answer = seq.set_mode(*mode);
    } catch (...) {
        return Json{{"error", "set_sequencer_mode failed: " + error_text(std::current_exception())}};
    }
    // The wording of the answer follows the mode the sequencer says it took, with the requested
    // one as the fallback, because the two modes need different instructions for starting
    // playback.
    const int applied = answer.contains("applied") && answer["applied"].is_number() ? answer["applied"].get<int>() : *mode;
    Json out = node_fields(t);
    out["mode"] = applied == 1 ? "Play" : "Gate";
    out["note"] = applied == 1 ? "Play mode: press play (or run the DAW) to play it."
                               : "Gate mode: drive the Gate inlet to run/pause and the Reset inlet to rewind — the "
                                 "global transport won't move it.";
    return out;
}

Json select_pattern(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& pattern_arg) {
    const Target t = resolve(canvas, node_id, control_kinds());
    if (!t) return t.error;
    const auto pattern = node_id_integer(pattern_arg);
    if (!pattern) return Json{{"error", "pattern must be an integer (1..16)"}};
    SeqAccessor seq(t.node);
    const Json controls = seq.read_controls();
    // The upper limit comes from the sequencer's controls and falls back to 16 when the count is
    // missing, not a whole number or not positive.
    const long long num = controls.contains("num_patterns") && controls["num_patterns"].is_number_integer() &&
                                  controls["num_patterns"].get<long long>() > 0
                              ? controls["num_patterns"].get<long long>()
                              : 16;
    const std::string p1 = std::to_string(*pattern);
    if (*pattern < 1 || *pattern > num)
        return Json{{"error", "pattern " + p1 + " is out of range 1.." + std::to_string(num)}};
    Json answer;
    try {
        // Pattern 3 of the tool is index 2 of the sequencer. The answer further down goes back to
        // the number the caller used.
        answer = seq.select_pattern(double(*pattern - 1));
    } catch (...) {
        return Json{{"error", "select_pattern failed: " + error_text(std::current_exception())}};
    }
    // A refusal can come back as an "error" field inside the answer as well as by exception, so
    // both have to be checked before success is reported.
    if (answer.is_object() && answer.contains("error")) return Json{{"error", answer["error"]}};
    Json out = node_fields(t);
    out["edit_pattern"] = *pattern;
    out["note"] = "Pattern " + p1 + " is now the edit slot — read_sequence/set_sequence act on it.";
    return out;
}

Json set_follow_actions(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& args) {
    const Target t = resolve(canvas, node_id, control_kinds());
    if (!t) return t.error;
    // An argument that is absent and one given as null look the same to the code below, and both
    // mean "leave this setting as it is".
    auto arg = [&args](const char* key) -> Json { return args.is_object() && args.contains(key) ? args[key] : Json(); };
    std::optional<double> order, start, end, repeats;
    const Json order_arg = arg("order");
    if (!order_arg.is_null()) {
        const std::string err = "order must be \"forward\", \"random\", or \"random_other\"";
        // Refused explicitly, so that true is not read as order 1.
        if (order_arg.is_boolean()) return Json{{"error", err}};
        if (order_arg.is_number()) {
            const auto w = node_id_integer(order_arg);
            if (!w || *w < 0 || *w > 2) return Json{{"error", err}};
            order = double(*w);
        } else if (order_arg.is_string()) {
            QString s = QString::fromStdString(order_arg.get<std::string>()).trimmed().toLower();
            // Brings the spellings together: "Random Other" and "random-other" both become
            // "random_other".
            s.replace(' ', '_').replace('-', '_');
            if (s == "forward") order = 0;
            else if (s == "random") order = 1;
            else if (s == "random_other") order = 2;
            else return Json{{"error", err}};
        } else {
            return Json{{"error", err}};
        }
    }
    // The three fields share one check and one conversion: start_pattern 1 is stored as 0 and
    // repeats 4 as 3. All are parsed before anything is applied, so a bad field does not leave
    // half of the settings changed.
    for (auto [label, slot] : {std::pair{"start_pattern", &start}, std::pair{"end_pattern", &end},
                               std::pair{"repeats", &repeats}}) {
        const Json v = arg(label);
        if (v.is_null()) continue;
        const auto w = node_id_integer(v);
        if (!w) return Json{{"error", std::string(label) + " must be an integer"}};
        *slot = double(*w - 1);
    }
    SeqAccessor seq(t.node);
    try {
        // Settings travel in one call, with an empty optional for each one not given. The enabled
        // flag is set afterwards, so follow starts with the new range and order already in place.
        // A call with enabled alone skips the first step.
        if (order || start || end || repeats) seq.set_follow_actions(order, start, end, repeats);
        const Json enabled = arg("enabled");
        if (!enabled.is_null()) {
            const bool on = enabled.is_boolean() ? enabled.get<bool>()
                                                 : enabled.is_number() ? enabled.get<double>() != 0
                                                                       : enabled.is_string() ? !enabled.get<std::string>().empty()
                                                                                             : !enabled.empty();
            seq.set_follow(on);
        }
    } catch (...) {
        return Json{{"error", "set_follow_actions failed: " + error_text(std::current_exception())}};
    }
    // Read back after the change, so the report shows the values the sequencer holds now and not
    // merely the ones requested.
    const Json controls = seq.read_controls();
    Json out = node_fields(t);
    Json report;
    add_control_report(report, controls, false);
    // The report has no such key when the controls could not be read; the empty object keeps the
    // shape of the answer the same.
    out["follow_actions"] = report.contains("follow_actions") ? report["follow_actions"] : Json::object();
    // Both ends are stored counting from 0, so they compare directly. Equal ends are a valid range
    // of one pattern and give no warning, and with follow off the range has no effect and is not
    // remarked on.
    if (controls.value("follow", false) && field_int(controls, "end_pattern") < field_int(controls, "start_pattern"))
        out["note"] = "Heads up: end_pattern is before start_pattern, so the follow range is empty — set end_pattern >= "
                      "start_pattern.";
    return out;
}

Json read_automation_curve(canvas::DuderevCanvas* canvas, const Json& node_id) {
    const Target t = resolve(canvas, node_id, curve_kind(), true);
    if (!t) return t.error;
    SeqAccessor seq(t.node);
    Json curve;
    try {
        curve = seq.dump_curve();
    } catch (...) {
        return Json{{"error", "couldn't read the curve: " + error_text(std::current_exception())}};
    }
    // Unlike the note tools, the loop fields come with the curve itself, so one read is enough.
    // Missing fields get a default rather than failing the call.
    const Json nodes = curve.contains("nodes") ? curve["nodes"] : Json::array();
    Json out = node_fields(t);
    out["node_count"] = nodes.size();
    out["nodes"] = nodes;
    out["loop_length"] = curve.contains("loop_length") ? curve["loop_length"] : Json(nullptr);
    out["loop_unit"] = curve.contains("loop_unit") ? curve["loop_unit"] : Json("beats");
    out["polarity"] = curve.contains("polarity") ? curve["polarity"] : Json("unipolar");
    add_control_report(out, seq.read_controls(), true);
    return out;
}

// Applies the curve first and then, if given, the loop length and the polarity. Once the curve is
// in place the call counts as a success, so a problem with either extra is reported in its own
// note field and does not hide the work already done.
Json set_automation_curve(canvas::DuderevCanvas* canvas, const Json& node_id, const Json& nodes,
                          const Json& loop_length, const Json& polarity) {
    const Target t = resolve(canvas, node_id, curve_kind(), true);
    if (!t) return t.error;
    if (!nodes.is_array()) return Json{{"error", "nodes must be a list of {beat, value, curve, tension} objects"}};
    SeqAccessor seq(t.node);
    std::pair<int, int> counts;
    try {
        counts = seq.apply_curve(nodes);
    } catch (...) {
        return Json{{"error", "set_automation_curve failed: " + error_text(std::current_exception())}};
    }
    Json out = node_fields(t);
    out["nodes_applied"] = counts.first;
    out["nodes_dropped"] = counts.second;
    if (!loop_length.is_null()) {
        const auto length = as_number(loop_length);
        if (!length) {
            // The value is only noted as unusable; the loop stays as it was and the polarity below
            // is still handled.
            out["loop_note"] = "loop_length must be a number (beats); left unchanged";
        } else {
            try {
                const Json answer = seq.set_loop(*length);
                out["loop_length"] = answer.contains("applied") ? answer["applied"] : Json(*length);
                out["loop_unit"] = answer.contains("unit") ? answer["unit"] : Json("beats");
            } catch (...) {
                out["loop_note"] = "couldn't set loop length: " + error_text(std::current_exception());
            }
        }
    }
    if (!polarity.is_null()) {
        // Stays empty for anything not recognised, so an odd value leads to the note below instead
        // of silently choosing unipolar.
        std::optional<bool> bipolar;
        if (polarity.is_boolean()) {
            bipolar = polarity.get<bool>();
        } else if (polarity.is_number()) {
            if (const auto w = node_id_integer(polarity)) bipolar = *w != 0;
        } else if (polarity.is_string()) {
            const QString s = QString::fromStdString(polarity.get<std::string>()).trimmed().toLower();
            if (s == "unipolar" || s == "uni" || s == "0" || s == "false") bipolar = false;
            if (s == "bipolar" || s == "bi" || s == "1" || s == "true") bipolar = true;
        }
        if (!bipolar) {
            out["polarity_note"] = "polarity must be \"unipolar\"/\"bipolar\" (or false/true); left unchanged";
        } else {
            try {
                const Json answer = seq.set_polarity(*bipolar);
                out["polarity"] = answer.contains("applied") ? answer["applied"] : Json(*bipolar ? "bipolar" : "unipolar");
            } catch (...) {
                out["polarity_note"] = "couldn't set polarity: " + error_text(std::current_exception());
            }
        }
    }
    if (counts.second)
        out["note"] = std::to_string(counts.second) +
                      " node(s) dropped (a lane holds at most 25 nodes, and each node needs a beat and a value).";
    return out;
}

// Binds each tool name to its function and unpacks the arguments by key. set_follow_actions gets
// the whole input object instead, because it looks up its optional settings itself.
void install_sequencer_tool_handlers() {
    install_tool_handler("read_sequence", [](const ToolCall& c) { return read_sequence(c.canvas, c["node_id"]); });
    install_tool_handler("set_sequence", [](const ToolCall& c) {
        return set_sequence(c.canvas, c["node_id"], c["notes"], c["channels"]);
    });
    install_tool_handler("set_loop_length",
                         [](const ToolCall& c) { return set_loop_length(c.canvas, c["node_id"], c["length"]); });
    install_tool_handler("set_sequencer_mode",
                         [](const ToolCall& c) { return set_sequencer_mode(c.canvas, c["node_id"], c["mode"]); });
    install_tool_handler("select_pattern",
                         [](const ToolCall& c) { return select_pattern(c.canvas, c["node_id"], c["pattern"]); });
    install_tool_handler("set_follow_actions",
                         [](const ToolCall& c) { return set_follow_actions(c.canvas, c["node_id"], c.inputs); });
    install_tool_handler("read_automation_curve",
                         [](const ToolCall& c) { return read_automation_curve(c.canvas, c["node_id"]); });
    install_tool_handler("set_automation_curve", [](const ToolCall& c) {
        return set_automation_curve(c.canvas, c["node_id"], c["nodes"], c["loop_length"], c["polarity"]);
    });
}

}  // namespace duderev::claude
