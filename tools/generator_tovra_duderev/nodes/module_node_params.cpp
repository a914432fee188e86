// Renaming, transport, randomize, reset, keyboard, sequences and the module
// save dictionary.
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <utility>

#include "capsule_node.h"
#include "module_node.h"
#include "port_item.h"
#include "tools/generator_tovra_duderev/faces/keyboard_item.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/faces/node_led.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"

namespace duderev::nodes {

using catalogue::WidgetKind;
using faces::FaceControl;
using Json = nlohmann::ordered_json;

namespace {

std::string s(const QString& text) { return text.toStdString(); }

// Named ports become objects with a name and a type, while bare ports become just the type string
// and lose their name. One array can mix both shapes, so a reader has to check each element.
Json port_entries(const PortList& ports) {
    Json out = Json::array();
    for (const catalogue::PortSpec& p : ports) {
        if (p.bare) out.push_back(s(catalogue::port_type_name(p.type)));
        else out.push_back(Json{{"name", s(p.name)}, {"type", s(catalogue::port_type_name(p.type))}});
    }
    return out;
}

Json numbers(const Sequence& data) {
    Json out = Json::array();
    for (double v : data) out.push_back(v);
    return out;
}

// Kinds whose value travels as a string through textChangedSignal. File also holds a string but is
// absent here because emit_reset_value() sends it through fileSelected.
bool is_text_kind(WidgetKind k) {
    return k == WidgetKind::Text || k == WidgetKind::PagedText || k == WidgetKind::LineEdit ||
           k == WidgetKind::StringCombo;
}

}  // namespace

// Each node gets the new name and a repaint, and some types then pass the change on. The capsule
// port, radio and wireless MIDI types resync the owning capsule's ports and republish the graph,
// while a text label inside a capsule reports a changed description. Without a scene, or on a
// plain scene, the cast gives null and the capsule steps are skipped.
void ModuleNode::set_custom_name(const QString& new_name) {
    name = new_name;
    update();
    const int t = cpp_type;
    auto* capsule_scene = dynamic_cast<CapsuleScene*>(scene());
    if (t == CAPSULE_IN_TYPE || t == CAPSULE_OUT_TYPE || t == CAPSULE_MIDI_IN_TYPE ||
        t == CAPSULE_MIDI_OUT_TYPE || t == RADIO_TYPE || t == MIDI_WIRELESS_TYPE) {
        // The capsule's ports are synced before the graph is republished. The republish does not
        // depend on a capsule, so it also runs for such a node outside one.
        if (capsule_scene && capsule_scene->owner_capsule) capsule_scene->owner_capsule->sync_ports();
        if (NodeHost* host = host_view()) host->republish_graph();
    } else if (t == TEXT_LABEL_TYPE && capsule_scene && capsule_scene->owner_capsule) {
        if (NodeHost* host = host_view()) host->capsule_description_changed(capsule_scene->owner_capsule);
    }
}

void ModuleNode::update_transport(double beat, bool playing) {
    auto* api = dynamic_cast<FaceItemApi*>(custom_ui_item);
    if (!api || !api->offers_transport()) return;
    // Knob 0 is read as the power switch: a value above 0.5 means on, and a node without knobs
    // counts as powered. The beat is forwarded even when the power is off, leaving the reaction to
    // the face.
    const bool powered = knobs.isEmpty() || faces::_as_float(knobs[0]->current_value()) > 0.5;
    api->update_transport(beat, playing, powered);
}

// Emits each MIDI picker's present selection again without changing it, so listeners of
// midiPortChanged can act on it once more. The cast yields null for other controls, which are
// skipped.
void ModuleNode::reassert_hardware_links() {
    for (FaceControl* c : knobs) {
        if (auto* picker = qobject_cast<faces::NodeMidiPicker*>(c)) emit picker->midiPortChanged(picker->p_idx, picker->value);
    }
}

// Walks the item tree and takes the embedded widget out of each proxy. Calling setWidget(nullptr)
// first ends the proxy's ownership, so the widget is then deleted once, by deleteLater(), when
// control returns to the event loop.
void ModuleNode::release_proxy_widgets() {
    QSet<QGraphicsItem*> seen;
    std::function<void(QGraphicsItem*)> walk = [&](QGraphicsItem* item) {
        if (!item || seen.contains(item)) return;
        seen.insert(item);
        if (auto* proxy = dynamic_cast<QGraphicsProxyWidget*>(item)) {
            if (QWidget* w = proxy->widget()) {
                proxy->setWidget(nullptr);
                w->deleteLater();
            }
        }
        for (QGraphicsItem* child : item->childItems()) walk(child);
    };
    // The face and back panel are normally children of this node and so already reached by the
    // first walk. The extra calls cover one that is parented elsewhere, and the seen set turns
    // repeats and null pointers into no-ops.
    walk(this);
    walk(custom_ui_item);
    walk(back_panel);
}

// Returns true only when this very call created the panel. An existing panel, an unset builder or
// a builder that returns null all give false, and after a null result the next call tries again.
bool ModuleNode::_ensure_back_panel() {
    if (back_panel || !node_services().build_back_panel) return false;
    back_panel = node_services().build_back_panel(*this);
    if (!back_panel) return false;
    back_panel->setParentItem(this);
    back_panel->setPos(5, 30);
    return true;
}

// Builds the editor for a node that so far has only its sequencer model. As with
// _ensure_back_panel(), true means the editor was created by this call.
bool ModuleNode::_build_lazy_sequencer_widget() {
    if (!sequencer_model || custom_ui_item || !node_services().build_sequencer_editor) return false;
    custom_ui_item = node_services().build_sequencer_editor(*this, *sequencer_model);
    if (!custom_ui_item) return false;
    custom_ui_item->setParentItem(this);
    if (auto* obj = dynamic_cast<QGraphicsObject*>(custom_ui_item)) {
        // The string-based connect is resolved at run time, so the signal is looked up first and
        // editors lacking it are left unconnected. Once connected, each sequence_changed() leads
        // through sync_sequence() to the host.
        if (obj->metaObject()->indexOfSignal("sequence_changed()") >= 0)
            connect(obj, SIGNAL(sequence_changed()), this, SLOT(sync_sequence()));
    }
    if (cpp_type != VORO_VODAZ_TYPE)
        if (auto* api = dynamic_cast<FaceItemApi*>(custom_ui_item)) api->set_size_index(sequencer_model->_size_idx);
    return true;
}

// Maps the first three knobs to octave count, shift and size. With knob values 1, 5 and 0 the
// keyboard gets 1 + 1 = 2 octaves, a shift of 5 - 3 = 2 and size 0. Fractions are cut toward zero,
// and octaves stay within 1 to 3 and shift within -3 to 3.
void ModuleNode::_update_keyboard() {
    if (!has_keyboard || knobs.size() < 3 || !kb_item) return;
    auto index = [&](int i) { return int(std::trunc(faces::_as_float(knobs[i]->current_value()))); };
    const int octave_idx = index(0);
    const int octaves = std::clamp(octave_idx + 1, 1, 3);
    const int shift = std::clamp(index(1) - 3, -3, 3);
    const int size = index(2);
    const auto triple = std::make_tuple(octaves, shift, size);
    if (keyboard_applied_ == triple) return;
    // Has to be worked out before keyboard_applied_ is overwritten, since the old size is lost
    // afterwards. Only a first run or a new size pays for a layout; octave and shift changes just
    // go to kb_item.
    const bool relayout = !keyboard_applied_ || std::get<2>(*keyboard_applied_) != size;
    keyboard_applied_ = triple;
    if (relayout) _layout_node();
    kb_item->set_params(octaves, shift);
    update();
}

void ModuleNode::randomize_parameters() {
    std::mt19937 rng(QRandomGenerator::global()->generate());
    randomize_parameters(rng);
}

// Draws values for combos, switches and knobs and leaves other kinds alone. Skipped controls
// consume no random number, so the draws depend on which controls take part and on their order. A
// control beyond the end of params has no randomize flag and is included.
void ModuleNode::randomize_parameters(std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < knobs.size(); ++i) {
        FaceControl* c = knobs[i];
        if (c->is_icon()) continue;
        if (i < int(params.size()) && !params[size_t(i)].randomize) continue;
        if (c->kind() == WidgetKind::Combo) {
            auto* combo = static_cast<faces::NodeCombo*>(c);
            const int n = int(combo->options.size());
            if (n <= 0) continue;
            combo->pick(std::uniform_int_distribution<int>(0, n - 1)(rng));
        } else if (c->kind() == WidgetKind::Switch) {
            const double v = std::uniform_int_distribution<int>(0, 1)(rng);
            // The control is updated before the signal goes out, so a slot that reads it back sees
            // the new value.
            c->update_value_external(v);
            emit c->valueChanged(c->p_idx, v);
        } else if (c->kind() == WidgetKind::Knob) {
            auto* knob = static_cast<faces::NodeKnob*>(c);
            const double lo = knob->min_val, hi = knob->max_val;
            const double u = unit(rng);
            double v;
            // Logarithmic knobs are drawn evenly by ratio: from 20 to 20000, u = 0.5 gives about
            // 632. A logarithm cannot start at zero or below, so hi * 0.001 stands in for such a
            // minimum: 0 to 10 is drawn from 0.01 to 10. Log knobs with a maximum of zero or less
            // take the linear path.
            if (knob->is_log && hi > 0) {
                const double lower = lo > 0 ? lo : hi * 0.001;
                v = lower * std::pow(hi / lower, u);
            } else {
                v = lo + (hi - lo) * u;
            }
            // Integer knobs stay whole and clip pairs never cross.
            const auto [blo, bhi] = knob->ordered_bounds();
            v = std::clamp(v, blo, bhi);
            if (knob->is_int) {
                // Rounding can leave the range the clamp just ensured, so it is corrected inward.
                // With bounds 2.4 and 7.6, a draw of 2.4 rounds to 2 and is raised to 3, and 7.6
                // rounds to 8 and is lowered to 7.
                v = faces::round_half_even(v);
                if (v < blo) v = std::ceil(blo);
                if (v > bhi) v = std::floor(bhi);
            }
            knob->update_value_external(v);
            // Sends the value the knob holds after the update rather than v, so listeners and the
            // control agree.
            emit knob->valueChanged(knob->p_idx, knob->value);
        }
    }
    update();
}

// Announces a control's value through the signal that fits its kind. It reads current_value(), so
// the control must already hold the new value. MIDI pickers emit two signals with the same number,
// midiPortChanged first.
void ModuleNode::emit_reset_value(FaceControl* c) {
    switch (c->kind()) {
        case WidgetKind::File:
            emit c->fileSelected(c->p_idx, c->current_value().toString());
            break;
        case WidgetKind::MidiPort:
        case WidgetKind::MidiOutputPort:
            emit c->midiPortChanged(c->p_idx, faces::_as_float(c->current_value()));
            emit c->valueChanged(c->p_idx, faces::_as_float(c->current_value()));
            break;
        default:
            if (is_text_kind(c->kind())) emit c->textChangedSignal(c->p_idx, c->current_value().toString());
            else emit c->valueChanged(c->p_idx, faces::_as_float(c->current_value()));
    }
}

// Pairs controls with blueprint defaults by position, stopping at the shorter list; icons are
// skipped but still occupy a position. Only controls whose value really differs are updated and
// announced, so a reset of an untouched node emits nothing from this loop.
void ModuleNode::reset_parameters() {
    if (!blueprint) return;
    for (int i = 0; i < knobs.size() && i < int(blueprint->params.size()); ++i) {
        FaceControl* c = knobs[i];
        if (c->is_icon()) continue;
        const QVariant d = blueprint->params[size_t(i)].val;
        const QVariant current = c->current_value();
        bool changed = false;
        // The type of the default decides the comparison: strings must match exactly, and anything
        // else is compared as a number with a tolerance of 1e-6.
        if (d.typeId() == QMetaType::QString) {
            if (current.toString() != d.toString()) {
                c->update_value_external(d.toString());
                // An empty default path also drops the sample root, so serialize() no longer
                // writes that key. A non-empty default leaves the root as it is.
                if (auto* picker = qobject_cast<faces::NodeFilePicker*>(c); picker && d.toString().isEmpty())
                    picker->sample_root.clear();
                changed = true;
            }
        } else {
            const double target = faces::_as_float(d, 0.0);
            if (std::fabs(faces::_as_float(current) - target) > 1e-6) {
                c->update_value_external(target);
                changed = true;
            }
        }
        if (changed) emit_reset_value(c);
    }
    if (has_keyboard) _update_keyboard();
    update();
}

// The sequence as sent to the host. The model takes precedence over the face, and nullopt means
// that the node is no sequencer or has no source of data, which differs from an empty sequence.
std::optional<Sequence> ModuleNode::engine_sequence_blob() const {
    if (!is_sequencer_type(cpp_type)) return std::nullopt;
    if (sequencer_model) return sequencer_model->get_data();
    if (auto* api = dynamic_cast<FaceItemApi*>(custom_ui_item); api && api->has_sequence()) return api->get_data();
    return std::nullopt;
}

// Same order of sources as engine_sequence_blob(), but a source that offers a separate save form
// is asked for that instead. The saved numbers can therefore differ from those the host receives.
std::optional<Sequence> ModuleNode::sequence_save_blob() const {
    if (!is_sequencer_type(cpp_type)) return std::nullopt;
    if (sequencer_model)
        return sequencer_model->has_save_data() ? sequencer_model->get_save_data() : sequencer_model->get_data();
    if (auto* api = dynamic_cast<FaceItemApi*>(custom_ui_item); api && api->has_sequence())
        return api->has_save_data() ? api->get_save_data() : api->get_data();
    return std::nullopt;
}

// Does nothing without a host or a data source. An empty sequence is still passed on, so the host
// learns of a cleared one.
void ModuleNode::sync_sequence() {
    if (!is_sequencer_type(cpp_type)) return;
    NodeHost* host = host_view();
    if (!host) return;
    const auto data = engine_sequence_blob();
    if (!data) return;
    host->sync_sequence(node_id, *data);
}

// Empty data is ignored, so this cannot clear a sequence. The face is tried before the model, the
// reverse of engine_sequence_blob(), and only one of them is loaded directly. No call to
// sync_sequence() is made here.
void ModuleNode::load_sequence(const Sequence& data) {
    if (!is_sequencer_type(cpp_type) || data.empty()) return;
    if (auto* api = dynamic_cast<FaceItemApi*>(custom_ui_item); api && api->has_sequence()) {
        api->load_data(data);
    } else if (sequencer_model) {
        sequencer_model->load_data(data);
    }
}

Json ModuleNode::serialize() const {
    // Room for every key, the canvas's included: a record that outgrows its
    // room copies every value it holds, the parameter list among them.
    Json out = Json::object();
    // An ordered_json object is stored as a vector of pairs, which is why it can reserve. At most
    // ten keys are written below, leaving six spare.
    out.get_ref<Json::object_t&>().reserve(16);
    out["base_name"] = s(base_name);
    out["name"] = s(name);
    out["cpp_type"] = cpp_type;
    out["inlets"] = port_entries(inlet_types);
    out["outlets"] = port_entries(outlet_types);

    Json entries = Json::array();
    bool stream_power_done = false;
    for (FaceControl* c : knobs) {
        // Icons have no engine parameter, so their entry carries null in place of an index.
        const Json idx = c->is_icon() ? Json(nullptr) : Json(c->engine_idx);
        Json e;
        switch (c->kind()) {
            case WidgetKind::Icon: {
                auto* icon = static_cast<faces::NodeIcon*>(c);
                e["widget"] = "icon";
                e["icon"] = s(icon->icon_name.isEmpty() ? QStringLiteral("fa5s.circle") : icon->icon_name);
                break;
            }
            case WidgetKind::Knob: {
                auto* k = static_cast<faces::NodeKnob*>(c);
                e["name"] = s(k->name);
                e["min"] = k->min_val;
                e["max"] = k->max_val;
                e["val"] = k->value;
                e["log"] = k->is_log;
                e["is_int"] = k->is_int;
                // An unset clip partner is saved as an empty string, so unset and empty look the
                // same in the record.
                e["clip_min"] = s(k->clip_min_name.value_or(QString()));
                e["clip_max"] = s(k->clip_max_name.value_or(QString()));
                break;
            }
            case WidgetKind::Combo:
                e["name"] = s(c->name);
                e["val"] = faces::_as_float(c->current_value());
                break;
            case WidgetKind::File: {
                auto* f = static_cast<faces::NodeFilePicker*>(c);
                e["name"] = s(f->name);
                e["val"] = s(f->value);
                e["widget"] = "file";
                // Written only when set, so a reader must treat the key as optional; port_name for
                // MIDI pickers follows the same rule.
                if (!f->sample_root.isEmpty()) e["sample_root"] = s(f->sample_root);
                break;
            }
            case WidgetKind::Switch:
            case WidgetKind::Trigger:
                e["name"] = s(c->name);
                e["val"] = faces::_as_float(c->current_value());
                e["widget"] = s(catalogue::widget_name(c->kind()));
                break;
            case WidgetKind::Text:
            case WidgetKind::StringCombo:
            case WidgetKind::LineEdit:
                e["name"] = s(c->name);
                e["val"] = s(c->current_value().toString());
                e["widget"] = s(catalogue::widget_name(c->kind()));
                break;
            case WidgetKind::PagedText: {
                auto* paged = static_cast<faces::NodePagedText*>(c);
                // One control yields several entries here: three pages with the second active give
                // Page 1, Page 2 and Page 3, then Active Page with value 2. All share one
                // engine_idx. From this point positions in the params list no longer match
                // positions in knobs.
                for (int page = 0; page < paged->model.pages.size(); ++page) {
                    Json pe;
                    pe["name"] = s(QStringLiteral("Page %1").arg(page + 1));
                    pe["val"] = s(paged->model.pages[page]);
                    pe["widget"] = "text_page";
                    pe["engine_idx"] = idx;
                    entries.push_back(std::move(pe));
                }
                e["name"] = "Active Page";
                e["val"] = double(paged->model.active + 1);
                e["widget"] = "page_index";
                break;
            }
            case WidgetKind::MidiPort:
            case WidgetKind::MidiOutputPort: {
                auto* m = static_cast<faces::NodeMidiPicker*>(c);
                e["name"] = s(m->name);
                e["val"] = m->value;
                if (!m->selected_port_name.isEmpty()) e["port_name"] = s(m->selected_port_name);
                break;
            }
            case WidgetKind::Button:
            case WidgetKind::Led:
                e["name"] = s(c->name);
                e["val"] = faces::_as_float(c->current_value());
                break;
        }
        // A loaded patch never starts streaming by itself.
        if (cpp_type == AUDIO_STREAM_IN_TYPE && !stream_power_done && !c->is_icon() && c->engine_idx == 0) {
            // Replaces the value the switch above has just stored. Only the saved record changes;
            // the live control keeps its setting.
            e["val"] = 0.0;
            stream_power_done = true;
        }
        e["engine_idx"] = idx;
        entries.push_back(std::move(e));
    }
    out["params"] = std::move(entries);

    Json mappings = Json::array();
    for (size_t i = 0; i < param_mappings.size(); ++i) {
        const ParamMapping& m = param_mappings[i];
        Json e;
        e["base_name"] = s(m.base_name);
        e["auto_expose"] = m.auto_expose;
        e["auto_name"] = s(m.auto_name);
        e["auto_id"] = m.auto_id;
        e["preset_bind"] = m.preset_bind;
        // Extra keys are copied after the fixed ones and win over them when names coincide. The
        // engine_idx set below comes later still, so it replaces an extra of that name whenever a
        // control exists at this position.
        for (auto it = m.extra.begin(); it != m.extra.end(); ++it) e[it.key()] = it.value();
        // Mappings pair with controls by position. One beyond the last control gets no engine_idx
        // from this step.
        if (int(i) < knobs.size()) {
            FaceControl* c = knobs[int(i)];
            e["engine_idx"] = c->is_icon() ? Json(nullptr) : Json(c->engine_idx);
        }
        mappings.push_back(std::move(e));
    }
    out["mappings"] = std::move(mappings);
    out["is_flipped"] = is_flipped;
    out["is_masked"] = is_masked;
    if (is_sequencer_type(cpp_type)) {
        // The key is left out for a missing or an empty sequence, which fits load_sequence()
        // ignoring empty data.
        if (auto blob = sequence_save_blob(); blob && !blob->empty()) out["sequence_data"] = numbers(*blob);
    }
    return out;
}

}  // namespace duderev::nodes
