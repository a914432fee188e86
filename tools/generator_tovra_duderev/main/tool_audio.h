// Audio control of the modular tool: the engine switch, the transport and the
// Space shortcut, standalone audio start and stop, the on-node keyboard, and
// the watchdog that moves the tool between standalone and DAW bridge mode
// (with the offline-render lock). A child of the tool; UI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

namespace duderev {

class GeneratorTovraDuderevTool;
struct EngineLibrary;

class ToolAudio : public QObject {
    Q_OBJECT
public:
    // Unchanged heartbeat polls that end DAW mode or a render lock.
    static constexpr int FLATLINE_POLLS = 4;
    static constexpr int BUFFER_DEFAULT = 256;
    static constexpr int UI_TICK_INTERVAL_MS = 33;

    explicit ToolAudio(GeneratorTovraDuderevTool& tool);

    // The setting audio_buffer_size as a frame count; 0 when unset or invalid.
    int _get_shell_buffer_size() const;
    // Switches the engine off (when on) before `work`; never back on afterwards.
    void _with_engine_stopped(const std::function<void()>& work, const QString& label = QStringLiteral("operation"));
    void _toggle_engine(bool on);
    void _transport_toggle(bool playing);
    void toggle_transport_from_shortcut();
    void _transport_rewind();
    bool _start_audio();
    // When the device offers exactly one rate and it is not `_sr`, as a JACK
    // server at its own rate: `_sr` (and the Audio menu's choice, when the
    // menu lists that rate) follows the device, with one log line.
    void _follow_single_rate_device(const QString& device_name);
    void _stop_audio();
    void _handle_virtual_midi(int node_id, int note, bool pressed);
    void _transition_to_daw_mode();
    void _transition_to_internal_mode();
    void _check_watchdog();

    // Whether the toolbar's engine switch is down.
    bool engine_switched_on() const;

    // Why the last standalone start failed (title, then the problem and what
    // to do), or empty texts after a start that worked.
    QString start_failure_title, start_failure_text;

private:
    EngineLibrary* lib() const;
    void log(const QString& message, const QString& level = QStringLiteral("INFO")) const;
    // Republishes the graph without marking the patch or recording history.
    void quiet_broadcast();
    // Logs a failed start and keeps its reason for the prompt.
    bool _start_failed(const QString& title, const QString& text, const QString& level);
    // The prompt over the tool that tells why the engine did not switch on.
    void _show_start_failure();

    GeneratorTovraDuderevTool& tool_;
    // Set while _with_engine_stopped stops the engine for a New or a Load:
    // the graph the stop would republish is replaced at once, so it is not.
    bool stopping_for_new_patch_ = false;
};

}  // namespace duderev
