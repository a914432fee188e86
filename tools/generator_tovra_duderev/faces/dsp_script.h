// The DSP Script module's face: controls declared by the script's @param
// lines, the code editor below them, and the compile path that splits the
// text into the four texts the engine compiles. UI thread only; the
// engine's compile itself runs on a worker thread and its result comes back
// to the face through the event loop.
#pragma once

#include <QPointer>

#include <optional>

#include "script_node_base.h"

class QTimer;

namespace duderev::faces {

class ScriptNode : public ScriptModuleNode {
    Q_OBJECT
public:
    ScriptNode(const QString& name, std::optional<nodes::PortList> inlets, std::optional<nodes::PortList> outlets,
               std::vector<nodes::ParamEntry> params, const catalogue::Blueprint* blueprint = nullptr,
               QHash<int, double> saved_values = {});

    // The payload of the last compile the engine accepted.
    std::optional<ScriptPayload> _last_compile_signature;
    // False when the script declares "poly = false"; also the node's dynamic
    // property read by the polyphony pass.
    std::optional<bool> _script_poly_override;

    void compile_script(const QString& code, bool force_sync = false, QObject* main_app = nullptr) override;
    // The send of one payload (flags, then the compile on a worker). While a
    // compile runs, a later send waits, and only the newest one is kept.
    void _send(const ScriptPayload& payload, QObject* main_app);

    static const QString& default_script();

    // What the engine says of the running script: 0 playing, 1 muted over its
    // own time budget, 2 muted because all scripts together spent the
    // block's; and the line the face shows while muted.
    int _mute_state = 0;
    QString mute_notice;
    // Asks the engine for the mute state (every 250 ms once a compile succeeded).
    void _poll_mute_state();

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

private:
    struct CompileOutcome {
        int result = 0;
        QString message;    // the engine's error text on failure
        QString raised;     // what the binding raised, when it did
    };
    void _start_compile(const ScriptPayload& payload, QObject* main_app);
    void _apply_compile(const ScriptPayload& payload, const QPointer<canvas::DuderevCanvas>& log,
                        const CompileOutcome& outcome);
    void _start_mute_poll();
    QTimer* _mute_poll_timer = nullptr;
};

}  // namespace duderev::faces
