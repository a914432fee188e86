// Face-control changes reach the engine at once, without waiting for the next
// graph publication; modules that drive outside resources have their own rules.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>
#include <QVariantList>

#include <algorithm>
#include <future>
#include <iterator>
#include <mutex>
#include <string>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/faces/midi_ui.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/face_lookup.h"
#include "tools/generator_tovra_duderev/main/midi_port_watch.h"
#include "tools/generator_tovra_duderev/main/module_types.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/node_types.h"
#include "tools/tool_context.h"

namespace duderev {

namespace {

using Json = nlohmann::ordered_json;
using namespace module_types;
using namespace face_lookup;

constexpr int kTovraWavetable = 204;
constexpr int kDelayMultimode = 77;
constexpr int kDualDelay = 259;

// The fallback covers both a missing control and a value that does not convert to a number.
double control_number(const faces::FaceControl* control, double fallback) {
    if (!control) return fallback;
    bool ok = false;
    const double value = control->current_value().toDouble(&ok);
    return ok ? value : fallback;
}

// The face as the feed workers take it: one {val, engine_idx} per control.
Json face_entries(const nodes::ModuleNode* node) {
    // Null controls and icons get no entry and do not advance the position, so the position handed
    // to engine_index_of counts real controls only.
    Json entries = Json::array();
    if (!node) return entries;
    int position = 0;
    for (faces::FaceControl* control : node->knobs) {
        if (!control || control->is_icon()) continue;
        const QVariant value = control->current_value();
        Json entry = Json::object();
        // Text stays text; the market feed's reader passes over entries that are not numbers or
        // booleans.
        if (value.typeId() == QMetaType::QString)
            entry["val"] = utf8(value.toString());
        else
            entry["val"] = value.toDouble();
        entry["engine_idx"] = engine_index_of(control, position);
        entries.push_back(std::move(entry));
        ++position;
    }
    return entries;
}

// Builds the path of the radio server program in the engine's resource folder; whether the program
// exists there is not checked.
QString radio_server_path(ToolContext* context) {
#ifdef Q_OS_WIN
    const QString program = QStringLiteral("rtl_tcp.exe");
#else
    const QString program = QStringLiteral("rtl_tcp");
#endif
    return QDir(context->resource_path(QString::fromUtf8(ASSET_ENGINE_CORE))).filePath(program);
}

}  // namespace

// Makes the folder on demand, so recording and wavetable export can ask for it at any time. If the
// platform names no documents folder, "Documents" under the home directory is used.
QString GeneratorTovraDuderevTool::_recordings_dir() {
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty()) documents = QDir::home().filePath(QStringLiteral("Documents"));
    const QString dir =
        QDir(QDir(documents).filePath(node_constants::text("APP_NAME"))).filePath(QStringLiteral("Recordings"));
    QDir().mkpath(dir);
    return dir;
}

int GeneratorTovraDuderevTool::_engine_index_of(int node_id, int p_idx) const {
    return engine_index_of(control_at(live_node(canvas, node_id), p_idx), p_idx);
}

// Sends one control's value to the engine, by the rules of its module type. The special types
// handle their case and return; the rest fall through to the plain send at the end, as does a node
// that is not found, whose type is 0. _active_cpp_params records what the engine was last told, so
// any path that changes an engine value has to keep it in step.
void GeneratorTovraDuderevTool::_sync_cpp_param(int node_id, int p_idx, double value) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib || !lib->engine_set_param) return;
    nodes::ModuleNode* node = live_node(canvas, node_id);
    const int type = node ? node->cpp_type : 0;
    const int eidx = engine_index_of(control_at(node, p_idx), p_idx);
    const ParamKey key{node_id, eidx};
    const float fvalue = float(value);
    // Sends the value and records it together, so that the record cannot lag behind the engine.
    auto send = [&] {
        lib->engine_set_param(node_id, eidx, fvalue);
        _active_cpp_params[key] = fvalue;
    };

    if (type == kMarketTicker) {
        try {
            // The feed gets the whole face, not the one control that changed, because it needs a
            // complete set of settings and finds the differences itself.
            _sync_market_ticker(node_id, face_entries(node));
        } catch (...) {
        }
        // Indices 0 to 6, from Connect to Window, are not sent as engine parameters here. Bipolar,
        // at 7, goes to both the feed and the engine, and a value equal to the recorded one is not
        // sent twice.
        if (eidx >= 7) {
            auto cached = _active_cpp_params.find(key);
            if (cached == _active_cpp_params.end() || cached->second != fvalue) send();
        }
        return;
    }

    if (type == kAudioStreamIn) {
        // Power has a call of its own and is never sent as an ordinary parameter, even when that
        // call is absent from the library.
        if (eidx == 0 && lib->engine_stream_set_power) {
            const bool on = value > 0.5;
            // The address goes first, so that the stream starts with the text now on the face.
            // Switching off needs no address, and an empty one is not sent.
            if (on && lib->engine_set_param_string) {
                faces::FaceControl* url = control_for_engine_index(node, 1);
                const QString text = url ? url->current_value().toString() : QString();
                if (!text.isEmpty()) lib->engine_set_param_string(node_id, 1, utf8(text).c_str());
            }
            lib->engine_stream_set_power(node_id, on ? 1 : 0);
        } else if (eidx != 0) {
            lib->engine_set_param(node_id, eidx, fvalue);
        }
        _active_cpp_params[key] = fvalue;
        return;
    }

    if (type == kAudioRecording) {
        if (eidx == 0 && lib->engine_recording_set_record) {
            const bool arm = value > 0.5;
            // Folder and base name are set before arming, because a take may start as soon as the
            // module is armed. Disarming leaves them alone.
            if (arm && lib->engine_recording_set_target) {
                // The base name loses just its last suffix: "Set.v2.json" gives "Set.v2". A patch
                // that was never saved records as "Untitled".
                const QString base = _current_file_path.isEmpty()
                                         ? QStringLiteral("Untitled")
                                         : QFileInfo(_current_file_path).completeBaseName();
                lib->engine_recording_set_target(node_id, utf8(_recordings_dir()).c_str(), utf8(base).c_str());
            }
            const int result = lib->engine_recording_set_record(node_id, arm ? 1 : 0);
            // The engine answers -2 when it refuses to arm in DAW-bridge mode, and 0 on success.
            if (result == -2) {
                context->log(QStringLiteral("Audio Recording [%1]: standalone only — arming is refused while "
                                            "DAW-bridge mode is active.")
                                 .arg(node_id),
                             QStringLiteral("WARN"));
            } else if (result == 0 && arm) {
                // Mode and levels are read from the face for the log line alone; nothing is sent
                // here. A mode other than 0 or 2 is armed without a message.
                const int mode = int(control_number(control_for_engine_index(node, 2), 0.0));
                const double rec_db = control_number(control_for_engine_index(node, 4), -40.0);
                const double stop_db = control_number(control_for_engine_index(node, 5), -50.0);
                if (mode == 0)
                    context->log(QStringLiteral("Audio Recording [%1]: armed - Auto (take starts at >= %2 dB; ends "
                                                "after 1 s below %3 dB).")
                                     .arg(node_id)
                                     .arg(rec_db, 0, 'f', 1)
                                     .arg(stop_db, 0, 'f', 1),
                                 QStringLiteral("INFO"));
                else if (mode == 2)
                    context->log(QStringLiteral("Audio Recording [%1]: armed - Gate (a gate starts the take; it ends "
                                                "after 1 s of quiet following gate-fall).")
                                     .arg(node_id),
                                 QStringLiteral("INFO"));
            } else if (result == 0) {
                context->log(QStringLiteral("Audio Recording [%1]: disarmed.").arg(node_id), QStringLiteral("INFO"));
            }
        } else if (eidx != 0) {
            lib->engine_set_param(node_id, eidx, fvalue);
        }
        _active_cpp_params[key] = fvalue;
        return;
    }

    if (type == kTovraWavetable) {
        // Index 22 is a button, not a stored value: a value above 0.5 exports, the release is
        // ignored, and neither reaches the engine as a parameter or enters the record.
        if (eidx == 22) {
            if (!lib->engine_tlwt_export || value <= 0.5) return;
            // Milliseconds keep the names of two quick exports apart, and dots stand in for
            // colons, which Windows does not allow in file names.
            const QString stamp =
                QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss.zzz"));
            const QString fname = QStringLiteral("Tovra Wavetable Export %1.wav").arg(stamp);
            const QString full = QDir(_recordings_dir()).filePath(fname);
            const int rc = lib->engine_tlwt_export(node_id, utf8(full).c_str());
            if (rc == 0)
                context->log(QStringLiteral("Tovra Wavetable [%1]: wavetable exported to %2").arg(node_id).arg(fname),
                             QStringLiteral("INFO"));
            else
                context->log(QStringLiteral("Tovra Wavetable [%1]: WAV export failed (code %2).").arg(node_id).arg(rc),
                             QStringLiteral("WARN"));
            return;
        }
        send();
        return;
    }

    // Only the power switch is special here; the radio's other controls take the plain path at the
    // end.
    if (type == kRtlSdrRadio && eidx == 0) {
        const bool on = value > 0.5;
        if (on && !_is_playing) {
            context->log(QStringLiteral("Turn on the audio engine before powering on the RTL-SDR Radio."),
                         QStringLiteral("WARN"));
            // The refused switch is set back on the face and recorded as 0, so that face, record
            // and engine agree that the radio is off.
            if (faces::FaceControl* power = control_at(node, p_idx)) power->update_value_external(0.0);
            _active_cpp_params[key] = 0.0f;
            return;
        }
        if (lib->engine_rtl_set_power) {
            // The path of the server program travels as the string of index 0, and has to arrive
            // before the power call that needs it.
            if (on && lib->engine_set_param_string)
                lib->engine_set_param_string(node_id, 0, utf8(radio_server_path(context)).c_str());
            lib->engine_rtl_set_power(node_id, on ? 1 : 0);
        }
        _active_cpp_params[key] = fvalue;
        return;
    }

    // Unlike the market ticker this does not return: the clock's feed is updated first, and the
    // value then goes to the engine as well.
    if (type == kWorldClock) {
        try {
            _sync_world_clock(node_id, face_entries(node));
        } catch (...) {
        }
    }

    send();
    if (value <= 0.5) {
        // These switches rewrite a partner slot inside the engine.
        int partner = -1;
        if (type == kDelayMultimode && eidx == 12) partner = 3;
        if (type == kDualDelay && eidx == 3) partner = 1;
        if (type == kDualDelay && eidx == 6) partner = 4;
        // The recorded partner value no longer says what the engine holds, so it is forgotten.
        // Switching off index 12 of type 77, for instance, drops the record of slot 3, and a later
        // comparison cannot mistake the old value for the current one.
        if (partner >= 0) _active_cpp_params.erase({node_id, partner});
    }
    // Called after the send, so that the OSC module is synced with the new value in place.
    if (is_osc_type(type) && lib->engine_osc_sync) lib->engine_osc_sync(node_id);
}

// Handles text controls in two independent parts: a label that describes a capsule refreshes that
// capsule, which works without an engine, and then the text goes to the engine by the rules of the
// module type.
void GeneratorTovraDuderevTool::_on_text_parameter_changed(int node_id, int p_idx, const QString& text) {
    nodes::ModuleNode* node = live_node(canvas, node_id);
    if (node && node->cpp_type == nodes::TEXT_LABEL_TYPE && node->name == nodes::CAPSULE_DESCRIPTION_NAME) {
        try {
            // The label counts as a description when it lies inside a capsule's own scene and that
            // scene still has an owner; a failure here must not keep the text from the engine.
            if (auto* scene = qobject_cast<nodes::CapsuleScene*>(node->scene()))
                if (scene->owner_capsule && canvas) canvas->_refresh_capsule_description(scene->owner_capsule);
        } catch (...) {
        }
    }

    EngineLibrary* lib = engine_lib.get();
    if (!lib || !lib->engine_set_param_string) return;
    const int type = node ? node->cpp_type : 0;
    const int eidx = engine_index_of(control_at(node, p_idx), p_idx);

    if (type == kRtlSdrRadio && eidx == 6) {
        // Frequency text, unit separator, Radio Mode label.
        const int sep = text.indexOf(_RTL_PRESET_SEP);
        // With the separator at position 5, the first five characters are the frequency and
        // everything from position 6 on is the mode. Without a separator the whole text is the
        // frequency and the mode stays as it is.
        const QString mode = sep >= 0 ? text.mid(sep + 1).trimmed() : QString();
        // A frequency that cannot be read is left alone, and the mode is still applied.
        if (const auto hz = _parse_frequency_hz(sep >= 0 ? text.left(sep) : text))
            _apply_rtl_frequency(node, node_id, double(*hz));
        if (!mode.isEmpty()) {
            if (auto* combo = dynamic_cast<faces::NodeCombo*>(control_for_engine_index(node, 9))) {
                for (int i = 0; i < combo->options.size(); ++i) {
                    // Matches without regard to case or surrounding spaces, and the first match
                    // wins. A label the list does not have changes nothing.
                    if (combo->options[i].trimmed().compare(mode, Qt::CaseInsensitive) != 0) continue;
                    if (int(combo->value) != i) {
                        combo->update_value_external(double(i));
                        if (lib->engine_set_param) {
                            // The new mode is sent and recorded here directly, so the engine gets
                            // it without depending on the control to report a change made from
                            // outside.
                            lib->engine_set_param(node_id, 9, float(i));
                            _active_cpp_params[{node_id, 9}] = float(i);
                        }
                    }
                    break;
                }
            }
        }
        // The preset text itself is neither sent nor recorded; only its effects are.
        return;
    }
    if (type == kRtlSdrRadio && eidx == 7) {
        // Text that does not parse as a frequency is ignored and the radio stays tuned. The
        // control's own index goes along, unlike in the preset case.
        if (const auto hz = _parse_frequency_hz(text)) _apply_rtl_frequency(node, node_id, double(*hz), p_idx);
        return;
    }

    const std::string encoded = utf8(text);
    lib->engine_set_param_string(node_id, eidx, encoded.c_str());
    // Recorded so that a later graph sync (an undo back to an older text)
    // sees the difference and sends that text again.
    _active_cpp_param_strings[{node_id, eidx}] = encoded;

    if (is_osc_type(type) && lib->engine_osc_sync) lib->engine_osc_sync(node_id);

    if (type == kAudioStreamIn && eidx == 1 && lib->engine_stream_set_power) {
        // A new address for a running stream takes effect by switching it off and on again, after
        // the text was sent above. A stream that is off stays off and uses the address when it is
        // next powered.
        if (control_number(control_for_engine_index(node, 0), 0.0) > 0.5) {
            lib->engine_stream_set_power(node_id, 0);
            lib->engine_stream_set_power(node_id, 1);
        }
    }
}

// ---- MIDI ports

namespace {

// The engine's port lists are rebuilt by every count call: one caller at a
// time, whether the UI thread or the port watch's worker.
std::mutex g_midi_ports_lock;

// Takes the port lock itself, so the caller must not hold it: std::mutex is not recursive, and
// locking it twice on one thread would hang. An absent name function gives an empty string.
QString midi_port_name(void (*name)(int, char*, int), int port_idx) {
    if (!name) return QString();
    const std::lock_guard<std::mutex> held(g_midi_ports_lock);
    char buffer[ENGINE_NAME_BUFFER] = {};
    name(port_idx, buffer, ENGINE_NAME_BUFFER);
    return engine_text(buffer, ENGINE_NAME_BUFFER);
}

}  // namespace

// Routes a node to an input port, or releases it with a negative index. Only a failed opening is
// reported; the result of a release is not looked at.
void GeneratorTovraDuderevTool::_sync_midi_port(int node_id, int port_idx) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib || !lib->engine_set_node_midi_port) return;
    // Opening a device can take tens of milliseconds: a load turns the loop meanwhile.
    int result = 0;
    // The lock ends with the lambda, which lets midi_port_name take it again for the warning. The
    // result is written through a reference to a local, so the routing must be finished by the
    // time beside_the_build returns.
    const auto route = [&] {
        const std::lock_guard<std::mutex> held(g_midi_ports_lock);
        result = lib->engine_set_node_midi_port(node_id, port_idx);
    };
    if (canvas) canvas->beside_the_build(route);
    else route();
    if (result != 0 || port_idx < 0) return;
    const QString name = midi_port_name(lib->engine_get_midi_input_name, port_idx);
    // A port without a readable name is shown by its index, as in "device 3".
    const QString shown = name.isEmpty() ? QStringLiteral("device %1").arg(port_idx) : QStringLiteral("'%1'").arg(name);
    context->log(QStringLiteral("MIDI input %1 could not be opened (busy or claimed by another app). Re-pick the "
                                "device on the module to retry.")
                     .arg(shown),
                 QStringLiteral("WARN"));
}

// The output counterpart of _sync_midi_port, with the same steps. It takes the same lock, so input
// routing, output routing and listings all exclude one another.
void GeneratorTovraDuderevTool::_sync_midi_output_port(int node_id, int port_idx) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib || !lib->engine_set_node_midi_output_port) return;
    int result = 0;
    const auto route = [&] {
        const std::lock_guard<std::mutex> held(g_midi_ports_lock);
        result = lib->engine_set_node_midi_output_port(node_id, port_idx);
    };
    if (canvas) canvas->beside_the_build(route);
    else route();
    if (result != 0 || port_idx < 0) return;
    const QString name =
        midi_port_name(lib->engine_get_midi_output_name, port_idx);
    const QString shown = name.isEmpty() ? QStringLiteral("device %1").arg(port_idx) : QStringLiteral("'%1'").arg(name);
    context->log(QStringLiteral("MIDI output %1 could not be opened (busy or claimed by another app). Re-pick the "
                                "device on the module to retry.")
                     .arg(shown),
                 QStringLiteral("WARN"));
}

namespace {

// (index, name) pairs of the engine's current devices, empty names left out.
QVariantList list_midi_ports(int (*count)(), void (*name)(int, char*, int)) {
    QVariantList ports;
    // The caller holds the port lock across this call and the loop below; another count in between
    // would rebuild the list, and the indices could then name other devices.
    const int n = count();
    char buffer[ENGINE_NAME_BUFFER];
    for (int i = 0; i < n; ++i) {
        // Cleared for each device, so that a call that writes nothing leaves an empty name and not
        // the previous device's.
        std::fill(std::begin(buffer), std::end(buffer), '\0');
        name(i, buffer, ENGINE_NAME_BUFFER);
        const QString text = engine_text(buffer, ENGINE_NAME_BUFFER);
        // The engine's index is kept, not the place in the result: if device 1 has no name, the
        // pairs carry 0 and 2.
        if (!text.isEmpty()) ports.push_back(QVariantList{i, text});
    }
    return ports;
}

void hand_ports_to_picker(QObject* picker, const QVariantList& ports) {
    if (!picker) return;
    // Objects that do not offer this method are passed over, so any QObject may be handed in.
    if (picker->metaObject()->indexOfMethod("populate_ports(QVariantList)") < 0) return;
    // Direct, so the picker is already filled when this returns; the refresh handlers reopen the
    // port right after and read the picker's new value.
    QMetaObject::invokeMethod(picker, "populate_ports", Qt::DirectConnection, Q_ARG(QVariantList, ports));
}

}  // namespace

void GeneratorTovraDuderevTool::_handle_midi_refresh(int node_id, QObject* picker) {
    (void)node_id;
    // No result means the listing failed or the engine lacks the functions; the picker then keeps
    // its present entries instead of being emptied.
    const auto ports = _midi_port_list(false);
    if (!ports) return;
    try {
        // Filling comes before reopening, because reopen checks the picker's value and absent mark
        // and routes to that value.
        hand_ports_to_picker(picker, *ports);
        _reopen_after_rescan(picker);
    } catch (const std::exception& e) {
        context->log(QStringLiteral("MIDI device refresh failed: %1").arg(QString::fromUtf8(e.what())),
                     QStringLiteral("WARN"));
    }
}

// Does for output ports what _handle_midi_refresh does for inputs, with its own wording in the
// log.
void GeneratorTovraDuderevTool::_handle_midi_output_refresh(int node_id, QObject* picker) {
    (void)node_id;
    const auto ports = _midi_port_list(true);
    if (!ports) return;
    try {
        hand_ports_to_picker(picker, *ports);
        _reopen_after_rescan(picker);
    } catch (const std::exception& e) {
        context->log(QStringLiteral("MIDI output device refresh failed: %1").arg(QString::fromUtf8(e.what())),
                     QStringLiteral("WARN"));
    }
}

void GeneratorTovraDuderevTool::_reopen_after_rescan(QObject* picker) {
    // Only a click on "↻": a load's refresh is followed by its own reassert.
    auto* midi = qobject_cast<faces::NodeMidiPicker*>(picker);
    if (midi && midi->rescan_asked && midi_port_watch) midi_port_watch->reopen(midi);
}

// No value means that the ports could not be listed, which is different from an empty list: the
// port watch reads an empty list as every named port being gone. Static and limited to the library
// pointer and the lock, so it can run off the UI thread.
std::optional<QVariantList> GeneratorTovraDuderevTool::_list_midi_ports(const EngineLibrary* lib, bool output) {
    if (!lib) return std::nullopt;
    auto count = output ? lib->engine_get_midi_output_count : lib->engine_get_midi_input_count;
    auto name = output ? lib->engine_get_midi_output_name : lib->engine_get_midi_input_name;
    if (!count || !name) return std::nullopt;
    const std::lock_guard<std::mutex> held(g_midi_ports_lock);
    return list_midi_ports(count, name);
}

// The async policy forces a separate thread instead of a call put off until get. The library must
// outlive the returned future, and anything the listing throws is stored and comes out at get.
std::future<std::optional<QVariantList>> GeneratorTovraDuderevTool::_list_midi_ports_apart(const EngineLibrary* lib,
                                                                                          bool output) {
    return std::async(std::launch::async, [lib, output] { return _list_midi_ports(lib, output); });
}

// The direct listing for the UI thread. An exception is logged and turned into an empty optional,
// so callers have a single test for failure.
std::optional<QVariantList> GeneratorTovraDuderevTool::_midi_port_list(bool output) {
    try {
        return _list_midi_ports(engine_lib.get(), output);
    } catch (const std::exception& e) {
        context->log(QStringLiteral("%1 refresh failed: %2")
                         .arg(output ? QStringLiteral("MIDI output device") : QStringLiteral("MIDI device"),
                              QString::fromUtf8(e.what())),
                     QStringLiteral("WARN"));
        return std::nullopt;
    }
}

// Fills the picker and does no more: unlike the refresh handlers, it never reopens the port.
void GeneratorTovraDuderevTool::_populate_midi_picker(QObject* picker, const QVariantList& ports) {
    hand_ports_to_picker(picker, ports);
}

}  // namespace duderev
