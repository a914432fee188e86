/*
 * Drives the audio engine library: it opens and closes the output stream, passes on transport and
 * note input, and hands over between the tool's own audio device and a DAW. The power button leads
 * through `_toggle_engine` to `_start_audio` or `_stop_audio`; while a DAW is connected it
 * switches engine power and leaves the device alone. `_check_watchdog` has to be called
 * repeatedly, since it detects the DAW by comparing the engine's heartbeat with the value from the
 * previous call. The playing, DAW and watchdog flags live on the tool object, and the engine
 * pointer and its function pointers are tested before use because either can be absent.
 */
#include "tools/generator_tovra_duderev/main/tool_audio.h"

#include <QGraphicsScene>
#include <QPushButton>
#include <QTimer>

#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "settings/overlay_prompt.h"
#include "settings/render.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/module_types.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev {

namespace {


// Sets `_is_loading` and `_block_history` for its lifetime and puts back
// what they were, also when the work throws.
class QuietEdit {
public:
    explicit QuietEdit(GeneratorTovraDuderevTool& tool)
        : tool_(tool), loading_(tool._is_loading), blocked_(tool._block_history) {
        // The old values were read in the initializer list, before this overwrite. That makes
        // nesting work: an inner QuietEdit saves true and puts back true, so the outer one stays
        // in force until it ends.
        tool_._is_loading = true;
        tool_._block_history = true;
    }
    ~QuietEdit() {
        tool_._is_loading = loading_;
        tool_._block_history = blocked_;
    }
    // A copy would restore the flags a second time, at the end of its own lifetime, and could undo
    // a later change.
    QuietEdit(const QuietEdit&) = delete;
    QuietEdit& operator=(const QuietEdit&) = delete;

private:
    GeneratorTovraDuderevTool& tool_;
    bool loading_;
    bool blocked_;
};

// Every module of the patch, capsule interiors included.
std::vector<nodes::ModuleNode*> all_modules(const canvas::DuderevCanvas* view) {
    std::vector<nodes::ModuleNode*> modules;
    // Without a view or root scene the result is an empty list, so callers can loop over it
    // unchecked.
    if (!view || !view->root_scene) return modules;
    for (QGraphicsItem* item : view->_get_all_items(view->root_scene)) {
        // The type test is what makes the static_cast valid, as the scene holds other kinds of
        // items too.
        if (item && item->type() == nodes::ModuleNode::Type) modules.push_back(static_cast<nodes::ModuleNode*>(item));
    }
    return modules;
}

// Returns the first non-icon control bound to the given engine index, or null if there is none.
// `node` itself must not be null.
faces::FaceControl* control_with_engine_index(const nodes::ModuleNode* node, int engine_index) {
    for (faces::FaceControl* control : node->knobs) {
        if (control && !control->is_icon() && control->engine_idx == engine_index) return control;
    }
    return nullptr;
}

// A whole number from a settings value: an integer, an integral float or a
// text that reads as one.
std::optional<long long> whole_number(const nlohmann::ordered_json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // An integral float such as 512.0 gives 512, while 256.5, infinity and NaN give no value.
        if (std::isfinite(d) && d == std::floor(d)) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (value.is_string()) {
        bool ok = false;
        const long long n = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) return n;
    }
    return std::nullopt;
}

}  // namespace

ToolAudio::ToolAudio(GeneratorTovraDuderevTool& tool) : QObject(&tool), tool_(tool) {}

// Fetched anew by each method and possibly null, in which case the methods still do the part of
// their work that needs no engine.
EngineLibrary* ToolAudio::lib() const { return tool_.engine_lib.get(); }

void ToolAudio::log(const QString& message, const QString& level) const {
    if (tool_.context) tool_.context->log(message, level);
}

// Reads the button, not `_is_playing`. The two differ in DAW mode, where the button can be on
// while the tool has no stream of its own open.
bool ToolAudio::engine_switched_on() const {
    return tool_.toolbar && tool_.toolbar->engine_btn && tool_.toolbar->engine_btn->isChecked();
}

// Returns the stored buffer size in frames, or 0 for "no usable setting", which `_start_audio`
// replaces with BUFFER_DEFAULT. A stored 512 or "512" gives 512; "abc", -1, 256.5 or a number
// beyond the int range gives 0.
int ToolAudio::_get_shell_buffer_size() const {
    try {
        if (!tool_.context) return 0;
        const auto value = tool_.context->get_setting("audio_buffer_size", nullptr);
        const auto frames = whole_number(value);
        if (!frames || *frames <= 0) return 0;
        return *frames > std::numeric_limits<int>::max() ? 0 : static_cast<int>(*frames);
    } catch (...) {
        return 0;
    }
}

// Switches the engine off if its button is on, then runs `work` in either case. The engine is not
// switched on again afterwards.
void ToolAudio::_with_engine_stopped(const std::function<void()>& work, const QString& label) {
    if (engine_switched_on()) {
        {
            // The assignment yields the member itself, so `flag` refers to
            // `stopping_for_new_patch_` and the destructor lowers it even if the stop throws.
            // While it is up, `_stop_audio` skips its closing broadcast of the graph. The inner
            // scope ends before `work` runs, so the flag is down again by then.
            struct Held {
                bool& flag;
                ~Held() { flag = false; }
            } held{stopping_for_new_patch_ = true};
            _toggle_engine(false);
        }
        log(QStringLiteral("Engine stopped for %1.").arg(label));
    }
    if (work) work();
}

void ToolAudio::_toggle_engine(bool on) {
    EngineLibrary* engine = lib();
    auto set_power = [engine](int value) {
        if (engine && engine->engine_set_power) engine->engine_set_power(value);
    };
    // In DAW mode the tool opens no device, so power is set directly and the start and stop paths
    // are bypassed. The panic call is made for both directions of the switch.
    if (tool_._daw_mode_active) {
        set_power(on ? 1 : 0);
        if (engine && engine->engine_panic) engine->engine_panic();
        if (tool_.toolbar) tool_.toolbar->set_engine_state(on);
        return;
    }
    if (on) {
        // Power goes on before the stream opens and is taken back if the start fails. The toolbar
        // shows the outcome of the start, not the requested state.
        set_power(1);
        const bool started = _start_audio();
        if (tool_.toolbar) tool_.toolbar->set_engine_state(started);
        if (!started) {
            set_power(0);
            _show_start_failure();
        }
        return;
    }
    set_power(0);
    _stop_audio();
    if (tool_.toolbar) tool_.toolbar->set_engine_state(false);
}

void ToolAudio::_transport_toggle(bool playing) {
    if (tool_.toolbar) tool_.toolbar->set_play_state(playing);
    EngineLibrary* engine = lib();
    if (engine && engine->engine_transport_play) engine->engine_transport_play(playing ? 1 : 0);
}

void ToolAudio::toggle_transport_from_shortcut() {
    if (!tool_.toolbar || !tool_.toolbar->play_btn || !tool_.toolbar->play_btn->isEnabled()) return;
    // The target is the opposite of the button's present state; `_transport_toggle` then updates
    // both the button and the engine.
    const bool playing = !tool_.toolbar->play_btn->isChecked();
    tool_.guarded([this, playing] { _transport_toggle(playing); }, QStringLiteral("_transport_toggle"))();
}

void ToolAudio::_transport_rewind() {
    EngineLibrary* engine = lib();
    if (engine && engine->engine_transport_rewind) engine->engine_transport_rewind();
}

// Broadcasts the graph with loading and history flags raised, so the tool sees this as neither a
// user edit nor an undo step.
void ToolAudio::quiet_broadcast() {
    if (!tool_.canvas) return;
    QuietEdit quiet(tool_);
    tool_.canvas->broadcast_graph();
}

// Logs and stores the reason for `_show_start_failure`, and returns false so that `_start_audio`
// can leave with a single return statement.
bool ToolAudio::_start_failed(const QString& title, const QString& text, const QString& level) {
    log(text, level);
    start_failure_title = title;
    start_failure_text = text;
    return false;
}

void ToolAudio::_show_start_failure() {
    // An empty text means the start gave no reason, so no prompt appears.
    if (start_failure_text.isEmpty() || tool_._shutting_down) return;
    auto* prompt = new OverlayPrompt(&tool_, tool_.canvas);
    prompt->show_prompt(start_failure_title, start_failure_text,
                        {{QStringLiteral("OK"), QStringLiteral("ok"), BUTTON_PRIMARY}}, [](const QString&) {}, {},
                        nullptr, QSize(560, 260));
}

// Opens the output stream on the stored device and returns whether it is running. The checks go
// from cheap to costly: engine, stored name, device list, then the opening itself. `_is_playing`
// turns true after the engine reports success, so a refused device leaves it false.
bool ToolAudio::_start_audio() {
    EngineLibrary* engine = lib();
    // Cleared before the first exit, so a reason from an earlier attempt can't be shown for this
    // one.
    start_failure_title.clear();
    start_failure_text.clear();
    if (tool_._is_playing) return false;
    if (!engine)
        return _start_failed(QStringLiteral("No Sound"),
                             QStringLiteral("The audio engine library is not loaded, so nothing can sound. "
                                            "Reinstall the program, then start it again."),
                             QStringLiteral("ERROR"));

    QString device_name;
    try {
        const auto stored = tool_.context ? tool_.context->get_setting("audio_device_name", nullptr)
                                          : nlohmann::ordered_json();
        if (stored.is_string()) device_name = QString::fromStdString(stored.get<std::string>());
    } catch (...) {
        device_name.clear();
    }
    // A stored entry containing "No output" counts as no device chosen and ends in the same
    // message as an empty name.
    if (device_name.contains(QStringLiteral("No output"))) device_name.clear();

    QStringList outputs;
    if (engine->engine_get_audio_output_count && engine->engine_get_audio_output_name) {
        try {
            const int count = engine->engine_get_audio_output_count();
            for (int i = 0; i < count; ++i) {
                char buffer[ENGINE_NAME_BUFFER] = {};
                engine->engine_get_audio_output_name(i, buffer, ENGINE_NAME_BUFFER);
                outputs << engine_text(buffer, ENGINE_NAME_BUFFER);
            }
        } catch (const std::exception& e) {
            log(QStringLiteral("Audio device enumeration failed: %1").arg(QString::fromUtf8(e.what())),
                QStringLiteral("WARN"));
        }
    }

    if (device_name.isEmpty())
        return _start_failed(QStringLiteral("No Audio Device"),
                             QStringLiteral("No audio device selected. Select an audio driver from the Audio menu."),
                             QStringLiteral("WARN"));
    // An empty list proves nothing about the device, since enumeration may be unsupported or have
    // failed. The check is skipped then and the engine decides when it opens the device.
    if (!outputs.isEmpty()) {
        bool listed = false;
        // A partial, case-sensitive match is enough: a stored "Speakers" is found in "Speakers
        // (USB)".
        for (const QString& name : outputs) listed = listed || name.contains(device_name);
        if (!listed) {
            try {
                // `context` can't be null here, because without it `device_name` would have stayed
                // empty and the method would have returned above. Forgetting the name makes the
                // next start ask for a device instead of looking for the missing one; a failure to
                // save is ignored, as the message below matters more.
                tool_.context->set_setting("audio_device_name", "");
                tool_.context->set_setting("audio_device_index", -1);
            } catch (...) {
            }
            return _start_failed(
                QStringLiteral("Audio Device Not Found"),
                QStringLiteral("Audio device '%1' is not available. Select an audio driver from the Audio menu.")
                    .arg(device_name),
                QStringLiteral("WARN"));
        }
    }

    try {
        int frames = _get_shell_buffer_size();
        if (frames == 0) frames = BUFFER_DEFAULT;
        const auto rates = node_constants::get("SAMPLE_RATE_VALS");
        const int index = tool_._current_sr_idx;
        // An index outside the rate table falls back to 44100 Hz.
        tool_._sr = (index >= 0 && index < int(rates.size())) ? rates[index].get<double>() : 44100.0;
        // Has to come before the engine call, because it may replace `_sr`, which is passed on
        // below.
        _follow_single_rate_device(device_name);
        if (!engine->engine_start_audio)
            return _start_failed(QStringLiteral("No Sound"),
                                 QStringLiteral("The audio engine library cannot start audio (it has no "
                                                "engine_start_audio). Reinstall the program, then start it again."),
                                 QStringLiteral("ERROR"));
        const int result =
            engine->engine_start_audio(device_name.toUtf8().constData(), static_cast<int>(tool_._sr), frames);
        // 1 is the sole success value; anything else is reported to the user as the error code.
        if (result != 1) {
            log(QStringLiteral("Audio start failed: engine hardware error code %1").arg(result),
                QStringLiteral("ERROR"));
            start_failure_title = QStringLiteral("Audio Device Failed To Open");
            start_failure_text =
                QStringLiteral("Audio device '%1' could not be opened (engine hardware error code %2). It may be in "
                               "use by another program or unplugged. Close the program that holds it, or select "
                               "another driver from the Audio menu, then press the power button again.")
                    .arg(device_name)
                    .arg(result);
            return false;
        }
        tool_._is_playing = true;
        quiet_broadcast();
        if (tool_._ui_timer) tool_._ui_timer->start(UI_TICK_INTERVAL_MS);
        // Play may have been pressed while the engine was off, so the button's state is handed
        // over once the stream runs.
        if (engine->engine_transport_play) {
            const bool play_on = tool_.toolbar && tool_.toolbar->play_btn && tool_.toolbar->play_btn->isChecked();
            engine->engine_transport_play(play_on ? 1 : 0);
        }
        return true;
    } catch (const std::exception& e) {
        log(QStringLiteral("Audio Start Error: %1").arg(QString::fromUtf8(e.what())), QStringLiteral("ERROR"));
        start_failure_title = QStringLiteral("Audio Device Failed To Open");
        start_failure_text = QStringLiteral("Audio device '%1' could not be started: %2. Select another driver "
                                            "from the Audio menu, then press the power button again.")
                                 .arg(device_name, QString::fromUtf8(e.what()));
        return false;
    }
}

// Adapts `_sr` to a device that offers a single rate. With 44100 stored and 48000 as the one rate
// offered, `_sr` becomes 48000 and `_current_sr_idx` moves to the 48000 entry. If the table has no
// such entry, the start still uses 48000 but the index and the saved settings stay as they were.
void ToolAudio::_follow_single_rate_device(const QString& device_name) {
    EngineLibrary* engine = lib();
    if (!engine || !engine->engine_get_audio_output_rates) return;
    constexpr int kRoom = 32;
    int offered[kRoom] = {};
    const int count = engine->engine_get_audio_output_rates(device_name.toUtf8().constData(), offered, kRoom);
    const int stored = static_cast<int>(tool_._sr);
    // Only a device that runs at exactly one other rate, as a JACK server
    // does; with a choice of rates the stored one is the user's to change.
    if (count != 1 || offered[0] <= 0 || offered[0] == stored) return;
    tool_._sr = offered[0];
    const auto rates = node_constants::get("SAMPLE_RATE_VALS");
    for (int i = 0; i < int(rates.size()); ++i) {
        if (rates[size_t(i)].get<double>() != offered[0]) continue;
        // The Audio menu shows the rate in use, and the next start begins with it.
        tool_._current_sr_idx = i;
        tool_._save_settings();
        break;
    }
    log(QStringLiteral("Audio device '%1' runs only at %2 Hz: starting at %2 Hz instead of %3 Hz.")
            .arg(device_name)
            .arg(offered[0])
            .arg(stored));
}

// Closes the stream and resets what the interface shows. The display part comes first and runs
// even without an engine; the timer is stopped before the meters are zeroed so that a later tick
// doesn't refill them.
void ToolAudio::_stop_audio() {
    tool_._is_playing = false;
    if (tool_._ui_timer) tool_._ui_timer->stop();
    if (tool_.toolbar) tool_.toolbar->update_cpu(0.0);

    canvas::DuderevCanvas* view = tool_.canvas;
    if (view && view->scene()) {
        for (nodes::WireItem* wire : view->active_wires) {
            if (wire) wire->update_level(0.0);
        }
        for (nodes::ModuleNode* node : view->active_hardware_nodes) {
            if (node) node->update_transport(0.0, false);
        }
    }
    if (tool_._wire_levels) {
        // Relaxed order is enough, as each level is an independent number that guards no other
        // data.
        for (int i = 0; i < WIRE_LEVEL_COUNT; ++i) tool_._wire_levels[i].store(0.0f, std::memory_order_relaxed);
    }

    EngineLibrary* engine = lib();
    if (!engine) return;
    // A radio's power is held in three places: the engine, the control with index 0 and
    // `_active_cpp_params`. All three are set to off together so they don't disagree. An exception
    // here is swallowed so that the stream below still gets closed.
    if (!tool_._shutting_down && engine->engine_rtl_set_power) {
        try {
            for (nodes::ModuleNode* node : all_modules(view)) {
                if (node->cpp_type != module_types::kRtlSdrRadio) continue;
                engine->engine_rtl_set_power(node->node_id, 0);
                if (faces::FaceControl* power = control_with_engine_index(node, 0)) {
                    if (power->current_value().toDouble() > 0.5) power->update_value_external(0.0);
                }
                tool_._active_cpp_params[{node->node_id, 0}] = 0.0f;
            }
        } catch (...) {
        }
    }
    // Transport stops and notes are silenced while the stream is still open, and closing it comes
    // last. The lambda holds a copy of the engine pointer and touches no widgets or scene items.
    const auto stop = [engine] {
        if (engine->engine_transport_play) engine->engine_transport_play(0);
        if (engine->engine_panic) engine->engine_panic();
        if (engine->engine_stop_audio) engine->engine_stop_audio();
    };
    // Closing the audio stream can take tens of milliseconds: a load turns
    // the loop meanwhile.
    if (view) view->beside_the_build(stop);
    else stop();

    // The graph stays loaded after an ordinary stop, so it is broadcast again and the hardware
    // links are renewed. Both are left out at shutdown and when the stop was made by
    // `_with_engine_stopped`.
    if (!tool_._shutting_down && view && !stopping_for_new_patch_) {
        QuietEdit quiet(tool_);
        view->broadcast_graph();
        for (nodes::ModuleNode* node : all_modules(view)) node->reassert_hardware_links();
    }
}

void ToolAudio::_handle_virtual_midi(int node_id, int note, bool pressed) {
    EngineLibrary* engine = lib();
    if (!engine || !engine->engine_send_raw_midi) return;
    // The mask keeps the note within MIDI's 0 to 127: 60 stays 60, and 128 would wrap to 0.
    const auto key = static_cast<uint8_t>(note & 0x7F);
    if (pressed) {
        // 144 (0x90) is note-on and 128 (0x80) note-off, both on the first MIDI channel. Presses
        // carry a fixed velocity of 100.
        engine->engine_send_raw_midi(node_id, 144, key, 100);
    } else {
        engine->engine_send_raw_midi(node_id, 128, key, 0);
    }
}

// One poll of the DAW connection. A changed heartbeat means a DAW is alive and enters DAW mode at
// once; leaving takes FLATLINE_POLLS unchanged polls in a row, so a short stall doesn't drop the
// connection. Offline renders are followed in the same poll.
void ToolAudio::_check_watchdog() {
    EngineLibrary* engine = lib();
    if (!engine || !engine->engine_get_ipc_heartbeat || tool_._shutting_down) return;
    const int64_t heartbeat = engine->engine_get_ipc_heartbeat();

    // The first poll just records a baseline. With readings 10, 10, 11 the first stores 10, the
    // second counts one flat poll and the third resets the count and enters DAW mode.
    if (!tool_._watchdog_initialized) {
        tool_._last_heartbeat = heartbeat;
        tool_._render_stale_count = 0;
        tool_._prev_render_engine_state = false;
        tool_._watchdog_initialized = true;
        return;
    }

    DawRenderManager* lock = tool_.render_manager;
    if (engine->engine_get_render_state) {
        const bool rendering = engine->engine_get_render_state() != 0;
        // Acts on the change from idle to rendering, not on the state, so the warning below
        // appears once per render. Switching the engine on halfway through a render therefore
        // doesn't enter render mode.
        if (rendering && !tool_._prev_render_engine_state) {
            if (engine_switched_on()) {
                if (lock) lock->transition_to_render_mode();
                tool_._render_stale_count = 0;
            } else {
                log(QString::fromUtf8("DAW requested an offline render while the engine is off \u2014 ignoring it "
                                      "(the render will be silent). Turn the engine on and render again."),
                    QStringLiteral("WARN"));
            }
        } else if (!rendering && tool_._prev_render_engine_state) {
            if (lock) lock->transition_to_realtime_mode();
            tool_._render_stale_count = 0;
        }
        tool_._prev_render_engine_state = rendering;

        if (lock && lock->is_rendering) {
            // This comparison needs the previous poll's heartbeat, so it must stay above the block
            // that updates `_last_heartbeat`. `_render_stale_count` is separate from the flatline
            // count and releases render mode when the DAW goes silent during a render.
            if (heartbeat == tool_._last_heartbeat) {
                if (++tool_._render_stale_count >= FLATLINE_POLLS) {
                    log(QStringLiteral("DAW heartbeat lost during offline render. Force-exiting render mode for "
                                       "safety."),
                        QStringLiteral("WARN"));
                    lock->force_exit_render_mode();
                    tool_._render_stale_count = 0;
                }
            } else {
                tool_._render_stale_count = 0;
            }
        }
    }

    if (heartbeat != tool_._last_heartbeat) {
        tool_._heartbeat_flatline_count = 0;
        tool_._last_heartbeat = heartbeat;
        if (!tool_._daw_mode_active) {
            _transition_to_daw_mode();
        } else {
            tool_._reflect_daw_bpm();
        }
    } else {
        ++tool_._heartbeat_flatline_count;
        if (tool_._heartbeat_flatline_count >= FLATLINE_POLLS && tool_._daw_mode_active) _transition_to_internal_mode();
    }
}

void ToolAudio::_transition_to_daw_mode() {
    log(QStringLiteral("DAW Connection Detected. Engaging DAW Bridge Mode..."));
    tool_._daw_mode_active = true;
    EngineLibrary* engine = lib();
    if (engine && engine->engine_set_daw_mode) engine->engine_set_daw_mode(1);

    // Both maps are emptied before the sync, so it compares against nothing left over from before
    // the DAW connected.
    tool_._slot_publisher_state.clear();
    tool_._slot_target_state.clear();
    tool_._sync_automation_slots();

    if (tool_._is_playing) {
        _stop_audio();
        // The tool's own stream is closed, but the engine is still meant to be on for the DAW, so
        // the button is kept lit. `_transition_to_internal_mode` later reads it to decide whether
        // to reopen the device.
        if (tool_.toolbar) tool_.toolbar->set_engine_state(true);
    }
    if (tool_.toolbar) tool_.toolbar->set_daw_mode(true);
    tool_._reflect_daw_bpm();
    // `_stop_audio` above has stopped this timer, and it was idle anyway if the tool wasn't
    // playing. DAW mode needs it running in both cases.
    if (tool_._ui_timer && !tool_._ui_timer->isActive()) tool_._ui_timer->start(UI_TICK_INTERVAL_MS);
}

void ToolAudio::_transition_to_internal_mode() {
    log(QStringLiteral("DAW Connection Severed. Reverting to Internal Mode."), QStringLiteral("WARN"));
    tool_._daw_mode_active = false;
    EngineLibrary* engine = lib();
    if (engine && engine->engine_set_daw_mode) engine->engine_set_daw_mode(0);
    // Notes the DAW started may never get their note-off now that it is gone, so they are silenced
    // here.
    if (engine && engine->engine_panic) engine->engine_panic();
    if (tool_.toolbar) tool_.toolbar->set_daw_mode(false);
    // Entering DAW mode closed the tool's stream and cleared `_is_playing`, so `_start_audio`
    // isn't turned away as already playing. With the button off, the device stays closed.
    if (engine_switched_on()) _start_audio();
}

}  // namespace duderev
