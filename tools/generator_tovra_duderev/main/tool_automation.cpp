// Host automation: the exposed slots' names and targets published to the
// engine's DAW bridge, knob moves pushed out as 0..1 values, and the grab
// flag of a knob held by the user. The drain of applied values lives with
// the UI tick.
#include <QGraphicsScene>

#include <algorithm>
#include <cmath>

#include "tool.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/tool_context.h"

namespace duderev {

using Json = nlohmann::ordered_json;
using nodes::ModuleNode;

namespace {

// Whether a mapping is published: exposed, with a slot in 0..511.
bool counts(const nodes::ParamMapping& m) { return m.auto_expose && m.auto_id >= 0 && m.auto_id < 512; }

// How a slot's 0..1 travel maps onto one control: the parameter index given to the engine, the
// limits in the knob's own units, and whether the travel is curved.
struct Range {
    int engine_idx;
    double min, max;
    bool is_log;
};

Range range_of(const faces::FaceControl* c, int position) {
    // A control with a negative engine_idx has no index of its own, so its place on the face
    // stands in for it. Controls that are not a NodeKnob keep the limits 0..1 with a straight
    // travel.
    Range r{c->engine_idx >= 0 ? c->engine_idx : position, 0.0, 1.0, false};
    if (auto* knob = qobject_cast<const faces::NodeKnob*>(c)) {
        r.min = knob->min_val;
        r.max = knob->max_val;
        r.is_log = knob->is_log;
    }
    return r;
}

// Rethrows the stored exception to learn its type, so the pointer must not be null; the callers
// meet this by passing std::current_exception() from inside a catch block.
QString error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

// Works as a diff: it collects what the patch wants, compares that with what was sent last time
// (_slot_publisher_state and _slot_target_state) and sends only the differences, so repeating it
// on an unchanged patch makes no engine calls. With names {3: Cutoff, 4: Pan} sent before and {3:
// Cutoff, 5: Mix} wanted now, slot 5 is published, slot 4 is cleared and one finish follows.
void GeneratorTovraDuderevTool::_sync_automation_slots() {
    EngineLibrary* lib = engine_lib.get();
    if (!lib || !lib->engine_publish_slot_name || !canvas) return;
    auto warn = [this](const QString& text) {
        if (context) context->log(text, QStringLiteral("WARN"));
    };

    // 1. What the patch wants, in node order then face order; a later
    // mapping of the same slot wins.
    std::vector<int> name_order;
    // The vector keeps the order in which slots first appear, the map keeps the last value for
    // each. Mappings on slots 7, 3, 7 are sent in the order 7, 3, and slot 7 carries the third
    // mapping's name.
    std::map<int, std::string> wanted_names;
    std::vector<int> target_order;
    std::map<int, Json> wanted_targets;
    QList<ModuleNode*> modules;
    try {
        modules = canvas->all_modules();
    } catch (...) {
        // Leaving here keeps everything published as it was; going on with an empty list would
        // clear all the slots.
        return;
    }
    for (ModuleNode* node : modules) {
        for (size_t i = 0; i < node->param_mappings.size(); ++i) {
            const nodes::ParamMapping& m = node->param_mappings[i];
            if (!counts(m)) continue;
            const QString name = !m.auto_name.isEmpty() ? m.auto_name : m.base_name;
            if (!wanted_names.count(m.auto_id)) name_order.push_back(m.auto_id);
            wanted_names[m.auto_id] = name.toStdString();
            // A mapping with no control at its position still gets its name published, but adds no
            // target, since the limits come from the control.
            if (int(i) < node->knobs.size() && node->knobs[int(i)]) {
                const Range r = range_of(node->knobs[int(i)], int(i));
                if (!wanted_targets.count(m.auto_id)) target_order.push_back(m.auto_id);
                // The element order is a contract with the engine_set_slot_target call below,
                // which reads entries 0 to 4 by position. The sixth, the face position, is not
                // sent; it takes part in the comparison only, so a mapping that moved on the face
                // counts as changed.
                wanted_targets[m.auto_id] = Json::array({node->node_id, r.engine_idx, r.min, r.max, r.is_log, int(i)});
            }
        }
    }

    // 2-3. Names, then one finish when any changed.
    bool names_changed = false;
    for (int slot : name_order) {
        const std::string& name = wanted_names[slot];
        const auto known = _slot_publisher_state.find(slot);
        if (known != _slot_publisher_state.end() && known->second == Json(name)) continue;
        names_changed = true;
        try {
            lib->engine_publish_slot_name(slot, name.c_str());
        } catch (...) {
            warn(QStringLiteral("engine_publish_slot_name(%1) failed: %2").arg(slot).arg(error_text(std::current_exception())));
        }
    }
    // Slots sent earlier that no mapping wants any more are cleared, which also makes a finish
    // necessary.
    for (const auto& [slot, name] : _slot_publisher_state) {
        if (wanted_names.count(slot)) continue;
        names_changed = true;
        try {
            if (lib->engine_clear_slot_name) lib->engine_clear_slot_name(slot);
        } catch (...) {
            warn(QStringLiteral("engine_clear_slot_name(%1) failed: %2").arg(slot).arg(error_text(std::current_exception())));
        }
    }
    if (names_changed) {
        try {
            if (lib->engine_publish_finish) lib->engine_publish_finish();
        } catch (...) {
            warn(QStringLiteral("engine_publish_finish failed: %1").arg(error_text(std::current_exception())));
        }
        // Replaced only after the loop above has finished walking it. A slot whose call threw is
        // recorded too, so the same warning does not come back at each sync.
        _slot_publisher_state.clear();
        for (const auto& [slot, name] : wanted_names) _slot_publisher_state[slot] = Json(name);
    }

    // 4. Targets.
    if (!lib->engine_set_slot_target) return;
    // Targets are compared apart from names: a changed knob range resends the target without
    // touching the name or calling finish.
    bool targets_changed = false;
    for (int slot : target_order) {
        const Json& t = wanted_targets[slot];
        const auto known = _slot_target_state.find(slot);
        if (known != _slot_target_state.end() && known->second == t) continue;
        targets_changed = true;
        try {
            lib->engine_set_slot_target(slot, t[0].get<int>(), t[1].get<int>(), float(t[2].get<double>()),
                                        float(t[3].get<double>()), t[4].get<bool>() ? 1 : 0);
        } catch (...) {
            warn(QStringLiteral("engine_set_slot_target(%1) failed: %2").arg(slot).arg(error_text(std::current_exception())));
        }
    }
    for (const auto& [slot, target] : _slot_target_state) {
        if (wanted_targets.count(slot)) continue;
        targets_changed = true;
        try {
            if (lib->engine_clear_slot_target) lib->engine_clear_slot_target(slot);
        } catch (...) {
            warn(QStringLiteral("engine_clear_slot_target(%1) failed: %2").arg(slot).arg(error_text(std::current_exception())));
        }
    }
    if (targets_changed) {
        _slot_target_state.clear();
        for (const auto& [slot, target] : wanted_targets) _slot_target_state[slot] = target;
    }
}

// Turns a knob value into its 0..1 travel. The cube root undoes a cubic curve, value = min + span
// * position^3: with limits 0 and 1000, the value 125 gives n = 0.125 and position 0.5 on a curved
// knob, 0.125 on a straight one. Values outside the limits are clamped first, and a zero span
// answers 0 instead of dividing by zero.
double GeneratorTovraDuderevTool::automation_position(double value, double min, double max, bool is_log) {
    const double span = max - min;
    if (span == 0.0) return 0.0;
    const double n = std::clamp((value - min) / span, 0.0, 1.0);
    return is_log ? std::cbrt(n) : n;
}

// Sends one knob move to its slot. p_idx is the position on the face and indexes param_mappings
// and knobs alike, so both lengths are checked before use; a mapping that is not exposed ends the
// call without sending.
void GeneratorTovraDuderevTool::_on_param_changed_for_automation(int node_id, int p_idx, double value) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib || !lib->engine_publish_param_value || !canvas) return;
    const auto found = canvas->active_node_index.find(node_id);
    if (found == canvas->active_node_index.end() || !found->second) return;
    ModuleNode* node = found->second;
    if (p_idx < 0 || p_idx >= int(node->param_mappings.size())) return;
    const nodes::ParamMapping& m = node->param_mappings[size_t(p_idx)];
    if (!counts(m) || p_idx >= node->knobs.size() || !node->knobs[p_idx]) return;
    const Range r = range_of(node->knobs[p_idx], p_idx);
    const double position = automation_position(value, r.min, r.max, r.is_log);
    try {
        lib->engine_publish_param_value(m.auto_id, float(position));
    } catch (...) {
        if (context)
            context->log(QStringLiteral("engine_publish_param_value(slot=%1) failed: %2")
                             .arg(m.auto_id)
                             .arg(error_text(std::current_exception())),
                         QStringLiteral("WARN"));
    }
}

// Finds the node by walking the canvas's modules and stops at the first with this id. Unlike the
// value publisher it needs no knob at the position, because only the slot number goes to the
// engine.
void GeneratorTovraDuderevTool::_on_knob_grab_state_changed(int node_id, int p_idx, bool grabbed) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib || !lib->engine_set_slot_user_grabbed || !canvas) return;
    for (ModuleNode* node : canvas->all_modules()) {
        if (node->node_id != node_id) continue;
        if (p_idx < 0 || p_idx >= int(node->param_mappings.size())) return;
        const nodes::ParamMapping& m = node->param_mappings[size_t(p_idx)];
        if (!counts(m)) return;
        try {
            lib->engine_set_slot_user_grabbed(m.auto_id, grabbed ? 1 : 0);
        } catch (...) {
            if (context)
                context->log(QStringLiteral("engine_set_slot_user_grabbed(slot=%1) failed: %2")
                                 .arg(m.auto_id)
                                 .arg(error_text(std::current_exception())),
                             QStringLiteral("WARN"));
        }
        return;
    }
}

}  // namespace duderev
