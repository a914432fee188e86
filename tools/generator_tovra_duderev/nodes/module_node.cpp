/*
 * Builds an editor module from its parameter list: ports, an optional custom face or sequencer
 * model, the face controls and the signals between them. The constructor runs these steps in a
 * fixed order, because the wiring looks up finished controls and the layout needs everything in
 * place. Faces, models and reshaping come from hooks in node_services(), which are tested before
 * use, so a module can be built without them. Afterwards, control changes drive the keyboard, size
 * and reshape handlers.
 */
#include "module_node.h"

#include <QGraphicsScene>
#include <QGraphicsView>

#include <cmath>

#include "port_item.h"
#include "tools/generator_tovra_duderev/faces/keyboard_item.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/faces/node_led.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::nodes {

namespace nc = node_constants;
using catalogue::WidgetKind;
using faces::FaceControl;

namespace {

// Holds the last node id handed out. The constructor increments before it reads, so from the
// initial 0 the first module gets id 1.
int& counter() {
    static int value = 0;
    return value;
}

// The whole number nearest to an entry's value, 0 when it does not parse.
int entry_round(const ParamEntry* entry) {
    // Null is what entry_named returns for an unknown name, so the two can be chained without a
    // check.
    if (!entry) return 0;
    return int(faces::round_half_even(faces::_as_float(entry->val, 0.0)));
}

// Returns the first match. The pointer leads into `params` and is valid only until that vector
// changes.
const ParamEntry* entry_named(const std::vector<ParamEntry>& params, const QString& name) {
    for (const ParamEntry& p : params) {
        if (!p.is_icon() && p.name == name) return &p;
    }
    return nullptr;
}

// One row of the table below: the module types it covers and the handlers their controls call.
// Names in `dynamic_io` share one handler, while `handlers` gives a control its own.
struct ReshapeWiring {
    QList<int> types;
    QStringList dynamic_io;                       // to _on_dynamic_io_changed
    QList<QPair<QString, QString>> handlers;      // control name, handler
    QString at_once;                              // handler run right after wiring
};

// For type 501, a change of Mode or Count runs _on_dynamic_io_changed and a change of Type runs
// _on_mode_relayout. Control names must match the parameter names exactly. The wiring loop does
// not stop at the first matching row, so a type listed in two rows would be wired by both.
const std::vector<ReshapeWiring>& reshape_wiring() {
    static const std::vector<ReshapeWiring> table = {
        {{19}, {"Type", "Mode", "Count"}, {}, "_refresh_selected_combo"},
        {{54, 500}, {"Mode", "Count"}, {}, {}},
        {{501}, {"Mode", "Count"}, {{"Type", "_on_mode_relayout"}}, {}},
        {{502}, {"Inputs", "Outputs"}, {}, {}},
        {{18}, {"Mode", "Count"}, {{"Type", "_on_switch_type_changed"}}, {}},
        {{12, 432, 428, 600, 601, 801}, {"Count"}, {}, {}},
        {{300, 324}, {"Type", "Count"}, {{"Mode", "_on_radio_mode_changed"}}, {}},
        {{328}, {"Count"}, {{"Mode", "_on_midi_mode_changed"}}, "_refresh_source_combo"},
        {{406}, {}, {{"Mode", "_on_spectral_mode_changed"}}, {}},
        {{170, 341}, {"Mode"}, {{"Type", "_on_mode_relayout"}}, {}},
        {{69}, {}, {{"Operation", "_on_mode_relayout"}}, {}},
        {{287}, {}, {{"Mode", "_on_mode_relayout"}}, {}},
        {{338}, {}, {{"Page", "_on_mode_relayout"}}, {}},
        {{9, 39, 70, 118, 2, 45, 460, 344, 342, 90, 93, 264, 542, 543, 334, 41, 343, 77, 191, 193, 110, 288},
         {"Mode"}, {}, {}},
    };
    return table;
}

}  // namespace

ParamEntry::ParamEntry(const catalogue::ParamSpec& spec) : catalogue::ParamSpec(spec) {
    // Icons, triggers and lamps carry no default of their own.
    has_val = spec.val.isValid() && spec.widget != WidgetKind::Icon &&
              spec.widget != WidgetKind::Trigger && spec.widget != WidgetKind::Led;
}

// Accepts any JSON kind and judges it by truthiness: 0, an empty string, an empty array or object,
// null and a missing key give false, while 0.5 and even the text "false" give true.
bool ParamMapping::ui_expose() const {
    const auto it = extra.find("ui_expose");
    if (it == extra.end()) return false;
    const nlohmann::ordered_json& v = *it;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// A number comes back as its JSON text, so 12 gives "12". Other kinds give the same empty string
// as a missing key.
QString ParamMapping::ui_id() const {
    const auto it = extra.find("ui_id");
    if (it == extra.end()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    if (it->is_number()) return QString::fromStdString(it->dump());
    return {};
}

bool is_mapping_field(const QString& key) {
    static const QStringList fields = {QStringLiteral("base_name"), QStringLiteral("auto_expose"),
                                       QStringLiteral("auto_name"), QStringLiteral("auto_id"),
                                       QStringLiteral("preset_bind")};
    return fields.contains(key);
}

// The range constructor turns each ParamSpec into a ParamEntry, which also settles has_val for it.
std::vector<ParamEntry> param_entries_of(const catalogue::Blueprint& blueprint) {
    return std::vector<ParamEntry>(blueprint.params.begin(), blueprint.params.end());
}

int ModuleNode::node_counter() { return counter(); }
// The next module gets value + 1, so ids stay unique only if the value is at least the highest id
// in use.
void ModuleNode::set_node_counter(int value) { counter() = value; }

ModuleNode::ModuleNode(const QString& node_name, std::optional<PortList> inlets,
                       std::optional<PortList> outlets, int type_id,
                       std::optional<std::vector<ParamEntry>> param_list,
                       const catalogue::Blueprint* bp)
    : QGraphicsObject(nullptr) {
    // 1. item behaviour
    setFlag(ItemIsMovable, true);
    setFlag(ItemIsSelectable, true);
    // Without this flag Qt does not report position changes to itemChange().
    setFlag(ItemSendsGeometryChanges, true);
    setAcceptHoverEvents(true);
    // Every child draws within the module's bounds and shape (see shape()):
    // paints and pointer lookups skip the children of modules they miss.
    setFlag(ItemContainsChildrenInShape, true);
    setZValue(nc::integer("Z_NODE"));
    // The module is painted into a pixmap that Qt reuses, so a change in its looks shows only
    // after update().
    setCacheMode(DeviceCoordinateCache);

    // 2. fields
    node_id = ++counter();
    name = node_name;
    base_name = node_name;
    cpp_type = type_id;
    is_hardware = type_id == AUDIO_OUTPUT_TYPE || type_id == AUDIO_INPUT_TYPE;
    params = param_list.value_or(std::vector<ParamEntry>{});
    blueprint = bp;
    if (bp) {
        module_description = bp->description;
        has_keyboard = bp->has_keyboard;
        has_randomizer = bp->shows_randomizer();
        has_reveal = bp->has_reveal;
        is_exportable = bp->exportable();
    }
    // One mapping per parameter, icons included, so param_mappings[i] belongs to params[i]. A
    // parameter "Gain" on a module named "Filter" gets the auto_name "Filter Gain".
    for (const ParamEntry& p : params) {
        ParamMapping m;
        m.base_name = p.is_icon() ? QString() : p.name;
        m.auto_name = name + " " + m.base_name;
        m.auto_id = nc::integer("AUTO_ID_UNASSIGNED");
        param_mappings.push_back(m);
    }
    inlet_types = inlets.value_or(PortList{});
    outlet_types = outlets.value_or(PortList{});

    // 3. reshapeable families take their current shape
    if (node_services().reshape_ports) {
        // A returned shape replaces both port lists whole, including lists the caller passed in.
        // This has to precede build_ports, which reads them.
        if (auto shape = node_services().reshape_ports(cpp_type, params)) {
            inlet_types = shape->first;
            outlet_types = shape->second;
        }
    }

    // 4. ports
    build_ports();
    // 5. custom face item or sequencer model
    build_face_item();
    // 6. face controls
    build_controls();
    // 7-10. internal connections
    connect_internal_signals();
    // 11. layout and palette
    _layout_node();
    // The keyboard item exists only once connect_internal_signals has run.
    if (has_keyboard) _update_keyboard();
    _rebuild_palette();
}

ModuleNode::~ModuleNode() {
    // The editor face may use the model until it is gone.
    delete custom_ui_item;
    // Left to the base destructor, a child face would outlive the members of this class, which are
    // destroyed first. A child deleted here leaves its parent's list, so the base does not delete
    // it again.
    custom_ui_item = nullptr;
}

// Ports are added in list order, so port i matches entry i of its type list. A bare port gets an
// empty label but keeps its type. As children of the module, the ports are deleted with it.
void ModuleNode::build_ports() {
    for (const catalogue::PortSpec& spec : inlet_types) {
        inlet_ports.push_back(new PortItem(false, catalogue::port_type_name(spec.type),
                                           spec.bare ? QString() : spec.name, this));
    }
    for (const catalogue::PortSpec& spec : outlet_types) {
        outlet_ports.push_back(new PortItem(true, catalogue::port_type_name(spec.type),
                                            spec.bare ? QString() : spec.name, this));
    }
}

// Chooses the face for the module's type and settings, or nullopt for a type that has none here.
// With `live` false it reads the parameter entries, since the controls do not exist yet when the
// constructor asks; with `live` true it reads the controls' present values.
std::optional<FaceItemRequest> ModuleNode::face_item_request(bool live) const {
    auto selector = [&](const QString& n) -> int {
        if (live) return _selector_index(n).value_or(0);
        return entry_round(entry_named(params, n));
    };
    FaceItemRequest r;
    r.node_id = node_id;
    r.size_opt = _sized_vis_initial_size_opt();
    if (live) {
        if (FaceControl* size = control_named("Size")) {
            const ParamEntry* e = entry_named(params, "Size");
            // An entry without options counts as having three. With three options, 2.9 truncates
            // to 2, 7 is clamped to 2 and -1 to 0; a value that is not a number gives the small
            // size.
            const int count = e && !e->options.isEmpty() ? int(e->options.size()) : 3;
            bool ok = false;
            const double v = size->current_value().toDouble(&ok);
            r.size_opt = ok ? std::clamp(int(std::trunc(v)), 0, count - 1) : nc::SIZE_SMALL;
        }
    }
    switch (cpp_type) {
        case VECTOR_SCOPE_TYPE: {
            // Both flags come from the one mode, so they are never on together.
            const int mode = selector("Mode");
            r.kind = "VectorScopeUIItem";
            r.xy = mode == 2;
            r.correlation = mode == 0;
            return r;
        }
        case DISPLAY_MULTIMODE_TYPE:
            r.kind = "DisplayMultimodeUIItem";
            return r;
        case SPECTRAL_DISPLAY_TYPE: {
            r.stereo = selector("Mode") == 1;
            // Choices 1 and 2 share one item and differ only in `flipped`. Choice 0 and any value
            // outside the list give the spectrum.
            switch (selector("Display")) {
                case 1: r.kind = "VUMeterItem"; r.flipped = true; break;
                case 2: r.kind = "VUMeterItem"; break;
                case 3: r.kind = "ScopeItem"; break;
                case 4: r.kind = "SpectrogramUIItem"; break;
                case 5: r.kind = "TunerUIItem"; break;
                default: r.kind = "SpectrumUIItem"; break;
            }
            return r;
        }
        case DEBUG_BOX_TYPE: r.kind = "DebugItem"; return r;
        case MIDI_MONITOR_TYPE: r.kind = "MidiMonitorUIItem"; return r;
        case OSC_MONITOR_TYPE: r.kind = "OscMonitorUIItem"; return r;
        case MARKET_TICKER_TYPE: r.kind = "MarketDisplayUIItem"; return r;
        case WORLD_CLOCK_TYPE: r.kind = "WorldClockDisplayUIItem"; return r;
        default: return std::nullopt;
    }
}

// Takes one of three separate paths: a sequencer type gets a model and no face, VORO_VODAZ_TYPE
// gets its face from its own hook, and the rest go through face_item_request. A missing hook
// leaves the module without a face or model.
void ModuleNode::build_face_item() {
    NodeServices& services = node_services();
    if (is_model_sequencer_type(cpp_type)) {
        if (services.build_sequencer_model) {
            sequencer_model = services.build_sequencer_model(cpp_type);
            if (sequencer_model) sequencer_model->_size_idx = _sequencer_initial_size_idx();
        }
        return;
    }
    if (cpp_type == VORO_VODAZ_TYPE) {
        if (services.build_rava_face) {
            custom_ui_item = services.build_rava_face(*this);
            if (auto* obj = dynamic_cast<QGraphicsObject*>(custom_ui_item)) {
                // The face's concrete class is not known here, so the signal is looked up by its
                // text. The check spares a face without that signal a failed connect, and
                // sync_sequence must remain a declared slot for the SLOT() form to find it.
                if (obj->metaObject()->indexOfSignal("sequence_changed()") >= 0)
                    connect(obj, SIGNAL(sequence_changed()), this, SLOT(sync_sequence()));
            }
        }
        return;
    }
    if (auto request = face_item_request(false); request && services.build_face_item) {
        custom_ui_item = services.build_face_item(*this, *request);
        // As a child, the face moves with the module and draws in its coordinates.
        if (custom_ui_item) custom_ui_item->setParentItem(this);
    }
}

// Makes one control per parameter in the same order, icons included, so knobs[i] belongs to
// params[i]. `counter_idx` skips icons: for an icon, Gain and Mix, Gain is knobs[1] with index 0
// and Mix is knobs[2] with index 1.
void ModuleNode::build_controls() {
    const QColor icon_color = [&] {
        auto any = [&](const char* t) {
            for (const auto* list : {&inlet_types, &outlet_types})
                for (const auto& p : *list)
                    if (catalogue::port_type_name(p.type) == QLatin1String(t)) return true;
            return false;
        };
        // A single MIDI port on either side decides the icon colour, ahead of audio; a module with
        // neither gets the control colour.
        if (any("midi")) return nc::color("COLOR_MIDI");
        if (any("audio")) return nc::color("COLOR_MONO_AUDIO");
        return nc::color("COLOR_CONTROL");
    }();

    int counter_idx = 0;
    for (size_t i = 0; i < params.size(); ++i) {
        const ParamEntry& e = params[i];
        // The control starts at the entry's value, but its default_val comes from the blueprint:
        // with 0.8 in the entry and 0.5 in the blueprint it starts at 0.8 and has 0.5 as default.
        // The two are paired by index, so `params` must keep the blueprint's order; past its end
        // the entry's own value serves.
        const QVariant baseline =
            blueprint && i < blueprint->params.size() ? blueprint->params[i].val : e.val;
        if (e.is_icon()) {
            auto* icon = new faces::NodeIcon(e.icon.isEmpty() ? QStringLiteral("fa5s.circle") : e.icon,
                                             icon_color, e.tooltip, this);
            knobs.push_back(icon);
            continue;
        }
        const double num = faces::_as_float(e.val, 0.0);
        // Only a real string is taken as text; a number stored for a text control gives an empty
        // field.
        const QString txt = e.val.typeId() == QMetaType::QString ? e.val.toString() : QString();
        const double base_num = faces::_as_float(baseline, 0.0);
        FaceControl* control = nullptr;
        bool numeric_default = true;
        // The first match wins, so the order matters: an entry marked is_bool becomes a switch
        // even if its widget is Button or Text. Whatever matches no branch becomes a knob.
        if (e.widget == WidgetKind::Combo) {
            control = new faces::NodeCombo(e.name, e.options, num, counter_idx, e.tooltip, this, e.col_span);
        } else if (e.widget == WidgetKind::File) {
            control = new faces::NodeFilePicker(e.name, txt, counter_idx, e.tooltip, this);
            static_cast<faces::NodeFilePicker*>(control)->sample_root = e.sample_root;
            numeric_default = false;
        } else if (e.widget == WidgetKind::Switch || e.is_bool) {
            control = new faces::NodeSwitch(e.name, num, counter_idx, e.tooltip, this);
        } else if (e.widget == WidgetKind::Button) {
            control = new faces::NodeButton(e.name, num, counter_idx, e.tooltip, this);
        } else if (e.widget == WidgetKind::Trigger || e.is_trig) {
            control = new faces::NodeTrigger(e.name, counter_idx, e.tooltip, this);
        } else if (e.widget == WidgetKind::Led) {
            control = new faces::NodeLED(e.name, counter_idx, e.tooltip, this);
        } else if (e.widget == WidgetKind::Text) {
            control = new faces::NodeTextEdit(e.name, txt, counter_idx, e.tooltip, this);
            numeric_default = false;
        } else if (e.widget == WidgetKind::PagedText) {
            control = new faces::NodePagedText(e.name, txt, counter_idx, e.tooltip, this, e.pages, e.rows);
            numeric_default = false;
        } else if (e.widget == WidgetKind::LineEdit) {
            control = new faces::NodeLineEdit(e.name, txt, counter_idx, e.tooltip, this, e.col_span,
                                              e.show_host, e.steppers);
            numeric_default = false;
        } else if (e.widget == WidgetKind::StringCombo) {
            control = new faces::NodeStringCombo(e.name, txt, counter_idx, e.tooltip, this, e.col_span,
                                                 e.savable, e.save_mode);
            numeric_default = false;
        } else if (e.widget == WidgetKind::MidiPort || e.widget == WidgetKind::MidiOutputPort) {
            // A missing or unreadable port falls back to -1 instead of the 0 other controls use,
            // so it is not mistaken for port 0.
            const double port = e.val.isValid() ? faces::_as_float(e.val, -1.0) : -1.0;
            auto* picker = new faces::NodeMidiPicker(e.widget, e.name, port, counter_idx, e.tooltip, this);
            picker->saved_port_name = e.port_name;
            picker->selected_port_name = e.port_name;
            control = picker;
        } else {
            // An empty clip string reaches the knob as nullopt, not as an empty text.
            std::optional<QString> lo, hi;
            if (!e.clip_min.isEmpty()) lo = e.clip_min;
            if (!e.clip_max.isEmpty()) hi = e.clip_max;
            control = new faces::NodeKnob(e.name, e.min, e.max, num, counter_idx, e.log, e.is_int,
                                          e.unit, lo, hi, e.tooltip, this);
        }
        // Asks the finished control, not the entry, because an is_trig entry can carry another
        // widget kind. Triggers and lamps keep the default_val they were built with; text-like
        // controls take the raw baseline and the others its number.
        const bool keeps_zero = control->kind() == WidgetKind::Trigger || control->kind() == WidgetKind::Led;
        if (!keeps_zero) control->default_val = numeric_default ? QVariant(base_num) : baseline;
        // A negative engine_idx means none was given, so the position among the non-icon controls
        // is used: the third such control gets 2, unless its entry names another index.
        control->engine_idx = e.engine_idx >= 0 ? e.engine_idx : counter_idx;
        knobs.push_back(control);
        ++counter_idx;
    }
}

// Needs `knobs` filled and runs once, from the constructor. Passing `this` as the context object
// makes Qt drop these connections when the module is destroyed.
void ModuleNode::connect_internal_signals() {
    // Monitors: the Clear trigger empties the face.
    if ((cpp_type == MIDI_MONITOR_TYPE || cpp_type == OSC_MONITOR_TYPE) && knobs.size() >= 2) {
        // The control is taken by position, so Clear must stay the second parameter of both
        // monitors. Only values above 0.5 clear, and the face is looked up when the signal
        // arrives, so a missing one is harmless.
        connect(knobs[1], &FaceControl::valueChanged, this, [this](int, double v) {
            if (v > 0.5)
                if (auto* api = dynamic_cast<FaceItemApi*>(custom_ui_item)) api->clear_monitor();
        });
    }
    if (has_keyboard) {
        kb_item = new faces::KeyboardItem(this);
        for (FaceControl* c : knobs) {
            // Any control that reports values may affect the keyboard, so all of them trigger the
            // refresh.
            if (c->has_value_signal())
                connect(c, &FaceControl::valueChanged, this, [this](int, double) { _update_keyboard(); });
        }
    }
    const bool sequencer = is_model_sequencer_type(cpp_type);
    for (FaceControl* c : knobs) {
        // Only the first control named Size is wired. For a sequencer the size belongs to its
        // model, for other modules to the face item, hence the two handlers.
        if (c->name == QLatin1String("Size") && c->has_value_signal()) {
            if (sequencer)
                connect(c, &FaceControl::valueChanged, this, [this](int, double) { _on_sequencer_size_changed(); });
            else
                connect(c, &FaceControl::valueChanged, this, [this](int, double) { _on_sized_vis_size_changed(); });
            break;
        }
    }
    // Display, and Mode on the vector scope, decide which face face_item_request asks for, so
    // their changes go through the same handler as a size change.
    if (FaceControl* display = control_named("Display"))
        connect(display, &FaceControl::valueChanged, this, [this](int, double) { _on_sized_vis_size_changed(); });
    if (cpp_type == VECTOR_SCOPE_TYPE)
        if (FaceControl* mode = control_named("Mode"))
            connect(mode, &FaceControl::valueChanged, this, [this](int, double) { _on_sized_vis_size_changed(); });

    for (const ReshapeWiring& w : reshape_wiring()) {
        if (!w.types.contains(cpp_type)) continue;
        // The hook is read on each call, so one installed or replaced after construction still
        // takes effect, and an absent one makes the handler do nothing.
        auto run = [this](const QString& handler) {
            if (node_services().reshape_handler) node_services().reshape_handler(*this, handler);
        };
        for (FaceControl* c : knobs) {
            if (w.dynamic_io.contains(c->name))
                connect(c, &FaceControl::valueChanged, this,
                        [run](int, double) { run(QStringLiteral("_on_dynamic_io_changed")); });
            for (const auto& [control_name, handler] : w.handlers) {
                // The init-capture copies the handler name, since a structured binding cannot be
                // captured directly before C++20.
                if (c->name == control_name)
                    connect(c, &FaceControl::valueChanged, this, [run, h = handler](int, double) { run(h); });
            }
        }
        if (!w.at_once.isEmpty()) run(w.at_once);
    }
}

// Counts the choices of a named parameter and never returns less than 1. A live combo is asked
// first, so its present options count; a control of another kind gives 1. The entry is read only
// when no control has that name.
int ModuleNode::_config_param_range(const QString& wanted) const {
    for (FaceControl* c : knobs) {
        if (c->name == wanted) {
            if (auto* combo = qobject_cast<faces::NodeCombo*>(c))
                return combo->options.isEmpty() ? 1 : int(combo->options.size());
            return 1;
        }
    }
    if (const ParamEntry* e = entry_named(params, wanted))
        return e->options.isEmpty() ? 1 : int(e->options.size());
    return 1;
}

// Bit i is set when inlet i is not audio: inlets audio, control and midi give binary 110, which is
// 6. Inlets past the 32nd are left out, because a shift by 32 or more is undefined for this type.
quint32 ModuleNode::non_signal_in_mask() const {
    quint32 mask = 0;
    for (int i = 0; i < inlet_ports.size() && i < 32; ++i) {
        if (inlet_ports[i]->port_type != QLatin1String("audio")) mask |= (quint32(1) << i);
    }
    return mask;
}

// Returns the first match, or nullptr. Icons sit in `knobs` too but are passed over.
FaceControl* ModuleNode::control_named(const QString& wanted) const {
    for (FaceControl* c : knobs) {
        if (!c->is_icon() && c->name == wanted) return c;
    }
    return nullptr;
}

// Null while the module is in no scene, the scene has no view, or its first view is not a
// NodeHost, so callers have to check. Further views are not consulted.
NodeHost* ModuleNode::host_view() const {
    if (!scene()) return nullptr;
    const auto views = scene()->views();
    if (views.isEmpty()) return nullptr;
    return dynamic_cast<NodeHost*>(views.first());
}

}  // namespace duderev::nodes
