// What the DSP Script and MIDI Script faces share: a module node whose
// controls are declared by its script text, with the code editor below them.
// It rebuilds the controls (values kept by script index), pushes control
// changes to the canvas, lays the face out, saves the nine entries and finds
// the engine and the log a send uses. UI thread only.
#pragma once

#include <QHash>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "script_editor.h"
#include "script_parsing.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev {
struct EngineLibrary;
}
namespace duderev::canvas {
class DuderevCanvas;
}

namespace duderev::faces {

class ScriptModuleNode : public nodes::ModuleNode {
    Q_OBJECT
    Q_PROPERTY(QString script_code MEMBER script_code)
public:
    // `saved_values`: control values of a saved record by script index
    // (its "M_Float_i" entries); the first compile starts its controls from them.
    ScriptModuleNode(const QString& name, std::optional<nodes::PortList> inlets,
                     std::optional<nodes::PortList> outlets, int type, std::vector<nodes::ParamEntry> params,
                     const catalogue::Blueprint* blueprint, QHash<int, double> saved_values);

    QString script_code;
    NodeCodeEditor* code_editor = nullptr;
    int _compile_epoch = 0;

    // Parses, rebuilds the controls and sends the script (at once when forced,
    // else 150 ms later unless a newer call came). `main_app` is the tool when
    // the caller is not the canvas view.
    Q_INVOKABLE virtual void compile_script(const QString& code, bool force_sync = false,
                                            QObject* main_app = nullptr) = 0;

    nlohmann::ordered_json serialize() const override;
    void _layout_node() override;
    void _rebuild_palette() override;
    void _on_script_knob_changed(int p_idx, double value);
    // True from the start of a send's compile until its result was applied
    // (and while a queued send waits behind it).
    bool compile_running() const { return _compile_running; }

    // The text a new module starts with, or the saved "Code" when not empty.
    static QString initial_code(const std::vector<nodes::ParamEntry>& params, const QString& fallback);

protected:
    // The DSP face keeps the module at least as tall as its port column.
    bool port_column_floor = false;

    // Makes the editor the node's face item and connects Compile.
    void install_editor(const CodeEditorStyle& style, const QString& code);
    // Every control's value by its script index (the saved values before the first compile).
    QHash<int, double> values_by_index();
    // The start of every compile: a new epoch, the text kept and shown; the
    // controls' values by index go to `old_values`. Returns the epoch.
    int begin_compile(const QString& code, QHash<int, double>* old_values);
    // An engine error buffer up to its first zero byte, invalid UTF-8 replaced.
    static QString buffer_text(const char* buffer, size_t size);
    // Replaces the controls by those of the specs; a control starts from the
    // old value of its index, else its default.
    void rebuild_controls(const std::vector<ScriptControlSpec>& specs, const QHash<int, double>& old_values);

    // The engine and the log a send uses: the tool handed in and its canvas,
    // else the first view over the node's scene and its tool.
    struct SendTarget {
        EngineLibrary* lib = nullptr;
        QPointer<canvas::DuderevCanvas> log;
    };
    std::optional<SendTarget> send_target(QObject* main_app) const;
    // The view over the node's scene, when it is the canvas.
    canvas::DuderevCanvas* first_view() const;
    static void emit_log(const QPointer<canvas::DuderevCanvas>& log, const QString& message, const QString& level);
    void set_error(bool error);

    // A send made while a compile runs waits for it; only the newest waits.
    // True when `send` was kept for later.
    bool defer_while_compiling(std::function<void()> send);
    // Runs `work` (which holds copies only) on a worker thread counted by
    // wait_for_script_compiles, then `apply` on the application thread if
    // the face still exists, after which a deferred send starts.
    void run_compile_off_thread(std::function<void()> work, std::function<void()> apply);
    // The "Compiling..." band or another notice under the title, over the body.
    void paint_notice_band(QPainter* painter, const QString& notice, const QColor& colour) const;
    void paint_compiling_band(QPainter* painter) const;

private:
    bool _compile_running = false;
    std::function<void()> _deferred_send;
    QHash<int, double> saved_values_;
    bool saved_values_used_ = false;
};

// The node class chosen for a script module type, with its saved record
// applied (control values by index, editor visibility); null for other types.
nodes::ModuleNode* build_script_node(const QString& name, const catalogue::Blueprint& blueprint,
                                     const std::vector<nodes::ParamEntry>& params,
                                     const nlohmann::ordered_json* saved);

// Blocks until every script compile running on a worker thread has
// returned: before the engine deletes all its nodes and before shut-down.
void wait_for_script_compiles();

// Installs build_script_node as the canvas's choice of node class.
void install_script_faces();

}  // namespace duderev::faces
