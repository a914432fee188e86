/*
 * Turns script text into controls and an engine compile, and reports the outcome on the face. An
 * edit is parsed on the UI thread, its controls are rebuilt, and its payload is sent after a short
 * delay; the compile runs on a worker and _apply_compile handles the result. The epoch drops edits
 * that were overtaken, and the last accepted payload lets an unchanged script skip the engine.
 * Once a compile has succeeded, a timer asks the engine whether the script was muted.
 */
#include "dsp_script.h"

#include <QGraphicsScene>
#include <QPainter>
#include <QTimer>

#include <cstring>
#include <exception>
#include <memory>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/canvas/polyphony.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = duderev::node_constants;

namespace {

// A list as the compile line shows it: at most 200 characters.
QString cut_list(const QString& text) {
    // Counting code points rather than UTF-16 units keeps the cut from splitting a surrogate pair.
    // A text of 250 characters becomes its first 200 followed by "... (50 more chars)".
    const QList<uint> chars = text.toUcs4();
    if (chars.size() <= 200) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), 200) +
           QStringLiteral("... (%1 more chars)").arg(chars.size() - 200);
}

qsizetype char_count(const QString& text) { return text.toUcs4().size(); }

}  // namespace

const QString& ScriptNode::default_script() {
    static const QString text = QStringLiteral(
        "@config\n"
        "// Leave \"poly\" out and the module adapts to its sources: it runs\n"
        "// polyphonic when a polyphonic source feeds it.\n"
        "// poly = false; forces strict mono and stops polyphony downstream.\n"
        "// poly = true; is accepted but changes nothing.\n"
        "anchor = false;\n"
        "tail = false;\n"
        "passive = false;\n"
        "\n"
        "// @param knob [var_name] [label] [default] [min] [max]\n"
        "@param knob gain \"Gain\" 0.5 0.0 2.0\n"
        "\n"
        "@memory\n"
        "// State kept from sample to sample\n"
        "var my_state := 0.0;\n"
        "// array delay_line[44100];\n"
        "\n"
        "@process\n"
        "// Inputs: in1, in2 (audio), cv1, cv2 (control)\n"
        "// Outputs: out1, out2 (audio), out_cv1, out_cv2 (control)\n"
        "// Globals: sr (sample rate), dt (1 / sr), v (voice), pi\n"
        "// Transport: beat, playing\n"
        "\n"
        "out1 := in1 * gain;\n"
        "out2 := in2 * gain;\n");
    return text;
}

ScriptNode::ScriptNode(const QString& name, std::optional<nodes::PortList> inlets,
                       std::optional<nodes::PortList> outlets, std::vector<nodes::ParamEntry> params,
                       const catalogue::Blueprint* blueprint, QHash<int, double> saved_values)
    : ScriptModuleNode(name, std::move(inlets), std::move(outlets), nodes::DSP_SCRIPT_TYPE, std::move(params),
                       blueprint, std::move(saved_values)) {
    port_column_floor = true;
    // The params argument was moved into the base class above, so the member has to be read here.
    const QString code = initial_code(this->params, default_script());
    install_editor(CodeEditorStyle::dsp(), code);
    compile_script(code);
}

void ScriptNode::compile_script(const QString& code, bool force_sync, QObject* main_app) {
    QHash<int, double> old_values;
    const int epoch = begin_compile(code, &old_values);
    const DspScriptParse parsed = parse_dsp_script(code);

    // Only an explicit false sets the override; true and an absent setting both leave it empty.
    if (parsed.payload.poly == false) _script_poly_override = false;
    else _script_poly_override.reset();
    // Setting an invalid QVariant removes the dynamic property, so a reader sees no override
    // rather than a stale false.
    setProperty(canvas::SCRIPT_POLY_OVERRIDE_PROPERTY,
                _script_poly_override ? QVariant(false) : QVariant());

    // This runs before the error check, so the controls follow the text even when the script is
    // then rejected.
    rebuild_controls(parsed.controls, old_values);

    canvas::DuderevCanvas* view = first_view();
    for (const QString& w : parsed.warnings)
        emit_log(view, QStringLiteral("Script Warning in node [%1]: %2").arg(name, w), QStringLiteral("WARNING"));
    // A script with parse errors stops here: nothing is sent, and the last accepted payload stays
    // recorded.
    if (!parsed.errors.isEmpty()) {
        set_error(true);
        for (const QString& e : parsed.errors)
            emit_log(view, QStringLiteral("Script Error in node [%1]: %2").arg(name, e), QStringLiteral("ERROR"));
        return;
    }
    // An equal payload means the engine already accepted this script, so an edit that leaves the
    // payload unchanged costs no compile. A forced compile skips this test.
    if (!force_sync && _last_compile_signature == parsed.payload) return;
    if (force_sync) {
        _send(parsed.payload, main_app);
        return;
    }
    // Several edits within 150 ms lead to one send: each timer compares its captured epoch with
    // the current one, and an older one does nothing. Passing `this` as context cancels the timer
    // if the node is deleted.
    QTimer::singleShot(150, this, [this, epoch, payload = parsed.payload] {
        if (epoch == _compile_epoch) _send(payload, nullptr);
    });
    // The broadcast waits for the next turn of the event loop, after this call has finished.
    if (view) {
        QPointer<canvas::DuderevCanvas> queued(view);
        QTimer::singleShot(0, view, [queued] {
            if (queued) queued->broadcast_graph();
        });
    }
}

void ScriptNode::_send(const ScriptPayload& p, QObject* main_app) {
    // The newest text compiles once the running compile has returned.
    QPointer<QObject> app(main_app);
    // The deferred call may run much later, so it owns a copy of the payload and holds the
    // application through a QPointer, which becomes null if that object is destroyed.
    if (defer_while_compiling([this, p, app] { _start_compile(p, app); })) return;
    _start_compile(p, main_app);
}

void ScriptNode::_start_compile(const ScriptPayload& p, QObject* main_app) {
    const std::optional<SendTarget> target = send_target(main_app);
    if (!target) return;
    EngineLibrary& lib = *target->lib;
    emit_log(target->log,
             QStringLiteral("[%1] compiling: mem=%2 | macros=%3 | init_len=%4 | proc_len=%5 | "
                            "flags=anchor:%6 tail:%7 passive:%8")
                 .arg(name, cut_list(p.mem_csv), cut_list(p.macro_csv), QString::number(char_count(p.init_code)),
                      QString::number(char_count(p.proc_code)), QString::number(int(p.anchor)),
                      QString::number(int(p.tail)), QString::number(int(p.passive))),
             QStringLiteral("DEBUG"));
    // The flags go in before the compile. A library without this function skips the step, and an
    // exception is only logged, so the compile still follows.
    if (lib.engine_set_node_flags) {
        try {
            lib.engine_set_node_flags(node_id, p.anchor ? 1 : 0, p.tail ? 1 : 0, p.passive ? 1 : 0);
        } catch (const std::exception& error) {
            emit_log(target->log,
                     QStringLiteral("[%1] engine_set_node_flags raised %2: %3")
                         .arg(name, QStringLiteral("exception"), QString::fromUtf8(error.what())),
                     QStringLiteral("WARNING"));
        }
    }
    if (!lib.engine_compile_script) return;

    // The worker gets copies only: the function (the library is never
    // closed), the node id and the texts. The engine keeps a removed node
    // alive while its compile runs; a face deleted meanwhile drops the result.
    struct Job {
        decltype(lib.engine_compile_script) compile;
        int node;
        QByteArray mem, macros, init, proc;
        CompileOutcome outcome;
    };
    // The worker and the result callback share ownership of the job, so the byte arrays outlive
    // the raw pointers passed to the engine, and the outcome is still there when the callback
    // reads it.
    auto job = std::make_shared<Job>(Job{lib.engine_compile_script, node_id, p.mem_csv.toUtf8(), p.macro_csv.toUtf8(),
                                         p.init_code.toUtf8(), p.proc_code.toUtf8(), {}});
    run_compile_off_thread(
        [job] {
            char buffer[256];
            // Zeroing gives the buffer defined, empty content in case the engine reports failure
            // without writing a message.
            std::memset(buffer, 0, sizeof buffer);
            try {
                job->outcome.result = job->compile(job->node, job->mem.constData(), job->macros.constData(),
                                                   job->init.constData(), job->proc.constData(), buffer,
                                                   int(sizeof buffer));
                if (job->outcome.result != 1) job->outcome.message = buffer_text(buffer, sizeof buffer);
            } catch (const std::exception& error) {
                job->outcome.raised = QString::fromUtf8(error.what());
                // _apply_compile recognises an exception by a non-empty `raised`, so an exception
                // with no text needs a placeholder; otherwise it would be taken for an ordinary
                // failure.
                if (job->outcome.raised.isEmpty()) job->outcome.raised = QStringLiteral("?");
            } catch (...) {
                job->outcome.raised = QStringLiteral("unknown error");
            }
        },
        [this, job, p, log = target->log] { _apply_compile(p, log, job->outcome); });
}

void ScriptNode::_apply_compile(const ScriptPayload& p, const QPointer<canvas::DuderevCanvas>& log,
                                const CompileOutcome& outcome) {
    if (!outcome.raised.isEmpty()) {
        set_error(true);
        emit_log(log,
                 QStringLiteral("[%1] engine_compile_script raised %2: %3")
                     .arg(name, QStringLiteral("exception"), outcome.raised),
                 QStringLiteral("ERROR"));
    } else if (outcome.result == 1) {
        has_error = false;
        // The poll reports only changes of state. Without this reset, a script muted again for the
        // same reason would match the old value and go unreported.
        _mute_state = 0;
        mute_notice.clear();
        setToolTip(QString());
        // The payload is recorded only on success, so a failed script can be sent again with the
        // same text.
        _last_compile_signature = p;
        _start_mute_poll();
        emit_log(log, QStringLiteral("Script compiled & deployed successfully to node [%1].").arg(name),
                 QStringLiteral("INFO"));
    } else {
        has_error = true;
        emit_log(log, QStringLiteral("Script Error in node [%1]: %2").arg(name, outcome.message),
                 QStringLiteral("ERROR"));
    }
}

void ScriptNode::_start_mute_poll() {
    // Later successful compiles keep the running timer. Leaving the scene clears the pointer, and
    // the next success then creates a new timer.
    if (_mute_poll_timer) return;
    _mute_poll_timer = new QTimer(this);
    _mute_poll_timer->setInterval(250);
    connect(_mute_poll_timer, &QTimer::timeout, this, [this] { _poll_mute_state(); });
    _mute_poll_timer->start();
}

void ScriptNode::_poll_mute_state() {
    canvas::DuderevCanvas* view = first_view();
    if (!view || !view->main_app) return;
    EngineLibrary* lib = view->main_app->engine_lib();
    if (!lib || !lib->engine_script_mute_state) return;
    const int state = lib->engine_script_mute_state(node_id);
    // A negative answer is ignored, and an unchanged state returns early, so a mute is logged once
    // and not every 250 ms.
    if (state < 0 || state == _mute_state) return;
    _mute_state = state;
    if (state == 1) {
        mute_notice = QStringLiteral("Muted: the script exceeded its time budget; recompile to play again");
    } else if (state == 2) {
        mute_notice = QStringLiteral(
            "Muted: all scripts together exceeded the block's time budget; recompile to play again");
    } else {
        mute_notice.clear();
    }
    // A return to 0 clears the notice and the tooltip but leaves the error mark as it is.
    if (state != 0) {
        emit_log(view, QStringLiteral("[%1] %2").arg(name, mute_notice), QStringLiteral("WARNING"));
        set_error(true);
    }
    setToolTip(mute_notice);
    update();
}

void ScriptNode::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) {
    ScriptModuleNode::paint(painter, option, widget);
    if (compile_running()) paint_compiling_band(painter);
    else if (!mute_notice.isEmpty()) paint_notice_band(painter, mute_notice, QColor(255, 120, 100));
}

QVariant ScriptNode::itemChange(GraphicsItemChange change, const QVariant& value) {
    // A null scene means the item is being removed, so polling stops. The pointer is cleared at
    // once because deleteLater() only destroys the timer from the event loop.
    if (change == ItemSceneChange && !value.value<QGraphicsScene*>() && _mute_poll_timer) {
        _mute_poll_timer->stop();
        _mute_poll_timer->deleteLater();
        _mute_poll_timer = nullptr;
    }
    return ScriptModuleNode::itemChange(change, value);
}

}  // namespace duderev::faces
