// The MIDI Script module's face: controls declared in the Lua script's "--"
// comment lines, the Lua code editor, the compile path and the 250 ms poll
// that copies the script's runtime log into the application log. UI thread
// only; the engine's compile runs on a worker thread and its result comes
// back to the face through the event loop.
#pragma once

#include "script_node_base.h"

class QTimer;

namespace duderev::faces {

class MidiScriptNode : public ScriptModuleNode {
    Q_OBJECT
public:
    MidiScriptNode(const QString& name, std::optional<nodes::PortList> inlets, std::optional<nodes::PortList> outlets,
                   std::vector<nodes::ParamEntry> params, const catalogue::Blueprint* blueprint = nullptr,
                   QHash<int, double> saved_values = {});

    QTimer* _log_poll_timer = nullptr;

    void compile_script(const QString& code, bool force_sync = false, QObject* main_app = nullptr) override;
    // The send of one text: its compile runs on a worker; while one runs, a
    // later send waits and only the newest is kept.
    void _send(const QString& code, const QString& macro_csv, QObject* main_app);
    void _start_log_poll();
    void _poll_runtime_log();

    static const QString& default_script();

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

private:
    void _start_compile(const QString& code, const QString& macro_csv, QObject* main_app);
};

}  // namespace duderev::faces
