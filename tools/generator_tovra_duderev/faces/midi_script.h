// The MIDI Script module's face: controls declared in the Lua script's "--"
// comment lines, the Lua code editor, the compile path and the 250 ms poll
// that copies the script's runtime log into the application log. UI thread only.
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
    void _send(const QString& code, const QString& macro_csv, QObject* main_app);
    void _start_log_poll();
    void _poll_runtime_log();

    static const QString& default_script();

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
};

}  // namespace duderev::faces
