// The assistant's tools for parameters, host automation, capsules and the
// view (the module and wire tools are in patch_writer.cpp).
#include <QGraphicsScene>
#include <QString>

#include <cmath>
#include <set>

#include "json_access.h"
#include "literal_text.h"
#include "patch_writer.h"
#include "tools.h"
#include "tools/generator_tovra_duderev/back_panel/node_back_panel.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/audio_ui.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/node_types.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::claude {

using canvas::DuderevCanvas;
using catalogue::WidgetKind;
using faces::FaceControl;
using nodes::CapsuleNode;
using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;

namespace {

std::string s(const QString& text) { return text.toStdString(); }
Json err(const std::string& text) { return Json{{"error", text}}; }

// The kinds whose value set_param passes on as text, without trying to read a number from it.
bool is_text_kind(WidgetKind k) {
    return k == WidgetKind::Text || k == WidgetKind::PagedText || k == WidgetKind::LineEdit ||
           k == WidgetKind::StringCombo;
}

// Names come in the order of the node's controls. Controls without a name are left out, while a
// name shared by several controls appears once for each of them.
Json available_params(const ModuleNode* node) {
    Json names = Json::array();
    for (FaceControl* c : node->knobs)
        if (!c->name.isEmpty()) names.push_back(s(c->name));
    return names;
}

// The result is a reference, so a type the schema doesn't know needs an object that outlives the
// call. The static empty one serves, and resolve_param_knob then gets a record without fields
// instead of a null pointer.
const Json& record_of(const ModuleNode* node, const SchemaMap& schema) {
    static const Json empty = Json::object();
    const Json* r = schema.find(node->cpp_type);
    return r ? *r : empty;
}

// The mapping position of the parameter a name (and index) picks, or the
// error answer.
struct MappingPick {
    // Position in node->knobs, used unchanged as the position in param_mappings. While it is -1,
    // error holds the answer to send back.
    int index = -1;
    Json error;
};
// Resolves the name to a control, then turns the control into its position, because the two lists
// run in parallel: the control at position 3 is automated through param_mappings[3]. expose_param
// and unexpose_param return the error as it is when index is negative, so each path that fails has
// to fill it in.
MappingPick pick_mapping(ModuleNode* node, const std::string& param, const Json& param_index, const SchemaMap& schema) {
    MappingPick out;
    const KnobResolution r = resolve_param_knob(node, record_of(node, schema), QString::fromStdString(param), param_index);
    if (!r.knob) {
        const Json& code = field(r.error, "error");
        if (code == "no_such_param") {
            out.error = Json{{"error", "node has no param named " + quoted_text(param)},
                             {"available_params", available_params(node)}};
        } else if (code == "ambiguous") {
            out.error = Json{{"error", quoted_text(param) +
                                           " is mode-gated and ambiguous — pass param_index to pick one, or switch "
                                           "the controlling mode first"},
                             {"candidates", field(r.error, "candidates")}};
            // The resolver names a controlling parameter only in some cases, so the two mode
            // fields are left out of the answer instead of being sent as null.
            if (!field(r.error, "controller").is_null()) {
                out.error["controller"] = field(r.error, "controller");
                out.error["current_mode"] = field(r.error, "current_mode");
            }
        } else {
            // The resolver's own code is passed on when it is text. Anything else, null included,
            // is replaced by a fixed sentence so that "error" stays a string.
            out.error = Json{{"error", code.is_string() ? code : Json("could not resolve param")},
                             {"available_params", available_params(node)}};
        }
        return out;
    }
    const int pos = int(node->knobs.indexOf(r.knob));
    if (pos < 0) {
        out.error = err("could not locate " + quoted_text(param) + " among the node's params");
        return out;
    }
    // The list of mappings can be shorter than the list of controls. The callers index
    // param_mappings without a check of their own, so this test is what keeps them inside it.
    if (pos >= int(node->param_mappings.size())) {
        out.error = err(quoted_text(param) + " has no automation mapping slot");
        return out;
    }
    out.index = pos;
    return out;
}

// Call this after the mapping's fields are written, so that the back panel and the listeners of
// the signal find the new values. The cast gives null when the node has no back panel or has one
// of another class; the signal is sent all the same.
void mappings_changed(DuderevCanvas* canvas, ModuleNode* node) {
    if (auto* panel = dynamic_cast<back_panel::NodeBackPanel*>(node->back_panel)) panel->update_from_mappings();
    emit canvas->mapping_changed();
}

// The type test has to come first, because get<std::string> throws on any other JSON type and some
// callers run this outside their try block.
bool param_name_ok(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

}  // namespace

// Tries the name as a page entry first, then resolves it to one control and branches on the kind
// of control: text, sample file, or number. Refusals come back as an object with "error", and
// exceptions thrown while a value is applied are turned into the same form. The answer reports the
// value that was applied, which can differ from the one asked for.
Json set_param(DuderevCanvas* canvas, const Json& node_id, const Json& param_name, const Json& value,
               const Json& param_index, const SchemaMap& schema) {
    const NodeLookup found = find_node(canvas, node_id);
    if (!found) return err(found.error);
    if (!param_name_ok(param_name)) return err("set_param needs a param name (string)");
    ModuleNode* node = found.node;
    const std::string param = param_name.get<std::string>();
    const QString qparam = QString::fromStdString(param);
    const std::string nid = std::to_string(node->node_id);
    try {
        // Page entries of a Text Book.
        if (param_index.is_null() && (qparam == "Active Page" || qparam.startsWith("Page "))) {
            // Only reached without a param_index, since an index asks for one particular control.
            // The first paged text on the node decides; the break at the end of the branch keeps
            // any later one from being asked.
            for (FaceControl* c : node->knobs)
                if (auto* pages = qobject_cast<faces::NodePagedText*>(c)) {
                    // A null value becomes empty text here, so it clears the entry instead of
                    // writing the word null.
                    const QString text = value.is_null() ? QString() : QString::fromStdString(plain_text(value));
                    // The answer has three outcomes: a QString is a refusal with its reason, true
                    // means the entry was taken, and false means the name isn't a page entry after
                    // all. On false the search goes on below, so an ordinary parameter whose name
                    // happens to begin with "Page " can still be set.
                    const auto answer = pages->apply_page_entry(qparam, text);
                    if (auto* refusal = std::get_if<QString>(&answer)) return err("node " + nid + ": " + s(*refusal));
                    if (std::get<bool>(answer)) {
                        emit canvas->text_parameter_changed(node->node_id, pages->p_idx, text);
                        return Json{{"ok", true}, {"node_id", node->node_id}, {"param", param}, {"value", s(text)}};
                    }
                    break;
                }
        }
        const KnobResolution r = resolve_param_knob(node, record_of(node, schema), qparam, param_index);
        // The same outcomes as in pick_mapping, but worded with the node id. The code is handed on
        // as the resolver gave it when it is neither of the two known ones.
        if (!r.knob) {
            const Json& code = field(r.error, "error");
            if (code == "no_such_param")
                return Json{{"error", "node " + nid + " has no param named " + quoted_text(param)},
                            {"available_params", available_params(node)}};
            if (code == "ambiguous") {
                Json out{{"error", quoted_text(param) + " is mode-gated on node " + nid +
                                       " and is ambiguous — pass param_index to pick one, or switch the controlling "
                                       "mode first"},
                         {"candidates", field(r.error, "candidates")}};
                if (!field(r.error, "controller").is_null()) {
                    out["controller"] = field(r.error, "controller");
                    out["current_mode"] = field(r.error, "current_mode");
                }
                return out;
            }
            return Json{{"error", code}, {"available_params", available_params(node)}};
        }
        FaceControl* c = r.knob;
        // The change signals further down carry p_idx to their listeners, so a control with a
        // negative index has nothing to address and is refused before its value is touched.
        if (c->p_idx < 0) return err("param " + quoted_text(param) + " on node " + nid + " isn't settable");
        if (c->kind() == WidgetKind::MidiPort || c->kind() == WidgetKind::MidiOutputPort)
            return err("param " + quoted_text(param) + " is a MIDI port selector — not settable via set_param");
        // Position and count serve the answer alone. If two controls named "Rate" stand at
        // positions 2 and 5 and the second is set, the answer carries param_index 5, which tells
        // the caller which of the two was meant.
        const int position = int(node->knobs.indexOf(c));
        int same_named = 0;
        for (FaceControl* k : node->knobs)
            if (k->name == qparam) ++same_named;
        // The successful returns below go through here, so the index is added in one place. A name
        // that is unique on the node gets no param_index in its answer.
        auto finish = [&](Json out) {
            if (same_named > 1) out["param_index"] = position;
            return out;
        };
        // There is no type check on the value here, unlike for the sample path below, because
        // plain_text makes a string of the JSON it is given.
        if (is_text_kind(c->kind())) {
            const QString text = QString::fromStdString(plain_text(value));
            // The control is updated before the signal goes out, so a listener that reads the
            // control finds the new text and not the old one.
            c->update_value_external(text);
            emit canvas->text_parameter_changed(node->node_id, c->p_idx, text);
            return finish(Json{{"ok", true}, {"node_id", node->node_id}, {"param", param}, {"value", s(text)}});
        }
        if (auto* picker = qobject_cast<faces::NodeFilePicker*>(c)) {
            // A sample parameter takes a file path and loads it the way a pick
            // in the picker does.
            if (!value.is_string()) return err("param " + quoted_text(param) + " takes a sample file path");
            // Blanks around the path are cut off, and the answer gives back the trimmed path, the
            // same one that went to the picker.
            const QString path = QString::fromStdString(value.get<std::string>()).trimmed();
            picker->update_value_external(path);
            emit picker->fileSelected(picker->p_idx, path);
            return finish(Json{{"ok", true}, {"node_id", node->node_id}, {"param", param}, {"value", s(path)}});
        }
        const auto number = real_number(value);
        if (!number) return err("value " + literal_text(value) + " isn't valid for param " + quoted_text(param));
        // NaN has to be stopped here. std::clamp would let it through, because each comparison
        // with NaN is false, and converting it to an option index further down would be undefined.
        if (!std::isfinite(*number)) return err("value " + literal_text(value) + " isn't a finite number");
        const double requested = *number;
        double applied = requested;
        std::string note;
        // std::clamp is undefined when the lower limit is above the upper one, so a knob whose
        // limits are reversed gets the value as requested. Otherwise the value is limited and, for
        // whole-number knobs, rounded. With a range of 1 to 8 in integer steps, 9.7 becomes 8 and
        // 3.6 becomes 4, each with a note; 5 passes without one. In the default rounding mode a
        // half goes to the even neighbour, so 2.5 becomes 2.
        if (auto* knob = qobject_cast<faces::NodeKnob*>(c); knob && knob->min_val <= knob->max_val) {
            applied = std::clamp(requested, knob->min_val, knob->max_val);
            if (knob->is_int) applied = std::nearbyint(applied);
            if (applied != requested)
                note = "requested " + general_number(requested) + " adjusted to " + general_number(applied) +
                       " (range [" + general_number(knob->min_val) + ", " + general_number(knob->max_val) + "]" +
                       (knob->is_int ? ", integer steps" : "") + ")";
        } else if (auto* combo = qobject_cast<faces::NodeCombo*>(c); combo && !combo->options.isEmpty()) {
            // A combo's value is the index of its option. With five options last is 4, so a
            // request for 6.2 is rounded to 6, limited to 4, and the note names the option found
            // there. An empty list is kept out by the condition above, since last would be -1 and
            // the limits reversed.
            const double last = double(combo->options.size() - 1);
            applied = std::clamp(std::nearbyint(requested), 0.0, last);
            if (applied != requested)
                note = "requested " + general_number(requested) + " isn't a valid option index for " +
                       quoted_text(param) + " (0.." + general_number(last) + ") — applied " + general_number(applied) +
                       " (" + quoted_text(s(combo->options[int(applied)])) + ")";
        }
        // A value the module's ports are built from (a count, a mode) goes the
        // way a pick on the face goes: ports rebuilt, cables moved, the graph
        // published, then the value.
        const double before = faces::_as_float(c->current_value(), 0.0);
        // The control's value is read on both sides of this call, so the test below compares what
        // the control really holds and not what was requested.
        c->update_value_external(applied);
        const double now = faces::_as_float(c->current_value(), 0.0);
        // The rebuilding way needs three things: the value really changed, the control has a value
        // signal, and its name is among those that shape this module type's ports. Setting a port
        // count to the number it already has therefore goes out as a plain parameter change and
        // leaves the cables alone.
        if (now != before && c->has_value_signal() &&
            GeneratorTovraDuderevTool::shape_names_read(node->cpp_type).contains(c->name))
            emit c->valueChanged(c->p_idx, now);
        else
            emit canvas->parameter_changed(node->node_id, c->p_idx, applied);
        // The value here is the one after limiting and rounding, and the note is added only when
        // that differs from the request, so a caller can tell an adjusted value from an accepted
        // one.
        Json out{{"ok", true}, {"node_id", node->node_id}, {"param", param}, {"value", applied}};
        if (!note.empty()) out["note"] = note;
        return finish(out);
    } catch (const std::exception& e) {
        return err(std::string("set_param failed: ") + e.what());
    }
}

// Name and slot are both settled before anything is written, so a refusal leaves the mapping as it
// was. Only then are the three fields set together and the change announced. Without a name the
// mapping keeps the one it has, and without a slot the lowest free one is taken.
Json expose_param(DuderevCanvas* canvas, const Json& node_id, const Json& param_name, const Json& name,
                  const Json& slot, const Json& param_index, const SchemaMap& schema) {
    const NodeLookup found = find_node(canvas, node_id);
    if (!found) return err(found.error);
    if (!param_name_ok(param_name)) return err("expose_param needs a param name (string)");
    ModuleNode* node = found.node;
    const std::string param = param_name.get<std::string>();
    const MappingPick pick = pick_mapping(node, param, param_index, schema);
    if (pick.index < 0) return pick.error;
    // pick_mapping has already compared this index with the size of the list, so it isn't checked
    // again.
    nodes::ParamMapping& mapping = node->param_mappings[size_t(pick.index)];
    QString auto_name = mapping.auto_name;
    if (!name.is_null()) {
        if (!name.is_string()) return err("expose_param name must be a string");
        const QString wanted = QString::fromStdString(name.get<std::string>());
        const canvas::MappingCheck check = canvas->validate_auto_name(wanted, node, pick.index);
        if (!check.accepted) return err(s(check.message));
        // A blank name that gets past the check doesn't erase anything: the name already stored in
        // the mapping stays in use.
        if (!wanted.trimmed().isEmpty()) auto_name = wanted.trimmed();
    }
    int chosen = -1;
    if (!slot.is_null()) {
        // Only plain values go to the integer reader. A list or an object gives nullopt directly
        // and ends in the same refusal as text that isn't a number.
        const auto id = slot.is_string() || slot.is_number_integer() || slot.is_number_float() || slot.is_boolean()
                            ? node_id_integer(slot)
                            : std::nullopt;
        // The range is tested before the conversion to int below. Without it a very large number
        // could turn into some other slot number and be accepted as that slot.
        if (!id || *id < INT_MIN || *id > INT_MAX) return err("expose_param slot must be an integer");
        const canvas::MappingCheck check = canvas->validate_auto_id(int(*id), node, pick.index);
        if (!check.accepted) return err(s(check.message));
        chosen = int(*id);
    } else {
        // Collects the slots that other exposed mappings hold, over all modules and not just the
        // shown scene's list, and then takes the lowest number from 0 to 511 that is missing. If
        // others hold 0, 1 and 3, the result is 2.
        std::set<int> held;
        for (ModuleNode* n : canvas->all_modules())
            for (size_t i = 0; i < n->param_mappings.size(); ++i) {
                // The mapping being exposed doesn't count against itself, so exposing it again can
                // give it back the slot it already has, even when the other 511 are taken.
                if (n == node && int(i) == pick.index) continue;
                const nodes::ParamMapping& m = n->param_mappings[i];
                // A mapping that is switched off, or has no slot yet, holds nothing even if a
                // number is still stored in it.
                if (m.auto_expose && m.auto_id >= 0) held.insert(m.auto_id);
            }
        for (int i = 0; i < 512 && chosen < 0; ++i)
            if (!held.count(i)) chosen = i;
        if (chosen < 0) return err("no free automation slot (all 512 in use)");
    }
    try {
        // All three fields are set before the change is announced, so the back panel never shows a
        // mapping that is exposed but has no slot.
        mapping.auto_expose = true;
        mapping.auto_id = chosen;
        mapping.auto_name = auto_name;
        mappings_changed(canvas, node);
    } catch (const std::exception& e) {
        return err(std::string("expose_param failed: ") + e.what());
    }
    return Json{{"ok", true},
                {"exposed", Json{{"node_id", node->node_id}, {"param", param}, {"automation_name", s(auto_name)},
                                 {"slot", chosen}}}};
}

// Switches the mapping off and gives up its slot, which the search in expose_param can then hand
// out again. The automation name is left in place, so exposing the parameter later without a name
// brings the old one back. A parameter that isn't exposed is answered with ok as well.
Json unexpose_param(DuderevCanvas* canvas, const Json& node_id, const Json& param_name, const Json& param_index,
                    const SchemaMap& schema) {
    const NodeLookup found = find_node(canvas, node_id);
    if (!found) return err(found.error);
    if (!param_name_ok(param_name)) return err("unexpose_param needs a param name (string)");
    ModuleNode* node = found.node;
    const std::string param = param_name.get<std::string>();
    const MappingPick pick = pick_mapping(node, param, param_index, schema);
    if (pick.index < 0) return pick.error;
    try {
        nodes::ParamMapping& mapping = node->param_mappings[size_t(pick.index)];
        mapping.auto_expose = false;
        mapping.auto_id = -1;
        mappings_changed(canvas, node);
    } catch (const std::exception& e) {
        return err(std::string("unexpose_param failed: ") + e.what());
    }
    return Json{{"ok", true}, {"unexposed", Json{{"node_id", node->node_id}, {"param", param}}}};
}

// Adds a module straight into a capsule's inner scene, without entering the capsule, so the view
// stays where it is. Capsule, name and both coordinates are checked first; nothing is created when
// one of them is refused.
Json add_to_capsule(DuderevCanvas* canvas, const Json& capsule_id, const Json& name, const Json& x, const Json& y) {
    const NodeLookup found = find_node(canvas, capsule_id);
    if (!found) return err(found.error);
    auto* capsule = dynamic_cast<CapsuleNode*>(found.node);
    // A capsule without an inner scene is answered like a node of another kind, since there would
    // be no scene to hand to add_node.
    if (!capsule || !capsule->inner_scene) return err("node " + plain_text(capsule_id) + " is not a capsule");
    if (!param_name_ok(name)) return err("add_to_capsule needs a module name (string)");
    const auto fx = real_number(x), fy = real_number(y);
    if (!fx || !fy) return err("add_to_capsule needs numeric x and y");
    const std::string text = name.get<std::string>();
    ModuleNode* node = nullptr;
    try {
        node = canvas->add_node(QString::fromStdString(text), *fx, *fy, nullptr, false, capsule->inner_scene);
    } catch (const std::exception& e) {
        return err(std::string("add_to_capsule failed: ") + e.what());
    }
    // add_node reports a refusal by returning null and not by throwing, so this needs its own
    // answer beside the catch above.
    if (!node)
        return err("could not add " + quoted_text(text) +
                   " into the capsule — either it's not a known module, or it's not allowed inside a capsule "
                   "(root-only / I/O)");
    // The module already exists at this point, and a failure here doesn't remove it again, which
    // is why the message says "after add". The ports are synchronised before the graph is
    // published, so that the published graph matches the capsule's present ports.
    try {
        capsule->sync_ports();
        canvas->broadcast_graph();
    } catch (const std::exception& e) {
        return err(std::string("add_to_capsule failed after add: ") + e.what());
    }
    // Tells the caller whether the new module is one of the four port types, as adding one of
    // those concerns the capsule's own connections and not just its contents.
    const int t = node->cpp_type;
    const bool port = t == nodes::CAPSULE_IN_TYPE || t == nodes::CAPSULE_OUT_TYPE || t == nodes::CAPSULE_MIDI_IN_TYPE ||
                      t == nodes::CAPSULE_MIDI_OUT_TYPE;
    return Json{{"ok", true},
                {"node", Json{{"id", node->node_id}, {"name", s(node->name)}}},
                {"capsule_id", capsule->node_id},
                {"created_capsule_port", port}};
}

// Works in a fixed order: check all the ids, record the cables that cross the boundary, remember
// the ids in use, select the modules and group them, then find the new capsule by comparing ids.
// The first half must be finished before grouping, because the wires and the modules it reads
// don't survive it. One bad id refuses the whole call with nothing changed.
Json group_into_capsule(DuderevCanvas* canvas, const Json& node_ids) {
    if (!node_ids.is_array() || node_ids.empty()) return err("group_into_capsule needs a non-empty list of node ids");
    QGraphicsScene* shown = canvas->current_scene();
    QList<ModuleNode*> group;
    for (const Json& id : node_ids) {
        const NodeLookup hit = find_node(canvas, id);
        if (!hit) return err(hit.error);
        // Grouping acts on the selection of the shown scene, so a module from another scene
        // couldn't be part of it.
        if (hit.node->scene() != shown)
            return err("node " + plain_text(id) +
                       " isn't in the current view — enter the capsule/scene that contains it (or select nodes from "
                       "one scene) before grouping");
        // An id given twice counts once: [4, 4, 7] makes a group of two modules.
        if (!group.contains(hit.node)) group.push_back(hit.node);
    }
    // What grouping is about to cut, read while the wires still exist.
    Json disconnected = Json::array();
    // A wire between two grouped modules hangs on a port of each and would otherwise be examined
    // twice.
    QList<WireItem*> seen;
    // Gives null for a wire end without a port, or for a port whose parent item isn't a module;
    // both cases are handled as lying outside the group.
    auto owner = [](const PortItem* p) -> ModuleNode* {
        return p ? dynamic_cast<ModuleNode*>(p->parentItem()) : nullptr;
    };
    for (ModuleNode* n : group)
        for (const auto* list : {&n->inlet_ports, &n->outlet_ports})
            for (PortItem* p : *list)
                for (WireItem* w : p->wires) {
                    if (seen.contains(w)) continue;
                    seen.push_back(w);
                    ModuleNode* a = owner(w->start_port);
                    ModuleNode* b = owner(w->end_port);
                    const bool a_in = a && group.contains(a), b_in = b && group.contains(b);
                    // Only a wire with exactly one end in the group crosses the boundary. With
                    // modules 4 and 7 grouped, a wire from 4 to 7 has both flags true and is
                    // skipped, while one from 7 to 9 is reported with 7 inside and 9 outside.
                    if (a_in == b_in) continue;
                    ModuleNode* inside = a_in ? a : b;
                    ModuleNode* outside = a_in ? b : a;
                    disconnected.push_back(
                        Json{{"inside", s(inside->name)}, {"outside", outside ? s(outside->name) : std::string("?")}});
                }
    // Grouping re-creates the modules inside the capsule: their ids are read now.
    Json grouped = Json::array();
    for (ModuleNode* n : group) grouped.push_back(n->node_id);
    // group_to_capsule isn't asked for the capsule it makes, so the ids in use are kept here and
    // compared afterwards. If the index held 4, 7 and 9 before and holds 9 and 12 after, 12 is the
    // new one, provided it is a capsule.
    std::set<int> before;
    for (const auto& [id, node] : canvas->active_node_index) before.insert(id);
    try {
        // group_to_capsule takes no arguments and works from the selection. Modules the user had
        // selected before would be grouped along with the others if the selection weren't cleared
        // first.
        shown->clearSelection();
        for (ModuleNode* n : group) n->setSelected(true);
        canvas->group_to_capsule();
    } catch (const std::exception& e) {
        return err(std::string("group_into_capsule failed: ") + e.what());
    }
    // Stays null in the answer when no new capsule turns up in the index.
    Json capsule_id = nullptr;
    for (const auto& [id, node] : canvas->active_node_index)
        if (!before.count(id) && node && node->is_capsule) capsule_id = id;
    return Json{{"ok", true},
                {"capsule_id", capsule_id},
                {"grouped", grouped},
                {"disconnected", disconnected},
                {"note", disconnected.empty() ? "no external cables were affected"
                                              : "boundary cables were cut by grouping; add Capsule In/Out inside and "
                                                "re-wire if those signals are needed"}};
}

// Opens the capsule in the view. This matters to later calls: group_into_capsule accepts only
// modules of the current scene, and highlight_module centres only on those.
Json enter_capsule(DuderevCanvas* canvas, const Json& capsule_id) {
    const NodeLookup found = find_node(canvas, capsule_id);
    if (!found) return err(found.error);
    auto* capsule = dynamic_cast<CapsuleNode*>(found.node);
    if (!capsule || !capsule->inner_scene) return err("node " + plain_text(capsule_id) + " is not a capsule");
    try {
        canvas->enter_capsule(capsule);
    } catch (const std::exception& e) {
        return err(std::string("enter_capsule failed: ") + e.what());
    }
    return Json{{"ok", true},
                {"entered", Json{{"id", capsule->node_id}, {"name", capsule->name.isEmpty() ? "Capsule" : s(capsule->name)}}}};
}

Json exit_capsule(DuderevCanvas* canvas) {
    // Read before leaving, because the call changes the stack. Read afterwards, it would also be
    // empty after a step up from the first level, and the note would claim that nothing had moved.
    // Calling this at the top level isn't an error.
    const bool top = canvas->scene_stack.empty();
    try {
        canvas->exit_capsule();
    } catch (const std::exception& e) {
        return err(std::string("exit_capsule failed: ") + e.what());
    }
    return Json{{"ok", true}, {"note", top ? "already at the top level" : "moved up one level"}};
}

// Makes the module the selected one, which in the "solo" wire mode also decides whose cables are
// shown. A module in a scene that isn't on view is still selected, but the answer then says
// centered false and where to find it.
Json highlight_module(DuderevCanvas* canvas, const Json& node_id) {
    const NodeLookup found = find_node(canvas, node_id);
    if (!found) return err(found.error);
    ModuleNode* node = found.node;
    bool centered = false;
    try {
        if (QGraphicsScene* shown = canvas->current_scene()) shown->clearSelection();
        node->setSelected(true);
        // A position inside another scene means nothing in the shown one, so the view is moved
        // only when the two scenes are the same.
        if (node->scene() == canvas->current_scene()) {
            canvas->centerOn(node->sceneBoundingRect().center());
            centered = true;
        }
    } catch (const std::exception& e) {
        return err(std::string("highlight_module failed: ") + e.what());
    }
    return Json{{"ok", true},
                {"node", Json{{"id", node->node_id}, {"name", s(node->name)}}},
                {"centered", centered},
                {"where", centered ? "current view" : "inside a capsule (open it to see the node)"}};
}

// Case and surrounding blanks don't matter, so " Solo " is taken as "solo". An unknown mode is
// refused before the toolbar or the canvas is touched.
Json set_wire_mode(DuderevCanvas* canvas, const Json& mode) {
    if (!mode.is_string()) return err("set_wire_mode needs a mode string: 'show', 'hide', or 'solo'");
    const QString m = QString::fromStdString(mode.get<std::string>()).trimmed().toLower();
    // The table gives the note for the answer and is also the list of accepted modes, so a mode
    // missing here is refused even if the canvas knows it.
    static const std::map<QString, const char*> notes = {
        {"show", "all cables visible"},
        {"hide", "all cables hidden; new connections are blocked until you set it back to show"},
        {"solo", "only the selected module(s)' cables are shown (highlight a module to isolate its wiring; nothing "
                 "selected shows none)"}};
    auto note = notes.find(m);
    if (note == notes.end())
        return err("unknown wire mode " + quoted_text(mode.get<std::string>()) + " — use 'show', 'hide', or 'solo'");
    try {
        // The toolbar is told as well, so that it shows the mode in force. It may be absent, and
        // the canvas gets the mode either way.
        if (GeneratorTovraDuderevTool* tool = main_tool(canvas); tool && tool->toolbar) tool->toolbar->set_wire_mode(m);
        canvas->apply_wire_mode(m);
    } catch (const std::exception& e) {
        return err(std::string("set_wire_mode failed: ") + e.what());
    }
    return Json{{"ok", true}, {"wire_mode", s(m)}, {"note", note->second}};
}

Json fit_view_to_content(DuderevCanvas* canvas) {
    Json framed;
    try {
        framed = canvas->fit_to_content(0.12);
    } catch (const std::exception& e) {
        return err(std::string("fit_view_to_content failed: ") + e.what());
    }
    const Json& count = field(framed, "framed");
    // Anything but an explicit true, or a count that is missing, not a number or not above zero,
    // is reported as nothing to frame. This is answered with ok false and a note, not with
    // "error", since an empty canvas is no failure.
    if (field(framed, "ok") != true || !count.is_number() || count.get<long long>() <= 0)
        return Json{{"ok", false}, {"framed", 0}, {"note", "nothing on the canvas to frame (it's empty)"}};
    return Json{{"ok", true}, {"framed", count}, {"where", "current view"}};
}

// skip_if_exists may arrive as any JSON type and is read the way Python reads a truth value: null,
// false, 0, an empty string and an empty list or object mean no, and everything else means yes.
// That includes any text that isn't empty.
Json capture_canvas(DuderevCanvas* canvas, const Json& name, const Json& skip_if_exists) {
    GeneratorTovraDuderevTool* tool = main_tool(canvas);
    if (!tool) return err("internal: capture is unavailable (no app reference)");
    bool skip = false;
    if (skip_if_exists.is_boolean()) skip = skip_if_exists.get<bool>();
    else if (skip_if_exists.is_number()) skip = skip_if_exists.get<double>() != 0.0;
    else if (skip_if_exists.is_string()) skip = !skip_if_exists.get<std::string>().empty();
    else if (skip_if_exists.is_array() || skip_if_exists.is_object()) skip = !skip_if_exists.empty();
    try {
        return tool->_capture_canvas_png(name, 0.08, 4096, skip);
    } catch (const std::exception& e) {
        return err(std::string("capture_canvas failed: ") + e.what());
    }
}

// The tool object behind the canvas does the listing, so a canvas without one gets an error answer
// instead.
Json list_screenshots(DuderevCanvas* canvas) {
    GeneratorTovraDuderevTool* tool = main_tool(canvas);
    if (!tool) return err("internal: screenshot listing is unavailable (no app reference)");
    try {
        return tool->_list_screenshots();
    } catch (const std::exception& e) {
        return err(std::string("list_screenshots failed: ") + e.what());
    }
}

// Connects tool names with the functions here and in patch_writer.cpp. The flag makes a second
// call do nothing, so handlers aren't installed twice. The lambdas only pick arguments by name;
// for the tools of this file, checking that they are present and of the right type is left to the
// function that is called.
void install_patch_writer_handlers() {
    static bool done = false;
    if (done) return;
    done = true;
    install_tool_handler("add_module", [](const ToolCall& c) { return add_module(c.canvas, c["name"], c["x"], c["y"]); });
    install_tool_handler("move_module",
                         [](const ToolCall& c) { return move_module(c.canvas, c["node_id"], c["x"], c["y"]); });
    install_tool_handler("align_modules", [](const ToolCall& c) {
        return align_modules(c.canvas, c["node_ids"], c["mode"], c["anchor_id"]);
    });
    install_tool_handler("rename_module",
                         [](const ToolCall& c) { return rename_module(c.canvas, c["node_id"], c["name"]); });
    install_tool_handler("duplicate_module",
                         [](const ToolCall& c) { return duplicate_module(c.canvas, c["node_id"], c["x"], c["y"]); });
    install_tool_handler("connect", [](const ToolCall& c) {
        return connect_ports(c.canvas, c["src_id"], c["out_port"], c["dst_id"], c["in_port"]);
    });
    install_tool_handler("disconnect", [](const ToolCall& c) {
        return disconnect_ports(c.canvas, c["src_id"], c["out_port"], c["dst_id"], c["in_port"]);
    });
    install_tool_handler("delete_node", [](const ToolCall& c) { return delete_node(c.canvas, c["node_id"]); });
    // The three parameter tools also receive the schema, because resolving a parameter name needs
    // the record of the module's type.
    install_tool_handler("set_param", [](const ToolCall& c) {
        return set_param(c.canvas, c["node_id"], c["param_name"], c["value"], c["param_index"], c.schema);
    });
    install_tool_handler("expose_param", [](const ToolCall& c) {
        return expose_param(c.canvas, c["node_id"], c["param_name"], c["name"], c["slot"], c["param_index"], c.schema);
    });
    install_tool_handler("unexpose_param", [](const ToolCall& c) {
        return unexpose_param(c.canvas, c["node_id"], c["param_name"], c["param_index"], c.schema);
    });
    install_tool_handler("add_to_capsule", [](const ToolCall& c) {
        return add_to_capsule(c.canvas, c["capsule_id"], c["name"], c["x"], c["y"]);
    });
    install_tool_handler("group_into_capsule",
                         [](const ToolCall& c) { return group_into_capsule(c.canvas, c["node_ids"]); });
    install_tool_handler("enter_capsule", [](const ToolCall& c) { return enter_capsule(c.canvas, c["capsule_id"]); });
    install_tool_handler("exit_capsule", [](const ToolCall& c) { return exit_capsule(c.canvas); });
    install_tool_handler("highlight_module",
                         [](const ToolCall& c) { return highlight_module(c.canvas, c["node_id"]); });
    install_tool_handler("set_wire_mode", [](const ToolCall& c) { return set_wire_mode(c.canvas, c["mode"]); });
    install_tool_handler("fit_view_to_content", [](const ToolCall& c) { return fit_view_to_content(c.canvas); });
    install_tool_handler("capture_canvas",
                         [](const ToolCall& c) { return capture_canvas(c.canvas, c["name"], c["skip_if_exists"]); });
    install_tool_handler("list_screenshots", [](const ToolCall& c) { return list_screenshots(c.canvas); });
}

}  // namespace duderev::claude
