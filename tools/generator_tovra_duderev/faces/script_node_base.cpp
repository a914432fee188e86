/*
 * Gives a module node controls that its script text declares, and runs the script's compile away
 * from the UI thread. A compile begins with begin_compile, which raises the epoch and collects the
 * old control values; rebuild_controls then makes the new controls from them, lays the face out
 * and reports each value to the host. The slow part goes to run_compile_off_thread, which queues
 * its result back to the application thread and starts a send that waited meanwhile. A
 * process-wide count of running workers lets wait_for_script_compiles block until they are done.
 * The names written by serialize are the ones build_script_node reads when a record is loaded.
 */
#include "script_node_base.h"

#include <QCoreApplication>
#include <QGraphicsScene>
#include <QPainter>
#include <QGraphicsView>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "dsp_script.h"
#include "midi_script.h"
#include "node_combo.h"
#include "node_knob.h"
#include "node_toggles.h"
#include "tools/generator_tovra_duderev/canvas/canvas_json.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/presets/script_presets.h"

namespace duderev::faces {

namespace nc = node_constants;

namespace {

// The compiles running on worker threads. Never destroyed, so that a worker
// still finishing at exit finds it.
struct RunningCompiles {
    // Guards count; done is signalled under it when count falls to zero.
    std::mutex lock;
    std::condition_variable done;
    int count = 0;
};

// The instance is made on first use, which the language keeps to one thread even when two arrive
// together, and it is held by a pointer so that no static destructor runs for it.
RunningCompiles& running_compiles() {
    static RunningCompiles* compiles = new RunningCompiles;
    return *compiles;
}

}  // namespace

// Waits without a time limit. Calling it on the application thread does not deadlock, because a
// worker only queues its result there and does not wait for it. For the same reason a result may
// still sit in the event queue when this returns.
void wait_for_script_compiles() {
    RunningCompiles& compiles = running_compiles();
    std::unique_lock<std::mutex> hold(compiles.lock);
    compiles.done.wait(hold, [&] { return compiles.count == 0; });
}
using Json = nlohmann::ordered_json;

ScriptModuleNode::ScriptModuleNode(const QString& name, std::optional<nodes::PortList> inlets,
                                   std::optional<nodes::PortList> outlets, int type,
                                   std::vector<nodes::ParamEntry> params, const catalogue::Blueprint* blueprint,
                                   QHash<int, double> saved_values)
    : ModuleNode(name, std::move(inlets), std::move(outlets), type, std::move(params), blueprint),
      saved_values_(std::move(saved_values)) {
    // The catalogue's controls give way to those the script declares.
    for (FaceControl* c : knobs) {
        // Each control leaves the scene and its parent before it is deleted, so neither holds it
        // at that moment.
        if (QGraphicsScene* s = c->scene()) s->removeItem(c);
        c->setParentItem(nullptr);
        delete c;
    }
    knobs.clear();
    visibility.clear();
}

// The first non-empty "Code" entry wins. An empty one does not end the search, and the fallback is
// used when none has text.
QString ScriptModuleNode::initial_code(const std::vector<nodes::ParamEntry>& params, const QString& fallback) {
    for (const nodes::ParamEntry& p : params) {
        if (p.name != QLatin1String("Code")) continue;
        const QString text = p.val.toString();
        if (!text.isEmpty()) return text;
    }
    return fallback;
}

// The editor becomes a child item of this node. Its signal reaches compile_script with the default
// arguments, so such a compile is not forced and passes no tool; send_target then goes through the
// scene's view.
void ScriptModuleNode::install_editor(const CodeEditorStyle& style, const QString& code) {
    code_editor = new NodeCodeEditor(style, code, this);
    connect(code_editor, &NodeCodeEditor::compile_requested, this,
            [this](const QString& text) { compile_script(text); });
    custom_ui_item = code_editor;
}

// The saved values serve one call only: the first call spends them, whether or not controls exist
// by then. After that the live controls are the sole source, so a face without controls gives an
// empty map.
QHash<int, double> ScriptModuleNode::values_by_index() {
    if (!saved_values_used_) {
        saved_values_used_ = true;
        if (knobs.isEmpty()) return saved_values_;
    }
    QHash<int, double> values;
    for (FaceControl* c : knobs) values.insert(c->p_idx, _as_float(c->current_value()));
    return values;
}

// Must run before rebuild_controls, which deletes the controls whose values are read here. The
// caller keeps the returned epoch and compares it with _compile_epoch later: a difference means a
// newer compile has begun.
int ScriptModuleNode::begin_compile(const QString& code, QHash<int, double>* old_values) {
    const int epoch = ++_compile_epoch;
    script_code = code;
    code_editor->set_code(code);
    *old_values = values_by_index();
    return epoch;
}

// The length is bounded by size, so a buffer filled to its end without a zero byte is not read
// past it.
QString ScriptModuleNode::buffer_text(const char* buffer, size_t size) {
    return QString::fromUtf8(buffer, qsizetype(strnlen(buffer, size)));
}

// Values follow the index, not the name. With old values {0: 0.5}, a control at index 0 starts at
// 0.5 even if the script renamed it, while one at index 3 starts at its own default.
void ScriptModuleNode::rebuild_controls(const std::vector<ScriptControlSpec>& specs,
                                        const QHash<int, double>& old_values) {
    // Deleting an item also takes it out of its scene and parent. The controls die at once, so
    // this must not be reached from a signal that one of them is still emitting.
    for (FaceControl* c : knobs) delete c;
    knobs.clear();
    visibility.clear();
    for (const ScriptControlSpec& spec : specs) {
        const double start = old_values.value(spec.index, spec.default_val);
        FaceControl* control = nullptr;
        switch (spec.kind) {
            case ScriptControlSpec::Kind::Knob:
                control = new NodeKnob(spec.label, spec.min_val, spec.max_val, start, spec.index, false, false,
                                       QString(), std::nullopt, std::nullopt, QString(), this);
                break;
            case ScriptControlSpec::Kind::Switch:
                control = new NodeSwitch(spec.label, start, spec.index, QString(), this);
                break;
            case ScriptControlSpec::Kind::Combo:
                control = new NodeCombo(spec.label, spec.options, start, spec.index, QString(), this);
                break;
        }
        // Kept apart from the start value: a control restored to 0.8 still carries the default its
        // script declares.
        control->default_val = spec.default_val;
        // Zoomed far out, a control made now stays hidden as the others are.
        if (low_detail()) control->setOpacity(0.0);
        knobs.push_back(control);
    }
    // The layout needs the complete list, as the spacing in a row depends on how many controls
    // share it.
    _layout_node();
    for (FaceControl* c : knobs) {
        connect(c, &FaceControl::valueChanged, this,
                [this](int p_idx, double value) { _on_script_knob_changed(p_idx, value); });
        // Nothing was connected while the controls were being made, so each starting value is
        // reported by hand. Without this the host would not hear of a value until the user moved
        // the control.
        _on_script_knob_changed(c->p_idx, _as_float(c->current_value()));
    }
}

// With no host view the change stays in the control alone.
void ScriptModuleNode::_on_script_knob_changed(int p_idx, double value) {
    if (nodes::NodeHost* host = host_view()) host->parameter_changed(node_id, p_idx, value);
}

// The base record's "params" are replaced as a whole. Every index up to the limit gets an entry,
// whether or not a control uses it, so the record has the same shape for any script; an unused
// index is written as 0.0.
Json ScriptModuleNode::serialize() const {
    Json out = ModuleNode::serialize();
    Json entries = Json::array();
    for (int i = 0; i < SCRIPT_MAX_PARAMS; ++i) {
        double value = 0.0;
        for (FaceControl* c : knobs)
            if (c->p_idx == i) value = _as_float(c->current_value());
        Json e;
        e["name"] = QStringLiteral("M_Float_%1").arg(i).toStdString();
        e["val"] = value;
        entries.push_back(std::move(e));
    }
    Json code;
    code["name"] = "Code";
    // The editor's text is preferred over script_code, which holds the text of the last compile,
    // so edits not yet compiled are saved as well.
    code["val"] = (code_editor ? code_editor->get_code() : script_code).toStdString();
    code["widget"] = "text";
    entries.push_back(std::move(code));
    out["params"] = std::move(entries);
    out["script_visible"] = code_editor ? code_editor->_script_visible : true;
    return out;
}

// Handles the front of a face that has an editor; the flipped side, and a node before
// install_editor ran, use the base layout.
void ScriptModuleNode::_layout_node() {
    if (is_flipped || !code_editor) {
        ModuleNode::_layout_node();
        return;
    }
    // Qt requires this call before the bounding rectangle changes, otherwise the scene's index
    // goes stale. It therefore comes ahead of the new width and height.
    prepareGeometryChange();
    // Visibility is set on every pass, so a node turned back from its flipped side needs no
    // separate step to show its front.
    if (back_panel) back_panel->setVisible(false);
    for (nodes::PortItem* p : inlet_ports) p->setVisible(true);
    for (nodes::PortItem* p : outlet_ports) p->setVisible(true);
    for (FaceControl* c : knobs) c->setVisible(true);
    code_editor->setVisible(true);

    const double port_y0 = nc::real("PORT_OFFSET_Y");
    const double row_h = nc::real("ROW_HEIGHT");
    const QSizeF editor_size = code_editor->boundingRect().size();
    // Room is reserved for a full row of knobs however many the script declares, so the node does
    // not change width from compile to compile. The editor sets the width when it needs more: 490
    // wide, it asks for 530.
    const double w = std::max(60 + SCRIPT_MAX_PARAMS * (nc::real("KNOB_WIDTH") + 1), editor_size.width() + 40);
    double y = port_y0;
    for (int start = 0; start < knobs.size(); start += SCRIPT_MAX_PARAMS) {
        const int n = std::min<int>(SCRIPT_MAX_PARAMS, int(knobs.size()) - start);
        // Centres lie at equal steps with a whole step free at both ends. For w = 600 and two
        // controls the step is 200, so the centres are at 200 and 400.
        const double spacing = w / (n + 1);
        double tallest = row_h;
        for (int c = 0; c < n; ++c) {
            FaceControl* control = knobs[start + c];
            control->setPos(spacing * (c + 1) - control->size().width() / 2, y);
            tallest = std::max(tallest, control->size().height());
        }
        // The next row, or the editor, starts under the tallest control of this one. With no
        // controls the loop does not run and the editor sits at port_y0.
        y += tallest;
    }
    code_editor->setPos((w - editor_size.width()) / 2, y);
    double h = y + editor_size.height() + 20;
    if (port_column_floor) {
        const int ports = int(std::max(inlet_ports.size(), outlet_ports.size()));
        // The last port lies (ports - 1) spacings below the first; its radius and a margin of 20
        // are added. The inner max keeps a node without ports from getting a negative offset.
        h = std::max(h, port_y0 + std::max(0, ports - 1) * nc::real("PORT_SPACING_Y") + nc::real("PORT_RADIUS") + 20);
    }
    width = w;
    height = h;
    place_ports();
    _apply_mask();
    update();
}

void ScriptModuleNode::_rebuild_palette() {
    ModuleNode::_rebuild_palette();
    if (code_editor) code_editor->_rebuild_palette();
}

// Looks at the first view only; the cast gives null when that view is not the canvas, even if a
// later one is.
canvas::DuderevCanvas* ScriptModuleNode::first_view() const {
    QGraphicsScene* s = scene();
    if (!s || s->views().isEmpty()) return nullptr;
    return qobject_cast<canvas::DuderevCanvas*>(s->views().first());
}

// A main_app of another type ends the search instead of falling back to the view. A result always
// has an engine library, but its log may be null, which emit_log tolerates.
std::optional<ScriptModuleNode::SendTarget> ScriptModuleNode::send_target(QObject* main_app) const {
    SendTarget target;
    if (main_app) {
        auto* tool = qobject_cast<GeneratorTovraDuderevTool*>(main_app);
        if (!tool) return std::nullopt;
        target.lib = tool->engine_lib.get();
        target.log = tool->canvas;
    } else {
        canvas::DuderevCanvas* view = first_view();
        if (!view || !view->main_app) return std::nullopt;
        target.lib = view->main_app->engine_lib();
        target.log = view;
    }
    if (!target.lib) return std::nullopt;
    return target;
}

void ScriptModuleNode::emit_log(const QPointer<canvas::DuderevCanvas>& log, const QString& message,
                                const QString& level) {
    // The canvas can be destroyed between a send and its result; the guarded pointer is then null
    // and the message is dropped.
    if (log) emit log->log_requested(message, level);
}

void ScriptModuleNode::set_error(bool error) {
    has_error = error;
    update();
}

// A true result means the caller must stop, since its send will be started later by
// run_compile_off_thread. A second call overwrites the first, so stale script text is not sent.
bool ScriptModuleNode::defer_while_compiling(std::function<void()> send) {
    if (!_compile_running) return false;
    _deferred_send = std::move(send);
    return true;
}

// Call on the UI thread and only while no compile runs, as the class has a single running flag;
// defer_while_compiling is the check for that.
void ScriptModuleNode::run_compile_off_thread(std::function<void()> work, std::function<void()> apply) {
    _compile_running = true;
    update();
    {
        // Counted before the thread exists, so a wait that begins right after this call cannot
        // miss the worker.
        RunningCompiles& compiles = running_compiles();
        std::lock_guard<std::mutex> hold(compiles.lock);
        ++compiles.count;
    }
    QPointer<ScriptModuleNode> face(this);
    std::thread([work = std::move(work), apply = std::move(apply), face]() mutable {
        work();
        // Without an application object there is no thread to apply the result on, so it is
        // dropped.
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app,
                [apply, face] {
                    // The worker merely carries the guarded pointer; it is tested and used here,
                    // on the thread that also deletes the face.
                    if (!face) return;
                    // Cleared before the deferred send runs, which would otherwise find a compile
                    // still running and be put off again.
                    face->_compile_running = false;
                    apply();
                    face->update();
                    if (face->_deferred_send) {
                        // Moved out and cleared before the call, because next() may start a
                        // compile and have another send deferred behind it. Clearing afterwards
                        // would lose that one.
                        const std::function<void()> next = std::move(face->_deferred_send);
                        face->_deferred_send = nullptr;
                        next();
                    }
                },
                Qt::QueuedConnection);
        }
        // Nothing of the compile is left on this thread once the count drops.
        work = nullptr;
        // The queued call has its own copy, so emptying this one does not affect the result on its
        // way.
        apply = nullptr;
        RunningCompiles& compiles = running_compiles();
        std::lock_guard<std::mutex> hold(compiles.lock);
        if (--compiles.count == 0) compiles.done.notify_all();
    }).detach();
}

void ScriptModuleNode::paint_notice_band(QPainter* painter, const QString& notice, const QColor& colour) const {
    const double header_h = nc::real("NODE_HEADER_HEIGHT");
    // The width is held at zero or more, so a very narrow node does not give an inverted
    // rectangle.
    const QRectF band(6, header_h + 2, std::max(0.0, width - 12), 30);
    painter->save();
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0, 0, 0, 170));
    painter->drawRoundedRect(band, 4, 4);
    QFont font = painter->font();
    font.setPointSizeF(7.5);
    font.setBold(true);
    painter->setFont(font);
    painter->setPen(colour);
    painter->drawText(band.adjusted(4, 1, -4, -1), Qt::AlignCenter | Qt::TextWordWrap, notice);
    painter->restore();
}

void ScriptModuleNode::paint_compiling_band(QPainter* painter) const {
    paint_notice_band(painter, QStringLiteral("Compiling..."), QColor(230, 210, 120));
}

// ---- the node class choice

nodes::ModuleNode* build_script_node(const QString& name, const catalogue::Blueprint& blueprint,
                                     const std::vector<nodes::ParamEntry>& params, const Json* saved) {
    if (blueprint.type != nodes::DSP_SCRIPT_TYPE && blueprint.type != nodes::MIDI_SCRIPT_TYPE) return nullptr;
    // Saved control values come back by script index.
    QHash<int, double> values;
    if (saved && saved->is_object() && saved->contains("params") && (*saved)["params"].is_array()) {
        for (const Json& entry : (*saved)["params"]) {
            if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
            const QString entry_name = canvas::json_text(entry["name"]);
            if (!entry_name.startsWith(QLatin1String("M_Float_")) || !entry.contains("val")) continue;
            bool ok = false;
            // The prefix has 8 characters, so "M_Float_3" gives index 3. A name such as
            // "M_Float_x" fails the conversion, and an index at or above the limit is skipped like
            // one below zero.
            const int index = entry_name.mid(8).toInt(&ok);
            if (!ok || index < 0 || index >= SCRIPT_MAX_PARAMS || !entry["val"].is_number()) continue;
            const double v = entry["val"].get<double>();
            if (std::isfinite(v)) values.insert(index, v);
        }
    }
    ScriptModuleNode* node = nullptr;
    if (blueprint.type == nodes::DSP_SCRIPT_TYPE)
        node = new ScriptNode(name, blueprint.inlets, blueprint.outlets, params, &blueprint, values);
    else
        node = new MidiScriptNode(name, blueprint.inlets, blueprint.outlets, params, &blueprint, values);
    if (saved && saved->is_object() && node->code_editor) {
        // A record without the key shows the editor. When there is no record at all, the state set
        // by the editor's constructor stands.
        const bool visible = saved->contains("script_visible") ? canvas::json_bool((*saved)["script_visible"]) : true;
        node->code_editor->_apply_script_visibility(visible);
        node->code_editor->_restyle_script_btn();
    }
    return node;
}

// Sets two process-wide hooks. It has to run before the first script node is made, since an editor
// built earlier finds no factory and shows the plain button.
void install_script_faces() {
    nodes::node_services().build_module_node = build_script_node;
    // The editors' Presets button lists the kind's factory and user scripts.
    script_preset_button_factory() = [](const QString& kind, const QString& label,
                                        std::function<void(const QString&, const QString&)> on_chosen,
                                        QWidget* parent) -> QPushButton* {
        return new presets::script::ScriptPresetButton(
            kind,
            [on_chosen](const QString& path, const QVariant& payload) { on_chosen(path, payload.toString()); },
            label, parent);
    };
}

}  // namespace duderev::faces
